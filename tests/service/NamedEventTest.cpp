// Named events: lifetime bound to the creating process, second creation, signalling
// from other processes, and the sender check.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/Clock.h"
#include "platform/NamedEvent.h"
#include "platform/Process.h"

namespace {

using qx::CNamedEvent;

// Gives each test an event scope of its own, so the fixed event names used below cannot meet those
// of another test process. The scope travels in an environment variable, which forked children
// inherit, so a child reaches its parent's events without further setup.
class NamedEventTest : public ::testing::Test {
 protected:
  // The id is read once, here: process 4321 gets the scope "ev4321", and a child forked later
  // keeps that string although its own id differs.
  void SetUp() override { ::setenv("QX_TEST_EVENT_SCOPE", ("ev" + std::to_string(::getpid())).c_str(), 1); }
  void TearDown() override { ::unsetenv("QX_TEST_EVENT_SCOPE"); }

  // Polls `pred` for up to two seconds.
  template <typename F>
  static bool Eventually(F pred) {
    // 400 rounds of 5 ms make the two seconds; time spent in `pred` itself comes on top.
    for (int i = 0; i < 400; ++i) {
      if (pred()) return true;
      qx::SleepMs(5);
    }
    // One more look, for a condition that came true during the last sleep.
    return pred();
  }
};

TEST_F(NamedEventTest, SecondCreateIsDetectedAndTheNameFreesOnClose) {
  CNamedEvent first, second;
  ASSERT_EQ(first.Create("Global\\QuorvexStopEvent"), CNamedEvent::kCreated);
  EXPECT_TRUE(CNamedEvent::Exists("Global\\QuorvexStopEvent"));
  EXPECT_FALSE(CNamedEvent::Exists("Global\\QXWatchDogStopEvent"));
  EXPECT_EQ(second.Create("Global\\QuorvexStopEvent"), CNamedEvent::kExisted);
  // The object that came second holds nothing, so closing `first` alone is enough to free the
  // name.
  EXPECT_FALSE(second.IsOpen());
  first.Close();
  EXPECT_FALSE(CNamedEvent::Exists("Global\\QuorvexStopEvent"));
  // A refused Create leaves the object usable for another try.
  EXPECT_EQ(second.Create("Global\\QuorvexStopEvent"), CNamedEvent::kCreated);
}

TEST_F(NamedEventTest, ScopesKeepTestRunsApart) {
  CNamedEvent ev;
  ASSERT_EQ(ev.Create("Global\\QuorvexStopEvent"), CNamedEvent::kCreated);
  ::setenv("QX_TEST_EVENT_SCOPE", "another-run", 1);
  // `ev` is still open here, so the name is missing only because the lookup uses the scope set at
  // the time of the call.
  EXPECT_FALSE(CNamedEvent::Exists("Global\\QuorvexStopEvent"));
}

TEST_F(NamedEventTest, SignalStaysUntilResetAndSignalWithoutEventFails) {
  EXPECT_FALSE(CNamedEvent::Signal("Global\\QuorvexStopEvent"));
  CNamedEvent ev;
  ASSERT_EQ(ev.Create("Global\\QuorvexStopEvent"), CNamedEvent::kCreated);
  // Wait tells three outcomes apart: 1 for signalled, 0 for the time running out, and -1 for an
  // object without an event, as `never` shows below.
  EXPECT_EQ(ev.Wait(0), 0);
  EXPECT_TRUE(CNamedEvent::Signal("Global\\QuorvexStopEvent"));
  EXPECT_TRUE(CNamedEvent::Signal("Global\\QuorvexStopEvent"));
  EXPECT_EQ(ev.Wait(50), 1);
  EXPECT_EQ(ev.Wait(0), 1);  // manual reset
  ev.Reset();
  EXPECT_EQ(ev.Wait(20), 0);  // both signals were taken by the first wait
  CNamedEvent never;
  EXPECT_EQ(never.Wait(0), -1);
}

TEST_F(NamedEventTest, OtherProcessSignalsAndVanishesWithItsCreator) {
  // A child signals our event.
  CNamedEvent ev;
  ASSERT_EQ(ev.Create("Global\\QuorvexStopEvent"), CNamedEvent::kCreated);
  pid_t signaller = ::fork();
  ASSERT_GE(signaller, 0);
  // _exit ends the child without running the destructor of its inherited copy of `ev` or the rest
  // of the test program.
  if (signaller == 0) ::_exit(CNamedEvent::Signal("Global\\QuorvexStopEvent") ? 0 : 1);
  EXPECT_EQ(qx::WaitProcess(signaller), 0);
  // The sender has ended and been reaped by now, so a signal must outlive the process that sent
  // it.
  EXPECT_EQ(ev.Wait(1000), 1);

  // A child's event disappears when the child is killed.
  int ready[2];
  // The pipe orders the two processes: the child writes its byte after Create, so once the read
  // returns the parent can look for the name without a race.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t creator = ::fork();
  ASSERT_GE(creator, 0);
  if (creator == 0) {
    CNamedEvent own;
    char r = own.Create("Global\\QXWatchDogStopEvent") == CNamedEvent::kCreated ? 'y' : 'n';
    (void)!::write(ready[1], &r, 1);
    // Keeps the event open until SIGKILL, which runs no destructor; the name has to go away by the
    // death of the process alone.
    for (;;) ::pause();
  }
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  EXPECT_EQ(r, 'y');
  EXPECT_TRUE(CNamedEvent::Exists("Global\\QXWatchDogStopEvent"));
  ::kill(creator, SIGKILL);
  qx::WaitProcess(creator);
  EXPECT_TRUE(Eventually([] { return !CNamedEvent::Exists("Global\\QXWatchDogStopEvent"); }));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(NamedEventTest, ChildrenDoNotKeepTheEventAlive) {
  // Held by pointer so that the event can be destroyed in the middle of the test, while the child
  // is still running.
  auto ev = std::make_unique<CNamedEvent>();
  ASSERT_EQ(ev->Create("Global\\QuorvexStopEvent"), CNamedEvent::kCreated);
  pid_t child = qx::SpawnProcess("/bin/sleep", {"30"}, qx::SpawnOptions());
  ASSERT_GT(child, 0);
  ev.reset();
  // Checked at once and without polling: a child that had inherited the event would hold the name
  // for the 30 seconds of its sleep.
  EXPECT_FALSE(CNamedEvent::Exists("Global\\QuorvexStopEvent"));
  qx::TerminateProcess(child, 1000);
  qx::WaitProcess(child);
}

TEST_F(NamedEventTest, SignalFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  CNamedEvent ev;
  ASSERT_EQ(ev.Create("Global\\QuorvexStopEvent"), CNamedEvent::kCreated);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Status 2 keeps a failed switch apart from a failed signal, which is 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(CNamedEvent::Signal("Global\\QuorvexStopEvent") ? 0 : 1);
  }
  EXPECT_EQ(qx::WaitProcess(child), 0);  // the datagram goes out ...
  EXPECT_EQ(ev.Wait(100), 0);            // ... but does not count
  EXPECT_EQ(ev.RefusedSignals(), 1);
}

}  // namespace
