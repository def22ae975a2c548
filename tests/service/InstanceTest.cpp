// Running instances of `quorvex` as real processes: the second instance, the stop from
// another process, the watchdog bringing a killed service back, the companion.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "foundation/Messages.h"
#include "platform/NamedEvent.h"
#include "platform/Process.h"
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
  // The first instance keeps its companion and its watchdog.
  EXPECT_TRUE(Eventually([&] { return sh.ProgramsRunning("timer").size() == 1; }, 5000));
  EXPECT_EQ(sh.ProgramsRunning("quorvex").size(), 2u);  // the service and its watchdog

  EXPECT_EQ(sh.Run("quorvex -e"), 101);
  int status = -1;
  EXPECT_TRUE(qx::WaitProcessFor(first, 20000, &status));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(sh.LogHas(qx::LoadMessage(qx::kMsgServiceStopped)));
  EXPECT_FALSE(ServiceAlive());
  // The shutdown ended the companion and the watchdog.
  EXPECT_TRUE(Eventually([&] { return sh.ProgramsRunning("timer").empty(); }, 5000));
  EXPECT_TRUE(Eventually([&] { return sh.ProgramsRunning("quorvex").empty(); }, 5000));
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
  ASSERT_TRUE(Eventually([&] { return sh.ProgramsRunning("timer").size() == 1; }, 5000));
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
