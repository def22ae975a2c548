// CDbSettings and CDbConnection against the suite's MariaDB server.
#include "foundation/DbConnection.h"

#include <gtest/gtest.h>
#include <mysqld_error.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/DbSettings.h"
#include "foundation/ValueCipher.h"
#include "platform/Environment.h"
#include "tests/support/TestDb.h"
#include "tests/support/TestHome.h"

namespace qx {
namespace {

using qxtest::InitRootConnection;
using qxtest::ScratchDatabase;
using qxtest::TestDbPassword;
using qxtest::TestHome;

std::string Enciphered(const std::string& plain) { return CValueCipher().EncryptText("vqz", plain); }

// ---- settings -------------------------------------------------------------------------

TEST(DbSettingsTest, FixedHostPortAndUserWhateverTheFileSays) {
  TestHome home;
  home.writeFile("config\\dbconf.ini",
                 "[DB_CONFIG]\n"
                 "DbType = 2\n"
                 "SQLPort = 3306\n"
                 "SQLServer = 10.1.2.3\n"
                 "SQLUser = admin\n"
                 "SQLPWD = " + Enciphered("  s3cret \t") + "\n"
                 "FilePath = /srv/attach/\n");
  CDbSettings settings;
  settings.SetConfigPath(CDbSettings::DefaultPath());
  ASSERT_EQ(kDbSettingsOk, settings.Load());
  EXPECT_EQ(2, settings.DbType());
  EXPECT_EQ(MySqlPort(), settings.Port());
  EXPECT_EQ("127.0.0.1", settings.Server());
  EXPECT_EQ("root", settings.User());
  EXPECT_EQ("s3cret", settings.Password());
  EXPECT_EQ("/srv/attach/", settings.FilePath());
}

TEST(DbSettingsTest, LoadResults) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    int expected;
  };
  const Case cases[] = {
      {"no file", nullptr, kDbSettingsUnreadable},
      {"no FilePath although a password", "[DB_CONFIG]\nSQLPWD = 0123456789abcdef\n", kDbSettingsNoFilePath},
      {"empty FilePath", "[DB_CONFIG]\nFilePath =\n", kDbSettingsNoFilePath},
      {"FilePath in another section", "[OTHER]\nFilePath = /a/\n[DB_CONFIG]\n", kDbSettingsNoFilePath},
      {"FilePath only", "[DB_CONFIG]\nFilePath = /a/\n", kDbSettingsOk},
  };
  for (const Case& c : cases) {
    TestHome home;
    if (c.content) home.writeFile("config\\dbconf.ini", c.content);
    CDbSettings settings;
    settings.SetConfigPath(home.path("config\\dbconf.ini"));
    EXPECT_EQ(c.expected, settings.Load()) << c.what;
    EXPECT_EQ("127.0.0.1", settings.Server()) << c.what;
    EXPECT_EQ("root", settings.User()) << c.what;
  }
}

TEST(DbSettingsTest, AdminPasswordDefault) {
  TestHome home;  // no config/qxsecure.ini
  EXPECT_EQ("quendal", AdminDbPassword());
}

TEST(DbSettingsTest, SettingsConnectAsRootOnLoopback) {
  QX_REQUIRE_DB();
  TestHome home;
  home.writeFile("config\\dbconf.ini", "[DB_CONFIG]\nSQLPort = 3306\nSQLServer = 192.0.2.1\nSQLUser = nobody\n"
                                       "SQLPWD = " + Enciphered(TestDbPassword()) + "\nFilePath = /a/\n");
  CDbSettings settings;
  settings.SetConfigPath(CDbSettings::DefaultPath());
  ASSERT_EQ(kDbSettingsOk, settings.Load());
  CDbConnection db;
  db.Init(kDbTypeMySql, settings.User(), settings.Password(), "");
  DbRows rows;
  ASSERT_TRUE(db.Query("SELECT CURRENT_USER() AS u, @@port AS p", rows)) << db.LastErrorText();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("root@127.0.0.1", rows[0]["u"]);
  EXPECT_EQ(std::to_string(MySqlPort()), rows[0]["p"]);
}

// ---- connection without a client or a server -----------------------------------------

TEST(DbConnectionTest, WithoutInitEverythingFails) {
  CDbConnection db;
  DbRows rows(1);
  char buf[8] = "x";
  EXPECT_FALSE(db.Connect());
  EXPECT_FALSE(db.Execute("SELECT 1"));
  EXPECT_FALSE(db.Query("SELECT 1", rows));
  EXPECT_EQ(1u, rows.size());
  EXPECT_FALSE(db.TableExists("%"));
  std::vector<bool> found{true};
  EXPECT_FALSE(db.TablesExist({"a", "b"}, &found));
  EXPECT_EQ((std::vector<bool>{false, false}), found);
  EXPECT_TRUE(db.ListTables().empty());
  EXPECT_FALSE(db.UseDatabase("mysql"));
  EXPECT_FALSE(db.BeginTransaction());
  EXPECT_FALSE(db.Commit());
  EXPECT_FALSE(db.Rollback());
  EXPECT_EQ("DB not open", db.LastErrorText());
  EXPECT_EQ(0, db.LastErrorNumber());
  EXPECT_EQ(0u, db.Escape(buf, "'", 1));
  EXPECT_EQ(-1, db.AffectedRows());
  db.Close();
}

TEST(DbConnectionTest, RefusedLoginGivesConnectError) {
  QX_REQUIRE_DB();
  CDbConnection db;
  db.Init(kDbTypeMySql, "root", TestDbPassword() + "-wrong", "");
  EXPECT_FALSE(db.Connect());
  const std::string text = db.LastErrorText();
  EXPECT_EQ(0u, text.find("connect failed, error:Access denied")) << text;
  EXPECT_FALSE(db.Execute("SELECT 1"));
  EXPECT_EQ(0, db.LastErrorNumber());  // only statements set the number

  // A new Init replaces the client, and with it the refused parameters.
  InitRootConnection(db);
  EXPECT_TRUE(db.Connect()) << db.LastErrorText();
  EXPECT_TRUE(db.Execute("SELECT 1"));
}

// ---- against a scratch database ------------------------------------------------------

class DbConnectionDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QX_REQUIRE_DB();
    scratch_ = std::make_unique<ScratchDatabase>();
    ASSERT_TRUE(scratch_->ok()) << scratch_->error();
    InitRootConnection(db_, scratch_->name());
    ASSERT_TRUE(db_.Connect()) << db_.LastErrorText();
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(db_.Execute(sql)) << sql << ": " << db_.LastErrorText(); }

  DbRows Rows(const std::string& sql) {
    DbRows rows;
    EXPECT_TRUE(db_.Query(sql, rows)) << sql << ": " << db_.LastErrorText();
    return rows;
  }

  std::unique_ptr<ScratchDatabase> scratch_;
  CDbConnection db_;
};

TEST_F(DbConnectionDbTest, ConnectionSpeaksGbk) {
  DbRows rows = Rows("SELECT @@character_set_client AS c, @@character_set_connection AS n, "
                     "@@character_set_results AS r, @@lower_case_table_names AS l");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("gbk", rows[0]["c"]);
  EXPECT_EQ("gbk", rows[0]["n"]);
  EXPECT_EQ("gbk", rows[0]["r"]);
  EXPECT_EQ("1", rows[0]["l"]);
}

TEST_F(DbConnectionDbTest, RowsInOrderWithNullAsTextAndFirstOfTwoNames) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY, a VARCHAR(10), b VARCHAR(10))");
  Exec("INSERT INTO t VALUES (2, NULL, 'NULL'), (1, 'x', ''), (3, 'y', 'z')");
  DbRows rows = Rows("SELECT id, a, b, b AS a FROM t ORDER BY id DESC");
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ("3", rows[0]["id"]);
  EXPECT_EQ("2", rows[1]["id"]);
  EXPECT_EQ("NULL", rows[1]["a"]);  // SQL NULL and the text "NULL" read alike
  EXPECT_EQ("NULL", rows[1]["b"]);
  EXPECT_EQ("1", rows[2]["id"]);
  EXPECT_EQ("x", rows[2]["a"]);  // the first column named a
  EXPECT_EQ("", rows[2]["b"]);
  EXPECT_EQ(3u, rows[2].size());
}

TEST_F(DbConnectionDbTest, QueryOfInsertIsTrueWithNoRowsAndCountsAffectedRows) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY)");
  DbRows rows(2);
  EXPECT_TRUE(db_.Query("INSERT INTO t VALUES (1), (2)", rows)) << db_.LastErrorText();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(2, db_.AffectedRows());
  Exec("INSERT IGNORE INTO t VALUES (2), (3)");
  EXPECT_EQ(1, db_.AffectedRows());
  Exec("SELECT * FROM t");
  EXPECT_EQ(0, db_.AffectedRows());
  EXPECT_FALSE(db_.Execute("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(-1, db_.AffectedRows());
}

TEST_F(DbConnectionDbTest, ExecuteOfSelectLeavesTheConnectionUsable) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10))");
  Exec("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  Exec("select * from t limit 1");
  Exec("select * from t");  // rows the caller never reads
  Exec("INSERT INTO t VALUES (4, 'd')");
  EXPECT_EQ(4u, Rows("SELECT * FROM t").size());
}

// A statement in flight ends as Execute would have ended it; a second statement waits for it.
TEST_F(DbConnectionDbTest, StatementInFlightEndsAsExecuteWould) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY)");
  const std::string insert = "INSERT INTO t VALUES (1), (2), (3)";
  db_.ExecuteStart(insert);  // false when a quick server has already answered: that is no failure
  EXPECT_EQ(db_.EscapeString("a'b"), "a\\'b") << "escaping needs no I/O while a statement runs";
  EXPECT_TRUE(db_.ExecuteFinish()) << db_.LastErrorText();
  EXPECT_EQ(3, db_.AffectedRows());

  const std::string duplicate = "INSERT INTO t VALUES (4), (1)";
  db_.ExecuteStart(duplicate);
  EXPECT_FALSE(db_.ExecuteFinish());
  EXPECT_EQ(ER_DUP_ENTRY, db_.LastErrorNumber());
  EXPECT_FALSE(db_.ExecuteFinish()) << "nothing in flight";

  const std::string slow = "INSERT INTO t SELECT 10 FROM (SELECT SLEEP(0.2)) AS s";
  ASSERT_TRUE(db_.ExecuteStart(slow));
  Exec("INSERT INTO t VALUES (11)");  // waits for the statement in flight, whose result is dropped
  EXPECT_EQ(5u, Rows("SELECT * FROM t").size());
}

// Whether the answer of a statement in flight is there, asked without waiting: not while the
// server still sleeps inside it, then yes (the answer of a statement and of array-bound rows
// alike), and yes with nothing in flight.
TEST_F(DbConnectionDbTest, ResultArrivedSaysWhenTheAnswerIsThere) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY, v INT)");
  EXPECT_TRUE(db_.ResultArrived()) << "nothing in flight";
  auto waitForAnswer = [&] {
    for (int i = 0; i < 1000 && !db_.ResultArrived(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return db_.ResultArrived();
  };
  ASSERT_TRUE(db_.ExecuteStart("INSERT INTO t SELECT 1, 1 FROM (SELECT SLEEP(0.5)) AS s"));
  EXPECT_FALSE(db_.ResultArrived()) << "the server sleeps for half a second";
  EXPECT_TRUE(waitForAnswer());
  EXPECT_TRUE(db_.ExecuteFinish()) << db_.LastErrorText();
  EXPECT_EQ(1, db_.AffectedRows());
  EXPECT_TRUE(db_.ResultArrived());

  const uint32_t ids[] = {2, 3, 4};
  const uint32_t values[] = {20, 30, 40};
  std::vector<DbBulkColumn> columns(2);
  columns[0].values = ids;
  columns[1].values = values;
  db_.BulkExecuteStart("INSERT INTO t VALUES (?, ?)", columns, 3);
  EXPECT_TRUE(waitForAnswer());
  EXPECT_TRUE(db_.BulkExecuteFinish()) << db_.LastErrorText();
  EXPECT_EQ(4u, Rows("SELECT * FROM t").size());
}

TEST_F(DbConnectionDbTest, StatementErrors) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY)");
  Exec("INSERT INTO t VALUES (1)");
  struct Case {
    const char* sql;
    int number;
    int noDup;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (1)", ER_DUP_ENTRY, 0},  // duplicate key
      {"SELECT * FROM no_such_table", ER_NO_SUCH_TABLE, ER_NO_SUCH_TABLE},
      {"SELEKT 1", ER_PARSE_ERROR, ER_PARSE_ERROR},
  };
  for (const Case& c : cases) {
    DbRows rows;
    EXPECT_FALSE(db_.Execute(c.sql)) << c.sql;
    EXPECT_EQ(c.number, db_.LastErrorNumber()) << c.sql;
    EXPECT_EQ(c.noDup, db_.LastErrorNumberNoDup()) << c.sql;
    EXPECT_EQ(0u, db_.LastErrorText().find("error:")) << db_.LastErrorText();
    EXPECT_FALSE(db_.Query(c.sql, rows)) << c.sql;
    EXPECT_EQ(c.number, db_.LastErrorNumber()) << c.sql;
  }
}

TEST_F(DbConnectionDbTest, ErrorIsKeptAfterALaterSuccess) {
  EXPECT_FALSE(db_.Execute("SELECT * FROM missing_table"));
  const std::string text = db_.LastErrorText();
  Exec("SELECT 1");
  EXPECT_EQ(ER_NO_SUCH_TABLE, db_.LastErrorNumber());
  EXPECT_EQ(text, db_.LastErrorText());
}

TEST_F(DbConnectionDbTest, ErrorTextIsCutAtOneHundredBytes) {
  const auto fail = [&](const std::string& message) {
    EXPECT_FALSE(db_.Execute("SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = '" + message + "'"));
    EXPECT_EQ(1644, db_.LastErrorNumber());
    return db_.LastErrorText();
  };
  EXPECT_EQ("error:" + std::string(94, 'q'), fail(std::string(300, 'q')));
  // A double-byte character across the cut is left out whole.
  EXPECT_EQ("error:" + std::string(93, 'a'), fail(std::string(93, 'a') + "\xd6\xd0" "bbb"));
}

TEST_F(DbConnectionDbTest, TableExistsMatchesLikePatternsCaseBlind) {
  Exec("CREATE TABLE f20240101x5 (id INT)");
  struct Case {
    const char* pattern;
    bool exists;
  };
  const Case cases[] = {
      {"f20240101x5", true},  {"F20240101X5", true},  {"f20240101_5", true}, {"f%", true},
      {"f2024010_", false},   {"g%", false},          {"f'%", false},        {"f20240101\\_5", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.exists, db_.TableExists(c.pattern)) << c.pattern;
  Exec("CREATE TABLE f20240101_5 (id INT)");
  EXPECT_TRUE(db_.TableExists("f20240101\\_5"));

  std::vector<std::string> names = db_.ListTables();
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"f20240101_5", "f20240101x5"}), names);
}

// Exact names, looked up in one statement: wildcards and quotes are plain characters, case
// does not matter (lower_case_table_names), views count, other databases' tables do not.
TEST_F(DbConnectionDbTest, TablesExistLooksUpExactNames) {
  Exec("CREATE TABLE f20240101x5 (id INT)");
  Exec("CREATE VIEW v1 AS SELECT 1 AS one");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"f20240101x5", true}, {"F20240101X5", true}, {"v1", true},          {"f20240101_5", false},
      {"f%", false},         {"f'%", false},        {"f20240101x5 ", false}, {"user", false},
      {"", false},           {"\xd6\xd0", false},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.first);
  std::vector<bool> found;
  ASSERT_TRUE(db_.TablesExist(names, &found)) << db_.LastErrorText();
  ASSERT_EQ(cases.size(), found.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].second, found[i]) << cases[i].first;
  // Each name alone gives the same answer as among the others.
  for (const auto& c : cases) {
    ASSERT_TRUE(db_.TablesExist({c.first}, &found));
    EXPECT_EQ(c.second, found[0]) << c.first;
  }
  Exec("CREATE TABLE f20240101_5 (id INT)");
  ASSERT_TRUE(db_.TablesExist({"f20240101_5", "F%"}, &found));
  EXPECT_EQ((std::vector<bool>{true, false}), found);

  // Without a current database nothing is found, as SHOW TABLES finds nothing.
  CDbConnection none;
  InitRootConnection(none);
  EXPECT_TRUE(none.TablesExist({"f20240101x5"}, &found));
  EXPECT_EQ((std::vector<bool>{false}), found);
}

TEST_F(DbConnectionDbTest, UseDatabaseQuotesTheName) {
  // A database whose name holds a backtick is reachable, and a name cannot end the
  // identifier early: a trail byte 0x60 belongs to its character.
  const std::string odd = scratch_->name() + "`x";
  Exec("CREATE DATABASE `" + scratch_->name() + "``x`");
  EXPECT_TRUE(db_.UseDatabase(odd)) << db_.LastErrorText();
  DbRows rows = Rows("SELECT DATABASE() AS d");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(odd, rows[0]["d"]);
  Exec("DROP DATABASE `" + scratch_->name() + "``x`");

  // Each name reaches the server whole, as one name: unknown or not GBK, never a syntax
  // error after an identifier that ended early.
  struct Case {
    std::string name;
    int number;
  };
  const Case cases[] = {
      {"nodb`; drop database `" + scratch_->name(), ER_BAD_DB_ERROR},
      {"nodb\x81`x", ER_BAD_DB_ERROR},  // 0x81 0x60 is one character
      {"nodb\xbf'x", ER_INVALID_CHARACTER_STRING},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(db_.UseDatabase(c.name)) << c.name;
    EXPECT_EQ(c.number, db_.LastErrorNumber()) << c.name << ": " << db_.LastErrorText();
  }
  EXPECT_EQ("error:Unknown database '" + cases[0].name + "'", (db_.UseDatabase(cases[0].name), db_.LastErrorText()));
  EXPECT_FALSE(db_.UseDatabase("nodb\x81"));  // a lead byte would take the closing backtick
  EXPECT_TRUE(db_.UseDatabase(scratch_->name())) << db_.LastErrorText();
  EXPECT_EQ(scratch_->name(), Rows("SELECT DATABASE() AS d")[0]["d"]);
}

TEST_F(DbConnectionDbTest, TransactionsCommitAndRollBack) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  EXPECT_TRUE(db_.BeginTransaction());
  Exec("INSERT INTO t VALUES (1)");
  EXPECT_TRUE(db_.Rollback());
  EXPECT_TRUE(Rows("SELECT * FROM t").empty());
  EXPECT_TRUE(db_.BeginTransaction());
  Exec("INSERT INTO t VALUES (2)");
  EXPECT_TRUE(db_.Commit());
  EXPECT_EQ(1u, Rows("SELECT * FROM t").size());
}

// A COMMIT of CommitStart reaches its owner whoever ends it: the owner's FinishCommit, or any
// other call that talks to the server (told before that call's own statement runs, which sees
// the COMMIT's work done); Close only waits for it.
TEST_F(DbConnectionDbTest, CommitInFlightGoesToItsOwnerWhoeverEndsIt) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  struct Told {
    int calls = 0;
    bool committed = false;
    bool byOwner = false;
    size_t rowsSeen = 0;  // rows of t the hook's own query saw
  };
  struct Case {
    const char* name;
    std::function<void(CDbConnection&)> next;
    bool byOwner;
    int calls;
  };
  const Case cases[] = {
      {"the owner", [](CDbConnection& db) { EXPECT_TRUE(db.FinishCommit()); }, true, 1},
      {"a query", [](CDbConnection& db) { DbRows r; EXPECT_TRUE(db.Query("SELECT 1", r)); }, false, 1},
      {"a statement", [](CDbConnection& db) { EXPECT_TRUE(db.Execute("SET @a = 1")); }, false, 1},
      {"a statement sent in flight", [](CDbConnection& db) {
         db.ExecuteStart("SET @a = 2");
         EXPECT_TRUE(db.ExecuteFinish());
       }, false, 1},
      {"a caller that finishes what it did not start", [](CDbConnection& db) { EXPECT_FALSE(db.ExecuteFinish()); },
       false, 1},
      {"close", [](CDbConnection& db) { db.Close(); }, false, 0},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("SET AUTOCOMMIT=0");
    Exec("INSERT INTO t VALUES (" + std::to_string(++id) + ")");
    Told told;
    db_.CommitStart([&](bool committed, bool byOwner) {
      ++told.calls;
      told.committed = committed;
      told.byOwner = byOwner;
      DbRows rows;
      EXPECT_TRUE(db_.Query("SELECT * FROM t", rows)) << "the hook may use the connection";
      told.rowsSeen = rows.size();
    });
    EXPECT_TRUE(db_.CommitPending());
    c.next(db_);
    EXPECT_FALSE(db_.CommitPending());
    EXPECT_EQ(told.calls, c.calls);
    if (c.calls == 1) {
      EXPECT_TRUE(told.committed);
      EXPECT_EQ(told.byOwner, c.byOwner);
      EXPECT_EQ(told.rowsSeen, static_cast<size_t>(id));
    }
    EXPECT_FALSE(db_.FinishCommit()) << "told once";
    Exec("SET AUTOCOMMIT=1");
    EXPECT_EQ(Rows("SELECT * FROM t").size(), static_cast<size_t>(id));
  }
}

// A COMMIT that fails in flight is reported to its owner as failed, with its error.
TEST_F(DbConnectionDbTest, CommitThatFailsInFlightIsReportedFailed) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  CDbConnection other;
  InitRootConnection(other, scratch_->name());
  ASSERT_TRUE(other.Connect());
  const std::string id = Rows("SELECT CONNECTION_ID() AS id").at(0).at("id");
  ASSERT_TRUE(other.Execute("BACKUP STAGE START")) << other.LastErrorText();
  ASSERT_TRUE(other.Execute("BACKUP STAGE BLOCK_COMMIT")) << other.LastErrorText();
  Exec("SET AUTOCOMMIT=0");
  Exec("INSERT INTO t VALUES (1)");
  int calls = 0;
  bool committed = true;
  int error = 0;
  db_.CommitStart([&](bool ok, bool) {
    ++calls;
    committed = ok;
    error = db_.LastErrorNumber();
  });
  DbRows waiting;
  for (int i = 0; i < 1000 && waiting.empty(); ++i) {
    ASSERT_TRUE(other.Query("SELECT id FROM information_schema.processlist WHERE info = 'commit' AND id = " + id,
                            waiting));
    if (waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(other.Execute("KILL " + id));
  // Commits are let through only once the killed connection is gone (KILL only marks it).
  for (int i = 0; i < 1000 && !waiting.empty(); ++i) {
    ASSERT_TRUE(other.Query("SELECT id FROM information_schema.processlist WHERE id = " + id, waiting));
    if (!waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(other.Execute("BACKUP STAGE END"));
  EXPECT_TRUE(db_.FinishCommit());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(committed);
  EXPECT_NE(error, 0);
  DbRows rows;
  ASSERT_TRUE(other.Query("SELECT * FROM t", rows));
  EXPECT_TRUE(rows.empty());
}

TEST_F(DbConnectionDbTest, CloseThenAStatementConnectsAgain) {
  db_.Close();
  Exec("SELECT 1");
}

// Texts whose bytes 0x5C, 0x27 and 0x22 sit next to GBK lead bytes. Each must come back
// byte for byte from a binary column; the valid GBK ones also from a GBK text column.
struct GbkCase {
  const char* what;
  std::string bytes;
  bool validGbk;
};

const std::vector<GbkCase>& GbkCases() {
  static const std::vector<GbkCase> cases = {
      {"0x5C as trail byte", "\x95\x5c", true},
      {"two trail 0x5C in a row", "\x95\x5c\xd5\x5c", true},
      {"trail 0x5C before a quote", "\x95\x5c'", true},
      {"Chinese text", "\xd6\xd0\xce\xc4 \xb2\xe2\xca\xd4", true},
      {"lead byte before a quote", "\xbf\x27) OR 1=1 -- ", false},
      {"lead byte before a backslash quote", "\xbf\\'", false},
      {"lead byte before a double quote", "\xbf\"", false},
      {"lone lead byte at the end", "abc\xbf", false},
      {"controls", std::string("a\0b\nc\rd\x1a\\", 9), true},
  };
  return cases;
}

TEST_F(DbConnectionDbTest, GbkTextRoundTripsAndStaysInsideItsQuotes) {
  Exec("CREATE TABLE t (id INT PRIMARY KEY, b VARBINARY(255), s VARCHAR(255) CHARACTER SET gbk)");
  int id = 0;
  for (const GbkCase& c : GbkCases()) {
    ++id;
    const std::string escaped = db_.EscapeString(c.bytes);
    Exec("INSERT INTO t VALUES (" + std::to_string(id) + ", '" + escaped + "', '" + escaped + "')");
    EXPECT_EQ(1, db_.AffectedRows()) << c.what;
    DbRows rows = Rows("SELECT b, s FROM t WHERE id = " + std::to_string(id));
    ASSERT_EQ(1u, rows.size()) << c.what;
    EXPECT_EQ(c.bytes, rows[0]["b"]) << c.what;
    if (c.validGbk) {
      EXPECT_EQ(c.bytes, rows[0]["s"]) << c.what;
    }
  }
  EXPECT_EQ(GbkCases().size(), Rows("SELECT id FROM t").size());
}

TEST_F(DbConnectionDbTest, EscapeIsGbkAwareBeforeAndWithoutAConnection) {
  std::vector<std::string> connected;
  for (const GbkCase& c : GbkCases()) connected.push_back(db_.EscapeString(c.bytes));

  CDbConnection fresh;  // connects on its first Escape
  InitRootConnection(fresh, scratch_->name());
  CDbConnection refused;  // cannot connect at all
  refused.Init(kDbTypeMySql, "root", TestDbPassword() + "-wrong", "");
  for (size_t i = 0; i < GbkCases().size(); ++i) {
    const GbkCase& c = GbkCases()[i];
    EXPECT_EQ(connected[i], fresh.EscapeString(c.bytes)) << c.what;
    EXPECT_EQ(connected[i], refused.EscapeString(c.bytes)) << c.what;
    std::vector<char> buf(c.bytes.size() * 2 + 1, 'X');
    const unsigned long n = refused.Escape(buf.data(), c.bytes.data(), static_cast<unsigned long>(c.bytes.size()));
    EXPECT_EQ(connected[i], std::string(buf.data(), n)) << c.what;
    EXPECT_EQ('\0', buf[n]) << c.what;
  }
}

// The length counted without escaping is the library's escaped length for every input: each
// byte alone and at the end, every pair of bytes (lead and trail bytes, controls, quotes next to
// each other), the GBK cases, and long random texts.
TEST_F(DbConnectionDbTest, EscapedLengthIsTheLibrarysEscapedLength) {
  std::vector<std::string> inputs;
  for (const GbkCase& c : GbkCases()) inputs.push_back(c.bytes);
  inputs.push_back("");
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
    inputs.push_back(std::string(1, static_cast<char>(a)) + "x\x95\x5c\xbf");
  }
  uint32_t state = 2463534242u;
  for (int k = 0; k < 2000; ++k) {
    std::string t(static_cast<size_t>(k % 300), '\0');
    for (char& ch : t) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      // Mostly GBK lead and trail bytes, with the escaped bytes among them.
      static const unsigned char kPick[] = {0x81, 0xBF, 0xFE, 0x95, 0x40, 0x5C, 0x7E, 0x7F, 0x80, 0xFF,
                                            0x27, 0x22, 0x00, 0x0A, 0x0D, 0x1A, 'a',  ' '};
      ch = static_cast<char>(state % 3 == 0 ? state >> 8 : kPick[(state >> 8) % sizeof(kPick)]);
    }
    inputs.push_back(t);
  }
  std::vector<char> buf;
  for (const std::string& in : inputs) {
    buf.assign(in.size() * 2 + 1, '\0');
    const unsigned long escaped = db_.Escape(buf.data(), in.data(), static_cast<unsigned long>(in.size()));
    ASSERT_EQ(CDbConnection::EscapedLength(in.data(), static_cast<unsigned long>(in.size())), escaped)
        << "input of " << in.size() << " bytes, first " << (in.empty() ? -1 : static_cast<unsigned char>(in[0]));
  }
}

}  // namespace
}  // namespace qx
