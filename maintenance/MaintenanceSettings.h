// The maintenance settings of config/qxtools.ini as the retention pass reads them, the
// controller thread's memory between passes, and the attachment watermarks of
// config/syncattachdate.ini. Nothing is cached: every reader loads its file again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/IniFile.h"

namespace qx {

struct LocalDateTime;

/// What the controller thread keeps for the retention pass between two passes. It is not
/// stored on disk and starts empty whenever a controller thread starts.
struct RetentionMemory {
  std::string lastDayModeDate;  // "yyyymmdd" (local) on which the day mode last gave a cut-off
  int32_t lastDelDay = 0;       // the DelDay of that time
};

/// What the maintenance passes reach of the controller thread. Owned by the controller
/// thread and used only on it.
struct ControllerMaintenance {
  std::string user;
  std::string password;  // replaced when a pass had to read the database settings again
  RetentionMemory memory;
  uint32_t allocationUnit = 4096;  // the attachment file system's block size, once measured
};

/// "%04d%02d%02d" of a local date.
std::string DateText(const LocalDateTime& date);
/// Today's local date as "yyyymmdd".
std::string TodayText();
/// The local date `days` days before now as "yyyymmdd", computed in 64 bits. False (and no
/// date) when that time is 0 or earlier.
bool DateDaysAgo(int64_t days, std::string* date);

/// The statistics-table cut-off of a pass: empty when there is none (the day mode already
/// ran today, DelMid is 0, AutoDelMidDay is not above 0, or the date would lie before 1970).
std::string StatisticsCutoff(const RetentionMemory& memory);

struct PercentSettings {
  bool on = false;     // DelMethod is 1
  bool valid = false;  // DelPercent within 1..99 and LeastDays 0 or more
  int percent = 0;
  int leastDays = 0;
};
PercentSettings ReadPercentSettings();

/// The day-mode cut-off of a pass with the percentage mode off, updating `memory` by the
/// rules of the day mode; empty when there is none.
std::string DayModeCutoff(RetentionMemory& memory);

/// The attachment watermarks: per account name, the newest attachment day already counted.
class CAttachWatermarks {
 public:
  /// Loads config/syncattachdate.ini; false when it cannot be read (every watermark reads 0
  /// and the first one written creates the file).
  bool Load();
  bool Loaded() const { return loaded_; }
  /// The account's watermark; 0 when it has none.
  uint32_t Read(const std::string& accountName) const;
  /// Sets the account's watermark to `date` and saves the whole file; true when the save
  /// succeeded. A name that cannot be an INI key (empty, '=', '[', line breaks, blanks at its
  /// ends) is never written.
  bool Write(const std::string& accountName, uint32_t date);

 private:
  CIniFile ini_;
  bool loaded_ = false;
};

}  // namespace qx
