// Reading rules of the retention pass, in the order the pass applies them.
#include "maintenance/MaintenanceSettings.h"

#include <cstdio>

#include "foundation/Settings.h"
#include "platform/Clock.h"

namespace qx {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Guards the INI file's structure: a name holding '=', a bracket, ';' or a line break could be
// read back as another key, a section or a comment. Blanks are refused only at the ends, so "a b"
// passes and " ab" does not.
bool IsWatermarkKey(const std::string& name) {
  if (name.empty() || name.find_first_of("=[]\r\n;") != std::string::npos) return false;
  return name.front() != ' ' && name.front() != '\t' && name.back() != ' ' && name.back() != '\t';
}

}  // namespace

std::string DateText(const LocalDateTime& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", date.year, date.month, date.day);
  return text;
}

std::string TodayText() { return DateText(LocalNow()); }

bool DateDaysAgo(int64_t days, std::string* date) {
  // 64 bits: DelDay 36500 times a day's seconds does not fit 32 bits and must not wrap into
  // a date in the future.
  const int64_t when = NowSeconds() - days * kSecondsPerDay;
  // On false *date keeps its old content, so callers must test the result before using it.
  if (when <= 0) return false;
  *date = DateText(ToLocal(when));
  return true;
}

// Depends on DayModeCutoff through lastDayModeDate: once that has given a cut-off today, this
// returns empty for the rest of the day.
std::string StatisticsCutoff(const RetentionMemory& memory) {
  if (TodayText() == memory.lastDayModeDate) return std::string();
  const CSettingsReader tools(SettingsFile::kTools);
  if (tools.Int(SettingId::kDelMid) == 0) return std::string();
  const int days = tools.Int(SettingId::kAutoDelMidDay);
  std::string cutoff;
  if (days <= 0 || !DateDaysAgo(days, &cutoff)) return std::string();
  return cutoff;
}

PercentSettings ReadPercentSettings() {
  PercentSettings out;
  const CSettingsReader tools(SettingsFile::kTools);
  if (tools.Int(SettingId::kDelMethod) != 1) return out;
  out.on = true;
  out.percent = tools.Int(SettingId::kDelPercent);
  out.leastDays = tools.Int(SettingId::kLeastDays);
  out.valid = out.percent >= 1 && out.percent <= 99 && out.leastDays >= 0;
  return out;
}

std::string DayModeCutoff(RetentionMemory& memory) {
  const CSettingsReader tools(SettingsFile::kTools);
  if (tools.Int(SettingId::kDelMethod) != 0) return std::string();
  const int delDay = tools.Int(SettingId::kDelDay);
  const std::string today = TodayText();
  // The same day is skipped only while DelDay is unchanged; going from 30 to 10 at noon lets the
  // day mode run again at once.
  if (delDay <= 0 || (today == memory.lastDayModeDate && delDay == memory.lastDelDay)) return std::string();
  memory.lastDelDay = delDay;
  std::string cutoff;
  if (!DateDaysAgo(delDay, &cutoff)) return std::string();
  // Set only after a date was computed, so a DelDay reaching back past 1970 does not count as
  // today's run.
  memory.lastDayModeDate = today;
  return cutoff;
}

bool CAttachWatermarks::Load() {
  ini_.SetPath(SettingsFilePath(SettingsFile::kAttachDates));
  loaded_ = ini_.Load();
  return loaded_;
}

uint32_t CAttachWatermarks::Read(const std::string& accountName) const {
  if (!loaded_) return 0;
  return static_cast<uint32_t>(ini_.GetInt(SettingsFileOf(SettingsFile::kAttachDates).section, accountName));
}

bool CAttachWatermarks::Write(const std::string& accountName, uint32_t date) {
  if (!IsWatermarkKey(accountName)) return false;
  // The path is still empty when Load was never called on this object.
  if (ini_.Path().empty()) ini_.SetPath(SettingsFilePath(SettingsFile::kAttachDates));
  ini_.SetInt(SettingsFileOf(SettingsFile::kAttachDates).section, accountName, static_cast<int>(date), true);
  const bool saved = ini_.Save();
  // From here on Read answers from the values in memory, even if the first Load failed.
  if (saved) loaded_ = true;
  return saved;
}

}  // namespace qx
