// unit_runner: runs one systemd service unit the way the service manager would, for machines
// where systemd is not PID 1 (containers). It reads the unit's [Service] section and starts
// ExecStart as User= (with its group and supplementary groups), in WorkingDirectory=, with
// LimitNOFILE=, AmbientCapabilities= (CAP_NET_BIND_SERVICE only) and NoNewPrivileges=, gives
// it a notify socket (NOTIFY_SOCKET) and restarts it after RestartSec= as Restart=on-failure
// does, except after an exit status of RestartPreventExitStatus=. ExecStartPre= runs first, as
// the same user with the same limits; when it fails the start counts as an exit with its status.
//
//   unit_runner UNITFILE STATEDIR [NAME=VALUE ...]
//
// The NAME=VALUE words join the service's environment. In STATEDIR it keeps:
//   pid      the running service process's id (removed while none runs)
//   notify   every notify message, one line each ('\n' inside shown as ' ')
//   exits    one line per end of the service: "exit N" or "signal N"
//   nofile   the descriptor limit applied (LimitNOFILE=, or the highest the machine allows)
// SIGTERM ends the runner: the service gets SIGTERM and the runner waits for it to end.
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnTerm(int) { g_stop = 1; }

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The words of a command line as systemd splits them: double quotes, '\' escapes, "%%".
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string w;
  bool in = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
      w += '%';
      ++i;
      in = true;
    } else if (quoted && c == '\\' && i + 1 < line.size()) {
      w += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
      in = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in) words.push_back(w);
      w.clear();
      in = false;
    } else {
      w += c;
      in = true;
    }
  }
  if (in) words.push_back(w);
  return words;
}

bool Capset(uint64_t permitted, uint64_t inheritable, uint64_t effective) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2] = {};
  d[0].permitted = static_cast<uint32_t>(permitted);
  d[1].permitted = static_cast<uint32_t>(permitted >> 32);
  d[0].inheritable = static_cast<uint32_t>(inheritable);
  d[1].inheritable = static_cast<uint32_t>(inheritable >> 32);
  d[0].effective = static_cast<uint32_t>(effective);
  d[1].effective = static_cast<uint32_t>(effective >> 32);
  return ::syscall(SYS_capset, &h, d) == 0;
}

void AppendLine(const std::string& path, const std::string& line) {
  std::ofstream f(path, std::ios::app);
  f << line << "\n";
}

[[noreturn]] void ChildFail(const char* what) {
  std::fprintf(stderr, "unit_runner: %s: %s\n", what, std::strerror(errno));
  std::_Exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: unit_runner UNITFILE STATEDIR [NAME=VALUE ...]\n");
    return 2;
  }
  const std::string stateDir = argv[2];
  std::map<std::string, std::string> keys;
  {
    std::ifstream f(argv[1]);
    if (!f) {
      std::fprintf(stderr, "unit_runner: cannot read %s\n", argv[1]);
      return 2;
    }
    std::string line, section;
    while (std::getline(f, line)) {
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '[') {
        section = line;
        continue;
      }
      size_t eq = line.find('=');
      if (section == "[Service]" && eq != std::string::npos) keys[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
  }
  const std::vector<std::string> exec = SplitWords(keys["ExecStart"]);
  if (exec.empty()) {
    std::fprintf(stderr, "unit_runner: no ExecStart\n");
    return 2;
  }
  const std::vector<std::string> preExec = SplitWords(keys["ExecStartPre"]);
  std::set<int> noRestart;
  for (const std::string& w : SplitWords(keys["RestartPreventExitStatus"])) noRestart.insert(std::atoi(w.c_str()));
  const bool restartOnFailure = keys["Restart"] == "on-failure" || keys["Restart"] == "always";
  const int restartSec = keys.count("RestartSec") ? std::atoi(keys["RestartSec"].c_str()) : 1;
  const std::string user = keys["User"];
  const bool bindCap = keys["AmbientCapabilities"].find("CAP_NET_BIND_SERVICE") != std::string::npos;
  const bool noNewPrivs = keys["NoNewPrivileges"] == "yes";
  const rlim_t nofile = keys.count("LimitNOFILE") ? std::strtoul(keys["LimitNOFILE"].c_str(), nullptr, 10) : 0;
  const std::string workDir = keys["WorkingDirectory"];

  // The notify socket, as the manager has one per service.
  const std::string notifyPath = stateDir + "/notify.sock";
  ::unlink(notifyPath.c_str());
  int nfd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notifyPath.c_str(), sizeof addr.sun_path - 1);
  if (nfd < 0 || ::bind(nfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("unit_runner: notify socket");
    return 1;
  }
  ::chmod(notifyPath.c_str(), 0777);  // the service's user must be able to send

  struct sigaction sa{};
  sa.sa_handler = OnTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  for (;;) {
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      ::signal(SIGTERM, SIG_DFL);
      ::signal(SIGINT, SIG_DFL);
      ::setsid();
      if (nofile) {
        // A container may deny raising the hard limit (no CAP_SYS_RESOURCE): then the
        // highest limit allowed, and STATEDIR/nofile says which one was applied.
        rlimit rl{nofile, nofile};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
          rlimit cur{};
          ::getrlimit(RLIMIT_NOFILE, &cur);
          if (cur.rlim_max >= nofile) ChildFail("LimitNOFILE");
          rl = rlimit{cur.rlim_max, cur.rlim_max};
          if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ChildFail("LimitNOFILE");
        }
        std::ofstream f(stateDir + "/nofile");
        f << rl.rlim_cur << "\n";
      }
      if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ChildFail("WorkingDirectory");
      if (!user.empty()) {
        passwd* pw = ::getpwnam(user.c_str());
        if (!pw) ChildFail("User");
        if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0) ChildFail("groups");
        ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
        if (::setuid(pw->pw_uid) != 0) ChildFail("setuid");
        ::setenv("HOME", pw->pw_dir, 1);
        ::setenv("USER", pw->pw_name, 1);
        ::setenv("LOGNAME", pw->pw_name, 1);
      }
      const uint64_t bind = 1ull << CAP_NET_BIND_SERVICE;
      if (bindCap) {
        if (!Capset(bind, bind, bind)) ChildFail("capset");
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) != 0) ChildFail("ambient");
      } else if (!user.empty()) {
        Capset(0, 0, 0);
      }
      if (noNewPrivs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail("NoNewPrivileges");
      ::setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
      for (int i = 3; i < argc; ++i) ::putenv(argv[i]);
      if (!preExec.empty()) {
        pid_t pre = ::fork();
        if (pre < 0) ChildFail("fork");
        if (pre == 0) {
          std::vector<char*> preArgs;
          for (const std::string& w : preExec) preArgs.push_back(const_cast<char*>(w.c_str()));
          preArgs.push_back(nullptr);
          ::execv(preArgs[0], preArgs.data());
          ChildFail("exec ExecStartPre");
        }
        int preStatus = 0;
        while (::waitpid(pre, &preStatus, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(preStatus) || WEXITSTATUS(preStatus) != 0) {
          std::fprintf(stderr, "unit_runner: ExecStartPre failed\n");
          std::_Exit(WIFEXITED(preStatus) ? WEXITSTATUS(preStatus) : 1);
        }
      }
      std::vector<char*> args;
      for (const std::string& w : exec) args.push_back(const_cast<char*>(w.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ChildFail("exec");
    }
    {
      std::ofstream f(stateDir + "/pid");
      f << pid << "\n";
    }
    int status = 0;
    bool termSent = false;
    for (;;) {
      pollfd p{nfd, POLLIN, 0};
      ::poll(&p, 1, 200);
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(nfd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        std::string m(buf, static_cast<size_t>(n));
        for (char& c : m)
          if (c == '\n') c = ' ';
        AppendLine(stateDir + "/notify", m);
      }
      if (g_stop && !termSent) {
        ::kill(pid, SIGTERM);
        termSent = true;
      }
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
    }
    ::unlink((stateDir + "/pid").c_str());
    int code = -1;
    if (WIFEXITED(status)) {
      code = WEXITSTATUS(status);
      AppendLine(stateDir + "/exits", "exit " + std::to_string(code));
    } else {
      AppendLine(stateDir + "/exits", "signal " + std::to_string(WTERMSIG(status)));
    }
    if (g_stop) return 0;
    const bool clean = code == 0 || noRestart.count(code) != 0;
    if (!restartOnFailure || clean) return 0;
    for (int i = 0; i < restartSec * 10 && !g_stop; ++i) ::usleep(100000);
    if (g_stop) return 0;
  }
}
