// Many gateways at once against the real service: 500 gateways (2,000 with --long) log in
// together on one account, and more gateways come than the database server allows
// connections. The service stays up throughout and every record ends up stored once, summed
// and converted. The embedded server keeps the max_connections its my.ini is laid out with,
// except where a case lowers it.
//
// CI runs 500 gateways with 20 records each (about a minute and a half on two cores); --long
// runs 2,000 gateways with 200 records each, and the second case uses 200 gateways instead of
// 100. This process holds a socket per gateway: its open-file limit is raised to the hard limit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "tests/system/SystemFixture.h"

namespace qxsys {
namespace {

constexpr uint32_t kStreamLimitMs = 240000;

class LoadTest : public SystemFixture {
 protected:
  // Each test lays out its home itself (Begin), so that it can lower the server's limit first.
  void SetUp() override { qx::RaiseOpenFileLimit(); }

  /// The home, its account and the running service; with `maxConnections`, the embedded
  /// server allows only that many connections (my.ini, then a restart of the server).
  void Begin(int maxConnections = 0) {
    home_ = std::make_unique<SystemHome>();
    ASSERT_TRUE(home_->ok()) << home_->error();
    if (maxConnections > 0) {
      const std::string myIni = home_->root() + "MYSQL/MySQL Server 5.0/my.ini";
      std::string ini;
      ASSERT_TRUE(qx::ReadWholeFile(myIni, &ini));
      const size_t at = ini.find("max_connections = ");
      ASSERT_NE(at, std::string::npos);
      ini.replace(at, ini.find('\n', at) - at, "max_connections = " + std::to_string(maxConnections));
      ASSERT_TRUE(qx::WriteWholeFile(myIni, ini));
      ASSERT_TRUE(home_->StopDatabase());
      ASSERT_TRUE(home_->StartDatabase());
    }
    ASSERT_TRUE(home_->AddAccount(kAccount, kPassword, kDatabase));
    servicePid_ = home_->StartService();
    ASSERT_GT(servicePid_, 0);
    ASSERT_TRUE(home_->WaitServing(kServeLimitMs)) << home_->Diagnostics();
  }

  /// `count` gateways of the account with `records` F records each, in batches of
  /// `batchRecords` `pauseMs` apart; the records span the end of slice 121 and the start of
  /// 122, so that a slice is converted while the sessions run and one by the stop.
  std::vector<GatewayPlan> Gateways(int count, uint32_t records, uint32_t batchRecords, uint32_t pauseMs = 0) const {
    std::vector<GatewayPlan> plans;
    for (int i = 0; i < count; ++i) {
      GatewayPlan p;
      p.account = kAccount;
      p.password = kPassword;
      p.mac[4] = static_cast<unsigned char>((i + 1) >> 8);
      p.mac[5] = static_cast<unsigned char>(i + 1);
      p.devId = static_cast<uint32_t>(i + 1);
      p.total = records;
      p.batchRecords = batchRecords;
      p.pauseMs = pauseMs;
      p.startSecond = 122 * 300 - records / 4;
      p.perSecond = 1;
      plans.push_back(p);
    }
    return plans;
  }

  /// Runs every gateway at once until each has stored everything, and checks that the
  /// service ran all along.
  void RunAllAtOnce(const std::vector<GatewayPlan>& plans) {
    std::vector<std::unique_ptr<CSimGateway>> gateways;
    std::vector<CSimGateway*> all;
    for (const GatewayPlan& p : plans) {
      gateways.push_back(std::make_unique<CSimGateway>(p, home_->syncPort()));
      all.push_back(gateways.back().get());
    }
    RunAll(all, kStreamLimitMs);
    int unfinished = 0;
    for (const auto& g : gateways) {
      if (g->lastPosition() > g->plan().total) continue;
      if (++unfinished <= 5) ADD_FAILURE() << "device " << g->plan().devId << ": " << g->lastError();
    }
    ASSERT_EQ(unfinished, 0) << home_->Diagnostics();
    ASSERT_EQ(home_->ServicePid(), servicePid_) << "the service stayed up\n" << home_->Diagnostics();
  }

  /// Error records holding `text` (with tag `tag` when given).
  int ErrorRecords(const std::string& text, const std::string& tag = std::string()) const {
    int n = 0;
    for (const qxtest::LogLine& l : home_->Log())
      n += l.level == 3 && l.text.find(text) != std::string::npos && (tag.empty() || l.tag == tag) ? 1 : 0;
    return n;
  }

  pid_t servicePid_ = 0;
};

TEST_F(LoadTest, ManyGatewaysLogInAtOnceOnOneAccount) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  const uint32_t records = Scaled(20, 200);
  const std::vector<GatewayPlan> plans = Gateways(static_cast<int>(Scaled(500, 2000)), records, records);
  ASSERT_NO_FATAL_FAILURE(RunAllAtOnce(plans));
  EXPECT_EQ(ErrorRecords("failed!"), 0) << "no connection was refused\n" << home_->Diagnostics();
  FinishAndCheck(plans);
}

// 100 gateways, 60 connections, sessions of a few seconds each: the gateways that find no
// connection are turned away with the server's reason in the log and come back; as sessions
// end, every gateway gets in and stores all.
TEST_F(LoadTest, MoreGatewaysThanConnectionsAreServedAsConnectionsFreeUp) {
  ASSERT_NO_FATAL_FAILURE(Begin(60));
  {
    qx::CDbConnection db;
    ASSERT_TRUE(ConnectTo(db, "mysql"));
    qx::DbRows rows;
    ASSERT_TRUE(db.Query("select @@max_connections as n", rows) && !rows.empty());
    ASSERT_EQ(rows[0]["n"], "60");
  }
  const uint32_t records = Scaled(20, 200);
  const std::vector<GatewayPlan> plans =
      Gateways(static_cast<int>(Scaled(100, 200)), records, records / 4, Scaled(1000, 200));
  ASSERT_NO_FATAL_FAILURE(RunAllAtOnce(plans));
  // The hand-over's record of a refused session carries the account database as its tag.
  EXPECT_GT(ErrorRecords("Too many connections", kDatabase), 0) << "the refusals say why\n" << home_->Diagnostics();
  FinishAndCheck(plans);
}

}  // namespace
}  // namespace qxsys
