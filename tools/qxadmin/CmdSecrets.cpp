// qxadmin secrets rotate: gives the database administrator (root) a new random password and
// writes it where the programs look for it: AdminPassword of config/qxsecure.ini and the
// enciphered SQLPWD of config/dbconf.ini. The running service takes it up by itself: it reads
// the settings files again when a new connection with its old password fails.
#include <cstdio>
#include <string>

#include "foundation/DbConnection.h"
#include "foundation/DbSettings.h"
#include "foundation/IniFile.h"
#include "foundation/SecureSettings.h"
#include "foundation/ValueCipher.h"
#include "platform/FileSystem.h"
#include "platform/Random.h"
#include "tools/qxadmin/Commands.h"

namespace qxadmin {
namespace {

constexpr size_t kPasswordLength = 24;  // about 143 bits
// The accounts of root that the database server of a product root has.
constexpr const char* kRootHosts[] = {"127.0.0.1", "::1", "localhost"};

int Fail(const std::string& message) {
  std::fprintf(stderr, "qxadmin: %s\n", message.c_str());
  return 1;
}

std::string Quoted(qx::CDbConnection* db, const std::string& text) {
  std::string buf(text.size() * 2 + 1, '\0');
  unsigned long n = db->Escape(buf.data(), text.data(), static_cast<unsigned long>(text.size()));
  return "'" + buf.substr(0, n) + "'";
}

// Sets root's password on every root account of the server. False with `error` when a
// statement failed; the accounts changed before it then already have the new password.
bool SetRootPassword(qx::CDbConnection* db, const std::string& password, std::string* error) {
  // The statements carry the password in clear: on a node with a binary log they would reach
  // the reporting server's relay log. They stay out of it.
  if (!db->Execute("SET SESSION sql_log_bin = 0")) {
    *error = "cannot keep the change out of the binary log: " + db->LastErrorText();
    return false;
  }
  const std::string pw = Quoted(db, password);
  for (const char* host : kRootHosts) {
    std::string sql = std::string("ALTER USER IF EXISTS 'root'@'") + host + "' IDENTIFIED BY " + pw;
    // On the local socket root may also come in as the system's root user.
    if (std::string(host) == "localhost")
      sql = "ALTER USER IF EXISTS 'root'@'localhost' IDENTIFIED VIA mysql_native_password USING PASSWORD(" + pw +
            ") OR unix_socket";
    if (!db->Execute(sql)) {
      *error = std::string("changing the password of root@") + host + " failed: " + db->LastErrorText();
      return false;
    }
  }
  if (!db->Execute("FLUSH PRIVILEGES")) {
    *error = "FLUSH PRIVILEGES failed: " + db->LastErrorText();
    return false;
  }
  return true;
}

// Writes SQLPWD of config/dbconf.ini, keeping every other line; mode 0600 from now on.
bool WriteSqlPassword(const std::string& enciphered, std::string* error) {
  const std::string path = qx::CDbSettings::DefaultPath();
  qx::CIniFile ini;
  ini.SetPath(path);
  if (!ini.Load()) {
    *error = "cannot read " + path;
    return false;
  }
  ini.SetString("DB_CONFIG", "SQLPWD", enciphered, true);
  const std::string temp = path + ".new";
  qx::RemoveFile(temp);
  if (!ini.Save(temp.c_str(), 0600) || !qx::RestrictToFolderOwner(temp) || !qx::RenameFile(temp, path)) {
    qx::RemoveFile(temp);
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

int Rotate() {
  // An unreadable file would be replaced by one without its other secrets.
  if (qx::LoadSecureSettings().unreadable) return Fail("cannot read " + qx::SecureSettingsPath() + "; nothing changed");
  qx::CDbConnection db;
  std::string error;
  std::string old;
  if (!ConnectAsRoot(&db, &error, &old)) return Fail("cannot connect to the database server as root: " + error);
  qx::SecureSettings secure = qx::LoadSecureSettings();
  const std::string fresh = qx::RandomPassword(kPasswordLength);
  if (fresh.empty()) return Fail("no random bytes from the kernel");

  if (!SetRootPassword(&db, fresh, &error)) {
    std::string ignored;
    SetRootPassword(&db, old, &ignored);
    return Fail(error + "; the old password stays");
  }
  secure.adminPassword = fresh;
  if (!qx::SaveSecureSettings(secure) ||
      !WriteSqlPassword(qx::CValueCipher().EncryptText(secure.valueKeyText, fresh), &error)) {
    if (error.empty()) error = "cannot write " + qx::SecureSettingsPath();
    // Neither file may be left with a password the server does not know.
    std::string ignored;
    SetRootPassword(&db, old, &ignored);
    secure.adminPassword = old;
    qx::SaveSecureSettings(secure);
    return Fail(error + "; the old password stays");
  }
  std::printf("The database administrator has a new password, in %s and %s.\n", qx::SecureSettingsPath().c_str(),
              qx::CDbSettings::DefaultPath().c_str());
  return 0;
}

}  // namespace

int CmdSecrets(const Args& args) {
  if (args.size() != 1 || args[0] != "rotate") return UsageError("secrets takes one action: rotate");
  return Rotate();
}

}  // namespace qxadmin
