// Crash reporting: handlers for the fatal signals that write a dump file and a readable
// backtrace, then let the process die of the signal.
//
// Everything the handler needs is prepared by InstallCrashHandler: the dump path prefix,
// a table of local-time offsets, the unwinder and the arguments of the symbol resolver.
// The handler itself allocates nothing, takes no lock and uses no stdio. It runs on the
// crashing thread's alternate signal stack, so that a stack overflow is reported too:
// every thread is made by StartThread (platform/Thread.h), which installs one first.
//
// File and line of each frame come from the debug information through libdw, which is
// not safe in a signal handler; the handler therefore starts a fresh copy of the running
// program as a resolver (exec of /proc/self/exe, picked up before main), hands it the
// frame addresses and the memory map through a pipe and reads the frame texts back.
// When that fails or takes too long the frames are described from the memory map alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Clock.h"

namespace qx {

constexpr int kCrashMaxFrames = 64;

/// Writes one record of the crash report. Called on the crashing thread inside the
/// signal handler: it must be async-signal-safe and must not block. Returns false when
/// it could not write now (lock taken, no file open).
using CrashRecordWriter = bool (*)(int level, const char* text);

struct CrashHandlerSetup {
  std::string dumpName = "Quorvex";  // file name prefix: <dir><dumpName>_YYYYMMDDhhmmss.dmp
  std::string directory;             // folder of the dump, with a trailing '/'
  std::string tag = "Quorvex";       // prefixes the standard-error fallback lines
  int level = 2;                     // level of every record
  CrashRecordWriter writer = nullptr;  // null: the records go to standard error
};

/// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGTRAP
/// (SA_SIGINFO | SA_ONSTACK | SA_RESETHAND) and gives the calling thread its alternate
/// stack. Returns 0, or the errno of the step that failed.
/// Call from the main thread before other threads start; a later call replaces the setup
/// (only while no other thread can crash).
int InstallCrashHandler(const CrashHandlerSetup& setup);

/// Gives the calling thread an alternate signal stack, freed when the thread ends.
/// StartThread calls this first thing on every thread it makes; a thread without one dies
/// of a stack overflow without a report. Returns 0 or errno; a second call on the same
/// thread does nothing.
int InstallThreadAltStack();

/// The handler installed by InstallCrashHandler: writes the dump and the records, then
/// re-raises the signal with its default action. Never returns to the faulting code.
void CrashHandler(int signo, void* siginfo, void* ucontext);

/// The name of the exception table nearest to a signal: `code` is si_code, `faultAddress`
/// si_addr and `stackPointer` the thread's stack pointer at the fault (a SIGSEGV close to
/// it is a stack overflow). Signals sent by a process (si_code <= 0) are "UNKNOWN_ERROR".
/// Async-signal-safe.
const char* ExceptionName(int signo, int code, uintptr_t faultAddress, uintptr_t stackPointer);

/// Builds "<directory><name>_YYYYMMDDhhmmss.dmp" into `buffer` (zero-terminated).
/// Returns the length, or -1 when it does not fit or `name` is empty. Async-signal-safe.
int BuildDumpPath(const char* directory, const char* name, const LocalDateTime& t, char* buffer,
                  size_t capacity);

/// Local date and time of epoch seconds from the offset table prepared by
/// InstallCrashHandler (it covers ten years from installation). Async-signal-safe.
LocalDateTime CrashLocalTime(int64_t secondsSinceEpoch);

/// Stores the program counters of the calling thread's stack, starting at the frame that
/// was interrupted by the signal whose ucontext is `context`, at most `maxFrames`.
/// Returns the number stored (at least 1: the program counter of the context).
/// Async-signal-safe once InstallCrashHandler has run.
int CaptureStack(const void* context, int maxFrames, uintptr_t* frames);

/// Describes an address of this process: "0x08" and the address in 16 hexadecimal digits,
/// then "FILE(LINE) : " when the debug information has them, "at " and the symbol, and
/// " in " and the module's file name. `returnAddress` looks up the call instruction before
/// the address. Returns the length written (the text is cut at `capacity` - 1).
/// Not async-signal-safe (the handler uses the resolver process instead).
int DescribeFrame(uintptr_t address, char* buffer, size_t capacity, bool returnAddress = false);

/// Describes the frames of a process from the memory map it had (the text of its
/// /proc/PID/maps) and the module files on disk, as DescribeFrame does; frame 0 is the
/// faulting instruction, the others are return addresses. Used by the resolver and, post
/// mortem, by the dump reader. Not async-signal-safe.
std::vector<std::string> DescribeFramesWithMaps(const std::string& maps, const std::vector<uintptr_t>& frames);

}  // namespace qx
