// The retention pass: statistics-table retention, then deletion by disk usage (percentage
// mode) or by age (day mode), then the attachment register pass of every account.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "maintenance/MaintenanceSettings.h"

namespace qx {

class CDbConnection;

/// One retention pass with the controller thread's user, password and memory; the password
/// is replaced when the pass had to read the database settings again. Controller thread.
void RetentionPass(ControllerMaintenance& controller);

/// Drops the statistics tables (names "mid...") of every account database dated before
/// `cutoff`, with their conversion log tables, sparing the four-hour ones. 0 when the
/// account file or the database settings could not be read, else 1.
int DropStatisticsTables(const std::string& cutoff, ControllerMaintenance& controller);

/// The day mode for account database `database` of account `accountName`: drops its day,
/// intermediate, temporary, aggregation and statistics tables dated before `cutoff` and
/// marks the attachment days of the dropped day tables for deletion.
void RunDayMode(CDbConnection& db, const std::string& database, const std::string& accountName,
                const std::string& cutoff);

/// One run of the percentage mode; a local object of one pass.
class CPercentDeleter {
 public:
  CPercentDeleter();
  ~CPercentDeleter();
  CPercentDeleter(const CPercentDeleter&) = delete;
  CPercentDeleter& operator=(const CPercentDeleter&) = delete;

  /// 1 when the percentage mode ran (the usage was at or above `percent`), else 0.
  int RunPercentMode(const std::string& user, const std::string& password, int percent, int leastDays);

  /// True when the disk usage of the database's file system, counting the unused part of
  /// the InnoDB data files as free, is at or above `percent`.
  bool UsageAboveThreshold(int percent);
  /// The oldest day of every account database, oldest first. False on a failed query.
  bool GetDbAndDate(int leastDays);
  /// Drops the oldest day of one candidate after the other while the usage stays at or
  /// above `percent`; a candidate dated today is never touched. 0 when a database could not
  /// be used, else 1.
  int DeleteDays(int percent);

  const std::vector<std::pair<std::string, int32_t>>& Candidates() const { return candidates_; }

 private:
  bool Connect(const std::string& user, const std::string& password);
  void DeleteDay(const std::string& database, int32_t date);

  CDbConnection* db_ = nullptr;
  CAttachWatermarks watermarks_;
  std::map<std::string, std::string> accounts_;  // account database -> account name
  std::vector<std::pair<std::string, int32_t>> candidates_;
};

/// The usage in percent of a file system with `available` bytes free and `innoDbFree`
/// unused bytes in the data files, of `total` bytes: 100 - (available + innoDbFree) * 100 /
/// total, 0 when the free space exceeds the total (or the total is 0).
uint64_t UsagePercent(uint64_t available, uint64_t innoDbFree, uint64_t total);

}  // namespace qx
