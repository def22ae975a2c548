// Named events over abstract unix datagram sockets with sender credentials.
#include "platform/NamedEvent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Environment.h"

namespace qx {
namespace {

// Provides events that one process creates and waits on and others signal by name, each event
// being a datagram socket bound to an abstract address. The address admits one socket at a time,
// so binding it also shows whether the event already exists, and it vanishes when that socket is
// closed. Signal and Exists reach the event through a short-lived connected socket. Wait drains
// the queue and sets signalled_ for a valid datagram; it does not clear the flag, so later calls
// return 1 as well.
constexpr char kSignalByte = 'S';

// Abstract address: a leading zero byte, then "quorvex-event/<scope>/<name>" without a
// terminator. The length given to bind/connect counts exactly those bytes.
bool MakeAddress(const std::string& name, sockaddr_un* addr, socklen_t* len) {
  std::string text = "quorvex-event/" + EnvValue(EnvVar::kEventScope) + "/" + name;
  // The extra byte is the leading zero. A name that does not fit is refused rather than cut, since
  // two cut names could become the same address.
  if (text.size() + 1 > sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path + 1, text.data(), text.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  return true;
}

// A socket connected to the live event of that name, or -1.
int ConnectTo(const std::string& name) {
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(name, &addr, &len)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Connecting fails when no socket is bound to the address, which is how Exists and Signal learn
  // that there is no event.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

CNamedEvent::~CNamedEvent() { Close(); }

CNamedEvent::CreateResult CNamedEvent::Create(const std::string& name) {
  // An event held before is given up first, so a failed Create leaves this object without one.
  Close();
  sockaddr_un addr;
  socklen_t len;
  if (!MakeAddress(name, &addr, &len)) return kFailed;
  // The drain loop in Wait ends on EAGAIN; on a blocking socket recvmsg would wait there past the
  // timeout.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kFailed;
  int on = 1;
  // Set before bind, so that no datagram can be queued before credentials are asked for.
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    ::close(fd);
    return kFailed;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return err == EADDRINUSE ? kExisted : kFailed;
  }
  fd_ = fd;
  owner_ = ::geteuid();
  signalled_ = false;
  refused_ = 0;
  return kCreated;
}

int CNamedEvent::Wait(uint32_t timeoutMs) {
  if (fd_ < 0) return -1;
  // The deadline is fixed once, so interruptions and refused datagrams do not lengthen the wait:
  // with 500 ms, a refusal after 200 ms leaves 300 ms for the next poll.
  uint64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    // Take every queued datagram; each carries the kernel's record of its sender.
    for (;;) {
      char byte = 0;
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      msghdr msg;
      std::memset(&msg, 0, sizeof msg);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &msg, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return -1;
      }
      bool trusted = false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
          ucred cred;
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          trusted = cred.uid == 0 || cred.uid == owner_;
        }
      }
      // The buffer holds one byte, so a longer datagram also gives n == 1; MSG_TRUNC exposes it,
      // and it is counted as refused.
      if (n == 1 && byte == kSignalByte && !(msg.msg_flags & MSG_TRUNC) && trusted)
        signalled_ = true;
      else
        ++refused_;
    }
    // Tested after the drain and before the deadline, so a timeout of 0 still picks up a signal
    // already queued.
    if (signalled_) return 1;
    uint64_t now = MonotonicMs();
    if (now >= deadline) return 0;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(deadline - now));
    // An interrupted poll goes round again with the time that remains.
    if (r < 0 && errno != EINTR) return -1;
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) return -1;
  }
}

void CNamedEvent::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  signalled_ = false;
}

bool CNamedEvent::Exists(const std::string& name) {
  int fd = ConnectTo(name);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool CNamedEvent::Signal(const std::string& name) {
  int fd = ConnectTo(name);
  if (fd < 0) return false;
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps the sender from blocking on a full queue, and MSG_NOSIGNAL turns a
    // SIGPIPE into an error return.
    n = ::send(fd, &kSignalByte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // A full queue means signals are already waiting to be taken: the event will be seen.
  bool ok = n == 1 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  ::close(fd);
  return ok;
}

}  // namespace qx
