// Aggregation tables: slices, table creation from root/Mem of the template file, and the
// in-memory sums of a chunk's upserts.
//
// Why sums: one upsert per record costs a round trip and a row lock per record. Summing the
// records of one group in memory and sending one row per group gives the same table contents,
// because the only update is an addition: the first row of a group is inserted with its sums,
// every later one adds its sums. Groups are sent in the order they first appeared, so even a
// unique key coarser than the grouping columns would keep the first record's other columns.
#include "ingest/Aggregation.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "foundation/Console.h"
#include "foundation/DbConnection.h"
#include "foundation/DbErrors.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/XmlDoc.h"
#include "ingest/DeviceMaps.h"
#include "ingest/RecordLayouts.h"
#include "ingest/TableNames.h"
#include "ingest/TableTemplates.h"
#include "platform/Clock.h"

namespace qx {
namespace {

constexpr uint32_t kWebServiceCrc = 0xC3993951u;  // the service whose A records also count as U
constexpr int kTemplatePlace = 4401;  // identifies this reader in "open file error" records
constexpr size_t kUpsertStatementBytes = 65536;  // a statement is closed once it reaches this

// Column lists and update clauses of the four kinds; the VALUES rows follow the column order.
constexpr const char* kFColumns =
    "(group_crc, user_crc,host_ip,serv_crc,app_crc,line_no,up_stream_flux,down_stream_flux,total_stream_flux, "
    "time)values";
// In an upsert, values(col) is the number the rejected row carried, so a row already stored as 100
// that meets a new 50 becomes 150.
constexpr const char* kFUpdate =
    "on duplicate key update up_stream_flux = up_stream_flux + values(up_stream_flux),"
    "down_stream_flux = down_stream_flux + values(down_stream_flux),"
    "total_stream_flux = total_stream_flux + values(total_stream_flux)";
constexpr const char* kAColumns =
    "(group_crc,user_crc,host_ip,serv_crc,app_crc,private_type,recordcount,rejectedcount,viruscount,index3,index4,"
    "time)values";
// The order here is repeated by hand in AppendValues and in the k..Bulk arrays. A column moved in
// only one of the three puts numbers into the wrong columns without an SQL error, because they are
// all integers.
constexpr const char* kUColumns =
    "(group_crc,user_crc,host_ip,serv_crc,app_crc,index1,index3,recordcount,rejectedcount,viruscount,time)values";
constexpr const char* kCountUpdate =
    "on duplicate key update recordcount=recordcount+values(recordcount),"
    "rejectedcount=rejectedcount+values(rejectedcount),viruscount=viruscount+values(viruscount)";
constexpr const char* kTColumns = "(group_crc,user_crc,host_ip,serv_crc,app_crc,seconds,time)values";
constexpr const char* kTUpdate = "on duplicate key update seconds=seconds+values(seconds)";

bool IsAggregationKind(char kind) { return kind == 'A' || kind == 'F' || kind == 'T' || kind == 'U'; }

// Reads one decimal number the way "%d" does: blanks, an optional sign, digits. False when
// no digit follows. Large values saturate (they are out of range either way).
bool ReadNumber(std::string_view text, size_t& pos, long& value) {
  while (pos < text.size() && (text[pos] == ' ' || (text[pos] >= '\t' && text[pos] <= '\r'))) ++pos;
  bool negative = false;
  // Works on a copy so that a failed read leaves pos after the blanks but before any sign. pos
  // passes the number only on success.
  size_t p = pos;
  if (p < text.size() && (text[p] == '-' || text[p] == '+')) negative = text[p++] == '-';
  if (p >= text.size() || text[p] < '0' || text[p] > '9') return false;
  long v = 0;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
    // Digits stop counting once v has six of them, which keeps v below 1000000 and free of
    // overflow, while the loop still consumes the rest: "1234567" gives 123456 and pos ends after
    // the 7.
    if (v < 100000) v = v * 10 + (text[p] - '0');
    ++p;
  }
  pos = p;
  value = negative ? -v : v;
  return true;
}

// Packs the date text into a number for use in a key: "20240315" becomes 20240315. A character
// that is not a digit counts as a 0 and still takes a decimal place; an empty text gives 0.
uint32_t DateNumber(std::string_view date) {
  uint32_t v = 0;
  for (char c : date) v = v * 10 + static_cast<uint32_t>(c >= '0' && c <= '9' ? c - '0' : 0);
  return v;
}

void AppendNumber(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// For an eight-digit date this must give exactly the name AggregationTableName gives, since that
// one names the table when it is created and this one when rows are sent. Date 20240315, slice
// 157, kind F and device 12 give Mem_20240315_157_F_12.
void AppendTableName(std::string& out, uint32_t date, int slice, char kind, uint32_t device) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "Mem_%08u_%03d_%c_%u", date, slice, kind, device);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

// Numbers the five-minute slices of a day from 0 to 287. "13:07:45" gives (13 * 60 + 7) / 5 = 157;
// seconds are not looked at. A text without a leading number counts as 00:00 and lands in slice 0,
// whereas a number out of range, as in "24:00", gives kNoSlice.
int SliceOfTime(std::string_view timeOfDay) {
  long hour = 0;
  long minute = 0;
  size_t pos = 0;
  if (ReadNumber(timeOfDay, pos, hour)) {
    size_t colons = pos;
    while (colons < timeOfDay.size() && timeOfDay[colons] == ':') ++colons;
    // Minutes are read only after at least one colon, and a run of colons counts as one. "13" and
    // "13:" both mean 13:00, slice 156.
    if (colons > pos) {
      pos = colons;
      if (!ReadNumber(timeOfDay, pos, minute)) minute = 0;
    }
  } else {
    hour = 0;
  }
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return kNoSlice;
  return static_cast<int>((hour * 60 + minute) / 5);
}

std::string AggregationTableName(std::string_view date, int slice, char kind, uint32_t device) {
  char buf[96];
  // The precision argument is needed because a string_view need not end with a zero byte.
  int n = std::snprintf(buf, sizeof buf, "Mem_%.*s_%03d_%c_%u", static_cast<int>(date.size()), date.data(), slice,
                        kind, device);
  return std::string(buf, static_cast<size_t>(n));
}

bool TrackSlice(CSessionContext& session, std::string_view date, const LogRecord& record) {
  return TrackSliceOf(session, date, record.type, SliceOfTime(record.time_of_day));
}

// Notices when the worker's device enters another slice for this kind and creates the tables of
// that slice. Returns true only on such a change. 'U' is not accepted as a kind here because its
// slice is moved together with that of 'A'.
bool TrackSliceOf(CSessionContext& session, std::string_view date, char kind, int slice) {
  if (slice == kNoSlice) return false;
  WorkerState& worker = session.Worker();
  // Set for every record with a usable time, even of a kind that has no tables; ExecuteText and
  // Execute print it in their failure records.
  worker.currentSlice = slice;
  if (kind != 'A' && kind != 'F' && kind != 'T') return false;

  const int stored = g_DeviceMaps.Slice(kind, worker.deviceKey);
  // Inequality alone cannot see an entry into slice 0 when the map already holds 0, so a
  // previousSlice above 0 marks that case. previousSlice then becomes the stored 0, which keeps
  // the condition from holding again at once. The field is shared by the kinds of a worker.
  const bool newSlice = slice != stored || (slice == 0 && stored == 0 && worker.previousSlice > 0);
  if (!newSlice) return false;
  worker.currentDate.assign(date);
  worker.previousSlice = stored;
  // The slice is stored before the tables are made and the creation results are dropped, so a
  // failed creation does not undo the move. Rows for a table that is still missing show up later
  // as kSumsTableMissing from Execute.
  g_DeviceMaps.SetSlice(kind, worker.deviceKey, slice);
  // Add derives U rows from A records, so the U table has to exist for the same slice as the A
  // table.
  if (kind == 'A') g_DeviceMaps.SetSlice('U', worker.deviceKey, slice);
  CreateAggregationTable(session, date, kind, slice);
  if (kind == 'A') CreateAggregationTable(session, date, 'U', slice);
  return true;
}

// Looks through MidTab1 to MidTabN under root/Mem for the first one whose Name starts with the
// kind, and runs its Create text for the table of this date, slice and device. 0 is also returned
// when the template has no fitting element, when the table exists already and when the statement
// fails, so it does not prove that the table is there.
int CreateAggregationTable(CSessionContext& session, std::string_view date, char kind, int slice) {
  if (slice < 0 || slice >= kSlicesPerDay || !IsAggregationKind(kind)) return kAggregationBadArgument;
  CXmlDoc doc;
  if (!LoadTemplateDocument(doc, kTemplatePlace)) return kAggregationNoTemplate;
  if (!doc.FindElement("root") || !doc.EnterElement() || !doc.FindElement("Mem") || !doc.EnterElement() ||
      !doc.FindElement("MidCnt"))
    return 0;
  // A text that is not a number gives 0 and the loop does not run. FindElement only moves forward
  // from the current element, so the MidTab elements must follow MidCnt in ascending order.
  const int count = std::atoi(doc.GetText().c_str());
  CDbConnection& db = *session.Slot().db;
  for (int i = 1; i <= count; ++i) {
    char element[32];
    std::snprintf(element, sizeof element, "MidTab%d", i);
    // A failed FindElement leaves the position alone, so a gap in the numbering is skipped and the
    // next number is still found.
    if (!doc.FindElement(element) || !doc.EnterElement()) continue;
    std::string name;
    if (doc.FindElement("Name")) name = doc.GetText();
    if (name.empty() || name[0] != kind) {
      // Without going back up, the next FindElement would search among the children of this MidTab
      // instead of its siblings.
      doc.LeaveElement();
      continue;
    }
    const std::string table =
        AggregationTableName(date, slice, kind, g_DeviceMaps.DeviceId(session.Worker().deviceKey));
    if (db.TableExists(ExactLikePattern(table))) {
      ConsolePrint("%s exist\n", table.c_str());
      return 0;
    }
    // Restart the search at the element's first child: Create may come before Name.
    doc.LeaveElement();
    doc.EnterElement();
    std::string create;
    if (doc.FindElement("Create")) create = doc.GetText();
    if (create.empty()) {
      ConsolePrint("Create %s Failed: %d\n", table.c_str(), 0);
      return 0;
    }
    const std::string sql = FormatTemplate(create, table);
    if (!db.Execute(sql)) ConsolePrint("Create %s Failed: %d\n", table.c_str(), 0);
    return 0;
  }
  return 0;
}

// A failed query gives 0 as well, so the caller cannot tell it from a database without such
// tables.
int HasAggregationTables(CSessionContext& session) {
  DbRows rows;
  if (!session.Slot().db->Query("show tables like 'mem_%'", rows)) return 0;
  return rows.empty() ? 0 : 1;
}

int CountAggregationTables(CSessionContext& session) {
  DbRows rows;
  if (!session.Slot().db->Query("show tables like 'mem_%'", rows)) return 0;
  return static_cast<int>(rows.size());
}

// Counts the tables of the worker's device over all dates, slices and kinds; 0 also stands for a
// failed query.
int CountDeviceAggregationTables(CSessionContext& session) {
  const uint32_t device = g_DeviceMaps.DeviceId(session.Worker().deviceKey);
  // "_" is a wildcard of LIKE: escaped, the pattern is mem_<anything>_<device> and no other
  // device's id that merely ends in the same digits matches.
  DbRows rows;
  if (!session.Slot().db->Query("show tables like 'mem\\_%\\_" + std::to_string(device) + "'", rows)) return 0;
  return static_cast<int>(rows.size());
}

// ---- CAggregationSums ----

bool CAggregationSums::Key::operator==(const Key& other) const {
  // All eight group columns are compared, including those a kind does not use. These must hold the
  // same value in every key of that kind, or one group would split into several.
  return kind == other.kind && slice == other.slice && device == other.device && date == other.date &&
         std::memcmp(group, other.group, sizeof group) == 0;
}

size_t CAggregationSums::KeyHash::operator()(const Key& key) const {
  // Mixes whole fields in the FNV-1a manner, xor first and multiply after. It must take in no
  // field that operator== ignores, or equal keys could get different hashes.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  // The kind fills the low 8 bits and the slice starts at bit 8: 'F' (0x46) with slice 157 (0x9D)
  // gives 0x9D46.
  mix(static_cast<uint64_t>(key.kind) | (static_cast<uint64_t>(static_cast<uint32_t>(key.slice)) << 8));
  mix(key.device);
  mix(key.date);
  for (uint32_t g : key.group) mix(g);
  // Multiplication carries differences only towards the higher bits, so the upper part is folded
  // back into the lower.
  return static_cast<size_t>(h ^ (h >> 29));
}

// Both containers must be emptied together, because index_ holds positions in entries_. The
// buffers of ExecuteBulk stay allocated for the next use.
void CAggregationSums::Clear() {
  entries_.clear();
  index_.clear();
}

void CAggregationSums::AddEntry(const Key& key, uint64_t a, uint64_t b, uint64_t c) {
  // The size before the insertion is the position push_back is about to fill. For a known key
  // try_emplace ignores it and returns the stored position, so entries_ keeps the order of first
  // appearance.
  auto [it, inserted] = index_.try_emplace(key, entries_.size());
  if (inserted) {
    Entry e;
    e.key = key;
    entries_.push_back(e);
  }
  // Taken only after the push_back, which may move the entries.
  Entry& e = entries_[it->second];
  e.sum[0] += a;
  e.sum[1] += b;
  e.sum[2] += c;
}

// Adds a record to the sums of its group. An A record of the web service with an index1 is added
// to a second, U group as well. Other record types and times outside the day are passed over.
void CAggregationSums::Add(std::string_view date, uint32_t device, const LogRecord& r) {
  if (r.type != 'A' && r.type != 'F' && r.type != 'T') return;
  const int slice = SliceOfTime(r.time_of_day);
  if (slice == kNoSlice) return;
  Key key;
  key.slice = slice;
  key.device = device;
  key.date = DateNumber(date);
  key.group[0] = r.group_crc;
  key.group[1] = r.user_crc;
  key.group[2] = r.host_ip;
  key.group[3] = r.serv_crc;
  key.group[4] = r.app_crc;
  switch (r.type) {
    case 'F':
      key.kind = 'F';
      key.group[5] = r.line_no;
      AddEntry(key, r.up_stream_flux, r.down_stream_flux, r.up_stream_flux + r.down_stream_flux);
      break;
    case 'A': {
      // Exactly one of the three counts is 1 for net_action 3, 2 or 4. With another value the
      // group still gets its row, with nothing added to its counts.
      const uint64_t rec = r.net_action == 3 ? 1 : 0;
      const uint64_t rej = r.net_action == 2 ? 1 : 0;
      const uint64_t vir = r.net_action == 4 ? 1 : 0;
      key.kind = 'A';
      key.group[5] = r.private_type;
      key.group[6] = r.index3;
      key.group[7] = r.index4;
      AddEntry(key, rec, rej, vir);
      if (r.serv_crc == kWebServiceCrc && r.index1 != 0) {
        key.kind = 'U';
        key.group[5] = r.index1;
        key.group[6] = r.index3;
        // The key is reused from the A entry, so index4 has to be wiped. Otherwise U records
        // differing only in index4, which is no column of U, would form separate groups.
        key.group[7] = 0;
        AddEntry(key, rec, rej, vir);
      }
      break;
    }
    case 'T':
      key.kind = 'T';
      AddEntry(key, r.seconds, 0, 0);
      break;
  }
}

// Writes one VALUES row: the five common columns, the part that depends on the kind, then the
// slice as the time column. An F row reads (g0,g1,g2,g3,g4,line,100,50,150,157). Everything is a
// number, so nothing needs quoting.
void CAggregationSums::AppendValues(const Entry& e, std::string& out) const {
  const Key& k = e.key;
  out += '(';
  for (int i = 0; i < 5; ++i) {
    AppendNumber(out, k.group[i]);
    out += ',';
  }
  switch (k.kind) {
    case 'F':  // line_no, up, down, total
      AppendNumber(out, k.group[5]);
      for (int i = 0; i < 3; ++i) {
        out += ',';
        AppendNumber(out, e.sum[i]);
      }
      break;
    case 'A':  // private_type, recordcount, rejectedcount, viruscount, index3, index4
      AppendNumber(out, k.group[5]);
      for (int i = 0; i < 3; ++i) {
        out += ',';
        AppendNumber(out, e.sum[i]);
      }
      out += ',';
      AppendNumber(out, k.group[6]);
      out += ',';
      AppendNumber(out, k.group[7]);
      break;
    case 'U':  // index1, index3, recordcount, rejectedcount, viruscount
      AppendNumber(out, k.group[5]);
      out += ',';
      AppendNumber(out, k.group[6]);
      for (int i = 0; i < 3; ++i) {
        out += ',';
        AppendNumber(out, e.sum[i]);
      }
      break;
    case 'T':  // seconds
      AppendNumber(out, e.sum[0]);
      break;
  }
  out += ',';
  AppendNumber(out, static_cast<uint64_t>(k.slice));
  out += ')';
}

// Splits the entry positions by target table, keeping first-appearance order both among tables and
// within each. Entries for F, A, F of one slice, device and date give {0,2} and {1}. Every entry
// lands in exactly one list and no list is empty, which Execute and ExecuteBulk rely on. Each
// table costs one more walk over the entries.
std::vector<std::vector<size_t>> CAggregationSums::Tables() const {
  std::vector<std::vector<size_t>> tables;
  std::vector<bool> done(entries_.size(), false);
  for (size_t first = 0; first < entries_.size(); ++first) {
    if (done[first]) continue;
    const Key& t = entries_[first].key;
    tables.emplace_back();
    for (size_t i = first; i < entries_.size(); ++i) {
      const Key& k = entries_[i].key;
      if (done[i] || k.kind != t.kind || k.slice != t.slice || k.device != t.device || k.date != t.date) continue;
      done[i] = true;
      tables.back().push_back(i);
    }
  }
  return tables;
}

void CAggregationSums::BuildStatementsOf(const std::vector<size_t>& entries, std::vector<std::string>& out) const {
  if (entries.empty()) return;
  // The first entry alone decides table, columns and update clause, so all the entries passed in
  // must belong to one table.
  const Key& t = entries_[entries.front()].key;
  const char* columns = t.kind == 'F' ? kFColumns : t.kind == 'A' ? kAColumns : t.kind == 'U' ? kUColumns : kTColumns;
  const char* update = t.kind == 'F' ? kFUpdate : t.kind == 'T' ? kTUpdate : kCountUpdate;
  std::string sql;
  for (size_t i : entries) {
    if (sql.empty()) {
      sql.reserve(kUpsertStatementBytes + 512);
      sql = "insert into ";
      AppendTableName(sql, t.date, t.slice, t.kind, t.device);
      sql += columns;
    } else {
      sql += ',';
    }
    AppendValues(entries_[i], sql);
    // Tested after the row is added, so a statement passes the limit by at most one row and the
    // update clause, and even a very long row is sent whole.
    if (sql.size() >= kUpsertStatementBytes) {
      sql += update;
      out.push_back(std::move(sql));
      // A moved-from string has no guaranteed contents; the test for empty at the top of the loop
      // is what starts the next statement.
      sql.clear();
    }
  }
  if (!sql.empty()) {
    sql += update;
    out.push_back(std::move(sql));
  }
}

std::vector<std::string> CAggregationSums::Statements() const {
  std::vector<std::string> out;
  for (const std::vector<size_t>& table : Tables()) BuildStatementsOf(table, out);
  return out;
}

namespace {

// The values of an upsert row in the order of its kind's column list: a grouping column
// (0..7), a sum (kSum + 0..2) or the slice.
constexpr int kSum = 10;
// The codes must stay in separate ranges: 0 to 7 index group, 10 to 12 index sum after subtracting
// kSum, and 20 is the slice.
constexpr int kSliceColumn = 20;
constexpr int kFBulk[] = {0, 1, 2, 3, 4, 5, kSum, kSum + 1, kSum + 2, kSliceColumn};
// Columns 6 and 7 come after the sums here, as index3 and index4 do in kAColumns, while U has
// index3 before its sums.
constexpr int kABulk[] = {0, 1, 2, 3, 4, 5, kSum, kSum + 1, kSum + 2, 6, 7, kSliceColumn};
constexpr int kUBulk[] = {0, 1, 2, 3, 4, 5, 6, kSum, kSum + 1, kSum + 2, kSliceColumn};
constexpr int kTBulk[] = {0, 1, 2, 3, 4, kSum, kSliceColumn};

// Rows of one array-bound upsert: well below what a packet of the server takes.
constexpr size_t kBulkUpsertRows = 4096;

}  // namespace

// Sends the entries as one prepared upsert with an array of values per column. The entries must
// not be empty and must belong to one table. False means the database refused the statement; the
// error is left on the connection for the caller to read.
bool CAggregationSums::ExecuteBulk(CDbConnection& db, const std::vector<size_t>& entries,
                                   const std::function<void()>& whileWaiting) {
  const Key& t = entries_[entries.front()].key;
  const int* order = t.kind == 'F' ? kFBulk : t.kind == 'A' ? kABulk : t.kind == 'U' ? kUBulk : kTBulk;
  const size_t count = t.kind == 'F'   ? std::size(kFBulk)
                       : t.kind == 'A' ? std::size(kABulk)
                       : t.kind == 'U' ? std::size(kUBulk)
                                       : std::size(kTBulk);
  bulkSql_ = "insert into ";
  AppendTableName(bulkSql_, t.date, t.slice, t.kind, t.device);
  bulkSql_ += t.kind == 'F' ? kFColumns : t.kind == 'A' ? kAColumns : t.kind == 'U' ? kUColumns : kTColumns;
  bulkSql_ += '(';
  for (size_t k = 0; k < count; ++k) bulkSql_ += k == 0 ? "?" : ",?";
  bulkSql_ += ')';
  bulkSql_ += t.kind == 'F' ? kFUpdate : t.kind == 'T' ? kTUpdate : kCountUpdate;
  // The arrays are members, so their memory is reused between pieces. Only one of numbers_[k] and
  // sums_[k] is filled for a column, according to its width.
  numbers_.resize(count);
  sums_.resize(count);
  std::vector<DbBulkColumn> columns(count);
  for (size_t k = 0; k < count; ++k) {
    const int what = order[k];
    numbers_[k].clear();
    sums_[k].clear();
    for (size_t i : entries) {
      const Entry& e = entries_[i];
      if (what >= kSum && what < kSliceColumn) {
        sums_[k].push_back(e.sum[what - kSum]);
      } else {
        numbers_[k].push_back(what == kSliceColumn ? static_cast<uint32_t>(e.key.slice) : e.key.group[what]);
      }
    }
    const bool sum = what >= kSum && what < kSliceColumn;
    columns[k].type = sum ? DbParamType::kU64 : DbParamType::kU32;
    // The pointer is taken once column k is complete, since a later push_back could move the data.
    // The following rounds touch other arrays only.
    columns[k].values = sum ? static_cast<const void*>(sums_[k].data()) : static_cast<const void*>(numbers_[k].data());
  }
  if (!whileWaiting) return db.BulkExecute(bulkSql_, columns, static_cast<unsigned>(entries.size()));
  db.BulkExecuteStart(bulkSql_, columns, static_cast<unsigned>(entries.size()));
  // The statement is still under way and bound to bulkSql_ and the arrays, so the callback must
  // not change this object's buffers or start other work on the same connection. The result comes
  // from BulkExecuteFinish.
  whileWaiting();
  return db.BulkExecuteFinish();
}

// Sends the statements in order. A missing table ends the run unless tolerated, and a transient
// error always ends it. After any other failure the statement is logged and the next one sent, so
// kSumsStored does not promise that every row was stored.
int CAggregationSums::ExecuteText(CSessionContext& session, const std::vector<std::string>& statements, char kind,
                                  bool tolerateMissing) {
  CDbConnection& db = *session.Slot().db;
  const int currentSlice = session.Worker().currentSlice;
  for (const std::string& statement : statements) {
    if (db.Execute(statement)) continue;
    const int error = db.LastErrorNumber();
    // The converter drops the tables it has emptied; a chunk that still holds rows of such a
    // slice makes the table again and is sent once more. That is no failure: only the last
    // try, which stores the rows without the sums it cannot place, says so.
    if (IsNoSuchTable(error) && !tolerateMissing) return kSumsTableMissing;
    g_LogFile.Write(kLevelTrace, session.Slot().Tag().c_str(),
                    kind == 'U' ? "  fail insert  url mem table,  current slice time: %d error info %s"
                                : "  fail insert  mem table,  current slice time: %d error info %s",
                    currentSlice, db.LastErrorText().c_str());
    if (IsTransient(error)) return kSumsTransient;
  }
  return kSumsStored;
}

// Sends all sums table by table, as arrays or as text. A result other than kSumsStored ends the
// run at once, with earlier pieces already sent; as the upserts add, sending everything again is
// only right after those have been rolled back.
int CAggregationSums::Execute(CSessionContext& session, bool tolerateMissing, bool bulk,
                              const std::function<void()>& whileWaiting) {
  CDbConnection& db = *session.Slot().db;
  std::vector<std::string> statements;
  for (const std::vector<size_t>& table : Tables()) {
    const char kind = entries_[table.front()].key.kind;
    // With bulk, 10000 entries go out as 0-4096, 4096-8192 and 8192-10000. Without it the whole
    // table is one piece, and BuildStatementsOf cuts it by bytes.
    for (size_t from = 0; from < table.size(); from += bulk ? kBulkUpsertRows : table.size()) {
      const size_t to = bulk ? std::min(table.size(), from + kBulkUpsertRows) : table.size();
      const std::vector<size_t> piece(table.begin() + static_cast<std::ptrdiff_t>(from),
                                      table.begin() + static_cast<std::ptrdiff_t>(to));
      if (bulk) {
        // The callback runs once for each array piece, so it must bear being called repeatedly;
        // the text path does not call it.
        if (ExecuteBulk(db, piece, whileWaiting)) continue;
        const int error = db.LastErrorNumber();
        // A missing table or a lost transaction fails the text the same way: only what the
        // arrays could not carry is sent again as text.
        if (IsNoSuchTable(error) && !tolerateMissing) return kSumsTableMissing;
        if (IsNoSuchTable(error) || IsTransient(error)) {
          g_LogFile.Write(kLevelTrace, session.Slot().Tag().c_str(),
                          kind == 'U' ? "  fail insert  url mem table,  current slice time: %d error info %s"
                                      : "  fail insert  mem table,  current slice time: %d error info %s",
                          session.Worker().currentSlice, db.LastErrorText().c_str());
          if (IsTransient(error)) return kSumsTransient;
          // Reached only for a missing table that is tolerated: the piece is given up and the
          // remaining ones are still sent.
          continue;
        }
      }
      statements.clear();
      // Reached without bulk, or after an array failure of another sort, in which case the same
      // rows are tried again as text.
      BuildStatementsOf(piece, statements);
      const int r = ExecuteText(session, statements, kind, tolerateMissing);
      if (r != kSumsStored) return r;
    }
  }
  return kSumsStored;
}

// Arrays only, without a text fallback or log record. It stops at the first failure with earlier
// pieces already sent, so the caller has to deal with those. No entries at all counts as success.
bool CAggregationSums::ExecuteArrays(CDbConnection& db) {
  for (const std::vector<size_t>& table : Tables()) {
    for (size_t from = 0; from < table.size(); from += kBulkUpsertRows) {
      const size_t to = std::min(table.size(), from + kBulkUpsertRows);
      const std::vector<size_t> piece(table.begin() + static_cast<std::ptrdiff_t>(from),
                                      table.begin() + static_cast<std::ptrdiff_t>(to));
      if (!ExecuteBulk(db, piece, {})) return false;
    }
  }
  return true;
}

// Calls CreateAggregationTable once for each distinct table among the entries and ignores the
// results. That function takes the device from the session, not from the key, so the entries must
// belong to the session's device.
void CAggregationSums::CreateTables(CSessionContext& session) const {
  std::vector<bool> seen(entries_.size(), false);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (seen[i]) continue;
    const Key& t = entries_[i].key;
    for (size_t j = i; j < entries_.size(); ++j) {
      const Key& k = entries_[j].key;
      if (k.kind == t.kind && k.slice == t.slice && k.device == t.device && k.date == t.date) seen[j] = true;
    }
    char date[16];
    // Turns the number back into eight digits, the same form AppendTableName prints, so that the
    // created table is the one the upserts name.
    std::snprintf(date, sizeof date, "%08u", t.date);
    CreateAggregationTable(session, date, t.kind, t.slice);
  }
}

}  // namespace qx
