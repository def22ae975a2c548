// Statistics converter, two figures, each against a reference measured in the same run:
//
//   fold  the time CMidTableConvert takes to fold one aggregation table of 10,000 rows of kind F
//         into the day's statistics tables: one pass of the converter's thread after ingestion
//         has moved to the next slice (the choice, the three Convert statements of F, the delete,
//         LogMid, the commit and the drop under its table lock). Reference: the same rows moved
//         by one plain INSERT ... SELECT into a copy of the per-slice statistics table, in one
//         transaction. Median of the rounds; ratio = reference time / converter time.
//   lag   the aggregation tables ("Mem_..." of a device) present while one and then eight
//         gateways stream F records at full speed through a CSyncServer in this process, with
//         its converter threads on; sampled every 50 ms from the first batch sent until every
//         record is stored; maximum and mean per device, goal below 10. The records are
//         generated at a low rate of records per second of their time of day (5: a slice
//         every 1,500 records), so that the stream crosses slices far faster than a gateway's
//         live traffic does; the reference is the number of slices streamed per device (the
//         tables there would be with no converter), ratio = tables / slices. After the stream
//         the server is stopped (its converters fold the rest) and the statistics are checked
//         against the day table: every record's flux must be in them, else the run FAILED.
//
// Needs a database server: QX_TEST_MYSQL_PORT, QX_TEST_MYSQL_PASSWORD (bench/run starts one).
// QX_BENCH_CONVERT_ROWS    rows of the folded table (default 10,000)
// QX_BENCH_CONVERT_ROUNDS  folds measured (default 5; the median is printed)
// QX_BENCH_LAG_RATE        records per second of the streamed traffic (default 5: 1,500 records a slice)
// QX_BENCH_LAG_SLICES      slices each gateway streams (default 280, almost all of its day)
// QX_BENCH_LAG_MODEL       "uniform": the generator's worst case for the aggregation (default: flow traffic)
// QX_BENCH_CONVERT_ONLY    "fold" or "lag": that part only
// QX_BENCH_KEEP_LOG=DIR    copies the sync server's daily log of each lag run there
// Prints result lines for bench/run (bench/BenchSupport.h). Exits 1 when a part failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "convert/MidTableConvert.h"
#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "foundation/DbConnection.h"
#include "foundation/LogFile.h"
#include "foundation/RunFlag.h"
#include "ingest/Aggregation.h"
#include "ingest/DeviceMaps.h"
#include "ingest/LogBatch.h"
#include "ingest/RecordLayouts.h"
#include "ingest/SessionContext.h"
#include "ingest/TableNames.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "syncserver/SyncServer.h"
#include "tools/qxgate/BatchSession.h"
#include "tools/qxgate/RecordGenerator.h"
#include "tools/qxgate/GateClient.h"

namespace {

constexpr char kDate[] = "20240131";
constexpr char kDayTable[] = "F20240131";
constexpr uint32_t kFoldDevice = 7;
constexpr int kFirstFoldSlice = 12;           // 01:00
constexpr uint32_t kRowsPerStatement = 1000;  // rows of one INSERT that fills an aggregation table
constexpr uint32_t kSampleMs = 50;
constexpr uint64_t kStreamLimitMs = 600000;  // a stream that takes longer has failed
constexpr uint32_t kSecondsPerSlice = 300;
constexpr uint32_t kLagGatewaysMany = 8;
// The converter passes over the rows five times (the locking read, the three Convert statements
// of the per-slice, hourly and four-hour tables, the delete) where the reference passes once; it
// should still take at most four times as long.
constexpr const char* kFoldGoal = "ratio>=0.25";
// Tables a device may have waiting before the converter counts as falling behind.
constexpr const char* kLagGoal = "figure<10";

std::string g_Templates;  // xml/aclog.xml of the source tree
qxgate::TrafficModel g_LagModel = qxgate::TrafficModel::kFlows;

std::string Password() { return qxbench::BenchDbPassword(); }

std::unique_ptr<qx::CDbConnection> Connect(const std::string& database) {
  auto db = std::make_unique<qx::CDbConnection>();
  qxbench::InitRootConnection(*db, database);
  if (!db->Connect()) {
    std::fprintf(stderr, "bench_convert: cannot connect: %s\n", db->LastErrorText().c_str());
    std::exit(1);
  }
  return db;
}

double Seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long long Number(qx::CDbConnection& db, const std::string& sql) {
  qx::DbRows rows;
  if (!db.Query(sql, rows) || rows.empty() || rows[0].empty()) return -1;
  return std::atoll(rows[0].begin()->second.c_str());
}

// A program directory with the templates, the database settings and the folders the sync
// server uses.
void LayOutHome(const qxbench::CBenchHome& home) {
  home.writeFile("xml/aclog.xml", g_Templates);
  home.writeFile("config/dbconf.ini", "[DB_CONFIG]\nSQLPWD=\nFilePath=" + home.path("attach") + "/\n");
  qx::MakeDirectories(home.path("config/syncpos"));
  qx::MakeDirectories(home.path("attach"));
}

// ---- fold ----------------------------------------------------------------------------

// `rows` distinct F groups for `slice`: users with four flows each, one line per user.
void FillAggregationTable(qx::CDbConnection& db, const std::string& table, uint32_t rows, int slice, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string sql;
  for (uint32_t i = 0; i < rows; ++i) {
    if (sql.empty())
      sql = "insert into " + table +
            "(group_crc,user_crc,host_ip,serv_crc,app_crc,line_no,up_stream_flux,down_stream_flux,"
            "total_stream_flux,time) values ";
    else
      sql += ',';
    const uint32_t user = i / 4;
    const uint32_t flow = (user * 7 + (i % 4) * 13) % 60;  // four different flows per user
    const uint64_t up = rng() % 200000;
    const uint64_t down = rng() % 2000000;
    char row[200];
    std::snprintf(row, sizeof row, "(%u,%u,%u,%u,%u,%u,%llu,%llu,%llu,%d)", user % 12 * 40503u + 11,
                  user * 2654435761u, 0x0A000000u + user, (flow + 1) * 2246822519u, (flow + 61) * 3266489917u,
                  user % 4, static_cast<unsigned long long>(up), static_cast<unsigned long long>(down),
                  static_cast<unsigned long long>(up + down), slice);
    sql += row;
    if ((i + 1) % kRowsPerStatement == 0 || i + 1 == rows) {
      if (!db.Execute(sql)) {
        std::fprintf(stderr, "bench_convert: filling %s: %s\n", table.c_str(), db.LastErrorText().c_str());
        std::exit(1);
      }
      sql.clear();
    }
  }
}

bool MeasureFold(uint32_t rows, int rounds) {
  qxbench::CBenchHome home;
  LayOutHome(home);
  qxbench::CBenchDatabase database("qxbenchfold");
  if (!database.ok()) {
    std::fprintf(stderr, "bench_convert: %s\n", database.error().c_str());
    return false;
  }
  qx::g_DeviceMaps.Clear();
  const std::string key = "02000000ff07_" + database.name();
  qx::g_DeviceMaps.SetDeviceId(key, kFoldDevice);
  // Ingestion's side: the session stand-in creates the aggregation tables as the handler does.
  qxgate::CBatchSession session(Connect(database.name()), key, 0, "bench", database.name());
  auto db = Connect(database.name());

  qx::CMidTableConvert converter("root", Password(), database.name(), key);
  if (converter.Initialize() != 0) {
    std::fprintf(stderr, "bench_convert: the converter did not initialise\n");
    return false;
  }
  // The day's statistics tables exist from the day's first conversion on.
  if (converter.PrepareStatisticsTables(kDate) != 0 ||
      !db->Execute(std::string("create table ref_stat like midfslic") + kDate)) {
    std::fprintf(stderr, "bench_convert: no statistics tables: %s\n", db->LastErrorText().c_str());
    return false;
  }
  const std::string refInsert =
      "insert into ref_stat(dev_id,slice,group_crc,user_crc,host_ip,serv_crc,app_crc,line_no,up_stream_flux,"
      "down_stream_flux,total_stream_flux) select %u,%d,group_crc,user_crc,host_ip,serv_crc,app_crc,line_no,"
      "up_stream_flux,down_stream_flux,total_stream_flux from ref_mem";

  bool ok = true;
  std::vector<double> converterSeconds, referenceSeconds;
  qx::CreateAggregationTable(session, kDate, 'F', kFirstFoldSlice);
  for (int round = 0; round < rounds && ok; ++round) {
    const int slice = kFirstFoldSlice + round;
    const std::string mem = qx::AggregationTableName(kDate, slice, 'F', kFoldDevice);
    FillAggregationTable(*db, mem, rows, slice, 1000u + static_cast<uint32_t>(round));
    ok = db->Execute("drop table if exists ref_mem") && db->Execute("create table ref_mem like " + mem) &&
         db->Execute("insert into ref_mem select * from " + mem);
    // Ingestion moves on: the next slice's table is there and SliceMap names it.
    qx::CreateAggregationTable(session, kDate, 'F', slice + 1);
    qx::g_DeviceMaps.SetSlice('F', key, slice + 1);

    auto runReference = [&] {
      char sql[512];
      std::snprintf(sql, sizeof sql, refInsert.c_str(), kFoldDevice, slice);
      const auto start = std::chrono::steady_clock::now();
      ok = ok && db->Execute("START TRANSACTION") && db->Execute(sql) && db->Execute("COMMIT");
      referenceSeconds.push_back(Seconds(start));
    };
    auto runConverter = [&] {
      const auto start = std::chrono::steady_clock::now();
      converter.RunPass();
      converterSeconds.push_back(Seconds(start));
    };
    // Alternating order, so that neither side always meets the other's leftovers.
    if (round % 2 == 0) {
      runReference();
      runConverter();
    } else {
      runConverter();
      runReference();
    }
    const long long folded =
        Number(*db, "select count(*) from midfslic" + std::string(kDate) + " where slice = " + std::to_string(slice));
    if (db->TableExists(qx::ExactLikePattern(mem)) || folded != static_cast<long long>(rows)) {
      std::fprintf(stderr, "bench_convert: slice %d: %lld of %u rows folded, aggregation table %s\n", slice, folded,
                   rows, db->TableExists(qx::ExactLikePattern(mem)) ? "left" : "dropped");
      ok = false;
    }
  }
  if (!ok) std::fprintf(stderr, "bench_convert: fold failed: %s\n", db->LastErrorText().c_str());
  const double conv = Median(converterSeconds);
  const double ref = Median(referenceSeconds);
  const double ratio = conv > 0 ? ref / conv : 0;
  std::printf("fold: %u rows of F per aggregation table, %d round%s (median)\n", rows, rounds, rounds == 1 ? "" : "s");
  std::printf("  converter pass (choice, 3 Convert statements, delete, LogMid, commit, drop)  %8.1f ms  %9.0f rows/s\n",
              conv * 1e3, conv > 0 ? rows / conv : 0.0);
  std::printf("  reference: one INSERT ... SELECT into a copy of midfslic, one transaction  %8.1f ms  %9.0f rows/s\n",
              ref * 1e3, ref > 0 ? rows / ref : 0.0);
  std::printf("  ratio (reference time / converter time) %.2f%s\n", ratio, ok ? "" : "  (FAILED)");
  qxbench::PrintResult("convert_fold_" + std::to_string(rows) + "_F", conv > 0 ? rows / conv : 0.0, "rows/s",
                       ref > 0 ? rows / ref : 0.0, ratio, kFoldGoal, ok, 0);
  qx::g_LogFile.Close();
  return ok;
}

// ---- lag -----------------------------------------------------------------------------

struct LagGateway {
  uint32_t number = 0;  // 1.. : device id, MAC, account
  std::string account;
  std::unique_ptr<qxbench::CBenchDatabase> database;
  unsigned char mac[6] = {};
  uint32_t seed = 0;  // the second of the day its first record lies in
  uint32_t records = 0;
  std::vector<std::string> batches;  // whole messages, enciphered under the transport key
  std::atomic<bool> failed{false};
  // Samples of the aggregation tables of its device.
  uint64_t samples = 0;
  uint64_t tableSum = 0;
  int tableMax = 0;
};

void PrepareLagGateway(LagGateway& g, uint32_t rate, uint32_t slices) {
  const uint32_t perBatch =
      static_cast<uint32_t>((qx::kDecompressBufferBytes - qx::kLogBatchHeaderBytes) / qx::RecordFixedBytes('F'));
  g.records = slices * kSecondsPerSlice * rate;
  std::string batch;
  for (uint32_t first = 1; first <= g.records; first += perBatch) {
    const uint32_t n = std::min(perBatch, g.records + 1 - first);
    batch.clear();
    for (uint32_t i = 0; i < n; ++i)
      qxgate::GenerateRecord(kDayTable, first + i, g.seed, batch, g.number, rate, g_LagModel);
    g.batches.push_back(qxgate::BuildBatchMessage(kDayTable, first, n, batch, false));
  }
}

// The aggregation tables of each gateway's device, once.
void Sample(qx::CDbConnection& db, std::vector<std::unique_ptr<LagGateway>>& all) {
  for (auto& g : all) {
    qx::DbRows rows;
    if (!db.Query("show tables from `" + g->database->name() + "` like 'mem\\_%'", rows)) continue;
    int n = 0;
    for (const qx::DbRow& row : rows) {
      qx::MemTableName name;
      if (!row.empty() && qx::ParseMemTableName(row.begin()->second, &name) && name.device == g->number) ++n;
    }
    ++g->samples;
    g->tableSum += static_cast<uint64_t>(n);
    g->tableMax = std::max(g->tableMax, n);
  }
}

// The slices whose flux in the statistics differs from the day table's (at most a few).
void ReportMissingSlices(qx::CDbConnection& db, uint32_t device) {
  const std::string dev = std::to_string(device);
  qx::DbRows raw, folded;
  if (!db.Query(std::string("select floor((hour(record_time)*60+minute(record_time))/5) as s,"
                            "sum(up_stream_flux)+sum(down_stream_flux) as f, count(*) as n from ") +
                    kDayTable + " where dev_id = " + dev + " group by s order by s",
                raw) ||
      !db.Query(std::string("select slice as s, sum(total_stream_flux) as f from midfslic") + kDate +
                    " where dev_id = " + dev + " group by slice",
                folded))
    return;
  std::map<std::string, std::string> bySlice;
  for (const qx::DbRow& row : folded) bySlice[row.at("s")] = row.at("f");
  int shown = 0;
  for (const qx::DbRow& row : raw) {
    const std::string& slice = row.at("s");
    const std::string have = bySlice.count(slice) ? bySlice[slice] : "0";
    if (have == row.at("f") || ++shown > 5) continue;
    std::fprintf(stderr, "  slice %s: %s records, flux %s stored, %s in the statistics\n", slice.c_str(),
                 row.at("n").c_str(), row.at("f").c_str(), have.c_str());
  }
}

bool MeasureLag(uint32_t gateways, uint32_t rate, uint32_t slices) {
  qxbench::CBenchHome home;
  LayOutHome(home);
  std::vector<std::unique_ptr<LagGateway>> all;
  qx::QxAccountFile file;
  file.setPath(qx::ProgramPath("config\\syncaccount.dat"));
  for (uint32_t i = 0; i < gateways; ++i) {
    auto g = std::make_unique<LagGateway>();
    g->number = i + 1;
    g->account = "lag" + std::to_string(g->number);
    g->database = std::make_unique<qxbench::CBenchDatabase>("qxbenchlag" + std::to_string(g->number));
    if (!g->database->ok()) {
      std::fprintf(stderr, "bench_convert: %s\n", g->database->error().c_str());
      return false;
    }
    const unsigned char mac[6] = {0x02, 0, 0, 0, 1, static_cast<unsigned char>(g->number)};
    std::memcpy(g->mac, mac, 6);
    g->seed = i * 37;  // the gateways do not all cross their slices at the same record
    qx::AccountRecord r;
    r.setName(g->account);
    r.setPassword("pw");
    r.setDatabase(g->database->name());
    file.appendRecord(r);
    all.push_back(std::move(g));
  }
  if (file.saveAllRecords() != 0) return false;
  {
    std::vector<std::thread> preparing;
    for (auto& g : all) preparing.emplace_back([&g, rate, slices] { PrepareLagGateway(*g, rate, slices); });
    for (std::thread& t : preparing) t.join();
  }

  qx::g_DeviceMaps.Clear();
  qx::SyncServerOptions options;
  options.syncPort = 0;
  options.controlPort = 0;
  options.converterThreads = true;
  qx::CSyncServer server(options);
  server.SetDbUser("root", Password());
  if (server.Start() != 1) return false;
  while (!server.Ready() && !server.Finished()) qx::SleepMs(10);
  if (!server.Ready()) {
    std::fprintf(stderr, "bench_convert: the sync server did not start\n");
    return false;
  }

  std::atomic<uint32_t> loggedIn{0};
  std::atomic<bool> go{false};
  std::vector<std::unique_ptr<qxgate::CGateClient>> clients(all.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < all.size(); ++i) {
    threads.emplace_back([&, i] {
      LagGateway& g = *all[i];
      clients[i] = std::make_unique<qxgate::CGateClient>();
      qxgate::CGateClient& c = *clients[i];
      if (!c.Connect("127.0.0.1", server.BoundSyncPort(), 30000) ||
          !c.HandshakeAndLogin(g.account, "pw", g.mac, qx::kClientVersion3)) {
        std::fprintf(stderr, "bench_convert: gateway %u could not log in\n", g.number);
        g.failed = true;
      }
      ++loggedIn;
      while (!go.load()) qx::SleepMs(1);
      for (size_t k = 0; k < g.batches.size() && !g.failed; ++k) {
        if (!c.Send(g.batches[k].data(), g.batches[k].size())) {
          std::fprintf(stderr, "bench_convert: gateway %u lost its connection\n", g.number);
          g.failed = true;
        }
      }
    });
  }
  while (loggedIn.load() < all.size()) qx::SleepMs(1);

  auto sampler = Connect("");
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  bool done = false, failed = false;
  while (!done && !failed && Seconds(start) * 1e3 < kStreamLimitMs) {
    const uint64_t t0 = qx::MonotonicMs();
    Sample(*sampler, all);
    done = true;
    for (auto& g : all) {
      failed = failed || g->failed;
      done = done && qxbench::RegistryPosition(g->account, g->mac, kDayTable) == static_cast<int32_t>(g->records + 1);
    }
    const uint64_t spent = qx::MonotonicMs() - t0;
    if (!done && spent < kSampleMs) qx::SleepMs(static_cast<uint32_t>(kSampleMs - spent));
  }
  const double seconds = Seconds(start);
  for (std::thread& t : threads) t.join();
  if (!done) std::fprintf(stderr, "bench_convert: not every record was stored in time\n");
  clients.clear();
  // The stop: each converter folds what is left before it ends.
  const auto stopStart = std::chrono::steady_clock::now();
  qx::g_bRunning.store(0);
  while (!server.Finished()) qx::SleepMs(10);
  qx::g_bRunning.store(1);
  const double stopSeconds = Seconds(stopStart);

  // Every record's flux is in the statistics, and no aggregation table is left.
  bool complete = done && !failed;
  for (auto& g : all) {
    auto db = Connect(g->database->name());
    const std::string dev = std::to_string(g->number);
    const long long raw =
        Number(*db, std::string("select sum(up_stream_flux)+sum(down_stream_flux) from ") + kDayTable + " where dev_id = " + dev);
    const long long folded =
        Number(*db, std::string("select sum(total_stream_flux) from midfslic") + kDate + " where dev_id = " + dev);
    qx::DbRows left;
    db->Query("show tables like 'mem\\_%'", left);
    if (raw <= 0 || raw != folded || !left.empty()) {
      std::fprintf(stderr, "bench_convert: device %s: flux %lld stored, %lld in the statistics, %zu aggregation tables left\n",
                   dev.c_str(), raw, folded, left.size());
      ReportMissingSlices(*db, g->number);
      complete = false;
    }
  }

  // The slices each gateway's records lie in (the first gateway's; the others' are offset by
  // less than a slice and span as many or one more).
  const uint32_t lastSecond = (all[0]->records - 1) / rate;
  const double streamed = static_cast<double>(lastSecond / kSecondsPerSlice + 1);
  int tableMax = 0;
  uint64_t sum = 0, samples = 0;
  for (auto& g : all) {
    tableMax = std::max(tableMax, g->tableMax);
    sum += g->tableSum;
    samples += g->samples;
  }
  const double mean = samples ? static_cast<double>(sum) / static_cast<double>(samples) : 0.0;
  const double records = static_cast<double>(all[0]->records) * gateways;
  std::printf("lag, %u gateway%s: %.0f slices of %u records each, %.0f records in %.1f s (%.0f records/s, %.1f slices/s"
              " per gateway); stop %.1f s\n",
              gateways, gateways == 1 ? "" : "s", streamed, kSecondsPerSlice * rate, records, seconds,
              records / seconds, streamed / seconds, stopSeconds);
  std::printf("  aggregation tables per device: max %d, mean %.2f (%llu samples per device); statistics complete: %s\n",
              tableMax, mean, static_cast<unsigned long long>(samples / gateways), complete ? "yes" : "NO (FAILED)");
  const std::string keepLog = qx::GetEnv("QX_BENCH_KEEP_LOG", "");
  std::vector<qx::DirEntry> logs;
  if (!keepLog.empty() && qx::MakeDirectories(keepLog) && qx::ListDirectory(home.path("log"), &logs))
    for (const qx::DirEntry& e : logs)
      if (!e.isDirectory) qx::CopyFileOverwrite(home.path("log/" + e.name), keepLog + "/" + std::to_string(gateways) + "gw_" + e.name);
  const std::string id = "convert_lag_" + std::to_string(gateways) + "gw_";
  qxbench::PrintResult(id + "max", tableMax, "tables", streamed, tableMax / streamed, kLagGoal, complete, 0);
  qxbench::PrintResult(id + "mean", mean, "tables", streamed, mean / streamed, kLagGoal, complete, 2, 0);
  qx::g_LogFile.Close();
  return complete;
}

}  // namespace

int main() {
  if (!qxbench::BenchDbAvailable()) {
    std::fprintf(stderr, "bench_convert: set QX_TEST_MYSQL_PORT and QX_TEST_MYSQL_PASSWORD, or run bench/run\n");
    return 2;
  }
  if (!qx::ReadWholeFile(qxbench::SourcePath("xml/aclog.xml"), &g_Templates)) return 1;
  const uint32_t rows = std::max(1u, qxbench::EnvNumber("QX_BENCH_CONVERT_ROWS", 10000));
  const int rounds = static_cast<int>(std::max(1u, qxbench::EnvNumber("QX_BENCH_CONVERT_ROUNDS", 5)));
  const uint32_t rate = std::max(1u, qxbench::EnvNumber("QX_BENCH_LAG_RATE", 5));
  // Within one day: the generator's times wrap at midnight.
  const uint32_t slices = std::clamp(qxbench::EnvNumber("QX_BENCH_LAG_SLICES", 280), 2u, 280u);
  const std::string only = qx::GetEnv("QX_BENCH_CONVERT_ONLY");
  const std::string model = qx::GetEnv("QX_BENCH_LAG_MODEL");
  if (!model.empty() && model != "flows" && model != "uniform") {
    std::fprintf(stderr, "bench_convert: QX_BENCH_LAG_MODEL is flows or uniform\n");
    return 2;
  }
  if (model == "uniform") g_LagModel = qxgate::TrafficModel::kUniform;
  if (!only.empty() && only != "fold" && only != "lag") {
    std::fprintf(stderr, "bench_convert: QX_BENCH_CONVERT_ONLY is fold or lag\n");
    return 2;
  }
  bool ok = true;
  if (only.empty() || only == "fold") ok = MeasureFold(rows, rounds) && ok;
  if (only.empty() || only == "lag") {
    std::printf("lag: F records at %u per second of their time of day, %s traffic; batches of 1 MiB, plain\n", rate,
                g_LagModel == qxgate::TrafficModel::kUniform ? "uniform" : "flow");
    for (uint32_t gateways : {1u, kLagGatewaysMany}) ok = MeasureLag(gateways, rate, slices) && ok;
  }
  return ok ? 0 : 1;
}
