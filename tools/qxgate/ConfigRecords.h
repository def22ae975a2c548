// The gateway side of the configuration-table sync: the record layouts of the tables (those of
// foundation/Wire.h, with the table each is stored in), a deterministic record generator, and
// the framing of configuration-table messages (header, then records enciphered in whole 8-byte
// blocks). Used by qxgate send-config and the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/SessionCipher.h"
#include "foundation/Wire.h"

namespace qxgate {

// Field kinds and fields as foundation/Wire.h has them. The server keeps at most width - 1
// bytes of a kText; the generator fills kLengthWord and kUnread bytes with noise, and the
// encoder then writes the length word.
using ConfigFieldKind = qx::ConfigFieldKind;
using ConfigField = qx::ConfigRecordField;

struct ConfigLayout {
  const char* table;  // as named on the command line: "GroupName", "AcConfig", "RightInfo", ...
  uint32_t command;   // 0: the protocol has no message for the table
  uint32_t fixedBytes;  // the record size, or the part before the variable text
  int lengthOffset;     // offset of the variable text's length word, or -1 for fixed-size records
  const char* storedIn;  // the table the server writes ("GroupName_sync", "AcConfig"; "" for RightInfo)
  std::vector<ConfigField> fields;  // in record order
};
static_assert(qx::kNoLengthWord == -1, "lengthOffset says -1 for fixed-size records");

/// The thirteen configuration-table layouts, in the order of foundation/Wire.h.
const std::vector<ConfigLayout>& ConfigLayouts();
/// UserInfo and wkeywordtable: tables of the server's templates that no message of the
/// protocol carries (command 0, stored nowhere). send-config sends them under --command.
const std::vector<ConfigLayout>& UnsentConfigLayouts();
/// The layout of `table` (exact name) in either list, or null.
const ConfigLayout* FindConfigLayout(const std::string& table);

/// One value per field of the layout (numbers in `number`, texts in `text`; kUnread fields
/// carry their noise bytes in `text`).
struct ConfigValue {
  uint32_t number = 0;
  std::string text;
};
using ConfigValues = std::vector<ConfigValue>;

/// Deterministic values of record `index` under `seed`. Texts mix ASCII, GBK characters whose
/// second byte is 0x5C, apostrophes and backslashes; fixed texts stay below their width.
ConfigValues GenerateConfigValues(const ConfigLayout& layout, uint32_t index, uint32_t seed);

/// The record bytes of `values`. A fixed text is cut at its width.
std::vector<unsigned char> EncodeConfigRecord(const ConfigLayout& layout, const ConfigValues& values);

/// What the server stores for field `field` of `values`: a number as decimal text, a fixed text
/// up to its first zero byte and at most width - 1 bytes, a variable text whole.
std::string StoredConfigValue(const ConfigLayout& layout, size_t field, const ConfigValues& values);

/// Walks concatenated records by the layout and appends each record's size to `sizes`. False
/// when the last record would reach past the end of `bytes`.
bool WalkConfigRecords(const ConfigLayout& layout, const unsigned char* bytes, size_t length,
                       std::vector<size_t>* sizes);

/// One message: command, length, `first`, data end = 16 + `recordBytes`, then the records,
/// enciphered in whole 8-byte blocks (the last (length - 16) mod 8 bytes stay plain).
std::vector<unsigned char> BuildConfigMessage(uint32_t command, uint32_t first, const unsigned char* records,
                                              size_t recordBytes, const qx::CSessionCipher& cipher);

/// `records` spread evenly over `messages` messages in order (first = 1 only in the first one;
/// a message may carry no record when there are fewer records than messages).
/// REQUIRES: messages >= 1.
std::vector<std::vector<unsigned char>> BuildConfigMessages(uint32_t command,
                                                            const std::vector<std::vector<unsigned char>>& records,
                                                            uint32_t messages, const qx::CSessionCipher& cipher);

/// What send-config sends: `records` generated records of `table` under `seed`, or the raw
/// record bytes `fileBytes` when `useFile`, spread over `split` messages, with the table's
/// command or `command` when that is not 0 (needed for the tables without a message).
struct SendConfigOptions {
  std::string table;
  uint32_t command = 0;
  uint32_t records = 10;
  uint32_t seed = 1;
  uint32_t split = 1;
  bool useFile = false;
  std::string fileBytes;
};

/// The messages of `options`, enciphered with `cipher`; `recordCount` gets the number of records.
/// Raw bytes are walked by the table's layout to split them between records; bytes that do not
/// walk can only be sent as one message (split 1), as they are. False with `*error` otherwise.
bool PrepareConfigMessages(const SendConfigOptions& options, const qx::CSessionCipher& cipher,
                           std::vector<std::vector<unsigned char>>* messages, size_t* recordCount,
                           std::string* error);

}  // namespace qxgate
