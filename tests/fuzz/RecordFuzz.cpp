// The record decoder over any payload: every record of a batch payload decodes inside its
// bytes, the length agrees with RecordLength, and encoding what was decoded gives a record
// of the same length that decodes and encodes to itself.
#include <string>
#include <string_view>

#include "ingest/RecordLayouts.h"
#include "ingest/TableNames.h"
#include "tests/fuzz/FuzzTargets.h"

namespace qxfuzz {
namespace {

// The record types by the first input byte: the twelve day-table letters and "oprlog".
char TypeOf(uint8_t selector) {
  constexpr size_t kLetters = sizeof(qx::kDayTableLetters) - 1;
  const size_t k = selector % (kLetters + 2);
  if (k < kLetters) return qx::kDayTableLetters[k];
  return k == kLetters ? qx::kOprLogType : static_cast<char>(selector);  // also letters of no type
}

}  // namespace

void FuzzRecord(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const char type = TypeOf(data[0]);
  const unsigned char* p = data + 1;
  size_t remaining = size - 1;
  for (int k = 0; k < 64; ++k) {
    qx::LogRecord r;
    const int length = qx::DecodeRecord(type, p, remaining, r);
    FuzzCheck(length == qx::RecordLength(type, p, remaining), "decoder and length agree");
    if (length <= 0) {
      FuzzCheck(length == qx::kRecordUnknownType || length == qx::kRecordPastEnd ||
                    length == qx::kRecordTextTooLong,
                "a failure of the contract");
      FuzzCheck((length == qx::kRecordUnknownType) == (qx::RecordFixedBytes(type) == 0),
                "unknown exactly for the letters of no type");
      return;
    }
    FuzzCheck(static_cast<size_t>(length) <= remaining, "a record lies inside the payload");
    FuzzCheck(r.length == static_cast<uint32_t>(length) && r.type == type, "length and type recorded");
    auto inside = [&](std::string_view v) {
      return v.empty() || (reinterpret_cast<const unsigned char*>(v.data()) >= p &&
                           reinterpret_cast<const unsigned char*>(v.data()) + v.size() <= p + length);
    };
    for (std::string_view v : {r.record_time, r.time_of_day, r.name, r.content, r.signame, r.sigclass, r.ref,
                               r.rulename, r.path, r.mail_title, r.mail_path, r.user_name, r.user_addr,
                               r.obj_type, r.obj_id, r.opr_type, r.depict, r.text})
      FuzzCheck(inside(v), "texts are views into the record");

    std::string once;
    FuzzCheck(qx::EncodeRecord(r, once) == length && once.size() == static_cast<size_t>(length),
              "the encoded record has the received length");
    qx::LogRecord back;
    const auto* q = reinterpret_cast<const unsigned char*>(once.data());
    FuzzCheck(qx::DecodeRecord(type, q, once.size(), back) == length, "the encoded record decodes");
    std::string twice;
    qx::EncodeRecord(back, twice);
    FuzzCheck(twice == once, "decode and encode are stable");

    p += length;
    remaining -= static_cast<size_t>(length);
    if (remaining == 0) return;
  }
}

}  // namespace qxfuzz
