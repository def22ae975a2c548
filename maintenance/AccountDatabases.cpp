/*
 * Gives each maintenance pass its way through the account databases, one after another. A pass
 * loads the account file, then ForEachAccountDatabase opens each account's database through
 * ConnectAccountDatabase and hands the live connection to the caller's visitor. The password is
 * shared state of the whole loop: a fallback that replaces it also serves the accounts that
 * follow. The global run flag is both read here to end the loop early and cleared here when the
 * database settings cannot be read.
 */
#include "maintenance/AccountDatabases.h"

#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "foundation/DbConnection.h"
#include "foundation/DbSettings.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RunFlag.h"
#include "maintenance/DirectoryTree.h"
#include "platform/Paths.h"

namespace qx {

bool LoadAccountFile(QxAccountFile& accounts, const char* failureText) {
  accounts.setPath(ProgramPath("config\\syncaccount.dat"));
  if (accounts.loadAllRecords() == 0) return true;
  g_LogFile.Write(kLevelTrace, kTagQX, "%s", failureText);
  return false;
}

AccountConnect ConnectAccountDatabase(CDbConnection& db, const std::string& user, std::string* password,
                                      const std::string& database, const char* loadFailurePrefix) {
  db.Init(kDbTypeMySql, user, *password, database);
  if (db.Connect()) return AccountConnect::kConnected;
  CDbSettings settings;
  settings.SetConfigPath(CDbSettings::DefaultPath());
  if (settings.Load() != kDbSettingsOk) {
    g_bRunning.store(0);
    g_LogFile.Write(kLevelTrace, kTagQX, "%s%s", loadFailurePrefix, settings.ConfigPath().c_str());
    return AccountConnect::kStopPass;
  }
  *password = settings.Password();
  db.Init(kDbTypeMySql, user, *password, database);
  if (db.Connect()) return AccountConnect::kConnected;
  g_LogFile.Write(kLevelTrace, kTagQX, "connection other :%s", settings.ConfigPath().c_str());
  return AccountConnect::kNextAccount;
}

bool ForEachAccountDatabase(const QxAccountFile& accounts, const std::string& user, std::string* password,
                            const std::function<void(const AccountRecord&, CDbConnection&)>& visit) {
  for (const AccountRecord& account : accounts.records()) {
    if (g_bRunning.load() == 0) break;
    const std::string database = account.database();
    g_LogFile.Write(kLevelTrace, kTagQX, "csDbName:%s", database.c_str());
    // A new connection for each account, destroyed at the end of the iteration, so `visit` must
    // not keep a reference to it.
    CDbConnection db;
    const AccountConnect connected = ConnectAccountDatabase(db, user, password, database);
    if (connected == AccountConnect::kStopPass) return false;
    if (connected == AccountConnect::kNextAccount) continue;
    visit(account, db);
  }
  return true;
}

std::string AttachmentRoot() {
  std::string root = g_AccountRegistry.FilePathFolder();
  if (root.empty()) {
    CDbSettings settings;
    settings.SetConfigPath(CDbSettings::DefaultPath());
    settings.Load();
    root = settings.FilePath();
  }
  // An empty root is returned without a slash because callers test empty() to detect that no root
  // is configured.
  return root.empty() ? root : WithTrailingSlash(root);
}

bool IsStatementSafeDatabase(const std::string& database, const std::string& tag) {
  if (IsPlainTableName(database)) return true;
  g_LogFile.Write(kLevelWarning, tag.c_str(), "database name %s is not a plain name: its tables are left alone",
                  database.c_str());
  return false;
}

}  // namespace qx
