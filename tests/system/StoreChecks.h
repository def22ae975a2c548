// The checks every system test ends with: each record sent is stored exactly once, the sync
// positions of the next login agree with the stored rows, the aggregation and statistics
// tables (per slice and per four hours) hold exactly the sums of the day tables, and the
// service still serves a new gateway.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/DbConnection.h"
#include "tests/system/SimGateway.h"
#include "tests/system/SystemHome.h"

namespace qxsys {

struct StoredIds {
  long long rows = 0;
  long long distinct = 0;
  long long minId = 0;
  long long maxId = 0;
};

/// Connects `db` as root to `database` of the home's server (true when connected).
bool ConnectTo(qx::CDbConnection& db, const std::string& database);

/// What `table` holds for device `devId`.
StoredIds StoredOf(qx::CDbConnection& db, const std::string& table, uint32_t devId);

/// Empty when the aggregation tables of `kind` (F, A, U, T) and device `devId`, added to the
/// day's per-slice statistics table of that kind, hold per slice and grouping exactly the sums
/// computed from the day table `dayTable`, and added to the day's four-hour statistics table
/// hold them per four-hour period and grouping; otherwise a description of the first differences.
std::string CompareSums(qx::CDbConnection& db, const std::string& dayTable, char kind, uint32_t devId);

/// The aggregation kinds fed by a day table's type letter ("" for a type without any).
std::string KindsOf(const std::string& dayTable);

/// The end of every system test, with the service running: a new gateway is served; each
/// plan's next login asks for the record after its last; then the service is stopped in order
/// (its converters fold what is left) and every record of each plan is found stored exactly
/// once, and (with `sums`) the aggregation and statistics tables hold the day tables' sums.
void FinishAndCheck(SystemHome& home, const std::string& account, const std::string& password,
                    const std::string& database, const std::vector<GatewayPlan>& plans, bool sums = true);

}  // namespace qxsys
