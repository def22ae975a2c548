// A semaphore whose count never exceeds one: releases beyond one are ignored.
// This is the wake-up signal of the statistics converters.
#pragma once

#include <cstdint>

#include "platform/Mutex.h"

namespace qx {

class CBinarySemaphore {
 public:
  explicit CBinarySemaphore(int initial = 0) : count_(initial > 0 ? 1 : 0) {}

  CBinarySemaphore(const CBinarySemaphore&) = delete;
  CBinarySemaphore& operator=(const CBinarySemaphore&) = delete;

  /// Raises the count to one. Safe to call from any thread.
  void Release() EXCLUDES(mutex_) {
    {
      CMutexLock lock(mutex_);
      count_ = 1;
    }
    cv_.Signal();
  }

  /// Waits until the count is one, then takes it. Safe to call from any thread.
  void Wait() EXCLUDES(mutex_) {
    CMutexLock lock(mutex_);
    while (count_ == 0) cv_.Wait(mutex_);
    count_ = 0;
  }

  /// As Wait, for at most `timeoutMs`. True when the semaphore was taken.
  bool WaitFor(uint32_t timeoutMs) EXCLUDES(mutex_) {
    const CCondVar::Clock::time_point deadline = CCondVar::DeadlineAfterMs(timeoutMs);
    CMutexLock lock(mutex_);
    while (count_ == 0)
      if (!cv_.WaitUntil(mutex_, deadline)) break;
    if (count_ == 0) return false;
    count_ = 0;
    return true;
  }

  /// Takes the semaphore when it is free; never waits.
  bool TryWait() EXCLUDES(mutex_) {
    CMutexLock lock(mutex_);
    if (count_ == 0) return false;
    count_ = 0;
    return true;
  }

 private:
  CMutex mutex_;
  CCondVar cv_;
  int count_ GUARDED_BY(mutex_);  // 0 or 1
};

}  // namespace qx
