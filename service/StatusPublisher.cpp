/*
 * Gathers the service's counters into one report and gives it out as a file and, on request, as a
 * line for the service manager. PublishServiceStatus collects once, so both outputs show the same
 * values, and StatusSummary builds its text from the report without reading live state. The
 * counters are read one after another under no common lock, so they can be a moment apart.
 */
#include "service/StatusPublisher.h"

#include <cstdio>

#include "convert/MidTableConvert.h"
#include "foundation/AccountRegistry.h"
#include "foundation/LogFile.h"
#include "ingest/IngestCounters.h"
#include "maintenance/MaintenanceStatus.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "syncserver/SessionCounters.h"

namespace qx {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

uint64_t Load(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// Local time of day without the date, so an error from an earlier day looks like one from today in
// the summary.
std::string ClockTime(int64_t t) {
  const LocalDateTime l = ToLocal(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", l.hour, l.minute, l.second);
  return buf;
}

// Lets a run of failed writes log one warning instead of one at each publication; a successful
// write arms it again. It is a plain bool, so publishing must stay on one thread.
bool g_writeFailedLogged = false;  // the supervision loop's thread only

}  // namespace

ServiceStatusReport CollectServiceStatus(const std::string& state, int64_t started) {
  ServiceStatusReport r;
  r.pid = CurrentProcessId();
  r.state = state;
  r.started = started;
  r.written = NowSeconds();
  r.recordsStored = Load(g_IngestCounters.recordsStored);
  r.batchesStored = Load(g_IngestCounters.batchesStored);
  r.rowsSkipped = Load(g_IngestCounters.rowsSkipped);
  r.messagesRefused = Load(g_IngestCounters.messagesRefused);
  r.loginsRefused = g_LoginsRefused.load(std::memory_order_relaxed);
  r.gatewaysOnline = g_AccountRegistry.OnlineCount();
  r.gatewaysSeenToday = GatewaysSeenToday();
  r.aggregationTables = AggregationTablesSeen();
  const DiskStatus disk = CurrentDiskStatus(kStatusDiskMaxAgeSeconds);
  r.alarmValueMiB = disk.measurement.alarmValue;
  // Without a valid measurement the disk fields keep their defaults, and StatusSummary leaves the
  // disk part out when diskMeasured is 0. Sizes are cut to whole MiB, so 1.5 MiB free shows as 1.
  if (disk.measuredAt != 0 && disk.measurement.measured) {
    r.diskMeasured = disk.measuredAt;
    r.databaseFreeMiB = static_cast<int64_t>(disk.measurement.databaseFree / kMiB);
    r.attachmentFreeMiB = static_cast<int64_t>(disk.measurement.attachmentFree / kMiB);
    r.sameFileSystem = disk.measurement.sameFileSystem;
    // The free disk alone; the alarm itself also counts the unused InnoDB space when it must.
    r.diskSufficient = SpaceSufficient(disk.measurement);
  }
  r.retentionStarted = RetentionStarted();
  r.retentionEnded = RetentionEnded();
  const ErrorRecordNote error = LastErrorRecord();
  r.lastErrorTime = error.time;
  r.lastErrorTag = error.tag;
  r.lastErrorText = error.text;
  return r;
}

// Parts with nothing to tell are left out. A report may read "3 online, 5 today; 120 records, 4
// batches; disk 900/2000 MiB free (below 1024)": no known rows, refusals or last error, and too
// little space.
std::string StatusSummary(const ServiceStatusReport& r) {
  std::string s = std::to_string(r.gatewaysOnline) + " online, " + std::to_string(r.gatewaysSeenToday) +
                  " today; " + std::to_string(r.recordsStored) + " records, " + std::to_string(r.batchesStored) +
                  " batches";
  if (r.rowsSkipped != 0) s += ", " + std::to_string(r.rowsSkipped) + " known";
  if (r.messagesRefused + r.loginsRefused != 0) s += ", " + std::to_string(r.messagesRefused + r.loginsRefused) + " refused";
  if (r.diskMeasured != 0) {
    s += "; disk " + std::to_string(r.databaseFreeMiB) + "/" + std::to_string(r.attachmentFreeMiB) + " MiB free";
    if (!r.diskSufficient) s += " (below " + std::to_string(r.alarmValueMiB) + ")";
  }
  if (r.lastErrorTime != 0) s += "; last error " + ClockTime(r.lastErrorTime);
  return s;
}

// A failed file write does not keep the summary from the service manager.
void PublishServiceStatus(const std::string& state, int64_t started, bool toManager) {
  const ServiceStatusReport r = CollectServiceStatus(state, started);
  const std::string path = StatusFilePath();
  if (!WriteStatusFile(path, r)) {
    if (!g_writeFailedLogged)
      g_LogFile.Write(kLevelWarning, "QX", "cannot write the status file %s", path.c_str());
    g_writeFailedLogged = true;
  } else {
    g_writeFailedLogged = false;
  }
  if (toManager) NotifyServiceManager("STATUS=" + StatusSummary(r));
}

}  // namespace qx
