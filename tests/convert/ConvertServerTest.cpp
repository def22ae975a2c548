// The converter behind the sync server: a gateway's batches fill aggregation tables, its
// converter folds each finished slice while the session runs, and the stop converts the rest.
#include <gtest/gtest.h>

#include <list>

#include "foundation/DbConnection.h"
#include "foundation/RunFlag.h"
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

}  // namespace
}  // namespace qxtest
