// INSERT text for log records: the first-row form (a whole statement) and the continuation
// rows of a multi-row INSERT, the single-row "oprlog" INSERT, and errorsql.txt.
// Runs on the session worker thread with that worker's buffers and database connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/DbConnection.h"
#include "ingest/RecordLayouts.h"

namespace qx {

class CDbConnection;
struct WorkerBuffers;

/// Decodes the record at `rec` (type from the first letter of `tableName`) and replaces `out`
/// with the complete first-row INSERT into `tableName`. `remaining` is what is left of the
/// payload from `rec`. Returns the record's length, kRecordUnknownType (also for a table name
/// that is not a day-table name), kRecordPastEnd or kRecordTextTooLong; `out` is left empty on
/// failure. `record` receives the decoded fields (for the aggregation step).
/// REQUIRES: `buffers` allocated (WorkerBuffers::Allocate).
int BuildFirstRow(std::string_view tableName, const unsigned char* rec, size_t remaining, std::string& out,
                  CDbConnection& db, WorkerBuffers& buffers, int encodeFlag, LogRecord& record);

/// As BuildFirstRow, but appends the continuation row ",(...)" to `out`, which holds the
/// statement being built. On failure `out` is unchanged.
int BuildNextRow(std::string_view tableName, const unsigned char* rec, size_t remaining, std::string& out,
                 CDbConnection& db, WorkerBuffers& buffers, int encodeFlag, LogRecord& record);

/// Appends the row of an already decoded record: the first-row form (with the statement head)
/// when `firstRow`, else the continuation form. Returns record.length, or kRecordUnknownType
/// when record.type is not a day-table letter or `tableName` not a day-table name.
int AppendRecordRow(const LogRecord& record, std::string_view tableName, bool firstRow, std::string& out,
                    CDbConnection& db, WorkerBuffers& buffers, int encodeFlag);

/// The number of characters AppendRecordRow appends for `record` (the same arguments), counted
/// without building them: numbers by their digits, texts by their escaped length for the
/// connection's character set (GBK) with the same limits. kRecordUnknownType as there. Any thread.
long RecordRowLength(const LogRecord& record, std::string_view tableName, bool firstRow, int encodeFlag);

/// The rows of a day-table INSERT as parameter arrays of its prepared form, "insert into
/// <table>(columns)values(?,...)" with the columns of the text form: the same values, taken
/// from the record the same way (numbers as the text form's conversions read them, texts as the
/// bytes the text form escapes, an empty A or F time as NULL), sent in binary. Texts point into
/// the records where they are stored as received; the rows must not outlive the records.
/// Owned by one worker; capacity is kept from chunk to chunk.
class CBulkRows {
 public:
  /// Empties the rows and sets the table; false (and no rows) when `tableName` is no day
  /// table of a known type.
  bool Reset(std::string_view tableName, int encodeFlag);
  /// Appends the row of `record`. Returns record.length, or kRecordUnknownType when the record
  /// is not of the table's type.
  int Add(const LogRecord& record);
  uint32_t Rows() const { return rows_; }
  const std::string& Statement() const { return statement_; }
  /// The columns for CDbConnection::BulkExecute (valid until the next Reset or Add).
  const std::vector<DbBulkColumn>& Columns();

 private:
  struct Column {
    DbParamType type = DbParamType::kU32;
    std::vector<uint32_t> u32;
    std::vector<uint64_t> u64;
    std::vector<const char*> text;     // resolved by Columns()
    std::vector<int64_t> copied;       // >= 0: the text is at this offset of arena_
    std::vector<unsigned long> length;
    std::vector<char> indicator;       // only for a time that may be NULL
  };
  const void* form_ = nullptr;
  std::string table_;
  int encodeFlag_ = 0;
  std::string statement_;
  uint32_t rows_ = 0;
  std::vector<Column> columns_;
  std::vector<DbBulkColumn> bound_;
  std::string arena_;  // texts that are not stored as received (stored paths, zero-ended texts)
};

/// Replaces `out` with the INSERT of the operation record at `rec` into "oprlog" and sets
/// `date` to the first 10 characters of its record_time (fewer when the time is shorter).
/// Returns 2,564, kRecordUnknownType when `tableName` is not "oprlog", or kRecordPastEnd.
int BuildOprLogRow(std::string_view tableName, const unsigned char* rec, size_t remaining, std::string& out,
                   std::string& date, CDbConnection& db, WorkerBuffers& buffers, LogRecord& record);

/// Writes errorsql.txt in the program directory ("autoid=%d\r\nsql=%s"), replacing an older
/// one. A file that cannot be written is skipped silently. Any thread (one writer at a time).
void WriteErrorSql(const std::string& statement, int number);

}  // namespace qx
