// Access to the suite's MariaDB server.
#include "tests/support/TestDb.h"

#include <unistd.h>

#include <atomic>

namespace qxtest {

// Passes the suite's database calls on to the qxdev helpers and adds unique names for scratch
// databases.
bool TestDbAvailable() { return qxdev::PrivateDbAvailable(); }

std::string TestDbPassword() { return qxdev::PrivateDbPassword(); }

std::string UniqueDatabaseName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The process id separates parallel test programs, the atomic counter separates calls:
  // qxt_4711_0, then qxt_4711_1.
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

void InitRootConnection(qx::CDbConnection& db, const std::string& database) {
  qxdev::InitPrivateRootConnection(db, database);
}

ScratchDatabase::ScratchDatabase(const std::string& prefix) : CPrivateDatabase(UniqueDatabaseName(prefix)) {}

}  // namespace qxtest
