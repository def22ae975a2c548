// Binary layouts of the log records a gateway sends in log batches, one field table per record
// type, and the bounded decoder and the encoder that walk those tables.
//
// All integers are little-endian, unsigned 32-bit unless noted. Records of one batch follow
// each other without gaps. Every record begins with
//   record_id (4) | dev_id (4) | account_id (4)
// Fixed-width texts are zero-terminated inside their field; a text that fills its field is
// read as width - 1 bytes (the receiver's "last byte is 0" rule), times of day are read up to
// their first zero byte or the end of their field. Variable texts are n (4) | n bytes.
//
// Each table lists a type's fields in record order from offset 0: where the bytes lie, how
// they are read, which LogRecord member holds them and which INSERT column takes them; beside
// each table its INSERT statement. The decoder, the encoder and the INSERT rows
// (RecordInsert.cpp) are walks over these tables; a field is added or moved here and nowhere
// else. Every table is checked at compile time to tile its record without gaps or overlaps up
// to the record's length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Wire.h"
#include "ingest/TableNames.h"

namespace qx {

// Results of the decoder and of the row builders besides a record length (> 0).
constexpr int kRecordUnknownType = -1;   // the table's letter names no record type
constexpr int kRecordPastEnd = -2;       // the record would reach past the end of the payload
constexpr int kRecordTextTooLong = -3;   // a variable text of more than kMaxVariableTextBytes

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

// How the bytes of a field are read and written.
enum class FieldKind : uint8_t {
  kU32,            // unsigned 32-bit
  kU64,            // unsigned 64-bit
  kU16,            // unsigned 16-bit, widened without sign
  kS8,             // signed 8-bit, widened with its sign as a 32-bit pattern (200 -> 4294967240)
  kText,           // fixed-width text: up to its first zero byte, at most width - 1 bytes
  kTime,           // a time: up to its first zero byte, at most its whole field
  kTextLength,     // n (unsigned 32-bit), the length of the record's variable text
  kVariableText,   // the variable text: the n bytes after the fixed part, as received (M)
  kZeroEndedText,  // the variable text whose byte n - 1 the receiver sets to 0 (C, O, U, P)
  kUnread,         // bytes nothing reads; written as zeros
};

// How the INSERT writes a column, beyond the form of its kind (numbers in decimal, texts
// escaped).
enum class ColumnForm : uint8_t {
  kPlain,
  kNullWhenEmpty,  // a time quoted by the value itself, or the word NULL when it is empty (A, F)
  kStoredPath,     // the stored path made from the relative file name (U and P path, M mail_path)
};

// One field of a record. Exactly the member its kind names is set.
struct RecordField {
  std::string_view column;  // the INSERT column that takes it; empty: no column does
  uint16_t offset = 0;
  uint16_t width = 0;  // 0 for the variable text, whose n bytes follow the fixed part
  FieldKind kind = FieldKind::kUnread;
  ColumnForm form = ColumnForm::kPlain;
  uint32_t LogRecord::*number = nullptr;        // kU32, kU16, kS8, kTextLength
  uint64_t LogRecord::*wide = nullptr;          // kU64
  std::string_view LogRecord::*text = nullptr;  // kText, kTime, kVariableText, kZeroEndedText
};

constexpr bool IsVariableText(FieldKind kind) {
  return kind == FieldKind::kVariableText || kind == FieldKind::kZeroEndedText;
}

// One record type: its letter, its fixed length (the whole record, or the part before the
// variable text), its fields in record order from offset 0, and its INSERT. The statement is
// kept as the byte-exact text it must come out as: a head "insert into %s(columns)values" with
// the table name for %s, and a row "(%u,...)" whose conversions take the columns' values in
// the order of the head's column list. The first row of a statement is head + row, every
// further row "," + row. RecordInsert.cpp checks at compile time that the head's columns are
// exactly the fields that carry a column and that each conversion fits its field.
struct RecordLayout {
  constexpr RecordLayout(char typeLetter, uint32_t fixedBytes, std::span<const RecordField> all,
                         std::string_view head, std::string_view row)
      : type(typeLetter), bytes(fixedBytes), fields(all), insertHead(head), insertRow(row) {
    for (const RecordField& f : fields) {
      if (f.kind == FieldKind::kTextLength) textLengthAt = f.offset;
      if (f.text == &LogRecord::time_of_day) {
        timeOfDayAt = f.offset;
        ownTimeOfDay = true;
      } else if (f.text == &LogRecord::record_time && !ownTimeOfDay) {
        timeOfDayAt = f.offset;
      }
    }
  }

  char type;
  uint32_t bytes;
  std::span<const RecordField> fields;
  std::string_view insertHead;
  std::string_view insertRow;
  // Worked out from the fields.
  uint32_t textLengthAt = 0;  // offset of n; 0 for a type of fixed length
  uint32_t timeOfDayAt = 0;   // offset of the time the time slice is read from
  bool ownTimeOfDay = false;  // that time is a field of its own (C, M, O, P, U), not record_time
};

/// True when the fields follow each other from offset 0 without gaps or overlaps and end at
/// the fixed length, and a variable text, if any, comes last, right after the fixed part, with
/// exactly one length field before it. Compile-time check of every table.
constexpr bool Tiles(const RecordLayout& layout) {
  size_t end = 0;
  int lengths = 0;
  for (size_t k = 0; k < layout.fields.size(); ++k) {
    const RecordField& f = layout.fields[k];
    if (f.offset != end) return false;
    if (IsVariableText(f.kind)) {
      if (f.width != 0 || k + 1 != layout.fields.size() || lengths != 1 || f.text == nullptr) return false;
      continue;
    }
    if (f.width == 0) return false;
    if (f.kind == FieldKind::kTextLength) ++lengths;
    end += f.width;
  }
  const bool variable = !layout.fields.empty() && IsVariableText(layout.fields.back().kind);
  return end == layout.bytes && lengths == (variable ? 1 : 0);
}

namespace layout {

// Field builders of the tables below.
constexpr RecordField U32(std::string_view column, size_t at, uint32_t LogRecord::*member) {
  return {.column = column, .offset = static_cast<uint16_t>(at), .width = 4, .kind = FieldKind::kU32, .number = member};
}
constexpr RecordField U16(std::string_view column, size_t at, uint32_t LogRecord::*member) {
  return {.column = column, .offset = static_cast<uint16_t>(at), .width = 2, .kind = FieldKind::kU16, .number = member};
}
constexpr RecordField S8(std::string_view column, size_t at, uint32_t LogRecord::*member) {
  return {.column = column, .offset = static_cast<uint16_t>(at), .width = 1, .kind = FieldKind::kS8, .number = member};
}
constexpr RecordField U64(std::string_view column, size_t at, uint64_t LogRecord::*member) {
  return {.column = column, .offset = static_cast<uint16_t>(at), .width = 8, .kind = FieldKind::kU64, .wide = member};
}
constexpr RecordField Text(std::string_view column, size_t at, size_t width, std::string_view LogRecord::*member,
                           ColumnForm form = ColumnForm::kPlain) {
  return {.column = column, .offset = static_cast<uint16_t>(at), .width = static_cast<uint16_t>(width),
          .kind = FieldKind::kText, .form = form, .text = member};
}
constexpr RecordField Time(std::string_view column, size_t at, size_t width, std::string_view LogRecord::*member,
                           ColumnForm form = ColumnForm::kPlain) {
  return {.column = column, .offset = static_cast<uint16_t>(at), .width = static_cast<uint16_t>(width),
          .kind = FieldKind::kTime, .form = form, .text = member};
}
constexpr RecordField Unread(size_t at, size_t width) {
  return {.offset = static_cast<uint16_t>(at), .width = static_cast<uint16_t>(width), .kind = FieldKind::kUnread};
}
constexpr RecordField TextLength(size_t at) {
  return {.offset = static_cast<uint16_t>(at), .width = 4, .kind = FieldKind::kTextLength,
          .number = &LogRecord::text_length};
}
constexpr RecordField VariableText(std::string_view column, size_t at) {
  return {.column = column, .offset = static_cast<uint16_t>(at), .kind = FieldKind::kVariableText,
          .text = &LogRecord::text};
}
constexpr RecordField ZeroEndedText(std::string_view column, size_t at) {
  return {.column = column, .offset = static_cast<uint16_t>(at), .kind = FieldKind::kZeroEndedText,
          .text = &LogRecord::text};
}

// `head` followed by `rest`.
template <size_t N, size_t M>
constexpr std::array<RecordField, N + M> Join(const std::array<RecordField, N>& head, const RecordField (&rest)[M]) {
  std::array<RecordField, N + M> all{};
  for (size_t k = 0; k < N; ++k) all[k] = head[k];
  for (size_t k = 0; k < M; ++k) all[N + k] = rest[k];
  return all;
}

// Common head: record_id (4) | dev_id (4) | account_id (4)
constexpr size_t kRecordId = 0, kDevId = 4, kAccountId = 8, kHeadBytes = 12;
inline constexpr std::array<RecordField, 3> kHead = {
    U32("record_id", kRecordId, &LogRecord::record_id),
    U32("dev_id", kDevId, &LogRecord::dev_id),
    U32("account_id", kAccountId, &LogRecord::account_id),
};
static_assert(kAccountId + 4 == kHeadBytes);

// Width of every time of day (record_time of all types but "oprlog", and the time at offset 44
// of C, M, O, P and U).
constexpr size_t kTimeBytes = 12;

// A (72): user_crc group_crc host_ip dst_ip serv_crc app_crc private_type net_action
//         record_time(12) index1 index2 index3 index4
inline constexpr auto kFieldsA = Join(kHead, {
    U32("user_crc", 12, &LogRecord::user_crc),
    U32("group_crc", 16, &LogRecord::group_crc),
    U32("host_ip", 20, &LogRecord::host_ip),
    U32("dst_ip", 24, &LogRecord::dst_ip),
    U32("serv_crc", 28, &LogRecord::serv_crc),
    U32("app_crc", 32, &LogRecord::app_crc),
    U32("private_type", 36, &LogRecord::private_type),
    U32("net_action", 40, &LogRecord::net_action),
    Time("record_time", 44, kTimeBytes, &LogRecord::record_time, ColumnForm::kNullWhenEmpty),
    U32("index1", 56, &LogRecord::index1),
    U32("index2", 60, &LogRecord::index2),
    U32("index3", 64, &LogRecord::index3),
    U32("index4", 68, &LogRecord::index4),
});
inline constexpr RecordLayout kA(
    'A', 72, kFieldsA,
    "insert into %s(record_id,dev_id,account_id,user_crc,group_crc,host_ip,dst_ip,serv_crc,app_crc,"
    "private_type,net_action,record_time,index1,index2,index3,index4)values",
    "(%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%s,%u,%u,%u,%u )");
static_assert(Tiles(kA));

// F (72): user_crc group_crc host_ip dest_ip serv_crc app_crc line_no up(8) down(8)
//         record_time(12) ntime
inline constexpr auto kFieldsF = Join(kHead, {
    U32("user_crc", 12, &LogRecord::user_crc),
    U32("group_crc", 16, &LogRecord::group_crc),
    U32("host_ip", 20, &LogRecord::host_ip),
    U32("dest_ip", 24, &LogRecord::dest_ip),
    U32("serv_crc", 28, &LogRecord::serv_crc),
    U32("app_crc", 32, &LogRecord::app_crc),
    U32("line_no", 36, &LogRecord::line_no),
    U64("up_stream_flux", 40, &LogRecord::up_stream_flux),
    U64("down_stream_flux", 48, &LogRecord::down_stream_flux),
    Time("record_time", 56, kTimeBytes, &LogRecord::record_time, ColumnForm::kNullWhenEmpty),
    U32("ntime", 68, &LogRecord::ntime),
});
inline constexpr RecordLayout kF(
    'F', 72, kFieldsF,
    "insert into %s(record_id,dev_id,account_id,user_crc,group_crc,host_ip,dest_ip,serv_crc,app_crc,line_no,"
    "record_time,ntime,down_stream_flux,up_stream_flux) values",
    "(%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%s,%u,%I64d,%I64d)");
static_assert(Tiles(kF));

// T (56): user_crc group_crc host_ip serv_crc app_crc resint0 resint1 seconds record_time(12)
inline constexpr auto kFieldsT = Join(kHead, {
    U32("user_crc", 12, &LogRecord::user_crc),
    U32("group_crc", 16, &LogRecord::group_crc),
    U32("host_ip", 20, &LogRecord::host_ip),
    U32("serv_crc", 24, &LogRecord::serv_crc),
    U32("app_crc", 28, &LogRecord::app_crc),
    U32("resint0", 32, &LogRecord::resint0),
    U32("resint1", 36, &LogRecord::resint1),
    U32("seconds", 40, &LogRecord::seconds),
    Time("record_time", 44, kTimeBytes, &LogRecord::record_time),
});
inline constexpr RecordLayout kT(
    'T', 56, kFieldsT,
    "insert into %s(record_id,dev_id,account_id,host_ip,user_crc,group_crc,seconds, serv_crc, app_crc,"
    "record_time,resint0,resint1)values",
    "(%u,%u,%u,%u,%u,%u,%u,%u,%u,'%s',%u,%u)");
static_assert(Tiles(kT));

// Q (60): channel_name_crc online_user total_user (4 unread) up(8) down(8) slice_time
//         record_time(12)
inline constexpr auto kFieldsQ = Join(kHead, {
    U32("channel_name_crc", 12, &LogRecord::channel_name_crc),
    U32("online_user", 16, &LogRecord::online_user),
    U32("total_user", 20, &LogRecord::total_user),
    Unread(24, 4),
    U64("up_stream_flux", 28, &LogRecord::up_stream_flux),
    U64("down_stream_flux", 36, &LogRecord::down_stream_flux),
    U32("slice_time", 44, &LogRecord::slice_time),
    Time("record_time", 48, kTimeBytes, &LogRecord::record_time),
});
inline constexpr RecordLayout kQ(
    'Q', 60, kFieldsQ,
    "insert into %s(record_id,dev_id,account_id,channel_name_crc, online_user, total_user, "
    "up_stream_flux,down_stream_flux, record_time, slice_time)values",
    "(%u, %u, %u, %u, %u, %u, %I64u, %I64u, '%s', %u)");
static_assert(Tiles(kQ));

// S (392): user_crc group_crc host_ip type action name(96) content(252) record_time(12)
inline constexpr auto kFieldsS = Join(kHead, {
    U32("user_crc", 12, &LogRecord::user_crc),
    U32("group_crc", 16, &LogRecord::group_crc),
    U32("host_ip", 20, &LogRecord::host_ip),
    U32("type", 24, &LogRecord::type_field),
    U32("action", 28, &LogRecord::action),
    Text("name", 32, 96, &LogRecord::name),
    Text("content", 128, 252, &LogRecord::content),
    Time("record_time", 380, kTimeBytes, &LogRecord::record_time),
});
inline constexpr RecordLayout kS(
    'S', 392, kFieldsS,
    "insert into %s(record_id,dev_id,account_id,host_ip,type,action,name,content,record_time,user_crc,"
    "group_crc)values",
    "(%u,%u,%u,%u,%u,%u,'%s','%s','%s',%u,%u)");
static_assert(Tiles(kS));

// I (300): pri (4 unread) fmagic sid ipsrc ipdst flags sport(2) dport(2) proto(2) act(2)
//          signame(80) sigclass(80) ref(80) record_time(12)
inline constexpr auto kFieldsI = Join(kHead, {
    U32("pri", 12, &LogRecord::pri),
    Unread(16, 4),
    U32("fmagic", 20, &LogRecord::fmagic),
    U32("sid", 24, &LogRecord::sid),
    U32("ipsrc", 28, &LogRecord::ipsrc),
    U32("ipdst", 32, &LogRecord::ipdst),
    U32("flags", 36, &LogRecord::flags),
    U16("sport", 40, &LogRecord::sport),
    U16("dport", 42, &LogRecord::dport),
    U16("proto", 44, &LogRecord::proto),
    U16("act", 46, &LogRecord::act),
    Text("signame", 48, 80, &LogRecord::signame),
    Text("sigclass", 128, 80, &LogRecord::sigclass),
    Text("ref", 208, 80, &LogRecord::ref),
    Time("record_time", 288, kTimeBytes, &LogRecord::record_time),
});
inline constexpr RecordLayout kI(
    'I', 300, kFieldsI,
    "insert into %s(record_id,dev_id,account_id,pri,fmagic,sid,ipsrc,ipdst,flags,sport,dport,proto,act,"
    "signame,sigclass,ref,record_time)values",
    "(%u,%u,%u,%u,%lu,%u,%u,%u,%u,%u,%u,%u,%u,'%s','%s','%s','%s')");
static_assert(Tiles(kI));

// W (136): rulename(96) direction(2) protocol(s8) action(s8) srcip dstip srcport(2) dstport(2)
//          record_time(12)
inline constexpr auto kFieldsW = Join(kHead, {
    Text("rulename", 12, 96, &LogRecord::rulename),
    U16("direction", 108, &LogRecord::direction),
    S8("protocol", 110, &LogRecord::protocol),
    S8("action", 111, &LogRecord::action),
    U32("srcip", 112, &LogRecord::srcip),
    U32("dstip", 116, &LogRecord::dstip),
    U16("srcport", 120, &LogRecord::srcport),
    U16("dstport", 122, &LogRecord::dstport),
    Time("record_time", 124, kTimeBytes, &LogRecord::record_time),
});
inline constexpr RecordLayout kW(
    'W', 136, kFieldsW,
    "insert into %s(record_id,dev_id,account_id,rulename,direction, protocol,action,srcip,dstip,srcport,"
    "dstport,record_time)values",
    "(%u,%u,%u,'%s',%u,%u,%u,%u,%u,%u,%u,'%s')");
static_assert(Tiles(kW));

// The head of C, M, O, P and U: the common head, then 60 bytes the insert skips but for the
// time of day at 44: (32 unread) time(12) (16 unread).
inline constexpr auto kInnerHead = Join(kHead, {
    Unread(12, 32),
    Time("", 44, kTimeBytes, &LogRecord::time_of_day),
    Unread(56, 16),
});

// C (82 + n): (60) protocol serv_port(2) n result(n)
inline constexpr auto kFieldsC = Join(kInnerHead, {
    U32("protocol", 72, &LogRecord::protocol),
    U16("serv_port", 76, &LogRecord::serv_port),
    TextLength(78),
    ZeroEndedText("result", 82),
});
inline constexpr RecordLayout kC(
    'C', 82, kFieldsC,
    "insert into %s(record_id,dev_id,account_id,protocol,serv_port,result)values",
    "(%u,%u,%u,%u,%u,'%s')");
static_assert(Tiles(kC));

// O (338 + n): (60) protocol(2) src_port(2) serv_port(2) path(256) n result(n)
inline constexpr auto kFieldsO = Join(kInnerHead, {
    U16("protocol", 72, &LogRecord::protocol),
    U16("src_port", 74, &LogRecord::src_port),
    U16("serv_port", 76, &LogRecord::serv_port),
    Text("path", 78, 256, &LogRecord::path),
    TextLength(334),
    ZeroEndedText("result", 338),
});
inline constexpr RecordLayout kO(
    'O', 338, kFieldsO,
    "insert into %s(record_id,dev_id,account_id,serv_port,src_port,protocol,path,result)values",
    "(%u,%u,%u,%u,%u,%u,'%s','%s')");
static_assert(Tiles(kO));

// U and P (338 + n): (60) serv_port(2) path(256: the attachment's relative file name) n
//                    (4 unread) result(n)
inline constexpr auto kFieldsU = Join(kInnerHead, {
    U16("serv_port", 72, &LogRecord::serv_port),
    Text("path", 74, 256, &LogRecord::path, ColumnForm::kStoredPath),
    TextLength(330),
    Unread(334, 4),
    ZeroEndedText("result", 338),
});
inline constexpr RecordLayout kU(
    'U', 338, kFieldsU,
    "insert into %s(record_id,dev_id,account_id,serv_port,path,result)values",
    "(%u,%u,%u,%u,'%s','%s')");
inline constexpr RecordLayout kP('P', 338, kFieldsU, kU.insertHead, kU.insertRow);
static_assert(Tiles(kU) && Tiles(kP));

// M (596 + n): (60) mail_title(256) mail_atch_info mail_path(256: the mail's relative file
//              name) mail_size n status_depict(n)
inline constexpr auto kFieldsM = Join(kInnerHead, {
    Text("mail_title", 72, 256, &LogRecord::mail_title),
    U32("mail_atch_info", 328, &LogRecord::mail_atch_info),
    Text("mail_path", 332, 256, &LogRecord::mail_path, ColumnForm::kStoredPath),
    U32("mail_size", 588, &LogRecord::mail_size),
    TextLength(592),
    VariableText("status_depict", 596),
});
inline constexpr RecordLayout kM(
    'M', 596, kFieldsM,
    "insert into %s(record_id, dev_id, account_id,mail_title,mail_atch_info,mail_path,mail_size,"
    "status_depict)values",
    "(%u,%u,%u,'%s',%u,'%s',%u,'%s')");
static_assert(Tiles(kM));

// Operation record, table "oprlog" (2,564): user_name(96) user_addr(96) obj_type(96) obj_id(96)
//   opr_type(96) depict(2048) record_time(24: full date and time, "yyyy-mm-dd ...")
inline constexpr auto kFieldsOprLog = Join(kHead, {
    Text("user_name", 12, 96, &LogRecord::user_name),
    Text("user_addr", 108, 96, &LogRecord::user_addr),
    Text("obj_type", 204, 96, &LogRecord::obj_type),
    Text("obj_id", 300, 96, &LogRecord::obj_id),
    Text("opr_type", 396, 96, &LogRecord::opr_type),
    Text("depict", 492, 2048, &LogRecord::depict),
    Time("record_time", 2540, 24, &LogRecord::record_time),
});
inline constexpr RecordLayout kOprLog(
    kOprLogType, 2564, kFieldsOprLog,
    "insert into %s(record_id,dev_id,account_id,user_name,user_addr,obj_type,obj_id,opr_type,depict,"
    "record_time)values",
    "(%u,%u,%u,'%s','%s','%s','%s','%s','%s','%s')");
static_assert(Tiles(kOprLog));
// Characters of the date that begins an operation record's record_time.
constexpr size_t kOprLogDateChars = 10;

// Every record type: the twelve day-table types in the order of kDayTableLetters, then "oprlog".
inline constexpr const RecordLayout* kAll[] = {&kA, &kF, &kT, &kQ, &kS, &kI, &kW, &kC, &kO, &kU, &kP, &kM, &kOprLog};

// The layouts by type letter.
inline constexpr auto kByType = [] {
  std::array<const RecordLayout*, 128> byType{};
  for (const RecordLayout* l : kAll) byType[static_cast<unsigned char>(l->type)] = l;
  return byType;
}();

constexpr bool InLetterOrder() {
  for (size_t k = 0; k + 1 < sizeof(kDayTableLetters); ++k)
    if (kAll[k]->type != kDayTableLetters[k]) return false;
  return sizeof(kAll) / sizeof(kAll[0]) == sizeof(kDayTableLetters) &&
         kAll[sizeof(kDayTableLetters) - 1]->type == kOprLogType;
}
static_assert(InLetterOrder());

}  // namespace layout

/// The layout of a record type (a day-table letter or kOprLogType), nullptr for any other
/// letter. Any thread.
constexpr const RecordLayout* LayoutOf(char type) {
  const auto t = static_cast<unsigned char>(type);
  return t < layout::kByType.size() ? layout::kByType[t] : nullptr;
}

/// Fixed length of a record type (A 72, F 72, T 56, Q 60, S 392, I 300, W 136, 'o' 2,564), the
/// fixed part for C (82), O, U, P (338) and M (596), 0 for an unknown letter.
constexpr size_t RecordFixedBytes(char type) {
  const RecordLayout* l = LayoutOf(type);
  return l ? l->bytes : 0;
}
/// True for C, O, U, P and M, whose records end with a variable text.
constexpr bool HasVariableText(char type) {
  const RecordLayout* l = LayoutOf(type);
  return l && l->textLengthAt != 0;
}
/// Offset of the time of day of a type (A C M O P T U 44, F 56, Q 48, S 380, I 288, W 124,
/// 'o' 2540), or 0 for an unknown letter.
constexpr size_t TimeOfDayOffset(char type) {
  const RecordLayout* l = LayoutOf(type);
  return l ? l->timeOfDayAt : 0;
}

namespace layout {
// The layout of `type` at compile time. (It walks kAll rather than test LayoutOf for null: gcc
// does not fold such a test in constant expressions under -fsanitize=null.)
consteval const RecordLayout& LayoutAt(char type) {
  for (const RecordLayout* l : kAll)
    if (l->type == type) return *l;
  throw "no such record type";
}
// The field of `type` that column `column` takes.
consteval const RecordField& FieldOf(char type, std::string_view column) {
  for (const RecordField& f : LayoutAt(type).fields)
    if (f.column == column) return f;
  throw "no such column";
}
}  // namespace layout

// Compile-time lookups for tests and the generator: a type or column that does not exist
// fails to compile.
/// Offset and width of the field of `type` that column `column` takes.
consteval size_t FieldOffset(char type, std::string_view column) { return layout::FieldOf(type, column).offset; }
consteval size_t FieldWidth(char type, std::string_view column) { return layout::FieldOf(type, column).width; }
/// Offset of the variable text's length n (C 78, O 334, U and P 330, M 592).
consteval size_t TextLengthOffset(char type) {
  const RecordLayout& l = layout::LayoutAt(type);
  if (l.textLengthAt == 0) throw "no variable text";
  return l.textLengthAt;
}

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
