// Configuration-table sync through a running sync server: every layout stored field by field,
// the clearing rules, the table swap with two sessions, the rights clean-up, fixed texts without
// a zero byte, GBK texts, messages the server refuses, transient failures tried again, malformed
// record walks, qxgate send-config.
#include <gtest/gtest.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Coding.h"
#include "foundation/DbConnection.h"
#include "syncserver/ConfigSync.h"
#include "syncserver/ConnectionCount.h"
#include "tests/syncserver/SyncTestSupport.h"
#include "tools/qxgate/ConfigRecords.h"

namespace qxtest {
namespace {

using qxgate::ConfigLayout;
using qxgate::ConfigValues;
using Bytes = std::vector<unsigned char>;

constexpr uint32_t kFinishMs = 20000;

const ConfigLayout& Layout(const std::string& table) {
  const ConfigLayout* l = qxgate::FindConfigLayout(table);
  EXPECT_NE(nullptr, l) << table;
  return *l;
}

// A record of `table` with the given values by column ("" for the fields left as generated).
Bytes Record(const std::string& table, const std::vector<std::pair<std::string, std::string>>& set,
             uint32_t seed = 1) {
  const ConfigLayout& l = Layout(table);
  ConfigValues v = qxgate::GenerateConfigValues(l, 0, seed);
  for (const auto& [column, value] : set)
    for (size_t i = 0; i < l.fields.size(); ++i)
      if (column == l.fields[i].column) {
        if (l.fields[i].kind == qxgate::ConfigFieldKind::kNumber)
          v[i].number = static_cast<uint32_t>(std::stoul(value));
        else
          v[i].text = value;
      }
  return qxgate::EncodeConfigRecord(l, v);
}

Bytes Join(const std::vector<Bytes>& records) {
  Bytes out;
  for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class ConfigSyncTest : public SyncServerFixture {
 protected:
  void SetUp() override {
    SyncServerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddAccount("gw1", "pw1", database());
    StartServer();
    cipher_ = qxgate::TransportCipher();
  }

  Bytes Message(const std::string& table, uint32_t first, const std::vector<Bytes>& records) const {
    const Bytes bytes = Join(records);
    return qxgate::BuildConfigMessage(Layout(table).command, first, bytes.data(), bytes.size(), cipher_);
  }

  static void Send(qxgate::CGateClient& c, const Bytes& message) {
    ASSERT_TRUE(c.Send(message.data(), message.size()));
  }

  // One session that sends `messages` and ends; true once the server has handled them all.
  bool Session(const std::vector<Bytes>& messages, unsigned char macLast = 1) {
    auto c = LoggedIn("gw1", "pw1", macLast);
    for (const Bytes& m : messages)
      if (!c->Send(m.data(), m.size())) return false;
    return c->Finish(kFinishMs);
  }

  qx::DbRows Query(const std::string& sql) {
    qx::CDbConnection db;
    InitRootConnection(db, database());
    qx::DbRows rows;
    EXPECT_TRUE(db.Connect() && db.Query(sql, rows)) << sql << ": " << db.LastErrorText();
    return rows;
  }

  void Execute(const std::string& sql) {
    qx::CDbConnection db;
    InitRootConnection(db, database());
    ASSERT_TRUE(db.Connect() && db.Execute(sql)) << sql << ": " << db.LastErrorText();
  }

  bool TableExists(const std::string& table) {
    return !Query("SHOW TABLES LIKE '" + table + "'").empty();
  }

  // The values of `column`, sorted.
  std::vector<std::string> Column(const std::string& table, const std::string& column) {
    std::vector<std::string> out;
    for (qx::DbRow& r : Query("SELECT " + column + " AS v FROM " + table)) out.push_back(r["v"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  qx::CSessionCipher cipher_;
};

using Strings = std::vector<std::string>;

TEST_F(ConfigSyncTest, EveryTableIsStoredFieldByField) {
  QX_REQUIRE_DB();
  constexpr uint32_t kRecords = 3, kSeed = 7;
  // AcConfig goes first: its sync swaps the staging tables live, and they are read below.
  std::vector<const ConfigLayout*> order;
  for (const ConfigLayout& l : qxgate::ConfigLayouts())
    if (std::string(l.table) == "AcConfig") order.insert(order.begin(), &l);
    else if (*l.storedIn != '\0') order.push_back(&l);
  std::vector<Bytes> messages;
  for (const ConfigLayout* l : order) {
    std::vector<Bytes> records;
    for (uint32_t i = 0; i < kRecords; ++i)
      records.push_back(qxgate::EncodeConfigRecord(*l, qxgate::GenerateConfigValues(*l, i, kSeed)));
    messages.push_back(Message(l->table, 1, records));
  }
  ASSERT_TRUE(Session(messages));

  for (const ConfigLayout* l : order) {
    SCOPED_TRACE(l->table);
    std::vector<Strings> expected, stored;
    for (uint32_t i = 0; i < kRecords; ++i) {
      const ConfigValues v = qxgate::GenerateConfigValues(*l, i, kSeed);
      Strings row;
      for (size_t f = 0; f < l->fields.size(); ++f)
        if (*l->fields[f].column != '\0') row.push_back(qxgate::StoredConfigValue(*l, f, v));
      expected.push_back(row);
    }
    for (qx::DbRow& r : Query(std::string("SELECT * FROM ") + l->storedIn)) {
      Strings row;
      for (const qxgate::ConfigField& f : l->fields)
        if (*f.column != '\0') row.push_back(r[f.column]);
      stored.push_back(row);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(expected, stored);
  }
  EXPECT_TRUE(LogHas("start synchronizing table keywordtable", "gw1"));
  EXPECT_TRUE(LogHas("sync KeyWordTable ok", "gw1"));
  EXPECT_TRUE(LogHas("sync ac config ok", "gw1"));
}

TEST_F(ConfigSyncTest, OnlyTheFirstRecordOfAFirstMessageClears) {
  QX_REQUIRE_DB();
  auto group = [](const char* crc) { return Record("GroupName", {{"group_crc", crc}, {"group_name", "g"}}); };
  ASSERT_TRUE(Session({Message("GroupName", 1, {group("1"), group("2")})}));
  EXPECT_EQ((Strings{"1", "2"}), Column("GroupName_sync", "group_crc"));

  // A first message without records clears nothing.
  ASSERT_TRUE(Session({Message("GroupName", 1, {})}));
  EXPECT_EQ((Strings{"1", "2"}), Column("GroupName_sync", "group_crc"));

  // Three messages: the first clears, the other two append.
  const auto messages = qxgate::BuildConfigMessages(Layout("GroupName").command, {group("3"), group("4"), group("5")},
                                                    3, cipher_);
  ASSERT_EQ(1u, qx::DecodeFixed32(messages[0].data() + 8));
  ASSERT_EQ(0u, qx::DecodeFixed32(messages[2].data() + 8));
  ASSERT_TRUE(Session(messages));
  EXPECT_EQ((Strings{"3", "4", "5"}), Column("GroupName_sync", "group_crc"));
}

TEST_F(ConfigSyncTest, ClearingByAccountIdTakesTheFirstRecordsId) {
  QX_REQUIRE_DB();
  auto crcName = [](const char* account, const char* crc) {
    return Record("crc_name", {{"account_id", account}, {"crc", crc}});
  };
  ASSERT_TRUE(Session({Message("crc_name", 1, {crcName("1", "11"), crcName("2", "21")})}));
  ASSERT_TRUE(Session({Message("crc_name", 1, {crcName("1", "12"), crcName("2", "22")})}));
  // Account 1's old row went; account 2's old row stays beside the new one.
  EXPECT_EQ((Strings{"12", "21", "22"}), Column("crc_name_sync", "crc"));
}

TEST_F(ConfigSyncTest, EachTableClearsByItsOwnRule) {
  QX_REQUIRE_DB();
  // Rows that survive a second sync whose one record carries the first record's id (the number
  // at offset 0): tables cleared whole keep 1, tables cleared by account or auto id keep 2.
  const std::vector<std::pair<std::string, size_t>> kept = {
      {"GroupName", 1}, {"ChannelName", 1}, {"UserName", 1},    {"ChannelInfo", 1}, {"crc_name", 2},
      {"TimeInfo", 2},  {"GroupUser", 2},   {"private_crc", 2}, {"ServAppCRC", 2},  {"AcGroupInfo", 2},
      {"keywordtable", 2}};
  auto record = [](const ConfigLayout& l, uint32_t index, uint32_t id) {
    ConfigValues v = qxgate::GenerateConfigValues(l, index, 3);
    for (size_t f = 0; f < l.fields.size(); ++f)
      if (l.fields[f].offset == 0 && l.fields[f].kind == qxgate::ConfigFieldKind::kNumber) v[f].number = id;
    return qxgate::EncodeConfigRecord(l, v);
  };
  std::vector<Bytes> first, second;
  for (const auto& [table, rows] : kept) {
    const ConfigLayout& l = Layout(table);
    first.push_back(Message(table, 1, {record(l, 0, 1), record(l, 1, 2)}));
    second.push_back(Message(table, 1, {record(l, 2, 1)}));
  }
  ASSERT_TRUE(Session(first));
  ASSERT_TRUE(Session(second));
  for (const auto& [table, rows] : kept)
    EXPECT_EQ(rows, Query("SELECT * FROM " + table + "_sync").size()) << table;
}

TEST_F(ConfigSyncTest, TableSwapWaitsForTheLastOpenSessionOfTheDatabase) {
  QX_REQUIRE_DB();
  auto a = LoggedIn("gw1", "pw1", 1);
  auto b = LoggedIn("gw1", "pw1", 2);
  ASSERT_TRUE(WaitUntil([&] { return qx::SessionCount(database()) == 2; }));
  const Bytes acConfig = Message("AcConfig", 1, {Record("AcConfig", {{"name", "k"}, {"result", "v"}})});

  Send(*a, Message("GroupName", 1, {Record("GroupName", {{"group_crc", "7"}})}));
  Send(*a, acConfig);
  const std::string refused = "can not rename, " + database() + ", 1";
  ASSERT_TRUE(WaitLog(refused, "pemrak"));
  EXPECT_EQ(1, qx::SessionCount(database()));
  EXPECT_TRUE(TableExists("GroupName_sync"));
  EXPECT_FALSE(TableExists("GroupName"));  // the swap would have made it

  // The same session leaves the count only once.
  Send(*a, acConfig);
  ASSERT_TRUE(WaitUntil([&] { return LogCount(refused) == 2; }));
  EXPECT_EQ(1, qx::SessionCount(database()));

  Send(*b, acConfig);
  ASSERT_TRUE(WaitLog("can rename, " + database() + ", 0", "pemrak"));
  ASSERT_TRUE(b->Finish(kFinishMs));
  EXPECT_EQ(Strings{"7"}, Column("GroupName", "group_crc"));
  EXPECT_FALSE(TableExists("GroupName_sync"));
  EXPECT_FALSE(TableExists("sync_temp_table"));
  ASSERT_TRUE(a->Finish(kFinishMs));
  EXPECT_EQ(0, qx::SessionCount(database()));
}

TEST_F(ConfigSyncTest, AConnectionIdleForAMinuteIsReopenedBeforeTheNextTable) {
  QX_REQUIRE_DB();
  auto group = [](const char* crc) { return Record("GroupName", {{"group_crc", crc}}); };
  const std::string reopened = "authen db connection timeout";
  auto c = LoggedIn("gw1", "pw1", 1);
  Send(*c, Message("GroupName", 1, {group("1")}));
  ASSERT_TRUE(WaitLog("sync group name ok", "gw1"));
  // A message without statements keeps the session alive but does not use the connection.
  g_TestTick += 40000;
  Send(*c, Message("RightInfo", 0, {}));
  ASSERT_TRUE(WaitLog("sync right info ok", "gw1"));
  EXPECT_EQ(0, LogCount(reopened));
  g_TestTick += 40000;
  Send(*c, Message("GroupName", 0, {group("2")}));
  ASSERT_TRUE(c->Finish(kFinishMs));
  EXPECT_TRUE(LogHas(reopened, "qx"));
  EXPECT_EQ(1, LogCount(reopened));
  EXPECT_EQ((Strings{"1", "2"}), Column("GroupName_sync", "group_crc"));
}

TEST_F(ConfigSyncTest, RightsOfVanishedGroupsGoAndTheRootGroupStays) {
  QX_REQUIRE_DB();
  Execute("CREATE TABLE RightInfo(account_id INT UNSIGNED, group_crc INT UNSIGNED)");
  Execute("INSERT INTO RightInfo VALUES (1,2043925204),(1,111),(1,222),(2,111)");
  Execute("CREATE TABLE AcGroupInfo(account_id INT UNSIGNED, group_crc INT UNSIGNED)");
  Execute("INSERT INTO AcGroupInfo VALUES (1,111)");
  ASSERT_TRUE(Session({Message("RightInfo", 1, {Bytes(12, 0x5a)})}));
  EXPECT_EQ((Strings{"1/111", "1/2043925204"}), Column("RightInfo", "CONCAT(account_id,'/',group_crc)"));
  EXPECT_TRUE(LogHas("DELETE FROM RightInfo WHERE group_crc=222 AND account_id=1", "qx"));
  EXPECT_TRUE(LogHas("sync right info ok", "gw1"));
}

TEST_F(ConfigSyncTest, FixedTextsWithoutAZeroLoseTheirLastByte) {
  QX_REQUIRE_DB();
  // Columns wider than the fields, so that the server cuts nothing itself.
  Execute("CREATE TABLE keywordtable_sync(auto_id INT UNSIGNED, keyword_crc INT UNSIGNED, keyword_str VARCHAR(200),"
          " keyword_type VARCHAR(200), keyword_stop INT UNSIGNED) DEFAULT CHARSET=gbk");
  Execute("CREATE TABLE UserName_sync(crc INT UNSIGNED, name VARCHAR(200), show_name VARCHAR(200)) DEFAULT CHARSET=gbk");
  const std::string keyword(128, 'k'), type(10, 't'), name(96, 'n');
  ASSERT_TRUE(Session({Message("keywordtable", 1, {Record("keywordtable", {{"keyword_str", keyword}, {"keyword_type", type}})}),
                       Message("UserName", 1, {Record("UserName", {{"name", name}})})}));
  EXPECT_EQ(Strings{std::string(127, 'k')}, Column("keywordtable_sync", "keyword_str"));
  EXPECT_EQ(Strings{std::string(9, 't')}, Column("keywordtable_sync", "keyword_type"));
  EXPECT_EQ(Strings{std::string(95, 'n')}, Column("UserName_sync", "name"));
}

TEST_F(ConfigSyncTest, GbkTextsWithBackslashTrailBytesRoundTrip) {
  QX_REQUIRE_DB();
  // Second bytes 0x5C inside GBK characters, next to apostrophes and backslashes of their own.
  const std::string text = "\x81\x5c'\\\xd5\x5c''\x81\x5c\\'\xd7\xe9";
  ASSERT_TRUE(Session({Message("GroupName", 1, {Record("GroupName", {{"group_name", text}})}),
                       Message("UserName", 1, {Record("UserName", {{"name", text}, {"show_name", text}})})}));
  EXPECT_EQ(Strings{Hex(text)}, Column("GroupName_sync", "HEX(group_name)"));
  EXPECT_EQ(Strings{Hex(text)}, Column("UserName_sync", "HEX(name)"));
  EXPECT_EQ(Strings{Hex(text)}, Column("UserName_sync", "HEX(show_name)"));
}

// The server refuses a message for its data: the message's work is rolled back (its inserts,
// and the clearing of a first message), the refusal is logged with the table and the error, and
// the messages behind it are handled.
TEST_F(ConfigSyncTest, AMessageTheServerRefusesIsRolledBackAndTheSessionGoesOn) {
  QX_REQUIRE_DB();
  Execute("CREATE TABLE GroupName_sync(group_crc INT UNSIGNED NOT NULL DEFAULT 0, group_name TEXT,"
          " CONSTRAINT no666 CHECK (group_crc <> 666)) ENGINE=InnoDB DEFAULT CHARSET=gbk");
  auto group = [](const char* crc) { return Record("GroupName", {{"group_crc", crc}}); };
  ASSERT_TRUE(Session({Message("GroupName", 1, {group("1"), group("2")}),
                       // A continuation message that fails at its second record, after its first was inserted.
                       Message("GroupName", 0, {group("3"), group("666"), group("4")}),
                       // A first message that fails after its clearing.
                       Message("GroupName", 1, {group("7"), group("666")}),
                       Message("GroupName", 0, {group("5")})}));
  EXPECT_EQ((Strings{"1", "2", "5"}), Column("GroupName_sync", "group_crc"));
  const std::string refused = "refused a message of table GroupName: error " + std::to_string(ER_CONSTRAINT_FAILED);
  EXPECT_EQ(2, LogCount(refused));
  EXPECT_TRUE(LogHas("no666", "gw1"));
  EXPECT_EQ(2, LogCount("sync group name ok"));
}

// A transient failure (here a deadlock that a trigger signals for record 666 as long as a counter
// outside the transaction allows) runs the message's transaction again; after the last try the
// session ends and nothing of the message is stored.
TEST_F(ConfigSyncTest, TransientFailuresAreTriedAgainABoundedNumberOfTimes) {
  QX_REQUIRE_DB();
  Execute("CREATE TABLE tries(n INT, fails INT) ENGINE=MyISAM");  // a rollback leaves it as it is
  Execute("INSERT INTO tries VALUES (0, " + std::to_string(qx::kConfigStoreAttempts - 1) + ")");
  Execute("CREATE TABLE GroupName_sync(group_crc INT UNSIGNED NOT NULL DEFAULT 0, group_name TEXT)"
          " ENGINE=InnoDB DEFAULT CHARSET=gbk");
  Execute("CREATE TRIGGER deadlock666 BEFORE INSERT ON GroupName_sync FOR EACH ROW BEGIN"
          " IF NEW.group_crc = 666 THEN UPDATE tries SET n = n + 1;"
          " IF (SELECT n FROM tries) <= (SELECT fails FROM tries) THEN SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = " +
          std::to_string(ER_LOCK_DEADLOCK) + "; END IF; END IF; END");
  auto group = [](const char* crc) { return Record("GroupName", {{"group_crc", crc}}); };
  const std::string retried = "table GroupName: transient error " + std::to_string(ER_LOCK_DEADLOCK);

  // Fails on all tries but the last: stored once, whole.
  ASSERT_TRUE(Session({Message("GroupName", 1, {group("1"), group("666"), group("2")})}));
  EXPECT_EQ((Strings{"1", "2", "666"}), Column("GroupName_sync", "group_crc"));
  EXPECT_EQ(Strings{std::to_string(qx::kConfigStoreAttempts)}, Column("tries", "n"));
  EXPECT_EQ(qx::kConfigStoreAttempts - 1, LogCount(retried));

  // Fails on every try: the session ends, the clearing is undone.
  Execute("UPDATE tries SET n = 0, fails = 1000");
  auto c = LoggedIn("gw1", "pw1", 2);
  Send(*c, Message("GroupName", 1, {group("9"), group("666")}));
  EXPECT_TRUE(c->WaitClosed(kFinishMs));
  EXPECT_TRUE(WaitLog("table GroupName not stored after " + std::to_string(qx::kConfigStoreAttempts) + " tries", "gw1"));
  EXPECT_EQ(Strings{std::to_string(qx::kConfigStoreAttempts)}, Column("tries", "n"));
  EXPECT_EQ((Strings{"1", "2", "666"}), Column("GroupName_sync", "group_crc"));

  // The session's connection is killed in the middle of a message, while a trigger sleeps: the
  // message's transaction runs again on a new connection.
  Execute("UPDATE tries SET n = 0, fails = 0");
  Execute("CREATE TRIGGER sleep667 BEFORE INSERT ON GroupName_sync FOR EACH ROW BEGIN"
          " IF NEW.group_crc = 667 AND (SELECT n FROM tries) = 0 THEN UPDATE tries SET n = 1; DO SLEEP(60);"
          " END IF; END");
  auto k = LoggedIn("gw1", "pw1", 3);
  Send(*k, Message("GroupName", 0, {group("10"), group("667")}));
  std::string sleeping;
  ASSERT_TRUE(WaitUntil([&] {
    // Other tests run beside this one on the same server: only this test's database counts.
    // (The trigger's tables stay locked while it sleeps: `tries` cannot be read meanwhile.)
    qx::DbRows rows = Query("SELECT id FROM information_schema.processlist WHERE db = '" + database() +
                            "' AND state = 'User sleep'");
    if (!rows.empty()) sleeping = rows[0]["id"];
    return !rows.empty();
  }));
  Execute("KILL " + sleeping);
  ASSERT_TRUE(k->Finish(kFinishMs));
  EXPECT_EQ((Strings{"1", "10", "2", "666", "667"}), Column("GroupName_sync", "group_crc"));
  EXPECT_TRUE(LogHas("table GroupName: transient error " + std::to_string(ER_CONNECTION_KILLED), "gw1") ||
              LogHas("table GroupName: transient error " + std::to_string(CR_SERVER_LOST), "gw1"));
}

TEST_F(ConfigSyncTest, MalformedRecordWalksAreRefusedBeforeAnythingIsCleared) {
  QX_REQUIRE_DB();
  ASSERT_TRUE(Session({Message("GroupName", 1, {Record("GroupName", {{"group_crc", "9"}})}),
                       Message("GroupUser", 1, {Record("GroupUser", {{"account_id", "1"}})})}));
  auto withDataEnd = [&](uint32_t dataEnd) {
    Bytes m = Message("GroupName", 1, {Record("GroupName", {{"group_crc", "10"}})});
    qx::EncodeFixed32(m.data() + 12, dataEnd);
    return m;
  };
  auto withTextLength = [&](uint32_t length, size_t textBytes) {
    Bytes r = Record("GroupName", {{"group_crc", "10"}, {"group_name", std::string(textBytes, 'x')}});
    qx::EncodeFixed32(r.data() + 8, length);
    return qxgate::BuildConfigMessage(Layout("GroupName").command, 1, r.data(), r.size(), cipher_);
  };
  Bytes groupUsers = Join({Record("GroupUser", {{"account_id", "1"}}), Bytes(6, 1)});  // one and a half records
  struct Case {
    const char* what;
    const char* table;
    Bytes message;
  };
  const Case cases[] = {
      {"data end beyond length", "GroupName", withDataEnd(0x10000)},
      {"record beyond data end", "GroupUser",
       qxgate::BuildConfigMessage(Layout("GroupUser").command, 1, groupUsers.data(), groupUsers.size(), cipher_)},
      {"text beyond data end", "GroupName", withTextLength(1000, 20)},
      {"text too long for its buffer", "GroupName", withTextLength(70000, 70000)},
  };
  unsigned char mac = 2;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int before = LogCount(std::string("refused a message of table ") + k.table);
    auto c = LoggedIn("gw1", "pw1", mac++);
    Send(*c, k.message);
    EXPECT_TRUE(c->WaitClosed(kFinishMs)) << "the session goes on";
    EXPECT_TRUE(WaitUntil([&] { return LogCount(std::string("refused a message of table ") + k.table) == before + 1; }));
  }
  EXPECT_EQ(static_cast<int>(std::size(cases)), LogCount("data confuse in transmission,errno 644"));
  EXPECT_EQ(Strings{"9"}, Column("GroupName_sync", "group_crc"));
  EXPECT_EQ(Strings{"1"}, Column("GroupUser_sync", "account_id"));

  // A data end at or below the header announces no records: nothing is cleared or stored, the
  // message is consumed and the session goes on with the next one.
  for (uint32_t dataEnd : {0u, 8u}) {
    SCOPED_TRACE(dataEnd);
    ASSERT_TRUE(Session({withDataEnd(dataEnd), Message("GroupName", 0, {Record("GroupName", {{"group_crc", "11"}})})},
                        mac++));
  }
  EXPECT_EQ((Strings{"11", "11", "9"}), Column("GroupName_sync", "group_crc"));
  EXPECT_EQ(static_cast<int>(std::size(cases)), LogCount("data confuse in transmission,errno 644"));
}

TEST_F(ConfigSyncTest, QxGateSendConfigGeneratesOrReadsRecords) {
  QX_REQUIRE_DB();
  auto gate = [&](const std::string& words, std::string* out) {
    return RunCommand(BuiltProgram("qxgate") + " --home " + home_->dir() + " --port " +
                          std::to_string(server_->BoundSyncPort()) +
                          " --account gw1 --password pw1 --mac 00:11:22:33:44:55 send-config " + words,
                      out, true);
  };
  std::string out;
  ASSERT_EQ(0, gate("--table TimeInfo --records 7 --split 3 --seed 5", &out)) << out;
  const ConfigLayout& time = Layout("TimeInfo");
  Strings expected;
  for (uint32_t i = 0; i < 7; ++i)
    expected.push_back(qxgate::StoredConfigValue(time, 4, qxgate::GenerateConfigValues(time, i, 5)));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, Column("TimeInfo_sync", "context"));

  const Bytes raw = Join({Record("GroupUser", {{"group_crc", "41"}}), Record("GroupUser", {{"group_crc", "42"}})});
  home_->writeFile("users.bin", std::string(raw.begin(), raw.end()));
  ASSERT_EQ(0, gate("--table GroupUser --split 2 --file " + home_->path("users.bin"), &out)) << out;
  EXPECT_EQ((Strings{"41", "42"}), Column("GroupUser_sync", "group_crc"));

  EXPECT_EQ(2, gate("--table NoSuchTable", &out)) << out;
}

}  // namespace
}  // namespace qxtest
