// What the operator's tools ask of other processes and of the machine: who holds a local
// port (/proc/net and the descriptors under /proc/*/fd), a process's command line and its
// limit of open descriptors, the owner of a file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

struct PortHolder {
  pid_t pid = 0;
  std::string name;  // the executable name
  std::string exe;   // its path; empty when it may not be read
};

struct PortUse {
  bool inUse = false;                // a listening TCP socket, or a bound UDP socket, has the port
  std::vector<PortHolder> holders;   // the processes whose descriptors hold it
  bool holdersHidden = false;        // in use, but no holder could be seen (another user's process)
};

/// Who holds local `port`: for `tcp` a listening socket, else a UDP socket bound to it, over
/// IPv4 and IPv6, on any address. Readable without privileges; the holders of other users'
/// processes only for root.
PortUse FindPortUse(bool tcp, int port);

/// The words of a process's command line; empty when it cannot be read.
std::vector<std::string> CommandLineOf(pid_t pid);

/// The soft limit of open descriptors of a process (its /proc/PID/limits), this process when
/// `pid` is 0; -1 when it cannot be read, 0 for "unlimited".
int64_t OpenFileSoftLimit(pid_t pid);
/// This process's hard limit of open descriptors (what a program it starts may raise its
/// soft limit to); 0 for "unlimited".
int64_t OpenFileHardLimit();

/// The owner of a file or folder (lstat). False when it cannot be examined.
bool FileOwner(const std::string& path, uid_t* uid, gid_t* gid = nullptr);
/// The absolute path of an existing file or folder, links resolved; `path` itself when it
/// cannot be resolved.
std::string AbsolutePath(const std::string& path);

/// The effective user of this process.
uid_t EffectiveUserId();
/// The login name of a user id; the number as text when it has none.
std::string UserNameOf(uid_t uid);

}  // namespace qx
