// The fixture of the system tests: a runtime home with one account, its service started and
// serving, gateway plans and a view of how far the stream has been stored.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/DbConnection.h"
#include "tests/system/SimGateway.h"
#include "tests/system/StoreChecks.h"
#include "tests/system/SystemHome.h"

namespace qxsys {

class SystemFixture : public ::testing::Test {
 protected:
  static constexpr const char* kAccount = "sysacct";
  static constexpr const char* kPassword = "syspw";
  static constexpr const char* kDatabase = "qx_sys";
  static constexpr uint32_t kServeLimitMs = 60000;

  void SetUp() override {
    home_ = std::make_unique<SystemHome>();
    ASSERT_TRUE(home_->ok()) << home_->error();
    ASSERT_TRUE(home_->AddAccount(kAccount, kPassword, kDatabase));
    ASSERT_GT(home_->StartService(), 0);
    ASSERT_TRUE(home_->WaitServing(kServeLimitMs)) << home_->Diagnostics();
  }
  void TearDown() override { home_.reset(); }

  /// `count` gateways of the account (MACs 02:00:00:00:00:01 ..., device ids 1 ...), each
  /// with `total` records of `table`.
  std::vector<GatewayPlan> Plans(int count, const std::string& table, uint32_t total) const {
    std::vector<GatewayPlan> plans;
    for (int i = 0; i < count; ++i) {
      GatewayPlan p;
      p.account = kAccount;
      p.password = kPassword;
      SetMacLast(p, static_cast<unsigned char>(i + 1));
      p.devId = static_cast<uint32_t>(i + 1);
      p.table = table;
      p.total = total;
      plans.push_back(p);
    }
    return plans;
  }

  /// Rows of `table` now (all devices); -1 while the database cannot be asked.
  long long StoredNow(const std::string& table) const {
    qx::CDbConnection db;
    if (!ConnectTo(db, kDatabase)) return -1;
    qx::DbRows rows;
    if (!db.Query("select count(*) as n from " + table, rows) || rows.empty()) return -1;
    return std::atoll(rows[0]["n"].c_str());
  }
  /// Waits until `table` holds at least `rows` rows.
  bool WaitStored(const std::string& table, long long rows, uint32_t limitMs = 120000) const {
    return qxtest::WaitUntil([&] { return StoredNow(table) >= rows; }, limitMs);
  }

  void FinishAndCheck(const std::vector<GatewayPlan>& plans, bool sums = true) {
    qxsys::FinishAndCheck(*home_, kAccount, kPassword, kDatabase, plans, sums);
  }

  std::unique_ptr<SystemHome> home_;
};

}  // namespace qxsys
