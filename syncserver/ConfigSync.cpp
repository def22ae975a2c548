// The configuration-table handlers: one algorithm driven by a table of the members'
// differences (record layout, statements, done text, failure place, extra steps).
//
// A message is handled in this order:
//   1. completeness, then the record walk is checked whole (pure work on the deciphered bytes):
//      a message whose records would pass data end, whose data end lies beyond length, or
//      whose variable text could not be escaped into its buffer is refused before anything
//      is cleared, inserted or swapped; the session ends as on any protocol error, so that the
//      gateway sends the table again in its next session;
//   2. a connection idle for more than a minute is reopened; the target table is ensured;
//   3. at the first record of a first message: AcConfig swaps the staging tables live, message
//      133 is logged and the clearing statement runs; then one insert per record.
// Invariant: the clearing and the inserts of one message form one transaction. A statement that
// fails rolls the message's work back and leaves the message unconsumed, so the attempt after the
// next receive repeats exactly what was undone: no row is lost and none is stored twice (without
// the transaction, a continuation message, or a first message whose records carry more than one
// account id, would store the rows before the failure a second time). Tables are created and
// renamed (statements that commit implicitly) only outside that transaction.
#include "syncserver/ConfigSync.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/AccountRegistry.h"
#include "foundation/Coding.h"
#include "foundation/DbConnection.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RealTimeLog.h"
#include "foundation/RunFlag.h"
#include "ingest/TableNames.h"
#include "ingest/TableTemplates.h"
#include "syncserver/ConnectionCount.h"
#include "syncserver/Protocol.h"
#include "syncserver/SyncWorkThread.h"

namespace qx {
namespace {

static_assert(kConfigRecordsOffset == kConfigHeaderBytes, "records follow the 16-byte header");

constexpr uint32_t kDbIdleReopenMs = 60000;
constexpr int kPlaceSavePositions = 2846;

enum class FieldKind : unsigned char {
  kNumber,   // unsigned 32-bit at `offset`
  kText,     // zero-terminated inside `width` bytes at `offset`; its last byte counts as zero
  kVarText,  // the record's variable text: length word at TableSync::lengthOffset, bytes at fixedBytes
};

struct Field {
  FieldKind kind;
  uint32_t offset;
  uint32_t width;
};

enum class ClearBy : unsigned char { kAll, kAccountId, kAutoId };

enum class Extra : unsigned char {
  kNone,
  kSwapFirst,      // AcConfig: the table swap runs before message 133 and the clearing
  kSavePositions,  // keywordtable: the session is marked online and its positions saved
  kRightsCleanUp,  // RightInfo: no table, no insert; rights of vanished groups are removed
};

constexpr int kNoLengthWord = -1;
constexpr size_t kMaxFields = 4;

// One member of the family. Values of an insert come in the order of `fields`, or, with
// `numberRun`, as that many numbers in record order from offset 0.
struct TableSync {
  uint32_t command;
  const char* table;
  bool staging;        // into table + "_sync"; false: into the live table (AcConfig)
  uint32_t fixedBytes;  // record size, or the part before the variable text
  int lengthOffset;     // offset of the variable text's length word, or kNoLengthWord
  ClearBy clearBy;
  const char* columns;  // the insert's column list, byte for byte
  Field fields[kMaxFields];
  uint32_t numberRun;
  const char* trailingValues;  // appended to the values
  const char* incompleteWord;  // of the trace line of an incomplete message
  const char* doneText;
  int place;  // failure place: the reason of CloseSession when the table is not usable
  Extra extra;
};

constexpr Field kNum(uint32_t offset) { return Field{FieldKind::kNumber, offset, 4}; }
constexpr Field kText(uint32_t offset, uint32_t width) { return Field{FieldKind::kText, offset, width}; }
constexpr Field kVar{FieldKind::kVarText, 0, 1};  // width unused: a width of 0 ends a field list

// Record layouts (offsets inside the record):
//   GroupName, ChannelName  12 + n   crc (4) | n (8) | name (12, n bytes)
//   UserName                200      crc (4) | name (8, 96) | show name (104, 96)
//   crc_name                104      account id (0) | name (4, 96) | crc (100)
//   TimeInfo                604 + n  account id (0) | time name (4, 96) | description (100, 500) | n (600) | context (604)
//   GroupUser, private_crc  12       three numbers
//   ServAppCRC              16       four numbers
//   ChannelInfo             40       ten numbers
//   AcGroupInfo             72       eighteen numbers
//   keywordtable            150      auto id (0) | crc (4) | text (8, 128) | type (136, 10) | unread (146)
//   AcConfig                100 + n  name (0, 96) | n (96) | result (100)
//   RightInfo               12       not read
const TableSync kTables[] = {
    {0x3031, "GroupName", true, 12, 8, ClearBy::kAll, "group_crc,group_name", {kNum(4), kVar}, 0, "",
     "group", "sync group name ok", 1734, Extra::kNone},
    {0x3044, "ChannelName", true, 12, 8, ClearBy::kAll, "channel_crc,channel_name", {kNum(4), kVar}, 0, "",
     "ChannelName", "sync channel name ok", 2705, Extra::kNone},
    {0x3030, "UserName", true, 200, kNoLengthWord, ClearBy::kAll, "crc,name,show_name",
     {kNum(4), kText(8, 96), kText(104, 96)}, 0, "", "UserName", "sync user name ok", 2296, Extra::kNone},
    {0x3032, "crc_name", true, 104, kNoLengthWord, ClearBy::kAccountId, "account_id,crc,name",
     {kNum(0), kNum(100), kText(4, 96)}, 0, "", "crc_name", "sync crc name ok", 2377, Extra::kNone},
    {0x3035, "TimeInfo", true, 604, 600, ClearBy::kAccountId, "account_id,time_name,depict,context",
     {kNum(0), kText(4, 96), kText(100, 500), kVar}, 0, "", "TimeInfo", "sync time info ok", 1917, Extra::kNone},
    {0x3036, "GroupUser", true, 12, kNoLengthWord, ClearBy::kAccountId, "account_id,group_crc,user_crc", {}, 3,
     "", "GroupUser", "sync group user ok", 2015, Extra::kNone},
    {0x3039, "private_crc", true, 12, kNoLengthWord, ClearBy::kAccountId, "account_id, crc, type", {}, 3, "",
     "private_crc", "sync private crc ok", 2537, Extra::kNone},
    {0x3033, "ServAppCRC", true, 16, kNoLengthWord, ClearBy::kAccountId, "account_id,serv_crc,app_crc,isURL", {},
     4, "", "ServAppCRC", "sync ServAppCrc ok", 2459, Extra::kNone},
    {0x3043, "ChannelInfo", true, 40, kNoLengthWord, ClearBy::kAll,
     "account_id,channel_crc, channel_crc_1,channel_crc_2, channel_crc_3,channel_crc_4,channel_crc_5, "
     "channel_crc_6,channel_crc_7,channel_crc_8",
     {}, 10, "", "ChannelInfo", "sync channel info ok", 2617, Extra::kNone},
    {0x3034, "AcGroupInfo", true, 72, kNoLengthWord, ClearBy::kAccountId,
     "account_id,group_crc,group_crc_1,group_crc_2,group_crc_3,group_crc_4,group_crc_5,group_crc_6,group_crc_7,"
     "group_crc_8,group_crc_9,group_crc_10,group_crc_11,group_crc_12,group_crc_13,group_crc_14,group_crc_15,"
     "group_crc_16",
     {}, 18, "", "AcGroupInfo", "sync org info ok", 2202, Extra::kNone},
    {0x3041, "keywordtable", true, 150, kNoLengthWord, ClearBy::kAutoId,
     "auto_id, keyword_crc, keyword_str,keyword_type,keyword_stop", {kNum(0), kNum(4), kText(8, 128), kText(136, 10)},
     0, ",0", "keywordtable", "sync KeyWordTable ok", 2785, Extra::kSavePositions},
    {0x3040, "AcConfig", false, 100, 96, ClearBy::kAll, "name,result", {kText(0, 96), kVar}, 0, "", "AcConfig",
     "sync ac config ok", 1828, Extra::kSwapFirst},
    {0x3037, "RightInfo", false, 12, kNoLengthWord, ClearBy::kAll, "", {}, 0, "", "RightInfo",
     "sync right info ok", 0, Extra::kRightsCleanUp},
};

// The live tables the swap replaces, in its order.
const char* const kSwapTables[] = {"AcGroupInfo", "GroupName", "TimeInfo",     "UserName",    "GroupUser",  "ServAppCRC",
                                   "crc_name",    "private_crc", "keywordtable", "ChannelName", "ChannelInfo"};

const TableSync* FindTable(uint32_t command) {
  for (const TableSync& t : kTables)
    if (t.command == command) return &t;
  return nullptr;
}

uint32_t FieldCount(const TableSync& t) {
  uint32_t n = 0;
  while (n < kMaxFields && t.fields[n].width != 0) ++n;
  return n;
}

void AppendNumber(std::string& out, uint32_t value) {
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, r.ptr);
}

// Bytes of the variable text of the record at `r`; 0 for a fixed-size layout.
uint32_t VariableBytes(const TableSync& t, const unsigned char* r) {
  return t.lengthOffset == kNoLengthWord ? 0 : DecodeFixed32(r + t.lengthOffset);
}

// Checks the whole record walk of [16, dataEnd) against the message. Empty when sound, else
// what is wrong.
std::string CheckRecords(const TableSync& t, const unsigned char* message, uint32_t length, uint32_t dataEnd) {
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

int Refuse(CSessionContext& session, const TableSync& t, const std::string& why) {
  SessionSlot& slot = session.Slot();
  const std::string tag = slot.Tag();
  g_LogFile.Write(kLevelWarning, tag.c_str(), "refused a message of table %s: %s", t.table, why.c_str());
  g_LogFile.Write(kLevelWarning, tag.c_str(), "%s", FormatMessageText(kMsgDataConfuse, kConfuseBadLength).c_str());
  session.CloseSession(kCloseProtocolError);
  return -(kCloseProtocolError + 1);
}

// The values of the record at `r`: `numberRun` numbers from offset 0, or the fields in order.
void DecodeRecord(const TableSync& t, const unsigned char* r, ConfigRecordValues* out) {
  out->recordBytes = t.fixedBytes + VariableBytes(t, r);
  out->count = 0;
  if (t.numberRun > 0) {
    for (uint32_t i = 0; i < t.numberRun; ++i) {
      ConfigValue& v = out->values[out->count++];
      v = ConfigValue{ConfigValue::kNumber, r + 4 * i, 4, DecodeFixed32(r + 4 * i), 0};
    }
    return;
  }
  const uint32_t count = FieldCount(t);
  for (uint32_t i = 0; i < count; ++i) {
    const Field& f = t.fields[i];
    ConfigValue& v = out->values[out->count++];
    if (f.kind == FieldKind::kNumber) {
      v = ConfigValue{ConfigValue::kNumber, r + f.offset, 4, DecodeFixed32(r + f.offset), 0};
    } else if (f.kind == FieldKind::kText) {
      // A zero is taken to stand in the field's last byte.
      const auto* source = reinterpret_cast<const char*>(r + f.offset);
      v = ConfigValue{ConfigValue::kText, r + f.offset, f.width, 0,
                      static_cast<uint32_t>(::strnlen(source, f.width - 1))};
    } else {
      const uint32_t n = VariableBytes(t, r);
      v = ConfigValue{ConfigValue::kVarText, r + t.fixedBytes, n, 0, n};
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
  if (t.clearBy == ClearBy::kAccountId) sql += " where account_id = ";
  if (t.clearBy == ClearBy::kAutoId) sql += " where auto_id = ";
  if (t.clearBy != ClearBy::kAll) AppendNumber(sql, DecodeFixed32(firstRecord));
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

// A failed statement of the message's transaction: logged, rolled back, message left unconsumed.
int StatementFailed(CDbConnection& db, const std::string& tag, const std::string& sql, int place) {
  g_LogFile.Write(kLevelError, tag.c_str(), "%s", db.LastErrorText().c_str());
  g_LogFile.Write(kLevelTrace, tag.c_str(), "%s", sql.c_str());
  db.Rollback();
  return -place;
}

}  // namespace

bool IsConfigTableCommand(uint32_t command) { return FindTable(command) != nullptr; }

std::string CheckConfigRecords(uint32_t command, const unsigned char* message, uint32_t length, uint32_t dataEnd) {
  const TableSync* t = FindTable(command);
  if (t == nullptr) return "no configuration table has command " + std::to_string(command);
  return CheckRecords(*t, message, length, dataEnd);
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

int OnConfigTable(CSessionContext& session) {
  SessionSlot& slot = session.Slot();
  unsigned char* message = slot.Current();
  const TableSync* found = FindTable(DecodeFixed32(message + kSessionCommandOffset));
  if (found == nullptr) return -(kCloseProtocolError + 1);  // not dispatched here by the command table
  const TableSync& t = *found;
  // The dispatcher passes whole messages of at least the header; this keeps the contract anyway.
  const uint32_t available = slot.Available();
  const uint32_t length = DecodeFixed32(message + kSessionLengthOffset);
  if (available < length || length < kConfigHeaderBytes) {
    if (g_RealTimeLog.IsActive())
      g_RealTimeLog.Trace("incomplete %s,left %d,total len %d\n", t.incompleteWord, static_cast<int>(available),
                          static_cast<int>(length));
    return kHandlerIncomplete;
  }
  const uint32_t first = DecodeFixed32(message + kConfigFirstOffset);
  const uint32_t dataEnd = DecodeFixed32(message + kConfigDataEndOffset);
  const std::string why = CheckRecords(t, message, length, dataEnd);
  if (!why.empty()) return Refuse(session, t, why);

  const std::string tag = slot.Tag();
  if (!slot.db) {
    session.CloseSession(t.place);
    return -t.place;
  }
  CDbConnection& db = *slot.db;
  if (slot.dbLastUse != 0 && session.Now() - slot.dbLastUse > kDbIdleReopenMs) {
    g_LogFile.Write(kLevelTrace, kTagQx, "authen db connection timeout");
    db.Close();
    db.Connect();
  }
  const bool rights = t.extra == Extra::kRightsCleanUp;
  const std::string target = t.staging ? FullTableName(t.table, kSyncSuffix) : std::string(t.table);
  if (!rights && EnsureTable(slot, t.table, t.staging ? kSyncSuffix : "") != 1) {
    session.CloseSession(t.place);
    return -t.place;
  }

  WorkerBuffers& buffers = session.Buffers();
  std::string sql;
  bool inTransaction = false;
  uint32_t at = kConfigRecordsOffset;
  while (at < dataEnd && g_bRunning.load(std::memory_order_relaxed)) {
    const unsigned char* r = message + at;
    if (at == kConfigRecordsOffset) {
      if (first == kConfigFirstMessage) {
        if (t.extra == Extra::kSwapFirst) SwapConfigTables(session);
        g_LogFile.Write(kLevelInfo, tag.c_str(), "%s", FormatMessageText(kMsgStartSyncTable, t.table).c_str());
        if (rights) CleanUpRights(db);
      }
      if (!rights) {
        if (!db.BeginTransaction()) return StatementFailed(db, tag, "START TRANSACTION", t.place);
        inTransaction = true;
        if (first == kConfigFirstMessage) {
          sql = ClearStatement(t, target, r);
          if (!db.Execute(sql)) return StatementFailed(db, tag, sql, t.place);
        }
      }
    }
    if (!rights) {
      BuildInsert(t, target, r, db, buffers, sql);
      if (!db.Execute(sql) && db.LastErrorNumberNoDup() != 0) return StatementFailed(db, tag, sql, t.place);
    }
    slot.dbLastUse = session.Now();
    at += t.fixedBytes + VariableBytes(t, r);
  }
  if (inTransaction && !db.Commit()) return StatementFailed(db, tag, "commit", t.place);

  if (t.extra == Extra::kSavePositions) {
    g_AccountRegistry.SetOnline(static_cast<int>(slot.accountIndex));
    const int saved = g_AccountRegistry.SavePositions(tag);
    if (saved != 0 && saved != kSavePositionsReplaced)
      g_LogFile.Write(kLevelTrace, kTagQX, "WRITE FILE error errNo:%d line:%d func:%s", saved, kPlaceSavePositions,
                      "SyncWorkThread");
  }
  g_LogFile.Write(kLevelTrace, tag.c_str(), "%s", t.doneText);
  slot.lastActivity = session.Now();
  slot.consumed += length;
  return kHandlerConsumed;
}

}  // namespace qx
