// Stop signals through a self-pipe: the handler only writes the signal number, a watcher
// thread reads it and calls the callback outside signal context.
#include "platform/Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/Mutex.h"
#include "platform/Thread.h"

namespace qx {
namespace {

int g_pipe[2] = {-1, -1};  // written by the handler, read by the watcher
std::thread g_watcher;
CMutex g_callbackMutex;
std::function<void(int)> g_callback GUARDED_BY(g_callbackMutex);

constexpr unsigned char kQuitByte = 0;  // ends the watcher; no signal has number 0

void OnStopSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

void WatcherMain() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kQuitByte) return;
    std::function<void(int)> cb;
    {
      CMutexLock lock(g_callbackMutex);
      cb = g_callback;
    }
    if (cb) cb(b);
  }
}

void SetDisposition(int sig, void (*handler)(int)) {
  struct sigaction sa;
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

bool InstallStopSignalHandler(std::function<void(int)> onSignal) {
  {
    CMutexLock lock(g_callbackMutex);
    g_callback = std::move(onSignal);
  }
  if (g_pipe[0] < 0) {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
    // A burst of signals must never block the handler.
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    g_watcher = StartThread("qx-signals", WatcherMain);
    if (!g_watcher.joinable()) {
      ::close(g_pipe[0]);
      ::close(g_pipe[1]);
      g_pipe[0] = g_pipe[1] = -1;
      return false;
    }
  }
  SetDisposition(SIGPIPE, SIG_IGN);
  SetDisposition(SIGINT, OnStopSignal);
  SetDisposition(SIGTERM, OnStopSignal);
  return true;
}

void RemoveStopSignalHandler() {
  SetDisposition(SIGINT, SIG_DFL);
  SetDisposition(SIGTERM, SIG_DFL);
  if (g_pipe[0] < 0) return;
  unsigned char b = kQuitByte;
  ssize_t ignored = ::write(g_pipe[1], &b, 1);
  (void)ignored;
  if (g_watcher.joinable()) g_watcher.join();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
  CMutexLock lock(g_callbackMutex);
  g_callback = nullptr;
}

bool DetachFromTerminal(int parentExitCode) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid > 0) ::_exit(parentExitCode);
  ::setsid();
  SetDisposition(SIGHUP, SIG_IGN);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  return true;
}

}  // namespace qx
