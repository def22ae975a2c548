// What every maintenance pass does per account: load the account file, open the account
// database with the fallback to the database settings, and find the attachment root.
#pragma once

#include <functional>
#include <string>

namespace qx {

struct AccountRecord;
class CDbConnection;
class QxAccountFile;

/// Loads config/syncaccount.dat into `accounts`; false after writing
/// "rfile.loadAllRecords() failure" (level 4, tag "QX") when it cannot be read.
bool LoadAccountFile(QxAccountFile& accounts, const char* failureText = "rfile.loadAllRecords() failure");

enum class AccountConnect {
  kConnected,
  kNextAccount,  // neither password was accepted: logged, go on with the next account
  kStopPass,     // the database settings could not be read: g_bRunning cleared, logged
};

/// Inits `db` with `user`, `*password` and `database` and connects. When that fails it
/// reads the database settings again, keeps their password in `*password` (for the caller
/// to remember) and tries once more. When the settings cannot be read it writes
/// `loadFailurePrefix` and the settings file's path and clears g_bRunning.
AccountConnect ConnectAccountDatabase(CDbConnection& db, const std::string& user, std::string* password,
                                      const std::string& database,
                                      const char* loadFailurePrefix = "load other failure:");

/// The per-account loop of a pass: for each account while the service runs, writes
/// "csDbName:<database>" (level 4), connects to its database as `user` with `*password`
/// (ConnectAccountDatabase) and hands the connection to `visit`; an account whose database
/// refuses both passwords is passed over. False when the pass must stop (the database settings
/// could not be read), true otherwise, also when the service began to stop.
bool ForEachAccountDatabase(const QxAccountFile& accounts, const std::string& user, std::string* password,
                            const std::function<void(const AccountRecord&, CDbConnection&)>& visit);

/// The attachment root with a trailing '/': the one the account registry loaded, else
/// "FilePath" of the database settings read now; empty when neither names one.
std::string AttachmentRoot();

/// True when the account database name may stand in a statement as it is ("Tables_in_" +
/// name); otherwise a level-2 record under `tag` says that its tables are left alone.
bool IsStatementSafeDatabase(const std::string& database, const std::string& tag);

}  // namespace qx
