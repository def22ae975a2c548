// Helpers of the converter tests: generated records of chosen slices and the statistics rows
// in the form of ExpectedAggregation (tests/ingest/BatchFixture.h).
#pragma once

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/DbConnection.h"
#include "ingest/Aggregation.h"
#include "ingest/RecordLayouts.h"
#include "tests/ingest/BatchFixture.h"
#include "tools/qxgate/RecordGenerator.h"

namespace qxtest {

/// `count` records of `table` from sequence `first`, one per second from `startSecond` of the
/// day (300 per slice), device `devId`.
inline std::string SlowRecords(const std::string& table, uint32_t first, uint32_t count, uint32_t startSecond,
                               uint32_t devId) {
  // The generator places sequence n at seed + n - 1 seconds.
  const uint32_t seed = (startSecond + 86400u - (first - 1) % 86400u) % 86400u;
  std::string out;
  for (uint32_t i = 0; i < count; ++i) qxgate::GenerateRecord(table, first + i, seed, out, devId, 1);
  return out;
}

/// The records whose slice lies in [from, to].
inline std::vector<qx::LogRecord> InSlices(const std::vector<qx::LogRecord>& records, int from, int to) {
  std::vector<qx::LogRecord> out;
  for (const qx::LogRecord& r : records) {
    const int s = qx::SliceOfTime(r.time_of_day);
    if (s >= from && s <= to) out.push_back(r);
  }
  return out;
}

/// The rows of the per-slice statistics table of `kind` for `date` and `device`, in
/// ExpectedAggregation's form; empty when the table is missing.
inline std::multiset<std::string> StatisticsRows(qx::CDbConnection& db, char kind, const std::string& date,
                                                 uint32_t device) {
  const char* table = kind == 'F' ? "midfslic" : kind == 'A' ? "midacces" : kind == 'U' ? "midwebac" : "midonlin";
  const char* columns = AggregationColumns(kind);
  std::multiset<std::string> out;
  qx::DbRows rows;
  if (!db.Query(std::string("select concat_ws('|',slice,") + columns + ") as r from " + table + date +
                    " where dev_id = " + std::to_string(device),
                rows))
    return out;
  for (const qx::DbRow& row : rows) out.insert(row.at("r"));
  return out;
}

/// The four-hour statistics table of `kind` (its name without the date).
inline const char* FourHourTable(char kind) {
  return kind == 'F' ? "midfga4h" : kind == 'A' ? "midaga4h" : kind == 'U' ? "miduuu4h" : "midugu4h";
}

/// How many sums end the rows of `kind`.
inline int SumCount(char kind) { return kind == 'T' ? 1 : 3; }

/// Rows "slice|grouping columns|sums" (ExpectedAggregation's form) added up per four-hour
/// period (slice / 48): "period|grouping columns|sums".
inline std::multiset<std::string> ByFourHours(const std::multiset<std::string>& rows, char kind) {
  const size_t sums = static_cast<size_t>(SumCount(kind));
  std::map<std::string, std::vector<unsigned long long>> added;
  for (const std::string& row : rows) {
    std::vector<std::string> fields;
    std::stringstream in(row);
    std::string f;
    while (std::getline(in, f, '|')) fields.push_back(f);
    if (fields.size() <= sums) continue;
    std::string key = std::to_string(std::atoi(fields[0].c_str()) / 48);
    for (size_t i = 1; i + sums < fields.size(); ++i) key += "|" + fields[i];
    std::vector<unsigned long long>& total = added[key];
    total.resize(sums, 0);
    for (size_t i = 0; i < sums; ++i) total[i] += std::strtoull(fields[fields.size() - sums + i].c_str(), nullptr, 10);
  }
  std::multiset<std::string> out;
  for (const auto& [key, total] : added) {
    std::string row = key;
    for (unsigned long long v : total) row += "|" + std::to_string(v);
    out.insert(row);
  }
  return out;
}

/// The rows of the four-hour statistics table of `kind` for `date` and `device`, in the form of
/// ByFourHours; empty when the table is missing.
inline std::multiset<std::string> FourHourRows(qx::CDbConnection& db, char kind, const std::string& date,
                                               uint32_t device) {
  std::multiset<std::string> out;
  qx::DbRows rows;
  if (!db.Query(std::string("select concat_ws('|',time,") + AggregationColumns(kind) + ") as r from " +
                    FourHourTable(kind) + date + " where dev_id = " + std::to_string(device),
                rows))
    return out;
  for (const qx::DbRow& row : rows) out.insert(row.at("r"));
  return out;
}

}  // namespace qxtest
