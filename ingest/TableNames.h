// Names of the tables of an account database: day tables, "oprlog", the configuration
// tables and their "_sync" copies, the attachment register rows. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qx {

// Day-table name: type letter followed by the date yyyymmdd, e.g. "U20240131".
constexpr size_t kDayTableNameChars = 9;
constexpr size_t kDateChars = 8;
inline constexpr char kOprLogTable[] = "oprlog";
inline constexpr char kAttachInfoTable[] = "AttachInfo";
inline constexpr char kSyncSuffix[] = "sync";
// The letters of the twelve day-table types, in the order of the template file.
inline constexpr char kDayTableLetters[] = "AFTQSIWCOUPM";
// Record type code of operation records (table "oprlog"): not a day-table letter.
constexpr char kOprLogType = 'o';

/// True for one of the twelve day-table letters (upper case only).
bool IsDayTableLetter(char letter);

/// True for exactly a day-table letter followed by eight decimal digits.
bool IsDayTableName(std::string_view name);

/// True for exactly "oprlog".
bool IsOprLogName(std::string_view name);

/// What a log batch may name: a day table or "oprlog". Anything else must be refused before
/// a statement is built from it (the name is placed into SQL unquoted).
bool IsLogTableName(std::string_view name);

/// The record type of a log table name: its letter for a day table, kOprLogType for
/// "oprlog", 0 for any other name.
char RecordTypeOfTable(std::string_view name);

/// The date part (yyyymmdd) of a day-table name; empty for any other name.
std::string_view DateOfDayTable(std::string_view name);

/// True for one of the fifteen configuration tables ("GroupName", "AcConfig", ...), exact bytes.
bool IsConfigTableName(std::string_view name);

/// "name_suffix", or the name alone when the suffix is empty.
std::string FullTableName(std::string_view name, std::string_view suffix);

/// The "AttachInfo" row name registered for a day table: the name itself for I and M, the
/// name with its letter replaced by O for P and U; empty for every other name.
std::string AttachInfoName(std::string_view dayTable);

/// A LIKE pattern that matches exactly `name` ('_', '%' and '\' escaped).
std::string ExactLikePattern(std::string_view name);

}  // namespace qx
