// qxadmin attach show, run as the real program on stored attachment files: scrambled and plain
// files by their names, the options that say it for a name that tells nothing, the hex dump,
// and the errors.
#include <gtest/gtest.h>

#include <string>

#include "ingest/AttachmentScramble.h"
#include "tests/support/TestHome.h"

namespace {

// Every byte value, then some text: what a file holds as the gateway sent it.
std::string Content() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s + "Subject: hello\r\n";
}

std::string Scrambled(std::string s) {
  qx::ScrambleAttachment(reinterpret_cast<unsigned char*>(s.data()), s.size());
  return s;
}

class QxAdminAttachTest : public ::testing::Test {
 protected:
  int Run(const std::string& args, std::string* out) {
    return qxtest::RunCommand(qxtest::BuiltProgram("qxadmin") + " attach " + args, out);
  }
  qxtest::TestHome home_;
};

TEST_F(QxAdminAttachTest, FilesArePrintedInClear) {
  const std::string clear = Content();
  home_.writeFile("attach/db/mailproxy/20240131/e_x.eml", Scrambled(clear));
  home_.writeFile("attach/db/mailproxy/20240131/n_x.eml", clear);
  home_.writeFile("temp/qxsync_bad.file", Scrambled(clear));
  home_.writeFile("temp/temp.eml", clear);
  home_.writeFile("attach/db/ips/20240131/e_empty", "");
  const struct {
    const char* options;
    const char* file;  // below the home
    std::string printed;
  } cases[] = {
      {"", "attach/db/mailproxy/20240131/e_x.eml", clear},
      {"", "attach/db/mailproxy/20240131/n_x.eml", clear},
      {"--plain", "attach/db/mailproxy/20240131/e_x.eml", Scrambled(clear)},  // the option wins
      {"--scrambled", "temp/qxsync_bad.file", clear},
      {"--plain", "temp/temp.eml", clear},
      {"", "attach/db/ips/20240131/e_empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.file);
    std::string out;
    EXPECT_EQ(0, Run(std::string("show ") + c.options + " " + home_.path(c.file), &out));
    EXPECT_EQ(c.printed, out);
  }
}

TEST_F(QxAdminAttachTest, HexDumpShowsOffsetsBytesAndText) {
  home_.writeFile("e_dump", Scrambled(std::string("Hello\0\xff" "ABCDEFGHIJKLMNOPQ", 24)));
  std::string out;
  ASSERT_EQ(0, Run("show --hex " + home_.path("e_dump"), &out));
  EXPECT_EQ(out,
            "00000000  48 65 6c 6c 6f 00 ff 41  42 43 44 45 46 47 48 49  |Hello..ABCDEFGHI|\n"
            "00000010  4a 4b 4c 4d 4e 4f 50 51                           |JKLMNOPQ|\n"
            "00000018\n");
  home_.writeFile("n_empty", "");
  ASSERT_EQ(0, Run("show " + home_.path("n_empty") + " --hex", &out));
  EXPECT_EQ(out, "00000000\n");
}

TEST_F(QxAdminAttachTest, ErrorsPrintNothingOnStandardOutput) {
  home_.writeFile("temp/temp.eml", "x");
  home_.writeFile("n_x", "x");
  const struct {
    std::string args;
    int status;
  } cases[] = {
      {"show " + home_.path("temp/temp.eml"), 2},  // the name tells nothing
      {"show " + home_.path("n_missing"), 1},
      {"show", 2},
      {"list " + home_.path("n_x"), 2},
      {"show " + home_.path("n_x") + " --scrambled --plain", 2},
      {"show " + home_.path("n_x") + " --bytes", 2},
      {"show " + home_.path("n_x") + " " + home_.path("n_x"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(c.status, Run(c.args + " 2>/dev/null", &out));
    EXPECT_EQ("", out);
  }
}

}  // namespace
