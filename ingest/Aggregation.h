// Aggregation tables: one small table per kind (F, A, T, U), five-minute time slice and device,
// named "Mem_<yyyymmdd>_<slice, three digits>_<kind>_<device id>", whose rows add up the records
// of their slice per group. The log batch handler feeds the records of a chunk into
// CAggregationSums, which sums them in memory and sends them as multi-row upserts; the rows come
// out exactly as one "on duplicate key update" per record would leave them.
// Everything here runs on the session's worker thread, except where a function says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ingest/SessionContext.h"

namespace qx {

struct LogRecord;
class CDbConnection;

constexpr int kSlicesPerDay = 288;  // five-minute slices, 0 .. 287
constexpr int kNoSlice = -1;

// Results of CreateAggregationTable.
constexpr int kAggregationBadArgument = -5106;  // slice outside 0..287 or kind outside A, F, T, U
constexpr int kAggregationNoTemplate = 5128;    // xml/aclog.xml could not be read

// The back-pressure rule: at this many aggregation tables the gateway is held back.
constexpr int kAggregationTablesHigh = 100;

/// The slice of a time of day: the first two numbers of the text ("%d, one or more colons, %d",
/// read within the view), (hour * 60 + minute) / 5. A number that cannot be read counts as 0,
/// so an empty text is slice 0. kNoSlice when the hour is outside 0..23 or the minute outside
/// 0..59: such a record is stored but not aggregated. Any thread.
int SliceOfTime(std::string_view timeOfDay);

/// "Mem_%s_%03d_%c_%u". Any thread.
std::string AggregationTableName(std::string_view date, int slice, char kind, uint32_t device);

/// Slice bookkeeping of one record: sets the worker's current slice (unless the record has no
/// slice) and, for A, F and T, detects the start of a new slice. On a new slice the worker's
/// date becomes the batch's date, the previous slice the slice stored in SliceMap, SliceMap
/// the new slice (for A also U's entry), and the aggregation tables of the new slice are created.
/// Returns true when a new slice began: the caller wakes the converter once the rows it holds
/// are committed (so the converter never folds a slice whose rows are still open).
/// REQUIRES: `date` is the yyyymmdd of the batch's day table; no uncommitted work on the slot's
/// connection (a CREATE TABLE commits implicitly).
bool TrackSlice(CSessionContext& session, std::string_view date, const LogRecord& record);

/// TrackSlice of a record of type `kind` whose time of day lies in `slice` (SliceOfTime,
/// kNoSlice included): lets the caller read the slices of a chunk's records while it builds
/// them and track them later, once nothing is open on the connection. Same REQUIRES.
bool TrackSliceOf(CSessionContext& session, std::string_view date, char kind, int slice);

/// Creates "Mem_<date>_<slice>_<kind>_<device of the session's DeviceKey>" from root/Mem of
/// xml/aclog.xml unless it exists. 0; kAggregationBadArgument; kAggregationNoTemplate after 20
/// attempts 500 ms apart. A failing CREATE is reported on the console only (result 0).
int CreateAggregationTable(CSessionContext& session, std::string_view date, char kind, int slice);

/// 1 when "show tables like 'mem_%'" succeeds and lists at least one table, else 0.
int HasAggregationTables(CSessionContext& session);

/// The number of tables "show tables like 'mem_%'" lists, 0 when the query fails.
int CountAggregationTables(CSessionContext& session);

/// The number of aggregation tables of the session's own device (the device id of its
/// DeviceKey in AccountDeviceMap, the last part of their names), 0 when the query fails: what
/// the back-pressure rule counts, so that the other gateways of an account do not hold this one.
int CountDeviceAggregationTables(CSessionContext& session);

// Results of CAggregationSums::Execute.
constexpr int kSumsStored = 0;
constexpr int kSumsTableMissing = 1;  // an upsert met a table that does not exist: nothing else was sent after it
constexpr int kSumsTransient = 2;     // lost connection, lock wait or deadlock: the transaction is unusable

/// The upserts of one chunk, summed per aggregation table and group. Owned by one worker.
class CAggregationSums {
 public:
  void Clear();
  bool Empty() const { return entries_.empty(); }
  /// Aggregation rows the sums hold (one per table and group).
  size_t Groups() const { return entries_.size(); }

  /// Adds the upserts of one record: F, A (and U when serv_crc is 0xC3993951 and index1 is not 0)
  /// and T; other types and records without a slice add nothing.
  /// `date` is the batch's yyyymmdd, `device` the device id of the aggregation table names.
  void Add(std::string_view date, uint32_t device, const LogRecord& record);

  /// Sends the sums as multi-row upserts, each cut at about 64 KiB of text, tables and groups in
  /// the order they first appeared. A failing statement is logged at level 4 with the worker's
  /// current slice. Missing table: kSumsTableMissing, not logged (the caller rolls back, creates
  /// the tables and sends the chunk again), unless `tolerateMissing`, when the failure is only
  /// logged.
  /// Other errors but the transient ones are logged and the rest is sent.
  /// `bulk`: each table's rows go as parameter arrays of its prepared upsert; what the arrays
  /// cannot carry is sent as the statement text.
  /// `whileWaiting` (may be empty) runs while the server works on each array-bound upsert; it
  /// must not use the connection but for escaping and ResultArrived.
  int Execute(CSessionContext& session, bool tolerateMissing, bool bulk = false,
              const std::function<void()>& whileWaiting = {});

  /// Sends every table's rows as parameter arrays of its prepared upsert on `db`, as Execute
  /// does on the bulk path but without its fallbacks and logging: false at the first failure.
  /// For measurements of what the server alone does with a chunk's sums.
  bool ExecuteArrays(CDbConnection& db);

  /// Creates every aggregation table the sums need (CreateAggregationTable).
  /// REQUIRES: nothing uncommitted on the connection.
  void CreateTables(CSessionContext& session) const;

  /// The statements Execute would send (tests).
  std::vector<std::string> Statements() const;

 private:
  // One aggregation row: the table (kind, slice, date, device), the grouping columns and the
  // counters. Unused fields stay 0, so equal groups compare equal.
  struct Key {
    char kind = 0;
    int slice = 0;
    uint32_t device = 0;
    uint32_t date = 0;       // yyyymmdd as a number
    uint32_t group[8] = {};  // group_crc user_crc host_ip serv_crc app_crc + kind's extra columns
    bool operator==(const Key& other) const;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct Entry {
    Key key;
    uint64_t sum[3] = {};
  };
  void AddEntry(const Key& key, uint64_t a, uint64_t b, uint64_t c);
  void AppendValues(const Entry& entry, std::string& out) const;
  // The entries of each table, tables in the order of their first entry.
  std::vector<std::vector<size_t>> Tables() const;
  // The statements of `entries` (all of one table), each cut at about 64 KiB.
  void BuildStatementsOf(const std::vector<size_t>& entries, std::vector<std::string>& out) const;
  // Sends `entries` (of one table) as one array-bound upsert.
  bool ExecuteBulk(CDbConnection& db, const std::vector<size_t>& entries, const std::function<void()>& whileWaiting);
  // Sends text statements, logging failures; kSumsStored, or kSumsTableMissing/kSumsTransient.
  int ExecuteText(CSessionContext& session, const std::vector<std::string>& statements, char kind,
                  bool tolerateMissing);

  std::vector<Entry> entries_;
  std::unordered_map<Key, size_t, KeyHash> index_;
  // Parameter arrays of ExecuteBulk, kept from call to call.
  std::vector<std::vector<uint32_t>> numbers_;
  std::vector<std::vector<uint64_t>> sums_;
  std::string bulkSql_;
};

}  // namespace qx
