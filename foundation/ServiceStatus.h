// The service's status as the operator's tools see it: a small text file, log/status.txt
// below the program directory, that the running service rewrites every few seconds (a
// temporary file renamed over the old one, so a reader never sees half of it) and once more
// when it has stopped. One "key=value" line per field; texts are the service's byte text
// (GBK) with line breaks replaced by blanks. Readers ignore keys they do not know.
//
// Beside it the last error record (level 3) of the daily log, which the log writer notes
// here as it writes it.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

/// The states a status file names.
inline constexpr char kStatusRunning[] = "running";
inline constexpr char kStatusPaused[] = "paused";  // work paused for the database server
inline constexpr char kStatusStopping[] = "stopping";
inline constexpr char kStatusStopped[] = "stopped";

/// log/status.txt below the program directory.
std::string StatusFilePath();

/// The service's own view: what it counted since its start and what it measured last.
/// Times are seconds since the epoch, 0 for "never".
struct ServiceStatusReport {
  int64_t pid = 0;
  std::string state;  // kStatusRunning, ...
  int64_t started = 0;
  int64_t written = 0;
  // Ingestion.
  uint64_t recordsStored = 0;    // day-table and operation-log rows inserted
  uint64_t batchesStored = 0;    // log batches done with (every record stored or known)
  uint64_t rowsSkipped = 0;      // rows a gateway sent again that were stored already
  uint64_t messagesRefused = 0;  // session messages refused as malformed (the session ended)
  uint64_t loginsRefused = 0;    // handshakes and logins refused
  // Gateways.
  int64_t gatewaysOnline = 0;
  int64_t gatewaysSeenToday = 0;  // distinct gateways (MAC and account database) logged in today
  // The converters: aggregation tables at each device's last look.
  int64_t aggregationTables = 0;
  // Both disks against AlarmValue.
  int64_t diskMeasured = 0;
  int64_t databaseFreeMiB = -1;    // -1: not measured
  int64_t attachmentFreeMiB = -1;
  bool sameFileSystem = false;
  int64_t alarmValueMiB = 0;
  bool diskSufficient = true;
  // The retention pass.
  int64_t retentionStarted = 0;
  int64_t retentionEnded = 0;
  // The last error record.
  int64_t lastErrorTime = 0;
  std::string lastErrorTag;
  std::string lastErrorText;
};

/// The file's text.
std::string FormatStatusFile(const ServiceStatusReport& report);
/// Reads the file's text; false when it holds no pid (not a status file).
bool ParseStatusFile(const std::string& text, ServiceStatusReport* report);

/// Writes the report to `path` (a temporary beside it, renamed over it; mode 0640). False
/// when it could not be written.
bool WriteStatusFile(const std::string& path, const ServiceStatusReport& report);

/// The last record of level 3 written to the daily log in this process. Any thread.
struct ErrorRecordNote {
  int64_t time = 0;  // 0: none yet
  std::string tag;
  std::string text;
};
void NoteErrorRecord(const char* tag, const char* text);
ErrorRecordNote LastErrorRecord();

}  // namespace qx
