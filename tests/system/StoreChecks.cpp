// The end checks of the system tests, computed from the database with SQL of their own.
#include "tests/system/StoreChecks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "tests/convert/ConvertTestSupport.h"
#include "tests/support/TestDb.h"

namespace qxsys {
namespace {

// Checks after a run that what the gateways sent is stored once and summed correctly, by
// recomputing the sums from the day tables. FinishAndCheck drives it: while the service still runs
// it logs in a new gateway and asks for each plan's position, then it stops the service and reads
// the database. StoredOf supplies the record counts, and CompareSums groups the day table with the
// SQL of kKinds and holds it against the aggregation and statistics rows. Both sides pass through
// AddRows into maps with the same text keys, and Differences turns mismatches into text, where an
// empty string means agreement.
constexpr uint32_t kNewGatewayDevice = 9999;
// Fewer than the plan's default batch of 100, so one batch carries them all.
constexpr uint32_t kNewGatewayRecords = 50;
constexpr uint32_t kGatewayLimitMs = 60000;

// How the sums of a kind are computed from its day table: the grouping columns (as the
// aggregation tables list them), the sums in their order and the rows that count.
struct KindSql {
  char kind;
  // The order matters: keys are compared as joined text, so it has to match the order in which the
  // aggregation rows list their columns.
  const char* keys;
  const char* sums;
  // Appended straight after the dev_id condition, hence the leading " and "; empty lets all of the
  // device's rows count.
  const char* where;
  // Must equal the number of expressions in `sums`, because AddRows splits a row into key and sums
  // by counting from its end.
  int sumCount;
};
// In MySQL a comparison yields 1 or 0, so sum(net_action=3) counts the rows with that action. A
// and U read the same day table, U with a narrower filter.
constexpr KindSql kKinds[] = {
    {'F', "group_crc,user_crc,host_ip,serv_crc,app_crc,line_no",
     "sum(up_stream_flux),sum(down_stream_flux),sum(up_stream_flux+down_stream_flux)", "", 3},
    {'A', "group_crc,user_crc,host_ip,serv_crc,app_crc,private_type,index3,index4",
     "sum(net_action=3),sum(net_action=2),sum(net_action=4)", "", 3},
    {'U', "group_crc,user_crc,host_ip,serv_crc,app_crc,index1,index3",
     "sum(net_action=3),sum(net_action=2),sum(net_action=4)", " and serv_crc=3281598801 and index1<>0", 3},
    {'T', "group_crc,user_crc,host_ip,serv_crc,app_crc", "sum(seconds)", "", 1},
};

const KindSql* FindKind(char kind) {
  for (const KindSql& k : kKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

using SumMap = std::map<std::string, std::vector<long long>>;

// Adds rows "key fields|sums" into `out`; the last `sumCount` fields are the sums.
void AddRows(const std::multiset<std::string>& rows, int sumCount, SumMap* out) {
  for (const std::string& row : rows) {
    std::vector<std::string> fields;
    std::stringstream in(row);
    std::string f;
    while (std::getline(in, f, '|')) fields.push_back(f);
    // A row without at least one key field is skipped; this also keeps keyCount from wrapping
    // below zero.
    if (static_cast<int>(fields.size()) <= sumCount) continue;
    std::string key;
    const size_t keyCount = fields.size() - static_cast<size_t>(sumCount);
    for (size_t i = 0; i < keyCount; ++i) key += (i ? "|" : "") + fields[i];
    std::vector<long long>& sums = (*out)[key];
    sums.resize(static_cast<size_t>(sumCount), 0);
    for (int i = 0; i < sumCount; ++i) sums[static_cast<size_t>(i)] += std::atoll(fields[keyCount + static_cast<size_t>(i)].c_str());
  }
}

std::string Describe(const std::string& key, const std::vector<long long>* want, const std::vector<long long>* got) {
  auto text = [](const std::vector<long long>* v) {
    if (!v) return std::string("none");
    std::string s;
    for (long long x : *v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
  };
  return "  " + key + ": day tables " + text(want) + ", aggregation+statistics " + text(got) + "\n";
}

// Rows "period|keys|sums" of the day table: per `period` (an expression over record_time).
bool DayRows(qx::CDbConnection& db, const std::string& dayTable, const KindSql& k, uint32_t devId,
             const std::string& period, std::multiset<std::string>* out) {
  qx::DbRows rows;
  if (!db.Query("select concat_ws('|'," + period + "," + k.keys + "," + k.sums + ") as r from " + dayTable +
                    " where dev_id = " + std::to_string(devId) + k.where + " group by " + period + "," + k.keys,
                rows))
    return false;
  for (const qx::DbRow& row : rows) out->insert(row.at("r"));
  return true;
}

// The groups whose sums differ, described; empty when none does.
std::string Differences(const SumMap& want, const SumMap& got, const std::string& what) {
  std::string diff;
  // Counts all differing groups, while the limits of 5 and 10 only cap how many are described.
  // With 7 differing in `want` and 6 found only in `got`, 5 and then 3 are described and the text
  // reports 13.
  int shown = 0;
  for (const auto& [key, sums] : want) {
    auto it = got.find(key);
    if (it != got.end() && it->second == sums) continue;
    if (shown++ < 5) diff += Describe(key, &sums, it == got.end() ? nullptr : &it->second);
  }
  for (const auto& [key, sums] : got)
    if (!want.count(key) && shown++ < 10) diff += Describe(key, nullptr, &sums);
  if (diff.empty()) return diff;
  return what + ", " + std::to_string(shown) + " groups differ:\n" + diff;
}

}  // namespace

bool ConnectTo(qx::CDbConnection& db, const std::string& database) {
  qxtest::InitRootConnection(db, database);
  return db.Connect();
}

StoredIds StoredOf(qx::CDbConnection& db, const std::string& table, uint32_t devId) {
  StoredIds ids;
  qx::DbRows rows;
  // Without matching rows min and max are NULL, which coalesce turns into 0. If the query fails,
  // `ids` is returned as initialised.
  if (!db.Query("select count(*) as n, count(distinct record_id) as d, coalesce(min(record_id),0) as lo, "
                "coalesce(max(record_id),0) as hi from " + table + " where dev_id = " + std::to_string(devId),
                rows) ||
      rows.empty())
    return ids;
  ids.rows = std::atoll(rows[0]["n"].c_str());
  ids.distinct = std::atoll(rows[0]["d"].c_str());
  ids.minId = std::atoll(rows[0]["lo"].c_str());
  ids.maxId = std::atoll(rows[0]["hi"].c_str());
  return ids;
}

// An F table feeds one kind, an A table both A and U. Other tables give an empty string, so the
// caller's loop compares no sums for them.
std::string KindsOf(const std::string& dayTable) {
  switch (dayTable.empty() ? 0 : dayTable[0]) {
    case 'F': return "F";
    case 'A': return "AU";
    case 'T': return "T";
    default: return "";
  }
}

std::string CompareSums(qx::CDbConnection& db, const std::string& dayTable, char kind, uint32_t devId) {
  const KindSql* k = FindKind(kind);
  if (!k) return std::string("no such kind ") + kind;
  const std::string date = dayTable.substr(1);
  const std::string what = std::string("kind ") + kind + ", device " + std::to_string(devId);
  const std::multiset<std::string> aggregation = qxtest::AggregationRows(db, kind, devId);

  // Per slice: the aggregation tables and the per-slice statistics table.
  std::multiset<std::string> dayRows;
  // Numbers the five-minute slices of the day: 10:07 is minute 607, and 607 div 5 gives slice 121.
  if (!DayRows(db, dayTable, *k, devId, "(hour(record_time)*60+minute(record_time)) div 5", &dayRows))
    return "cannot read " + dayTable + ": " + db.LastErrorText();
  SumMap want, got;
  AddRows(dayRows, k->sumCount, &want);
  AddRows(aggregation, k->sumCount, &got);
  // Goes into the same map as the aggregation rows, so a group may be split between the two
  // tables. A group held in full by both would come out doubled and be reported.
  AddRows(qxtest::StatisticsRows(db, kind, date, devId), k->sumCount, &got);
  // Without this, an empty day table and empty sums would compare as equal and the check would
  // pass having tested nothing.
  if (want.empty()) return std::string("the day table holds nothing of kind ") + kind + " for device " + std::to_string(devId);
  std::string diff = Differences(want, got, what);

  // Per four-hour period: the aggregation tables and the four-hour statistics table.
  std::multiset<std::string> dayPeriods;
  // Periods run from 0 to 5; 10:07 falls into 10 div 4 = 2.
  if (!DayRows(db, dayTable, *k, devId, "hour(record_time) div 4", &dayPeriods))
    return "cannot read " + dayTable + ": " + db.LastErrorText();
  SumMap wantPeriods, gotPeriods;
  AddRows(dayPeriods, k->sumCount, &wantPeriods);
  AddRows(qxtest::ByFourHours(aggregation, kind), k->sumCount, &gotPeriods);
  AddRows(qxtest::FourHourRows(db, kind, date, devId), k->sumCount, &gotPeriods);
  diff += Differences(wantPeriods, gotPeriods, what + std::string(", ") + qxtest::FourHourTable(kind) + date);
  return diff;
}

// The gateway logins need the running service, so they come before the stop; the table checks come
// after it.
void FinishAndCheck(SystemHome& home, const std::string& account, const std::string& password,
                    const std::string& database, const std::vector<GatewayPlan>& plans, bool sums) {
  {
    SCOPED_TRACE("a new gateway");
    GatewayPlan plan;
    plan.account = account;
    plan.password = password;
    // Sets this MAC apart from plans that keep the default first byte 0x02.
    plan.mac[0] = 0x0e;
    plan.mac[5] = 0xfe;
    plan.devId = kNewGatewayDevice;
    plan.table = "S20240131";
    plan.total = kNewGatewayRecords;
    CSimGateway gateway(plan, home.syncPort());
    EXPECT_TRUE(gateway.Run(kGatewayLimitMs)) << gateway.lastError() << "\n" << home.Diagnostics();
    // The first session sends the batch and ends unfinished by design; the second login reports
    // position 51, past the total of 50, and completes the run. A further session would mean a
    // retry was needed.
    EXPECT_EQ(gateway.sessions(), 2) << "one session to send, one login that finds everything stored";
  }
  // A login that is not accepted yields 0, which fails the comparison as well.
  for (const GatewayPlan& p : plans)
    EXPECT_EQ(LoginPosition(home.syncPort(), p), p.total + 1)
        << "the next login of device " << p.devId << " in " << p.table;
  ASSERT_TRUE(home.StopService()) << home.Diagnostics();

  qx::CDbConnection db;
  ASSERT_TRUE(ConnectTo(db, database)) << db.LastErrorText();
  EXPECT_EQ(StoredOf(db, "S20240131", kNewGatewayDevice).distinct, static_cast<long long>(kNewGatewayRecords));
  for (const GatewayPlan& p : plans) {
    SCOPED_TRACE("device " + std::to_string(p.devId) + ", " + p.table);
    // Together the four values prove the ids are exactly 1 to total: as many distinct ids as the
    // range holds leaves no gap, and an equal row count rules out duplicates.
    const StoredIds ids = StoredOf(db, p.table, p.devId);
    EXPECT_EQ(ids.rows, static_cast<long long>(p.total)) << "rows stored";
    EXPECT_EQ(ids.distinct, static_cast<long long>(p.total)) << "distinct record ids";
    EXPECT_EQ(ids.minId, 1);
    EXPECT_EQ(ids.maxId, static_cast<long long>(p.total));
    if (!sums) continue;
    for (char kind : KindsOf(p.table)) EXPECT_EQ(CompareSums(db, p.table, kind, p.devId), "");
  }
}

}  // namespace qxsys
