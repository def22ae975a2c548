// qxadmin log show, run as the real program on daily log files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "platform/Clock.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "tests/support/TestHome.h"

namespace {

// One record as the service lays it out; `time` is "hh:mm:ss".
std::string MakeRecord(const std::string& time, char level, const std::string& tag, const std::string& text) {
  // Each record is 256 bytes: the tag from 0, the level digit at 20, the time at 24, the text from
  // 36 and CR LF at 254. What is not filled stays zero, and a text of the full 217 bytes ends at
  // 252, which leaves byte 253 as its terminator.
  std::string rec(qx::kLogRecordBytes, '\0');
  rec.replace(0, std::min<size_t>(tag.size(), 20), tag.substr(0, 20));
  rec[20] = level;
  rec.replace(24, 8, time);
  rec.replace(36, std::min<size_t>(text.size(), 217), text.substr(0, 217));
  rec[254] = '\r';
  rec[255] = '\n';
  return rec;
}

// Takes seconds since midnight: 30005 becomes 08:20:05, from 30005 / 3600 = 8, 500 % 60 = 20 and a
// rest of 5.
std::string TimeOf(int secondOfDay) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
  return buf;
}

// A newline ends a line and does not begin another, so text that ends in one yields no empty last
// line, while empty lines in between are kept. Line counts in the tests rely on this.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

class QxAdminLogTest : public ::testing::Test {
 protected:
  // Some tests install a clock that refers to a local variable. Resetting it here also covers a
  // test that left early through a failed assertion, so the next one gets the real time.
  ~QxAdminLogTest() override { qx::SetTimeSourceForTest({}); }

  // Runs "qxadmin log ARGS" in a UTF-8 terminal; `out` gets standard output, and standard
  // error too when `withStderr`.
  int Run(const std::string& args, std::string* out, bool withStderr = false) {
    return qxtest::RunCommand("LC_ALL=C.UTF-8 " + qxtest::BuiltProgram("qxadmin") + " log " + args, out, withStderr);
  }

  qxtest::TestHome home_;
};

TEST_F(QxAdminLogTest, WrappedFileIsShownOldestFirst) {
  // Written by the log itself: 16,384 records fill the ring, five more wrap it.
  qx::LocalDateTime start;
  start.year = 2024;
  start.month = 3;
  start.day = 5;
  start.hour = 8;
  int64_t now = qx::FromLocal(start);
  qx::SetTimeSourceForTest([&now] { return now; });
  qx::CLogFile log;
  // The ring holds 16384 records of 256 bytes, 4 MiB. Records n16384 to n16388 overwrite n0 to n4,
  // so the oldest one left is n5, written at 08:00:05, and the last is from 12:33:08.
  const int kRecords = 16384 + 5;
  for (int i = 0; i < kRecords; ++i, ++now) ASSERT_EQ(log.Write(qx::kLevelTrace, "QX", "n%d", i), 0);
  log.Close();

  std::string out;
  ASSERT_EQ(Run("show " + home_.path("log/20240305.log"), &out), 0);
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 16384u);
  EXPECT_EQ(lines.front(), "2024-03-05 08:00:05\t4\tQX\tn5");
  EXPECT_EQ(lines.back(), "2024-03-05 " + TimeOf(8 * 3600 + kRecords - 1) + "\t4\tQX\tn" + std::to_string(kRecords - 1));
  // Date and time have a fixed width and each record has its own second, so comparing the lines as
  // text compares their times.
  for (size_t i = 1; i < lines.size(); ++i) ASSERT_LT(lines[i - 1], lines[i]) << i;
}

TEST_F(QxAdminLogTest, RingOrderFromTheTimesOfTheRecords) {
  // Each run: `count` records, one a second from `firstSecond`, in file order. The
  // expected output lists the record indexes in the order they must appear.
  struct Lap {
    int count;
    int firstSecond;
  };
  struct Range {
    int from, to;  // [from, to)
  };
  // In the wrapped case the first 300 records begin at 10:00:00 and the other 16084 at 01:00:00,
  // so the step back at index 300 marks the oldest record and the output starts there. In the
  // restarted case the times step back at 100 and at 200; the three runs come out from the last to
  // the first, 200 to 16383, then 100 to 199, then 0 to 99.
  struct Case {
    const char* what;
    std::vector<Lap> runs;
    std::vector<Range> expected;
  } cases[] = {
      {"empty file", {}, {}},
      {"never wrapped", {{10, 9 * 3600}}, {{0, 10}}},
      {"full, never wrapped", {{16384, 0}}, {{0, 16384}}},
      // Shorter than 4 MiB: writing never came back to offset 0, so a time step back is
      // a clock change and the file order stands.
      {"clock set back", {{5, 9 * 3600}, {5, 8 * 3600}}, {{0, 10}}},
      {"wrapped once", {{300, 10 * 3600}, {16084, 3600}}, {{300, 16384}, {0, 300}}},
      // Wrapped, then restarted (writing went back to offset 0 and stopped at 100).
      {"wrapped and restarted",
       {{100, 6 * 3600}, {100, 5 * 3600}, {16184, 0}},
       {{200, 16384}, {100, 200}, {0, 100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file;
    for (const auto& run : c.runs)
      for (int i = 0; i < run.count; ++i) {
        int index = static_cast<int>(file.size() / qx::kLogRecordBytes);
        file += MakeRecord(TimeOf(run.firstSecond + i), '2', "qx", "r" + std::to_string(index));
      }
    home_.writeFile("log/20240305.log", file);

    std::string out;
    ASSERT_EQ(Run("show " + home_.path("log/20240305.log"), &out), 0);
    std::vector<std::string> lines = Lines(out);
    size_t n = 0;
    for (const Range& r : c.expected)
      for (int i = r.from; i < r.to; ++i, ++n) {
        ASSERT_LT(n, lines.size());
        std::string want = "r" + std::to_string(i);
        // Only the end of the line is compared. The letter r before the number keeps r5 from
        // matching a line that ends in r15.
        ASSERT_EQ(lines[n].substr(lines[n].size() - want.size()), want) << "line " << n << ": " << lines[n];
      }
    EXPECT_EQ(n, lines.size());
  }
}

TEST_F(QxAdminLogTest, LevelFilterAndTerminalText) {
  home_.writeFile("log/20240305.log",
                  MakeRecord("10:00:00", '1', "QX", "service start") +
                      MakeRecord("10:00:01", '2', qx::kTagDiskAlarm, qx::Utf8ToGbk("磁盘空间不足 5%")) +
                      MakeRecord("10:00:02", '3', "abcdefghijklmnopqrst", "INSERT INTO t\r\nVALUES (1)") +
                      MakeRecord("10:00:03", '4', "", "step"));
  // A record holds only the time of day; the date in the output comes from the file name. The CR
  // LF inside the third text turns into two blanks so that each record stays one line, a tag of 20
  // bytes fills its field without a terminator, and an empty tag still leaves its column.
  const std::string all[] = {
      "2024-03-05 10:00:00\t1\tQX\tservice start",
      "2024-03-05 10:00:01\t2\t磁盘预警\t磁盘空间不足 5%",
      "2024-03-05 10:00:02\t3\tabcdefghijklmnopqrst\tINSERT INTO t  VALUES (1)",
      "2024-03-05 10:00:03\t4\t\tstep",
  };
  struct Case {
    // Pasted as it stands into a shell command, so a date and time without quotes arrive as two
    // arguments and have to be understood together.
    std::string options;
    std::string expected;
  } cases[] = {
      {"", all[0] + "\n" + all[1] + "\n" + all[2] + "\n" + all[3] + "\n"},
      {"--level 2", all[1] + "\n"},
      {"--level=3", all[2] + "\n"},
      {"--level 4", all[3] + "\n"},
      // Level N and the more important ones: 4 trace < 1 information < 2 warning < 3 error.
      {"--min-level 4", all[0] + "\n" + all[1] + "\n" + all[2] + "\n" + all[3] + "\n"},
      {"--min-level 1", all[0] + "\n" + all[1] + "\n" + all[2] + "\n"},
      {"--min-level=2", all[1] + "\n" + all[2] + "\n"},
      {"--min-level 3", all[2] + "\n"},
      {"--since '2024-03-05 10:00:02'", all[2] + "\n" + all[3] + "\n"},
      {"--since 2024-03-05 10:00:01", all[1] + "\n" + all[2] + "\n" + all[3] + "\n"},
      {"--since=2024-03-05T10:00", all[0] + "\n" + all[1] + "\n" + all[2] + "\n" + all[3] + "\n"},
      {"--since '2024-03-05 10:00:02' --min-level 1", all[2] + "\n"},
      {"--since '2024-03-06 00:00'", ""},
      {"--since 1d", ""},  // the file is of 2024
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_EQ(Run("show " + home_.path("log/20240305.log") + " " + c.options, &out), 0) << c.options;
    EXPECT_EQ(out, c.expected) << c.options;
  }
}

TEST_F(QxAdminLogTest, RecordCutShortAtTheEndIsLeftOut) {
  // A write that failed part-way leaves the head of a record behind the last whole one.
  const std::string first = MakeRecord("10:00:00", '1', "QX", "first");
  const std::string second = MakeRecord("10:00:01", '3', "QX", "second");
  for (size_t cut : {size_t{1}, size_t{100}, qx::kLogRecordBytes - 1}) {
    SCOPED_TRACE(cut);
    home_.writeFile("log/20240305.log", first + second + MakeRecord("10:00:02", '1', "QX", "cut").substr(0, cut));
    std::string out;
    ASSERT_EQ(Run("show " + home_.path("log/20240305.log"), &out), 0);
    EXPECT_EQ(out, "2024-03-05 10:00:00\t1\tQX\tfirst\n2024-03-05 10:00:01\t3\tQX\tsecond\n");
    // The second run adds standard error: the records are still printed with status 0, but the
    // user is told of the incomplete one.
    ASSERT_EQ(Run("show " + home_.path("log/20240305.log"), &out, true), 0);
    EXPECT_NE(out.find("cut short"), std::string::npos) << out;
  }
  // Not even one whole record: nothing that could be a daily log.
  home_.writeFile("log/20240305.log", first.substr(0, 200));
  std::string out;
  EXPECT_EQ(Run("show " + home_.path("log/20240305.log"), &out, true), 1);
  EXPECT_NE(out.find("is not a daily log file"), std::string::npos) << out;
}

TEST_F(QxAdminLogTest, FileThatIsNotADailyLogIsRefused) {
  std::string good = MakeRecord("10:00:00", '1', "QX", "ok");
  // Each variant spoils one field of a valid record. The bad time and the bad line end are tried
  // in the second record, so looking at the first alone is not enough.
  std::string badTime = good;
  badTime.replace(24, 8, "10-00-00");
  std::string noLevel = good;
  noLevel[20] = 'x';
  std::string noCrLf = good;
  noCrLf[254] = ' ';
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"size not a multiple of 256", std::string(1000, 'x')},
      {"zero bytes only", std::string(512, '\0')},
      {"larger than 4 MiB", [&] {
         std::string s;
         // One record more than the ring can hold; every record is valid, so only the size can
         // give the file away.
         for (int i = 0; i < 16385; ++i) s += good;
         return s;
       }()},
      {"bad time", good + badTime},
      {"no level digit", noLevel + good},
      {"no CR LF", good + noCrLf},
  };
  for (const Case& c : cases) {
    home_.writeFile("other.bin", c.content);
    std::string out;
    EXPECT_EQ(Run("show " + home_.path("other.bin"), &out, true), 1) << c.what;
    EXPECT_NE(out.find("is not a daily log file"), std::string::npos) << c.what << ": " << out;
  }
  std::string out;
  EXPECT_EQ(Run("show " + home_.path("missing.log"), &out, true), 1);
  EXPECT_NE(out.find("cannot open"), std::string::npos) << out;
}

TEST_F(QxAdminLogTest, UsageErrors) {
  home_.writeFile("log/20240305.log", MakeRecord("10:00:00", '1', "QX", "ok"));
  const std::string f = home_.path("log/20240305.log");
  const std::string cases[] = {
      "", "list " + f, "show " + f + " --level", "show " + f + " --level 5", "show " + f + " --level x",
      "show " + f + " --level=", "show " + f + " " + f, "show " + f + " --bogus",
      "show " + f + " --min-level 0", "show " + f + " --min-level", "show " + f + " --level 2 --min-level 3",
      "show " + f + " --since", "show " + f + " --since yesterday", "show " + f + " --since 25:00",
      "show " + f + " --since 10:60", "show " + f + " --since '2024-02-30 10:00'", "show " + f + " --since 10x",
      "show " + f + " --since m", "show " + f + " --since '2024-03-05'",
  };
  for (const std::string& args : cases) {
    std::string out;
    EXPECT_EQ(Run(args, &out, true), 2) << args << ": " << out;
    // Short: what is wrong, then where to look.
    EXPECT_EQ(out.rfind("qxadmin: ", 0), 0u) << out;
    EXPECT_LE(Lines(out).size(), 2u) << out;
  }
}

std::string DateText(const qx::LocalDateTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

TEST_F(QxAdminLogTest, TodaysFileByDefault) {
  const std::string home = " --home " + home_.dir() + " log ";
  // Unlike the fixture's Run, this passes --home and names no file, so qxadmin has to find today's
  // log itself.
  auto run = [&](const std::string& args, std::string* out) {
    return qxtest::RunCommand("LC_ALL=C.UTF-8 " + qxtest::BuiltProgram("qxadmin") + home + args, out, true);
  };
  std::string out;
  EXPECT_EQ(run("show", &out), 1);
  EXPECT_NE(out.find("has written nothing today"), std::string::npos) << out;

  // Taken before the records are written, so the time built from it below is not later than
  // theirs.
  const qx::LocalDateTime before = qx::LocalNow();
  qx::CLogFile log;
  ASSERT_EQ(log.Write(qx::kLevelInfo, "QX", "written today"), 0);
  ASSERT_EQ(log.Write(qx::kLevelTrace, "QX", "a trace"), 0);
  log.Close();
  ASSERT_EQ(run("show", &out), 0) << out;
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0].rfind(DateText(before) + " ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\t1\tQX\twritten today"), std::string::npos) << lines[0];

  char clock[8];
  // Leaving out the seconds rounds down: at 10:15:42 the option reads 10:15, which includes both
  // records.
  std::snprintf(clock, sizeof clock, "%02d:%02d", before.hour, before.minute);
  const struct {
    std::string options;
    size_t lines;
  } cases[] = {
      {"--since 10m", 2}, {"--since 90s --min-level 1", 1}, {std::string("--since ") + clock, 2},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(run("show " + c.options, &out), 0) << c.options << ": " << out;
    EXPECT_EQ(Lines(out).size(), c.lines) << c.options << ": " << out;
  }
}

// qxadmin log show --follow in the background, its standard output in a file.
class FollowingShow {
 public:
  // Forks and runs the program directly, without a shell in between, so that pid_ is qxadmin
  // itself and the signal in the destructor reaches it.
  FollowingShow(const std::string& homeDir, const std::string& args, const std::string& outPath) : out_(outPath) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::setenv("LC_ALL", "C.UTF-8", 1);
      const std::string program = qxtest::BuiltProgram("qxadmin");
      std::vector<std::string> words = {program, "--home", homeDir, "log", "show"};
      // Splits at blanks only; quotes are not understood, so an argument here cannot contain a
      // blank.
      for (size_t start = 0; start < args.size();) {
        size_t sp = args.find(' ', start);
        if (sp == std::string::npos) sp = args.size();
        if (sp > start) words.push_back(args.substr(start, sp - start));
        start = sp + 1;
      }
      std::vector<char*> argv;
      // argv points into the strings of words, which therefore must not change any more before
      // execv.
      for (std::string& w : words) argv.push_back(&w[0]);
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~FollowingShow() {
    // pid_ is -1 when fork failed, and kill with -1 would signal every process this user may
    // reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  std::string Output() const {
    std::string s;
    qx::ReadWholeFile(out_, &s);
    return s;
  }
  // Waits (up to 30 s) until the output holds `text`.
  bool WaitFor(const std::string& text) const {
    for (int i = 0; i < 300; ++i) {
      if (Output().find(text) != std::string::npos) return true;
      qx::SleepMs(100);
    }
    return false;
  }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

TEST_F(QxAdminLogTest, FollowPrintsRecordsWrittenAfterItStartedAndMovesToTheNextDay) {
  qx::CLogFile log;
  ASSERT_EQ(log.Write(qx::kLevelInfo, "QX", "before the start"), 0);
  FollowingShow show(home_.dir(), "--follow --min-level 1", home_.path("follow.out"));
  // Seeing the first record proves that the follower is running, so what is written next tests the
  // following and not the initial output.
  ASSERT_TRUE(show.WaitFor("before the start")) << show.Output();

  // The trace comes before the error record, so once the error is printed the trace would have
  // shown up too had it passed the filter.
  ASSERT_EQ(log.Write(qx::kLevelTrace, "QX", "a trace, filtered out"), 0);
  ASSERT_EQ(log.Write(qx::kLevelError, "qxc", "written after the start"), 0);
  ASSERT_TRUE(show.WaitFor("written after the start")) << show.Output();
  EXPECT_EQ(show.Output().find("filtered out"), std::string::npos) << show.Output();

  // The service starts the next day's file: the last record of today comes first.
  ASSERT_EQ(log.Write(qx::kLevelWarning, "QX", "last of today"), 0);
  log.Close();
  // Noon is far enough from midnight for 86400 seconds to land on the next calendar day even when
  // the clocks change by an hour.
  const int64_t tomorrowNoon = [] {
    qx::LocalDateTime t = qx::LocalNow();
    t.hour = 12;
    t.minute = t.second = 0;
    return qx::FromLocal(t) + 86400;
  }();
  // This clock holds for the test process alone. The running qxadmin keeps the real time and has
  // to notice the new day's file by itself.
  qx::SetTimeSourceForTest([tomorrowNoon] { return tomorrowNoon; });
  qx::CLogFile next;
  ASSERT_EQ(next.Write(qx::kLevelInfo, "QX", "first of tomorrow"), 0);
  next.Close();
  ASSERT_TRUE(show.WaitFor("first of tomorrow")) << show.Output();
  std::vector<std::string> lines = Lines(show.Output());
  ASSERT_EQ(lines.size(), 4u) << show.Output();
  EXPECT_NE(lines[2].find("last of today"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].rfind(DateText(qx::ToLocal(tomorrowNoon)) + " 12:00:00\t1\tQX\tfirst of tomorrow", 0), 0u)
      << lines[3];
  EXPECT_TRUE(show.Running());
}

TEST_F(QxAdminLogTest, FollowSeesRecordsOverwrittenInAFullRing) {
  // A full ring whose write position is in the middle: new records replace old ones.
  qx::LocalDateTime start = qx::LocalNow();
  // Starting at 01:00:00 leaves room for 16484 seconds; the record ready gets 05:34:44, still on
  // the same day.
  start.hour = 1;
  start.minute = start.second = 0;
  int64_t now = qx::FromLocal(start);
  qx::SetTimeSourceForTest([&now] { return now; });
  qx::CLogFile log;
  for (int i = 0; i < 16384 + 100; ++i, ++now) ASSERT_EQ(log.Write(qx::kLevelInfo, "QX", "old %d", i), 0);
  // 16484 records leave the write position at slot 100. This record takes that slot and the three
  // new ones take 101 to 103, so the file does not grow and the follower cannot go by its size.
  ASSERT_EQ(log.Write(qx::kLevelError, "QX", "ready"), 0);
  qx::SetTimeSourceForTest({});
  FollowingShow show(home_.dir(), "--follow --level 3", home_.path("follow.out"));
  ASSERT_TRUE(show.WaitFor("ready")) << show.Output();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(log.Write(qx::kLevelError, "QX", "new %d", i), 0);
  ASSERT_TRUE(show.WaitFor("new 2")) << show.Output();
  std::vector<std::string> lines = Lines(show.Output());
  ASSERT_EQ(lines.size(), 4u) << show.Output();
  for (int i = 0; i < 3; ++i) EXPECT_NE(lines[i + 1].find("\tnew " + std::to_string(i)), std::string::npos) << lines[i + 1];
}

}  // namespace
