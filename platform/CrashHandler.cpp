// The fatal-signal handler, its dump writer and the frame resolver.
//
// Invariants of the handler path (everything reached from CrashHandler):
//  - no allocation, no stdio, no lock: only system calls, the unwinder (warmed up at
//    installation, lock-free with this C library) and writes into static buffers;
//  - one thread reports: the first to enter owns the static buffers, a second crashing
//    thread waits for the process to end, a fault inside the handler kills the process;
//  - the handler never returns: it ends with the default action of its signal, and an
//    alarm ends the process should any step hang.
#include "platform/CrashHandler.h"

#include <elfutils/libdwfl.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <string>
#include <vector>

#include "platform/CrashDump.h"

extern char** environ;

namespace qx {
namespace {

// ---------------------------------------------------------------------------------------
// Limits and prepared state. Written by InstallCrashHandler before threads start, read by
// the handler.

constexpr size_t kAltStackBytes = 64 * 1024;      // plus the system's minimum
constexpr size_t kDumpPathBytes = 4096;
constexpr size_t kNameBytes = 64;
constexpr size_t kFrameTextBytes = 512;
constexpr size_t kRecordBytes = kFrameTextBytes + 32;
constexpr size_t kMapsBytes = 512 * 1024;
constexpr size_t kStackDumpBytes = 64 * 1024;
constexpr uintptr_t kRedZoneBytes = 128;
constexpr uintptr_t kStackOverflowWindowBytes = 64 * 1024;
constexpr int kResolverTimeoutMs = 10000;
constexpr int kWriterWaitBudgetMs = 500;
constexpr int kWriterRetryMs = 10;
constexpr unsigned kWatchdogSeconds = 60;
constexpr int kOffsetSpanCount = 128;
constexpr int64_t kOffsetHorizonSeconds = 10LL * 366 * 86400;
constexpr const char kResolverEnvName[] = "QX_CRASH_RESOLVER";
constexpr const char kResolverEnv[] = "QX_CRASH_RESOLVER=1";

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};

char g_directory[kDumpPathBytes];
char g_dumpName[kNameBytes];
char g_tag[kNameBytes];
int g_level = 2;
CrashRecordWriter g_writer = nullptr;

// Local time is UTC plus the offset of the last span that starts at or before it.
struct OffsetSpan {
  int64_t from;
  int64_t offsetSeconds;
};
OffsetSpan g_offsets[kOffsetSpanCount] = {{LLONG_MIN, 0}};
int g_offsetCount = 1;

// The resolver's command line and environment.
char g_libraryPathEnv[kDumpPathBytes];
char* g_resolverArgv[] = {const_cast<char*>("crash-resolver"), nullptr};
char* g_resolverEnvp[3] = {const_cast<char*>(kResolverEnv), nullptr, nullptr};

// State of the one report in progress.
std::atomic<long> g_reportingThread{0};
char g_maps[kMapsBytes];
size_t g_mapsLength = 0;
uintptr_t g_frames[kCrashMaxFrames];
int g_frameCount = 0;
char g_frameTexts[kCrashMaxFrames][kFrameTextBytes];
char g_resolverIo[kCrashMaxFrames * (kFrameTextBytes + 16)];
unsigned char g_stackCopy[kStackDumpBytes];
char g_dumpPath[kDumpPathBytes];
char g_executable[kDumpPathBytes];
char g_record[kRecordBytes];
bool g_writerGaveUp = false;
int g_writerWaitLeftMs = kWriterWaitBudgetMs;

// ---------------------------------------------------------------------------------------
// Text building without stdio: appends to a fixed buffer, always zero-terminated, cuts
// what does not fit.

class SafeText {
 public:
  SafeText(char* buffer, size_t capacity) : buf_(buffer), cap_(capacity) {
    if (cap_ > 0) buf_[0] = '\0';
  }
  SafeText& Add(const char* s) { return AddN(s, s ? std::strlen(s) : 0); }
  SafeText& AddN(const char* s, size_t n) {
    size_t i = 0;
    for (; i < n && len_ + 1 < cap_; ++i) buf_[len_++] = s[i];
    if (i < n) cut_ = true;
    if (cap_ > 0) buf_[len_] = '\0';
    return *this;
  }
  SafeText& Char(char c) { return AddN(&c, 1); }
  SafeText& Hex(uint64_t v, int width) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0 && n < 16);
    for (int i = n; i < width; ++i) Char('0');
    while (n > 0) Char(digits[--n]);
    return *this;
  }
  SafeText& Dec(int64_t v, int width = 0) {
    char digits[24];
    int n = 0;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) Char('-');
    for (int i = n; i < width; ++i) Char('0');
    while (n > 0) Char(digits[--n]);
    return *this;
  }
  size_t length() const { return len_; }
  bool fits() const { return !cut_ && cap_ > 0; }  // false once something was cut

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
  bool cut_ = false;
};

const char* BaseName(const char* path, size_t length, size_t* baseLength) {
  size_t start = 0;
  for (size_t i = 0; i < length; ++i)
    if (path[i] == '/') start = i + 1;
  *baseLength = length - start;
  return path + start;
}

void CopyText(char* to, size_t capacity, const std::string& from) {
  SafeText(to, capacity).AddN(from.data(), from.size());
}

// ---------------------------------------------------------------------------------------
// Small system-call helpers, all async-signal-safe.

bool WriteFully(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int64_t MonotonicMsNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMsSafe(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long CurrentThreadId() { return ::syscall(SYS_gettid); }

// Copies readable memory of this process without risking a fault: stops at the first
// byte that cannot be read. Returns the number of bytes copied.
size_t CopyOwnMemory(uintptr_t from, unsigned char* to, size_t size) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  size_t done = 0;
  while (done < size) {
    uintptr_t at = from + done;
    size_t chunk = static_cast<size_t>(page - at % page);
    if (chunk > size - done) chunk = size - done;
    struct iovec local = {to + done, chunk};
    struct iovec remote = {reinterpret_cast<void*>(at), chunk};
    ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void ContextRegisters(const void* context, uintptr_t* pc, uintptr_t* sp) {
  *pc = 0;
  *sp = 0;
  if (!context) return;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  *pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  *sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  *pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  *sp = static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
#endif
}

// ---------------------------------------------------------------------------------------
// Local time without the time-zone code: a table of UTC offsets found at installation by
// probing each day of the next ten years and bisecting every change to the second.

int64_t OffsetAt(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  if (!::localtime_r(&tt, &tmv)) return 0;
  return tmv.tm_gmtoff;
}

void PrepareOffsets() {
  ::tzset();
  int64_t now = static_cast<int64_t>(::time(nullptr));
  int64_t current = OffsetAt(now);
  g_offsets[0] = {LLONG_MIN, current};
  int count = 1;
  for (int64_t t = now + 86400; t <= now + kOffsetHorizonSeconds && count < kOffsetSpanCount; t += 86400) {
    int64_t o = OffsetAt(t);
    if (o == current) continue;
    int64_t lo = t - 86400, hi = t;  // OffsetAt(lo) == current, OffsetAt(hi) != current
    while (hi - lo > 1) {
      int64_t mid = lo + (hi - lo) / 2;
      if (OffsetAt(mid) == current) lo = mid;
      else hi = mid;
    }
    current = OffsetAt(hi);
    g_offsets[count++] = {hi, current};
  }
  g_offsetCount = count;
}

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// ---------------------------------------------------------------------------------------
// Alternate signal stacks: one mapping per thread with a guard page below it, released
// by the thread-local owner when the thread ends.

struct ThreadAltStack {
  void* mapping = nullptr;
  size_t mappingBytes = 0;
  size_t guardBytes = 0;

  ~ThreadAltStack() {
    if (!mapping) return;
    stack_t current;
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(mapping) + guardBytes) {
      stack_t off = {};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(mapping, mappingBytes);
  }
};

thread_local ThreadAltStack t_altStack;

// ---------------------------------------------------------------------------------------
// Stack capture with the unwinder, through the signal frame into the interrupted code.

struct UnwindWalk {
  uintptr_t startPc;
  uintptr_t* frames;
  int maxFrames;
  int count;
  int skipped;
  bool started;
};

constexpr int kMaxHandlerFrames = 64;  // frames above the signal frame we are ready to skip

_Unwind_Reason_Code UnwindStep(struct _Unwind_Context* context, void* arg) {
  UnwindWalk* w = static_cast<UnwindWalk*>(arg);
  int beforeInstruction = 0;
  uintptr_t ip = static_cast<uintptr_t>(_Unwind_GetIPInfo(context, &beforeInstruction));
  if (!w->started) {
    if (ip != w->startPc) return ++w->skipped > kMaxHandlerFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
    w->started = true;
  }
  if (w->count >= w->maxFrames) return _URC_END_OF_STACK;
  if (ip == 0 && w->count > 0) return _URC_END_OF_STACK;  // the outermost frame's zero return address
  w->frames[w->count++] = ip;
  return _URC_NO_REASON;
}

// ---------------------------------------------------------------------------------------
// The memory map snapshot and what it tells about an address.

void ReadMaps() {
  g_mapsLength = 0;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (g_mapsLength < kMapsBytes) {
    ssize_t n = ::read(fd, g_maps + g_mapsLength, kMapsBytes - g_mapsLength);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    g_mapsLength += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool ParseHex(const char*& p, const char* end, uint64_t* value) {
  uint64_t v = 0;
  const char* start = p;
  while (p < end) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v << 4 | static_cast<uint64_t>(d);
    ++p;
  }
  *value = v;
  return p > start;
}

// The path of the mapping that holds `address` ("start-end perms offset dev inode path"),
// or nullptr when no mapping with a path holds it.
const char* ModuleOf(uintptr_t address, size_t* length) {
  const char* p = g_maps;
  const char* end = g_maps + g_mapsLength;
  while (p < end) {
    const char* line = p;
    const char* eol = line;
    while (eol < end && *eol != '\n') ++eol;
    p = eol < end ? eol + 1 : end;
    const char* q = line;
    uint64_t lo = 0, hi = 0;
    if (!ParseHex(q, eol, &lo) || q >= eol || *q++ != '-' || !ParseHex(q, eol, &hi)) continue;
    if (address < lo || address >= hi) continue;
    for (int field = 0; field < 4; ++field) {  // perms, offset, dev, inode
      while (q < eol && *q == ' ') ++q;
      while (q < eol && *q != ' ') ++q;
    }
    while (q < eol && *q == ' ') ++q;
    if (q >= eol) return nullptr;
    *length = static_cast<size_t>(eol - q);
    return q;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// The resolver: a fresh copy of this program started by the handler. It reads
//   "FRAMES n\n", n lines "<hex address>\n" (frame 0 the faulting instruction, the others
// return addresses), "MAPS\n", the maps from standard input and writes
// "<index> <frame text>\n" per frame to standard output.

void DescribeWith(Dwfl* dwfl, uintptr_t address, bool returnAddress, char* buffer, size_t capacity) {
  SafeText t(buffer, capacity);
  t.Add("0x08").Hex(address, 16).Char(' ');
  const uintptr_t lookup = returnAddress && address > 0 ? address - 1 : address;
  Dwfl_Module* mod = dwfl ? dwfl_addrmodule(dwfl, lookup) : nullptr;
  const char* file = nullptr;
  int line = 0;
  const char* symbol = nullptr;
  const char* module = nullptr;
  if (mod) {
    if (Dwfl_Line* l = dwfl_module_getsrc(mod, lookup))
      file = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
    symbol = dwfl_module_addrname(mod, lookup);
    module = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (file && *file) {
    t.Add(file);
    if (line > 0) t.Char('(').Dec(line).Char(')');
    t.Add(" : ");
  }
  t.Add("at ");
  if (symbol) {
    int status = 0;
    char* plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    t.Add(status == 0 && plain ? plain : symbol);
    std::free(plain);
  }
  t.Add(" in ");
  if (module) {
    size_t n = 0;
    const char* base = BaseName(module, std::strlen(module), &n);
    t.AddN(base, n);
  }
}

Dwfl* OpenDwfl(const char* maps, size_t mapsLength, pid_t pid) {
  static char* debuginfoPath = nullptr;
  static const Dwfl_Callbacks callbacks = {
      dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debuginfoPath};
  Dwfl* dwfl = dwfl_begin(&callbacks);
  if (!dwfl) return nullptr;
  dwfl_report_begin(dwfl);
  int rc = -1;
  if (maps) {
    FILE* f = ::fmemopen(const_cast<char*>(maps), mapsLength, "r");
    if (f) {
      rc = dwfl_linux_proc_maps_report(dwfl, f);
      std::fclose(f);
    }
  } else {
    rc = dwfl_linux_proc_report(dwfl, pid);
  }
  if (rc != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) {
    dwfl_end(dwfl);
    return nullptr;
  }
  return dwfl;
}

int RunResolver() {
  std::string in;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(chunk, static_cast<size_t>(n));
  }
  unsigned count = 0;
  int used = 0;
  if (std::sscanf(in.c_str(), "FRAMES %u\n%n", &count, &used) != 1 || count > kCrashMaxFrames) return 2;
  size_t pos = static_cast<size_t>(used);
  uintptr_t frames[kCrashMaxFrames];
  for (unsigned i = 0; i < count; ++i) {
    unsigned long long a = 0;
    int n = 0;
    if (std::sscanf(in.c_str() + pos, "%llx\n%n", &a, &n) != 1) return 2;
    frames[i] = static_cast<uintptr_t>(a);
    pos += static_cast<size_t>(n);
  }
  static const char kMapsMark[] = "MAPS\n";
  if (in.compare(pos, sizeof kMapsMark - 1, kMapsMark) != 0) return 2;
  pos += sizeof kMapsMark - 1;
  std::vector<std::string> texts =
      DescribeFramesWithMaps(in.substr(pos), std::vector<uintptr_t>(frames, frames + count));
  std::string out;
  for (unsigned i = 0; i < count; ++i) out += std::to_string(i) + " " + texts[i] + "\n";
  return WriteFully(1, out.data(), out.size()) ? 0 : 1;
}

// Runs before main in every program that contains the crash handler; does nothing unless
// the handler started this process as its resolver.
__attribute__((constructor(101))) void ResolverEntry() {
  const char* v = std::getenv(kResolverEnvName);
  if (!v || std::strcmp(v, "1") != 0) return;
  ::_exit(RunResolver());
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Moves `fd` to `target` in a freshly started child, without close-on-exec.
void MoveDescriptor(int fd, int target) {
  if (fd == target) ::fcntl(fd, F_SETFD, 0);
  else ::dup2(fd, target);
}

// Runs the resolver and stores its frame texts. False when it gave none.
bool ResolveFrames() {
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return false;
  }
  // A raw fork: no fork handlers, no allocator locks. The child only moves descriptors
  // and replaces itself.
  long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) {
    MoveDescriptor(toChild[0], 0);
    MoveDescriptor(fromChild[1], 1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve("/proc/self/exe", g_resolverArgv, g_resolverEnvp);
    ::syscall(SYS_exit_group, 127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (pid < 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return false;
  }

  // The request: frame lines in g_resolverIo, then the maps straight from their buffer.
  SafeText head(g_resolverIo, sizeof g_resolverIo);
  head.Add("FRAMES ").Dec(g_frameCount).Char('\n');
  for (int i = 0; i < g_frameCount; ++i) head.Hex(g_frames[i], 1).Char('\n');
  head.Add("MAPS\n");
  const char* parts[2] = {g_resolverIo, g_maps};
  size_t partLength[2] = {head.length(), g_mapsLength};
  int part = 0;
  size_t partDone = 0;

  SetNonBlocking(toChild[1]);
  SetNonBlocking(fromChild[0]);
  int writeFd = toChild[1];
  const int readFd = fromChild[0];
  // The request is sent in full before the answer is read into the same buffer.
  size_t outLength = 0;
  const int64_t deadline = MonotonicMsNow() + kResolverTimeoutMs;
  bool finished = false;
  while (!finished) {
    int64_t left = deadline - MonotonicMsNow();
    if (left <= 0) break;
    struct pollfd pfd = writeFd >= 0 ? pollfd{writeFd, POLLOUT, 0} : pollfd{readFd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    if (writeFd >= 0) {
      ssize_t n = ::write(writeFd, parts[part] + partDone, partLength[part] - partDone);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        partDone += static_cast<size_t>(n);
        while (part < 2 && partDone == partLength[part]) {
          ++part;
          partDone = 0;
        }
      }
      if (n <= 0 || part == 2) {  // all sent, or the resolver has gone
        ::close(writeFd);
        writeFd = -1;
      }
      continue;
    }
    ssize_t n = ::read(readFd, g_resolverIo + outLength, sizeof g_resolverIo - 1 - outLength);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) finished = true;
    else outLength += static_cast<size_t>(n);
    if (outLength == sizeof g_resolverIo - 1) finished = true;
  }
  if (writeFd >= 0) ::close(writeFd);
  ::close(readFd);
  if (!finished) ::kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }

  // Lines "<index> <text>\n"; a line cut by the buffer's end is dropped.
  bool any = false;
  const char* p = g_resolverIo;
  const char* end = g_resolverIo + outLength;
  while (p < end) {
    const char* eol = p;
    while (eol < end && *eol != '\n') ++eol;
    if (eol == end) break;
    int index = 0;
    const char* q = p;
    while (q < eol && *q >= '0' && *q <= '9') index = index * 10 + (*q++ - '0');
    if (q > p && q < eol && *q == ' ' && index < g_frameCount) {
      ++q;
      SafeText(g_frameTexts[index], kFrameTextBytes).AddN(q, static_cast<size_t>(eol - q));
      any = true;
    }
    p = eol + 1;
  }
  return any;
}

// The frame text when the resolver gave none: the address, "at " and " in " the module.
void DescribeFromMaps(int index) {
  SafeText t(g_frameTexts[index], kFrameTextBytes);
  t.Add("0x08").Hex(g_frames[index], 16).Add(" at  in ");
  size_t length = 0;
  const char* module = ModuleOf(g_frames[index], &length);
  if (module) {
    size_t baseLength = 0;
    const char* base = BaseName(module, length, &baseLength);
    t.AddN(base, baseLength);
  }
}

// ---------------------------------------------------------------------------------------
// The dump file.

class DumpOut {
 public:
  explicit DumpOut(int fd) : fd_(fd) {}
  void Put(const void* data, size_t size) {
    if (ok_ && !WriteFully(fd_, data, size)) ok_ = false;
    offset_ += size;
  }
  void Put32(uint32_t v) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    Put(b, 4);
  }
  void Put64(uint64_t v) {
    Put32(static_cast<uint32_t>(v));
    Put32(static_cast<uint32_t>(v >> 32));
  }
  void Begin(uint32_t type) {
    sectionStart_ = offset_;
    Put32(type);
    Put32(0);
  }
  // Writes the payload length into the section header.
  void End() {
    uint64_t length = offset_ - sectionStart_ - kDumpSectionHeaderBytes;
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(length >> (8 * i));
    if (ok_ && ::pwrite(fd_, b, 4, static_cast<off_t>(sectionStart_ + 4)) != 4) ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  uint64_t offset_ = 0;
  uint64_t sectionStart_ = 0;
  bool ok_ = true;
};

bool WriteDumpFile(int signo, const siginfo_t* info, const void* context, const char* name, uintptr_t sp,
                   int64_t now) {
  LocalDateTime local = CrashLocalTime(now);
  if (BuildDumpPath(g_directory, g_dumpName, local, g_dumpPath, sizeof g_dumpPath) < 0) return false;
  int fd = ::open(g_dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);  // a file that existed keeps its mode otherwise
  DumpOut out(fd);

  out.Put(kDumpMagic, kDumpMagicBytes);
  out.Put32(kDumpVersion);
#if defined(__x86_64__)
  out.Put32(kDumpMachineX8664);
#else
  out.Put32(0);
#endif

  out.Begin(kDumpSectionSignal);
  out.Put32(static_cast<uint32_t>(signo));
  out.Put32(static_cast<uint32_t>(info ? info->si_code : 0));
  out.Put32(static_cast<uint32_t>(info ? info->si_errno : 0));
  out.Put32(static_cast<uint32_t>(::getpid()));
  out.Put32(static_cast<uint32_t>(CurrentThreadId()));
  out.Put32(0);
  out.Put64(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
  out.Put64(sp);
  out.Put64(static_cast<uint64_t>(now));
  char nameField[kDumpSignalNameBytes] = {};
  for (size_t i = 0; i + 1 < kDumpSignalNameBytes && name[i]; ++i) nameField[i] = name[i];
  out.Put(nameField, sizeof nameField);
  out.End();

#if defined(__x86_64__)
  if (context) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    out.Begin(kDumpSectionRegisters);
    out.Put32(NGREG);
    for (int i = 0; i < NGREG; ++i) out.Put64(static_cast<uint64_t>(uc->uc_mcontext.gregs[i]));
    out.End();
  }
#endif

  out.Begin(kDumpSectionFrames);
  out.Put32(static_cast<uint32_t>(g_frameCount));
  for (int i = 0; i < g_frameCount; ++i) out.Put64(g_frames[i]);
  out.End();

  out.Begin(kDumpSectionFrameTexts);
  for (int i = 0; i < g_frameCount; ++i) {
    out.Put(g_frameTexts[i], std::strlen(g_frameTexts[i]));
    out.Put("\n", 1);
  }
  out.End();

  ssize_t exeLength = ::readlink("/proc/self/exe", g_executable, sizeof g_executable - 1);
  if (exeLength > 0) {
    out.Begin(kDumpSectionExecutable);
    out.Put(g_executable, static_cast<size_t>(exeLength));
    out.End();
  }

  out.Begin(kDumpSectionMaps);
  out.Put(g_maps, g_mapsLength);
  out.End();

  // The stack from just below the stack pointer (its red zone) upwards. After an overflow
  // the first pages may be unreadable: the copy starts at the first page that is not.
  if (sp != 0) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    uintptr_t from = sp > kRedZoneBytes ? sp - kRedZoneBytes : 0;
    size_t copied = 0;
    for (int tries = 0; tries < 16 && copied == 0; ++tries) {
      copied = CopyOwnMemory(from, g_stackCopy, kStackDumpBytes);
      if (copied == 0) from = (from / page + 1) * page;
    }
    out.Begin(kDumpSectionStack);
    out.Put64(from);
    out.Put(g_stackCopy, copied);
    out.End();
  }

  ::fsync(fd);
  bool ok = out.ok();
  if (::close(fd) != 0) ok = false;
  return ok;
}

// ---------------------------------------------------------------------------------------
// Records: through the registered writer while it takes them; when it stays busy beyond a
// short wait (its lock may be held by the crashing thread itself), on standard error.

void EmitRecord(const char* text) {
  if (g_writer && !g_writerGaveUp) {
    for (;;) {
      if (g_writer(g_level, text)) return;
      if (g_writerWaitLeftMs <= 0) break;
      SleepMsSafe(kWriterRetryMs);
      g_writerWaitLeftMs -= kWriterRetryMs;
    }
    g_writerGaveUp = true;
  }
  WriteFully(2, g_tag, std::strlen(g_tag));
  WriteFully(2, ": ", 2);
  WriteFully(2, text, std::strlen(text));
  WriteFully(2, "\n", 1);
}

[[noreturn]] void DieOf(int signo) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signo, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  ::syscall(SYS_tgkill, ::getpid(), CurrentThreadId(), signo);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // delivered here, ending the process
  ::syscall(SYS_exit_group, 128 + signo);
  for (;;) {
  }
}

void SignalEntry(int signo, siginfo_t* info, void* context) { CrashHandler(signo, info, context); }

}  // namespace

// ---------------------------------------------------------------------------------------

const char* ExceptionName(int signo, int code, uintptr_t faultAddress, uintptr_t stackPointer) {
  if (code <= 0) return "UNKNOWN_ERROR";  // sent by a process, not raised by the machine
  switch (signo) {
    case SIGSEGV: {
      uintptr_t distance = faultAddress > stackPointer ? faultAddress - stackPointer : stackPointer - faultAddress;
      if (stackPointer != 0 && distance < kStackOverflowWindowBytes) return "STACK_OVERFLOW";
      return code == SEGV_BNDERR ? "ARRAY_BOUNDS_EXCEEDED" : "ACCESS_VIOLATION";
    }
    case SIGBUS:
      return code == BUS_ADRALN ? "DATATYPE_MISALIGNMENT" : "IN_PAGE_ERROR";
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return "INT_DIVIDE_BY_ZERO";
        case FPE_INTOVF: return "INT_OVERFLOW";
        case FPE_FLTDIV: return "FLT_DIVIDE_BY_ZERO";
        case FPE_FLTOVF: return "FLT_OVERFLOW";
        case FPE_FLTUND: return "FLT_UNDERFLOW";
        case FPE_FLTRES: return "FLT_INEXACT_RESULT";
        case FPE_FLTINV: return "FLT_INVALID_OPERATION";
        case FPE_FLTSUB: return "ARRAY_BOUNDS_EXCEEDED";
        default: return "UNKNOWN_ERROR";
      }
    case SIGILL:
      return code == ILL_PRVOPC || code == ILL_PRVREG ? "PRIV_INSTRUCTION" : "ILLEGAL_INSTRUCTION";
    case SIGTRAP:
      return code == TRAP_TRACE ? "SINGLE_STEP" : "BREAKPOINT";
    default:
      return "UNKNOWN_ERROR";
  }
}

int BuildDumpPath(const char* directory, const char* name, const LocalDateTime& t, char* buffer,
                  size_t capacity) {
  if (!name || !*name || !buffer) return -1;
  SafeText text(buffer, capacity);
  text.Add(directory).Add(name).Char('_').Dec(t.year, 4).Dec(t.month, 2).Dec(t.day, 2).Dec(t.hour, 2)
      .Dec(t.minute, 2).Dec(t.second, 2).Add(".dmp");
  if (!text.fits()) {
    if (capacity > 0) buffer[0] = '\0';
    return -1;
  }
  return static_cast<int>(text.length());
}

LocalDateTime CrashLocalTime(int64_t secondsSinceEpoch) {
  int64_t offset = g_offsets[0].offsetSeconds;
  for (int i = 1; i < g_offsetCount && g_offsets[i].from <= secondsSinceEpoch; ++i) offset = g_offsets[i].offsetSeconds;
  int64_t local = secondsSinceEpoch + offset;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secondOfDay = local - days * 86400;
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2);
  LocalDateTime r;
  r.year = static_cast<int>(year);
  r.month = static_cast<int>(month);
  r.day = static_cast<int>(day);
  r.hour = static_cast<int>(secondOfDay / 3600);
  r.minute = static_cast<int>(secondOfDay / 60 % 60);
  r.second = static_cast<int>(secondOfDay % 60);
  r.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  r.yearDay = static_cast<int>(days - DaysFromCivil(year, 1, 1));
  return r;
}

int CaptureStack(const void* context, int maxFrames, uintptr_t* frames) {
  if (maxFrames <= 0 || !frames) return 0;
  uintptr_t pc = 0, sp = 0;
  ContextRegisters(context, &pc, &sp);
  UnwindWalk walk = {pc, frames, maxFrames, 0, 0, false};
  _Unwind_Backtrace(UnwindStep, &walk);
  if (walk.count == 0) {
    // The interrupted frame was not found above us (not called from the signal's handler,
    // or code without unwind information): at least the program counter.
    frames[0] = pc;
    return 1;
  }
  return walk.count;
}

int DescribeFrame(uintptr_t address, char* buffer, size_t capacity, bool returnAddress) {
  if (!buffer || capacity == 0) return 0;
  Dwfl* dwfl = OpenDwfl(nullptr, 0, ::getpid());
  DescribeWith(dwfl, address, returnAddress, buffer, capacity);
  if (dwfl) dwfl_end(dwfl);
  return static_cast<int>(std::strlen(buffer));
}

std::vector<std::string> DescribeFramesWithMaps(const std::string& maps, const std::vector<uintptr_t>& frames) {
  Dwfl* dwfl = OpenDwfl(maps.data(), maps.size(), 0);
  std::vector<std::string> out;
  char text[kFrameTextBytes];
  for (size_t i = 0; i < frames.size(); ++i) {
    DescribeWith(dwfl, frames[i], i > 0, text, sizeof text);
    out.push_back(text);
  }
  if (dwfl) dwfl_end(dwfl);
  return out;
}

int InstallThreadAltStack() {
  if (t_altStack.mapping) return 0;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  long minimum = ::sysconf(_SC_MINSIGSTKSZ);
  size_t usable = kAltStackBytes + (minimum > 0 ? static_cast<size_t>(minimum) : SIGSTKSZ);
  usable = (usable + page - 1) / page * page;
  void* mapping = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return errno;
  ::mprotect(mapping, page, PROT_NONE);  // overflowing the handler's own stack faults at once
  stack_t ss = {};
  ss.ss_sp = static_cast<char*>(mapping) + page;
  ss.ss_size = usable;
  if (::sigaltstack(&ss, nullptr) != 0) {
    int e = errno;
    ::munmap(mapping, usable + page);
    return e;
  }
  t_altStack.mapping = mapping;
  t_altStack.mappingBytes = usable + page;
  t_altStack.guardBytes = page;
  return 0;
}

int InstallCrashHandler(const CrashHandlerSetup& setup) {
  CopyText(g_directory, sizeof g_directory, setup.directory);
  CopyText(g_dumpName, sizeof g_dumpName, setup.dumpName);
  CopyText(g_tag, sizeof g_tag, setup.tag);
  g_level = setup.level;
  g_writer = setup.writer;
  g_writerGaveUp = false;
  g_writerWaitLeftMs = kWriterWaitBudgetMs;

  PrepareOffsets();

  // The first unwind loads and initialises what the unwinder needs; later ones, in the
  // handler, allocate nothing.
  uintptr_t warmUp[4];
  UnwindWalk walk = {0, warmUp, 4, 0, 0, true};
  _Unwind_Backtrace(UnwindStep, &walk);

  // The resolver runs with a minimal environment: only the library path is handed on.
  g_resolverEnvp[1] = nullptr;
  if (const char* lib = std::getenv("LD_LIBRARY_PATH")) {
    SafeText t(g_libraryPathEnv, sizeof g_libraryPathEnv);
    t.Add("LD_LIBRARY_PATH=").Add(lib);
    if (t.fits()) g_resolverEnvp[1] = g_libraryPathEnv;
  }

  if (int e = InstallThreadAltStack()) return e;

  struct sigaction sa = {};
  sa.sa_sigaction = SignalEntry;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int signo : kFatalSignals)
    if (::sigaction(signo, &sa, nullptr) != 0) return errno;
  return 0;
}

void CrashHandler(int signo, void* siginfo, void* ucontext) {
  const long self = CurrentThreadId();
  long expected = 0;
  if (!g_reportingThread.compare_exchange_strong(expected, self)) {
    if (expected == self) DieOf(signo);  // a fault while reporting
    for (;;) ::pause();                  // the reporting thread ends the process
  }

  // Should any step hang, the alarm ends the process.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGALRM, &dfl, nullptr);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  ::alarm(kWatchdogSeconds);
  // The resolver's pipe must not kill us should it end early.
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);

  const siginfo_t* info = static_cast<const siginfo_t*>(siginfo);
  uintptr_t pc = 0, sp = 0;
  ContextRegisters(ucontext, &pc, &sp);
  const int code = info ? info->si_code : 0;
  const uintptr_t fault = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  const char* name = ExceptionName(signo, code, fault, sp);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);

  ReadMaps();
  g_frameCount = ucontext ? CaptureStack(ucontext, kCrashMaxFrames, g_frames) : 0;
  for (int i = 0; i < g_frameCount; ++i) g_frameTexts[i][0] = '\0';
  if (g_frameCount > 0) ResolveFrames();
  for (int i = 0; i < g_frameCount; ++i)
    if (g_frameTexts[i][0] == '\0') DescribeFromMaps(i);

  if (!WriteDumpFile(signo, info, ucontext, name, sp, static_cast<int64_t>(now.tv_sec)))
    EmitRecord("Can not Create MiniDump File");
  {
    SafeText t(g_record, sizeof g_record);
    t.Add("EXCEPTION code=").Add(name);
    EmitRecord(g_record);
  }
  {
    SafeText t(g_record, sizeof g_record);
    t.Add("BACKTRACE: ").Dec(g_frameCount).Add(" stack frames:");
    EmitRecord(g_record);
  }
  for (int i = 0; i < g_frameCount; ++i) {
    SafeText t(g_record, sizeof g_record);
    t.Add(" #").Dec(i).Char(' ').Add(g_frameTexts[i]);
    EmitRecord(g_record);
  }
  DieOf(signo);
}

}  // namespace qx
