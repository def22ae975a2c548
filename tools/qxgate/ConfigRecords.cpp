// Configuration-table records as a gateway sends them.
#include "tools/qxgate/ConfigRecords.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

#include "foundation/Coding.h"
#include "foundation/Wire.h"

namespace qxgate {

using namespace qx;

namespace {

constexpr uint32_t kMaxGeneratedVarBytes = 300;
// Caps generated fixed texts in wide fields; narrower fields are limited by their own width.
constexpr uint32_t kMaxGeneratedFixedBytes = 60;

// The table the server writes the records of `l` into: none for a table whose records carry
// nothing it stores (RightInfo), the live table for AcConfig, else the "_sync" staging table.
std::string StoredIn(const ConfigRecordLayout& l) {
  // A single field with a column name is enough to make the table a stored one.
  bool stores = false;
  for (size_t i = 0; i < l.FieldCount(); ++i) stores = stores || *l.fields[i].column != '\0';
  if (!stores) return "";
  if (l.command == kCmdAcConfig) return l.table;
  return std::string(l.table) + "_sync";
}

// Two tables have a template on the server (and the login looks for wkeywordtable) but no
// message of the protocol: no command stores them. qxgate still makes their records (UserInfo
// as its template's three numbers, wkeywordtable as keywordtable) and sends them under the
// command the operator names, to show what the server does with such a message.
constexpr ConfigRecordLayout kUnsentLayouts[] = {
    {0, "UserInfo", 12, kNoLengthWord,
     {wire_field::Number("account_id", 0), wire_field::Number("user_crc", 4), wire_field::Number("group_crc", 8)}},
    {0, "wkeywordtable", 150, kNoLengthWord,
     {wire_field::Number("auto_id", 0), wire_field::Number("keyword_crc", 4), wire_field::Text("keyword_str", 8, 128),
      wire_field::Text("keyword_type", 136, 10), wire_field::Unread(146, 4)}},
};
// Checked at compile time: for wkeywordtable the fields of 4, 4, 128, 10 and 4 bytes add up to the
// 150 of the record. A changed offset or width must keep the fields free of gaps and overlaps.
static_assert(TilesItsRecord(kUnsentLayouts[0]) && TilesItsRecord(kUnsentLayouts[1]), "the fields tile the records");

// Turns a constant layout array into the form the tool uses, with the name of the storing table
// worked out for each entry. The array is taken by reference so that its length N is deduced.
template <size_t N>
std::vector<ConfigLayout> MakeLayouts(const ConfigRecordLayout (&layouts)[N]) {
  // A deque does not move its elements when it grows at the end, so the c_str() pointers already
  // handed out stay valid; a vector could move them. It is static because the layouts keep those
  // pointers after this function returns.
  static std::deque<std::string> storedIn;  // the texts the layouts point into
  std::vector<ConfigLayout> v;
  for (const ConfigRecordLayout& l : layouts) {
    // Command 0 marks a table no message carries, so its storing table is left empty even though
    // its fields may name columns.
    storedIn.push_back(l.command == 0 ? std::string() : StoredIn(l));
    v.push_back({l.table, l.command, l.fixedBytes, l.lengthOffset, storedIn.back().c_str(),
                 std::vector<ConfigField>(l.fields, l.fields + l.FieldCount())});
  }
  return v;
}

// A small deterministic generator (xorshift) seeded by the seed, record and field.
struct Noise {
  // The same seed, record index and field number give the same sequence of numbers. Any change to
  // the mixing or the shifts changes the records generated for a given seed.
  uint32_t state;
  Noise(uint32_t seed, uint32_t index, uint32_t field)
      : state((seed * 2654435761u) ^ (index * 40503u + 0x9e3779b9u) ^ (field * 97u + 1u)) {
    // Xorshift never leaves state 0, so every number would be 0.
    if (state == 0) state = 1;
    // Drops the first four numbers, which still lie close to the mixed start value.
    for (int i = 0; i < 4; ++i) Next();
  }
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// Pieces of generated texts; GBK characters whose trail byte is 0x5C ('\') are the classic
// trap of escaping byte by byte.
const char* const kPieces[] = {"ab",  "Qx", "7",        "\x81\x5c", "\xd5\x5c", "'", "\\", "\xd7\xe9",
                               "\xc3\xfb", " ", "%s", "\"",       "_",        "%"};

// Builds a text of 1 to maxBytes bytes from whole pieces, or an empty one when maxBytes is 0; that
// early return also keeps the modulo below from dividing by zero. The pieces have at most two
// bytes, so the text may pass the target by one: with maxBytes 9 and target 5, a two-byte piece
// added at length 4 gives 6.
std::string GenerateText(Noise& n, uint32_t maxBytes) {
  std::string out;
  if (maxBytes == 0) return out;
  const uint32_t target = 1 + n.Next() % maxBytes;
  while (out.size() < target) {
    const char* piece = kPieces[n.Next() % (sizeof kPieces / sizeof kPieces[0])];
    // Stops instead of cutting a piece, so a two-byte character is not split at the limit.
    if (out.size() + std::strlen(piece) > maxBytes) break;
    out += piece;
  }
  // Reached only with maxBytes 1, when the first piece drawn has two bytes.
  if (out.empty()) out = "a";
  return out;
}

}  // namespace

// Built on the first call and kept until the program ends, so pointers into the list, such as
// those from FindConfigLayout, stay valid.
const std::vector<ConfigLayout>& ConfigLayouts() {
  static const std::vector<ConfigLayout> layouts = MakeLayouts(kConfigRecordLayouts);
  return layouts;
}

const std::vector<ConfigLayout>& UnsentConfigLayouts() {
  static const std::vector<ConfigLayout> layouts = MakeLayouts(kUnsentLayouts);
  return layouts;
}

// Searches the tables of the protocol first, then the unsent ones. The result points into the
// static lists and must not be freed.
const ConfigLayout* FindConfigLayout(const std::string& table) {
  for (const std::vector<ConfigLayout>* list : {&ConfigLayouts(), &UnsentConfigLayouts()})
    for (const ConfigLayout& l : *list)
      if (table == l.table) return &l;
  return nullptr;
}

ConfigValues GenerateConfigValues(const ConfigLayout& layout, uint32_t index, uint32_t seed) {
  ConfigValues values(layout.fields.size());
  for (size_t i = 0; i < layout.fields.size(); ++i) {
    const ConfigField& f = layout.fields[i];
    // Each field has its own generator, so the amount of noise one field draws does not shift the
    // values of the next.
    Noise n(seed, index, static_cast<uint32_t>(i));
    switch (f.kind) {
      case ConfigFieldKind::kNumber:
        values[i].number = n.Next();
        break;
      case ConfigFieldKind::kText:
        // Leaves room for a terminating zero: a field of width 10 gets at most 9 bytes, one of
        // width 128 at most 60 because of the cap.
        values[i].text = GenerateText(n, std::min<uint32_t>(f.width - 1, kMaxGeneratedFixedBytes));
        break;
      case ConfigFieldKind::kVarText:
        values[i].text = GenerateText(n, kMaxGeneratedVarBytes);
        break;
      case ConfigFieldKind::kLengthWord:  // written by the encoder over the noise
      case ConfigFieldKind::kUnread:
        // Setting the lowest bit keeps each noise byte from being zero.
        for (uint32_t b = 0; b < f.width; ++b) values[i].text += static_cast<char>(n.Next() | 1u);
        break;
    }
  }
  return values;
}

// Lays the values out at their fields' offsets, with the variable text behind the fixed part.
// Values may be fewer than the fields; those left out stay zero.
std::vector<unsigned char> EncodeConfigRecord(const ConfigLayout& layout, const ConfigValues& values) {
  // The variable text is looked up first because the size of the record depends on it.
  std::string var;
  for (size_t i = 0; i < layout.fields.size(); ++i)
    if (layout.fields[i].kind == ConfigFieldKind::kVarText && i < values.size()) var = values[i].text;
  // The zero fill pads texts shorter than their field.
  std::vector<unsigned char> r(layout.fixedBytes + var.size(), 0);
  for (size_t i = 0; i < layout.fields.size() && i < values.size(); ++i) {
    const ConfigField& f = layout.fields[i];
    const std::string& t = values[i].text;
    switch (f.kind) {
      case ConfigFieldKind::kNumber:
        EncodeFixed32(r.data() + f.offset, values[i].number);
        break;
      case ConfigFieldKind::kText:
      case ConfigFieldKind::kLengthWord:
      case ConfigFieldKind::kUnread:
        // A text that fills the whole width leaves no terminating zero in the record.
        std::memcpy(r.data() + f.offset, t.data(), std::min<size_t>(t.size(), f.width));
        break;
      case ConfigFieldKind::kVarText:
        if (!var.empty()) std::memcpy(r.data() + layout.fixedBytes, var.data(), var.size());
        break;
    }
  }
  // Has to follow the loop, which copies the noise of the length word to the same place. The word
  // counts the variable text only, not the fixed part.
  if (layout.lengthOffset >= 0) EncodeFixed32(r.data() + layout.lengthOffset, static_cast<uint32_t>(var.size()));
  return r;
}

// Predicts the stored value from the generated one, so a sent record can be compared with the
// database. `field` must be a valid index into both the layout's fields and `values`; it is not
// checked.
std::string StoredConfigValue(const ConfigLayout& layout, size_t field, const ConfigValues& values) {
  const ConfigField& f = layout.fields[field];
  const ConfigValue& v = values[field];
  switch (f.kind) {
    case ConfigFieldKind::kNumber:
      return std::to_string(v.number);
    case ConfigFieldKind::kText: {
      // Cut to the width first, then at the first zero byte: in a field of width 10, twelve
      // letters come back as the first nine.
      std::string t = v.text.substr(0, f.width - 1);
      const size_t zero = t.find('\0');
      return zero == std::string::npos ? t : t.substr(0, zero);
    }
    case ConfigFieldKind::kVarText:
      return v.text;
    case ConfigFieldKind::kLengthWord:
    case ConfigFieldKind::kUnread:
      break;
  }
  return std::string();
}

// On failure the sizes of the records before the bad one stay in `sizes`, and
// PrepareConfigMessages counts on them. No bytes at all walk as zero records.
bool WalkConfigRecords(const ConfigLayout& layout, const unsigned char* bytes, size_t length,
                       std::vector<size_t>* sizes) {
  size_t at = 0;
  while (at < length) {
    // The length word lies in the fixed part, so that part must be present before it is read.
    if (length - at < layout.fixedBytes) return false;
    size_t size = layout.fixedBytes;
    if (layout.lengthOffset >= 0) size += DecodeFixed32(bytes + at + layout.lengthOffset);
    // Compares with what is left: 400 bytes of 150-byte records give two sizes, and the remaining
    // 100 bytes fail the check above; here it is a variable text that reaches too far.
    if (size > length - at) return false;
    sizes->push_back(size);
    at += size;
  }
  return true;
}

std::vector<unsigned char> BuildConfigMessage(uint32_t command, uint32_t first, const unsigned char* records,
                                              size_t recordBytes, const CSessionCipher& cipher) {
  // The length and the data end both hold the size of the whole message, header included.
  std::vector<unsigned char> m(kConfigHeaderBytes + recordBytes);
  EncodeFixed32(m.data() + kSessionCommandOffset, command);
  EncodeFixed32(m.data() + kSessionLengthOffset, static_cast<uint32_t>(m.size()));
  EncodeFixed32(m.data() + kConfigFirstOffset, first);
  EncodeFixed32(m.data() + kConfigDataEndOffset, static_cast<uint32_t>(m.size()));
  if (recordBytes > 0) {
    std::memcpy(m.data() + kConfigRecordsOffset, records, recordBytes);
    // Works on the copy in the message, so the caller's records stay plain, and so does the
    // header.
    cipher.EncryptBlocks(m.data() + kConfigRecordsOffset, recordBytes);
  }
  return m;
}

std::vector<std::vector<unsigned char>> BuildConfigMessages(uint32_t command,
                                                            const std::vector<std::vector<unsigned char>>& records,
                                                            uint32_t messages, const CSessionCipher& cipher) {
  std::vector<std::vector<unsigned char>> out;
  const size_t count = records.size();
  for (uint32_t m = 0; m < messages; ++m) {
    // Each range starts where the one before ended, so no record is lost or sent twice. Ten
    // records over three messages give 0-3, 3-6 and 6-10, the end excluded. One record over three
    // messages lands in the last, and the first, which carries the first-message mark, is empty.
    const size_t from = count * m / messages, to = count * (m + 1) / messages;
    std::vector<unsigned char> bytes;
    for (size_t i = from; i < to; ++i) bytes.insert(bytes.end(), records[i].begin(), records[i].end());
    const uint32_t first = m == 0 ? kConfigFirstMessage : 0u;
    out.push_back(BuildConfigMessage(command, first, bytes.data(), bytes.size(), cipher));
  }
  return out;
}

// Checks the options, gets the records from the file or the generator, and frames them. The
// outputs may already be filled when it returns false for an oversized message, so the caller must
// go by the result.
bool PrepareConfigMessages(const SendConfigOptions& options, const CSessionCipher& cipher,
                           std::vector<std::vector<unsigned char>>* messages, size_t* recordCount,
                           std::string* error) {
  const ConfigLayout* layout = FindConfigLayout(options.table);
  if (layout == nullptr) {
    *error = "unknown configuration table '" + options.table + "'";
    return false;
  }
  // With 0 messages the records would silently go nowhere.
  if (options.split == 0) {
    *error = "--split needs a number above 0";
    return false;
  }
  // A command given by the operator wins over the table's own, also for tables that have one.
  const uint32_t command = options.command != 0 ? options.command : layout->command;
  if (command == 0) {
    *error = std::string("the protocol has no message for ") + layout->table + "; name a command with --command";
    return false;
  }
  std::vector<std::vector<unsigned char>> records;
  if (options.useFile) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(options.fileBytes.data());
    std::vector<size_t> sizes;
    if (!WalkConfigRecords(*layout, bytes, options.fileBytes.size(), &sizes)) {
      // Without record boundaries the bytes cannot be divided between messages.
      if (options.split != 1) {
        *error = std::string("the file's records do not walk as ") + layout->table + " records; only --split 1 sends them";
        return false;
      }
      *recordCount = sizes.size() + 1;  // the records that walk and the rest
      messages->assign(1, BuildConfigMessage(command, 1, bytes, options.fileBytes.size(), cipher));
      return true;
    }
    size_t at = 0;
    // Cuts the file at the boundaries just found; the walk succeeded, so the sizes add up to the
    // length of the file.
    for (size_t size : sizes) {
      records.emplace_back(bytes + at, bytes + at + size);
      at += size;
    }
  } else {
    for (uint32_t i = 0; i < options.records; ++i)
      records.push_back(EncodeConfigRecord(*layout, GenerateConfigValues(*layout, i, options.seed)));
  }
  *recordCount = records.size();
  *messages = BuildConfigMessages(command, records, options.split, cipher);
  for (const auto& m : *messages)
    if (m.size() > kMaxSessionMessageBytes) {
      *error = "a message would be larger than 1 MiB; raise --split";
      return false;
    }
  return true;
}

}  // namespace qxgate
