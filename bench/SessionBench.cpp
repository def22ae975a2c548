// Many gateways at once: G gateways log in together, each then sends a plain and an
// LZO1B-compressed log batch of about 1 MB of records, and all stay connected until every
// record is stored. One run per count of QX_BENCH_GATEWAYS (default "500 2000"). The sync
// server runs in a child process (this program with --server), so its resident memory is its
// own. Prints the login latency (median, 99th percentile) against the latency of one gateway
// logging in alone in the same run, refused and lost sessions, the records stored, and the
// server's resident memory per session: while all sessions are logged in and idle, and at the
// peak of streaming against the buffers a session is given (1 MiB receive, 1 MiB
// decompression, 152 KiB text buffers). Also the server's threads and database connections
// per session while all are logged in, and the database server's pool threads at their most
// while the records are stored.
//
// The database server is the one of scripts/test or bench/run as qx-mysql sets it up
// (max_connections 2,100), not tuned by hand. The open-file limit of this process (and so of
// the server child) is raised to its hard limit: 2,000 gateways take about 4,000 descriptors
// on each side.
//
// Resident memory means something only in a build without the sanitizers (build/release).
// Needs the database server of scripts/test: QX_TEST_MYSQL_PORT and QX_TEST_MYSQL_PASSWORD.
// QX_BENCH_GATEWAYS lists the numbers of gateways; QX_BENCH_SEND=0 only logs them in;
// QX_BENCH_SERVER_WRAPPER=/usr/bin/heaptrack (a program given the server's command line) runs
// the server under a profiler, whose resident size is then printed instead;
// QX_BENCH_KEEP_LOG=DIR copies the server's log files there at the end;
// QX_BENCH_ACCOUNT_TABLES sets the day tables the account database holds (default 1,000).
// Exits 1 when a session was refused or lost or a record is missing. Each gateway keeps its own session alive
// once it has sent everything (a message without handler every 10 s, from its own thread, so
// that one gateway whose socket is full holds up no other's). The figures are also printed as result
// lines for bench/run (bench/BenchSupport.h).
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "foundation/AccountFile.h"
#include "foundation/Coding.h"
#include "foundation/DbConnection.h"
#include "foundation/RunFlag.h"
#include "ingest/RecordLayouts.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ProcessMemory.h"
#include "platform/Socket.h"
#include "syncserver/LoginStages.h"
#include "syncserver/SyncServer.h"
#include "tools/qxgate/GateClient.h"

namespace {

// S records (392 bytes, no aggregation): 2,551 of them fill just under 1,000,000 bytes. The
// gateways spread over 28 day tables so that they do not all queue for one table.
constexpr uint32_t kRecordsPerBatch = 2551;
constexpr int kDayTables = 28;
std::string DayTable(int gateway) {
  char name[16];
  std::snprintf(name, sizeof name, "S202402%02d", gateway % kDayTables + 1);
  return name;
}
constexpr uint32_t kHeartbeatMs = 10000;  // a message without handler keeps a waiting session alive
constexpr uint64_t kSessionBufferBytes = 1048576ull + 1048576ull + 6 * 4096ull + 131072ull;
// Login latency goals: 99th percentile under 100 ms at 500 gateways, under 250 ms at 2,000.
const char* LoginGoal(int gateways) { return gateways <= 500 ? "figure<100" : "figure<250"; }
constexpr int kAloneLogins = 20;  // logins one at a time: the reference latency

// ---- the server side -------------------------------------------------------------------
int RunServer(const std::string& home) {
  qx::SetProgramDirectory(home);
  qx::SyncServerOptions options;
  options.syncPort = 0;
  options.controlPort = 0;
  qx::CSyncServer server(options);
  server.SetDbUser("root", qxbench::BenchDbPassword());
  if (server.Start() != 1) return 1;
  while (!server.Ready() && !server.Finished()) qx::SleepMs(10);
  if (!server.Ready()) return 1;
  // The workers made ahead (for the gateways of the last run after a restart) are there before
  // the gateways are let in, as on a site where the server has been up a moment.
  for (int i = 0; i < 600 && server.SpareCount() < server.SpareTarget(); ++i) qx::SleepMs(50);
  qx::WriteWholeFile(qx::ProgramPath("ports.tem"),
                     std::to_string(server.BoundSyncPort()) + " " + std::to_string(server.BoundControlPort()) + "\n");
  qx::RenameFile(qx::ProgramPath("ports.tem"), qx::ProgramPath("ports.txt"));
  while (!qx::FileExists(qx::ProgramPath("stop"))) {
    // The logins one at a time are not the burst's: their stages are dropped.
    if (qx::FileExists(qx::ProgramPath("stages-reset")) && qx::RemoveFile(qx::ProgramPath("stages-reset")))
      qx::ResetLoginStages();
    qx::SleepMs(100);
  }
  qx::g_bRunning.store(0);
  while (!server.Finished()) qx::SleepMs(50);
  std::fputs(qx::LoginStagesSummary().c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

// ---- the gateways ------------------------------------------------------------------------
struct Gateway {
  std::unique_ptr<qxgate::CGateClient> client;
  double loginMs = 0;
  double connectMs = 0;    // until the system's connect returned (the listen backlog took it)
  double handshakeMs = 0;  // connect and version exchange, the part before the login message
  bool accepted = false;
  bool sent = false;
  std::string error;
};

// Threads of process `pid` (Threads: of /proc/PID/status), -1 when unreadable.
int ProcessThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 8, "Threads:") == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// A global status value of the database server (Threads_connected, Threadpool_threads), -1
// when it cannot be read.
long long DbStatus(qx::CDbConnection& db, const std::string& name) {
  qx::DbRows rows;
  if (!db.Query("SHOW GLOBAL STATUS LIKE '" + name + "'", rows) || rows.empty()) return -1;
  return std::atoll(rows[0]["Value"].c_str());
}

double LoadAverage1() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

long long StoredRecords(const std::string& database, int gateways) {
  qx::CDbConnection db;
  qxbench::InitRootConnection(db, database);
  if (!db.Connect()) return 0;
  long long n = 0;
  for (int d = 0; d < std::min(gateways, kDayTables); ++d) {
    qx::DbRows rows;
    if (db.Query("SELECT COUNT(*) AS n FROM " + DayTable(d), rows) && !rows.empty())
      n += std::atoll(rows[0]["n"].c_str());
  }
  return n;
}

// Entries of the registry that are online, through the control channel.
int OnlineEntries(int controlPort) {
  qx::CSocket udp(qx::UdpOpen());
  // One datagram per entry, sent in a burst: room for all of them.
  qx::SetReceiveBufferBytes(udp.Fd(), 4 << 20);
  unsigned char request[qx::kControlHeaderBytes] = {};
  qx::EncodeFixed32(request, qx::kControlMagic);
  qx::EncodeFixed32(request + qx::kControlCommandOffset, qx::kControlListSessions);
  qx::EncodeFixed32(request + qx::kControlLengthOffset, sizeof request);
  if (qx::SendDatagram(udp.Fd(), request, sizeof request, "127.0.0.1", controlPort) < 0) return -1;
  int online = 0;
  std::vector<unsigned char> reply(qx::kControlMaxBytes);
  while (qx::WaitReadable(udp.Fd(), 5000) == 1) {
    ssize_t n = qx::ReceiveDatagram(udp.Fd(), reply.data(), reply.size(), nullptr);
    if (n == static_cast<ssize_t>(qx::kControlHeaderBytes)) return online;
    if (n == static_cast<ssize_t>(qx::kControlEntryReplyBytes)) {
      qx::AccountRecord r;
      std::memcpy(r.bytes, reply.data() + qx::kControlHeaderBytes, qx::kAccountRecordBytes);
      online += r.online() ? 1 : 0;
    }
  }
  return -1;
}

// The account database as a site's looks when its gateways come back: the configuration
// tables a login reads (AcConfig with a few rows and both digests, the two keyword tables) and
// QX_BENCH_ACCOUNT_TABLES day tables of earlier days (default 1,000: a few months of four
// kinds), since what a login asks of the server may grow with the tables of the database.
bool FillAccountDatabase(const std::string& name) {
  qx::CDbConnection db;
  qxbench::InitRootConnection(db, name);
  std::string rows = "('md5_k','0123456789abcdef'),('md5_w','76543210')";
  for (int i = 0; i < 20; ++i) rows += ",('option" + std::to_string(i) + "','" + std::to_string(i * 11) + "')";
  std::vector<std::string> sql = {
      "CREATE TABLE AcConfig(name VARCHAR(95) NOT NULL DEFAULT '', result TEXT, KEY name (name))",
      "CREATE TABLE keywordtable(auto_id INT UNSIGNED NOT NULL DEFAULT 0, keyword_str VARCHAR(127))",
      "CREATE TABLE wkeywordtable(auto_id INT UNSIGNED NOT NULL DEFAULT 0, keyword_str VARCHAR(127))",
      "INSERT INTO AcConfig VALUES " + rows};
  const int tables = std::atoi(qx::GetEnv("QX_BENCH_ACCOUNT_TABLES", "1000").c_str());
  for (int i = 0; i < tables; ++i) {
    const int day = i / 4;  // 2023-01-01 on, four kinds a day
    char table[16];
    std::snprintf(table, sizeof table, "%c%04d%02d%02d", "AFTU"[i % 4], 2023 + day / 336, day / 28 % 12 + 1,
                  day % 28 + 1);
    sql.push_back(std::string("CREATE TABLE ") + table + " (id INT UNSIGNED NOT NULL, info VARCHAR(64))");
  }
  for (const std::string& s : sql)
    if (!db.Execute(s)) {
      std::fprintf(stderr, "bench_session: %s: %s\n", s.c_str(), db.LastErrorText().c_str());
      return false;
    }
  return true;
}

// The MAC address of burst gateway `i`.
void GatewayMac(int i, unsigned char mac[6]) {
  const unsigned char m[6] = {0x02, 0x00, 0x00, static_cast<unsigned char>(i >> 16), static_cast<unsigned char>(i >> 8),
                              static_cast<unsigned char>(i)};
  std::memcpy(mac, m, sizeof m);
}

// Every burst gateway logs in once and leaves, a few at a time: afterwards the server's
// registry (and the position files it saves) knows them, as after a site's earlier run. True
// when all of them logged in.
bool RegisterGateways(int syncPort, int gatewayCount) {
  constexpr int kThreads = 8;
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < gatewayCount;) {
        unsigned char mac[6];
        GatewayMac(i, mac);
        qxgate::CGateClient c;
        if (!c.Connect("127.0.0.1", syncPort, 30000) ||
            !c.HandshakeAndLogin("bench", "benchpw", mac, qx::kClientVersion3) || !c.Finish(30000))
          failed.fetch_add(1);
      }
    });
  for (std::thread& t : threads) t.join();
  return failed.load() == 0;
}

// One gateway that logs in and leaves, `count` times in a row: the median latency.
double AloneLoginMs(int syncPort, int count) {
  std::vector<double> v;
  for (int i = 0; i < count; ++i) {
    unsigned char mac[6] = {0x02, 0x01, 0x00, 0x00, 0x00, static_cast<unsigned char>(i)};
    const auto t0 = std::chrono::steady_clock::now();
    qxgate::CGateClient c;
    if (c.Connect("127.0.0.1", syncPort, 30000) && c.HandshakeAndLogin("bench", "benchpw", mac, qx::kClientVersion3))
      v.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return Percentile(v, 0.5);
}

int RunOnce(const std::string& self, int gatewayCount) {
  // QX_BENCH_SEND=0: log in only, to see what an idle session costs.
  const bool sendBatches = qx::GetEnv("QX_BENCH_SEND", "1") != "0";
  qxbench::CBenchHome home;
  qxbench::CBenchDatabase database("qxbench");
  if (!database.ok()) {
    std::fprintf(stderr, "bench_session: %s\n", database.error().c_str());
    return 1;
  }
  if (!FillAccountDatabase(database.name())) return 1;
  home.writeFile("config/dbconf.ini", "[DB_CONFIG]\nFilePath=" + home.path("attach") + "\n");
  qx::MakeDirectories(home.path("config/syncpos"));
  std::string templates;
  if (!qx::ReadWholeFile(qxbench::SourcePath("xml/aclog.xml"), &templates)) return 1;
  home.writeFile("xml/aclog.xml", templates);
  qx::QxAccountFile accounts;
  accounts.setPath(home.path("config/syncaccount.dat"));
  qx::AccountRecord account;
  account.setName("bench");
  account.setPassword("benchpw");
  account.setDatabase(database.name());
  accounts.appendRecord(account);
  if (accounts.saveAllRecords() != 0) return 1;

  const std::string wrapper = qx::GetEnv("QX_BENCH_SERVER_WRAPPER", "");
  int syncPort = 0, controlPort = 0;
  auto startServer = [&]() -> pid_t {
    qx::RemoveFile(home.path("ports.txt"));
    qx::RemoveFile(home.path("stop"));
    const pid_t pid = wrapper.empty()
                          ? qx::SpawnProcess(self, {"--server", home.dir()}, qx::SpawnOptions{})
                          : qx::SpawnProcess(wrapper, {self, "--server", home.dir()}, qx::SpawnOptions{});
    if (pid < 0) return pid;
    std::string ports;
    for (int i = 0; i < 1200 && !qx::ReadWholeFile(home.path("ports.txt"), &ports); ++i) qx::SleepMs(50);
    if (std::sscanf(ports.c_str(), "%d %d", &syncPort, &controlPort) != 2) {
      std::fprintf(stderr, "bench_session: the server did not start\n");
      qx::TerminateProcess(pid, 1000);
      return -1;
    }
    return pid;
  };
  // QX_BENCH_RESTART (default 1): the burst is that of a restart, the server having known every
  // gateway in its earlier run; 0: a new site, whose gateways the server has never seen.
  const bool restart = qx::GetEnv("QX_BENCH_RESTART", "1") != "0";
  qx::CDbConnection statusDb;
  qxbench::InitRootConnection(statusDb);
  if (!statusDb.Connect()) {
    std::fprintf(stderr, "bench_session: %s\n", statusDb.LastErrorText().c_str());
    return 1;
  }
  // After a restart the server makes its spare workers (and their connections) for the
  // gateways it knew before the burst; they are part of what the sessions cost, so the
  // per-session figures count from the base of a server that knew no gateway: the earlier
  // run's, measured before any gateway logged in.
  int64_t plainRss = 0;
  int plainThreads = 0;
  long long plainConnections = 0;
  if (restart) {
    const pid_t earlier = startServer();
    if (earlier < 0) return 1;
    qx::SleepMs(400);
    plainRss = qx::ProcessResidentBytes(earlier);
    plainThreads = ProcessThreads(earlier);
    plainConnections = DbStatus(statusDb, "Threads_connected");
    const bool registered = RegisterGateways(syncPort, gatewayCount);
    home.writeFile("stop", "");
    int earlierStatus = -1;
    if (!qx::WaitProcessFor(earlier, 120000, &earlierStatus)) qx::TerminateProcess(earlier, 1000);
    if (!registered) {
      std::fprintf(stderr, "bench_session: the gateways could not be registered in an earlier run\n");
      return 1;
    }
  }
  const pid_t server = startServer();
  if (server < 0) return 1;
  std::printf("burst: %s\n", restart ? "after a restart (the server knew every gateway)" : "a new site");
  qx::SleepMs(200);
  const double aloneMs = AloneLoginMs(syncPort, kAloneLogins);
  home.writeFile("stages-reset", "");
  qx::SleepMs(200);
  const int64_t rssReady = qx::ProcessResidentBytes(server);
  const int threadsReady = ProcessThreads(server);
  const long long connectionsReady = DbStatus(statusDb, "Threads_connected");
  if (restart)
    std::printf("made ahead for the burst: %.1f MiB, %d threads, %lld database connections (without: %.1f MiB, %d, %lld)\n",
                static_cast<double>(rssReady) / 1048576.0, threadsReady, connectionsReady,
                static_cast<double>(plainRss) / 1048576.0, plainThreads, plainConnections);
  const int64_t rssBase = restart ? plainRss : rssReady;
  const int threadsBase = restart ? plainThreads : threadsReady;
  const long long connectionsBase = restart ? plainConnections : connectionsReady;

  std::vector<Gateway> gateways(static_cast<size_t>(gatewayCount));
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  int loggedIn = 0;
  int measuredIdle = 0;
  int64_t rssIdle = 0;
  int threadsIdle = 0;
  long long connectionsIdle = 0;
  int done = 0;                  // gateways that have sent everything (or failed)
  bool finished = false;         // the records are counted: the heartbeats stop
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < gatewayCount; ++i) {
    threads.emplace_back([&, i] {
      Gateway& g = gateways[static_cast<size_t>(i)];
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return go; });
      }
      unsigned char mac[6];
      GatewayMac(i, mac);
      const auto t0 = std::chrono::steady_clock::now();
      g.client = std::make_unique<qxgate::CGateClient>();
      g.accepted = g.client->Connect("127.0.0.1", syncPort, 30000);
      g.connectMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      g.accepted = g.accepted && g.client->Handshake(qx::kClientVersion3) == 0;
      g.handshakeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      g.accepted = g.accepted && g.client->Login("bench", "benchpw", mac, qx::kClientVersion3).Accepted();
      g.loginMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      {
        // Everybody is logged in before anybody sends: all sessions are open at once.
        // Only the last one wakes the others: a wake-up per login would have every waiting
        // thread run once per login, thousands of times over, while the later gateways are
        // still in their handshakes.
        std::unique_lock<std::mutex> lock(mutex);
        if (++loggedIn == gatewayCount) cv.notify_all();
        cv.wait(lock, [&] { return loggedIn == gatewayCount; });
        // The last one through measures every session logged in and idle.
        if (++measuredIdle == gatewayCount) {
          qx::SleepMs(500);  // the workers take their sessions up
          rssIdle = qx::ProcessResidentBytes(server);
          threadsIdle = ProcessThreads(server);
          connectionsIdle = DbStatus(statusDb, "Threads_connected");
          cv.notify_all();
        }
        cv.wait(lock, [&] { return measuredIdle == gatewayCount && rssIdle != 0; });
      }
      // Once done, the gateway keeps its session alive until the records are counted (the
      // server drops a session silent for a minute).
      auto keepAlive = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++done;
        cv.notify_all();
        if (!g.accepted) return;
        unsigned char beat[12] = {};
        qx::EncodeFixed32(beat, qx::kCmdConfigNoHandler);
        qx::EncodeFixed32(beat + 4, sizeof beat);
        while (!cv.wait_for(lock, std::chrono::milliseconds(kHeartbeatMs), [&] { return finished; })) {
          lock.unlock();
          g.client->Send(beat, sizeof beat);
          lock.lock();
        }
      };
      if (!g.accepted) {
        g.error = "login";
        keepAlive();
        return;
      }
      if (!sendBatches) {
        g.sent = true;
        keepAlive();
        return;
      }
      qxgate::SendLogsOptions o;
      o.table = DayTable(i);
      o.devId = static_cast<uint32_t>(i + 1);
      o.batchRecords = kRecordsPerBatch;
      o.count = kRecordsPerBatch;
      o.firstSequence = 1;
      g.sent = qxgate::SendGeneratedLogs(*g.client, o, &sent, &g.error);
      o.firstSequence = 1 + kRecordsPerBatch;
      o.compress = true;
      g.sent = g.sent && qxgate::SendGeneratedLogs(*g.client, o, &sent, &g.error);
      keepAlive();
    });
  }
  // Through the run: the server's threads, the database server's pool threads and the load
  // at their most.
  std::atomic<bool> sampling{true};
  std::atomic<long long> poolThreadsPeak{0};
  std::atomic<int> serverThreadsPeak{0};
  std::atomic<double> loadPeak{0};
  std::thread sampler([&] {
    qx::CDbConnection db;
    qxbench::InitRootConnection(db);
    const bool connected = db.Connect();
    while (sampling.load()) {
      if (connected) poolThreadsPeak.store(std::max(poolThreadsPeak.load(), DbStatus(db, "Threadpool_threads")));
      serverThreadsPeak.store(std::max(serverThreadsPeak.load(), ProcessThreads(server)));
      loadPeak.store(std::max(loadPeak.load(), LoadAverage1()));
      for (int i = 0; i < 10 && sampling.load(); ++i) qx::SleepMs(100);
    }
  });
  const double loadStart = LoadAverage1();
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  cv.notify_all();
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done == gatewayCount; });
  }

  const long long expected = sendBatches ? static_cast<long long>(gatewayCount) * 2 * kRecordsPerBatch : 0;
  // Only what the gateways that sent everything can deliver is waited for.
  long long deliverable = 0;
  for (const Gateway& g : gateways)
    if (sendBatches && g.accepted && g.sent) deliverable += 2 * kRecordsPerBatch;
  int64_t rssPeak = qx::ProcessResidentBytes(server);
  long long stored = 0;
  // At most ten minutes of waiting, however long one count of ten million rows takes.
  const uint64_t countUntil = qx::MonotonicMs() + 600000;
  for (;;) {
    stored = StoredRecords(database.name(), gatewayCount);
    rssPeak = std::max(rssPeak, qx::ProcessResidentBytes(server));
    if (stored >= deliverable || qx::MonotonicMs() >= countUntil) break;
    qx::SleepMs(100);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rssPeak = std::max(rssPeak, qx::ProcessResidentBytes(server));
  const int online = OnlineEntries(controlPort);
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  sampling.store(false);
  sampler.join();

  for (Gateway& g : gateways) g.client.reset();
  home.writeFile("stop", "");
  int status = -1;
  if (!qx::WaitProcessFor(server, 60000, &status)) qx::TerminateProcess(server, 1000);
  const std::string keepLog = qx::GetEnv("QX_BENCH_KEEP_LOG", "");
  std::vector<qx::DirEntry> logs;
  if (!keepLog.empty() && qx::MakeDirectories(keepLog) && qx::ListDirectory(home.path("log"), &logs))
    for (const qx::DirEntry& e : logs)
      if (!e.isDirectory) qx::CopyFileOverwrite(home.path("log/" + e.name), keepLog + "/" + e.name);

  std::vector<double> latencies, handshakes, connects;
  int refused = 0, failedSends = 0;
  for (const Gateway& g : gateways) {
    if (g.accepted) handshakes.push_back(g.handshakeMs);
    if (g.accepted) connects.push_back(g.connectMs);
    if (g.accepted)
      latencies.push_back(g.loginMs);
    else
      ++refused;
    if (g.accepted && !g.sent) ++failedSends;
  }
  const double perSession = static_cast<double>(rssPeak - rssBase) / gatewayCount;
  const double perIdleSession = static_cast<double>(rssIdle - rssBase) / gatewayCount;
  std::printf("gateways: %d, logged in: %zu, refused: %d, sends failed: %d, online at the end: %d\n", gatewayCount,
              latencies.size(), refused, failedSends, online);
  std::printf("login latency: median %.1f ms, 99th percentile %.1f ms, max %.1f ms; one gateway alone %.1f ms\n",
              Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0), aloneMs);
  std::printf("of which connect and version exchange: median %.1f ms, 99th percentile %.1f ms\n",
              Percentile(handshakes, 0.5), Percentile(handshakes, 0.99));
  // The connect returns once the system has the connection in the listen backlog; the wait for
  // the version answer after it is the wait for a handshake slot and the listener's turn.
  std::printf("of which connect alone: median %.1f ms, 99th percentile %.1f ms\n", Percentile(connects, 0.5),
              Percentile(connects, 0.99));
  std::printf("records: stored %lld of %lld in %.1f s (%.0f records/s)\n", stored, expected, seconds,
              static_cast<double>(stored) / seconds);
  std::printf("server resident: base %.1f MiB, idle sessions %.1f MiB, peak %.1f MiB; per session idle %.0f KiB, "
              "streaming %.0f KiB\n",
              static_cast<double>(rssBase) / 1048576.0, static_cast<double>(rssIdle) / 1048576.0,
              static_cast<double>(rssPeak) / 1048576.0, perIdleSession / 1024.0, perSession / 1024.0);
  std::printf("session buffers: %.0f KiB; resident per session / buffers = %.3f\n",
              static_cast<double>(kSessionBufferBytes) / 1024.0, perSession / static_cast<double>(kSessionBufferBytes));
  std::printf("per session while all are logged in: %.2f server threads (%d, base %d), %.2f database connections "
              "(%lld, base %lld)\n",
              static_cast<double>(threadsIdle - threadsBase) / gatewayCount, threadsIdle, threadsBase,
              static_cast<double>(connectionsIdle - connectionsBase) / gatewayCount, connectionsIdle, connectionsBase);
  std::printf("through the run: server threads at most %d, database pool threads at most %lld; load average %.1f at "
              "the start, %.1f at most\n",
              serverThreadsPeak.load(), poolThreadsPeak.load(), loadStart, loadPeak.load());
  // A session is online from its first message on: only gateways that sent can be counted.
  const bool ok = refused == 0 && failedSends == 0 && stored == expected && (!sendBatches || online == gatewayCount);
  if (!ok) std::printf("FAILED: refused or lost sessions, or missing records\n");
  // Result lines: the login latency against one login alone, and resident memory per session
  // against the buffers it is given (idle: the login's share only).
  const std::string at = "_" + std::to_string(gatewayCount) + "gw";
  const double p50 = Percentile(latencies, 0.5), p99 = Percentile(latencies, 0.99);
  const std::optional<double> alone = aloneMs > 0 ? std::optional<double>(aloneMs) : std::nullopt;
  qxbench::PrintResult("login_p50" + at, p50, "ms", alone, alone ? std::optional<double>(p50 / aloneMs) : std::nullopt,
                       "-", ok);
  qxbench::PrintResult("login_p99" + at, p99, "ms", alone, alone ? std::optional<double>(p99 / aloneMs) : std::nullopt,
                       LoginGoal(gatewayCount), ok);
  if (sendBatches)
    qxbench::PrintResult("memory_per_session" + at, perSession / 1024.0, "KiB",
                         static_cast<double>(kSessionBufferBytes) / 1024.0,
                         perSession / static_cast<double>(kSessionBufferBytes), "ratio<=1.10", ok, 0);
  qxbench::PrintResult("memory_per_idle_session" + at, perIdleSession / 1024.0, "KiB",
                       static_cast<double>(kSessionBufferBytes) / 1024.0,
                       perIdleSession / static_cast<double>(kSessionBufferBytes), "figure<256", ok, 0);
  qxbench::PrintResult("threads_per_session" + at, static_cast<double>(threadsIdle - threadsBase) / gatewayCount,
                       "threads", std::nullopt, std::nullopt, "-", ok, 2);
  qxbench::PrintResult("db_connections_per_session" + at,
                       static_cast<double>(connectionsIdle - connectionsBase) / gatewayCount, "connections",
                       std::nullopt, std::nullopt, "-", ok, 2);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  qx::RaiseOpenFileLimit();
  if (argc == 3 && std::string(argv[1]) == "--server") return RunServer(argv[2]);
  const std::string self = qx::ProgramDirectory() + "bench_session";
  if (!qxbench::BenchDbAvailable()) {
    std::fprintf(stderr, "bench_session: needs the test database (QX_TEST_MYSQL_PORT, QX_TEST_MYSQL_PASSWORD)\n");
    return 1;
  }
  int status = 0;
  std::istringstream counts(qx::GetEnv("QX_BENCH_GATEWAYS", "500 2000"));
  for (std::string word; counts >> word;) {
    const int n = std::max(1, std::atoi(word.c_str()));
    std::printf("---- %d gateways\n", n);
    if (RunOnce(self, n) != 0) status = 1;
  }
  return status;
}
