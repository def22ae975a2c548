// Record layouts: lengths, the bounded decoder and the encoder.
#include "ingest/RecordLayouts.h"

#include <cstring>

#include "foundation/Coding.h"
#include "ingest/TableNames.h"

namespace qx {

namespace {

using namespace layout;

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

// Length of a variable-text record: fixed part + n, after the checks against the payload.
int VariableLength(const Cursor& c, size_t fixedBytes, size_t lengthAt, uint32_t* n) {
  if (!c.Need(fixedBytes)) return kRecordPastEnd;
  *n = c.U32(lengthAt);
  if (*n > kMaxRecordTextBytes) return kRecordTextTooLong;
  if (!c.Need(fixedBytes + *n)) return kRecordPastEnd;
  return static_cast<int>(fixedBytes + *n);
}

// The variable text of C, O, U, P: byte n - 1 counts as the zero the receiver writes there.
void ZeroEndedText(const Cursor& c, size_t at, uint32_t n, LogRecord& r) {
  r.text_length = n;
  if (n == 0) {
    r.text = {};
    r.text_zero_end = false;
    return;
  }
  r.text = c.Raw(at, n - 1);
  r.text_zero_end = true;
}

}  // namespace

size_t RecordFixedBytes(char type) {
  switch (type) {
    case 'A': return a::kBytes;
    case 'F': return f::kBytes;
    case 'T': return t::kBytes;
    case 'Q': return q::kBytes;
    case 'S': return s::kBytes;
    case 'I': return i::kBytes;
    case 'W': return w::kBytes;
    case 'C': return c::kFixedBytes;
    case 'O': return o::kFixedBytes;
    case 'U':
    case 'P': return u::kFixedBytes;
    case 'M': return m::kFixedBytes;
    case kOprLogType: return opr::kBytes;
    default: return 0;
  }
}

bool HasVariableText(char type) {
  return type == 'C' || type == 'O' || type == 'U' || type == 'P' || type == 'M';
}

size_t TimeOfDayOffset(char type) {
  switch (type) {
    case 'A': case 'C': case 'M': case 'O': case 'P': case 'T': case 'U': return kInnerTime;
    case 'F': return f::kRecordTime;
    case 'Q': return q::kRecordTime;
    case 'S': return s::kRecordTime;
    case 'I': return i::kRecordTime;
    case 'W': return w::kRecordTime;
    case kOprLogType: return opr::kRecordTime;
    default: return 0;
  }
}

int RecordLength(char type, const unsigned char* p, size_t remaining) {
  const size_t fixed = RecordFixedBytes(type);
  if (fixed == 0) return kRecordUnknownType;
  const Cursor cur(p, remaining);
  uint32_t n = 0;
  switch (type) {
    case 'C': return VariableLength(cur, c::kFixedBytes, c::kTextLength, &n);
    case 'O': return VariableLength(cur, o::kFixedBytes, o::kTextLength, &n);
    case 'U':
    case 'P': return VariableLength(cur, u::kFixedBytes, u::kTextLength, &n);
    case 'M': return VariableLength(cur, m::kFixedBytes, m::kTextLength, &n);
    default: return cur.Need(fixed) ? static_cast<int>(fixed) : kRecordPastEnd;
  }
}

int DecodeRecord(char type, const unsigned char* p, size_t remaining, LogRecord& r) {
  const int length = RecordLength(type, p, remaining);
  if (length < 0) return length;
  // From here on every field lies inside [p, p + length).
  const Cursor cur(p, static_cast<size_t>(length));
  r = LogRecord();
  r.type = type;
  r.length = static_cast<uint32_t>(length);
  r.record_id = cur.U32(kRecordId);
  r.dev_id = cur.U32(kDevId);
  r.account_id = cur.U32(kAccountId);
  const size_t timeAt = TimeOfDayOffset(type);
  switch (type) {
    case 'A':
      r.user_crc = cur.U32(a::kUserCrc);
      r.group_crc = cur.U32(a::kGroupCrc);
      r.host_ip = cur.U32(a::kHostIp);
      r.dst_ip = cur.U32(a::kDstIp);
      r.serv_crc = cur.U32(a::kServCrc);
      r.app_crc = cur.U32(a::kAppCrc);
      r.private_type = cur.U32(a::kPrivateType);
      r.net_action = cur.U32(a::kNetAction);
      r.record_time = cur.Time(a::kRecordTime, kTimeBytes);
      r.index1 = cur.U32(a::kIndex1);
      r.index2 = cur.U32(a::kIndex2);
      r.index3 = cur.U32(a::kIndex3);
      r.index4 = cur.U32(a::kIndex4);
      break;
    case 'F':
      r.user_crc = cur.U32(f::kUserCrc);
      r.group_crc = cur.U32(f::kGroupCrc);
      r.host_ip = cur.U32(f::kHostIp);
      r.dest_ip = cur.U32(f::kDestIp);
      r.serv_crc = cur.U32(f::kServCrc);
      r.app_crc = cur.U32(f::kAppCrc);
      r.line_no = cur.U32(f::kLineNo);
      r.up_stream_flux = cur.U64(f::kUpStreamFlux);
      r.down_stream_flux = cur.U64(f::kDownStreamFlux);
      r.record_time = cur.Time(f::kRecordTime, kTimeBytes);
      r.ntime = cur.U32(f::kNtime);
      break;
    case 'T':
      r.user_crc = cur.U32(t::kUserCrc);
      r.group_crc = cur.U32(t::kGroupCrc);
      r.host_ip = cur.U32(t::kHostIp);
      r.serv_crc = cur.U32(t::kServCrc);
      r.app_crc = cur.U32(t::kAppCrc);
      r.resint0 = cur.U32(t::kResint0);
      r.resint1 = cur.U32(t::kResint1);
      r.seconds = cur.U32(t::kSeconds);
      r.record_time = cur.Time(t::kRecordTime, kTimeBytes);
      break;
    case 'Q':
      r.channel_name_crc = cur.U32(q::kChannelNameCrc);
      r.online_user = cur.U32(q::kOnlineUser);
      r.total_user = cur.U32(q::kTotalUser);
      r.up_stream_flux = cur.U64(q::kUpStreamFlux);
      r.down_stream_flux = cur.U64(q::kDownStreamFlux);
      r.slice_time = cur.U32(q::kSliceTime);
      r.record_time = cur.Time(q::kRecordTime, kTimeBytes);
      break;
    case 'S':
      r.user_crc = cur.U32(s::kUserCrc);
      r.group_crc = cur.U32(s::kGroupCrc);
      r.host_ip = cur.U32(s::kHostIp);
      r.type_field = cur.U32(s::kType);
      r.action = cur.U32(s::kAction);
      r.name = cur.Text(s::kName, s::kNameBytes);
      r.content = cur.Text(s::kContent, s::kContentBytes);
      r.record_time = cur.Time(s::kRecordTime, kTimeBytes);
      break;
    case 'I':
      r.pri = cur.U32(i::kPri);
      r.fmagic = cur.U32(i::kFmagic);
      r.sid = cur.U32(i::kSid);
      r.ipsrc = cur.U32(i::kIpsrc);
      r.ipdst = cur.U32(i::kIpdst);
      r.flags = cur.U32(i::kFlags);
      r.sport = cur.U16(i::kSport);
      r.dport = cur.U16(i::kDport);
      r.proto = cur.U16(i::kProto);
      r.act = cur.U16(i::kAct);
      r.signame = cur.Text(i::kSigname, i::kTextBytes);
      r.sigclass = cur.Text(i::kSigclass, i::kTextBytes);
      r.ref = cur.Text(i::kRef, i::kTextBytes);
      r.record_time = cur.Time(i::kRecordTime, kTimeBytes);
      break;
    case 'W':
      r.rulename = cur.Text(w::kRulename, w::kRulenameBytes);
      r.direction = cur.U16(w::kDirection);
      r.protocol = cur.S8(w::kProtocol);
      r.action = cur.S8(w::kAction);
      r.srcip = cur.U32(w::kSrcip);
      r.dstip = cur.U32(w::kDstip);
      r.srcport = cur.U16(w::kSrcport);
      r.dstport = cur.U16(w::kDstport);
      r.record_time = cur.Time(w::kRecordTime, kTimeBytes);
      break;
    case 'C':
      r.protocol = cur.U32(c::kProtocol);
      r.serv_port = cur.U16(c::kServPort);
      ZeroEndedText(cur, c::kFixedBytes, cur.U32(c::kTextLength), r);
      break;
    case 'O':
      r.protocol = cur.U16(o::kProtocol);
      r.src_port = cur.U16(o::kSrcPort);
      r.serv_port = cur.U16(o::kServPort);
      r.path = cur.Text(o::kPath, o::kPathBytes);
      ZeroEndedText(cur, o::kFixedBytes, cur.U32(o::kTextLength), r);
      break;
    case 'U':
    case 'P':
      r.serv_port = cur.U16(u::kServPort);
      r.path = cur.Text(u::kPath, u::kPathBytes);
      ZeroEndedText(cur, u::kFixedBytes, cur.U32(u::kTextLength), r);
      break;
    case 'M':
      r.mail_title = cur.Text(m::kMailTitle, m::kMailTitleBytes);
      r.mail_atch_info = cur.U32(m::kMailAtchInfo);
      r.mail_path = cur.Text(m::kMailPath, m::kMailPathBytes);
      r.mail_size = cur.U32(m::kMailSize);
      r.text_length = cur.U32(m::kTextLength);
      r.text = cur.Raw(m::kFixedBytes, r.text_length);
      break;
    case kOprLogType:
      r.user_name = cur.Text(opr::kUserName, opr::kTextBytes);
      r.user_addr = cur.Text(opr::kUserAddr, opr::kTextBytes);
      r.obj_type = cur.Text(opr::kObjType, opr::kTextBytes);
      r.obj_id = cur.Text(opr::kObjId, opr::kTextBytes);
      r.opr_type = cur.Text(opr::kOprType, opr::kTextBytes);
      r.depict = cur.Text(opr::kDepict, opr::kDepictBytes);
      r.record_time = cur.Time(opr::kRecordTime, opr::kRecordTimeBytes);
      break;
    default:
      return kRecordUnknownType;
  }
  // The time slice reads the time of day where the type carries it.
  r.time_of_day = (timeAt == kInnerTime && HasVariableText(type)) ? cur.Time(kInnerTime, kTimeBytes) : r.record_time;
  return length;
}

// ---------------------------------------------------------------------------------------------
// Encoder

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

}  // namespace

int EncodeRecord(const LogRecord& r, std::string& out) {
  const size_t fixed = RecordFixedBytes(r.type);
  if (fixed == 0) return kRecordUnknownType;
  size_t n = 0;
  if (HasVariableText(r.type)) {
    n = r.text.size() + ((r.type != 'M' && r.text_zero_end) ? 1 : 0);
  }
  const size_t start = out.size();
  out.resize(start + fixed + n, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(&out[start]);
  Writer wr(p);
  wr.U32(kRecordId, r.record_id);
  wr.U32(kDevId, r.dev_id);
  wr.U32(kAccountId, r.account_id);
  if (HasVariableText(r.type)) wr.Time(kInnerTime, kTimeBytes, r.time_of_day);
  switch (r.type) {
    case 'A':
      wr.U32(a::kUserCrc, r.user_crc);
      wr.U32(a::kGroupCrc, r.group_crc);
      wr.U32(a::kHostIp, r.host_ip);
      wr.U32(a::kDstIp, r.dst_ip);
      wr.U32(a::kServCrc, r.serv_crc);
      wr.U32(a::kAppCrc, r.app_crc);
      wr.U32(a::kPrivateType, r.private_type);
      wr.U32(a::kNetAction, r.net_action);
      wr.Time(a::kRecordTime, kTimeBytes, r.record_time);
      wr.U32(a::kIndex1, r.index1);
      wr.U32(a::kIndex2, r.index2);
      wr.U32(a::kIndex3, r.index3);
      wr.U32(a::kIndex4, r.index4);
      break;
    case 'F':
      wr.U32(f::kUserCrc, r.user_crc);
      wr.U32(f::kGroupCrc, r.group_crc);
      wr.U32(f::kHostIp, r.host_ip);
      wr.U32(f::kDestIp, r.dest_ip);
      wr.U32(f::kServCrc, r.serv_crc);
      wr.U32(f::kAppCrc, r.app_crc);
      wr.U32(f::kLineNo, r.line_no);
      wr.U64(f::kUpStreamFlux, r.up_stream_flux);
      wr.U64(f::kDownStreamFlux, r.down_stream_flux);
      wr.Time(f::kRecordTime, kTimeBytes, r.record_time);
      wr.U32(f::kNtime, r.ntime);
      break;
    case 'T':
      wr.U32(t::kUserCrc, r.user_crc);
      wr.U32(t::kGroupCrc, r.group_crc);
      wr.U32(t::kHostIp, r.host_ip);
      wr.U32(t::kServCrc, r.serv_crc);
      wr.U32(t::kAppCrc, r.app_crc);
      wr.U32(t::kResint0, r.resint0);
      wr.U32(t::kResint1, r.resint1);
      wr.U32(t::kSeconds, r.seconds);
      wr.Time(t::kRecordTime, kTimeBytes, r.record_time);
      break;
    case 'Q':
      wr.U32(q::kChannelNameCrc, r.channel_name_crc);
      wr.U32(q::kOnlineUser, r.online_user);
      wr.U32(q::kTotalUser, r.total_user);
      wr.U64(q::kUpStreamFlux, r.up_stream_flux);
      wr.U64(q::kDownStreamFlux, r.down_stream_flux);
      wr.U32(q::kSliceTime, r.slice_time);
      wr.Time(q::kRecordTime, kTimeBytes, r.record_time);
      break;
    case 'S':
      wr.U32(s::kUserCrc, r.user_crc);
      wr.U32(s::kGroupCrc, r.group_crc);
      wr.U32(s::kHostIp, r.host_ip);
      wr.U32(s::kType, r.type_field);
      wr.U32(s::kAction, r.action);
      wr.Text(s::kName, s::kNameBytes, r.name);
      wr.Text(s::kContent, s::kContentBytes, r.content);
      wr.Time(s::kRecordTime, kTimeBytes, r.record_time);
      break;
    case 'I':
      wr.U32(i::kPri, r.pri);
      wr.U32(i::kFmagic, r.fmagic);
      wr.U32(i::kSid, r.sid);
      wr.U32(i::kIpsrc, r.ipsrc);
      wr.U32(i::kIpdst, r.ipdst);
      wr.U32(i::kFlags, r.flags);
      wr.U16(i::kSport, r.sport);
      wr.U16(i::kDport, r.dport);
      wr.U16(i::kProto, r.proto);
      wr.U16(i::kAct, r.act);
      wr.Text(i::kSigname, i::kTextBytes, r.signame);
      wr.Text(i::kSigclass, i::kTextBytes, r.sigclass);
      wr.Text(i::kRef, i::kTextBytes, r.ref);
      wr.Time(i::kRecordTime, kTimeBytes, r.record_time);
      break;
    case 'W':
      wr.Text(w::kRulename, w::kRulenameBytes, r.rulename);
      wr.U16(w::kDirection, r.direction);
      wr.U8(w::kProtocol, r.protocol);
      wr.U8(w::kAction, r.action);
      wr.U32(w::kSrcip, r.srcip);
      wr.U32(w::kDstip, r.dstip);
      wr.U16(w::kSrcport, r.srcport);
      wr.U16(w::kDstport, r.dstport);
      wr.Time(w::kRecordTime, kTimeBytes, r.record_time);
      break;
    case 'C':
      wr.U32(c::kProtocol, r.protocol);
      wr.U16(c::kServPort, r.serv_port);
      wr.U32(c::kTextLength, static_cast<uint32_t>(n));
      wr.Raw(c::kFixedBytes, r.text);
      break;
    case 'O':
      wr.U16(o::kProtocol, r.protocol);
      wr.U16(o::kSrcPort, r.src_port);
      wr.U16(o::kServPort, r.serv_port);
      wr.Text(o::kPath, o::kPathBytes, r.path);
      wr.U32(o::kTextLength, static_cast<uint32_t>(n));
      wr.Raw(o::kFixedBytes, r.text);
      break;
    case 'U':
    case 'P':
      wr.U16(u::kServPort, r.serv_port);
      wr.Text(u::kPath, u::kPathBytes, r.path);
      wr.U32(u::kTextLength, static_cast<uint32_t>(n));
      wr.Raw(u::kFixedBytes, r.text);
      break;
    case 'M':
      wr.Text(m::kMailTitle, m::kMailTitleBytes, r.mail_title);
      wr.U32(m::kMailAtchInfo, r.mail_atch_info);
      wr.Text(m::kMailPath, m::kMailPathBytes, r.mail_path);
      wr.U32(m::kMailSize, r.mail_size);
      wr.U32(m::kTextLength, static_cast<uint32_t>(n));
      wr.Raw(m::kFixedBytes, r.text);
      break;
    case kOprLogType:
      wr.Text(opr::kUserName, opr::kTextBytes, r.user_name);
      wr.Text(opr::kUserAddr, opr::kTextBytes, r.user_addr);
      wr.Text(opr::kObjType, opr::kTextBytes, r.obj_type);
      wr.Text(opr::kObjId, opr::kTextBytes, r.obj_id);
      wr.Text(opr::kOprType, opr::kTextBytes, r.opr_type);
      wr.Text(opr::kDepict, opr::kDepictBytes, r.depict);
      wr.Time(opr::kRecordTime, opr::kRecordTimeBytes, r.record_time);
      break;
    default:
      break;
  }
  return static_cast<int>(fixed + n);
}

}  // namespace qx
