// Access to the suite's MariaDB server.
#include "tests/support/TestDb.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "foundation/DbConnection.h"
#include "platform/Environment.h"

namespace qxtest {

bool TestDbAvailable() {
  return !qx::GetEnv("QX_TEST_MYSQL_PORT").empty() && std::getenv("QX_TEST_MYSQL_PASSWORD") != nullptr;
}

std::string TestDbPassword() { return qx::GetEnv("QX_TEST_MYSQL_PASSWORD"); }

std::string UniqueDatabaseName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

void InitRootConnection(qx::CDbConnection& db, const std::string& database) {
  db.Init(qx::kDbTypeMySql, "root", TestDbPassword(), database, 0);
}

ScratchDatabase::ScratchDatabase(const std::string& prefix) : name_(UniqueDatabaseName(prefix)) {
  qx::CDbConnection db;
  InitRootConnection(db);
  ok_ = db.Execute("CREATE DATABASE `" + name_ + "`");
  if (!ok_) error_ = db.LastErrorText();
}

ScratchDatabase::~ScratchDatabase() {
  if (!ok_) return;
  qx::CDbConnection db;
  InitRootConnection(db);
  db.Execute("DROP DATABASE IF EXISTS `" + name_ + "`");
}

}  // namespace qxtest
