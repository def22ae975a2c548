/*
 * Turns a status report into key=value text and back, and keeps the latest error record in memory.
 * Writing formats the report, puts it in a temporary file and renames that over the target;
 * parsing works on text the caller has already read. The key names are spelled out once in the
 * formatter and once in the parser, so the two must change together. The error note is separate
 * state behind its own mutex, and no function here copies it into a report.
 */
#include "foundation/ServiceStatus.h"

#include <cstdlib>
#include <cstring>

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Paths.h"

namespace qx {
namespace {

constexpr unsigned kStatusFileMode = 0640;  // the error text may name accounts and tables
constexpr size_t kNoteTagBytes = 20;
constexpr size_t kNoteTextBytes = 217;

// A line break inside a value would end its entry early and let the rest be parsed as another key:
// "disk\npid=7" must become "disk pid=7". Works on its own copy, so the report stays unchanged.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

void Add(std::string* out, const char* key, const std::string& value) {
  *out += key;
  *out += '=';
  *out += OneLine(value);
  *out += '\n';
}
void Add(std::string* out, const char* key, int64_t value) { Add(out, key, std::to_string(value)); }
// Has its own name because a uint64_t overload of Add would make the calls that pass a plain int
// (the 1 or 0 of a flag) ambiguous.
void AddU(std::string* out, const char* key, uint64_t value) { Add(out, key, std::to_string(value)); }

CMutex g_noteMutex;
ErrorRecordNote g_note GUARDED_BY(g_noteMutex);

}  // namespace

std::string StatusFilePath() { return ProgramPath("log\\status.txt"); }

std::string FormatStatusFile(const ServiceStatusReport& r) {
  std::string out = "# quorvex status, rewritten by the running service every few seconds\n";
  Add(&out, "pid", r.pid);
  Add(&out, "state", r.state);
  Add(&out, "started", r.started);
  Add(&out, "written", r.written);
  AddU(&out, "records_stored", r.recordsStored);
  AddU(&out, "batches_stored", r.batchesStored);
  AddU(&out, "rows_skipped", r.rowsSkipped);
  AddU(&out, "messages_refused", r.messagesRefused);
  AddU(&out, "logins_refused", r.loginsRefused);
  Add(&out, "gateways_online", r.gatewaysOnline);
  Add(&out, "gateways_seen_today", r.gatewaysSeenToday);
  Add(&out, "aggregation_tables", r.aggregationTables);
  Add(&out, "disk_measured", r.diskMeasured);
  Add(&out, "database_free_mib", r.databaseFreeMiB);
  Add(&out, "attachment_free_mib", r.attachmentFreeMiB);
  Add(&out, "same_file_system", r.sameFileSystem ? 1 : 0);
  Add(&out, "alarm_value_mib", r.alarmValueMiB);
  Add(&out, "disk_sufficient", r.diskSufficient ? 1 : 0);
  Add(&out, "retention_started", r.retentionStarted);
  Add(&out, "retention_ended", r.retentionEnded);
  Add(&out, "last_error_time", r.lastErrorTime);
  Add(&out, "last_error_tag", r.lastErrorTag);
  Add(&out, "last_error_text", r.lastErrorText);
  return out;
}

// Starts from a default report, so a key the text lacks keeps its default, such as -1 for free
// space not measured. The fields are filled even when the result is false.
bool ParseStatusFile(const std::string& text, ServiceStatusReport* r) {
  *r = ServiceStatusReport();
  bool havePid = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // Without a final line break, end is the text size and this steps one past it, which ends the
    // loop.
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' separates, so "last_error_text=a=b" gives the value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    // Both conversions run for every line and give 0 for plain text; the key decides which is
    // used. The signed one keeps -1, the unsigned one the full counter range.
    const int64_t n = std::strtoll(value.c_str(), nullptr, 10);
    const uint64_t u = std::strtoull(value.c_str(), nullptr, 10);
    if (key == "pid") {
      r->pid = n;
      // A pid of zero, below zero or not numeric does not count.
      havePid = n > 0;
    } else if (key == "state") r->state = value;
    else if (key == "started") r->started = n;
    else if (key == "written") r->written = n;
    else if (key == "records_stored") r->recordsStored = u;
    else if (key == "batches_stored") r->batchesStored = u;
    else if (key == "rows_skipped") r->rowsSkipped = u;
    else if (key == "messages_refused") r->messagesRefused = u;
    else if (key == "logins_refused") r->loginsRefused = u;
    else if (key == "gateways_online") r->gatewaysOnline = n;
    else if (key == "gateways_seen_today") r->gatewaysSeenToday = n;
    else if (key == "aggregation_tables") r->aggregationTables = n;
    else if (key == "disk_measured") r->diskMeasured = n;
    else if (key == "database_free_mib") r->databaseFreeMiB = n;
    else if (key == "attachment_free_mib") r->attachmentFreeMiB = n;
    else if (key == "same_file_system") r->sameFileSystem = n != 0;
    else if (key == "alarm_value_mib") r->alarmValueMiB = n;
    else if (key == "disk_sufficient") r->diskSufficient = n != 0;
    else if (key == "retention_started") r->retentionStarted = n;
    else if (key == "retention_ended") r->retentionEnded = n;
    else if (key == "last_error_time") r->lastErrorTime = n;
    else if (key == "last_error_tag") r->lastErrorTag = value;
    else if (key == "last_error_text") r->lastErrorText = value;
  }
  return havePid;
}

bool WriteStatusFile(const std::string& path, const ServiceStatusReport& report) {
  const std::string temp = path + ".new";
  RemoveFile(temp);  // a leftover keeps its own mode
  // The rename runs only after a complete write, so a failure leaves the previous status file in
  // place.
  if (!WriteWholeFile(temp, FormatStatusFile(report), kStatusFileMode) || !RenameFile(temp, path)) {
    RemoveFile(temp);
    return false;
  }
  return true;
}

void NoteErrorRecord(const char* tag, const char* text) {
  // Built before the lock is taken, so that the mutex is held only for the move.
  ErrorRecordNote note;
  note.time = NowSeconds();
  // strnlen stops at the limit, so a longer tag is cut and one without a terminator is not read
  // beyond it. A null leaves the field empty.
  if (tag) note.tag.assign(tag, strnlen(tag, kNoteTagBytes));
  if (text) note.text.assign(text, strnlen(text, kNoteTextBytes));
  CMutexLock lock(g_noteMutex);
  g_note = std::move(note);
}

ErrorRecordNote LastErrorRecord() {
  CMutexLock lock(g_noteMutex);
  // The copy is made while the lock is still held, so time, tag and text belong to the same
  // record.
  return g_note;
}

}  // namespace qx
