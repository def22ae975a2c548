// INSERT text of log records.
//
// Each type's statement is the head and row text of its layout (RecordLayouts.h). The row
// format is split once, at compile time, into literal pieces and conversions, each conversion
// bound to the field whose column stands at the same place in the head's column list; a
// statement that does not fit its table does not compile. A row is then the pieces with the
// record's values in order, numbers written with std::to_chars and texts escaped into the
// worker's buffers. Only the statement text grows.
//
// Conversions and the values they take (the same texts on every platform):
//   %u    32-bit unsigned     %lu   32-bit unsigned (fmagic)
//   %I64d 64-bit signed       %I64u 64-bit unsigned
//   %s    text placed as it is (the escaped text; the format holds the quotes where they belong,
//         but for a time that is NULL when empty, whose value brings its own quotes)
#include "ingest/RecordInsert.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "foundation/DbConnection.h"
#include "ingest/SessionContext.h"
#include "ingest/StoredPath.h"
#include "ingest/TableNames.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"

namespace qx {

namespace {

enum class Conv : uint8_t { kU32, kI64, kU64, kText };

// One value of a row: the literal before it, its conversion and the field it takes.
struct Column {
  std::string_view literal;
  Conv conv = Conv::kU32;
  const RecordField* field = nullptr;
};

constexpr size_t kMaxColumns = 20;

// A type's statement split into its pieces: the head around the table name, the columns of a
// row in order, and the literal after the last.
struct InsertForm {
  std::string_view headBefore;  // "insert into "
  std::string_view headAfter;   // "(columns)values"
  std::array<Column, kMaxColumns> columns{};
  size_t count = 0;
  std::string_view tail;
};

constexpr std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

constexpr bool IsNumber(FieldKind kind) {
  return kind == FieldKind::kU32 || kind == FieldKind::kU16 || kind == FieldKind::kS8;
}
constexpr bool IsText(FieldKind kind) {
  return kind == FieldKind::kText || kind == FieldKind::kTime || IsVariableText(kind);
}

// Whether conversion `c` can write field `f`; `after` is the literal that follows it.
constexpr void CheckConversion(const RecordField& f, const Column& c, std::string_view after) {
  if (IsNumber(f.kind)) {
    if (c.conv != Conv::kU32) throw "a field of 32 bits or fewer without %u or %lu";
  } else if (f.kind == FieldKind::kU64) {
    if (c.conv != Conv::kI64 && c.conv != Conv::kU64) throw "a 64-bit field without %I64d or %I64u";
  } else if (IsText(f.kind)) {
    if (c.conv != Conv::kText) throw "a text without %s";
    const bool quoted = c.literal.ends_with('\'') && after.starts_with('\'');
    if (quoted != (f.form != ColumnForm::kNullWhenEmpty)) throw "a text not in quotes, or a NULL time in quotes";
  } else {
    throw "a column on bytes that hold no value";
  }
}

// Splits the statement of `layout` and binds each conversion to its field. Run at compile time
// (kForms): each throw names the way a statement does not fit its table.
constexpr InsertForm CompileForm(const RecordLayout& layout) {
  InsertForm form;
  const std::string_view head = layout.insertHead;
  const size_t name = head.find("%s");
  if (name == std::string_view::npos) throw "the head has no %s for the table name";
  form.headBefore = head.substr(0, name);
  form.headAfter = head.substr(name + 2);
  if (form.headAfter.empty() || form.headAfter.front() != '(') throw "the column list does not follow the table name";
  const size_t close = form.headAfter.find(')');
  if (close == std::string_view::npos) throw "the column list is not closed";
  std::string_view columns = form.headAfter.substr(1, close - 1);

  // The conversions of the row.
  const std::string_view row = layout.insertRow;
  size_t start = 0;
  for (size_t i = 0; i < row.size(); ++i) {
    if (row[i] != '%') continue;
    const std::string_view rest = row.substr(i + 1);
    Conv conv = Conv::kU32;
    size_t used = 0;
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
      throw "the row holds a conversion of no kind";
    }
    if (form.count == kMaxColumns) throw "more than kMaxColumns values";
    form.columns[form.count++] = Column{row.substr(start, i - start), conv};
    i += used;
    start = i + 1;
  }
  form.tail = row.substr(start);

  // Bind the k-th column of the head to its field and check the conversion against it.
  for (size_t k = 0; k < form.count; ++k) {
    const size_t comma = columns.find(',');
    const std::string_view column = Trimmed(columns.substr(0, comma));
    columns = comma == std::string_view::npos ? std::string_view() : columns.substr(comma + 1);
    if (column.empty()) throw "the head has fewer columns than the row has values";
    for (size_t j = 0; j < k; ++j)
      if (form.columns[j].field->column == column) throw "a column stands twice in the head";
    // (An index, not a pointer tested for null: gcc does not fold that under -fsanitize=null.)
    size_t at = layout.fields.size();
    for (size_t i = 0; i < layout.fields.size(); ++i)
      if (layout.fields[i].column == column) at = i;
    if (at == layout.fields.size()) throw "a column of the head is no field of the table";
    form.columns[k].field = &layout.fields[at];
    const std::string_view after = k + 1 < form.count ? form.columns[k + 1].literal : form.tail;
    CheckConversion(layout.fields[at], form.columns[k], after);
  }
  if (!Trimmed(columns).empty()) throw "the head has more columns than the row has values";
  size_t withColumn = 0;
  for (const RecordField& f : layout.fields) withColumn += f.column.empty() ? 0 : 1;
  if (form.count != withColumn) throw "a field with a column is missing from the head, or two share a column";
  return form;
}

// The forms of all types in the order of layout::kAll, and the index of each by type letter.
constexpr auto kForms = [] {
  std::array<InsertForm, std::size(layout::kAll)> forms{};
  for (size_t k = 0; k < forms.size(); ++k) forms[k] = CompileForm(*layout::kAll[k]);
  return forms;
}();
constexpr auto kFormIndex = [] {
  std::array<int8_t, 128> index{};
  index.fill(-1);
  for (size_t k = 0; k < std::size(layout::kAll); ++k)
    index[static_cast<unsigned char>(layout::kAll[k]->type)] = static_cast<int8_t>(k);
  return index;
}();

const InsertForm* FormOf(char type) {
  const auto t = static_cast<unsigned char>(type);
  if (t >= kFormIndex.size() || kFormIndex[t] < 0) return nullptr;
  return &kForms[static_cast<size_t>(kFormIndex[t])];
}

unsigned long Clamp(size_t n, size_t limit) { return static_cast<unsigned long>(n < limit ? n : limit); }

// Writes a number's decimal digits as the column's conversion reads it; returns how many.
constexpr size_t kDigitsBytes = 24;
size_t Digits(uint64_t v, Conv conv, char (&digits)[kDigitsBytes]) {
  std::to_chars_result r;
  if (conv == Conv::kI64) {
    r = std::to_chars(digits, digits + kDigitsBytes, static_cast<int64_t>(v));
  } else if (conv == Conv::kU32) {
    r = std::to_chars(digits, digits + kDigitsBytes, static_cast<uint32_t>(v));
  } else {
    r = std::to_chars(digits, digits + kDigitsBytes, v);
  }
  return static_cast<size_t>(r.ptr - digits);
}

// Limits of the escaped texts, set by the worker's escape buffers.
constexpr size_t kTextLimit = (kEscapeBufferBytes - 1) / 2;      // a fixed-width text
constexpr size_t kQuotedTimeLimit = (kEscapeBufferBytes - 3) / 2;  // a time with its quotes

// Appends the values of a row to the statement, escaping texts into the worker's buffers
// (fixed-width texts and times each into one of the six 4,096-byte buffers, the variable text
// into the large one).
class RowWriter {
 public:
  RowWriter(CDbConnection& db, WorkerBuffers& buffers, std::string& out) : db_(db), buffers_(buffers), out_(out) {}

  void Literal(std::string_view s) { out_.append(s); }

  void Number(uint64_t v, Conv conv) {
    char digits[kDigitsBytes];
    out_.append(digits, Digits(v, conv, digits));
  }

  // A fixed-width text or a time (its view is bounded by its field, at most 2,048 bytes).
  void Text(std::string_view s) {
    char* dest = NextBuffer();
    const unsigned long n = db_.Escape(dest, s.data(), Clamp(s.size(), kTextLimit));
    out_.append(dest, n);
  }

  // A and F: the time quoted, or NULL when it is empty.
  void TimeOrNull(std::string_view s) {
    if (s.empty()) {
      out_.append("NULL");
      return;
    }
    char* dest = NextBuffer();
    dest[0] = '\'';
    const unsigned long n = db_.Escape(dest + 1, s.data(), Clamp(s.size(), kQuotedTimeLimit));
    dest[n + 1] = '\'';
    out_.append(dest, n + 2);
  }

  // The variable text, with the zero byte the receiver writes into its last position.
  void Variable(std::string_view s, bool zeroEnd) {
    char* dest = buffers_.largeEscape.get();
    unsigned long n = db_.Escape(dest, s.data(), Clamp(s.size(), kMaxVariableTextBytes));
    if (zeroEnd) n += db_.Escape(dest + n, "", 1);
    out_.append(dest, n);
  }

 private:
  // The six fixed-text buffers in turn. An operation record has seven texts (its time
  // included) and no variable text; its seventh goes to the start of the large buffer, which
  // only a variable text would use otherwise.
  char* NextBuffer() {
    const uint32_t k = nextBuffer_++;
    if (k < kEscapeBufferCount) return buffers_.escape[k].get();
    return buffers_.largeEscape.get() + (k - kEscapeBufferCount) * kEscapeBufferBytes;
  }
  CDbConnection& db_;
  WorkerBuffers& buffers_;
  std::string& out_;
  uint32_t nextBuffer_ = 0;
};

// Counts what RowWriter would append, value by value, without writing anything: the same
// limits, numbers by their digits, texts by their escaped lengths.
class RowCounter {
 public:
  void Literal(std::string_view s) { n_ += s.size(); }
  void Number(uint64_t v, Conv conv) {
    char digits[kDigitsBytes];
    n_ += Digits(v, conv, digits);
  }
  void Text(std::string_view s) { n_ += Escaped(s, kTextLimit); }
  void TimeOrNull(std::string_view s) { n_ += s.empty() ? 4 : Escaped(s, kQuotedTimeLimit) + 2; }
  void Variable(std::string_view s, bool zeroEnd) { n_ += Escaped(s, kMaxVariableTextBytes) + (zeroEnd ? 2 : 0); }
  size_t Count() const { return n_; }

 private:
  static size_t Escaped(std::string_view s, size_t limit) {
    return CDbConnection::EscapedLength(s.data(), Clamp(s.size(), limit));
  }
  size_t n_ = 0;
};

// Appends one row "(...)" of `r` through `w`: each literal piece, then the value of its
// column's field.
template <typename Writer>
void AppendRow(const InsertForm& form, const LogRecord& r, std::string_view tableName, int encodeFlag, Writer& w) {
  for (size_t k = 0; k < form.count; ++k) {
    const Column& c = form.columns[k];
    const RecordField& f = *c.field;
    w.Literal(c.literal);
    if (c.conv == Conv::kU32) {
      w.Number(r.*f.number, c.conv);
    } else if (c.conv != Conv::kText) {
      w.Number(r.*f.wide, c.conv);
    } else if (f.kind == FieldKind::kVariableText) {
      w.Variable(r.*f.text, false);
    } else if (f.kind == FieldKind::kZeroEndedText) {
      w.Variable(r.*f.text, r.text_zero_end);
    } else if (f.form == ColumnForm::kNullWhenEmpty) {
      w.TimeOrNull(r.*f.text);
    } else if (f.form == ColumnForm::kStoredPath) {
      char stored[kStoredPathMaxBytes];
      const size_t n = BuildStoredPath(r.*f.text, tableName, encodeFlag, stored, sizeof(stored));
      w.Text(std::string_view(stored, n));
    } else {
      w.Text(r.*f.text);
    }
  }
  w.Literal(form.tail);
}

void AppendHead(std::string& out, const InsertForm& form, std::string_view tableName) {
  out.append(form.headBefore);
  out.append(tableName);
  out.append(form.headAfter);
}

}  // namespace

int AppendRecordRow(const LogRecord& record, std::string_view tableName, bool firstRow, std::string& out,
                    CDbConnection& db, WorkerBuffers& buffers, int encodeFlag) {
  if (!IsDayTableName(tableName) || record.type != tableName[0]) return kRecordUnknownType;
  const InsertForm* form = FormOf(record.type);
  if (form == nullptr) return kRecordUnknownType;
  if (firstRow) {
    AppendHead(out, *form, tableName);
  } else {
    out.push_back(',');
  }
  RowWriter writer(db, buffers, out);
  AppendRow(*form, record, tableName, encodeFlag, writer);
  return static_cast<int>(record.length);
}

long RecordRowLength(const LogRecord& record, std::string_view tableName, bool firstRow, int encodeFlag) {
  if (!IsDayTableName(tableName) || record.type != tableName[0]) return kRecordUnknownType;
  const InsertForm* form = FormOf(record.type);
  if (form == nullptr) return kRecordUnknownType;
  RowCounter counter;
  if (firstRow) {
    counter.Literal(form->headBefore);
    counter.Literal(tableName);
    counter.Literal(form->headAfter);
  } else {
    counter.Literal(",");
  }
  AppendRow(*form, record, tableName, encodeFlag, counter);
  return static_cast<long>(counter.Count());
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
  const InsertForm* form = FormOf(kOprLogType);
  AppendHead(out, *form, tableName);
  RowWriter writer(db, buffers, out);
  AppendRow(*form, record, tableName, 0, writer);
  date.assign(record.record_time.substr(0, layout::kOprLogDateChars));
  return length;
}

bool CBulkRows::Reset(std::string_view tableName, int encodeFlag) {
  rows_ = 0;
  arena_.clear();
  const InsertForm* form = IsDayTableName(tableName) ? FormOf(tableName[0]) : nullptr;
  if (form == nullptr) {
    form_ = nullptr;
    columns_.clear();
    statement_.clear();
    return false;
  }
  encodeFlag_ = encodeFlag;
  if (form_ != form || table_ != tableName) {
    form_ = form;
    table_.assign(tableName);
    statement_.clear();
    AppendHead(statement_, *form, tableName);
    statement_ += '(';
    for (size_t k = 0; k < form->count; ++k) statement_ += k == 0 ? "?" : ",?";
    statement_ += ')';
    columns_.resize(form->count);
    for (size_t k = 0; k < form->count; ++k) {
      const Conv conv = form->columns[k].conv;
      columns_[k].type = conv == Conv::kU32   ? DbParamType::kU32
                         : conv == Conv::kI64 ? DbParamType::kI64
                         : conv == Conv::kU64 ? DbParamType::kU64
                                              : DbParamType::kText;
    }
  }
  for (Column& c : columns_) {
    c.u32.clear();
    c.u64.clear();
    c.text.clear();
    c.copied.clear();
    c.length.clear();
    c.indicator.clear();
  }
  return true;
}

int CBulkRows::Add(const LogRecord& r) {
  const auto* form = static_cast<const InsertForm*>(form_);
  if (form == nullptr || r.type != table_[0]) return kRecordUnknownType;
  for (size_t k = 0; k < form->count; ++k) {
    const RecordField& f = *form->columns[k].field;
    Column& c = columns_[k];
    switch (c.type) {
      case DbParamType::kU32:
        c.u32.push_back(r.*f.number);
        continue;
      case DbParamType::kI64:
      case DbParamType::kU64:
        c.u64.push_back(r.*f.wide);
        continue;
      case DbParamType::kText:
        break;
    }
    // The bytes the text form escapes, with the same limits.
    std::string_view value = r.*f.text;
    int64_t copied = -1;
    if (f.kind == FieldKind::kVariableText || f.kind == FieldKind::kZeroEndedText) {
      if (value.size() > kMaxVariableTextBytes) value = value.substr(0, kMaxVariableTextBytes);
      if (f.kind == FieldKind::kZeroEndedText && r.text_zero_end) {
        copied = static_cast<int64_t>(arena_.size());
        arena_.append(value);
        arena_.push_back('\0');
        value = std::string_view(nullptr, value.size() + 1);
      }
    } else if (f.form == ColumnForm::kStoredPath) {
      char stored[kStoredPathMaxBytes];
      const size_t n = BuildStoredPath(value, table_, encodeFlag_, stored, sizeof(stored));
      copied = static_cast<int64_t>(arena_.size());
      arena_.append(stored, std::min<size_t>(n, (kEscapeBufferBytes - 1) / 2));
      value = std::string_view(nullptr, arena_.size() - static_cast<size_t>(copied));
    } else {
      const size_t limit = (f.form == ColumnForm::kNullWhenEmpty ? kEscapeBufferBytes - 3 : kEscapeBufferBytes - 1) / 2;
      if (value.size() > limit) value = value.substr(0, limit);
    }
    if (f.form == ColumnForm::kNullWhenEmpty) {
      // Every row of such a column has its indicator: NULL for an empty time.
      c.indicator.resize(rows_, kDbValue);
      c.indicator.push_back(value.empty() ? kDbNull : kDbValue);
    }
    c.text.push_back(value.data());
    c.copied.push_back(copied);
    c.length.push_back(static_cast<unsigned long>(value.size()));
  }
  ++rows_;
  return static_cast<int>(r.length);
}

const std::vector<DbBulkColumn>& CBulkRows::Columns() {
  bound_.resize(columns_.size());
  for (size_t k = 0; k < columns_.size(); ++k) {
    Column& c = columns_[k];
    DbBulkColumn& b = bound_[k];
    b.type = c.type;
    b.lengths = nullptr;
    b.indicators = c.indicator.empty() ? nullptr : c.indicator.data();
    switch (c.type) {
      case DbParamType::kU32:
        b.values = c.u32.data();
        break;
      case DbParamType::kI64:
      case DbParamType::kU64:
        b.values = c.u64.data();
        break;
      case DbParamType::kText:
        for (size_t i = 0; i < c.text.size(); ++i)
          if (c.copied[i] >= 0) c.text[i] = arena_.data() + c.copied[i];
        b.values = c.text.data();
        b.lengths = c.length.data();
        break;
    }
  }
  return bound_;
}

void WriteErrorSql(const std::string& statement, int number) {
  std::string content = "autoid=" + std::to_string(number) + "\r\nsql=" + statement;
  WriteWholeFile(ProgramPath("errorsql.txt"), content);  // a file that cannot be written is skipped
}

}  // namespace qx
