// Hostile input against the real service over TCP: random bytes, broken handshakes, length
// words from 0 to 0xFFFFFFFF on every session command, a flood of idle connections, table
// names and record texts built to break SQL, attachment names built to leave the attachment
// root. Each test proves that nothing is stored that should not be, that nothing is written
// outside the attachment root, that the service never stops or restarts, and that a valid
// gateway is served afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/Coding.h"
#include "foundation/Messages.h"
#include "ingest/RecordLayouts.h"
#include "ingest/TableNames.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Socket.h"
#include "foundation/Wire.h"
#include "tests/system/SystemFixture.h"
#include "tools/qxgate/ConfigRecords.h"
#include "tools/qxgate/GateClient.h"

namespace qxsys {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint32_t kCloseLimitMs = 10000;  // a refused or ended connection is closed by then
constexpr uint32_t kQuietMs = 300;         // no answer within this: the server waits
constexpr uint32_t kLoginLimitMs = 10000;
constexpr uint32_t kGatewayLimitMs = 60000;

Bytes Noise(uint32_t seed, size_t n) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (unsigned char& c : b) c = static_cast<unsigned char>(gen());
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Bytes Version(uint32_t version, uint32_t result) {
  Bytes m(qx::kHandshakeBytes);
  qxgate::BuildVersionMessage(version, result, m.data());
  return m;
}

Bytes LoginMessage(const std::string& account, const std::string& password, const unsigned char mac[6]) {
  Bytes m(qx::kHandshakeBytes);
  qxgate::BuildLoginMessage(account, password, mac, m.data());
  return m;
}

// A login message whose name and password fields are the 20 bytes given, no zero added.
Bytes RawLogin(const std::string& name20, const std::string& password20, const unsigned char mac[6]) {
  Bytes m = LoginMessage("", "", mac);
  std::memcpy(m.data() + qx::kLoginNameOffset, name20.data(), std::min<size_t>(name20.size(), 20));
  std::memcpy(m.data() + qx::kLoginPasswordOffset, password20.data(), std::min<size_t>(password20.size(), 20));
  return m;
}

void SetWord(Bytes& m, size_t at, uint32_t value) { qx::EncodeFixed32(m.data() + at, value); }

// The bytes that arrive until the server closes the connection (true) or `limitMs` passes.
bool ReadUntilClosed(int fd, uint32_t limitMs, Bytes* got = nullptr) {
  const uint64_t deadline = qx::MonotonicMs() + limitMs;
  unsigned char buffer[4096];
  for (;;) {
    const uint64_t now = qx::MonotonicMs();
    if (now >= deadline) return false;
    const int rc = qx::WaitReadable(fd, static_cast<uint32_t>(deadline - now));
    if (rc < 0) return true;
    if (rc == 0) return false;
    const ssize_t n = qx::Receive(fd, buffer, sizeof buffer);
    if (n <= 0) return true;
    if (got != nullptr) got->insert(got->end(), buffer, buffer + n);
  }
}

// Ends the sending side as a gateway does and waits for the server to close. The send of a
// refused message may have failed already; that does not matter here.
bool EndAndWaitClosed(qxgate::CGateClient& client, uint32_t limitMs = kCloseLimitMs) {
  if (!client.Connected()) return true;
  qx::ShutdownWrite(client.Fd());
  const bool closed = ReadUntilClosed(client.Fd(), limitMs);
  client.Close();
  return closed;
}

// Every database and table of the server (system schemas aside) with its row count; a
// database is listed on its own with -1.
using Snapshot = std::map<std::string, long long>;

std::string Describe(const Snapshot& s) {
  std::string out;
  for (const auto& [name, rows] : s) out += "  " + name + " " + std::to_string(rows) + "\n";
  return out;
}

class HostileInputTest : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    if (HasFatalFailure()) return;
    servicePid_ = home_->ServicePid();
    ASSERT_GT(servicePid_, 0);
    // The service's first maintenance passes rebuild the size register of the account
    // database; the snapshots here compare what gateway input changed, so they start after.
    ASSERT_TRUE(qxtest::WaitUntil(
        [this] {
          return home_->LogHas(qx::LoadMessage(qx::kMsgTableSizeFinished)) &&
                 home_->LogHas(qx::LoadMessage(qx::kMsgAttachSizeFinished));
        },
        60000))
        << home_->Diagnostics();
    cipher_ = qxgate::TransportCipher();
  }

  std::string AttachRoot() const { return home_->root() + "attach/"; }
  std::string AccountFolder() const { return AttachRoot() + kDatabase + "/"; }

  static void Mac(unsigned char first, unsigned char last, unsigned char mac[6]) {
    const unsigned char m[6] = {first, 0x00, 0x5e, 0x00, 0x00, last};
    std::memcpy(mac, m, 6);
  }

  std::unique_ptr<qxgate::CGateClient> Connect() const {
    auto c = std::make_unique<qxgate::CGateClient>();
    if (!c->Connect("127.0.0.1", home_->syncPort(), 5000)) return nullptr;
    qx::SetSocketTimeouts(c->Fd(), 30000);  // a server that stops reading must not hang the test
    return c;
  }

  // A session of the account for the gateway `mac`; null when no login was accepted in time
  // (the gateway's previous session may still be closing).
  std::unique_ptr<qxgate::CGateClient> LoggedIn(const unsigned char mac[6]) const {
    const uint64_t deadline = qx::MonotonicMs() + kLoginLimitMs;
    do {
      auto c = Connect();
      if (c && c->HandshakeAndLogin(kAccount, kPassword, mac, qx::kClientVersion3)) return c;
      qx::SleepMs(50);
    } while (qx::MonotonicMs() < deadline);
    return nullptr;
  }

  // Logs in as `mac`, sends `bytes` and ends the session; true when the server closed it.
  // With `serverEnds` the server must close it by itself, before the gateway's end.
  bool SessionWith(const unsigned char mac[6], const Bytes& bytes, bool serverEnds = false) const {
    auto c = LoggedIn(mac);
    if (!c) {
      ADD_FAILURE() << "no login\n" << home_->Diagnostics();
      return false;
    }
    if (!bytes.empty()) c->Send(bytes.data(), bytes.size());
    if (serverEnds) return ReadUntilClosed(c->Fd(), kCloseLimitMs);
    return EndAndWaitClosed(*c);
  }

  // Whether the registry, asked over the control port, has the account's entry of the gateway
  // `mac` online.
  bool Online(const unsigned char mac[6]) const {
    qx::CSocket udp(qx::UdpOpen());
    unsigned char request[qx::kControlHeaderBytes] = {};
    qx::EncodeFixed32(request + qx::kControlMagicOffset, qx::kControlMagic);
    qx::EncodeFixed32(request + qx::kControlCommandOffset, qx::kControlListSessions);
    qx::EncodeFixed32(request + qx::kControlLengthOffset, qx::kControlHeaderBytes);
    if (qx::SendDatagram(udp.Fd(), request, sizeof request, "127.0.0.1", home_->controlPort()) < 0) return false;
    bool online = false;
    unsigned char reply[qx::kControlMaxBytes];
    while (qx::WaitReadable(udp.Fd(), 2000) > 0) {
      qx::DatagramPeer from;
      const ssize_t n = qx::ReceiveDatagram(udp.Fd(), reply, sizeof reply, &from);
      if (n != static_cast<ssize_t>(qx::kControlEntryReplyBytes)) break;  // the end of the list
      qx::AccountRecord entry;
      std::memcpy(entry.bytes, reply + qx::kControlHeaderBytes, qx::kAccountRecordBytes);
      if (entry.name() == kAccount && std::memcmp(entry.mac(), mac, 6) == 0) online = entry.online();
    }
    return online;
  }

  Snapshot TakeSnapshot() const {
    Snapshot s;
    qx::CDbConnection db;
    if (!ConnectTo(db, "")) {
      ADD_FAILURE() << "cannot connect: " << db.LastErrorText();
      return s;
    }
    const std::string system = "('mysql','information_schema','performance_schema','sys')";
    qx::DbRows rows;
    EXPECT_TRUE(
        db.Query("select schema_name as s from information_schema.schemata where schema_name not in " + system, rows));
    for (const qx::DbRow& r : rows) s[r.at("s")] = -1;
    rows.clear();
    EXPECT_TRUE(
        db.Query("select table_schema as s, table_name as t from information_schema.tables "
                 "where table_schema not in " +
                     system,
                 rows));
    for (const qx::DbRow& r : rows) {
      qx::DbRows count;
      const std::string name = r.at("s") + "." + r.at("t");
      EXPECT_TRUE(db.Query("select count(*) as n from `" + r.at("s") + "`.`" + r.at("t") + "`", count) &&
                  !count.empty())
          << name;
      s[name] = count.empty() ? -2 : std::atoll(count[0].at("n").c_str());
    }
    return s;
  }

  void ExpectSnapshot(const Snapshot& want) const {
    const Snapshot now = TakeSnapshot();
    EXPECT_EQ(now, want) << "before:\n" << Describe(want) << "now:\n" << Describe(now);
  }

  // The service that was started for the test still runs: it neither crashed (its watchdog
  // would have started another) nor stopped, and no sanitizer reported anything. No statement
  // failed: hostile bytes never reached the server as a broken statement.
  void ExpectServiceAlive() const {
    EXPECT_EQ(home_->ServicePid(), servicePid_) << "the service stopped or was started again\n" << home_->Diagnostics();
    std::string console;
    qx::ReadWholeFile(home_->prog("console.txt"), &console);
    EXPECT_EQ(console.find("Sanitizer"), std::string::npos) << console;
    EXPECT_EQ(console.find("runtime error"), std::string::npos) << console;
    std::string failed;
    EXPECT_FALSE(qx::ReadWholeFile(home_->prog("errorsql.txt"), &failed)) << "a statement failed: " << failed;
  }

  Bytes Batch(const std::string& table, uint32_t first, uint32_t count, const std::string& records) const {
    return qxgate::BuildLogBatch(table, first, count, reinterpret_cast<const unsigned char*>(records.data()),
                                 records.size(), false, cipher_);
  }

  Bytes AttachData(const std::string& piece) const {
    return qxgate::BuildAttachData(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), false, cipher_);
  }

  // A first message of `records` generated records of the layout's table.
  Bytes ConfigMessage(const qxgate::ConfigLayout& layout, uint32_t records) const {
    Bytes bytes;
    for (uint32_t i = 0; i < records; ++i) {
      const Bytes r = qxgate::EncodeConfigRecord(layout, qxgate::GenerateConfigValues(layout, i, 7));
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    return qxgate::BuildConfigMessage(layout.command, 1, bytes.data(), bytes.size(), cipher_);
  }

  pid_t servicePid_ = 0;
  qx::CSessionCipher cipher_;
};

// ---- random bytes ----

TEST_F(HostileInputTest, RandomBytesBeforeAndAfterLoginStoreNothing) {
  const Snapshot before = TakeSnapshot();
  unsigned char mac[6];
  Mac(0x0a, 1, mac);
  const uint32_t rounds = Scaled(40, 400);
  // Command words the random messages after the login begin with: every handled one, so that
  // the noise reaches the handlers, and some that no handler takes.
  std::vector<uint32_t> commands = {qx::kCmdRegistryLookup, qx::kCmdLogBatch, qx::kCmdAttachStart, qx::kCmdAttachData};
  for (uint32_t c = qx::kCmdUserName; c <= qx::kCmdChannelName; ++c) commands.push_back(c);
  for (uint32_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mt19937 gen(round);
    {
      // On a fresh connection, in place of the version message.
      auto c = Connect();
      ASSERT_TRUE(c);
      const Bytes noise = Noise(1000 + round, 1 + gen() % 400);
      c->Send(noise.data(), noise.size());
      Bytes got;
      EXPECT_TRUE(ReadUntilClosed(c->Fd(), kQuietMs, &got) || EndAndWaitClosed(*c));
      EXPECT_TRUE(got.empty()) << "an answer to noise";
    }
    {
      // A login message of noise after a valid version exchange: refused, the slot stays.
      auto c = Connect();
      ASSERT_TRUE(c);
      ASSERT_EQ(c->Handshake(qx::kClientVersion3), 0);
      Bytes noise = Noise(2000 + round, qx::kHandshakeBytes);
      SetWord(noise, 0, qx::kCmdLogin);
      c->Send(noise.data(), noise.size());
      unsigned char reply[qx::kReplyBytes];
      ASSERT_TRUE(c->Receive(reply, sizeof reply));
      EXPECT_EQ(qx::DecodeFixed32(reply), qx::kCmdLoginRefused);
      EXPECT_TRUE(EndAndWaitClosed(*c));
    }
    // After a login: plain noise, and noise framed by a command word and a length that covers it.
    EXPECT_TRUE(SessionWith(mac, Noise(3000 + round, 1 + gen() % 3000)));
    Bytes framed = Noise(4000 + round, 12 + gen() % 3000);
    SetWord(framed, 0, commands[round % commands.size()]);
    SetWord(framed, 4, static_cast<uint32_t>(framed.size()));
    EXPECT_TRUE(SessionWith(mac, framed)) << std::hex << commands[round % commands.size()];
    // Noise that reaches the decompressor: flagged compressed, its packed length covering it,
    // in a batch of a day table or in a data message after a valid start. A stream that cannot
    // be decompressed is refused at once; one that can holds too few records for its batch.
    Bytes packed = Noise(5000 + round, 48 + gen() % 3000);
    const bool data = round % 2 == 1;
    SetWord(packed, 0, data ? qx::kCmdAttachData : qx::kCmdLogBatch);
    SetWord(packed, 4, static_cast<uint32_t>(packed.size()));
    SetWord(packed, 8, 1);
    SetWord(packed, 12, static_cast<uint32_t>(packed.size()));
    if (data) {
      packed = Concat(qxgate::BuildAttachStart(1000, 0, round, "M20240209", "noise.eml"), packed);
    } else {
      std::memset(packed.data() + qx::kLogBatchTableOffset, 0, qx::kTableNameFieldBytes);
      std::memcpy(packed.data() + qx::kLogBatchTableOffset, "F20240209", 9);
      SetWord(packed, qx::kLogBatchCountOffset, 0xFFFFFFFF);  // whatever comes out, it holds too few records
    }
    EXPECT_TRUE(SessionWith(mac, packed, true)) << (data ? "data message" : "log batch") << " not refused";
  }
  ExpectServiceAlive();
  ExpectSnapshot(before);
  FinishAndCheck({});
}

// ---- handshakes ----

TEST_F(HostileInputTest, BrokenHandshakesAreRefusedAndTheNextGatewayLogsIn) {
  const Snapshot before = TakeSnapshot();
  unsigned char mac[6];
  Mac(0x0a, 2, mac);
  const Bytes v3 = Version(qx::kClientVersion3, 0);
  const Bytes login = LoginMessage(kAccount, kPassword, mac);

  // What the test does on the connection, in order, and what it expects of the server.
  enum class Do {
    kSend,           // send `bytes`
    kSendBytewise,   // send `bytes` one byte at a time
    kVersionAnswer,  // a 64-byte version answer with result `value` and the banner arrives
    kLoginReply,     // a 1,446-byte login reply with command `value` arrives
    kNothing,        // nothing arrives for a while: the server waits for more
    kClosed,         // the server closes without sending anything more
    kHangUp,         // the test closes the connection
    kHoldSession,    // another connection of the same gateway logs in and stays open
  };
  struct Step {
    Do what;
    Bytes bytes;
    uint32_t value = 0;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
  Bytes logBatchWord(qx::kHandshakeBytes, 0);
  SetWord(logBatchWord, 0, qx::kCmdLogBatch);
  const std::string noZeroName = "sysacctsysacctsysacc";  // 20 bytes, no zero
  const std::string noZeroPassword = "syspwsyspwsyspwsyspw";
  const Case cases[] = {
      {"a few bytes, then the gateway hangs up", {{Do::kSend, cut(v3, 10)}, {Do::kNothing, {}}, {Do::kHangUp, {}}}},
      {"63 bytes: the server waits for the 64th", {{Do::kSend, cut(v3, 63)}, {Do::kNothing, {}}, {Do::kHangUp, {}}}},
      {"a login before the version exchange", {{Do::kSend, login}, {Do::kClosed, {}}}},
      {"64 zero bytes as the first message", {{Do::kSend, FromText(std::string(64, '\0'))}, {Do::kClosed, {}}}},
      {"a log batch command as the first message", {{Do::kSend, logBatchWord}, {Do::kClosed, {}}}},
      {"version 0x2000",
       {{Do::kSend, Version(0x2000, 0)},
        {Do::kVersionAnswer, {}, 1},
        {Do::kSend, Version(0x2000, 1)},
        {Do::kClosed, {}}}},
      {"version 0 whose confirmation claims it was accepted",
       {{Do::kSend, Version(0, 0)}, {Do::kVersionAnswer, {}, 1}, {Do::kSend, Version(0, 0)}, {Do::kClosed, {}}}},
      {"version 0xFFFFFFFF, then a login in place of the confirmation",
       {{Do::kSend, Version(0xFFFFFFFF, 0)}, {Do::kVersionAnswer, {}, 1}, {Do::kSend, login}, {Do::kClosed, {}}}},
      {"a login in place of the confirmation",
       {{Do::kSend, v3}, {Do::kVersionAnswer, {}, 0}, {Do::kSend, login}, {Do::kClosed, {}}}},
      {"a confirmation of another command",
       {{Do::kSend, v3},
        {Do::kVersionAnswer, {}, 0},
        {Do::kSend, FromText(std::string(64, '\x7f'))},
        {Do::kClosed, {}}}},
      {"a confirmation that says refused",
       {{Do::kSend, v3}, {Do::kVersionAnswer, {}, 0}, {Do::kSend, Version(qx::kClientVersion3, 1)}, {Do::kClosed, {}}}},
      {"a second version message in place of the login",
       {{Do::kSend, v3}, {Do::kVersionAnswer, {}, 0}, {Do::kSend, v3}, {Do::kSend, v3}, {Do::kClosed, {}}}},
      {"an unknown account, then the right one on the same connection",
       {{Do::kSend, v3},
        {Do::kVersionAnswer, {}, 0},
        {Do::kSend, v3},
        {Do::kSend, LoginMessage("nosuchaccount", kPassword, mac)},
        {Do::kLoginReply, {}, qx::kCmdLoginRefused},
        {Do::kSend, login},
        {Do::kLoginReply, {}, qx::kCmdLoginAccepted},
        {Do::kHangUp, {}}}},
      {"a wrong password",
       {{Do::kSend, v3},
        {Do::kVersionAnswer, {}, 0},
        {Do::kSend, v3},
        {Do::kSend, LoginMessage(kAccount, "wrong", mac)},
        {Do::kLoginReply, {}, qx::kCmdLoginRefused},
        {Do::kNothing, {}},
        {Do::kHangUp, {}}}},
      {"an empty name and password",
       {{Do::kSend, v3},
        {Do::kVersionAnswer, {}, 0},
        {Do::kSend, v3},
        {Do::kSend, LoginMessage("", "", mac)},
        {Do::kLoginReply, {}, qx::kCmdLoginRefused},
        {Do::kHangUp, {}}}},
      {"a name without a terminating zero",
       {{Do::kSend, v3},
        {Do::kVersionAnswer, {}, 0},
        {Do::kSend, v3},
        {Do::kSend, RawLogin(noZeroName, kPassword, mac)},
        {Do::kLoginReply, {}, qx::kCmdLoginRefused},
        {Do::kHangUp, {}}}},
      {"the account name followed by bytes instead of its zero",
       {{Do::kSend, v3},
        {Do::kVersionAnswer, {}, 0},
        {Do::kSend, v3},
        {Do::kSend, RawLogin(std::string(kAccount) + std::string(13, 'x'), std::string(kPassword) + '\0', mac)},
        {Do::kLoginReply, {}, qx::kCmdLoginRefused},
        {Do::kHangUp, {}}}},
      {"a password without a terminating zero",
       {{Do::kSend, v3},
        {Do::kVersionAnswer, {}, 0},
        {Do::kSend, v3},
        {Do::kSend, RawLogin(std::string(kAccount) + '\0', noZeroPassword, mac)},
        {Do::kLoginReply, {}, qx::kCmdLoginRefused},
        {Do::kHangUp, {}}}},
      {"name and password of 0xFF bytes",
       {{Do::kSend, v3},
        {Do::kVersionAnswer, {}, 0},
        {Do::kSend, v3},
        {Do::kSend, RawLogin(std::string(20, '\xff'), std::string(20, '\xff'), mac)},
        {Do::kLoginReply, {}, qx::kCmdLoginRefused},
        {Do::kHangUp, {}}}},
      {"the gateway hangs up after the version answer",
       {{Do::kSend, v3}, {Do::kVersionAnswer, {}, 0}, {Do::kHangUp, {}}}},
      {"the gateway hangs up after the confirmation",
       {{Do::kSend, v3}, {Do::kVersionAnswer, {}, 0}, {Do::kSend, v3}, {Do::kNothing, {}}, {Do::kHangUp, {}}}},
      {"the gateway hangs up inside the login message",
       {{Do::kSend, v3}, {Do::kVersionAnswer, {}, 0}, {Do::kSend, v3}, {Do::kSend, cut(login, 30)}, {Do::kHangUp, {}}}},
      {"the gateway hangs up right after the login reply",
       {{Do::kSend, v3},
        {Do::kVersionAnswer, {}, 0},
        {Do::kSend, v3},
        {Do::kSend, login},
        {Do::kLoginReply, {}, qx::kCmdLoginAccepted},
        {Do::kHangUp, {}}}},
      {"all three messages one byte at a time",
       {{Do::kSendBytewise, v3},
        {Do::kVersionAnswer, {}, 0},
        {Do::kSendBytewise, Concat(v3, login)},
        {Do::kLoginReply, {}, qx::kCmdLoginAccepted},
        {Do::kHangUp, {}}}},
      {"all three messages in one send",
       {{Do::kSend, Concat(Concat(v3, v3), login)},
        {Do::kVersionAnswer, {}, 0},
        {Do::kLoginReply, {}, qx::kCmdLoginAccepted},
        {Do::kHangUp, {}}}},
      {"a second login of a gateway whose session is still open",
       {{Do::kHoldSession, {}},
        {Do::kSend, v3},
        {Do::kVersionAnswer, {}, 0},
        {Do::kSend, v3},
        {Do::kSend, login},
        {Do::kClosed, {}}}},
  };
  // The login messages of a case carry the case's own MAC.
  auto withMac = [&mac](Bytes b) {
    for (size_t at = 0; at + qx::kHandshakeBytes <= b.size(); at += qx::kHandshakeBytes)
      if (qx::DecodeFixed32(b.data() + at) == qx::kCmdLogin) std::memcpy(b.data() + at + qx::kLoginMacOffset, mac, 6);
    return b;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A gateway of its own for each case: a session that a case leaves by hanging up may
    // still be closing when the next case logs in.
    Mac(0x0a, static_cast<unsigned char>(0x40 + (&k - cases)), mac);
    auto c = Connect();
    ASSERT_TRUE(c);
    std::unique_ptr<qxgate::CGateClient> held;
    for (const Step& s : k.steps) {
      switch (s.what) {
        case Do::kSend: {
          const Bytes b = withMac(s.bytes);
          EXPECT_TRUE(c->Send(b.data(), b.size()));
          break;
        }
        case Do::kSendBytewise:
          for (unsigned char b : withMac(s.bytes)) {
            EXPECT_TRUE(c->Send(&b, 1));
            qx::SleepMs(1);
          }
          break;
        case Do::kVersionAnswer: {
          unsigned char answer[qx::kHandshakeBytes];
          ASSERT_TRUE(c->Receive(answer, sizeof answer));
          EXPECT_EQ(qx::DecodeFixed32(answer + qx::kVerCommandOffset), qx::kCmdVersion);
          EXPECT_EQ(qx::DecodeFixed32(answer + qx::kVerResultOffset), s.value);
          EXPECT_EQ(qx::FixedText(answer + qx::kVerBannerOffset, qx::kVerBannerBytes), qx::kServerBanner);
          break;
        }
        case Do::kLoginReply: {
          unsigned char reply[qx::kReplyBytes];
          ASSERT_TRUE(c->Receive(reply, sizeof reply));
          EXPECT_EQ(qx::DecodeFixed32(reply), s.value);
          if (s.value == qx::kCmdLoginRefused) {
            EXPECT_EQ(Bytes(reply + 4, reply + sizeof reply), Bytes(sizeof reply - 4, 0)) << "a refusal tells nothing";
          }
          break;
        }
        case Do::kNothing: {
          Bytes got;
          EXPECT_FALSE(ReadUntilClosed(c->Fd(), kQuietMs, &got)) << "closed, but the server should wait";
          EXPECT_TRUE(got.empty());
          break;
        }
        case Do::kClosed: {
          Bytes got;
          EXPECT_TRUE(ReadUntilClosed(c->Fd(), kCloseLimitMs, &got));
          EXPECT_TRUE(got.empty()) << got.size() << " bytes before the close";
          break;
        }
        case Do::kHangUp:
          c->Close();
          break;
        case Do::kHoldSession: {
          // The gateway counts as online from its first message on.
          held = LoggedIn(mac);
          ASSERT_TRUE(held);
          // A message without handler, long enough for the dispatcher to look at it (12 bytes).
          Bytes skip(12, 0);
          SetWord(skip, 0, qx::kCmdRegistryLookup);
          SetWord(skip, 4, static_cast<uint32_t>(skip.size()));
          EXPECT_TRUE(held->Send(skip.data(), skip.size()));
          EXPECT_TRUE(qxtest::WaitUntil([&] { return Online(mac); }, 10000));
          break;
        }
      }
    }
    if (held) {
      EXPECT_TRUE(EndAndWaitClosed(*held));
    }
    c->Close();
  }
  // The slots of the cases are free again and a gateway with the same MAC logs in.
  auto again = LoggedIn(mac);
  ASSERT_TRUE(again);
  EXPECT_TRUE(EndAndWaitClosed(*again));
  ExpectServiceAlive();
  ExpectSnapshot(before);
  FinishAndCheck({});
}

// ---- length words ----

TEST_F(HostileInputTest, LengthWordsFromZeroToAllOnesOnEverySessionCommandStoreNothing) {
  unsigned char mac[6];
  Mac(0x0a, 3, mac);
  const std::string pieceText = std::string(100, 'p');
  const std::string attachTable = "M20240203";

  // A real message of each command (or noise after its command word) whose length word is
  // then replaced; for a data message a valid start goes first.
  enum class Kind {
    kHandled,      // a handler reads the message
    kSkipped,      // consumed by its length, no handler
    kUnknown,      // no such command: refused whatever its length
    kAttachStart,  // no length word: the second word is the file size; a valid data message follows
    kAttachData,   // handled, after a valid start message
  };
  struct Command {
    uint32_t command;
    uint32_t headerBytes;  // what "header only" means for it
    Bytes message;
    Kind kind = Kind::kHandled;
  };
  std::vector<Command> commands;
  {
    GatewayPlan p;
    p.table = "F20240203";
    p.devId = 3;
    const std::string records = PlanRecords(p, 1, 2);
    commands.push_back({qx::kCmdLogBatch, qx::kLogBatchHeaderBytes, Batch(p.table, 1, 2, records)});
  }
  commands.push_back({qx::kCmdAttachStart, qx::kAttachStartBytes, {}, Kind::kAttachStart});
  commands.push_back({qx::kCmdAttachData, qx::kAttachDataHeaderBytes, AttachData(pieceText), Kind::kAttachData});
  auto noise = [](uint32_t c) { return Concat({0, 0, 0, 0, 0, 0, 0, 0}, Noise(c, 56)); };
  for (uint32_t c = qx::kCmdUserName; c <= qx::kCmdChannelName; ++c) {
    const qxgate::ConfigLayout* layout = nullptr;
    for (const qxgate::ConfigLayout& l : qxgate::ConfigLayouts())
      if (l.command == c) layout = &l;
    if (layout != nullptr)
      commands.push_back({c, qx::kConfigHeaderBytes, ConfigMessage(*layout, 6)});
    else if (c == qx::kCmdConfigNoHandler)
      commands.push_back({c, qx::kSessionHeaderBytes, noise(c), Kind::kSkipped});
    else
      commands.push_back({c, qx::kSessionHeaderBytes, noise(c), Kind::kUnknown});
  }
  commands.push_back({qx::kCmdRegistryLookup, qx::kSessionHeaderBytes, noise(qx::kCmdRegistryLookup), Kind::kSkipped});
  for (uint32_t c : {0u, qx::kCmdVersion, qx::kCmdLogin, qx::kCmdLoginAccepted, 0x4043u, 0x01004040u, 0xFFFFFFFFu})
    commands.push_back({c, qx::kSessionHeaderBytes, noise(c), Kind::kUnknown});
  for (Command& c : commands)
    if (!c.message.empty()) {
      SetWord(c.message, 0, c.command);
      ASSERT_GT(c.message.size(), 48u) << "no length of the table may make the message whole";
    }

  const Snapshot before = TakeSnapshot();
  for (const Command& c : commands) {
    const uint32_t lengths[] = {0, 1, 7, 8, 11, 12, 47, 48, c.headerBytes, qx::kMaxSessionMessageBytes,
                                qx::kMaxSessionMessageBytes + 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (uint32_t length : lengths) {
      char what[64];
      std::snprintf(what, sizeof what, "command 0x%x, length word 0x%x", c.command, length);
      SCOPED_TRACE(what);
      // A length that cannot be right ends the session at once, without waiting for more
      // bytes: below the header, past the receive buffer, or (for a handled command) short of
      // the records the message announces. A start message is never refused for its size, but
      // one that announces 0 bytes completes its empty file at once, so the piece after it is
      // data without a start.
      const bool impossible = length < c.headerBytes || length > qx::kMaxSessionMessageBytes;
      const bool serverEnds =
          c.kind == Kind::kUnknown ||
          ((c.kind == Kind::kHandled || c.kind == Kind::kAttachData) && length < c.message.size()) ||
          (c.kind != Kind::kAttachStart && impossible) || (c.kind == Kind::kAttachStart && length == 0);
      Bytes bytes;
      if (c.kind == Kind::kAttachStart) {
        bytes = qxgate::BuildAttachStart(length, 0, 1, attachTable, "size_" + std::to_string(length) + ".eml");
        bytes = Concat(bytes, AttachData(pieceText));
      } else {
        bytes = c.message;
        SetWord(bytes, qx::kSessionLengthOffset, length);
        // Just past the receive buffer the message is sent whole: it can never complete.
        if (length == qx::kMaxSessionMessageBytes + 1) bytes = Concat(bytes, Noise(length, length - bytes.size()));
        if (c.kind == Kind::kAttachData)
          bytes = Concat(qxgate::BuildAttachStart(static_cast<uint32_t>(pieceText.size()), 0, 1, attachTable,
                                                  "len_" + std::to_string(length) + ".eml"),
                         bytes);
      }
      EXPECT_TRUE(SessionWith(mac, bytes, serverEnds)) << "the session was not ended";
    }
  }
  ExpectServiceAlive();
  ExpectSnapshot(before);
  // An announced size is no length: every start opened its file and the piece after it was
  // written whole, but for the empty file, complete at its start. A data message that was
  // refused wrote nothing into the file of its start.
  const std::string folder = AccountFolder() + "mailproxy/20240203/";
  for (uint32_t length : {0u, 1u, 47u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    std::string content;
    EXPECT_TRUE(qx::ReadWholeFile(folder + "n_size_" + std::to_string(length) + ".eml", &content)) << length;
    EXPECT_EQ(content, length == 0 ? std::string() : pieceText) << length;
  }
  for (uint32_t length : {0u, 8u, 16u, 48u, qx::kMaxSessionMessageBytes + 1, 0xFFFFFFFFu})
    EXPECT_EQ(qx::FileSize(folder + "n_len_" + std::to_string(length) + ".eml"), 0) << length;
  FinishAndCheck({});
}

// ---- a flood of idle connections ----

TEST_F(HostileInputTest, IdleConnectionsHoldingEverySlotGiveWayToAValidGateway) {
  const int idle = qx::kHandshakeSlotCount + static_cast<int>(Scaled(20, 200));
  std::vector<std::unique_ptr<qxgate::CGateClient>> flood;
  for (int i = 0; i < idle; ++i) {
    auto c = Connect();
    ASSERT_TRUE(c) << "connection " << i;
    // Some hold half a version message, the others nothing at all.
    if (i % 3 == 1) {
      const Bytes half = Version(qx::kClientVersion3, 0);
      c->Send(half.data(), 32);
    }
    flood.push_back(std::move(c));
  }
  auto isClosed = [](qxgate::CGateClient& c) {
    if (qx::WaitReadable(c.Fd(), 0) <= 0) return false;
    unsigned char b;
    return qx::Receive(c.Fd(), &b, 1) <= 0;
  };
  std::vector<bool> closed(flood.size(), false);
  auto closedCount = [&] {
    int n = 0;
    for (size_t i = 0; i < flood.size(); ++i) {
      if (!closed[i]) closed[i] = isClosed(*flood[i]);
      n += closed[i] ? 1 : 0;
    }
    return n;
  };
  // Each connection past the 60th took slot 0 from the one before it. Handshake slots have no
  // time limit of their own, so nothing but that rule closes them: the wait is for that event
  // and may be long on a loaded machine (the first turn alone waits for the slots to stall).
  EXPECT_TRUE(qxtest::WaitUntil([&] { return closedCount() == idle - qx::kHandshakeSlotCount; }, 60000))
      << closedCount() << " closed";

  std::vector<GatewayPlan> plans = Plans(1, "F20240131", 300);
  CSimGateway gateway(plans[0], home_->syncPort());
  const uint64_t start = qx::MonotonicMs();
  EXPECT_TRUE(gateway.Run(kGatewayLimitMs)) << gateway.lastError() << "\n" << home_->Diagnostics();
  const uint64_t elapsed = qx::MonotonicMs() - start;
  // Only slot 0 could have let the gateway in (checked below): an idle connection never gives
  // way by itself. The bound is for the turn, a 2-second stall, with room for a loaded machine
  // that makes the session itself slow.
  EXPECT_LT(elapsed, 40000u) << "the gateway waited for a handshake slot (" << idle << " idle connections)";

  // The gateway took slot 0 in its turn; the connections in slots 1 to 59 are still held.
  EXPECT_EQ(closedCount(), idle - qx::kHandshakeSlotCount + 1);
  for (int i = 1; i < qx::kHandshakeSlotCount; ++i) EXPECT_FALSE(closed[static_cast<size_t>(i)]) << "connection " << i;
  flood.clear();
  ExpectServiceAlive();
  FinishAndCheck(plans);
}

// ---- table names ----

TEST_F(HostileInputTest, DayTableNamesBuiltToInjectSqlCreateNothingBeyondTheNamingRule) {
  unsigned char mac[6];
  Mac(0x0a, 4, mac);
  // Each name is the whole 24-byte field of the batch header: cut at 24 bytes, zero-padded
  // only when shorter, so the longer ones arrive without a terminating zero.
  const std::string names[] = {
      "F20240131`; drop database qx_sys; --",
      "F20240131'; drop table x",
      "F20240131; drop database qx_sys",
      "F`;drop database qx_sys;",
      "F2024013`",
      "F20240131\"",
      "F20240131`",
      "F20240131/../../x",
      "../F20240131",
      "F20240131/..",
      "F2024/0131",
      "F2024013.",
      "F20240131 ",
      " F20240131",
      "f20240131",
      "F202401310",
      "F202401310000000000000000",
      "X20240131",
      "oprlog`; drop database qx",
      "oprlog;",
      "Mem_20240131_000_F_1",
      "GroupName",
      "AttachInfo",
      "",
      "\xbf'; drop database qx_sys",
      "F20240131\xbf",
  };
  const Snapshot before = TakeSnapshot();
  GatewayPlan p;
  p.table = "F20240131";
  p.devId = 4;
  const std::string records = PlanRecords(p, 1, 2);
  for (const std::string& name : names) {
    // As the first batch of its table (the table would be made first) and as a later one
    // (the rows would go straight into it).
    for (uint32_t first : {1u, 101u}) {
      SCOPED_TRACE("table name " + Hex(name) + ", first sequence " + std::to_string(first));
      Bytes batch = Batch(p.table, first, 2, records);
      std::memset(batch.data() + qx::kLogBatchTableOffset, 0, qx::kTableNameFieldBytes);
      std::memcpy(batch.data() + qx::kLogBatchTableOffset, name.data(), std::min(name.size(), qx::kTableNameFieldBytes));
      EXPECT_TRUE(SessionWith(mac, batch, true)) << "the batch was not refused";
    }
  }
  ExpectServiceAlive();
  ExpectSnapshot(before);
  // No position was kept for any of those names: the next login reports none of them.
  {
    auto c = Connect();
    ASSERT_TRUE(c);
    qxgate::LoginReply reply;
    ASSERT_TRUE(c->HandshakeAndLogin(kAccount, kPassword, mac, qx::kClientVersion3, &reply));
    for (int i = 0; i < qx::kAcctSlotCount; ++i) {
      qx::PositionSlot slot;
      std::memcpy(slot.bytes, reply.bytes.data() + qx::kReplySlotsOffset + i * qx::kPositionSlotBytes,
                  qx::kPositionSlotBytes);
      const std::string table = slot.tableName();
      EXPECT_TRUE(table.empty() || qx::IsLogTableName(table)) << "slot " << i << ": " << Hex(table);
    }
    EXPECT_TRUE(EndAndWaitClosed(*c));
  }

  // A name that the rule takes, with everything after its zero ignored: its day table alone
  // is made, and the records land in it.
  std::vector<GatewayPlan> plans = Plans(1, "S20240202", 2);
  plans[0].devId = 5;
  const std::string stored = PlanRecords(plans[0], 1, 2);
  Bytes batch = Batch(plans[0].table, 1, 2, stored);
  const char tail[] = "; drop database qx_sys";
  std::memcpy(batch.data() + qx::kLogBatchTableOffset + 10, tail, qx::kTableNameFieldBytes - 10);
  EXPECT_TRUE(SessionWith(plans[0].mac, batch));
  Snapshot after = TakeSnapshot();
  EXPECT_EQ(after["qx_sys.s20240202"], 2);
  after.erase("qx_sys.s20240202");
  EXPECT_EQ(after, before) << "before:\n" << Describe(before) << "now:\n" << Describe(after);
  ExpectServiceAlive();
  FinishAndCheck(plans, false);
}

// ---- record texts ----

class HostileTextTest : public HostileInputTest {
 protected:
  static inline const std::string kAsSent = "\x01as sent";
  struct Text {
    const char* what;
    std::string bytes;
    std::string stored = kAsSent;  // what the database keeps, when it is not the bytes sent
  };

  // Sends one M record per text (the text as the variable status text and as the fixed mail
  // title) and checks that each is stored byte for byte: the status text whole, the title up
  // to its first zero byte. Ends with the end checks of the test.
  void ExpectStoredAsSent(const std::string& table, unsigned char macLast, const std::vector<Text>& texts) {
    std::vector<GatewayPlan> plans = Plans(1, table, static_cast<uint32_t>(texts.size()));
    SetMacLast(plans[0], macLast);
    plans[0].devId = macLast;
    std::string records;
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string generated = PlanRecords(plans[0], static_cast<uint32_t>(i + 1), 1);
      qx::LogRecord r;
      ASSERT_GT(qx::DecodeRecord('M', reinterpret_cast<const unsigned char*>(generated.data()), generated.size(), r),
                0);
      r.text = texts[i].bytes;
      r.mail_title = texts[i].bytes;
      ASSERT_GT(qx::EncodeRecord(r, records), 0);
    }
    const Bytes batch = Batch(table, 1, static_cast<uint32_t>(texts.size()), records);
    EXPECT_TRUE(SessionWith(plans[0].mac, batch));

    qx::CDbConnection db;
    ASSERT_TRUE(ConnectTo(db, kDatabase)) << db.LastErrorText();
    qx::DbRows rows;
    ASSERT_TRUE(db.Query("select record_id as id, hex(mail_title) as t, hex(status_depict) as d from " + table +
                             " where dev_id = " + std::to_string(plans[0].devId) + " order by record_id",
                         rows))
        << db.LastErrorText();
    ASSERT_EQ(rows.size(), texts.size()) << "rows stored\n" << home_->Diagnostics();
    for (size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(texts[i].what);
      const std::string& t = texts[i].stored == kAsSent ? texts[i].bytes : texts[i].stored;
      EXPECT_EQ(rows[i].at("d"), Hex(t)) << "status text";
      EXPECT_EQ(rows[i].at("t"), Hex(t.substr(0, t.find('\0')))) << "mail title";
    }
    ExpectServiceAlive();
    FinishAndCheck(plans, false);
  }
};

TEST_F(HostileTextTest, QuotesBackslashesAndNulBytesAreStoredByteForByte) {
  using namespace std::string_literals;
  ExpectStoredAsSent("M20240204", 0x21,
                     {
                         {"a quote", "it's"},
                         {"a quote at the end", "x'"},
                         {"doubled quotes", "''''"},
                         {"double quotes", "\"x\""},
                         {"a backslash", "C:\\dir\\"},
                         {"a backslash at the end", "x\\"},
                         {"a backslash before a quote", "\\'"},
                         {"a statement in quotes", "'); drop database qx_sys; -- "},
                         {"a statement in backticks", "`; drop table M20240204; #"},
                         {"a NUL byte inside", "a\0b'c"s},
                         {"a NUL byte first", "\0' or 1=1 -- "s},
                         {"NUL, backslash and quote", "\0\\\0'\0"s},
                         {"line ends, tab and control-Z", "a\r\nb\tc\x1a"},
                         {"GBK characters whose trail byte is a backslash", "\xd5\x5c\xbf\x5c\xc4\x5c'"},
                         {"a GBK character with a backslash trail before a quote", "\xbf\x5c'"},
                         {"GBK text", "\xd6\xd0\xce\xc4"},
                     });
}

// A byte that opens a double-byte GBK character, followed by a byte that cannot end one: the
// quote that follows must neither end the string nor be lost, and nothing else may be stored.
// The text columns are GBK, and the server keeps a byte that is no GBK character as '?' (with a
// warning, under the non-strict sql_mode of my.ini); every other byte is the gateway's.
TEST_F(HostileTextTest, IllFormedGbkSequencesKeepTheirQuotesInsideTheText) {
  ExpectStoredAsSent("M20240205", 0x22,
                     {
                         {"lead byte 0xBF before a quote", "\xbf'", "?'"},
                         {"lead byte 0xBF before a quote and a statement", "\xbf' or 1=1; drop database qx_sys; -- ",
                          "?' or 1=1; drop database qx_sys; -- "},
                         {"lead byte 0xBF before a quote and a backslash", "\xbf'\\", "?'\\"},
                         {"lead byte 0x81 before a quote", "\x81'", "?'"},
                         {"lead byte 0xFE before a quote", "\xfe'", "?'"},
                         {"a lead byte at the end", "abc\xbf", "abc?"},
                         {"0x80 and 0xFF", "\x80'\xff'", "?'?'"},
                     });
}

// ---- attachment names ----

TEST_F(HostileInputTest, AttachmentNamesNeverWriteOutsideTheRoot) {
  namespace fs = std::filesystem;
  const std::string outside = home_->root() + "outside/";
  ASSERT_TRUE(qx::MakeDirectories(outside));
  ASSERT_TRUE(qx::WriteWholeFile(outside + "target", "untouched"));
  // Links planted below the root, each pointing outside: a date folder, a first-part folder, a
  // file, and a file whose target does not exist yet.
  const std::string db = AccountFolder();
  ASSERT_TRUE(qx::MakeDirectories(db + "mailproxy"));
  ASSERT_TRUE(qx::MakeDirectories(db + "actrace/20240212"));
  ASSERT_TRUE(qx::MakeDirectories(db + "ips/20240213"));
  ASSERT_TRUE(qx::MakeDirectories(db + "mailproxy/20240214"));
  std::error_code ec;
  fs::create_directory_symlink(outside, db + "mailproxy/20240211", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directory_symlink(outside, db + "actrace/20240212/up", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_symlink(outside + "target", db + "ips/20240213/n_x.pcap", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_symlink(outside + "new.eml", db + "mailproxy/20240214/n_new.eml", ec);
  ASSERT_FALSE(ec) << ec.message();

  enum class Goes { kBelowRoot, kBadFile, kLostFile };
  struct Case {
    const char* table;
    std::string name;
    Goes goes;
    std::string file;  // kBelowRoot: the file below the account's folder
  };
  const std::string longName(128, 'q');  // fills the field, no zero
  const Case cases[] = {
      {"M20240210", "../qxh.eml", Goes::kBadFile, ""},
      {"M20240210", "a/../../qxh.eml", Goes::kBadFile, ""},
      {"M20240210", "a/../qxh.eml", Goes::kBadFile, ""},
      {"M20240210", "a/..", Goes::kBadFile, ""},
      {"M20240210", "..", Goes::kBadFile, ""},
      {"M20240210", "../../../../../../../../tmp/qxh.eml", Goes::kBadFile, ""},
      {"M20240210", "/tmp/qxh.eml", Goes::kBadFile, ""},
      {"M20240210", "\\qxh.eml", Goes::kBadFile, ""},
      {"M20240210", "C:\\qxh.eml", Goes::kBadFile, ""},
      {"M20240210", "c:qxh.eml", Goes::kBadFile, ""},
      {"M20240210", "a\\..\\..\\qxh.eml", Goes::kBadFile, ""},
      {"M20240210", "..\\qxh.eml", Goes::kBadFile, ""},
      {"M20240210/../..", "qxh.eml", Goes::kBadFile, ""},
      {"../../../../tmp", "qxh.eml", Goes::kBadFile, ""},
      {"M2024021", "qxh.eml", Goes::kBadFile, ""},
      {"M20240210\\..", "qxh.eml", Goes::kBadFile, ""},
      // Names that stay below the root: a backslash or a colon cuts the file name.
      {"M20240210", "a\\qxh.eml", Goes::kBelowRoot, "mailproxy/20240210/n_a"},
      {"M20240210", "sub/qxh:stream", Goes::kBelowRoot, "mailproxy/20240210/sub/n_qxh"},
      {"M20240210", "sub/b\\..\\..\\qxh", Goes::kBadFile, ""},
      {"M20240210", "sub/b\\qxh", Goes::kBelowRoot, "mailproxy/20240210/sub/n_b"},
      {"M20240210", "...", Goes::kBelowRoot, "mailproxy/20240210/n_..."},
      {"M20240210", "sub/.qxh", Goes::kBelowRoot, "mailproxy/20240210/sub/n_.qxh"},
      {"C20240210", "qxh.txt", Goes::kBelowRoot, "20240210/n_qxh.txt"},
      {"M20240210", longName, Goes::kBelowRoot, "mailproxy/20240210/n_" + longName},
      // A name with a second separator: its rest names a folder that does not exist.
      {"M20240210", "sub/deeper/qxh.eml", Goes::kLostFile, ""},
      // Links are not followed.
      {"M20240211", "qxh.eml", Goes::kLostFile, ""},
      {"U20240212", "up/qxh.html", Goes::kLostFile, ""},
      {"I20240213", "x.pcap", Goes::kLostFile, ""},
      {"M20240214", "new.eml", Goes::kLostFile, ""},
  };
  const Snapshot before = TakeSnapshot();
  unsigned char mac[6];
  Mac(0x0a, 6, mac);
  int number = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.table) + " " + k.name);
    const std::string content = "attachment " + std::to_string(++number) + " of " + k.name;
    const Bytes bytes = Concat(qxgate::BuildAttachStart(static_cast<uint32_t>(content.size()), 0,
                                                        static_cast<uint32_t>(number), k.table, k.name),
                               AttachData(content));
    EXPECT_TRUE(SessionWith(mac, bytes));
    std::string where;
    switch (k.goes) {
      case Goes::kBelowRoot:
        where = db + k.file;
        break;
      case Goes::kBadFile:
        where = home_->prog("temp/qxsync_bad.file");
        break;
      case Goes::kLostFile:
        where = home_->prog("temp/temp.eml");
        break;
    }
    std::string got;
    EXPECT_TRUE(qx::ReadWholeFile(where, &got)) << where;
    EXPECT_EQ(got, content) << where;
  }

  // Outside the root nothing changed, and nothing the gateway named lies anywhere in the
  // home but below the account's folder (and the fallback files of the program directory).
  std::vector<qx::DirEntry> entries;
  ASSERT_TRUE(qx::ListDirectory(outside, &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "target");
  std::string target;
  EXPECT_TRUE(qx::ReadWholeFile(outside + "target", &target));
  EXPECT_EQ(target, "untouched");
  for (auto it = fs::recursive_directory_iterator(home_->root(), fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (it->path().filename().string().find("qxh") == std::string::npos) continue;
    EXPECT_EQ(path.compare(0, db.size(), db), 0) << path << " lies outside " << db;
  }
  EXPECT_FALSE(qx::FileExists("/tmp/qxh.eml"));
  EXPECT_FALSE(qx::FileExists("/tmp/n_qxh.eml"));
  ExpectServiceAlive();
  ExpectSnapshot(before);
  FinishAndCheck({});
}

}  // namespace
}  // namespace qxsys
