// Path joining, the program directory, the clock override and the environment variables.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iterator>
#include <string>

#include "platform/Clock.h"
#include "platform/Encoding.h"
#include "platform/Environment.h"
#include "platform/Paths.h"
#include "tests/support/TestHome.h"

namespace {

// Calls the path, clock, encoding and environment helpers and compares their results with literal
// values. The clock source and the environment variables belong to the whole process, so the tests
// that replace them also put them back before they end. The port check that closes the environment
// test expects the same fallback, as a number, that the table above it lists as text.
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
  // The expected path adds no slash of its own, so the directory must end in one; the backslash in
  // the argument comes back as a slash.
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
  // An empty function takes the override away; left in place, the fixed time would reach later
  // tests in this process.
  qx::SetTimeSourceForTest({});
  EXPECT_GT(qx::LocalNow().year, 2020);
}

TEST(Encoding, GbkRoundTrip) {
  // "磁盘预警" in GBK.
  const std::string gbk = "\xB4\xC5\xC5\xCC\xD4\xA4\xBE\xAF";
  EXPECT_EQ(qx::GbkToUtf8(gbk), "磁盘预警");
  EXPECT_EQ(qx::Utf8ToGbk("磁盘预警"), gbk);
}

// Every variable the programs read, with the value an unset or empty one reads as.
TEST(Environment, VariablesAndTheirFallbacks) {
  const struct {
    qx::EnvVar var;
    const char* name;
    const char* fallback;
  } listing[] = {
      {qx::EnvVar::kSystemctl, "QX_SYSTEMCTL", "systemctl"},
      {qx::EnvVar::kSystemdUnitDir, "QX_SYSTEMD_UNIT_DIR", "/etc/systemd/system"},
      {qx::EnvVar::kSyncPort, "QX_TEST_SYNC_PORT", "810"},
      {qx::EnvVar::kMySqlPort, "QX_TEST_MYSQL_PORT", "811"},
      {qx::EnvVar::kControlPort, "QX_TEST_CONTROL_PORT", "812"},
      {qx::EnvVar::kEventScope, "QX_TEST_EVENT_SCOPE", ""},
      {qx::EnvVar::kTimeScale, "QX_TEST_TIME_SCALE", ""},
      {qx::EnvVar::kDataFileLimit, "QX_TEST_DATA_FILE_LIMIT_MIB", ""},
      {qx::EnvVar::kJournal, "QX_JOURNAL", "1"},
  };
  // A variable added to kEnvVars without a row here stops the test before the loop.
  ASSERT_EQ(std::size(listing), std::size(qx::kEnvVars));
  for (const auto& l : listing) {
    SCOPED_TRACE(l.name);
    EXPECT_STREQ(l.name, qx::EnvVarOf(l.var).name);
    EXPECT_STREQ(l.fallback, qx::EnvVarOf(l.var).fallback);
    const char* was = ::getenv(l.name);
    // Copied because the calls below may overwrite the storage getenv points to; afterwards the
    // pointer only tells an unset variable from an empty one.
    const std::string saved = was ? was : "";
    ::unsetenv(l.name);
    EXPECT_EQ(l.fallback, qx::EnvValue(l.var));
    ::setenv(l.name, "", 1);
    EXPECT_EQ(l.fallback, qx::EnvValue(l.var));
    ::setenv(l.name, "4711", 1);
    EXPECT_EQ("4711", qx::EnvValue(l.var));
    if (was)
      ::setenv(l.name, saved.c_str(), 1);
    else
      ::unsetenv(l.name);
  }

  // A port variable that is not a port number reads as the fixed port.
  const char* was = ::getenv("QX_TEST_SYNC_PORT");
  const std::string saved = was ? was : "";
  // 65536 is one past the highest port, and "81x" is refused as a whole, not read as 81.
  const struct {
    const char* value;
    int port;
  } ports[] = {{"18810", 18810}, {"0", 810}, {"65536", 810}, {"81x", 810}, {"-5", 810}};
  for (const auto& p : ports) {
    ::setenv("QX_TEST_SYNC_PORT", p.value, 1);
    EXPECT_EQ(p.port, qx::SyncPort()) << p.value;
  }
  if (was)
    ::setenv("QX_TEST_SYNC_PORT", saved.c_str(), 1);
  else
    ::unsetenv("QX_TEST_SYNC_PORT");
}

}  // namespace
