// The secrets that used to be built in: the administrative database password, the
// transport key of the session cipher and the key text of the enciphered settings values.
// They live in config/qxsecure.ini (section "SECURE"), which must be readable by the
// service's user only (mode 0600). A missing file or key gives the historical default; a
// file that is there but cannot be read gives no secret at all (and an error record).
#pragma once

#include <string>

#include "foundation/SessionCipher.h"
#include "foundation/Settings.h"

namespace qx {

/// The three secrets, each with the default of its row in the settings table.
struct SecureSettings {
  std::string adminPassword = SettingDefault(SettingId::kAdminPassword);
  std::string transportKey = SettingDefault(SettingId::kTransportKey);  // 8 characters
  std::string valueKeyText = SettingDefault(SettingId::kValueKeyText);
  /// The file is there but could not be read: the three texts above are empty.
  bool unreadable = false;
};

/// Path of the file: <program directory>config/qxsecure.ini.
std::string SecureSettingsPath();

/// Reads the file again (settings are never cached). A file readable by group or others
/// is still used, with a warning in the daily log. A file that cannot be read is an error
/// record and `unreadable`, never the defaults.
SecureSettings LoadSecureSettings();

/// Writes the file with mode 0600 (qxadmin, scripts). True on success.
bool SaveSecureSettings(const SecureSettings& s);

/// The session cipher keyed with the transport key read from the file now: its first eight
/// bytes, a shorter key padded with zeros.
CSessionCipher MakeTransportCipher();

}  // namespace qx
