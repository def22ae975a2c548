// The data path of the real programs under faults: gateways stream records while the database
// server or the service itself is killed, and resume from their login positions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "tests/system/SystemFixture.h"

namespace qxsys {
namespace {

constexpr uint32_t kStreamLimitMs = 240000;

class DataPathTest : public SystemFixture {
 protected:
  // Streams of `total` F records from four gateways, slow enough that a fault lands inside.
  std::vector<GatewayPlan> FourStreams(uint32_t total) const {
    std::vector<GatewayPlan> plans = Plans(4, "F20240131", total);
    for (GatewayPlan& p : plans) p.pauseMs = 50;
    return plans;
  }
  static std::vector<std::unique_ptr<CSimGateway>> Gateways(const std::vector<GatewayPlan>& plans, int port) {
    std::vector<std::unique_ptr<CSimGateway>> out;
    for (const GatewayPlan& p : plans) out.push_back(std::make_unique<CSimGateway>(p, port));
    return out;
  }
  static void StartAll(std::vector<std::unique_ptr<CSimGateway>>& gateways) {
    for (auto& g : gateways) g->Start(kStreamLimitMs);
  }
  void JoinAll(std::vector<std::unique_ptr<CSimGateway>>& gateways) const {
    for (auto& g : gateways)
      EXPECT_TRUE(g->Join()) << "device " << g->plan().devId << ": " << g->lastError() << "\n" << home_->Diagnostics();
  }
  static int Resumes(const std::vector<std::unique_ptr<CSimGateway>>& gateways) {
    int n = 0;
    for (const auto& g : gateways) n += g->resumes();
    return n;
  }
  /// Four gateways stream while the process that `pid` names is killed `kills` times, each
  /// after another third of the records is stored; `startedAgain` checks that it runs again.
  /// Every gateway resumes and everything is stored once.
  void StreamThroughKills(int kills, const std::function<pid_t()>& pid, const std::function<void()>& kill,
                          const std::function<void(pid_t killed)>& startedAgain) {
    const uint32_t total = Scaled(6000, 40000);
    const std::vector<GatewayPlan> plans = FourStreams(total);
    auto gateways = Gateways(plans, home_->syncPort());
    StartAll(gateways);
    // Each kill may land in a statement, in a COMMIT or between them: more kills, more chances.
    for (long long part = 1; part <= kills; ++part) {
      SCOPED_TRACE("kill " + std::to_string(part));
      ASSERT_TRUE(WaitStored("F20240131", total * 4 * part / 3)) << home_->Diagnostics();
      const pid_t killed = pid();
      ASSERT_GT(killed, 0);
      kill();
      startedAgain(killed);
    }
    JoinAll(gateways);
    EXPECT_GT(Resumes(gateways), 0) << "the kills did not land inside the stream";
    FinishAndCheck(plans);
  }
};

TEST_F(DataPathTest, GatewaysOfThreeAggregatedKindsAreStoredAndSummedExactly) {
  const uint32_t total = Scaled(3000, 30000);
  std::vector<GatewayPlan> plans = Plans(4, "F20240131", total);
  plans[2].table = "A20240131";
  plans[3].table = "T20240131";
  plans[1].compress = true;
  auto gateways = Gateways(plans, home_->syncPort());
  StartAll(gateways);
  JoinAll(gateways);
  FinishAndCheck(plans);
}

TEST_F(DataPathTest, DatabaseKilledTwiceMidStreamIsStartedAgainAndTheGatewaysResume) {
  // Only the supervision loop starts it again: from the pid file of its own home it sees its
  // server gone, whatever other database servers run on the machine.
  StreamThroughKills(
      2, [&] { return home_->DatabasePid(); }, [&] { home_->KillDatabase(); },
      [&](pid_t killed) {
        EXPECT_TRUE(qxtest::WaitUntil([&] { return home_->DatabasePid() > 0; }, 120000)) << home_->Diagnostics();
        EXPECT_NE(home_->DatabasePid(), killed);
      });
}

TEST_F(DataPathTest, ServiceKilledMidStreamIsStartedAgainByItsWatchdogAndTheGatewaysResume) {
  StreamThroughKills(
      1, [&] { return home_->ServicePid(); }, [&] { home_->KillService(); },
      [&](pid_t killed) {
        EXPECT_TRUE(qxtest::WaitUntil(
            [&] {
              const pid_t now = home_->ServicePid();
              return now > 0 && now != killed;
            },
            60000))
            << home_->Diagnostics();
      });
}

}  // namespace
}  // namespace qxsys
