// The gateway's log records for qxgate, the tests and the benchmarks: a deterministic record
// generator with a model of a gateway's traffic, encoding through the record layouts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qxgate {

// The generator's traffic model of A, F and T records (RecordGenerator.cpp describes it).
enum class TrafficModel {
  kFlows,    // flows: few users active at a time, each on one flow for a run of records
  kUniform,  // every record an independent draw of user and flow: no locality at all (worst case)
};
namespace traffic {
constexpr uint32_t kUsers = 300;           // the gateway's users, each with a host of its own
constexpr uint32_t kGroups = 12;           // user groups
constexpr uint32_t kLines = 4;             // lines of the gateway
constexpr uint32_t kFlows = 60;            // (service, application) pairs
constexpr uint32_t kFlowsPerUser = 6;      // the pairs one user ever uses
constexpr uint32_t kActiveUsers = 24;      // users active at any moment (kFlows)
constexpr uint32_t kMeanRunRecords = 32;   // mean run of one user on one flow and line, its own records
constexpr uint32_t kActiveSpanRecords = 16384;  // records of the gateway during which one user stays active
}  // namespace traffic

/// The day of every generated "oprlog" record (yyyymmdd): the number the server's "oprlog"
/// position holds once such records are stored.
constexpr uint32_t kOprLogRecordDate = 20240131;

/// Appends one deterministic record of the table's type to `out` and returns its length, or
/// qx::kRecordUnknownType for a name that is neither a day table nor "oprlog". The same
/// (table, sequence, seed, devId, recordsPerSecond, model) always give the same bytes.
/// record_id = sequence; the time of day advances with the sequence, `recordsPerSecond` records
/// per second (0 counts as 1) from `seed` mod 86,400 seconds, wrapping at midnight; "oprlog"
/// times carry the date kOprLogRecordDate. The grouping fields follow the traffic model
/// `model` (parameters in qxgate::traffic), so that a slice of a busy gateway holds each
/// aggregation group many times and, with kFlows, consecutive records mostly share their groups.
/// Texts hold GBK characters, quotes and backslashes, and variable texts vary in length
/// (1 to 300 bytes). Records decode to exactly the fields they were made from. Any thread.
int GenerateRecord(std::string_view tableName, uint32_t sequence, uint32_t seed, std::string& out,
                   uint32_t devId = 1, uint32_t recordsPerSecond = 16,
                   TrafficModel model = TrafficModel::kFlows);

}  // namespace qxgate
