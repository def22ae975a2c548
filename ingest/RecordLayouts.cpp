// Record layouts: the bounded decoder and the encoder, each one walk over a type's fields.
#include "ingest/RecordLayouts.h"

#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "foundation/Coding.h"

namespace qx {

namespace {

// Reads the fields of one record. Every accessor is bounded by `size`: the decoder checks the
// record's whole extent against the payload first (Need), so a field read never leaves it, and
// an accessor asked for a field beyond `size` yields 0 or the empty text all the same.
class Cursor {
 public:
  Cursor(const unsigned char* p, size_t size) : p_(p), size_(size) {}

  bool Need(size_t bytes) const { return bytes <= size_; }
  uint32_t U32(size_t at) const { return at + 4 <= size_ ? DecodeFixed32(p_ + at) : 0; }
  uint64_t U64(size_t at) const { return at + 8 <= size_ ? DecodeFixed64(p_ + at) : 0; }
  uint32_t U16(size_t at) const { return at + 2 <= size_ ? DecodeFixed16(p_ + at) : 0; }
  // A signed byte widened with its sign, as a 32-bit pattern (200 -> 4294967240).
  uint32_t S8(size_t at) const {
    return at < size_ ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p_[at]))) : 0;
  }
  // A fixed-width text: up to its first zero byte, at most width - 1 bytes.
  std::string_view Text(size_t at, size_t width) const { return Bounded(at, width - 1); }
  // A time: up to its first zero byte, at most its whole field.
  std::string_view Time(size_t at, size_t width) const { return Bounded(at, width); }
  std::string_view Raw(size_t at, size_t bytes) const {
    if (at > size_ || bytes > size_ - at) return {};
    return std::string_view(reinterpret_cast<const char*>(p_ + at), bytes);
  }

 private:
  std::string_view Bounded(size_t at, size_t limit) const {
    if (at >= size_) return {};
    if (limit > size_ - at) limit = size_ - at;
    const void* zero = std::memchr(p_ + at, 0, limit);
    const size_t n = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - (p_ + at)) : limit;
    return std::string_view(reinterpret_cast<const char*>(p_ + at), n);
  }

  const unsigned char* p_;
  size_t size_;
};

// The record's length after the checks against the payload: the fixed part, then for a type
// with a variable text its n (at most kMaxVariableTextBytes) and the n bytes.
int LengthOf(const RecordLayout& layout, const Cursor& c) {
  if (!c.Need(layout.bytes)) return kRecordPastEnd;
  if (layout.textLengthAt == 0) return static_cast<int>(layout.bytes);
  const uint32_t n = c.U32(layout.textLengthAt);
  if (n > kMaxVariableTextBytes) return kRecordTextTooLong;
  if (!c.Need(layout.bytes + n)) return kRecordPastEnd;
  return static_cast<int>(layout.bytes + n);
}

// The walks over a type's fields are expanded at compile time, one instantiation per type:
// each field becomes a read or write at a constant offset into a known member, the code one
// would write by hand, without a loop or a switch on the kind.

// Reads field K of L into its member. The variable text comes after its length field (Tiles),
// so text_length holds n by then.
template <const RecordLayout& L, size_t K>
inline void ReadField(const Cursor& c, LogRecord& r) {
  constexpr const RecordField& f = L.fields[K];
  if constexpr (f.kind == FieldKind::kU32 || f.kind == FieldKind::kTextLength) {
    r.*f.number = c.U32(f.offset);
  } else if constexpr (f.kind == FieldKind::kU16) {
    r.*f.number = c.U16(f.offset);
  } else if constexpr (f.kind == FieldKind::kS8) {
    r.*f.number = c.S8(f.offset);
  } else if constexpr (f.kind == FieldKind::kU64) {
    r.*f.wide = c.U64(f.offset);
  } else if constexpr (f.kind == FieldKind::kText) {
    r.*f.text = c.Text(f.offset, f.width);
  } else if constexpr (f.kind == FieldKind::kTime) {
    r.*f.text = c.Time(f.offset, f.width);
  } else if constexpr (f.kind == FieldKind::kVariableText) {
    r.*f.text = c.Raw(f.offset, r.text_length);
  } else if constexpr (f.kind == FieldKind::kZeroEndedText) {
    // Byte n - 1 counts as the zero the receiver writes there.
    if (r.text_length != 0) {
      r.*f.text = c.Raw(f.offset, r.text_length - 1);
      r.text_zero_end = true;
    }
  } else {
    static_assert(f.kind == FieldKind::kUnread);
  }
}

template <const RecordLayout& L, size_t... K>
inline void ReadFields(const Cursor& c, LogRecord& r, std::index_sequence<K...>) {
  (ReadField<L, K>(c, r), ...);
}

template <const RecordLayout& L>
int DecodeAs(const unsigned char* p, size_t remaining, LogRecord& r) {
  const int length = LengthOf(L, Cursor(p, remaining));
  if (length < 0) return length;
  // From here on every field lies inside [p, p + length).
  const Cursor cur(p, static_cast<size_t>(length));
  r = LogRecord();
  r.type = L.type;
  r.length = static_cast<uint32_t>(length);
  ReadFields<L>(cur, r, std::make_index_sequence<L.fields.size()>());
  // The time slice reads the time of day where the type carries it.
  if constexpr (!L.ownTimeOfDay) r.time_of_day = r.record_time;
  return length;
}

// One decoder per type, by type letter.
using Decoder = int (*)(const unsigned char*, size_t, LogRecord&);
template <size_t... K>
constexpr std::array<Decoder, 128> MakeDecoders(std::index_sequence<K...>) {
  std::array<Decoder, 128> byType{};
  ((byType[static_cast<unsigned char>(layout::kAll[K]->type)] = &DecodeAs<*layout::kAll[K]>), ...);
  return byType;
}
constexpr auto kDecoders = MakeDecoders(std::make_index_sequence<std::size(layout::kAll)>());

}  // namespace

int RecordLength(char type, const unsigned char* p, size_t remaining) {
  const RecordLayout* layout = LayoutOf(type);
  if (layout == nullptr) return kRecordUnknownType;
  return LengthOf(*layout, Cursor(p, remaining));
}

int DecodeRecord(char type, const unsigned char* p, size_t remaining, LogRecord& r) {
  const auto t = static_cast<unsigned char>(type);
  if (t >= kDecoders.size() || kDecoders[t] == nullptr) return kRecordUnknownType;
  return kDecoders[t](p, remaining, r);
}

namespace {

class Writer {
 public:
  explicit Writer(unsigned char* p) : p_(p) {}
  void U32(size_t at, uint32_t v) { EncodeFixed32(p_ + at, v); }
  void U64(size_t at, uint64_t v) { EncodeFixed64(p_ + at, v); }
  void U16(size_t at, uint32_t v) { EncodeFixed16(p_ + at, static_cast<uint16_t>(v)); }
  void U8(size_t at, uint32_t v) { p_[at] = static_cast<unsigned char>(v); }
  // Zero-padded, at most width - 1 bytes (the last byte of the field stays 0).
  void Text(size_t at, size_t width, std::string_view s) { Put(at, width - 1, s); }
  // May fill the whole field.
  void Time(size_t at, size_t width, std::string_view s) { Put(at, width, s); }
  void Raw(size_t at, std::string_view s) {
    if (!s.empty()) std::memcpy(p_ + at, s.data(), s.size());
  }

 private:
  void Put(size_t at, size_t limit, std::string_view s) {
    if (s.empty()) return;
    std::memcpy(p_ + at, s.data(), s.size() < limit ? s.size() : limit);
  }
  unsigned char* p_;
};

// Writes field K of L from its member; n is the variable text's length as written.
template <const RecordLayout& L, size_t K>
inline void WriteField(Writer& w, const LogRecord& r, uint32_t n) {
  constexpr const RecordField& f = L.fields[K];
  if constexpr (f.kind == FieldKind::kU32) {
    w.U32(f.offset, r.*f.number);
  } else if constexpr (f.kind == FieldKind::kTextLength) {
    w.U32(f.offset, n);
  } else if constexpr (f.kind == FieldKind::kU16) {
    w.U16(f.offset, r.*f.number);
  } else if constexpr (f.kind == FieldKind::kS8) {
    w.U8(f.offset, r.*f.number);
  } else if constexpr (f.kind == FieldKind::kU64) {
    w.U64(f.offset, r.*f.wide);
  } else if constexpr (f.kind == FieldKind::kText) {
    w.Text(f.offset, f.width, r.*f.text);
  } else if constexpr (f.kind == FieldKind::kTime) {
    w.Time(f.offset, f.width, r.*f.text);
  } else if constexpr (IsVariableText(f.kind)) {
    w.Raw(f.offset, r.*f.text);  // a zero end stays the 0 the record was filled with
  } else {
    static_assert(f.kind == FieldKind::kUnread);
  }
}

template <const RecordLayout& L, size_t... K>
inline void WriteFields(Writer& w, const LogRecord& r, uint32_t n, std::index_sequence<K...>) {
  (WriteField<L, K>(w, r, n), ...);
}

template <const RecordLayout& L>
int EncodeAs(const LogRecord& r, std::string& out) {
  size_t n = 0;
  if constexpr (L.textLengthAt != 0) {
    constexpr bool kZeroEnded = L.fields.back().kind == FieldKind::kZeroEndedText;
    n = r.text.size() + ((kZeroEnded && r.text_zero_end) ? 1 : 0);
  }
  const size_t start = out.size();
  out.resize(start + L.bytes + n, '\0');
  Writer w(reinterpret_cast<unsigned char*>(&out[start]));
  WriteFields<L>(w, r, static_cast<uint32_t>(n), std::make_index_sequence<L.fields.size()>());
  return static_cast<int>(L.bytes + n);
}

// One encoder per type, by type letter.
using Encoder = int (*)(const LogRecord&, std::string&);
template <size_t... K>
constexpr std::array<Encoder, 128> MakeEncoders(std::index_sequence<K...>) {
  std::array<Encoder, 128> byType{};
  ((byType[static_cast<unsigned char>(layout::kAll[K]->type)] = &EncodeAs<*layout::kAll[K]>), ...);
  return byType;
}
constexpr auto kEncoders = MakeEncoders(std::make_index_sequence<std::size(layout::kAll)>());

}  // namespace

int EncodeRecord(const LogRecord& r, std::string& out) {
  const auto t = static_cast<unsigned char>(r.type);
  if (t >= kEncoders.size() || kEncoders[t] == nullptr) return kRecordUnknownType;
  return kEncoders[t](r, out);
}

}  // namespace qx
