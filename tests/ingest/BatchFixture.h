// The fixture of the log batch and aggregation tests: a program directory with the template
// file, an account database on the test server, a registered gateway and its session stand-in,
// and an oracle that adds records up the way one upsert per record would.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "foundation/DbConnection.h"
#include "foundation/LogFile.h"
#include "ingest/Aggregation.h"
#include "ingest/DeviceMaps.h"
#include "ingest/RecordLayouts.h"
#include "ingest/TableTemplates.h"
#include "platform/FileSystem.h"
#include "tests/support/TestDb.h"
#include "tests/support/TestHome.h"
#include "tools/qxgate/BatchSession.h"
#include "tools/qxgate/RecordGenerator.h"

namespace qxtest {

using qxgate::BuildBatchMessage;
using qxgate::CBatchSession;
using qxgate::Failed;
using qxgate::kConsumed;

/// `count` generated records of `table` with record ids first .. first + count - 1.
inline std::string GeneratedRecords(const std::string& table, uint32_t first, uint32_t count, uint32_t seed,
                                    uint32_t devId) {
  std::string out;
  for (uint32_t i = 0; i < count; ++i) qxgate::GenerateRecord(table, first + i, seed, out, devId);
  return out;
}

/// Decodes back-to-back records.
inline std::vector<qx::LogRecord> DecodeAll(char type, const std::string& bytes) {
  std::vector<qx::LogRecord> out;
  size_t at = 0;
  while (at < bytes.size()) {
    qx::LogRecord r;
    const int n = qx::DecodeRecord(type, reinterpret_cast<const unsigned char*>(bytes.data()) + at, bytes.size() - at, r);
    if (n <= 0) break;
    out.push_back(r);
    at += static_cast<size_t>(n);
  }
  return out;
}

/// The rows the aggregation tables of `kind` must hold after `records`, one text per row:
/// "slice|grouping columns|counters" in the column order of AggregationRows.
inline std::multiset<std::string> ExpectedAggregation(char kind, const std::vector<qx::LogRecord>& records) {
  std::map<std::string, std::vector<unsigned long long>> sums;
  std::vector<std::string> order;
  for (const qx::LogRecord& r : records) {
    const int slice = qx::SliceOfTime(r.time_of_day);
    if (slice < 0) continue;
    std::string key = std::to_string(slice) + "|" + std::to_string(r.group_crc) + "|" + std::to_string(r.user_crc) +
                      "|" + std::to_string(r.host_ip) + "|" + std::to_string(r.serv_crc) + "|" +
                      std::to_string(r.app_crc);
    std::vector<unsigned long long> add;
    const unsigned long long rec = r.net_action == 3, rej = r.net_action == 2, vir = r.net_action == 4;
    if (kind == 'F' && r.type == 'F') {
      key += "|" + std::to_string(r.line_no);
      add = {r.up_stream_flux, r.down_stream_flux, r.up_stream_flux + r.down_stream_flux};
    } else if (kind == 'A' && r.type == 'A') {
      key += "|" + std::to_string(r.private_type) + "|" + std::to_string(r.index3) + "|" + std::to_string(r.index4);
      add = {rec, rej, vir};
    } else if (kind == 'U' && r.type == 'A' && r.serv_crc == 0xC3993951u && r.index1 != 0) {
      key += "|" + std::to_string(r.index1) + "|" + std::to_string(r.index3);
      add = {rec, rej, vir};
    } else if (kind == 'T' && r.type == 'T') {
      add = {r.seconds};
    } else {
      continue;
    }
    auto& s = sums[key];
    if (s.empty()) s.assign(add.size(), 0);
    for (size_t i = 0; i < add.size(); ++i) s[i] += add[i];
  }
  std::multiset<std::string> out;
  for (const auto& [key, s] : sums) {
    std::string row = key;
    for (unsigned long long v : s) row += "|" + std::to_string(v);
    out.insert(row);
  }
  return out;
}

/// The grouping and sum columns of `kind`, in ExpectedAggregation's order.
inline const char* AggregationColumns(char kind) {
  return kind == 'F'   ? "group_crc,user_crc,host_ip,serv_crc,app_crc,line_no,up_stream_flux,"
                         "down_stream_flux,total_stream_flux"
         : kind == 'A' ? "group_crc,user_crc,host_ip,serv_crc,app_crc,private_type,index3,index4,"
                         "recordcount,rejectedcount,viruscount"
         : kind == 'U' ? "group_crc,user_crc,host_ip,serv_crc,app_crc,index1,index3,recordcount,"
                         "rejectedcount,viruscount"
                       : "group_crc,user_crc,host_ip,serv_crc,app_crc,seconds";
}

/// The rows of every aggregation table of `kind` and `device`, in ExpectedAggregation's form.
inline std::multiset<std::string> AggregationRows(qx::CDbConnection& db, char kind, uint32_t device) {
  const char* columns = AggregationColumns(kind);
  std::multiset<std::string> out;
  qx::DbRows tables;
  const std::string like = std::string("show tables like 'mem\\_%\\_") + kind + "\\_" + std::to_string(device) + "'";
  if (!db.Query(like, tables)) return out;
  for (const qx::DbRow& t : tables) {
    const std::string name = t.begin()->second;
    qx::DbRows rows;
    if (!db.Query(std::string("select concat_ws('|',time,") + columns + ") as r from " + name, rows)) continue;
    for (const qx::DbRow& row : rows) out.insert(row.at("r"));
  }
  return out;
}

class BatchFixture : public ::testing::Test {
 protected:
  static constexpr const char* kAccount = "acct";

  void SetUp() override {
    QX_REQUIRE_DB();
    database_ = std::make_unique<ScratchDatabase>("qxbatch");
    ASSERT_TRUE(database_->ok()) << database_->error();
    std::string aclog;
    ASSERT_TRUE(qx::ReadWholeFile(std::string(QX_SOURCE_DIR) + "/xml/aclog.xml", &aclog));
    home_.writeFile("xml/aclog.xml", aclog);
    home_.writeFile("config/dbconf.ini", "[DB_CONFIG]\nSQLPWD=\nFilePath=" + home_.path("attach") + "\n");
    qx::MakeDirectories(home_.path("config/syncpos"));
    qx::MakeDirectories(home_.path("attach"));
    ASSERT_TRUE(qx::g_AccountRegistry.LoadRegistry());
    qx::g_DeviceMaps.Clear();
    index_ = Register(1);
    reader_.Init(qx::kDbTypeMySql, "root", TestDbPassword(), database_->name());
    ASSERT_TRUE(reader_.Connect()) << reader_.LastErrorText();
    session_ = NewSession(1);
  }
  void TearDown() override {
    session_.reset();
    qx::g_LogFile.Close();
  }

  /// Registers the gateway whose MAC ends in `macLast` on the account; returns its index.
  int Register(unsigned char macLast) {
    qx::AccountRecord r;
    r.setName(kAccount);
    r.setPassword("pw");
    r.setDatabase(database_->name());
    const unsigned char mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, macLast};
    std::memcpy(r.mac(), mac, 6);
    int index = -1;
    EXPECT_EQ(qx::g_AccountRegistry.RegisterLogin(r, &index), 0);
    return index;
  }
  static std::string DeviceKey(unsigned char macLast, const std::string& database) {
    char mac[16];
    std::snprintf(mac, sizeof mac, "001a2b3c4d%02x", macLast);
    return std::string(mac) + "_" + database;
  }
  /// A session of the gateway `macLast` (registered under `index`, default the first one).
  std::unique_ptr<CBatchSession> NewSession(unsigned char macLast, int index = -1) {
    auto db = std::make_unique<qx::CDbConnection>();
    db->Init(qx::kDbTypeMySql, "root", TestDbPassword(), database_->name());
    EXPECT_TRUE(db->Connect()) << db->LastErrorText();
    const std::string key = DeviceKey(macLast, database_->name());
    qx::g_DeviceMaps.CreateSemaphore(key);
    return std::make_unique<CBatchSession>(std::move(db), key, static_cast<uint32_t>(index < 0 ? index_ : index),
                                           kAccount, database_->name());
  }

  /// Rows of a table as the reader sees them (committed only); -1 when the table is missing.
  long long Count(const std::string& table, const std::string& where = "") {
    qx::DbRows rows;
    if (!reader_.Query("select count(*) as n from " + table + (where.empty() ? "" : " where " + where), rows) ||
        rows.empty())
      return -1;
    return std::stoll(rows[0].at("n"));
  }
  bool Exists(const std::string& table) { return reader_.TableExists(qx::ExactLikePattern(table)); }
  /// The sync position the registry holds for a table's type.
  int32_t Position(const std::string& table, int index = -1) {
    qx::AccountRecord r;
    if (qx::g_AccountRegistry.GetEntry(index < 0 ? index_ : index, &r) != 0) return -100;
    const int slot = qx::CAccountRegistry::SlotForTable(table, true);
    return slot < 0 ? -100 : r.slot(slot).recordNumber();
  }
  /// Executes on the reader connection (triggers, set-up rows).
  void Exec(const std::string& sql) { ASSERT_TRUE(reader_.Execute(sql)) << sql << ": " << reader_.LastErrorText(); }

  TestHome home_;
  std::unique_ptr<ScratchDatabase> database_;
  qx::CDbConnection reader_;
  int index_ = -1;
  std::unique_ptr<CBatchSession> session_;
};

}  // namespace qxtest
