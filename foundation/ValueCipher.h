// The enciphered settings value format: DES-ECB blocks as lower-case hex, plus a digit
// for a short last block. The key text comes from the secure settings ("vqz" by default).
// Stateless: safe to use from any thread.
#pragma once

#include <string>

namespace qx {

class CValueCipher {
 public:
  /// The plain text of an enciphered value: whole groups of 16 characters are deciphered
  /// (a character other than 0-9 and a-f counts as 0), the rest is ignored, zero bytes are
  /// left out. A damaged value gives meaningless bytes, never a failure.
  std::string DecryptText(const std::string& keyText, const std::string& cipherText) const;
  /// The enciphered value of a plain text (used by qxadmin and tests; the service only reads).
  /// Zero bytes of the text do not survive a round trip. An empty text stays empty.
  std::string EncryptText(const std::string& keyText, const std::string& plainText) const;
};

}  // namespace qx
