// qxgate against a running sync server: login output, send-logs for two table kinds, load.
#include <gtest/gtest.h>

#include "foundation/DbConnection.h"
#include "tests/syncserver/SyncTestSupport.h"

namespace qxtest {
namespace {

// Runs the qxgate program as a child process against a server started in SetUp, then compares its
// exit code and output with what reached the account database. Gate supplies the home directory
// and the bound port, so each test passes only its own words. Rows counts what was stored, through
// a connection of its own. The tool can finish before the server has stored the last batch, so row
// counts are polled instead of read once.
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

  long Rows(const std::string& table) {
    qx::CDbConnection db;
    InitRootConnection(db, database());
    qx::DbRows rows;
    // A table that does not exist yet also gives -1, so a caller polling for a count simply tries
    // again.
    if (!db.Connect() || !db.Query("SELECT COUNT(*) AS n FROM " + table, rows) || rows.empty()) return -1;
    return std::stol(rows[0]["n"]);
  }
};

TEST_F(QxGateTest, LoginPrintsTheReplyAndRefusalFails) {
  std::string out;
  ASSERT_EQ(0, Gate("--account gw1 --password pw1 --mac 00:11:22:33:44:55 login", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("reply: 0x2020 accepted (1446 bytes)")) << out;
  EXPECT_NE(std::string::npos, out.find("A20240131")) << out;
  // The digest stays at zeros because the account database has no AcConfig table.
  EXPECT_NE(std::string::npos, out.find("md5_k: 00000000")) << out;
  EXPECT_EQ(1, Gate("--account gw1 --password nope --mac 00:11:22:33:44:55 login", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("refused")) << out;
  EXPECT_EQ(1, Gate("--account gw1 --password pw1 --mac 00:11:22:33:44:55 --protocol 0x2000 login", &out)) << out;
  // A missing option gives 2, whereas a login that was tried and failed gives 1.
  EXPECT_EQ(2, Gate("--account gw1 --password pw1 login", &out)) << "no --mac";
}

TEST_F(QxGateTest, SendLogsStoresEveryRecord) {
  struct Case {
    const char* table;
    const char* extra;
    long count;
  };
  // Neither count is a multiple of its batch size, so a short last batch is covered: 1200 goes as
  // 500, 500 and 200, and 250 as 100, 100 and 50.
  const Case cases[] = {{"F20240131", "--compress --batch 500", 1200}, {"oprlog", "--batch 100 --seed 3", 250}};
  unsigned mac = 0x10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    std::string out;
    char macText[32];
    // A new MAC per case makes each one a different gateway, 10 then 11 in the last byte, so the
    // second login does not depend on the first session having ended.
    std::snprintf(macText, sizeof macText, "00:11:22:33:44:%02x", mac++);
    ASSERT_EQ(0, Gate(std::string("--account gw1 --password pw1 --mac ") + macText + " send-logs --table " + k.table +
                          " --count " + std::to_string(k.count) + " " + k.extra,
                      &out))
        << out;
    EXPECT_NE(std::string::npos, out.find("sent " + std::to_string(k.count) + " records")) << out;
    EXPECT_TRUE(WaitUntil([&] { return Rows(k.table) == k.count; })) << Rows(k.table);
  }
}

TEST_F(QxGateTest, LoadRunsGatewaysAtOnce) {
  std::string out;
  // The count applies to each gateway: 4 gateways with 300 records make the 1200 expected below,
  // all stored in one table through the single account gw1.
  ASSERT_EQ(0, Gate("--password pw1 --mac 00:11:22:00:00:01 load --gateways 4 --accounts gw1 --table S20240131 "
                    "--count 300 --batch 100",
                    &out))
      << out;
  EXPECT_NE(std::string::npos, out.find("records sent: 1200")) << out;
  EXPECT_NE(std::string::npos, out.find("sessions: 4 of 4")) << out;
  EXPECT_NE(std::string::npos, out.find("errors: 0")) << out;
  EXPECT_TRUE(WaitUntil([&] { return Rows("S20240131") == 1200; })) << Rows("S20240131");
}

}  // namespace
}  // namespace qxtest
