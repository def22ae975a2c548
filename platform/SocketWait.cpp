/*
 * Waits on one descriptor with poll, translating the caller's event bits to poll flags and the
 * result back.
 */
#include "platform/SocketWait.h"

#include <poll.h>

#include <cerrno>

namespace qx {

int WaitSocket(int fd, int events, int timeoutMs) {
  pollfd p{fd, 0, 0};
  if (events & kSocketWaitRead) p.events |= POLLIN;
  if (events & kSocketWaitWrite) p.events |= POLLOUT;
  if (events & kSocketWaitExcept) p.events |= POLLPRI;
  int rc;
  do {
    rc = ::poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  // Checked first, since these flags arrive unasked and might otherwise yield 0, which reads as a
  // time-out.
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return events;
  int ready = 0;
  if (p.revents & POLLIN) ready |= kSocketWaitRead;
  if (p.revents & POLLOUT) ready |= kSocketWaitWrite;
  if (p.revents & POLLPRI) ready |= kSocketWaitExcept;
  return ready;
}

}  // namespace qx
