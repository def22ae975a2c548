// Threads of the programs: StartThread, the one way a thread is made, and CMessageThread, a
// thread with its own message queue and a quit message, in the manner of a class-library
// worker thread: InitInstance on the new thread, then messages one by one until quit, then
// ExitInstance.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "platform/Mutex.h"

namespace qx {

/// Runs `fn` on a new thread named `name` (the kernel keeps 15 characters). The thread
/// first gets its alternate signal stack, so that a stack overflow on it is reported by the
/// crash handler. Returns the thread, or a thread that is not joinable when none could be
/// created. Any thread.
std::thread StartThread(const std::string& name, std::function<void()> fn);

/// Gives the calling thread a larger share of the processors than the process's other
/// threads (a nice value `steps` below the process's). Needs the privilege to raise a
/// priority (root, CAP_SYS_NICE or a nice limit that allows it); without it nothing changes.
/// True when the thread's priority was raised.
bool RaiseThreadPriority(int steps);

class CMessageThread {
 public:
  explicit CMessageThread(std::string name);
  /// REQUIRES: the thread never started, has finished, or was abandoned.
  virtual ~CMessageThread();

  CMessageThread(const CMessageThread&) = delete;
  CMessageThread& operator=(const CMessageThread&) = delete;

  /// Starts the thread. False when it cannot be created. Call once, from the owner.
  bool Start();

  /// Queues a message for the thread; false once the thread has finished. Any thread.
  bool PostMessage(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0) EXCLUDES(mutex_);

  /// Queues the quit message: the thread ends after the messages before it. Any thread.
  void PostQuit() EXCLUDES(mutex_);

  /// True once the thread function has returned (ExitInstance included). Any thread.
  bool HasFinished() const { return finished_.load(std::memory_order_acquire); }

  /// True between Start and the end of the thread function.
  bool IsRunning() const { return started_ && !HasFinished(); }

  /// Gives the thread up without waiting for it; the object must then be leaked.
  /// Only for a process that ends right afterwards.
  void Abandon();

  /// The result of ExitInstance, once finished.
  int ExitCode() const { return exitCode_; }

 protected:
  /// Runs first on the new thread; returning false skips the message loop.
  virtual bool InitInstance() { return true; }
  /// Runs last on the thread, also after a failed InitInstance; its result is the exit code.
  virtual int ExitInstance() { return 0; }
  /// One message, on the thread.
  virtual void OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {}

 private:
  struct Message {
    uint32_t id;
    uintptr_t wParam;
    intptr_t lParam;
    bool quit;
  };
  void Main() EXCLUDES(mutex_);

  std::string name_;
  std::thread thread_;
  bool started_ = false;
  std::atomic<bool> finished_{false};
  int exitCode_ = 0;
  CMutex mutex_;
  CCondVar cv_;
  std::deque<Message> queue_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;  // set when the thread ends
};

}  // namespace qx
