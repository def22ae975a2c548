// qxadmin log show, run as the real program on daily log files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "platform/Clock.h"
#include "platform/Encoding.h"
#include "tests/support/TestHome.h"

namespace {

// One record as the service lays it out; `time` is "hh:mm:ss".
std::string MakeRecord(const std::string& time, char level, const std::string& tag, const std::string& text) {
  std::string rec(qx::kLogRecordBytes, '\0');
  rec.replace(0, std::min<size_t>(tag.size(), 20), tag.substr(0, 20));
  rec[20] = level;
  rec.replace(24, 8, time);
  rec.replace(36, std::min<size_t>(text.size(), 217), text.substr(0, 217));
  rec[254] = '\r';
  rec[255] = '\n';
  return rec;
}

std::string TimeOf(int secondOfDay) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
  return buf;
}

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
  const int kRecords = 16384 + 5;
  for (int i = 0; i < kRecords; ++i, ++now) ASSERT_EQ(log.Write(qx::kLevelTrace, "QX", "n%d", i), 0);
  log.Close();

  std::string out;
  ASSERT_EQ(Run("show " + home_.path("log/20240305.log"), &out), 0);
  std::vector<std::string> lines = Lines(out);
  ASSERT_EQ(lines.size(), 16384u);
  EXPECT_EQ(lines.front(), "08:00:05\t4\tQX\tn5");
  EXPECT_EQ(lines.back(), TimeOf(8 * 3600 + kRecords - 1) + "\t4\tQX\tn" + std::to_string(kRecords - 1));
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
  const std::string all[] = {
      "10:00:00\t1\tQX\tservice start",
      "10:00:01\t2\t磁盘预警\t磁盘空间不足 5%",
      "10:00:02\t3\tabcdefghijklmnopqrst\tINSERT INTO t  VALUES (1)",
      "10:00:03\t4\t\tstep",
  };
  struct Case {
    std::string options;
    std::string expected;
  } cases[] = {
      {"", all[0] + "\n" + all[1] + "\n" + all[2] + "\n" + all[3] + "\n"},
      {"--level 2", all[1] + "\n"},
      {"--level=3", all[2] + "\n"},
      {"--level 4", all[3] + "\n"},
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
    EXPECT_EQ(out, "10:00:00\t1\tQX\tfirst\n10:00:01\t3\tQX\tsecond\n");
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
      "", "show", "list " + f, "show " + f + " --level", "show " + f + " --level 5", "show " + f + " --level x",
      "show " + f + " --level=", "show " + f + " " + f, "show " + f + " --bogus",
  };
  for (const std::string& args : cases) {
    std::string out;
    EXPECT_EQ(Run(args, &out, true), 2) << args << ": " << out;
  }
}

}  // namespace
