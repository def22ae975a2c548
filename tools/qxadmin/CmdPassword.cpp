// qxadmin password: converts between a plain text and the enciphered value format of the
// settings files (the SQLPWD value of config/dbconf.ini), with the value key text of
// config/qxsecure.ini in the program directory.
#include <cstdio>
#include <string>

#include "foundation/SecureSettings.h"
#include "foundation/ValueCipher.h"
#include "platform/Encoding.h"
#include "tools/qxadmin/Commands.h"

namespace qxadmin {
namespace {

constexpr size_t kGroupChars = 16;

// True when `value` has the form EncryptText writes: whole groups of 16 lower-case hex
// digits, then at most one digit 1-7.
bool IsEncipheredValue(const std::string& value) {
  size_t groups = value.size() / kGroupChars;
  size_t rest = value.size() % kGroupChars;
  if (rest > 1 || (rest == 1 && groups == 0)) return false;
  for (size_t i = 0; i < groups * kGroupChars; ++i) {
    char c = value[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return rest == 0 || (value.back() >= '1' && value.back() <= '7');
}

// The key text of the secure settings; false (and said so) when the file cannot be read.
bool ValueKeyText(std::string* keyText) {
  const qx::SecureSettings secure = qx::LoadSecureSettings();
  if (secure.unreadable) {
    std::fprintf(stderr, "qxadmin: cannot read %s\n", qx::SecureSettingsPath().c_str());
    return false;
  }
  *keyText = secure.valueKeyText;
  return true;
}

int Encipher(const std::string& text) {
  // Settings text is GBK; the terminal may speak UTF-8.
  std::string plain;
  if (!qx::TerminalToGbk(text, &plain)) {
    std::fprintf(stderr, "qxadmin: the text has characters that GBK cannot hold\n");
    return 1;
  }
  std::string keyText;
  if (!ValueKeyText(&keyText)) return 1;
  std::printf("%s\n", qx::CValueCipher().EncryptText(keyText, plain).c_str());
  return 0;
}

int Decipher(const std::string& value) {
  if (!IsEncipheredValue(value)) {
    std::fprintf(stderr,
                 "qxadmin: '%s' is not an enciphered value (groups of 16 lower-case hex digits, "
                 "then at most one digit 1-7)\n",
                 value.c_str());
    return 1;
  }
  std::string keyText;
  if (!ValueKeyText(&keyText)) return 1;
  std::string plain = qx::CValueCipher().DecryptText(keyText, value);
  std::printf("%s\n", qx::GbkToTerminal(plain).c_str());
  return 0;
}

}  // namespace

int CmdPassword(const Args& args) {
  if (args.empty()) return UsageError("password needs 'encipher TEXT' or 'decipher VALUE'");
  const std::string& verb = args[0];
  if (verb != "encipher" && verb != "decipher") return UsageError("unknown password action '" + verb + "'");
  if (args.size() != 2) return UsageError("password " + verb + " takes exactly one argument");
  return verb == "encipher" ? Encipher(args[1]) : Decipher(args[1]);
}

}  // namespace qxadmin
