// Processes: start, wait, end by process id, find by executable name in /proc, and run
// shell commands. The supervision loop, the watchdog and the companion launcher use them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

struct SpawnOptions {
  std::string workDir;        // empty: the caller's current folder
  bool newSession = false;    // setsid: no controlling terminal, survives the terminal
  bool quietStdio = false;    // standard input, output and error on /dev/null
};

/// Starts `path` with `args` (argv[1..]). The child gets default signal dispositions and
/// an empty signal mask, no descriptor above 2, its own process group (so a Ctrl+C
/// meant for the caller does not reach it) and the caller's environment without
/// NOTIFY_SOCKET (only the service's main process speaks to the service manager).
/// Returns the process id, or -1 when the program cannot be started (errno set).
/// Any thread.
pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options);

/// Blocks until the child `pid` has ended and reaps it. Returns its exit code, 128 plus the
/// signal number when a signal ended it, or -1 when it is not a child of this process.
int WaitProcess(pid_t pid);

/// As WaitProcess for at most `timeoutMs`. True with `*status` set when the child ended
/// and was reaped; false on time-out or when `pid` is no child of this process.
bool WaitProcessFor(pid_t pid, uint32_t timeoutMs, int* status);

/// Blocks until the child `pid` has ended but leaves it unreaped, so that its process id
/// cannot be taken by another process before the caller reaps it with WaitProcess.
/// False when `pid` is no child of this process.
bool WaitProcessEndedNoReap(pid_t pid);

/// Ends a process: SIGTERM, then SIGKILL when it still lives after `graceMs`. A child of
/// this process is reaped here unless another thread waits for it. True when the process
/// is gone (or was gone already).
bool TerminateProcess(pid_t pid, uint32_t graceMs);

/// True while a process with that id exists and is not a zombie.
bool ProcessAlive(pid_t pid);

struct ProcessEntry {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string name;  // the executable name: the kernel's command name, completed from argv[0]
  std::string exe;   // resolved path of the executable; empty when it may not be read
};

/// Lists the running processes (zombies left out). An entry that vanishes while it is
/// read is skipped. False when /proc cannot be read at all.
bool ListProcesses(std::vector<ProcessEntry>* out);

/// How many running processes have the executable name `name`, compared without regard
/// to case; -1 when the process list cannot be read (which says nothing of the count).
int CountProcessesByName(const std::string& name);

/// The process named in a pid file (its first line, a decimal number) when that process runs
/// and its executable name is `name` (compared without regard to case); 0 when the file is
/// missing or unreadable, names no process, or names one of another program.
int ProcessOfPidFile(const std::string& pidFile, const std::string& name);

/// Ends (TerminateProcess with `graceMs`) every process other than this one whose
/// executable name, in lower case, equals `lowerName`, and, when `exeDirectory` is not
/// empty, whose executable lies in that folder: a name such as "timer" is too common to
/// end strangers' processes by. Returns how many were ended.
int TerminateProcessesByName(const std::string& lowerName, const std::string& exeDirectory, uint32_t graceMs);

/// The process id of this process.
pid_t CurrentProcessId();

/// Raises this process's soft limit of open descriptors to its hard limit (a service unit
/// starts with 1,024, less than two sockets per gateway for 500 gateways need). Returns the
/// soft limit now in force, 0 when it cannot be read. Call before threads open descriptors.
unsigned long RaiseOpenFileLimit();

/// Grows this process's descriptor table to room for `count` descriptors (at most the soft
/// limit) now, so that opening them later never grows it: in a process with many threads each
/// growth waits for all of them to pass a quiescent point, tens of milliseconds on a busy
/// machine, and every thread that opens a descriptor meanwhile waits too. The table never
/// shrinks. Returns the room the table has been given (0 when it could not be done). Any thread.
size_t ReserveDescriptors(size_t count);

/// The full path of the running executable (/proc/self/exe); empty when it cannot be read.
std::string ExecutablePath();

/// Runs `command` with /bin/sh -c in `workDir` (empty: the current folder), waits for it
/// and returns its exit status (128 plus the signal number when a signal ended it), or -1
/// when the shell cannot be started. Standard output is captured into `output` when it is
/// given, else inherited. Any thread.
int RunShellCommand(const std::string& command, const std::string& workDir, std::string* output = nullptr);

/// Quotes a word for /bin/sh: 'text' with every ' written as '\''.
std::string ShellQuote(const std::string& word);

}  // namespace qx
