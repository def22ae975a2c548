// Database settings file and the administrative password.
#include "foundation/DbSettings.h"

#include "foundation/SecureSettings.h"
#include "foundation/Settings.h"
#include "platform/Environment.h"

namespace qx {

std::string CDbSettings::DefaultPath() { return SettingsFilePath(SettingsFile::kDatabase); }

int CDbSettings::Load() {
  const CSettingsReader file(SettingsFile::kDatabase, configPath_);
  const bool loaded = file.Loaded();
  if (loaded) {
    dbType_ = file.Get<SettingId::kDbType>();
    port_ = file.Get<SettingId::kSqlPort>();
    server_ = file.Get<SettingId::kSqlServer>();
    user_ = file.Get<SettingId::kSqlUser>();
    password_ = file.Get<SettingId::kSqlPassword>();
    filePath_ = file.Get<SettingId::kFilePath>();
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
