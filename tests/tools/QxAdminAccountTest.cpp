// qxadmin account and qxadmin positions, run as the operator runs them.
#include <gtest/gtest.h>
#include <mysqld_error.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/DbConnection.h"
#include "foundation/SecureSettings.h"
#include "foundation/ValueCipher.h"
#include "platform/FileSystem.h"
#include "tests/support/TestDb.h"
#include "tests/support/TestHome.h"

namespace {

using qx::AccountRecord;
using qx::QxAccountFile;

// Runs the built qxadmin through a shell against a temporary home and judges it by exit status,
// printed text and the files it leaves. Quote wraps each argument in single quotes and writes an
// inner apostrophe as a closed quote, an escaped apostrophe and a reopened quote, so odd names
// reach the program unchanged. After a run the tests read the account file back with the product's
// own QxAccountFile. Status 0 means done, 1 that the command was understood but could not be
// carried out, 2 that its arguments were refused. Two tests also need a real database server.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class QxAdminAccountTest : public ::testing::Test {
 protected:
  // Runs qxadmin with a UTF-8 terminal; `out` gets standard output and standard error.
  int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string cmd = "LANG=C.UTF-8 LC_ALL=C.UTF-8 " + qxtest::BuiltProgram("qxadmin") + " --home " + Quote(home.dir());
    // An empty argument becomes a pair of quotes and still counts as an argument, which the cases
    // with an empty name or password depend on.
    for (const std::string& a : args) cmd += " " + Quote(a);
    std::string text;
    int rc = qxtest::RunCommand(cmd, &text, true);
    if (out) *out = text;
    return rc;
  }
  std::vector<AccountRecord> accounts() {
    QxAccountFile f;
    f.setPath(home.path("config/syncaccount.dat"));
    // A file that does not pass inspection gives an empty list, so tests check the size before
    // they index.
    if (f.inspectRecords() != 0) return {};
    return f.records();
  }

  qxtest::TestHome home;
};

TEST_F(QxAdminAccountTest, AddListRemoveWithoutDatabase) {
  std::string out;
  ASSERT_EQ(run({"account", "add", "alice", "s3cret", "db_alice", "--no-db"}, &out), 0) << out;
  // Ten Chinese characters are 30 bytes of UTF-8 but 20 of GBK: they fit.
  const std::string chinese = "\xe7\xbd\x91\xe5\x85\xb3\xe7\xbd\x91\xe5\x85\xb3\xe7\xbd\x91\xe5\x85\xb3\xe7\xbd\x91\xe5"
                              "\x85\xb3\xe7\xbd\x91\xe5\x85\xb3";
  ASSERT_EQ(run({"account", "add", chinese, "pw", "db_gw", "--no-db"}, &out), 0) << out;

  std::vector<AccountRecord> list = accounts();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name(), "alice");
  EXPECT_EQ(list[0].password(), "s3cret");
  EXPECT_EQ(list[0].database(), "db_alice");
  // Ten characters at two GBK bytes each fill the 20 bytes a name may have.
  EXPECT_EQ(list[1].name(), "\xcd\xf8\xb9\xd8\xcd\xf8\xb9\xd8\xcd\xf8\xb9\xd8\xcd\xf8\xb9\xd8\xcd\xf8\xb9\xd8")
      << "stored as GBK";

  ASSERT_EQ(run({"account", "list"}, &out), 0);
  EXPECT_NE(out.find("alice"), std::string::npos) << out;
  EXPECT_NE(out.find("db_alice"), std::string::npos) << out;
  EXPECT_NE(out.find(chinese), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << "passwords are never printed";

  // Password and database differ from the first alice, so the name alone makes the duplicate.
  EXPECT_EQ(run({"account", "add", "alice", "other", "db_x", "--no-db"}, &out), 1) << "duplicate: " << out;
  EXPECT_EQ(accounts().size(), 2u);

  ASSERT_EQ(run({"account", "remove", "alice"}, &out), 0) << out;
  EXPECT_NE(out.find("db_alice left in place"), std::string::npos) << out;
  list = accounts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].database(), "db_gw");
  EXPECT_TRUE(qx::FileExists(home.path("config/syncaccount.bak0"))) << "saved through the backup scheme";
  EXPECT_EQ(run({"account", "remove", "alice"}, &out), 1) << out;
}

TEST_F(QxAdminAccountTest, RefusesFieldsTheRecordCannotHold) {
  // The long fields are one byte over their limits of 20, 20 and 32. Names such as a/b or .. must
  // not pass because the account name becomes part of a path, as in config/syncpos/alice.dat. None
  // of the cases gives --no-db, so the arguments have to be refused before a server is needed.
  const struct {
    std::vector<std::string> args;
    int expected;
  } cases[] = {
      {{"account", "add", std::string(21, 'n'), "pw", "db"}, 2},
      {{"account", "add", "name", std::string(21, 'p'), "db"}, 2},
      {{"account", "add", "name", "pw", std::string(33, 'd')}, 2},
      {{"account", "add", "name", "pw", "db-1"}, 2},
      {{"account", "add", "name", "pw", "db;drop"}, 2},
      {{"account", "add", "name", "pw", "1db"}, 2},
      {{"account", "add", "a/b", "pw", "db"}, 2},
      {{"account", "add", "..", "pw", "db"}, 2},
      {{"account", "add", "", "pw", "db"}, 2},
      {{"account", "add", "name", "", "db"}, 2},
      // Eleven Chinese characters: 22 bytes of GBK.
      {{"account", "add", "\xe7\xbd\x91\xe7\xbd\x91\xe7\xbd\x91\xe7\xbd\x91\xe7\xbd\x91\xe7\xbd\x91\xe7\xbd\x91\xe7\xbd"
                          "\x91\xe7\xbd\x91\xe7\xbd\x91\xe7\xbd\x91",
        "pw", "db"},
       2},
      {{"account", "add", "name", "pw"}, 2},
      {{"account"}, 2},
      {{"account", "rename", "x"}, 2},
      {{"account", "list", "extra"}, 2},
      {{"positions"}, 2},
      {{"positions", "../config/syncaccount"}, 2},
  };
  for (const auto& c : cases) {
    std::string out;
    std::string all;
    for (const std::string& a : c.args) all += a + " ";
    EXPECT_EQ(run(c.args, &out), c.expected) << all << "\n" << out;
    // Checked after every case, so that a file written by mistake is blamed on the arguments that
    // caused it.
    EXPECT_FALSE(qx::FileExists(home.path("config/syncaccount.dat"))) << all;
  }
  // Exactly at the limits is fine.
  EXPECT_EQ(run({"account", "add", std::string(20, 'n'), std::string(20, 'p'), std::string(32, 'd'), "--no-db"}), 0);
  ASSERT_EQ(accounts().size(), 1u);
  EXPECT_EQ(accounts()[0].name(), std::string(20, 'n'));
}

TEST_F(QxAdminAccountTest, DamagedAccountFileIsNeverReplaced) {
  home.writeFile("config/syncaccount.dat", "garbage that is no account file");
  std::string out;
  // Adding has to read the old records first; starting a new file instead would put one with alice
  // alone in place of the damaged one.
  EXPECT_EQ(run({"account", "add", "alice", "pw", "db", "--no-db"}, &out), 1) << out;
  EXPECT_EQ(run({"account", "list"}, &out), 1) << out;
  EXPECT_EQ(home.readFile("config/syncaccount.dat"), "garbage that is no account file");
}

TEST_F(QxAdminAccountTest, PositionsPrintsEveryGatewayAndSlot) {
  QxAccountFile f;
  qx::MakeDirectories(home.path("config/syncpos"));
  f.setPath(home.path("config/syncpos/alice.dat"));
  // The last MAC byte also goes into the record number: 12345 + 1 gives 12346 and 12345 + 254
  // gives 12599, so a mix-up of the two gateways shows.
  for (unsigned char last : {0x01, 0xfe}) {
    AccountRecord r;
    r.setName("alice");
    const unsigned char mac[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, last};
    std::memcpy(r.mac(), mac, 6);
    qx::PositionSlot s;
    s.setTableName("F20240131");
    s.setPending(1);
    s.setVersion(3);
    s.setRecordNumber(12345 + last);
    s.setFileOffset(-1);
    r.setSlot(6, s);
    // The slot object is reused and its version is not set again, which is why the oprlog lines
    // show version 3 as well.
    s.setTableName("oprlog");
    s.setPending(0);
    s.setRecordNumber(20240131);
    s.setFileOffset(0);
    r.setSlot(11, s);
    f.appendRecord(r);
  }
  // A record with a name but no slots and an all-zero MAC must still get a line of its own.
  AccountRecord empty;
  empty.setName("alice");
  f.appendRecord(empty);
  ASSERT_EQ(f.saveAllRecords(), 0);

  std::string out;
  ASSERT_EQ(run({"positions", "alice"}, &out), 0) << out;
  // One line per gateway and slot: mac, slot, type, table, pending, version, record, offset.
  std::vector<std::vector<std::string>> lines;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) {
    // Splitting at blanks keeps the test independent of column widths; it also makes two words of
    // (no positions).
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    lines.push_back(w);
  }
  const std::vector<std::vector<std::string>> want = {
      {"MAC", "SLOT", "TYPE", "TABLE", "PENDING", "VERSION", "RECORD", "OFFSET"},
      {"aa:bb:cc:dd:ee:01", "6", "F", "F20240131", "1", "3", "12346", "-1"},
      {"aa:bb:cc:dd:ee:01", "11", "oprlog", "oprlog", "0", "3", "20240131", "0"},
      {"aa:bb:cc:dd:ee:fe", "6", "F", "F20240131", "1", "3", "12599", "-1"},
      {"aa:bb:cc:dd:ee:fe", "11", "oprlog", "oprlog", "0", "3", "20240131", "0"},
      {"00:00:00:00:00:00", "(no", "positions)"},
  };
  EXPECT_EQ(lines, want) << out;
  EXPECT_EQ(run({"positions", "bob"}, &out), 1) << out;
}

// The account database with the two registers the service fills but never creates.
TEST_F(QxAdminAccountTest, AddCreatesTheAccountDatabase) {
  QX_REQUIRE_DB();
  struct Setup {
    const char* what;
    bool settingsPassword;  // SQLPWD in dbconf.ini; else only the administrative password
  } setups[] = {{"settings password", true}, {"administrative password", false}};
  int n = 0;
  for (const Setup& s : setups) {
    // Each round removes both settings files, so the password can come only from the one written
    // next. The account file and its backups go too, which makes the final count of one account
    // hold for both rounds.
    qx::RemoveFile(home.path("config/dbconf.ini"));
    qx::RemoveFile(home.path("config/qxsecure.ini"));
    for (const char* ext : {".dat", ".tem", ".bak0", ".bak1"})
      qx::RemoveFile(home.path(std::string("config/syncaccount") + ext));
    if (s.settingsPassword) {
      home.writeFile("config/dbconf.ini", "[DB_CONFIG]\nSQLPWD = " +
                                              qx::CValueCipher().EncryptText("vqz", qxtest::TestDbPassword()) +
                                              "\nFilePath = /srv/attach/\n");
    } else {
      qx::MakeDirectories(home.path("config"));
      qx::SecureSettings secure;
      secure.adminPassword = qxtest::TestDbPassword();
      ASSERT_TRUE(qx::SaveSecureSettings(secure));
    }
    const std::string database = qxtest::UniqueDatabaseName("qxacct");
    std::string out;
    EXPECT_EQ(run({"account", "add", "gw" + std::to_string(n++), "pw", database}, &out), 0) << s.what << "\n" << out;

    qx::CDbConnection db;
    qxtest::InitRootConnection(db, "");
    qx::DbRows rows;
    ASSERT_TRUE(db.Query("SELECT DEFAULT_CHARACTER_SET_NAME AS cs FROM information_schema.SCHEMATA "
                         "WHERE SCHEMA_NAME = '" + database + "'",
                         rows));
    ASSERT_EQ(rows.size(), 1u) << s.what;
    EXPECT_EQ(rows[0]["cs"], "gbk");
    ASSERT_TRUE(db.UseDatabase(database));
    // The statements the service runs against the registers.
    EXPECT_TRUE(db.Execute("insert into AttachInfo(table_name,file_size,file_del)values('O20240131',0,0)"));
    // The same row again must break the unique key, and the error number shows that it failed for
    // that reason.
    EXPECT_FALSE(db.Execute("insert into AttachInfo(table_name,file_size,file_del)values('O20240131',0,0)"));
    EXPECT_EQ(db.LastErrorNumber(), ER_DUP_ENTRY) << "one row per table name";
    // 5000000000 is above 4294967295, so the column has to be wider than 32 bits; the size in
    // TableInfo is tested the same way.
    EXPECT_TRUE(db.Execute("update AttachInfo set file_size = 5000000000 where table_name = 'O20240131' "));
    EXPECT_TRUE(db.Execute("insert into TableInfo(name, size)values('F20240131',123456789012)"));
    ASSERT_TRUE(db.Query("select name, size from TableInfo", rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["size"], "123456789012");
    ASSERT_TRUE(db.Query("select file_size from AttachInfo", rows));
    EXPECT_EQ(rows[0]["file_size"], "5000000000");
    EXPECT_EQ(accounts().size(), 1u) << s.what;
    // The database lives in the server, not in the temporary home, so it has to be dropped
    // separately.
    db.Execute("DROP DATABASE IF EXISTS `" + database + "`");
  }
}

TEST_F(QxAdminAccountTest, AddWritesNothingWhenTheServerRefuses) {
  QX_REQUIRE_DB();
  qx::MakeDirectories(home.path("config"));
  qx::SecureSettings secure;
  secure.adminPassword = "certainly-not-the-password";
  ASSERT_TRUE(qx::SaveSecureSettings(secure));
  std::string out;
  // The account may be recorded only once its database exists; otherwise the file would name an
  // account without one.
  EXPECT_EQ(run({"account", "add", "alice", "pw", qxtest::UniqueDatabaseName("qxacct")}, &out), 1) << out;
  EXPECT_FALSE(qx::FileExists(home.path("config/syncaccount.dat")));
}

}  // namespace
