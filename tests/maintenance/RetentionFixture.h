// A home with account databases on the real server, a fixed clock, and verbs to lay out the
// tables, registers and attachment folders that the retention and size passes work on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/DbConnection.h"
#include "maintenance/MaintenanceSettings.h"
#include "tests/maintenance/MaintenanceHome.h"
#include "tests/support/TestDb.h"
#include "tests/syncserver/SyncTestSupport.h"

namespace qxtest {

class RetentionFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Adds an account whose database is a new scratch database with the two registers and
  /// an operation log; returns the database's index. The account file is rewritten.
  size_t AddAccount(const std::string& accountName);
  const std::string& Db(size_t index) const { return databases_[index]->name(); }

  /// Runs a statement in account database `index`; fails the test when it fails.
  void Exec(size_t index, const std::string& sql);
  /// Creates the (empty) tables in account database `index`.
  void CreateTables(size_t index, const std::vector<std::string>& names);
  /// The table names of account database `index`, lower case.
  std::set<std::string> Tables(size_t index);
  /// A value of the first row of a query, "" without one.
  std::string Value(size_t index, const std::string& query, const std::string& column);
  /// An attachment register row.
  void AttachRow(size_t index, const std::string& registerName, long long fileSize, int fileDel);
  /// Writes a file of `bytes` bytes into the attachment folder <kind>/<date>/ of database `index`.
  void AttachFile(size_t index, const std::string& kindAndDate, const std::string& name, size_t bytes);
  std::string AttachDir(size_t index, const std::string& kindAndDate) const;

  /// Local noon of the date; the clock stands there until the fixture ends.
  static void SetToday(int year, int month, int day);

  bool Logged(const std::string& text, const std::string& tag = std::string()) const;

  MaintenanceHome home_;
  qx::ControllerMaintenance controller_;
  std::vector<std::unique_ptr<ScratchDatabase>> databases_;
  std::vector<std::string> accountNames_;
  qx::CDbConnection admin_;
};

}  // namespace qxtest
