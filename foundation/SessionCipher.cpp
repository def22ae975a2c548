// The session cipher on the shared DES engine. Its bit numbering (bit 1 = least
// significant bit of byte 0) is the reverse of the usual layout of a 64-bit word, and the
// engine's permutation steps are symmetric under that reversal, so blocks are loaded as
// little-endian words and no bit is reversed at run time: the reversal and the shifted
// S-box rows live entirely in the precomputed tables.
#include "foundation/SessionCipher.h"

#include <algorithm>

#include "foundation/DesCore.h"

namespace qx {

namespace {

constexpr des::Numbering kNumbering = des::Numbering::kLsbFirst;
constexpr size_t kBlockBytes = 8;
constexpr int kSideBySide = 4;  // blocks run together in the main loop (measured best)

void RunBlocks(const uint32_t* keys, unsigned char* buffer, size_t length) {
  const size_t whole = length - length % kBlockBytes;
  constexpr size_t kGroupBytes = kSideBySide * kBlockBytes;
  size_t i = 0;
  for (; i + kGroupBytes <= whole; i += kGroupBytes) {
    des::Blocks<kNumbering, kSideBySide>(des::kSessionSp, keys, buffer + i, buffer + i);
  }
  for (; i < whole; i += kBlockBytes) des::Block<kNumbering>(des::kSessionSp, keys, buffer + i, buffer + i);
}

}  // namespace

CSessionCipher::CSessionCipher() {
  const unsigned char zero[8] = {};
  SetKey(zero);
}

void CSessionCipher::SetKey(const unsigned char key[8]) {
  const des::Schedule enc = des::MakeSchedule(kNumbering, key);
  const des::Schedule dec = des::ReverseSchedule(enc);
  std::copy(enc.begin(), enc.end(), m_EncryptKeys);
  std::copy(dec.begin(), dec.end(), m_DecryptKeys);
}

int CSessionCipher::DecryptBlocks(unsigned char* buffer, size_t length) const {
  RunBlocks(m_DecryptKeys, buffer, length);
  return 1;
}

int CSessionCipher::EncryptBlocks(unsigned char* buffer, size_t length) const {
  RunBlocks(m_EncryptKeys, buffer, length);
  return 1;
}

}  // namespace qx
