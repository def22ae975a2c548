/*
 * Keeps the last noted disk measurement, the data folder and the retention pass times for the
 * whole process, and hands them out for status. The measurement and the folder share one mutex,
 * while the two pass times are independent atomics. A status request that finds the measurement
 * too old measures the noted folder itself.
 */
#include "maintenance/MaintenanceStatus.h"

#include <atomic>

#include "platform/Clock.h"
#include "platform/Mutex.h"

namespace qx {
namespace {

CMutex g_diskMutex;
DiskStatus g_lastDisk GUARDED_BY(g_diskMutex);
std::string g_dataDirectory GUARDED_BY(g_diskMutex);

std::atomic<int64_t> g_retentionStarted{0};
std::atomic<int64_t> g_retentionEnded{0};

}  // namespace

void NoteDataDirectory(const std::string& dir) {
  CMutexLock lock(g_diskMutex);
  g_dataDirectory = dir;
}

void NoteDiskMeasurement(const DiskMeasurement& m) {
  CMutexLock lock(g_diskMutex);
  g_lastDisk.measuredAt = NowSeconds();
  g_lastDisk.measurement = m;
}

DiskStatus CurrentDiskStatus(int64_t maxAgeSeconds) {
  std::string dir;
  {
    // The lock ends with this block, before MeasureDisksNow, so a slow disk does not hold up
    // threads that note a measurement.
    CMutexLock lock(g_diskMutex);
    if (g_lastDisk.measuredAt != 0 && NowSeconds() - g_lastDisk.measuredAt <= maxAgeSeconds) return g_lastDisk;
    dir = g_dataDirectory;
  }
  if (dir.empty()) return DiskStatus();
  return MeasureDisksNow(dir);
}

void NoteRetentionStart() { g_retentionStarted.store(NowSeconds(), std::memory_order_relaxed); }
void NoteRetentionEnd() { g_retentionEnded.store(NowSeconds(), std::memory_order_relaxed); }
int64_t RetentionStarted() { return g_retentionStarted.load(std::memory_order_relaxed); }
int64_t RetentionEnded() { return g_retentionEnded.load(std::memory_order_relaxed); }

}  // namespace qx
