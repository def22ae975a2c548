// The configuration-table handlers (commands 0x3030-0x3044): a gateway's copy of its user,
// group, right, time-plan, channel and keyword tables and its general settings. Most tables are
// loaded into their "_sync" staging table, which becomes the live table at the start of the next
// AcConfig sync (the table swap); AcConfig is written into its live table; RightInfo only removes
// the rights of groups that the live AcGroupInfo no longer has.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Wire.h"
#include "ingest/HandlerSupport.h"
#include "ingest/SessionContext.h"

namespace qx {

// How the dispatcher frames a configuration message (its layout and the record layouts are in
// foundation/Wire.h): the records are deciphered before the handler sees them.
inline constexpr FrameRule kConfigTableFraming{Framing::kDeciphered, kConfigHeaderBytes};

// The CRC-32 of the root group "/": its rights are never cleaned up.
constexpr uint32_t kRootGroupCrc = 2043925204u;

// Tries of a configuration message's transaction that meets transient errors.
constexpr int kConfigStoreAttempts = 3;

// The name a live table takes for the moment of the swap; dropped right after.
inline constexpr char kSyncTempTable[] = "sync_temp_table";

/// Handles the configuration message of `frame`, framed by kConfigTableFraming; its command
/// picks the table. Each message's clearing and inserts form one transaction: it is stored
/// whole or not at all. kConsumed: stored, or refused by the server for its data (logged with
/// the table and the error, rolled back; the session goes on with the next message).
/// kRefused: a record walk that does not fit the message, a command of no table.
/// kSessionEnded: the table is not usable, or the transaction still met transient errors
/// (a connection lost or not made, a lock conflict) after kConfigStoreAttempts tries.
/// Session worker thread only.
HandlerResult OnConfigTable(CSessionContext& session, const SessionFrame& frame);

/// True for the commands OnConfigTable serves.
bool IsConfigTableCommand(uint32_t command);

/// One value of a configuration record's insert, as the handler reads it from the record.
struct ConfigValue {
  enum Kind : unsigned char {
    kNumber,   // unsigned 32-bit
    kText,     // a fixed-width text: up to its first zero byte, at most width - 1 bytes
    kVarText,  // the record's variable text, as long as its length word says
  };
  Kind kind = kNumber;
  const unsigned char* at = nullptr;  // where the value lies in the record
  uint32_t width = 0;                 // bytes it takes there: 4, the text's field width, the variable length
  uint32_t number = 0;                // kNumber
  uint32_t bytes = 0;                 // kText, kVarText: the text's length
};
constexpr uint32_t kMaxConfigValues = kMaxConfigRecordFields;

/// A record's values in the order of its insert's columns (none for RightInfo).
struct ConfigRecordValues {
  uint32_t recordBytes = 0;  // the record's size: fixed part and variable text
  uint32_t count = 0;
  ConfigValue values[kMaxConfigValues];
};

/// The record walk of a configuration-table message of `command` whose `length` bytes are
/// present and deciphered: empty when it is sound, otherwise why the message is refused (data
/// end beyond length, a record or its variable text passing data end, a variable text longer
/// than kMaxVariableTextBytes, a command of no table). The records of a sound walk lie one
/// after the other in [16, data end). Pure; OnConfigTable checks every message with it first.
std::string CheckConfigRecords(uint32_t command, const unsigned char* message, uint32_t length, uint32_t dataEnd);

/// The record of table `command` at `record` as its insert takes it. False for a command of
/// no table. REQUIRES: `record` is a record of a walk that CheckConfigRecords accepted.
bool DecodeConfigRecord(uint32_t command, const unsigned char* record, ConfigRecordValues* out);

/// The table swap that starts an AcConfig sync: unless other sessions of the account database
/// are open (ConnectionCountMap), every "_sync" staging table that exists replaces its live
/// table. The session leaves ConnectionCountMap here (the slot is marked released) and never
/// twice. Returns 0. Session worker thread only; takes ConnectionLock.
int SwapConfigTables(CSessionContext& session);

}  // namespace qx
