// Ingestion throughput: log batches into the database against a plain client that inserts the
// same rows as 64 KiB multi-row statements with a COMMIT each (the reference), measured in the
// same run, and against a second plain client that sends the same chunks as parameter arrays of
// a prepared INSERT with a COMMIT each (what the bulk protocol alone does with those rows). For
// S (no aggregation) and F, from one gateway and from eight at once (against eight plain
// clients), with plain and with compressed batches, it prints records/s, the ratios and the
// server's CPU time per record, in two stages:
//   in-process   the batch handler driven through the session stand-in of the gateway library;
//   end to end   gateways of the gateway client library (the code of qxgate) log in over TCP
//                loopback to a CSyncServer running in this process and send their batches.
// The gateway's own work (generating, enciphering the batches) is done before the clock starts.
// The handler sends rows as parameter arrays (BulkInsert=1, the default); the in-process stage
// is also run with BulkInsert=0 (statement text) in the same run, and the eight-gateway goals
// are that run's ratios: the bulk path must not fall below the text path.
//
// Run it with one command, which builds the release configuration and starts a private
// database server for the run:   scripts/bench   (bench/run: every benchmark, one table)
// Each configuration also prints its result lines for bench/run (bench/BenchSupport.h).
// Or against a running server: QX_TEST_MYSQL_PORT, QX_TEST_MYSQL_PASSWORD, build/release/bench/bench_ingest.
// QX_BENCH_RECORDS  records per configuration (default 1,000,000, shared by the gateways)
// QX_BENCH_RATE     records per second of one gateway's traffic (default 280: 1,000,000 records
//                   of one gateway span about an hour, twelve slices)
// QX_BENCH_ROUNDS   measurements per configuration; the ratios printed are their medians, of an
//                   even number of rounds the mean of the two middle ones (default 1)
// QX_BENCH_ONLY     e.g. "F1" or "S8": one configuration only
// QX_BENCH_MODEL    traffic model of the F records: "flows" (users on one flow for a run of
//                   records: consecutive records share their aggregation groups), "uniform"
//                   (every record an independent draw: the worst case for the aggregation), or
//                   "both" (default: F with flows, then F with uniform as the worst case)
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "maintenance/DiskMonitor.h"
#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "foundation/DbConnection.h"
#include "foundation/LogFile.h"
#include "foundation/RunFlag.h"
#include "ingest/Aggregation.h"
#include "ingest/DeviceMaps.h"
#include "ingest/LogBatch.h"
#include "ingest/RecordInsert.h"
#include "ingest/RecordLayouts.h"
#include "ingest/TableTemplates.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "syncserver/SyncServer.h"
#include "tools/qxgate/BatchSession.h"
#include "tools/qxgate/GateClient.h"
#include "tools/qxgate/RecordGenerator.h"

namespace {

constexpr size_t kStatementBytes = 65536;
constexpr uint32_t kChunkMaxRows = 15000;
constexpr uint32_t kGatewaysMany = 8;
constexpr uint32_t kEndToEndLimitMs = 1800000;  // a run that takes longer has failed
// One gateway on the bulk path: S and F with flows at 1.4 of the 64 KiB reference and at 0.8 of
// the bulk protocol alone; F without locality (the worst case) at 0.8 of the reference.
constexpr const char* kOneGatewayGoal = "ratio>=1.40";
constexpr const char* kOneGatewayWorstGoal = "ratio>=0.80";
constexpr const char* kBulkAloneGoal = "ratio>=0.80";
// The disk check before each message costs at most 3 % of the end-to-end figure without it.
constexpr const char* kDiskCheckGoal = "ratio>=0.97";

uint32_t g_RecordsPerSecond = 280;
double g_MessageSeconds = 0;  // one message of the S session of one gateway, end to end
qxgate::TrafficModel g_Model = qxgate::TrafficModel::kFlows;
std::string g_SourceAclog;

std::unique_ptr<qx::CDbConnection> Connect(const std::string& database) {
  auto db = std::make_unique<qx::CDbConnection>();
  qxbench::InitRootConnection(*db, database);
  if (!db->Connect()) {
    std::fprintf(stderr, "cannot connect: %s\n", db->LastErrorText().c_str());
    std::exit(1);
  }
  return db;
}

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double ThreadCpuSeconds() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A program directory with the template file, the database settings and an account file.
// The directory before it is the program directory again once it goes.
struct Home {
  qxbench::CBenchHome home;
  Home() {
    qx::MakeDirectories(qx::ProgramPath("xml"));
    qx::MakeDirectories(qx::ProgramPath("config/syncpos"));
    qx::MakeDirectories(qx::ProgramPath("attach"));
    qx::WriteWholeFile(qx::ProgramPath("xml/aclog.xml"), g_SourceAclog);
    qx::WriteWholeFile(qx::ProgramPath("config/dbconf.ini"),
                       "[DB_CONFIG]\nSQLPWD=\nFilePath=" + qx::ProgramPath("attach") + "/\n");
  }
  ~Home() { qx::g_LogFile.Close(); }  // before the folder goes
};

// The work of one gateway: its records in batches, and the same rows as plain statements.
struct Gateway {
  uint32_t number = 0;  // 1.. : device id, MAC, account
  std::string table;
  std::string database;   // the account database
  std::string reference;  // the plain client's database
  std::string account;
  unsigned char mac[6] = {};
  uint32_t records = 0;
  std::vector<std::string> batches;     // whole messages, enciphered under the transport key
  std::vector<std::string> packed;      // the same batches compressed
  std::vector<std::string> statements;  // the plain client's statements
  std::vector<std::string> payloads;    // the records of each batch (the arrays point into them)
  std::vector<std::unique_ptr<qx::CBulkRows>> arrays;  // the same chunks as parameter arrays
  std::vector<qx::CAggregationSums> sums;  // F: each chunk's aggregation sums, as the handler sends them
  std::vector<std::string> sumTables;      // F: the aggregation tables they go to
  uint64_t aggregationRows = 0;         // upsert rows of the handler's chunks (F)
  uint64_t chunks = 0;                  // the handler's chunks
  double cpuSeconds = 0;
  bool failed = false;
};

void ResetDatabase(const std::string& name) {
  auto admin = Connect("");
  admin->Execute("DROP DATABASE IF EXISTS `" + name + "`");
  admin->Execute("CREATE DATABASE `" + name + "`");
}

// The CREATE TABLE of root/Mem's table of `kind` in the template file, for `name`.
std::string AggregationCreate(char kind, const std::string& name) {
  const std::string tag = std::string("<Name>") + kind + "</Name><Create>";
  const size_t from = g_SourceAclog.find(tag);
  if (from == std::string::npos) return {};
  const size_t to = g_SourceAclog.find("</Create>", from);
  return qx::FormatTemplate(g_SourceAclog.substr(from + tag.size(), to - from - tag.size()), name);
}

void ResetReference(Gateway& g) {
  ResetDatabase(g.reference);
  auto ref = Connect(g.reference);
  qx::TableContext ctx{*ref, g.reference, "bench"};
  qx::CreateTableFromTemplate(ctx, g.table);
  // The aggregation tables of the reference with the sums (Mem_<date>_<slice>_<kind>_<device>).
  for (const std::string& t : g.sumTables)
    if (!ref->Execute(AggregationCreate(t[t.size() - 1 - std::to_string(g.number).size() - 1], t))) {
      std::fprintf(stderr, "reference: %s\n", ref->LastErrorText().c_str());
      std::exit(1);
    }
}

void Prepare(Gateway& g, uint32_t seed) {
  const char type = g.table[0];
  const size_t bytesPerRecord = qx::RecordFixedBytes(type);
  const uint32_t perBatch = static_cast<uint32_t>((qx::kDecompressBufferBytes - qx::kLogBatchHeaderBytes) / bytesPerRecord);
  g.sumTables.clear();
  g.sums.clear();
  ResetReference(g);
  auto ref = Connect(g.reference);
  qx::WorkerBuffers buffers;
  buffers.Allocate();
  std::string sql;
  uint32_t rows = 0;
  qx::LogRecord decoded;
  g.payloads.reserve(g.records / perBatch + 1);
  auto bulk = std::make_unique<qx::CBulkRows>();
  bulk->Reset(g.table, 0);
  qx::CAggregationSums sums;  // the upserts the handler sends with each chunk
  const std::string date = g.table.substr(1);
  for (uint32_t first = 1; first <= g.records; first += perBatch) {
    const uint32_t n = std::min(perBatch, g.records + 1 - first);
    g.payloads.emplace_back();
    std::string& batch = g.payloads.back();
    for (uint32_t i = 0; i < n; ++i) qxgate::GenerateRecord(g.table, first + i, seed, batch, g.number, g_RecordsPerSecond, g_Model);
    g.batches.push_back(qxgate::BuildBatchMessage(g.table, first, n, batch, false));
    g.packed.push_back(qxgate::BuildBatchMessage(g.table, first, n, batch, true));
    // The same rows for the plain client, cut the way the handler cuts its chunks.
    for (size_t at = 0; at < batch.size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(batch.data()) + at;
      const int len = sql.empty() ? qx::BuildFirstRow(g.table, p, batch.size() - at, sql, *ref, buffers, 0, decoded)
                                  : qx::BuildNextRow(g.table, p, batch.size() - at, sql, *ref, buffers, 0, decoded);
      if (len <= 0) break;
      at += static_cast<size_t>(len);
      ++rows;
      bulk->Add(decoded);
      sums.Add(date, g.number, decoded);
      // The handler's chunks end with its batches as well.
      if (sql.size() >= kStatementBytes || rows == kChunkMaxRows || at == batch.size()) {
        g.statements.push_back(std::move(sql));
        sql.clear();
        g.arrays.push_back(std::move(bulk));
        bulk = std::make_unique<qx::CBulkRows>();
        bulk->Reset(g.table, 0);
        rows = 0;
        g.aggregationRows += sums.Groups();
        ++g.chunks;
        if (type == 'F') {
          for (const std::string& statement : sums.Statements()) {
            const size_t from = std::strlen("insert into ");
            const std::string name = statement.substr(from, statement.find('(') - from);
            if (std::find(g.sumTables.begin(), g.sumTables.end(), name) == g.sumTables.end()) g.sumTables.push_back(name);
          }
          g.sums.push_back(std::move(sums));
          sums = qx::CAggregationSums();
        }
        sums.Clear();
      }
    }
  }
}

void RunReference(Gateway& g) {
  auto db = Connect(g.reference);
  db->Execute("SET AUTOCOMMIT=0");
  for (const std::string& s : g.statements) {
    if (!db->Execute(s) || !db->Commit()) {
      std::fprintf(stderr, "reference: %s\n", db->LastErrorText().c_str());
      g.failed = true;
      return;
    }
  }
}

// The same chunks as parameter arrays of the prepared INSERT, a COMMIT each.
void RunBulkReference(Gateway& g) {
  auto db = Connect(g.reference);
  db->Execute("SET AUTOCOMMIT=0");
  for (const auto& rows : g.arrays) {
    if (!db->BulkExecute(rows->Statement(), rows->Columns(), rows->Rows()) || !db->Commit()) {
      std::fprintf(stderr, "bulk reference: %s\n", db->LastErrorText().c_str());
      g.failed = true;
      return;
    }
  }
}

// The same chunks as parameter arrays and, in the same transaction, their aggregation sums as
// the parameter arrays of their upserts, a COMMIT each: what the server alone does with the
// handler's statements (F).
void RunBulkSumsReference(Gateway& g) {
  auto db = Connect(g.reference);
  db->Execute("SET AUTOCOMMIT=0");
  for (size_t i = 0; i < g.arrays.size(); ++i) {
    const auto& rows = g.arrays[i];
    if (!db->BulkExecute(rows->Statement(), rows->Columns(), rows->Rows()) || !g.sums[i].ExecuteArrays(*db) ||
        !db->Commit()) {
      std::fprintf(stderr, "bulk reference with sums: %s\n", db->LastErrorText().c_str());
      g.failed = true;
      return;
    }
  }
}

// Writes the setting that chooses between parameter arrays and statement text.
void UseBulk(bool bulk) {
  qx::WriteWholeFile(qx::ProgramPath("config/qxtools.ini"), std::string("[QX_CONFIG]\nBulkInsert=") + (bulk ? "1" : "0") + "\n");
}

// Counts the aggregation tables of every gateway's account database while a run streams (the
// largest count seen), every 200 ms on connections of its own.
class CTableSampler {
 public:
  explicit CTableSampler(const std::vector<Gateway>& all) {
    thread_ = std::thread([this, &all] {
      std::vector<std::unique_ptr<qx::CDbConnection>> dbs;
      for (const Gateway& g : all) dbs.push_back(Connect(g.database));
      while (!stop_.load()) {
        for (auto& db : dbs) {
          qx::DbRows rows;
          if (db->Query("show tables like 'mem_%'", rows)) most_ = std::max(most_.load(), static_cast<int>(rows.size()));
        }
        for (int i = 0; i < 20 && !stop_.load(); ++i) qx::SleepMs(10);
      }
    });
  }
  ~CTableSampler() { Stop(); }
  int Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return most_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

std::string InProcessKey(const Gateway& g) {
  char key[32];
  std::snprintf(key, sizeof key, "02000000ff%02x_", g.number);
  return key + g.database;
}

void RunHandler(Gateway& g, int accountIndex, bool packed) {
  qxgate::CBatchSession session(Connect(g.database), InProcessKey(g), static_cast<uint32_t>(accountIndex), g.account,
                                g.database);
  // As behind the dispatcher: each batch overlaps the last COMMIT of the one before.
  session.overlapBatches = true;
  const double cpu = ThreadCpuSeconds();
  for (const std::string& m : packed ? g.packed : g.batches) {
    if (session.Send(m) != qx::HandlerResult::kConsumed) {
      std::fprintf(stderr, "handler refused a batch of %s\n", g.table.c_str());
      g.failed = true;
      return;
    }
  }
  if (session.Settle() == qx::BatchSettle::kEnded) {
    std::fprintf(stderr, "the last COMMIT of %s failed\n", g.table.c_str());
    g.failed = true;
    return;
  }
  g.cpuSeconds = ThreadCpuSeconds() - cpu;
}

template <typename Fn>
double RunAll(std::vector<Gateway>& all, Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < all.size(); ++i) threads.emplace_back([&, i] { fn(all[i], static_cast<int>(i)); });
  for (std::thread& t : threads) t.join();
  return Seconds(start);
}

// The in-process stage: wall seconds, and the handler threads' CPU seconds in `cpu`; the most
// aggregation tables an account held while it ran in `tables` (no converter runs here).
double MeasureInProcess(std::vector<Gateway>& all, bool packed, bool bulk, double* cpu, int* tables) {
  Home home;
  UseBulk(bulk);
  qx::g_AccountRegistry.LoadRegistry();
  qx::g_DeviceMaps.Clear();
  std::vector<int> indexes(all.size(), -1);
  for (size_t i = 0; i < all.size(); ++i) {
    Gateway& g = all[i];
    ResetDatabase(g.database);
    qx::AccountRecord login;
    login.setName(g.account);
    login.setPassword("pw");
    login.setDatabase(g.database);
    std::memcpy(login.mac(), g.mac, 6);
    qx::g_AccountRegistry.RegisterLogin(login, &indexes[i]);
    qx::g_DeviceMaps.CreateSemaphore(InProcessKey(g));
  }
  CTableSampler sampler(all);
  const double seconds = RunAll(all, [&](Gateway& g, int i) { RunHandler(g, indexes[static_cast<size_t>(i)], packed); });
  *tables = sampler.Stop();
  *cpu = 0;
  for (const Gateway& g : all) *cpu += g.cpuSeconds;
  return seconds;
}

// The position the registry holds for the gateway's table, or -100.
int32_t RegistryPosition(const Gateway& g) { return qxbench::RegistryPosition(g.account, g.mac, g.table); }

// The end-to-end stage: wall seconds from the first batch sent to the last position committed,
// and the server's CPU seconds (the process's less the gateways' and this thread's) in `cpu`;
// the most aggregation tables an account held while it streamed in `tables` (the server's
// converter threads fold them meanwhile).
double MeasureEndToEnd(std::vector<Gateway>& all, bool packed, double* cpu, int* tables, bool diskCheck = true) {
  Home home;
  UseBulk(true);
  qx::QxAccountFile file;
  file.setPath(qx::ProgramPath("config\\syncaccount.dat"));
  for (Gateway& g : all) {
    ResetDatabase(g.database);
    qx::AccountRecord r;
    r.setName(g.account);
    r.setPassword("pw");
    r.setDatabase(g.database);
    file.appendRecord(r);
  }
  if (file.saveAllRecords() != 0) std::exit(1);
  qx::g_DeviceMaps.Clear();
  qx::SyncServerOptions options;
  options.syncPort = 0;
  options.controlPort = 0;
  options.diskCheck = diskCheck;
  qx::CSyncServer server(options);
  server.SetDbUser("root", qxbench::BenchDbPassword());
  if (server.Start() != 1) std::exit(1);
  while (!server.Ready() && !server.Finished()) qx::SleepMs(10);
  if (!server.Ready()) {
    std::fprintf(stderr, "the sync server did not start\n");
    std::exit(1);
  }

  std::atomic<uint32_t> loggedIn{0};
  std::atomic<bool> go{false};
  std::atomic<double> clientCpu{0};
  std::vector<std::unique_ptr<qxgate::CGateClient>> clients(all.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < all.size(); ++i) {
    threads.emplace_back([&, i] {
      const double cpu0 = ThreadCpuSeconds();
      Gateway& g = all[i];
      clients[i] = std::make_unique<qxgate::CGateClient>();
      qxgate::CGateClient& c = *clients[i];
      if (!c.Connect("127.0.0.1", server.BoundSyncPort(), 30000) ||
          !c.HandshakeAndLogin(g.account, "pw", g.mac, qx::kClientVersion3)) {
        std::fprintf(stderr, "gateway %u could not log in\n", g.number);
        g.failed = true;
      }
      ++loggedIn;
      while (!go.load()) qx::SleepMs(1);
      const double cpu1 = ThreadCpuSeconds();
      const std::vector<std::string>& batches = packed ? g.packed : g.batches;
      for (size_t k = 0; k < batches.size() && !g.failed; ++k) {
        if (!c.Send(batches[k].data(), batches[k].size())) {
          std::fprintf(stderr, "gateway %u lost its connection\n", g.number);
          g.failed = true;
        }
      }
      double expected = clientCpu.load();
      const double mine = ThreadCpuSeconds() - cpu1;
      while (!clientCpu.compare_exchange_weak(expected, expected + mine)) {
      }
      (void)cpu0;
    });
  }
  while (loggedIn.load() < all.size()) qx::SleepMs(1);
  CTableSampler sampler(all);
  const double process0 = ProcessCpuSeconds();
  const double main0 = ThreadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  // Stored when every gateway's position has reached its last record.
  bool done = false;
  for (uint64_t waited = 0; !done && waited < kEndToEndLimitMs; waited += 20) {
    qx::SleepMs(20);
    done = true;
    for (const Gateway& g : all) done = done && !g.failed && RegistryPosition(g) == static_cast<int32_t>(g.records + 1);
    bool failed = false;
    for (const Gateway& g : all) failed = failed || g.failed;
    if (failed) break;
  }
  const double seconds = Seconds(start);
  *tables = sampler.Stop();
  for (std::thread& t : threads) t.join();
  *cpu = ProcessCpuSeconds() - process0 - clientCpu.load() - (ThreadCpuSeconds() - main0);
  if (!done) {
    std::fprintf(stderr, "end to end: not every record was stored:");
    for (const Gateway& g : all) std::fprintf(stderr, " %d/%u", RegistryPosition(g), g.records + 1);
    std::fprintf(stderr, "\n");
    for (Gateway& g : all) g.failed = true;
  }
  clients.clear();
  qx::g_bRunning.store(0);
  while (!server.Finished()) qx::SleepMs(10);
  qx::g_bRunning.store(1);
  return seconds;
}

// One configuration: `gateways` gateways of `table` sharing `records` records.
void Measure(const std::string& table, uint32_t gateways, uint32_t records, int rounds) {
  std::vector<Gateway> all(gateways);
  const std::string suffix = std::to_string(::getpid()) + "_" + table.substr(0, 1) + std::to_string(gateways);
  for (uint32_t i = 0; i < gateways; ++i) {
    Gateway& g = all[i];
    g.number = i + 1;
    g.table = table;
    g.database = "qxbench_" + suffix + "_" + std::to_string(i);
    g.reference = "qxbenchref_" + suffix + "_" + std::to_string(i);
    g.account = "bench" + std::to_string(g.number);
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, static_cast<unsigned char>(g.number)};
    std::memcpy(g.mac, mac, 6);
    g.records = records / gateways;
    Prepare(g, 36000 + i * 977);
  }
  const double total = static_cast<double>(records / gateways * gateways);
  uint64_t aggregationRows = 0;
  uint64_t chunks = 0;
  for (const Gateway& g : all) {
    aggregationRows += g.aggregationRows;
    chunks += g.chunks;
  }

  // Per round: the two references, then the stages on plain and on compressed batches.
  // kEndUnchecked: the plain end-to-end run without the disk check before each message; it
  // runs before the checked one in even rounds and after it in odd ones, as the second run
  // meets the server still purging the first's data.
  enum Stage { kInPlain, kInPacked, kInText, kEndPlain, kEndPacked, kEndUnchecked, kStages };
  const char* stageId[kStages] = {"in-process", "in-process_compressed", "in-process_text", "end-to-end",
                                  "end-to-end_compressed", "end-to-end_no-disk-check"};
  std::vector<double> reference, bulkAlone, bulkSums, seconds[kStages], cpu[kStages];
  const bool withSums = table[0] == 'F';
  int tables[kStages] = {};
  for (int round = 0; round < rounds; ++round) {
    for (Gateway& g : all) ResetReference(g);
    reference.push_back(RunAll(all, [](Gateway& g, int) { RunReference(g); }));
    for (Gateway& g : all) ResetReference(g);
    bulkAlone.push_back(RunAll(all, [](Gateway& g, int) { RunBulkReference(g); }));
    if (withSums) {
      for (Gateway& g : all) ResetReference(g);
      bulkSums.push_back(RunAll(all, [](Gateway& g, int) { RunBulkSumsReference(g); }));
    }
    const int order[kStages] = {kInPlain, kInPacked, kInText, round % 2 == 0 ? kEndUnchecked : kEndPlain,
                                round % 2 == 0 ? kEndPlain : kEndUnchecked, kEndPacked};
    for (int st : order) {
      double c = 0;
      int t = 0;
      if (st >= kEndPlain) {
        seconds[st].push_back(MeasureEndToEnd(all, st == kEndPacked, &c, &t, st != kEndUnchecked));
      } else {
        seconds[st].push_back(MeasureInProcess(all, st == kInPacked, st != kInText, &c, &t));
      }
      cpu[st].push_back(c);
      tables[st] = std::max(tables[st], t);
    }
  }
  bool failed = false;
  for (const Gateway& g : all) failed = failed || g.failed;
  const double ref = Median(reference);
  const double alone = Median(bulkAlone);
  const double sumsAlone = Median(bulkSums);
  double ratio[kStages], aloneRatio[kStages], sumsRatio[kStages];
  for (int st = 0; st < kStages; ++st) {
    std::vector<double> r, a, w;
    for (int k = 0; k < rounds; ++k) {
      r.push_back(reference[static_cast<size_t>(k)] / seconds[st][static_cast<size_t>(k)]);
      a.push_back(bulkAlone[static_cast<size_t>(k)] / seconds[st][static_cast<size_t>(k)]);
      if (withSums) w.push_back(bulkSums[static_cast<size_t>(k)] / seconds[st][static_cast<size_t>(k)]);
    }
    ratio[st] = Median(r);
    aloneRatio[st] = Median(a);
    sumsRatio[st] = Median(w);
  }
  const bool worst = table[0] == 'F' && g_Model == qxgate::TrafficModel::kUniform;
  const char* model = table[0] != 'F' ? "" : worst ? "  uniform traffic (worst case)" : "  flow traffic";
  std::printf("%c  %u gateway%s  reference %8.0f rows/s, bulk protocol alone %8.0f rows/s (%.2f)%s\n", table[0],
              gateways, gateways == 1 ? " " : "s", total / ref, total / alone, ref / alone, model);
  const char* stageName[kStages] = {"in-process            ", "in-process compressed ", "in-process text path  ",
                                    "end to end            ", "end to end compressed ", "end to end, no check  "};
  if (withSums)
    std::printf("   bulk protocol alone with the chunks' sums as arrays %8.0f records/s (%.2f of the reference)\n",
                total / sumsAlone, ref / sumsAlone);
  for (int st = 0; st < kStages; ++st) {
    char withSumsText[48] = "";
    if (withSums) std::snprintf(withSumsText, sizeof withSumsText, "  of bulk with sums %.2f", sumsRatio[st]);
    std::printf("     %s %8.0f records/s  ratio %.2f  of bulk alone %.2f%s  %s CPU %.2f us/record"
                "  at most %d aggregation tables%s\n",
                stageName[st], total / Median(seconds[st]), ratio[st], aloneRatio[st], withSumsText,
                st >= kEndPlain ? "server " : "handler", Median(cpu[st]) / total * 1e6, tables[st],
                st >= kEndPlain ? " (converter running)" : " (no converter)");
  }
  // Result lines: records/s against the plain client's rows/s. One gateway has the goals of the
  // bulk path; eight must not fall below the text path of this run.
  const char* modelId = table[0] != 'F' ? "_" : worst ? "_uniform_" : "_flows_";
  const std::string id = std::string("ingest_") + table[0] + modelId + std::to_string(gateways) + "gw_";
  char textGoal[32];
  std::snprintf(textGoal, sizeof textGoal, "ratio>=%.2f", ratio[kInText]);
  uint64_t messages = 0;
  for (const Gateway& g : all) messages += g.batches.size();
  if (table[0] == 'S' && gateways == 1 && messages > 0)
    g_MessageSeconds = Median(seconds[kEndPlain]) / static_cast<double>(messages);
  for (int st = 0; st < kStages; ++st) {
    const char* goal = st == kInText || st == kEndUnchecked ? "-"
                       : gateways != 1    ? textGoal
                       : worst            ? kOneGatewayWorstGoal
                                          : kOneGatewayGoal;
    qxbench::PrintResult(id + stageId[st], total / Median(seconds[st]), "records/s", total / ref, ratio[st], goal,
                         !failed, 0);
  }
  qxbench::PrintResult(id + "disk-check", total / Median(seconds[kEndPlain]), "records/s",
                       total / Median(seconds[kEndUnchecked]), ratio[kEndPlain] / ratio[kEndUnchecked], kDiskCheckGoal,
                       !failed, 0);
  if (gateways == 1 && !worst)
    qxbench::PrintResult(id + "in-process_vs_bulk_alone", total / Median(seconds[kInPlain]), "records/s", total / alone,
                         aloneRatio[kInPlain], kBulkAloneGoal, !failed, 0);
  if (withSums)
    qxbench::PrintResult(id + "in-process_vs_bulk_with_sums", total / Median(seconds[kInPlain]), "records/s",
                         total / sumsAlone, sumsRatio[kInPlain], "-", !failed, 0);
  if (table[0] == 'F')
    std::printf("     aggregation: %.1f distinct groups per chunk of %.0f records, %.3f upsert rows per record\n",
                chunks ? static_cast<double>(aggregationRows) / static_cast<double>(chunks) : 0.0,
                chunks ? total / static_cast<double>(chunks) : 0.0, static_cast<double>(aggregationRows) / total);
  std::fflush(stdout);

  auto admin = Connect("");
  for (const Gateway& g : all) {
    admin->Execute("DROP DATABASE IF EXISTS `" + g.database + "`");
    admin->Execute("DROP DATABASE IF EXISTS `" + g.reference + "`");
  }
}

using qxbench::EnvNumber;

// The check before one message, against the time one message of an S session takes end to
// end: a home whose settings and disks the monitor measures as in the product.
void MeasureDiskCheckPerMessage() {
  Home home;
  qx::CDiskMonitor monitor;
  // Three seconds of checks, so that the measurements they share are counted as well.
  const auto start = std::chrono::steady_clock::now();
  uint64_t checks = 0;
  while (Seconds(start) < 3.0) {
    for (int i = 0; i < 10000; ++i) monitor.CheckDiskSpace();
    checks += 10000;
  }
  const double perCheckUs = Seconds(start) / static_cast<double>(checks) * 1e6;
  const double perMessageUs = g_MessageSeconds > 0 ? g_MessageSeconds * 1e6 : 0;
  std::printf("disk check: %.3f us per message (%llu measurements in %llu checks); an S message end to end %.1f us\n",
              perCheckUs, static_cast<unsigned long long>(monitor.MeasurementCount()),
              static_cast<unsigned long long>(checks), perMessageUs);
  qxbench::PrintResult("disk_check_per_message", perCheckUs, "us", perMessageUs > 0 ? std::optional<double>(perMessageUs)
                                                                                   : std::nullopt,
                       perMessageUs > 0 ? std::optional<double>(perCheckUs / perMessageUs) : std::nullopt,
                       "ratio<=0.03", qx::g_bRunning.load() != 0, 3);
}

}  // namespace

int main() {
  if (!qxbench::BenchDbAvailable()) {
    std::fprintf(stderr, "bench_ingest: set QX_TEST_MYSQL_PORT and QX_TEST_MYSQL_PASSWORD, or run scripts/bench\n");
    return 2;
  }
  const uint32_t records = EnvNumber("QX_BENCH_RECORDS", 1000000u);
  g_RecordsPerSecond = std::max(1u, EnvNumber("QX_BENCH_RATE", g_RecordsPerSecond));
  const int rounds = static_cast<int>(std::max(1u, EnvNumber("QX_BENCH_ROUNDS", 1)));
  const std::string only = qx::GetEnv("QX_BENCH_ONLY");
  if (!qx::ReadWholeFile(qxbench::SourcePath("xml/aclog.xml"), &g_SourceAclog)) return 1;
  Home base;  // the templates for the plain client's tables

  std::printf("%u records per configuration, %d round%s; ratio = records/s over the reference's rows/s (median)\n",
              records, rounds, rounds == 1 ? "" : "s");
  const std::string modelName = qx::GetEnv("QX_BENCH_MODEL").empty() ? "both" : qx::GetEnv("QX_BENCH_MODEL");
  if (modelName != "both" && modelName != "flows" && modelName != "uniform") {
    std::fprintf(stderr, "bench_ingest: QX_BENCH_MODEL is flows, uniform or both\n");
    return 2;
  }
  namespace t = qxgate::traffic;
  std::printf("records: %u per second per gateway from 10:00 on; batches of 1 MiB of records, enciphered, plain and\n"
              "compressed; in process no converter runs (the aggregation tables stay), end to end the server's\n"
              "converter threads fold them while the batches stream\n",
              g_RecordsPerSecond);
  std::printf("traffic: %u users (a host each, %u groups), %u of %u service and application pairs per user, %u lines\n"
              "  flow traffic: %u users active at a time, each for %u records of the gateway; an active user stays on\n"
              "    one pair and line for a run of records, geometric with a mean of %u of its own records\n"
              "  uniform traffic: user and pair drawn anew for every record, the host's line (no locality)\n",
              t::kUsers, t::kGroups, t::kFlowsPerUser, t::kFlows, t::kLines, t::kActiveUsers, t::kActiveSpanRecords,
              t::kMeanRunRecords);
  struct Run {
    const char* table;
    qxgate::TrafficModel model;
  };
  std::vector<Run> runs = {{"S20240131", qxgate::TrafficModel::kFlows}};
  if (modelName != "uniform") runs.push_back({"F20240131", qxgate::TrafficModel::kFlows});
  if (modelName != "flows") runs.push_back({"F20240131", qxgate::TrafficModel::kUniform});
  for (const Run& run : runs) {
    const char* table = run.table;
    g_Model = run.model;
    for (uint32_t gateways : {1u, kGatewaysMany}) {
      const std::string name = std::string(1, table[0]) + std::to_string(gateways);
      if (!only.empty() && only != name) continue;
      Measure(table, gateways, records, rounds);
    }
  }
  MeasureDiskCheckPerMessage();
  return 0;
}
