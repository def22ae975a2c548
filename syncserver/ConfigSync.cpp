// The configuration-table handlers: one algorithm driven by a table of the members'
// differences (statements, done text, failure place, extra steps) over the record layouts of
// foundation/Wire.h.
//
// A message arrives whole and deciphered (the dispatcher frames it) and is handled in this order:
//   1. the record walk is checked whole (pure work on the deciphered bytes):
//      a message whose records would pass data end, whose data end lies beyond length, or
//      whose variable text could not be escaped into its buffer is refused before anything
//      is cleared, inserted or swapped; the session ends as on any protocol error, so that the
//      gateway sends the table again in its next session;
//   2. a connection idle for more than a minute is reopened; the target table is ensured;
//   3. at the first record of a first message: AcConfig swaps the staging tables live, message
//      133 is logged and the clearing statement runs; then one insert per record.
// Invariant: the clearing and the inserts of one message form one transaction, so a message is
// stored whole or not at all. A statement that fails rolls the message's work back:
//   - a transient failure (a connection lost or never made, a deadlock, a lock wait time-out)
//     runs the transaction again, a bounded number of times, and then ends the session: the
//     rows were not refused for their data, and the gateway sends its tables again in its next
//     session;
//   - any other failure is the server refusing the message's data: it is logged with the table
//     and the error and consumed, and the session goes on with the next message. Such a
//     message fails the same way every time; leaving it unconsumed would stop every message
//     behind it, for good.
// The swap, message 133 and the rights clean-up run once per message, before its transaction.
// Tables are created and renamed (statements that commit implicitly) only outside that transaction.
#include "syncserver/ConfigSync.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/AccountRegistry.h"
#include "foundation/Coding.h"
#include "foundation/DbConnection.h"
#include "foundation/DbErrors.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RunFlag.h"
#include "ingest/TableNames.h"
#include "ingest/TableTemplates.h"
#include "platform/Clock.h"
#include "syncserver/ConnectionCount.h"
#include "syncserver/SyncWorkThread.h"

namespace qx {
namespace {

constexpr uint32_t kDbIdleReopenMs = 60000;
constexpr int kPlaceSavePositions = 2846;
constexpr uint32_t kRetryPauseMs = 50;  // before the second try; it grows with every try

enum class Extra : unsigned char {
  kNone,
  kSwapFirst,      // AcConfig: the table swap runs before message 133 and the clearing
  kSavePositions,  // keywordtable: the session is marked online and its positions saved
  kRightsCleanUp,  // RightInfo: no table, no insert; rights of vanished groups are removed
};

// The record fields an insert takes, as indexes into the wire layout's fields, in the order of
// its column list.
struct InsertFields {
  uint32_t count = 0;
  uint8_t field[kMaxConfigRecordFields] = {};
};

constexpr bool IsStoredKind(ConfigFieldKind k) {
  return k == ConfigFieldKind::kNumber || k == ConfigFieldKind::kText || k == ConfigFieldKind::kVarText;
}

constexpr std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The wire fields named by `columns`, in its order. The columns after the record's own name no
// field and take `trailing` (one value each, every value led by a comma). Evaluated while the
// table below is compiled, so a column list that leaves out a field the layout stores, names
// one twice, or does not match its trailing values does not compile.
constexpr InsertFields ResolveInsert(const ConfigRecordLayout& layout, std::string_view columns,
                                     std::string_view trailing) {
  InsertFields out;
  size_t constants = 0;
  bool used[kMaxConfigRecordFields] = {};
  for (size_t at = 0; at < columns.size();) {
    size_t end = columns.find(',', at);
    if (end == std::string_view::npos) end = columns.size();
    const std::string_view name = Trimmed(columns.substr(at, end - at));
    at = end + 1;
    int found = -1;
    for (size_t i = 0; i < layout.FieldCount(); ++i)
      if (IsStoredKind(layout.fields[i].kind) && name == layout.fields[i].column) found = static_cast<int>(i);
    if (found < 0) {
      ++constants;
      continue;
    }
    if (constants > 0 || used[found]) throw "a record column after a constant one, or twice";
    used[found] = true;
    out.field[out.count++] = static_cast<uint8_t>(found);
  }
  size_t stored = 0;
  for (size_t i = 0; i < layout.FieldCount(); ++i) stored += IsStoredKind(layout.fields[i].kind) ? 1 : 0;
  if (out.count != stored) throw "the column list leaves out a field the record carries";
  size_t values = 0;
  for (char c : trailing) values += c == ',' ? 1 : 0;
  if (values != constants) throw "the trailing values do not match the constant columns";
  return out;
}

// Offset of the record field named `column` (the number a clearing statement compares with).
constexpr uint32_t NumberOffset(const ConfigRecordLayout& layout, const char* column) {
  for (size_t i = 0; i < layout.FieldCount(); ++i)
    if (layout.fields[i].kind == ConfigFieldKind::kNumber && std::string_view(column) == layout.fields[i].column)
      return layout.fields[i].offset;
  throw "no such number in the record";
}

// One member of the family: what the handler does with the records of its wire layout.
struct TableSync {
  const ConfigRecordLayout* layout;
  bool staging;               // into table + "_sync"; false: into the live table (AcConfig)
  const char* clearColumn;    // the clearing deletes the rows of the first record's value of this
                              // column; null: all rows
  uint32_t clearOffset;       // where that value lies in the record
  const char* columns;        // the insert's column list, byte for byte
  InsertFields insert;
  const char* trailingValues; // appended to the values
  const char* doneText;
  int place;  // failure place: the reason of CloseSession when the table is not usable
  Extra extra;
};

constexpr const ConfigRecordLayout& LayoutOf(uint32_t command) {
  for (const ConfigRecordLayout& l : kConfigRecordLayouts)
    if (l.command == command) return l;
  throw "no configuration table has this command";
}

constexpr TableSync Sync(uint32_t command, bool staging, const char* clearColumn, const char* columns,
                         const char* trailingValues, const char* doneText, int place, Extra extra) {
  const ConfigRecordLayout& layout = LayoutOf(command);
  return TableSync{&layout,
                   staging,
                   clearColumn,
                   clearColumn == nullptr ? 0 : NumberOffset(layout, clearColumn),
                   columns,
                   ResolveInsert(layout, columns, trailingValues),
                   trailingValues,
                   doneText,
                   place,
                   extra};
}

constexpr TableSync kTables[] = {
    Sync(kCmdGroupName, true, nullptr, "group_crc,group_name", "", "sync group name ok", 1734, Extra::kNone),
    Sync(kCmdChannelName, true, nullptr, "channel_crc,channel_name", "", "sync channel name ok", 2705, Extra::kNone),
    Sync(kCmdUserName, true, nullptr, "crc,name,show_name", "", "sync user name ok", 2296, Extra::kNone),
    Sync(kCmdCrcName, true, "account_id", "account_id,crc,name", "", "sync crc name ok", 2377, Extra::kNone),
    Sync(kCmdTimeInfo, true, "account_id", "account_id,time_name,depict,context", "", "sync time info ok", 1917,
         Extra::kNone),
    Sync(kCmdGroupUser, true, "account_id", "account_id,group_crc,user_crc", "", "sync group user ok", 2015,
         Extra::kNone),
    Sync(kCmdPrivateCrc, true, "account_id", "account_id, crc, type", "", "sync private crc ok", 2537, Extra::kNone),
    Sync(kCmdServAppCrc, true, "account_id", "account_id,serv_crc,app_crc,isURL", "", "sync ServAppCrc ok", 2459,
         Extra::kNone),
    Sync(kCmdChannelInfo, true, nullptr,
         "account_id,channel_crc, channel_crc_1,channel_crc_2, channel_crc_3,channel_crc_4,channel_crc_5, "
         "channel_crc_6,channel_crc_7,channel_crc_8",
         "", "sync channel info ok", 2617, Extra::kNone),
    Sync(kCmdAcGroupInfo, true, "account_id",
         "account_id,group_crc,group_crc_1,group_crc_2,group_crc_3,group_crc_4,group_crc_5,group_crc_6,group_crc_7,"
         "group_crc_8,group_crc_9,group_crc_10,group_crc_11,group_crc_12,group_crc_13,group_crc_14,group_crc_15,"
         "group_crc_16",
         "", "sync org info ok", 2202, Extra::kNone),
    Sync(kCmdKeywordTable, true, "auto_id", "auto_id, keyword_crc, keyword_str,keyword_type,keyword_stop", ",0",
         "sync KeyWordTable ok", 2785, Extra::kSavePositions),
    Sync(kCmdAcConfig, false, nullptr, "name,result", "", "sync ac config ok", 1828, Extra::kSwapFirst),
    Sync(kCmdRightInfo, false, nullptr, "", "", "sync right info ok", 0, Extra::kRightsCleanUp),
};
static_assert(sizeof kTables / sizeof kTables[0] == kConfigTableCount, "a handler for every configuration table");

// The live tables the swap replaces, in its order.
const char* const kSwapTables[] = {"AcGroupInfo", "GroupName", "TimeInfo",     "UserName",    "GroupUser",  "ServAppCRC",
                                   "crc_name",    "private_crc", "keywordtable", "ChannelName", "ChannelInfo"};

const TableSync* FindTable(uint32_t command) {
  for (const TableSync& t : kTables)
    if (t.layout->command == command) return &t;
  return nullptr;
}

void AppendNumber(std::string& out, uint32_t value) {
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, r.ptr);
}

// Bytes of the variable text of the record at `r`; 0 for a fixed-size layout.
uint32_t VariableBytes(const ConfigRecordLayout& l, const unsigned char* r) {
  return l.lengthOffset == kNoLengthWord ? 0 : DecodeFixed32(r + l.lengthOffset);
}

// Checks the whole record walk of [16, dataEnd) against the message. Empty when sound, else
// what is wrong.
std::string CheckRecords(const ConfigRecordLayout& t, const unsigned char* message, uint32_t length,
                         uint32_t dataEnd) {
  char why[160];
  // A data end at or below the header announces no records; that message is sound.
  if (dataEnd > length) {
    std::snprintf(why, sizeof why, "data end %u beyond length %u", dataEnd, length);
    return why;
  }
  uint32_t at = kConfigRecordsOffset;
  while (at < dataEnd) {
    const uint32_t left = dataEnd - at;
    if (left < t.fixedBytes) {
      std::snprintf(why, sizeof why, "record at offset %u needs %u bytes, data end %u", at, t.fixedBytes, dataEnd);
      return why;
    }
    const uint32_t n = VariableBytes(t, message + at);
    if (n > left - t.fixedBytes) {
      std::snprintf(why, sizeof why, "text of %u bytes in the record at offset %u runs past data end %u", n, at,
                    dataEnd);
      return why;
    }
    if (n > kMaxVariableTextBytes) {
      std::snprintf(why, sizeof why, "text of %u bytes in the record at offset %u is longer than %u bytes", n, at,
                    kMaxVariableTextBytes);
      return why;
    }
    at += t.fixedBytes + n;
  }
  return std::string();
}

HandlerResult RefuseRecords(CSessionContext& session, const TableSync& t, const std::string& why) {
  g_LogFile.Write(kLevelWarning, session.Slot().Tag().c_str(), "refused a message of table %s: %s", t.layout->table,
                  why.c_str());
  return Refuse(session, kConfuseBadLength, kCloseProtocolError);
}

// The values of the record at `r`, in the order of the insert's columns.
void DecodeRecord(const TableSync& t, const unsigned char* r, ConfigRecordValues* out) {
  const ConfigRecordLayout& l = *t.layout;
  out->recordBytes = l.fixedBytes + VariableBytes(l, r);
  out->count = 0;
  for (uint32_t i = 0; i < t.insert.count; ++i) {
    const ConfigRecordField& f = l.fields[t.insert.field[i]];
    ConfigValue& v = out->values[out->count++];
    if (f.kind == ConfigFieldKind::kNumber) {
      v = ConfigValue{ConfigValue::kNumber, r + f.offset, 4, DecodeFixed32(r + f.offset), 0};
    } else if (f.kind == ConfigFieldKind::kText) {
      // A zero is taken to stand in the field's last byte.
      const auto* source = reinterpret_cast<const char*>(r + f.offset);
      v = ConfigValue{ConfigValue::kText, r + f.offset, f.width, 0,
                      static_cast<uint32_t>(::strnlen(source, f.width - 1))};
    } else {
      const uint32_t n = VariableBytes(l, r);
      v = ConfigValue{ConfigValue::kVarText, r + l.fixedBytes, n, 0, n};
    }
  }
}

// The insert of the record at `r` into `target`.
void BuildInsert(const TableSync& t, const std::string& target, const unsigned char* r, CDbConnection& db,
                 WorkerBuffers& buffers, std::string& sql) {
  ConfigRecordValues record;
  DecodeRecord(t, r, &record);
  sql.assign("insert into ").append(target).append("(").append(t.columns).append(")values(");
  uint32_t textIndex = 0;
  for (uint32_t i = 0; i < record.count; ++i) {
    const ConfigValue& v = record.values[i];
    if (i > 0) sql += ',';
    if (v.kind == ConfigValue::kNumber) {
      AppendNumber(sql, v.number);
      continue;
    }
    char* dest = v.kind == ConfigValue::kText ? buffers.escape[textIndex++].get() : buffers.largeEscape.get();
    const unsigned long escaped = v.bytes == 0 ? 0 : db.Escape(dest, reinterpret_cast<const char*>(v.at), v.bytes);
    sql += '\'';
    sql.append(dest, escaped);
    sql += '\'';
  }
  sql.append(t.trailingValues).append(")");
}

std::string ClearStatement(const TableSync& t, const std::string& target, const unsigned char* firstRecord) {
  std::string sql = "delete from " + target;
  if (t.clearColumn == nullptr) return sql;
  sql.append(" where ").append(t.clearColumn).append(" = ");
  AppendNumber(sql, DecodeFixed32(firstRecord + t.clearOffset));
  return sql;
}

// Removes the rights of groups that the live AcGroupInfo no longer has; the root group keeps its.
void CleanUpRights(CDbConnection& db) {
  DbRows rights;
  if (!db.Query("SELECT * FROM RightInfo", rights)) {
    g_LogFile.Write(kLevelTrace, kTagQx, "%s", db.LastErrorText().c_str());
    return;
  }
  for (DbRow& row : rights) {
    const uint32_t group = static_cast<uint32_t>(std::strtoul(row["group_crc"].c_str(), nullptr, 10));
    const uint32_t account = static_cast<uint32_t>(std::strtoul(row["account_id"].c_str(), nullptr, 10));
    if (group == kRootGroupCrc) continue;
    char sql[128];
    std::snprintf(sql, sizeof sql, "SELECT * FROM AcGroupInfo WHERE group_crc=%u AND account_id=%u", group, account);
    DbRows groups;
    if (!db.Query(sql, groups) || !groups.empty()) continue;
    std::snprintf(sql, sizeof sql, "DELETE FROM RightInfo WHERE group_crc=%u AND account_id=%u", group, account);
    g_LogFile.Write(kLevelTrace, kTagQx, "%s", sql);
    db.Execute(sql);
  }
}

// The statement that failed in a message's transaction, and why.
struct StoreFailure {
  int error = 0;
  std::string errorText;
  std::string sql;
};

// One try at the message's transaction: the clearing of a first message, one insert per record,
// the commit. On failure the work is rolled back and `failure` says what failed.
bool StoreRecords(CSessionContext& session, const TableSync& t, const std::string& target,
                  const unsigned char* message, uint32_t first, uint32_t dataEnd, StoreFailure* failure) {
  SessionSlot& slot = session.Slot();
  CDbConnection& db = *slot.db;
  WorkerBuffers& buffers = session.Buffers();
  std::string sql = "connect";
  if (!db.Connect()) {
    // The error number of a failed connect is the one of an earlier statement: none here.
    failure->error = 0;
    failure->errorText = db.LastErrorText();
    failure->sql = sql;
    return false;
  }
  sql = "START TRANSACTION";
  auto failed = [&] {
    failure->error = db.LastErrorNumber();
    failure->errorText = db.LastErrorText();
    failure->sql = sql;
    db.Rollback();
    return false;
  };
  if (!db.BeginTransaction()) return failed();
  uint32_t at = kConfigRecordsOffset;
  while (at < dataEnd && g_bRunning.load(std::memory_order_relaxed)) {
    const unsigned char* r = message + at;
    if (at == kConfigRecordsOffset && first == kConfigFirstMessage) {
      sql = ClearStatement(t, target, r);
      if (!db.Execute(sql)) return failed();
    }
    BuildInsert(t, target, r, db, buffers, sql);
    if (!db.Execute(sql) && db.LastErrorNumberNoDup() != 0) return failed();
    slot.dbLastUse = session.Now();
    at += t.layout->fixedBytes + VariableBytes(*t.layout, r);
  }
  sql = "commit";
  if (!db.Commit()) return failed();
  return true;
}

enum class Stored {
  kStored,
  kRefused,       // the server refused the message's data; logged, the caller consumes it
  kSessionEnded,  // transient failures used up the tries; the session was ended
};

// Runs the message's transaction until it is stored, the server refuses its data, or transient
// failures used up the tries.
Stored StoreMessage(CSessionContext& session, const TableSync& t, const std::string& target,
                    const unsigned char* message, uint32_t first, uint32_t dataEnd) {
  SessionSlot& slot = session.Slot();
  CDbConnection& db = *slot.db;
  const std::string tag = slot.Tag();
  const char* table = t.layout->table;
  for (int attempt = 1;; ++attempt) {
    StoreFailure f;
    if (StoreRecords(session, t, target, message, first, dataEnd, &f)) return Stored::kStored;
    // Refused for its data: the server answered the statement with an error that says nothing
    // about the connection or other transactions.
    if (f.error != 0 && !IsTransient(f.error) && !IsClientError(f.error)) {
      g_LogFile.Write(kLevelError, tag.c_str(), "refused a message of table %s: error %d, %s", table, f.error,
                      f.errorText.c_str());
      g_LogFile.Write(kLevelTrace, tag.c_str(), "%s", f.sql.c_str());
      return Stored::kRefused;
    }
    if (attempt == kConfigStoreAttempts) {
      g_LogFile.Write(kLevelError, tag.c_str(), "table %s not stored after %d tries: error %d, %s", table, attempt,
                      f.error, f.errorText.c_str());
      EndSession(session, t.place);
      return Stored::kSessionEnded;
    }
    g_LogFile.Write(kLevelTrace, tag.c_str(), "table %s: transient error %d, try %d of %d", table, f.error, attempt,
                    kConfigStoreAttempts);
    SleepMs(kRetryPauseMs * static_cast<uint32_t>(attempt));
    // A lock conflict leaves the connection usable; one that broke is made again.
    if (!IsLockConflict(f.error)) {
      db.Close();
      db.Connect();
    }
  }
}

}  // namespace

bool IsConfigTableCommand(uint32_t command) { return FindTable(command) != nullptr; }

std::string CheckConfigRecords(uint32_t command, const unsigned char* message, uint32_t length, uint32_t dataEnd) {
  const TableSync* t = FindTable(command);
  if (t == nullptr) return "no configuration table has command " + std::to_string(command);
  return CheckRecords(*t->layout, message, length, dataEnd);
}

bool DecodeConfigRecord(uint32_t command, const unsigned char* record, ConfigRecordValues* out) {
  const TableSync* t = FindTable(command);
  if (t == nullptr) return false;
  DecodeRecord(*t, record, out);
  return true;
}

int SwapConfigTables(CSessionContext& session) {
  SessionSlot& slot = session.Slot();
  const std::string database = slot.Database();
  if (!g_ConnectionCountMap.ReleaseForSwap(database, &slot.released)) return 0;
  const TableContext ctx = TableContextOf(slot);
  const std::string tag = slot.Tag();
  const std::string dropTemp = std::string("drop table ") + kSyncTempTable;
  for (const char* live : kSwapTables) {
    if (EnsureTable(ctx, live) != 1) continue;
    ctx.db.Execute(dropTemp);  // its result does not matter
    const std::string staging = FullTableName(live, kSyncSuffix);
    if (!ctx.db.TableExists(ExactLikePattern(staging))) continue;
    const std::string sql =
        std::string("rename table ") + live + " to " + kSyncTempTable + ", " + staging + " to " + live;
    if (!ctx.db.Execute(sql)) g_LogFile.Write(kLevelTrace, tag.c_str(), "%s", sql.c_str());
  }
  ctx.db.Execute(dropTemp);
  return 0;
}

HandlerResult OnConfigTable(CSessionContext& session, const SessionFrame& frame) {
  SessionSlot& slot = session.Slot();
  const TableSync* found = FindTable(frame.command);
  // The command table sends nothing else here; anything else is refused as the dispatcher would.
  if (found == nullptr) return Refuse(session, kConfuseUnknownCommand, kCloseProtocolError);
  const TableSync& t = *found;
  const unsigned char* message = frame.bytes;
  const uint32_t first = DecodeFixed32(message + kConfigFirstOffset);
  const uint32_t dataEnd = DecodeFixed32(message + kConfigDataEndOffset);
  const std::string why = CheckRecords(*t.layout, message, frame.length, dataEnd);
  if (!why.empty()) return RefuseRecords(session, t, why);

  const std::string tag = slot.Tag();
  if (!slot.db) return EndSession(session, t.place);
  CDbConnection& db = *slot.db;
  if (slot.dbLastUse != 0 && session.Now() - slot.dbLastUse > kDbIdleReopenMs) {
    g_LogFile.Write(kLevelTrace, kTagQx, "authen db connection timeout");
    db.Close();
    db.Connect();
  }
  const char* table = t.layout->table;
  const bool rights = t.extra == Extra::kRightsCleanUp;
  const std::string target = t.staging ? FullTableName(table, kSyncSuffix) : std::string(table);
  if (!rights && EnsureTable(slot, table, t.staging ? kSyncSuffix : "") != 1) return EndSession(session, t.place);

  // What a message does once, before its records are stored: only when it has records and the
  // service is not stopping.
  const bool records = dataEnd > kConfigRecordsOffset;
  if (records && first == kConfigFirstMessage && g_bRunning.load(std::memory_order_relaxed)) {
    if (t.extra == Extra::kSwapFirst) SwapConfigTables(session);
    g_LogFile.Write(kLevelInfo, tag.c_str(), "%s", FormatMessageText(kMsgStartSyncTable, table).c_str());
    if (rights) {
      CleanUpRights(db);
      slot.dbLastUse = session.Now();
    }
  }
  if (records && !rights) {
    const Stored stored = StoreMessage(session, t, target, message, first, dataEnd);
    if (stored == Stored::kSessionEnded) return HandlerResult::kSessionEnded;
    if (stored == Stored::kRefused) {
      // Refused for its data: consumed, so that the messages behind it are handled.
      slot.lastActivity = session.Now();
      slot.consumed += frame.length;
      return HandlerResult::kConsumed;
    }
  }

  if (t.extra == Extra::kSavePositions) {
    g_AccountRegistry.SetOnline(static_cast<int>(slot.accountIndex));
    const int saved = g_AccountRegistry.SavePositions(tag);
    if (saved != 0 && saved != kSavePositionsReplaced)
      g_LogFile.Write(kLevelTrace, kTagQX, "WRITE FILE error errNo:%d line:%d func:%s", saved, kPlaceSavePositions,
                      "SyncWorkThread");
  }
  g_LogFile.Write(kLevelTrace, tag.c_str(), "%s", t.doneText);
  slot.lastActivity = session.Now();
  slot.consumed += frame.length;
  return HandlerResult::kConsumed;
}

}  // namespace qx
