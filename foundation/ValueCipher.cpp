// The enciphered settings value format over DES in electronic-codebook mode.
//
// Format: each 8-byte block of the text (the last one padded with zero bytes) as 16
// lower-case hex digits, high half first, then one digit 1-7 when the last block is short.
// Deciphering drops every zero byte, which removes exactly the padding of a text value.
#include "foundation/ValueCipher.h"

#include <cstring>

#include "foundation/ValueDes.h"

namespace qx {
namespace {

constexpr size_t kBlockBytes = 8;
constexpr size_t kBlockHexChars = 2 * kBlockBytes;

// The key text folded into 8 bytes: its 8-byte pieces, zero-padded, combined by XOR.
void FoldKey(const std::string& keyText, unsigned char key[kBlockBytes]) {
  std::memset(key, 0, kBlockBytes);
  for (size_t i = 0; i < keyText.size(); ++i) key[i % kBlockBytes] ^= static_cast<unsigned char>(keyText[i]);
}

// Only 0-9 and a-f are digits; every other character counts as 0.
unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return 0;
}

}  // namespace

std::string CValueCipher::DecryptText(const std::string& keyText, const std::string& cipherText) const {
  unsigned char key[kBlockBytes];
  FoldKey(keyText, key);
  CValueDes des;
  std::string plain;
  // Whole groups of 16 characters only; the length digit or a shorter rest is not used.
  for (size_t g = 0; g + kBlockHexChars <= cipherText.size(); g += kBlockHexChars) {
    unsigned char block[kBlockBytes];
    for (size_t i = 0; i < kBlockBytes; ++i)
      block[i] = static_cast<unsigned char>(HexValue(cipherText[g + 2 * i]) << 4 | HexValue(cipherText[g + 2 * i + 1]));
    des.DecryptBlock(key, block, block);
    for (unsigned char b : block)
      if (b != 0) plain.push_back(static_cast<char>(b));
  }
  return plain;
}

std::string CValueCipher::EncryptText(const std::string& keyText, const std::string& plainText) const {
  static const char kHexDigits[] = "0123456789abcdef";
  unsigned char key[kBlockBytes];
  FoldKey(keyText, key);
  CValueDes des;
  std::string out;
  for (size_t pos = 0; pos < plainText.size(); pos += kBlockBytes) {
    unsigned char block[kBlockBytes] = {};
    size_t n = plainText.size() - pos < kBlockBytes ? plainText.size() - pos : kBlockBytes;
    std::memcpy(block, plainText.data() + pos, n);
    des.EncryptBlock(key, block, block);
    for (unsigned char b : block) {
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0x0F]);
    }
  }
  size_t tail = plainText.size() % kBlockBytes;
  if (tail != 0) out.push_back(static_cast<char>('0' + tail));
  return out;
}

}  // namespace qx
