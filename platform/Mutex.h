// Locks that the thread-safety analysis can check: CMutex, the scoped CMutexLock and the
// condition variable CCondVar that waits on a CMutex. Fields name their lock with
// GUARDED_BY (platform/ThreadAnnotations.h); the clang build with -Wthread-safety proves
// that every access holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/ThreadAnnotations.h"

namespace qx {

/// A mutex (not recursive). Safe to use from any thread.
class CAPABILITY("mutex") CMutex {
 public:
  CMutex() = default;
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  /// Takes the mutex when it is free; never waits. True when taken.
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CCondVar;
  std::mutex mutex_;
};

/// Holds a CMutex from its construction to the end of its scope.
class SCOPED_CAPABILITY CMutexLock {
 public:
  explicit CMutexLock(CMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~CMutexLock() RELEASE() { mutex_.Unlock(); }

  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

 private:
  CMutex& mutex_;
};

/// A condition variable. Waits may end without a signal: callers test their condition
/// in a loop, with the mutex held.
class CCondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CCondVar() = default;
  CCondVar(const CCondVar&) = delete;
  CCondVar& operator=(const CCondVar&) = delete;

  /// Releases `mutex`, waits for a signal and takes `mutex` again.
  void Wait(CMutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  /// As Wait, until `deadline` at the latest. False once the deadline has passed.
  bool WaitUntil(CMutex& mutex, Clock::time_point deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    const bool signalled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  /// The deadline `ms` milliseconds from now, for WaitUntil.
  static Clock::time_point DeadlineAfterMs(uint32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

  /// Wakes one waiter, or all. Any thread, with or without the mutex.
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace qx
