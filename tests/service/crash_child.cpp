// A program that crashes on purpose, for the crash-reporting tests.
// Usage: crash_child DIR MODE — DIR becomes the program directory; MODE picks the fault.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/LogFile.h"
#include "platform/CrashHandler.h"
#include "platform/Paths.h"
#include "platform/Thread.h"
#include "service/CrashReport.h"

namespace {

// Opens the log, installs a crash handler and then runs the fault that MODE names, on the main
// thread or on a second one. The order matters: log and handler must be in place before the fault.
// Setup failures return codes 2 to 5, which tells them apart from a crash.
volatile int g_zero = 0;
// The outer volatile forces the address to be loaded at run time, the inner one forces the store,
// so the compiler cannot drop the fault.
volatile int* volatile g_badPointer = reinterpret_cast<int*>(16);
volatile int g_keepGoing = 1;

// Keeps each fault in a frame of its own, and keeps the sanitizers from catching it before the
// real signal.
#define QX_FAULTY __attribute__((noinline, no_sanitize("address", "undefined")))

QX_FAULTY void CrashBySegv() { *g_badPointer = 1; }

QX_FAULTY int CrashByDivide() { return 7 / g_zero; }

// Each call holds at least 256 bytes, so a stack of 8 MiB lasts for fewer than 32768 calls.
QX_FAULTY int Recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (!g_keepGoing) return frame[0];
  int below = Recurse(depth + 1);
  frame[1] = static_cast<char>(below);  // the frame lives on after the call: no loop, no tail call
  return frame[0] + frame[1];
}

QX_FAULTY void CrashByTrap() { __builtin_trap(); }

bool AlwaysBusy(int, const char*) { return false; }

// Makes every later execve fail, so that the crash handler cannot start its resolver.
bool ForbidExec() {
  // Loads the system call number. On execve the jump falls through to the EPERM return; on other
  // numbers it skips one instruction, to the allow return.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process, so it is set
  // first.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: crash_child DIR MODE\n");
    return 2;
  }
  qx::SetProgramDirectory(argv[1]);
  std::string mode = argv[2];
  if (qx::g_LogFile.Open() != 0) return 3;
  qx::g_LogFile.Write(qx::kLevelInfo, "qx", "crash child %s", mode.c_str());

  int rc;
  if (mode == "busy-log") {
    qx::CrashHandlerSetup setup;
    setup.directory = qx::ProgramDirectory();
    setup.writer = AlwaysBusy;
    rc = qx::InstallCrashHandler(setup);
  } else {
    rc = qx::InstallCrashReporting();
  }
  if (rc != 0) return 4;
  // Comes after the install, so that only what the handler starts later is affected.
  if (mode == "no-resolver" && !ForbidExec()) return 5;

  if (mode == "segv" || mode == "busy-log" || mode == "no-resolver") CrashBySegv();
  else if (mode == "divide") std::printf("%d\n", CrashByDivide());
  else if (mode == "overflow") std::printf("%d\n", Recurse(0));
  else if (mode == "thread-overflow") {
    std::thread t = qx::StartThread("crash-overflow", [] { std::printf("%d\n", Recurse(0)); });
    t.join();
  } else if (mode == "abort") std::abort();
  else if (mode == "trap") CrashByTrap();
  else return 2;
  return 0;
}
