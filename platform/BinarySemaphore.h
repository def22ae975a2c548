// A semaphore whose count never exceeds one: releases beyond one are ignored.
// This is the wake-up signal of the statistics converters.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qx {

class CBinarySemaphore {
 public:
  explicit CBinarySemaphore(int initial = 0) : count_(initial > 0 ? 1 : 0) {}

  CBinarySemaphore(const CBinarySemaphore&) = delete;
  CBinarySemaphore& operator=(const CBinarySemaphore&) = delete;

  /// Raises the count to one. Safe to call from any thread.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count_ = 1;
    }
    cv_.notify_one();
  }

  /// Waits until the count is one, then takes it. Safe to call from any thread.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ > 0; });
    count_ = 0;
  }

  /// As Wait, for at most `timeoutMs`. True when the semaphore was taken.
  bool WaitFor(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return count_ > 0; })) return false;
    count_ = 0;
    return true;
  }

  /// Takes the semaphore when it is free; never waits.
  bool TryWait() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return false;
    count_ = 0;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;  // GUARDED_BY(mutex_); 0 or 1
};

}  // namespace qx
