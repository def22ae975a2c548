// The process-wide run flag `g_bRunning`: 1 while the service works. Every long-running
// loop tests it; clearing it makes the sync server, the session workers, the converters
// and the maintenance threads wind down. It is set again after a restart pause.
// Atomic so that the many readers need no lock (they only need to see a change within a
// second or two); relaxed loads and stores are enough.
#pragma once

#include <atomic>

namespace qx {

inline std::atomic<int> g_bRunning{1};

/// Set together with clearing g_bRunning when the stop is a failure (a restart that
/// could not bring the server back): the process then ends with a failure status so
/// that the service manager starts it again. A deliberate stop leaves it 0.
inline std::atomic<int> g_bStopIsFailure{0};

/// Set together with clearing g_bRunning when the disk check found space short and nothing
/// left to delete: a deliberate stop that must not be restarted into the same full disk
/// (the process ends with kExitDiskAlarm of platform/ExitStatus.h).
inline std::atomic<int> g_bStopIsDiskAlarm{0};

/// Stops the whole service in order, for the disk alarm.
inline void StopServiceForDiskAlarm() {
  g_bStopIsDiskAlarm.store(1);
  g_bRunning.store(0);
}

/// Stops the whole service in order, as a failure.
inline void StopServiceAsFailure() {
  g_bStopIsFailure.store(1);
  g_bRunning.store(0);
}

}  // namespace qx
