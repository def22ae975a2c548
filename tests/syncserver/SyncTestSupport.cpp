/*
 * Runs a sync server inside the test process on a temporary home and scratch database, and reads
 * the daily log back so that tests can judge what the server did. SetUp lays out the home,
 * StartServer brings the server up, and Connect and LoggedIn need that first because they take the
 * port from server_. The log file, run flag and test tick are process-wide, so SetUp, StopServer
 * and TearDown put the first two back in order for the next server or test.
 */
#include "tests/syncserver/SyncTestSupport.h"

#include <cstdio>

#include "foundation/LogFile.h"
#include "foundation/RunFlag.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"

namespace qxtest {

// Stands still until a test changes it, and the fixture does not reset it, so a value set by one
// test carries over to the next in the same process.
std::atomic<uint32_t> g_TestTick{1000000};

std::vector<LogLine> ReadDailyLog(const TestHome& home) { return ReadDailyLog(home.dir()); }

std::vector<LogLine> ReadDailyLog(const std::string& programDir) {
  std::vector<LogLine> lines;
  std::vector<qx::DirEntry> entries;
  if (!qx::ListDirectory(programDir + "log", &entries)) return lines;
  for (const qx::DirEntry& e : entries) {
    // Accepts names of eight characters plus the extension, such as 20240131.log.
    if (e.name.size() != 12 || e.name.compare(8, 4, ".log") != 0) continue;
    std::string data;
    if (!qx::ReadWholeFile(programDir + "log/" + e.name, &data)) continue;
    // Stops before an incomplete record at the end of the file.
    for (size_t at = 0; at + qx::kLogRecordBytes <= data.size(); at += qx::kLogRecordBytes) {
      const char* r = data.data() + at;
      // A zero level byte marks a slot without a record; used slots hold the level as an ASCII
      // digit, so '3' becomes 3.
      if (r[qx::kLogLevelOffset] == 0) continue;
      LogLine line;
      line.tag = qx::FixedText(r + qx::kLogTagOffset, qx::kLogTagBytes);
      line.level = r[qx::kLogLevelOffset] - '0';
      line.text = qx::FixedText(r + qx::kLogTextOffset, qx::kLogTextBytes);
      lines.push_back(line);
    }
  }
  return lines;
}

bool WaitUntil(const std::function<bool()>& condition, uint32_t limitMs) {
  const uint64_t deadline = qx::MonotonicMs() + limitMs;
  for (;;) {
    // Tested before the deadline, so the condition is tried at least once even with a limit of 0.
    if (condition()) return true;
    if (qx::MonotonicMs() >= deadline) return false;
    qx::SleepMs(5);
  }
}

void SyncServerFixture::SetUp() {
  QX_REQUIRE_DB();
  home_ = std::make_unique<TestHome>();
  qx::g_LogFile.Close();  // the next record opens the log of this home
  db_ = std::make_unique<ScratchDatabase>("qxsync");
  ASSERT_TRUE(db_->ok()) << db_->error();
  home_->writeFile("config/dbconf.ini", "[DB_CONFIG]\nFilePath=" + home_->path("attach") + "\n");
  qx::MakeDirectories(home_->path("config/syncpos"));
  std::string templates;
  ASSERT_TRUE(qx::ReadWholeFile(std::string(QX_SOURCE_DIR) + "/xml/aclog.xml", &templates));
  home_->writeFile("xml/aclog.xml", templates);
  qx::g_bRunning.store(1);
}

// Also runs when SetUp failed halfway, so each step must cope with members that are still null.
// The server goes first because it works on the database and home released after it.
void SyncServerFixture::TearDown() {
  StopServer();
  qx::g_LogFile.Close();
  db_.reset();
  home_.reset();
}

void SyncServerFixture::AddAccount(const std::string& name, const std::string& password, const std::string& database,
                                   const std::string& slot0Table, int32_t slot0Record) {
  qx::AccountRecord r;
  r.setName(name);
  r.setPassword(password);
  r.setDatabase(database);
  if (!slot0Table.empty()) {
    qx::PositionSlot s;
    s.setTableName(slot0Table);
    s.setRecordNumber(slot0Record);
    r.setSlot(0, s);
  }
  accounts_.push_back(r);
  qx::QxAccountFile file;
  file.setPath(qx::ProgramPath("config\\syncaccount.dat"));
  // The file is rebuilt from accounts_ on every call, so earlier accounts stay in it.
  for (const qx::AccountRecord& a : accounts_) file.appendRecord(a);
  ASSERT_EQ(0, file.saveAllRecords());
}

void SyncServerFixture::StartServer() {
  qx::SyncServerOptions options;
  options.syncPort = 0;
  options.controlPort = 0;
  options.timings.listenerPollMs = 10;
  options.timings.workerPollMs = 10;
  options.timings.finishCheckMs = 5;
  // Read only here, so a test must set converterThreads_ and sparesAheadMax_ before this call.
  options.converterThreads = converterThreads_;
  options.sparesAheadMax = sparesAheadMax_;
  options.timings.tick = [] { return g_TestTick.load(); };
  server_ = std::make_unique<qx::CSyncServer>(options);
  server_->SetDbUser("root", TestDbPassword());
  ASSERT_EQ(1, server_->Start());
  // Waiting for Finished as well ends the wait early when the server gives up during startup; the
  // next assertion tells the two apart.
  ASSERT_TRUE(WaitUntil([this] { return server_->Ready() || server_->Finished(); }));
  ASSERT_TRUE(server_->Ready()) << "the server did not come up";
}

void SyncServerFixture::StopServer() {
  if (!server_) return;
  qx::g_bRunning.store(0);
  // An expectation rather than an assertion, so that after a timeout the server is still destroyed
  // and the run flag set again, without which a later StartServer would begin with the flag
  // cleared.
  EXPECT_TRUE(WaitUntil([this] { return server_->Finished() == 1; }, 30000));
  server_.reset();
  qx::g_bRunning.store(1);
}

// Returns a client even when connecting failed; the failure is only recorded in the test result.
std::unique_ptr<qxgate::CGateClient> SyncServerFixture::Connect() {
  auto c = std::make_unique<qxgate::CGateClient>();
  EXPECT_TRUE(c->Connect("127.0.0.1", server_->BoundSyncPort()));
  return c;
}

void SyncServerFixture::Mac(unsigned char last, unsigned char mac[6]) {
  const unsigned char base[6] = {0x00, 0x11, 0x22, 0x33, 0x44, last};
  for (int i = 0; i < 6; ++i) mac[i] = base[i];
}

std::string SyncServerFixture::DeviceKey(unsigned char last) const {
  char text[16];
  // Twelve lowercase hex digits: last = 10 gives 00112233440a, then an underscore and the database
  // name.
  std::snprintf(text, sizeof text, "0011223344%02x", last);
  return std::string(text) + "_" + database();
}

std::unique_ptr<qxgate::CGateClient> SyncServerFixture::LoggedIn(const std::string& account,
                                                                 const std::string& password, unsigned char macLast,
                                                                 uint32_t version, qxgate::LoginReply* reply) {
  auto c = Connect();
  unsigned char mac[6];
  Mac(macLast, mac);
  EXPECT_TRUE(c->HandshakeAndLogin(account, password, mac, version, reply)) << account << " did not log in";
  return c;
}

bool SyncServerFixture::LogHas(const std::string& text, const std::string& tag) const {
  for (const LogLine& l : ReadDailyLog(*home_))
    if (l.text.find(text) != std::string::npos && (tag.empty() || l.tag == tag)) return true;
  return false;
}

// Counts records, not occurrences: a record containing the text twice adds one.
int SyncServerFixture::LogCount(const std::string& text) const {
  int n = 0;
  for (const LogLine& l : ReadDailyLog(*home_))
    if (l.text.find(text) != std::string::npos) ++n;
  return n;
}

bool SyncServerFixture::WaitLog(const std::string& text, const std::string& tag) const {
  // Rereads the log files on each poll, up to WaitUntil's default limit.
  return WaitUntil([&] { return LogHas(text, tag); });
}

}  // namespace qxtest
