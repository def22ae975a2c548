// The listener, the handshake and login, the session framing and the control channel,
// over loopback TCP and UDP against the real database server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "foundation/AccountRegistry.h"
#include "foundation/Coding.h"
#include "foundation/Crc32.h"
#include "foundation/DbConnection.h"
#include "foundation/Messages.h"
#include "foundation/RealTimeLog.h"
#include "ingest/DeviceMaps.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"
#include "syncserver/ConnectionCount.h"
#include "tests/syncserver/SyncTestSupport.h"
#include "tools/qxgate/RecordGenerator.h"

namespace qxtest {
namespace {

using namespace qx;
using qxgate::GenerateRecord;

class SyncServerTest : public SyncServerFixture {
 protected:
  void SetUp() override {
    SyncServerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddAccount("gw1", "pw1", database(), "A20240131", 77);
    AddAccount("gw2", "pw2", database());
  }

  void Sql(const std::string& statement) {
    CDbConnection db;
    InitRootConnection(db, database());
    ASSERT_TRUE(db.Connect()) << db.LastErrorText();
    ASSERT_TRUE(db.Execute(statement)) << statement << ": " << db.LastErrorText();
  }

  // A session message with the common header and `payload` after a `header`-byte header.
  static std::vector<unsigned char> Message(uint32_t command, uint32_t header, const std::vector<unsigned char>& payload,
                                            int32_t lengthOverride = -1) {
    std::vector<unsigned char> m(header + payload.size(), 0);
    EncodeFixed32(m.data(), command);
    EncodeFixed32(m.data() + 4, lengthOverride >= 0 ? static_cast<uint32_t>(lengthOverride)
                                                    : static_cast<uint32_t>(m.size()));
    std::copy(payload.begin(), payload.end(), m.begin() + header);
    return m;
  }
};

TEST_F(SyncServerTest, HandshakeAssembledFromPiecesAndFromOneSend) {
  StartServer();
  auto c = Connect();
  unsigned char version[kHandshakeBytes];
  qxgate::BuildVersionMessage(kClientVersion3, 0, version);
  for (size_t i = 45; i < kHandshakeBytes; ++i) version[i] = static_cast<unsigned char>(i);  // echoed as sent
  // Three pieces: the listener must assemble them in the slot.
  ASSERT_TRUE(c->Send(version, 5));
  SleepMs(30);
  ASSERT_TRUE(c->Send(version + 5, 30));
  SleepMs(30);
  ASSERT_TRUE(c->Send(version + 35, kHandshakeBytes - 35));
  unsigned char answer[kHandshakeBytes];
  ASSERT_TRUE(c->Receive(answer, sizeof answer));
  EXPECT_EQ(kCmdVersion, DecodeFixed32(answer));
  EXPECT_EQ(kClientVersion3, DecodeFixed32(answer + 4));
  EXPECT_EQ(0u, DecodeFixed32(answer + 8));
  EXPECT_EQ(0, std::memcmp(answer + 12, kServerBanner, sizeof kServerBanner));
  EXPECT_EQ(0, std::memcmp(answer + 45, version + 45, kHandshakeBytes - 45));

  // Confirmation and login in one send: each receive takes only what its message lacks.
  unsigned char both[2 * kHandshakeBytes];
  std::memcpy(both, answer, kHandshakeBytes);
  unsigned char mac[6];
  Mac(1, mac);
  qxgate::BuildLoginMessage("gw1", "pw1", mac, both + kHandshakeBytes);
  ASSERT_TRUE(c->Send(both, sizeof both));
  std::vector<unsigned char> reply(kReplyBytes);
  ASSERT_TRUE(c->Receive(reply.data(), reply.size()));
  EXPECT_EQ(kCmdLoginAccepted, DecodeFixed32(reply.data()));
  EXPECT_TRUE(WaitLog(FormatMessageText(kMsgLoginSuccess, "127.0.0.1"), "gw1"));
}

// The login's trace records (the peer and the first eleven positions) go to the daily log
// only while the operator has the trace on; the login itself is always recorded.
TEST_F(SyncServerTest, LoginTraceRecordsOnlyWhileTheTraceIsOn) {
  StartServer();
  auto quiet = LoggedIn("gw1", "pw1", 1);
  ASSERT_TRUE(WaitLog(FormatMessageText(kMsgLoginSuccess, "127.0.0.1"), "gw1"));
  EXPECT_FALSE(LogHas("user name: gw1,login ip: 127.0.0.1", "qx"));
  EXPECT_EQ(0, LogCount("table: ")) << "no trace asked for";

  home_->writeFile("log/read.txt", "");
  g_RealTimeLog.CheckStart();
  ASSERT_TRUE(g_RealTimeLog.IsActive());
  struct TraceOff {
    ~TraceOff() { g_RealTimeLog.CheckStop(); }  // the trigger is gone: the trace goes off
  } off;
  auto traced = LoggedIn("gw2", "pw2", 2);
  ASSERT_TRUE(WaitLog(FormatMessageText(kMsgLoginSuccess, "127.0.0.1"), "gw2"));
  EXPECT_TRUE(LogHas("user name: gw2,login ip: 127.0.0.1", "qx"));
  EXPECT_EQ(11, LogCount("table: "));
}

// Each case ends the connection during the handshake.
TEST_F(SyncServerTest, HandshakeRefusalsCloseTheConnection) {
  enum class Step { kEchoResult, kForgeAccepted, kLoginWithoutConfirm, kLoginFirst };
  struct Case {
    const char* name;
    uint32_t version;
    Step step;
    int message;          // catalogue message expected
    int expectedAnswers;  // version answers the client receives
  };
  const Case cases[] = {
      {"unknown version, refusal echoed", 0x2000, Step::kEchoResult, kMsgVersionMismatch, 1},
      {"unknown version, confirmation claims success", 0x2000, Step::kForgeAccepted, kMsgVersionMismatch, 1},
      {"login before the confirmation", kClientVersion3, Step::kLoginWithoutConfirm, kMsgSyncCommandError, 1},
      {"login as the first message", kClientVersion3, Step::kLoginFirst, kMsgSyncCommandError, 0},
  };
  StartServer();
  unsigned char mac[6];
  Mac(1, mac);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int before = LogCount(LoadMessage(k.message));
    auto c = Connect();
    unsigned char message[kHandshakeBytes];
    if (k.step == Step::kLoginFirst) {
      qxgate::BuildLoginMessage("gw1", "pw1", mac, message);
      ASSERT_TRUE(c->Send(message, sizeof message));
    } else {
      qxgate::BuildVersionMessage(k.version, 0, message);
      ASSERT_TRUE(c->Send(message, sizeof message));
      unsigned char answer[kHandshakeBytes];
      ASSERT_TRUE(c->Receive(answer, sizeof answer));
      EXPECT_EQ(k.version == kClientVersion3 ? 0u : 1u, DecodeFixed32(answer + 8));
      EXPECT_EQ(0, std::memcmp(answer + 12, kServerBanner, sizeof kServerBanner));
      if (k.step == Step::kEchoResult) {
        c->Send(answer, sizeof answer);
      } else if (k.step == Step::kForgeAccepted) {
        EncodeFixed32(answer + 8, 0);
        c->Send(answer, sizeof answer);
      } else {
        qxgate::BuildLoginMessage("gw1", "pw1", mac, message);
        c->Send(message, sizeof message);
      }
    }
    EXPECT_TRUE(c->WaitClosed(10000));
    EXPECT_TRUE(WaitUntil([&] { return LogCount(LoadMessage(k.message)) > before; }));
  }
  // The refused version is logged at the version message and again at the confirmation.
  EXPECT_GE(LogCount(LoadMessage(kMsgVersionMismatch)), 4);
}

TEST_F(SyncServerTest, WrongPasswordThenRightOneOnOneConnection) {
  StartServer();
  auto c = Connect();
  ASSERT_EQ(0, c->Handshake(kClientVersion3));
  unsigned char mac[6];
  Mac(1, mac);
  qxgate::LoginReply refused = c->Login("gw1", "wrong", mac, kClientVersion3);
  ASSERT_EQ(kCmdLoginRefused, refused.command);
  ASSERT_EQ(kReplyBytes, refused.bytes.size());
  for (size_t i = 4; i < refused.bytes.size(); ++i) ASSERT_EQ(0, refused.bytes[i]) << "byte " << i;
  EXPECT_TRUE(WaitLog(FormatMessageText(kMsgLoginFailed, "127.0.0.1"), "gw1"));
  // A password that matches only in its first bytes is no match either.
  EXPECT_EQ(kCmdLoginRefused, c->Login("gw1", "pw12", mac, kClientVersion3).command);
  qxgate::LoginReply accepted = c->Login("gw1", "pw1", mac, kClientVersion3);
  EXPECT_EQ(kCmdLoginAccepted, accepted.command);
}

// A peer that keeps sending logins and never reads its replies must not hold up the
// listener once its socket cannot take more: it is dropped and the others log in.
TEST_F(SyncServerTest, PeerThatDoesNotReadCannotStallTheListener) {
  StartServer();
  CSocket flood(TcpConnect("127.0.0.1", server_->BoundSyncPort(), 5000));
  ASSERT_TRUE(flood.Valid());
  SetReceiveBufferBytes(flood.Fd(), 4096);
  SetSocketTimeouts(flood.Fd(), 2000);  // a send the server no longer reads gives up
  unsigned char message[kHandshakeBytes];
  qxgate::BuildVersionMessage(kClientVersion3, 0, message);
  ASSERT_TRUE(SendAll(flood.Fd(), message, sizeof message));
  ASSERT_TRUE(ReceiveAll(flood.Fd(), message, sizeof message, 5000));
  qxgate::BuildVersionMessage(kClientVersion3, 0, message);
  ASSERT_TRUE(SendAll(flood.Fd(), message, sizeof message));
  unsigned char mac[6];
  Mac(9, mac);
  std::vector<unsigned char> logins;
  for (int i = 0; i < 100; ++i) {
    qxgate::BuildLoginMessage("gw1", "wrong", mac, message);
    logins.insert(logins.end(), message, message + sizeof message);
  }
  // Until the server takes no more: far more refusals (1,446 bytes each) than the socket
  // buffers of both sides hold. The listener has then stopped reading this connection,
  // either dropped it or stuck in a send.
  for (int round = 0; round < 20000 && SendAll(flood.Fd(), logins.data(), logins.size()); ++round) {
  }
  LoggedIn("gw2", "pw2", 2);
}

TEST_F(SyncServerTest, ReplySizesFollowTheClientVersion) {
  struct Case {
    uint32_t version;
    size_t bytes;
    size_t slotsAt;
  };
  const Case cases[] = {{kClientVersion1, kReplyV1Bytes, kReplyV1HeadBytes}, {kClientVersion3, kReplyBytes, kReplySlotsOffset}};
  StartServer();
  unsigned char last = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version);
    qxgate::LoginReply reply;
    auto c = LoggedIn("gw1", "pw1", last++, k.version, &reply);
    ASSERT_EQ(k.bytes, reply.bytes.size());
    EXPECT_EQ(kCmdLoginAccepted, DecodeFixed32(reply.bytes.data()));
    // The first position slot of the account's entry.
    PositionSlot s;
    std::memcpy(s.bytes, reply.bytes.data() + k.slotsAt, kPositionSlotBytes);
    EXPECT_EQ("A20240131", s.tableName());
    EXPECT_EQ(77, s.recordNumber());
    EXPECT_EQ(0, WaitReadable(c->Fd(), 200)) << "bytes beyond the reply";
  }
}

// A spare worker keeps a connection made ahead without a database; its first login selects
// the account's database on it instead of connecting. A connection the server ended meanwhile
// is replaced by a connect, and that login goes on as ever. A database user of its own tells
// this server's connections from those of tests running beside it.
TEST_F(SyncServerTest, SpareWorkersLogInOnConnectionsMadeAhead) {
  const std::string user = "qxahead" + std::to_string(::getpid());
  const std::string at = "'" + user + "'@'127.0.0.1'";
  Sql("DROP USER IF EXISTS " + at);
  Sql("CREATE USER " + at + " IDENTIFIED BY 'aheadpw'");
  Sql("GRANT ALL ON `" + database() + "`.* TO " + at);
  SyncServerOptions options;
  options.syncPort = 0;
  options.controlPort = 0;
  options.timings.listenerPollMs = 10;
  options.timings.workerPollMs = 10;
  options.spareWorkers = 3;
  options.converterThreads = false;  // only the sessions connect to the account database
  server_ = std::make_unique<CSyncServer>(options);
  server_->SetDbUser(user, "aheadpw");
  ASSERT_EQ(1, server_->Start());
  ASSERT_TRUE(WaitUntil([this] { return server_->Ready() || server_->Finished(); }));
  ASSERT_TRUE(server_->Ready());

  CDbConnection root;
  InitRootConnection(root);
  auto ids = [&](const std::string& where) {
    std::set<std::string> found;
    DbRows rows;
    if (root.Query("SELECT id FROM information_schema.processlist WHERE user = '" + user + "' AND " + where, rows))
      for (const DbRow& r : rows) found.insert(r.at("id"));
    return found;
  };
  const std::string inAccount = "db = '" + database() + "'";
  // Every worker that has had no session yet: the spares and the one the listener starts with.
  ASSERT_TRUE(WaitUntil([&] { return ids("db IS NULL").size() >= 3; })) << "connections made ahead";
  SleepMs(300);
  const std::set<std::string> ahead = ids("db IS NULL");

  qxgate::LoginReply reply;
  auto first = LoggedIn("gw1", "pw1", 1, kClientVersion3, &reply);
  ASSERT_EQ(kReplyBytes, reply.bytes.size());
  ASSERT_TRUE(WaitUntil([&] { return ids(inAccount).size() == 1; }));
  const std::string firstId = *ids(inAccount).begin();
  EXPECT_EQ(1u, ahead.count(firstId)) << "the session runs on a connection made ahead";

  // A spare made in the place of one taken connects ahead too; then the server ends them all.
  SleepMs(300);
  std::set<std::string> ended = ids("db IS NULL");
  ASSERT_FALSE(ended.empty());
  for (const std::string& id : ended) ASSERT_TRUE(root.Execute("KILL " + id)) << root.LastErrorText();
  ASSERT_TRUE(WaitUntil([&] { return ids("db IS NULL").empty(); }));
  qxgate::LoginReply again;
  auto second = LoggedIn("gw1", "pw1", 2, kClientVersion3, &again);
  EXPECT_EQ(reply.bytes, again.bytes) << "the same reply either way";
  ASSERT_TRUE(WaitUntil([&] { return ids(inAccount).size() == 2; }));
  std::set<std::string> sessions = ids(inAccount);
  sessions.erase(firstId);
  EXPECT_EQ(0u, ended.count(*sessions.begin()) + ahead.count(*sessions.begin())) << "a connect of its own";
  StopServer();
  Sql("DROP USER " + at);
}

TEST_F(SyncServerTest, ConfigurationPartOfTheReply) {
  Sql("CREATE TABLE AcConfig (name varchar(96), result varchar(255))");
  Sql("CREATE TABLE keywordtable (id int)");
  Sql("CREATE TABLE wkeywordtable (id int)");
  Sql("INSERT INTO AcConfig VALUES ('md5_k', 'abcdefgh99'), ('md5_w', '12345678')");
  std::string rows;
  for (int i = 0; i < 40; ++i) rows += std::string(i ? "," : "") + "('row" + std::to_string(i) + "','" + std::to_string(i * 7) + "')";
  Sql("INSERT INTO AcConfig VALUES " + rows + ", ('text', 'not a number')");
  StartServer();

  qxgate::LoginReply reply;
  auto first = LoggedIn("gw1", "pw1", 1, kClientVersion3, &reply);
  ASSERT_EQ(kReplyBytes, reply.bytes.size());
  EXPECT_EQ("abcdefgh", FixedText(reply.bytes.data() + kReplyMd5kOffset, 8));
  EXPECT_EQ("12345678", FixedText(reply.bytes.data() + kReplyMd5wOffset, 8));
  CCrc32 crc;
  std::set<uint32_t> names;
  for (int i = 0; i < kReplyPairCount; ++i) {
    const unsigned char* pair = reply.bytes.data() + kReplyPairsOffset + static_cast<size_t>(i) * kReplyPairBytes;
    const uint32_t code = DecodeFixed32(pair);
    EXPECT_NE(crc.Compute("md5_k"), code) << "md5_k is never a pair";
    names.insert(code);
    for (int r = 0; r < 40; ++r) {
      if (code == crc.Compute("row" + std::to_string(r))) {
        EXPECT_EQ(static_cast<uint32_t>(r * 7), DecodeFixed32(pair + 4));
      }
    }
    if (code == crc.Compute("md5_w")) {
      EXPECT_EQ(12345678u, DecodeFixed32(pair + 4));
    }
  }
  EXPECT_EQ(32u, names.size()) << "32 distinct pairs out of 42 rows";

  // The row md5_k was consumed by the first login.
  qxgate::LoginReply again;
  auto second = LoggedIn("gw1", "pw1", 2, kClientVersion3, &again);
  EXPECT_EQ("00000000", FixedText(again.bytes.data() + kReplyMd5kOffset, 8));
  EXPECT_EQ("12345678", FixedText(again.bytes.data() + kReplyMd5wOffset, 8));
}

TEST_F(SyncServerTest, SixtyFirstHandshakeTakesSlotZero) {
  StartServer();
  std::vector<std::unique_ptr<qxgate::CGateClient>> clients;
  unsigned char answer[kHandshakeBytes];
  for (int i = 0; i < kHandshakeSlotCount; ++i) {
    clients.push_back(Connect());
    unsigned char version[kHandshakeBytes];
    qxgate::BuildVersionMessage(kClientVersion3, 0, version);
    ASSERT_TRUE(clients.back()->Send(version, sizeof version));
    ASSERT_TRUE(clients.back()->Receive(answer, sizeof answer)) << "connection " << i;
  }
  auto extra = Connect();
  ASSERT_EQ(0, extra->Handshake(kClientVersion3));
  EXPECT_TRUE(clients[0]->WaitClosed(10000)) << "the connection in slot 0 gives way";
  // The others keep their handshake: slot 1 confirms and logs in.
  unsigned char mac[6];
  Mac(1, mac);
  ASSERT_TRUE(clients[1]->Send(answer, sizeof answer));
  EXPECT_TRUE(clients[1]->Login("gw1", "pw1", mac, kClientVersion3).Accepted());
  Mac(2, mac);
  EXPECT_TRUE(extra->Login("gw1", "pw1", mac, kClientVersion3).Accepted());
}

// A burst of three times as many gateways as there are handshake slots: the connections
// beyond the slots wait in the backlog until a slot is free, none takes slot 0 from a
// handshake under way, and every gateway logs in.
TEST_F(SyncServerTest, BurstBeyondTheSlotsLogsEveryGatewayIn) {
  StartServer();
  constexpr int kGateways = 3 * kHandshakeSlotCount;
  const int port = server_->BoundSyncPort();
  std::atomic<int> accepted{0};
  std::atomic<int> done{0};
  std::vector<std::thread> gateways;
  for (int i = 0; i < kGateways; ++i)
    gateways.emplace_back([&, i] {
      qxgate::CGateClient c;
      const unsigned char mac[6] = {0x02, 0x00, 0x00, 0x00, static_cast<unsigned char>(i >> 8),
                                    static_cast<unsigned char>(i)};
      if (c.Connect("127.0.0.1", port, 20000) && c.HandshakeAndLogin("gw1", "pw1", mac, kClientVersion3)) ++accepted;
      // Every session stays open until all have logged in: all of them are served at once.
      ++done;
      WaitUntil([&] { return done.load() == kGateways; }, 60000);
    });
  for (std::thread& t : gateways) t.join();
  EXPECT_EQ(accepted.load(), kGateways);
  EXPECT_GE(server_->WorkerCount(), kGateways);
}

// After a restart a site's gateways come back at once: the server starts a worker ahead for
// every gateway its registry knows from the last run, up to the cap, and once a login has taken
// one of them it keeps the usual reserve again.
TEST_F(SyncServerTest, WorkersMadeAheadForTheGatewaysOfTheLastRun) {
  constexpr int kKnown = kSpareWorkers + 8;
  StartServer();
  for (int i = 0; i < kKnown; ++i) {
    auto c = LoggedIn("gw1", "pw1", static_cast<unsigned char>(i + 1));
    ASSERT_TRUE(c->Finish(10000));  // the session's end saves the gateway's positions
  }
  StopServer();
  struct Case {
    int aheadMax;
    int target;
  };
  const Case cases[] = {{kSparesAheadMax, kKnown}, {kKnown - 4, kKnown - 4}, {0, kSpareWorkers}};
  for (const Case& c : cases) {
    sparesAheadMax_ = c.aheadMax;
    StartServer();
    EXPECT_EQ(c.target, server_->SpareTarget()) << c.aheadMax;
    EXPECT_TRUE(WaitUntil([&] { return server_->SpareCount() == c.target; })) << c.aheadMax;
    // The first worker takes the first login, a spare the second.
    auto a = LoggedIn("gw1", "pw1", 1);
    auto b = LoggedIn("gw1", "pw1", 2);
    ASSERT_TRUE(WaitUntil([&] { return SessionCount(database()) == 2; }));
    EXPECT_EQ(kSpareWorkers, server_->SpareTarget()) << c.aheadMax;
    EXPECT_EQ(2, server_->WorkerCount()) << c.aheadMax;
    a.reset();
    b.reset();
    StopServer();
  }
}

// A login reads the account file only when it may have changed: its stamp moved, a tool said
// so (control command 2), or the name and password are not in the records read before. An
// account added and a password changed take effect at the next login either way.
TEST_F(SyncServerTest, AccountFileReadOnlyWhenItMayHaveChanged) {
  StartServer();
  SleepMs(1100);  // the file written by SetUp has settled: its stamp can be trusted
  unsigned char macLast = 10;
  auto login = [&](const char* name, const char* password) {
    auto c = Connect();
    EXPECT_EQ(0, c->Handshake(kClientVersion3));
    unsigned char mac[6];
    Mac(macLast++, mac);
    return c->Login(name, password, mac, kClientVersion3).Accepted();
  };
  auto notify = [&](uint32_t command) {
    CSocket udp(UdpOpen());
    unsigned char d[36] = {};
    EncodeFixed32(d, kControlMagic);
    EncodeFixed32(d + 8, command);
    SetFixedText(d + 16, 20, "gw2");
    ASSERT_EQ(SendDatagram(udp.Fd(), d, sizeof d, "127.0.0.1", server_->BoundControlPort()),
              static_cast<ssize_t>(sizeof d));
  };

  ASSERT_TRUE(login("gw1", "pw1"));
  int reads = server_->AccountFileReads();
  EXPECT_TRUE(login("gw1", "pw1"));
  EXPECT_TRUE(login("gw2", "pw2"));
  EXPECT_FALSE(login("gw2", "wrong")) << "a miss reads the file once more, and is refused";
  EXPECT_EQ(server_->AccountFileReads(), reads + 1) << "the file unchanged: looked up in memory";

  AddAccount("gw3", "pw3", database());
  EXPECT_TRUE(login("gw3", "pw3")) << "an account added";
  accounts_[0].setPassword("pw1new");
  AddAccount("gw4", "pw4", database());
  EXPECT_FALSE(login("gw1", "pw1")) << "the old password of a changed account";
  EXPECT_TRUE(login("gw1", "pw1new"));

  SleepMs(1100);
  ASSERT_TRUE(login("gw1", "pw1new"));  // read once more, now that the file has settled
  reads = server_->AccountFileReads();
  EXPECT_TRUE(login("gw2", "pw2"));
  EXPECT_EQ(server_->AccountFileReads(), reads);
  notify(kControlAccountChanged);
  ASSERT_TRUE(WaitUntil([] {
    for (int i = 0; i < g_AccountRegistry.EntryCount(); ++i) {
      AccountRecord r;
      if (g_AccountRegistry.GetEntry(i, &r) == 0 && r.name() == "gw2" &&
          r.changeState() == static_cast<int>(kControlAccountChanged))
        return true;
    }
    return false;
  })) << "the listener has taken the datagram";
  EXPECT_TRUE(login("gw2", "pw2"));
  EXPECT_EQ(server_->AccountFileReads(), reads + 1) << "control command 2 has the next login read the file";
}

TEST_F(SyncServerTest, ControlListSkipsReplacedEntriesAndShortDatagramsAreIgnored) {
  StartServer();
  auto a = LoggedIn("gw1", "pw1", 1);
  auto b = LoggedIn("gw1", "pw1", 2);
  auto g = LoggedIn("gw2", "pw2", 3);
  ASSERT_TRUE(WaitUntil([] { return g_AccountRegistry.EntryCount() == 3; }));

  CSocket udp(UdpOpen());
  ASSERT_TRUE(udp.Valid());
  const int port = server_->BoundControlPort();
  auto request = [](uint32_t command, size_t bytes, const std::string& name) {
    std::vector<unsigned char> d(std::max<size_t>(bytes, 16), 0);
    EncodeFixed32(d.data(), kControlMagic);
    EncodeFixed32(d.data() + 4, 0xabcdef01);
    EncodeFixed32(d.data() + 8, command);
    if (d.size() >= 36) SetFixedText(d.data() + 16, 20, name);
    d.resize(bytes);
    return d;
  };
  auto changeState = [](const std::string& name) {
    for (int i = 0; i < g_AccountRegistry.EntryCount(); ++i) {
      AccountRecord r;
      if (g_AccountRegistry.GetEntry(i, &r) == 0 && r.name() == name) return r.changeState();
    }
    return -1;
  };

  // A command 2 without its whole name field and a command 4 without its header: ignored.
  auto shortChange = request(kControlAccountChanged, 30, "gw2");
  ASSERT_GT(SendDatagram(udp.Fd(), shortChange.data(), shortChange.size(), "127.0.0.1", port), 0);
  auto shortList = request(kControlListSessions, 12, "");
  ASSERT_GT(SendDatagram(udp.Fd(), shortList.data(), shortList.size(), "127.0.0.1", port), 0);
  EXPECT_EQ(0, WaitReadable(udp.Fd(), 300)) << "no reply to a short datagram";
  EXPECT_EQ(0, changeState("gw2"));

  auto change = request(kControlAccountChanged, 36, "gw2");
  ASSERT_GT(SendDatagram(udp.Fd(), change.data(), change.size(), "127.0.0.1", port), 0);
  ASSERT_TRUE(WaitUntil([&] { return changeState("gw2") == kChangeReplace; }));
  EXPECT_TRUE(WaitLog(LoadMessage(kMsgAccountChanged), "gw2"));

  auto list = request(kControlListSessions, 16, "");
  ASSERT_GT(SendDatagram(udp.Fd(), list.data(), list.size(), "127.0.0.1", port), 0);
  std::vector<std::vector<unsigned char>> replies;
  for (;;) {
    ASSERT_EQ(1, WaitReadable(udp.Fd(), 5000));
    std::vector<unsigned char> d(kControlMaxBytes);
    ssize_t n = ReceiveDatagram(udp.Fd(), d.data(), d.size(), nullptr);
    ASSERT_GE(n, 16);
    d.resize(static_cast<size_t>(n));
    replies.push_back(d);
    if (n == 16) break;
  }
  ASSERT_EQ(3u, replies.size());
  std::set<std::string> macs;
  for (size_t i = 0; i < 2; ++i) {
    const auto& d = replies[i];
    ASSERT_EQ(kControlEntryReplyBytes, d.size());
    EXPECT_EQ(0, std::memcmp(d.data(), list.data(), 12));
    EXPECT_EQ(kControlEntryReplyBytes, DecodeFixed32(d.data() + 12));
    AccountRecord r;
    std::memcpy(r.bytes, d.data() + 16, kAccountRecordBytes);
    EXPECT_EQ("gw1", r.name());
    EXPECT_EQ("", r.password()) << "passwords never leave the service";
    macs.insert(r.macText());
  }
  EXPECT_EQ(2u, macs.size());
  EXPECT_EQ(0, std::memcmp(replies[2].data(), list.data(), 12));
  EXPECT_EQ(16u, DecodeFixed32(replies[2].data() + 12));
}

TEST_F(SyncServerTest, SessionsCountedPerDatabaseAndWorkersReused) {
  StartServer();
  const std::string db = database();
  auto a = LoggedIn("gw1", "pw1", 1);
  ASSERT_TRUE(WaitUntil([&] { return SessionCount(db) == 1; }));
  auto b = LoggedIn("gw2", "pw2", 2);
  ASSERT_TRUE(WaitUntil([&] { return SessionCount(db) == 2; }));
  EXPECT_TRUE(WaitLog("new connect, " + db, "pemrak"));
  EXPECT_TRUE(WaitLog("exit connect, " + db + ", 1", "pemrak"));
  EXPECT_EQ(2, server_->WorkerCount());
  EXPECT_EQ(2, server_->ConverterCount()) << "one converter per gateway";
  EXPECT_NE(nullptr, g_DeviceMaps.Semaphore(DeviceKey(1)));
  EXPECT_NE(nullptr, g_DeviceMaps.Semaphore(DeviceKey(2)));

  a->Close();
  ASSERT_TRUE(WaitUntil([&] { return SessionCount(db) == 1; }));
  EXPECT_TRUE(WaitLog("OnClose, " + db + ", 2", "pemrak"));
  // The same gateway again: its converter and the idle worker are reused.
  auto again = LoggedIn("gw1", "pw1", 1);
  ASSERT_TRUE(WaitUntil([&] { return SessionCount(db) == 2; }));
  EXPECT_EQ(2, server_->WorkerCount());
  EXPECT_EQ(2, server_->ConverterCount());
  auto third = LoggedIn("gw1", "pw1", 3);
  ASSERT_TRUE(WaitUntil([&] { return SessionCount(db) == 3; }));
  EXPECT_EQ(3, server_->WorkerCount());
}

// A gateway that sees its session close and logs in again at once is not refused as
// still online.
TEST_F(SyncServerTest, GatewayLogsInAgainAsSoonAsItsSessionClosed) {
  StartServer();
  const std::string table = "F20240131";
  CDbConnection db;
  InitRootConnection(db, database());
  ASSERT_TRUE(db.Connect());
  for (uint32_t round = 1; round <= 5; ++round) {
    auto c = LoggedIn("gw1", "pw1", 1);
    // A stored batch marks the gateway online until its session has ended.
    std::string record;
    ASSERT_GT(GenerateRecord(table, round, 7, record), 0);
    std::vector<unsigned char> batch = qxgate::BuildLogBatch(
        table, round, 1, reinterpret_cast<const unsigned char*>(record.data()), record.size(), false,
        qxgate::TransportCipher());
    ASSERT_TRUE(c->Send(batch.data(), batch.size()));
    ASSERT_TRUE(WaitUntil([&] {
      DbRows rows;
      return db.Query("SELECT COUNT(*) AS n FROM " + table, rows) && rows.size() == 1 &&
             rows[0]["n"] == std::to_string(round);
    })) << "round " << round;
    ASSERT_TRUE(c->Finish(10000)) << "round " << round;
  }
  auto last = LoggedIn("gw1", "pw1", 1);
}

TEST_F(SyncServerTest, IdleSessionEndsWithoutWakingTheConverter) {
  StartServer();
  auto c = LoggedIn("gw1", "pw1", 1);
  const std::string key = DeviceKey(1);
  ASSERT_TRUE(WaitUntil([&] { return SessionCount(database()) == 1; }));
  g_DeviceMaps.SetSlice('F', key, 7);
  g_TestTick += 59000;
  EXPECT_EQ(0, WaitReadable(c->Fd(), 800)) << "still within the time-out";
  g_TestTick += 2000;
  EXPECT_TRUE(c->WaitClosed(10000));
  EXPECT_TRUE(WaitLog("\xcd\xf8\xb9\xd8\xc9\xe8\xb1\xb8\xc3\xa6", "gw1"));
  EXPECT_EQ(7, g_DeviceMaps.Slice('F', key));
  EXPECT_FALSE(g_DeviceMaps.Semaphore(key)->TryWait());
  EXPECT_TRUE(WaitUntil([&] { return SessionCount(database()) == 0; }));
}

// While the process has no descriptor left, a pending connection cannot be accepted and
// the listening socket stays readable; the listener must still come to its idle check.
TEST_F(SyncServerTest, IdleCheckStillComesWhileConnectionsCannotBeAccepted) {
  StartServer();
  auto c = LoggedIn("gw1", "pw1", 1);
  ASSERT_TRUE(WaitUntil([&] { return SessionCount(database()) == 1; }));
  g_TestTick += 61000;
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  // The test's end of the pending connection is made first, so that the limit can leave no
  // descriptor free at all: one left for it could be taken by another thread of the process
  // (a worker's database connection) before the test comes to connect.
  CSocket pending(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(pending.Valid());
  // The limit must stay above the listener's poll set (poll refuses more entries than it),
  // so the descriptors below it are taken up first.
  std::vector<CSocket> filler;
  int lowestFree = UdpOpen();
  ASSERT_GE(lowestFree, 0);
  while (lowestFree < 2 * kHandshakeSlotCount) {
    filler.emplace_back(lowestFree);
    lowestFree = UdpOpen();
    ASSERT_GE(lowestFree, 0);
  }
  CloseSocket(lowestFree);
  // No descriptor left: the server cannot accept the connection.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server_->BoundSyncPort()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(pending.Fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const int connectError = errno;
  const bool closed = c->WaitClosed(10000);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  ASSERT_EQ(0, connected) << std::strerror(connectError);
  EXPECT_TRUE(closed) << "the idle session was not dropped";
  EXPECT_TRUE(WaitUntil([&] { return SessionCount(database()) == 0; }));
}

// A session handed to a worker that ends before taking it up never ran: its count goes.
TEST_F(SyncServerTest, QueuedSessionThatNeverRanIsNotLeftCounted) {
  const std::string db = database() + "_queued";
  {
    CSyncWorkThread worker{SyncTimings{}};  // not started: the record stays queued
    ConnectionRecord record;
    SetFixedText(record.accountDatabase, kAcctDatabaseBytes, db);
    ASSERT_EQ(1, worker.Offer(record, db, "001122334409_" + db));
    EXPECT_EQ(1, SessionCount(db));
  }
  EXPECT_EQ(0, SessionCount(db));
}

TEST_F(SyncServerTest, SessionEndedByTheGatewayWakesTheConverter) {
  StartServer();
  auto c = LoggedIn("gw1", "pw1", 1);
  const std::string key = DeviceKey(1);
  ASSERT_TRUE(WaitUntil([&] { return SessionCount(database()) == 1; }));
  auto semaphore = g_DeviceMaps.Semaphore(key);
  ASSERT_NE(nullptr, semaphore);
  EXPECT_FALSE(semaphore->TryWait());
  g_DeviceMaps.SetSlice('A', key, 12);
  c->Close();
  EXPECT_TRUE(semaphore->WaitFor(10000));
  EXPECT_EQ(-1, g_DeviceMaps.Slice('A', key));
  EXPECT_TRUE(WaitUntil([&] { return SessionCount(database()) == 0; }));
}

TEST_F(SyncServerTest, ProtocolErrorsEndTheSession) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bad;
    int place;
  };
  const std::vector<unsigned char> none;
  const Case cases[] = {
      {"command 0x3042", Message(kCmdConfigAbsent, 16, std::vector<unsigned char>(8, 1)), kConfuseUnknownCommand},
      {"length below the header", Message(kCmdConfigNoHandler, 8, std::vector<unsigned char>(8, 0), 4), kConfuseBadLength},
      {"log batch shorter than its header", Message(kCmdLogBatch, 8, std::vector<unsigned char>(40, 0), 40),
       kConfuseBadLength},
      {"length above 1 MiB", Message(kCmdRegistryLookup, 8, std::vector<unsigned char>(8, 0), 1048577), kConfuseBadLength},
  };
  StartServer();
  unsigned char last = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int before = LogCount(FormatMessageText(kMsgDataConfuse, k.place));
    auto c = LoggedIn("gw1", "pw1", last++);
    // Two messages without handlers are consumed by their length, in the same receive.
    std::vector<unsigned char> all = Message(kCmdConfigNoHandler, 8, std::vector<unsigned char>(20, 9));
    auto second = Message(kCmdRegistryLookup, 8, std::vector<unsigned char>(4, 9));
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), k.bad.begin(), k.bad.end());
    ASSERT_TRUE(c->Send(all.data(), all.size()));
    EXPECT_TRUE(c->WaitClosed(10000));
    EXPECT_TRUE(WaitUntil([&] { return LogCount(FormatMessageText(kMsgDataConfuse, k.place)) > before; }));
    EXPECT_TRUE(WaitLog(FormatMessageText(kMsgDisconnect, kCloseProtocolError), "gw1"));
  }
}

// A handler that records the payloads it is handed and consumes them.
CMutex g_SeenMutex;
std::vector<std::vector<unsigned char>> g_Seen GUARDED_BY(g_SeenMutex);  // payloads as handed over

HandlerResult RecordingHandler(CSessionContext& session, const SessionFrame& frame) {
  SessionSlot& slot = session.Slot();
  CMutexLock lock(g_SeenMutex);
  g_Seen.emplace_back(frame.Payload(), frame.bytes + frame.length);
  slot.consumed += frame.length;
  return HandlerResult::kConsumed;
}

TEST_F(SyncServerTest, PayloadDecipheredExactlyOnce) {
  SetSessionHandlerForTest(0x3030, 16, &RecordingHandler);
  struct Reset {
    ~Reset() { SetSessionHandlerForTest(0x3030, 16, nullptr); }
  } reset;
  StartServer();
  auto c = LoggedIn("gw1", "pw1", 1);
  std::vector<unsigned char> plain(37);  // four whole blocks and a tail of five bytes
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(3 * i + 1);
  std::vector<unsigned char> message = Message(0x3030, 16, plain);
  qxgate::TransportCipher().EncryptBlocks(message.data() + 16, plain.size());
  ASSERT_NE(0, std::memcmp(message.data() + 16, plain.data(), 32));

  // The message in two pieces: nothing is deciphered before it is whole.
  ASSERT_TRUE(c->Send(message.data(), 20));
  SleepMs(50);
  ASSERT_TRUE(c->Send(message.data() + 20, message.size() - 20));
  ASSERT_TRUE(WaitUntil([] {
    CMutexLock lock(g_SeenMutex);
    return g_Seen.size() == 1;
  }));
  // The same message again, whole, behind one without a handler: deciphered once more.
  std::vector<unsigned char> again = Message(kCmdConfigNoHandler, 8, {});
  again.insert(again.end(), message.begin(), message.end());
  ASSERT_TRUE(c->Send(again.data(), again.size()));
  ASSERT_TRUE(WaitUntil([] {
    CMutexLock lock(g_SeenMutex);
    return g_Seen.size() == 2;
  }));
  CMutexLock lock(g_SeenMutex);
  EXPECT_EQ(plain, g_Seen[0]);
  EXPECT_EQ(plain, g_Seen[1]) << "the next message is deciphered as well";
  g_Seen.clear();
}

// A handler that takes the server 61 seconds (a statement queued behind thousands of others).
HandlerResult SlowHandler(CSessionContext& session, const SessionFrame& frame) {
  g_TestTick += 61000;
  session.Slot().consumed += frame.length;
  return HandlerResult::kConsumed;
}

// The idle time-out counts the gateway's silence, not the time the server spends on its
// message: a session is not dropped because its own message took long.
TEST_F(SyncServerTest, TheServersTimeOverAMessageIsNotTheGatewaysSilence) {
  SetSessionHandlerForTest(0x3031, 16, &SlowHandler);
  struct Reset {
    ~Reset() { SetSessionHandlerForTest(0x3031, 16, nullptr); }
  } reset;
  StartServer();
  auto c = LoggedIn("gw1", "pw1", 1);
  ASSERT_TRUE(WaitUntil([&] { return SessionCount(database()) == 1; }));
  std::vector<unsigned char> slow = Message(0x3031, 16, std::vector<unsigned char>(16, 1));
  ASSERT_TRUE(c->Send(slow.data(), slow.size()));
  EXPECT_EQ(0, WaitReadable(c->Fd(), 1500)) << "dropped for the server's own time";
  // Real silence still ends it.
  g_TestTick += 61000;
  EXPECT_TRUE(c->WaitClosed(10000));
  EXPECT_TRUE(WaitUntil([&] { return SessionCount(database()) == 0; }));
}

// A batch's COMMIT held up on the database server for over a minute, the gateway's next batch
// arriving meanwhile: that wait is the server's, the session is not dropped as silent and the
// waiting batch is stored.
TEST_F(SyncServerTest, ACommitHeldUpOnTheServerIsNotTheGatewaysSilence) {
  StartServer();
  auto c = LoggedIn("gw1", "pw1", 1);
  const std::string table = "F20240131";
  auto batch = [&](uint32_t first, uint32_t count) {
    std::string records;
    for (uint32_t seq = first; seq < first + count; ++seq) EXPECT_GT(GenerateRecord(table, seq, 7, records), 0);
    return qxgate::BuildLogBatch(table, first, count, reinterpret_cast<const unsigned char*>(records.data()),
                                 records.size(), false, qxgate::TransportCipher());
  };
  CDbConnection db;
  InitRootConnection(db, database());
  ASSERT_TRUE(db.Connect()) << db.LastErrorText();
  auto count = [&](const std::string& from, const std::string& where) {
    DbRows rows;
    return db.Query("SELECT COUNT(*) AS n FROM " + from + " WHERE " + where, rows) && rows.size() == 1
               ? std::atoi(rows[0]["n"].c_str())
               : -1;
  };
  std::vector<unsigned char> first = batch(1, 50);
  ASSERT_TRUE(c->Send(first.data(), first.size()));
  ASSERT_TRUE(WaitUntil([&] { return count(table, "1") == 50; }));  // the table exists now

  CDbConnection holder;
  InitRootConnection(holder, database());
  ASSERT_TRUE(holder.Connect()) << holder.LastErrorText();
  ASSERT_TRUE(holder.Execute("BACKUP STAGE START")) << holder.LastErrorText();
  ASSERT_TRUE(holder.Execute("BACKUP STAGE BLOCK_COMMIT")) << holder.LastErrorText();
  std::vector<unsigned char> second = batch(51, 50);
  ASSERT_TRUE(c->Send(second.data(), second.size()));
  ASSERT_TRUE(WaitUntil([&] { return count("information_schema.processlist", "info = 'commit'") == 1; }));
  // The gateway is silent now: the worker settles the COMMIT and waits on it. A minute
  // passes meanwhile, and the third batch arrives.
  SleepMs(200);
  g_TestTick += 61000;
  std::vector<unsigned char> third = batch(101, 50);
  ASSERT_TRUE(c->Send(third.data(), third.size()));
  SleepMs(1000);  // idle checks are asked for while the worker waits
  ASSERT_TRUE(holder.Execute("BACKUP STAGE END")) << holder.LastErrorText();

  EXPECT_EQ(0, WaitReadable(c->Fd(), 1500)) << "dropped as silent";
  EXPECT_TRUE(WaitUntil([&] { return count(table, "1") == 150; })) << count(table, "1") << " rows";
  // Real silence still ends it.
  g_TestTick += 61000;
  EXPECT_TRUE(c->WaitClosed(10000));
}

TEST_F(SyncServerTest, LogBatchesStoredAndReportedAtTheNextLogin) {
  StartServer();
  auto c = LoggedIn("gw1", "pw1", 1);
  const std::string table = "F20240131";
  auto batch = [&](uint32_t first, uint32_t count, bool compress) {
    std::string records;
    for (uint32_t seq = first; seq < first + count; ++seq) EXPECT_GT(GenerateRecord(table, seq, 7, records), 0);
    return qxgate::BuildLogBatch(table, first, count, reinterpret_cast<const unsigned char*>(records.data()),
                                 records.size(), compress, qxgate::TransportCipher());
  };
  // A plain and a compressed batch in one send.
  std::vector<unsigned char> both = batch(1, 50, false);
  std::vector<unsigned char> packed = batch(51, 50, true);
  ASSERT_FALSE(packed.empty());
  both.insert(both.end(), packed.begin(), packed.end());
  ASSERT_TRUE(c->Send(both.data(), both.size()));

  CDbConnection db;
  InitRootConnection(db, database());
  ASSERT_TRUE(db.Connect());
  EXPECT_TRUE(WaitUntil([&] {
    DbRows rows;
    return db.Query("SELECT COUNT(*) AS n FROM " + table, rows) && rows.size() == 1 && rows[0]["n"] == "100";
  })) << "both batches stored";
  auto semaphore = g_DeviceMaps.Semaphore(DeviceKey(1));
  ASSERT_NE(nullptr, semaphore);
  c->Close();
  EXPECT_TRUE(semaphore->WaitFor(10000));

  // The next login reports how far the gateway came.
  ASSERT_TRUE(WaitUntil([&] { return SessionCount(database()) == 0; }));
  qxgate::LoginReply reply;
  auto again = LoggedIn("gw1", "pw1", 1, kClientVersion3, &reply);
  PositionSlot f;
  std::memcpy(f.bytes, reply.bytes.data() + kReplySlotsOffset + 6 * kPositionSlotBytes, kPositionSlotBytes);
  EXPECT_EQ(table, f.tableName());
  EXPECT_EQ(101, f.recordNumber());
}

TEST_F(SyncServerTest, StopClosesSessionsAndHandshakesAndThePortBindsAgain) {
  StartServer();
  auto session = LoggedIn("gw1", "pw1", 1);
  // A message makes the session's gateway online, which shows that its worker took it up
  // (a session still queued at the stop is closed without the record looked for below).
  auto skip = Message(kCmdConfigNoHandler, 8, std::vector<unsigned char>(8, 0));
  ASSERT_TRUE(session->Send(skip.data(), skip.size()));
  ASSERT_TRUE(WaitUntil([] {
    AccountRecord r;
    return g_AccountRegistry.EntryCount() == 1 && g_AccountRegistry.GetEntry(0, &r) == 0 && r.online();
  }));
  auto handshake = Connect();
  ASSERT_EQ(0, handshake->Handshake(kClientVersion3));
  const int port = server_->BoundSyncPort();
  StopServer();
  EXPECT_TRUE(session->WaitClosed(10000));
  EXPECT_TRUE(handshake->WaitClosed(10000));
  EXPECT_TRUE(WaitLog(FormatMessageText(kMsgDisconnect, kCloseWorkerStopping), "gw1"));
  // A new listener on the same port while the old connections linger in TIME_WAIT.
  CSocket again(TcpListen(port, 32));
  EXPECT_TRUE(again.Valid());
}

}  // namespace
}  // namespace qxtest
