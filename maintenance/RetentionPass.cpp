// The retention pass on the controller thread.
//
// Day-table names and dates come from the server's own listings; each one is checked to be
// a plain name before it is dropped, so a listing can never carry text into a statement.
// A database name that is not plain is not placed in any statement (its tables are left).
#include "maintenance/RetentionPass.h"

#include <cctype>
#include <cstdlib>
#include <functional>

#include "foundation/AccountFile.h"
#include "foundation/DbConnection.h"
#include "foundation/DbSettings.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RunFlag.h"
#include "maintenance/AccountDatabases.h"
#include "maintenance/DirectoryTree.h"
#include "maintenance/MaintenanceStatus.h"
#include "maintenance/SizeRegisters.h"
#include "maintenance/StorageMeasures.h"
#include "platform/DiskSpace.h"

namespace qx {
namespace {

// The day-table letters in the order the day mode takes them.
constexpr char kDayLetters[] = "AUMCPOFSIWTBKRQ";
// The size without the terminating zero, so that the loop in RunDayMode never builds a query from
// an empty letter.
constexpr size_t kDayLetterCount = sizeof kDayLetters - 1;
static_assert(kDayLetterCount == 15, "fifteen day-table letters");

// Statistics tables that hold four-hour figures for good; no retention drops them.
constexpr const char* kFourHourTables[] = {"midaga4h", "midfga4h", "miduuu4h", "midugu4h"};
// Each name in the list above has exactly eight characters. IsFourHourTable compares this many
// characters, so an entry of another length would never match and its tables would be dropped.
constexpr size_t kFourHourPrefixChars = 8;
// Dates in table names are eight digits, year first, so comparing two of them as text orders them
// by day.
constexpr size_t kDateChars = 8;

// 当前磁盘占用率%d%%,大于等于阈值%d%%,开始删除日志 (usage at or above the threshold: deleting), GBK.
constexpr char kUsageAboveText[] =
    "\xB5\xB1\xC7\xB0\xB4\xC5\xC5\xCC\xD5\xBC\xD3\xC3\xC2\xCA%d%%,\xB4\xF3\xD3\xDA\xB5\xC8\xD3\xDA\xE3\xD0\xD6\xB5"
    "%d%%,\xBF\xAA\xCA\xBC\xC9\xBE\xB3\xFD\xC8\xD5\xD6\xBE";

// The cast to unsigned char is required: toupper is undefined for negative values other than EOF,
// which a plain char above 127 can give.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Compares in lower case because the day mode passes upper-cased names while the other callers
// pass them as the server lists them. "MIDAGA4H20240105" is cut to "midaga4h" and kept; a name of
// fewer than eight characters is never kept.
bool IsFourHourTable(const std::string& name) {
  if (name.size() < kFourHourPrefixChars) return false;
  const std::string prefix = Lower(name.substr(0, kFourHourPrefixChars));
  for (const char* kept : kFourHourTables) {
    if (prefix == kept) return true;
  }
  return false;
}

// Empty text is not a number here, so a missing date fails the check as well.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// SHOW TABLES returns a single column whose heading varies with the database and the pattern, so
// the value is taken by position. An empty row gives an empty name.
std::string FirstColumn(const DbRow& row) { return row.empty() ? std::string() : row.begin()->second; }

void ReportDropped(int level, const std::string& tag, const std::string& name) {
  g_LogFile.Write(level, tag.c_str(), "%s", FormatMessageText(kMsgAutoDeleteTable, name.c_str()).c_str());
}

// Only sets the mark; the directory and the register row go later, in the attachment register
// pass. The register uses its own kind letter before the same date, so the first character is
// exchanged and the rest kept. A letter of 0 means there is nothing to mark. REQUIRES: a name that
// is not empty, with its letter in upper case as DropListed passes it.
void MarkAttachmentsDeleted(CDbConnection& db, const std::string& dayTable) {
  const char letter = RegisterLetterOfDayTable(dayTable[0]);
  if (letter == 0) return;
  db.Execute("update AttachInfo set file_del = 1 where table_name = '" + std::string(1, letter) +
             dayTable.substr(1) + "' ");
}

// One query of the day-mode letter loop: logs it, drops every table it lists (upper-cased)
// and reports each with message 138. False when the query failed.
bool DropListed(CDbConnection& db, const std::string& query, const std::string& accountName, int level,
                const std::function<bool(const std::string&)>& keep = {},
                const std::function<void(const std::string&)>& afterDrop = {}) {
  g_LogFile.Write(kLevelTrace, kTagQX, "%s", query.c_str());
  DbRows rows;
  // The callers in RunDayMode take false as the end of the day mode for this database. A name that
  // is not plain, by contrast, costs only its own table.
  if (!db.Query(query, rows)) return false;
  for (const DbRow& row : rows) {
    const std::string name = Upper(FirstColumn(row));
    if (!IsPlainTableName(name)) {
      g_LogFile.Write(kLevelWarning, accountName.c_str(), "table name %s is not a plain name: not dropped",
                      name.c_str());
      continue;
    }
    // The filter runs after the name check and before the drop; a spared table is neither reported
    // nor handed to afterDrop.
    if (keep && keep(name)) continue;
    db.Execute("drop table " + name);
    ReportDropped(level, accountName, name);
    if (afterDrop) afterDrop(name);
  }
  return true;
}

// Statement and report of one drop of the percentage mode.
bool DropReported(CDbConnection& db, const std::string& table, const std::string& database, int32_t date,
                  const char* what) {
  const std::string sql = "drop table  " + table;
  // The result goes back to DeleteDay, which stops its listing at the first failed drop.
  if (db.Execute(sql)) {
    g_LogFile.Write(kLevelTrace, kTagQX, "drop %s table success DB:%s Date:%d", what, database.c_str(), date);
    return true;
  }
  g_LogFile.Write(kLevelTrace, kTagQX, "drop %s table failed  Sql:%s", what, sql.c_str());
  return false;
}

}  // namespace

uint64_t UsagePercent(uint64_t available, uint64_t innoDbFree, uint64_t total) {
  // Besides avoiding a division by zero, this reads as an empty disk, which stays below a positive
  // threshold and so deletes nothing.
  if (total == 0) return 0;
  const uint64_t freePercent = (available + innoDbFree) * 100 / total;
  // Free space beyond the total (the data files' unused part counted on top of the free
  // space of their file system) means no usage at all, not a wrapped one.
  return freePercent >= 100 ? 0 : 100 - freePercent;
}

// Works by text comparison inside the server: with the same letter in front and a date of fixed
// width, the order of names is the order of days. For letter A and cutoff 20240110, A20240109 is
// listed and A20240110 is not. For each letter the intermediate tables go first, then the
// temporary ones, then the day tables themselves.
void RunDayMode(CDbConnection& db, const std::string& database, const std::string& accountName,
                const std::string& cutoff) {
  // The name becomes part of an unquoted column name below, so a name that fails the check ends
  // the day mode before any statement is formed.
  if (!IsStatementSafeDatabase(database, accountName)) return;
  // The heading MySQL gives the column of SHOW TABLES for the current database; the WHERE clauses
  // need it to refer to the table name. The connection must therefore already be on this database.
  const std::string column = "Tables_in_" + database;
  // The run flag is read once per letter: a stop request lets the current letter finish and skips
  // the remaining ones.
  for (size_t i = 0; i < kDayLetterCount && g_bRunning.load() != 0; ++i) {
    const std::string letter(1, kDayLetters[i]);
    // The pattern is the letter, nine single-character wildcards (eight digits and the separator)
    // and the suffix, which keeps out the plain day tables of nine characters.
    if (!DropListed(db,
                    "show tables where " + column + " like '" + letter + "_________MID' and " + column + " < '" +
                        letter + cutoff + "\\_MID'",
                    accountName, kLevelInfo))
      return;
    // These tables carry no day letter, so one sweep, made along with the first letter, covers
    // them all.
    if (i == 0) {
      // In "mem_20240105..." the date starts at the fifth character, after the three letters and
      // the underscore.
      if (!DropListed(db,
                      "show tables where substring(" + column + ",5,8) < '" + cutoff + "' and " + column +
                          " like 'mem%' ",
                      accountName, kLevelTrace))
        return;
      // Here the date follows a prefix of eight characters, as in "midaga4h20240105", so it starts
      // at the ninth. The four-hour tables match this listing too and are spared only by the
      // filter.
      if (!DropListed(db,
                      "show tables where substring(" + column + ",9,8) < '" + cutoff + "' and " + column +
                          " like 'mid%' ",
                      accountName, kLevelTrace, IsFourHourTable))
        return;
    }
    if (!DropListed(db,
                    "show tables where " + column + " like '" + letter + "_________TMP' and " + column + " < '" +
                        letter + cutoff + "\\_TMP'",
                    accountName, kLevelInfo))
      return;
    // Eight wildcards after the letter match a day table exactly. "tableinfo", the size register,
    // also has nine characters and fits the pattern of letter T, hence its exclusion by name. This
    // is the only listing that marks attachments, since only the day tables themselves correspond
    // to register rows.
    if (!DropListed(db,
                    "show tables where " + column + " like '" + letter + "________' and " + column + " < '" + letter +
                        cutoff + "' and " + column + " <> 'tableinfo'",
                    accountName, kLevelInfo, {}, [&db](const std::string& name) { MarkAttachmentsDeleted(db, name); }))
      return;
  }
}

// The date is read from the last eight characters of each name, so prefixes of different lengths
// need no special case. The password is passed by pointer, which lets the walk over the accounts
// replace the controller's copy.
int DropStatisticsTables(const std::string& cutoff, ControllerMaintenance& controller) {
  QxAccountFile accounts;
  if (!LoadAccountFile(accounts)) return 0;
  const bool done = ForEachAccountDatabase(accounts, controller.user, &controller.password,
                                           [&](const AccountRecord& account, CDbConnection& db) {
    DbRows rows;
    // A failed listing skips this account only; the walk goes on and the result of the function
    // does not change.
    if (!db.Query("show tables like \"mid%\"", rows)) {
      g_LogFile.Write(kLevelTrace, kTagQX, "delete mid table error, database name:%s", account.database().c_str());
      return;
    }
    for (const DbRow& row : rows) {
      const std::string name = FirstColumn(row);
      // The length check has to come before the subtraction below, which is unsigned and would
      // wrap for a name of fewer than eight characters.
      if (IsFourHourTable(name) || name.size() < kDateChars) continue;
      const std::string date = name.substr(name.size() - kDateChars);
      // Strictly older: with cutoff 20240110 a table dated 20240110 stays. Letters sort after
      // digits, so a name ending in a word is passed over here without a warning.
      if (!(cutoff > date)) continue;
      // Reached by endings that sort before the cutoff without being dates, such as "12_45678".
      // The digit check also covers the second name formed below, which is built from the date.
      if (!IsPlainTableName(name) || !AllDigits(date)) {
        g_LogFile.Write(kLevelWarning, kTagQX, "table name %s is not a plain dated name: not dropped", name.c_str());
        continue;
      }
      // The two drops are independent of each other. Several statistics tables of one date share
      // one log table, so the first of them removes it and the later attempts only leave a
      // "failed" line in the trace.
      for (const std::string& table : {name, "logmid" + date}) {
        const std::string sql = "drop table " + table;
        if (db.Execute(sql))
          ReportDropped(kLevelTrace, table, table);
        else
          g_LogFile.Write(kLevelTrace, kTagQX, "%s failed", sql.c_str());
      }
    }
  });
  return done ? 1 : 0;
}

// Statistics retention comes first and does not depend on the mode. Then either the percentage
// mode or the day mode decides what is deleted, and the attachment registers are walked last, so
// that they see the marks the deletion has set.
void RetentionPass(ControllerMaintenance& controller) {
  CRetentionPassNote note;
  QxAccountFile accounts;
  if (!LoadAccountFile(accounts)) return;
  LogMessage(kLevelInfo, kMsgStartAttachSize);

  const std::string statisticsCutoff = StatisticsCutoff(controller.memory);
  // An empty cutoff means that no statistics table is to be dropped. A failure is logged and the
  // pass continues.
  if (!statisticsCutoff.empty() && DropStatisticsTables(statisticsCutoff, controller) == 0)
    g_LogFile.Write(kLevelError, kTagQX, "Delete Midtable fail");

  std::string cutoff;
  const PercentSettings percent = ReadPercentSettings();
  // The modes exclude each other. While the percentage mode is on, the cutoff stays empty, so
  // nothing is deleted by age even when the disk usage is below the threshold.
  if (percent.on) {
    // Unusable settings end the whole pass, including the attachment registers; there is no
    // fallback to the day mode.
    if (!percent.valid) {
      g_LogFile.Write(kLevelTrace, kTagQX, "ini file data error");
      return;
    }
    CPercentDeleter deleter;
    // On 1 the deleter has already walked the attachment registers itself, so the loop below would
    // repeat that work. On 0 the pass continues and the loop only brings the registers up to date.
    if (deleter.RunPercentMode(controller.user, controller.password, percent.percent, percent.leastDays) == 1) {
      LogMessage(kLevelInfo, kMsgAttachSizeFinished);
      return;
    }
  } else {
    cutoff = DayModeCutoff(controller.memory);
  }

  CAttachWatermarks watermarks;
  watermarks.Load();
  g_LogFile.Write(kLevelTrace, kTagQX, "csStartDate:%s, bDrop:%d", cutoff.c_str(), cutoff.empty() ? 0 : 1);
  const bool done = ForEachAccountDatabase(accounts, controller.user, &controller.password,
                                           [&](const AccountRecord& account, CDbConnection& db) {
    const std::string database = account.database();
    const std::string name = account.name();
    // Stays 0 when the watermarks were not loaded; no date lies below 0, so the register pass then
    // measures the directory of every unmarked day.
    uint32_t watermark = 0;
    if (watermarks.Loaded()) {
      watermark = watermarks.Read(name);
      g_LogFile.Write(kLevelTrace, kTagQX, "read %s = %u", name.c_str(), watermark);
    }
    // With a cutoff, the operation log is cut first. A database without that table goes on to the
    // day mode, but a failed delete leaves the account, with neither table drops nor register
    // pass.
    if (!cutoff.empty()) {
      if (db.TableExists("oprlog") && !db.Execute("delete from oprlog where record_time < '" + cutoff + "' ")) {
        g_LogFile.Write(kLevelError, name.c_str(), "%s", db.LastErrorText().c_str());
        return;
      }
      RunDayMode(db, database, name, cutoff);
    }
    // Has to follow the day mode: the days it has just marked are then removed from the disk in
    // the same pass. It closes the connection, so nothing may use db after it.
    PassAttachmentRegister(db, account, watermark, watermarks, &controller.allocationUnit);
  });
  if (!done) return;
  LogMessage(kLevelInfo, kMsgAttachSizeFinished);
}

CPercentDeleter::CPercentDeleter() = default;

// The object owns the connection. Connect stores a new one in db_ without releasing an earlier
// one, so it is meant to be called once per object.
CPercentDeleter::~CPercentDeleter() { delete db_; }

// Tries the password of the caller first and then, with the same user, the one from the database
// settings file. The password found there stays local; the controller's copy is not changed. No
// default database is given, so the later steps select one with UseDatabase.
bool CPercentDeleter::Connect(const std::string& user, const std::string& password) {
  db_ = new CDbConnection();
  db_->Init(kDbTypeMySql, user, password, "");
  if (!db_->Connect()) {
    CDbSettings settings;
    settings.SetConfigPath(CDbSettings::DefaultPath());
    if (settings.Load() != kDbSettingsOk) {
      g_LogFile.Write(kLevelTrace, kTagQX, "load other dbconfig failure:%s", settings.ConfigPath().c_str());
      return false;
    }
    db_->Init(kDbTypeMySql, user, settings.Password(), "");
    if (!db_->Connect()) {
      g_LogFile.Write(kLevelTrace, kTagQX, "connection other :%s", settings.ConfigPath().c_str());
      return false;
    }
  }
  g_LogFile.Write(kLevelTrace, kTagQX, "Auto delete connect to db");
  return true;
}

// The order matters: the threshold is checked before anything is changed, the account map is
// filled before GetDbAndDate matches schemas against it, and the registers are walked before days
// are deleted. A result of 1 says that the mode took its turn, not that a day was dropped.
int CPercentDeleter::RunPercentMode(const std::string& user, const std::string& password, int percent,
                                    int leastDays) {
  if (!Connect(user, password)) return 0;
  if (!UsageAboveThreshold(percent)) return 0;
  QxAccountFile accounts;
  // Without the account file the map stays empty, so no schema becomes a candidate and no day is
  // deleted.
  if (LoadAccountFile(accounts, "Auto Delete:rfile.loadAllRecords() failure")) {
    for (const AccountRecord& account : accounts.records()) accounts_[account.database()] = account.name();
  }
  if (!watermarks_.Load()) g_LogFile.Write(kLevelTrace, kTagQX, "Auto delete read ini file error");
  if (!GetDbAndDate(leastDays)) return 0;
  // Date 0 selects all register rows. This walk removes the directories marked earlier and may
  // free enough space by itself, which is why the usage is measured again before DeleteDays.
  for (const auto& [database, accountName] : accounts_) {
    PassAttachmentRegisterOfDatabase(*db_, database, accountName, 0, watermarks_);
  }
  if (UsageAboveThreshold(percent)) DeleteDays(percent);
  return 1;
}

// Each measurement that fails gives false, so an unknown usage never leads to a deletion.
bool CPercentDeleter::UsageAboveThreshold(int percent) {
  // The database's file system is that of its data folder (its basedir is only where the
  // server's programs are installed).
  DbRows rows;
  if (!db_->Query("show variables like 'datadir'", rows) || rows.empty()) return false;
  const std::string dir = rows.back().count("Value") ? rows.back().at("Value") : std::string();
  DiskSpace space;
  if (dir.empty() || !QueryDiskSpace(dir, &space)) return false;
  const uint64_t tables = TotalTableSize(*db_);
  const uint64_t files = DataFileSize();
  g_LogFile.Write(kLevelTrace, kTagQX, "all table size is %lld mysql Data files size is %lld",
                  static_cast<long long>(tables), static_cast<long long>(files));
  uint64_t innoDbFree = 0;
  // Dropping tables does not shrink the shared InnoDB files, it only leaves room inside them. With
  // 100 GiB of files and 70 GiB of tables, 30 GiB count as free; without this, deleting days would
  // hardly lower the usage. The comparison also keeps the unsigned subtraction from wrapping.
  if (files >= tables) {
    innoDbFree = files - tables;
  } else {
    g_LogFile.Write(kLevelTrace, kTagQX, "logic error:tables size > file size %lld > %lld",
                    static_cast<long long>(tables), static_cast<long long>(files));
  }
  const uint64_t usage = UsagePercent(space.availableBytes, innoDbFree, space.totalBytes);
  // A usage equal to the threshold counts as above it: 80 against 80 gives true. The negative case
  // is tested first because the cast would turn it into a huge number.
  if (percent < 0 || usage < static_cast<uint64_t>(percent)) return false;
  g_LogFile.Write(kLevelTrace, kTagQX, kUsageAboveText, static_cast<int>(usage), percent);
  return true;
}

// Yields one candidate per database. The query compares characters 2 to 9 of each name as a
// number: "a20240105" gives 20240105 and passes, while "tableinfo" gives 0 and is left out. Leaves
// information_schema as the current database, so DeleteDays has to select another one before each
// day.
bool CPercentDeleter::GetDbAndDate(int leastDays) {
  candidates_.clear();
  if (!db_->UseDatabase("information_schema")) {
    g_LogFile.Write(kLevelTrace, kTagQX, "change to db  information_schema error");
    return false;
  }
  if (leastDays < 0) {
    g_LogFile.Write(kLevelTrace, kTagQX, "GetDbAndDate error: iLeastDays < 0");
    return false;
  }
  // The oldest day of each schema is the minimum of its dated names; the grouped column
  // alone would be whichever row the server meets first.
  const std::string query =
      "SELECT table_schema,min(substring(table_name,2,8)) dates FROM information_schema.tables where "
      "substring(table_name,2,8)>20000000 group by table_schema order by dates";
  DbRows rows;
  if (!db_->Query(query, rows)) {
    g_LogFile.Write(kLevelTrace, kTagQX, "fail to get all tables by sql:%s", query.c_str());
    return false;
  }
  g_LogFile.Write(kLevelTrace, kTagQX, "success to get all tables by sql:%s", query.c_str());
  // The server reports schema names in lower case (lower_case_table_names = 1).
  std::map<std::string, std::string> byLowerName;
  // Maps the lower-case form back to the spelling in the account file, because accounts_ is later
  // searched with that spelling.
  for (const auto& entry : accounts_) byLowerName[Lower(entry.first)] = entry.first;
  for (const DbRow& row : rows) {
    const auto schema = row.find("table_schema");
    const auto dates = row.find("dates");
    if (schema == row.end() || dates == row.end()) continue;
    const auto account = byLowerName.find(Lower(schema->second));
    // Keeps schemas that belong to no account out of the candidates, so their tables are never
    // dropped.
    if (account == byLowerName.end()) continue;
    // Appending keeps the order of the query, which DeleteDays relies on to take the oldest day
    // first.
    candidates_.emplace_back(account->second, static_cast<int32_t>(std::atoi(dates->second.c_str())));
  }
  return true;
}

// The list holds a single day per database, so one run removes at most one day from each; further
// days wait for a later pass. The usage is measured after each deletion, and a failed measurement
// also ends the run, since it reads as below the threshold.
int CPercentDeleter::DeleteDays(int percent) {
  const std::string today = TodayText();
  for (const auto& [database, date] : candidates_) {
    if (std::to_string(date) == today) continue;
    if (!db_->UseDatabase(database)) {
      g_LogFile.Write(kLevelTrace, kTagQX, "change to db:%s error", database.c_str());
      return 0;
    }
    g_LogFile.Write(kLevelTrace, kTagQX, "start delete  from  DB:%s Date:%d", database.c_str(), date);
    DeleteDay(database, date);
    if (!UsageAboveThreshold(percent)) return 1;
  }
  return 1;
}

// REQUIRES: `database` is the current database, because most statements here do not name it. A
// failed step is logged and the next group still runs, so a day can be removed in part.
void CPercentDeleter::DeleteDay(const std::string& database, int32_t date) {
  if (!IsStatementSafeDatabase(database, kTagQX)) return;
  CDbConnection& db = *db_;
  const std::string day = std::to_string(date);
  const std::string column = "Tables_in_" + database;

  std::string sql = "delete from tableinfo where substring(name,2,8)='" + day + "'";
  if (db.Execute(sql))
    g_LogFile.Write(kLevelTrace, kTagQX, "delete from TableInfo success DB:%s Date:%d", database.c_str(), date);
  else
    g_LogFile.Write(kLevelTrace, kTagQX, "delete from TableInfo failed  Sql:%s", sql.c_str());
  sql = "delete from oprlog where date(record_time) = '" + day + "'";
  if (db.Execute(sql))
    g_LogFile.Write(kLevelTrace, kTagQX, "delete from oprlog success DB:%s Date:%d", database.c_str(), date);
  else
    g_LogFile.Write(kLevelTrace, kTagQX, "delete from oprlog failed  Sql:%s", sql.c_str());

  // The day tables, each with its attachment mark in one transaction.
  DbRows rows;
  // Looks only at characters 2 to 9, so the listing for 20240105 contains "a20240105" as well as
  // "a20240105_mid".
  if (db.Query("show tables where substring(" + column + ",2,8)='" + day + "'", rows)) {
    for (const DbRow& row : rows) {
      const std::string name = FirstColumn(row);
      if (!IsPlainTableName(name)) continue;
      db.BeginTransaction();
      sql = "drop table  " + name;
      if (!db.Execute(sql)) {
        g_LogFile.Write(kLevelTrace, kTagQX, "drop orig  table failed  Sql:%s", sql.c_str());
        db.Rollback();
        // One failed drop ends this listing only; the statistics and temporary tables below are
        // still handled.
        break;
      }
      g_LogFile.Write(kLevelTrace, kTagQX, "drop orig table success DB:%s Date:%d", database.c_str(), date);
      // The server may list the name in lower case, so the letter is raised before the lookup, as
      // DropListed does with the whole name in the day mode.
      const char letter = RegisterLetterOfDayTable(static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
      if (letter != 0 && db.TableExists("AttachInfo")) {
        sql = "update AttachInfo set file_del = 1 where table_name = '" + std::string(1, letter) + name.substr(1) + "' ";
        if (!db.Execute(sql)) {
          db.Rollback();
          g_LogFile.Write(kLevelTrace, kTagQX, "Update AttachInfo error SQL:%s", sql.c_str());
        }
      }
      db.Commit();
    }
  }

  // Statistics and aggregation tables of the day, then the intermediate ones.
  const std::string listings[] = {
      "show tables from " + database + " like 'mid_____" + day + "'",
      // The aggregation tables of the day are "mem_<date>_<slice>_<kind>_<device>".
      "show tables from " + database + " like 'mem_" + day + "_%'",
      "show tables where substring(" + column + ",2,12)='" + day + "_mid'",
  };
  // Carries a failed drop out of the inner loop, so that the remaining listings are skipped too.
  // The temporary tables after the loop do not depend on it.
  bool failed = false;
  for (const std::string& listing : listings) {
    if (failed || !db.Query(listing, rows)) break;
    for (const DbRow& row : rows) {
      const std::string name = FirstColumn(row);
      // The first listing allows any five characters between "mid" and the date, so
      // "midaga4h20240105" is among its results and has to be spared here.
      if (IsFourHourTable(name) || !IsPlainTableName(name)) continue;
      if (!DropReported(db, name, database, date, "mid")) {
        failed = true;
        break;
      }
    }
  }
  if (db.Query("show tables where substring(" + column + ",2,12)='" + day + "_tmp'", rows)) {
    for (const DbRow& row : rows) {
      const std::string name = FirstColumn(row);
      if (!IsPlainTableName(name)) continue;
      if (!DropReported(db, name, database, date, "tmp")) break;
    }
  }

  // Removes the attachment directories of this day at once, so the measurement that DeleteDays
  // makes next already includes the space they freed.
  const auto account = accounts_.find(database);
  PassAttachmentRegisterOfDatabase(db, database, account == accounts_.end() ? std::string() : account->second, date,
                                   watermarks_);
}

}  // namespace qx
