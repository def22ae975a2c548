// Path joining, the program directory and the clock override.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/Encoding.h"
#include "platform/Paths.h"
#include "tests/support/TestHome.h"

namespace {

TEST(Paths, JoinAndSeparators) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  } cases[] = {
      {"/x/", "config/dbconf.ini", "/x/config/dbconf.ini"},
      {"/x", "config", "/x/config"},
      {"/x/", "/y", "/x/y"},
      {"", "y", "y"},
      {"x", "", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(qx::JoinPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
  EXPECT_EQ(qx::ToNativeSeparators("config\\syncpos\\a.dat"), "config/syncpos/a.dat");
  EXPECT_EQ(qx::DirectoryOf("/usr/bin/quorvex"), "/usr/bin/");
  EXPECT_EQ(qx::DirectoryOf("quorvex"), "./");
}

TEST(Paths, ProgramDirectoryOverrideAndRelativePaths) {
  qxtest::TestHome home;
  EXPECT_EQ(qx::ProgramDirectory(), home.dir());
  EXPECT_EQ(qx::ProgramPath("log\\20240131.log"), home.dir() + "log/20240131.log");
}

TEST(Clock, TimeSourceOverride) {
  qx::LocalDateTime t;
  t.year = 2024; t.month = 2; t.day = 29; t.hour = 23; t.minute = 59; t.second = 58;
  int64_t base = qx::FromLocal(t);
  qx::SetTimeSourceForTest([base] { return base; });
  qx::LocalDateTime now = qx::LocalNow();
  EXPECT_EQ(now.year, 2024);
  EXPECT_EQ(now.month, 2);
  EXPECT_EQ(now.day, 29);
  EXPECT_EQ(now.second, 58);
  qx::SetTimeSourceForTest({});
  EXPECT_GT(qx::LocalNow().year, 2020);
}

TEST(Encoding, GbkRoundTrip) {
  // "磁盘预警" in GBK.
  const std::string gbk = "\xB4\xC5\xC5\xCC\xD4\xA4\xBE\xAF";
  EXPECT_EQ(qx::GbkToUtf8(gbk), "磁盘预警");
  EXPECT_EQ(qx::Utf8ToGbk("磁盘预警"), gbk);
}

}  // namespace
