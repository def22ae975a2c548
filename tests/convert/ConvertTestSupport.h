// Helpers of the converter tests: generated records of chosen slices and the statistics rows
// in the form of ExpectedAggregation (tests/ingest/BatchFixture.h).
#pragma once

#include <set>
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

}  // namespace qxtest
