// Processes over posix_spawn, waitpid and /proc.
#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/Clock.h"

extern char** environ;

namespace qx {
namespace {

// Signals whose disposition a child must not inherit: the service ignores or catches
// some of them, and an ignored disposition survives exec.
constexpr int kResetSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM};

// Pause between two looks at a process, since neither waitpid nor /proc offers a wait with a time
// limit here.
constexpr uint32_t kPollStepMs = 5;

// Folds a wait status into one number the way shells do: exit(3) gives 3, death by SIGKILL (9)
// gives 137. An exit code above 128 therefore cannot be told from a signal.
int StatusToCode(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// The environment of a child: ours without NOTIFY_SOCKET. The strings stay owned by
// `environ`, which nobody changes while a child is being started.
std::vector<char*> ChildEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) {
    // The 14 characters include the '=', so a variable whose name merely begins with NOTIFY_SOCKET
    // is kept.
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) == 0) continue;
    env.push_back(*e);
  }
  // posix_spawn finds the end of the array by this null pointer.
  env.push_back(nullptr);
  return env;
}

// Starts argv[0] with the common child set-up; `stdoutFd` >= 0 becomes the child's
// standard output. Returns the pid or -1 with errno set.
pid_t Start(const std::vector<std::string>& argv, const SpawnOptions& options, int stdoutFd) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return -1;
  }

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : kResetSignals) sigaddset(&defaults, s);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Either flag puts the child into a process group of its own. They are alternatives because a
  // session leader already leads its group and may not change it.
  flags |= options.newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 means a new group whose id is the child's own pid; it takes effect only with
  // POSIX_SPAWN_SETPGROUP.
  posix_spawnattr_setpgroup(&attr, 0);

  if (options.quietStdio) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they are added. Coming after the /dev/null opens, this one wins
  // for descriptor 1; it must also precede the closefrom below, which closes stdoutFd itself in
  // the child.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  // Nothing of ours beyond the standard three reaches the child: an inherited socket of
  // a named event would keep that event alive after our death.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The folder changes before the program is executed, so a relative argv[0] is looked up from
  // workDir.
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the posix_spawn call; the cast only
  // satisfies its signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env = ChildEnvironment();

  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno. It is stored only after the
  // destroy calls, so that they cannot overwrite it for the caller.
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

// Reads until end of file rather than by size, because files in /proc report a size of 0. Reading
// stops once more than 65536 bytes are held, and the shortened text still counts as success. False
// means the file could not be opened or read.
bool ReadSmallFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > 65536) break;
  }
  ::close(fd);
  return true;
}

// Parses "pid (comm) S ..." of /proc/<pid>/stat; comm may itself hold ')'.
bool ParseStat(const std::string& stat, std::string* comm, char* state) {
  size_t open = stat.find('(');
  // Searching from the end copes with a ')' in the name: "12 (a) b) S 1" has its brackets at 3 and
  // 8, which gives the name "a) b" and the state 'S' at position 10.
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size())
    return false;
  *comm = stat.substr(open + 1, close - open - 1);
  *state = stat[close + 2];
  return true;
}

// The kernel keeps 15 characters of the command name; a longer executable name is
// completed from argv[0] when that starts with the kept part.
constexpr size_t kCommBytes = 15;

std::string CompleteName(const std::string& comm, const std::string& cmdline) {
  // A name below 15 bytes was not cut, so argv[0], which a process may set freely, has no say in
  // it. "watchdog_servic" with argv[0] "/opt/watchdog_service" becomes "watchdog_service"; an
  // unreadable or non-matching command line leaves the short name.
  if (comm.size() < kCommBytes) return comm;
  std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  size_t slash = argv0.rfind('/');
  std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  if (base.size() > comm.size() && base.compare(0, comm.size(), comm) == 0) return base;
  return comm;
}

}  // namespace

// The path doubles as argv[0]. The -1 leaves standard output as the options have it.
pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options) {
  std::vector<std::string> argv;
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return Start(argv, options, -1);
}

int WaitProcess(pid_t pid) {
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &st, 0);
    if (r == pid) return StatusToCode(st);
    // A signal handler in this process may interrupt the wait; only other errors, such as not
    // being the parent, end it with -1.
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

bool WaitProcessFor(pid_t pid, uint32_t timeoutMs, int* status) {
  // Uses the monotonic clock, so setting the system time neither shortens nor prolongs the wait.
  uint64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status) *status = StatusToCode(st);
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    // The time is checked after the look at the child, so a time-out of 0 still looks once. On
    // time-out the child stays unreaped and can be waited for again.
    if (MonotonicMs() >= deadline) return false;
    SleepMs(kPollStepMs);
  }
}

bool WaitProcessEndedNoReap(pid_t pid) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the ended child as a zombie, and a zombie keeps its process id taken.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests whether the process exists. Any other error, such as EPERM for another
  // user's process, means it does, so /proc decides.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::string stat, comm;
  char state = '?';
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return false;
  if (!ParseStat(stat, &comm, &state)) return false;
  // A zombie still answers kill, hence the state check: a child that has ended but was not reaped
  // counts as not alive.
  return state != 'Z' && state != 'X';
}

int ProcessOfPidFile(const std::string& pidFile, const std::string& name) {
  std::string text;
  if (!ReadSmallFile(pidFile, &text)) return 0;
  size_t end = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // Nine digits at most keep the number within a pid_t. "4711" followed by a newline gives 4711; a
  // file that does not start with a digit gives 0.
  if (end == 0 || end > 9) return 0;
  const pid_t pid = static_cast<pid_t>(std::strtol(text.substr(0, end).c_str(), nullptr, 10));
  if (pid <= 0) return 0;
  std::string stat, comm, cmdline;
  char state = '?';
  const std::string base = "/proc/" + std::to_string(pid);
  // A pid left behind by a killed server may since belong to any other process.
  if (!ReadSmallFile(base + "/stat", &stat) || !ParseStat(stat, &comm, &state)) return 0;
  if (state == 'Z' || state == 'X') return 0;
  // The result is ignored on purpose: without a command line the kernel's short name is compared.
  ReadSmallFile(base + "/cmdline", &cmdline);
  if (::strcasecmp(CompleteName(comm, cmdline).c_str(), name.c_str()) != 0) return 0;
  return static_cast<int>(pid);
}

bool TerminateProcess(pid_t pid, uint32_t graceMs) {
  if (pid <= 0) return false;
  // ESRCH means the process had already gone, which is success. Any other error, such as lacking
  // permission, gives up before SIGKILL is tried.
  if (::kill(pid, SIGTERM) != 0) return errno == ESRCH;
  uint64_t deadline = MonotonicMs() + graceMs;
  // With graceMs 0 the loop is skipped and SIGKILL follows SIGTERM at once.
  while (MonotonicMs() < deadline) {
    if (!ProcessAlive(pid)) return true;
    SleepMs(kPollStepMs);
  }
  if (::kill(pid, SIGKILL) != 0) return errno == ESRCH;
  for (int i = 0; i < 400; ++i) {  // SIGKILL takes effect at once; allow two seconds
    if (!ProcessAlive(pid)) return true;
    SleepMs(kPollStepMs);
  }
  return false;
}

bool ListProcesses(std::vector<ProcessEntry>* out) {
  out->clear();
  DIR* dir = ::opendir("/proc");
  if (!dir) return false;
  while (struct dirent* e = ::readdir(dir)) {
    const char* n = e->d_name;
    // Process folders are named by decimal numbers without a leading zero; entries such as "self"
    // or "net" are passed over.
    if (*n < '1' || *n > '9') continue;
    bool digits = true;
    for (const char* p = n; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
    if (!digits) continue;
    std::string base = std::string("/proc/") + n;
    std::string stat, comm, cmdline;
    char state = '?';
    // A process that ends between readdir and these reads is simply not listed.
    if (!ReadSmallFile(base + "/stat", &stat) || !ParseStat(stat, &comm, &state)) continue;
    if (state == 'Z' || state == 'X') continue;
    struct stat st;
    // The owner of the /proc folder serves as the user id of the process.
    if (::stat(base.c_str(), &st) != 0) continue;
    ReadSmallFile(base + "/cmdline", &cmdline);
    ProcessEntry entry;
    entry.pid = static_cast<pid_t>(std::strtol(n, nullptr, 10));
    entry.uid = st.st_uid;
    entry.name = CompleteName(comm, cmdline);
    char exe[4096];
    ssize_t len = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
    // The link of another user's process may be unreadable; the entry is still listed, with an
    // empty exe.
    if (len > 0) entry.exe.assign(exe, static_cast<size_t>(len));
    out->push_back(std::move(entry));
  }
  ::closedir(dir);
  return true;
}

int CountProcessesByName(const std::string& name) {
  std::vector<ProcessEntry> list;
  if (!ListProcesses(&list)) return -1;
  int count = 0;
  for (const ProcessEntry& p : list)
    if (::strcasecmp(p.name.c_str(), name.c_str()) == 0) ++count;
  return count;
}

// Works on a list taken once, so processes started later are not ended. They are ended one after
// another, and each may use up the whole grace period before the next gets its SIGTERM.
int TerminateProcessesByName(const std::string& lowerName, const std::string& exeDirectory, uint32_t graceMs) {
  std::vector<ProcessEntry> list;
  if (!ListProcesses(&list)) return 0;
  int ended = 0;
  for (const ProcessEntry& p : list) {
    if (p.pid == ::getpid()) continue;
    std::string lower = p.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the process's name is lowered here; a lowerName with capitals would match nothing.
    if (lower != lowerName) continue;
    // exeDirectory must end in '/', as DirectoryOf returns it. With "/opt/qx/", "/opt/qx/timer"
    // passes, while "/opt/qx/bin/timer" has a further '/' and is left alone. A process whose exe
    // could not be read is skipped too.
    if (!exeDirectory.empty() && (p.exe.size() <= exeDirectory.size() ||
                                  p.exe.compare(0, exeDirectory.size(), exeDirectory) != 0 ||
                                  p.exe.find('/', exeDirectory.size()) != std::string::npos))
      continue;
    if (TerminateProcess(p.pid, graceMs)) ++ended;
  }
  return ended;
}

pid_t CurrentProcessId() { return ::getpid(); }

unsigned long RaiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // An unlimited hard limit cannot be the soft one: the kernel's own ceiling (nr_open,
  // 1,048,576 unless configured) is tried then.
  constexpr rlim_t kKernelCeiling = 1048576;
  for (rlim_t wanted : {limit.rlim_max, std::min<rlim_t>(limit.rlim_max, kKernelCeiling)}) {
    // The soft limit is only ever raised: a value already at or above the wanted one stays.
    if (limit.rlim_cur >= wanted) break;
    struct rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
      break;
    }
  }
  // If no attempt succeeded, this is still the old soft limit.
  return static_cast<unsigned long>(limit.rlim_cur);
}

size_t ReserveDescriptors(size_t count) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // A descriptor number must lie below the soft limit, so a larger count would make the fcntl
  // below fail.
  if (limit.rlim_cur != RLIM_INFINITY) count = std::min<size_t>(count, static_cast<size_t>(limit.rlim_cur));
  if (count < 2) return 0;
  // A descriptor at the top of the range makes the kernel size the table for it.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return 0;
  // Asks for the lowest free descriptor from count - 1 upwards: for 1000 that is 999 or higher, so
  // the table must hold at least 1000 entries. Both descriptors are closed again at once, as only
  // the growth is wanted.
  const int top = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  ::close(probe);
  if (top < 0) return 0;
  ::close(top);
  return count;
}

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

int RunShellCommand(const std::string& command, const std::string& workDir, std::string* output) {
  SpawnOptions options;
  options.workDir = workDir;
  int fds[2] = {-1, -1};
  if (output) {
    output->clear();
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  }
  pid_t pid = Start({"/bin/sh", "-c", command}, options, output ? fds[1] : -1);
  // Our copy of the write end must go before reading starts, otherwise the loop below would never
  // see end of file.
  if (output) ::close(fds[1]);
  if (pid < 0) {
    if (output) ::close(fds[0]);
    return -1;
  }
  // The pipe is drained before the wait: a command that writes more than the pipe holds blocks
  // until someone reads, and waiting first would block both sides.
  if (output) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
  }
  return WaitProcess(pid);
}

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing, adding an escaped quote and reopening: it's becomes 'it'\''s'. An empty word becomes
// '' and so remains an argument.
std::string ShellQuote(const std::string& word) {
  std::string q = "'";
  for (char c : word) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  q += "'";
  return q;
}

}  // namespace qx
