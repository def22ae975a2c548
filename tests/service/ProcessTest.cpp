// Processes: exit statuses, what a child inherits, finding and ending processes by name.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "tests/support/TestHome.h"

namespace {

TEST(Process, ShellCommandStatusesAndOutput) {
  struct Case {
    const char* command;
    int status;
    const char* output;
  } cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", 3, ""},
      {"echo hello; exit 1", 1, "hello\n"},
      {"kill -9 $$", 128 + SIGKILL, ""},
      {"/nonexistent/program", 127, ""},
      {"printf '%s' \"$(pwd)\"", 0, "/tmp"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(qx::RunShellCommand(c.command, "/tmp", &out), c.status) << c.command;
    EXPECT_EQ(out, c.output) << c.command;
  }
  EXPECT_EQ(qx::RunShellCommand("echo " + qx::ShellQuote("it's $HOME"), "", nullptr), 0);
  std::string out;
  qx::RunShellCommand("printf '%s' " + qx::ShellQuote("it's $HOME; rm -rf /"), "", &out);
  EXPECT_EQ(out, "it's $HOME; rm -rf /");
}

TEST(Process, ChildStartsClean) {
  // Ignored signals, the notify socket and our descriptors must not reach a child.
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  ::signal(SIGPIPE, SIG_IGN);
  std::string out;
  int rc = qx::RunShellCommand(
      "echo \"notify=${NOTIFY_SOCKET-unset}\"; grep -E '^SigIgn' /proc/$$/status; ls /proc/$$/fd | sort -n | tr '\\n' ' '",
      "", &out);
  ::unsetenv("NOTIFY_SOCKET");
  ::signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("notify=unset"), std::string::npos) << out;
  // SIGPIPE is bit 13 (0x1000); the shell itself ignores nothing here.
  EXPECT_EQ(out.find("SigIgn:\t0000000000001000"), std::string::npos) << out;
  EXPECT_NE(out.find("0 1 2 "), std::string::npos) << out;
  EXPECT_EQ(out.find(" 3 "), std::string::npos) << out;
}

TEST(Process, SpawnWaitAndTerminate) {
  pid_t quick = qx::SpawnProcess("/bin/sh", {"-c", "exit 7"}, qx::SpawnOptions());
  ASSERT_GT(quick, 0);
  EXPECT_EQ(qx::WaitProcess(quick), 7);
  EXPECT_EQ(qx::WaitProcess(quick), -1);  // reaped already

  EXPECT_EQ(qx::SpawnProcess("/nonexistent/program", {}, qx::SpawnOptions()), -1);

  // A process that ignores SIGTERM is killed after the grace time.
  qxtest::TestHome home;
  const std::string trapped = home.path("trapped");
  pid_t stubborn = qx::SpawnProcess(
      "/bin/sh", {"-c", "trap '' TERM; : > '" + trapped + "'; while :; do sleep 1; done"}, qx::SpawnOptions());
  ASSERT_GT(stubborn, 0);
  for (int i = 0; i < 2000 && !qx::FileExists(trapped); ++i) qx::SleepMs(5);  // the trap is set
  ASSERT_TRUE(qx::FileExists(trapped));
  int status = 0;
  EXPECT_FALSE(qx::WaitProcessFor(stubborn, 50, &status));
  EXPECT_TRUE(qx::ProcessAlive(stubborn));
  EXPECT_TRUE(qx::TerminateProcess(stubborn, 200));
  EXPECT_FALSE(qx::ProcessAlive(stubborn));  // a zombie until reaped, which is not alive
  EXPECT_TRUE(qx::WaitProcessFor(stubborn, 1000, &status));
  EXPECT_EQ(status, 128 + SIGKILL);
  EXPECT_TRUE(qx::TerminateProcess(stubborn, 10));  // gone already
}

TEST(Process, EndedChildKeepsItsIdUntilReaped) {
  pid_t child = qx::SpawnProcess("/bin/sh", {"-c", "exit 4"}, qx::SpawnOptions());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(qx::WaitProcessEndedNoReap(child));
  EXPECT_FALSE(qx::ProcessAlive(child));
  EXPECT_EQ(qx::WaitProcess(child), 4);
}

TEST(Process, CountByNameIgnoresCaseAndCompletesLongNames) {
  qxtest::TestHome home;
  // Names above the kernel's 15 kept characters are completed from argv[0].
  struct Case {
    const char* fileName;
    const char* query;
  } cases[] = {
      {"qxsleeper", "QXSLEEPER"},
      {"qxSleeperWithALongName", "qxsleeperwithalongname"},
  };
  for (const Case& c : cases) {
    std::string path = home.path(c.fileName);
    ASSERT_TRUE(qx::CopyFileOverwrite("/bin/sleep", path));
    EXPECT_EQ(qx::CountProcessesByName(c.query), 0) << c.fileName;
    pid_t a = qx::SpawnProcess(path, {"30"}, qx::SpawnOptions());
    pid_t b = qx::SpawnProcess(path, {"30"}, qx::SpawnOptions());
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
      seen = qx::CountProcessesByName(c.query) == 2;
      if (!seen) qx::SleepMs(5);
    }
    EXPECT_TRUE(seen) << c.fileName;
    std::vector<qx::ProcessEntry> list;
    ASSERT_TRUE(qx::ListProcesses(&list));
    for (const qx::ProcessEntry& p : list) {
      if (p.pid == a) {
        EXPECT_EQ(p.exe, path);
      }
    }
    qx::TerminateProcess(a, 1000);
    qx::TerminateProcess(b, 1000);
    qx::WaitProcess(a);
    qx::WaitProcess(b);
    EXPECT_EQ(qx::CountProcessesByName(c.query), 0) << c.fileName;
  }
}

// As a service unit starts it: a soft limit below the hard one, which the service raises.
TEST(Process, OpenFileLimitIsRaisedToTheHardLimit) {
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  if (saved.rlim_max < 64 || saved.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no finite hard limit above 64";
  struct rlimit low = saved;
  low.rlim_cur = 32;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  EXPECT_EQ(qx::RaiseOpenFileLimit(), static_cast<unsigned long>(saved.rlim_max));
  struct rlimit now;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &now));
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  setrlimit(RLIMIT_NOFILE, &saved);
}

// Room in the kernel's descriptor table of this process (FDSize of /proc/self/status).
size_t DescriptorTableSize() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 7, "FDSize:") == 0) return static_cast<size_t>(std::stoul(line.substr(7)));
  return 0;
}

// The table is grown ahead to the room asked for, never beyond the soft limit, and the
// descriptors opened afterwards are the lowest free ones as ever.
TEST(Process, DescriptorTableGrownAheadWithinTheSoftLimit) {
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  if (saved.rlim_max < 8192) GTEST_SKIP() << "a hard limit of descriptors below 8,192";
  struct Case {
    rlim_t soft;
    size_t asked;
    size_t given;
  };
  // In growing order: the table never shrinks.
  const Case cases[] = {{2048, 5000, 2048}, {8192, 5000, 5000}, {8192, 1, 0}};
  for (const Case& c : cases) {
    struct rlimit limit = saved;
    limit.rlim_cur = c.soft;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    EXPECT_EQ(c.given, qx::ReserveDescriptors(c.asked)) << c.soft << " " << c.asked;
    EXPECT_GE(DescriptorTableSize(), c.given) << c.soft << " " << c.asked;
  }
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_LT(fd, 1024) << "the probe descriptors were closed again";
  ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
