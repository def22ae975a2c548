// The enciphered settings value format: any key text and any value deciphers without
// failing, and every text survives a round trip that has no zero byte.
#include <string>

#include "foundation/ValueCipher.h"
#include "tests/fuzz/FuzzTargets.h"

namespace qxfuzz {

void FuzzValueCipher(const uint8_t* data, size_t size) {
  // First byte: length of the key text; then the key text, then the value.
  const size_t keyBytes = size == 0 ? 0 : data[0] % 40;
  const size_t rest = size == 0 ? 0 : size - 1;
  const size_t k = keyBytes < rest ? keyBytes : rest;
  const std::string key(reinterpret_cast<const char*>(data) + (size ? 1 : 0), k);
  const std::string value(reinterpret_cast<const char*>(data) + (size ? 1 : 0) + k, rest - k);

  qx::CValueCipher cipher;
  const std::string plain = cipher.DecryptText(key, value);
  FuzzCheck(plain.size() <= value.size() / 2, "at most one byte per two digits");
  FuzzCheck(plain.find('\0') == std::string::npos, "no zero byte in a deciphered text");

  const std::string sealed = cipher.EncryptText(key, value);
  std::string expected;
  for (char c : value)
    if (c != '\0') expected.push_back(c);
  const std::string opened = cipher.DecryptText(key, sealed);
  // Zero bytes do not survive; every other byte does, in order.
  FuzzCheck(opened == expected, "round trip keeps every byte but the zero ones");
}

}  // namespace qxfuzz
