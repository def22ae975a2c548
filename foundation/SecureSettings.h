// The secrets that used to be built in: the administrative database password, the
// transport key of the session cipher and the key text of the enciphered settings values.
// They live in config/qxsecure.ini (section "SECURE"), which must be readable by the
// service's user only (mode 0600). A missing file or key gives the historical default.
#pragma once

#include <string>

namespace qx {

struct SecureSettings {
  std::string adminPassword = "quendal";  // key "AdminPassword"
  std::string transportKey = "zolvimep";  // key "TransportKey", 8 characters
  std::string valueKeyText = "vqz";       // key "ValueKeyText"
};

/// Path of the file: <program directory>config/qxsecure.ini.
std::string SecureSettingsPath();

/// Reads the file again (settings are never cached). A file readable by group or others
/// is still used, with a warning in the daily log.
SecureSettings LoadSecureSettings();

/// Writes the file with mode 0600 (qxadmin, scripts). True on success.
bool SaveSecureSettings(const SecureSettings& s);

}  // namespace qx
