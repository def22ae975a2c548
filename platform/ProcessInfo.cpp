/*
 * Answers questions about ports, processes, limits and file owners by reading /proc and asking the
 * C library, holding no state between calls. The port lookup works in two steps: the socket tables
 * under /proc/net turn a port into inode numbers, then the descriptor links of the listed
 * processes are searched for those inodes. Failures come back as values, such as an empty list,
 * -1, false or the unchanged input, and in the limit functions 0 stands for unlimited.
 */
#include "platform/ProcessInfo.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/FileSystem.h"
#include "platform/Process.h"

namespace qx {
namespace {

// Values of the state column in /proc/net, compared as text. A connected UDP socket shows another
// state and so is not matched.
constexpr const char* kTcpListen = "0A";
constexpr const char* kUdpUnconnected = "07";

// The socket inodes of /proc/net/<table> whose local port is `port` in state `state`.
void SocketInodes(const std::string& table, int port, const char* state, std::set<unsigned long>* out) {
  std::string text;
  if (!ReadWholeFile("/proc/net/" + table, &text)) return;
  size_t at = text.find('\n');  // the heading
  while (at != std::string::npos && at + 1 < text.size()) {
    const size_t end = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    char local[64], remote[64], st[8];
    unsigned long inode = 0;
    // The five skipped fields after the state are the queues, timer, retransmits, uid and timeout;
    // the inode follows.
    if (std::sscanf(line.c_str(), " %*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, st, &inode) != 4)
      continue;
    const char* colon = std::strrchr(local, ':');
    if (colon == nullptr) continue;
    // The port is hexadecimal after the last colon: "0100007F:1F90" is port 8080.
    if (std::strtol(colon + 1, nullptr, 16) != port || std::strcmp(st, state) != 0) continue;
    out->insert(inode);
  }
}

}  // namespace

PortUse FindPortUse(bool tcp, int port) {
  PortUse use;
  std::set<unsigned long> inodes;
  const char* state = tcp ? kTcpListen : kUdpUnconnected;
  SocketInodes(tcp ? "tcp" : "udp", port, state, &inodes);
  // A socket bound over IPv6 appears only in this table, even when it also serves IPv4.
  SocketInodes(tcp ? "tcp6" : "udp6", port, state, &inodes);
  use.inUse = !inodes.empty();
  if (!use.inUse) return use;
  std::vector<ProcessEntry> processes;
  ListProcesses(&processes);
  for (const ProcessEntry& p : processes) {
    const std::string fdDir = "/proc/" + std::to_string(p.pid) + "/fd";
    DIR* dir = ::opendir(fdDir.c_str());
    if (dir == nullptr) continue;  // another user's process
    bool holds = false;
    while (struct dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      char link[128];
      const ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      unsigned long inode = 0;
      // A socket's descriptor link reads "socket:[12345]", the number being the inode collected
      // above. One match is enough, so each process is listed once.
      if (std::sscanf(link, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) {
        holds = true;
        break;
      }
    }
    ::closedir(dir);
    if (holds) use.holders.push_back(PortHolder{p.pid, p.name, p.exe});
  }
  use.holdersHidden = use.holders.empty();
  return use;
}

std::vector<std::string> CommandLineOf(pid_t pid) {
  std::vector<std::string> words;
  std::string text;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline", &text)) return words;
  size_t at = 0;
  while (at < text.size()) {
    // Each word ends in a NUL: "a", NUL, "b", NUL gives two words, and an empty argument is kept
    // as an empty word.
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

int64_t OpenFileSoftLimit(pid_t pid) {
  if (pid == 0) {
    struct rlimit r;
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
    return r.rlim_cur == RLIM_INFINITY ? 0 : static_cast<int64_t>(r.rlim_cur);
  }
  std::string text;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/limits", &text)) return -1;
  const size_t at = text.find("Max open files");
  if (at == std::string::npos) return -1;
  char soft[32];
  // The soft limit is the first column after the label, the hard limit the second.
  if (std::sscanf(text.c_str() + at + std::strlen("Max open files"), " %31s", soft) != 1) return -1;
  if (std::strcmp(soft, "unlimited") == 0) return 0;
  return std::strtoll(soft, nullptr, 10);
}

int64_t OpenFileHardLimit() {
  struct rlimit r;
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
  return r.rlim_max == RLIM_INFINITY ? 0 : static_cast<int64_t>(r.rlim_max);
}

bool FileOwner(const std::string& path, uid_t* uid, gid_t* gid) {
  struct stat st;
  // lstat reports the owner of a symbolic link itself, not of its target.
  if (::lstat(path.c_str(), &st) != 0) return false;
  *uid = st.st_uid;
  if (gid) *gid = st.st_gid;
  return true;
}

std::string AbsolutePath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out = resolved;
  // realpath allocated the buffer because it was given none; the caller has to free it.
  std::free(resolved);
  return out;
}

uid_t EffectiveUserId() { return ::geteuid(); }

std::string UserNameOf(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A missing user is no error to getpwuid_r: it returns 0 with a null result, hence both checks.
  // The name lies in buf and is copied on return.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace qx
