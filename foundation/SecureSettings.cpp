// The secure settings file: read through the settings table on every use, written with mode 0600.
//
// The file is written to a fresh temporary file created with mode 0600 and renamed over
// the old one, so the secrets are never readable by others, not even for a moment, and a
// failed write leaves the old file in place.
#include "foundation/SecureSettings.h"

#include <cerrno>
#include <cstring>

#include "foundation/ErrorText.h"
#include "foundation/IniFile.h"
#include "foundation/LogFile.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"

namespace qx {
namespace {

constexpr size_t kTransportKeyBytes = 8;
constexpr unsigned kSecureFileMode = 0600;
constexpr int kGroupOtherBits = 077;

}  // namespace

std::string SecureSettingsPath() { return SettingsFilePath(SettingsFile::kSecure); }

SecureSettings LoadSecureSettings() {
  SecureSettings s;
  const std::string path = SecureSettingsPath();
  const CSettingsReader file(SettingsFile::kSecure, path);
  const int readError = errno;
  if (!file.Loaded()) {
    // No file: the defaults. A file that is there but cannot be read holds secrets that
    // differ from the defaults as likely as not; using the defaults instead would log in
    // and decipher with the wrong keys, so none is used and the cause is said. A folder on
    // the way that may not be searched hides the file from stat as well: only "no such
    // file" means missing.
    if (readError != ENOENT || FileExists(path)) {
      g_LogFile.Write(kLevelError, "QX", "%s cannot be read (%s); its secrets are not used", path.c_str(),
                      ErrnoWithText(readError).c_str());
      s.unreadable = true;
      s.adminPassword.clear();
      s.transportKey.clear();
      s.valueKeyText.clear();
    }
    return s;
  }

  int mode = FileMode(path);
  if (mode >= 0 && (mode & kGroupOtherBits) != 0)
    g_LogFile.Write(kLevelWarning, "QX", "%s is accessible to group or others (mode %04o); it should be 0600",
                    path.c_str(), static_cast<unsigned>(mode));

  // A key that is missing or empty keeps its default.
  s.adminPassword = file.Get<SettingId::kAdminPassword>();
  const std::string key = file.Get<SettingId::kTransportKey>();
  // The session cipher needs exactly 8 key bytes; a key cut or padded here would turn
  // every payload of every gateway into garbage, so an unusable value is refused.
  if (key.size() == kTransportKeyBytes)
    s.transportKey = key;
  else
    g_LogFile.Write(kLevelError, "QX", "%s: %s must be exactly %zu bytes, not %zu; the default is used",
                    path.c_str(), SettingOf(SettingId::kTransportKey).key, kTransportKeyBytes, key.size());
  s.valueKeyText = file.Get<SettingId::kValueKeyText>();
  return s;
}

bool SaveSecureSettings(const SecureSettings& s) {
  const std::string path = SecureSettingsPath();
  MakeDirectories(DirectoryOf(path));

  // Comments and other lines of an existing file are kept.
  CIniFile ini;
  ini.SetPath(path);
  ini.Load();
  const char* section = SettingsFileOf(SettingsFile::kSecure).section;
  ini.SetString(section, SettingOf(SettingId::kAdminPassword).key, s.adminPassword, true);
  ini.SetString(section, SettingOf(SettingId::kTransportKey).key, s.transportKey, true);
  ini.SetString(section, SettingOf(SettingId::kValueKeyText).key, s.valueKeyText, true);

  const std::string temp = path + ".new";
  RemoveFile(temp);  // a leftover of a crash could carry another mode
  // Written by root (qxadmin as the administrator), the file must still belong to the
  // service's user, who owns the folder.
  if (!ini.Save(temp.c_str(), kSecureFileMode) || !RestrictToFolderOwner(temp)) {
    RemoveFile(temp);
    return false;
  }
  if (!RenameFile(temp, path)) {
    RemoveFile(temp);
    return false;
  }
  return true;
}

CSessionCipher MakeTransportCipher() {
  unsigned char key[8] = {};
  const std::string text = LoadSecureSettings().transportKey;
  std::memcpy(key, text.data(), text.size() < sizeof key ? text.size() : sizeof key);
  CSessionCipher cipher;
  cipher.SetKey(key);
  return cipher;
}

}  // namespace qx
