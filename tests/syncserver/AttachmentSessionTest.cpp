// Attachments over a real session: pieces stored and their position reported at the next
// login, an empty file, sessions the handlers end, and qxgate send-attach with scrambling and a
// resume, read back with qxadmin attach show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "ingest/Attachment.h"
#include "platform/FileSystem.h"
#include "tests/syncserver/SyncTestSupport.h"
#include "tools/qxgate/GateClient.h"

namespace qxtest {
namespace {

constexpr int kMailSlot = 2;  // position slot of M tables

// True while a descriptor of this process refers to `path`.
bool OpenInProcess(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path want = std::filesystem::weakly_canonical(path, ec);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(fd.path(), lec) == want) return true;
  }
  return false;
}

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 29 + seed * 11 + i / 7) & 0xff);
  return s;
}

class AttachmentSessionTest : public SyncServerFixture {
 protected:
  void SetUp() override {
    SyncServerFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AddAccount("gw1", "pw1", database());
    StartServer();
  }

  static bool SendAll(qxgate::CGateClient& c, const std::vector<unsigned char>& m) { return c.Send(m.data(), m.size()); }
  static std::vector<unsigned char> Data(const std::string& piece, bool compress) {
    return qxgate::BuildAttachData(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), compress,
                                   qxgate::TransportCipher());
  }
  // The M position of the gateway's registry entry.
  static qx::PositionSlot Registered() {
    qx::AccountRecord e;
    for (int i = 0; i < qx::g_AccountRegistry.EntryCount(); ++i)
      if (qx::g_AccountRegistry.GetEntry(i, &e) == 0 && e.name() == "gw1") return e.slot(kMailSlot);
    return qx::PositionSlot{};
  }
  // The M position as the next login reports it, once the ended session has gone offline.
  qx::PositionSlot Reported(unsigned char macLast) {
    EXPECT_TRUE(WaitUntil([] {
      qx::AccountRecord e;
      for (int i = 0; i < qx::g_AccountRegistry.EntryCount(); ++i)
        if (qx::g_AccountRegistry.GetEntry(i, &e) == 0 && e.name() == "gw1" && e.online()) return false;
      return true;
    }));
    qxgate::LoginReply reply;
    auto c = LoggedIn("gw1", "pw1", macLast, qx::kClientVersion3, &reply);
    qx::PositionSlot s;
    if (reply.bytes.size() == qx::kReplyBytes)
      std::memcpy(s.bytes, reply.bytes.data() + qx::kReplySlotsOffset + kMailSlot * qx::kPositionSlotBytes,
                  qx::kPositionSlotBytes);
    c->Close();
    return s;
  }
  std::string MailFile(const std::string& name) const {
    return home_->readFile("attach/" + database() + "/mailproxy/20240131/" + name);
  }
  int Gate(const std::string& words, std::string* out) {
    return RunCommand(BuiltProgram("qxgate") + " --home " + home_->dir() + " --port " +
                          std::to_string(server_->BoundSyncPort()) + " --account gw1 --password pw1 " + words,
                      out, true);
  }
};

TEST_F(AttachmentSessionTest, PiecesStoredAndReportedAtTheNextLogin) {
  const std::string a = Bytes(600, 1), b = Bytes(400, 2);
  auto c = LoggedIn("gw1", "pw1", 1);
  ASSERT_TRUE(SendAll(*c, qxgate::BuildAttachStart(1000, 0, 7, "M20240131", "x.eml")));
  ASSERT_TRUE(SendAll(*c, Data(a, false)));
  EXPECT_TRUE(WaitUntil([] { return Registered().fileOffset() == 600; })) << Registered().fileOffset();
  EXPECT_EQ("M20240131", Registered().tableName());
  EXPECT_EQ(8, Registered().recordNumber());
  ASSERT_TRUE(SendAll(*c, Data(b, true)));
  EXPECT_TRUE(WaitUntil([] { return Registered().fileOffset() == -1; })) << Registered().fileOffset();
  EXPECT_EQ(a + b, MailFile("n_x.eml"));
  // The file is closed: one more piece is data without a start and ends the session.
  ASSERT_TRUE(SendAll(*c, Data("more", false)));
  EXPECT_TRUE(c->WaitClosed(10000));
  EXPECT_TRUE(WaitLog("data confuse in transmission,errno 4503", "gw1"));
  EXPECT_EQ(a + b, MailFile("n_x.eml"));
  const qx::PositionSlot reported = Reported(1);
  EXPECT_EQ("M20240131", reported.tableName());
  EXPECT_EQ(8, reported.recordNumber());
  EXPECT_EQ(-1, reported.fileOffset());
}

// An empty file has no piece: its start completes it, and the log batch after it is stored.
TEST_F(AttachmentSessionTest, EmptyFileIsCompleteAtItsStart) {
  auto c = LoggedIn("gw1", "pw1", 1);
  ASSERT_TRUE(SendAll(*c, qxgate::BuildAttachStart(0, 0, 3, "M20240131", "empty.eml")));
  ASSERT_TRUE(SendAll(*c, qxgate::BuildLogBatch("M20240131", 1, 0, nullptr, 0, false, qxgate::TransportCipher())));
  ASSERT_TRUE(c->Finish(10000));
  EXPECT_TRUE(qx::FileExists(home_->path("attach/" + database() + "/mailproxy/20240131/n_empty.eml")));
  EXPECT_EQ("", MailFile("n_empty.eml"));
  EXPECT_FALSE(LogHas("data confuse in transmission"));
  const qx::PositionSlot reported = Reported(1);
  EXPECT_EQ(4, reported.recordNumber());
  EXPECT_EQ(-1, reported.fileOffset());
}

TEST_F(AttachmentSessionTest, ResumeBeyondTheStoredLengthRecordsTheLengthAndEnds) {
  home_->writeFile("attach/" + database() + "/mailproxy/20240131/n_y.eml", Bytes(500, 3));
  auto c = LoggedIn("gw1", "pw1", 1);
  ASSERT_TRUE(SendAll(*c, qxgate::BuildAttachStart(1000, 600, 4, "M20240131", "y.eml")));
  EXPECT_TRUE(c->WaitClosed(10000));
  const qx::PositionSlot reported = Reported(1);
  EXPECT_EQ(5, reported.recordNumber());
  EXPECT_EQ(500, reported.fileOffset());
  EXPECT_EQ(500u, MailFile("n_y.eml").size());
}

// A file broken off half-way, by a log batch that arrives while it is being received and by a
// gateway that goes away: the file is closed, the position stays at the piece last written,
// and the gateway resumes from there.
TEST_F(AttachmentSessionTest, FileBrokenOffIsClosedAndResumedFromItsLastPiece) {
  const std::string a = Bytes(600, 5), b = Bytes(400, 6);
  const std::string path = home_->path("attach/" + database() + "/mailproxy/20240131/n_z.eml");
  struct Case {
    const char* what;
    bool logBatch;  // else the gateway closes its connection
  };
  for (const Case& k : {Case{"log batch during the file", true}, Case{"gateway gone during the file", false}}) {
    SCOPED_TRACE(k.what);
    auto c = LoggedIn("gw1", "pw1", 1);
    ASSERT_TRUE(SendAll(*c, qxgate::BuildAttachStart(1000, 0, 4, "M20240131", "z.eml")));
    ASSERT_TRUE(SendAll(*c, Data(a, false)));
    EXPECT_TRUE(WaitUntil([] { return Registered().fileOffset() == 600; })) << Registered().fileOffset();
    EXPECT_TRUE(OpenInProcess(path));
    if (k.logBatch) {
      ASSERT_TRUE(SendAll(*c, qxgate::BuildLogBatch("M20240131", 1, 0, nullptr, 0, false, qxgate::TransportCipher())));
      EXPECT_TRUE(c->WaitClosed(10000));
      EXPECT_TRUE(WaitLog("data confuse in transmission,errno", "gw1"));
    } else {
      c->Close();
    }
    const qx::PositionSlot reported = Reported(1);
    EXPECT_EQ(5, reported.recordNumber());
    EXPECT_EQ(600, reported.fileOffset());
    EXPECT_FALSE(OpenInProcess(path));
    EXPECT_EQ(a, MailFile("n_z.eml"));

    auto r = LoggedIn("gw1", "pw1", 1);
    ASSERT_TRUE(SendAll(*r, qxgate::BuildAttachStart(1000, 600, 4, "M20240131", "z.eml")));
    ASSERT_TRUE(SendAll(*r, Data(b, true)));
    EXPECT_TRUE(WaitUntil([] { return Registered().fileOffset() == -1; })) << Registered().fileOffset();
    EXPECT_EQ(a + b, MailFile("n_z.eml"));
    EXPECT_FALSE(OpenInProcess(path));
    r->Close();
    EXPECT_EQ(-1, Reported(1).fileOffset());
  }
}

TEST_F(AttachmentSessionTest, QxGateSendsScrambledPiecesAndResumes) {
  home_->writeFile("config/qxtools.ini", "[QX_CONFIG]\nEncodeAttach=1\n");
  const std::string content = Bytes(5000, 4);
  home_->writeFile("page.html", content);
  std::string out;
  // The first 3,000 bytes, then a resume from there with compressed pieces.
  home_->writeFile("head.html", content.substr(0, 3000));
  ASSERT_EQ(0, Gate("--mac 00:11:22:33:44:02 send-attach --table U20240131 --name abc/page.html --file " +
                        home_->path("head.html") + " --piece 1000",
                    &out))
      << out;
  EXPECT_NE(std::string::npos, out.find("in 3 pieces")) << out;
  ASSERT_EQ(0, Gate("--mac 00:11:22:33:44:02 send-attach --table U20240131 --name abc/page.html --number 3 --file " +
                        home_->path("page.html") + " --offset 3000 --piece 700 --compress",
                    &out))
      << out;
  EXPECT_NE(std::string::npos, out.find("from offset 3000 in 3 pieces")) << out;
  std::string expected = content;
  for (char& ch : expected) ch = static_cast<char>(ch ^ static_cast<char>(qx::kAttachScrambleByte));
  const std::string stored = "attach/" + database() + "/actrace/20240131/abc/e_page.html";
  EXPECT_TRUE(WaitUntil([&] { return home_->readFile(stored) == expected; }));
  // qxadmin reads the scrambled file back as the gateway sent it.
  ASSERT_EQ(0, RunCommand(BuiltProgram("qxadmin") + " attach show " + home_->path(stored), &out));
  EXPECT_TRUE(out == content) << out.size() << " bytes printed";
  EXPECT_EQ(2, Gate("send-attach --table U20240131 --file x", &out)) << "no --mac, no --name";
}

}  // namespace
}  // namespace qxtest
