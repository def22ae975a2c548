// Connections that break off in the middle of a message, and an attachment disk that fills up,
// against the real service: the gateway comes back, resumes from the positions of its next
// login, and what it sent ends up stored exactly once, with nothing half-applied meanwhile.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "foundation/Coding.h"
#include "platform/Clock.h"
#include "platform/DiskSpace.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "tests/system/SystemFixture.h"
#include "tools/qxgate/ConfigRecords.h"

namespace qxsys {
namespace {

using Bytes = std::vector<unsigned char>;
using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

constexpr uint32_t kStreamLimitMs = 120000;
constexpr uint32_t kFinishMs = 30000;
constexpr uint32_t kSocketMs = 30000;
constexpr int kLoginAttempts = 100;
constexpr uint32_t kLoginRetryMs = 100;
constexpr char kMailTable[] = "M20240131";

// Where a cut falls in a message of `size` bytes: how many of its bytes still go out.
using KeepFn = size_t (*)(size_t size);

// ---- log batches -----------------------------------------------------------------------

struct BatchCut {
  const char* what;
  KeepFn keep;
  bool whole;  // the message went out whole (the cut follows it), so it is stored
};
const BatchCut kBatchCuts[] = {
    {"inside the session header", [](size_t) -> size_t { return 5; }, false},
    {"inside the batch header", [](size_t) -> size_t { return 30; }, false},
    {"just after the batch header", [](size_t) -> size_t { return qx::kLogBatchHeaderBytes; }, false},
    {"in the middle of the payload", [](size_t n) { return n / 2; }, false},
    {"one byte short of the end", [](size_t n) { return n - 1; }, false},
    {"after the whole message", [](size_t n) { return n; }, true},
};

// The cuts of one gateway: its first streaming session is cut in batch `kCutBatch`, its second
// one in its very first batch; the third runs through. Records the sequence each streaming
// session started from. Runs on the gateway's thread only.
struct CutScript {
  static constexpr int kCutBatch = 3;
  const BatchCut* cut = nullptr;
  int lastSession = 0;
  int batchInSession = 0;
  std::vector<uint32_t> starts;

  bool BeforeSend(int session, Bytes& message) {
    if (session != lastSession) {  // the first batch of a session whose login was accepted
      lastSession = session;
      batchInSession = 0;
      starts.push_back(qx::DecodeFixed32(message.data() + qx::kLogBatchFirstSequenceOffset));
    }
    ++batchInSession;
    const bool cutHere =
        (starts.size() == 1 && batchInSession == kCutBatch) || (starts.size() == 2 && batchInSession == 1);
    if (!cutHere) return true;
    message.resize(cut->keep(message.size()));
    return false;
  }
};

// ---- configuration tables ----------------------------------------------------------------

const qxgate::ConfigLayout& Layout(const std::string& table) { return *qxgate::FindConfigLayout(table); }

// The records 0 .. `count` - 1 of `table` under `seed`.
std::vector<Bytes> ConfigRecords(const std::string& table, uint32_t seed, uint32_t count) {
  std::vector<Bytes> out;
  for (uint32_t i = 0; i < count; ++i)
    out.push_back(qxgate::EncodeConfigRecord(Layout(table), qxgate::GenerateConfigValues(Layout(table), i, seed)));
  return out;
}

// The first record of message `m` when `count` records are spread over `split` messages.
uint32_t FirstRecordOf(uint32_t m, uint32_t count, uint32_t split) { return m * count / split; }

// The table's records over `split` messages; only the first one starts the table (first = 1).
std::vector<Bytes> ConfigMessages(const std::string& table, uint32_t seed, uint32_t count, uint32_t split) {
  const std::vector<Bytes> records = ConfigRecords(table, seed, count);
  std::vector<Bytes> out;
  for (uint32_t m = 0; m < split; ++m) {
    Bytes bytes;
    for (uint32_t r = FirstRecordOf(m, count, split); r < FirstRecordOf(m + 1, count, split); ++r)
      bytes.insert(bytes.end(), records[r].begin(), records[r].end());
    out.push_back(qxgate::BuildConfigMessage(Layout(table).command, m == 0 ? 1 : 0, bytes.data(), bytes.size(),
                                             qxgate::TransportCipher()));
  }
  return out;
}

// What the server stores for the records 0 .. `count` - 1 of `table` under `seed`, sorted.
Rows SentRows(const std::string& table, uint32_t seed, uint32_t count) {
  const qxgate::ConfigLayout& l = Layout(table);
  Rows rows;
  for (uint32_t i = 0; i < count; ++i) {
    const qxgate::ConfigValues v = qxgate::GenerateConfigValues(l, i, seed);
    Row row;
    for (size_t f = 0; f < l.fields.size(); ++f)
      if (*l.fields[f].column != '\0') row.push_back(qxgate::StoredConfigValue(l, f, v));
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// ---- attachments -------------------------------------------------------------------------

struct AttachFile {
  std::string name;  // relative name, in the M table of the day
  uint32_t number = 1;
  std::string content;
  uint32_t pieceBytes = 4096;
  bool compress = false;
};

std::string FileContent(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Runs of repeated bytes, so that compressed pieces really shrink.
    s[i] = static_cast<char>((i / 5) % 3 == 0 ? (x & 0xff) : ((i / 64) & 0xff));
  }
  return s;
}

// The start message from `offset`, then the pieces from there.
std::vector<Bytes> AttachMessages(const AttachFile& f, uint32_t offset) {
  std::vector<Bytes> out;
  out.push_back(
      qxgate::BuildAttachStart(static_cast<uint32_t>(f.content.size()), offset, f.number, kMailTable, f.name));
  for (size_t at = offset; at < f.content.size(); at += f.pieceBytes) {
    const size_t n = std::min<size_t>(f.pieceBytes, f.content.size() - at);
    out.push_back(qxgate::BuildAttachData(reinterpret_cast<const unsigned char*>(f.content.data()) + at, n, f.compress,
                                          qxgate::TransportCipher()));
  }
  return out;
}

// The position of `f` that a login reply reports: the offset to resume from, -1 when the file
// is complete, 0 when the attachment slot names another file or nothing.
int32_t FilePosition(const qxgate::LoginReply& reply, const AttachFile& f) {
  const int slot = qx::CAccountRegistry::SlotForTable(kMailTable, false);
  const size_t at = qx::kReplySlotsOffset + static_cast<size_t>(slot) * qx::kPositionSlotBytes;
  if (slot < 0 || reply.bytes.size() < at + qx::kPositionSlotBytes) return 0;
  qx::PositionSlot s;
  std::memcpy(s.bytes, reply.bytes.data() + at, qx::kPositionSlotBytes);
  if (s.tableName() != kMailTable || s.recordNumber() != static_cast<int32_t>(f.number + 1)) return 0;
  return s.fileOffset();
}

// A small file system mounted over a folder for the life of the object: tmpfs, or a
// loop-mounted ext2 image where tmpfs is refused. Unmounted (lazily when still busy) at the end.
class CSmallMount {
 public:
  CSmallMount(const std::string& dir, uint64_t bytes, const std::string& image) : dir_(dir) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("qxsmall", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
      return;
    }
    const int error = errno;
    error_ = std::string("tmpfs: ") + std::strerror(error);
    if (error == EPERM) return;  // no CAP_SYS_ADMIN: a loop mount is refused just as well
    std::string out;
    const std::string img = qx::ShellQuote(image);
    if (qxtest::RunCommand("truncate -s " + std::to_string(bytes) + " " + img + " && mkfs.ext2 -q -F -m 0 " + img +
                               " && mount -o loop " + img + " " + qx::ShellQuote(dir) + " </dev/null",
                           &out, true) == 0) {
      mounted_ = true;
      image_ = image;
      return;
    }
    error_ += "; loop-mounted ext2: " + out;
  }
  ~CSmallMount() {
    if (!mounted_) return;
    if (::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!image_.empty()) qx::RemoveFile(image_);
  }
  CSmallMount(const CSmallMount&) = delete;
  CSmallMount& operator=(const CSmallMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string image_;
  std::string error_;
  bool mounted_ = false;
};

// ---- the fixture -------------------------------------------------------------------------

class FaultCutTest : public SystemFixture {
 protected:
  // A gateway of the account with MAC 02:00:00:00:00:<macLast>, device `macLast`, `total`
  // F records.
  GatewayPlan Gateway(unsigned char macLast, uint32_t total) const {
    GatewayPlan p = Plans(1, "F20240131", total)[0];
    SetMacLast(p, macLast);
    p.devId = macLast;
    return p;
  }

  // Logs in as `gw`, again while its previous session is still closing. Null when no login
  // was accepted.
  std::unique_ptr<qxgate::CGateClient> LogIn(const GatewayPlan& gw, qxgate::LoginReply* reply) const {
    for (int attempt = 0; attempt < kLoginAttempts; ++attempt) {
      auto c = std::make_unique<qxgate::CGateClient>();
      if (c->Connect("127.0.0.1", home_->syncPort(), 2000) &&
          c->HandshakeAndLogin(gw.account, gw.password, gw.mac, qx::kClientVersion3, reply)) {
        qx::SetSocketTimeouts(c->Fd(), kSocketMs);
        return c;
      }
      qx::SleepMs(kLoginRetryMs);
    }
    return nullptr;
  }

  // Sends `messages`; message `cutAt` (when there is one) goes out only up to `keep` bytes and
  // the connection ends there. Either way the sending side is shut and the server's close
  // awaited, so that the next login reports what the server made of every byte that went out
  // (a login accepted before the worker has read them would report positions they still
  // move). True when every byte meant to go out went out and the server closed.
  static bool SendSession(qxgate::CGateClient& c, const std::vector<Bytes>& messages, int cutAt = -1,
                          KeepFn keep = nullptr) {
    for (size_t i = 0; i < messages.size(); ++i) {
      if (static_cast<int>(i) == cutAt) {
        const size_t n = keep(messages[i].size());
        const bool sent = n == 0 || c.Send(messages[i].data(), n);
        return c.Finish(kFinishMs) && sent;
      }
      if (!c.Send(messages[i].data(), messages[i].size())) return false;
    }
    return c.Finish(kFinishMs);
  }

  // Sessions of the account database that no longer count as open: each leaves the count once,
  // at its AcConfig sync (which logs whether it could swap) or, without one, when it closes.
  int SessionsLeft() const {
    const std::string db = std::string(", ") + kDatabase + ",";
    int n = 0;
    for (const qxtest::LogLine& l : home_->Log())
      for (const char* what : {"OnClose", "can rename", "can not rename"})
        if (l.text.rfind(what + db, 0) == 0) ++n;
    return n;
  }

  // The rows `table` holds in the columns of the configuration table `layoutTable`, sorted;
  // empty when `table` does not exist.
  Rows StoredRows(const std::string& layoutTable, const std::string& table) const {
    const qxgate::ConfigLayout& l = Layout(layoutTable);
    qx::CDbConnection db;
    Rows rows;
    qx::DbRows found, stored;
    EXPECT_TRUE(ConnectTo(db, kDatabase)) << db.LastErrorText();
    if (!db.Query("show tables like '" + table + "'", found) || found.empty()) return rows;
    EXPECT_TRUE(db.Query("select * from " + table, stored)) << db.LastErrorText();
    for (qx::DbRow& r : stored) {
      Row row;
      for (const qxgate::ConfigField& f : l.fields)
        if (*f.column != '\0') row.push_back(r[f.column]);
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::string MailFilePath(const AttachFile& f) const {
    return home_->root() + "attach/" + kDatabase + "/mailproxy/" + (kMailTable + 1) + "/n_" + f.name;
  }
  std::string StoredFile(const AttachFile& f) const {
    std::string s;
    qx::ReadWholeFile(MailFilePath(f), &s);
    return s;
  }

  // The position of `f` at the next login of `gw` (-2 when no login was accepted).
  int32_t LoginFilePosition(const GatewayPlan& gw, const AttachFile& f) const {
    qxgate::LoginReply reply;
    auto c = LogIn(gw, &reply);
    if (!c) return -2;
    c->Finish(kFinishMs);
    return FilePosition(reply, f);
  }

  // One attachment session of `gw`: resumes `f` from the position of its login and sends the
  // rest, cut as SendSession cuts (message 0 is the start message). The offset it started
  // from: -1 when the login showed the file complete (nothing sent), -2 when no login.
  int64_t AttachSession(const GatewayPlan& gw, const AttachFile& f, int cutAt = -1, KeepFn keep = nullptr) const {
    qxgate::LoginReply reply;
    auto c = LogIn(gw, &reply);
    if (!c) return -2;
    const int32_t from = FilePosition(reply, f);
    if (from < 0) {
      c->Finish(kFinishMs);
      return from;
    }
    SendSession(*c, AttachMessages(f, static_cast<uint32_t>(from)), cutAt, keep);
    return from;
  }

  // Sessions of `gw` until a login shows `f` complete; the offsets they started from.
  std::vector<int64_t> AttachUntilComplete(const GatewayPlan& gw, const AttachFile& f) const {
    std::vector<int64_t> starts;
    for (int i = 0; i < 10; ++i) {
      const int64_t from = AttachSession(gw, f);
      if (from == -1) return starts;
      starts.push_back(from);
      if (from == -2) return starts;
    }
    return starts;
  }
};

// Batches cut at every point of their framing, plain and compressed: the bytes of a message that
// never arrived whole are dropped, the next login asks for the first record not stored, and the
// gateway's resume stores every record once.
TEST_F(FaultCutTest, LogBatchCutAnywhereIsResumedFromTheLoginAndStoredOnce) {
  constexpr uint32_t kBatch = 40;
  const uint32_t total = Scaled(10, 25) * kBatch;
  std::vector<GatewayPlan> plans;
  std::vector<std::unique_ptr<CutScript>> scripts;
  std::vector<std::unique_ptr<CSimGateway>> gateways;
  for (const BatchCut& cut : kBatchCuts)
    for (bool compress : {false, true}) {
      GatewayPlan p = Gateway(static_cast<unsigned char>(plans.size() + 1), total);
      p.batchRecords = kBatch;
      p.compress = compress;
      plans.push_back(p);
      scripts.push_back(std::make_unique<CutScript>());
      scripts.back()->cut = &cut;
      gateways.push_back(std::make_unique<CSimGateway>(p, home_->syncPort()));
      CutScript* script = scripts.back().get();
      gateways.back()->beforeSend = [script](int session, Bytes& m) { return script->BeforeSend(session, m); };
    }
  for (auto& g : gateways) g->Start(kStreamLimitMs);
  for (size_t i = 0; i < gateways.size(); ++i) {
    const CutScript& s = *scripts[i];
    SCOPED_TRACE(std::string(s.cut->what) + (plans[i].compress ? ", compressed" : ", plain"));
    EXPECT_TRUE(gateways[i]->Join()) << gateways[i]->lastError() << "\n" << home_->Diagnostics();
    // A message that went out whole before the cut is stored; any shorter piece of it is not.
    const uint32_t whole = s.cut->whole ? kBatch : 0;
    const uint32_t afterFirst = 1 + (CutScript::kCutBatch - 1) * kBatch + whole;
    EXPECT_EQ((std::vector<uint32_t>{1, afterFirst, afterFirst + whole}), s.starts)
        << "the first sequence of each session that streamed";
  }
  FinishAndCheck(plans);
}

// A configuration table whose message breaks off: before it is sent again the live table (and,
// for AcConfig, every table its swap would bring live) still holds the previous sync; the
// staging table holds only the messages that arrived whole, and AcConfig, which has none, only
// those; after the resend the table holds exactly the rows sent. Each session also carries a
// log batch before the tables.
TEST_F(FaultCutTest, ConfigTableCutAndResentEndsUpExactlyAsSent) {
  struct ConfigCut {
    const char* what;
    const char* table;    // the table whose message is cut
    uint32_t split;       // messages that table is sent in
    uint32_t cutMessage;  // which of them is cut
    KeepFn keep;
  };
  const ConfigCut kCuts[] = {
      {"inside the common header", "GroupName", 1, 0, [](size_t) -> size_t { return 6; }},
      {"inside the table header", "GroupName", 1, 0, [](size_t) -> size_t { return 12; }},
      {"in the middle of the records", "GroupName", 1, 0, [](size_t n) { return n / 2; }},
      {"one byte short of the end", "UserName", 1, 0, [](size_t n) { return n - 1; }},
      {"second of three messages, in its middle", "GroupName", 3, 1, [](size_t n) { return n / 2; }},
      {"second of two messages, just after its header", "UserName", 2, 1,
       [](size_t) -> size_t { return qx::kConfigHeaderBytes; }},
      {"AcConfig in the middle: no swap", "AcConfig", 1, 0, [](size_t n) { return n / 2; }},
      {"AcConfig one byte short: no swap", "AcConfig", 1, 0, [](size_t n) { return n - 1; }},
      {"AcConfig, second of two messages: the first is live", "AcConfig", 2, 1, [](size_t n) { return n / 2; }},
  };
  constexpr uint32_t kRecords = 9;
  constexpr uint32_t kBeside = 20;  // log records each session carries
  GatewayPlan gw = Gateway(1, kBeside * 3 * static_cast<uint32_t>(std::size(kCuts)));
  uint32_t nextRecord = 1;

  // One session: the next log batch, then `staged` and AcConfig under `seed`, cut as given.
  auto session = [&](const ConfigCut& k, const std::string& staged, uint32_t seed, bool cut) {
    qxgate::LoginReply reply;
    auto c = LogIn(gw, &reply);
    ASSERT_TRUE(c) << home_->Diagnostics();
    ASSERT_EQ(nextRecord, NextSequence(reply, gw.table)) << "the log batch of the session before";
    std::vector<Bytes> messages{PlanBatch(gw, nextRecord, kBeside)};
    nextRecord += kBeside;
    int cutAt = -1;
    for (const std::string& table : {staged, std::string("AcConfig")}) {
      const uint32_t split = table == k.table ? k.split : 1;
      if (cut && table == k.table) cutAt = static_cast<int>(messages.size() + k.cutMessage);
      for (Bytes& m : ConfigMessages(table, seed, kRecords, split)) messages.push_back(std::move(m));
    }
    const int left = SessionsLeft();
    ASSERT_TRUE(SendSession(*c, messages, cutAt, k.keep)) << home_->Diagnostics();
    // The next session may swap only once this one no longer counts as open.
    ASSERT_TRUE(qxtest::WaitUntil([&] { return SessionsLeft() > left; })) << home_->Diagnostics();
  };

  uint32_t seed = 100;
  for (const ConfigCut& k : kCuts) {
    SCOPED_TRACE(k.what);
    const std::string staged = std::string(k.table) == "AcConfig" ? "GroupName" : k.table;
    const std::string staging = Layout(staged).storedIn;
    const std::string& live = staged;
    const uint32_t before = ++seed, after = ++seed;
    ASSERT_NO_FATAL_FAILURE(session(k, staged, before, false));
    ASSERT_EQ(SentRows(staged, before, kRecords), StoredRows(staged, live)) << "the previous sync is live";
    ASSERT_EQ(SentRows("AcConfig", before, kRecords), StoredRows("AcConfig", "AcConfig"));

    ASSERT_NO_FATAL_FAILURE(session(k, staged, after, true));
    // The messages of the cut table that arrived whole are stored, nothing of the cut one. A
    // staged table stays out of sight until a swap; AcConfig has no staging table: once one of
    // its messages has arrived whole, the swap has run and that message's rows are live (there
    // is no mark of a table's last message, so nothing can wait for it) until the resend.
    const uint32_t whole = FirstRecordOf(k.cutMessage, kRecords, k.split);
    const bool acConfigCut = std::string(k.table) == "AcConfig";
    const bool swapped = acConfigCut && whole > 0;
    EXPECT_EQ(SentRows(staged, swapped ? after : before, kRecords), StoredRows(staged, live))
        << "live table after the cut";
    EXPECT_EQ(swapped ? SentRows("AcConfig", after, whole) : SentRows("AcConfig", before, kRecords),
              StoredRows("AcConfig", "AcConfig"))
        << "AcConfig after the cut";
    EXPECT_EQ(swapped ? Rows{} : SentRows(staged, after, acConfigCut ? kRecords : whole), StoredRows(staged, staging))
        << "staging table after the cut";

    ASSERT_NO_FATAL_FAILURE(session(k, staged, after, false));
    EXPECT_EQ(SentRows(staged, after, kRecords), StoredRows(staged, live)) << "live table after the resend";
    EXPECT_EQ(SentRows("AcConfig", after, kRecords), StoredRows("AcConfig", "AcConfig")) << "AcConfig after the resend";
  }
  FinishAndCheck({gw});
}

// An attachment cut inside its start message, between two pieces or anywhere inside a piece
// (plain and compressed): the next login reports exactly the bytes of the whole pieces that
// arrived, which is what the file holds; a resume from there (itself cut in its first piece)
// and one more give the sent file byte for byte. A log stream runs beside.
TEST_F(FaultCutTest, AttachmentCutIsResumedFromTheLoginPositionByteForByte) {
  struct AttachCut {
    const char* what;
    int message;  // 0 the start message, 1.. the pieces
    KeepFn keep;
    bool compress;
  };
  const AttachCut kCuts[] = {
      {"inside the start message", 0, [](size_t) -> size_t { return 100; }, false},
      {"right after the start message", 1, [](size_t) -> size_t { return 0; }, false},
      {"between two pieces", 3, [](size_t) -> size_t { return 0; }, false},
      {"inside a piece's header", 3, [](size_t) -> size_t { return 10; }, false},
      {"in the middle of a piece", 3, [](size_t n) { return n / 2; }, false},
      {"one byte short of a piece", 3, [](size_t n) { return n - 1; }, false},
      {"in the middle of a compressed piece", 3, [](size_t n) { return n / 2; }, true},
      {"one byte short of the last piece", 7, [](size_t n) { return n - 1; }, true},
  };
  constexpr uint32_t kPiece = 6000;
  constexpr size_t kFileBytes = 40000;  // 7 pieces, the last one short
  GatewayPlan stream = Gateway(1, Scaled(400, 4000));
  stream.batchRecords = 40;
  stream.pauseMs = 300;
  CSimGateway beside(stream, home_->syncPort());
  beside.Start(kStreamLimitMs);

  for (size_t i = 0; i < std::size(kCuts); ++i) {
    const AttachCut& k = kCuts[i];
    SCOPED_TRACE(k.what);
    const GatewayPlan gw = Gateway(static_cast<unsigned char>(0x20 + i), 0);
    AttachFile f;
    f.name = "cut" + std::to_string(i) + ".eml";
    f.number = static_cast<uint32_t>(10 + i);
    f.content = FileContent(kFileBytes, static_cast<uint32_t>(i + 1));
    f.pieceBytes = kPiece;
    f.compress = k.compress;

    ASSERT_EQ(0, AttachSession(gw, f, k.message, k.keep));
    const size_t pieces = k.message == 0 ? 0 : static_cast<size_t>(k.message - 1);
    const int32_t reached = static_cast<int32_t>(pieces * kPiece);
    const int32_t position = LoginFilePosition(gw, f);
    EXPECT_EQ(reached, position) << "the whole pieces before the cut";
    EXPECT_TRUE(StoredFile(f) == f.content.substr(0, static_cast<size_t>(reached)))
        << "the file holds " << StoredFile(f).size() << " bytes after the cut";

    // The resume is cut in its first piece: nothing of that piece is appended.
    EXPECT_EQ(position, AttachSession(gw, f, 1, [](size_t n) { return n / 2; }));
    EXPECT_EQ(position, LoginFilePosition(gw, f)) << "after the cut resume";
    EXPECT_TRUE(StoredFile(f) == f.content.substr(0, static_cast<size_t>(reached)))
        << "the file holds " << StoredFile(f).size() << " bytes after the cut resume";

    EXPECT_EQ((std::vector<int64_t>{position}), AttachUntilComplete(gw, f));
    EXPECT_TRUE(f.content == StoredFile(f)) << "stored " << StoredFile(f).size() << " of " << f.content.size();
  }
  EXPECT_TRUE(beside.Join()) << beside.lastError() << "\n" << home_->Diagnostics();
  FinishAndCheck({stream});
}

// The account's attachment folder on a small file system of its own, mounted before the
// service starts. The attachment root itself stays on the large disk: the disk alarm, which
// measures the root's disk, would stop the service at once on a root with less than 1 MiB free.
class FullDiskTest : public FaultCutTest {
 protected:
  static constexpr uint64_t kDiskBytes = 1u << 20;

  std::string SmallDisk() const { return home_->root() + "attach/" + kDatabase; }

  void SetUp() override {
    home_ = std::make_unique<SystemHome>();
    ASSERT_TRUE(home_->ok()) << home_->error();
    ASSERT_TRUE(home_->AddAccount(kAccount, kPassword, kDatabase));
    ASSERT_TRUE(qx::MakeDirectories(SmallDisk()));
    mount_ = std::make_unique<CSmallMount>(SmallDisk(), kDiskBytes, home_->root() + "attach.img");
    if (!mount_->mounted())
      GTEST_SKIP() << "no small file system can be mounted over the attachment root here (it needs CAP_SYS_ADMIN): "
                   << mount_->error();
    ASSERT_GT(home_->StartService(), 0);
    ASSERT_TRUE(home_->WaitServing(kServeLimitMs)) << home_->Diagnostics();
  }
  void TearDown() override {
    mount_.reset();  // before the home goes, also when the test failed
    home_.reset();
  }

  std::unique_ptr<CSmallMount> mount_;
};

// An attachment larger than the free space of its disk: the write that finds the disk full ends
// the session with the reason in the log, the position stays at the last piece written whole (never
// past what the file holds), the service and a log stream beside go on; once space is freed the
// gateway resumes from its login position and the file is the sent one byte for byte.
TEST_F(FullDiskTest, AttachmentOnAFullDiskStopsAtTheLastByteWrittenAndResumesOnceFreed) {
  constexpr uint32_t kPiece = 64 * 1024;
  constexpr uint64_t kLeftFree = 300 * 1024;  // not a whole number of pieces
  GatewayPlan stream = Gateway(1, Scaled(400, 4000));
  stream.batchRecords = 40;
  stream.pauseMs = 300;
  CSimGateway beside(stream, home_->syncPort());
  beside.Start(kStreamLimitMs);

  const std::string root = SmallDisk() + "/";
  qx::DiskSpace space;
  ASSERT_TRUE(qx::QueryDiskSpace(root, &space));
  ASSERT_GT(space.availableBytes, kLeftFree);
  ASSERT_TRUE(qx::WriteWholeFile(root + "filler", std::string(space.availableBytes - kLeftFree, 'f')));
  ASSERT_TRUE(qx::QueryDiskSpace(root, &space));

  const GatewayPlan gw = Gateway(0x30, 0);
  AttachFile f;
  f.name = "big.eml";
  f.number = 41;
  f.content = FileContent(600 * 1024, 9);
  f.pieceBytes = kPiece;
  const pid_t service = home_->ServicePid();

  ASSERT_EQ(0, AttachSession(gw, f));
  const int32_t position = LoginFilePosition(gw, f);
  const std::string held = StoredFile(f);
  EXPECT_LT(held.size(), f.content.size()) << "the disk did not fill up: " << space.availableBytes << " bytes free";
  EXPECT_GE(position, 0) << "the file must not count as complete";
  EXPECT_EQ(held.size() / kPiece * kPiece, static_cast<size_t>(position))
      << "the position is the end of the last piece written whole; the file holds " << held.size();
  EXPECT_TRUE(f.content.compare(0, held.size(), held) == 0) << "the file holds a prefix of the sent one";
  EXPECT_TRUE(home_->LogHas("synchronize attach file failed,errCode " + std::to_string(ENOSPC)))
      << home_->Diagnostics();
  EXPECT_EQ(service, home_->ServicePid()) << "the service went on";
  EXPECT_TRUE(home_->WaitServing(10000));

  ASSERT_TRUE(qx::RemoveFile(root + "filler"));
  const std::vector<int64_t> starts = AttachUntilComplete(gw, f);
  // A file that holds more than the position (part of the piece that met the full disk) is
  // measured at the resume: the session ends and the next login resumes from its length.
  std::vector<int64_t> expected{position};
  if (held.size() != static_cast<size_t>(position)) expected.push_back(static_cast<int64_t>(held.size()));
  EXPECT_EQ(expected, starts) << "the offsets the resumes started from";
  EXPECT_TRUE(f.content == StoredFile(f)) << "stored " << StoredFile(f).size() << " of " << f.content.size();

  EXPECT_TRUE(beside.Join()) << beside.lastError() << "\n" << home_->Diagnostics();
  FinishAndCheck({stream});
}

// The attachment root on a small file system of its own with the disk alarm on: AlarmValue 3
// MiB, and an old day whose attachments fill the disk to below it.
class LowDiskTest : public FaultCutTest {
 protected:
  static constexpr uint64_t kDiskBytes = 8u << 20;
  static constexpr const char* kOldDay = "20200105";

  void SetUp() override {
    home_ = std::make_unique<SystemHome>();
    ASSERT_TRUE(home_->ok()) << home_->error();
    ASSERT_TRUE(home_->AddAccount(kAccount, kPassword, kDatabase));
    mount_ = std::make_unique<CSmallMount>(home_->root() + "attach", kDiskBytes, home_->root() + "attach.img");
    if (!mount_->mounted())
      GTEST_SKIP() << "no small file system can be mounted over the attachment root here (it needs CAP_SYS_ADMIN): "
                   << mount_->error();
  }
  void TearDown() override {
    mount_.reset();
    home_.reset();
  }

  void WriteTools(const std::string& body) const {
    ASSERT_TRUE(qx::WriteWholeFile(home_->prog("config/qxtools.ini"), "[QX_CONFIG]\n" + body));
  }
  // The old day: its tables and 6 MiB of captures, which leave less than the 3 MiB floor free.
  void LayOutOldDay() const {
    qx::CDbConnection db;
    ASSERT_TRUE(ConnectTo(db, kDatabase));
    for (const char letter : {'a', 'i'})
      ASSERT_TRUE(db.Execute(std::string("create table ") + letter + kOldDay + "(x int)")) << db.LastErrorText();
    const std::string dir = OldDayDir();
    ASSERT_TRUE(qx::MakeDirectories(dir));
    ASSERT_TRUE(qx::WriteWholeFile(dir + "/capture.pcap", std::string(6u << 20, 'c')));
  }
  std::string OldDayDir() const { return home_->root() + "attach/" + kDatabase + "/ips/" + kOldDay; }
  bool TableExists(const std::string& name) const {
    qx::CDbConnection db;
    qx::DbRows rows;
    return ConnectTo(db, kDatabase) && db.Query("show tables like '" + name + "'", rows) && !rows.empty();
  }

  std::unique_ptr<CSmallMount> mount_;
};

// Space runs short while a gateway streams: the oldest day goes with its attachments, and the
// stream is stored whole by the same service.
TEST_F(LowDiskTest, TheOldestDayIsDeletedAndIngestionGoesOn) {
  WriteTools("AlarmValue=3\nAutoDelOneDay=1\n");
  LayOutOldDay();
  ASSERT_GT(home_->StartService(), 0);
  ASSERT_TRUE(home_->WaitServing(kServeLimitMs)) << home_->Diagnostics();
  const pid_t service = home_->ServicePid();

  GatewayPlan stream = Gateway(1, Scaled(2000, 20000));
  stream.batchRecords = 100;
  CSimGateway gw(stream, home_->syncPort());
  gw.Start(kStreamLimitMs);
  EXPECT_TRUE(gw.Join()) << gw.lastError() << "\n" << home_->Diagnostics();

  EXPECT_FALSE(TableExists(std::string("a") + kOldDay));
  EXPECT_FALSE(TableExists(std::string("i") + kOldDay));
  EXPECT_FALSE(qx::FileExists(OldDayDir()));
  EXPECT_EQ(service, home_->ServicePid()) << "the service went on";
  FinishAndCheck({stream});
}

// Space short and deleting off: the service stops with the status that keeps the service
// manager from starting it again into the full disk, and says why.
TEST_F(LowDiskTest, WithDeletingOffTheServiceStopsWithTheDiskAlarmStatus) {
  WriteTools("AlarmValue=3\nAutoDelOneDay=0\n");
  LayOutOldDay();
  ASSERT_GT(home_->StartService(), 0);
  ASSERT_TRUE(home_->WaitServing(kServeLimitMs)) << home_->Diagnostics();

  // The first command of the gateway meets the check; the gateway is not stored, so it is
  // given only a few seconds.
  CSimGateway gw(Gateway(1, 500), home_->syncPort());
  gw.Start(5000);
  for (int i = 0; i < 300 && home_->ServicePid() != 0; ++i) qx::SleepMs(100);
  gw.Join();
  EXPECT_EQ(0, home_->ServicePid()) << home_->Diagnostics();
  EXPECT_TRUE(home_->LogHas("the service stops with exit status 150")) << home_->Diagnostics();
  EXPECT_TRUE(TableExists(std::string("a") + kOldDay)) << "nothing is deleted";
  EXPECT_TRUE(qx::FileExists(OldDayDir() + "/capture.pcap"));
}

}  // namespace
}  // namespace qxsys
