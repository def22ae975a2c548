// The log batch handler. A day-table batch is checked whole before anything is stored, then
// stored chunk by chunk: one multi-row INSERT of at most 15,000 rows cut at 65,536 characters,
// the summed aggregation upserts of the rows that were new, one COMMIT, and only then the sync
// position (in memory and on disk). An operation-log batch is one transaction of single-row
// INSERTs at read committed, run again after a short random pause when it meets a deadlock or
// a lock wait time-out; rows the server refuses for their data are left out of it and kept in
// errorsql.txt, as the refused rows of a day-table chunk are.
//
// Invariants:
// - The sync position of a table never runs ahead of committed rows: it moves only after a
//   COMMIT that succeeded.
// - Resending a stored range stores every record once: a chunk that meets existing keys is sent
//   again without them, and only rows that were new are aggregated, in the same transaction.
// - No table is created while a chunk's work is open (CREATE TABLE commits implicitly): the
//   chunk is rolled back first and sent again afterwards.
// - While the server runs a chunk's INSERT and upserts and writes its COMMIT the handler builds
//   the next chunk (and deciphers its records), in steps between which it looks whether the
//   server has answered: pure work that neither touches the server nor the shared maps. On the
//   bulk path the statement text is not built at all unless it is needed; its length, counted
//   from the values, cuts the chunks where the text would. Everything
//   that does (slices, tables, upserts, COMMIT, positions) keeps the order of a handler that
//   builds each chunk only after the one before was committed.
#include "ingest/LogBatch.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "foundation/Coding.h"
#include "foundation/DbConnection.h"
#include "foundation/DbErrors.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RunFlag.h"
#include "foundation/SessionCipher.h"
#include "foundation/Settings.h"
#include "ingest/Aggregation.h"
#include "ingest/DeviceMaps.h"
#include "ingest/HandlerSupport.h"
#include "ingest/IngestCounters.h"
#include "ingest/RecordInsert.h"
#include "ingest/RecordLayouts.h"
#include "ingest/TableNames.h"
#include "ingest/TableTemplates.h"
#include "platform/Clock.h"

namespace qx {
namespace {

constexpr size_t kCipherBlockBytes = 8;
constexpr uint32_t kChunkMaxRows = 15000;
constexpr size_t kChunkStatementBytes = 65536;  // a chunk ends with the row that reaches this
constexpr size_t kChunkStatementReserveBytes = kChunkStatementBytes + kLargeEscapeBufferBytes + 8 * kEscapeBufferBytes;
constexpr int32_t kSkippedTablePosition = -2;
constexpr int kDuplicateRounds = 3;  // rounds of "leave out the existing rows" before row by row
constexpr int kOprLogAttempts = 6;  // tries of an operation-log transaction that meets lock conflicts
constexpr uint32_t kOprLogBackOffMs = 20;  // the first back-off; it doubles with every retry
constexpr int kBackPressureRounds = 100;
constexpr uint32_t kBackPressurePauseMs = 10;

// Places: the reasons given to CloseSession and the numbers in log records. There is no 4102:
// the length of a batch is checked by the framing (message 132 with 644).
constexpr int kPlaceAttachInProgress = 4101;
constexpr int kPlaceBadPackedLength = 4103;
constexpr int kPlaceBadRecords = 4104;
constexpr int kPlaceUnknownLog = 4105;
constexpr int kPlaceEnsureTable = 4106;
constexpr int kPlaceDecompress = 4107;
constexpr int kPlacePositionState = 4108;
constexpr int kPlaceCommit = 4109;
constexpr int kPlaceWritePositions = 4110;
constexpr int kPlaceStatementFailed = 4111;
constexpr int kPlaceTableSkipped = 4112;
constexpr int kPlaceRowsRefused = 4113;
constexpr int kPlaceOprLogFailed = 4114;
constexpr int kPlaceNoConnection = 4115;

constexpr const char* kUnitName = "LogBatch";
const std::string kCommit = "commit";

struct BatchHeader {
  uint32_t length = 0;
  uint32_t compressed = 0;
  uint32_t packedLength = 0;
  uint32_t firstSequence = 0;
  uint32_t recordCount = 0;
  std::string table;
  char type = 0;
  std::string_view date;  // yyyymmdd of a day table
};

// One batch being stored; all references stay valid for the call of OnLogBatch.
struct Batch {
  CSessionContext& session;
  SessionSlot& slot;
  CDbConnection& db;
  WorkerBuffers& buffers;
  const BatchHeader& header;
  const unsigned char* records;  // the decoded payload
  size_t recordBytes;
  std::string tag;
  uint32_t device = 0;
  bool positionsPending = false;  // positions moved in memory since the file was written
  bool commitInFlight = false;    // the last chunk's COMMIT is in flight (SettleLogBatch ends it)
  // Rows go to the server as parameter arrays of a prepared INSERT (and the sums as arrays of
  // a prepared upsert) rather than as statement text.
  bool bulk = false;
  int aggregationTablesKnown = -1;  // HasAggregationTables for this batch, -1 not asked yet
  // A plain batch of fixed-length records is deciphered chunk by chunk, while the server runs
  // the statement before (`lazy`): bytes [0, plainBytes) are deciphered, plainBytes is a
  // multiple of the block or the end of the payload.
  unsigned char* cipherText = nullptr;
  size_t plainBytes = 0;
  const CSessionCipher* cipher = nullptr;

  // Makes bytes [0, upTo) of the payload readable.
  void Plain(size_t upTo) {
    if (upTo <= plainBytes) return;
    size_t end = (upTo + kCipherBlockBytes - 1) / kCipherBlockBytes * kCipherBlockBytes;
    if (end > recordBytes) end = recordBytes;
    cipher->DecryptBlocks(cipherText + plainBytes, end - plainBytes);  // a tail below a block stays
    plainBytes = end;
  }
};

// The rows of one chunk and what belongs to them. The handler keeps two per worker: while the
// server works on one chunk (its INSERT, its upserts, its COMMIT) the next one is built in the
// other, in steps between which the handler looks whether the server has answered. Capacity
// survives from batch to batch, so a batch allocates little beyond its statement texts.
struct ChunkScratch {
  // The statement text of the rows still kept. On the bulk path it is built only when it is
  // needed (the rows go as text after all, or a refusal is logged); `textBytes` is its length
  // all the same, counted from the rows, and cuts the chunk where the text would.
  std::string sql;
  size_t textBytes = 0;
  bool textBuilt = false;
  CBulkRows bulk;  // the same rows as parameter arrays (Batch::bulk)
  std::string refused;
  std::vector<uint32_t> offsets;  // offsets of the chunk's records in the payload
  std::vector<int16_t> slices;    // their time slices (kNoSlice included), tracked before sending
  std::vector<char> keep;         // rows still to be inserted
  CAggregationSums sums;
  LogRecord record;
  uint32_t end = 0;        // payload offset after the chunk's last record
  bool broken = false;     // a record could not be built (cannot happen after the walk)
  // While it is built: the offset of the next record and the most rows it may take.
  bool open = false;
  uint32_t cursor = 0;
  uint32_t maxRows = 0;
};
thread_local ChunkScratch t_chunks[2];

HandlerResult UnknownLog(CSessionContext& session) {
  IngestCounters::Add(g_IngestCounters.messagesRefused, 1);
  g_LogFile.Write(kLevelError, session.Slot().Tag().c_str(), "unknown log");
  return EndSession(session, kPlaceUnknownLog);
}

void SavePositionsLogged(const std::string& tag, int place) {
  const int error = g_AccountRegistry.SavePositions(tag);
  if (error != 0)
    g_LogFile.Write(kLevelTrace, kTagQX, "WRITE FILE error errNo:%d line:%d func:%s", error, place, kUnitName);
}

bool AccountMarkedChanged(const SessionSlot& slot) {
  AccountRecord entry;
  if (g_AccountRegistry.GetEntry(static_cast<int>(slot.accountIndex), &entry) != 0) return false;
  return entry.changeState() == kChangeReplace || entry.changeState() == kChangeDeleted;
}

// ---- chunks of a day-table batch ----

enum class ChunkResult { kStored, kFailed, kAggregationTableMissing };

constexpr int kAggregationTableTries = 3;  // creations of a missing aggregation table per chunk

// Room for the longest statement, so the text never grows by doubling and leaves no trail of
// freed blocks behind: the cut plus one row with the longest variable text. Kept once per
// worker on the text path; the bulk path builds a text only now and then.
void ReserveStatement(ChunkScratch& c) {
  if (c.sql.capacity() < kChunkStatementReserveBytes) c.sql.reserve(kChunkStatementReserveBytes);
}

// Builds the chunk of at most `maxRows` records that starts at `offset`: the statement (on the
// bulk path the arrays and the length the text would have), the sums of its rows and their
// slices. Pure work on the payload and the worker's buffers (the escaping reads only the
// connection's character set), so it may run while a statement is in flight. StartChunk
// begins it, each ContinueChunk adds up to `step` records and says whether it is complete.
// Leaves c.broken set when a record cannot be built.
void StartChunk(Batch& b, ChunkScratch& c, uint32_t offset, uint32_t maxRows) {
  if (!b.bulk) ReserveStatement(c);
  c.sql.clear();
  c.textBytes = 0;
  c.textBuilt = !b.bulk;
  c.offsets.clear();
  c.slices.clear();
  c.sums.Clear();
  c.broken = false;
  if (b.bulk) c.bulk.Reset(b.header.table, b.slot.encodeAttach);
  c.open = true;
  c.cursor = offset;
  c.maxRows = maxRows;
}

bool ContinueChunk(Batch& b, ChunkScratch& c, uint32_t step) {
  if (!c.open) return true;
  const size_t fixedBytes = RecordFixedBytes(b.header.type);
  for (uint32_t k = 0; k < step; ++k) {
    if (c.offsets.size() >= c.maxRows || (!c.offsets.empty() && c.textBytes >= kChunkStatementBytes)) {
      c.end = c.cursor;
      c.keep.assign(c.offsets.size(), 1);
      c.open = false;
      return true;
    }
    const uint32_t offset = c.cursor;
    b.Plain(offset + fixedBytes);
    int n;
    if (b.bulk) {
      // The text's length without the text: what the rows would add to it.
      n = DecodeRecord(b.header.type, b.records + offset, b.recordBytes - offset, c.record);
      const long row = n > 0 ? RecordRowLength(c.record, b.header.table, c.offsets.empty(), b.slot.encodeAttach) : -1;
      if (row < 0) n = kRecordUnknownType;
      c.textBytes += row > 0 ? static_cast<size_t>(row) : 0;
    } else {
      n = c.offsets.empty() ? BuildFirstRow(b.header.table, b.records + offset, b.recordBytes - offset, c.sql, b.db,
                                            b.buffers, b.slot.encodeAttach, c.record)
                            : BuildNextRow(b.header.table, b.records + offset, b.recordBytes - offset, c.sql, b.db,
                                           b.buffers, b.slot.encodeAttach, c.record);
      c.textBytes = c.sql.size();
    }
    if (n <= 0) {
      c.broken = true;
      c.open = false;
      return true;
    }
    if (b.bulk) c.bulk.Add(c.record);
    c.slices.push_back(static_cast<int16_t>(SliceOfTime(c.record.time_of_day)));
    c.sums.Add(b.header.date, b.device, c.record);
    c.offsets.push_back(offset);
    c.cursor = offset + static_cast<uint32_t>(n);
  }
  return !c.open;
}

void BuildChunk(Batch& b, ChunkScratch& c, uint32_t offset, uint32_t maxRows) {
  StartChunk(b, c, offset, maxRows);
  while (!ContinueChunk(b, c, UINT32_MAX)) {
  }
}

// Records built between two looks at the connection while a statement is in flight: a few
// tens of microseconds of work against one poll of the socket.
constexpr uint32_t kBuildStep = 16;

// The slice bookkeeping of the chunk's records, in their order. Creates the tables of a new
// slice, so nothing may be open on the connection. True when a new slice began.
bool TrackChunkSlices(Batch& b, const ChunkScratch& c) {
  bool began = false;
  for (int16_t slice : c.slices)
    if (TrackSliceOf(b.session, b.header.date, b.header.type, slice)) began = true;
  return began;
}

// Builds again from the rows still marked in `keep`: the statement text when `text`, the sums
// (and on the bulk path the arrays) when `values`. Returns the number of rows.
uint32_t BuildKeptRows(Batch& b, ChunkScratch& c, bool text, bool values) {
  if (text) {
    if (!b.bulk) ReserveStatement(c);
    c.sql.clear();
  }
  if (values) {
    c.sums.Clear();
    if (b.bulk) c.bulk.Reset(b.header.table, b.slot.encodeAttach);
  }
  uint32_t rows = 0;
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    if (!c.keep[i]) continue;
    const uint32_t off = c.offsets[i];
    int n;
    if (text) {
      n = rows == 0 ? BuildFirstRow(b.header.table, b.records + off, b.recordBytes - off, c.sql, b.db, b.buffers,
                                    b.slot.encodeAttach, c.record)
                    : BuildNextRow(b.header.table, b.records + off, b.recordBytes - off, c.sql, b.db, b.buffers,
                                   b.slot.encodeAttach, c.record);
    } else {
      n = DecodeRecord(b.header.type, b.records + off, b.recordBytes - off, c.record);
    }
    if (n <= 0) {  // the batch was walked whole before: cannot happen
      c.keep[i] = 0;
      continue;
    }
    if (values) {
      if (b.bulk) c.bulk.Add(c.record);
      c.sums.Add(b.header.date, b.device, c.record);
    }
    ++rows;
  }
  if (text) {
    c.textBuilt = true;
    c.textBytes = c.sql.size();
  }
  return rows;
}

// Rebuilds the chunk's statement and sums from the rows still marked in `keep`; on the bulk
// path the arrays, and the text only once it is needed. Returns the number of rows.
uint32_t RebuildKeptRows(Batch& b, ChunkScratch& c) {
  if (b.bulk) c.textBuilt = false;
  return BuildKeptRows(b, c, !b.bulk, true);
}

// The statement text of the rows still kept, built now when the bulk path left it out.
const std::string& ChunkText(Batch& b, ChunkScratch& c) {
  if (!c.textBuilt) BuildKeptRows(b, c, true, false);
  return c.sql;
}

// Marks the rows of the chunk whose key (dev_id, record_id) is already in the table, and every
// repetition of a key inside the chunk after its first. False when the lookup fails.
bool LeaveOutExistingRows(Batch& b, ChunkScratch& c, int* error) {
  auto keyOf = [&](size_t i) {
    const unsigned char* rec = b.records + c.offsets[i];
    return (static_cast<uint64_t>(DecodeFixed32(rec + layout::kDevId)) << 32) | DecodeFixed32(rec + layout::kRecordId);
  };
  std::unordered_set<uint64_t> existing;
  std::vector<uint32_t> devices;
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    if (!c.keep[i]) continue;
    const uint32_t dev = static_cast<uint32_t>(keyOf(i) >> 32);
    bool known = false;
    for (uint32_t d : devices) known = known || d == dev;
    if (!known) devices.push_back(dev);
  }
  for (uint32_t dev : devices) {
    std::string q = "select record_id from " + b.header.table + " where dev_id=" + std::to_string(dev) +
                    " and record_id in (";
    bool first = true;
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      const uint64_t key = keyOf(i);
      if (!c.keep[i] || static_cast<uint32_t>(key >> 32) != dev) continue;
      if (!first) q += ',';
      q += std::to_string(static_cast<uint32_t>(key));
      first = false;
    }
    q += ')';
    DbRows rows;
    if (!b.db.Query(q, rows)) {
      *error = b.db.LastErrorNumber();
      return false;
    }
    for (const DbRow& row : rows) {
      auto it = row.find("record_id");
      if (it == row.end()) continue;
      existing.insert((static_cast<uint64_t>(dev) << 32) | static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10)));
    }
  }
  std::unordered_set<uint64_t> seen;
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    if (!c.keep[i]) continue;
    const uint64_t key = keyOf(i);
    if (existing.count(key) != 0 || !seen.insert(key).second) c.keep[i] = 0;
  }
  return true;
}

// A failure of the parameter arrays after which the chunk is sent once more as its statement
// text: anything but a duplicate key (handled by leaving rows out), a missing table (made by
// the caller) or a transient error (the transaction is gone).
bool RunAsText(int error) { return !IsDuplicateKey(error) && !IsMissingTable(error) && !IsTransient(error); }

// Sends the chunk's rows and the sums of the new ones inside the open transaction. `meanwhile`
// (may be null) runs while the server works on the first INSERT and on each upsert; it must
// not use the connection but for escaping and ResultArrived.
template <typename Work>
ChunkResult RunChunk(Batch& b, ChunkScratch& c, bool tolerateMissingAggregation, int* error, Work* meanwhile) {
  uint32_t rows = static_cast<uint32_t>(c.offsets.size());
  for (int round = 0;; ++round) {
    if (rows == 0) break;  // every row exists already
    bool ok;
    if (b.bulk) {
      b.db.BulkExecuteStart(c.bulk.Statement(), c.bulk.Columns(), c.bulk.Rows());
    } else {
      b.db.ExecuteStart(c.sql);
    }
    if (meanwhile != nullptr && round == 0) (*meanwhile)();
    ok = b.db.ExecuteFinish();
    if (!ok && b.bulk && RunAsText(b.db.LastErrorNumber())) {
      // What the array could not carry, or a row it refused (the array names no row): the
      // statement text decides, as it would have without the arrays.
      ok = b.db.Execute(ChunkText(b, c));
    }
    if (ok) break;
    *error = b.db.LastErrorNumber();
    if (!IsDuplicateKey(*error) || round == kDuplicateRounds) return ChunkResult::kFailed;
    // A resend of rows stored before: send the chunk again without them.
    if (!LeaveOutExistingRows(b, c, error)) return ChunkResult::kFailed;
    rows = RebuildKeptRows(b, c);
  }
  std::function<void()> whileUpserting;
  if (meanwhile != nullptr) whileUpserting = [meanwhile] { (*meanwhile)(); };
  const int sums = c.sums.Execute(b.session, tolerateMissingAggregation, b.bulk, whileUpserting);
  if (sums == kSumsTableMissing) return ChunkResult::kAggregationTableMissing;
  if (sums == kSumsTransient) {
    *error = b.db.LastErrorNumber();
    return ChunkResult::kFailed;
  }
  return ChunkResult::kStored;
}

// Stores the chunk one row at a time after a statement the server refused for its data: what
// can be stored is stored (with the aggregation of the new rows), the refused rows are collected
// in c.refused. False on a transient error (the transaction is then unusable) or when the table
// went missing (no row is refused for its data then). `storedRows` and `duplicateRows` count the
// rows inserted and those found stored already.
bool StoreRowByRow(Batch& b, ChunkScratch& c, uint32_t* storedRows, uint32_t* duplicateRows, uint32_t* refusedRows,
                   int* error) {
  // Tables first: nothing is open yet, so their CREATE commits nothing.
  c.sums.CreateTables(b.session);
  c.sums.Clear();
  c.refused.clear();
  *storedRows = 0;
  *duplicateRows = 0;
  *refusedRows = 0;
  std::string one;
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    const uint32_t off = c.offsets[i];
    if (BuildFirstRow(b.header.table, b.records + off, b.recordBytes - off, one, b.db, b.buffers, b.slot.encodeAttach,
                      c.record) <= 0)
      continue;
    if (b.db.Execute(one)) {
      c.sums.Add(b.header.date, b.device, c.record);
      ++*storedRows;
      continue;
    }
    const int e = b.db.LastErrorNumber();
    if (IsDuplicateKey(e)) {
      ++*duplicateRows;
      continue;
    }
    if (IsTransient(e) || IsMissingTable(e)) {
      *error = e;
      return false;
    }
    *error = e;
    AppendRecordRow(c.record, b.header.table, c.refused.empty(), c.refused, b.db, b.buffers, b.slot.encodeAttach);
    ++*refusedRows;
  }
  if (c.sums.Execute(b.session, true, b.bulk) == kSumsTransient) {
    *error = b.db.LastErrorNumber();
    return false;
  }
  return true;
}

// The position of `table` moves to `position` in memory. False when the account was replaced
// or deleted meanwhile (the session must end).
bool MovePosition(const SessionSlot& slot, const std::string& table, int32_t position) {
  const int state = g_AccountRegistry.UpdateLogPosition(static_cast<int>(slot.accountIndex), table, position,
                                                        static_cast<int32_t>(slot.fileOffset));
  return state != kChangeReplace && state != kChangeDeleted;
}

// After a COMMIT that succeeded: the new position in memory and on disk. False when the
// session had to end.
bool AdvancePosition(Batch& b, uint32_t done) {
  if (!MovePosition(b.slot, b.header.table, static_cast<int32_t>(b.header.firstSequence + done))) {
    EndSession(b.session, kPlacePositionState);
    return false;
  }
  // The file is written once per batch (and when the session ends): a position on disk that
  // lags behind committed rows only makes the gateway resend rows, which are stored once.
  b.positionsPending = true;
  return true;
}

// Commits the chunk and advances the position. False when the session had to end. `meanwhile`
// (may be null) runs while the server writes the COMMIT; the same rules as for RunChunk.
template <typename Work>
bool CommitChunk(Batch& b, uint32_t done, Work* meanwhile) {
  b.slot.lastActivity = b.session.Now();
  if (AccountMarkedChanged(b.slot)) {
    b.db.Rollback();
    EndSession(b.session, kPlacePositionState);
    return false;
  }
  bool committed;
  if (meanwhile != nullptr) {
    b.db.ExecuteStart(kCommit);
    (*meanwhile)();
    committed = b.db.ExecuteFinish();
  } else {
    committed = b.db.Commit();
  }
  if (!committed) {
    g_LogFile.Write(kLevelError, b.tag.c_str(), "commit failed: %d %s", b.db.LastErrorNumber(),
                    b.db.LastErrorText().c_str());
    b.db.Rollback();
    EndSession(b.session, kPlaceCommit);
    return false;
  }
  return AdvancePosition(b, done);
}
bool CommitChunk(Batch& b, uint32_t done) { return CommitChunk<void()>(b, done, nullptr); }

// The rows of a chunk still kept are inserted by its COMMIT, the others were there already.
uint32_t KeptRows(const ChunkScratch& c) {
  uint32_t kept = 0;
  for (char k : c.keep) kept += k != 0 ? 1 : 0;
  return kept;
}
void CountStoredRows(uint32_t stored, uint32_t chunkRows) {
  IngestCounters::Add(g_IngestCounters.recordsStored, stored);
  IngestCounters::Add(g_IngestCounters.rowsSkipped, chunkRows - stored);
}

// The chunk could not be stored after its retry. Always ends the session.
HandlerResult FailChunk(Batch& b, ChunkScratch& c, uint32_t done, uint32_t chunkRows, int error, bool tableEnsured) {
  const std::string errorText = b.db.LastErrorText();
  b.db.Rollback();
  g_LogFile.Write(kLevelError, b.tag.c_str(), "%s%s", FormatMessageText(kMsgInsertFailed, b.header.table.c_str()).c_str(),
                  errorText.c_str());
  const std::string& sql = ChunkText(b, c);
  g_LogFile.Write(kLevelTrace, b.tag.c_str(), "%s", sql.c_str());
  WriteErrorSql(sql, static_cast<int>(b.header.firstSequence + done + chunkRows));

  if (IsTransient(error) || (!tableEnsured && IsMissingTable(error))) {
    // Nothing of the chunk is stored and its position stays: the gateway sends it again (also
    // when the table could not be made: its rows are not refused for their data).
    return EndSession(b.session, kPlaceStatementFailed);
  }
  if (tableEnsured && IsMissingTable(error)) {
    g_LogFile.Write(kLevelError, b.tag.c_str(), "%s", FormatMessageText(kMsgTableSkipped, b.header.table.c_str()).c_str());
    const int state = g_AccountRegistry.UpdateLogPosition(static_cast<int>(b.slot.accountIndex), b.header.table,
                                                          kSkippedTablePosition, 0);
    if (state == kChangeReplace || state == kChangeDeleted) return EndSession(b.session, kPlacePositionState);
    SavePositionsLogged(b.tag, kPlaceTableSkipped);
    return EndSession(b.session, kPlaceTableSkipped);
  }
  // The server refuses rows for their data (a syntax error included): store the others, keep
  // the refused ones in errorsql.txt, and move past the chunk so that it does not block the table.
  uint32_t storedRows = 0, duplicateRows = 0, refusedRows = 0;
  int rowError = error;
  if (!StoreRowByRow(b, c, &storedRows, &duplicateRows, &refusedRows, &rowError)) {
    b.db.Rollback();
    return EndSession(b.session, kPlaceStatementFailed);
  }
  if (refusedRows > 0) WriteErrorSql(c.refused, static_cast<int>(b.header.firstSequence + done + chunkRows));
  g_LogFile.Write(kLevelError, b.tag.c_str(), "%u of %u rows refused by the server (error %d)", refusedRows,
                  chunkRows, rowError);
  if (!CommitChunk(b, done + chunkRows)) return HandlerResult::kSessionEnded;
  IngestCounters::Add(g_IngestCounters.recordsStored, storedRows);
  IngestCounters::Add(g_IngestCounters.rowsSkipped, duplicateRows);
  return EndSession(b.session, kPlaceRowsRefused);
}

constexpr uint32_t kNoNextRecord = UINT32_MAX;  // AfterChunk after the last chunk of a batch

// How the converter is woken once a chunk is committed: worked out from the chunk's records
// before its COMMIT, so that the wake-up needs neither the records nor the connection.
struct ChunkWake {
  char type = 0;
  bool newSliceBegan = false;  // A, F, T: a slice began in the chunk
  bool evenSlice = false;      // other types: the next (or last) record is in an even slice
};

bool SlicedType(char type) { return type == 'A' || type == 'F' || type == 'T'; }

// `nextOffset` is the offset of the next chunk's first record, kNoNextRecord after the last chunk.
ChunkWake PlanWake(Batch& b, bool newSliceBegan, uint32_t nextOffset, uint32_t lastOffset) {
  ChunkWake w;
  w.type = b.header.type;
  w.newSliceBegan = newSliceBegan;
  if (SlicedType(w.type)) return w;
  // Other types: the slice of the next record, or of the last one after the last chunk (bytes
  // after the last counted record, such as the padding of a block, are no record).
  const uint32_t at = nextOffset != kNoNextRecord ? nextOffset : lastOffset;
  b.Plain(at + RecordFixedBytes(w.type));
  LogRecord next;
  if (DecodeRecord(w.type, b.records + at, b.recordBytes - at, next) <= 0) return w;
  const int slice = SliceOfTime(next.time_of_day);
  w.evenSlice = slice != kNoSlice && slice % 2 == 0;
  // Whether the account has aggregation tables is asked once per batch, not per chunk: an
  // answer that turns stale within a batch costs one needless wake-up of the converter or
  // leaves the wake-up to the session that makes the tables (it wakes the converter itself).
  if (w.evenSlice && b.aggregationTablesKnown < 0) b.aggregationTablesKnown = HasAggregationTables(b.session);
  w.evenSlice = w.evenSlice && b.aggregationTablesKnown == 1;
  return w;
}

// Wakes the converter after a chunk was committed (slice bookkeeping).
void ApplyWake(CSessionContext& session, const ChunkWake& w) {
  WorkerState& worker = session.Worker();
  if (SlicedType(w.type)) {
    // A slice that began in this chunk: its rows are committed now, the converter may look.
    if (w.newSliceBegan) g_DeviceMaps.ReleaseSemaphore(worker.deviceKey);
    if (worker.currentSlice != kNoSlice && worker.currentSlice != worker.previousSlice) {
      g_DeviceMaps.SetSlice(w.type, worker.deviceKey, worker.currentSlice);
      if (w.type == 'A') g_DeviceMaps.SetSlice('U', worker.deviceKey, worker.currentSlice);
      if (worker.previousSlice != kNoSlice) {
        g_DeviceMaps.ReleaseSemaphore(worker.deviceKey);
        SleepMs(0);
      }
      worker.previousSlice = worker.currentSlice;
    }
    return;
  }
  if (w.evenSlice) g_DeviceMaps.ReleaseSemaphore(worker.deviceKey);
}

void AfterChunk(Batch& b, bool newSliceBegan, uint32_t nextOffset, uint32_t lastOffset) {
  ApplyWake(b.session, PlanWake(b, newSliceBegan, nextOffset, lastOffset));
}

// The last chunk of a batch: its COMMIT goes in flight and the handler returns, so that the
// next batch is received and built while the server writes it. What a COMMIT that succeeded
// does (the position in memory and on disk, the converter's wake-up) waits for its result,
// which its owner hook receives from SettleLogBatch or from whatever statement meets it first;
// a failure leaves the position where it was and marks the session to be ended. False when the
// session had to end at once.
bool StartLastCommit(Batch& b, uint32_t done, const ChunkWake& wake, uint32_t stored, uint32_t chunkRows) {
  b.slot.lastActivity = b.session.Now();
  if (AccountMarkedChanged(b.slot)) {
    b.db.Rollback();
    EndSession(b.session, kPlacePositionState);
    return false;
  }
  CSessionContext* session = &b.session;
  const int32_t position = static_cast<int32_t>(b.header.firstSequence + done);
  const bool positionsPending = b.positionsPending;
  b.db.CommitStart([session, tag = b.tag, table = b.header.table, position, positionsPending, wake, stored,
                    chunkRows](bool committed, bool byOwner) {
    SessionSlot& slot = session->Slot();
    CDbConnection& db = *slot.db;
    bool moved = false;
    if (!committed) {
      g_LogFile.Write(kLevelError, tag.c_str(), "commit failed: %d %s", db.LastErrorNumber(),
                      db.LastErrorText().c_str());
      slot.batchEndPlace = kPlaceCommit;
    } else if (!MovePosition(slot, table, position)) {
      slot.batchEndPlace = kPlacePositionState;
    } else {
      moved = true;
      ApplyWake(*session, wake);
    }
    if (committed) {
      CountStoredRows(stored, chunkRows);
      IngestCounters::Add(g_IngestCounters.batchesStored, 1);
    }
    // The earlier chunks' positions are on disk also when this one failed.
    if (moved || positionsPending) SavePositionsLogged(tag, kPlaceWritePositions);
    if (!byOwner) {
      // Someone else's statement follows: it runs in autocommit, as outside a batch.
      if (!committed) db.Rollback();
      db.Execute("SET AUTOCOMMIT=1");
    }
  });
  b.commitInFlight = true;
  b.positionsPending = false;  // the hook writes them
  return true;
}

// Chunk after chunk, each in its own transaction. The next chunk is built while the server
// runs the current chunk's INSERT or COMMIT; its slices are tracked (and their tables made) only after
// the current chunk was committed, as if it had been built then.
HandlerResult StoreDayTableChunks(Batch& b) {
  ChunkScratch* cur = &t_chunks[0];
  ChunkScratch* next = &t_chunks[1];
  if (b.header.recordCount > 0) {
    b.Plain(layout::kHeadBytes);
    b.device = g_DeviceMaps.SetDeviceIdIfUnknown(b.session.Worker().deviceKey,
                                                 DecodeFixed32(b.records + layout::kDevId));
  }
  uint32_t done = 0;
  uint32_t offset = 0;
  bool curBuilt = false;  // `cur` holds the chunk at `offset` already
  // The first chunk is built while the server may still write the COMMIT of the batch before;
  // only then is that COMMIT's result taken (its position moves, or the session ends here with
  // nothing of this batch sent), and the gateway held back if its converter lags.
  if (b.header.recordCount > 0 && g_bRunning.load(std::memory_order_relaxed)) {
    BuildChunk(b, *cur, 0, std::min(b.header.recordCount, kChunkMaxRows));
    curBuilt = true;
  }
  const BatchSettle before = SettleLogBatch(b.session, false);
  if (before == BatchSettle::kEnded) return HandlerResult::kSessionEnded;
  if (before == BatchSettle::kCommitted) {
    ApplyBackPressure(b.session);
    if (!b.slot.InUse()) return HandlerResult::kSessionEnded;
  } else {
    b.db.Execute("SET AUTOCOMMIT=0");
  }
  while (done < b.header.recordCount && g_bRunning.load(std::memory_order_relaxed)) {
    if (!curBuilt) BuildChunk(b, *cur, offset, std::min(b.header.recordCount - done, kChunkMaxRows));
    curBuilt = false;
    if (cur->broken) {
      b.db.Rollback();
      return UnknownLog(b.session);
    }
    const bool newSliceBegan = TrackChunkSlices(b, *cur);
    const uint32_t chunkRows = static_cast<uint32_t>(cur->offsets.size());

    // Send it: once, once more after the table was ensured, and again after the aggregation
    // tables were made. While the server works on its first INSERT and its upserts, the next
    // chunk is built step by step until the server has answered; what is left of it is built
    // while the COMMIT is written.
    const uint32_t after = done + chunkRows;
    const bool more = after < b.header.recordCount;
    bool nextStarted = false;
    auto buildNextWhileWaiting = [&] {
      if (!nextStarted) {
        StartChunk(b, *next, cur->end, std::min(b.header.recordCount - after, kChunkMaxRows));
        nextStarted = true;
      }
      while (!ContinueChunk(b, *next, kBuildStep) && !b.db.ResultArrived()) {
      }
    };
    auto buildNext = [&] {
      if (!nextStarted) {
        StartChunk(b, *next, cur->end, std::min(b.header.recordCount - after, kChunkMaxRows));
        nextStarted = true;
      }
      ContinueChunk(b, *next, UINT32_MAX);
    };
    using BuildNext = decltype(buildNext);
    using BuildStep = decltype(buildNextWhileWaiting);
    int error = 0;
    bool tableEnsured = false;
    bool ensureTried = false;
    // An aggregation table can vanish again between its creation and the retry (the converter
    // drops tables it finds empty), so it is made again a few times; only the last try stores
    // the rows without the sums it cannot place.
    int aggregationTries = 0;
    ChunkResult r = RunChunk<BuildStep>(b, *cur, false, &error, more ? &buildNextWhileWaiting : nullptr);
    while (r != ChunkResult::kStored) {
      b.db.Rollback();
      if (r == ChunkResult::kAggregationTableMissing && aggregationTries < kAggregationTableTries) {
        cur->sums.CreateTables(b.session);
        ++aggregationTries;
      } else if (r == ChunkResult::kFailed && !ensureTried) {
        ensureTried = true;
        tableEnsured = EnsureTable(b.slot, b.header.table) == 1;
      } else {
        return FailChunk(b, *cur, done, chunkRows, error, tableEnsured);
      }
      r = RunChunk<BuildStep>(b, *cur, aggregationTries >= kAggregationTableTries, &error, nullptr);
    }
    if (!more && g_bRunning.load(std::memory_order_relaxed)) {
      if (!StartLastCommit(b, after, PlanWake(b, newSliceBegan, kNoNextRecord, cur->offsets.back()), KeptRows(*cur),
                           chunkRows))
        return HandlerResult::kSessionEnded;
      // The connection stays out of autocommit: the next batch goes on in it, and anyone else
      // settles the COMMIT first, which restores autocommit.
      return HandlerResult::kConsumed;
    }
    if (!CommitChunk<BuildNext>(b, after, more ? &buildNext : nullptr)) return HandlerResult::kSessionEnded;
    done = after;
    offset = cur->end;
    CountStoredRows(KeptRows(*cur), chunkRows);
    AfterChunk(b, newSliceBegan, done < b.header.recordCount ? offset : kNoNextRecord, cur->offsets.back());
    std::swap(cur, next);
    curBuilt = more;
  }
  // Later messages of the session (configuration tables) run in autocommit again.
  b.db.Execute("SET AUTOCOMMIT=1");
  return HandlerResult::kConsumed;
}

// The store paths return kConsumed when the batch is done with (OnLogBatch then moves past it),
// otherwise kSessionEnded.
HandlerResult StoreDayTableBatch(Batch& b) {
  const HandlerResult r = StoreDayTableChunks(b);
  // Also after a failure that ended the session: what was committed is on disk.
  if (b.positionsPending) SavePositionsLogged(b.tag, kPlaceWritePositions);
  return r;
}

// ---- operation log ----

// A date "yyyy-mm-dd": the only text the delete of a first batch may compare with.
bool IsPlainDate(std::string_view date) {
  if (date.size() != 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    const bool hyphen = i == 4 || i == 7;
    if (hyphen ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

int32_t DateAsNumber(const std::string& date) {
  std::string digits;
  for (char ch : date)
    if (ch != '-') digits += ch;
  return static_cast<int32_t>(std::atoi(digits.c_str()));
}

// A statement the server refused for its data: not a lost connection, a lock conflict, a
// missing table or a commit mode the server cannot log. Such a row fails the same way every time.
bool RefusedForItsData(int error) {
  return error != 0 && !IsTransient(error) && !IsClientError(error) && !IsMissingTable(error) &&
         !IsStatementBinlogRefusal(error);
}

// Adds the row of the operation-log INSERT `statement` to `out`, which becomes one multi-row
// INSERT: the first statement whole, of the others their row (the text after the head, which
// ends at the statement's first ")values").
void AppendOprLogRow(std::string& out, const std::string& statement) {
  if (out.empty()) {
    out = statement;
    return;
  }
  constexpr std::string_view kHeadEnd = ")values";
  const size_t at = statement.find(kHeadEnd);
  if (at == std::string::npos) return;  // every operation-log INSERT has its head
  out += ',';
  out.append(statement, at + kHeadEnd.size(), std::string::npos);
}

// One attempt at the whole batch inside one transaction.
enum class OprResult { kStored, kUnknown, kFailed };
struct OprAttempt {
  int built = 0;          // records built so far, a failing one included
  std::string lastDate;   // date of the last record built
  std::string failedSql;
  int error = 0;
  // The rows the server refused for their data, as one INSERT, and the last refusal.
  std::string refused;
  uint32_t refusedRows = 0;
  int refusedError = 0;
  std::string refusedErrorText;
  uint32_t duplicates = 0;  // rows stored before
};

OprResult RunOprLogBatch(Batch& b, OprAttempt& a) {
  std::string sql;
  std::string date;
  LogRecord record;
  a = OprAttempt();
  const uint32_t count = b.header.recordCount;
  if (b.header.firstSequence == 1 && count > 0) {
    // The first batch of the table replaces this gateway's records from its first date on.
    if (BuildOprLogRow(b.header.table, b.records, b.recordBytes, sql, date, b.db, b.buffers, record) > 0 &&
        IsPlainDate(date)) {
      const std::string del = "delete from " + b.header.table + " where record_time >= '" +
                              b.db.EscapeString(date) + "' and dev_id = " + std::to_string(record.dev_id);
      // Its other failures are left alone, but a lock conflict rolled the transaction back:
      // the inserts must not go on without the delete.
      if (!b.db.Execute(del) && IsLockConflict(b.db.LastErrorNumber())) {
        a.error = b.db.LastErrorNumber();
        a.failedSql = del;
        return OprResult::kFailed;
      }
    }
  }
  uint32_t offset = 0;
  for (uint32_t i = 0; i < count && g_bRunning.load(std::memory_order_relaxed); ++i) {
    const int n = BuildOprLogRow(b.header.table, b.records + offset, b.recordBytes - offset, sql, date, b.db,
                                 b.buffers, record);
    if (n <= 0) return OprResult::kUnknown;
    ++a.built;
    a.lastDate = date;
    const bool inserted = b.db.Execute(sql);
    if (!inserted && IsDuplicateKey(b.db.LastErrorNumber())) {
      ++a.duplicates;
    } else if (!inserted) {
      const int error = b.db.LastErrorNumber();
      if (RefusedForItsData(error)) {
        // Only the statement was undone: the others of the transaction go on.
        AppendOprLogRow(a.refused, sql);
        ++a.refusedRows;
        a.refusedError = error;
        a.refusedErrorText = b.db.LastErrorText();
      } else {
        a.error = error;
        a.failedSql = sql;
        return OprResult::kFailed;
      }
    }
    offset += static_cast<uint32_t>(n);
  }
  return OprResult::kStored;
}

// A back-off of a few tens to a few hundred milliseconds, doubling with the retry and drawn at
// random so that the transactions that met do not meet again.
uint32_t OprLogBackOffMs(int retry) {
  thread_local uint32_t state = 0;
  if (state == 0) state = (TickCount32() ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state))) | 1u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  const uint32_t base = kOprLogBackOffMs << (retry < 4 ? retry : 4);
  return base / 2 + state % base;
}

HandlerResult StoreOprLogBatch(Batch& b) {
  // One transaction for the batch: the operation records are committed here, whatever commit
  // mode earlier batches left the connection in. It runs at read committed: the delete of a
  // first batch then locks only the gateway's own records, not the gaps of the key next to
  // them, so the first batches of gateways without records (whose deletes meet in one gap)
  // do not deadlock on each other's inserts. Nothing of the batch reads what it wrote.
  b.db.Execute("SET AUTOCOMMIT=0");
  OprAttempt a;
  OprResult r = OprResult::kFailed;
  bool tableEnsured = false;
  bool readCommitted = true;
  for (int attempt = 1;; ++attempt) {
    if (readCommitted) b.db.Execute("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");  // the next one only
    r = RunOprLogBatch(b, a);
    bool commitFailed = false;
    if (r == OprResult::kStored) {
      if (b.db.Commit()) break;
      a.error = b.db.LastErrorNumber();
      commitFailed = true;
    }
    const std::string errorText = b.db.LastErrorText();
    b.db.Rollback();
    if (r == OprResult::kUnknown) return UnknownLog(b.session);
    if (IsStatementBinlogRefusal(a.error) && readCommitted) {
      // A server that logs statements cannot write at read committed: as before, then.
      readCommitted = false;
      continue;
    }
    const bool conflict = IsLockConflict(a.error);
    if (conflict && attempt < kOprLogAttempts) {
      // Positions and rows are untouched: the whole transaction runs again.
      const uint32_t pause = OprLogBackOffMs(attempt - 1);
      g_LogFile.Write(kLevelTrace, b.tag.c_str(), "%s: lock conflict (%d), attempt %d of %d, again in %u ms",
                      b.header.table.c_str(), a.error, attempt, kOprLogAttempts, pause);
      SleepMs(pause);
      continue;
    }
    if (!conflict && !commitFailed && !tableEnsured) {
      // Create the table if it went missing (nothing is open after the rollback), and try once more.
      tableEnsured = true;
      EnsureTable(b.slot, b.header.table);
      continue;
    }
    // Given up: the position stays where it was, so the gateway sends the batch again later.
    if (commitFailed) {
      g_LogFile.Write(kLevelError, b.tag.c_str(), "commit failed: %d %s", a.error, errorText.c_str());
      return EndSession(b.session, kPlaceCommit);
    }
    g_LogFile.Write(kLevelError, b.tag.c_str(), "%s%s",
                    FormatMessageText(kMsgInsertFailed, b.header.table.c_str()).c_str(), errorText.c_str());
    WriteErrorSql(a.failedSql, static_cast<int>(b.header.firstSequence + static_cast<uint32_t>(a.built)));
    return EndSession(b.session, kPlaceOprLogFailed);
  }
  b.db.Execute("SET AUTOCOMMIT=1");
  b.slot.lastActivity = b.session.Now();
  IngestCounters::Add(g_IngestCounters.recordsStored,
                      static_cast<uint32_t>(a.built) - a.refusedRows - a.duplicates);
  IngestCounters::Add(g_IngestCounters.rowsSkipped, a.duplicates);
  if (a.refusedRows > 0) {
    // As for a day table: the others are stored, the refused rows wait in errorsql.txt, and
    // the position moves past them, so that they do not block the table.
    g_LogFile.Write(kLevelError, b.tag.c_str(), "%s%s",
                    FormatMessageText(kMsgInsertFailed, b.header.table.c_str()).c_str(), a.refusedErrorText.c_str());
    g_LogFile.Write(kLevelTrace, b.tag.c_str(), "%s", a.refused.c_str());
    WriteErrorSql(a.refused, static_cast<int>(b.header.firstSequence + static_cast<uint32_t>(a.built)));
    g_LogFile.Write(kLevelError, b.tag.c_str(), "%u of %d rows refused by the server (error %d)", a.refusedRows,
                    a.built, a.refusedError);
  }
  // No record built (an empty batch): there is no date to move the position to.
  if (a.built > 0) {
    const int state = g_AccountRegistry.UpdateLogPosition(static_cast<int>(b.slot.accountIndex), b.header.table,
                                                          DateAsNumber(a.lastDate), 0);
    if (state == kChangeReplace || state == kChangeDeleted) return EndSession(b.session, kPlacePositionState);
  }
  if (a.refusedRows > 0) return EndSession(b.session, kPlaceRowsRefused);
  return HandlerResult::kConsumed;
}

}  // namespace

HandlerResult OnLogBatch(CSessionContext& session, const SessionFrame& frame) {
  SessionSlot& slot = session.Slot();
  if (slot.attachState == AttachState::kReceiving) return Refuse(session, kPlaceAttachInProgress);
  if (!slot.db) return EndSession(session, kPlaceNoConnection);
  unsigned char* message = frame.bytes;
  BatchHeader h;
  h.length = frame.length;
  h.compressed = DecodeFixed32(message + kPackedCompressedOffset);
  h.packedLength = DecodeFixed32(message + kPackedLengthOffset);
  h.firstSequence = DecodeFixed32(message + kLogBatchFirstSequenceOffset);
  h.recordCount = DecodeFixed32(message + kLogBatchCountOffset);
  h.table = FixedText(message + kLogBatchTableOffset, kTableNameFieldBytes);
  // The name reaches SQL as an identifier: nothing but a day table or "oprlog" goes on.
  if (!IsLogTableName(h.table)) return UnknownLog(session);
  h.type = RecordTypeOfTable(h.table);
  h.date = DateOfDayTable(h.table);
  if (h.compressed != 0 && (h.packedLength < kLogBatchHeaderBytes || h.packedLength > h.length))
    return Refuse(session, kPlaceBadPackedLength);

  // A plain batch of fixed-length records can be walked without reading it: it is deciphered
  // chunk by chunk while it is stored. Every other payload is deciphered whole first.
  unsigned char* payload = frame.Payload();
  const size_t fixedBytes = RecordFixedBytes(h.type);
  const bool lazy = h.compressed == 0 && h.type != kOprLogType && fixedBytes > 0 && !HasVariableText(h.type) &&
                    !slot.currentDeciphered;
  if (!slot.currentDeciphered && !lazy) {
    session.Cipher().DecryptBlocks(payload, frame.PayloadBytes());
    slot.currentDeciphered = true;
  }
  WorkerBuffers& buffers = session.Buffers();
  const unsigned char* records = payload;
  size_t recordBytes = frame.PayloadBytes();
  if (h.compressed != 0) {
    unsigned char* unpacked = nullptr;
    // A stream that cannot be decompressed now never can: the batch is refused before
    // anything is stored, so that the session does not stall behind it.
    if (!DecompressLzo1b(buffers, payload, h.packedLength - kLogBatchHeaderBytes, kPlaceDecompress, &unpacked,
                         &recordBytes))
      return Refuse(session, kPlaceDecompress);
    records = unpacked;
  }

  // Walk the whole batch before anything is stored: a record that would reach past the payload
  // or a variable text too long for the escape buffer refuses the batch.
  if (lazy) {
    if (static_cast<uint64_t>(h.recordCount) * fixedBytes > recordBytes) return Refuse(session, kPlaceBadRecords);
  } else {
    size_t at = 0;
    for (uint32_t i = 0; i < h.recordCount; ++i) {
      const int n = RecordLength(h.type, records + at, recordBytes - at);
      if (n == kRecordUnknownType) return UnknownLog(session);
      if (n <= 0) return Refuse(session, kPlaceBadRecords);
      at += static_cast<size_t>(n);
    }
  }

  const std::string tag = slot.Tag();
  if (h.firstSequence == 1 || h.type == kOprLogType) {
    // The COMMIT of the batch before is settled before this one's first statement; a day-table
    // batch that goes on in the same table settles it only once its first chunk is built.
    const BatchSettle before = SettleLogBatch(session, true);
    if (before == BatchSettle::kEnded) return HandlerResult::kSessionEnded;
    if (before == BatchSettle::kCommitted) {
      ApplyBackPressure(session);
      if (!slot.InUse()) return HandlerResult::kSessionEnded;
    }
  }
  if (h.firstSequence == 1) {
    g_LogFile.Write(kLevelInfo, tag.c_str(), "%s", FormatMessageText(kMsgStartSyncTable, h.table.c_str()).c_str());
    if (EnsureTable(slot, h.table) != 1) return EndSession(session, kPlaceEnsureTable);
  }

  Batch batch{session, slot, *slot.db, buffers, h, records, recordBytes, tag};
  batch.cipher = &session.Cipher();
  batch.cipherText = payload;
  batch.plainBytes = lazy ? 0 : recordBytes;
  batch.bulk = h.type != kOprLogType && ReadSetting<SettingId::kBulkInsert>() != 0;
  const HandlerResult r = h.type == kOprLogType ? StoreOprLogBatch(batch) : StoreDayTableBatch(batch);
  if (r != HandlerResult::kConsumed) {
    // Every failure after this point ends the session; should one ever leave the message in
    // place, it must be left deciphered whole, as the flag says.
    if (lazy && slot.InUse()) {
      batch.Plain(recordBytes);
      slot.currentDeciphered = true;
    }
    return r;
  }
  slot.consumed += h.length;
  // A batch whose COMMIT is still in flight is counted by its hook, once it succeeded.
  if (!batch.commitInFlight) IngestCounters::Add(g_IngestCounters.batchesStored, 1);
  return HandlerResult::kConsumed;
}

BatchSettle SettleLogBatch(CSessionContext& session, bool restoreAutocommit) {
  SessionSlot& slot = session.Slot();
  const bool settled = slot.db && slot.db->FinishCommit();
  if (slot.batchEndPlace != 0) {
    const int place = slot.batchEndPlace;
    slot.batchEndPlace = 0;
    if (settled) slot.db->Rollback();
    EndSession(session, place);
    return BatchSettle::kEnded;
  }
  if (!settled) return BatchSettle::kNone;
  if (restoreAutocommit) slot.db->Execute("SET AUTOCOMMIT=1");
  return BatchSettle::kCommitted;
}

void ApplyBackPressure(CSessionContext& session) {
  if (!session.Slot().db || session.Slot().db->CommitPending()) return;  // the next batch checks
  if (CountDeviceAggregationTables(session) < kAggregationTablesHigh) return;
  const std::string& key = session.Worker().deviceKey;
  for (int i = 0; i < kBackPressureRounds; ++i) {
    g_DeviceMaps.ReleaseSemaphore(key);
    if (CountDeviceAggregationTables(session) < kAggregationTablesHigh) return;
    SleepMs(kBackPressurePauseMs);
  }
}

}  // namespace qx
