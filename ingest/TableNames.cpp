// Table naming of the account databases.
#include "ingest/TableNames.h"

#include <cstring>

namespace qx {

namespace {

// Classifies table names by exact, case-sensitive comparison and derives related names from them.
// The day-table test is the base: the log-table check, record type, date and attachment row name
// all start from it, so a malformed name yields false, zero or empty text there. Configuration
// names are looked up in this fixed list.
constexpr const char* kConfigTables[] = {
    "GroupName", "AcConfig",     "TimeInfo",    "GroupUser",     "RightInfo",
    "UserInfo",  "AcGroupInfo",  "UserName",    "crc_name",      "ServAppCRC",
    "private_crc", "keywordtable", "wkeywordtable", "ChannelInfo", "ChannelName",
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsDayTableLetter(char letter) {
  return letter != 0 && std::memchr(kDayTableLetters, letter, sizeof(kDayTableLetters) - 1) != nullptr;
}

bool IsDayTableName(std::string_view name) {
  // The length is tested first, so `name[0]` is never read from an empty view.
  if (name.size() != kDayTableNameChars || !IsDayTableLetter(name[0])) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    if (!IsDigit(name[i])) return false;
  }
  return true;
}

bool IsOprLogName(std::string_view name) { return name == kOprLogTable; }

bool IsLogTableName(std::string_view name) { return IsDayTableName(name) || IsOprLogName(name); }

char RecordTypeOfTable(std::string_view name) {
  if (IsDayTableName(name)) return name[0];
  if (IsOprLogName(name)) return kOprLogType;
  return 0;
}

std::string_view DateOfDayTable(std::string_view name) {
  // The result is a view into the caller's characters and lives no longer than they do.
  return IsDayTableName(name) ? name.substr(1) : std::string_view();
}

bool IsConfigTableName(std::string_view name) {
  for (const char* t : kConfigTables) {
    if (name == t) return true;
  }
  return false;
}

std::string FullTableName(std::string_view name, std::string_view suffix) {
  std::string full(name);
  if (!suffix.empty()) {
    full += '_';
    full += suffix;
  }
  return full;
}

std::string AttachInfoName(std::string_view dayTable) {
  if (!IsDayTableName(dayTable)) return std::string();
  std::string row(dayTable);
  switch (row[0]) {
    case 'I':
    case 'M':
      return row;
    case 'P':
    case 'U':
      // "P20240131" and "U20240131" both become "O20240131", so the two tables of one day share a
      // row name.
      row[0] = 'O';
      return row;
    default:
      return std::string();
  }
}

std::string ExactLikePattern(std::string_view name) {
  std::string pattern;
  pattern.reserve(name.size() + 4);
  for (char c : name) {
    // An unescaped '_' would match any one character; "crc_name" becomes "crc\_name".
    if (c == '_' || c == '%' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace qx
