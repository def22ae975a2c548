// Standard DES (FIPS 46), one 8-byte block at a time, for the enciphered settings values.
#pragma once

#include <cstdint>

namespace qx {

/// Key bit 1 is the most significant bit of key byte 0; blocks are read and written most
/// significant bit first. A fresh key schedule is built on every call. One thread at a time.
class CValueDes {
 public:
  /// Deciphers one block under an 8-byte key (parity bits ignored). `in` and `out` may alias.
  void DecryptBlock(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]);
  /// Enciphers one block (qxadmin and tests).
  void EncryptBlock(const unsigned char key[8], const unsigned char in[8], unsigned char out[8]);

 private:
  // Two words per round, in the order the rounds use them for the current call.
  uint32_t m_Schedule[32] = {};
};

}  // namespace qx
