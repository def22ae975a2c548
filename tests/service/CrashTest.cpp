// Crash reporting: signal names, dump names, the handler's clock, frame descriptions, and
// real crashes of a child program with their dump files, log records and dump reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/LogFile.h"
#include "platform/Clock.h"
#include "platform/CrashDump.h"
#include "platform/CrashHandler.h"
#include "platform/FileSystem.h"
#include "tests/support/TestHome.h"

// Tests crash reporting at two levels. Some tests call the naming, path, clock and frame functions
// inside the test process; the others spawn a child program with a mode argument, wait for it to
// die and examine what it left in a TestHome directory. RunChild yields the signal and the error
// output, DumpFiles and ReadLogRecords collect the files and records, and DumpStamp and ParseFrame
// check their form. The dump then goes through "qxadmin dump show", and the text shown is compared
// with the log. The last test feeds that reader hand-made broken files.
extern char** environ;

namespace {

using qxtest::TestHome;

constexpr const char* kDigits = "0123456789";
constexpr const char* kHexDigits = "0123456789abcdef";

// The 14-digit time of a dump file name "Quorvex_YYYYMMDDhhmmss.dmp"; empty for any other name.
std::string DumpStamp(const std::string& name) {
  const std::string prefix = "Quorvex_";
  const std::string suffix = ".dmp";
  const size_t stampChars = 14;
  // The exact length, 8 + 14 + 4 = 26 characters, is tested first, so the compares at fixed
  // offsets stay inside the name.
  if (name.size() != prefix.size() + stampChars + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(prefix.size() + stampChars, suffix.size(), suffix) != 0)
    return std::string();
  const std::string stamp = name.substr(prefix.size(), stampChars);
  // Digits are all that is required here; whether they form a real date is left to the caller.
  return stamp.find_first_not_of(kDigits) == std::string::npos ? stamp : std::string();
}

// A frame record " #N 0x08<16 lower-case hex digits> TEXT": true, with N and TEXT.
bool ParseFrame(const std::string& text, std::string* number, std::string* rest) {
  // The outputs count only when the result is true: number is already written when a later check
  // fails.
  if (text.compare(0, 2, " #") != 0) return false;
  const size_t end = text.find_first_not_of(kDigits, 2);
  // Stopping at 2 means no digit followed the "#"; npos means the text ended with the number. For
  // " #12 0x08..." the scan stops at 4.
  if (end == 2 || end == std::string::npos) return false;
  *number = text.substr(2, end - 2);
  const std::string address = " 0x08";
  const size_t hexChars = 16;
  if (text.compare(end, address.size(), address) != 0) return false;
  const size_t hex = end + address.size();
  // The length is tested before the index is used. One extra character is needed for the space,
  // while the text after it may be empty.
  if (text.size() < hex + hexChars + 1 || text[hex + hexChars] != ' ') return false;
  if (text.substr(hex, hexChars).find_first_not_of(kHexDigits) != std::string::npos) return false;
  *rest = text.substr(hex + hexChars + 1);
  return true;
}

TEST(CrashNames, SignalAndCodeMapToTheNearestExceptionName) {
  // An arbitrary stack pointer to measure fault addresses against. Faults 8 and 40000 bytes below
  // it count as stack overflow, one 200000 bytes below does not, so the limit must lie between the
  // last two.
  const uintptr_t sp = 0x7ffd00100000;
  struct Case {
    int signo;
    // The code matters as much as the signal: SIGSEGV with SI_USER was sent by a process, not
    // raised by a memory access, and must not be named an access violation.
    int code;
    uintptr_t fault;
    const char* name;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0x10, "ACCESS_VIOLATION"},
      {SIGSEGV, SEGV_ACCERR, 0x555500001000, "ACCESS_VIOLATION"},
      {SIGSEGV, SI_KERNEL, 0, "ACCESS_VIOLATION"},  // general protection fault
      {SIGSEGV, SEGV_BNDERR, 0x10, "ARRAY_BOUNDS_EXCEEDED"},
      {SIGSEGV, SEGV_MAPERR, sp - 8, "STACK_OVERFLOW"},       // push below the stack
      {SIGSEGV, SEGV_ACCERR, sp - 40000, "STACK_OVERFLOW"},   // guard page under a large frame
      {SIGSEGV, SEGV_MAPERR, sp - 200000, "ACCESS_VIOLATION"},
      {SIGBUS, BUS_ADRALN, 0x1001, "DATATYPE_MISALIGNMENT"},
      {SIGBUS, BUS_ADRERR, 0x1000, "IN_PAGE_ERROR"},
      {SIGBUS, BUS_OBJERR, 0x1000, "IN_PAGE_ERROR"},
      {SIGFPE, FPE_INTDIV, 0, "INT_DIVIDE_BY_ZERO"},
      {SIGFPE, FPE_INTOVF, 0, "INT_OVERFLOW"},
      {SIGFPE, FPE_FLTDIV, 0, "FLT_DIVIDE_BY_ZERO"},
      {SIGFPE, FPE_FLTOVF, 0, "FLT_OVERFLOW"},
      {SIGFPE, FPE_FLTUND, 0, "FLT_UNDERFLOW"},
      {SIGFPE, FPE_FLTRES, 0, "FLT_INEXACT_RESULT"},
      {SIGFPE, FPE_FLTINV, 0, "FLT_INVALID_OPERATION"},
      {SIGFPE, FPE_FLTSUB, 0, "ARRAY_BOUNDS_EXCEEDED"},
      {SIGFPE, FPE_FLTUNK, 0, "UNKNOWN_ERROR"},
      {SIGILL, ILL_ILLOPC, 0, "ILLEGAL_INSTRUCTION"},
      {SIGILL, ILL_ILLOPN, 0, "ILLEGAL_INSTRUCTION"},
      {SIGILL, ILL_PRVOPC, 0, "PRIV_INSTRUCTION"},
      {SIGILL, ILL_PRVREG, 0, "PRIV_INSTRUCTION"},
      {SIGTRAP, TRAP_BRKPT, 0, "BREAKPOINT"},
      {SIGTRAP, SI_KERNEL, 0, "BREAKPOINT"},  // int3
      {SIGTRAP, TRAP_TRACE, 0, "SINGLE_STEP"},
      {SIGABRT, SI_TKILL, 0, "UNKNOWN_ERROR"},  // abort()
      {SIGSEGV, SI_USER, 0, "UNKNOWN_ERROR"},   // kill -SEGV
      {SIGSEGV, SI_QUEUE, 0, "UNKNOWN_ERROR"},
      {SIGUSR1, 1, 0, "UNKNOWN_ERROR"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(c.name, qx::ExceptionName(c.signo, c.code, c.fault, sp))
        << "signal " << c.signo << " code " << c.code << " fault " << std::hex << c.fault;
}

TEST(CrashNames, DumpPathHasTheNameAndTheLocalTime) {
  qx::LocalDateTime t;
  t.year = 2024, t.month = 3, t.day = 1, t.hour = 12, t.minute = 34, t.second = 56;
  char buf[128];
  struct Case {
    const char* dir;
    const char* name;
    // Passed separately from the real size of buf, to try the exact limit. "/d/" 3, "Quorvex" 7,
    // "_" 1, the time 14 and ".dmp" 4 make 29 characters, so 30 bytes fit and 29 do not.
    size_t capacity;
    const char* expected;  // nullptr: does not fit or is refused
  } cases[] = {
      {"/opt/q/quorvex/", "Quorvex", sizeof buf, "/opt/q/quorvex/Quorvex_20240301123456.dmp"},
      {"/d/", "Quorvex", 30, "/d/Quorvex_20240301123456.dmp"},  // 29 characters and the zero
      {"/d/", "Quorvex", 29, nullptr},
      {"/d/", "Quorvex", 0, nullptr},
      {"/d/", "", sizeof buf, nullptr},
  };
  for (const Case& c : cases) {
    // The result is the length without the terminating zero, or -1, in which case the contents of
    // buf are not looked at.
    int n = qx::BuildDumpPath(c.dir, c.name, t, buf, c.capacity);
    if (c.expected) {
      EXPECT_EQ(static_cast<int>(std::strlen(c.expected)), n) << c.expected;
      EXPECT_STREQ(c.expected, buf);
    } else {
      EXPECT_EQ(-1, n) << c.dir << c.name << " in " << c.capacity;
    }
  }
  // Midnight and a one-digit second show that each field is padded with zeros: the time part must
  // end in 000005.
  t.year = 2025, t.month = 12, t.day = 31, t.hour = 0, t.minute = 0, t.second = 5;
  ASSERT_GT(qx::BuildDumpPath("/d/", "Quorvex", t, buf, sizeof buf), 0);
  EXPECT_STREQ("/d/Quorvex_20251231000005.dmp", buf);
}

// The handler's own local clock agrees with the C library across time-zone changes.
TEST(CrashClock, AgreesWithLocalTimeAcrossOffsetChanges) {
  const char* old = std::getenv("TZ");
  // Copied before setenv replaces the value; the old pointer is used afterwards only to tell
  // whether TZ was set.
  std::string saved = old ? old : "";
  TestHome home;
  // POSIX zone strings count hours west of Greenwich, so CST-8 is eight hours ahead of UTC. The
  // first two zones have no daylight saving; the other two change on different dates.
  for (const char* zone : {"UTC0", "CST-8", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    qx::CrashHandlerSetup setup;
    setup.directory = home.dir();
    // Installed again for each zone, after tzset, so that the handler's clock and the C library
    // are compared under the same zone.
    ASSERT_EQ(0, qx::InstallCrashHandler(setup));
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    // Every 97 minutes over two years, and the seconds around each hour of a year.
    for (int64_t t = now; t < now + 2 * 366 * 86400LL; t += 97 * 60 + 13) {
      // The step is 97 * 60 + 13 = 5833 seconds. It divides neither an hour nor a day evenly, so
      // the samples drift through the minutes and seconds instead of hitting the same ones.
      qx::LocalDateTime a = qx::CrashLocalTime(t), b = qx::ToLocal(t);
      ASSERT_TRUE(a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
                  a.minute == b.minute && a.second == b.second && a.weekday == b.weekday &&
                  a.yearDay == b.yearDay)
          << zone << " at " << t << ": " << a.year << "-" << a.month << "-" << a.day << " " << a.hour << ":"
          << a.minute << " vs " << b.year << "-" << b.month << "-" << b.day << " " << b.hour << ":" << b.minute;
    }
    // Starts at the next full hour: 7300 would give (2 + 1) * 3600 = 10800. The offsets of these
    // zones are whole hours and change on a full hour, so h - 1 and h are the seconds on both
    // sides of a possible change.
    for (int64_t h = (now / 3600 + 1) * 3600; h < now + 366 * 86400LL; h += 3600)
      for (int64_t t : {h - 1, h}) {
        qx::LocalDateTime a = qx::CrashLocalTime(t), b = qx::ToLocal(t);
        ASSERT_TRUE(a.day == b.day && a.hour == b.hour && a.minute == b.minute && a.second == b.second)
            << zone << " at " << t;
      }
  }
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// The frame test takes this function's address and expects its name with the parameter type, so a
// new name or signature must be changed there too.
__attribute__((noinline)) int KnownFunction(int x) { return x * 3 + 1; }

TEST(CrashFrames, DescriptionHasFileLineSymbolAndModule) {
  char text[512];
  const uintptr_t address = reinterpret_cast<uintptr_t>(&KnownFunction);
  int n = qx::DescribeFrame(address, text, sizeof text);
  ASSERT_EQ(static_cast<int>(std::strlen(text)), n);
  std::string s = text;
  char head[32];
  // The "0x08" is a fixed prefix and not part of the number; sixteen digits follow it, so address
  // 8 reads 0x080000000000000008.
  std::snprintf(head, sizeof head, "0x08%016lx ", static_cast<unsigned long>(address));
  EXPECT_EQ(0u, s.find(head)) << s;
  EXPECT_NE(std::string::npos, s.find("CrashTest.cpp(")) << s;
  EXPECT_NE(std::string::npos, s.find(") : at ")) << s;
  EXPECT_NE(std::string::npos, s.find("KnownFunction(int)")) << s;
  EXPECT_NE(std::string::npos, s.find(" in test_crash")) << s;

  // No module holds the address: address, "at " and " in " only.
  n = qx::DescribeFrame(8, text, sizeof text);
  // The two spaces after "at" are the end of "at " and the start of " in ", with an empty symbol
  // between them.
  EXPECT_STREQ("0x080000000000000008 at  in ", text);
  // A small buffer cuts the text and stays terminated.
  n = qx::DescribeFrame(address, text, 10);
  // The result counts the characters stored, not the length the full text would have had, as
  // snprintf reports it: ten bytes hold nine characters and the zero.
  EXPECT_EQ(9, n);
  EXPECT_EQ(s.substr(0, 9), text);
}

// --- Crashes of the child program ---------------------------------------------------------

struct LogRecord {
  std::string tag;
  int level;
  std::string text;
};

// Cuts each file of the log directory into fixed-size records and takes the fields by offset. The
// records of one file keep their order; between files the order is that of the directory listing.
std::vector<LogRecord> ReadLogRecords(const TestHome& home) {
  std::vector<LogRecord> out;
  std::vector<qx::DirEntry> entries;
  qx::ListDirectory(home.path("log"), &entries);
  for (const qx::DirEntry& e : entries) {
    std::string data = home.readFile("log/" + e.name);
    // A partial record at the end of a file is left out, since the fields are read at offsets that
    // need the whole record.
    for (size_t at = 0; at + qx::kLogRecordBytes <= data.size(); at += qx::kLogRecordBytes) {
      const char* r = data.data() + at;
      LogRecord rec;
      // strnlen stops at the field width, because a field that is completely filled need not hold
      // a zero.
      rec.tag.assign(r + qx::kLogTagOffset, strnlen(r + qx::kLogTagOffset, qx::kLogTagBytes));
      // The level is stored as a digit character, so '2' becomes 2.
      rec.level = r[qx::kLogLevelOffset] - '0';
      rec.text.assign(r + qx::kLogTextOffset, strnlen(r + qx::kLogTextOffset, qx::kLogTextBytes));
      out.push_back(rec);
    }
  }
  return out;
}

struct ChildRun {
  int termSignal = 0;  // 0 when it exited
  // Stays -1 when a signal ended the child and also when it could not be started; in the second
  // case termSignal is 0 as well.
  int exitCode = -1;
  std::string err;
};

// Runs the child to its end with the directory and the mode as arguments. A death by signal is an
// expected result here, so it is returned for the caller to judge.
ChildRun RunChild(const TestHome& home, const std::string& mode) {
  const std::string errPath = home.path("child.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 goes to a file rather than a pipe, so the child cannot block on a full pipe while
  // the test waits for it.
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string dir = home.dir();
  char* argv[] = {const_cast<char*>(QX_CRASH_CHILD), dir.data(), const_cast<char*>(mode.c_str()), nullptr};
  pid_t pid = 0;
  ChildRun run;
  // posix_spawn returns an error number directly, so any value but 0 means that no child exists to
  // wait for.
  if (posix_spawn(&pid, QX_CRASH_CHILD, &actions, nullptr, argv, environ) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // Retried when a signal interrupts the wait; otherwise status would still be 0 and read as a
  // normal exit with code 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) run.termSignal = WTERMSIG(status);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.err = home.readFile("child.err");
  return run;
}

// The dump files in the program directory.
std::vector<std::string> DumpFiles(const TestHome& home) {
  std::vector<std::string> out;
  std::vector<qx::DirEntry> entries;
  qx::ListDirectory(home.dir(), &entries);
  // The length test keeps size() - 4 from wrapping around for short names, and leaves out a file
  // called just ".dmp".
  for (const qx::DirEntry& e : entries)
    if (e.name.size() > 4 && e.name.compare(e.name.size() - 4, 4, ".dmp") == 0) out.push_back(e.name);
  return out;
}

struct CrashCase {
  const char* mode;
  int signo;
  const char* exception;
  const char* function;  // a frame must name it, with its file and line
};

// GoogleTest finds this function by argument lookup and prints the mode in its messages; without
// it the parameter would appear as raw bytes.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.mode; }

class ChildCrash : public ::testing::TestWithParam<CrashCase> {};

// Checks one crash from three sides: how the child died, what it wrote to the dump and the log,
// and what the reader makes of the dump. Failed preconditions use ASSERT because later steps index
// into the results.
TEST_P(ChildCrash, LeavesDumpAndRecordsAndDiesOfTheSignal) {
  const CrashCase& c = GetParam();
  TestHome home;
  // The times taken before and after the run enclose the crash, whose exact second the test cannot
  // know.
  const int64_t before = static_cast<int64_t>(::time(nullptr));
  ChildRun run = RunChild(home, c.mode);
  const int64_t after = static_cast<int64_t>(::time(nullptr));
  ASSERT_EQ(c.signo, run.termSignal) << "exit code " << run.exitCode << "\n" << run.err;

  // The dump: Quorvex_YYYYMMDDhhmmss.dmp, owner-only, named after the time of the crash.
  std::vector<std::string> dumps = DumpFiles(home);
  ASSERT_EQ(1u, dumps.size()) << run.err;
  const std::string dumpStamp = DumpStamp(dumps[0]);
  ASSERT_FALSE(dumpStamp.empty()) << dumps[0];
  bool timeMatches = false;
  // Each second from before to after is a valid answer: with 100 and 102 the stamps for 100, 101
  // and 102 are accepted.
  for (int64_t t = before; t <= after; ++t) {
    qx::LocalDateTime l = qx::ToLocal(t);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", l.year, l.month, l.day, l.hour, l.minute,
                  l.second);
    timeMatches |= dumpStamp == stamp;
  }
  EXPECT_TRUE(timeMatches) << dumps[0];
  const std::string dumpPath = home.path(dumps[0]);
  EXPECT_EQ(0600, qx::FileMode(dumpPath));
  std::string dump = home.readFile(dumps[0]);
  // Must hold before the memcmp below, which reads the magic bytes without a check of its own.
  ASSERT_GT(dump.size(), qx::kDumpHeaderBytes);
  EXPECT_EQ(0, std::memcmp(dump.data(), qx::kDumpMagic, qx::kDumpMagicBytes));

  // The records, in order, level 2 with the tag "Quorvex".
  std::vector<LogRecord> records = ReadLogRecords(home);
  // Becomes the index of the EXCEPTION record. Other records may precede it, and rfind with
  // position 0 matches only at the start of the text.
  size_t i = 0;
  while (i < records.size() && records[i].text.rfind("EXCEPTION", 0) != 0) ++i;
  ASSERT_LT(i + 1, records.size()) << run.err;
  EXPECT_EQ(std::string("EXCEPTION code=") + c.exception, records[i].text);
  unsigned frames = 0;
  ASSERT_EQ(1, std::sscanf(records[i + 1].text.c_str(), "BACKTRACE: %u stack frames:", &frames))
      << records[i + 1].text;
  ASSERT_GE(frames, 1u);
  ASSERT_LE(frames, 64u);
  // The frames must be the last records. With EXCEPTION at index 3 and 10 frames there are 15
  // records, and the frames sit at 5 to 14.
  ASSERT_EQ(i + 2 + frames, records.size());
  bool named = false;
  for (size_t k = i; k < records.size(); ++k) {
    EXPECT_EQ("Quorvex", records[k].tag);
    EXPECT_EQ(2, records[k].level);
    // The first two records are the headings; they share the tag and level but have no frame to
    // parse.
    if (k < i + 2) continue;
    std::string number;
    std::string rest;
    ASSERT_TRUE(ParseFrame(records[k].text, &number, &rest)) << records[k].text;
    EXPECT_EQ(std::to_string(k - i - 2), number);
    // One frame must hold function, source file and module together; matches spread over several
    // frames do not count.
    named |= rest.find(c.function) != std::string::npos && rest.find("crash_child.cpp(") != std::string::npos &&
             rest.find(" in crash_child") != std::string::npos;
  }
  EXPECT_TRUE(named) << "no frame names " << c.function << " with file and line";
  // Applies to both overflow modes. Their recursion goes deeper than the backtrace can show, so
  // the count must reach its limit of 64.
  if (std::string(c.mode).find("overflow") != std::string::npos) {
    EXPECT_EQ(64u, frames);
  }

  // The reader shows what the dump holds.
  std::string shown;
  ASSERT_EQ(0, qxtest::RunCommand(qxtest::BuiltProgram("qxadmin") + " dump show " + dumpPath, &shown, true))
      << shown.substr(0, 4000);
  // Cut before the memory maps so that text further down cannot satisfy the checks on the summary.
  const std::string head = shown.substr(0, shown.find("Memory maps"));
  EXPECT_NE(std::string::npos, head.find(std::string("Exception: ") + c.exception)) << head;
  EXPECT_NE(std::string::npos, head.find("signal " + std::to_string(c.signo))) << head;
  EXPECT_NE(std::string::npos, head.find("Backtrace: " + std::to_string(frames) + " frames")) << head;
  // substr(1) drops the space that a logged frame starts with.
  EXPECT_NE(std::string::npos, head.find(records[i + 2].text.substr(1))) << head;  // frame 0 as logged
  EXPECT_NE(std::string::npos, head.find("rip ")) << head;
  EXPECT_NE(std::string::npos, shown.find("Memory maps")) << head;
  EXPECT_NE(std::string::npos, shown.find("/crash_child\n")) << head;
  EXPECT_NE(std::string::npos, shown.find("\nStack: ")) << head;
  // The stack copy starts below the stack pointer (its red zone) unless the stack has overflowed.
  unsigned long long sp = 0, from = 0;
  size_t bytes = 0;
  size_t spAt = shown.find("Stack pointer: "), stackAt = shown.find("\nStack: ");
  // Both positions are added to a pointer below, so neither may be npos.
  ASSERT_TRUE(spAt != std::string::npos && stackAt != std::string::npos);
  ASSERT_EQ(1, std::sscanf(shown.c_str() + spAt, "Stack pointer: %llx", &sp));
  ASSERT_EQ(2, std::sscanf(shown.c_str() + stackAt, "\nStack: %zu bytes from %llx", &bytes, &from));
  EXPECT_GT(bytes, 0u);
  // The x86-64 System V ABI lets a function use 128 bytes below the stack pointer, so the copy has
  // to include them: with sp at 0x7ffd00001000 it starts at 0x7ffd00000f80.
  if (std::string(c.exception) != "STACK_OVERFLOW") {
    EXPECT_EQ(sp - 128, from);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ChildCrash,
    ::testing::Values(CrashCase{"segv", SIGSEGV, "ACCESS_VIOLATION", "CrashBySegv"},
                      CrashCase{"divide", SIGFPE, "INT_DIVIDE_BY_ZERO", "CrashByDivide"},
                      CrashCase{"trap", SIGILL, "ILLEGAL_INSTRUCTION", "CrashByTrap"},
                      CrashCase{"abort", SIGABRT, "UNKNOWN_ERROR", "main"},
                      CrashCase{"overflow", SIGSEGV, "STACK_OVERFLOW", "Recurse"},
                      CrashCase{"thread-overflow", SIGSEGV, "STACK_OVERFLOW", "Recurse"}),
    [](const ::testing::TestParamInfo<CrashCase>& p) {
      // Test names may not contain a hyphen, so "thread-overflow" becomes "thread_overflow".
      std::string n = p.param.mode;
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// A log that stays busy (its lock held, by the crashing thread for all we know) does not
// hold the report up: the records go to standard error.
TEST(ChildCrashFallback, BusyLogSendsTheRecordsToStandardError) {
  TestHome home;
  ChildRun run = RunChild(home, "busy-log");
  ASSERT_EQ(SIGSEGV, run.termSignal) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("Quorvex: EXCEPTION code=ACCESS_VIOLATION\n")) << run.err;
  EXPECT_NE(std::string::npos, run.err.find("Quorvex: BACKTRACE: ")) << run.err;
  // Two spaces here: one ends the "Quorvex: " prefix and the other begins the frame text itself.
  EXPECT_NE(std::string::npos, run.err.find("Quorvex:  #0 0x08")) << run.err;
  for (const LogRecord& r : ReadLogRecords(home)) EXPECT_EQ(std::string::npos, r.text.find("EXCEPTION")) << r.text;
  // The busy log affects only the records; the dump is still written.
  EXPECT_EQ(1u, DumpFiles(home).size());
}

// Without the resolver (it cannot be started here) each frame still has its address and
// the module from the memory map, and the report is complete.
TEST(ChildCrashFallback, FramesWithoutResolverNameTheirModule) {
  TestHome home;
  ChildRun run = RunChild(home, "no-resolver");
  ASSERT_EQ(SIGSEGV, run.termSignal) << "exit code " << run.exitCode << "\n" << run.err;
  std::vector<LogRecord> records = ReadLogRecords(home);
  size_t i = 0;
  while (i < records.size() && records[i].text.rfind("EXCEPTION", 0) != 0) ++i;
  // Asks for one record more than the two headings, because frame 0 is read at i + 2.
  ASSERT_LT(i + 2, records.size()) << run.err;
  EXPECT_EQ("EXCEPTION code=ACCESS_VIOLATION", records[i].text);
  unsigned frames = 0;
  ASSERT_EQ(1, std::sscanf(records[i + 1].text.c_str(), "BACKTRACE: %u stack frames:", &frames));
  ASSERT_EQ(i + 2 + frames, records.size());
  std::string number;
  std::string rest;
  // File, line and symbol are missing, which leaves "at " followed directly by " in " and the
  // module name.
  EXPECT_TRUE(ParseFrame(records[i + 2].text, &number, &rest) && number == "0" && rest == "at  in crash_child")
      << records[i + 2].text;
  bool libc = false;
  // The C library calls main, so a complete backtrace also passes through libc; the match stops
  // before any version suffix.
  for (size_t k = i + 2; k < records.size(); ++k) libc |= records[k].text.find(" at  in libc.so") != std::string::npos;
  EXPECT_TRUE(libc);
  // The reader looks the frames up in the module files, which are still there.
  std::vector<std::string> dumps = DumpFiles(home);
  ASSERT_EQ(1u, dumps.size());
  std::string shown;
  ASSERT_EQ(0, qxtest::RunCommand(qxtest::BuiltProgram("qxadmin") + " dump show " + home.path(dumps[0]), &shown,
                                  true));
  // The dump was written without names, so the file and function must come from a lookup made by
  // the reader.
  EXPECT_NE(std::string::npos, shown.find("looked up now: 0x08")) << shown.substr(0, 3000);
  EXPECT_NE(std::string::npos, shown.find("crash_child.cpp(")) << shown.substr(0, 3000);
  EXPECT_NE(std::string::npos, shown.find("CrashBySegv()")) << shown.substr(0, 3000);
}

// --- The dump reader on damaged files -------------------------------------------------------

TEST(DumpShow, DamagedFilesAreReportedNotTrusted) {
  TestHome home;
  std::string header(qx::kDumpMagic, qx::kDumpMagicBytes);
  // The explicit length keeps the embedded zeros. The first four bytes are the format version in
  // little-endian order, 1 here and 9 in the row for a newer format.
  header += std::string("\x01\0\0\0\x3e\0\0\0", 8);
  // Writes type and size as little-endian 32-bit values, then the payload. The claimed size is a
  // separate argument so that it can disagree with the payload, as in the row that claims 1000
  // bytes for "abc".
  auto section = [](uint32_t type, const std::string& payload, uint32_t claimed) {
    std::string s;
    for (uint32_t v : {type, claimed})
      for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
    return s + payload;
  };
  struct Case {
    const char* label;
    std::string content;
    const char* message;
  } cases[] = {
      {"empty", "", "not a crash dump"},
      {"foreign", std::string(64, 'x'), "not a crash dump"},
      {"newer format", std::string(qx::kDumpMagic, 8) + std::string("\x09\0\0\0\x3e\0\0\0", 8),
       "format version 9"},
      {"section past the end", header + section(qx::kDumpSectionMaps, "abc", 1000), "damaged"},
      {"cut section header", header + "\x03\0\0", "damaged"},
      {"frames count too large", header + section(qx::kDumpSectionFrames, std::string("\xff\0\0\0", 4), 4),
       "damaged"},
      {"short signal section", header + section(qx::kDumpSectionSignal, std::string(10, '\0'), 10), "damaged"},
  };
  for (const Case& c : cases) {
    // Each row overwrites the same file, so the reader sees only the current content.
    home.writeFile("bad.dmp", c.content);
    std::string out;
    int rc = qxtest::RunCommand(qxtest::BuiltProgram("qxadmin") + " dump show " + home.path("bad.dmp"), &out, true);
    EXPECT_EQ(1, rc) << c.label << "\n" << out;
    EXPECT_NE(std::string::npos, out.find(c.message)) << c.label << "\n" << out;
  }
  std::string out;
  EXPECT_EQ(1, qxtest::RunCommand(qxtest::BuiltProgram("qxadmin") + " dump show " + home.path("missing.dmp"), &out,
                                  true));
  EXPECT_NE(std::string::npos, out.find("cannot read")) << out;
  // A missing argument gives status 2, while a file that is absent or damaged gives 1.
  EXPECT_EQ(2, qxtest::RunCommand(qxtest::BuiltProgram("qxadmin") + " dump show", &out, true));
}

}  // namespace
