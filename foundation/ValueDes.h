// Standard DES (FIPS 46), one 8-byte block at a time, for the enciphered settings values.
#pragma once

#include <cstdint>

namespace qx {

class CValueDes {
 public:
  /// Deciphers one block under an 8-byte key (parity bits ignored). `in` and `out` may alias.
  void DecryptBlock(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]);
  /// Enciphers one block (qxadmin and tests).
  void EncryptBlock(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]);
};

}  // namespace qx
