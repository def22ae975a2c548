// The record walk of a configuration-table message over any bytes, for each of the thirteen
// tables: the server's check (CheckConfigRecords) must refuse exactly the walks that the
// gateway's layout cannot walk inside data end and length (or whose variable text is too long
// for its buffer); the records of an accepted walk tile [16, data end), every value lies in
// its record and every text in its field and its escape buffer, the values are those the
// gateway's layout says the server stores, and re-encoding them with the gateway's writer
// gives a record that decodes to the same values and encodes to itself.
// Input: selector (1) | message. Selector bits 0-3 pick the table in the gateway's order (13,
// 14 and 15: commands of no table); bit 4 keeps the message's own length field (otherwise it
// is the message size), bit 5 its own data end (otherwise the length). The command word is
// always the table's. The message lies in a block of exactly `length` bytes.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Coding.h"
#include "ingest/SessionContext.h"
#include "syncserver/ConfigSync.h"
#include "foundation/Wire.h"
#include "tests/fuzz/FuzzTargets.h"
#include "tools/qxgate/ConfigRecords.h"

namespace qxfuzz {
namespace {

constexpr size_t kCheckedRecords = 256;  // records checked in full; the walk goes on to data end
constexpr uint32_t kNoTableCommands[] = {qx::kCmdConfigNoHandler, qx::kCmdConfigAbsent, qx::kCmdRegistryLookup};

bool SameValues(const qx::ConfigRecordValues& a, const qx::ConfigRecordValues& b) {
  if (a.recordBytes != b.recordBytes || a.count != b.count) return false;
  for (uint32_t i = 0; i < a.count; ++i) {
    const qx::ConfigValue& x = a.values[i];
    const qx::ConfigValue& y = b.values[i];
    if (x.kind != y.kind || x.width != y.width || x.number != y.number || x.bytes != y.bytes) return false;
    if (x.kind != qx::ConfigValue::kNumber && std::memcmp(x.at, y.at, x.bytes) != 0) return false;
  }
  return true;
}

std::string Text(const qx::ConfigValue& v) { return std::string(reinterpret_cast<const char*>(v.at), v.bytes); }

// The gateway's field that a server value was read from: same kind and place, or -1.
int GatewayField(const qxgate::ConfigLayout& layout, const qx::ConfigValue& v, uint32_t offset) {
  for (size_t i = 0; i < layout.fields.size(); ++i) {
    const qxgate::ConfigField& f = layout.fields[i];
    const bool kind = (f.kind == qxgate::ConfigFieldKind::kNumber && v.kind == qx::ConfigValue::kNumber) ||
                      (f.kind == qxgate::ConfigFieldKind::kText && v.kind == qx::ConfigValue::kText) ||
                      (f.kind == qxgate::ConfigFieldKind::kVarText && v.kind == qx::ConfigValue::kVarText);
    if (kind && f.offset == offset && (f.kind != qxgate::ConfigFieldKind::kText || f.width == v.width))
      return static_cast<int>(i);
  }
  return -1;
}

// The gateway's values of the record at `r`, read by its own layout.
qxgate::ConfigValues GatewayValues(const qxgate::ConfigLayout& layout, const unsigned char* r) {
  qxgate::ConfigValues values(layout.fields.size());
  for (size_t i = 0; i < layout.fields.size(); ++i) {
    const qxgate::ConfigField& f = layout.fields[i];
    const char* p = reinterpret_cast<const char*>(r + f.offset);
    if (f.kind == qxgate::ConfigFieldKind::kNumber)
      values[i].number = qx::DecodeFixed32(r + f.offset);
    else if (f.kind == qxgate::ConfigFieldKind::kVarText)
      values[i].text.assign(p, qx::DecodeFixed32(r + layout.lengthOffset));
    else
      values[i].text.assign(p, f.width);
  }
  return values;
}

// `values` with each value the server read from the record at `r` put into its field.
qxgate::ConfigValues WithServerValues(const qxgate::ConfigLayout& layout, const unsigned char* r,
                                      const qx::ConfigRecordValues& v, qxgate::ConfigValues values) {
  for (uint32_t i = 0; i < v.count; ++i) {
    const qx::ConfigValue& value = v.values[i];
    const int field = GatewayField(layout, value, static_cast<uint32_t>(value.at - r));
    FuzzCheck(field >= 0, "each value is a field of the gateway's layout");
    if (value.kind == qx::ConfigValue::kNumber)
      values[static_cast<size_t>(field)].number = value.number;
    else
      values[static_cast<size_t>(field)].text = Text(value);
  }
  return values;
}

void CheckRecord(const qxgate::ConfigLayout& layout, const unsigned char* r, const qx::ConfigRecordValues& v) {
  uint32_t texts = 0, varTexts = 0;
  std::vector<bool> matched(layout.fields.size(), false);
  const qxgate::ConfigValues gateway = GatewayValues(layout, r);
  for (uint32_t i = 0; i < v.count; ++i) {
    const qx::ConfigValue& value = v.values[i];
    FuzzCheck(value.at >= r && value.width <= v.recordBytes &&
                  static_cast<size_t>(value.at - r) <= v.recordBytes - value.width,
              "a value lies inside its record");
    if (value.kind == qx::ConfigValue::kNumber) {
      FuzzCheck(value.width == 4 && value.number == qx::DecodeFixed32(value.at), "a number is the word it lies in");
    } else if (value.kind == qx::ConfigValue::kText) {
      ++texts;
      FuzzCheck(value.width > 0 && value.bytes < value.width, "a fixed text keeps its field's last byte free");
      FuzzCheck(std::memchr(value.at, 0, value.bytes) == nullptr, "a fixed text ends at its first zero byte");
      FuzzCheck(2 * value.bytes + 1 <= qx::kEscapeBufferBytes, "a fixed text fits its escape buffer");
    } else {
      ++varTexts;
      FuzzCheck(value.bytes == value.width && value.bytes <= qx::kMaxVariableTextBytes &&
                    2 * value.bytes + 1 <= qx::kLargeEscapeBufferBytes,
                "the variable text fits the large escape buffer");
      FuzzCheck(value.at + value.bytes == r + v.recordBytes, "the variable text ends the record");
    }
    const int field = GatewayField(layout, value, static_cast<uint32_t>(value.at - r));
    FuzzCheck(field >= 0 && !matched[static_cast<size_t>(field)], "each value is one field of the gateway's layout");
    matched[static_cast<size_t>(field)] = true;
    const std::string stored = value.kind == qx::ConfigValue::kNumber ? std::to_string(value.number) : Text(value);
    FuzzCheck(stored == qxgate::StoredConfigValue(layout, static_cast<size_t>(field), gateway),
              "the server stores what the gateway's layout says");
  }
  FuzzCheck(texts <= qx::kEscapeBufferCount && varTexts <= 1, "texts of one record fit the worker's buffers");
  for (size_t i = 0; i < layout.fields.size(); ++i)
    FuzzCheck(matched[i] == (layout.fields[i].kind != qxgate::ConfigFieldKind::kUnread &&
                             layout.fields[i].kind != qxgate::ConfigFieldKind::kLengthWord),
              "every field the gateway's layout stores is read");

  // Stable: what was read, written again by the gateway (the bytes the server does not read
  // kept), reads back the same and writes itself.
  const qxgate::ConfigValues again = WithServerValues(layout, r, v, gateway);
  const std::vector<unsigned char> once = qxgate::EncodeConfigRecord(layout, again);
  FuzzCheck(once.size() == v.recordBytes, "the re-encoded record has the same size");
  std::vector<unsigned char> message(qx::kConfigHeaderBytes + once.size());
  std::memcpy(message.data() + qx::kConfigHeaderBytes, once.data(), once.size());
  const auto size = static_cast<uint32_t>(message.size());
  FuzzCheck(qx::CheckConfigRecords(layout.command, message.data(), size, size).empty(),
            "a re-encoded record walks");
  qx::ConfigRecordValues back;
  FuzzCheck(qx::DecodeConfigRecord(layout.command, message.data() + qx::kConfigHeaderBytes, &back),
            "a re-encoded record decodes");
  FuzzCheck(SameValues(v, back), "decoding is stable");
  const qxgate::ConfigValues twice = WithServerValues(layout, message.data() + qx::kConfigHeaderBytes, back, again);
  FuzzCheck(qxgate::EncodeConfigRecord(layout, twice) == once, "decode and encode are stable");
}

}  // namespace

void FuzzConfigRecords(const uint8_t* data, size_t size) {
  if (size < 1 + qx::kConfigHeaderBytes) return;
  const std::vector<qxgate::ConfigLayout>& layouts = qxgate::ConfigLayouts();
  const uint8_t selector = data[0];
  const size_t pick = selector & 0x0F;
  const qxgate::ConfigLayout* layout = pick < layouts.size() ? &layouts[pick] : nullptr;
  const uint32_t command = layout ? layout->command : kNoTableCommands[(pick - layouts.size()) % 3];

  const uint8_t* in = data + 1;
  const size_t inSize = size - 1;
  if (inSize > qx::kMaxSessionMessageBytes) return;
  uint32_t length = static_cast<uint32_t>(inSize);
  // The dispatcher hands over only whole messages of at least the header.
  if (selector & 0x10) {
    length = qx::DecodeFixed32(in + qx::kSessionLengthOffset);
    if (length < qx::kConfigHeaderBytes || length > inSize) return;
  }
  std::unique_ptr<unsigned char[]> block(new unsigned char[length]);
  unsigned char* m = block.get();
  std::memcpy(m, in, length);
  qx::EncodeFixed32(m + qx::kSessionCommandOffset, command);
  qx::EncodeFixed32(m + qx::kSessionLengthOffset, length);
  if (!(selector & 0x20)) qx::EncodeFixed32(m + qx::kConfigDataEndOffset, length);
  const uint32_t dataEnd = qx::DecodeFixed32(m + qx::kConfigDataEndOffset);

  const std::string why = qx::CheckConfigRecords(command, m, length, dataEnd);
  if (layout == nullptr) {
    qx::ConfigRecordValues v;
    FuzzCheck(!why.empty() && !qx::DecodeConfigRecord(command, m, &v), "a command of no table is refused");
    return;
  }

  // The gateway's own walk of the same bytes, as the oracle of the verdict.
  std::vector<size_t> sizes;
  bool sound = dataEnd <= length;
  if (sound && dataEnd > qx::kConfigRecordsOffset)
    sound = qxgate::WalkConfigRecords(*layout, m + qx::kConfigRecordsOffset, dataEnd - qx::kConfigRecordsOffset,
                                      &sizes);
  for (size_t n : sizes) sound = sound && n - layout->fixedBytes <= qx::kMaxVariableTextBytes;
  FuzzCheck(why.empty() == sound, "the server refuses exactly the walks the gateway's layout cannot make");
  if (!why.empty()) return;

  uint32_t at = qx::kConfigRecordsOffset;
  size_t k = 0;
  while (at < dataEnd) {
    qx::ConfigRecordValues v;
    FuzzCheck(qx::DecodeConfigRecord(command, m + at, &v), "a table's record decodes");
    FuzzCheck(k < sizes.size() && v.recordBytes == sizes[k], "records as long as the gateway's walk says");
    FuzzCheck(v.recordBytes >= layout->fixedBytes && v.recordBytes <= dataEnd - at, "a record lies inside data end");
    if (k < kCheckedRecords) CheckRecord(*layout, m + at, v);
    at += v.recordBytes;
    ++k;
  }
  FuzzCheck(k == sizes.size() && (dataEnd <= qx::kConfigRecordsOffset || at == dataEnd),
            "the records tile the payload up to data end");
}

}  // namespace qxfuzz
