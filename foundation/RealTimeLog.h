// The real-time trace: log/reallog.txt, a plain text file that an operator switches on
// by creating log/read.txt (the trigger; its content is never read).
#pragma once

#include <atomic>
#include <string>

#include "platform/Mutex.h"

namespace qx {

class CRealTimeLog {
 public:
  CRealTimeLog() = default;
  /// Closes the trace file and deletes log/reallog.txt.
  ~CRealTimeLog();

  CRealTimeLog(const CRealTimeLog&) = delete;
  CRealTimeLog& operator=(const CRealTimeLog&) = delete;

  /// Formats at most 1,023 characters and appends them unchanged (no newline is added).
  /// The first line after the trace was switched on creates (truncates) the file.
  /// 1 when written, 0 when the file cannot be opened or written. Any thread.
  int Trace(const char* format, ...) __attribute__((format(printf, 2, 3))) EXCLUDES(mutex_);

  /// Switches the trace on when log/read.txt exists, and deletes the trigger.
  /// Does nothing while the trace is on. Any thread (the control channel calls it).
  void CheckStart() EXCLUDES(mutex_);

  /// Without log/read.txt: switches the trace off, writes "real time log stop", closes
  /// and deletes log/reallog.txt. With it: deletes the trigger and keeps tracing.
  /// Any thread (the supervision loop calls it at its housekeeping pass).
  void CheckStop() EXCLUDES(mutex_);

  /// True while the trace is on. Read without the lock: callers test it before they
  /// trace; a line written just after a stop only re-creates a short-lived file.
  bool IsActive() const { return active_.load(std::memory_order_relaxed) != 0; }

 private:
  // Refreshes the remembered paths from the program directory.
  void UpdatePathsLocked() REQUIRES(mutex_);

  CMutex mutex_;
  std::atomic<int> active_{0};
  int fd_ GUARDED_BY(mutex_) = -1;
  std::string tracePath_ GUARDED_BY(mutex_);    // log/reallog.txt as last resolved
  std::string triggerPath_ GUARDED_BY(mutex_);  // log/read.txt as last resolved
};

/// The process's one real-time trace.
extern CRealTimeLog g_RealTimeLog;

}  // namespace qx
