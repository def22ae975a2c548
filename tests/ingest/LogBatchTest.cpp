// The log batch handler against the real server: chunks and positions, resends, refused
// batches, the failure paths of a chunk statement, operation-log batches.
#include <gtest/gtest.h>
#include <mysqld_error.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/RunFlag.h"
#include "ingest/IngestCounters.h"
#include "ingest/LogBatch.h"
#include "ingest/RecordInsert.h"
#include "tests/ingest/BatchFixture.h"

namespace qxtest {
namespace {

constexpr const char* kF = "F20240131";

/// The body of a trigger that fails the statement with the server error `number`.
std::string Signal(const char* sqlState, int number) {
  return std::string("SIGNAL SQLSTATE '") + sqlState + "' SET MYSQL_ERRNO = " + std::to_string(number);
}

// Every case runs on both ways rows reach the server: statement text, and the parameter arrays
// of prepared statements (the BulkInsert setting).
class LogBatchTest : public BatchFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    home_.writeFile("config/qxtools.ini", std::string("[QX_CONFIG]\nBulkInsert=") + (GetParam() ? "1" : "0") + "\n");
    BatchFixture::SetUp();
  }
  /// Makes the table and a trigger that fails the insert of `recordId` with `signal`, the body of
  /// a BEFORE INSERT trigger (e.g. Signal("42000", ER_PARSE_ERROR)).
  void FailRecord(const std::string& table, uint32_t recordId, const std::string& body) {
    ASSERT_EQ(qx::EnsureTable(session_->Slot(), table), 1);
    Exec("create trigger fail_" + table + " before insert on " + table + " for each row begin if new.record_id = " +
         std::to_string(recordId) + " then " + body + "; end if; end");
  }
  /// Offsets at which the handler must start its chunks: each statement ends with the first row
  /// that brings its text to 65,536 characters (or at 15,000 rows).
  std::vector<uint32_t> ChunkStarts(const std::string& table, const std::string& records) {
    std::vector<uint32_t> starts;
    std::string sql;
    qx::LogRecord r;
    uint32_t rows = 0;
    uint32_t index = 0;
    for (size_t at = 0; at < records.size(); ++index) {
      const auto* p = reinterpret_cast<const unsigned char*>(records.data()) + at;
      const int n = rows == 0 ? qx::BuildFirstRow(table, p, records.size() - at, sql, *session_->Slot().db,
                                                  session_->Buffers(), 0, r)
                              : qx::BuildNextRow(table, p, records.size() - at, sql, *session_->Slot().db,
                                                 session_->Buffers(), 0, r);
      if (n <= 0) break;
      if (rows == 0) starts.push_back(index);
      ++rows;
      at += static_cast<size_t>(n);
      if (sql.size() >= 65536 || rows == 15000) rows = 0;
    }
    return starts;
  }
};

TEST_P(LogBatchTest, IncompleteBatchWaitsThenStoresWhole) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    const uint32_t first = compress ? 101 : 1;
    const std::string message = BuildBatchMessage(kF, first, 100, GeneratedRecords(kF, first, 100, 36000, 1), compress);
    session_->Receive(message, message.size() / 2);
    EXPECT_EQ(session_->Deliver(), qx::HandlerResult::kIncomplete);
    EXPECT_EQ(session_->Slot().consumed, 0u);
    session_->ReceiveRest(message);
    ASSERT_EQ(session_->Deliver(), kConsumed);
    EXPECT_EQ(session_->Slot().consumed, message.size());
    EXPECT_EQ(Count(kF), first + 99);
    EXPECT_EQ(Position(kF), static_cast<int32_t>(first + 100));
  }
  EXPECT_FALSE(session_->Closed());
}

// 40,000 F records (in four batches: a batch's records must fit in 1 MiB) in statements cut at
// 65,536 characters. A transient failure (a deadlock signalled for one record) keeps every
// committed chunk and moves the position exactly to the end of the last of them; the chunk that
// failed leaves neither rows nor aggregation behind. The gateway's resend from that position
// completes the table and its aggregation exactly once.
TEST_P(LogBatchTest, ChunksCommitWithTheirPositionsAndResumeAfterTransientFailure) {
  const uint32_t kCount = 40000;
  const uint32_t kPerBatch = 10000;
  const uint32_t kFailing = 25000;
  const std::string records = GeneratedRecords(kF, 1, kCount, 36000, 1);
  const std::vector<qx::LogRecord> decoded = DecodeAll('F', records);
  ASSERT_EQ(decoded.size(), kCount);
  // Where the chunks of the failing batch start (record indexes in the whole range).
  std::vector<uint32_t> starts = ChunkStarts(kF, records.substr(20000 * 72u, kPerBatch * 72u));
  ASSERT_GT(starts.size(), 5u);  // rows of about 130 characters: several hundred per statement
  uint32_t stored = 0;
  for (uint32_t s : starts)
    if (20000 + s <= kFailing - 1) stored = 20000 + s;

  FailRecord(kF, kFailing, Signal("40001", ER_LOCK_DEADLOCK));
  qx::HandlerResult result = kConsumed;
  for (uint32_t first = 1; first <= kCount && result == kConsumed; first += kPerBatch)
    result = session_->Send(BuildBatchMessage(kF, first, kPerBatch, records.substr((first - 1) * 72u, kPerBatch * 72u),
                                              first % 2 == 0));
  EXPECT_TRUE(Failed(result));
  EXPECT_TRUE(session_->Closed());
  EXPECT_EQ(Count(kF), stored);
  EXPECT_EQ(Position(kF), static_cast<int32_t>(1 + stored));
  const std::vector<qx::LogRecord> committed(decoded.begin(), decoded.begin() + stored);
  EXPECT_EQ(AggregationRows(reader_, 'F', 1), ExpectedAggregation('F', committed));

  Exec(std::string("drop trigger fail_") + kF);
  session_ = NewSession(1);
  for (uint32_t first = stored + 1; first <= kCount; first += kPerBatch) {
    const uint32_t n = std::min(kPerBatch, kCount + 1 - first);
    ASSERT_EQ(session_->Send(BuildBatchMessage(kF, first, n, records.substr((first - 1) * 72u, n * 72u))),
              kConsumed);
  }
  EXPECT_EQ(Count(kF), kCount);
  EXPECT_EQ(Position(kF), static_cast<int32_t>(kCount + 1));
  EXPECT_EQ(AggregationRows(reader_, 'F', 1), ExpectedAggregation('F', decoded));
}

// The positions were rolled back: the gateway sends a range of which the first half is stored.
// Every record ends up stored once and counted once, for each aggregated type.
TEST_P(LogBatchTest, OverlappingResendStoresAndAggregatesEachRecordOnce) {
  for (const char* table : {"F20240131", "A20240131", "T20240131"}) {
    SCOPED_TRACE(table);
    const char type = table[0];
    const std::string all = GeneratedRecords(table, 1, 3000, 50000, 1);
    const size_t bytes = qx::RecordFixedBytes(type);
    ASSERT_EQ(session_->Send(BuildBatchMessage(table, 1, 2000, all.substr(0, 2000 * bytes))), kConsumed);
    ASSERT_EQ(session_->Send(BuildBatchMessage(table, 1001, 2000, all.substr(1000 * bytes))), kConsumed);
    EXPECT_EQ(Count(table), 3000);
    EXPECT_EQ(Position(table), 3001);
    const std::vector<qx::LogRecord> decoded = DecodeAll(type, all);
    EXPECT_EQ(AggregationRows(reader_, type, 1), ExpectedAggregation(type, decoded));
    if (type == 'A') {
      EXPECT_EQ(AggregationRows(reader_, 'U', 1), ExpectedAggregation('U', decoded));
    }
    // A second resend of the whole range changes nothing and still moves the position.
    ASSERT_EQ(session_->Send(BuildBatchMessage(table, 1, 3000, all)), kConsumed);
    EXPECT_EQ(Count(table), 3000);
    EXPECT_EQ(AggregationRows(reader_, type, 1), ExpectedAggregation(type, decoded));
  }
  EXPECT_FALSE(session_->Closed());
}

TEST_P(LogBatchTest, EmptyBatchIsConsumedAndStoresNothing) {
  ASSERT_EQ(session_->Send(BuildBatchMessage(kF, 1, 0, "")), kConsumed);
  EXPECT_EQ(Count(kF), 0);  // the first batch of a table creates it
  EXPECT_EQ(Position(kF), 0);
  ASSERT_EQ(session_->Send(BuildBatchMessage("oprlog", 1, 0, "")), kConsumed);
  EXPECT_EQ(Position("oprlog"), 0);
  EXPECT_FALSE(session_->Closed());
}

// The server refuses one row for its data (signalled as a syntax error): the other rows are
// stored and aggregated, the refused one goes to errorsql.txt, the position moves past the
// chunk, so that the row does not block its table, and the session ends.
TEST_P(LogBatchTest, RefusedRowGoesToErrorSqlAndTheRestIsStored) {
  const std::string records = GeneratedRecords(kF, 1, 20, 36000, 1);
  FailRecord(kF, 7, Signal("42000", ER_PARSE_ERROR));
  EXPECT_TRUE(Failed(session_->Send(BuildBatchMessage(kF, 1, 20, records))));
  EXPECT_TRUE(session_->Closed());
  EXPECT_EQ(Count(kF), 19);
  EXPECT_EQ(Count(kF, "record_id = 7"), 0);
  EXPECT_EQ(Position(kF), 21);
  const std::string errorSql = home_.readFile("errorsql.txt");
  EXPECT_EQ(errorSql.rfind("autoid=21\r\nsql=insert into F20240131(", 0), 0u) << errorSql;
  EXPECT_NE(errorSql.find("values(7,1,"), std::string::npos) << errorSql;
  EXPECT_EQ(errorSql.find("),("), std::string::npos) << "only the refused row";
  std::vector<qx::LogRecord> stored = DecodeAll('F', records);
  stored.erase(stored.begin() + 6);
  EXPECT_EQ(AggregationRows(reader_, 'F', 1), ExpectedAggregation('F', stored));
}

// Rows stored one by one after a refused statement count as stored, and those found stored
// already as skipped, once their COMMIT succeeded; the refused row counts as neither.
TEST_P(LogBatchTest, RowsStoredOneByOneAreCounted) {
  const std::string records = GeneratedRecords(kF, 1, 20, 36000, 1);
  ASSERT_EQ(session_->Send(BuildBatchMessage(kF, 1, 5, records.substr(0, 5 * 72u))), kConsumed);
  session_->Slot().db->FinishCommit();  // the batch's COMMIT has counted its rows
  FailRecord(kF, 7, Signal("42000", ER_PARSE_ERROR));
  const uint64_t stored = qx::g_IngestCounters.recordsStored.load();
  const uint64_t skipped = qx::g_IngestCounters.rowsSkipped.load();
  EXPECT_TRUE(Failed(session_->Send(BuildBatchMessage(kF, 1, 20, records))));
  EXPECT_EQ(Count(kF), 19);
  EXPECT_EQ(qx::g_IngestCounters.recordsStored.load() - stored, 14u);
  EXPECT_EQ(qx::g_IngestCounters.rowsSkipped.load() - skipped, 5u);
}

// A statement that fails while the handler builds the next chunk (the first chunk of a batch
// of several) ends exactly as it would alone: a refused row is left out of an otherwise stored
// and aggregated chunk, a table that stays missing is skipped, a transient error stores nothing.
TEST_P(LogBatchTest, FailureOfAChunkWithAnotherBehindItEndsAsAlone) {
  const uint32_t kCount = 3000;
  const uint32_t kFailing = 3;
  const std::string records = GeneratedRecords(kF, 1, kCount, 36000, 1);
  const std::vector<uint32_t> starts = ChunkStarts(kF, records);
  ASSERT_GT(starts.size(), 2u);
  const uint32_t firstChunk = starts[1];
  const std::string chunkBytes = records.substr(0, firstChunk * 72u);  // the decoded views point here
  std::vector<qx::LogRecord> chunk = DecodeAll('F', chunkBytes);
  chunk.erase(chunk.begin() + (kFailing - 1));
  const struct {
    const char* what;
    std::string body;
    long long rows;
    int32_t position;
    size_t aggregationRows;  // 0: none, else those of the chunk without the refused row
  } cases[] = {
      {"refused row", Signal("42000", ER_PARSE_ERROR), firstChunk - 1, static_cast<int32_t>(1 + firstChunk), 1},
      {"missing table", "insert into no_such_table values (1)", 0, -2, 0},
      {"deadlock", Signal("40001", ER_LOCK_DEADLOCK), 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exec(std::string("drop table if exists ") + kF);
    for (const std::string& t : reader_.ListTables())
      if (t.rfind("mem_", 0) == 0 || t.rfind("Mem_", 0) == 0) Exec("drop table " + t);
    qx::g_AccountRegistry.UpdateLogPosition(index_, kF, 0, 0);
    qx::g_DeviceMaps.Clear();
    session_ = NewSession(1);
    FailRecord(kF, kFailing, c.body);
    EXPECT_TRUE(Failed(session_->Send(BuildBatchMessage(kF, 1, kCount, records))));
    EXPECT_TRUE(session_->Closed());
    EXPECT_EQ(Count(kF), c.rows);
    EXPECT_EQ(Position(kF), c.position);
    EXPECT_EQ(AggregationRows(reader_, 'F', 1),
              c.aggregationRows ? ExpectedAggregation('F', chunk) : std::multiset<std::string>());
  }
}

TEST_P(LogBatchTest, TableMissingTwiceMarksItSkipped) {
  FailRecord(kF, 3, "insert into no_such_table values (1)");
  EXPECT_TRUE(Failed(session_->Send(BuildBatchMessage(kF, 1, 10, GeneratedRecords(kF, 1, 10, 36000, 1)))));
  EXPECT_TRUE(session_->Closed());
  EXPECT_EQ(Count(kF), 0);
  EXPECT_EQ(Position(kF), -2);
  EXPECT_EQ(AggregationRows(reader_, 'F', 1).size(), 0u);
}

// A table that is missing and cannot be made (its template is unreadable) refuses no row for
// its data: nothing is stored, the position stays, and the gateway sends the rows again later.
TEST_P(LogBatchTest, TableThatCannotBeMadeKeepsItsRowsForAResend) {
  qx::SetTemplateRetryForTest(1, 0);
  ASSERT_TRUE(qx::RemoveFile(home_.path("xml\\aclog.xml")));
  qx::g_AccountRegistry.UpdateLogPosition(index_, kF, 5, 0);
  EXPECT_TRUE(Failed(session_->Send(BuildBatchMessage(kF, 5, 10, GeneratedRecords(kF, 5, 10, 36000, 1)))));
  qx::SetTemplateRetryForTest(qx::kTemplateOpenAttempts, qx::kTemplateRetryMs);
  EXPECT_TRUE(session_->Closed());
  EXPECT_FALSE(Exists(kF));
  EXPECT_EQ(Position(kF), 5);
}

// Batches that cannot be stored as they are: refused before any row is stored or any table made.
TEST_P(LogBatchTest, MalformedBatchesAreRefusedBeforeAnythingIsStored) {
  const std::string five = GeneratedRecords(kF, 1, 5, 36000, 1);
  std::string longText;  // a C record whose text is longer than 65,535 bytes
  {
    qx::LogRecord c;
    c.type = 'C';
    c.record_id = 1;
    c.dev_id = 1;
    const std::string text(70000, 'x');
    c.text = text;
    qx::EncodeRecord(c, longText);
  }
  struct Case {
    const char* what;
    std::string table;
    std::string message;
  };
  auto withField = [](std::string m, size_t offset, uint32_t v) {
    qx::EncodeFixed32(reinterpret_cast<unsigned char*>(m.data()) + offset, v);
    return m;
  };
  const std::string good = BuildBatchMessage(kF, 1, 5, five);
  const std::vector<Case> cases = {
      {"name with a quote", kF, BuildBatchMessage("F2024013'", 1, 5, five)},
      {"name with a ninth digit", kF, BuildBatchMessage("F202401311", 1, 5, five)},
      {"unknown letter", "X20240131", BuildBatchMessage("X20240131", 1, 5, five)},
      {"count beyond the payload", kF, BuildBatchMessage(kF, 1, 6, five)},
      {"length below the header", kF, withField(good, 4, 40)},
      {"packed length below the header", kF, withField(BuildBatchMessage(kF, 1, 5, five, true), 12, 47)},
      {"packed length beyond the message", kF, withField(BuildBatchMessage(kF, 1, 5, five, true), 12, 100000)},
      {"variable text too long", "C20240131", BuildBatchMessage("C20240131", 1, 1, longText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session_ = NewSession(1);
    EXPECT_TRUE(Failed(session_->Send(c.message)));
    EXPECT_TRUE(session_->Closed());
    EXPECT_FALSE(Exists(c.table));
  }
}

// A stream that cannot be decompressed never can: the batch is refused (message 132) and the
// session ends before the table of a first batch is made or a position moves.
TEST_P(LogBatchTest, TruncatedLzoStreamIsRefusedAndEndsTheSession) {
  std::string message = BuildBatchMessage(kF, 1, 200, GeneratedRecords(kF, 1, 200, 36000, 1), true);
  auto* p = reinterpret_cast<unsigned char*>(message.data());
  qx::EncodeFixed32(p + 12, qx::DecodeFixed32(p + 12) - 40);  // the stream ends early
  EXPECT_EQ(session_->Send(message), qx::HandlerResult::kRefused);
  EXPECT_TRUE(session_->Closed());
  EXPECT_EQ(session_->closeReasons, std::vector<int>{4107});
  EXPECT_FALSE(Exists(kF));
  EXPECT_EQ(Position(kF), 0);
}

// Two gateways with their own device ids on one account: each has its own rows (the same record
// ids), its own aggregation tables and its own position.
TEST_P(LogBatchTest, TwoGatewaysOnOneAccountKeepTheirOwnRows) {
  const int second = Register(2);
  auto other = NewSession(2, second);
  ASSERT_EQ(session_->Send(BuildBatchMessage(kF, 1, 50, GeneratedRecords(kF, 1, 50, 36000, 11))), kConsumed);
  ASSERT_EQ(other->Send(BuildBatchMessage(kF, 1, 50, GeneratedRecords(kF, 1, 50, 36000, 22))), kConsumed);
  EXPECT_EQ(Count(kF, "dev_id = 11"), 50);
  EXPECT_EQ(Count(kF, "dev_id = 22"), 50);
  EXPECT_EQ(Position(kF), 51);
  EXPECT_EQ(Position(kF, second), 51);
  EXPECT_EQ(AggregationRows(reader_, 'F', 11), ExpectedAggregation('F', DecodeAll('F', GeneratedRecords(kF, 1, 50, 36000, 11))));
  EXPECT_EQ(AggregationRows(reader_, 'F', 22), ExpectedAggregation('F', DecodeAll('F', GeneratedRecords(kF, 1, 50, 36000, 22))));
}

// The first operation-log batch replaces the gateway's records from the date of its first
// record on, and only that gateway's; everything is committed although earlier day-table
// batches left the connection in manual commit.
TEST_P(LogBatchTest, FirstOprLogBatchReplacesOwnRecordsFromItsDate) {
  ASSERT_EQ(session_->Send(BuildBatchMessage(kF, 1, 3, GeneratedRecords(kF, 1, 3, 36000, 7))), kConsumed);
  ASSERT_EQ(qx::EnsureTable(session_->Slot(), "oprlog"), 1);
  for (int dev : {7, 8}) {
    for (const char* when : {"2024-01-30 10:00:00", "2024-02-01 10:00:00"})
      Exec("insert into oprlog(record_id,dev_id,account_id,record_time) values(9999," + std::to_string(dev) + ",1,'" +
           when + "')");
  }
  const std::string records = GeneratedRecords("oprlog", 1, 4, 36000, 7);
  ASSERT_EQ(session_->Send(BuildBatchMessage("oprlog", 1, 4, records)), kConsumed);
  EXPECT_EQ(Count("oprlog", "dev_id = 7"), 5);  // the four new ones and the day before
  EXPECT_EQ(Count("oprlog", "dev_id = 7 and record_time < '2024-01-31'"), 1);
  EXPECT_EQ(Count("oprlog", "dev_id = 8"), 2);
  EXPECT_EQ(Position("oprlog"), 20240131);
  // A batch resent from the middle stores nothing twice.
  ASSERT_EQ(session_->Send(BuildBatchMessage("oprlog", 3, 2, records.substr(2 * 2564))), kConsumed);
  EXPECT_EQ(Count("oprlog", "dev_id = 7"), 5);
  EXPECT_FALSE(session_->Closed());
}

// Many gateways of one account send operation-log batches at once, each starting with a first
// batch (which replaces its own records from its date on) and sending its first batch again
// halfway. Lock conflicts between their transactions must not end a session: every record is
// stored once, the older records of each gateway before the date stay, and nothing else is touched.
TEST_P(LogBatchTest, ConcurrentOprLogBatchesOfManyGatewaysStoreEveryRecordOnce) {
  constexpr int kGateways = 16;
  constexpr uint32_t kPerBatch = 50;
  constexpr uint32_t kBatches = 4;
  ASSERT_EQ(qx::EnsureTable(session_->Slot(), "oprlog"), 1);
  std::vector<std::unique_ptr<CBatchSession>> sessions;
  std::vector<int> indexes;
  for (int g = 0; g < kGateways; ++g) {
    indexes.push_back(Register(static_cast<unsigned char>(0x40 + g)));
    sessions.push_back(NewSession(static_cast<unsigned char>(0x40 + g), indexes.back()));
    const uint32_t dev = 100 + static_cast<uint32_t>(g);
    // Some gateways have older records, the others none: the first batches of neighbours
    // without records meet in one gap of the keys.
    if (g % 3 != 0) continue;
    for (const char* when : {"2024-01-30 23:00:00", "2024-01-31 12:00:00", "2024-02-01 10:00:00"})
      Exec("insert into oprlog(record_id,dev_id,account_id,record_time) values(90000," + std::to_string(dev) +
           ",1,'" + when + "')");
  }
  std::atomic<int> ready{0};
  std::vector<std::string> failures(kGateways);
  std::vector<std::thread> threads;
  for (int g = 0; g < kGateways; ++g) {
    threads.emplace_back([&, g] {
      const uint32_t dev = 100 + static_cast<uint32_t>(g);
      const std::string all = GeneratedRecords("oprlog", 1, kPerBatch * kBatches, 36000, dev);
      auto batch = [&](uint32_t k) {
        return BuildBatchMessage("oprlog", 1 + k * kPerBatch, kPerBatch,
                                 all.substr(k * kPerBatch * 2564, kPerBatch * 2564));
      };
      ++ready;
      while (ready.load() < kGateways) std::this_thread::yield();
      for (uint32_t k : {0u, 1u, 0u, 1u, 2u, 3u}) {
        if (sessions[static_cast<size_t>(g)]->Send(batch(k)) != kConsumed) {
          failures[static_cast<size_t>(g)] = "batch " + std::to_string(k) + " not stored";
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int g = 0; g < kGateways; ++g) {
    const uint32_t dev = 100 + static_cast<uint32_t>(g);
    SCOPED_TRACE("dev_id " + std::to_string(dev));
    EXPECT_EQ(failures[static_cast<size_t>(g)], "");
    EXPECT_TRUE(sessions[static_cast<size_t>(g)]->closeReasons.empty());
    const std::string own = "dev_id = " + std::to_string(dev);
    const long long older = g % 3 == 0 ? 1 : 0;  // the record before the first batch's date
    EXPECT_EQ(Count("oprlog", own), kPerBatch * kBatches + older);
    EXPECT_EQ(Count("oprlog", own + " and record_id <= " + std::to_string(kPerBatch * kBatches)),
              kPerBatch * kBatches);
    EXPECT_EQ(Count("oprlog", own + " and record_time < '2024-01-31'"), older);
    EXPECT_EQ(Position("oprlog", indexes[static_cast<size_t>(g)]), 20240131);
  }
}

// Another transaction holds the gateway's records for longer than two tries of the batch take
// (a try waits at most a second per statement, and no longer than its first failed one): the
// operation-log transaction is tried again after a pause until it passes, and is stored once.
TEST_P(LogBatchTest, OprLogBatchOutlastsALockHeldByAnotherTransaction) {
  ASSERT_EQ(qx::EnsureTable(session_->Slot(), "oprlog"), 1);
  Exec("insert into oprlog(record_id,dev_id,account_id,record_time) values(9999,7,1,'2024-02-01 10:00:00')");
  ASSERT_TRUE(session_->Slot().db->Execute("SET SESSION innodb_lock_wait_timeout = 1"));
  Exec("begin");
  Exec("select * from oprlog where dev_id = 7 for update");
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    reader_.Execute("commit");
  });
  const std::string records = GeneratedRecords("oprlog", 1, 4, 36000, 7);
  const qx::HandlerResult r = session_->Send(BuildBatchMessage("oprlog", 1, 4, records));
  release.join();
  EXPECT_EQ(r, kConsumed);
  EXPECT_TRUE(session_->closeReasons.empty());
  EXPECT_EQ(Count("oprlog", "dev_id = 7"), 4);
  EXPECT_EQ(Position("oprlog"), 20240131);
}

// The server refuses two operation records for their data: the others are stored, the refused
// ones wait in errorsql.txt as one INSERT (which stores them once their cause is gone), the
// position moves past the batch and the session ends, as for a day table; the next session
// goes on from there.
TEST_P(LogBatchTest, RefusedOprLogRowsGoToErrorSqlAndTheRestIsStored) {
  ASSERT_EQ(qx::EnsureTable(session_->Slot(), "oprlog"), 1);
  Exec("alter table oprlog add constraint not2or4 check (record_id not in (2, 4))");
  ASSERT_TRUE(Failed(session_->Send(BuildBatchMessage("oprlog", 1, 5, GeneratedRecords("oprlog", 1, 5, 36000, 7)))));
  EXPECT_EQ(session_->closeReasons, std::vector<int>{4113});
  EXPECT_EQ(Count("oprlog"), 3);
  EXPECT_EQ(Count("oprlog", "record_id in (2, 4)"), 0);
  EXPECT_EQ(Position("oprlog"), 20240131);
  const std::string errorSql = home_.readFile("errorsql.txt");
  EXPECT_EQ(errorSql.rfind("autoid=6\r\nsql=insert into oprlog(", 0), 0u) << errorSql;
  Exec("alter table oprlog drop constraint not2or4");
  Exec(errorSql.substr(errorSql.find("sql=") + 4));
  EXPECT_EQ(Count("oprlog", "dev_id = 7"), 5);

  session_ = NewSession(1);
  ASSERT_EQ(session_->Send(BuildBatchMessage("oprlog", 6, 2, GeneratedRecords("oprlog", 6, 2, 36000, 7))), kConsumed);
  EXPECT_EQ(Count("oprlog", "dev_id = 7"), 7);
  EXPECT_FALSE(session_->Closed());
}

TEST_P(LogBatchTest, StoppingServiceLeavesTheRestForALaterSession) {
  qx::g_bRunning.store(0);
  const qx::HandlerResult r = session_->Send(BuildBatchMessage(kF, 1, 10, GeneratedRecords(kF, 1, 10, 36000, 1)));
  qx::g_bRunning.store(1);
  EXPECT_EQ(r, kConsumed);
  EXPECT_EQ(Count(kF), 0);
  EXPECT_EQ(Position(kF), 0);
}

// A day-table batch returns with its last COMMIT in flight, and its position moves only once
// that COMMIT's result is taken: by the next batch once it has built its first chunk, or by
// whatever else uses the connection first, which then finds it in autocommit again.
TEST_P(LogBatchTest, CommitInFlightIsTakenByWhateverUsesTheConnectionNext) {
  Exec("create table probe (a int)");
  struct Case {
    const char* name;
    std::function<void(CBatchSession&)> next;
    int32_t position;  // of the table afterwards
  };
  const std::string table = "F20240201";
  const std::string records = GeneratedRecords(table, 1, 100, 36000, 1);
  const Case cases[] = {
      {"the next batch",
       [&](CBatchSession& s) { ASSERT_EQ(s.Send(BuildBatchMessage(table, 51, 50, records.substr(50 * 72))), kConsumed); },
       51},
      {"the back-pressure count", [](CBatchSession& s) { EXPECT_GT(qx::CountDeviceAggregationTables(s), 0); }, 51},
      {"another message's statement",
       [this](CBatchSession& s) {
         ASSERT_TRUE(s.Slot().db->Execute("insert into probe values (1)"));
         EXPECT_EQ(Count("probe", "a = 1"), 1);  // in autocommit
       },
       51},
      {"the dispatcher before another message",
       [](CBatchSession& s) { EXPECT_EQ(s.Settle(), qx::BatchSettle::kCommitted); }, 51},
      {"the end of the session", [](CBatchSession& s) { s.CloseSession(qx::kCloseByGateway); }, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("drop table if exists " + table);
    Exec("delete from probe");
    qx::g_AccountRegistry.UpdateLogPosition(index_, table, 0, 0);
    session_ = NewSession(1);
    session_->overlapBatches = true;
    ASSERT_EQ(session_->Send(BuildBatchMessage(table, 1, 50, records.substr(0, 50 * 72))), kConsumed);
    EXPECT_TRUE(session_->Slot().db->CommitPending());
    EXPECT_EQ(Position(table), 0);
    c.next(*session_);
    EXPECT_EQ(Position(table), c.position);
    if (session_->Closed()) continue;
    if (session_->Slot().db->CommitPending()) {
      // The next batch left its own COMMIT in flight.
      EXPECT_EQ(session_->Settle(), qx::BatchSettle::kCommitted);
      EXPECT_EQ(Position(table), 101);
      EXPECT_EQ(Count(table), 100);
    }
    qx::DbRows rows;
    ASSERT_TRUE(session_->Slot().db->Query("select @@autocommit as a", rows));
    EXPECT_EQ(rows.at(0).at("a"), "1");
    ASSERT_TRUE(session_->Slot().db->Execute("insert into probe values (2)"));
    EXPECT_EQ(Count("probe", "a = 2"), 1);  // committed on its own
    EXPECT_TRUE(session_->closeReasons.empty());
  }
}

// The COMMIT in flight fails: commits are held on the server and the session's connection is
// killed while its COMMIT waits. Whoever meets the failure, the session ends as after a failed
// COMMIT, the position stays before the batch and never passes a row that is not stored, and
// the gateway's resend from the position stores and aggregates every record once. So also when
// the connection is killed only after the COMMIT went through.
TEST_P(LogBatchTest, CommitThatFailsInFlightLosesNothingAndStoresNothingTwice) {
  struct Case {
    const char* name;
    bool holdCommits;  // false: killed once the COMMIT is through
    std::function<void(CBatchSession&, const std::string&, const std::string&)> next;
    std::vector<int> closeReasons;  // when commits were held
  };
  const Case cases[] = {
      {"found by the next batch", true,
       [](CBatchSession& s, const std::string& table, const std::string& records) {
         EXPECT_TRUE(Failed(s.Send(BuildBatchMessage(table, 201, 100, records.substr(200 * 72)))));
       },
       {4109}},
      {"found by the back-pressure count", true,
       [](CBatchSession& s, const std::string&, const std::string&) {
         qx::CountDeviceAggregationTables(s);
         EXPECT_EQ(s.Settle(), qx::BatchSettle::kEnded);
       },
       {4109}},
      {"found by the dispatcher", true,
       [](CBatchSession& s, const std::string&, const std::string&) {
         EXPECT_EQ(s.Settle(), qx::BatchSettle::kEnded);
       },
       {4109}},
      {"found at the end of the session", true,
       [](CBatchSession& s, const std::string&, const std::string&) { s.CloseSession(qx::kCloseByGateway); },
       {qx::kCloseByGateway}},
      {"killed after the COMMIT", false,
       [](CBatchSession& s, const std::string& table, const std::string& records) {
         s.Send(BuildBatchMessage(table, 201, 100, records.substr(200 * 72)));
         s.CloseSession(qx::kCloseByGateway);
       },
       {}},
  };
  unsigned char mac = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = "F202402" + std::to_string(mac);
    const uint32_t device = mac;
    const std::string records = GeneratedRecords(table, 1, 300, 36000, device);
    const int index = Register(mac);
    auto s = NewSession(mac, index);
    s->overlapBatches = true;
    ASSERT_EQ(s->Send(BuildBatchMessage(table, 1, 100, records.substr(0, 100 * 72))), kConsumed);
    ASSERT_EQ(s->Settle(), qx::BatchSettle::kCommitted);
    qx::DbRows rows;
    ASSERT_TRUE(s->Slot().db->Query("select connection_id() as id", rows));
    const std::string id = rows.at(0).at("id");
    if (c.holdCommits) {
      Exec("BACKUP STAGE START");
      Exec("BACKUP STAGE BLOCK_COMMIT");
    }
    ASSERT_EQ(s->Send(BuildBatchMessage(table, 101, 100, records.substr(100 * 72, 100 * 72))), kConsumed);
    ASSERT_TRUE(s->Slot().db->CommitPending());
    // The COMMIT waits on the server (or is through), then its connection goes.
    const std::string waiting = "id = " + id + " and info = 'commit'";
    for (int i = 0; i < 1000; ++i) {
      if (c.holdCommits ? Count("information_schema.processlist", waiting) == 1 : Count(table) == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Exec("kill " + id);
    // Commits are let through only once the killed connection is gone (KILL only marks it).
    for (int i = 0; i < 1000 && Count("information_schema.processlist", "id = " + id) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (c.holdCommits) Exec("BACKUP STAGE END");
    c.next(*s, table, records);
    EXPECT_TRUE(s->Closed());
    if (c.holdCommits) {
      EXPECT_EQ(s->closeReasons, c.closeReasons);
      EXPECT_EQ(Count(table), 100);
      EXPECT_EQ(Position(table, index), 101);
    }
    EXPECT_GE(Count(table) + 1, Position(table, index));

    // The gateway logs in again and sends from its position.
    s = NewSession(mac, index);
    s->overlapBatches = true;
    const int32_t from = Position(table, index);
    ASSERT_GE(from, 101);
    if (from <= 300) {
      const uint32_t n = static_cast<uint32_t>(301 - from);
      ASSERT_EQ(s->Send(BuildBatchMessage(table, static_cast<uint32_t>(from), n,
                                          records.substr(static_cast<size_t>(from - 1) * 72, n * 72))),
                kConsumed);
    }
    EXPECT_NE(s->Settle(), qx::BatchSettle::kEnded);
    EXPECT_EQ(Count(table), 300);
    EXPECT_EQ(Count(table, "record_id between 1 and 300"), 300);
    EXPECT_EQ(Position(table, index), 301);
    EXPECT_EQ(AggregationRows(reader_, 'F', device), ExpectedAggregation('F', DecodeAll('F', records)));
    EXPECT_TRUE(s->closeReasons.empty());
    ++mac;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LogBatchTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Bulk" : "Text"; });

}  // namespace
}  // namespace qxtest
