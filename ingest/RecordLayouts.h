// Binary layouts of the log records a gateway sends in log batches, their bounded decoder
// and an encoder.
//
// All integers are little-endian, unsigned 32-bit unless noted. Records of one batch follow
// each other without gaps. Every record begins with
//   record_id (4) | dev_id (4) | account_id (4)
// Fixed-width texts are zero-terminated inside their field; a text that fills its field is
// read as width - 1 bytes (the receiver's "last byte is 0" rule), times of day are read up to
// their first zero byte or the end of their field. Variable texts are n (4) | n bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// Results of the decoder and of the row builders besides a record length (> 0).
constexpr int kRecordUnknownType = -1;   // the table's letter names no record type
constexpr int kRecordPastEnd = -2;       // the record would reach past the end of the payload
constexpr int kRecordTextTooLong = -3;   // a variable text of more than kMaxVariableTextBytes

// Longest variable text a record may carry (its escaped copy must fit 131,072 bytes).
constexpr uint32_t kMaxRecordTextBytes = 65535;

namespace layout {

// Common head.
constexpr size_t kRecordId = 0, kDevId = 4, kAccountId = 8, kHeadBytes = 12;
// Width of every time of day (record_time of all types but "oprlog", and the time at
// offset 44 of C, M, O, P and U).
constexpr size_t kTimeBytes = 12;

// A (72): user_crc group_crc host_ip dst_ip serv_crc app_crc private_type net_action
//         record_time(12) index1 index2 index3 index4
namespace a {
constexpr size_t kUserCrc = 12, kGroupCrc = 16, kHostIp = 20, kDstIp = 24, kServCrc = 28, kAppCrc = 32,
                 kPrivateType = 36, kNetAction = 40, kRecordTime = 44, kIndex1 = 56, kIndex2 = 60,
                 kIndex3 = 64, kIndex4 = 68, kBytes = 72;
static_assert(kRecordTime + kTimeBytes == kIndex1 && kIndex4 + 4 == kBytes);
}  // namespace a

// F (72): user_crc group_crc host_ip dest_ip serv_crc app_crc line_no up(8) down(8)
//         record_time(12) ntime
namespace f {
constexpr size_t kUserCrc = 12, kGroupCrc = 16, kHostIp = 20, kDestIp = 24, kServCrc = 28, kAppCrc = 32,
                 kLineNo = 36, kUpStreamFlux = 40, kDownStreamFlux = 48, kRecordTime = 56, kNtime = 68,
                 kBytes = 72;
static_assert(kDownStreamFlux + 8 == kRecordTime && kRecordTime + kTimeBytes == kNtime && kNtime + 4 == kBytes);
}  // namespace f

// T (56): user_crc group_crc host_ip serv_crc app_crc resint0 resint1 seconds record_time(12)
namespace t {
constexpr size_t kUserCrc = 12, kGroupCrc = 16, kHostIp = 20, kServCrc = 24, kAppCrc = 28, kResint0 = 32,
                 kResint1 = 36, kSeconds = 40, kRecordTime = 44, kBytes = 56;
static_assert(kRecordTime + kTimeBytes == kBytes);
}  // namespace t

// Q (60): channel_name_crc online_user total_user (4 unread) up(8) down(8) slice_time
//         record_time(12)
namespace q {
constexpr size_t kChannelNameCrc = 12, kOnlineUser = 16, kTotalUser = 20, kUpStreamFlux = 28,
                 kDownStreamFlux = 36, kSliceTime = 44, kRecordTime = 48, kBytes = 60;
static_assert(kDownStreamFlux + 8 == kSliceTime && kRecordTime + kTimeBytes == kBytes);
}  // namespace q

// S (392): user_crc group_crc host_ip type action name(96) content(252) record_time(12)
namespace s {
constexpr size_t kUserCrc = 12, kGroupCrc = 16, kHostIp = 20, kType = 24, kAction = 28, kName = 32,
                 kNameBytes = 96, kContent = 128, kContentBytes = 252, kRecordTime = 380, kBytes = 392;
static_assert(kName + kNameBytes == kContent && kContent + kContentBytes == kRecordTime &&
              kRecordTime + kTimeBytes == kBytes);
}  // namespace s

// I (300): pri (4 unread) fmagic sid ipsrc ipdst flags sport(2) dport(2) proto(2) act(2)
//          signame(80) sigclass(80) ref(80) record_time(12)
namespace i {
constexpr size_t kPri = 12, kFmagic = 20, kSid = 24, kIpsrc = 28, kIpdst = 32, kFlags = 36, kSport = 40,
                 kDport = 42, kProto = 44, kAct = 46, kSigname = 48, kSigclass = 128, kRef = 208,
                 kTextBytes = 80, kRecordTime = 288, kBytes = 300;
static_assert(kSigname + kTextBytes == kSigclass && kSigclass + kTextBytes == kRef &&
              kRef + kTextBytes == kRecordTime && kRecordTime + kTimeBytes == kBytes);
}  // namespace i

// W (136): rulename(96) direction(2) protocol(s8) action(s8) srcip dstip srcport(2) dstport(2)
//          record_time(12)
namespace w {
constexpr size_t kRulename = 12, kRulenameBytes = 96, kDirection = 108, kProtocol = 110, kAction = 111,
                 kSrcip = 112, kDstip = 116, kSrcport = 120, kDstport = 122, kRecordTime = 124, kBytes = 136;
static_assert(kRulename + kRulenameBytes == kDirection && kRecordTime + kTimeBytes == kBytes);
}  // namespace w

// Time of day of C, M, O, P and U, inside the 60 bytes after the head that the insert skips.
constexpr size_t kInnerTime = 44;

// C (82 + n): (60 unread) protocol serv_port(2) n result(n)
namespace c {
constexpr size_t kProtocol = 72, kServPort = 76, kTextLength = 78, kFixedBytes = 82;
}  // namespace c

// O (338 + n): (60 unread) protocol(2) src_port(2) serv_port(2) path(256) n result(n)
namespace o {
constexpr size_t kProtocol = 72, kSrcPort = 74, kServPort = 76, kPath = 78, kPathBytes = 256,
                 kTextLength = 334, kFixedBytes = 338;
static_assert(kPath + kPathBytes == kTextLength && kTextLength + 4 == kFixedBytes);
}  // namespace o

// U and P (338 + n): (60 unread) serv_port(2) path(256) n (4 unread) result(n)
namespace u {
constexpr size_t kServPort = 72, kPath = 74, kPathBytes = 256, kTextLength = 330, kFixedBytes = 338;
static_assert(kPath + kPathBytes == kTextLength && kTextLength + 8 == kFixedBytes);
}  // namespace u

// M (596 + n): (60 unread) mail_title(256) mail_atch_info mail_path(256) mail_size n
//              status_depict(n)
namespace m {
constexpr size_t kMailTitle = 72, kMailTitleBytes = 256, kMailAtchInfo = 328, kMailPath = 332,
                 kMailPathBytes = 256, kMailSize = 588, kTextLength = 592, kFixedBytes = 596;
static_assert(kMailTitle + kMailTitleBytes == kMailAtchInfo && kMailPath + kMailPathBytes == kMailSize &&
              kTextLength + 4 == kFixedBytes);
}  // namespace m

// Operation record, table "oprlog" (2,564): user_name(96) user_addr(96) obj_type(96) obj_id(96)
//   opr_type(96) depict(2048) record_time(24: full date and time, "yyyy-mm-dd ...")
namespace opr {
constexpr size_t kUserName = 12, kUserAddr = 108, kObjType = 204, kObjId = 300, kOprType = 396,
                 kTextBytes = 96, kDepict = 492, kDepictBytes = 2048, kRecordTime = 2540,
                 kRecordTimeBytes = 24, kDateChars = 10, kBytes = 2564;
static_assert(kUserName + 5 * kTextBytes == kDepict && kDepict + kDepictBytes == kRecordTime &&
              kRecordTime + kRecordTimeBytes == kBytes);
}  // namespace opr

}  // namespace layout

/// Fixed length of a record type (A 72, F 72, T 56, Q 60, S 392, I 300, W 136, 'o' 2,564), the
/// fixed part for C (82), O, U, P (338) and M (596), 0 for an unknown letter.
size_t RecordFixedBytes(char type);
/// True for C, O, U, P and M, whose records end with a variable text.
bool HasVariableText(char type);
/// Offset of the time of day of a type (A C M O P T U 44, F 56, Q 48, S 380, I 288, W 124,
/// 'o' 2540), or 0 for an unknown letter.
size_t TimeOfDayOffset(char type);

// One decoded record. Its texts are views into the record's bytes: the record must outlive
// the view. Every field a type does not carry is 0 or empty. Field names are the layouts'.
struct LogRecord {
  char type = 0;        // day-table letter, or kOprLogType
  uint32_t length = 0;  // bytes of the record, variable text included

  uint32_t record_id = 0, dev_id = 0, account_id = 0;

  // A, F, T, S (and the grouping fields of the aggregation tables)
  uint32_t user_crc = 0, group_crc = 0, host_ip = 0, serv_crc = 0, app_crc = 0;
  uint32_t dst_ip = 0;   // A
  uint32_t dest_ip = 0;  // F
  uint32_t private_type = 0, net_action = 0, index1 = 0, index2 = 0, index3 = 0, index4 = 0;  // A
  uint32_t line_no = 0, ntime = 0;                     // F
  uint64_t up_stream_flux = 0, down_stream_flux = 0;   // F, Q
  uint32_t resint0 = 0, resint1 = 0, seconds = 0;      // T
  uint32_t channel_name_crc = 0, online_user = 0, total_user = 0, slice_time = 0;  // Q
  uint32_t type_field = 0;  // S `type`
  // S `action` (32-bit) and W `action` (signed 8-bit, widened with its sign).
  uint32_t action = 0;
  // I
  uint32_t pri = 0, fmagic = 0, sid = 0, ipsrc = 0, ipdst = 0, flags = 0;
  uint32_t sport = 0, dport = 0, proto = 0, act = 0;
  // W
  uint32_t direction = 0, srcip = 0, dstip = 0, srcport = 0, dstport = 0;
  // C (32-bit), O (16-bit), W (signed 8-bit widened with its sign)
  uint32_t protocol = 0;
  uint32_t serv_port = 0, src_port = 0;  // C, O, U, P
  uint32_t mail_atch_info = 0, mail_size = 0;  // M

  // Times: record_time of the type ("oprlog": full date and time); time_of_day is the text the
  // time slice is read from (record_time, or the time at offset 44 of C, M, O, P, U).
  std::string_view record_time, time_of_day;
  // Fixed-width texts.
  std::string_view name, content;               // S
  std::string_view signame, sigclass, ref;      // I
  std::string_view rulename;                    // W
  std::string_view path;                        // O path; U, P relative file name
  std::string_view mail_title, mail_path;       // M (mail_path: relative file name)
  std::string_view user_name, user_addr, obj_type, obj_id, opr_type, depict;  // oprlog
  // Variable text. For C, O, U and P the stored value is `text` followed by one zero byte
  // when text_zero_end is set (the receiver writes 0 into byte n - 1); `text` then holds the
  // first n - 1 bytes. For M it is all n bytes as received. n = 0 is the empty text.
  std::string_view text;
  bool text_zero_end = false;
  uint32_t text_length = 0;  // n as received
};

/// Decodes the record of `type` at `p`, of which `remaining` bytes belong to the payload.
/// Returns its length (> 0), kRecordUnknownType, kRecordPastEnd (a field or the variable text
/// would reach beyond `remaining`) or kRecordTextTooLong. Nothing outside [p, p + remaining)
/// is read. Any thread.
int DecodeRecord(char type, const unsigned char* p, size_t remaining, LogRecord& out);

/// Only the length of the record at `p`, with the same checks and results as DecodeRecord.
int RecordLength(char type, const unsigned char* p, size_t remaining);

/// Appends the bytes of `record` (type, fields and texts as in LogRecord) to `out`. Texts are cut
/// to their field (width - 1 bytes) and zero-padded; times are cut to their field as well and
/// may fill it. The variable text is written with n = text size (+ 1 with a zero byte for
/// C, O, U, P when text_zero_end is set). Returns the bytes appended, or kRecordUnknownType.
int EncodeRecord(const LogRecord& record, std::string& out);

}  // namespace qx
