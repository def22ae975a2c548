// StartThread and the message thread over std::thread and a condition variable.
#include "platform/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "platform/CrashHandler.h"

namespace qx {
namespace {

constexpr size_t kThreadNameChars = 15;  // what the kernel keeps of a thread name

}  // namespace

std::thread StartThread(const std::string& name, std::function<void()> fn) {
  try {
    return std::thread([shortName = name.substr(0, kThreadNameChars), fn = std::move(fn)] {
      ::pthread_setname_np(::pthread_self(), shortName.c_str());
      InstallThreadAltStack();  // so that a stack overflow on this thread is reported
      fn();
    });
  } catch (...) {  // std::system_error: no thread; std::bad_alloc: no memory for its state
    return std::thread();
  }
}

bool RaiseThreadPriority(int steps) {
  // On Linux the nice value belongs to the thread: PRIO_PROCESS with a thread id sets it alone.
  const id_t self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (now == -1 && errno != 0) return false;
  return ::setpriority(PRIO_PROCESS, self, now - steps) == 0;
}

CMessageThread::CMessageThread(std::string name) : name_(std::move(name)) {}

CMessageThread::~CMessageThread() {
  if (thread_.joinable()) thread_.join();
}

bool CMessageThread::Start() {
  if (started_) return false;
  thread_ = StartThread(name_, [this] { Main(); });
  if (!thread_.joinable()) return false;
  started_ = true;
  return true;
}

bool CMessageThread::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  {
    CMutexLock lock(mutex_);
    if (closed_) return false;
    queue_.push_back(Message{message, wParam, lParam, false});
  }
  cv_.Signal();
  return true;
}

void CMessageThread::PostQuit() {
  {
    CMutexLock lock(mutex_);
    if (closed_) return;
    queue_.push_back(Message{0, 0, 0, true});
  }
  cv_.Signal();
}

void CMessageThread::Abandon() {
  if (thread_.joinable()) thread_.detach();
}

void CMessageThread::Main() {
  if (InitInstance()) {
    for (;;) {
      Message m;
      {
        CMutexLock lock(mutex_);
        while (queue_.empty()) cv_.Wait(mutex_);
        m = queue_.front();
        queue_.pop_front();
      }
      if (m.quit) break;
      OnMessage(m.id, m.wParam, m.lParam);
    }
  }
  int code = ExitInstance();
  {
    CMutexLock lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  exitCode_ = code;
  finished_.store(true, std::memory_order_release);
}

}  // namespace qx
