// The companion launcher.
//
// Invariant: child_ names a started process that nobody has reaped yet, so a process id
// that is ended by Stop can never belong to another process. The launcher thread waits
// for the child without reaping it, then reaps it and clears child_ under the lock that
// Stop holds while it ends the child.
#include "service/TimerLauncher.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/LogFile.h"
#include "foundation/RealTimeLog.h"
#include "foundation/RunFlag.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "platform/ServiceClock.h"

namespace qx {
namespace {

constexpr const char* kTimerProgram = "timer";
constexpr uint32_t kRestartDelayMs = 10000;
constexpr uint32_t kStartSettleMs = 100;
constexpr uint32_t kTerminateGraceMs = 2000;

}  // namespace

CTimerLauncher g_TimerLauncher;

CTimerLauncher::~CTimerLauncher() {
  if (thread_.joinable()) thread_.join();
}

int CTimerLauncher::Start() {
  {
    CMutexLock lock(mutex_);
    if (running_) return 1;
    if (stopping_) return 1;  // the process is ending; nothing to launch
    // A thread that left its loop has nothing more to do than to return.
    if (thread_.joinable()) thread_.join();
    thread_ = StartThread("qx-timer", [this] { Main(); });
    if (!thread_.joinable()) return 0;
    running_ = true;
  }
  SupervisionSleep(kStartSettleMs);
  if (g_RealTimeLog.IsActive()) g_RealTimeLog.Trace("begin new thread,id=%ld\n", threadId_.load());
  return 1;
}

void CTimerLauncher::Stop() {
  std::thread t;
  {
    CMutexLock lock(mutex_);
    stopping_ = true;
    if (child_ > 0) TerminateProcess(child_, kTerminateGraceMs);
    t = std::move(thread_);
  }
  cv_.SignalAll();
  if (t.joinable()) t.join();
}

pid_t CTimerLauncher::ChildPid() {
  CMutexLock lock(mutex_);
  return child_;
}

void CTimerLauncher::Main() {
  threadId_.store(static_cast<long>(::syscall(SYS_gettid)));
  const std::string dir = ProgramDirectory();
  // No copy from an earlier run of the service may survive.
  TerminateProcessesByName(kTimerProgram, dir, kTerminateGraceMs);

  bool failureLogged = false;  // one record per run of failures, not one per attempt
  mutex_.Lock();
  for (;;) {
    if (!g_bRunning.load() || stopping_) break;
    SpawnOptions options;
    options.workDir = dir;
    pid_t pid = SpawnProcess(dir + kTimerProgram, {}, options);
    if (pid > 0) {
      failureLogged = false;
      child_ = pid;
      mutex_.Unlock();
      WaitProcessEndedNoReap(pid);
      mutex_.Lock();
      WaitProcess(pid);
      child_ = 0;
    } else if (!failureLogged) {
      failureLogged = true;
      g_LogFile.Write(kLevelWarning, "QX", "cannot start %s%s", dir.c_str(), kTimerProgram);
    }
    const CCondVar::Clock::time_point restartAt = CCondVar::DeadlineAfterMs(ScaledMs(kRestartDelayMs));
    while (!stopping_)
      if (!cv_.WaitUntil(mutex_, restartAt)) break;
  }
  running_ = false;
  mutex_.Unlock();
}

}  // namespace qx
