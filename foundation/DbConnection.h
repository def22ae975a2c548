// CDbConnection: the one way statements reach the local MariaDB server. One connection
// belongs to one thread at a time; each task makes its own and deletes it when done.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qx {

/// One result row: column name -> value as text; SQL NULL is the text "NULL".
using DbRow = std::map<std::string, std::string>;
using DbRows = std::vector<DbRow>;

constexpr int kDbTypeMySql = 3;

/// How the values of one parameter column of an array-bound statement are held.
enum class DbParamType : uint8_t {
  kU32,   // uint32_t[rows]
  kI64,   // int64_t[rows]
  kU64,   // uint64_t[rows]
  kText,  // const char*[rows] with their byte lengths; the bytes as the connection's character set
};

/// Per-row indicators of a parameter column (optional).
constexpr char kDbValue = 0;    // the value in the arrays
constexpr char kDbNull = 1;     // SQL NULL (the only way to send one: the value is not looked at)
constexpr char kDbSkipRow = 4;  // the whole row is left out of the statement

/// One parameter column: `rows` values (DbParamType) in arrays the caller owns, which stay
/// unchanged until the statement has ended.
struct DbBulkColumn {
  DbParamType type = DbParamType::kU32;
  const void* values = nullptr;
  const unsigned long* lengths = nullptr;  // kText
  const char* indicators = nullptr;        // nullptr: every row kDbValue
};

class CMySqlClient;

class CDbConnection {
 public:
  CDbConnection();
  ~CDbConnection();

  CDbConnection(const CDbConnection&) = delete;
  CDbConnection& operator=(const CDbConnection&) = delete;

  /// Builds the parameters (host 127.0.0.1, port 811, the caller's user, password and
  /// database; "" connects without a default database) and a new, unconnected client.
  void Init(int type, const std::string& user, const std::string& password, const std::string& database,
            int reserved = 0);

  bool Connect();
  /// A connection made without a default database (Init with "") takes `name` as its default,
  /// as though it had been made with it: one round trip instead of a connect, and a later
  /// connect of this object also names it. False (nothing changed) when it is not connected
  /// or the server refuses (no such database, no right, a connection the server has ended).
  bool SelectDatabase(const std::string& name);
  void Close();
  /// Runs a statement; any result it returns is read and freed.
  bool Execute(const std::string& sql);
  /// Sends a statement and returns without waiting for the server, so that the caller can
  /// work while the server runs it; ExecuteFinish then gives what Execute would have given.
  /// True when the statement is in flight, false when it already ended (a connection that
  /// cannot be made, or a statement the library finished at once): ExecuteFinish reports
  /// either. Every ExecuteStart is followed by one ExecuteFinish. While a statement is in
  /// flight only Escape and EscapeString (no I/O) may be used besides; any other statement
  /// first waits for it and drops its result. `sql` must stay unchanged until ExecuteFinish.
  bool ExecuteStart(const std::string& sql);
  /// Waits for the statement of ExecuteStart: true when it succeeded (its results read and
  /// freed, AffectedRows set), false when it failed (LastErrorNumber, LastErrorText) or when
  /// no statement was started.
  bool ExecuteFinish();
  /// Runs the statement `sql`, whose parameter markers take `columns`, once for each of `rows`
  /// rows, in one round trip with the values in binary (prepared once per connection: the
  /// connection keeps its last few statements prepared). True when it succeeded
  /// (AffectedRows: the rows of the whole statement); false with LastErrorNumber and
  /// LastErrorText as for Execute. The rows are one statement: a failure stores none of them.
  bool BulkExecute(const std::string& sql, const std::vector<DbBulkColumn>& columns, unsigned rows);
  /// As BulkExecute, but returns once the rows are sent, as ExecuteStart does; BulkExecuteFinish
  /// (or ExecuteFinish) then waits for the result. The same rules as for ExecuteStart apply, and
  /// the arrays of `columns` must stay unchanged until it has ended.
  bool BulkExecuteStart(const std::string& sql, const std::vector<DbBulkColumn>& columns, unsigned rows);
  bool BulkExecuteFinish();
  /// True when the statement in flight (ExecuteStart, BulkExecuteStart, CommitStart) has its
  /// answer waiting, so that finishing it would not wait; also when none is in flight. Looks
  /// at the socket without reading it (no wait), so that a caller can work in small steps
  /// while the server runs the statement and stop as soon as the answer is there.
  bool ResultArrived() const;
  /// Runs a query and reads all its rows into `rows`.
  bool Query(const std::string& sql, DbRows& rows);
  /// True when the current database has a table matching `pattern` (LIKE semantics). The
  /// server lists the whole database to answer: its cost grows with the number of tables.
  bool TableExists(const std::string& pattern);
  /// For each of `names` (exact names, not patterns) whether the current database has a table
  /// or view of that name, asked in one statement that looks each name up instead of listing
  /// the database, so it costs the same with ten tables or ten thousand. Without a current
  /// database nothing is found. False when the statement failed (no connection); `found` is
  /// then all false.
  bool TablesExist(const std::vector<std::string>& names, std::vector<bool>* found);
  /// Names of the tables of the current default database (connects first); empty on failure.
  std::vector<std::string> ListTables();
  /// Sends "use %s" with the name between backticks (backticks inside doubled). A name
  /// with a NUL or ending in a lone GBK lead byte is refused without a statement.
  bool UseDatabase(const std::string& name);
  bool BeginTransaction();
  bool Commit();
  bool Rollback();

  /// What the owner of a COMMIT in flight is told once its result is known: `committed`, and
  /// `byOwner` (false when another call of the connection needed it finished first). On failure
  /// LastErrorNumber and LastErrorText are the COMMIT's. The hook may use the connection.
  using CommitSettled = std::function<void(bool committed, bool byOwner)>;
  /// Sends "commit" and returns at once, as ExecuteStart does, but the result is not lost to
  /// whoever uses the connection next: any call that talks to the server (ExecuteStart and
  /// BulkExecuteStart included) first waits for the COMMIT and hands its result to `settled`,
  /// then goes on with its own statement. FinishCommit hands it over at the owner's time. Close
  /// and the destructor wait for the COMMIT without telling anyone: an owner that wants the
  /// result settles first.
  void CommitStart(CommitSettled settled);
  /// True while a COMMIT of CommitStart waits to be handed over.
  bool CommitPending() const;
  /// Waits for the COMMIT of CommitStart and runs its hook (byOwner true). False when there was
  /// none.
  bool FinishCommit();

  /// At most the first 100 characters of the last error text; "DB not open" without a client.
  std::string LastErrorText() const;
  int LastErrorNumber() const;
  /// As LastErrorNumber, but 0 for a duplicate key (IsDuplicateKey of DbErrors.h).
  int LastErrorNumberNoDup() const;
  /// Escapes `length` bytes of `source` for the connection's character set (GBK) into
  /// `dest`, which must hold 2 * length + 1 bytes. Returns the escaped length, 0 without a client.
  /// Connects first, since the client library knows the character set only once connected;
  /// when no connection can be made the same GBK rules are applied here.
  unsigned long Escape(char* dest, const char* source, unsigned long length);
  /// Convenience: the escaped text as a string.
  std::string EscapeString(const std::string& source);
  /// The length Escape gives for `length` bytes of `source`, counted without writing them: a
  /// whole double-byte GBK character stays as it is, a lead byte without its trail byte and
  /// each of NUL, LF, CR, backslash, both quotes and Ctrl-Z take a backslash. Any thread.
  static unsigned long EscapedLength(const char* source, unsigned long length);

  /// Rows changed by the last statement (for idempotent inserts), or -1.
  long long AffectedRows() const;

 private:
  int type_ = kDbTypeMySql;
  std::unique_ptr<CMySqlClient> client_;
};

}  // namespace qx
