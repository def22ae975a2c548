// The enciphered settings value format: DES-ECB blocks as lower-case hex, plus a digit
// for a short last block. The key text comes from the secure settings ("vqz" by default).
#pragma once

#include <string>

namespace qx {

class CValueCipher {
 public:
  /// The plain text of an enciphered value.
  std::string DecryptText(const std::string& keyText, const std::string& cipherText) const;
  /// The enciphered value of a plain text (used by qxadmin and tests; the service only reads).
  std::string EncryptText(const std::string& keyText, const std::string& plainText) const;
};

}  // namespace qx
