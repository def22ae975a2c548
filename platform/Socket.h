// Sockets: an owning descriptor, TCP and UDP set-up on IPv4, readiness waits and the few
// transfers the gateway protocol and the control channel need. Every call here is thin;
// failures come back as -1 / false with errno left as the system set it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {

/// Owns one socket descriptor and closes it when destroyed. Move-only. Not shared
/// between threads unless the owner says so.
class CSocket {
 public:
  CSocket() = default;
  explicit CSocket(int fd) : fd_(fd) {}
  ~CSocket() { Close(); }
  CSocket(CSocket&& other) noexcept : fd_(other.Release()) {}
  CSocket& operator=(CSocket&& other) noexcept;
  CSocket(const CSocket&) = delete;
  CSocket& operator=(const CSocket&) = delete;

  int Fd() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  /// Gives up ownership without closing; returns the descriptor.
  int Release();
  /// Closes the descriptor; safe to call twice.
  void Close();

 private:
  int fd_ = -1;
};

/// Closes a raw descriptor (ignores -1).
void CloseSocket(int fd);
/// Ends the sending direction of a TCP connection (the peer reads end of stream). True on success.
bool ShutdownWrite(int fd);

/// A TCP socket bound to `port` on all IPv4 addresses (SO_REUSEADDR set, so that a new
/// listener binds while closed connections of the old one are in TIME_WAIT) and listening
/// with `backlog`. -1 on failure.
int TcpListen(int port, int backlog);

/// The largest listen backlog the system takes (SOMAXCONN; the kernel caps it further at
/// net.core.somaxconn).
int MaxListenBacklog();

/// Makes a descriptor non-blocking (a listening socket whose pending connections are taken
/// until none is left). True on success.
bool SetNonBlocking(int fd);

/// A UDP socket bound to `host:port` (dotted IPv4). -1 on failure.
int UdpBind(const std::string& host, int port);

/// An unbound UDP socket for sending requests. -1 on failure.
int UdpOpen();

/// Connects a TCP socket to `host:port` (dotted IPv4 or "localhost") within `timeoutMs`;
/// the socket returned is blocking. -1 on failure or time-out.
int TcpConnect(const std::string& host, int port, uint32_t timeoutMs);

/// Accepts one connection; -1 on failure. `peerIpv4` (network order) may be null.
/// `outOfDescriptors`, when given, tells whether a failure was for lack of file
/// descriptors or memory: the connection then stays pending and the socket readable.
/// On a non-blocking listening socket -1 with `*nothingPending` (when given) set means that
/// no connection is waiting.
int Accept(int listenFd, uint32_t* peerIpv4, bool* outOfDescriptors = nullptr, bool* nothingPending = nullptr);

/// One receive (EINTR retried). Bytes read, 0 when the peer closed or `length` is 0, -1 on error.
ssize_t Receive(int fd, void* buffer, size_t length);

/// One send without SIGPIPE (EINTR retried). Bytes written or -1.
ssize_t SendSome(int fd, const void* data, size_t length);

/// Sends all bytes (blocking socket). True when everything was written.
bool SendAll(int fd, const void* data, size_t length);

/// Sends all bytes without ever waiting: false when the socket's send buffer cannot take
/// them at once (a peer that does not read) or the send fails.
bool SendAllNow(int fd, const void* data, size_t length);

/// Receives exactly `length` bytes, waiting at most `timeoutMs` in all. True when all arrived.
bool ReceiveAll(int fd, void* buffer, size_t length, uint32_t timeoutMs);

/// One datagram from `fd`; `fromAddr`/`fromLen` receive the sender (opaque, for SendDatagramTo).
struct DatagramPeer {
  unsigned char addr[16] = {};  // a sockaddr_in
  unsigned len = 0;
};
ssize_t ReceiveDatagram(int fd, void* buffer, size_t length, DatagramPeer* from);
/// Sends one datagram back to a peer taken from ReceiveDatagram.
ssize_t SendDatagramTo(int fd, const void* data, size_t length, const DatagramPeer& to);
/// Sends one datagram to `host:port` (dotted IPv4).
ssize_t SendDatagram(int fd, const void* data, size_t length, const std::string& host, int port);

/// Waits until `fd` is readable: 1 readable, 0 time-out, -1 error.
int WaitReadable(int fd, uint32_t timeoutMs);

/// One entry of a readiness wait.
struct PollEntry {
  int fd = -1;
  bool readable = false;  // set by PollReadable
};

/// Waits for readability of the entries (an fd of -1 is skipped). Returns the number of
/// readable entries, 0 on time-out, -1 on error (EINTR counts as a time-out).
int PollReadable(std::vector<PollEntry>& entries, int timeoutMs);

/// The peer's IPv4 address as dotted text ("" when unknown); `ipv4` (network order) may be null.
std::string PeerAddress(int fd, uint32_t* ipv4 = nullptr);

/// The port a socket is bound to (tests bind port 0), or -1.
int LocalPort(int fd);

/// Sets SO_RCVTIMEO/SO_SNDTIMEO on a blocking socket (client tools). True on success.
bool SetSocketTimeouts(int fd, uint32_t timeoutMs);
/// Asks for a receive buffer of `bytes` (the kernel caps it at its maximum). A datagram socket
/// that is sent many replies in a burst needs room for them all, or the surplus is dropped.
bool SetReceiveBufferBytes(int fd, int bytes);

/// The four bytes of an IPv4 address in network order, first byte first.
void Ipv4Bytes(uint32_t ipv4NetworkOrder, unsigned char out[4]);

}  // namespace qx
