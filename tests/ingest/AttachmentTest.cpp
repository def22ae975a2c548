// Attachment handlers on a stand-in session: file locations and refused names, the pieces
// and their checks, the resume check, links planted in the tree and a failing write.
#include "ingest/Attachment.h"

#include <gtest/gtest.h>
#include <lzo/lzo1b.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "foundation/LogFile.h"
#include "platform/FileSystem.h"
#include "tests/support/TestHome.h"
#include "tests/syncserver/SyncTestSupport.h"
#include "tools/qxgate/BatchSession.h"
#include "tools/qxgate/GateClient.h"

namespace qxtest {
namespace {

using qxgate::CBatchSession;
using qxgate::Failed;
using qxgate::kConsumed;
using qxgate::kTestTransportKey;

constexpr char kDb[] = "acct_db";

// The stand-in closes the files as the worker does.
class CAttachSession : public CBatchSession {
 public:
  explicit CAttachSession(uint32_t index) : CBatchSession(nullptr, "001a2b3c4d01_acct_db", index, "gw1", kDb) {}
  ~CAttachSession() override { CAttachSession::CloseSession(0); }
  int CloseSession(int reason) override {
    qx::SessionSlot& s = Slot();
    if (s.attachFile != nullptr) std::fclose(s.attachFile);
    s.attachFile = nullptr;
    return CBatchSession::CloseSession(reason);
  }
  qx::HandlerResult Start(const std::string& table, const std::string& name, uint32_t size, uint32_t offset = 0,
                          uint32_t number = 7) {
    const std::vector<unsigned char> m = qxgate::BuildAttachStart(size, offset, number, table, name);
    Receive(std::string(m.begin(), m.end()));
    return qx::HandleFramed(*this, qx::kAttachStartFraming, &qx::OnAttachmentStart);
  }
  qx::HandlerResult Data(const std::string& message) {
    Receive(message);
    return qx::HandleFramed(*this, qx::kAttachDataFraming, &qx::OnAttachmentData);
  }
};

qx::CSessionCipher TestCipher() {
  qx::CSessionCipher c;
  c.SetKey(kTestTransportKey);
  return c;
}

std::string DataMessage(const std::string& piece, bool compress = false) {
  const std::vector<unsigned char> m = qxgate::BuildAttachData(reinterpret_cast<const unsigned char*>(piece.data()),
                                                               piece.size(), compress, TestCipher());
  return std::string(m.begin(), m.end());
}

// A data message whose header says what the test wants, enciphered like any other.
std::string RawDataMessage(const std::string& body, uint32_t compressed, uint32_t packed) {
  std::string m(qx::kAttachDataHeaderBytes, '\0');
  m += body;
  auto* p = reinterpret_cast<unsigned char*>(m.data());
  qx::EncodeFixed32(p, 0x4042);
  qx::EncodeFixed32(p + 4, static_cast<uint32_t>(m.size()));
  qx::EncodeFixed32(p + 8, compressed);
  qx::EncodeFixed32(p + 12, packed);
  TestCipher().EncryptBlocks(p + qx::kAttachDataHeaderBytes, body.size());
  return m;
}

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 13) & 0xff);
  return s;
}

std::string Scrambled(std::string s) {
  for (char& c : s) c = static_cast<char>(c ^ static_cast<char>(qx::kAttachScrambleByte));
  return s;
}

class AttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qx::g_LogFile.Close();  // the next record opens the log of this home
    home_.writeFile("config/dbconf.ini", "[DB_CONFIG]\nFilePath=" + home_.path("attach") + "\n");
    qx::MakeDirectories(home_.path("config/syncpos"));
    ASSERT_TRUE(qx::g_AccountRegistry.LoadRegistry());
    qx::AccountRecord r;
    r.setName("gw1");
    r.setDatabase(kDb);
    const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x01};
    std::memcpy(r.mac(), mac, 6);
    ASSERT_EQ(0, qx::g_AccountRegistry.RegisterLogin(r, &index_));
  }
  void TearDown() override { qx::g_LogFile.Close(); }

  std::unique_ptr<CAttachSession> NewSession(int encode = 0) {
    auto s = std::make_unique<CAttachSession>(static_cast<uint32_t>(index_));
    s->Slot().encodeAttach = encode;
    return s;
  }
  qx::PositionSlot Position(const std::string& table) const {
    qx::AccountRecord e;
    EXPECT_EQ(0, qx::g_AccountRegistry.GetEntry(index_, &e));
    return e.slot(qx::CAccountRegistry::SlotForTable(table, false));
  }
  bool LogHas(const std::string& text, int level) const {
    for (const LogLine& l : ReadDailyLog(home_))
      if (l.text.find(text) != std::string::npos && l.level == level) return true;
    return false;
  }
  std::string Attach(const std::string& relative) const { return home_.readFile("attach/" + relative); }

  TestHome home_;
  int index_ = -1;
};

TEST_F(AttachmentTest, LocationOfTheFile) {
  struct Case {
    const char* table;
    const char* name;
    int encode;
    const char* relative;  // below the root; empty: refused
  };
  const Case cases[] = {
      {"M20240131", "x.eml", 0, "acct_db/mailproxy/20240131/n_x.eml"},
      {"U20240131", "abc/page.html", 1, "acct_db/actrace/20240131/abc/e_page.html"},
      {"P20240131", "a/b:c", 0, "acct_db/actrace/20240131/a/n_b"},
      {"I20240131", "cap|1.pcap", 0, "acct_db/ips/20240131/n_cap"},
      {"F20240131", "x", 0, "acct_db/20240131/n_x"},  // no kind folder for other letters
      // Only the first "/" splits: the rest keeps the others (the open of such a name fails).
      {"U20240131", "x/abc/page.html", 0, "acct_db/actrace/20240131/x/n_abc/page.html"},
      {"M20240131", "../x.eml", 0, ""},
      {"M20240131", "a/../../x.eml", 0, ""},
      {"M20240131", "a\\..\\x.eml", 0, ""},
      {"M20240131", "..", 0, ""},
      {"M20240131", "/etc/x", 0, ""},
      {"M20240131", "\\x", 0, ""},
      {"M20240131", "C:x", 0, ""},
      {"M2024013", "x", 0, ""},
      {"M2024013a", "x", 0, ""},
      {"m20240131", "x", 0, ""},
      {"M20240131xy", "x", 0, ""},
      {"M20240131xyz0", "x", 0, ""},  // longer than the slot keeps
      {"", "x", 0, ""},
  };
  for (const Case& c : cases) {
    const qx::AttachmentLocation loc = qx::LocateAttachment("/r", kDb, c.table, c.name, c.encode);
    SCOPED_TRACE(std::string(c.table) + " " + c.name);
    EXPECT_EQ(loc.valid, c.relative[0] != '\0');
    if (loc.valid) {
      EXPECT_EQ(std::string("/r/") + c.relative, loc.Path());
    }
  }
  for (const char* db : {"", ".", "..", "a/b", "a\\b"})
    EXPECT_FALSE(qx::LocateAttachment("/r", db, "M20240131", "x.eml", 0).valid) << db;
}

TEST_F(AttachmentTest, PiecesAreScrambledAppendedAndPositioned) {
  auto s = NewSession(1);
  const std::string a = Bytes(600, 1), b = Bytes(400, 2);
  ASSERT_EQ(kConsumed, s->Start("U20240131", "abc/page.html", 1000));
  EXPECT_TRUE(qx::IsDirectory(home_.path("attach/acct_db/actrace/20240131/abc")));
  EXPECT_EQ(home_.path("attach/acct_db/actrace/20240131/abc/e_page.html"), s->Worker().attachPath);
  // Plain piece: only packed length - 16 bytes count; the bytes after them are not written.
  ASSERT_EQ(kConsumed, s->Data(RawDataMessage(a + "trailing junk", 0, static_cast<uint32_t>(16 + a.size()))));
  EXPECT_EQ(s->Slot().received, s->Slot().consumed);
  qx::PositionSlot p = Position("U20240131");
  EXPECT_EQ("U20240131", p.tableName());
  EXPECT_EQ(8, p.recordNumber());
  EXPECT_EQ(600, p.fileOffset());
  ASSERT_EQ(kConsumed, s->Data(DataMessage(b, true)));
  p = Position("U20240131");
  EXPECT_EQ(8, p.recordNumber());
  EXPECT_EQ(-1, p.fileOffset());
  EXPECT_EQ(nullptr, s->Slot().attachFile);
  EXPECT_EQ(qx::AttachState::kComplete, s->Slot().attachState);
  EXPECT_EQ(Scrambled(a + b), Attach("acct_db/actrace/20240131/abc/e_page.html"));
  EXPECT_FALSE(s->Closed());
}

// EncodeAttach is read again on every receive; a file keeps the scrambling its name was
// given at its start, also when the setting changes while its pieces arrive.
TEST_F(AttachmentTest, ScramblingFollowsTheNameAFileWasStartedWith) {
  const std::string a = Bytes(300, 10), b = Bytes(200, 11);
  for (int first : {0, 1}) {
    SCOPED_TRACE(first);
    auto s = NewSession(first);
    ASSERT_EQ(kConsumed, s->Start("M20240131", "k.eml", 500));
    ASSERT_EQ(kConsumed, s->Data(DataMessage(a)));
    s->Slot().encodeAttach = 1 - first;  // the operator changed the setting between two receives
    ASSERT_EQ(kConsumed, s->Data(DataMessage(b)));
    EXPECT_EQ(first ? Scrambled(a + b) : a + b, Attach(std::string("acct_db/mailproxy/20240131/") +
                                                       (first ? "e_" : "n_") + "k.eml"));
  }
}

TEST_F(AttachmentTest, RefusedNamesGoToTheBadFile) {
  for (const char* name : {"../../../escaped.eml", "/tmp/escaped.eml", "box/../../escaped.eml"}) {
    SCOPED_TRACE(name);
    auto s = NewSession();
    ASSERT_EQ(kConsumed, s->Start("M20240131", name, 3, 0));
    ASSERT_EQ(kConsumed, s->Data(DataMessage("bad")));
    EXPECT_EQ("bad", home_.readFile("temp/qxsync_bad.file"));
    EXPECT_FALSE(qx::FileExists(home_.path("escaped.eml")));
    EXPECT_FALSE(qx::FileExists(home_.path("attach/escaped.eml")));
    EXPECT_TRUE(LogHas(std::string("bad file name: "), 4));
    EXPECT_EQ(-1, Position("M20240131").fileOffset());  // the gateway moves on
  }
  // A table name that cannot be a day table, longer than the slot keeps: refused the same way,
  // the slot holds its first eleven characters.
  auto s = NewSession();
  ASSERT_EQ(kConsumed, s->Start("M20240131000000", "x.eml", 2));
  EXPECT_EQ("M2024013100", s->Slot().attachName);
  EXPECT_EQ(home_.path("temp/qxsync_bad.file"), s->Worker().attachPath);
}

// The fallback files hold what gateways sent under refused or unwritable names: readable by the
// service's user alone, also when an older version left the folder and the file open to others.
TEST_F(AttachmentTest, FallbackFilesAreOwnerOnly) {
  auto mode = [&](const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(home_.path(relative).c_str(), &st)) << relative;
    return st.st_mode & 07777;
  };
  home_.writeFile("temp/qxsync_bad.file", "old");
  ASSERT_EQ(0, ::chmod(home_.path("temp").c_str(), 0755));
  ASSERT_EQ(0, ::chmod(home_.path("temp/qxsync_bad.file").c_str(), 0644));
  home_.writeFile("attach/acct_db/mailproxy/20240131", "a file where the date folder belongs");
  const struct {
    const char* name;
    const char* fallback;
  } cases[] = {{"../x.eml", "temp/qxsync_bad.file"}, {"x.eml", "temp/temp.eml"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSession();
    ASSERT_EQ(kConsumed, s->Start("M20240131", c.name, 3));
    ASSERT_EQ(kConsumed, s->Data(DataMessage("new")));
    EXPECT_EQ("new", home_.readFile(c.fallback));
    EXPECT_EQ(0600u, mode(c.fallback));
    EXPECT_EQ(0700u, mode("temp"));
  }
}

// A name that fills its 128-byte field has no terminating zero: the field is the name.
TEST_F(AttachmentTest, NameThatFillsItsFieldIsTakenWhole) {
  const std::string name(qx::kAttachNameBytes, 'q');
  auto s = NewSession();
  ASSERT_EQ(kConsumed, s->Start("M20240131", name, 3));
  ASSERT_EQ(kConsumed, s->Data(DataMessage("abc")));
  EXPECT_EQ("abc", Attach("acct_db/mailproxy/20240131/n_" + name));
  EXPECT_FALSE(LogHas("bad file name: ", 4));
}

TEST_F(AttachmentTest, LinksPlantedInTheTreeAreNotFollowed) {
  const std::string outside = home_.path("outside");
  qx::MakeDirectories(outside);
  qx::MakeDirectories(home_.path("attach/acct_db/mailproxy"));
  ASSERT_EQ(0, ::symlink(outside.c_str(), home_.path("attach/acct_db/mailproxy/20240131").c_str()));
  qx::MakeDirectories(home_.path("attach/acct_db/ips/20240131"));
  ASSERT_EQ(0, ::symlink((outside + "/target").c_str(), home_.path("attach/acct_db/ips/20240131/n_x").c_str()));
  for (const char* table : {"M20240131", "I20240131"}) {
    SCOPED_TRACE(table);
    auto s = NewSession();
    ASSERT_EQ(kConsumed, s->Start(table, "x", 4));
    ASSERT_EQ(kConsumed, s->Data(DataMessage("lost")));
    EXPECT_EQ("lost", home_.readFile("temp/temp.eml"));
    std::vector<qx::DirEntry> entries;
    ASSERT_TRUE(qx::ListDirectory(outside, &entries));
    EXPECT_TRUE(entries.empty());
  }
  // A resume that lands in the lost-file fallback is not measured against that file's length.
  auto r = NewSession();
  EXPECT_EQ(kConsumed, r->Start("M20240131", "x", 104, 100));
  EXPECT_FALSE(r->Closed());
  EXPECT_TRUE(LogHas("synchronize attach file failed,", 3));
  EXPECT_TRUE(LogHas("\xB6\xAA\xCA\xA7\xB8\xC3\xB8\xBD\xBC\xFE", 3));  // 丢失该附件 (the attachment is lost)
}

TEST_F(AttachmentTest, BadDataIsRefusedWithoutWriting) {
  lzo_init();
  std::string big = Bytes(200, 3);
  const std::string packedBig = DataMessage(big, true);
  struct Case {
    const char* what;
    bool start;        // a start message first (file of 100 bytes)
    bool completeIt;   // then the whole file
    std::string message;
  };
  const Case cases[] = {
      {"data without a start", false, false, DataMessage("abc")},
      {"data after the file is complete", true, true, DataMessage("abc")},
      {"packed length below the header", true, false, RawDataMessage("abcdefgh", 0, 15)},
      {"packed length above length", true, false, RawDataMessage("abcdefgh", 0, 25)},
      {"a stream that cannot be decompressed", true, false,
       RawDataMessage(std::string("\x11\x00\x00\x00garbage", 11), 1, 16 + 11)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = NewSession();
    const std::string name = "f" + std::to_string(n++) + ".eml";
    if (c.start) {
      ASSERT_EQ(kConsumed, s->Start("M20240131", name, 100));
    }
    if (c.completeIt) {
      ASSERT_EQ(kConsumed, s->Data(DataMessage(Bytes(100, 5))));
    }
    const int32_t before = Position("M20240131").fileOffset();
    EXPECT_TRUE(Failed(s->Data(c.message)));
    EXPECT_TRUE(s->Closed());
    EXPECT_EQ(before, Position("M20240131").fileOffset());
    EXPECT_EQ(c.completeIt ? 100u : 0u, Attach("acct_db/mailproxy/20240131/n_" + name).size());
  }
  EXPECT_TRUE(LogHas("data confuse in transmission,errno 4503", 2));
  EXPECT_TRUE(LogHas("data confuse in transmission,errno 4505", 2));
  EXPECT_TRUE(LogHas("lzo1b_decompress_safe failed: ", 3));
  EXPECT_TRUE(LogHas("data confuse in transmission,errno 4507", 2));
}

// A last piece that goes past the announced size is stored whole and completes the file; a
// refusal would meet the same piece again at every resume.
TEST_F(AttachmentTest, PieceBeyondTheAnnouncedSizeCompletesTheFile) {
  lzo_init();
  struct Case {
    const char* what;
    std::string message;
    size_t stored;
  } const cases[] = {
      {"plain", DataMessage(Bytes(101, 4)), 160},
      {"compressed", DataMessage(Bytes(200, 3), true), 259},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = NewSession();
    const std::string name = "over" + std::to_string(n++) + ".eml";
    ASSERT_EQ(kConsumed, s->Start("M20240131", name, 100));
    ASSERT_EQ(kConsumed, s->Data(DataMessage(Bytes(59, 5))));
    ASSERT_EQ(kConsumed, s->Data(c.message));
    EXPECT_FALSE(s->Closed());
    EXPECT_EQ(-1, Position("M20240131").fileOffset()) << "complete";
    EXPECT_EQ(c.stored, Attach("acct_db/mailproxy/20240131/n_" + name).size());
  }
}

// A start after which no piece can come (size 0, or a resume at the announced size) completes
// its file at once: the file is there, closed, unchanged, and its position says complete.
TEST_F(AttachmentTest, StartWithNothingToComeCompletesTheFile) {
  home_.writeFile("attach/acct_db/mailproxy/20240131/n_whole.eml", Bytes(500, 12));
  const struct {
    const char* name;
    uint32_t size;
    uint32_t offset;
    std::string content;
  } cases[] = {{"empty.eml", 0, 0, ""}, {"whole.eml", 500, 500, Bytes(500, 12)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSession();
    ASSERT_EQ(kConsumed, s->Start("M20240131", c.name, c.size, c.offset, 7));
    EXPECT_EQ(qx::AttachState::kComplete, s->Slot().attachState);
    EXPECT_EQ(nullptr, s->Slot().attachFile);
    EXPECT_TRUE(qx::FileExists(home_.path(std::string("attach/acct_db/mailproxy/20240131/n_") + c.name)));
    EXPECT_EQ(c.content, Attach(std::string("acct_db/mailproxy/20240131/n_") + c.name));
    EXPECT_EQ(8, Position("M20240131").recordNumber());
    EXPECT_EQ(-1, Position("M20240131").fileOffset());
    EXPECT_FALSE(s->Closed());
  }
}

TEST_F(AttachmentTest, ResumeChecksTheLengthOnDisk) {
  home_.writeFile("attach/acct_db/mailproxy/20240131/n_x.eml", Bytes(500, 6));
  auto s = NewSession();
  EXPECT_TRUE(Failed(s->Start("M20240131", "x.eml", 1000, 600, 7)));
  EXPECT_TRUE(s->Closed());
  const qx::PositionSlot p = Position("M20240131");
  EXPECT_EQ(8, p.recordNumber());
  EXPECT_EQ(500, p.fileOffset());
  // Resumed at the stored length, the rest is appended.
  auto t = NewSession();
  ASSERT_EQ(kConsumed, t->Start("M20240131", "x.eml", 1000, 500, 7));
  ASSERT_EQ(kConsumed, t->Data(DataMessage(Bytes(500, 7))));
  EXPECT_EQ(Bytes(500, 6) + Bytes(500, 7), Attach("acct_db/mailproxy/20240131/n_x.eml"));
  EXPECT_EQ(-1, Position("M20240131").fileOffset());
}

TEST_F(AttachmentTest, FailedWriteEndsTheSessionWithoutMovingThePosition) {
  qx::g_LogFile.Write(qx::kLevelInfo, "test", "log open before the limit");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child writes under a file size limit: a write past it fails with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 * 1024, 256 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    {
      auto s = NewSession();
      if (s->Start("M20240131", "big.eml", 600000) != kConsumed) code = 1;
      else if (s->Data(DataMessage(Bytes(200000, 8))) != kConsumed) code = 2;
      else if (!Failed(s->Data(DataMessage(Bytes(200000, 9))))) code = 3;
      else if (!s->Closed()) code = 4;
      else if (Position("M20240131").fileOffset() != 200000) code = 5;
    }
    if (code == 0) {
      // A small piece that crosses the limit would fit a stream's buffer: it must fail too.
      auto s = NewSession();
      if (s->Start("M20240131", "tail.eml", 262144 + 1000) != kConsumed) code = 6;
      else if (s->Data(DataMessage(Bytes(262000, 10))) != kConsumed) code = 7;
      else if (!Failed(s->Data(DataMessage(Bytes(1000, 11))))) code = 8;
      else if (Position("M20240131").fileOffset() != 262000) code = 9;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(LogHas("synchronize attach file failed,errCode 27", 3));  // EFBIG
}

}  // namespace
}  // namespace qxtest
