// The statistics converter on a real account database: which aggregation table is chosen and
// when, the statistics rows it leaves, the rebuild after a lost connection, repeated failures,
// the final pass, and a conversion that counts every record exactly once even when its drop
// fails or ingestion writes into the table meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <thread>
#include <utility>

#include "convert/MidTableConvert.h"
#include "foundation/Console.h"
#include "foundation/Messages.h"
#include "foundation/RealTimeLog.h"
#include "foundation/RunFlag.h"
#include "platform/Clock.h"
#include "tests/convert/ConvertTestSupport.h"
#include "tests/syncserver/SyncTestSupport.h"

namespace qxtest {
namespace {

constexpr uint32_t kDevice = 3;
constexpr const char* kDay = "20240131";
constexpr const char* kNextDay = "20240201";
constexpr uint32_t kSlice119 = 119 * 300;  // 09:55:00, the first second of slice 119

TEST(FormatStatement, TemplatesAreCheckedAgainstTheirArguments) {
  const std::vector<qx::StatementArg> args = {std::string("20240131"), 7LL, 5LL};
  const struct {
    const char* templ;
    bool ok;
    const char* out;
  } cases[] = {
      {"Mem_%s_%03d_F_%u", true, "Mem_20240131_007_F_5"},
      {"%3$u:%1$s:%2$03d:%2$d", true, "5:20240131:007:7"},   // positions, one used twice
      {"100%% of %s", true, "100% of 20240131"},
      {"[%2$-4d][%2$4d][%1$.4s]", false, ""},                 // no precision
      {"[%2$-4d][%2$4d]", true, "[7   ][   7]"},
      {"%d", false, ""},                                      // a number where a text is given
      {"%s %s", false, ""},                                   // a text where a number is given
      {"%s %d %u %u", false, ""},                             // more conversions than arguments
      {"%1$s %d", false, ""},                                 // positions and plain ones mixed
      {"%4$u", false, ""},                                    // no such argument
      {"%n%s", false, ""},                                    // conversions printf would do are refused
      {"%x", false, ""},
      {"tail %", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(qx::FormatStatement(c.templ, args, &out), c.ok) << c.templ;
    EXPECT_EQ(out, c.out) << c.templ;
  }
  std::string out;
  EXPECT_FALSE(qx::FormatStatement(std::string(40, 'x') + "%s", args, &out, 48)) << "longer than the buffer";
}

TEST(MemTableName, OnlyTheExactShapeIsAccepted) {
  qx::MemTableName n;
  ASSERT_TRUE(qx::ParseMemTableName("mem_20240131_121_u_4294967295", &n));
  EXPECT_EQ(n.date, "20240131");
  EXPECT_EQ(n.slice, 121);
  EXPECT_EQ(n.kind, 'U');
  EXPECT_EQ(n.device, 4294967295u);
  for (const char* bad : {"Mem_20240131_121_F_", "Mem_2024013_121_F_5", "Mem_20240131_12_F_5", "Mem_20240131_121_Q_5",
                          "Mem_20240131_121_F_4294967296", "Mem_20240131_121_F_5;drop", "Mem_20240131_121_F_5 ",
                          "Mem_20240131x121_F_5", "mem_bp_5", "Xem_20240131_121_F_5"})
    EXPECT_FALSE(qx::ParseMemTableName(bad, nullptr)) << bad;
  EXPECT_TRUE(qx::IsStatisticsPrefix("midfslic"));
  EXPECT_FALSE(qx::IsStatisticsPrefix("midf`lic"));
  EXPECT_FALSE(qx::IsStatisticsPrefix("maxfslic"));
  EXPECT_FALSE(qx::IsStatisticsPrefix("midfsli"));
}

class ConvertTest : public BatchFixture {
 protected:
  void SetUp() override {
    BatchFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key_ = DeviceKey(1, database_->name());
    qx::SetTemplateRetryForTest(2, 10);
    converter_ = NewConverter();
  }
  void TearDown() override {
    converter_.reset();
    qx::SetTemplateRetryForTest(qx::kTemplateOpenAttempts, qx::kTemplateRetryMs);
    qx::CMidTableConvert::SetDropLockWaitForTest(10);
    qx::CMidTableConvert::SetLockWaitForTest(-1);
    qx::SetConsoleOutput(false);
    BatchFixture::TearDown();
  }
  std::unique_ptr<qx::CMidTableConvert> NewConverter() {
    return std::make_unique<qx::CMidTableConvert>("root", TestDbPassword(), database_->name(), key_);
  }

  /// Sends `count` records of `table` (one per second from `startSecond`), positions from
  /// `first`; returns the records.
  /// `session` and `device`: another gateway's.
  std::vector<qx::LogRecord> Ingest(const std::string& table, uint32_t first, uint32_t count, uint32_t startSecond,
                                    CBatchSession* session = nullptr, uint32_t device = kDevice) {
    // The decoded records point into their bytes, which therefore live as long as the test.
    const std::string& bytes = kept_.emplace_back(SlowRecords(table, first, count, startSecond, device));
    EXPECT_EQ((session ? session : session_.get())->Send(BuildBatchMessage(table, first, count, bytes)), kConsumed)
        << table;
    return DecodeAll(table[0], bytes);
  }
  std::string Mem(const char* date, int slice, char kind) { return qx::AggregationTableName(date, slice, kind, kDevice); }
  std::multiset<std::string> Stats(char kind, const char* date = kDay) {
    return StatisticsRows(reader_, kind, date, kDevice);
  }
  /// Passes until one changes nothing (what the thread does between wake-ups).
  void Settle() {
    for (int i = 0; i < 20 && converter_->RunPass(); ++i) {
    }
  }
  /// Replaces the first text in the program's xml/aclog.xml that begins with `begin` and ends
  /// with `end` (inclusive).
  void ReplaceInTemplates(const std::string& begin, const std::string& end, const std::string& with) {
    std::string aclog = home_.readFile("xml/aclog.xml");
    const size_t from = aclog.find(begin);
    ASSERT_NE(from, std::string::npos) << begin;
    const size_t to = aclog.find(end, from);
    ASSERT_NE(to, std::string::npos) << end;
    aclog.replace(from, to + end.size() - from, with);
    home_.writeFile("xml/aclog.xml", aclog);
  }
  /// The first column "n" of `sql`, 0 without a row.
  long long Number(const std::string& sql) {
    qx::DbRows rows;
    return reader_.Query(sql, rows) && !rows.empty() ? std::atoll(rows[0]["n"].c_str()) : 0LL;
  }
  /// The up-stream flux of device 3's F records of `slice` as stored in the day table, and as
  /// summed in its aggregation table and the per-slice statistics table together.
  std::pair<long long, long long> StoredAndSummed(int slice) {
    const int hour = slice / 12, minute = slice % 12 * 5;
    char range[64];
    std::snprintf(range, sizeof range, "'%02d:%02d:00' and '%02d:%02d:59'", hour, minute, hour, minute + 4);
    const long long stored =
        Number("select sum(up_stream_flux) as n from F20240131 where dev_id = 3 and record_time between " +
               std::string(range));
    const std::string mem = Mem(kDay, slice, 'F');
    const long long summed =
        (Exists(mem) ? Number("select coalesce(sum(up_stream_flux),0) as n from " + mem) : 0LL) +
        Number("select coalesce(sum(up_stream_flux),0) as n from midfslic" + std::string(kDay) +
               " where dev_id = 3 and slice = " + std::to_string(slice));
    return {stored, summed};
  }
  /// Every rebuild of F pauses two seconds before its statement.
  void PausedRebuilds() {
    ReplaceInTemplates("<F><Cnt>1</Cnt><R1><RSQL>", "<RSQL>",
                       "<F><Cnt>2</Cnt><R1><RSQL>do sleep(2)</RSQL></R1><R2><RSQL>");
    ReplaceInTemplates("</RSQL></R1></F>", "</F>", "</RSQL></R2></F>");
  }
  bool LogHasText(const std::string& text, int level = 0, const std::string& tag = std::string()) const {
    for (const LogLine& l : ReadDailyLog(home_))
      if (l.text.find(text) != std::string::npos && (level == 0 || l.level == level) && (tag.empty() || l.tag == tag))
        return true;
    return false;
  }

  std::string key_;
  std::unique_ptr<qx::CMidTableConvert> converter_;
  std::list<std::string> kept_;
};

// Ingestion fills slice 121: the empty table of 118 is dropped, 119 and 120 are converted into
// the statistics tables of every kind exactly as aggregated, 121 stays.
TEST_F(ConvertTest, FinishedSlicesOfEveryKindConvertAndTheFilledOneStays) {
  std::map<char, std::vector<qx::LogRecord>> records;
  for (const char* table : {"F20240131", "A20240131", "T20240131"})
    records[table[0]] = Ingest(table, 1, 700, kSlice119);  // slices 119, 120 and 100 s of 121
  records['U'] = records['A'];
  ASSERT_EQ(0, qx::CreateAggregationTable(*session_, kDay, 'F', 118));
  ASSERT_EQ(qx::g_DeviceMaps.Slice('F', key_), 121);
  ASSERT_EQ(0, converter_->Initialize());
  Settle();

  EXPECT_FALSE(Exists(Mem(kDay, 118, 'F')));
  for (char kind : {'F', 'A', 'U', 'T'}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(Exists(Mem(kDay, 119, kind)));
    EXPECT_FALSE(Exists(Mem(kDay, 120, kind)));
    EXPECT_TRUE(Exists(Mem(kDay, 121, kind)));
    const auto expected = ExpectedAggregation(kind, InSlices(records[kind], 119, 120));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Stats(kind), expected);
    EXPECT_EQ(Count("LogMid20240131", std::string("TableName = '") + kind + "_3' and Time = 120"), 1);
  }
  // The hourly table holds the same traffic.
  qx::DbRows sums;
  ASSERT_TRUE(reader_.Query("select (select sum(total_stream_flux) from midfhour20240131) as h,"
                            "(select sum(total_stream_flux) from midfslic20240131) as s",
                            sums));
  EXPECT_EQ(sums[0]["h"], sums[0]["s"]);
}

// A gateway that logged out (no slice) leaves 121: a lone table stays for good; with a second
// table of its kind it stays for seven checks and is converted at the eighth; a later day
// makes the rest of the earlier day finished at once.
TEST_F(ConvertTest, TableOfALoggedOutGatewayWaitsForStallChecksOrTheNextDay) {
  const auto records = Ingest("F20240131", 1, 300, 121 * 300);
  qx::g_DeviceMaps.ResetSlices(key_);
  ASSERT_EQ(0, converter_->Initialize());
  for (int i = 0; i < 10; ++i) converter_->RunPass();
  EXPECT_TRUE(Exists(Mem(kDay, 121, 'F'))) << "a lone table of the day";

  const auto later = Ingest("F20240131", 301, 300, 122 * 300);
  qx::g_DeviceMaps.ResetSlices(key_);
  for (int i = 0; i < 7; ++i) converter_->RunPass();
  EXPECT_TRUE(Exists(Mem(kDay, 121, 'F'))) << "within the stall checks";
  converter_->RunPass();
  EXPECT_FALSE(Exists(Mem(kDay, 121, 'F')));
  EXPECT_TRUE(Exists(Mem(kDay, 122, 'F')));
  EXPECT_EQ(Stats('F'), ExpectedAggregation('F', records));

  Ingest("F20240201", 1, 10, 5 * 300);
  qx::g_DeviceMaps.ResetSlices(key_);
  converter_->RunPass();
  EXPECT_FALSE(Exists(Mem(kDay, 122, 'F'))) << "the day is over";
  EXPECT_TRUE(Exists(Mem(kNextDay, 5, 'F')));
}

// Tables of two days: the earlier day is converted whole, whatever slice ingestion is at.
TEST_F(ConvertTest, EarlierDayIsConvertedWhole) {
  const auto first = Ingest("F20240131", 1, 600, 286 * 300);  // 286 and 287
  const auto next = Ingest("F20240201", 1, 400, 3 * 300);      // 3 and 4, ingestion on 4
  ASSERT_EQ(qx::g_DeviceMaps.Slice('F', key_), 4);
  ASSERT_EQ(0, converter_->Initialize());
  Settle();
  EXPECT_FALSE(Exists(Mem(kDay, 286, 'F')));
  EXPECT_FALSE(Exists(Mem(kDay, 287, 'F')));
  EXPECT_EQ(Stats('F'), ExpectedAggregation('F', first));
  EXPECT_FALSE(Exists(Mem(kNextDay, 3, 'F')));
  EXPECT_TRUE(Exists(Mem(kNextDay, 4, 'F')));
  EXPECT_EQ(Stats('F', kNextDay), ExpectedAggregation('F', InSlices(next, 3, 3)));
}

// After its connection was killed (as by a server restart) the converter reconnects and
// rebuilds the empty table whose day table has rows of its slice; an empty table without such
// rows is left alone.
TEST_F(ConvertTest, ReconnectRebuildsEmptiedTablesFromTheDayTable) {
  const auto records = Ingest("F20240131", 1, 700, kSlice119);
  ASSERT_EQ(0, qx::CreateAggregationTable(*session_, kDay, 'F', 125));
  qx::g_DeviceMaps.SetSlice('F', key_, 121);
  ASSERT_EQ(0, converter_->Initialize());
  Exec("truncate table " + Mem(kDay, 119, 'F'));  // what a restart leaves of an in-memory table
  qx::DbRows id;
  ASSERT_TRUE(converter_->Connection()->Query("select connection_id() as id", id));
  Exec("KILL " + id[0]["id"]);
  Settle();
  EXPECT_TRUE(LogHasText("mysql restarted, reconnect it", qx::kLevelTrace, "root"));
  EXPECT_FALSE(Exists(Mem(kDay, 119, 'F')));
  EXPECT_FALSE(Exists(Mem(kDay, 120, 'F')));
  EXPECT_EQ(Stats('F'), ExpectedAggregation('F', InSlices(records, 119, 120)));
  EXPECT_TRUE(Exists(Mem(kDay, 125, 'F'))) << "nothing to rebuild it from";
  EXPECT_EQ(Count(Mem(kDay, 125, 'F')), 0);
}

// The rebuild statements make the rows the upserts of ingestion made, for every kind.
TEST_F(ConvertTest, RebuildEqualsTheIngestedAggregation) {
  std::map<char, std::vector<qx::LogRecord>> records;
  for (const char* table : {"F20240131", "A20240131", "T20240131"})
    records[table[0]] = Ingest(table, 1, 300, 121 * 300);
  records['U'] = records['A'];
  std::map<char, std::multiset<std::string>> ingested;
  for (char kind : {'F', 'A', 'U', 'T'}) {
    ingested[kind] = AggregationRows(reader_, kind, kDevice);
    ASSERT_EQ(ingested[kind], ExpectedAggregation(kind, records[kind])) << kind;
    Exec("truncate table " + Mem(kDay, 121, kind));
  }
  ASSERT_EQ(0, converter_->Initialize());  // rebuilds at start and converts each table at once
  for (char kind : {'F', 'A', 'U', 'T'}) {
    SCOPED_TRACE(kind);
    // Ingestion still fills 121: the emptied table stays for its next rows.
    EXPECT_EQ(Count(Mem(kDay, 121, kind)), 0);
    EXPECT_EQ(Stats(kind), ingested[kind]);
  }
}

// With an empty Convert template every conversion of F fails; the sixth failure drops the
// table unconverted and says so at level 3.
TEST_F(ConvertTest, SixthFailedConversionDropsTheTable) {
  ReplaceInTemplates("<Convert>insert into midfslic", "</Convert>", "<Convert></Convert>");
  Ingest("F20240131", 1, 300, kSlice119);
  Ingest("F20240131", 301, 10, 121 * 300);
  ASSERT_EQ(0, converter_->Initialize());
  for (int i = 0; i < 5; ++i) converter_->RunPass();
  EXPECT_TRUE(Exists(Mem(kDay, 119, 'F')));
  converter_->RunPass();
  EXPECT_FALSE(Exists(Mem(kDay, 119, 'F')));
  EXPECT_TRUE(Stats('F').empty());
  EXPECT_TRUE(LogHasText("table dropped sql:drop table " + Mem(kDay, 119, 'F'), qx::kLevelTrace));
  EXPECT_TRUE(LogHasText(Mem(kDay, 119, 'F') + " dropped unconverted", qx::kLevelError));
}

// At the stop everything of the device is converted, the slice being filled and other days
// included.
TEST_F(ConvertTest, ConvertAllLeavesNothing) {
  std::map<char, std::vector<qx::LogRecord>> records;
  records['F'] = Ingest("F20240131", 1, 400, 121 * 300);
  records['A'] = Ingest("A20240131", 1, 400, kSlice119);
  records['U'] = records['A'];
  const auto next = Ingest("F20240201", 1, 20, 0);
  ASSERT_EQ(0, converter_->Initialize());
  converter_->ConvertAll();
  EXPECT_EQ(qx::CountAggregationTables(*session_), 0);
  for (char kind : {'F', 'A', 'U'}) EXPECT_EQ(Stats(kind), ExpectedAggregation(kind, records[kind])) << kind;
  EXPECT_EQ(Stats('F', kNextDay), ExpectedAggregation('F', next));
}

// A drop that cannot get its lock (another connection still uses the table) leaves the
// converted table empty; the statistics hold its rows once, a restart does not rebuild the
// converted table from the day table, and once the lock is free the empty table goes without
// being counted again.
TEST_F(ConvertTest, FailedDropCountsTheRowsOnce) {
  const auto records = Ingest("F20240131", 1, 400, kSlice119);  // 119 and part of 120
  qx::CMidTableConvert::SetDropLockWaitForTest(1);
  ASSERT_EQ(0, converter_->Initialize());
  qx::CDbConnection holder;
  InitRootConnection(holder, database_->name());
  ASSERT_TRUE(holder.Execute("START TRANSACTION"));
  ASSERT_TRUE(holder.Execute("select * from " + Mem(kDay, 119, 'F') + " limit 1"));  // holds the table
  Settle();
  EXPECT_TRUE(Exists(Mem(kDay, 119, 'F')));
  EXPECT_EQ(Count(Mem(kDay, 119, 'F')), 0);
  const auto expected = ExpectedAggregation('F', InSlices(records, 119, 119));
  EXPECT_EQ(Stats('F'), expected);

  ASSERT_TRUE(holder.Execute("commit"));
  converter_ = NewConverter();  // as after a restart of the service
  ASSERT_EQ(0, converter_->Initialize());
  EXPECT_EQ(Stats('F'), expected) << "a converted table is not rebuilt";
  Settle();
  EXPECT_FALSE(Exists(Mem(kDay, 119, 'F')));
  EXPECT_EQ(Stats('F'), expected) << "counted once";
}

// An upsert of ingestion that arrives while the table is being converted waits for the
// conversion, lands in the emptied table (which is therefore kept) and is converted next time.
TEST_F(ConvertTest, UpsertDuringConversionWaitsAndIsConvertedNextTime) {
  // A pause inside the conversion transaction, after the rows were locked.
  ReplaceInTemplates("<F>\n<MidCnt>3</MidCnt>", "</MidCnt>",
                     "<F><MidCnt>4</MidCnt><MidTab4><Name>midpause</Name><Create>CREATE TABLE IF NOT EXISTS %s(a INT) "
                     "</Create><Convert>do sleep(2)</Convert></MidTab4>");
  auto records = Ingest("F20240131", 1, 400, kSlice119);
  ASSERT_EQ(0, converter_->Initialize());
  std::thread converting([this] { converter_->RunPass(); });
  qx::DbRows sleeping;
  ASSERT_TRUE(WaitUntil([&] {
    return reader_.Query("select id from information_schema.processlist where info = 'do sleep(2)' and db = '" +
                             database_->name() + "'",
                         sleeping) &&
           !sleeping.empty();
  }));
  // A late record of slice 119 and its upsert.
  const auto late = Ingest("F20240131", 401, 1, kSlice119 + 7);
  converting.join();
  records.insert(records.end(), late.begin(), late.end());
  EXPECT_EQ(Count(Mem(kDay, 119, 'F')), 1) << "the late row is kept for the next conversion";

  qx::g_DeviceMaps.SetSlice('F', key_, 121);  // ingestion went on (120, now alone, stays)
  Settle();
  EXPECT_FALSE(Exists(Mem(kDay, 119, 'F')));
  EXPECT_EQ(Stats('F'), ExpectedAggregation('F', InSlices(records, 119, 119))) << "every record of 119 once";
}

// Each converter rebuilds the tables of its own device only: device 3's converter leaves the
// emptied table of another gateway's device 4 alone, and that gateway's converter rebuilds and
// converts it.
TEST_F(ConvertTest, EachConverterRebuildsOnlyItsOwnDevice) {
  Ingest("F20240131", 1, 10, kSlice119);
  Exec("create table Mem_20240131_100_F_4 like " + Mem(kDay, 119, 'F'));
  Exec("insert into F20240131(record_id,dev_id,user_crc,up_stream_flux,record_time) values(1,4,7,100,'08:20:00')");
  ASSERT_EQ(0, converter_->Initialize());
  EXPECT_TRUE(Exists("Mem_20240131_100_F_4")) << "another converter's table";
  EXPECT_TRUE(StatisticsRows(reader_, 'F', kDay, 4).empty());

  const std::string other = DeviceKey(2, database_->name());
  qx::g_DeviceMaps.SetDeviceId(other, 4);
  qx::CMidTableConvert second("root", TestDbPassword(), database_->name(), other);
  ASSERT_EQ(0, second.Initialize());
  EXPECT_FALSE(Exists("Mem_20240131_100_F_4")) << "rebuilt and converted by its own converter";
  EXPECT_EQ(StatisticsRows(reader_, 'F', kDay, 4).size(), 1u);
  EXPECT_EQ(qx::g_DeviceMaps.DeviceId(key_), kDevice);
}

// A converter that starts before its gateway's first batch does not know its device yet; its
// emptied table is rebuilt once the batch has told it.
TEST_F(ConvertTest, RebuildWaitsForTheDeviceId) {
  const auto records = Ingest("F20240131", 1, 400, kSlice119);  // 119 and part of 120
  Exec("truncate table " + Mem(kDay, 119, 'F'));
  qx::g_DeviceMaps.SetDeviceId(key_, 0);  // as after a restart
  ASSERT_EQ(0, converter_->Initialize());
  EXPECT_EQ(Count(Mem(kDay, 119, 'F')), 0);
  qx::g_DeviceMaps.SetDeviceId(key_, kDevice);  // the first batch
  Settle();
  EXPECT_FALSE(Exists(Mem(kDay, 119, 'F')));
  EXPECT_EQ(Stats('F'), ExpectedAggregation('F', InSlices(records, 119, 119)));
}

// A converter that starts while ingestion commits the first rows of a slice with their sums
// reads the new aggregation table before that commit and the day table after it. The table has
// lost nothing: it is not emptied and rebuilt (a rebuild would meet the upserts of the batch
// stored meanwhile and fail, losing the first rows' sums), and every record counts once.
TEST_F(ConvertTest, StartDuringTheFirstCommitOfASliceRebuildsNothing) {
  PausedRebuilds();  // the time a rebuild leaves the next batch
  Ingest("F20240131", 1, 10, 125 * 300);  // the day table, and the gateway's device
  const std::string mem = Mem(kDay, 119, 'F');
  ASSERT_EQ(0, qx::CreateAggregationTable(*session_, kDay, 'F', 119));  // made before its first rows

  // The first rows of slice 119 and their sums in one open transaction, as a chunk is stored.
  qx::CDbConnection ingesting, locker;
  for (qx::CDbConnection* c : {&ingesting, &locker}) {
    InitRootConnection(*c, database_->name());
    ASSERT_TRUE(c->Connect()) << c->LastErrorText();
  }
  ASSERT_TRUE(ingesting.Execute("START TRANSACTION"));
  ASSERT_TRUE(ingesting.Execute("insert into F20240131(record_id,dev_id,user_crc,up_stream_flux,record_time) "
                                "values(100,3,7,100,'09:55:00')"));
  ASSERT_TRUE(ingesting.Execute("insert into " + mem + "(user_crc,up_stream_flux,total_stream_flux,time) "
                                "values(7,100,100,119)"));
  // A write lock queued behind that transaction holds back every later read of the day table:
  // the converter reads the aggregation table now and the day table only after the commit.
  std::thread locking([&] { EXPECT_TRUE(locker.Execute("LOCK TABLES F20240131 WRITE")); });
  auto waiting = [&](const std::string& info) {
    qx::DbRows rows;
    return WaitUntil([&] {
      return reader_.Query("select id from information_schema.processlist where info like '" + info +
                               "%' and state like 'Waiting for table metadata lock%'",
                           rows) &&
             !rows.empty();
    });
  };
  ASSERT_TRUE(waiting("LOCK TABLES F20240131"));
  std::atomic<bool> started{false};
  std::thread starting([&] {
    EXPECT_EQ(0, converter_->Initialize());
    started = true;
  });
  const bool blocked = waiting("select * from F20240131 where");
  ASSERT_TRUE(ingesting.Execute("commit"));
  locking.join();
  ASSERT_TRUE(locker.Execute("UNLOCK TABLES"));
  ASSERT_TRUE(blocked);

  // The next batch of the slice, stored while a rebuild would pause.
  qx::DbRows sleeping;
  WaitUntil([&] {
    return started ||
           (reader_.Query("select id from information_schema.processlist where info = 'do sleep(2)'", sleeping) &&
            !sleeping.empty());
  });
  Ingest("F20240131", 11, 1, kSlice119 + 7);
  starting.join();
  const auto [stored, summed] = StoredAndSummed(119);
  EXPECT_EQ(stored, summed) << "the first rows and the next batch, each once";
  EXPECT_TRUE(Exists(mem)) << "neither rebuilt nor converted at the start";
}

// A table that lost its sums is rebuilt while its gateway goes on storing records of the same
// slice: the batches that come during the rebuild wait for it, and every record of the slice
// is summed once (none is added by the batch and again by the rebuild's read of the day table).
TEST_F(ConvertTest, BatchesStoredDuringARebuildCountOnce) {
  PausedRebuilds();
  Ingest("F20240131", 1, 10, kSlice119);
  ASSERT_EQ(qx::g_DeviceMaps.Slice('F', key_), 119);
  Exec("truncate table " + Mem(kDay, 119, 'F'));  // what a restart leaves of an in-memory table
  std::thread starting([&] { EXPECT_EQ(0, converter_->Initialize()); });
  qx::DbRows sleeping;
  EXPECT_TRUE(WaitUntil([&] {
    return reader_.Query("select id from information_schema.processlist where info = 'do sleep(2)' and db = '" +
                             database_->name() + "'",
                         sleeping) &&
           !sleeping.empty();
  }));
  Ingest("F20240131", 11, 5, kSlice119 + 60);  // the next batches of the slice
  Ingest("F20240131", 16, 5, kSlice119 + 120);
  starting.join();
  Settle();
  const auto [stored, summed] = StoredAndSummed(119);
  EXPECT_GT(stored, 0);
  EXPECT_EQ(stored, summed) << "every record of slice 119 once";
}

// A converted slice is never rebuilt, neither for the device whose converter prepared the day
// nor for a second device of the database: once 119 and 120 were converted, empty tables of
// those slices (as ingestion leaves one it made again for a chunk that it then rolled back)
// are left alone by the rebuild at the next start.
TEST_F(ConvertTest, ConvertedSlicesAreNeverRebuilt) {
  const auto own = Ingest("F20240131", 1, 700, kSlice119);  // 119, 120, ingestion on 121
  ASSERT_EQ(0, converter_->Initialize());
  Settle();  // prepares the day and converts 119 and 120 of device 3

  constexpr uint32_t kOther = 4;
  const std::string otherKey = DeviceKey(2, database_->name());
  auto otherSession = NewSession(2, Register(2));
  const auto other = Ingest("F20240131", 1, 700, kSlice119, otherSession.get(), kOther);
  auto second = std::make_unique<qx::CMidTableConvert>("root", TestDbPassword(), database_->name(), otherKey);
  ASSERT_EQ(0, second->Initialize());
  for (int i = 0; i < 20 && second->RunPass(); ++i) {
  }
  const auto ownExpected = ExpectedAggregation('F', InSlices(own, 119, 120));
  const auto otherExpected = ExpectedAggregation('F', InSlices(other, 119, 120));
  ASSERT_EQ(Stats('F'), ownExpected);
  ASSERT_EQ(StatisticsRows(reader_, 'F', kDay, kOther), otherExpected);

  for (int slice : {119, 120}) {
    ASSERT_EQ(0, qx::CreateAggregationTable(*session_, kDay, 'F', slice));
    ASSERT_EQ(0, qx::CreateAggregationTable(*otherSession, kDay, 'F', slice));
  }
  converter_ = NewConverter();  // as after a restart of the service
  second = std::make_unique<qx::CMidTableConvert>("root", TestDbPassword(), database_->name(), otherKey);
  ASSERT_EQ(0, converter_->Initialize());
  ASSERT_EQ(0, second->Initialize());
  EXPECT_EQ(Stats('F'), ownExpected) << "the device that prepared the day";
  EXPECT_EQ(StatisticsRows(reader_, 'F', kDay, kOther), otherExpected) << "a second device";
}

// A statistics table missing from a day whose other tables exist (dropped by hand, or its
// CREATE failed) is made at the next conversion, which then stores every row.
TEST_F(ConvertTest, MissingStatisticsTableIsMadeAgain) {
  const auto records = Ingest("F20240131", 1, 700, kSlice119);
  ASSERT_EQ(0, converter_->Initialize());
  ASSERT_EQ(0, converter_->PrepareStatisticsTables(kDay));
  Exec("drop table midfhour20240131");
  Settle();
  EXPECT_TRUE(Exists("midfhour20240131"));
  EXPECT_FALSE(Exists(Mem(kDay, 119, 'F')));
  EXPECT_FALSE(Exists(Mem(kDay, 120, 'F')));
  EXPECT_EQ(Stats('F'), ExpectedAggregation('F', InSlices(records, 119, 120)));
  qx::DbRows sums;
  ASSERT_TRUE(reader_.Query("select (select sum(total_stream_flux) from midfhour20240131) as h,"
                            "(select sum(total_stream_flux) from midfslic20240131) as s",
                            sums));
  EXPECT_EQ(sums[0]["h"], sums[0]["s"]);
}

// On the day of an upgrade the day's statistics tables were made by templates without the time
// column: each is given the column, and the conversions into it keep their sums.
TEST_F(ConvertTest, StatisticsTablesOfAnOlderFormGetTheirTimeColumn) {
  const auto records = Ingest("F20240131", 1, 700, kSlice119);
  ASSERT_EQ(0, converter_->Initialize());
  ASSERT_EQ(0, converter_->PrepareStatisticsTables(kDay));
  // The older form: no time column (the four-hour tables are new, and made anew).
  for (const char* table : {"midfslic20240131", "midfhour20240131"})
    Exec(std::string("alter table ") + table + " drop column time");
  Settle();
  for (const char* table : {"midfslic20240131", "midfhour20240131"}) {
    qx::DbRows cols;
    ASSERT_TRUE(reader_.Query(std::string("show columns from ") + table + " like 'time'", cols));
    EXPECT_EQ(cols.size(), 1u) << table;
  }
  EXPECT_FALSE(Exists(Mem(kDay, 119, 'F')));
  EXPECT_EQ(Stats('F'), ExpectedAggregation('F', InSlices(records, 119, 120)));
}

// F stays on slice 110 (ingestion fills it, a later table waits) until its stall checks are
// used up; A's finished slices are converted all the same.
TEST_F(ConvertTest, StalledKindLeavesTheOtherKindsTheirTurn) {
  Ingest("F20240131", 1, 10, 125 * 300);
  Ingest("F20240131", 11, 10, 110 * 300);
  ASSERT_EQ(qx::g_DeviceMaps.Slice('F', key_), 110);
  ASSERT_EQ(0, converter_->Initialize());
  for (int i = 0; i < 8; ++i) converter_->RunPass();
  const auto access = Ingest("A20240131", 1, 700, kSlice119);  // ingestion on 121 for A and U
  Settle();
  for (char kind : {'A', 'U'}) {
    SCOPED_TRACE(kind);
    EXPECT_FALSE(Exists(Mem(kDay, 119, kind)));
    EXPECT_FALSE(Exists(Mem(kDay, 120, kind)));
    EXPECT_EQ(Stats(kind), ExpectedAggregation(kind, InSlices(access, 119, 120)));
  }
  EXPECT_TRUE(Exists(Mem(kDay, 110, 'F')));
  EXPECT_TRUE(Exists(Mem(kDay, 125, 'F')));
}

// A conversion that meets a lock held by another transaction (as ingestion's upserts hold
// them; here it fails at once) is tried again and never counted as a failure of the table:
// the table is not dropped unconverted however often that happens, and converts once the lock
// is gone.
TEST_F(ConvertTest, LockConflictsAreRetriedAndNeverCounted) {
  qx::CMidTableConvert::SetLockWaitForTest(0);
  const auto records = Ingest("F20240131", 1, 400, kSlice119);  // 119, the last table below 120
  ASSERT_EQ(0, converter_->Initialize());
  ASSERT_EQ(0, converter_->PrepareStatisticsTables(kDay));
  qx::CDbConnection holder;
  InitRootConnection(holder, database_->name());
  ASSERT_TRUE(holder.Execute("START TRANSACTION"));
  ASSERT_TRUE(holder.Execute("select * from midfslic20240131 for update"));  // every gap of the table
  for (int i = 0; i < 2; ++i) converter_->RunPass();
  EXPECT_GT(Count(Mem(kDay, 119, 'F')), 0) << "still there, with its rows";
  ASSERT_TRUE(holder.Execute("commit"));
  Settle();
  EXPECT_FALSE(Exists(Mem(kDay, 119, 'F')));
  EXPECT_EQ(Stats('F'), ExpectedAggregation('F', InSlices(records, 119, 119)));
  EXPECT_FALSE(LogHasText("dropped unconverted"));
  EXPECT_FALSE(LogHasText(qx::FormatMessageText(qx::kMsgConvertFailed, Mem(kDay, 119, 'F').c_str())));
}

// A connection lost in the middle of a conversion is no failure of the table either: the next
// pass reconnects and converts it.
TEST_F(ConvertTest, ConnectionLostInAConversionIsNoFailure) {
  ReplaceInTemplates("<F>\n<MidCnt>3</MidCnt>", "</MidCnt>",
                     "<F><MidCnt>4</MidCnt><MidTab4><Name>midpause</Name><Create>CREATE TABLE IF NOT EXISTS %s(a INT) "
                     "</Create><Convert>do sleep(1)</Convert></MidTab4>");
  const auto records = Ingest("F20240131", 1, 400, kSlice119);
  ASSERT_EQ(0, converter_->Initialize());
  std::thread converting([this] { converter_->RunPass(); });
  qx::DbRows sleeping;
  const bool paused = WaitUntil([&] {
    return reader_.Query("select id from information_schema.processlist where info = 'do sleep(1)' and db = '" +
                             database_->name() + "'",
                         sleeping) &&
           !sleeping.empty();
  });
  if (paused) Exec("KILL " + sleeping[0]["id"]);
  converting.join();
  ASSERT_TRUE(paused);
  EXPECT_TRUE(Exists(Mem(kDay, 119, 'F')));
  Settle();
  EXPECT_FALSE(Exists(Mem(kDay, 119, 'F')));
  EXPECT_EQ(Stats('F'), ExpectedAggregation('F', InSlices(records, 119, 119)));
  EXPECT_FALSE(LogHasText(qx::FormatMessageText(qx::kMsgConvertFailed, Mem(kDay, 119, 'F').c_str())));
}

// Each table's failures are its own: two tables that cannot convert (their data lacks a
// column the templates read) fail once in every pass; neither is dropped before its own sixth
// failure.
TEST_F(ConvertTest, FailuresOfOneTableDoNotDropAnother) {
  Ingest("F20240131", 1, 300, kSlice119);
  Ingest("F20240131", 301, 300, 120 * 300);
  Ingest("F20240131", 601, 10, 122 * 300);  // ingestion on 122
  for (int slice : {119, 120})
    Exec("alter table " + Mem(kDay, slice, 'F') + " change line_no gone INT UNSIGNED NOT NULL DEFAULT 0");
  ASSERT_EQ(0, converter_->Initialize());
  for (int i = 0; i < 3; ++i) converter_->RunPass();
  EXPECT_TRUE(Exists(Mem(kDay, 119, 'F')));
  EXPECT_TRUE(Exists(Mem(kDay, 120, 'F')));
  EXPECT_FALSE(LogHasText("dropped unconverted"));
  for (int i = 0; i < 3; ++i) converter_->RunPass();
  EXPECT_FALSE(Exists(Mem(kDay, 119, 'F')));
  EXPECT_FALSE(Exists(Mem(kDay, 120, 'F')));
  EXPECT_TRUE(LogHasText(Mem(kDay, 120, 'F') + " dropped unconverted", qx::kLevelError));
}

// The converter drops the table of a finished slice while a batch still has rows of it: the
// batch makes the table again and stores their sums, without a failure in the log.
TEST_F(ConvertTest, TableDroppedUnderABatchIsMadeAgainQuietly) {
  Ingest("F20240131", 1, 300, kSlice119);
  Exec("drop table " + Mem(kDay, 119, 'F'));  // as the converter drops it once converted
  const auto late = Ingest("F20240131", 301, 10, kSlice119 + 200);  // more of slice 119
  EXPECT_EQ(AggregationRows(reader_, 'F', kDevice), ExpectedAggregation('F', late));
  EXPECT_FALSE(LogHasText("fail insert"));
}

// The console prints go to standard output in console mode, to the real-time trace otherwise.
TEST_F(ConvertTest, ConsolePrintsGoToStandardOutputOrTheTrace) {
  Ingest("F20240131", 1, 400, kSlice119);
  home_.writeFile("log/read.txt", "");
  qx::g_RealTimeLog.CheckStart();
  ASSERT_TRUE(qx::g_RealTimeLog.IsActive());
  ASSERT_EQ(0, converter_->Initialize());
  Settle();
  const std::string trace = home_.readFile("log/reallog.txt");
  EXPECT_NE(trace.find("CMidTableConvert init\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("convert " + Mem(kDay, 119, 'F') + " in "), std::string::npos) << trace;

  Ingest("F20240131", 401, 10, 121 * 300);
  qx::SetConsoleOutput(true);
  testing::internal::CaptureStdout();
  Settle();
  const std::string out = testing::internal::GetCapturedStdout();
  qx::SetConsoleOutput(false);
  EXPECT_NE(out.find("convert " + Mem(kDay, 120, 'F') + " in "), std::string::npos) << out;
  EXPECT_EQ(home_.readFile("log/reallog.txt"), trace) << "nothing more on the trace";
  qx::g_RealTimeLog.CheckStop();  // no trigger: the trace goes off
  EXPECT_FALSE(qx::g_RealTimeLog.IsActive());
}

// The four-hour tables hold the day's sums per four-hour period (here 03:55 to 04:05, periods
// 0 and 1), and every statistics table has its row's period in its time column.
TEST_F(ConvertTest, FourHourTablesAndTimeColumnsAddUpToTheDay) {
  std::map<char, std::vector<qx::LogRecord>> records;
  for (const char* table : {"F20240131", "A20240131", "T20240131"})
    records[table[0]] = Ingest(table, 1, 600, 47 * 300);  // slices 47 and 48
  records['U'] = records['A'];
  ASSERT_EQ(0, converter_->Initialize());
  converter_->ConvertAll();
  for (char kind : {'F', 'A', 'U', 'T'}) {
    SCOPED_TRACE(kind);
    const auto expected = ByFourHours(ExpectedAggregation(kind, records[kind]), kind);
    std::set<char> periods;
    for (const std::string& row : expected) periods.insert(row[0]);
    EXPECT_EQ(periods, (std::set<char>{'0', '1'}));
    EXPECT_EQ(FourHourRows(reader_, kind, kDay, kDevice), expected);
  }
  for (const char* check : {"midfslic20240131 where time <> slice", "midacces20240131 where time <> slice",
                            "midwebac20240131 where time <> slice", "midonlin20240131 where time <> slice",
                            "midfhour20240131 where time <> hour"})
    EXPECT_EQ(Count(check), 0) << check;
  EXPECT_GT(Count("midfslic20240131 where time = 48"), 0);
}

// A converter that is behind ingestion takes the finished tables of a kind together: one
// transaction and one drop for the run, with the same sums in the per-slice, hourly and
// four-hour tables as one table at a time would leave (the run crosses both boundaries).
TEST_F(ConvertTest, FinishedTablesBehindIngestionConvertAsOneRunWithTheSameSums) {
  std::map<char, std::vector<qx::LogRecord>> records;
  for (const char* table : {"F20240131", "A20240131", "T20240131"}) {
    records[table[0]] = Ingest(table, 1, 1500, 46 * 300);  // slices 46 to 50
    Ingest(table, 1501, 10, 52 * 300);                     // ingestion on 52
  }
  records['U'] = records['A'];
  ASSERT_EQ(0, converter_->Initialize());
  auto status = [&](const char* name) {
    qx::DbRows rows;
    EXPECT_TRUE(converter_->Connection()->Query(std::string("show session status like '") + name + "'", rows));
    return rows.empty() ? -1LL : std::atoll(rows[0]["Value"].c_str());
  };
  const long long commits = status("Com_commit"), drops = status("Com_drop_table");
  EXPECT_TRUE(converter_->RunPass());
  EXPECT_EQ(status("Com_commit") - commits, 4) << "one transaction per kind";
  EXPECT_EQ(status("Com_drop_table") - drops, 4) << "one drop per kind";
  for (char kind : {'F', 'A', 'U', 'T'}) {
    SCOPED_TRACE(kind);
    for (int slice = 46; slice <= 50; ++slice) EXPECT_FALSE(Exists(Mem(kDay, slice, kind))) << slice;
    EXPECT_TRUE(Exists(Mem(kDay, 52, kind)));
    const auto expected = ExpectedAggregation(kind, InSlices(records[kind], 46, 50));
    EXPECT_EQ(Stats(kind), expected);
    EXPECT_EQ(FourHourRows(reader_, kind, kDay, kDevice), ByFourHours(expected, kind));
    EXPECT_EQ(Count("LogMid20240131", std::string("TableName = '") + kind + "_3' and Time = 50"), 1);
  }
  qx::DbRows sums;
  ASSERT_TRUE(reader_.Query("select (select sum(total_stream_flux) from midfhour20240131) as h,"
                            "(select sum(total_stream_flux) from midfslic20240131) as s,"
                            "(select sum(up_stream_flux)+sum(down_stream_flux) from F20240131 where "
                            "record_time < '04:15:00') as d",
                            sums));
  EXPECT_EQ(sums[0]["h"], sums[0]["s"]);
  EXPECT_EQ(sums[0]["s"], sums[0]["d"]);
}

// A table of the run that cannot convert rolls the whole run back; the tables are then taken
// one at a time: the others convert once each, the failing one keeps its rows and counts its
// own failures only.
TEST_F(ConvertTest, AFailingTableInARunLeavesTheOthersConvertedOnce) {
  const auto records = Ingest("F20240131", 1, 1500, 119 * 300);  // slices 119 to 123
  Ingest("F20240131", 1501, 10, 125 * 300);                       // ingestion on 125
  Exec("alter table " + Mem(kDay, 121, 'F') + " change line_no gone INT UNSIGNED NOT NULL DEFAULT 0");
  const long long rows121 = Count(Mem(kDay, 121, 'F'));
  ASSERT_GT(rows121, 0);
  ASSERT_EQ(0, converter_->Initialize());
  Settle();
  for (int slice : {119, 120, 122, 123}) EXPECT_FALSE(Exists(Mem(kDay, slice, 'F'))) << slice;
  ASSERT_TRUE(Exists(Mem(kDay, 121, 'F')));
  EXPECT_EQ(Count(Mem(kDay, 121, 'F')), rows121);
  auto expected = ExpectedAggregation('F', InSlices(records, 119, 120));
  expected.merge(ExpectedAggregation('F', InSlices(records, 122, 123)));
  EXPECT_EQ(Stats('F'), expected);
  EXPECT_EQ(Count("LogMid20240131", "TableName = 'F_3' and Time = 123"), 1);
  EXPECT_FALSE(LogHasText("dropped unconverted"));
}

// A day's first conversion makes the statistics tables of its own kind first; those of the
// other kinds are there too once the pass (or the final pass) has ended.
TEST_F(ConvertTest, EveryStatisticsTableOfTheDayIsThereAfterItsFirstPass) {
  const auto records = Ingest("F20240131", 1, 700, kSlice119);  // ingestion on 121
  Ingest("F20240201", 1, 10, 0);
  ASSERT_EQ(0, converter_->Initialize());
  EXPECT_TRUE(converter_->RunPass());
  EXPECT_EQ(Stats('F'), ExpectedAggregation('F', records));
  qx::DbRows tables;
  ASSERT_TRUE(reader_.Query("show tables like 'mid_____20240131'", tables));
  EXPECT_EQ(tables.size(), 9u);  // F 3, A 2, T 2, U 2
  converter_->ConvertAll();
  ASSERT_TRUE(reader_.Query("show tables like 'mid_____20240201'", tables));
  EXPECT_EQ(tables.size(), 9u);  // F 3, A 2, T 2, U 2
  EXPECT_EQ(Count("LogMid20240201"), 4);
}

}  // namespace
}  // namespace qxtest
