// The message thread and the stop-signal watcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Signals.h"
#include "platform/Thread.h"

namespace {

// Exercises a message thread, a stop-signal callback and a thread priority change, and checks what
// each leaves behind. Recorder notes what its thread does: handled messages go into seen, and the
// exit hook sets exited. These fields have no lock, so the tests wait with WaitFinished before
// reading them. The signal test guards its results with a mutex instead, because it polls them
// while the callback may run.
class Recorder : public qx::CMessageThread {
 public:
  explicit Recorder(bool init) : CMessageThread("recorder"), init_(init) {}
  std::vector<uint32_t> seen;  // written on the thread, read after it finished
  bool exited = false;

 protected:
  bool InitInstance() override { return init_; }
  int ExitInstance() override {
    exited = true;
    return 42;
  }
  void OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override {
    seen.push_back(message + static_cast<uint32_t>(wParam) + static_cast<uint32_t>(lParam));
  }

 private:
  bool init_;
};

// Polls up to 2000 times with 5 ms sleeps, about ten seconds, then asks once more, so a thread
// that ends during the last sleep still counts.
bool WaitFinished(const qx::CMessageThread& t) {
  for (int i = 0; i < 2000 && !t.HasFinished(); ++i) qx::SleepMs(5);
  return t.HasFinished();
}

TEST(MessageThread, MessagesInOrderThenQuit) {
  Recorder r(true);
  EXPECT_FALSE(r.IsRunning());
  ASSERT_TRUE(r.Start());
  EXPECT_TRUE(r.PostMessage(1110));
  EXPECT_TRUE(r.PostMessage(1111, 1, 2));
  r.PostQuit();
  r.PostMessage(7);  // after the quit: never handled
  ASSERT_TRUE(WaitFinished(r));
  EXPECT_FALSE(r.IsRunning());
  // 1111 + 1 + 2 gives 1114; the 7 posted after the quit is absent.
  EXPECT_EQ(r.seen, (std::vector<uint32_t>{1110, 1114}));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.ExitCode(), 42);
  EXPECT_FALSE(r.PostMessage(1110));
}

TEST(MessageThread, FailedInitStillExits) {
  Recorder r(false);
  // Start succeeds although InitInstance returns false, so a failed init shows only in what the
  // thread does afterwards.
  ASSERT_TRUE(r.Start());
  ASSERT_TRUE(WaitFinished(r));
  EXPECT_TRUE(r.exited);
  EXPECT_TRUE(r.seen.empty());
}

TEST(StopSignals, DeliveredOnAnotherThread) {
  std::mutex m;
  std::vector<int> got;
  std::thread::id where;
  ASSERT_TRUE(qx::InstallStopSignalHandler([&](int sig) {
    std::lock_guard<std::mutex> lock(m);
    got.push_back(sig);
    where = std::this_thread::get_id();
  }));
  ::raise(SIGINT);
  ::raise(SIGTERM);
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (got.size() == 2) break;
    }
    // Sleeps with the mutex released, so that the callback can get in and record a signal.
    qx::SleepMs(5);
  }
  qx::RemoveStopSignalHandler();
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(got, (std::vector<int>{SIGINT, SIGTERM}));
  EXPECT_NE(where, std::this_thread::get_id());
  struct sigaction sa;
  ::sigaction(SIGTERM, nullptr, &sa);
  // The null new action above only reads the current one; SIG_DFL shows that the removal restored
  // the default.
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

// The raised priority is the calling thread's alone: the thread that started it keeps its own.
TEST(ThreadPriority, RaisedForTheCallingThreadOnly) {
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  int inside = before;
  bool raised = false;
  std::thread t([&] {
    raised = qx::RaiseThreadPriority(5);
    inside = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  });
  t.join();
  EXPECT_EQ(before, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
  if (!raised) {
    EXPECT_EQ(before, inside) << "refused, nothing changed";
    GTEST_SKIP() << "no privilege to raise a priority here";
  }
  // A lower nice value is a higher priority: from 0, raising by 5 gives -5.
  EXPECT_EQ(before - 5, inside);
}

}  // namespace
