// What storage maintenance last did and measured, for the service's status: the newest
// measurement of both disks (taken by the disk alarm, or here when that one is old) and the
// start and end of the last retention pass.
#pragma once

#include <cstdint>
#include <string>

#include "maintenance/DiskMonitor.h"

namespace qx {

struct DiskStatus {
  int64_t measuredAt = 0;  // seconds since the epoch; 0: never measured
  DiskMeasurement measurement;
};

/// The disk alarm's data folder of the database server, as the monitor read it. Any thread.
void NoteDataDirectory(const std::string& dir);
/// A measurement of both disks the disk alarm took. Any thread.
void NoteDiskMeasurement(const DiskMeasurement& m);
/// The newest measurement when it is at most `maxAgeSeconds` old, else a fresh one of the
/// noted data folder and the attachment root against AlarmValue (measuredAt stays 0 when the
/// data folder is not known yet or a disk cannot be measured). Any thread.
DiskStatus CurrentDiskStatus(int64_t maxAgeSeconds);

/// Measures the database disk (of `dataDirectory`) and the attachment disk now, with AlarmValue.
DiskStatus MeasureDisksNow(const std::string& dataDirectory);

/// The retention pass: a note at its start and one at its end. Any thread.
void NoteRetentionStart();
void NoteRetentionEnd();
/// Seconds since the epoch of the last pass's start and end (0: none yet).
int64_t RetentionStarted();
int64_t RetentionEnded();

/// Notes the start of a retention pass on construction and its end on destruction.
class CRetentionPassNote {
 public:
  CRetentionPassNote() { NoteRetentionStart(); }
  ~CRetentionPassNote() { NoteRetentionEnd(); }
  CRetentionPassNote(const CRetentionPassNote&) = delete;
  CRetentionPassNote& operator=(const CRetentionPassNote&) = delete;
};

}  // namespace qx
