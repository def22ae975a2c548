// Thin wrappers over the BSD socket calls for IPv4 TCP and UDP.
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Clock.h"

namespace qx {

// Without the self check, moving a socket onto itself would close the descriptor and leave -1. The
// old descriptor is closed before the new one is taken over, so neither leaks.
CSocket& CSocket::operator=(CSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int CSocket::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void CSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 turns a second Close, or the destructor's, into a no-op; the system may
  // already have given the old number to another file.
  fd_ = -1;
}

bool ShutdownWrite(int fd) { return fd >= 0 && ::shutdown(fd, SHUT_WR) == 0; }

void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

namespace {

// Parses dotted text only and does no name lookup, so it cannot block; any name except "localhost"
// fails. Ports must lie in 0 to 65535, as the cast keeps the low 16 bits: 65616 would become 80.
// Refused text leaves errno unset, which is why callers set EINVAL themselves.
bool MakeAddress(const std::string& host, int port, sockaddr_in* out) {
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  const std::string h = (host == "localhost") ? "127.0.0.1" : host;
  return ::inet_pton(AF_INET, h.c_str(), &out->sin_addr) == 1;
}

}  // namespace

int TcpListen(int port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0) {
    // close may overwrite errno, so the cause, such as EADDRINUSE, is kept across it.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int MaxListenBacklog() { return SOMAXCONN; }

bool SetNonBlocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int UdpBind(const std::string& host, int port) {
  sockaddr_in addr;
  if (!MakeAddress(host, port, &addr)) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int UdpOpen() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int TcpConnect(const std::string& host, int port, uint32_t timeoutMs) {
  sockaddr_in addr;
  if (!MakeAddress(host, port, &addr)) {
    errno = EINVAL;
    return -1;
  }
  // Created non-blocking so that connect returns at once and the poll below, not the system's own
  // connect time-out, bounds the wait.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(timeoutMs));
    if (rc == 1) {
      // Writable means only that the attempt has ended. SO_ERROR holds its outcome: 0 when
      // connected, or a code such as ECONNREFUSED, which is passed on through errno.
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      if (err != 0) errno = err;
    } else {
      // A poll that times out does not set errno, which would still read EINPROGRESS.
      if (rc == 0) errno = ETIMEDOUT;
      rc = -1;
    }
  }
  if (rc != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  // Back to blocking mode, which SendAll relies on to wait for buffer space.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

int Accept(int listenFd, uint32_t* peerIpv4, bool* outOfDescriptors, bool* nothingPending) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  int fd;
  do {
    fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // errno has meaning only after a failure, so both flags are gated on fd < 0 and come out false
  // on success.
  if (outOfDescriptors != nullptr)
    *outOfDescriptors = fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM);
  if (nothingPending != nullptr) *nothingPending = fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (fd >= 0 && peerIpv4 != nullptr) *peerIpv4 = addr.sin_addr.s_addr;
  return fd;
}

ssize_t Receive(int fd, void* buffer, size_t length) {
  if (length == 0) return 0;
  ssize_t n;
  do {
    n = ::recv(fd, buffer, length, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t SendSome(int fd, const void* data, size_t length) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a signal
    // that would end the process.
    n = ::send(fd, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool SendAll(int fd, const void* data, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    // A send may take only part: if 600 of 1000 bytes go, the next round sends 400 from offset
    // 600.
    ssize_t n = SendSome(fd, p, length);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool SendAllNow(int fd, const void* data, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    ssize_t n;
    do {
      // MSG_DONTWAIT affects this call alone, so the descriptor's blocking mode stays as it was.
      n = ::send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Earlier rounds may already have sent a first part, so after false the stream can end in the
    // middle of a message.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReceiveAll(int fd, void* buffer, size_t length, uint32_t timeoutMs) {
  unsigned char* p = static_cast<unsigned char*>(buffer);
  // One deadline covers all rounds: with 5000 ms, bytes arriving after 3000 leave 2000 for the
  // rest.
  const uint64_t deadline = MonotonicMs() + timeoutMs;
  while (length > 0) {
    uint64_t now = MonotonicMs();
    // Also keeps the unsigned subtraction below from wrapping round.
    if (now >= deadline) return false;
    if (WaitReadable(fd, static_cast<uint32_t>(deadline - now)) != 1) return false;
    ssize_t n = Receive(fd, p, length);
    // An end of stream before the full length is a failure too; bytes already taken stay in the
    // buffer and cannot be received again.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t ReceiveDatagram(int fd, void* buffer, size_t length, DatagramPeer* from) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  ssize_t n;
  do {
    n = ::recvfrom(fd, buffer, length, 0, reinterpret_cast<sockaddr*>(&addr), &len);
  } while (n < 0 && errno == EINTR);
  // Zero is a valid result here, an empty datagram, and still has a sender. A datagram longer than
  // the buffer is cut to fit and its remainder lost.
  if (n >= 0 && from != nullptr) {
    static_assert(sizeof(sockaddr_in) <= sizeof(from->addr), "peer address fits");
    std::memcpy(from->addr, &addr, sizeof(addr));
    from->len = len;
  }
  return n;
}

ssize_t SendDatagramTo(int fd, const void* data, size_t length, const DatagramPeer& to) {
  sockaddr_in addr;
  std::memcpy(&addr, to.addr, sizeof(addr));
  return ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                  static_cast<socklen_t>(to.len));
}

ssize_t SendDatagram(int fd, const void* data, size_t length, const std::string& host, int port) {
  sockaddr_in addr;
  if (!MakeAddress(host, port, &addr)) {
    errno = EINVAL;
    return -1;
  }
  return ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

int WaitReadable(int fd, uint32_t timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(timeoutMs));
  if (rc < 0) return errno == EINTR ? 0 : -1;
  // A hang-up or error also gives 1; the receive that follows reports it.
  return rc > 0 ? 1 : 0;
}

int PollReadable(std::vector<PollEntry>& entries, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(entries.size());
  // Each entry gets a slot, even with a negative fd, so that index i means the same entry in both
  // vectors below.
  for (PollEntry& e : entries) {
    e.readable = false;
    fds.push_back(pollfd{e.fd, POLLIN, 0});  // a negative fd is ignored by poll
  }
  int rc = ::poll(fds.data(), fds.size(), timeoutMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  int ready = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    // A hang-up or error counts as readable: the receive then reports it.
    if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      entries[i].readable = true;
      ++ready;
    }
  }
  return ready;
}

std::string PeerAddress(int fd, uint32_t* ipv4) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) {
    if (ipv4 != nullptr) *ipv4 = 0;
    return std::string();
  }
  if (ipv4 != nullptr) *ipv4 = addr.sin_addr.s_addr;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
  return text;
}

int LocalPort(int fd) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

bool SetSocketTimeouts(int fd, uint32_t timeoutMs) {
  timeval tv;
  // 2500 ms becomes 2 s and 500000 us. Zero means no time-out at all to the system.
  tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

bool SetReceiveBufferBytes(int fd, int bytes) {
  // SO_RCVBUF is capped by net.core.rmem_max; a privileged process may pass the cap.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0) return true;
  // Succeeds even when the kernel grants less than was asked.
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0;
}

void Ipv4Bytes(uint32_t ipv4NetworkOrder, unsigned char out[4]) {
  // Network order in memory is first byte first.
  std::memcpy(out, &ipv4NetworkOrder, 4);
}

}  // namespace qx
