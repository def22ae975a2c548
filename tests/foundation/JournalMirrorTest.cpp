// Daily log records copied to the journal: through a test sink, and through the real
// sd_journal_send call into a journal socket of the test's own (a private mount namespace).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "platform/Clock.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/Journal.h"
#include "tests/support/TestHome.h"

namespace {

// What a sink was given, with a gate that can hold the delivery thread inside the sink.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<qx::JournalEntry> entries;
  bool gateOpen = true;
  int inSink = 0;

  qx::JournalSink Sink() {
    return [this](const qx::JournalEntry& e) {
      std::unique_lock<std::mutex> lock(m);
      ++inSink;
      cv.notify_all();
      cv.wait(lock, [this] { return gateOpen; });
      entries.push_back(e);
    };
  }
  void WaitInSink() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return inSink > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m);
    gateOpen = true;
    cv.notify_all();
  }
  std::vector<qx::JournalEntry> Taken() {
    std::lock_guard<std::mutex> lock(m);
    return entries;
  }
};

class JournalMirrorTest : public ::testing::Test {
 protected:
  JournalMirrorTest() {
    qx::LocalDateTime t;
    t.year = 2024;
    t.month = 3;
    t.day = 5;
    t.hour = 10;
    now_ = qx::FromLocal(t);
    qx::SetTimeSourceForTest([this] { return now_; });
  }
  ~JournalMirrorTest() override {
    log_.MirrorTo(nullptr);
    log_.Close();
    qx::SetTimeSourceForTest({});
  }

  // Hands a mirror to the log and keeps a pointer for Flush and Dropped.
  qx::CJournalMirror* Mirror(Recorder& r, size_t capacity = qx::CJournalMirror::kDefaultCapacity) {
    auto m = std::make_unique<qx::CJournalMirror>("quorvex", r.Sink(), capacity);
    qx::CJournalMirror* p = m.get();
    log_.MirrorTo(std::move(m));
    return p;
  }
  size_t FileRecords() const { return home_.readFile("log/20240305.log").size() / qx::kLogRecordBytes; }

  qxtest::TestHome home_;
  int64_t now_ = 0;
  qx::CLogFile log_;
};

TEST_F(JournalMirrorTest, LevelsOneToThreeAreCopiedWithPriorityAndTag) {
  Recorder r;
  qx::CJournalMirror* mirror = Mirror(r);
  ASSERT_EQ(log_.Write(qx::kLevelInfo, "Quorvex", "quorvex service run start"), 0);
  ASSERT_EQ(log_.Write(qx::kLevelWarning, qx::kTagDiskAlarm, "%s", qx::Utf8ToGbk("磁盘空间不足 5%").c_str()), 0);
  ASSERT_EQ(log_.Write(qx::kLevelError, "abcdefghijklmnopqrstuvwxy", "insert data to table %s failed", "U20240305"), 0);
  ASSERT_EQ(log_.Write(qx::kLevelTrace, "QX", "select 1"), 0);
  ASSERT_TRUE(mirror->Flush(10000));

  // The day file is as without the journal: every record, the trace one too.
  EXPECT_EQ(FileRecords(), 4u);
  struct Want {
    int priority;
    const char* tag;
    const char* message;
  } want[] = {
      {6, "Quorvex", "quorvex service run start"},
      {4, "磁盘预警", "磁盘空间不足 5%"},
      {3, "abcdefghijklmnopqrst", "insert data to table U20240305 failed"},
  };
  std::vector<qx::JournalEntry> got = r.Taken();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].priority, want[i].priority);
    EXPECT_EQ(got[i].tag, want[i].tag);
    EXPECT_EQ(got[i].message, want[i].message);
    EXPECT_EQ(got[i].identifier, "quorvex");
  }
  EXPECT_EQ(mirror->Dropped(), 0u);
}

TEST_F(JournalMirrorTest, RecordTheDayFileCannotTakeStillReachesTheJournal) {
  Recorder r;
  qx::CJournalMirror* mirror = Mirror(r);
  home_.writeFile("log", "a file where the folder should be");
  EXPECT_EQ(log_.Write(qx::kLevelError, "QX", "disk gone"), -1);
  ASSERT_TRUE(mirror->Flush(10000));
  std::vector<qx::JournalEntry> got = r.Taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "disk gone");
}

TEST_F(JournalMirrorTest, AJournalThatTakesNothingNeverHoldsTheWriter) {
  Recorder r;
  r.gateOpen = false;
  const size_t kCapacity = 8;
  qx::CJournalMirror* mirror = Mirror(r, kCapacity);
  ASSERT_EQ(log_.Write(qx::kLevelError, "QX", "r0"), 0);
  r.WaitInSink();  // the delivery thread now hangs in the sink with r0
  const int kMore = 99;
  for (int i = 1; i <= kMore; ++i) ASSERT_EQ(log_.Write(qx::kLevelError, "QX", "r%d", i), 0);
  // Every record is in the day file; the queue kept what it has room for.
  EXPECT_EQ(FileRecords(), 100u);
  EXPECT_EQ(mirror->Dropped(), static_cast<uint64_t>(kMore - kCapacity));
  EXPECT_FALSE(mirror->Flush(50));

  r.Open();
  ASSERT_TRUE(mirror->Flush(10000));
  std::vector<qx::JournalEntry> got = r.Taken();
  ASSERT_EQ(got.size(), 1 + kCapacity + 1);
  for (size_t i = 0; i <= kCapacity; ++i) EXPECT_EQ(got[i].message, "r" + std::to_string(i));
  // Then one notice of what is missing, not one entry per lost record.
  EXPECT_EQ(got.back().priority, 4);
  EXPECT_EQ(got.back().message.rfind(std::to_string(kMore - kCapacity) + " records of the daily log were not", 0), 0u)
      << got.back().message;
}

TEST(JournalMirror, EndsWithoutWaitingForAHangingJournal) {
  auto r = std::make_shared<Recorder>();
  r->gateOpen = false;
  {
    qx::JournalSink inner = r->Sink();
    qx::CJournalMirror mirror("quorvex", [r, inner](const qx::JournalEntry& e) { inner(e); });
    mirror.Submit(qx::kLevelError, "QX", "stuck");
    r->WaitInSink();
  }  // returns although the sink still holds the thread
  r->Open();  // the thread left behind delivers and ends; it owns what it uses
  for (int i = 0; i < 1000 && r->Taken().empty(); ++i) qx::SleepMs(10);
  EXPECT_EQ(r->Taken().size(), 1u);
}

TEST(JournalMirror, PriorityOfEachLevel) {
  const struct {
    int level;
    int priority;
  } cases[] = {{1, 6}, {2, 4}, {3, 3}, {4, -1}, {0, -1}, {5, -1}};
  for (const auto& c : cases) EXPECT_EQ(qx::JournalPriorityOfLevel(c.level), c.priority) << c.level;
}

// The real sd_journal_send, received on a journal socket bound by a child process in a
// mount namespace of its own (so the host's journal, if any, is not touched). The child
// sends the datagram it received back through a pipe.
TEST(JournalMirror, RealCallSendsTheFieldsToTheJournalSocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto fail = [](int code) { ::_exit(code); };
    if (::unshare(CLONE_NEWNS) != 0) fail(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(77);
    ::mkdir("/run", 0755);
    ::mkdir("/run/systemd", 0755);
    if (::mount("qxjournal", "/run/systemd", "tmpfs", 0, nullptr) != 0) fail(77);
    if (::mkdir("/run/systemd/journal", 0755) != 0) fail(3);
    int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, qx::kJournalSocketPath);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail(4);
    {
      qx::CJournalMirror mirror("quorvex");  // the real sink
      mirror.Submit(qx::kLevelWarning, qx::kTagDiskAlarm, qx::Utf8ToGbk("磁盘 5% %s").c_str());
      if (!mirror.Flush(10000)) fail(5);
    }
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) fail(6);
    char buf[4096];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) fail(7);
    if (::write(fds[1], buf, static_cast<size_t>(n)) != n) fail(8);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string datagram;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) datagram.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here (needs root)";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (const char* field :
       {"MESSAGE=磁盘 5% %s\n", "PRIORITY=4\n", "SYSLOG_IDENTIFIER=quorvex\n", "QX_TAG=磁盘预警\n"})
    EXPECT_NE(datagram.find(field), std::string::npos) << field << " in:\n" << datagram;
}

TEST(JournalMirror, SwitchedOffByTheEnvironment) {
  const char* was = ::getenv("QX_JOURNAL");
  const std::string saved = was ? was : "";
  const struct {
    const char* value;  // null: unset
    bool mirror;
  } cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"0", false}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("QX_JOURNAL", c.value, 1);
    else ::unsetenv("QX_JOURNAL");
    EXPECT_EQ(qx::JournalMirrorFromEnvironment("quorvex") != nullptr, c.mirror) << (c.value ? c.value : "unset");
  }
  if (was) ::setenv("QX_JOURNAL", saved.c_str(), 1);
  else ::unsetenv("QX_JOURNAL");
}

// Where a journal runs, the call goes through.
TEST(JournalMirror, RealJournalTakesAnEntry) {
  struct stat st;
  if (::stat(qx::kJournalSocketPath, &st) != 0) GTEST_SKIP() << "no journal runs here";
  qx::JournalEntry e;
  e.priority = 6;
  e.identifier = "quorvex-test";
  e.tag = "QX";
  e.message = "journal mirror test entry";
  EXPECT_EQ(qx::SendToJournal(e), 0);
}

}  // namespace
