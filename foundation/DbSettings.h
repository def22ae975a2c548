// CDbSettings: the database settings file config/dbconf.ini (section "DB_CONFIG").
// Whatever the file says, the service connects to 127.0.0.1 on the database port as
// "root"; only the password and the attachment root ("FilePath") come from the file.
#pragma once

#include <string>

namespace qx {

constexpr int kDbSettingsOk = 0;
constexpr int kDbSettingsUnreadable = 10;     // the file cannot be read
constexpr int kDbSettingsNoFilePath = 11;     // "FilePath" is empty

/// The fixed account and host every connection uses.
inline constexpr const char* kDbHost = "127.0.0.1";
inline constexpr const char* kDbUser = "root";

class CDbSettings {
 public:
  /// The usual file: <program directory>config/dbconf.ini.
  static std::string DefaultPath();

  void SetConfigPath(const std::string& path) { configPath_ = path; }
  const std::string& ConfigPath() const { return configPath_; }

  /// Reads the file again. Returns kDbSettingsOk, kDbSettingsUnreadable or
  /// kDbSettingsNoFilePath. Port, server and user are replaced by the fixed values
  /// after reading, whatever the outcome.
  int Load();

  int DbType() const { return dbType_; }
  /// Always the database port (811; tests may move it with QX_TEST_MYSQL_PORT).
  int Port() const { return port_; }
  /// Always "127.0.0.1".
  const std::string& Server() const { return server_; }
  /// Always "root".
  const std::string& User() const { return user_; }
  /// "SQLPWD" deciphered, blanks removed at both ends; empty when missing.
  const std::string& Password() const { return password_; }
  /// "FilePath": the attachment root as written in the file.
  const std::string& FilePath() const { return filePath_; }

 private:
  std::string configPath_;
  int dbType_ = 0;
  int port_ = 0;
  std::string server_;
  std::string user_;
  std::string password_;
  std::string filePath_;
};

/// The administrative password of "root" (the fallback when the settings file cannot be
/// read or its password is refused): AdminPassword of the secure settings, "quendal"
/// unless configured. Read again on every call.
std::string AdminDbPassword();

}  // namespace qx
