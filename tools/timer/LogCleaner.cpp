// Old daily log files.
#include "tools/timer/LogCleaner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"

namespace qx {
namespace {

// Deletes daily logs by the date in their names, not by file timestamps. DeleteOldLogFiles turns
// today and the keep count into a cutoff date, lists the log folder, and passes each non-directory
// name through DailyLogDate, so names of another form, timer.txt among them, are left alone. Each
// removal or failed removal goes through Note. No state is kept between calls.
constexpr int kSecondsPerDay = 86400;

void Note(const std::string& text) {
  LocalDateTime t = LocalNow();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string line = stamp + text + "\n";
  // Append mode keeps earlier lines; if the open fails the note is dropped and the pass goes on.
  FILE* f = std::fopen(ProgramPath("log\\timer.txt").c_str(), "ab");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace

int LogKeepDays() { return ReadSetting<SettingId::kLogKeepDays>(); }

bool DailyLogDate(const std::string& name, int* year, int* month, int* day) {
  if (name.size() != 12 || name.compare(8, 4, ".log") != 0) return false;
  // With only digits left, std::stoi below cannot throw or accept a sign or space.
  for (int i = 0; i < 8; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  int y = std::stoi(name.substr(0, 4));
  int m = std::stoi(name.substr(4, 2));
  int d = std::stoi(name.substr(6, 2));
  // A real calendar date: it must survive a round trip through the local calendar.
  LocalDateTime t;
  t.year = y;
  t.month = m;
  t.day = d;
  t.hour = 12;
  int64_t s = FromLocal(t);
  if (s < 0 || m < 1 || m > 12) return false;
  LocalDateTime back = ToLocal(s);
  if (back.year != y || back.month != m || back.day != d) return false;
  *year = y;
  *month = m;
  *day = d;
  return true;
}

std::vector<std::string> DeleteOldLogFiles(const LocalDateTime& today, int keepDays) {
  std::vector<std::string> deleted;
  // The oldest date kept, counted in calendar days at noon so that daylight-saving
  // changes cannot move it.
  LocalDateTime noon = today;
  noon.hour = 12;
  noon.minute = 0;
  noon.second = 0;
  LocalDateTime oldest = ToLocal(FromLocal(noon) - static_cast<int64_t>(keepDays) * kSecondsPerDay);
  // Year, month and day packed as one number sort by date. For 2024-03-10 and 30 days the key is
  // 20240209: 20240208 is deleted, 20240209 stays.
  const int oldestKey = oldest.year * 10000 + oldest.month * 100 + oldest.day;

  std::vector<DirEntry> entries;
  const std::string dir = ProgramPath("log");
  // An unreadable folder gives the same empty result as nothing to delete.
  if (!ListDirectory(dir, &entries)) return deleted;
  for (const DirEntry& e : entries) {
    int y, m, d;
    if (e.isDirectory || !DailyLogDate(e.name, &y, &m, &d)) continue;
    if (y * 10000 + m * 100 + d >= oldestKey) continue;
    if (RemoveFile(JoinPath(dir, e.name))) {
      deleted.push_back(e.name);
      Note("deleted log/" + e.name + " (older than " + std::to_string(keepDays) + " days)");
    } else {
      // The loop continues, and a later pass tries this file again.
      Note("cannot delete log/" + e.name + ": " + std::strerror(errno));
    }
  }
  return deleted;
}

}  // namespace qx
