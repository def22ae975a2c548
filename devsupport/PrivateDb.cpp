// Access to the run's private MariaDB server.
#include "devsupport/PrivateDb.h"

#include <cstdlib>
#include <utility>

#include "foundation/DbConnection.h"
#include "platform/Environment.h"

namespace qxdev {

// The port must be non-empty, but the password only has to be set, so an empty one counts too.
bool PrivateDbAvailable() {
  return !qx::GetEnv("QX_TEST_MYSQL_PORT").empty() && std::getenv("QX_TEST_MYSQL_PASSWORD") != nullptr;
}

std::string PrivateDbPassword() { return qx::GetEnv("QX_TEST_MYSQL_PASSWORD"); }

void InitPrivateRootConnection(qx::CDbConnection& db, const std::string& database) {
  db.Init(qx::kDbTypeMySql, "root", PrivateDbPassword(), database, 0);
}

// Without IF NOT EXISTS, a name already taken fails here and leaves ok_ false. The name goes
// between backquotes unescaped, so it must not contain one.
CPrivateDatabase::CPrivateDatabase(std::string name) : name_(std::move(name)) {
  qx::CDbConnection db;
  InitPrivateRootConnection(db);
  ok_ = db.Execute("CREATE DATABASE `" + name_ + "`");
  if (!ok_) error_ = db.LastErrorText();
}

// Drops only what the constructor created; a database that already had this name stays.
CPrivateDatabase::~CPrivateDatabase() {
  if (!ok_) return;
  qx::CDbConnection db;
  InitPrivateRootConnection(db);
  db.Execute("DROP DATABASE IF EXISTS `" + name_ + "`");
}

}  // namespace qxdev
