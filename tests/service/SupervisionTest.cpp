// The supervision loop in this process with its waits scaled down: the pass counters, the
// MySQL watch, the data-file pause, controller restarts and the final shutdown.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RunFlag.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "service/MainService.h"
#include "service/MainThread.h"
#include "service/ServerHost.h"
#include "platform/ServiceClock.h"
#include "tests/service/ServiceTestSupport.h"

namespace {

// What the fake sync servers did, in order.
struct ServerJournal {
  std::mutex mutex;
  std::vector<std::string> events;
  int created = 0;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

// A server that ends a few checks after g_bRunning was cleared (or never, when stuck).
class FakeServer : public qx::CServerHost {
 public:
  // `sessions`: after the stop the server ends one session a check, and says how many are left.
  FakeServer(ServerJournal* journal, int id, bool stuck, int sessions = 0)
      : journal_(journal), id_(id), stuck_(stuck), left_(sessions) {}
  int LeftToEnd() override { return left_.load(); }
  bool Start(const std::string&, const std::string&) override {
    journal_->Add("start " + std::to_string(id_) + " running=" + std::to_string(qx::g_bRunning.load()));
    return true;
  }
  bool HasFinished() override {
    if (stuck_ || finished_) return finished_;
    if (qx::g_bRunning.load() == 0 && left_.load() > 0) {
      left_.fetch_sub(1);
      return false;
    }
    if (qx::g_bRunning.load() == 0 && ++checksAfterStop_ >= 3) {
      finished_ = true;
      journal_->Add("finish " + std::to_string(id_));
    }
    return finished_;
  }

 private:
  ServerJournal* journal_;
  int id_;
  bool stuck_;
  bool finished_ = false;
  int checksAfterStop_ = 0;
  std::atomic<int> left_;
};

class TestService : public qx::CMainService {
 public:
  std::vector<uint64_t> housekeeping, dataFileChecks, mySqlRestarts;
  bool growNeeded = false;
  int serverProcesses = 1;

  using CMainService::PollLoop;
  using CMainService::ShutdownInOrder;
  bool OpenStopEvent() { return stopEvent_.Create(qx::kStopEventName) == qx::CNamedEvent::kCreated; }
  bool StartController() { return (controller_ = qx::StartControllerThread()) != nullptr; }
  bool StopRequested() const { return stopRequested_; }

 protected:
  void HousekeepingPass() override {
    housekeeping.push_back(turn_);
    CMainService::HousekeepingPass();
  }
  bool DataFilesMustGrow() override {
    dataFileChecks.push_back(turn_);
    return growNeeded;
  }
  int CountServerProcesses() override { return serverProcesses; }
  void MySqlRestartPause() override {
    mySqlRestarts.push_back(turn_);
    if (serverBackAfterRestart) serverProcesses = 1;
    if (beforeRestart) beforeRestart();
    CMainService::MySqlRestartPause();
  }

 public:
  bool serverBackAfterRestart = false;
  std::function<void()> beforeRestart;
};

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QX_TEST_EVENT_SCOPE", ("sup" + std::to_string(::getpid())).c_str(), 1);
    qx::g_bRunning.store(1);
    qx::g_iStopStatus.store(qx::kExitSuccess);
    qx::SetTimeScaleForTest(0);
    qx::g_LogFile.Close();  // the next record opens the log of this test's home
    home_.writeFile("config/dbconf.ini", "[DB_CONFIG]\nFilePath=" + home_.path("attach/") + "\n");
    // A companion that just waits, so that the launcher has something to watch.
    home_.writeFile("timer", "#!/bin/sh\nexec sleep 600\n");
    qx::SetFileMode(home_.path("timer"), 0755);
    SetMySqlCommands("echo started >> " + home_.path("mysql.txt"), "echo stopped >> " + home_.path("mysql.txt"));
    UseServers(false, 0);
  }
  void TearDown() override {
    qx::SetServerHostFactoryForTest({});
    qx::SetTimeScaleForTest(1);
    qx::g_bRunning.store(1);
    qx::g_iStopStatus.store(qx::kExitSuccess);
  }

  void SetMySqlCommands(const std::string& start, const std::string& stop) {
    home_.writeFile("config/qxtools.ini",
                    "[QX_CONFIG]\nMySqlStartCommand=" + start + "\nMySqlStopCommand=" + stop + "\n");
  }
  // Servers from the factory: stuck ones never finish; from the `failFrom`-th creation
  // on (1-based; 0 never) the factory fails.
  void UseServers(bool stuck, int failFrom, int sessions = 0) {
    qx::SetServerHostFactoryForTest([this, stuck, failFrom, sessions](std::unique_ptr<qx::CServerHost>* out) {
      int n = ++journal_.created;
      if (failFrom != 0 && n >= failFrom) return qx::kServerHostNoMemory;
      out->reset(new FakeServer(&journal_, n, stuck, sessions));
      return qx::kServerHostCreated;
    });
  }
  // The final shutdown with a quit grace the fake servers can meet even on a loaded machine
  // (10.5 s become 1.05 s; a fake server ends after three checks, 150 ms).
  void Shutdown(TestService& s) {
    qx::SetTimeScaleForTest(0.1);
    s.ShutdownInOrder();
    EXPECT_FALSE(s.MustEndAtOnce());
    qx::SetTimeScaleForTest(0);
  }
  std::vector<std::string> MySqlCommandsRun() const {
    std::vector<std::string> lines;
    std::string all = home_.readFile("mysql.txt");
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      if (nl == std::string::npos) nl = all.size();
      lines.push_back(all.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }
  bool LogHas(const std::string& text) const {
    for (const std::string& t : qxtest::DailyLogTexts(home_.dir()))
      if (t.find(text) != std::string::npos) return true;
    return false;
  }

  qxtest::TestHome home_;
  ServerJournal journal_;
};

TEST_F(SupervisionTest, PassesRunAtOnceThenEveryPeriod) {
  TestService s;
  ASSERT_TRUE(s.OpenStopEvent());
  ASSERT_TRUE(s.StartController());
  EXPECT_EQ(s.PollLoop(288001), 288001u);
  EXPECT_EQ(s.housekeeping, (std::vector<uint64_t>{1, 72001, 144001, 216001, 288001}));
  EXPECT_EQ(s.dataFileChecks, (std::vector<uint64_t>{1, 144001, 288001}));
  EXPECT_TRUE(s.mySqlRestarts.empty());
  EXPECT_TRUE(LogHas("no need restart mysql "));
  Shutdown(s);
  EXPECT_FALSE(s.RunFailed());
  EXPECT_TRUE(LogHas(qx::LoadMessage(qx::kMsgServiceStopped)));
}

TEST_F(SupervisionTest, MissingServerRestartsMySqlOncePerPeriodWithOrderedControllerHandOver) {
  TestService s;
  s.serverProcesses = 0;
  // Thousands of turns pass in a blink here; let each controller come up before the next
  // pause, as five minutes would in the product.
  s.beforeRestart = [this, &s] {
    size_t k = s.mySqlRestarts.size();  // this is the k-th pause: k servers started, k - 1 finished
    EXPECT_TRUE(qxtest::Eventually([&] { return journal_.Events().size() >= 2 * k - 1; }, 10000));
  };
  ASSERT_TRUE(s.OpenStopEvent());
  ASSERT_TRUE(s.StartController());
  EXPECT_EQ(s.PollLoop(6100), 6100u);
  // Not in the first 3,000 turns; then once, and again only 3,000 turns later.
  EXPECT_EQ(s.mySqlRestarts, (std::vector<uint64_t>{3002, 6003}));
  EXPECT_EQ(MySqlCommandsRun(), (std::vector<std::string>{"started", "started"}));
  EXPECT_EQ(qx::g_bRunning.load(), 1);
  // The last controller reads its settings on its own thread; let it come up first.
  EXPECT_TRUE(qxtest::Eventually([this] { return journal_.Events().size() == 5; }, 10000));
  Shutdown(s);
  // Each new server starts only after the old one finished, and sees the flag set.
  EXPECT_EQ(journal_.Events(), (std::vector<std::string>{"start 1 running=1", "finish 1", "start 2 running=1",
                                                        "finish 2", "start 3 running=1", "finish 3"}));
  EXPECT_FALSE(s.RunFailed());
}

TEST_F(SupervisionTest, UnreadableProcessListIsNoMissingServer) {
  TestService s;
  s.serverProcesses = -1;
  ASSERT_TRUE(s.OpenStopEvent());
  ASSERT_TRUE(s.StartController());
  s.PollLoop(3100);
  EXPECT_TRUE(s.mySqlRestarts.empty());
  Shutdown(s);
}

TEST_F(SupervisionTest, DataFilePauseGrowsOnlyAfterAConfirmedStop) {
  struct Case {
    const char* name;
    const char* stopCommand;
    int serverProcesses;  // what the process list shows after the stop command
    bool confirmed;
    const char* record;
  } cases[] = {
      {"stop command fails", "exit 3", 0, false, "mysql stop command failed (exit status 3)"},
      {"server stays", "true", 1, false, "still present after the stop command"},
      {"stopped", "true", 0, true, "net stop kestrommysql success!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qx::RemoveFile(home_.path("mysql.txt"));
    qx::g_bRunning.store(1);
    // Waits of a millisecond instead of none: the controller hand-over after the pause
    // then checks the old thread every millisecond, and a thread slow to end cannot fill
    // the log with waiting records over the one looked for below.
    qx::SetTimeScaleForTest(0.0001);
    SetMySqlCommands("echo started >> " + home_.path("mysql.txt"), c.stopCommand);
    TestService s;
    s.growNeeded = true;
    s.serverProcesses = c.serverProcesses;
    ASSERT_TRUE(s.OpenStopEvent());
    ASSERT_TRUE(s.StartController());
    s.PollLoop(1);
    EXPECT_TRUE(LogHas(c.record));
    EXPECT_EQ(MySqlCommandsRun(), c.confirmed ? std::vector<std::string>{"started"} : std::vector<std::string>{});
    EXPECT_EQ(qx::g_bRunning.load(), 1);  // resumed either way
    Shutdown(s);
    EXPECT_FALSE(s.RunFailed());
  }
  EXPECT_EQ(journal_.created, 6);  // each case: the first controller and its replacement
}

TEST_F(SupervisionTest, FailedRestartStopsInOrderAsFailure) {
  UseServers(false, 2);  // the replacement's server cannot be created
  TestService s;
  s.serverProcesses = 0;
  s.serverBackAfterRestart = true;
  ASSERT_TRUE(s.OpenStopEvent());
  ASSERT_TRUE(s.StartController());
  uint64_t turns = s.PollLoop(1000000);
  EXPECT_LT(turns, 1000000u);  // the loop left after the failed restart
  EXPECT_EQ(s.mySqlRestarts, (std::vector<uint64_t>{3002}));
  Shutdown(s);
  EXPECT_TRUE(s.RunFailed());
  EXPECT_TRUE(LogHas(qx::LoadMessage(qx::kMsgAllocFailed)));
}

// Unreadable settings stop the service as a failure: the service manager starts it again,
// and the start after the operator mended the file takes it up.
TEST_F(SupervisionTest, UnreadableSettingsStopTheServiceAsAFailure) {
  qx::RemoveFile(home_.path("config/dbconf.ini"));
  TestService s;
  ASSERT_TRUE(s.OpenStopEvent());
  ASSERT_TRUE(s.StartController());
  EXPECT_TRUE(qxtest::Eventually([] { return qx::g_bRunning.load() == 0; }, 10000));
  s.PollLoop();
  Shutdown(s);
  EXPECT_TRUE(s.RunFailed());
  EXPECT_EQ(s.StopStatus(), qx::kExitFailure);
  EXPECT_TRUE(LogHas(qx::LoadMessage(qx::kMsgReadDbConfigFailed)));
}

TEST_F(SupervisionTest, StopDuringAPauseEndsItAtOnce) {
  qx::SetTimeScaleForTest(1);  // the ten-minute pause is real here; the stop cuts it short
  SetMySqlCommands("true", "echo stopped >> " + home_.path("mysql.txt"));
  TestService s;
  s.growNeeded = true;
  ASSERT_TRUE(s.OpenStopEvent());
  ASSERT_TRUE(s.StartController());
  // The stop comes once the pause has begun (it clears the run flag first): a stop seen by
  // the loop's own wait before the pause would end the loop without testing the pause.
  std::thread stopper([] {
    qxtest::Eventually([] { return qx::g_bRunning.load() == 0; }, 10000);
    qx::CNamedEvent::Signal(qx::kStopEventName);
  });
  s.PollLoop();
  stopper.join();
  EXPECT_TRUE(s.StopRequested());
  EXPECT_TRUE(MySqlCommandsRun().empty());  // the stop command never ran
  Shutdown(s);
  EXPECT_FALSE(s.RunFailed());
}

// The child of a death test: a service with its controller stops in order at `timeScale`;
// exit code 7 when the stop had to give the controller up, else 8.
[[noreturn]] void StopInOrderInTheChild(double timeScale) {
  qx::SetTimeScaleForTest(timeScale);
  auto* s = new TestService;  // left to the child's end, as the process would leave it
  s->OpenStopEvent();
  s->StartController();
  s->ShutdownInOrder();
  std::fflush(nullptr);
  std::_Exit(s->MustEndAtOnce() ? 7 : 8);
}

TEST_F(SupervisionTest, ControllerThatDoesNotQuitIsGivenUpAndTheProcessEnds) {
  UseServers(true, 0);
  // 10.5 s of quit grace become about 0.2 s.
  EXPECT_EXIT(StopInOrderInTheChild(0.02), ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(LogHas("the controller thread did not end in time"));
  EXPECT_TRUE(LogHas(qx::LoadMessage(qx::kMsgServiceStopped)));
}

TEST_F(SupervisionTest, StopWaitsForAServerWhoseSessionsKeepEnding) {
  // 100 sessions ending one a check (25 ms): 2.5 s, well beyond the quit grace (0.5 s).
  UseServers(false, 0, 100);
  EXPECT_EXIT(StopInOrderInTheChild(0.05), ::testing::ExitedWithCode(8), "");
  EXPECT_FALSE(LogHas("did not end in time"));
  EXPECT_TRUE(LogHas("waiting for the controller thread: its sync server ends ("));
  EXPECT_TRUE(LogHas(qx::LoadMessage(qx::kMsgServiceStopped)));
}

// The watch looks at the server of its own home, found through mysql_path.ini and the pid-file
// of my.ini: another server of the same name on the host (the suite's own database server, or
// a system MariaDB) must not keep it from seeing its own server gone.
class WatchService : public qx::CMainService {
 public:
  using CMainService::CountServerProcesses;
};

TEST(MySqlWatch, CountsOnlyTheServerOfItsOwnHome) {
  qxtest::TestHome root;  // the product root; the program directory is its quorvex/
  qx::SetProgramDirectory(root.path("quorvex/"));
  qx::MakeDirectories(root.path("quorvex/config"));
  const std::string pidFile = root.path("MYSQL/MySQL Server 5.0/data/mariadbd.pid");
  // A stand-in server: a process whose name the settings give as the server's.
  pid_t server = qx::SpawnProcess("/bin/sleep", {"60"}, {});
  ASSERT_GT(server, 0);
  pid_t gone = qx::SpawnProcess("/bin/sleep", {"0"}, {});
  ASSERT_GT(gone, 0);
  qx::WaitProcess(gone);

  const std::string myIni = "[mysqld]\npid-file = " + pidFile + "\n";
  struct Case {
    const char* what;
    bool pathFile;
    std::string pid;          // pid-file content; "-" for no pid file
    std::string pidSetting;   // MySqlPidFile of qxtools.ini
    int expected;
  } cases[] = {
      {"our server runs", true, std::to_string(server), "", 1},
      {"no pid file: our server is down, whatever else runs", true, "-", "", 0},
      {"a pid left by a killed server", true, std::to_string(gone), "", 0},
      {"a pid now taken by another program", true, std::to_string(::getpid()), "", 0},
      {"a pid file that is not a number", true, "abc\n", "", 0},
      {"the setting names the pid file", false, std::to_string(server), pidFile, 1},
      {"no installation and no setting: cannot be told, whatever runs", false, "-", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qx::RemoveFile(root.path("mysql_path.ini"));
    qx::RemoveFile(pidFile);
    if (c.pathFile) root.writeFile("mysql_path.ini", "[mysql]\npath=" + root.dir() + "\n");
    root.writeFile("MYSQL/MySQL Server 5.0/my.ini", myIni);
    if (c.pid != "-") root.writeFile("MYSQL/MySQL Server 5.0/data/mariadbd.pid", c.pid + "\n");
    root.writeFile("quorvex/config/qxtools.ini",
                   "[QX_CONFIG]\nMySqlProcessName=sleep\n" +
                       (c.pidSetting.empty() ? std::string() : "MySqlPidFile=" + c.pidSetting + "\n"));
    WatchService s;
    EXPECT_EQ(s.CountServerProcesses(), c.expected);
  }
  qx::TerminateProcess(server, 1000);
  qx::WaitProcess(server);
}

}  // namespace
