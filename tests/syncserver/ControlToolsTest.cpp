// qxadmin sessions / account changed / account deleted / account remove against a running
// sync server over the loopback control channel.
#include <gtest/gtest.h>

#include "foundation/AccountRegistry.h"
#include "foundation/Coding.h"
#include "foundation/Wire.h"
#include "tests/syncserver/SyncTestSupport.h"

namespace qxtest {
namespace {

using namespace qx;

// Drives the qxadmin program as a child process against a live server and checks three things: its
// exit code, its printed text and the server's account registry. SetUp adds the accounts but
// leaves starting the server to each test. Admin builds the command line, and ChangeState reads
// g_AccountRegistry directly, which works because the server runs inside the test process. A
// registry change is polled for after a command, so the next listing is requested only once the
// mark is in place.
class ControlToolsTest : public SyncServerFixture {
 protected:
  void SetUp() override {
    SyncServerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddAccount("gw1", "pw1", database());
    AddAccount("gw2", "pw2", database());
  }

  int Admin(const std::string& words, std::string* out, int controlPort = -1) {
    const int port = controlPort >= 0 ? controlPort : server_->BoundControlPort();
    return RunCommand("QX_TEST_CONTROL_PORT=" + std::to_string(port) + " " + BuiltProgram("qxadmin") + " --home " +
                          home_->dir() + " " + words,
                      out, true);
  }

  static int ChangeState(const std::string& name) {
    // The first entry with the name decides, so this suits accounts with a single gateway; -1
    // means no entry carries it.
    for (int i = 0; i < g_AccountRegistry.EntryCount(); ++i) {
      AccountRecord r;
      if (g_AccountRegistry.GetEntry(i, &r) == 0 && r.name() == name) return r.changeState();
    }
    return -1;
  }
};

TEST_F(ControlToolsTest, SessionsListsEntriesAndAccountCommandsMarkThem) {
  StartServer();
  auto a = LoggedIn("gw1", "pw1", 0x0a);
  auto b = LoggedIn("gw2", "pw2", 0x0b);
  // A first message puts gw1 online.
  unsigned char skip[12] = {};
  EncodeFixed32(skip, kCmdConfigNoHandler);
  // The length field counts the whole message, header included: 12 here.
  EncodeFixed32(skip + 4, sizeof skip);
  ASSERT_TRUE(a->Send(skip, sizeof skip));
  // Entry 0 is gw1 because it logged in first.
  ASSERT_TRUE(WaitUntil([] {
    AccountRecord r;
    return g_AccountRegistry.GetEntry(0, &r) == 0 && r.online();
  }));

  std::string out;
  ASSERT_EQ(0, Admin("sessions", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("ACCOUNT")) << out;
  EXPECT_NE(std::string::npos, out.find("00:11:22:33:44:0a  yes")) << out;
  // gw2 has logged in but sent nothing, so it is listed as not online.
  EXPECT_NE(std::string::npos, out.find("00:11:22:33:44:0b  no")) << out;
  EXPECT_NE(std::string::npos, out.find(database())) << out;

  // changed: state 2, and the entry leaves the list.
  ASSERT_EQ(0, Admin("account changed gw2", &out)) << out;
  ASSERT_TRUE(WaitUntil([] { return ChangeState("gw2") == kChangeReplace; }));
  ASSERT_EQ(0, Admin("sessions", &out)) << out;
  EXPECT_EQ(std::string::npos, out.find("gw2")) << out;
  // deleted: state 3, still listed with it.
  ASSERT_EQ(0, Admin("account deleted gw1", &out)) << out;
  ASSERT_TRUE(WaitUntil([] { return ChangeState("gw1") == kChangeDeleted; }));
  ASSERT_EQ(0, Admin("sessions", &out)) << out;
  // Still "yes" because gw1's session stays open while its entry is marked 3.
  EXPECT_NE(std::string::npos, out.find("yes     3")) << out;
}

TEST_F(ControlToolsTest, RemoveAlsoTellsTheService) {
  StartServer();
  auto b = LoggedIn("gw2", "pw2", 0x0b);
  std::string out;
  ASSERT_EQ(0, Admin("account remove gw2", &out)) << out;
  EXPECT_TRUE(WaitUntil([] { return ChangeState("gw2") == kChangeDeleted; }));
  ASSERT_EQ(0, Admin("account list", &out)) << out;
  EXPECT_EQ(std::string::npos, out.find("gw2")) << out;
}

TEST_F(ControlToolsTest, SessionsWithoutAServiceFails) {
  StartServer();
  // Read before the stop, so that Admin need not ask server_ for it afterwards.
  const int port = server_->BoundControlPort();
  StopServer();
  std::string out;
  EXPECT_EQ(1, Admin("sessions", &out, port)) << out;
  EXPECT_NE(std::string::npos, out.find("no answer")) << out;
  // A missing account name gives 2 even with no service running, distinct from the 1 for no
  // answer.
  EXPECT_EQ(2, Admin("account changed", &out, port)) << out;
}

}  // namespace
}  // namespace qxtest
