// CTimerLauncher: keeps the companion program `timer` of the program directory running
// beside the service, starting it again ten seconds after it ended, while g_bRunning is
// set. One launcher serves the whole process, whatever controller threads come and go.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qx {

class CTimerLauncher {
 public:
  CTimerLauncher() = default;
  /// REQUIRES: Stop was called, or the launcher never started.
  ~CTimerLauncher();

  CTimerLauncher(const CTimerLauncher&) = delete;
  CTimerLauncher& operator=(const CTimerLauncher&) = delete;

  /// Starts the launcher thread unless it runs already: 1, or 0 when the thread cannot be
  /// created. Any thread (the controller threads call it).
  int Start();

  /// Ends the launcher for good: the child it started is ended by its process id and the
  /// thread is joined. Main thread, at shutdown.
  void Stop();

  /// The process id of the running companion, or 0.
  pid_t ChildPid();

 private:
  void Main();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;              // GUARDED_BY(mutex_)
  bool running_ = false;            // GUARDED_BY(mutex_): the thread is in its loop
  bool stopping_ = false;           // GUARDED_BY(mutex_)
  pid_t child_ = 0;                 // GUARDED_BY(mutex_): started and not yet reaped
  std::atomic<long> threadId_{0};   // kernel id of the thread, for the trace
};

/// The process's one launcher.
extern CTimerLauncher g_TimerLauncher;

}  // namespace qx
