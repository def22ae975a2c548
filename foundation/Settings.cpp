// Reading the settings of the table.
#include "foundation/Settings.h"

#include <cstdlib>

#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"

namespace qx {
namespace {

constexpr const char* kMySqlScript = "qx-mysql";
constexpr const char* kServerUnit = "quorvex-mysql.service";

std::string TrimBlanks(const std::string& s) {
  const char* kBlanks = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

std::string MySqlScriptCommand(const char* verb) {
  return ShellQuote(ProgramDirectory() + kMySqlScript) + " " + verb;
}

int DefaultInt(const SettingRow& row) { return std::atoi(row.defaultValue); }

}  // namespace

// Under the service manager, with the unit of the product root's database server installed,
// the server is the unit's: started by it, and stopped by a signal to it (an explicit stop of
// the unit would stop this service too, which requires it).
static bool ServerHasUnit() { return StartedByServiceManager() && UnitFileExists(kServerUnit); }

std::string DefaultMySqlStartCommand() {
  if (ServerHasUnit()) return SystemctlCommand() + " start " + kServerUnit;
  return MySqlScriptCommand("start");
}
std::string DefaultMySqlStopCommand() {
  if (ServerHasUnit()) return SystemctlCommand() + " kill --signal=SIGTERM " + kServerUnit;
  return MySqlScriptCommand("stop");
}

std::string SettingsFilePath(SettingsFile file) { return ProgramPath(SettingsFileOf(file).path); }

std::string SettingDefault(SettingId id) {
  const SettingRow& row = SettingOf(id);
  if (row.computedDefault) return row.computedDefault();
  if (row.type == SettingType::kInt) return std::to_string(DefaultInt(row));
  return row.defaultValue;
}

CSettingsReader::CSettingsReader(SettingsFile file) : CSettingsReader(file, SettingsFilePath(file)) {}

CSettingsReader::CSettingsReader(SettingsFile file, const std::string& path) : file_(file) {
  ini_.SetPath(path);
  loaded_ = ini_.Load();
}

int CSettingsReader::Int(SettingId id) const {
  const SettingRow& row = SettingOf(id);
  if (row.type != SettingType::kInt) return 0;
  if (row.file != file_) return CSettingsReader(row.file).Int(id);
  const char* section = SettingsFileOf(file_).section;
  // A file that failed to load part way may hold some of its sections; none of them counts.
  if (!loaded_ || ini_.GetString(section, row.key).empty()) return DefaultInt(row);
  const int value = ini_.GetInt(section, row.key);
  return value < row.minimum ? DefaultInt(row) : value;
}

std::string CSettingsReader::Text(SettingId id) const {
  const SettingRow& row = SettingOf(id);
  if (row.type == SettingType::kInt) return std::to_string(Int(id));
  if (row.file != file_) return CSettingsReader(row.file).Text(id);
  if (!loaded_) return SettingDefault(id);
  const char* section = SettingsFileOf(file_).section;
  const std::string value = row.type == SettingType::kEnciphered ? TrimBlanks(ini_.GetEncrypted(section, row.key))
                                                                 : ini_.GetString(section, row.key);
  return value.empty() ? SettingDefault(id) : value;
}

}  // namespace qx
