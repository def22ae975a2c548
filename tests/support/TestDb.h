// Access to the MariaDB server that scripts/test starts for the suite.
// scripts/test exports QX_TEST_MYSQL_PORT (the server's port), QX_TEST_MYSQL_PASSWORD
// (root's password on TCP) and QX_TEST_MYSQL_HOME (the product root of that server).
#pragma once

#include <string>

#include "devsupport/PrivateDb.h"

namespace qx {
class CDbConnection;
}

namespace qxtest {

/// True when the suite's database server is configured (the variables above are set).
bool TestDbAvailable();
/// Root's password on the test server.
std::string TestDbPassword();
/// Skips the current test (GTEST_SKIP) unless the server is available; use at the top of
/// each database test: `QX_REQUIRE_DB();`
#define QX_REQUIRE_DB()                                                        \
  do {                                                                         \
    if (!::qxtest::TestDbAvailable())                                          \
      GTEST_SKIP() << "no test database (run through scripts/test)";           \
  } while (0)

/// A database name unique to this process and call, for a test's own database.
std::string UniqueDatabaseName(const std::string& prefix);

/// Inits `db` as root with the test password ("" connects without a default database).
void InitRootConnection(qx::CDbConnection& db, const std::string& database = std::string());

/// A database of its own for one test, named by UniqueDatabaseName: created when constructed
/// (check ok()), dropped with everything in it when destroyed. Needs the test server.
class ScratchDatabase : public qxdev::CPrivateDatabase {
 public:
  explicit ScratchDatabase(const std::string& prefix = "qxt");
};

}  // namespace qxtest
