// Ingestion throughput: log batches through the batch handler into the database, against a plain
// client that inserts the same rows as 64 KiB multi-row statements with a COMMIT each (what the
// handler's SQL costs the database at the least). Prints records/s of both and their ratio for
// S (no aggregation) and F, from one gateway and from eight at once against eight plain clients,
// and the handler's CPU time per record.
//
// This stage drives the handler in-process through the session stand-in of the tests (the
// gateway's work, building and enciphering the batches, is done before the clock starts).
// Needs the database server of scripts/test: QX_TEST_MYSQL_PORT and QX_TEST_MYSQL_PASSWORD.
// QX_BENCH_RECORDS changes the number of records (default 1,000,000).
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "foundation/DbConnection.h"
#include "ingest/DeviceMaps.h"
#include "ingest/LogBatch.h"
#include "ingest/RecordInsert.h"
#include "ingest/RecordLayouts.h"
#include "ingest/TableTemplates.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "tests/ingest/BatchSession.h"
#include "tests/support/TestHome.h"

namespace {

constexpr size_t kStatementBytes = 65536;
constexpr uint32_t kGatewaysMany = 8;

std::string Password() { return qx::GetEnv("QX_TEST_MYSQL_PASSWORD"); }

std::unique_ptr<qx::CDbConnection> Connect(const std::string& database) {
  auto db = std::make_unique<qx::CDbConnection>();
  db->Init(qx::kDbTypeMySql, "root", Password(), database);
  if (!db->Connect()) {
    std::fprintf(stderr, "cannot connect: %s\n", db->LastErrorText().c_str());
    std::exit(1);
  }
  return db;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The work of one gateway: its records in batches, and the same rows as plain statements.
struct Gateway {
  std::string table;
  std::string database;     // the handler's account database
  std::string reference;    // the plain client's database
  std::string deviceKey;
  int accountIndex = -1;
  std::vector<std::string> batches;     // whole messages, enciphered
  std::vector<std::string> statements;  // the plain client's statements
  double seconds = 0;
  double cpuSeconds = 0;
  bool failed = false;
};

void Prepare(Gateway& g, uint32_t gatewayNumber, uint32_t records, uint32_t seed) {
  const char type = g.table[0];
  const size_t bytesPerRecord = qx::RecordFixedBytes(type);
  const uint32_t perBatch = static_cast<uint32_t>((qx::kDecompressBufferBytes - qx::kLogBatchHeaderBytes) / bytesPerRecord);
  auto admin = Connect("");
  admin->Execute("CREATE DATABASE `" + g.database + "`");
  admin->Execute("CREATE DATABASE `" + g.reference + "`");
  auto ref = Connect(g.reference);
  qx::TableContext ctx{*ref, g.reference, "bench"};
  qx::CreateTableFromTemplate(ctx, g.table);

  qx::WorkerBuffers buffers;
  buffers.Allocate();
  std::string batch;
  std::string sql;
  qx::LogRecord decoded;
  for (uint32_t first = 1; first <= records; first += perBatch) {
    const uint32_t n = std::min(perBatch, records + 1 - first);
    batch.clear();
    for (uint32_t i = 0; i < n; ++i) qx::GenerateRecord(g.table, first + i, seed, batch, gatewayNumber);
    g.batches.push_back(qxtest::BuildBatchMessage(g.table, first, n, batch, false));
    // The same rows for the plain client, cut the same way.
    for (size_t at = 0; at < batch.size();) {
      const auto* p = reinterpret_cast<const unsigned char*>(batch.data()) + at;
      const int len = sql.empty() ? qx::BuildFirstRow(g.table, p, batch.size() - at, sql, *ref, buffers, 0, decoded)
                                  : qx::BuildNextRow(g.table, p, batch.size() - at, sql, *ref, buffers, 0, decoded);
      if (len <= 0) break;
      at += static_cast<size_t>(len);
      if (sql.size() >= kStatementBytes) g.statements.push_back(std::move(sql)), sql.clear();
    }
  }
  if (!sql.empty()) g.statements.push_back(std::move(sql));
}

void RunReference(Gateway& g) {
  auto db = Connect(g.reference);
  db->Execute("SET AUTOCOMMIT=0");
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& s : g.statements) {
    if (!db->Execute(s) || !db->Commit()) {
      std::fprintf(stderr, "reference: %s\n", db->LastErrorText().c_str());
      g.failed = true;
      return;
    }
  }
  g.seconds = Seconds(start);
}

void RunHandler(Gateway& g) {
  qxtest::CBatchSession session(Connect(g.database), g.deviceKey, static_cast<uint32_t>(g.accountIndex), "bench",
                                g.database);
  const auto start = std::chrono::steady_clock::now();
  const double cpu = ThreadCpuSeconds();
  for (const std::string& m : g.batches) {
    if (session.Send(m) != qx::kHandlerConsumed) {
      std::fprintf(stderr, "handler refused a batch of %s\n", g.table.c_str());
      g.failed = true;
      return;
    }
  }
  g.cpuSeconds = ThreadCpuSeconds() - cpu;
  g.seconds = Seconds(start);
}

// Runs one configuration: `gateways` gateways of `table` sharing `records` records.
void Measure(const std::string& table, uint32_t gateways, uint32_t records, int run) {
  std::vector<Gateway> all(gateways);
  for (uint32_t i = 0; i < gateways; ++i) {
    Gateway& g = all[i];
    g.table = table;
    const std::string suffix = std::to_string(::getpid()) + "_" + std::to_string(run) + "_" + std::to_string(i);
    g.database = "qxbench_" + suffix;
    g.reference = "qxbenchref_" + suffix;
    qx::AccountRecord login;
    login.setName("bench" + std::to_string(i));
    login.setPassword("pw");
    login.setDatabase(g.database);
    const unsigned char mac[6] = {0x02, 0, 0, static_cast<unsigned char>(run), 0, static_cast<unsigned char>(i)};
    std::memcpy(login.mac(), mac, 6);
    qx::g_AccountRegistry.RegisterLogin(login, &g.accountIndex);
    char key[64];
    std::snprintf(key, sizeof key, "0200%02x00%02x_", run, i);
    g.deviceKey = key + g.database;
    qx::g_DeviceMaps.CreateSemaphore(g.deviceKey);
    Prepare(g, i + 1, records / gateways, 36000 + i * 977);
  }

  auto runAll = [&](void (*fn)(Gateway&)) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (Gateway& g : all) threads.emplace_back(fn, std::ref(g));
    for (std::thread& t : threads) t.join();
    return Seconds(start);
  };
  const double reference = runAll(RunReference);
  const double handler = runAll(RunHandler);
  double cpu = 0;
  bool failed = false;
  for (const Gateway& g : all) {
    cpu += g.cpuSeconds;
    failed = failed || g.failed;
  }
  const double total = static_cast<double>(records / gateways * gateways);
  std::printf("%c  %u gateway%s  handler %10.0f records/s  reference %10.0f rows/s  ratio %.2f  handler CPU %.2f us/record%s\n",
              table[0], gateways, gateways == 1 ? " " : "s", total / handler, total / reference, reference / handler,
              cpu / total * 1e6, failed ? "  (FAILED)" : "");
  std::fflush(stdout);

  auto admin = Connect("");
  for (const Gateway& g : all) {
    admin->Execute("DROP DATABASE IF EXISTS `" + g.database + "`");
    admin->Execute("DROP DATABASE IF EXISTS `" + g.reference + "`");
  }
}

}  // namespace

int main() {
  if (qx::GetEnv("QX_TEST_MYSQL_PORT").empty() || std::getenv("QX_TEST_MYSQL_PASSWORD") == nullptr) {
    std::fprintf(stderr, "bench_ingest: set QX_TEST_MYSQL_PORT and QX_TEST_MYSQL_PASSWORD (see scripts/test)\n");
    return 2;
  }
  const char* env = std::getenv("QX_BENCH_RECORDS");
  const uint32_t records = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 1000000u;

  // A program directory of our own with the template file and a registry.
  char dir[] = "/tmp/qxbench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  qx::SetProgramDirectory(dir);
  std::string aclog;
  if (!qx::ReadWholeFile(std::string(QX_SOURCE_DIR) + "/xml/aclog.xml", &aclog)) return 1;
  qx::MakeDirectories(qx::ProgramPath("xml"));
  qx::MakeDirectories(qx::ProgramPath("config/syncpos"));
  qx::WriteWholeFile(qx::ProgramPath("xml/aclog.xml"), aclog);
  qx::WriteWholeFile(qx::ProgramPath("config/dbconf.ini"), std::string("[DB_CONFIG]\nSQLPWD=\nFilePath=") + dir + "/\n");
  qx::g_AccountRegistry.LoadRegistry();

  std::printf("%u records per configuration; ratio = handler records/s over reference rows/s\n", records);
  int run = 0;
  for (const char* table : {"S20240131", "F20240131"}) {
    Measure(table, 1, records, ++run);
    Measure(table, kGatewaysMany, records, ++run);
  }
  qxtest::RemoveTree(dir);
  return 0;
}
