// Database settings file and the administrative password.
#include "foundation/DbSettings.h"

#include "foundation/IniFile.h"
#include "foundation/SecureSettings.h"
#include "platform/Environment.h"
#include "platform/Paths.h"

namespace qx {
namespace {

constexpr const char* kSection = "DB_CONFIG";

std::string TrimBlanks(const std::string& s) {
  const char* kBlanks = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string CDbSettings::DefaultPath() { return ProgramPath("config\\dbconf.ini"); }

int CDbSettings::Load() {
  CIniFile ini;
  ini.SetPath(configPath_);
  const bool loaded = ini.Load();
  if (loaded) {
    dbType_ = ini.GetInt(kSection, "DbType");
    port_ = ini.GetInt(kSection, "SQLPort");
    server_ = ini.GetString(kSection, "SQLServer");
    user_ = ini.GetString(kSection, "SQLUser");
    password_ = TrimBlanks(ini.GetEncrypted(kSection, "SQLPWD"));
    filePath_ = ini.GetString(kSection, "FilePath");
  }
  // The file may name any host, port or user; the service only ever talks to its own
  // server on this machine.
  port_ = MySqlPort();
  server_ = kDbHost;
  user_ = kDbUser;
  if (!loaded) return kDbSettingsUnreadable;
  if (filePath_.empty()) return kDbSettingsNoFilePath;
  return kDbSettingsOk;
}

std::string AdminDbPassword() { return LoadSecureSettings().adminPassword; }

}  // namespace qx
