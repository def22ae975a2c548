// CDiskMonitor: the disk alarm. Before every command of a gateway the session worker asks it
// whether the database disk and the attachment disk still have room; when they do not, it
// drops the oldest logged day (and its attachment folders) round by round until they do, or
// stops the service when it may not or cannot delete anything more.
//
// One monitor serves all session workers of a sync server. Its decisions are those of a
// check per command; what it shares is the measuring:
//   - a measurement (settings, liveness probe, both disks, the unused InnoDB space when the
//     free disk alone does not decide) serves every check for at most kMeasureMaxAgeMs;
//     one worker measures while the others wait for its result, and a worker that finds the
//     last measurement more than half that old measures ahead while the others go on;
//   - one connection (the monitor's) is used for the liveness probe and the size sums;
//   - deciding to delete and deleting happen under one lock, and every deletion round
//     measures afresh, so workers that find space short together drop one day, not one each.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Mutex.h"

namespace qx {

class CDbConnection;

constexpr uint32_t kMeasureMaxAgeMs = 1000;      // a decision never rests on an older measurement
constexpr uint32_t kDeletionRoundPauseMs = 30000;  // between a deletion and the next measurement
constexpr uint64_t kSameDiskAttachFloorBytes = 0x40000000;  // 1,024 MiB

/// One measurement of both disks with the settings it is judged by.
struct DiskMeasurement {
  int32_t alarmValue = 0;        // AlarmValue, MiB
  int32_t autoDelOneDay = 0;     // AutoDelOneDay
  bool measured = false;         // both disks could be measured
  bool sameFileSystem = false;   // the data folder and the attachment root share a file system
  uint64_t databaseFree = 0;     // bytes available on the database disk
  uint64_t attachmentFree = 0;   // bytes available on the attachment disk
  bool innoDbMeasured = false;   // innoDbFree was measured (else it is 0 and not needed)
  uint64_t innoDbFree = 0;       // unused bytes inside the InnoDB data files
};

/// True when both disks have room by the alarm's rules: (database free >> 20) + (InnoDB free
/// >> 20) above AlarmValue, and the attachment disk above 1,024 MiB (its low 20 bits cleared)
/// when it is the same file system, else (attachment free >> 20) above AlarmValue. AlarmValue
/// is widened with its sign and compared unsigned, so a negative floor is never met.
bool SpaceSufficient(const DiskMeasurement& m);

/// True when the database disk alone decides the first rule (the InnoDB space cannot change
/// the answer), so that the size sums need not be run.
bool DatabaseFreeDecides(const DiskMeasurement& m);

class CDiskMonitor {
 public:
  /// Paths empty, then Prepare. Any thread (the sync server's).
  CDiskMonitor();
  virtual ~CDiskMonitor();

  CDiskMonitor(const CDiskMonitor&) = delete;
  CDiskMonitor& operator=(const CDiskMonitor&) = delete;

  /// (Re)connects the monitor connection and reads the server's data folder and tmpdir;
  /// enabled when either could be read. Any thread.
  void Prepare() EXCLUDES(measureMutex_);

  /// Before each command of a gateway; session workers, concurrently. May clear g_bRunning
  /// (a disk-alarm stop): the worker tests the run flag right after.
  void CheckDiskSpace() EXCLUDES(measureMutex_, deleteMutex_);

  /// 1 when there is room (after deletion rounds if need be) or nothing to check, 0 when the
  /// service must stop. Any thread.
  int CheckThresholds() EXCLUDES(measureMutex_, deleteMutex_);

  /// Drops the oldest day of all account databases (the smallest day-table name in byte
  /// order) with its attachment folders and statistics tables; appends every account
  /// database that holds day tables to `databases`. 1 when a day table was dropped, else 0.
  /// Any thread.
  int DeleteOldestDay(std::vector<std::string>* databases);

  /// Enabled (the server's folders were read). Any thread.
  bool Enabled() const { return enabled_.load(std::memory_order_acquire); }
  /// The server's data folder as last read. Any thread.
  std::string DataDirectory() const EXCLUDES(measureMutex_);

  /// Tests: measurements taken so far (each serves up to kMeasureMaxAgeMs of checks).
  uint64_t MeasurementCount() const { return measurements_.load(std::memory_order_relaxed); }

 private:
  bool ConnectMonitor() REQUIRES(measureMutex_);
  void PrepareLocked() REQUIRES(measureMutex_);
  void ProbeConnection() REQUIRES(measureMutex_);
  /// Measures now; `withInnoDb` forces the size sums even when the free disk decides.
  DiskMeasurement MeasureLocked(bool withInnoDb) REQUIRES(measureMutex_);
  /// 1 room, 0 stop, -1 short (deletion may help). Uses a measurement under
  /// kMeasureMaxAgeMs, or measures.
  int Judge(int32_t* autoDelOneDay) EXCLUDES(measureMutex_);
  int JudgeLocked(int32_t* autoDelOneDay) REQUIRES(measureMutex_);
  int DeletionRounds() EXCLUDES(measureMutex_) REQUIRES(deleteMutex_);
  void MarkRoom(uint32_t measuredAt);
  bool RoomKnown(uint32_t now, uint32_t maxAgeMs) const;
  void DropStatisticsOfDay(CDbConnection& db, const std::string& database, const std::string& date);

  mutable CMutex measureMutex_;  // the one measurer at a time, its connection and folders
  std::unique_ptr<CDbConnection> db_ GUARDED_BY(measureMutex_);
  std::string dataDirectory_ GUARDED_BY(measureMutex_);
  std::string temporaryDirectory_ GUARDED_BY(measureMutex_);
  int32_t lastWarnedAlarm_ GUARDED_BY(measureMutex_) = 0;  // the negative AlarmValue last warned of
  std::atomic<bool> enabled_{false};

  // The last measurement that found room, by its start: checks within kMeasureMaxAgeMs of it
  // pass without measuring.
  std::atomic<bool> roomValid_{false};
  std::atomic<uint32_t> roomMeasuredAt_{0};
  std::atomic<uint64_t> measurements_{0};

  CMutex deleteMutex_;  // decide, then delete while still short: one worker at a time
};

}  // namespace qx
