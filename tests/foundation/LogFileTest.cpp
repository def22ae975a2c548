// The daily log, the real-time trace, the error-text holder and the message catalogue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Coding.h"
#include "foundation/ErrorText.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RealTimeLog.h"
#include "platform/Clock.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/SystemError.h"
#include "resources/Catalogue.h"
#include "tests/support/TestHome.h"

namespace {

// Exercises the daily log file, the real-time trace, the error texts and the message catalogue by
// driving them and reading back the exact bytes they leave. The log tests run in a scratch home
// with a clock held in the fixture, so the day file's name and each record's time are known in
// advance. Records are cut out of the raw file by index and their fields by fixed offsets. The
// catalogue tests depend on process-wide locale variables, which a scope object sets and puts
// back. The last test sends a log to a memory stream and expects no day file.
int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
  qx::LocalDateTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return qx::FromLocal(t);
}

// A scratch program directory and a wall clock the test sets.
class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() {
    now_ = LocalSeconds(2024, 1, 31, 12, 34, 56);
    // The lambda reads the member at each call, so a test moves the clock for an already open log
    // just by changing now_.
    qx::SetTimeSourceForTest([this] { return now_; });
  }
  // The time source holds a pointer to this fixture, so it has to be cleared before the fixture is
  // gone.
  ~LogFileTest() override { qx::SetTimeSourceForTest({}); }

  std::string File(const char* name) const { return home_.readFile(std::string("log/") + name); }
  // Record `index` of a day file (empty when the file is shorter).
  std::string Record(const char* name, size_t index) const {
    std::string f = File(name);
    // Record 1 needs at least 512 bytes. Without this check substr would return a short record, or
    // throw when the start lies past the end.
    if (f.size() < (index + 1) * qx::kLogRecordBytes) return std::string();
    return f.substr(index * qx::kLogRecordBytes, qx::kLogRecordBytes);
  }
  // Going through c_str() ends the text at its first zero byte, which drops the padding. The
  // record must be a whole one: substr throws on the empty string that Record returns for a
  // missing record.
  static std::string Text(const std::string& rec) { return rec.substr(qx::kLogTextOffset).c_str(); }
  static std::string Time(const std::string& rec) { return rec.substr(qx::kLogTimeOffset).c_str(); }

  qxtest::TestHome home_;
  int64_t now_ = 0;
};

// One log object stays in use across midnight, so the change of file has to come from Write
// itself, which picks the day by the clock.
TEST_F(LogFileTest, FirstWriteAfterMidnightStartsTheNewDayFile) {
  qx::CLogFile log;
  now_ = LocalSeconds(2024, 1, 31, 23, 59, 59);
  ASSERT_EQ(log.Write(qx::kLevelInfo, "QX", "last of january"), 0);
  now_ += 1;  // 2024-02-01 00:00:00
  ASSERT_EQ(log.Write(qx::kLevelInfo, "QX", "first of february"), 0);
  ASSERT_EQ(log.Write(qx::kLevelInfo, "QX", "second of february"), 0);

  EXPECT_EQ(File("20240131.log").size(), qx::kLogRecordBytes);
  EXPECT_EQ(Text(Record("20240131.log", 0)), "last of january");
  EXPECT_EQ(File("20240201.log").size(), 2 * qx::kLogRecordBytes);
  EXPECT_EQ(Text(Record("20240201.log", 0)), "first of february");
  // The time field belongs to the new day as well, which shows that the name and the time follow
  // the same clock.
  EXPECT_EQ(Time(Record("20240201.log", 0)), "00:00:00");
  EXPECT_EQ(Text(Record("20240201.log", 1)), "second of february");
}

TEST_F(LogFileTest, RingWrapsToOffsetZeroAfter16384Records) {
  qx::CLogFile log;
  const int kRecords = static_cast<int>(qx::kLogFileBytes / qx::kLogRecordBytes);
  ASSERT_EQ(kRecords, 16384);
  // Writes n0 to n16383, which fills the file exactly. The wrap is due only with the next record.
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(log.Write(qx::kLevelTrace, "QX", "n%d", i), 0);
  EXPECT_EQ(qx::FileSize(home_.path("log/20240131.log")), qx::kLogFileBytes);

  ASSERT_EQ(log.Write(qx::kLevelTrace, "QX", "n%d", kRecords), 0);
  ASSERT_EQ(log.Write(qx::kLevelTrace, "QX", "n%d", kRecords + 1), 0);
  EXPECT_EQ(qx::FileSize(home_.path("log/20240131.log")), qx::kLogFileBytes);
  // Record 16384 lands at offset 0 and 16385 at offset 256. The old records behind them stay, so
  // the file is overwritten in place and not truncated.
  EXPECT_EQ(Text(Record("20240131.log", 0)), "n16384");
  EXPECT_EQ(Text(Record("20240131.log", 1)), "n16385");
  EXPECT_EQ(Text(Record("20240131.log", 2)), "n2");
  EXPECT_EQ(Text(Record("20240131.log", 16383)), "n16383");
}

// A new log object finds its position from the size of the existing file alone. Sizes below the
// limit are rounded down to a multiple of 256, as 1000 / 256 = 3 gives offset 768, and sizes from
// the limit up start again at 0.
TEST_F(LogFileTest, RestartContinuesAtTheLastWholeRecordOrAtZeroWhenFull) {
  struct Case {
    size_t existingBytes;
    size_t expectedOffset;
  } cases[] = {
      {0, 0},
      {255, 0},                      // a partial first record is overwritten
      {1000, 768},                   // 3 whole records and a partial one
      {qx::kLogFileBytes - 256, qx::kLogFileBytes - 256},
      {qx::kLogFileBytes, 0},        // a day whose file has wrapped already
      {qx::kLogFileBytes + 300, 0},  // larger than any file the log writes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existingBytes);
    home_.writeFile("log/20240131.log", std::string(c.existingBytes, 'x'));
    qx::CLogFile log;
    ASSERT_EQ(log.Open(), 0);
    ASSERT_EQ(log.Write(qx::kLevelInfo, "QX", "after restart"), 0);
    std::string f = File("20240131.log");
    // The file grows only if the new record reaches past its old end: for 1000 bytes that is
    // max(1000, 768 + 256) = 1024, while a full file keeps its size.
    ASSERT_EQ(f.size(), std::max(c.existingBytes, c.expectedOffset + qx::kLogRecordBytes));
    EXPECT_EQ(Text(f.substr(c.expectedOffset, qx::kLogRecordBytes)), "after restart");
    // The filler holds only the letter x, so the first match must be the new record's text. For
    // offset 768 that is 768 + 36 = 804.
    EXPECT_EQ(f.find("after restart"), c.expectedOffset + qx::kLogTextOffset);
  }
}

// Checks every byte range of a 256-byte record: tag at 0, level digit at 20, time at 24, text at
// 36 and the closing zero, CR and LF at 253. Readers of the file depend on these offsets.
TEST_F(LogFileTest, RecordLayoutAndCuts) {
  const std::string tag25 = "abcdefghijklmnopqrstuvwxy";
  const std::string text300(300, 'm');
  struct Case {
    int level;
    std::string tag;
    const char* format;
    std::string argument;
    std::string storedTag;   // the 20-byte field up to its first zero
    std::string storedText;  // the text field up to its first zero
  } cases[] = {
      {qx::kLevelError, tag25, "%s", "short", tag25.substr(0, 20), "short"},
      {qx::kLevelInfo, "QX", "%s", text300, "QX", text300.substr(0, 217)},
      // A percent sign in an argument is stored as it is, never formatted again.
      {qx::kLevelTrace, "qx", "sql: %s", "LIKE '%d%s%%'", "qx", "sql: LIKE '%d%s%%'"},
      {qx::kLevelWarning, "", "%s", "", "", ""},
  };
  // One log serves all cases, so case n is record n and a misplaced write would shift the later
  // ones.
  qx::CLogFile log;
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    ASSERT_EQ(log.Write(c.level, c.tag.c_str(), c.format, c.argument.c_str()), 0);
    std::string rec = Record("20240131.log", index++);
    ASSERT_EQ(rec.size(), 256u);
    // A tag of 20 or more characters fills its field and leaves no terminating zero. The read has
    // to be bounded by the field width, or it would run on into the level digit.
    EXPECT_EQ(qx::FixedText(rec.data(), qx::kLogTagBytes), c.storedTag);
    EXPECT_EQ(rec[20], static_cast<char>('0' + c.level));  // right behind a full tag
    EXPECT_EQ(rec.substr(21, 3), std::string(3, '\0'));
    // The explicit length of 9 keeps the trailing zero, which a plain string literal conversion
    // would drop.
    EXPECT_EQ(rec.substr(24, 9), std::string("12:34:56\0", 9));
    EXPECT_EQ(rec.substr(33, 3), std::string(3, '\0'));
    EXPECT_EQ(Text(rec), c.storedText);
    // The unused part of the text field must be zeros: "short" leaves 217 - 5 = 212 of them, and a
    // text cut to 217 leaves none.
    EXPECT_EQ(rec.substr(36 + c.storedText.size(), 217 - c.storedText.size()),
              std::string(217 - c.storedText.size(), '\0'));
    EXPECT_EQ(rec[253], '\0');
    EXPECT_EQ(rec[254], '\r');
    EXPECT_EQ(rec[255], '\n');
  }
}

// Four threads share one log object. Their 2000 records stay well under the 16384 that fit, so the
// ring does not wrap and each record can be accounted for.
TEST_F(LogFileTest, ConcurrentWritersNeverLoseOrMixRecords) {
  qx::CLogFile log;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      // The result is not checked here, since a failed write would show up as a missing record in
      // the size check below.
      for (int i = 0; i < kPerThread; ++i) log.Write(qx::kLevelTrace, "worker", "t%d i%d", t, i);
    });
  // All writers must have finished before the file is read.
  for (std::thread& th : threads) th.join();

  std::string f = File("20240131.log");
  ASSERT_EQ(f.size(), kThreads * kPerThread * qx::kLogRecordBytes);
  std::set<std::string> seen;
  for (size_t off = 0; off < f.size(); off += qx::kLogRecordBytes) {
    std::string rec = f.substr(off, qx::kLogRecordBytes);
    // Tag and line end are checked at every 256-byte step, so a record torn or shifted by another
    // thread fails at its offset.
    ASSERT_EQ(rec.substr(0, 7), std::string("worker\0", 7)) << off;
    ASSERT_EQ(rec.substr(253), std::string("\0\r\n", 3)) << off;
    seen.insert(Text(rec));
  }
  // The texts are unique per thread and counter, and the set drops duplicates. Reaching 2000
  // therefore means that none was lost or written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(LogFileTest, UnopenableFileFailsAndTheNextWriteRetries) {
  // A plain file named log makes it impossible to create the folder, which forces the open to
  // fail.
  home_.writeFile("log", "a file where the log folder belongs");
  qx::CLogFile log;
  EXPECT_EQ(log.Open(), 10);
  EXPECT_EQ(log.Write(qx::kLevelInfo, "QX", "lost"), -1);

  ASSERT_TRUE(qx::RemoveFile(home_.path("log")));
  // The same object succeeds once the obstacle is gone, so a failed open is not remembered. Write
  // also creates the missing folder.
  EXPECT_EQ(log.Write(qx::kLevelInfo, "QX", "kept"), 0);
  // The new text is record 0: the lost one is not kept back and written later.
  EXPECT_EQ(Text(Record("20240131.log", 0)), "kept");
}

// TryWriteRaw does not open the file itself. It reports false until an ordinary Write or Open has
// done so, and it stores its text without formatting.
TEST_F(LogFileTest, TryWriteRawWritesOnlyToAnOpenFile) {
  qx::CLogFile log;
  EXPECT_FALSE(log.TryWriteRaw(qx::kLevelError, "Quorvex", "no file yet"));
  ASSERT_EQ(log.Write(qx::kLevelInfo, "QX", "opened"), 0);
  // Moves the clock from 12:34:56 to 12:35:57, so the time check below can tell the moment of the
  // write from the moment of opening.
  now_ += 61;
  EXPECT_TRUE(log.TryWriteRaw(qx::kLevelError, "Quorvex", "signal 11 %s"));
  std::string rec = Record("20240131.log", 1);
  ASSERT_EQ(rec.size(), 256u);
  EXPECT_EQ(rec.substr(0, 8), std::string("Quorvex\0", 8));
  EXPECT_EQ(rec[20], '3');
  EXPECT_EQ(Time(rec), "12:35:57");
  // The %s is stored as it stands, because no arguments go with the text.
  EXPECT_EQ(Text(rec), "signal 11 %s");
  EXPECT_EQ(rec.substr(253), std::string("\0\r\n", 3));
}

// --- real-time trace ---

TEST_F(LogFileTest, TraceIsSwitchedOnByTheTriggerAndOffWhenNobodyRenewsIt) {
  qx::CRealTimeLog trace;
  const std::string traceFile = home_.path("log/reallog.txt");
  const std::string trigger = home_.path("log/read.txt");

  trace.CheckStart();
  EXPECT_FALSE(trace.IsActive());

  // The presence of the trigger is enough; its content is empty.
  home_.writeFile("log/read.txt", "");
  trace.CheckStart();
  EXPECT_TRUE(trace.IsActive());
  EXPECT_FALSE(qx::FileExists(trigger));

  EXPECT_EQ(trace.Trace("deal with data,command = 0x%x\n", 0x4040), 1);
  // The text passed as an argument keeps its %d, so it is not taken for a format a second time.
  EXPECT_EQ(trace.Trace("%s", "100%d\n"), 1);
  EXPECT_EQ(home_.readFile("log/reallog.txt"), "deal with data,command = 0x4040\n100%d\n");

  // The viewer renewed the trigger: the pass consumes it and the trace goes on.
  home_.writeFile("log/read.txt", "");
  // The same check that would end the trace takes the trigger as a renewal. Since it removes the
  // trigger, the viewer must create it again before each pass.
  trace.CheckStop();
  EXPECT_TRUE(trace.IsActive());
  EXPECT_FALSE(qx::FileExists(trigger));
  EXPECT_TRUE(qx::FileExists(traceFile));

  // Nobody renewed it: the trace stops and its file is deleted.
  trace.CheckStop();
  EXPECT_FALSE(trace.IsActive());
  EXPECT_FALSE(qx::FileExists(traceFile));

  // Switched on again, the first line starts a fresh file.
  home_.writeFile("log/read.txt", "");
  trace.CheckStart();
  EXPECT_EQ(trace.Trace("begin new thread,id=%d\n", 7), 1);
  // Only the new line is there, so nothing of the earlier trace survives the stop.
  EXPECT_EQ(home_.readFile("log/reallog.txt"), "begin new thread,id=7\n");
}

TEST_F(LogFileTest, TraceDestructorDeletesTheFile) {
  // The folder is made by hand because Trace, unlike the day log, does not create it.
  ASSERT_TRUE(qx::MakeDirectory(home_.path("log")));
  {
    qx::CRealTimeLog trace;
    // Trace writes although CheckStart was not called, so the active flag is for the caller to
    // consult.
    ASSERT_EQ(trace.Trace("x\n"), 1);
    ASSERT_TRUE(qx::FileExists(home_.path("log/reallog.txt")));
  }
  EXPECT_FALSE(qx::FileExists(home_.path("log/reallog.txt")));
}

TEST_F(LogFileTest, TraceFailsWithoutItsFolder) {
  qx::CRealTimeLog trace;
  EXPECT_EQ(trace.Trace("x\n"), 0);  // no log folder in a fresh home
}

// --- error texts ---

TEST(ErrorText, SystemErrorTexts) {
  std::FILE* f = std::fopen("/nonexistent-folder-of-qxtest/missing.file", "rb");
  ASSERT_EQ(f, nullptr);
  // Code 0 asks for the last system error, here the 2 left by the failed fopen. The text is taken
  // at once, before another call can change that error.
  const std::string afterMissingOpen = qx::SystemErrorText(0);
  // With an empty message the comparison below would pass on the prefix alone.
  ASSERT_FALSE(qx::SystemMessage(2).empty());
  EXPECT_EQ(afterMissingOpen, "errCode 2 - " + qx::SystemMessage(2));

  struct Case {
    uint32_t code;
    std::string expected;
  } cases[] = {
      {2, "errCode 2 - " + qx::SystemMessage(2)},
      {13, "errCode 13 - " + qx::SystemMessage(13)},
      {987654, "Error FormatMessage!"},
  };
  // A code the system has no message for gives one fixed text, which does not contain the number.
  for (const Case& c : cases) EXPECT_EQ(qx::SystemErrorText(c.code), c.expected) << c.code;
}

TEST(ErrorText, ErrnoWithItsText) {
  const struct {
    int code;
    std::string expected;
  } cases[] = {
      {2, "2 (No such file or directory)"},
      {28, "28 (No space left on device)"},
      {987654, "987654"},  // no text: the number alone
  };
  for (const auto& c : cases) EXPECT_EQ(qx::ErrnoWithText(c.code), c.expected) << c.code;
}

TEST(ErrorText, HolderKeepsTheLastText) {
  struct Holder : qx::CErrorText {};
  Holder h;
  EXPECT_EQ(h.LastError(), "");
  h.SetError("connect %s failed: %d%%", "db", 5);
  EXPECT_EQ(h.LastError(), "connect db failed: 5%");
  h.SetError("%s", std::string(2000, 'e').c_str());
  // The holder cuts a long text at 1023 characters instead of failing.
  EXPECT_EQ(h.LastError(), std::string(1023, 'e'));

  qx::SetLastSystemError(2);
  h.SetErrorFromSystem();
  EXPECT_EQ(h.LastError(), "errCode 2 - " + qx::SystemMessage(2));
}

// --- message catalogue ---

// Sets the locale variables for one test and restores them afterwards.
class LocaleScope {
 public:
  // LC_ALL takes precedence over LC_MESSAGES, and that over LANG. All three are removed first, so
  // the argument alone decides the language; null leaves every one unset.
  explicit LocaleScope(const char* lcAll) {
    for (int i = 0; i < 3; ++i) {
      const char* v = std::getenv(kNames[i]);
      // Keeps a variable that was set to an empty value apart from one that was not set, so that
      // the destructor can restore either state.
      had_[i] = v != nullptr;
      // The value is copied because the pointer from getenv may not outlive the unsetenv that
      // follows.
      if (v) saved_[i] = v;
      ::unsetenv(kNames[i]);
    }
    if (lcAll) ::setenv("LC_ALL", lcAll, 1);
  }
  ~LocaleScope() {
    for (int i = 0; i < 3; ++i) {
      if (had_[i])
        ::setenv(kNames[i], saved_[i].c_str(), 1);
      else
        ::unsetenv(kNames[i]);
    }
  }

 private:
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  bool had_[3] = {};
  std::string saved_[3];
};

// Among these locales only the zh_CN ones select Chinese, whatever their encoding suffix; zh_TW
// falls back to English. The result is GBK in each case, even under a UTF-8 locale, and an unknown
// id or a missing English text gives an empty string.
TEST(Catalogue, LanguageFollowsTheLocale) {
  struct Case {
    const char* locale;
    int id;
    const char* expectedUtf8;
  } cases[] = {
      {"zh_CN.GBK", qx::kMsgServiceStart, "Quorvex服务启动"},
      {"zh_CN.UTF-8", qx::kMsgAlreadyRunning, "Quorvex的服务程序已经在运行！"},
      {"zh_CN", qx::kMsgSyncTaskFinished, "同步数据任务已完成！"},
      {"en_US.UTF-8", qx::kMsgServiceStart, "quorvex service run start"},
      {"zh_TW.UTF-8", qx::kMsgServiceStart, "quorvex service run start"},
      {nullptr, qx::kMsgAlreadyRunning, "The service is already running!"},
      {"C", qx::kMsgSyncTaskFinished, ""},  // no English text
      {"C", 999, ""},
      {"zh_CN.GBK", 999, ""},
      {"zh_CN.GBK", qx::kMsgAppName, "Quorvex"},
  };
  for (const Case& c : cases) {
    // Built inside the loop so that each case starts from the original environment.
    LocaleScope scope(c.locale);
    EXPECT_EQ(qx::LoadMessage(c.id), qx::Utf8ToGbk(c.expectedUtf8)) << (c.locale ? c.locale : "(unset)") << " " << c.id;
  }
}

TEST(Catalogue, EveryChineseTextIsWholeGbk) {
  size_t count = 0;
  const qx::CatalogueEntry* entries = qx::CatalogueEntries(&count);
  ASSERT_EQ(count, 40u);
  for (size_t i = 0; i < count; ++i) {
    const std::string gbk = entries[i].chinese;
    ASSERT_FALSE(gbk.empty()) << entries[i].id;
    const std::string utf8 = qx::GbkToUtf8(gbk);
    // A question mark counts as a failed conversion, so a catalogue text may not contain one of
    // its own.
    EXPECT_EQ(utf8.find('?'), std::string::npos) << entries[i].id;
    // The round trip must give back the same bytes, which a text cut in the middle of a two-byte
    // character would not.
    EXPECT_EQ(qx::Utf8ToGbk(utf8), gbk) << entries[i].id;
  }
  EXPECT_EQ(qx::GbkToUtf8(qx::kTagDiskAlarm), "磁盘预警");
  EXPECT_EQ(qx::GbkToUtf8(qx::kTagDeleteAttach), "删除附件");
}

TEST_F(LogFileTest, FormattedAndLoggedCatalogueMessages) {
  {
    // The inner block ends this scope before the Chinese one starts, so the second saves the
    // original variables and not the English setting.
    LocaleScope english("en_US.UTF-8");
    EXPECT_EQ(qx::FormatMessageText(qx::kMsgConnectDbFailed, "acct_1"), "connect to database acct_1 failed!");
    EXPECT_EQ(qx::FormatMessageText(qx::kMsgDisconnect, -3), "user disconnect and logout,errno:-3");
    EXPECT_EQ(qx::FormatMessageText(qx::kMsgWritePositionFailed, 3), "") << "no English text";
    EXPECT_EQ(qx::FormatMessageText(qx::kMsgConvertOk, "Mem_20240131_119_F_3"),
              "convert mem table Mem_20240131_119_F_3 succeeded!");
    EXPECT_EQ(qx::FormatMessageText(qx::kMsgConvertFailed, "Mem_20240131_119_F_3"),
              "convert mem table Mem_20240131_119_F_3 failed!");
    std::string longName(600, 'n');
    // A name of 600 characters comes through whole: formatted messages are not held to the 217
    // bytes of a log record.
    EXPECT_EQ(qx::FormatMessageText(qx::kMsgCreateTableFailed, longName.c_str()),
              "create table " + longName + " failed");
  }
  LocaleScope chinese("zh_CN.GBK");
  EXPECT_EQ(qx::FormatMessageText(qx::kMsgLoginSuccess, "10.0.0.7"), qx::Utf8ToGbk("用户登录成功，IP地址：10.0.0.7"));
  EXPECT_EQ(qx::FormatMessageText(qx::kMsgConvertOk, "t"), qx::Utf8ToGbk("转换中间表t成功！"));
  EXPECT_EQ(qx::FormatMessageText(qx::kMsgConvertFailed, "t"), qx::Utf8ToGbk("转换中间表t失败！"));

  ASSERT_EQ(qx::LogMessage(qx::kLevelInfo, qx::kMsgServiceStart), 0);
  // LogMessage writes through the global log, which outlives this test. Closing it keeps later
  // tests from writing on into the file of this scratch home.
  qx::g_LogFile.Close();
  std::string rec = Record("20240131.log", 0);
  ASSERT_EQ(rec.size(), 256u);
  EXPECT_EQ(rec.substr(0, 8), std::string("Quorvex\0", 8));
  EXPECT_EQ(rec[20], '1');
  EXPECT_EQ(Text(rec), qx::Utf8ToGbk("Quorvex服务启动"));
}

TEST(Catalogue, ShowMessageGoesToStandardError) {
  LocaleScope english("C.UTF-8");
  // The capture must start before the call, as the message is written during it.
  testing::internal::CaptureStderr();
  int button = qx::ShowMessageId(qx::kMsgAlreadyRunning, qx::kMbIconExclamation);
  std::string err = testing::internal::GetCapturedStderr();
  // The call returns 1 without waiting for anyone to press a button.
  EXPECT_EQ(button, 1);
  EXPECT_EQ(err, "Quorvex: The service is already running!\n");
}

}  // namespace

namespace {

// A command-line tool sends its records to a stream and never touches the day file.
TEST(LogFileRedirect, ToolRecordsGoToTheStreamNotTheRing) {
  qxtest::TestHome home;
  qx::CLogFile log;
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  ASSERT_NE(mem, nullptr);
  // The level given here is a threshold: the error record passes, while the trace record is
  // dropped and still reported as 0.
  log.RedirectToStream(mem, qx::kLevelError);
  EXPECT_EQ(log.Write(qx::kLevelError, "QX", "save of %s failed", "a.dat"), 0);
  EXPECT_EQ(log.Write(qx::kLevelTrace, "QX", "dropped"), 0);
  // The buffer and its length are valid only after the stream is flushed or closed, so this comes
  // before they are read.
  std::fclose(mem);
  EXPECT_EQ(std::string(buf, len), "QX: save of a.dat failed\n");
  // The buffer of open_memstream belongs to the caller, even after the stream is closed.
  std::free(buf);
  std::vector<qx::DirEntry> entries;
  qx::ListDirectory(home.path("log"), &entries);
  EXPECT_TRUE(entries.empty()) << "no day file is created";
}

}  // namespace
