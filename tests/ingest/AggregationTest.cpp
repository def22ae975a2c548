// Aggregation tables: slices, the sums of F, A, U and T as one upsert per record would leave
// them, the tables a new slice creates, the converter's wake-ups and the back-pressure rule.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ingest/Aggregation.h"
#include "tests/ingest/BatchFixture.h"

namespace qxtest {
namespace {

TEST(SliceOfTime, ReadsHourAndMinuteWithinRange) {
  const struct {
    const char* time;
    int slice;
  } cases[] = {
      {"10:04:59", 120}, {"10:05:00", 121}, {"23:59:59", 287}, {"00:00:00", 0},
      {"", 0},                 // no time: slice 0
      {"ab:cd", 0},            // nothing readable counts as 0
      {"7", 84},               // an hour alone
      {"09::30", 114},         // several colons
      {" 9: 30", 114},         // blanks before the numbers, as "%d" reads them
      {"24:00:00", qx::kNoSlice},  // hours and minutes out of range are not aggregated
      {"23:60:00", qx::kNoSlice},
      {"-1:00:00", qx::kNoSlice},
  };
  for (const auto& c : cases) EXPECT_EQ(qx::SliceOfTime(c.time), c.slice) << '"' << c.time << '"';
  // Bounded by the field: a text that fills it has no terminator and the view ends there.
  const char full[12] = {'1', '2', ':', '3', '4', ':', '5', '6', '7', '8', '9', '0'};
  EXPECT_EQ(qx::SliceOfTime(std::string_view(full, sizeof full)), (12 * 60 + 34) / 5);
}

class AggregationTest : public BatchFixture {
 protected:
  /// Sends crafted records of one type as a first batch.
  qx::HandlerResult SendRecords(const std::string& table, const std::vector<qx::LogRecord>& records,
                                uint32_t first = 1) {
    std::string bytes;
    for (const qx::LogRecord& r : records) qx::EncodeRecord(r, bytes);
    return session_->Send(BuildBatchMessage(table, first, static_cast<uint32_t>(records.size()), bytes));
  }
  static qx::LogRecord A(uint32_t id, uint32_t netAction, uint32_t serv, uint32_t index1, const char* time) {
    qx::LogRecord r;
    r.type = 'A';
    r.record_id = id;
    r.dev_id = 5;
    r.user_crc = 100;
    r.group_crc = 200;
    r.host_ip = 300;
    r.serv_crc = serv;
    r.app_crc = 400;
    r.net_action = netAction;
    r.index1 = index1;
    r.index3 = 3;
    r.index4 = 4;
    r.record_time = time;
    r.time_of_day = time;
    return r;
  }
  static qx::LogRecord F(uint32_t id, uint64_t up, uint64_t down, const char* time) {
    qx::LogRecord r;
    r.type = 'F';
    r.record_id = id;
    r.dev_id = 5;
    r.user_crc = 1;
    r.group_crc = 2;
    r.host_ip = 3;
    r.serv_crc = 4;
    r.app_crc = 5;
    r.line_no = 6;
    r.up_stream_flux = up;
    r.down_stream_flux = down;
    r.record_time = time;
    r.time_of_day = time;
    return r;
  }
};

TEST_F(AggregationTest, AccessCountersAndWebRowsFollowTheAction) {
  const uint32_t kWeb = 0xC3993951u;
  const std::vector<qx::LogRecord> records = {
      A(1, 2, 77, 0, "10:05:00"),    // rejected
      A(2, 3, 77, 0, "10:06:00"),    // counted
      A(3, 4, 77, 0, "10:07:00"),    // virus
      A(4, 7, 77, 0, "10:08:00"),    // no counter, the row stays
      A(5, 3, kWeb, 9, "10:05:30"),  // web access: also a U row
      A(6, 2, kWeb, 0, "10:05:40"),  // web service without index1: no U row
  };
  ASSERT_EQ(SendRecords("A20240131", records), kConsumed);
  EXPECT_EQ(AggregationRows(reader_, 'A', 5),
            (std::multiset<std::string>{"121|200|100|300|77|400|0|3|4|1|1|1",
                                        "121|200|100|300|3281598801|400|0|3|4|1|1|0"}));
  EXPECT_EQ(AggregationRows(reader_, 'U', 5), (std::multiset<std::string>{"121|200|100|300|3281598801|400|9|3|1|0|0"}));
  EXPECT_EQ(AggregationRows(reader_, 'U', 5), ExpectedAggregation('U', records));
}

// The first record of a slice creates its table (named after the batch's date and the device)
// and wakes the converter; the next day's batch in the same slice number goes to that day's
// table; a record at hour 24 is stored but not aggregated.
TEST_F(AggregationTest, NewSliceCreatesItsTableAndWakesTheConverter) {
  const std::string key = DeviceKey(1, database_->name());
  auto semaphore = qx::g_DeviceMaps.Semaphore(key);
  ASSERT_TRUE(semaphore);
  ASSERT_EQ(SendRecords("F20240131", {F(1, 10, 20, "10:05:00"), F(2, 1, 2, "10:06:10")}), kConsumed);
  EXPECT_TRUE(Exists("Mem_20240131_121_F_5"));
  EXPECT_TRUE(semaphore->TryWait());
  EXPECT_EQ(qx::g_DeviceMaps.Slice('F', key), 121);
  EXPECT_EQ(AggregationRows(reader_, 'F', 5), (std::multiset<std::string>{"121|2|1|3|4|5|6|11|22|33"}));

  ASSERT_EQ(SendRecords("F20240201", {F(1, 5, 5, "10:07:00"), F(2, 7, 7, "24:00:00")}), kConsumed);
  EXPECT_EQ(Count("F20240201"), 2);
  qx::DbRows rows;
  ASSERT_TRUE(reader_.Query("select total_stream_flux as t from Mem_20240201_121_F_5", rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("t"), "10");
}

// Other types wake the converter when the next chunk starts in an even slice; after the last
// chunk the last record decides, not bytes that follow the counted records.
TEST_F(AggregationTest, LastRecordOfOtherTypesDecidesTheWakeUp) {
  const std::string key = DeviceKey(1, database_->name());
  auto semaphore = qx::g_DeviceMaps.Semaphore(key);
  ASSERT_TRUE(semaphore);
  Exec("create table mem_wake(a int)");
  auto s = [](uint32_t id, const char* time) {
    qx::LogRecord r;
    r.type = 'S';
    r.record_id = id;
    r.dev_id = 5;
    r.record_time = time;
    r.time_of_day = time;
    return r;
  };
  std::string bytes;
  qx::EncodeRecord(s(1, "10:00:00"), bytes);  // slice 120: even
  qx::EncodeRecord(s(2, "10:05:00"), bytes);  // slice 121, beyond the count
  ASSERT_EQ(session_->Send(BuildBatchMessage("S20240131", 1, 1, bytes)), kConsumed);
  EXPECT_EQ(Count("S20240131"), 1);
  EXPECT_TRUE(semaphore->TryWait());
}

// Records of one group in one chunk and across chunks and batches add up to one row.
TEST_F(AggregationTest, SumsMatchOneUpsertPerRecord) {
  for (const char* table : {"F20240131", "T20240131", "A20240131"}) {
    SCOPED_TRACE(table);
    const std::string records = GeneratedRecords(table, 1, 6000, 43000, 3);
    ASSERT_EQ(session_->Send(BuildBatchMessage(table, 1, 4000, records.substr(0, 4000 * qx::RecordFixedBytes(table[0])))), kConsumed);
    ASSERT_EQ(session_->Send(BuildBatchMessage(table, 4001, 2000, records.substr(4000 * qx::RecordFixedBytes(table[0])), true)), kConsumed);
    const auto decoded = DecodeAll(table[0], records);
    EXPECT_EQ(AggregationRows(reader_, table[0], 3), ExpectedAggregation(table[0], decoded));
  }
}

// A gateway that outruns the converter is held back while its own device has 100 or more
// aggregation tables; the converter is woken between the checks. The tables of the account's
// other devices hold nobody back: device 15 ends in the same digit as 5, device 50 begins
// with it, and each has 100 tables.
TEST_F(AggregationTest, BackPressureWaitsForTheConverterOfItsOwnDevice) {
  const std::string key = DeviceKey(1, database_->name());
  qx::g_DeviceMaps.SetDeviceId(key, 5);
  auto semaphore = qx::g_DeviceMaps.Semaphore(key);
  auto table = [](int slice, uint32_t device) { return qx::AggregationTableName("20240131", slice, 'F', device); };
  for (int i = 0; i < 99; ++i) Exec("create table " + table(i, 5) + "(a int)");
  for (uint32_t other : {15u, 50u})
    for (int i = 0; i < 100; ++i) Exec("create table " + table(i, other) + "(a int)");
  qx::ApplyBackPressure(*session_);
  EXPECT_FALSE(semaphore->TryWait()) << "below the mark nobody is woken, whatever the other devices have";
  EXPECT_EQ(qx::CountDeviceAggregationTables(*session_), 99);

  Exec("create table " + table(99, 5) + "(a int)");
  Exec("create table " + table(100, 5) + "(a int)");
  std::atomic<int> wakes{0};
  std::thread converter([&] {
    qx::CDbConnection db;
    db.Init(qx::kDbTypeMySql, "root", TestDbPassword(), database_->name());
    for (int dropped = 100; dropped >= 99 && semaphore->WaitFor(5000); --dropped) {
      ++wakes;
      db.Execute("drop table " + table(dropped, 5));
    }
  });
  qx::ApplyBackPressure(*session_);
  converter.join();
  EXPECT_GE(wakes.load(), 2);
  EXPECT_EQ(qx::CountDeviceAggregationTables(*session_), 99);
  EXPECT_EQ(qx::CountAggregationTables(*session_), 299);
}

TEST_F(AggregationTest, CreateRefusesBadSliceOrKind) {
  EXPECT_EQ(qx::CreateAggregationTable(*session_, "20240131", 'F', 288), qx::kAggregationBadArgument);
  EXPECT_EQ(qx::CreateAggregationTable(*session_, "20240131", 'Q', 1), qx::kAggregationBadArgument);
  EXPECT_EQ(qx::CreateAggregationTable(*session_, "20240131", 'T', 287), 0);
  EXPECT_EQ(qx::HasAggregationTables(*session_), 1);
  EXPECT_EQ(qx::CountAggregationTables(*session_), 1);
}

}  // namespace
}  // namespace qxtest
