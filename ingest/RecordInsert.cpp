// INSERT text of log records.
//
// Each type's statement is kept as the format text the rows must come out as: a head
// "insert into %s(columns)values" and a row "(%u,...)". The first-row form is head + row, the
// continuation form "," + row. The row formats are split once into literal pieces and
// conversions; a row is then the pieces with the record's values in order, numbers written
// with std::to_chars and texts escaped into the worker's buffers. Only the statement text grows.
//
// Conversions and the values they take (the same texts on every platform):
//   %u    32-bit unsigned     %lu   32-bit unsigned (fmagic)
//   %I64d 64-bit signed       %I64u 64-bit unsigned
//   %s    text placed as it is (the escaped text; the format holds the quotes where they belong)
#include "ingest/RecordInsert.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/DbConnection.h"
#include "ingest/SessionContext.h"
#include "ingest/StoredPath.h"
#include "ingest/TableNames.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"

namespace qx {

namespace {

enum class Conv : uint8_t { kU32, kI64, kU64, kText };

struct Piece {
  std::string_view literal;  // text before the conversion
  Conv conv;
};

// A row format split into pieces; `tail` is the literal after the last conversion.
struct RowFormat {
  std::vector<Piece> pieces;
  std::string_view tail;
};

RowFormat Compile(std::string_view format) {
  RowFormat f;
  size_t start = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    const std::string_view literal = format.substr(start, i - start);
    std::string_view rest = format.substr(i + 1);
    Conv conv;
    size_t used;
    if (rest.starts_with("I64d")) {
      conv = Conv::kI64, used = 4;
    } else if (rest.starts_with("I64u")) {
      conv = Conv::kU64, used = 4;
    } else if (rest.starts_with("lu")) {
      conv = Conv::kU32, used = 2;
    } else if (rest.starts_with("u")) {
      conv = Conv::kU32, used = 1;
    } else if (rest.starts_with("s")) {
      conv = Conv::kText, used = 1;
    } else {
      continue;  // not a conversion of ours: stays literal
    }
    f.pieces.push_back(Piece{literal, conv});
    i += used;
    start = i + 1;
  }
  f.tail = format.substr(start);
  return f;
}

struct TypeForm {
  char type;
  const char* head;  // "insert into %s(...)values"
  const char* row;   // "(...)"
};

// The statement forms by type. First row = head with the table name + row; next row = "," + row.
constexpr TypeForm kForms[] = {
    {'F',
     "insert into %s(record_id,dev_id,account_id,user_crc,group_crc,host_ip,dest_ip,serv_crc,app_crc,line_no,"
     "record_time,ntime,down_stream_flux,up_stream_flux) values",
     "(%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%s,%u,%I64d,%I64d)"},
    {'A',
     "insert into %s(record_id,dev_id,account_id,user_crc,group_crc,host_ip,dst_ip,serv_crc,app_crc,"
     "private_type,net_action,record_time,index1,index2,index3,index4)values",
     "(%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%s,%u,%u,%u,%u )"},
    {'U', "insert into %s(record_id,dev_id,account_id,serv_port,path,result)values", "(%u,%u,%u,%u,'%s','%s')"},
    {'P', "insert into %s(record_id,dev_id,account_id,serv_port,path,result)values", "(%u,%u,%u,%u,'%s','%s')"},
    {'M',
     "insert into %s(record_id, dev_id, account_id,mail_title,mail_atch_info,mail_path,mail_size,"
     "status_depict)values",
     "(%u,%u,%u,'%s',%u,'%s',%u,'%s')"},
    {'C', "insert into %s(record_id,dev_id,account_id,protocol,serv_port,result)values", "(%u,%u,%u,%u,%u,'%s')"},
    {'O', "insert into %s(record_id,dev_id,account_id,serv_port,src_port,protocol,path,result)values",
     "(%u,%u,%u,%u,%u,%u,'%s','%s')"},
    {'S',
     "insert into %s(record_id,dev_id,account_id,host_ip,type,action,name,content,record_time,user_crc,"
     "group_crc)values",
     "(%u,%u,%u,%u,%u,%u,'%s','%s','%s',%u,%u)"},
    {'I',
     "insert into %s(record_id,dev_id,account_id,pri,fmagic,sid,ipsrc,ipdst,flags,sport,dport,proto,act,"
     "signame,sigclass,ref,record_time)values",
     "(%u,%u,%u,%u,%lu,%u,%u,%u,%u,%u,%u,%u,%u,'%s','%s','%s','%s')"},
    {'W',
     "insert into %s(record_id,dev_id,account_id,rulename,direction, protocol,action,srcip,dstip,srcport,"
     "dstport,record_time)values",
     "(%u,%u,%u,'%s',%u,%u,%u,%u,%u,%u,%u,'%s')"},
    {'T',
     "insert into %s(record_id,dev_id,account_id,host_ip,user_crc,group_crc,seconds, serv_crc, app_crc,"
     "record_time,resint0,resint1)values",
     "(%u,%u,%u,%u,%u,%u,%u,%u,%u,'%s',%u,%u)"},
    {'Q',
     "insert into %s(record_id,dev_id,account_id,channel_name_crc, online_user, total_user, "
     "up_stream_flux,down_stream_flux, record_time, slice_time)values",
     "(%u, %u, %u, %u, %u, %u, %I64u, %I64u, '%s', %u)"},
    {kOprLogType,
     "insert into %s(record_id,dev_id,account_id,user_name,user_addr,obj_type,obj_id,opr_type,depict,"
     "record_time)values",
     "(%u,%u,%u,'%s','%s','%s','%s','%s','%s','%s')"},
};
constexpr size_t kFormCount = sizeof(kForms) / sizeof(kForms[0]);

struct CompiledForm {
  std::string_view headBefore;  // "insert into "
  std::string_view headAfter;   // "(columns)values"
  RowFormat row;
};

struct FormTable {
  CompiledForm byType[128];
  bool known[128] = {};
  FormTable() {
    for (const TypeForm& form : kForms) {
      const auto t = static_cast<unsigned char>(form.type);
      const std::string_view head = form.head;
      const size_t at = head.find("%s");
      byType[t].headBefore = head.substr(0, at);
      byType[t].headAfter = head.substr(at + 2);
      byType[t].row = Compile(form.row);
      known[t] = true;
    }
  }
};

const FormTable& Forms() {
  static const FormTable table;  // built once, read-only afterwards: safe from any thread
  return table;
}

const CompiledForm* FormOf(char type) {
  const auto t = static_cast<unsigned char>(type);
  if (t >= 128 || !Forms().known[t]) return nullptr;
  return &Forms().byType[t];
}

// One value of a row.
struct Value {
  uint64_t number = 0;
  std::string_view text;
};

// Collects a record's values in the order of its format, escaping texts into the worker's
// buffers (fixed-width texts and times each into one of the six 4,096-byte buffers, the
// variable text into the large one).
class ValueList {
 public:
  ValueList(CDbConnection& db, WorkerBuffers& buffers) : db_(db), buffers_(buffers) {}

  void Number(uint64_t v) { values_[count_++].number = v; }
  void Signed(int64_t v) { values_[count_++].number = static_cast<uint64_t>(v); }

  // A fixed-width text or a time (its view is bounded by its field, at most 2,048 bytes).
  void Text(std::string_view s) {
    char* dest = NextBuffer();
    const unsigned long n = db_.Escape(dest, s.data(), Clamp(s.size(), (kEscapeBufferBytes - 1) / 2));
    values_[count_++].text = std::string_view(dest, n);
  }

  // A and F: the time quoted, or NULL when it is empty.
  void TimeOrNull(std::string_view s) {
    if (s.empty()) {
      values_[count_++].text = "NULL";
      return;
    }
    char* dest = NextBuffer();
    dest[0] = '\'';
    const unsigned long n = db_.Escape(dest + 1, s.data(), Clamp(s.size(), (kEscapeBufferBytes - 3) / 2));
    dest[n + 1] = '\'';
    values_[count_++].text = std::string_view(dest, n + 2);
  }

  // The variable text, with the zero byte the receiver writes into its last position.
  void Variable(std::string_view s, bool zeroEnd) {
    char* dest = buffers_.largeEscape.get();
    unsigned long n = db_.Escape(dest, s.data(), Clamp(s.size(), kMaxRecordTextBytes));
    if (zeroEnd) n += db_.Escape(dest + n, "", 1);
    values_[count_++].text = std::string_view(dest, n);
  }

  const Value* values() const { return values_; }
  size_t count() const { return count_; }

 private:
  // The six fixed-text buffers in turn. An operation record has seven texts (its time
  // included) and no variable text; its seventh goes to the start of the large buffer, which
  // only a variable text would use otherwise.
  char* NextBuffer() {
    const uint32_t k = nextBuffer_++;
    if (k < kEscapeBufferCount) return buffers_.escape[k].get();
    return buffers_.largeEscape.get() + (k - kEscapeBufferCount) * kEscapeBufferBytes;
  }
  static unsigned long Clamp(size_t n, size_t limit) { return static_cast<unsigned long>(n < limit ? n : limit); }

  CDbConnection& db_;
  WorkerBuffers& buffers_;
  Value values_[20];
  size_t count_ = 0;
  uint32_t nextBuffer_ = 0;
};

void AppendNumber(std::string& out, uint64_t v, Conv conv) {
  char digits[24];
  std::to_chars_result r;
  if (conv == Conv::kI64) {
    r = std::to_chars(digits, digits + sizeof(digits), static_cast<int64_t>(v));
  } else if (conv == Conv::kU32) {
    r = std::to_chars(digits, digits + sizeof(digits), static_cast<uint32_t>(v));
  } else {
    r = std::to_chars(digits, digits + sizeof(digits), v);
  }
  out.append(digits, static_cast<size_t>(r.ptr - digits));
}

void AppendRow(std::string& out, const RowFormat& row, const Value* values) {
  for (size_t k = 0; k < row.pieces.size(); ++k) {
    out.append(row.pieces[k].literal);
    if (row.pieces[k].conv == Conv::kText) {
      out.append(values[k].text);
    } else {
      AppendNumber(out, values[k].number, row.pieces[k].conv);
    }
  }
  out.append(row.tail);
}

// Fills the values of a day-table record in the order of its row format.
void CollectValues(const LogRecord& r, std::string_view tableName, int encodeFlag, ValueList& v) {
  v.Number(r.record_id);
  v.Number(r.dev_id);
  v.Number(r.account_id);
  char stored[kStoredPathMaxBytes];
  switch (r.type) {
    case 'F':
      v.Number(r.user_crc), v.Number(r.group_crc), v.Number(r.host_ip), v.Number(r.dest_ip);
      v.Number(r.serv_crc), v.Number(r.app_crc), v.Number(r.line_no);
      v.TimeOrNull(r.record_time);
      v.Number(r.ntime);
      v.Signed(static_cast<int64_t>(r.down_stream_flux));
      v.Signed(static_cast<int64_t>(r.up_stream_flux));
      break;
    case 'A':
      v.Number(r.user_crc), v.Number(r.group_crc), v.Number(r.host_ip), v.Number(r.dst_ip);
      v.Number(r.serv_crc), v.Number(r.app_crc), v.Number(r.private_type), v.Number(r.net_action);
      v.TimeOrNull(r.record_time);
      v.Number(r.index1), v.Number(r.index2), v.Number(r.index3), v.Number(r.index4);
      break;
    case 'U':
    case 'P': {
      v.Number(r.serv_port);
      const size_t n = BuildStoredPath(r.path, tableName, encodeFlag, stored, sizeof(stored));
      v.Text(std::string_view(stored, n));
      v.Variable(r.text, r.text_zero_end);
      break;
    }
    case 'M': {
      v.Text(r.mail_title);
      v.Number(r.mail_atch_info);
      const size_t n = BuildStoredPath(r.mail_path, tableName, encodeFlag, stored, sizeof(stored));
      v.Text(std::string_view(stored, n));
      v.Number(r.mail_size);
      v.Variable(r.text, false);
      break;
    }
    case 'C':
      v.Number(r.protocol), v.Number(r.serv_port);
      v.Variable(r.text, r.text_zero_end);
      break;
    case 'O':
      v.Number(r.serv_port), v.Number(r.src_port), v.Number(r.protocol);
      v.Text(r.path);
      v.Variable(r.text, r.text_zero_end);
      break;
    case 'S':
      v.Number(r.host_ip), v.Number(r.type_field), v.Number(r.action);
      v.Text(r.name), v.Text(r.content), v.Text(r.record_time);
      v.Number(r.user_crc), v.Number(r.group_crc);
      break;
    case 'I':
      v.Number(r.pri), v.Number(r.fmagic), v.Number(r.sid), v.Number(r.ipsrc), v.Number(r.ipdst);
      v.Number(r.flags), v.Number(r.sport), v.Number(r.dport), v.Number(r.proto), v.Number(r.act);
      v.Text(r.signame), v.Text(r.sigclass), v.Text(r.ref), v.Text(r.record_time);
      break;
    case 'W':
      v.Text(r.rulename);
      v.Number(r.direction), v.Number(r.protocol), v.Number(r.action), v.Number(r.srcip), v.Number(r.dstip);
      v.Number(r.srcport), v.Number(r.dstport);
      v.Text(r.record_time);
      break;
    case 'T':
      v.Number(r.host_ip), v.Number(r.user_crc), v.Number(r.group_crc), v.Number(r.seconds);
      v.Number(r.serv_crc), v.Number(r.app_crc);
      v.Text(r.record_time);
      v.Number(r.resint0), v.Number(r.resint1);
      break;
    case 'Q':
      v.Number(r.channel_name_crc), v.Number(r.online_user), v.Number(r.total_user);
      v.Number(r.up_stream_flux), v.Number(r.down_stream_flux);
      v.Text(r.record_time);
      v.Number(r.slice_time);
      break;
    case kOprLogType:
      v.Text(r.user_name), v.Text(r.user_addr), v.Text(r.obj_type), v.Text(r.obj_id), v.Text(r.opr_type);
      v.Text(r.depict), v.Text(r.record_time);
      break;
    default:
      break;
  }
}

void AppendHead(std::string& out, const CompiledForm& form, std::string_view tableName) {
  out.append(form.headBefore);
  out.append(tableName);
  out.append(form.headAfter);
}

}  // namespace

int AppendRecordRow(const LogRecord& record, std::string_view tableName, bool firstRow, std::string& out,
                    CDbConnection& db, WorkerBuffers& buffers, int encodeFlag) {
  if (!IsDayTableName(tableName) || record.type != tableName[0]) return kRecordUnknownType;
  const CompiledForm* form = FormOf(record.type);
  if (form == nullptr) return kRecordUnknownType;
  ValueList values(db, buffers);
  CollectValues(record, tableName, encodeFlag, values);
  if (values.count() != form->row.pieces.size()) return kRecordUnknownType;  // a form without its values
  if (firstRow) {
    AppendHead(out, *form, tableName);
  } else {
    out.push_back(',');
  }
  AppendRow(out, form->row, values.values());
  return static_cast<int>(record.length);
}

int BuildFirstRow(std::string_view tableName, const unsigned char* rec, size_t remaining, std::string& out,
                  CDbConnection& db, WorkerBuffers& buffers, int encodeFlag, LogRecord& record) {
  out.clear();
  if (!IsDayTableName(tableName)) return kRecordUnknownType;
  const int length = DecodeRecord(tableName[0], rec, remaining, record);
  if (length < 0) return length;
  return AppendRecordRow(record, tableName, true, out, db, buffers, encodeFlag);
}

int BuildNextRow(std::string_view tableName, const unsigned char* rec, size_t remaining, std::string& out,
                 CDbConnection& db, WorkerBuffers& buffers, int encodeFlag, LogRecord& record) {
  if (!IsDayTableName(tableName)) return kRecordUnknownType;
  const int length = DecodeRecord(tableName[0], rec, remaining, record);
  if (length < 0) return length;
  return AppendRecordRow(record, tableName, false, out, db, buffers, encodeFlag);
}

int BuildOprLogRow(std::string_view tableName, const unsigned char* rec, size_t remaining, std::string& out,
                   std::string& date, CDbConnection& db, WorkerBuffers& buffers, LogRecord& record) {
  out.clear();
  date.clear();
  if (!IsOprLogName(tableName)) return kRecordUnknownType;
  const int length = DecodeRecord(kOprLogType, rec, remaining, record);
  if (length < 0) return length;
  const CompiledForm* form = FormOf(kOprLogType);
  ValueList values(db, buffers);
  CollectValues(record, tableName, 0, values);
  AppendHead(out, *form, tableName);
  AppendRow(out, form->row, values.values());
  date.assign(record.record_time.substr(0, layout::kOprLogDateChars));
  return length;
}

void WriteErrorSql(const std::string& statement, int number) {
  std::string content = "autoid=" + std::to_string(number) + "\r\nsql=" + statement;
  WriteWholeFile(ProgramPath("errorsql.txt"), content);  // a file that cannot be written is skipped
}

}  // namespace qx
