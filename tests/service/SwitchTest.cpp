// The switches of `quorvex` and their exit codes, run as a real process against the
// recording stand-in systemctl.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/Messages.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/NamedEvent.h"
#include "platform/Process.h"
#include "platform/Version.h"
#include "service/MainService.h"
#include "tests/service/ServiceTestSupport.h"

namespace {

using qxtest::ServiceHome;

struct SwitchCase {
  const char* name;
  const char* args;
  bool installed;              // a unit file exists before the run
  const char* state;           // what is-active answers before the run ("" inactive)
  int activating;              // is-active answers "activating" this often after start
  const char* finalState;      // the state start leads to
  int exitCode;
  std::vector<std::string> calls;  // the stand-in's calls, in order
  bool unitAfter;                  // the unit file exists after the run
  const char* unitHas;             // a line the unit holds afterwards ("" none)
  const char* outputHas;           // standard output and error hold this ("" nothing asked)
};

class SwitchTest : public ::testing::TestWithParam<SwitchCase> {
 protected:
  void SetUp() override { ::setenv("QX_TEST_TIME_SCALE", "0.1", 1); }
  void TearDown() override { ::unsetenv("QX_TEST_TIME_SCALE"); }
};

const char kInstalledUnit[] = "[Unit]\nDescription=Kestrom Quorvex\n";

TEST_P(SwitchTest, ExitCodeCallsAndUnit) {
  const SwitchCase& c = GetParam();
  ServiceHome sh({"quorvex"});
  if (c.installed) sh.home().writeFile("units/quorvex.service", kInstalledUnit);
  if (*c.state) sh.SetUnitState(c.state);
  sh.SetStartBehaviour(c.finalState, c.activating);

  std::string out;
  int rc = sh.Run(std::string("quorvex ") + c.args, &out);
  EXPECT_EQ(rc, c.exitCode) << out;
  EXPECT_EQ(sh.SystemctlCalls(), c.calls);
  EXPECT_EQ(qx::FileExists(sh.path("units/quorvex.service")), c.unitAfter);
  std::string unit = sh.home().readFile("units/quorvex.service");
  if (*c.unitHas) {
    EXPECT_NE(unit.find(c.unitHas), std::string::npos) << unit;
  }
  EXPECT_EQ(unit.find("secret"), std::string::npos) << "a password must never be stored";
  if (*c.outputHas) {
    EXPECT_NE(out.find(c.outputHas), std::string::npos) << out;
  }
}

const std::vector<std::string> kInstallCalls = {"daemon-reload", "enable quorvex.service"};
const std::vector<std::string> kRemoveCalls = {"stop quorvex.service", "disable quorvex.service", "daemon-reload"};
const std::vector<std::string> kNone = {};

INSTANTIATE_TEST_SUITE_P(
    Switches, SwitchTest,
    ::testing::Values(
        SwitchCase{"Install", "-i", false, "", 0, "active", 1, kInstallCalls, true, "ExecStart=",
                   "Kestrom Quorvex installed.\n"},
        SwitchCase{"InstallExisting", "-i", true, "", 0, "active", 1, kNone, true, "", "Kestrom Quorvex already intalled!\n"},
        SwitchCase{"InstallAccountJoined", "-i -lnobody -psecret", false, "", 0, "active", 1, kInstallCalls, true,
                   "User=nobody\n", ""},
        SwitchCase{"InstallAccountSeparateBefore", "-l nobody -p secret -i", false, "", 0, "active", 1, kInstallCalls,
                   true, "User=nobody\n", ""},
        SwitchCase{"InstallUnknownAccount", "-i -l qxnosuchuser", false, "", 0, "active", 0, kNone, false, "",
                   "no user named qxnosuchuser"},
        SwitchCase{"InstallBadAccount", "-i -l 'a b'", false, "", 0, "active", 0, kNone, false, "", "Unable to install"},
        SwitchCase{"LaterActionWins", "-u -i", false, "", 0, "active", 1, kInstallCalls, true, "", ""},
        SwitchCase{"RemoveNothing", "-i -u", false, "", 0, "active", 0, kNone, false, "", "OpenService failed - "},
        SwitchCase{"Remove", "-u", true, "active", 0, "active", 1, kRemoveCalls, false, "", "Kestrom Quorvex removed.\n"},
        SwitchCase{"StartNotInstalled", "-s", false, "", 0, "active", 0, kNone, false, "", "OpenService failed - "},
        SwitchCase{"Start", "-s", true, "", 0, "active", 1,
                   {"is-active quorvex.service", "start quorvex.service", "is-active quorvex.service"}, true, "",
                   "Kestrom Quorvex started.\n"},
        SwitchCase{"StartWaitsWhileActivating", "-s", true, "", 2, "active", 1,
                   {"is-active quorvex.service", "start quorvex.service", "is-active quorvex.service",
                    "is-active quorvex.service", "is-active quorvex.service"},
                   true, "", ""},
        SwitchCase{"StartFails", "-s", true, "", 0, "failed", 0,
                   {"is-active quorvex.service", "start quorvex.service", "is-active quorvex.service"}, true, "",
                   "did not start: the unit is failed"},
        SwitchCase{"StartWhileRunningIsRefused", "-s", true, "active", 0, "active", 0, {"is-active quorvex.service"},
                   true, "", "is active already"},
        SwitchCase{"StopWithoutInstance", "-e", false, "", 0, "active", 101, kNone, false, "", ""},
        SwitchCase{"NoSwitchOutsideTheManager", "", false, "", 0, "active", 0, kNone, false, "", ""},
        SwitchCase{"UnknownLetterIsNoSwitch", "-x plain", false, "", 0, "active", 0, kNone, false, "", ""},
        // Debug switches act at once: -i is never reached. Without database settings the
        // service stops itself as a failure, so the console run ends by itself with
        // kExitServiceFailed.
        SwitchCase{"ConsoleBeforeInstall", "-d -i", false, "", 0, "active", qx::kExitServiceFailed, kNone, false, "",
                   "Debugging Kestrom Quorvex.\n"},
        SwitchCase{"InstallThenConsole", "-i -d", false, "", 0, "active", qx::kExitServiceFailed, kNone, false, "",
                   "Debugging Kestrom Quorvex.\n"}),
    [](const ::testing::TestParamInfo<SwitchCase>& p) { return std::string(p.param.name); });

// -i -l USER in a product root: the database server's unit beside the service's, which requires
// it; the writable folders become the user's, the programs stay root's. -u removes both units.
TEST(Install, TheProductRootsUnitsAndTheUsersFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders to another user needs root";
  ServiceHome sh({});  // the stand-in systemctl and the unit folder
  qxtest::TestHome root;
  const std::string prog = root.path("quorvex/");
  qx::MakeDirectories(prog + "config");
  qx::MakeDirectories(prog + "log");
  ASSERT_TRUE(qx::CopyFileOverwrite(qxtest::BuiltProgram("quorvex"), prog + "quorvex"));
  std::string rootDir = root.dir();
  if (rootDir.back() == '/') rootDir.pop_back();
  root.writeFile("mysql_path.ini", "[mysql]\npath=" + rootDir + "\n");
  root.writeFile("MYSQL/MySQL Server 5.0/my.ini", "[mysqld]\nport = 811\n");
  root.writeFile("MYSQL/MySQL Server 5.0/data/ibdata1", "");
  unsigned uid = 0, gid = 0;
  ASSERT_TRUE(qx::LookUpUser("nobody", &uid, &gid));

  std::string out;
  EXPECT_EQ(qxtest::RunCommand(qx::ShellQuote(prog + "quorvex") + " -i -l nobody </dev/null", &out, true), 1) << out;
  EXPECT_NE(out.find("Kestrom Quorvex installed."), std::string::npos) << out;
  const std::string server = sh.home().readFile("units/quorvex-mysql.service");
  const std::string service = sh.home().readFile("units/quorvex.service");
  EXPECT_NE(server.find("\"--defaults-file=" + rootDir + "/MYSQL/MySQL Server 5.0/my.ini\"\n"), std::string::npos)
      << server;
  EXPECT_NE(server.find("User=nobody\n"), std::string::npos) << server;
  EXPECT_NE(service.find("Requires=quorvex-mysql.service\n"), std::string::npos) << service;
  EXPECT_NE(service.find("RestartPreventExitStatus=150\n"), std::string::npos) << service;
  struct Owned {
    std::string path;
    unsigned uid;
  } owned[] = {{prog + "config", uid}, {prog + "log", uid}, {root.path("MYSQL/MySQL Server 5.0/data/ibdata1"), uid},
               {prog + "quorvex", 0}};
  for (const Owned& o : owned) {
    struct stat st {};
    ASSERT_EQ(::stat(o.path.c_str(), &st), 0) << o.path;
    EXPECT_EQ(st.st_uid, o.uid) << o.path;
  }
  struct stat dir {};
  ASSERT_EQ(::stat(prog.c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 01775u);
  EXPECT_EQ(dir.st_gid, gid);

  EXPECT_EQ(qxtest::RunCommand(qx::ShellQuote(prog + "quorvex") + " -u </dev/null", &out, true), 1) << out;
  EXPECT_FALSE(qx::FileExists(sh.path("units/quorvex.service")));
  EXPECT_FALSE(qx::FileExists(sh.path("units/quorvex-mysql.service")));
  const std::vector<std::string> calls = sh.SystemctlCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "stop quorvex-mysql.service"), calls.end());
  // The user's files are the user's to delete; root's test cleans up either way.
}

// Every program says its version (the project's) and its use, and does nothing else: timer
// --help leaves an old daily log where its cleaner would delete it.
TEST(Programs, EveryProgramAnswersVersionAndHelp) {
  ServiceHome sh({"quorvex", "timer", "qxadmin", "qxgate"});
  sh.home().writeFile("log/20000101.log", "old");
  struct Case {
    const char* program;
    const char* helpHas;
  } cases[] = {{"quorvex", "Usage: quorvex"}, {"timer", "Usage: timer"}, {"qxadmin", "Usage: qxadmin"},
               {"qxgate", "Usage: qxgate"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::string out;
    EXPECT_EQ(sh.Run(std::string(c.program) + " --version", &out), 0) << out;
    EXPECT_EQ(out, std::string(c.program) + " (Quorvex) " + qx::ProjectVersion() + "\n");
    EXPECT_EQ(sh.Run(std::string(c.program) + " --help", &out), 0) << out;
    EXPECT_NE(out.find(c.helpHas), std::string::npos) << out;
    EXPECT_NE(out.find("--version"), std::string::npos) << out;
  }
  EXPECT_TRUE(qx::FileExists(sh.path("log/20000101.log")));
  EXPECT_TRUE(sh.ProgramsRunning("quorvex").empty());
  EXPECT_TRUE(sh.ProgramsRunning("timer").empty());
  EXPECT_EQ(sh.SystemctlCalls(), std::vector<std::string>{});
}

// Hidden modes leave at once (the detached copy goes on) and say nothing.
TEST(HiddenMode, DetachesSilentlyAndRunsToItsEnd) {
  ::setenv("QX_TEST_TIME_SCALE", "0.1", 1);
  for (const char* sw : {"-f", "-a"}) {
    ServiceHome sh({"quorvex"});
    std::string out;
    EXPECT_EQ(sh.Run(std::string("quorvex ") + sw, &out), 1) << sw;
    EXPECT_EQ(out, "") << sw;
    // Without database settings the detached service stops itself in order.
    std::string stopped = qx::LoadMessage(qx::kMsgServiceStopped);
    EXPECT_TRUE(qxtest::Eventually([&] { return sh.LogHas(stopped); }, 20000)) << sw;
    EXPECT_TRUE(qxtest::Eventually([&] { return sh.ProgramsRunning("quorvex").empty(); }, 5000)) << sw;
  }
  ::unsetenv("QX_TEST_TIME_SCALE");
}

TEST(WatchdogSwitch, EndsAtOnceWhenAWatchdogRuns) {
  ServiceHome sh({"quorvex"});
  qx::CNamedEvent other;
  ASSERT_EQ(other.Create(qx::kWatchdogEventName), qx::CNamedEvent::kCreated);
  EXPECT_EQ(sh.Run("quorvex -w"), 119);
}

}  // namespace
