// Waiting for a socket someone else drives (the database client library's non-blocking
// calls hand out their descriptor and the events they wait for).
#pragma once

namespace qx {

constexpr int kSocketWaitRead = 1;
constexpr int kSocketWaitWrite = 2;
constexpr int kSocketWaitExcept = 4;

/// Waits until `fd` is ready for one of `events` (kSocketWait... bits) or `timeoutMs` has
/// passed (negative: no limit). Returns the bits that are ready, 0 on time-out, -1 on error.
/// A hang-up or error on the descriptor reports every event asked for, so that the caller's
/// next call meets the failure. An interrupted wait is resumed. Any thread.
int WaitSocket(int fd, int events, int timeoutMs);

}  // namespace qx
