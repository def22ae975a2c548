// qxadmin status: whether the service and what it needs run, and what the service counted
// (log/status.txt, which the running service rewrites every few seconds).
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/ServiceStatus.h"
#include "foundation/Settings.h"
#include "maintenance/MySqlDataFiles.h"
#include "platform/Clock.h"
#include "platform/Encoding.h"
#include "platform/FileSystem.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "platform/ServiceControl.h"
#include "tools/qxadmin/Commands.h"
#include "tools/qxadmin/HomeProcesses.h"

namespace qxadmin {
namespace {

// A status file older than this while the service runs means its supervision loop is stuck.
constexpr int64_t kStaleSeconds = 60;

std::string When(int64_t t) {
  if (t == 0) return "never";
  const qx::LocalDateTime l = qx::ToLocal(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
  return buf;
}

std::string Duration(int64_t s) {
  if (s < 0) s = 0;
  char buf[48];
  if (s >= 86400)
    std::snprintf(buf, sizeof buf, "%lldd %02lldh %02lldm", static_cast<long long>(s / 86400),
                  static_cast<long long>(s % 86400 / 3600), static_cast<long long>(s % 3600 / 60));
  else if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%lldh %02lldm", static_cast<long long>(s / 3600), static_cast<long long>(s % 3600 / 60));
  else if (s >= 60)
    std::snprintf(buf, sizeof buf, "%lldm %02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  return buf;
}

std::string JsonBool(bool b) { return b ? "true" : "false"; }
std::string JsonNumber(int64_t n) { return std::to_string(n); }
std::string JsonUNumber(uint64_t n) { return std::to_string(n); }
std::string JsonPid(pid_t pid) { return pid > 0 ? std::to_string(pid) : "null"; }
std::string JsonTime(int64_t t) { return t > 0 ? std::to_string(t) : "null"; }

struct Facts {
  HomeProcesses processes;
  bool eventExists = false;  // the service's stop event: the service runs
  bool running = false;
  bool managed = false;  // the unit is installed and the service manager runs
  std::string unitState;
  std::string databaseUnitState;
  bool haveReport = false;
  bool reportReadable = true;
  qx::ServiceStatusReport report;
  int64_t now = 0;
};

Facts Gather() {
  Facts f;
  f.now = qx::NowSeconds();
  f.processes = FindHomeProcesses();
  f.eventExists = qx::CNamedEvent::Exists(kServiceStopEventName);
  f.running = f.eventExists;
  f.managed = qx::ServiceManagerRuns() && qx::UnitFileExists(kServiceUnitName);
  if (f.managed) {
    f.unitState = qx::UnitActiveState(kServiceUnitName);
    if (qx::UnitFileExists(kDatabaseUnitName)) f.databaseUnitState = qx::UnitActiveState(kDatabaseUnitName);
  }
  std::string text;
  const std::string path = qx::StatusFilePath();
  if (qx::ReadWholeFile(path, &text)) {
    f.haveReport = qx::ParseStatusFile(text, &f.report);
  } else if (qx::FileExists(path)) {
    f.reportReadable = false;
  }
  // The pid of the report is the service's while that process lives.
  if (f.haveReport && f.running && f.processes.service == 0 && qx::ProcessAlive(static_cast<pid_t>(f.report.pid)))
    f.processes.service = static_cast<pid_t>(f.report.pid);
  return f;
}

bool ReportIsCurrent(const Facts& f) {
  return f.haveReport && f.running && f.report.state != qx::kStatusStopped &&
         (f.processes.service == 0 || f.report.pid == f.processes.service);
}

void PrintText(const Facts& f) {
  const bool current = ReportIsCurrent(f);
  std::string line;
  if (f.running) {
    line = "running";
    if (f.processes.service > 0) line += " (pid " + std::to_string(f.processes.service) + ")";
    if (current) line += ", up " + Duration(f.now - f.report.started) + " since " + When(f.report.started);
    if (current && f.report.state != qx::kStatusRunning) line += ", " + f.report.state;
  } else {
    line = "not running";
  }
  std::printf("service:      %s\n", line.c_str());
  if (f.managed) std::printf("unit:         %s %s\n", kServiceUnitName, f.unitState.c_str());
  std::printf("database:     %s\n", f.processes.database > 0
                                       ? ("running (pid " + std::to_string(f.processes.database) + ")").c_str()
                                       : "not running");
  std::printf("companion:    %s\n", f.processes.timer > 0
                                       ? ("running (pid " + std::to_string(f.processes.timer) + ")").c_str()
                                       : "not running");
  if (f.managed) {
    std::printf("watchdog:     none (the service manager restarts the service)\n");
  } else {
    std::printf("watchdog:     %s\n", f.processes.watchdog > 0
                                         ? ("running (pid " + std::to_string(f.processes.watchdog) + ")").c_str()
                                         : "not running");
  }
  if (!f.haveReport) {
    std::printf("status file:  %s\n", f.reportReadable ? "none (the service writes log/status.txt while it runs)"
                                                       : "cannot be read (run as the service's user or root)");
    return;
  }
  const qx::ServiceStatusReport& r = f.report;
  if (!current) {
    std::printf("status file:  of an earlier run (pid %lld, %s, written %s); the counters below are its last\n",
                static_cast<long long>(r.pid), r.state.c_str(), When(r.written).c_str());
  } else if (f.now - r.written > kStaleSeconds) {
    std::printf("status file:  written %s ago: the service's supervision loop is not moving\n",
                Duration(f.now - r.written).c_str());
  }
  std::printf("gateways:     %lld online, %lld seen today\n", static_cast<long long>(r.gatewaysOnline),
              static_cast<long long>(r.gatewaysSeenToday));
  std::printf("records:      %llu stored in %llu batches, %llu rows skipped as already stored\n",
              static_cast<unsigned long long>(r.recordsStored), static_cast<unsigned long long>(r.batchesStored),
              static_cast<unsigned long long>(r.rowsSkipped));
  std::printf("refused:      %llu messages, %llu handshakes or logins\n",
              static_cast<unsigned long long>(r.messagesRefused), static_cast<unsigned long long>(r.loginsRefused));
  std::printf("aggregation:  %lld table%s waiting for the converter (those being filled included)\n",
              static_cast<long long>(r.aggregationTables), r.aggregationTables == 1 ? "" : "s");
  if (r.diskMeasured == 0) {
    std::printf("disk:         not measured yet (alarm at %lld MiB)\n", static_cast<long long>(r.alarmValueMiB));
  } else {
    std::printf("disk:         database %lld MiB free, attachments %lld MiB free%s; alarm at %lld MiB: %s\n",
                static_cast<long long>(r.databaseFreeMiB), static_cast<long long>(r.attachmentFreeMiB),
                r.sameFileSystem ? " (one file system)" : "", static_cast<long long>(r.alarmValueMiB),
                r.diskSufficient ? "ok" : "SHORT");
  }
  if (r.retentionStarted == 0) {
    std::printf("retention:    no pass yet\n");
  } else if (r.retentionEnded < r.retentionStarted) {
    std::printf("retention:    a pass runs since %s\n", When(r.retentionStarted).c_str());
  } else {
    std::printf("retention:    last pass %s (took %s)\n", When(r.retentionStarted).c_str(),
                Duration(r.retentionEnded - r.retentionStarted).c_str());
  }
  if (r.lastErrorTime == 0) {
    std::printf("last error:   none\n");
  } else {
    std::printf("last error:   %s %s: %s\n", When(r.lastErrorTime).c_str(), qx::GbkToTerminal(r.lastErrorTag).c_str(),
                qx::GbkToTerminal(r.lastErrorText).c_str());
  }
}

void PrintJson(const Facts& f) {
  const bool current = ReportIsCurrent(f);
  const qx::ServiceStatusReport& r = f.report;
  std::string j = "{\n";
  j += "  \"service\": {\"running\": " + JsonBool(f.running) + ", \"pid\": " + JsonPid(f.processes.service) +
       ", \"state\": " + (current ? JsonText(r.state) : JsonText(f.running ? "running" : "stopped")) +
       ", \"started\": " + JsonTime(current ? r.started : 0) +
       ", \"uptime_seconds\": " + (current ? JsonNumber(f.now - r.started) : "null") +
       ", \"unit_state\": " + (f.managed ? JsonText(f.unitState) : "null") + "},\n";
  j += "  \"database\": {\"running\": " + JsonBool(f.processes.database > 0) +
       ", \"pid\": " + JsonPid(f.processes.database) +
       ", \"unit_state\": " + (f.databaseUnitState.empty() ? "null" : JsonText(f.databaseUnitState)) + "},\n";
  j += "  \"companion\": {\"running\": " + JsonBool(f.processes.timer > 0) + ", \"pid\": " + JsonPid(f.processes.timer) +
       "},\n";
  j += "  \"watchdog\": {\"expected\": " + JsonBool(!f.managed) + ", \"running\": " +
       JsonBool(f.processes.watchdog > 0) + ", \"pid\": " + JsonPid(f.processes.watchdog) + "},\n";
  if (!f.haveReport) {
    j += "  \"status_file\": {\"path\": " + JsonText(qx::StatusFilePath()) + ", \"readable\": " +
         JsonBool(f.reportReadable) + ", \"current\": false, \"written\": null, \"age_seconds\": null},\n";
    j += "  \"counters\": null\n}\n";
    std::fputs(j.c_str(), stdout);
    return;
  }
  j += "  \"status_file\": {\"path\": " + JsonText(qx::StatusFilePath()) + ", \"readable\": true, \"current\": " +
       JsonBool(current) + ", \"pid\": " + JsonNumber(r.pid) + ", \"written\": " + JsonTime(r.written) +
       ", \"age_seconds\": " + JsonNumber(f.now - r.written) + "},\n";
  j += "  \"counters\": {\n";
  j += "    \"gateways_online\": " + JsonNumber(r.gatewaysOnline) + ",\n";
  j += "    \"gateways_seen_today\": " + JsonNumber(r.gatewaysSeenToday) + ",\n";
  j += "    \"records_stored\": " + JsonUNumber(r.recordsStored) + ",\n";
  j += "    \"batches_stored\": " + JsonUNumber(r.batchesStored) + ",\n";
  j += "    \"rows_skipped\": " + JsonUNumber(r.rowsSkipped) + ",\n";
  j += "    \"messages_refused\": " + JsonUNumber(r.messagesRefused) + ",\n";
  j += "    \"logins_refused\": " + JsonUNumber(r.loginsRefused) + ",\n";
  j += "    \"aggregation_tables\": " + JsonNumber(r.aggregationTables) + ",\n";
  j += "    \"disk\": {\"measured\": " + JsonTime(r.diskMeasured) + ", \"database_free_mib\": " +
       (r.diskMeasured ? JsonNumber(r.databaseFreeMiB) : "null") + ", \"attachment_free_mib\": " +
       (r.diskMeasured ? JsonNumber(r.attachmentFreeMiB) : "null") + ", \"same_file_system\": " +
       JsonBool(r.sameFileSystem) + ", \"alarm_value_mib\": " + JsonNumber(r.alarmValueMiB) +
       ", \"sufficient\": " + (r.diskMeasured ? JsonBool(r.diskSufficient) : "null") + "},\n";
  j += "    \"retention\": {\"last_start\": " + JsonTime(r.retentionStarted) + ", \"last_end\": " +
       JsonTime(r.retentionEnded) + "},\n";
  if (r.lastErrorTime == 0) {
    j += "    \"last_error\": null\n";
  } else {
    j += "    \"last_error\": {\"time\": " + JsonTime(r.lastErrorTime) + ", \"tag\": " +
         JsonText(qx::GbkToUtf8(r.lastErrorTag)) + ", \"text\": " + JsonText(qx::GbkToUtf8(r.lastErrorText)) + "}\n";
  }
  j += "  }\n}\n";
  std::fputs(j.c_str(), stdout);
}

}  // namespace

int CmdStatus(const Args& args) {
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else {
      return UsageError("status takes only --json");
    }
  }
  const Facts f = Gather();
  if (json)
    PrintJson(f);
  else
    PrintText(f);
  return f.running ? 0 : kExitNotRunning;
}

}  // namespace qxadmin
