// Running instances of `quorvex` as real processes: the second instance, the stop from
// another process, the watchdog bringing a killed service back, the companion.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/Messages.h"
#include "platform/NamedEvent.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "platform/Environment.h"
#include "platform/ExitStatus.h"
#include "service/MainService.h"
#include "tests/service/ServiceTestSupport.h"

namespace {

using qxtest::Eventually;
using qxtest::ServiceHome;

void WriteDbSettings(const ServiceHome& sh) {
  sh.home().writeFile("config/dbconf.ini", "[DB_CONFIG]\nFilePath=" + sh.path("attach/") + "\n");
}

bool ServiceAlive() { return qx::CNamedEvent::Exists(qx::kStopEventName); }

TEST(Instance, SecondInstanceIsRefusedAndStopFromAnotherProcessEndsTheFirst) {
  ServiceHome sh({"quorvex", "timer"});
  WriteDbSettings(sh);
  pid_t first = sh.Start("quorvex", {"-d"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(Eventually(ServiceAlive, 10000));

  std::string out;
  EXPECT_EQ(sh.Run("quorvex -d", &out), 1);
  EXPECT_NE(out.find(qx::LoadMessage(qx::kMsgAlreadyRunning)), std::string::npos) << out;
  EXPECT_TRUE(ServiceAlive());
  EXPECT_TRUE(qx::ProcessAlive(first));
  // The first instance keeps its companion and its watchdog. The controller thread starts the
  // companion while the main thread goes on to start the watchdog: either may come first.
  EXPECT_TRUE(Eventually([&] { return sh.ProgramsRunning("timer").size() == 1; }, 10000));
  EXPECT_TRUE(Eventually([&] { return sh.ProgramsRunning("quorvex").size() == 2u; }, 10000))
      << "the service and its watchdog";

  EXPECT_EQ(sh.Run("quorvex -e"), 101);
  int status = -1;
  EXPECT_TRUE(qx::WaitProcessFor(first, 20000, &status));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(sh.LogHas(qx::LoadMessage(qx::kMsgServiceStopped)));
  EXPECT_FALSE(ServiceAlive());
  // The shutdown ended the companion and the watchdog.
  EXPECT_TRUE(Eventually([&] { return sh.ProgramsRunning("timer").empty(); }, 10000));
  EXPECT_TRUE(Eventually([&] { return sh.ProgramsRunning("quorvex").empty(); }, 10000));
  EXPECT_FALSE(qx::CNamedEvent::Exists(qx::kWatchdogEventName));
}

TEST(Instance, WatchdogStartsTheServiceAgainAfterItWasKilled) {
  ServiceHome sh({"quorvex", "timer"});
  WriteDbSettings(sh);
  sh.home().writeFile("units/quorvex.service", "[Unit]\n");
  // The stand-in plays the service manager: its start runs the service hidden.
  sh.SetStartCommand("cd " + qx::ShellQuote(sh.home().dir()) + " && exec ./quorvex -f");

  pid_t first = sh.Start("quorvex", {"-d"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(Eventually(ServiceAlive, 10000));
  ASSERT_TRUE(Eventually([] { return qx::CNamedEvent::Exists(qx::kWatchdogEventName); }, 10000));
  ASSERT_TRUE(Eventually([&] { return sh.ProgramsRunning("timer").size() == 1; }, 10000));
  pid_t oldTimer = sh.ProgramsRunning("timer")[0];

  ::kill(first, SIGKILL);
  qx::WaitProcess(first);
  EXPECT_FALSE(ServiceAlive());
  // About five seconds for the watchdog's next look, then the start through "-s".
  EXPECT_TRUE(Eventually(
      [&] {
        auto calls = sh.SystemctlCalls();
        return std::find(calls.begin(), calls.end(), "start quorvex.service") != calls.end();
      },
      15000));
  EXPECT_TRUE(Eventually(ServiceAlive, 10000));
  // The new instance ended the companion the killed one had left behind and runs its own.
  EXPECT_TRUE(Eventually(
      [&] {
        auto t = sh.ProgramsRunning("timer");
        return t.size() == 1 && t[0] != oldTimer;
      },
      10000));

  EXPECT_EQ(sh.Run("quorvex -e"), 101);
  EXPECT_TRUE(Eventually([&] { return sh.ProgramsRunning("quorvex").empty(); }, 20000));
  EXPECT_TRUE(sh.ProgramsRunning("timer").empty());
}

}  // namespace

namespace {

// A stand-in for the service manager's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // Every message that arrived so far, joined with '|'.
  std::string Take() {
    char buf[1024];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      got_ += std::string(buf, static_cast<size_t>(n)) + "|";
    }
    return got_;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string got_;
};

TEST(Instance, UnderTheServiceManagerReportsReadyAndStopsOnTermWithStatusZero) {
  ServiceHome sh({"quorvex", "timer"});
  WriteDbSettings(sh);
  NotifySocket notify(sh.path("notify"));
  ASSERT_TRUE(notify.bound());
  // Children never inherit the notify socket from us, so hand it over through env(1),
  // which becomes the service process.
  qx::SpawnOptions options;
  options.workDir = sh.home().dir();
  pid_t service =
      qx::SpawnProcess("/usr/bin/env", {"NOTIFY_SOCKET=" + sh.path("notify"), sh.path("quorvex")}, options);
  ASSERT_GT(service, 0);
  EXPECT_TRUE(Eventually([&] { return notify.Take().find("READY=1") != std::string::npos; }, 10000));
  // READY only once the gateways' port is bound.
  int probe = qx::TcpConnect("127.0.0.1", qx::SyncPort(), 2000);
  EXPECT_GE(probe, 0) << "READY=1 before port " << qx::SyncPort() << " was bound";
  qx::CloseSocket(probe);
  EXPECT_TRUE(ServiceAlive());
  ::kill(service, SIGTERM);  // what the manager's stop sends
  int status = -1;
  EXPECT_TRUE(qx::WaitProcessFor(service, 20000, &status));
  EXPECT_EQ(status, 0);  // a deliberate stop: the manager does not start it again
  std::string all = notify.Take();
  EXPECT_NE(all.find("STOPPING=1"), std::string::npos) << all;
  EXPECT_NE(all.find("STATUS=Kestrom Quorvex stopped"), std::string::npos) << all;
  EXPECT_TRUE(sh.LogHas(qx::LoadMessage(qx::kMsgServiceStopped)));
  // Only the service's own process speaks to the manager: the watchdog and the companion
  // were started without the notify socket.
  EXPECT_TRUE(Eventually([&] { return sh.ProgramsRunning("quorvex").empty(); }, 10000));
}

// The process status tells the service manager whether to start the service again: 0 after a
// stop that was asked for, 1 after a failure. Unreadable settings are a failure: the operator
// mends the file and the restart takes it up.
TEST(Instance, TheExitStatusSaysWhetherTheManagerStartsItAgain) {
  struct Case {
    const char* what;
    bool settings;  // config/dbconf.ini written
    bool term;      // SIGTERM once ready
    int status;
    const char* stoppedText;  // in the last status message
  } cases[] = {
      {"a stop asked for", true, true, qx::kExitSuccess, "STATUS=Kestrom Quorvex stopped|"},
      {"settings that cannot be read", false, false, qx::kExitFailure, "STATUS=Kestrom Quorvex stopped (exit code 1)|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceHome sh({"quorvex", "timer"});
    if (c.settings) WriteDbSettings(sh);
    NotifySocket notify(sh.path("notify"));
    ASSERT_TRUE(notify.bound());
    qx::SpawnOptions options;
    options.workDir = sh.home().dir();
    pid_t service =
        qx::SpawnProcess("/usr/bin/env", {"NOTIFY_SOCKET=" + sh.path("notify"), sh.path("quorvex")}, options);
    ASSERT_GT(service, 0);
    if (c.term) {
      EXPECT_TRUE(Eventually([&] { return notify.Take().find("READY=1") != std::string::npos; }, 10000));
      ::kill(service, SIGTERM);
    }
    int status = -1;
    EXPECT_TRUE(qx::WaitProcessFor(service, 30000, &status));
    EXPECT_EQ(status, c.status);
    const std::string all = notify.Take();
    EXPECT_NE(all.find(c.stoppedText), std::string::npos) << all;
    if (!c.term) {
      EXPECT_EQ(all.find("READY=1"), std::string::npos) << "ready without a listener: " << all;
    }
    EXPECT_TRUE(Eventually([&] { return sh.ProgramsRunning("quorvex").empty(); }, 10000));
  }
}

// Under the service manager no watchdog copy runs: the manager's Restart= does its work, and a
// copy would start the service again after a kill by the manager.
TEST(Instance, UnderTheServiceManagerNoWatchdogCopyRuns) {
  ServiceHome sh({"quorvex", "timer"});
  WriteDbSettings(sh);
  NotifySocket notify(sh.path("notify"));
  ASSERT_TRUE(notify.bound());
  qx::SpawnOptions options;
  options.workDir = sh.home().dir();
  pid_t service =
      qx::SpawnProcess("/usr/bin/env", {"NOTIFY_SOCKET=" + sh.path("notify"), sh.path("quorvex")}, options);
  ASSERT_GT(service, 0);
  ASSERT_TRUE(Eventually([&] { return notify.Take().find("READY=1") != std::string::npos; }, 10000));
  qxtest::SleepForTest(1500);  // outside the manager the copy is up by now
  EXPECT_FALSE(qx::CNamedEvent::Exists(qx::kWatchdogEventName));
  EXPECT_EQ(sh.ProgramsRunning("quorvex").size(), 1u);
  ::kill(service, SIGKILL);
  qx::WaitProcess(service);
  qxtest::SleepForTest(6000);  // the copy would have run "-s" within five seconds
  EXPECT_FALSE(ServiceAlive());
  EXPECT_EQ(sh.SystemctlCalls(), std::vector<std::string>{});
}

class ReportingService : public qx::CMainService {};

TEST(Instance, CheckPointsGrowWithPendingReportsAndWaitHintsExtendTheTimeOut) {
  qxtest::TestHome home;
  NotifySocket notify(home.path("notify"));
  ASSERT_TRUE(notify.bound());
  ::setenv("NOTIFY_SOCKET", home.path("notify").c_str(), 1);
  ReportingService s;
  s.ReportStatus(qx::kServiceStartPending, 3000, 0);
  s.ReportStatus(qx::kServiceStartPending, 3000, 0);
  s.ReportStatus(qx::kServiceRunning, 3000, 0);
  EXPECT_EQ(s.Status().checkPoint, 0u);
  EXPECT_EQ(s.Status().controlsAccepted, 1u);
  s.ReportStatus(qx::kServiceStopPending, 8000, 0);
  EXPECT_EQ(s.Status().checkPoint, 3u);
  s.ReportStatus(qx::kServiceStopped, 3000, 1);
  EXPECT_EQ(s.Status().win32ExitCode, 1066u);
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(notify.Take(),
            "STATUS=Kestrom Quorvex starting (check point 1)\nEXTEND_TIMEOUT_USEC=3000000|"
            "STATUS=Kestrom Quorvex starting (check point 2)\nEXTEND_TIMEOUT_USEC=3000000|"
            "READY=1\nSTATUS=Kestrom Quorvex running|"
            "STOPPING=1\nSTATUS=Kestrom Quorvex stopping (check point 3)\nEXTEND_TIMEOUT_USEC=8000000|"
            "STATUS=Kestrom Quorvex stopped (exit code 1)|");
}

// A service that stops at once (its settings are unreadable) may signal the watchdog's
// event before the watchdog has created it. The watchdog must not be left behind: it
// would find the service gone and start it again into the same failure.
TEST(Instance, ServiceThatStopsAtOnceLeavesNoWatchdogBehind) {
  ServiceHome sh({"quorvex", "timer"});  // no config/dbconf.ini
  sh.home().writeFile("units/quorvex.service", "[Unit]\n");
  ::setenv("QX_TEST_TIME_SCALE", "0.0001", 1);  // no settle time before the first turn
  pid_t service = sh.Start("quorvex", {"-d"});
  ::unsetenv("QX_TEST_TIME_SCALE");
  ASSERT_GT(service, 0);
  int status = -1;
  EXPECT_TRUE(qx::WaitProcessFor(service, 20000, &status));
  EXPECT_TRUE(Eventually([&] { return sh.ProgramsRunning("quorvex").empty(); }, 10000));
  qxtest::SleepForTest(300);  // a lingering watchdog would look and start within this
  EXPECT_TRUE(sh.ProgramsRunning("quorvex").empty());
  auto calls = sh.SystemctlCalls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "start quorvex.service"), calls.end());
}

}  // namespace
