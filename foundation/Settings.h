// Every setting the programs read from their settings files, in one table: the file, its
// section, the key, the type and the default. Nothing is cached: every read loads its file
// again, so that a change takes effect at the next use without a restart.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <type_traits>

#include "foundation/IniFile.h"

namespace qx {

/// The settings files below the program directory. Each holds one section.
enum class SettingsFile { kDatabase, kTools, kSecure, kAttachDates };

struct SettingsFileRow {
  SettingsFile file;
  const char* path;  // below the program directory, with '\' as in the original formats
  const char* section;
};

inline constexpr SettingsFileRow kSettingsFiles[] = {
    {SettingsFile::kDatabase, "config\\dbconf.ini", "DB_CONFIG"},
    {SettingsFile::kTools, "config\\qxtools.ini", "QX_CONFIG"},
    // Readable by the service's user only (mode 0600).
    {SettingsFile::kSecure, "config\\qxsecure.ini", "SECURE"},
    // Written by the service: per account name, the newest attachment day already counted.
    {SettingsFile::kAttachDates, "config\\syncattachdate.ini", "ATTACH_DATE_CONFIG"},
};

/// How a value is read. A key that is missing (or its file, or its section) reads as the
/// default, and so does an empty value.
enum class SettingType {
  kInt,         // a decimal integer as CIniFile::GetInt reads it; below the row's minimum: the default
  kText,        // the text as written, blanks at both ends removed by the file store
  kEnciphered,  // deciphered with the value key text of the secure settings, blanks removed at both ends
};

enum class SettingId {
  kDbType,
  kSqlPort,
  kSqlServer,
  kSqlUser,
  kSqlPassword,
  kFilePath,
  kEncodeAttach,
  kLogKeepDays,
  kMySqlStartCommand,
  kMySqlStopCommand,
  kMySqlProcessName,
  kMySqlPidFile,
  kConverterThreads,
  kAdminPassword,
  kTransportKey,
  kValueKeyText,
  kBulkInsert,
  // Retention deletion (maintenance).
  kDelMethod,
  kDelPercent,
  kLeastDays,
  kDelDay,
  kDelMid,
  kAutoDelMidDay,
  // The disk alarm.
  kAlarmValue,
  kAutoDelOneDay,
};

/// The defaults that depend on the program directory: the embedded server's script there,
/// shell-quoted, with "start" or "stop".
std::string DefaultMySqlStartCommand();
std::string DefaultMySqlStopCommand();

struct SettingRow {
  SettingId id;
  SettingsFile file;
  const char* key;
  SettingType type;
  const char* defaultValue;                   // as text; for a computed default, how it is formed
  int minimum = INT_MIN;                      // kInt: a value below it reads as the default
  std::string (*computedDefault)() = nullptr;  // the default when it is not a constant
};

// The order is the order of SettingId.
inline constexpr SettingRow kSettings[] = {
    // The database settings. Host, port and user are read, but every connection goes to the
    // local server on the database port as "root" (CDbSettings).
    {SettingId::kDbType, SettingsFile::kDatabase, "DbType", SettingType::kInt, "0"},
    {SettingId::kSqlPort, SettingsFile::kDatabase, "SQLPort", SettingType::kInt, "0"},
    {SettingId::kSqlServer, SettingsFile::kDatabase, "SQLServer", SettingType::kText, ""},
    {SettingId::kSqlUser, SettingsFile::kDatabase, "SQLUser", SettingType::kText, ""},
    // The only enciphered setting.
    {SettingId::kSqlPassword, SettingsFile::kDatabase, "SQLPWD", SettingType::kEnciphered, ""},
    // The attachment root; the database settings are unusable without it.
    {SettingId::kFilePath, SettingsFile::kDatabase, "FilePath", SettingType::kText, ""},

    // The tools settings, written by the operator. Nonzero EncodeAttach scrambles the
    // attachment files on disk; LogKeepDays is the companion's retention of daily logs.
    {SettingId::kEncodeAttach, SettingsFile::kTools, "EncodeAttach", SettingType::kInt, "0"},
    {SettingId::kLogKeepDays, SettingsFile::kTools, "LogKeepDays", SettingType::kInt, "30", 1},
    // The MySQL service commands, the server's process name and its pid file (empty: the
    // pid-file of the home's my.ini; without one the watch cannot tell and restarts nothing).
    // Under systemd with quorvex-mysql.service installed the commands' defaults go to that unit.
    {SettingId::kMySqlStartCommand, SettingsFile::kTools, "MySqlStartCommand", SettingType::kText,
     "<program directory>qx-mysql start", INT_MIN, DefaultMySqlStartCommand},
    {SettingId::kMySqlStopCommand, SettingsFile::kTools, "MySqlStopCommand", SettingType::kText,
     "<program directory>qx-mysql stop", INT_MIN, DefaultMySqlStopCommand},
    {SettingId::kMySqlProcessName, SettingsFile::kTools, "MySqlProcessName", SettingType::kText, "mariadbd"},
    {SettingId::kMySqlPidFile, SettingsFile::kTools, "MySqlPidFile", SettingType::kText, ""},
    // The threads that run the statistics conversions of all gateways, each with one database
    // connection of its own (read when the sync server starts; at most kMaxConverterThreads).
    {SettingId::kConverterThreads, SettingsFile::kTools, "ConverterThreads", SettingType::kInt, "8", 1},

    // The secrets that used to be built in (SecureSettings).
    {SettingId::kAdminPassword, SettingsFile::kSecure, "AdminPassword", SettingType::kText, "quendal"},
    {SettingId::kTransportKey, SettingsFile::kSecure, "TransportKey", SettingType::kText, "zolvimep"},
    {SettingId::kValueKeyText, SettingsFile::kSecure, "ValueKeyText", SettingType::kText, "vqz"},

    // Nonzero: day-table rows and their aggregation sums reach the database as parameter
    // arrays of prepared statements; 0: as statement text. Read for every log batch.
    {SettingId::kBulkInsert, SettingsFile::kTools, "BulkInsert", SettingType::kInt, "1", 0},
    // Retention deletion, read again at every retention pass (maintenance/MaintenanceSettings).
    // DelMethod 0 deletes by age (DelDay days kept), 1 by disk usage (DelPercent, 1 to 99;
    // LeastDays 0 or more), anything else neither. DelMid with AutoDelMidDay keeps the
    // statistics tables that many days. Values are taken as written, negative ones included.
    {SettingId::kDelMethod, SettingsFile::kTools, "DelMethod", SettingType::kInt, "0"},
    {SettingId::kDelPercent, SettingsFile::kTools, "DelPercent", SettingType::kInt, "0"},
    {SettingId::kLeastDays, SettingsFile::kTools, "LeastDays", SettingType::kInt, "0"},
    {SettingId::kDelDay, SettingsFile::kTools, "DelDay", SettingType::kInt, "0"},
    {SettingId::kDelMid, SettingsFile::kTools, "DelMid", SettingType::kInt, "0"},
    {SettingId::kAutoDelMidDay, SettingsFile::kTools, "AutoDelMidDay", SettingType::kInt, "0"},

    // The disk alarm, read together before every command of a gateway. AlarmValue is the
    // free-space floor in MiB of the database disk and the attachment disk (a negative floor
    // is never met, as it compares unsigned); nonzero AutoDelOneDay drops the oldest day
    // while space is short instead of stopping the service at once.
    {SettingId::kAlarmValue, SettingsFile::kTools, "AlarmValue", SettingType::kInt, "0"},
    {SettingId::kAutoDelOneDay, SettingsFile::kTools, "AutoDelOneDay", SettingType::kInt, "0"},
};

inline constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

constexpr const SettingsFileRow& SettingsFileOf(SettingsFile file) { return kSettingsFiles[static_cast<size_t>(file)]; }
constexpr const SettingRow& SettingOf(SettingId id) { return kSettings[static_cast<size_t>(id)]; }

constexpr bool SettingsTablesInOrder() {
  for (size_t i = 0; i < sizeof kSettingsFiles / sizeof kSettingsFiles[0]; ++i)
    if (static_cast<size_t>(kSettingsFiles[i].file) != i) return false;
  for (size_t i = 0; i < kSettingCount; ++i)
    if (static_cast<size_t>(kSettings[i].id) != i) return false;
  return true;
}
static_assert(SettingsTablesInOrder(), "rows in the order of their enums");
static_assert(kSettingCount == static_cast<size_t>(SettingId::kAutoDelOneDay) + 1, "a row for every SettingId");

/// What a setting reads as: int for kInt, text otherwise.
template <SettingId id>
using SettingValue = std::conditional_t<SettingOf(id).type == SettingType::kInt, int, std::string>;

/// The full path of a settings file: the program directory and the file's path.
std::string SettingsFilePath(SettingsFile file);

/// The default of a setting as it reads, as text ("%d" for an integer).
std::string SettingDefault(SettingId id);

/// One settings file, loaded once for the reads of one use, so that keys read together come
/// from one state of the file. Made, read and discarded within one function; one object
/// belongs to one thread.
class CSettingsReader {
 public:
  /// Loads `file` from the program directory.
  explicit CSettingsReader(SettingsFile file);
  /// Loads `file` from `path` instead.
  CSettingsReader(SettingsFile file, const std::string& path);

  /// False when the file could not be read: every setting then reads as its default.
  bool Loaded() const { return loaded_; }
  /// The path as the file store holds it.
  const std::string& Path() const { return ini_.Path(); }

  /// The value by the rules of its row, as text ("%d" for an integer). A setting of
  /// another file is read from that file.
  std::string Text(SettingId id) const;
  /// The value of an integer setting; 0 for a setting of another type.
  int Int(SettingId id) const;

  template <SettingId id>
  SettingValue<id> Get() const {
    if constexpr (SettingOf(id).type == SettingType::kInt)
      return Int(id);
    else
      return Text(id);
  }

 private:
  SettingsFile file_;
  CIniFile ini_;
  bool loaded_ = false;
};

/// Reads one setting from its file, loaded for this read alone.
template <SettingId id>
SettingValue<id> ReadSetting() {
  return CSettingsReader(SettingOf(id).file).Get<id>();
}

}  // namespace qx
