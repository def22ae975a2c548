// The job of the companion `timer`: delete daily log files (log/YYYYMMDD.log) older than
// the number of days of the setting LogKeepDays of the tools settings, and note each
// removal in log/timer.txt.
#pragma once

#include <string>
#include <vector>

#include "platform/Clock.h"

namespace qx {

/// The setting LogKeepDays, read again on every call; its default (30) when the file or
/// key is missing or the value is not a positive number.
int LogKeepDays();

/// The date of a daily log file name ("20240131.log"), or false when the name is not one.
bool DailyLogDate(const std::string& name, int* year, int* month, int* day);

/// One pass over log/ with `today` as the current local date: deletes every daily log
/// file dated more than `keepDays` days before it. Returns the names deleted.
std::vector<std::string> DeleteOldLogFiles(const LocalDateTime& today, int keepDays);

}  // namespace qx
