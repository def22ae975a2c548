// CMidTableConvert: the statistics converter of one gateway on one account database
// (DeviceKey). Its passes fold every finished aggregation table ("Mem_<date>_<slice>_<kind>
// _<device>") into the day's statistics tables with the Convert statements of xml/aclog.xml,
// drop it and record the slice in "LogMid<date>"; it rebuilds empty aggregation tables from
// the day tables after it (re)connects, and converts everything left when the service stops.
// The object holds the state of one device; the threads of the converter pool
// (convert/ConverterPool.h) run its passes, lending it their own connection for each.
//
// A conversion is applied exactly once: in one transaction the aggregation rows are locked
// (a late upsert of ingestion waits), the Convert statements run, the rows are deleted and
// "LogMid" records the slice; after the commit the now empty table is dropped under a table
// lock, and only while it is still empty and ingestion is past its slice. A table that cannot
// be dropped stays empty and is dropped by a later pass; a late upsert that finds the table
// gone makes ingestion create it again. A rebuild never adds a slice that LogMid records as
// converted, and a converter rebuilds only the tables of its own device.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qx {

class CBinarySemaphore;
class CDbConnection;
class CXmlDoc;

// Results of the steps.
constexpr int kConvertNoObjects = 394;         // Initialize: no connection object or buffer
constexpr int kConvertNoSettings = 407;        // Initialize: no connection, settings unreadable
constexpr int kConvertNoConnection = 418;      // Initialize: no connection with the settings either
constexpr int kConvertListFailed = 914;        // ChooseTable: the listing of one kind failed
constexpr int kPrepareNoTemplate = 526;        // PrepareStatisticsTables: xml/aclog.xml unreadable
constexpr int kConvertNoTemplate = 634;        // ConvertTable: xml/aclog.xml unreadable
constexpr int kRecoverNoTemplate = 256;        // Recover: xml/aclog.xml unreadable
constexpr int kRecoverListFailed = 275;        // Recover: the listing failed
constexpr int kRecoverNothing = 280;           // Recover: no aggregation table
constexpr int kConvertDeferred = 2;            // ConvertTable: a lock conflict or a lost connection; tried again later

constexpr size_t kStatementBufferBytes = 24576;  // the longest statement formatted
constexpr int kStallChecks = 6;                  // checks that find the same slice before it counts as finished
constexpr int kForcedDropFailures = 6;           // failed conversions of a table before it is dropped unconverted
constexpr int kConflictRetries = 5;              // retries of a conversion that met a lock conflict, per call
constexpr int kConflictPauseMs = 100;            // the pause before each of them
constexpr int kRunTables = 16;                   // finished tables of one kind converted together at most

/// The parts of an aggregation table name.
struct MemTableName {
  std::string date;  // yyyymmdd
  int slice = 0;
  char kind = 0;     // upper case: A, F, T or U
  uint32_t device = 0;
};

/// Accepts exactly "Mem_" + 8 digits + "_" + 3 digits + "_" + A, F, T or U + "_" + a device id
/// (decimal, fits 32 bits), compared case-blind, and fills `out`. Any thread.
bool ParseMemTableName(std::string_view name, MemTableName* out);

/// A statistics table name prefix: "mid" + five letters, digits or '_' (case-blind).
bool IsStatisticsPrefix(std::string_view prefix);

/// One argument of a statement template.
using StatementArg = std::variant<std::string, long long>;

/// Formats a statement template read from xml/aclog.xml with `args`. The template is not
/// trusted: only "%%", and "%s", "%d", "%i", "%u" with an optional '0' or '-' flag and a
/// width are understood, each taking the next argument, or with a position ("%2$s", "%3$03d")
/// taking that argument (positions and plain conversions are not mixed). A conversion of the
/// wrong kind for its argument, a missing argument, anything else after '%', or a text longer
/// than `maxBytes` - 1 leaves `out` empty and returns false. Any thread.
bool FormatStatement(std::string_view templ, const std::vector<StatementArg>& args, std::string* out,
                     size_t maxBytes = kStatementBufferBytes);

/// The side of a converter pool thread that lends its connection to a converter: the
/// reconnect when a pass finds the connection gone.
class CConverterLink {
 public:
  /// Connects `db` (closed) again and makes `database` its current database; false when
  /// that cannot be done now. The serving thread.
  virtual bool Reconnect(CDbConnection& db, const std::string& database) = 0;

 protected:
  ~CConverterLink() = default;
};

/// The aggregation tables the converters found at their devices' last look (the tables being
/// filled included), summed over every converter; for the service's status. Any thread.
int64_t AggregationTablesSeen();

class CMidTableConvert {
 public:
  /// The converter of `deviceKey` on `database`; a converter that connects by itself
  /// (Initialize) does so as `user` with `password`. Takes (or creates) the key's semaphore
  /// in ConverterSemaphoreMap.
  CMidTableConvert(std::string user, std::string password, std::string database, std::string deviceKey);
  ~CMidTableConvert();

  CMidTableConvert(const CMidTableConvert&) = delete;
  CMidTableConvert& operator=(const CMidTableConvert&) = delete;

  /// The converter's DeviceKey and account database. Any thread.
  const std::string& DeviceKey() const { return deviceKey_; }
  const std::string& Database() const { return database_; }

  // Serving: a pool thread lends the converter its connection for a pass and takes it back
  // afterwards; one thread at a time serves a converter.

  /// Lends `db`, whose current database is the converter's, with the `link` that reconnects
  /// it. The serving thread.
  void LendConnection(std::unique_ptr<CDbConnection> db, CConverterLink* link);
  /// Gives the lent connection back (null when none was lent). The serving thread.
  std::unique_ptr<CDbConnection> TakeConnection();
  /// Takes the wake-up pending on the key's semaphore, if any. Any thread.
  bool TakeWakeUp();
  /// Ends a pass under way at its next step and makes later passes find nothing to do
  /// (the stop; ConvertAll still runs). Any thread.
  void RequestStop() { stopRequested_.store(true); }

  // The steps. The serving thread calls them; tests also call them on a converter that
  // connects by itself (Initialize), from one thread.

  /// Connects by itself (falling back to the password of config/dbconf.ini) and runs Recover.
  /// 0, or kConvertNoObjects, kConvertNoSettings, kConvertNoConnection.
  int Initialize();
  /// The work of one wake-up: ChooseTable and ConvertTable until no work is found, or until
  /// g_bRunning is cleared or the stop requested. True when something was converted or dropped.
  bool RunPass();
  /// Chooses the next aggregation table (sets work found, letter, date, slice and limit).
  /// 0, or kConvertListFailed.
  int ChooseTable();
  bool WorkFound() const { return workFound_; }
  /// Creates each of the day's statistics tables that is missing, "LogMid<date>" unless it
  /// exists, and the LogMid rows of the converter's device. 0, -1 (listing or a CREATE failed,
  /// bad name in the template; the other tables are still made) or kPrepareNoTemplate.
  int PrepareStatisticsTables(const std::string& date);
  /// Gives an existing statistics table the time column of its template when it lacks it
  /// (tables made before the column existed); asked once per table and converter.
  void AddTimeColumnOnce(const std::string& table, const std::string& create);
  /// Converts from the chosen slice on: 0 converted, 1 nothing to convert, the negative number
  /// of failed attempts, kConvertDeferred (a lock conflict that outlasted its retries, or a lost
  /// connection: no failure of the table) or kConvertNoTemplate.
  int ConvertTable();
  /// Rebuilds every empty aggregation table of the converter's device whose day table holds
  /// rows of its slice, and converts it; holds the account database's rebuild lock meanwhile.
  /// Each table is rebuilt in one transaction that first locks the day rows of its slice and
  /// then the table, so that it holds each committed day row once while ingestion goes on.
  /// With the device not yet known the rebuild waits for the first choice that knows it (on a
  /// lent connection the pool runs it instead: a choice never rebuilds there).
  /// 0, kRecoverNoTemplate, kRecoverListFailed or kRecoverNothing.
  int Recover();
  /// The last Recover did not get to the tables (device id unknown, rebuild lock not had).
  bool RecoverPending() const { return recoverPending_; }
  /// True when `table` (of the converter's device) is empty while its day table has rows of its
  /// slice, and "LogMid" records no conversion of its kind and device at or after that slice;
  /// then the chosen date, slice and letter are the table's.
  bool NeedsRecovery(const std::string& table);
  /// Converts every aggregation table of the device, kinds A, F, T, U, earliest day first.
  void ConvertAll();

  /// The connection (tests: its server-side id). Null before Initialize.
  CDbConnection* Connection() { return db_.get(); }
  /// The name of the table chosen or being converted.
  std::string ChosenTable() const;

  /// Tests only: how long a drop waits for the table lock (default 10 s).
  static void SetDropLockWaitForTest(int seconds);
  /// Tests only: the innodb_lock_wait_timeout of connections opened from now on (0: a row
  /// lock held by another transaction fails at once; -1: the server's, the default).
  static void SetLockWaitForTest(int seconds);

 private:
  struct StallRecord {
    int lastSlice = -2;
    int repeats = 0;
  };
  enum class DropResult { kDropped, kNotEmpty, kFailed };
  // How one conversion attempt ended: committed; failed for the table's own data or the
  // templates (counted); met a lock conflict (retried); or lost the connection.
  enum class Attempt { kCommitted, kFailed, kConflict, kLost };

  // Records the count of the device's aggregation tables last listed.
  void NoteTablesListed(int64_t count);
  int64_t tablesListed_ = 0;

  // g_bRunning is set and the stop has not been requested.
  bool Running() const;
  bool OpenConnection();
  uint32_t Device() const;
  // The listing of `sql` as aggregation names of the expected shape, sorted; those of
  // another device or kind are left out when `device` / `kind` are given. False when it failed.
  bool ListMemTables(const std::string& sql, std::vector<MemTableName>& out, const uint32_t* device,
                     char kind = 0);
  bool ListsAnything(const std::string& sql, bool* failed = nullptr);
  bool TableExists(const std::string& name);
  enum class RebuildResult { kRebuilt, kConverted, kFailed };
  // Rebuilds `table` (NeedsRecovery chose it) from the day rows of its slice in one
  // transaction; kConverted when LogMid records the slice as converted meanwhile.
  RebuildResult RebuildTable(const MemTableName& table, const std::vector<std::string>& statements);
  // Drops `name` under a write lock; with `onlyIfEmpty` only when it holds no row.
  DropResult DropTable(const std::string& name, bool onlyIfEmpty);
  // False while ingestion may still write into the empty table of the chosen kind, date and
  // `slice`: the day is the newest one and the slice is at or after the one ingestion fills.
  bool MayDropEmpty(int slice) const;
  // PrepareStatisticsTables; with `only` a kind letter, of the statistics tables only those
  // of that kind are made (the day is then remembered in daysToComplete_).
  int Prepare(const std::string& date, char only);
  // Makes the missing statistics tables of the days a conversion prepared for one kind only.
  void CompleteDays();
  // True when `name` holds a row now (read without a lock).
  bool HoldsRows(const std::string& name);
  // The slices of the chosen kind and date whose tables exist from the chosen slice up to
  // below the limit, at most kRunTables, without the kind's last table of a day that is still
  // being filled; empty when the chosen one is not the first of them.
  std::vector<int> RunBelowLimit();
  // The conversions of the tables of `slices` (ascending) in one transaction, then one drop of
  // those emptied that may go. `changed`: rows were converted or a table was dropped.
  Attempt ConvertRun(const std::vector<int>& slices, const std::vector<std::string>& converts, bool* changed);
  // Drops those of `names` that are empty, under one write lock of them all; how many went.
  size_t DropEmptyTables(const std::vector<std::string>& names);
  // One conversion of `name` in one transaction. `changed`: rows were converted or the table
  // was dropped.
  Attempt ConvertOnce(const std::string& name, const std::vector<std::string>& converts, bool* changed);
  // What a failed statement says of the attempt (read before the rollback).
  Attempt FailedAttempt() const;
  Attempt RolledBack(Attempt attempt);
  // The console prints: standard output in console mode, the real-time trace otherwise.
  void Print(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  bool LoadTemplates(CXmlDoc& doc, int place);
  std::string Quoted(const std::string& identifier) const;
  void LogResult(int result, const std::string& table);

  const std::string user_;
  const std::string password_;
  const std::string database_;
  const std::string deviceKey_;
  std::shared_ptr<CBinarySemaphore> semaphore_;
  std::unique_ptr<CDbConnection> db_;  // own (Initialize) or lent by the serving thread
  CConverterLink* link_ = nullptr;     // set while a connection is lent
  std::string statement_;  // the statement buffer

  char letter_ = 0;
  std::string date_;
  int slice_ = 0;
  int limit_ = -1;
  bool workFound_ = false;
  bool progress_ = false;  // something was converted or dropped in this pass
  std::map<std::string, int> failures_;  // failed conversions per aggregation table, until it converts or is dropped
  std::map<char, StallRecord> stalls_;
  std::string newestDate_;      // the newest day of the device's aggregation tables, as last listed
  bool finalPass_ = false;      // ConvertAll: ingestion has ended, every emptied table goes
  std::set<std::string> timeColumnChecked_;  // statistics tables given their time column (once each)
  bool recoverPending_ = false;  // Recover waits for the device id
  std::set<std::string> daysToComplete_;  // days whose statistics tables of other kinds may be missing
  std::map<std::string, uint32_t> logMidRowsMade_;  // day -> the device whose LogMid rows were written

  std::atomic<bool> stopRequested_{false};
};

}  // namespace qx
