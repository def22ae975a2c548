// INSERT rows from any payload: the rows of a batch (first row, then continuation rows) and
// the operation-log row, built with the local GBK escaping. Whatever the record holds, the
// statement keeps every text inside a closed literal.
#include <string>
#include <string_view>

#include "foundation/Coding.h"
#include "ingest/RecordInsert.h"
#include "ingest/SessionContext.h"
#include "ingest/TableNames.h"
#include "tests/fuzz/FuzzTargets.h"

namespace qxfuzz {
namespace {

qx::WorkerBuffers& Buffers() {
  static qx::WorkerBuffers* buffers = [] {
    auto* b = new qx::WorkerBuffers;
    FuzzCheck(b->Allocate(), "worker buffers");
    return b;
  }();
  return *buffers;
}

// The statement head: everything up to and including the first "values".
std::string_view HeadOf(std::string_view sql) {
  const size_t at = sql.find("values");
  return at == std::string_view::npos ? std::string_view() : sql.substr(0, at + 6);
}

void CheckStatement(const std::string& sql, std::string_view table) {
  FuzzCheck(sql.find('\0') == std::string::npos, "no raw zero byte in a statement");
  const std::string_view head = HeadOf(sql);
  FuzzCheck(head.starts_with("insert into " + std::string(table) + "("), "the statement names its table");
  FuzzCheck(RowsAreSafe(sql, head), "every text stays inside its literal");
}

}  // namespace

// Input: selector (1) | flags (1) | payload. Selector: a day-table letter or "oprlog"; flag
// bit 0 the encode-attachments flag, bit 1 takes the table name from the first 24 payload
// bytes instead (as a batch header would carry it).
void FuzzRecordInsert(const uint8_t* data, size_t size) {
  if (size < 2) return;
  constexpr size_t kLetters = sizeof(qx::kDayTableLetters) - 1;
  const size_t k = data[0] % (kLetters + 1);
  std::string table = k < kLetters ? std::string(1, qx::kDayTableLetters[k]) + "20240131" : qx::kOprLogTable;
  const int encodeFlag = data[1] & 1;
  const unsigned char* p = data + 2;
  size_t remaining = size - 2;
  if (data[1] & 2) {
    if (remaining < qx::kTableNameFieldBytes) return;
    table = qx::FixedText(p, qx::kTableNameFieldBytes);
    p += qx::kTableNameFieldBytes;
    remaining -= qx::kTableNameFieldBytes;
  }

  qx::CDbConnection& db = OfflineConnection();
  qx::WorkerBuffers& buffers = Buffers();
  qx::LogRecord record;
  std::string sql;
  if (qx::IsOprLogName(table)) {
    std::string date;
    const int n = qx::BuildOprLogRow(table, p, remaining, sql, date, db, buffers, record);
    if (n < 0) {
      FuzzCheck(sql.empty(), "no statement on failure");
      return;
    }
    FuzzCheck(date.size() <= 10, "the date is at most ten characters");
    CheckStatement(sql, table);
    return;
  }

  const int first = qx::BuildFirstRow(table, p, remaining, sql, db, buffers, encodeFlag, record);
  if (first < 0) {
    FuzzCheck(sql.empty(), "no statement on failure");
    return;
  }
  FuzzCheck(qx::IsDayTableName(table), "only a day table gets rows");
  FuzzCheck(static_cast<size_t>(first) <= remaining, "the first record lies inside the payload");
  p += first;
  remaining -= static_cast<size_t>(first);
  for (int rows = 1; rows < 32 && remaining > 0; ++rows) {
    const std::string before = sql;
    const int n = qx::BuildNextRow(table, p, remaining, sql, db, buffers, encodeFlag, record);
    if (n < 0) {
      FuzzCheck(sql == before, "a failed row leaves the statement as it was");
      break;
    }
    FuzzCheck(static_cast<size_t>(n) <= remaining, "a record lies inside the payload");
    p += n;
    remaining -= static_cast<size_t>(n);
  }
  CheckStatement(sql, table);
}

}  // namespace qxfuzz
