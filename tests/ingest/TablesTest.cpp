// Table templates, the ensure step, definition-file repair and INSERT rows, with the real server.
#include "ingest/TableTemplates.h"

#include <gtest/gtest.h>
#include <mysqld_error.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Coding.h"
#include "foundation/DbConnection.h"
#include "foundation/XmlDoc.h"
#include "ingest/RecordInsert.h"
#include "ingest/RecordLayouts.h"
#include "ingest/SessionContext.h"
#include "ingest/StoredPath.h"
#include "ingest/TableNames.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "tests/support/TestDb.h"
#include "tests/support/TestHome.h"
#include "tools/qxgate/RecordGenerator.h"

namespace qx {
namespace {

using qxgate::GenerateRecord;

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Takes 64 bits unsigned, so 32-bit fields print without a sign. Columns that are signed need
// their own cast, as the F flux does in Expected.
std::string N(uint64_t v) { return std::to_string(v); }

// An account database of its own with the attachment register, the template file in a scratch
// program directory, a connection and the worker's buffers.
class TablesTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the scratch database must exist before db_ is given its name,
  // and the connection must stand before AttachInfo can be made. The primary key on table_name
  // allows one register row per name.
  void SetUp() override {
    QX_REQUIRE_DB();
    scratch_ = std::make_unique<qxtest::ScratchDatabase>("qxtab");
    ASSERT_TRUE(scratch_->ok()) << scratch_->error();
    InstallTemplates();
    qxtest::InitRootConnection(db_, scratch_->name());
    ASSERT_TRUE(db_.Connect()) << db_.LastErrorText();
    ASSERT_TRUE(db_.Execute("create table AttachInfo(table_name varchar(20) not null primary key,"
                            "file_size bigint not null default 0,file_del int not null default 0)"));
    ASSERT_TRUE(buffers_.Allocate());
    // Two attempts with no pause keep the tests with a missing template file short.
    SetTemplateRetryForTest(2, 0);
  }
  // The retry setting lives outside the fixture, so the normal values have to be put back for
  // tests that run later in the same process.
  void TearDown() override { SetTemplateRetryForTest(kTemplateOpenAttempts, kTemplateRetryMs); }

  // Works on a copy of the project's own aclog.xml, so the tests check the real templates and may
  // still delete or replace the file.
  void InstallTemplates() {
    std::string xml;
    ASSERT_TRUE(ReadWholeFile(std::string(QX_SOURCE_DIR) + "/xml/aclog.xml", &xml));
    home_.writeFile("xml\\aclog.xml", xml);
  }
  TableContext Ctx() { return TableContext{db_, scratch_->name(), "tester"}; }

  bool Exists(const std::string& table) { return db_.TableExists(ExactLikePattern(table)); }
  // A failed query is reported but does not end the test: the result is then empty, so callers
  // check the size before they index.
  DbRows Rows(const std::string& sql) {
    DbRows rows;
    EXPECT_TRUE(db_.Query(sql, rows)) << sql << ": " << db_.LastErrorText();
    return rows;
  }
  // The server's own data folder, where the repair tests look for definition files; empty if the
  // query gave no row.
  std::string DataDir() {
    DbRows rows = Rows("show variables like 'datadir'");
    return rows.empty() ? std::string() : rows.back()["Value"];
  }

  // Members are destroyed in reverse order, so the connection goes before the scratch database and
  // the home folder it was set up with.
  qxtest::TestHome home_;
  std::unique_ptr<qxtest::ScratchDatabase> scratch_;
  CDbConnection db_;
  WorkerBuffers buffers_;
};

// ---- the columns a record must leave in its row -----------------------------------------

using Columns = std::vector<std::pair<std::string, std::string>>;

// Adds the closing zero as a real character of the value. std::string compares by length, so "ab"
// with and without the zero differ.
std::string Zero(std::string_view text, bool zeroEnd) {
  std::string s(text);
  if (zeroEnd) s.push_back('\0');
  return s;
}
// The row reader hands back SQL NULL as the text NULL. A and F expect that for a missing time; the
// other types that list a time expect the text as decoded.
std::string TimeOrNull(std::string_view t) { return t.empty() ? std::string("NULL") : std::string(t); }

// States what each column must hold, worked out from the decoded record and not from the SQL, so a
// value that a row builder puts in the wrong column shows up. The paths of U, P and M go through
// BuildStoredPath with the same table and encode flag as the row. Numbers become decimal text, the
// form in which rows are read back.
Columns Expected(const LogRecord& r, const std::string& table, int encode) {
  Columns c = {{"record_id", N(r.record_id)}, {"dev_id", N(r.dev_id)}, {"account_id", N(r.account_id)}};
  auto add = [&c](const char* name, std::string value) { c.emplace_back(name, std::move(value)); };
  switch (r.type) {
    case 'A':
      add("user_crc", N(r.user_crc)), add("group_crc", N(r.group_crc)), add("host_ip", N(r.host_ip));
      add("dst_ip", N(r.dst_ip)), add("serv_crc", N(r.serv_crc)), add("app_crc", N(r.app_crc));
      add("private_type", N(r.private_type)), add("net_action", N(r.net_action));
      add("record_time", TimeOrNull(r.record_time));
      add("index1", N(r.index1)), add("index2", N(r.index2)), add("index3", N(r.index3)), add("index4", N(r.index4));
      break;
    case 'F':
      add("user_crc", N(r.user_crc)), add("group_crc", N(r.group_crc)), add("host_ip", N(r.host_ip));
      add("dest_ip", N(r.dest_ip)), add("serv_crc", N(r.serv_crc)), add("app_crc", N(r.app_crc));
      add("line_no", N(r.line_no)), add("record_time", TimeOrNull(r.record_time)), add("ntime", N(r.ntime));
      // The F flux columns are signed 64-bit, so a value with the top bit set reads back negative:
      // 2^63 becomes -9223372036854775808. The Q flux further down is unsigned and goes through N.
      add("up_stream_flux", std::to_string(static_cast<int64_t>(r.up_stream_flux)));
      add("down_stream_flux", std::to_string(static_cast<int64_t>(r.down_stream_flux)));
      break;
    case 'T':
      add("user_crc", N(r.user_crc)), add("group_crc", N(r.group_crc)), add("host_ip", N(r.host_ip));
      add("serv_crc", N(r.serv_crc)), add("app_crc", N(r.app_crc)), add("resint0", N(r.resint0));
      add("resint1", N(r.resint1)), add("seconds", N(r.seconds)), add("record_time", std::string(r.record_time));
      break;
    case 'Q':
      add("channel_name_crc", N(r.channel_name_crc)), add("online_user", N(r.online_user));
      add("total_user", N(r.total_user)), add("up_stream_flux", N(r.up_stream_flux));
      add("down_stream_flux", N(r.down_stream_flux)), add("slice_time", N(r.slice_time));
      add("record_time", std::string(r.record_time));
      break;
    case 'S':
      add("user_crc", N(r.user_crc)), add("group_crc", N(r.group_crc)), add("host_ip", N(r.host_ip));
      add("type", N(r.type_field)), add("action", N(r.action)), add("name", std::string(r.name));
      add("content", std::string(r.content)), add("record_time", std::string(r.record_time));
      break;
    case 'I':
      add("pri", N(r.pri)), add("fmagic", N(r.fmagic)), add("sid", N(r.sid)), add("ipsrc", N(r.ipsrc));
      add("ipdst", N(r.ipdst)), add("flags", N(r.flags)), add("sport", N(r.sport)), add("dport", N(r.dport));
      add("proto", N(r.proto)), add("act", N(r.act)), add("signame", std::string(r.signame));
      add("sigclass", std::string(r.sigclass)), add("ref", std::string(r.ref));
      add("record_time", std::string(r.record_time));
      break;
    case 'W':
      add("rulename", std::string(r.rulename)), add("direction", N(r.direction)), add("protocol", N(r.protocol));
      add("action", N(r.action)), add("srcip", N(r.srcip)), add("dstip", N(r.dstip));
      add("srcport", N(r.srcport)), add("dstport", N(r.dstport)), add("record_time", std::string(r.record_time));
      break;
    case 'C':
      add("protocol", N(r.protocol)), add("serv_port", N(r.serv_port)), add("result", Zero(r.text, r.text_zero_end));
      break;
    case 'O':
      // O keeps its path as it came, unlike U and P, which store a rebuilt one.
      add("protocol", N(r.protocol)), add("src_port", N(r.src_port)), add("serv_port", N(r.serv_port));
      add("path", std::string(r.path)), add("result", Zero(r.text, r.text_zero_end));
      break;
    case 'U':
    case 'P':
      add("serv_port", N(r.serv_port)), add("path", BuildStoredPath(r.path, table, encode));
      add("result", Zero(r.text, r.text_zero_end));
      break;
    case 'M':
      add("mail_title", std::string(r.mail_title)), add("mail_atch_info", N(r.mail_atch_info));
      add("mail_path", BuildStoredPath(r.mail_path, table, encode)), add("mail_size", N(r.mail_size));
      // The mail text is expected without a closing zero, where C, O, U and P keep theirs.
      add("status_depict", std::string(r.text));
      break;
    case kOprLogType:
      add("user_name", std::string(r.user_name)), add("user_addr", std::string(r.user_addr));
      add("obj_type", std::string(r.obj_type)), add("obj_id", std::string(r.obj_id));
      add("opr_type", std::string(r.opr_type)), add("depict", std::string(r.depict));
      add("record_time", std::string(r.record_time));
      break;
  }
  return c;
}

// Compares the listed columns and ignores others in the row, so a template may have extra ones. A
// missing column ends this check early, since its iterator has no value to read.
void ExpectRow(const DbRow& row, const Columns& expected, const std::string& what) {
  for (const auto& [column, value] : expected) {
    auto it = row.find(column);
    ASSERT_NE(row.end(), it) << what << ": no column " << column;
    EXPECT_EQ(value, it->second) << what << " column " << column;
  }
}

// ---- every type through its template and its INSERT -----------------------------------------

TEST_F(TablesTest, EveryTypeStoresGeneratedRecordsFieldByField) {
  for (const char* t = kDayTableLetters; *t; ++t) {
    const std::string table = std::string(1, *t) + "20240131";
    ASSERT_EQ(1, EnsureTable(Ctx(), table)) << table;
    for (int encode : {0, 1}) {
      std::string payload;
      // Both passes write to one table: ids 1 to 5 with encode 0, 100 to 104 with encode 1. The
      // ranges stay apart so that the select below finds the rows of its own pass.
      const uint32_t first = encode ? 100 : 1;
      // The generator appends, so payload ends up with five records back to back, as in a batch.
      for (uint32_t seq = first; seq < first + 5; ++seq) GenerateRecord(table, seq, 4711 + encode, payload, 3);
      std::string sql;
      std::vector<LogRecord> records;
      size_t offset = 0;
      while (offset < payload.size()) {
        LogRecord r;
        // The first row begins the statement with its column list, and the later ones add a value
        // group each. Both forms return the bytes they used, which leads to the next record even
        // where texts vary in length.
        const int n = records.empty()
                          ? BuildFirstRow(table, Bytes(payload) + offset, payload.size() - offset, sql, db_,
                                          buffers_, encode, r)
                          : BuildNextRow(table, Bytes(payload) + offset, payload.size() - offset, sql, db_,
                                         buffers_, encode, r);
        ASSERT_GT(n, 0) << table;
        offset += static_cast<size_t>(n);
        records.push_back(r);
      }
      ASSERT_TRUE(db_.Execute(sql)) << db_.LastErrorText() << "\n" << sql;
      DbRows rows = Rows("select * from " + table + " where record_id >= " + N(first) + " and record_id < " +
                         N(first + 5) + " order by record_id");
      // Ids rise with the sequence and the rows are sorted by id, so row k belongs to record k.
      // The sizes must match before the loop may index both.
      ASSERT_EQ(records.size(), rows.size()) << table;
      for (size_t k = 0; k < rows.size(); ++k) {
        ExpectRow(rows[k], Expected(records[k], table, encode), table + " row " + N(k));
      }
    }
  }
}

TEST_F(TablesTest, OperationRecordsStoreTheirFullDateAndTime) {
  ASSERT_EQ(1, EnsureTable(Ctx(), "oprlog"));
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    std::string rec, sql, date;
    GenerateRecord("oprlog", seq, 3600 * 9, rec, 5);
    LogRecord r;
    // Besides the statement, the builder hands back the day taken from the record, since the table
    // name has no date to read it from.
    ASSERT_EQ(2564, BuildOprLogRow("oprlog", Bytes(rec), rec.size(), sql, date, db_, buffers_, r));
    EXPECT_EQ("2024-01-31", date);
    ASSERT_TRUE(db_.Execute(sql)) << db_.LastErrorText();
    DbRows rows = Rows("select * from oprlog where record_id = " + N(seq));
    ASSERT_EQ(1u, rows.size());
    ExpectRow(rows[0], Expected(r, "oprlog", 0), "oprlog");
  }
  std::string rec, sql, date;
  GenerateRecord("oprlog", 1, 1, rec);
  LogRecord r;
  // A day table is refused here, just as the day table builders refuse oprlog. The second call has
  // the right name but one byte too few. After both refusals the statement is still empty.
  EXPECT_EQ(kRecordUnknownType, BuildOprLogRow("F20240131", Bytes(rec), rec.size(), sql, date, db_, buffers_, r));
  EXPECT_EQ(kRecordPastEnd, BuildOprLogRow("oprlog", Bytes(rec), rec.size() - 1, sql, date, db_, buffers_, r));
  EXPECT_TRUE(sql.empty());
}

// ---- edge cases of single fields -------------------------------------------------------------

TEST_F(TablesTest, FieldEdgeCasesAreStoredAsReceived) {
  // The record is encoded and decoded again before it is stored, so the expected text is the value
  // after field widths and signs have had their effect.
  struct Case {
    const char* what;
    LogRecord record;
    const char* column;
    std::string stored;
  };
  // Both time members are set because layouts differ in which one they carry.
  auto make = [](char type) {
    LogRecord r;
    r.type = type;
    r.record_id = 1;
    r.dev_id = 2;
    r.record_time = r.time_of_day = "10:04:05";
    return r;
  };
  std::vector<Case> cases;
  {
    LogRecord r = make('F');
    // time_of_day stays set, so the NULL must come from the empty record_time.
    r.record_time = "";
    cases.push_back({"F without time stores NULL", r, "record_time", "NULL"});
  }
  {
    LogRecord r = make('A');
    r.record_time = "";
    cases.push_back({"A without time stores NULL", r, "record_time", "NULL"});
  }
  {
    LogRecord r = make('C');
    r.text = "abcd";
    r.text_zero_end = true;
    // The length of 5 is given because a string made from the plain literal would end at the zero.
    cases.push_back({"C n = 5: four characters and the zero", r, "result", std::string("abcd\0", 5)});
  }
  {
    LogRecord r = make('O');
    r.text = "";
    r.text_zero_end = false;
    cases.push_back({"O n = 0 stores the empty text", r, "result", ""});
  }
  {
    LogRecord r = make('S');
    // Static, so that the text is still there when the loop below encodes the record, after this
    // block has ended.
    static const std::string full(200, 'z');
    r.name = full;
    cases.push_back({"S name filling its field keeps 95 bytes", r, "name", std::string(95, 'z')});
  }
  {
    LogRecord r = make('W');
    r.protocol = 6;
    r.action = 1;
    cases.push_back({"W protocol 6", r, "protocol", "6"});
    cases.push_back({"W action 1", r, "action", "1"});
  }
  {
    LogRecord r = make('W');
    r.protocol = 200;  // the byte 200, read back as a signed byte
    cases.push_back({"W protocol byte 200", r, "protocol", "4294967240"});
  }
  {
    LogRecord r = make('I');
    r.fmagic = 0xFFFFFFFFu;
    cases.push_back({"I fmagic is 32-bit unsigned", r, "fmagic", "4294967295"});
  }
  {
    LogRecord r = make('Q');
    r.up_stream_flux = 18446744073709551615ull;
    cases.push_back({"Q flux is 64-bit unsigned", r, "up_stream_flux", "18446744073709551615"});
  }
  {
    LogRecord r = make('F');
    // Below 2^63, about 9.22 x 10^18, so the signed column still shows it as positive.
    r.down_stream_flux = 9000000000000000000ull;
    cases.push_back({"F flux beyond 32 bits", r, "down_stream_flux", "9000000000000000000"});
  }
  {
    LogRecord r = make('S');
    // The last character is a GBK pair whose second byte is 0x5C, the code of the backslash.
    // Escaping byte by byte would add a backslash after the pair, and on a GBK connection that one
    // would escape the closing quote.
    r.content = "it's a \\ \"q\" \xD6\xD0\xCE\xC4 \x95\x5C";
    cases.push_back({"S content with quotes, backslash and GBK", r, "content", std::string(r.content)});
  }
  // One counter serves the whole list: several cases share a table, such as the two for F, and an
  // id of its own lets each select find exactly one row.
  int id = 1;
  for (Case& c : cases) {
    const std::string table = std::string(1, c.record.type) + "20240131";
    // Returns 1 also for a table that an earlier case has made.
    ASSERT_EQ(1, EnsureTable(Ctx(), table));
    c.record.record_id = static_cast<uint32_t>(id++);
    std::string bytes, sql;
    ASSERT_GT(EncodeRecord(c.record, bytes), 0) << c.what;
    LogRecord r;
    ASSERT_GT(BuildFirstRow(table, Bytes(bytes), bytes.size(), sql, db_, buffers_, 0, r), 0) << c.what;
    ASSERT_TRUE(db_.Execute(sql)) << c.what << ": " << db_.LastErrorText() << "\n" << sql;
    DbRows rows = Rows("select * from " + table + " where record_id = " + N(c.record.record_id));
    ASSERT_EQ(1u, rows.size()) << c.what;
    EXPECT_EQ(c.stored, rows[0][c.column]) << c.what;
  }
}

TEST_F(TablesTest, StatementTexts) {
  // Two T records make one statement: the first-row form, then the next-row form directly.
  LogRecord t;
  // Each number is different, so a value in the wrong column changes the text. The columns do not
  // follow the order used here: host_ip, 6, comes before user_crc, 4.
  t.type = 'T';
  t.record_id = 1, t.dev_id = 2, t.account_id = 3, t.user_crc = 4, t.group_crc = 5, t.host_ip = 6;
  t.serv_crc = 7, t.app_crc = 8, t.resint0 = 9, t.resint1 = 10, t.seconds = 11;
  t.record_time = "10:04:00";
  std::string batch;
  EncodeRecord(t, batch);
  t.record_id = 12;
  t.record_time = "10:04:59.123";  // fills its field: read within it
  EncodeRecord(t, batch);
  std::string sql;
  LogRecord r;
  ASSERT_EQ(56, BuildFirstRow("T20240131", Bytes(batch), batch.size(), sql, db_, buffers_, 0, r));
  // T has no text, so the second record starts at byte 56. This form adds a comma and a value
  // group to the statement already there.
  ASSERT_EQ(56, BuildNextRow("T20240131", Bytes(batch) + 56, batch.size() - 56, sql, db_, buffers_, 0, r));
  EXPECT_EQ(
      "insert into T20240131(record_id,dev_id,account_id,host_ip,user_crc,group_crc,seconds, serv_crc, app_crc,"
      "record_time,resint0,resint1)values(1,2,3,6,4,5,11,7,8,'10:04:00',9,10)"
      ",(12,2,3,6,4,5,11,7,8,'10:04:59.123',9,10)",
      sql);

  LogRecord f;
  f.type = 'F';
  // 2^63 does not fit a signed 64-bit number and comes out as its lowest value. The two fluxes
  // differ because the statement lists down_stream_flux first, and equal values would hide a swap.
  f.record_id = 1, f.up_stream_flux = 1, f.down_stream_flux = 0x8000000000000000ull;
  std::string rec;
  EncodeRecord(f, rec);
  // sql still holds the T statement here; the first-row form starts it anew.
  ASSERT_EQ(72, BuildFirstRow("F20240131", Bytes(rec), rec.size(), sql, db_, buffers_, 0, r));
  EXPECT_EQ(
      "insert into F20240131(record_id,dev_id,account_id,user_crc,group_crc,host_ip,dest_ip,serv_crc,app_crc,"
      "line_no,record_time,ntime,down_stream_flux,up_stream_flux) values(1,0,0,0,0,0,0,0,0,0,NULL,0,"
      "-9223372036854775808,1)",
      sql);

  LogRecord q;
  q.type = 'Q';
  q.record_time = "01:02";
  q.up_stream_flux = 0xFFFFFFFFFFFFFFFFull;
  // EncodeRecord appends, so without this the F record would still be at the front and its bytes
  // would be read as Q.
  rec.clear();
  EncodeRecord(q, rec);
  ASSERT_EQ(60, BuildFirstRow("Q20240131", Bytes(rec), rec.size(), sql, db_, buffers_, 0, r));
  // Emptied to show the added group on its own. The next-row form does not look for a beginning,
  // which is why the text starts with a comma; a caller has to build the first row before it.
  sql.clear();
  ASSERT_EQ(60, BuildNextRow("Q20240131", Bytes(rec), rec.size(), sql, db_, buffers_, 0, r));
  EXPECT_EQ(",(0, 0, 0, 0, 0, 0, 18446744073709551615, 0, '01:02', 0)", sql);
}

// The first-row statement of every other type, byte for byte: its column list with its own
// spacing, each value in its column's place and form. Each statement is also run.
TEST_F(TablesTest, StatementTextsOfTheOtherTypes) {
  struct Case {
    LogRecord record;
    const char* statement;
  };
  // record_id, dev_id and account_id are 1, 2 and 3 in each case. The cases number their own
  // fields from 4 up, so a number in the expected text points to one field.
  auto make = [](char type) {
    LogRecord r;
    r.type = type;
    r.record_id = 1, r.dev_id = 2, r.account_id = 3;
    r.record_time = r.time_of_day = "10:04:05";
    return r;
  };
  std::vector<Case> cases;
  {
    LogRecord r = make('A');
    r.user_crc = 4, r.group_crc = 5, r.host_ip = 6, r.dst_ip = 7, r.serv_crc = 8, r.app_crc = 9;
    r.private_type = 10, r.net_action = 11, r.index1 = 12, r.index2 = 13, r.index3 = 14, r.index4 = 15;
    cases.push_back({r, "insert into A20240131(record_id,dev_id,account_id,user_crc,group_crc,host_ip,dst_ip,serv_crc,"
                        "app_crc,private_type,net_action,record_time,index1,index2,index3,index4)values"
                        "(1,2,3,4,5,6,7,8,9,10,11,'10:04:05',12,13,14,15 )"});
  }
  {
    LogRecord r = make('S');
    // S lists user_crc and group_crc last, so 4 and 5 close its statement although they are set
    // first.
    r.user_crc = 4, r.group_crc = 5, r.host_ip = 6, r.type_field = 7, r.action = 8;
    // The quote must come out escaped, or it would end the name early and break the statement.
    r.name = "n'1", r.content = "c";
    cases.push_back({r, "insert into S20240131(record_id,dev_id,account_id,host_ip,type,action,name,content,"
                        "record_time,user_crc,group_crc)values(1,2,3,6,7,8,'n\\'1','c','10:04:05',4,5)"});
  }
  {
    LogRecord r = make('I');
    r.pri = 4, r.fmagic = 5, r.sid = 6, r.ipsrc = 7, r.ipdst = 8, r.flags = 9;
    r.sport = 10, r.dport = 11, r.proto = 12, r.act = 13, r.signame = "s", r.sigclass = "c", r.ref = "r";
    cases.push_back({r, "insert into I20240131(record_id,dev_id,account_id,pri,fmagic,sid,ipsrc,ipdst,flags,sport,"
                        "dport,proto,act,signame,sigclass,ref,record_time)values"
                        "(1,2,3,4,5,6,7,8,9,10,11,12,13,'s','c','r','10:04:05')"});
  }
  {
    LogRecord r = make('W');
    r.rulename = "rule", r.direction = 4, r.protocol = 5, r.action = 6, r.srcip = 7, r.dstip = 8;
    r.srcport = 9, r.dstport = 10;
    cases.push_back({r, "insert into W20240131(record_id,dev_id,account_id,rulename,direction, protocol,action,srcip,"
                        "dstip,srcport,dstport,record_time)values(1,2,3,'rule',4,5,6,7,8,9,10,'10:04:05')"});
  }
  {
    LogRecord r = make('C');
    // The closing zero belongs to the value and is written in the statement as two characters, a
    // backslash and 0.
    r.protocol = 4, r.serv_port = 5, r.text = "ab", r.text_zero_end = true;
    cases.push_back({r, "insert into C20240131(record_id,dev_id,account_id,protocol,serv_port,result)values"
                        "(1,2,3,4,5,'ab\\0')"});
  }
  {
    LogRecord r = make('O');
    r.protocol = 4, r.src_port = 5, r.serv_port = 6, r.path = "p", r.text = "ab", r.text_zero_end = true;
    cases.push_back({r, "insert into O20240131(record_id,dev_id,account_id,serv_port,src_port,protocol,path,result)"
                        "values(1,2,3,6,5,4,'p','ab\\0')"});
  }
  // U and P share a layout and a folder for their paths, so the two statements differ in the table
  // name alone. Encode is 0 below, hence the prefix n_.
  for (char type : {'U', 'P'}) {
    LogRecord r = make(type);
    r.serv_port = 4, r.path = "x/abc/page.html", r.text = "ab", r.text_zero_end = true;
    cases.push_back({r, type == 'U' ? "insert into U20240131(record_id,dev_id,account_id,serv_port,path,result)values"
                                      "(1,2,3,4,'actrace/20240131/abc/n_page.html','ab\\0')"
                                    : "insert into P20240131(record_id,dev_id,account_id,serv_port,path,result)values"
                                      "(1,2,3,4,'actrace/20240131/abc/n_page.html','ab\\0')"});
  }
  {
    LogRecord r = make('M');
    r.mail_title = "t", r.mail_atch_info = 4, r.mail_path = "box/x.eml", r.mail_size = 5, r.text = "st";
    cases.push_back({r, "insert into M20240131(record_id, dev_id, account_id,mail_title,mail_atch_info,mail_path,"
                        "mail_size,status_depict)values(1,2,3,'t',4,'mailproxy/20240131/n_x.eml',5,'st')"});
  }
  for (Case& c : cases) {
    const std::string table = std::string(1, c.record.type) + "20240131";
    ASSERT_EQ(1, EnsureTable(Ctx(), table));
    std::string bytes, sql;
    ASSERT_GT(EncodeRecord(c.record, bytes), 0) << table;
    LogRecord r;
    const int length = BuildFirstRow(table, Bytes(bytes), bytes.size(), sql, db_, buffers_, 0, r);
    // The builder must use up the whole record, text included; a shorter count would put the next
    // record of a batch at the wrong byte.
    ASSERT_EQ(static_cast<int>(bytes.size()), length) << table;
    EXPECT_EQ(c.statement, sql);
    EXPECT_TRUE(db_.Execute(sql)) << db_.LastErrorText() << "\n" << sql;
  }

  // The operation log has a builder of its own and cannot join the loop above. Its time holds the
  // date too, so it replaces the bare time set by make.
  LogRecord o = make(kOprLogType);
  o.user_name = "u", o.user_addr = "a", o.obj_type = "t", o.obj_id = "i", o.opr_type = "o", o.depict = "d";
  o.record_time = "2024-01-31 10:04:05";
  ASSERT_EQ(1, EnsureTable(Ctx(), "oprlog"));
  std::string bytes, sql, date;
  EncodeRecord(o, bytes);
  LogRecord r;
  ASSERT_EQ(2564, BuildOprLogRow("oprlog", Bytes(bytes), bytes.size(), sql, date, db_, buffers_, r));
  EXPECT_EQ("insert into oprlog(record_id,dev_id,account_id,user_name,user_addr,obj_type,obj_id,opr_type,depict,"
            "record_time)values(1,2,3,'u','a','t','i','o','d','2024-01-31 10:04:05')",
            sql);
  EXPECT_TRUE(db_.Execute(sql)) << db_.LastErrorText() << "\n" << sql;
}

TEST_F(TablesTest, MalformedRecordsAndNamesBuildNothing) {
  std::string rec;
  GenerateRecord("U20240131", 1, 1, rec);
  struct Case {
    const char* what;
    const char* table;
    size_t remaining;
    int expected;
  };
  // In the first case the name is good and one byte is missing. In the others the record is
  // complete, so the name alone can be the reason for the refusal.
  const Case cases[] = {
      {"past the end", "U20240131", rec.size() - 1, kRecordPastEnd},
      {"unknown letter", "X20240131", rec.size(), kRecordUnknownType},
      {"short name", "U2024013", rec.size(), kRecordUnknownType},
      {"name with a quote", "U2024013'", rec.size(), kRecordUnknownType},
      {"lower-case letter", "u20240131", rec.size(), kRecordUnknownType},
      {"oprlog is not a day table", "oprlog", rec.size(), kRecordUnknownType},
  };
  for (const Case& c : cases) {
    // Old text is put in on purpose. A refused first row must leave the statement empty, so that
    // nothing stale can be run, while a refused next row must keep the rows gathered so far.
    std::string sql = "old";
    LogRecord r;
    EXPECT_EQ(c.expected, BuildFirstRow(c.table, Bytes(rec), c.remaining, sql, db_, buffers_, 0, r)) << c.what;
    EXPECT_TRUE(sql.empty()) << c.what;
    sql = "insert into U20240131 values(1)";
    EXPECT_EQ(c.expected, BuildNextRow(c.table, Bytes(rec), c.remaining, sql, db_, buffers_, 0, r)) << c.what;
    EXPECT_EQ("insert into U20240131 values(1)", sql) << c.what << ": a refused row leaves the statement";
  }
  // 65536 is one over the limit, and that many bytes are really there, so it is the text limit
  // that refuses the record and not the end of the payload.
  std::string big(RecordFixedBytes('C') + 65536, 'x');
  EncodeFixed32(reinterpret_cast<unsigned char*>(&big[TextLengthOffset('C')]), 65536);
  std::string sql;
  LogRecord r;
  EXPECT_EQ(kRecordTextTooLong, BuildFirstRow("C20240131", Bytes(big), big.size(), sql, db_, buffers_, 0, r));
}

// ---- ensure and create ---------------------------------------------------------------------

TEST_F(TablesTest, DayTablesOfAttachmentTypesRegisterTheirAttachments) {
  // U adds the row O20240131, and P then asks for the same one, which must not fail on the primary
  // key. T and O add none, so six tables leave three rows.
  for (const char* table : {"U20240131", "P20240131", "I20240131", "M20240131", "T20240131", "O20240131"}) {
    ASSERT_EQ(1, EnsureTable(Ctx(), table)) << table;
    EXPECT_TRUE(Exists(table));
  }
  DbRows rows = Rows("select * from AttachInfo order by table_name");
  std::vector<std::string> names;
  for (DbRow& row : rows) {
    names.push_back(row["table_name"]);
    EXPECT_EQ("0", row["file_size"]);
    EXPECT_EQ("0", row["file_del"]);
  }
  EXPECT_EQ((std::vector<std::string>{"I20240131", "M20240131", "O20240131"}), names);
}

TEST_F(TablesTest, ConfigurationTablesTakeTheirSyncInserts) {
  struct Case {
    const char* table;
    const char* insert;  // with %s for the table name
  };
  const Case cases[] = {
      {"GroupName", "insert into %s(group_crc,group_name)values(1,'/a/b')"},
      {"ChannelName", "insert into %s(channel_crc,channel_name)values(1,'c')"},
      {"UserName", "insert into %s(crc,name,show_name)values(1,'u','U')"},
      {"crc_name", "insert into %s(account_id,crc,name)values(1,2,'n')"},
      {"TimeInfo", "insert into %s(account_id,time_name,depict,context)values(1,'t','d','c')"},
      {"GroupUser", "insert into %s(account_id,group_crc,user_crc)values(1,2,3)"},
      {"private_crc", "insert into %s(account_id, crc, type)values(1,2,3)"},
      {"ServAppCRC", "insert into %s(account_id,serv_crc,app_crc,isURL)values(1,2,3,1)"},
      {"ChannelInfo",
       "insert into %s(account_id,channel_crc, channel_crc_1,channel_crc_2, channel_crc_3,channel_crc_4,"
       "channel_crc_5, channel_crc_6,channel_crc_7,channel_crc_8)values(1,2,3,4,5,6,7,8,9,10)"},
      {"AcGroupInfo",
       "insert into %s(account_id,group_crc,group_crc_1,group_crc_2,group_crc_3,group_crc_4,group_crc_5,"
       "group_crc_6,group_crc_7,group_crc_8,group_crc_9,group_crc_10,group_crc_11,group_crc_12,group_crc_13,"
       "group_crc_14,group_crc_15,group_crc_16)values(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18)"},
      {"keywordtable",
       "insert into %s(auto_id, keyword_crc, keyword_str,keyword_type,keyword_stop)values(1,2,'k','t',0)"},
      {"wkeywordtable",
       "insert into %s(auto_id, keyword_crc, keyword_str,keyword_type,keyword_stop)values(1,2,'k','t',0)"},
      {"AcConfig", "insert into %s(name,result)values('n','r')"},
      {"RightInfo", "insert into %s(group_crc,account_id)values(1,2)"},
      {"UserInfo", "insert into %s(account_id,user_crc,group_crc)values(1,2,3)"},
  };
  for (const Case& c : cases) {
    // The same insert is run on the staging table and on the live one, since both come from one
    // template and need the same columns. FullTableName joins name and suffix: GroupName and sync
    // give GroupName_sync.
    for (const char* suffix : {"sync", ""}) {
      const std::string full = FullTableName(c.table, suffix);
      ASSERT_EQ(1, EnsureTable(Ctx(), c.table, suffix)) << full;
      EXPECT_TRUE(Exists(full)) << full;
      ASSERT_TRUE(db_.Execute(FormatTemplate(c.insert, full))) << full << ": " << db_.LastErrorText();
    }
  }
  // The staging copy is made from the template of the live table, every occurrence of the
  // name replaced: both tables, nothing else.
  EXPECT_EQ(1u, Rows("select * from GroupName_sync").size());
  // One row in each table shows that each insert went to its own.
  EXPECT_EQ(1u, Rows("select * from GroupName").size());
  // This table would appear if the suffix were applied a second time while the name is put into
  // the template.
  EXPECT_FALSE(Exists("GroupName_sync_sync"));
}

TEST_F(TablesTest, AnExistingTableNeedsNoTemplate) {
  ASSERT_EQ(1, EnsureTable(Ctx(), "F20240131"));
  ASSERT_EQ(1, EnsureTable(Ctx(), "GroupName", "sync"));
  // From here on success has to come from finding the table, as there is no template left to build
  // it from.
  ASSERT_TRUE(RemoveFile(home_.path("xml\\aclog.xml")));
  EXPECT_EQ(1, EnsureTable(Ctx(), "F20240131"));
  EXPECT_EQ(1, EnsureTable(Ctx(), "GroupName", "sync"));
  // A new table does need it.
  EXPECT_EQ(0, EnsureTable(Ctx(), "F20240201"));
  // A file that cannot be opened has a code of its own, apart from kTemplateCreateFailed.
  // EnsureTable returns 0 in both situations.
  EXPECT_EQ(kTemplateOpenFailed, CreateTableFromTemplate(Ctx(), "F20240201"));
  EXPECT_FALSE(Exists("F20240201"));
}

TEST_F(TablesTest, RefusedNamesCreateNothing) {
  // Counting the tables also catches one created under a name the cases do not mention.
  const size_t before = db_.ListTables().size();
  struct Case {
    const char* name;
    const char* suffix;
  };
  // Both the name and the suffix have to be known. AttachInfo exists and is still refused,
  // groupname fails by its case, tmp is not an accepted suffix, and the text after the semicolon
  // must not be run.
  const Case cases[] = {
      {"X20240131", ""},  {"F2024013", ""},      {"F20240131;drop table AttachInfo", ""}, {"GroupName", "tmp"},
      {"AttachInfo", ""}, {"Mem_20240131_001_F_1", ""}, {"groupname", "sync"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(0, EnsureTable(Ctx(), c.name, c.suffix)) << c.name;
    // The two functions report differently: EnsureTable gives 1 for a usable table and 0
    // otherwise, while CreateTableFromTemplate gives 0 for success.
    EXPECT_EQ(kTemplateCreateFailed, CreateTableFromTemplate(Ctx(), c.name, c.suffix)) << c.name;
  }
  EXPECT_EQ(before, db_.ListTables().size());
  // No name means nothing to create, and this counts as success.
  EXPECT_EQ(0, CreateTableFromTemplate(Ctx(), "", ""));
}

TEST_F(TablesTest, ATemplateMissingFromTheFileIsNotReplacedByAnother) {
  // Day tables have an element named after their letter, the others an entry marked by its table
  // attribute. This file has one of each kind, so a search that settled for the entry it found
  // would build a table with the wrong columns.
  home_.writeFile("xml\\aclog.xml",
                  "<root><table><F>CREATE TABLE %s(a int)</F></table>"
                  "<table table=\"GroupName\">CREATE TABLE %s(group_crc int)</table></root>");
  EXPECT_EQ(kTemplateCreateFailed, CreateTableFromTemplate(Ctx(), "A20240131"));
  EXPECT_EQ(kTemplateCreateFailed, CreateTableFromTemplate(Ctx(), "UserName", "sync"));
  EXPECT_FALSE(Exists("A20240131"));
  // F shows that the file itself can be read, so the refusals above are due to the missing
  // entries.
  EXPECT_EQ(0, CreateTableFromTemplate(Ctx(), "F20240131"));
  EXPECT_TRUE(Exists("F20240131"));
}

TEST_F(TablesTest, AggregationTemplatesKeyExactlyTheGroupingColumns) {
  CXmlDoc doc;
  ASSERT_TRUE(LoadTemplateDocument(doc, 1));
  // Each step moves the position in the document, so the order matters: find an element, enter it,
  // then search inside it.
  ASSERT_TRUE(doc.FindElement("root") && doc.EnterElement() && doc.FindElement("Mem") && doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("MidCnt"));
  ASSERT_EQ("4", doc.GetText());
  // Two upserts of one group add up in one row; a change of any grouping column makes a new row.
  struct Kind {
    char letter;
    const char* upsert;  // date, slice, device already in the name: %s is the table
  };
  // G stands for the group number put in below. The update part repeats the inserted amounts, so a
  // second upsert of the same key adds as much again as the first one stored.
  const Kind kinds[] = {
      {'F',
       "insert into %s(group_crc, user_crc,host_ip,serv_crc,app_crc,line_no,up_stream_flux,down_stream_flux,"
       "total_stream_flux, time)values(G,1,2,3,4,5,10,20,30,121)on duplicate key update up_stream_flux = "
       "up_stream_flux + 10,down_stream_flux = down_stream_flux + 20,total_stream_flux = total_stream_flux + 30",
      },
      {'A',
       "insert into %s(group_crc,user_crc,host_ip,serv_crc,app_crc,private_type,recordcount,rejectedcount,"
       "viruscount,index3,index4,time)values(G,1,2,3,4,5,1,0,0,6,7,121)on duplicate key update "
       "recordcount=recordcount+1,rejectedcount=rejectedcount+0,viruscount=viruscount+0",
      },
      {'U',
       "insert into %s(group_crc,user_crc,host_ip,serv_crc,app_crc,index1,index3,recordcount,rejectedcount,"
       "viruscount,time)values(G,1,2,3,4,5,6,1,0,0,121)on duplicate key update recordcount=recordcount+1,"
       "rejectedcount=rejectedcount+0,viruscount=viruscount+0",
      },
      {'T',
       "insert into %s(group_crc,user_crc,host_ip,serv_crc,app_crc,seconds,time)values(G,1,2,3,4,60,121)on "
       "duplicate key update seconds=seconds+60",
      },
  };
  // Runs to the 4 that MidCnt confirmed above.
  for (int i = 1; i <= 4; ++i) {
    const std::string tab = "MidTab" + std::to_string(i);
    ASSERT_TRUE(doc.FindElement(tab.c_str()) && doc.EnterElement()) << tab;
    ASSERT_TRUE(doc.FindElement("Name"));
    const std::string letter = doc.GetText();
    ASSERT_TRUE(doc.FindElement("Create"));
    const std::string create = doc.GetText();
    // Goes back up, so that the next MidTab is looked for beside this one and not inside it.
    doc.LeaveElement();
    ASSERT_EQ(1u, letter.size());
    const std::string table = "Mem_20240131_121_" + letter + "_3";
    ASSERT_TRUE(db_.Execute(FormatTemplate(create, table))) << db_.LastErrorText();
    for (const Kind& k : kinds) {
      if (k.letter != letter[0]) continue;
      std::string upsert = FormatTemplate(k.upsert, table);
      // The column list starts with a lower-case g, so this finds the value group alone. The
      // position stays right for each group, because the replacement is made in the copy s and not
      // in upsert.
      const size_t g = upsert.find("(G,");
      // Group 9 is written twice and group 8 once. The second 9 must hit the key and add to its
      // row; the 8 must make a new one.
      for (const char* group : {"(9,", "(9,", "(8,"}) {
        std::string s = upsert;
        s.replace(g, 3, group);
        ASSERT_TRUE(db_.Execute(s)) << db_.LastErrorText() << "\n" << s;
      }
      DbRows rows = Rows("select * from " + table + " order by group_crc");
      ASSERT_EQ(2u, rows.size()) << table;
      // The rows are sorted by group_crc, so rows[1] is group 9 with its two upserts: 30 + 30 = 60
      // for F, 60 + 60 = 120 for T, and 1 + 1 = 2 for the others.
      const char* sum = k.letter == 'F' ? "total_stream_flux" : k.letter == 'T' ? "seconds" : "recordcount";
      const char* expected = k.letter == 'F' ? "60" : k.letter == 'T' ? "120" : "2";
      EXPECT_EQ(expected, rows[1][sum]) << table;
    }
  }
}

// ---- definition-file repair -------------------------------------------------------------------

TEST_F(TablesTest, ADamagedDefinitionFileIsReplacedFromItsCopy) {
  ASSERT_EQ(1, EnsureTable(Ctx(), "GroupName", "sync"));
  ASSERT_TRUE(db_.Execute("insert into GroupName_sync(group_crc,group_name)values(7,'g')"));
  // The file in the data folder is named in lower case, while the copy made below keeps the
  // spelling of the table name.
  const std::string frm = JoinPath(JoinPath(DataDir(), scratch_->name()), "groupname_sync.frm");
  std::string good;
  if (!ReadWholeFile(frm, &good)) GTEST_SKIP() << "the server's data folder is not readable here: " << frm;
  ASSERT_TRUE(MakeDirectories(home_.path("accfg")));
  // The copy has to be taken while the definition is still good; the repair restores it from accfg
  // in the home folder.
  ASSERT_TRUE(WriteWholeFile(home_.path("accfg\\GroupName_sync.frm"), good));

  // The damage is done to the definition alone. The row inserted above lives in another file and
  // must still be there at the end.
  if (!WriteWholeFile(frm, std::string(64, '\x5A'))) GTEST_SKIP() << "the data folder is not writable here";
  // Makes the server close its open tables, so that it has to read the damaged file. Otherwise the
  // select could still be answered with the definition it holds in memory.
  ASSERT_TRUE(db_.Execute("flush tables"));
  ASSERT_FALSE(db_.Execute("select * from GroupName_sync limit 1"));
  ASSERT_EQ(ER_NOT_FORM_FILE, db_.LastErrorNumber());

  // This call puts the file back and returns 0; the same call further down finds the table in
  // order and returns 1. A caller therefore has to come again before it can use the table.
  EXPECT_EQ(0, EnsureTable(Ctx(), "GroupName", "sync")) << "a repaired table counts as not usable this time";
  std::string now;
  ASSERT_TRUE(ReadWholeFile(frm, &now));
  EXPECT_EQ(good, now);
  EXPECT_EQ(1, EnsureTable(Ctx(), "GroupName", "sync"));
  DbRows rows = Rows("select * from GroupName_sync");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("7", rows[0]["group_crc"]);
}

TEST_F(TablesTest, NoCopyNoDeletion) {
  ASSERT_EQ(1, EnsureTable(Ctx(), "UserName", "sync"));
  const std::string frm = JoinPath(JoinPath(DataDir(), scratch_->name()), "username_sync.frm");
  if (!FileExists(frm)) GTEST_SKIP() << "the server's data folder is not visible here";
  // No copy was put into accfg, so there is nothing to restore from and the present file has to
  // stay: removing it would cost a healthy table its definition.
  RepairTableDefinition("UserName_sync", scratch_->name(), db_);
  EXPECT_TRUE(FileExists(frm));
  RepairTableDefinition("../../x_y", scratch_->name(), db_);  // not a table name: nothing happens
  // The table must still be usable after both calls, not just have its file in place.
  EXPECT_EQ(1, EnsureTable(Ctx(), "UserName", "sync"));
}

}  // namespace
}  // namespace qx
