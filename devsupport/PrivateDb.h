// The private MariaDB server of a test or benchmark run, as scripts/test and scripts/bench
// start it and export it: QX_TEST_MYSQL_PORT (its port) and QX_TEST_MYSQL_PASSWORD (root's
// password on TCP). Shared by the test suite and the benchmarks; links no test framework.
#pragma once

#include <string>

namespace qx {
class CDbConnection;
}

namespace qxdev {

/// True when the run's server is named (both variables above are set).
bool PrivateDbAvailable();
/// Root's password on that server.
std::string PrivateDbPassword();
/// Inits `db` as root with that password ("" connects without a default database).
void InitPrivateRootConnection(qx::CDbConnection& db, const std::string& database = std::string());

/// A database of its own named `name`: created when constructed (check ok()), dropped with
/// everything in it when destroyed.
class CPrivateDatabase {
 public:
  explicit CPrivateDatabase(std::string name);
  ~CPrivateDatabase();

  CPrivateDatabase(const CPrivateDatabase&) = delete;
  CPrivateDatabase& operator=(const CPrivateDatabase&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  /// The error text of the failed CREATE DATABASE, when !ok().
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace qxdev
