// The converter pool on a real account database: a pool that the server refuses keeps the
// service running and converts once it is let in, a rebuild has its account database to
// itself while other databases go on, and the stop gives every device its final pass on all
// threads, within the pool's time limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>

#include "convert/ConverterPool.h"
#include "foundation/RunFlag.h"
#include "platform/Clock.h"
#include "tests/convert/ConvertTestSupport.h"
#include "tests/syncserver/SyncTestSupport.h"

namespace qxtest {
namespace {

constexpr const char* kDay = "20240131";

class ConverterPoolTest : public BatchFixture {
 protected:
  void SetUp() override {
    BatchFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    qx::SetTemplateRetryForTest(2, 10);
  }
  void TearDown() override {
    pool_.reset();
    sessions_.clear();
    if (!user_.empty()) reader_.Execute("DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'");
    qx::SetTemplateRetryForTest(qx::kTemplateOpenAttempts, qx::kTemplateRetryMs);
    BatchFixture::TearDown();
  }

  /// The gateway of MAC last byte `mac` (device `mac`) stores `count` F records from `startSecond`
  /// of the day, positions from `first`. Returns the records.
  std::vector<qx::LogRecord> Device(unsigned char mac, uint32_t count, uint32_t startSecond, uint32_t first = 1) {
    std::unique_ptr<CBatchSession>& session = sessions_[mac];
    if (!session) session = mac == 1 ? std::move(session_) : NewSession(mac, Register(mac));
    const std::string& bytes = kept_.emplace_back(SlowRecords("F20240131", first, count, startSecond, mac));
    EXPECT_EQ(session->Send(BuildBatchMessage("F20240131", first, count, bytes)), kConsumed);
    return DecodeAll('F', bytes);
  }
  std::unique_ptr<qx::CMidTableConvert> Converter(unsigned char mac, const std::string& password = "") {
    return std::make_unique<qx::CMidTableConvert>("root", password.empty() ? TestDbPassword() : password,
                                                  database_->name(), DeviceKey(mac, database_->name()));
  }
  std::string Mem(int slice, uint32_t device) { return qx::AggregationTableName(kDay, slice, 'F', device); }
  int ErrorRecords() const {
    int n = 0;
    for (const LogLine& l : ReadDailyLog(home_)) n += l.level == qx::kLevelError && l.tag == "MidCov" ? 1 : 0;
    return n;
  }
  /// A database account of its own on the scratch database that allows `connections` at once.
  void LimitedUser(int connections) {
    user_ = "qxp" + database_->name().substr(database_->name().size() > 20 ? database_->name().size() - 20 : 0);
    Exec("CREATE USER '" + user_ + "'@'127.0.0.1' IDENTIFIED BY 'pw' WITH MAX_USER_CONNECTIONS " +
         std::to_string(connections));
    Exec("GRANT ALL ON `" + database_->name() + "`.* TO '" + user_ + "'@'127.0.0.1'");
  }
  /// Every conversion of kind F pauses `seconds` inside its transaction.
  void SlowConversions(int seconds) {
    // One more statistics "table" of F whose conversion sleeps: Conv/F's MidCnt is the first
    // one after <Conv>.
    std::string aclog = home_.readFile("xml/aclog.xml");
    const std::string open = "<MidCnt>", close = "</MidCnt>";
    const size_t at = aclog.find(open, aclog.find("<Conv>"));
    ASSERT_NE(at, std::string::npos);
    const size_t end = aclog.find(close, at);
    ASSERT_NE(end, std::string::npos);
    const int count = std::atoi(aclog.substr(at + open.size(), end - at - open.size()).c_str()) + 1;
    const std::string tab = "MidTab" + std::to_string(count);
    aclog.replace(at, end + close.size() - at,
                  open + std::to_string(count) + close + "<" + tab + "><Name>midpause</Name><Create>CREATE TABLE IF " +
                      "NOT EXISTS %s(a INT) </Create><Convert>do sleep(" + std::to_string(seconds) +
                      ")</Convert></" + tab + ">");
    home_.writeFile("xml/aclog.xml", aclog);
  }
  int LogCount(const std::string& text, int level = 0) const {
    int n = 0;
    for (const LogLine& l : ReadDailyLog(home_))
      n += l.text.find(text) != std::string::npos && (level == 0 || l.level == level) ? 1 : 0;
    return n;
  }

  std::map<unsigned char, std::unique_ptr<CBatchSession>> sessions_;
  std::list<std::string> kept_;
  std::string user_;
  std::unique_ptr<qx::CConverterPool> pool_;
};

// The database refuses the pool's connection ("max_user_connections" here, "Too many
// connections" in the field): one error record for the whole streak, the run flag stays set,
// the device's wake-up stays pending, and once a connection is free the finished slices are
// converted without a further wake-up.
TEST_F(ConverterPoolTest, RefusedConnectionKeepsTheServiceAndConvertsOnceLetIn) {
  const auto records = Device(1, 700, 119 * 300);  // slices 119, 120 and part of 121
  LimitedUser(1);
  qx::CDbConnection holder;
  holder.Init(qx::kDbTypeMySql, user_, "pw", database_->name());
  ASSERT_TRUE(holder.Connect()) << holder.LastErrorText();  // the one connection allowed

  qx::ConverterPoolOptions options;
  options.threads = 1;
  options.retryMs = 20;
  pool_ = std::make_unique<qx::CConverterPool>(user_, "pw", options);
  ASSERT_TRUE(pool_->Start());
  ASSERT_TRUE(pool_->Add(Converter(1, "pw")));
  EXPECT_TRUE(WaitUntil([&] { return ErrorRecords() == 1; }));
  for (int i = 0; i < 5; ++i) {
    qx::g_DeviceMaps.ReleaseSemaphore(DeviceKey(1, database_->name()));
    qx::SleepMs(40);
  }
  EXPECT_EQ(qx::g_bRunning.load(), 1);
  EXPECT_EQ(ErrorRecords(), 1) << "one record per failure streak";
  EXPECT_EQ(pool_->ConnectedThreads(), 0);
  EXPECT_TRUE(Exists(Mem(119, 1)));

  holder.Close();
  EXPECT_TRUE(WaitUntil([&] { return !Exists(Mem(119, 1)) && !Exists(Mem(120, 1)); }));
  EXPECT_EQ(StatisticsRows(reader_, 'F', kDay, 1), ExpectedAggregation('F', InSlices(records, 119, 120)));
  EXPECT_TRUE(Exists(Mem(121, 1))) << "the slice being filled stays";
  EXPECT_EQ(LogCount("connected to the database again", qx::kLevelInfo), 1);
  for (const LogLine& l : ReadDailyLog(home_)) {
    if (l.level != qx::kLevelError || l.tag != "MidCov") continue;
    EXPECT_NE(l.text.find("max_user_connections"), std::string::npos) << "the server's reason: " << l.text;
  }

  pool_->BeginStop();
  pool_->WaitStopped();
  EXPECT_EQ(StatisticsRows(reader_, 'F', kDay, 1), ExpectedAggregation('F', records));
}

// A device added without its first pass keeps its finished slices until its first wake-up
// (the listener holds first passes back while a burst of gateways logs in).
TEST_F(ConverterPoolTest, AFirstPassHeldBackRunsAtTheFirstWakeUp) {
  const auto records = Device(1, 400, 119 * 300);  // slices 119 and 120
  qx::ConverterPoolOptions options;
  options.threads = 2;
  pool_ = std::make_unique<qx::CConverterPool>("root", TestDbPassword(), options);
  ASSERT_TRUE(pool_->Start());
  ASSERT_TRUE(pool_->Add(Converter(1), false));
  qx::SleepMs(1000);
  EXPECT_TRUE(Exists(Mem(119, 1))) << "no pass before the wake-up";
  pool_->Wake(DeviceKey(1, database_->name()));
  EXPECT_TRUE(WaitUntil([&] { return !Exists(Mem(119, 1)); }));
  pool_->BeginStop();
  pool_->WaitStopped();
  EXPECT_EQ(StatisticsRows(reader_, 'F', kDay, 1), ExpectedAggregation('F', records));
}

// While a device of the account database rebuilds a lost table, no pass of that database runs
// (another device's finished slices wait), and the pass of a device of another database does.
TEST_F(ConverterPoolTest, RebuildHasItsDatabaseToItselfWhileOthersGoOn) {
  // Every rebuild of F pauses three seconds before its statement.
  std::string aclog = home_.readFile("xml/aclog.xml");
  const std::string open = "<F><Cnt>1</Cnt><R1><RSQL>", close = "</RSQL></R1></F>";
  const size_t at = aclog.find(open);
  ASSERT_NE(at, std::string::npos);
  aclog.replace(at, open.size(), "<F><Cnt>2</Cnt><R1><RSQL>do sleep(3)</RSQL></R1><R2><RSQL>");
  const size_t end = aclog.find(close, at);
  ASSERT_NE(end, std::string::npos);
  aclog.replace(end, close.size(), "</RSQL></R2></F>");
  home_.writeFile("xml/aclog.xml", aclog);

  auto finished = Device(2, 10, 119 * 300);  // the slice being filled: nothing to do yet
  const auto lost = Device(1, 10, 119 * 300);
  Exec("truncate table " + Mem(119, 1));  // what a restart leaves of an in-memory table

  // Device 9 of another database, with a finished slice and the one being filled.
  ScratchDatabase other("qxpool");
  ASSERT_TRUE(other.ok()) << other.error();
  const std::string otherDb = "`" + other.name() + "`.";
  for (int slice : {119, 121}) Exec("create table " + otherDb + Mem(slice, 9) + " like " + Mem(119, 2));
  Exec("insert into " + otherDb + Mem(119, 9) + " select * from " + Mem(119, 2));
  const std::string otherKey = DeviceKey(9, other.name());
  qx::g_DeviceMaps.SetDeviceId(otherKey, 9);
  qx::g_DeviceMaps.SetSlice('F', otherKey, 121);
  auto otherExists = [&](int slice) {
    qx::DbRows rows;
    return reader_.Query("show tables from `" + other.name() + "` like '" + Mem(slice, 9) + "'", rows) && !rows.empty();
  };
  qx::DbRows sleeping;
  auto rebuilding = [&] {
    return reader_.Query("select id from information_schema.processlist where info = 'do sleep(3)' and db = '" +
                             database_->name() + "'",
                         sleeping) &&
           !sleeping.empty();
  };

  qx::ConverterPoolOptions options;
  options.threads = 4;
  pool_ = std::make_unique<qx::CConverterPool>("root", TestDbPassword(), options);
  ASSERT_TRUE(pool_->Start());
  ASSERT_TRUE(pool_->Add(Converter(2)));
  ASSERT_TRUE(WaitUntil([&] { return LogCount("RECOVERY END") == 1; }));  // device 2's rebuild found nothing
  ASSERT_TRUE(pool_->Add(Converter(1)));
  ASSERT_TRUE(WaitUntil(rebuilding));
  // Device 2 goes on to slice 121 (its ingestion wakes the converter), and device 9 comes.
  const auto more = Device(2, 690, 119 * 300 + 10, 11);
  finished.insert(finished.end(), more.begin(), more.end());
  ASSERT_TRUE(pool_->Add(std::make_unique<qx::CMidTableConvert>("root", TestDbPassword(), other.name(), otherKey)));
  EXPECT_TRUE(WaitUntil([&] { return !otherExists(119); })) << "another database goes on";
  EXPECT_TRUE(rebuilding()) << "within the rebuild";
  EXPECT_TRUE(Exists(Mem(119, 2))) << "the database's passes wait for the rebuild";
  EXPECT_TRUE(WaitUntil([&] { return !Exists(Mem(119, 2)) && !Exists(Mem(120, 2)); })) << "and come after it";
  EXPECT_EQ(StatisticsRows(reader_, 'F', kDay, 2), ExpectedAggregation('F', InSlices(finished, 119, 120)));

  pool_->BeginStop();
  pool_->WaitStopped();
  EXPECT_EQ(StatisticsRows(reader_, 'F', kDay, 1), ExpectedAggregation('F', lost)) << "rebuilt and converted once";
  EXPECT_EQ(StatisticsRows(reader_, 'F', kDay, 2), ExpectedAggregation('F', finished));
}

// Twelve gateways, each with the table of the slice it was filling: the stop converts them all
// on the four threads at once.
TEST_F(ConverterPoolTest, StopGivesEveryDeviceItsFinalPass) {
  std::map<unsigned char, std::vector<qx::LogRecord>> records;
  for (unsigned char mac = 1; mac <= 12; ++mac) records[mac] = Device(mac, 20, 121 * 300);
  qx::ConverterPoolOptions options;
  options.threads = 4;
  pool_ = std::make_unique<qx::CConverterPool>("root", TestDbPassword(), options);
  ASSERT_TRUE(pool_->Start());
  EXPECT_EQ(pool_->ThreadCount(), 4);
  for (unsigned char mac = 1; mac <= 12; ++mac) ASSERT_TRUE(pool_->Add(Converter(mac)));
  EXPECT_FALSE(pool_->Add(Converter(5))) << "one converter per device";
  pool_->BeginStop();
  pool_->WaitStopped();
  EXPECT_EQ(qx::CountAggregationTables(*sessions_[1]), 0);
  for (auto& [mac, r] : records) EXPECT_EQ(StatisticsRows(reader_, 'F', kDay, mac), ExpectedAggregation('F', r)) << int(mac);
}

// Final passes that take long end with the pool's limit: each thread finishes the device it
// has, the rest is left in the aggregation tables and said so.
TEST_F(ConverterPoolTest, FinalPassesEndWithTheirTimeLimit) {
  constexpr int kSlowSeconds = 3;
  SlowConversions(kSlowSeconds);
  for (unsigned char mac = 1; mac <= 8; ++mac) Device(mac, 5, 121 * 300);
  qx::ConverterPoolOptions options;
  options.threads = 4;
  options.finalPassLimitMs = 300;
  pool_ = std::make_unique<qx::CConverterPool>("root", TestDbPassword(), options);
  ASSERT_TRUE(pool_->Start());
  for (unsigned char mac = 1; mac <= 8; ++mac) ASSERT_TRUE(pool_->Add(Converter(mac)));
  // The first passes (nothing to convert yet) are done before the stop.
  ASSERT_TRUE(WaitUntil([&] { return LogCount("RECOVERY END") == 8; }));
  const uint64_t start = qx::MonotonicMs();
  pool_->BeginStop();
  pool_->WaitStopped();
  const uint64_t took = qx::MonotonicMs() - start;
  // Without the limit one thread at least would convert two of the eight devices, one after
  // the other: a stop shorter than two conversions ended every thread after its first. The
  // rest of that time is margin for a loaded machine.
  EXPECT_LT(took, 2u * kSlowSeconds * 1000) << "every thread ends after the device it had at the limit";
  int left = 0;
  for (unsigned char mac = 1; mac <= 8; ++mac) left += Exists(Mem(121, mac)) ? 1 : 0;
  EXPECT_GE(left, 4) << "at most one slow conversion per thread";
  EXPECT_EQ(LogCount("the aggregation tables of " + std::to_string(left) + " gateways", qx::kLevelWarning), 1);
}

}  // namespace
}  // namespace qxtest
