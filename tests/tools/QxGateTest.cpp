// qxgate against a running sync server on the real database: login output, send-logs for two
// table kinds, numbering that goes on from the login positions, the delivery check, load with
// a device id per gateway, the option forms and the tables without a message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "foundation/AccountFile.h"
#include "foundation/DbConnection.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "tests/syncserver/SyncTestSupport.h"

namespace qxtest {
namespace {

class QxGateTest : public SyncServerFixture {
 protected:
  void SetUp() override {
    SyncServerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddAccount("gw1", "pw1", database(), "A20240131", 5);
    StartServer();
  }

  int Gate(const std::string& words, std::string* out) {
    return RunCommand(BuiltProgram("qxgate") + " --home " + home_->dir() + " --port " +
                          std::to_string(server_->BoundSyncPort()) + " " + words,
                      out, true);
  }

  bool Query(const std::string& sql, qx::DbRows* rows) {
    qx::CDbConnection db;
    InitRootConnection(db, database());
    return db.Connect() && db.Query(sql, *rows);
  }
  bool Execute(const std::string& sql) {
    qx::CDbConnection db;
    InitRootConnection(db, database());
    return db.Connect() && db.Execute(sql);
  }
  long Rows(const std::string& table) {
    qx::DbRows rows;
    if (!Query("SELECT COUNT(*) AS n FROM " + table, &rows) || rows.empty()) return -1;
    return std::stol(rows[0]["n"]);
  }
  // Rows of `table` per dev_id.
  std::map<long, long> RowsPerDevice(const std::string& table) {
    std::map<long, long> out;
    qx::DbRows rows;
    if (!Query("SELECT dev_id, COUNT(*) AS n FROM " + table + " GROUP BY dev_id", &rows)) return out;
    for (qx::DbRow& r : rows) out[std::stol(r["dev_id"])] = std::stol(r["n"]);
    return out;
  }
  bool Has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }
};

TEST_F(QxGateTest, LoginPrintsTheReplyAndRefusalFails) {
  std::string out;
  ASSERT_EQ(0, Gate("--account gw1 --password pw1 --mac 00:11:22:33:44:55 login", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("reply: 0x2020 accepted (1446 bytes)")) << out;
  EXPECT_NE(std::string::npos, out.find("A20240131")) << out;
  EXPECT_NE(std::string::npos, out.find("md5_k: 00000000")) << out;
  EXPECT_EQ(1, Gate("--account gw1 --password nope --mac 00:11:22:33:44:55 login", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("refused")) << out;
  EXPECT_EQ(1, Gate("--account gw1 --password pw1 --mac 00:11:22:33:44:55 --protocol 0x2000 login", &out)) << out;
  EXPECT_EQ(2, Gate("--account gw1 --password pw1 login", &out)) << "no --mac";
}

TEST_F(QxGateTest, SendLogsStoresEveryRecord) {
  struct Case {
    const char* table;
    const char* extra;
    long count;
  };
  const Case cases[] = {{"F20240131", "--compress --batch 500", 1200}, {"oprlog", "--batch 100 --seed 3", 250}};
  unsigned mac = 0x10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    std::string out;
    char macText[32];
    std::snprintf(macText, sizeof macText, "00:11:22:33:44:%02x", mac++);
    ASSERT_EQ(0, Gate(std::string("--account gw1 --password pw1 --mac ") + macText + " send-logs --table " + k.table +
                          " --count " + std::to_string(k.count) + " " + k.extra,
                      &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("sent " + std::to_string(k.count) + " records")) << out;
    EXPECT_TRUE(WaitUntil([&] { return Rows(k.table) == k.count; })) << Rows(k.table);
  }
}

// A gateway that runs again goes on after what it stored, so new rows are stored; the second
// login of each run confirms it. Written with --opt=value the second time.
TEST_F(QxGateTest, SecondRunStoresNewRowsAndSaysSo) {
  const std::string gate = "--account gw1 --password pw1 --mac 00:11:22:33:44:20 send-logs ";
  std::string out;
  ASSERT_EQ(0, Gate(gate + "--table F20240131 --count 300 --batch 120", &out)) << out;
  EXPECT_TRUE(Has(out, "F20240131: records 1 to 300, device id 1\n")) << out;
  EXPECT_TRUE(Has(out, "stored 300 of 300\n")) << out;
  EXPECT_EQ(300, Rows("F20240131"));

  ASSERT_EQ(0, Gate(gate + "--table=F20240131 --count=300 --batch=120", &out)) << out;
  EXPECT_TRUE(Has(out, "F20240131: records 301 to 600, device id 1 (going on from the login reply's position)"))
      << out;
  EXPECT_TRUE(Has(out, "stored 300 of 300\n")) << out;
  EXPECT_EQ(600, Rows("F20240131")) << "the second run stored new rows";

  // --first-seq sends a range again; the server keeps every record once and the check says so.
  ASSERT_EQ(0, Gate(gate + "--table F20240131 --count 100 --first-seq 501", &out)) << out;
  EXPECT_TRUE(Has(out, "records 501 to 600")) << out;
  EXPECT_TRUE(Has(out, "stored 100 of 100\n")) << out;
  EXPECT_EQ(600, Rows("F20240131"));
}

// A version-1 gateway gets a 204-byte reply with only the first slots; the account's slot 0
// says A20240131 goes on at record 5, and both logins of the run read it from there.
TEST_F(QxGateTest, VersionOneGatewayGoesOnFromItsShortReply) {
  std::string out;
  ASSERT_EQ(0, Gate("--account gw1 --password pw1 --mac 00:11:22:33:44:24 --protocol 0x1000 send-logs "
                    "--table A20240131 --count 10",
                    &out))
      << out;
  EXPECT_TRUE(Has(out, "A20240131: records 5 to 14, device id 1 (going on from the login reply's position)")) << out;
  EXPECT_TRUE(Has(out, "stored 10 of 10\n")) << out;
  EXPECT_EQ(10, Rows("A20240131"));
}

// The check compares the positions of a new login with what was sent. A slot the server holds
// pending (an attachment record still open) keeps the last record as not stored: the check
// says how many and fails.
TEST_F(QxGateTest, DeliveryCheckFailsWhenThePositionsFallShort) {
  AddAccount("gw2", "pw2", database(), "A20240131", 1);
  qx::PositionSlot pending = accounts_.back().slot(0);
  pending.setPending(1);
  accounts_.back().setSlot(0, pending);
  qx::QxAccountFile file;
  file.setPath(qx::ProgramPath("config\\syncaccount.dat"));
  for (const qx::AccountRecord& a : accounts_) file.appendRecord(a);
  ASSERT_EQ(0, file.saveAllRecords());

  std::string out;
  EXPECT_EQ(1, Gate("--account gw2 --password pw2 --mac 00:11:22:33:44:21 send-logs --table A20240131 --count 50",
                    &out))
      << out;
  EXPECT_TRUE(Has(out, "sent 50 records of A20240131")) << out;
  EXPECT_TRUE(Has(out, "stored 49 of 50\n")) << out;
  EXPECT_TRUE(Has(out, "qxgate: not everything was stored: the position of A20240131 is record 50, the run needed 51"))
      << out;
}

// Every simulated gateway is a device of its own (device id D + i), so their records do not
// meet on the day table's key; a second load goes on for each gateway from its own position.
TEST_F(QxGateTest, LoadGivesEachGatewayItsDeviceAndGoesOnWhenRunAgain) {
  const std::string load =
      "--password pw1 --mac 00:11:22:00:00:01 load --gateways 4 --accounts gw1 --table S20240131 --count 300 "
      "--batch 100 --dev-id 7";
  std::string out;
  ASSERT_EQ(0, Gate(load, &out)) << out;
  EXPECT_TRUE(Has(out, "records sent: 1200\n")) << out;
  EXPECT_TRUE(Has(out, "sessions: 4 of 4\n")) << out;
  EXPECT_TRUE(Has(out, "stored 1200 of 1200\n")) << out;
  EXPECT_TRUE(Has(out, "errors: 0\n")) << out;
  EXPECT_EQ((std::map<long, long>{{7, 300}, {8, 300}, {9, 300}, {10, 300}}), RowsPerDevice("S20240131"));

  ASSERT_EQ(0, Gate(load, &out)) << out;
  EXPECT_TRUE(Has(out, "going on from the login positions: 4 of 4 gateways\n")) << out;
  EXPECT_TRUE(Has(out, "stored 1200 of 1200\n")) << out;
  EXPECT_EQ((std::map<long, long>{{7, 600}, {8, 600}, {9, 600}, {10, 600}}), RowsPerDevice("S20240131"));
}

TEST_F(QxGateTest, UsageErrorsAreShortAndHelpShowsTheForms) {
  struct Case {
    const char* words;
    const char* says;
  };
  const Case cases[] = {
      {"--count=abc send-logs", "qxgate: --count needs a number\n"},
      {"--compress=yes send-logs", "qxgate: --compress takes no value\n"},
      {"--colour send-logs", "qxgate: unknown option '--colour'\n"},
      {"--dev-id 0 send-logs", "qxgate: --dev-id needs a number above 0\n"},
      {"--table", "qxgate: --table needs a name\n"},
      {"--account gw1 --password pw1 --mac 00:11:22:33:44:22 nonsense", "qxgate: unknown command 'nonsense'\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.words);
    std::string out;
    EXPECT_EQ(2, Gate(k.words, &out)) << out;
    EXPECT_TRUE(Has(out, k.says)) << out;
    EXPECT_TRUE(Has(out, "Try 'qxgate --help'")) << out;
    EXPECT_FALSE(Has(out, "Commands:")) << "a usage error does not repeat the help: " << out;
  }
  std::string help;
  ASSERT_EQ(0, Gate("--help", &help)) << help;
  for (const char* text : {"--opt=VALUE", "--dev-id D", "F20240131", "oprlog", "UserInfo", "wkeywordtable",
                           "stored X of N"})
    EXPECT_TRUE(Has(help, text)) << text << "\n" << help;
}

// UserInfo and wkeywordtable have templates but no message: qxgate refuses to guess a command
// and sends their records under the one named. 0x3038 has no handler and stores nothing;
// wkeywordtable records under keywordtable's command land in keywordtable's staging table.
TEST_F(QxGateTest, TablesWithoutAMessageGoOutUnderTheNamedCommand) {
  const std::string gate = "--account gw1 --password pw1 --mac 00:11:22:33:44:23 send-config ";
  std::string out;
  EXPECT_EQ(1, Gate(gate + "--table UserInfo", &out)) << out;
  EXPECT_TRUE(Has(out, "the protocol has no message for UserInfo; name a command with --command")) << out;

  ASSERT_EQ(0, Gate(gate + "--table UserInfo --records 5 --command 0x3038", &out)) << out;
  EXPECT_TRUE(Has(out, "sent 5 records of UserInfo in 1 messages")) << out;
  qx::DbRows rows;
  ASSERT_TRUE(Query("SHOW TABLES LIKE 'UserInfo%'", &rows));
  EXPECT_TRUE(rows.empty()) << "nothing stores UserInfo";

  ASSERT_EQ(0, Gate(gate + "--table=wkeywordtable --records=7 --command=0x3041", &out)) << out;
  EXPECT_TRUE(WaitUntil([&] { return Rows("keywordtable_sync") == 7; })) << Rows("keywordtable_sync");
}

// The refused-login record of a running server, as qxadmin log show prints it, is what the
// package's fail2ban filter matches, in the catalogue's language; no other record matches.
class Fail2banFilterTest : public QxGateTest {
 protected:
  void SetUp() override {
    if (RunCommand("command -v fail2ban-regex >/dev/null 2>&1", nullptr) != 0)
      GTEST_SKIP() << "fail2ban-regex is not installed (scripts/deps installs fail2ban)";
    QxGateTest::SetUp();
  }
  void TearDown() override {
    QxGateTest::TearDown();
    for (auto& [name, value] : saved_)
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
  }
  // The catalogue language is chosen from these at every message; set before the server runs.
  void SetLanguage(const char* lang) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("LANG", lang, 1);
  }
  // Two refused logins and an accepted one, then fail2ban-regex over the printed log.
  void ExpectTwoMatches() {
    std::string out;
    EXPECT_EQ(1, Gate("--account gw1 --password wrong --mac 00:11:22:33:44:30 login", &out)) << out;
    EXPECT_EQ(1, Gate("--account nobody --password pw1 --mac 00:11:22:33:44:31 login", &out)) << out;
    EXPECT_EQ(0, Gate("--account gw1 --password pw1 --mac 00:11:22:33:44:32 login", &out)) << out;
    // The two refusals and the accepted login's record.
    ASSERT_TRUE(WaitUntil([&] { return LogCount("127.0.0.1") >= 3; }));
    std::vector<qx::DirEntry> files;
    ASSERT_TRUE(qx::ListDirectory(home_->dir() + "log", &files));
    std::string day;
    for (const qx::DirEntry& e : files)
      if (e.name.size() == 12 && e.name.compare(8, 4, ".log") == 0) day = home_->dir() + "log/" + e.name;
    ASSERT_FALSE(day.empty());
    const std::string shown = home_->dir() + "shown.txt";
    ASSERT_EQ(0, RunCommand("LANG=C.UTF-8 LC_ALL=C.UTF-8 " + BuiltProgram("qxadmin") + " --home " + home_->dir() +
                                " log show " + day + " > " + shown,
                            &out, true))
        << out;
    ASSERT_EQ(0, RunCommand("fail2ban-regex " + shown + " " + QX_SOURCE_DIR + "/packaging/fail2ban/quorvex.conf", &out,
                            true))
        << out;
    EXPECT_TRUE(Has(out, " 0 ignored, 2 matched, ")) << out;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Fail2banFilterTest, MatchesTheEnglishRecord) { ExpectTwoMatches(); }

class Fail2banChineseFilterTest : public Fail2banFilterTest {
 protected:
  void SetUp() override {
    SetLanguage("zh_CN.UTF-8");
    Fail2banFilterTest::SetUp();
  }
};

TEST_F(Fail2banChineseFilterTest, MatchesTheChineseRecord) { ExpectTwoMatches(); }

}  // namespace
}  // namespace qxtest
