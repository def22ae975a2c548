// The cipher of gateway frame payloads: a DES variant in electronic-codebook mode.
// It has the structure and tables of FIPS 46 with two differences: bit 1 of a key or
// block byte is its least significant bit, and each S-box row index selects the row one
// further down the list of all 32 S-box rows (past the last row come the entries 17 to
// 32 of PC-2, cut to four bits). Enciphering and deciphering are exact inverses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

class CSessionCipher {
 public:
  /// Starts with the all-zero key; call SetKey before use.
  CSessionCipher();

  /// Computes the round keys of an 8-byte key (parity bits ignored).
  /// REQUIRES: no other thread uses the object meanwhile.
  void SetKey(const unsigned char key[8]);

  /// Deciphers the whole 8-byte blocks of buffer[0, length) in place; the last
  /// length mod 8 bytes stay unchanged (a length below 8 changes nothing). Returns 1.
  /// Reads only the round keys: one thread per object at a time.
  int DecryptBlocks(unsigned char* buffer, size_t length) const;

  /// Enciphers the same way (the gateway's direction; tools and tests). Returns 1.
  int EncryptBlocks(unsigned char* buffer, size_t length) const;

 private:
  // Two packed words per round, in application order, for each direction. They hold the
  // same 16 round keys of 48 bits as a bit-per-byte schedule would.
  uint32_t m_EncryptKeys[32];
  uint32_t m_DecryptKeys[32];
};

}  // namespace qx
