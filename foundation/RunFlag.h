// The process-wide run flag `g_bRunning`: 1 while the service works. Every long-running
// loop tests it; clearing it makes the sync server, the session workers, the converters
// and the maintenance threads wind down. It is set again after a restart pause.
// Atomic so that the many readers need no lock (they only need to see a change within a
// second or two); relaxed loads and stores are enough.
#pragma once

#include <atomic>

#include "platform/ExitStatus.h"

namespace qx {

inline std::atomic<int> g_bRunning{1};

/// The status the process ends with once the run flag has cleared: kExitSuccess for a stop
/// an operator asked for, kExitFailure when a part failed (the service manager then starts
/// the service again), kExitDiskAlarm when the disk is full and nothing is left to delete
/// (the unit lists it in RestartPreventExitStatus=). The first non-success status set
/// stays: a failure that follows the disk alarm does not hide it.
inline std::atomic<int> g_iStopStatus{kExitSuccess};

/// Stops the whole service in order; the process then ends with `status`.
inline void StopServiceWithStatus(int status) {
  int expected = kExitSuccess;
  if (status != kExitSuccess) g_iStopStatus.compare_exchange_strong(expected, status);
  g_bRunning.store(0);
}

/// Stops the whole service in order, as a failure (kExitFailure).
inline void StopServiceAsFailure() { StopServiceWithStatus(kExitFailure); }

/// Stops the whole service in order for the disk alarm: space short and nothing left to
/// delete, a stop that must not be restarted into the same full disk (kExitDiskAlarm).
inline void StopServiceForDiskAlarm() { StopServiceWithStatus(kExitDiskAlarm); }

}  // namespace qx
