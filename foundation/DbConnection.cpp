// CDbConnection over MariaDB Connector/C.
//
// The connection speaks GBK: the character set is chosen through the client API before
// connecting (never by a SET NAMES statement, which the client library would not know
// of), so the library's escaping and the server's parsing agree on where each double-byte
// character ends. That agreement is what keeps a trail byte 0x5C or 0x27 inside a
// character from ending a quoted string.
#include "foundation/DbConnection.h"

#include <mysql.h>

#include <errmsg.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "foundation/DbErrors.h"
#include "foundation/DbSettings.h"
#include "platform/Environment.h"
#include "platform/SocketWait.h"

namespace qx {
namespace {

constexpr const char* kCharsetName = "gbk";
constexpr size_t kErrorTextMaxBytes = 100;
// Prepared statements a connection keeps: a day table and the aggregation tables of a slice or
// two. The server's limit (max_prepared_stmt_count) is shared by every connection.
constexpr size_t kPreparedKept = 6;
const std::string kCommitStatement = "commit";

bool IsGbkLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool IsGbkTrail(unsigned char c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE); }

/// Length of the double-byte character at s[i], or 1.
size_t GbkCharLength(const char* s, size_t i, size_t n) {
  if (i + 1 < n && IsGbkLead(static_cast<unsigned char>(s[i])) && IsGbkTrail(static_cast<unsigned char>(s[i + 1])))
    return 2;
  return 1;
}

/// The client library's escaping for GBK, used only when no connection can be made (the
/// library knows the character set only once connected). Same rules: a whole double-byte
/// character is copied; a lead byte without its trail byte is itself escaped, so that it
/// cannot pair with the backslash of a following escape.
unsigned long EscapeGbk(char* dest, const char* source, unsigned long length) {
  char* out = dest;
  for (unsigned long i = 0; i < length;) {
    if (GbkCharLength(source, i, length) == 2) {
      *out++ = source[i];
      *out++ = source[i + 1];
      i += 2;
      continue;
    }
    const char c = source[i++];
    char escaped = 0;
    if (IsGbkLead(static_cast<unsigned char>(c))) {
      escaped = c;
    } else {
      switch (c) {
        case '\0': escaped = '0'; break;
        case '\n': escaped = 'n'; break;
        case '\r': escaped = 'r'; break;
        case '\\': escaped = '\\'; break;
        case '\'': escaped = '\''; break;
        case '"': escaped = '"'; break;
        case '\032': escaped = 'Z'; break;
        default: break;
      }
    }
    if (escaped) {
      *out++ = '\\';
      *out++ = escaped;
    } else {
      *out++ = c;
    }
  }
  *out = '\0';
  return static_cast<unsigned long>(out - dest);
}

/// `name` between backticks with each backtick doubled, walking GBK characters so that a
/// trail byte 0x60 is not taken for a backtick. False when the name cannot be quoted
/// safely: a NUL, or a lead byte at the end that would pair with the closing backtick.
bool QuoteIdentifier(const std::string& name, std::string* quoted) {
  std::string out = "`";
  for (size_t i = 0; i < name.size();) {
    const size_t len = GbkCharLength(name.data(), i, name.size());
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (len == 1 && (c == 0 || (i + 1 == name.size() && IsGbkLead(c)))) return false;
    if (len == 1 && c == '`') out += '`';
    out.append(name, i, len);
    i += len;
  }
  out += '`';
  *quoted = std::move(out);
  return true;
}

/// At most kErrorTextMaxBytes bytes, not splitting a double-byte character.
std::string CutErrorText(const std::string& text) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t len = GbkCharLength(text.data(), end, text.size());
    if (end + len > kErrorTextMaxBytes) break;
    end += len;
  }
  return text.substr(0, end);
}

std::string Format(const char* fmt, const char* arg) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt, arg);
  return buf;
}

}  // namespace

// Owns the client handle. Invariant: `result_` is non-null only inside Query; every
// result a statement produces is read and freed before the call returns, so the next
// statement never meets "commands out of sync". The one exception is a statement sent by
// ExecuteStart (`pending_`): every other call that talks to the server finishes it first.
// Non-blocking calls and blocking ones mix on one handle: the library's non-blocking context
// is only active inside a _start/_cont call.
class CMySqlClient {
 public:
  CMySqlClient(std::string user, std::string password, std::string database)
      : user_(std::move(user)), password_(std::move(password)), database_(std::move(database)),
        port_(MySqlPort()) {}
  ~CMySqlClient() { Close(); }

  bool Connect() {
    if (!handle_) {
      handle_ = mysql_init(nullptr);
      if (!handle_) {
        errorText_ = "mysql_init() error";
        return false;
      }
      mysql_optionsv(handle_, MYSQL_SET_CHARSET_NAME, kCharsetName);
      mysql_optionsv(handle_, MYSQL_OPT_NONBLOCK, 0);  // for ExecuteStart
    }
    if (connected_) return true;
    if (!mysql_real_connect(handle_, kDbHost, user_.c_str(), password_.c_str(),
                            database_.empty() ? nullptr : database_.c_str(), static_cast<unsigned>(port_),
                            nullptr, 0)) {
      errorText_ = Format("connect failed, error:%s", mysql_error(handle_));
      return false;
    }
    connected_ = true;
    return true;
  }

  bool Connected() const { return connected_; }

  bool SelectDatabase(const std::string& name) {
    FinishBeforeOwn();
    if (!connected_) {
      errorText_ = "error:not connected";
      errorNumber_ = 0;
      return false;
    }
    if (name.find('\0') != std::string::npos) {
      errorText_ = "error:database name holds a NUL";
      errorNumber_ = 0;
      return false;
    }
    if (mysql_select_db(handle_, name.c_str()) != 0) {
      SetStatementError();
      return false;
    }
    database_ = name;
    return true;
  }

  void Close() {
    settled_ = nullptr;  // nobody to tell any more
    if (pending_) ExecuteFinish();
    FreeResult();
    ForgetPrepared();
    if (handle_) mysql_close(handle_);
    handle_ = nullptr;
    connected_ = false;
  }

  bool Execute(const std::string& sql) {
    if (!Run(sql)) return false;
    DiscardResults();
    return true;
  }

  // A statement goes in flight: the one before it is finished first, and the connection is
  // made when there is none. False when it cannot be made (ExecuteFinish then says so).
  bool BeginInFlight() {
    FinishBeforeOwn();
    affectedRows_ = -1;
    pending_ = true;
    pendingConnected_ = Connect();
    pendingStatus_ = 0;
    pendingError_ = 0;
    pendingStmt_ = nullptr;
    return pendingConnected_;
  }

  bool ExecuteStart(const std::string& sql) {
    if (!BeginInFlight()) return false;
    pendingStatus_ = mysql_real_query_start(&pendingError_, handle_, sql.data(), static_cast<unsigned long>(sql.size()));
    // The whole statement goes out here; from then on the server works on its own.
    while (pendingStatus_ & MYSQL_WAIT_WRITE)
      pendingStatus_ = mysql_real_query_cont(&pendingError_, handle_, WaitFor(pendingStatus_));
    return pendingStatus_ != 0;
  }

  bool ExecuteFinish() {
    if (!pending_) {
      errorText_ = "error:no statement in flight";
      errorNumber_ = 0;
      return false;
    }
    pending_ = false;
    if (!pendingConnected_) return false;  // Connect (or the preparation) set the error
    if (pendingStmt_) return BulkFinish();
    while (pendingStatus_ != 0)
      pendingStatus_ = mysql_real_query_cont(&pendingError_, handle_, WaitFor(pendingStatus_));
    if (pendingError_ != 0) {
      SetStatementError();
      return false;
    }
    affectedRows_ = mysql_field_count(handle_) == 0 ? static_cast<long long>(mysql_affected_rows(handle_)) : 0;
    DiscardResults();
    return true;
  }

  bool BulkExecuteStart(const std::string& sql, const std::vector<DbBulkColumn>& columns, unsigned rows) {
    if (!BeginInFlight()) return false;
    MYSQL_STMT* stmt = PreparedFor(sql);
    if (stmt && mysql_stmt_param_count(stmt) != columns.size()) {
      errorText_ = "error:the statement takes another number of parameters";
      errorNumber_ = CR_INVALID_PARAMETER_NO;
      stmt = nullptr;
    }
    if (stmt && !Bind(stmt, columns, rows)) stmt = nullptr;
    if (!stmt) {
      pendingConnected_ = false;  // ExecuteFinish reports the error set here
      return false;
    }
    pendingStmt_ = stmt;
    pendingStatus_ = mysql_stmt_execute_start(&pendingError_, stmt);
    // All the rows go out here; from then on the server works on its own.
    while (pendingStatus_ & MYSQL_WAIT_WRITE)
      pendingStatus_ = mysql_stmt_execute_cont(&pendingError_, stmt, WaitFor(pendingStatus_));
    return pendingStatus_ != 0;
  }

  bool Query(const std::string& sql, DbRows& rows) {
    FinishBeforeOwn();
    FreeResult();
    if (!Run(sql)) return false;
    result_ = mysql_use_result(handle_);
    if (!result_) {
      if (mysql_field_count(handle_) != 0) {  // a result set was due but cannot be read
        SetStatementError();
        return false;
      }
      rows.clear();
      DiscardResults();
      return true;
    }
    const unsigned int count = mysql_num_fields(result_);
    const MYSQL_FIELD* fields = mysql_fetch_fields(result_);
    rows.clear();
    while (MYSQL_ROW row = mysql_fetch_row(result_)) {
      const unsigned long* lengths = mysql_fetch_lengths(result_);
      DbRow values;
      for (unsigned int i = 0; i < count; ++i) {
        // emplace keeps the first of two columns with the same name.
        if (row[i])
          values.emplace(fields[i].name, std::string(row[i], lengths[i]));
        else
          values.emplace(fields[i].name, "NULL");
      }
      rows.push_back(std::move(values));
    }
    // The end of the rows and a broken stream both end the loop; only the error number
    // tells them apart.
    const bool complete = mysql_errno(handle_) == 0;
    if (!complete) SetStatementError();
    FreeResult();
    if (complete) DiscardResults();
    return complete;
  }

  bool TableExists(const std::string& pattern) {
    if (!Connect()) return false;
    // The pattern is escaped as a string; '_' and '%' keep their LIKE meaning.
    DbRows rows;
    if (!Query("SHOW TABLES LIKE '" + EscapeString(pattern) + "'", rows)) return false;
    return !rows.empty();
  }

  bool TablesExist(const std::vector<std::string>& names, std::vector<bool>* found) {
    found->assign(names.size(), false);
    if (names.empty()) return true;
    if (!Connect()) return false;
    // A constant schema and a constant name let the server open the one definition file
    // instead of reading the database's folder ("Skip_open_table; Scanned 0 databases").
    // Without a current database DATABASE() is NULL and nothing is found, as SHOW TABLES fails.
    std::string sql;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) sql += " UNION ALL ";
      sql += "SELECT " + std::to_string(i) +
             " AS n FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
             EscapeString(names[i]) + "'";
    }
    DbRows rows;
    if (!Query(sql, rows)) return false;
    for (const DbRow& row : rows) {
      auto it = row.find("n");
      if (it == row.end()) continue;
      const size_t i = static_cast<size_t>(std::strtoul(it->second.c_str(), nullptr, 10));
      if (i < found->size()) (*found)[i] = true;
    }
    return true;
  }

  std::vector<std::string> ListTables() {
    std::vector<std::string> names;
    DbRows rows;
    if (!Connect() || !Query("SHOW TABLES", rows)) return names;
    for (const DbRow& row : rows) {
      if (!row.empty()) names.push_back(row.begin()->second);  // the one column
    }
    return names;
  }

  bool UseDatabase(const std::string& name) {
    std::string quoted;
    if (!QuoteIdentifier(name, &quoted)) {
      errorText_ = "error:database name cannot be quoted";
      return false;
    }
    return Execute("use " + quoted);  // "use %s"
  }

  unsigned long Escape(char* dest, const char* source, unsigned long length) {
    if (Connect()) return mysql_real_escape_string(handle_, dest, source, length);
    return EscapeGbk(dest, source, length);
  }

  std::string EscapeString(const std::string& source) {
    std::string out(source.size() * 2 + 1, '\0');
    out.resize(Escape(out.data(), source.data(), static_cast<unsigned long>(source.size())));
    return out;
  }

  void CommitStart(CDbConnection::CommitSettled settled) {
    ExecuteStart(kCommitStatement);
    settled_ = std::move(settled);
  }

  // ExecuteFinish of the caller: a COMMIT of CommitStart is not the caller's to finish; it goes
  // to its owner, and the caller learns that none of its own was in flight.
  bool OwnFinish() {
    if (settled_ != nullptr) Settle(false);
    return ExecuteFinish();
  }

  bool CommitPending() const { return pending_ && settled_ != nullptr; }

  bool ResultArrived() const {
    if (!pending_ || !pendingConnected_ || (pendingStatus_ & MYSQL_WAIT_READ) == 0) return true;
    return WaitSocket(static_cast<int>(mysql_get_socket(handle_)), kSocketWaitRead, 0) != 0;
  }

  bool FinishCommit() {
    if (!CommitPending()) return false;
    Settle(true);
    return true;
  }

  const std::string& ErrorText() const { return errorText_; }
  int ErrorNumber() const { return errorNumber_; }
  long long AffectedRows() const { return affectedRows_; }

 private:
  bool Run(const std::string& sql) {
    FinishBeforeOwn();
    affectedRows_ = -1;
    if (!Connect()) return false;
    if (mysql_real_query(handle_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      SetStatementError();
      return false;
    }
    // A statement that returns rows changes none.
    affectedRows_ = mysql_field_count(handle_) == 0 ? static_cast<long long>(mysql_affected_rows(handle_)) : 0;
    return true;
  }

  // Whatever is in flight ends before a statement of the caller's own: a plain one drops its
  // result, a COMMIT of CommitStart hands it to its owner.
  void FinishBeforeOwn() {
    if (settled_ != nullptr) {
      Settle(false);
    } else if (pending_) {
      ExecuteFinish();
    }
  }

  void Settle(bool byOwner) {
    CDbConnection::CommitSettled settled = std::move(settled_);
    settled_ = nullptr;
    const bool committed = ExecuteFinish();
    settled(committed, byOwner);  // may use the connection: nothing is in flight any more
  }

  // The prepared statement of `sql`, prepared now unless it is one of the last few used. Null
  // with the error set when the server refuses to prepare it.
  MYSQL_STMT* PreparedFor(const std::string& sql) {
    for (Prepared& p : prepared_) {
      if (p.sql == sql) {
        p.used = ++useClock_;
        return p.stmt;
      }
    }
    MYSQL_STMT* stmt = mysql_stmt_init(handle_);
    if (!stmt) {
      errorText_ = "error:mysql_stmt_init() failed";
      errorNumber_ = CR_OUT_OF_MEMORY;
      return nullptr;
    }
    if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      SetStmtError(stmt);
      mysql_stmt_close(stmt);
      return nullptr;
    }
    if (prepared_.size() >= kPreparedKept) {
      size_t oldest = 0;
      for (size_t i = 1; i < prepared_.size(); ++i)
        if (prepared_[i].used < prepared_[oldest].used) oldest = i;
      Forget(prepared_[oldest].stmt);
    }
    prepared_.push_back(Prepared{sql, stmt, ++useClock_});
    return stmt;
  }

  void Forget(MYSQL_STMT* stmt) {
    for (size_t i = 0; i < prepared_.size(); ++i) {
      if (prepared_[i].stmt != stmt) continue;
      mysql_stmt_close(stmt);
      prepared_.erase(prepared_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }

  void ForgetPrepared() {
    for (Prepared& p : prepared_) mysql_stmt_close(p.stmt);
    prepared_.clear();
  }

  // Binds the columns as arrays of `rows` rows (column-wise: numbers contiguous, texts as
  // pointers with their lengths; a NULL only through the indicators).
  bool Bind(MYSQL_STMT* stmt, const std::vector<DbBulkColumn>& columns, unsigned rows) {
    binds_.assign(columns.size(), MYSQL_BIND{});
    for (size_t i = 0; i < columns.size(); ++i) {
      const DbBulkColumn& c = columns[i];
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      b.buffer = const_cast<void*>(c.values);
      b.u.indicator = const_cast<char*>(c.indicators);
      switch (c.type) {
        case DbParamType::kU32:
          b.buffer_type = MYSQL_TYPE_LONG;
          b.is_unsigned = 1;
          break;
        case DbParamType::kI64:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          break;
        case DbParamType::kU64:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.is_unsigned = 1;
          break;
        case DbParamType::kText:
          b.buffer_type = MYSQL_TYPE_STRING;
          b.length = const_cast<unsigned long*>(c.lengths);
          break;
      }
    }
    unsigned int size = rows;
    if (mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size) != 0 ||
        mysql_stmt_bind_param(stmt, binds_.data()) != 0) {
      SetStmtError(stmt);
      return false;
    }
    return true;
  }

  bool BulkFinish() {
    MYSQL_STMT* stmt = pendingStmt_;
    pendingStmt_ = nullptr;
    while (pendingStatus_ != 0)
      pendingStatus_ = mysql_stmt_execute_cont(&pendingError_, stmt, WaitFor(pendingStatus_));
    if (pendingError_ != 0) {
      SetStmtError(stmt);
      // A statement that met anything but a duplicate key is prepared afresh next time: the
      // table may have been made again, or the connection be gone.
      if (IsClientError(errorNumber_)) {
        ForgetPrepared();
      } else if (!IsDuplicateKey(errorNumber_)) {
        Forget(stmt);
      }
      return false;
    }
    affectedRows_ = static_cast<long long>(mysql_stmt_affected_rows(stmt));
    return true;
  }

  void SetStmtError(MYSQL_STMT* stmt) {
    errorText_ = Format("error:%s", mysql_stmt_error(stmt));
    errorNumber_ = static_cast<int>(mysql_stmt_errno(stmt));
  }

  /// Waits for what a non-blocking call asked for and returns the events for its _cont call.
  int WaitFor(int status) {
    int events = 0;
    if (status & MYSQL_WAIT_READ) events |= kSocketWaitRead;
    if (status & MYSQL_WAIT_WRITE) events |= kSocketWaitWrite;
    if (status & MYSQL_WAIT_EXCEPT) events |= kSocketWaitExcept;
    const int timeoutMs = (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(handle_)) : -1;
    int ready = WaitSocket(static_cast<int>(mysql_get_socket(handle_)), events, timeoutMs);
    if (ready < 0) ready = events;  // the library's next read or write meets the failure
    int out = 0;
    if (ready & kSocketWaitRead) out |= MYSQL_WAIT_READ;
    if (ready & kSocketWaitWrite) out |= MYSQL_WAIT_WRITE;
    if (ready & kSocketWaitExcept) out |= MYSQL_WAIT_EXCEPT;
    return out != 0 ? out : MYSQL_WAIT_TIMEOUT;
  }

  void SetStatementError() {
    errorText_ = Format("error:%s", mysql_error(handle_));
    errorNumber_ = static_cast<int>(mysql_errno(handle_));
  }

  void FreeResult() {
    if (result_) mysql_free_result(result_);  // reads any rows not fetched yet
    result_ = nullptr;
  }

  /// Reads and frees every result still due on the connection.
  void DiscardResults() {
    for (;;) {
      if (MYSQL_RES* r = mysql_use_result(handle_)) mysql_free_result(r);
      if (!mysql_more_results(handle_) || mysql_next_result(handle_) != 0) break;
    }
  }

  std::string user_;
  std::string password_;
  std::string database_;
  int port_;
  MYSQL* handle_ = nullptr;
  bool connected_ = false;
  MYSQL_RES* result_ = nullptr;
  std::string errorText_;
  int errorNumber_ = 0;
  long long affectedRows_ = -1;
  // The statement of ExecuteStart: in flight until ExecuteFinish.
  bool pending_ = false;
  bool pendingConnected_ = false;
  int pendingStatus_ = 0;  // what the library waits for; 0 once the statement has ended
  int pendingError_ = 0;   // mysql_real_query's result once it has ended
  MYSQL_STMT* pendingStmt_ = nullptr;  // the statement in flight is this prepared one
  CDbConnection::CommitSettled settled_;  // the statement in flight is CommitStart's COMMIT
  struct Prepared {
    std::string sql;
    MYSQL_STMT* stmt;
    uint64_t used;
  };
  std::vector<Prepared> prepared_;
  uint64_t useClock_ = 0;
  std::vector<MYSQL_BIND> binds_;
};

CDbConnection::CDbConnection() = default;
CDbConnection::~CDbConnection() = default;

void CDbConnection::Init(int type, const std::string& user, const std::string& password,
                         const std::string& database, int /*reserved*/) {
  type_ = type;
  client_.reset();  // closes the previous connection first
  client_ = std::make_unique<CMySqlClient>(user, password, database);
}

bool CDbConnection::Connect() { return client_ && client_->Connect(); }

bool CDbConnection::SelectDatabase(const std::string& name) { return client_ && client_->SelectDatabase(name); }

void CDbConnection::Close() {
  if (client_) client_->Close();
}

bool CDbConnection::Execute(const std::string& sql) { return client_ && client_->Execute(sql); }

bool CDbConnection::ExecuteStart(const std::string& sql) { return client_ && client_->ExecuteStart(sql); }

bool CDbConnection::ExecuteFinish() { return client_ && client_->OwnFinish(); }

bool CDbConnection::BulkExecute(const std::string& sql, const std::vector<DbBulkColumn>& columns, unsigned rows) {
  if (!client_) return false;
  client_->BulkExecuteStart(sql, columns, rows);
  return client_->ExecuteFinish();
}

bool CDbConnection::BulkExecuteStart(const std::string& sql, const std::vector<DbBulkColumn>& columns,
                                     unsigned rows) {
  return client_ && client_->BulkExecuteStart(sql, columns, rows);
}

bool CDbConnection::BulkExecuteFinish() { return client_ && client_->OwnFinish(); }

bool CDbConnection::ResultArrived() const { return !client_ || client_->ResultArrived(); }

bool CDbConnection::Query(const std::string& sql, DbRows& rows) { return client_ && client_->Query(sql, rows); }

bool CDbConnection::TableExists(const std::string& pattern) { return client_ && client_->TableExists(pattern); }

bool CDbConnection::TablesExist(const std::vector<std::string>& names, std::vector<bool>* found) {
  if (!client_) {
    found->assign(names.size(), false);
    return false;
  }
  return client_->TablesExist(names, found);
}

std::vector<std::string> CDbConnection::ListTables() {
  if (!client_) return {};
  return client_->ListTables();
}

bool CDbConnection::UseDatabase(const std::string& name) { return client_ && client_->UseDatabase(name); }

bool CDbConnection::BeginTransaction() { return Execute("START TRANSACTION"); }
bool CDbConnection::Commit() { return Execute("commit"); }
bool CDbConnection::Rollback() { return Execute("rollback"); }

void CDbConnection::CommitStart(CommitSettled settled) {
  if (client_) client_->CommitStart(std::move(settled));
}

bool CDbConnection::CommitPending() const { return client_ && client_->CommitPending(); }

bool CDbConnection::FinishCommit() { return client_ && client_->FinishCommit(); }

std::string CDbConnection::LastErrorText() const {
  if (!client_) return "DB not open";
  return CutErrorText(client_->ErrorText());
}

int CDbConnection::LastErrorNumber() const { return client_ ? client_->ErrorNumber() : 0; }

int CDbConnection::LastErrorNumberNoDup() const {
  const int number = LastErrorNumber();
  return IsDuplicateKey(number) ? 0 : number;
}

unsigned long CDbConnection::Escape(char* dest, const char* source, unsigned long length) {
  if (!client_) return 0;
  return client_->Escape(dest, source, length);
}

unsigned long CDbConnection::EscapedLength(const char* source, unsigned long length) {
  // Per byte: 0 copied as it is, 1 escaped, 2 a GBK lead byte.
  static constexpr auto kClass = [] {
    std::array<uint8_t, 256> c{};
    for (int b = 0x81; b <= 0xFE; ++b) c[static_cast<size_t>(b)] = 2;
    for (unsigned char b : {'\0', '\n', '\r', '\\', '\'', '"', '\032'}) c[b] = 1;
    return c;
  }();
  const auto* s = reinterpret_cast<const unsigned char*>(source);
  unsigned long n = length;
  for (unsigned long i = 0; i < length; ++i) {
    const uint8_t c = kClass[s[i]];
    if (c == 0) continue;
    if (c == 2 && i + 1 < length && IsGbkTrail(s[i + 1])) {
      ++i;  // the whole character, two bytes as they are
      continue;
    }
    ++n;  // a backslash before it
  }
  return n;
}

std::string CDbConnection::EscapeString(const std::string& source) {
  if (!client_) return std::string();
  return client_->EscapeString(source);
}

long long CDbConnection::AffectedRows() const { return client_ ? client_->AffectedRows() : -1; }

}  // namespace qx
