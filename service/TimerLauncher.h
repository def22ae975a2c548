// CTimerLauncher: keeps the companion program `timer` of the program directory running
// beside the service, starting it again ten seconds after it ended, while g_bRunning is
// set. One launcher serves the whole process, whatever controller threads come and go.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <thread>

#include "platform/Mutex.h"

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
  int Start() EXCLUDES(mutex_);

  /// Ends the launcher for good: the child it started is ended by its process id and the
  /// thread is joined. Main thread, at shutdown.
  void Stop() EXCLUDES(mutex_);

  /// The process id of the running companion, or 0.
  pid_t ChildPid() EXCLUDES(mutex_);

 private:
  void Main() EXCLUDES(mutex_);

  CMutex mutex_;
  CCondVar cv_;
  std::thread thread_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;  // the thread is in its loop
  bool stopping_ GUARDED_BY(mutex_) = false;
  pid_t child_ GUARDED_BY(mutex_) = 0;       // started and not yet reaped
  std::atomic<long> threadId_{0};            // kernel id of the thread, for the trace
};

/// The process's one launcher.
extern CTimerLauncher g_TimerLauncher;

}  // namespace qx
