// The part of a login that needs the account database. The listener checks the account and
// registers the gateway; the worker that takes the connection then opens the session's own
// database connection, answers the login from it and begins the session, so that no login
// waits for another's database work.
#pragma once

#include <memory>
#include <string>

#include "platform/Mutex.h"

namespace qx {

class CDbConnection;
struct ConnectionRecord;
struct LoginStageSample;

/// The database account of the server's connections. A worker whose connection is refused
/// reads the settings file again, and the password found there becomes the one every later
/// connection uses. Safe to call from any thread.
class CDbCredentials {
 public:
  void Set(const std::string& user, const std::string& password) EXCLUDES(mutex_);
  void SetPassword(const std::string& password) EXCLUDES(mutex_);
  std::string User() const EXCLUDES(mutex_);
  std::string Password() const EXCLUDES(mutex_);

 private:
  mutable CMutex mutex_;
  std::string user_ GUARDED_BY(mutex_);
  std::string password_ GUARDED_BY(mutex_);
};

/// The configuration part of a version-3 login reply (md5_k, md5_w and the pairs of AcConfig)
/// from the account database on `db`; what cannot be read keeps its default. Deletes the md5_k
/// row it reported. `stages` (optional) gets the time of the existence checks and of the queries.
void FillLoginConfiguration(CDbConnection& db, unsigned char* reply, LoginStageSample* stages = nullptr);

/// Finishes a login that the listener accepted (record.loginReply holds the reply block):
/// connects record.db to the account database, fills the reply's configuration from it for a
/// version-3 gateway and sends the reply in the size of the gateway's version. A connection
/// refused even after the settings file was read again ends the login after the reply, as
/// does a reply that cannot be sent. True when the session may begin; false when the caller
/// is to close the connection (everything has been logged). `ready`, when given, is a
/// connection made ahead with the same credentials and no database: the account's database is
/// selected on it instead of a connect (a refusal falls back to the connect). Worker thread.
bool CompleteLogin(ConnectionRecord& record, CDbCredentials& credentials,
                   std::unique_ptr<CDbConnection> ready = nullptr);

}  // namespace qx
