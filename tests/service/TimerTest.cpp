// The companion `timer` (old daily logs) and the launcher that keeps it running.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "foundation/RunFlag.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ServiceClock.h"
#include "service/TimerLauncher.h"
#include "tests/service/ServiceTestSupport.h"
#include "tools/timer/LogCleaner.h"

namespace {

// Tests the cleaning of old daily logs from the inside out: first the name check and the setting,
// then the built timer program on a scratch home, and last the launcher that starts the program
// again when it dies. DailyName makes the dated file names around the age limit. The program tests
// watch another process, so they poll for its effects before checking them.
std::string DailyName(const qx::LocalDateTime& today, int daysBack) {
  qx::LocalDateTime noon = today;
  noon.hour = 12;
  // Counting back from noon keeps the date right across a clock change: an hour's shift gives
  // 11:00 or 13:00 of the same day, while from midnight it could give 23:00 of the day before.
  qx::LocalDateTime d = qx::ToLocal(qx::FromLocal(noon) - static_cast<int64_t>(daysBack) * 86400);
  char name[16];
  std::snprintf(name, sizeof name, "%04d%02d%02d.log", d.year, d.month, d.day);
  return name;
}

// The date must exist in the calendar: 20240229 passes because 2024 is a leap year, 20230229 does
// not. Names with the wrong length, ending or a letter among the digits fail too.
TEST(LogCleaner, DailyLogNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"20240131.log", true}, {"20240229.log", true},  {"20230229.log", false}, {"20241301.log", false},
      {"20240100.log", false}, {"2024013.log", false}, {"20240131.txt", false}, {"2024o131.log", false},
      {"20240131.log.bak", false}, {"reallog.txt", false},
  };
  for (const Case& c : cases) {
    int y, m, d;
    EXPECT_EQ(qx::DailyLogDate(c.name, &y, &m, &d), c.valid) << c.name;
  }
}

TEST(LogCleaner, KeepDaysFromSettings) {
  struct Case {
    const char* ini;  // null: no file
    int days;
  } cases[] = {
      {nullptr, 30},
      {"[QX_CONFIG]\nLogKeepDays=7\n", 7},
      {"[QX_CONFIG]\nLogKeepDays=0\n", 30},
      {"[QX_CONFIG]\nLogKeepDays=-3\n", 30},
      {"[QX_CONFIG]\nLogKeepDays=many\n", 30},
      {"[OTHER]\nLogKeepDays=7\n", 30},
  };
  for (const Case& c : cases) {
    // A new home for each case keeps the settings file of one case from reaching the next.
    qxtest::TestHome home;
    if (c.ini) home.writeFile("config/qxtools.ini", c.ini);
    EXPECT_EQ(qx::LogKeepDays(), c.days) << (c.ini ? c.ini : "no file");
  }
}

TEST(TimerProgram, DeletesOnlyDailyLogsOlderThanTheSettingAndEndsOnTerm) {
  struct Case {
    const char* ini;
    int keepDays;
  } cases[] = {{"[QX_CONFIG]\nLogKeepDays=5\n", 5}, {nullptr, 30}};
  for (const Case& c : cases) {
    qxtest::ServiceHome sh({"timer"});
    if (c.ini) sh.home().writeFile("config/qxtools.ini", c.ini);
    qx::LocalDateTime today = qx::LocalNow();
    // The limit itself is kept: with 5 days, a log from 5 days ago stays and one from 6 days ago
    // goes. 20241301.log names a thirteenth month, so it is no daily log and stays.
    const std::string kept[] = {DailyName(today, 0), DailyName(today, c.keepDays), "reallog.txt", "20241301.log",
                                "read.txt"};
    const std::string old[] = {DailyName(today, c.keepDays + 1), DailyName(today, c.keepDays + 40), "19991231.log"};
    for (const std::string& n : kept) sh.home().writeFile("log/" + n, "x");
    for (const std::string& n : old) sh.home().writeFile("log/" + n, "x");

    pid_t pid = sh.Start("timer", {});
    ASSERT_GT(pid, 0);
    // Each file is noted after it is gone: wait for the notes as well, not only for the files.
    EXPECT_TRUE(qxtest::Eventually(
        [&] {
          const std::string notes = sh.home().readFile("log/timer.txt");
          for (const std::string& n : old)
            if (qx::FileExists(sh.path("log/" + n)) || notes.find("deleted log/" + n) == std::string::npos)
              return false;
          return true;
        },
        10000))
        << c.keepDays << ": " << sh.home().readFile("log/timer.txt");
    // Checked only after the wait for the old files, when the program has had its chance to delete
    // too much.
    for (const std::string& n : kept) EXPECT_TRUE(qx::FileExists(sh.path("log/" + n))) << n;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(qx::WaitProcess(pid), 0);
  }
}

TEST(TimerLauncher, KeepsOneCompanionAndEndsItByProcessId) {
  qxtest::ServiceHome sh({"timer"});
  qxtest::ServiceHome elsewhere({"timer"});
  // Set explicitly to sh, because elsewhere was constructed after it and the launcher must work on
  // the timer of sh.
  qx::SetProgramDirectory(sh.home().dir());
  qx::SetTimeScaleForTest(0.01);  // ten seconds between starts become 100 ms
  qx::g_bRunning.store(1);

  pid_t stray = sh.Start("timer", {});        // left over from an earlier run
  pid_t stranger = elsewhere.Start("timer", {});  // someone else's program of that name
  ASSERT_GT(stray, 0);
  ASSERT_GT(stranger, 0);

  qx::CTimerLauncher launcher;
  ASSERT_EQ(launcher.Start(), 1);
  EXPECT_EQ(launcher.Start(), 1);  // a second start keeps the one launcher
  EXPECT_TRUE(qxtest::Eventually([&] { return launcher.ChildPid() > 0; }, 10000));
  int status = 0;
  // The launcher has to end the leftover from its own directory but spare the stranger, which has
  // the same program name in another directory.
  EXPECT_TRUE(qx::WaitProcessFor(stray, 10000, &status));
  EXPECT_TRUE(qx::ProcessAlive(stranger));
  EXPECT_EQ(sh.ProgramsRunning("timer").size(), 1u);

  // A companion that dies is started again.
  pid_t first = launcher.ChildPid();
  ::kill(first, SIGKILL);
  // Both conditions are needed: a ChildPid of 0 also differs from first, but means that no
  // companion is running.
  EXPECT_TRUE(qxtest::Eventually([&] { return launcher.ChildPid() > 0 && launcher.ChildPid() != first; }, 10000));
  pid_t second = launcher.ChildPid();

  launcher.Stop();
  EXPECT_EQ(launcher.ChildPid(), 0);
  EXPECT_FALSE(qx::ProcessAlive(second));
  EXPECT_TRUE(sh.ProgramsRunning("timer").empty());
  EXPECT_TRUE(qx::ProcessAlive(stranger));
  // Stop leaves the stranger alone, so the test ends and reaps it itself.
  qx::TerminateProcess(stranger, 1000);
  qx::WaitProcess(stranger);
  // The time scale outlives this test within the process, so it goes back to normal for the tests
  // that follow.
  qx::SetTimeScaleForTest(1);
}

}  // namespace
