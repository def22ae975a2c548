// qxadmin password, run as the real program against a scratch program directory.
#include <gtest/gtest.h>

#include <string>

#include "foundation/ValueCipher.h"
#include "platform/FileSystem.h"
#include "tests/support/TestHome.h"

namespace {

class QxAdminPasswordTest : public ::testing::Test {
 protected:
  // Runs qxadmin with --home of the scratch folder; `out` gets standard output only.
  int Run(const std::string& args, std::string* out) {
    return qxtest::RunCommand(
        "LC_ALL=C.UTF-8 " + qxtest::BuiltProgram("qxadmin") + " --home " + home_.dir() + " password " + args, out);
  }
  void SetKeyText(const std::string& keyText) {
    home_.writeFile("config/qxsecure.ini", "[SECURE]\nValueKeyText=" + keyText + "\n");
    qx::SetFileMode(home_.path("config/qxsecure.ini"), 0600);
  }

  qxtest::TestHome home_;
};

TEST_F(QxAdminPasswordTest, EnciphersAndDeciphersWithTheDefaultKeyText) {
  std::string out;
  ASSERT_EQ(Run("encipher abc", &out), 0);
  EXPECT_EQ(out, "2ff082080ec1da6c3\n");
  ASSERT_EQ(Run("decipher 2ff082080ec1da6c3", &out), 0);
  EXPECT_EQ(out, "abc\n");
  ASSERT_EQ(Run("encipher ''", &out), 0);
  EXPECT_EQ(out, "\n");
}

TEST_F(QxAdminPasswordTest, UsesTheKeyTextOfTheSecureSettings) {
  SetKeyText("kq7");
  qx::CValueCipher cipher;
  const char* texts[] = {"p", "password", "with blank 123456789"};
  for (const char* t : texts) {
    std::string enciphered;
    ASSERT_EQ(Run(std::string("encipher '") + t + "'", &enciphered), 0) << t;
    EXPECT_EQ(enciphered, cipher.EncryptText("kq7", t) + "\n") << t;
    EXPECT_NE(enciphered, cipher.EncryptText("vqz", t) + "\n") << t;
    std::string plain;
    enciphered.pop_back();
    ASSERT_EQ(Run("decipher " + enciphered, &plain), 0) << t;
    EXPECT_EQ(plain, std::string(t) + "\n");
  }
}

// A secure settings file that cannot be read is an error, not the default key text.
TEST_F(QxAdminPasswordTest, RefusesWhenTheSecureSettingsCannotBeRead) {
  ASSERT_TRUE(qx::MakeDirectories(home_.path("config/qxsecure.ini")));
  for (const char* args : {"encipher abc", "decipher 2ff082080ec1da6c3"}) {
    std::string out;
    EXPECT_EQ(Run(args, &out), 1) << args;
    EXPECT_EQ(out, "") << args;
  }
}

TEST_F(QxAdminPasswordTest, ConvertsBetweenTheTerminalAndGbk) {
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";
  const std::string gbk = "\xD6\xD0\xCE\xC4";
  qx::CValueCipher cipher;
  std::string out;
  ASSERT_EQ(Run("encipher '" + utf8 + "'", &out), 0);
  EXPECT_EQ(out, cipher.EncryptText("vqz", gbk) + "\n");
  ASSERT_EQ(Run("decipher " + cipher.EncryptText("vqz", gbk), &out), 0);
  EXPECT_EQ(out, utf8 + "\n");
  // A character GBK cannot hold would silently change the password.
  EXPECT_EQ(Run("encipher '\xF0\x9F\x98\x80'", &out), 1);
  EXPECT_EQ(out, "");
}

TEST_F(QxAdminPasswordTest, UsageErrorsAndBadValues) {
  struct Case {
    const char* args;
    int status;
  } cases[] = {
      {"", 2},
      {"rot13 abc", 2},
      {"encipher", 2},
      {"decipher", 2},
      {"encipher a b", 2},
      {"decipher 2ff082080ec1da6c3 extra", 2},
      {"decipher 2ff082080ec1da6", 1},          // not a whole group
      {"decipher 2FF082080EC1DA6C3", 1},        // upper case
      {"decipher 2ff082080ec1da6c8", 1},        // length digit out of range
      {"decipher 2ff082080ec1da6c33", 1},       // more than one trailing character
      {"decipher zzzzzzzzzzzzzzzz", 1},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Run(c.args, &out), c.status) << c.args;
    EXPECT_EQ(out, "") << c.args << ": nothing belongs on standard output";
  }
}

}  // namespace
