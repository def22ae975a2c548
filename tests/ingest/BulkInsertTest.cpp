// Rows sent as parameter arrays of prepared statements against rows sent as statement text:
// the same batches, each path into a database of its own, must leave byte for byte the same
// tables (day tables and aggregation tables), for every record type and the texts and values
// that are easiest to get wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/RecordInsert.h"
#include "tests/ingest/BatchFixture.h"

namespace qxtest {
namespace {

constexpr const char* kDate = "20240131";
constexpr uint32_t kGenerated = 1500;  // per type, over several slices

// Records that take each conversion to its edge, for `type`; record ids from `first` on.
std::string EdgeRecords(char type, uint32_t first) {
  std::vector<qx::LogRecord> records;
  auto make = [&](const char* time) {
    qx::LogRecord r;
    r.type = type;
    r.record_id = first + static_cast<uint32_t>(records.size());
    r.dev_id = 1;
    r.account_id = 0xFFFFFFFFu;
    r.record_time = r.time_of_day = time;
    return r;
  };
  // Quotes, backslashes, GBK characters (one with the trail byte 0x5C), a lone lead byte at
  // the end, control bytes the text form escapes.
  static const std::string kHard = std::string("it's a \\ \"q\" \xD6\xD0\xCE\xC4 \x95\x5C \r\n\x1A end\x81");
  static const std::string kZeros("a\0b\0", 4);
  static const std::string kLong(400, 'z');
  const char* times[] = {"", "10:04:05", "23:59:59", "24:00:00", "123456789012", "1:2"};
  for (const char* time : times) {
    qx::LogRecord r = make(time);
    r.user_crc = 0xFFFFFFFFu;
    r.group_crc = 7;
    r.host_ip = 0x7F000001u;
    r.serv_crc = 0xC3993951u;  // also counted as web access (U) when index1 is not 0
    r.index1 = 3;
    r.net_action = static_cast<uint32_t>(records.size() % 5);
    r.up_stream_flux = 18446744073709551615ull;
    r.down_stream_flux = 9000000000000000000ull;
    r.seconds = 0xFFFFFFFFu;
    r.fmagic = 0xFFFFFFFFu;
    r.protocol = 200;  // a signed byte in W: read back as 4294967240
    r.action = 255;
    r.direction = 0xFFFF;
    r.name = r.content = r.signame = r.rulename = r.path = r.mail_title = kHard;
    r.sigclass = r.ref = kLong;  // cut to their field
    r.mail_path = "mail\\1.eml";
    r.text = records.size() % 2 ? std::string_view(kHard) : std::string_view(kZeros);
    r.text_zero_end = records.size() % 3 != 0;
    records.push_back(r);
  }
  {
    qx::LogRecord r = make("10:05:00");  // an empty variable text and empty fixed texts
    r.text = "";
    r.text_zero_end = false;
    records.push_back(r);
  }
  std::string out;
  for (const qx::LogRecord& r : records) EXPECT_GT(qx::EncodeRecord(r, out), 0) << type;
  return out;
}

class BulkInsertTest : public BatchFixture {
 protected:
  void SetUp() override {
    BatchFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    other_ = std::make_unique<ScratchDatabase>("qxbulk");
    ASSERT_TRUE(other_->ok()) << other_->error();
    qx::AccountRecord r;
    r.setName("acct2");
    r.setPassword("pw");
    r.setDatabase(other_->name());
    const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x02};
    std::memcpy(r.mac(), mac, 6);
    ASSERT_EQ(qx::g_AccountRegistry.RegisterLogin(r, &otherIndex_), 0);
  }

  void UseBulk(bool bulk) { home_.writeFile("config/qxtools.ini", std::string("[QX_CONFIG]\nBulkInsert=") + (bulk ? "1" : "0") + "\n"); }

  std::unique_ptr<CBatchSession> OtherSession() {
    auto db = std::make_unique<qx::CDbConnection>();
    db->Init(qx::kDbTypeMySql, "root", TestDbPassword(), other_->name());
    EXPECT_TRUE(db->Connect()) << db->LastErrorText();
    const std::string key = DeviceKey(2, other_->name());
    qx::g_DeviceMaps.CreateSemaphore(key);
    return std::make_unique<CBatchSession>(std::move(db), key, static_cast<uint32_t>(otherIndex_), "acct2",
                                           other_->name());
  }

  // The batches both paths receive for one table: generated records in two batches of which
  // the second resends half of the first, then the edge cases, once plain and once compressed.
  static std::vector<std::string> Batches(const std::string& table) {
    const char type = table[0];
    std::vector<std::string> out;
    const std::string generated = GeneratedRecords(table, 1, kGenerated, 36000 + static_cast<uint32_t>(type), 1);
    std::vector<uint32_t> offsets;  // of each record, for the resend
    for (size_t at = 0; at < generated.size();) {
      offsets.push_back(static_cast<uint32_t>(at));
      at += static_cast<size_t>(qx::RecordLength(type, reinterpret_cast<const unsigned char*>(generated.data()) + at,
                                                 generated.size() - at));
    }
    const uint32_t half = kGenerated / 2;
    out.push_back(BuildBatchMessage(table, 1, kGenerated - half, generated.substr(0, offsets[kGenerated - half])));
    out.push_back(BuildBatchMessage(table, half / 2 + 1, kGenerated - half / 2, generated.substr(offsets[half / 2]), true));
    const std::string edges = EdgeRecords(type, kGenerated + 1);
    const uint32_t edgeCount = static_cast<uint32_t>(DecodeAll(type, edges).size());
    out.push_back(BuildBatchMessage(table, kGenerated + 1, edgeCount, edges));
    return out;
  }

  // Prepared statements the session of `db` has executed (array-bound ones included).
  static long long PreparedExecutions(qx::CDbConnection& db) {
    qx::DbRows rows;
    if (!db.Query("show session status like 'Com_stmt_execute'", rows) || rows.empty()) return -1;
    return std::stoll(rows[0].at("Value"));
  }

  // COMMITs the session of `db` has sent.
  static long long Commits(qx::CDbConnection& db) {
    qx::DbRows rows;
    if (!db.Query("show session status like 'Com_commit'", rows) || rows.empty()) return -1;
    return std::stoll(rows[0].at("Value"));
  }

  std::string Checksum(const std::string& database, const std::string& table) {
    qx::DbRows rows;
    if (!reader_.Query("checksum table `" + database + "`." + table + " extended", rows) || rows.empty()) return "-";
    return rows[0].at("Checksum");
  }

  std::unique_ptr<ScratchDatabase> other_;
  int otherIndex_ = -1;
};

TEST_F(BulkInsertTest, BothPathsStoreTheSameBytesForEveryType) {
  const std::string types = qx::kDayTableLetters;
  std::vector<std::string> tables;
  for (char type : types) tables.push_back(std::string(1, type) + kDate);

  UseBulk(false);
  for (const std::string& table : tables)
    for (const std::string& batch : Batches(table)) ASSERT_EQ(session_->Send(batch), kConsumed) << table << " text";
  EXPECT_FALSE(session_->Closed());
  UseBulk(true);
  auto bulk = OtherSession();
  for (const std::string& table : tables)
    for (const std::string& batch : Batches(table)) ASSERT_EQ(bulk->Send(batch), kConsumed) << table << " bulk";
  EXPECT_FALSE(bulk->Closed());
  // The same chunks on both paths: as many COMMITs (one per chunk), cut where the text form's
  // statement reached its limit although the bulk path built no text.
  EXPECT_EQ(Commits(*session_->Slot().db), Commits(*bulk->Slot().db));
  EXPECT_GT(Commits(*bulk->Slot().db), static_cast<long long>(3 * types.size()));
  // The one path prepared its statements, the other did not.
  EXPECT_EQ(PreparedExecutions(*session_->Slot().db), 0);
  EXPECT_GE(PreparedExecutions(*bulk->Slot().db), static_cast<long long>(2 * types.size()));

  const std::vector<std::string> textTables = reader_.ListTables();
  qx::CDbConnection other;
  InitRootConnection(other, other_->name());
  ASSERT_TRUE(other.Connect());
  EXPECT_EQ(textTables, other.ListTables());
  int aggregation = 0;
  for (const std::string& table : textTables) {
    SCOPED_TRACE(table);
    if (table.rfind("mem_", 0) == 0 || table.rfind("Mem_", 0) == 0) aggregation += Count(table) > 0 ? 1 : 0;
    EXPECT_EQ(Checksum(database_->name(), table), Checksum(other_->name(), table));
  }
  EXPECT_GT(aggregation, 4) << "F, A, U and T over several slices";
  // Every record once, the resent ones included.
  for (const std::string& table : tables) {
    const long long edges = static_cast<long long>(DecodeAll(table[0], EdgeRecords(table[0], 1)).size());
    EXPECT_EQ(Count(table), kGenerated + edges) << table;
    EXPECT_EQ(Position(table, otherIndex_), static_cast<int32_t>(kGenerated + edges + 1)) << table;
  }
}

// The bulk path cuts its chunks by the length the statement text would have, without the text:
// that length must be the built text's, for every type, both row forms, both encodings of the
// stored paths, over the edge records and generated ones.
TEST_F(BulkInsertTest, CountedRowLengthIsTheBuiltRowLength) {
  qx::WorkerBuffers buffers;
  buffers.Allocate();
  int compared = 0;
  for (char type : std::string(qx::kDayTableLetters)) {
    const std::string table = std::string(1, type) + kDate;
    // The records are views into these bytes.
    const std::string edges = EdgeRecords(type, 1);
    const std::string generated = GeneratedRecords(table, 1, 200, 36000 + static_cast<uint32_t>(type), 1);
    std::vector<qx::LogRecord> records = DecodeAll(type, edges);
    for (const qx::LogRecord& r : DecodeAll(type, generated)) records.push_back(r);
    for (const qx::LogRecord& r : records) {
      for (int encode : {0, 1}) {
        for (bool first : {true, false}) {
          std::string text = first ? "" : "insert into x values(1)";
          const size_t before = text.size();
          ASSERT_EQ(qx::AppendRecordRow(r, table, first, text, reader_, buffers, encode), static_cast<int>(r.length));
          ASSERT_EQ(qx::RecordRowLength(r, table, first, encode), static_cast<long>(text.size() - before))
              << table << " record " << r.record_id << " encode " << encode << (first ? " first row" : " next row")
              << ": " << text.substr(before);
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 12 * 4 * 200);
  qx::LogRecord other;
  other.type = 'A';
  EXPECT_EQ(qx::RecordRowLength(other, std::string("F") + kDate, true, 0), qx::kRecordUnknownType);
  EXPECT_EQ(qx::RecordRowLength(other, "oprlog", true, 0), qx::kRecordUnknownType);
}

// The arrays of a chunk carry the values the text form writes, column by column.
TEST_F(BulkInsertTest, ArraysHoldTheValuesOfTheTextForm) {
  const std::string table = std::string("F") + kDate;
  const std::string edges = EdgeRecords('F', 1);
  qx::CBulkRows rows;
  ASSERT_TRUE(rows.Reset(table, 0));
  EXPECT_FALSE(qx::CBulkRows().Reset("oprlog", 0));
  for (const qx::LogRecord& r : DecodeAll('F', edges)) ASSERT_EQ(rows.Add(r), 72);
  EXPECT_EQ(rows.Statement(),
            "insert into F20240131(record_id,dev_id,account_id,user_crc,group_crc,host_ip,dest_ip,serv_crc,app_crc,"
            "line_no,record_time,ntime,down_stream_flux,up_stream_flux) values(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  const std::vector<qx::DbBulkColumn>& columns = rows.Columns();
  ASSERT_EQ(columns.size(), 14u);
  EXPECT_EQ(columns[10].type, qx::DbParamType::kText);
  ASSERT_NE(columns[10].indicators, nullptr);
  EXPECT_EQ(columns[10].indicators[0], qx::kDbNull) << "an empty time is NULL";
  EXPECT_EQ(columns[10].indicators[1], qx::kDbValue);
  EXPECT_EQ(columns[12].type, qx::DbParamType::kI64) << "%I64d";
  qx::LogRecord other;
  other.type = 'A';
  EXPECT_EQ(rows.Add(other), qx::kRecordUnknownType);
}

}  // namespace
}  // namespace qxtest
