// The converter behind the sync server: a gateway's batches fill aggregation tables, its
// converter folds each finished slice while the session runs, and the stop converts the rest.
#include <gtest/gtest.h>

#include <list>

#include "foundation/DbConnection.h"
#include "foundation/RunFlag.h"
#include "platform/Clock.h"
#include "tests/convert/ConvertTestSupport.h"
#include "tests/syncserver/SyncTestSupport.h"

namespace qxtest {
namespace {

class ConvertServerTest : public SyncServerFixture {};

TEST_F(ConvertServerTest, SessionSlicesAreConvertedAndTheStopConvertsTheRest) {
  AddAccount("gw1", "pw1", database());
  converterThreads_ = true;
  StartServer();
  ASSERT_EQ(0, server_->ConverterCount());
  auto gate = LoggedIn("gw1", "pw1", 1);
  constexpr uint32_t kDevice = 9;
  // Slices 119, 120 and part of 121, in two batches as a gateway sends them.
  const std::string table = "F20240131";
  const std::string bytes = SlowRecords(table, 1, 700, 119 * 300, kDevice);
  const size_t half = qx::RecordFixedBytes('F') * 350;
  for (uint32_t first : {1u, 351u}) {
    const std::string part = bytes.substr(first == 1 ? 0 : half, half);
    auto batch = qxgate::BuildLogBatch(table, first, 350, reinterpret_cast<const unsigned char*>(part.data()),
                                       part.size(), first == 351, qxgate::TransportCipher());
    ASSERT_TRUE(gate->Send(batch.data(), batch.size()));
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->ConverterCount() == 1; }));
  const auto records = DecodeAll('F', bytes);

  qx::CDbConnection db;
  InitRootConnection(db, database());
  ASSERT_TRUE(db.Connect());
  auto exists = [&](int slice) { return db.TableExists(qx::ExactLikePattern(qx::AggregationTableName("20240131", slice, 'F', kDevice))); };
  EXPECT_TRUE(WaitUntil([&] { return exists(121) && !exists(119) && !exists(120); }, 20000))
      << "finished slices converted while the session runs";
  EXPECT_EQ(StatisticsRows(db, 'F', "20240131", kDevice), ExpectedAggregation('F', InSlices(records, 119, 120)));

  StopServer();
  EXPECT_FALSE(exists(121)) << "the stop converts what is left";
  EXPECT_EQ(StatisticsRows(db, 'F', "20240131", kDevice), ExpectedAggregation('F', records));
  EXPECT_TRUE(LogHas("Convert All Mem table end", database()));
}

// Forty gateways have each left the table of the slice they were filling. The stop wakes every
// converter at once and waits for all of them, with the product's finish checks (500 ms): it
// ends in a few seconds (not 40 x 500 ms one after another) with every table converted.
TEST_F(ConvertServerTest, StopOfManyGatewaysConvertsAllAtOnce) {
  constexpr int kGateways = 40;
  constexpr uint32_t kRecords = 5;
  AddAccount("gw1", "pw1", database());
  qx::SyncServerOptions options;
  options.syncPort = 0;
  options.controlPort = 0;
  options.timings.listenerPollMs = 10;
  options.timings.workerPollMs = 10;
  server_ = std::make_unique<qx::CSyncServer>(options);
  server_->SetDbUser("root", TestDbPassword());
  ASSERT_EQ(1, server_->Start());
  ASSERT_TRUE(WaitUntil([this] { return server_->Ready(); }));

  const std::string table = "F20240131";
  std::map<uint32_t, std::vector<qx::LogRecord>> records;
  std::list<std::string> kept;
  for (int g = 1; g <= kGateways; ++g) {
    const uint32_t device = static_cast<uint32_t>(g);
    const std::string& bytes = kept.emplace_back(SlowRecords(table, 1, kRecords, 121 * 300, device));
    auto batch = qxgate::BuildLogBatch(table, 1, kRecords, reinterpret_cast<const unsigned char*>(bytes.data()),
                                       bytes.size(), false, qxgate::TransportCipher());
    auto gate = LoggedIn("gw1", "pw1", static_cast<unsigned char>(g));
    ASSERT_TRUE(gate->Send(batch.data(), batch.size()));
    ASSERT_TRUE(gate->Finish(10000)) << "gateway " << g;
    records[device] = DecodeAll('F', bytes);
  }
  EXPECT_EQ(server_->ConverterCount(), kGateways);

  const uint64_t start = qx::MonotonicMs();
  StopServer();
  EXPECT_LT(qx::MonotonicMs() - start, 10000u) << "the stop of " << kGateways << " converters";
  EXPECT_EQ(LogCount("Convert All Mem table end"), kGateways);
  qx::CDbConnection db;
  InitRootConnection(db, database());
  ASSERT_TRUE(db.Connect());
  for (const auto& [device, r] : records) {
    EXPECT_FALSE(db.TableExists(qx::ExactLikePattern(qx::AggregationTableName("20240131", 121, 'F', device))));
    EXPECT_EQ(StatisticsRows(db, 'F', "20240131", device), ExpectedAggregation('F', r)) << "device " << device;
  }
}

}  // namespace
}  // namespace qxtest
