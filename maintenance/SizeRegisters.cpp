// The size register and the attachment register of the account databases.
//
// Every name read from a register or a listing is checked before it reaches a path or a
// statement: an AttachInfo name must be a kind letter and eight digits, a table name a plain
// name (maintenance/DirectoryTree.h); other rows are logged and left alone.
#include "maintenance/SizeRegisters.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/DbConnection.h"
#include "foundation/DbSettings.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RunFlag.h"
#include "maintenance/AccountDatabases.h"
#include "maintenance/DirectoryTree.h"
#include "maintenance/MaintenanceSettings.h"
#include "platform/DiskSpace.h"

namespace qx {
namespace {

constexpr int kFirstRealYear = 1899;  // a "date" at or below it means all days

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A missing column reads as empty text, which the number conversions of the callers turn into 0.
std::string Column(const DbRow& row, const char* name) {
  const auto found = row.find(name);
  return found == row.end() ? std::string() : found->second;
}

long long ParseInt64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// The date of a register name: the name without its first letter, as an integer.
uint32_t RegisterDate(const std::string& name) {
  // "A20240105" gives 20240105. A name without anything after its letter gives 0 and sorts to the
  // front.
  return name.size() > 1 ? static_cast<uint32_t>(std::atoi(name.c_str() + 1)) : 0;
}

// The flag changes only the tag and the wording of the log lines; the unit is handed to
// GetDirSize.
struct PassForm {
  bool percentMode = false;
  uint32_t unit = 0;  // 0: plain sizes
};

// Handles each row in one of three ways: a marked day is deleted, a day before the watermark is
// skipped, and any other day is measured and its size stored. With watermark 20240103, the day
// 20240102 keeps its registered size, 20240103 is measured again, and 20240105 raises the
// watermark and is measured.
void WalkAttachmentRows(CDbConnection& db, const std::string& database, const std::string& accountName,
                        DbRows& rows, uint32_t watermark, CAttachWatermarks& watermarks, const PassForm& form) {
  // The watermark rises during the walk, so the rows must come in date order; an older day after a
  // newer one would be skipped unmeasured. Rows of the same date but different kinds are all
  // measured, as only earlier dates are skipped.
  std::stable_sort(rows.begin(), rows.end(), [](const DbRow& a, const DbRow& b) {
    return RegisterDate(Column(a, "table_name")) < RegisterDate(Column(b, "table_name"));
  });
  const std::string root = AttachmentRoot();
  const char* tag = form.percentMode ? kTagQX : accountName.c_str();
  if (root.empty()) {
    // Without a root every size would read 0 and overwrite the counted ones.
    g_LogFile.Write(kLevelWarning, tag, "no attachment root (FilePath): the attachment register is left as it is");
    return;
  }
  for (size_t n = 0; n < rows.size(); ++n) {
    const unsigned row = static_cast<unsigned>(n);
    const std::string name = Column(rows[n], "table_name");
    // The test for an empty name protects the access to its first character. Rows with an unknown
    // letter are passed over without a log line.
    if (name.empty() || AttachmentKindOfRegisterLetter(name[0]) == nullptr) continue;
    if (!IsDatedName(name)) {
      g_LogFile.Write(kLevelWarning, tag, "AttachInfo row %s is not a kind letter and a date: left alone", name.c_str());
      continue;
    }
    const std::string dir = root + AttachmentRelativeDir(database, name);
    // Tested before the watermark, because marked days are usually old ones and would otherwise be
    // skipped and never removed.
    if (std::atoi(Column(rows[n], "file_del").c_str()) != 0) {
      if (form.percentMode)
        g_LogFile.Write(kLevelTrace, tag, "username:%s:auto delete dir: %s", accountName.c_str(), dir.c_str());
      else
        g_LogFile.Write(kLevelTrace, tag, "auto delete dir: %s", dir.c_str());
      // The row goes only after the directory was reported deleted. Otherwise it stays marked, and
      // the next walk that reads it tries again.
      if (DeleteAttachmentDirectory(root, database, name))
        db.Execute("DELETE FROM AttachInfo WHERE table_name = '" + name + "' ");
      continue;
    }
    const uint32_t date = RegisterDate(name);
    if (date < watermark) {
      if (form.percentMode)
        g_LogFile.Write(kLevelTrace, tag, "UserName:%s,not GetDirSize(%s), nRow=%u", accountName.c_str(), dir.c_str(),
                        row);
      else
        g_LogFile.Write(kLevelTrace, tag, "not GetDirSize(%s), nRow=%u", dir.c_str(), row);
      continue;
    }
    if (date > watermark) {
      const bool saved = watermarks.Write(accountName, date);
      // Raised only when the new value was saved; after a failed save the next later row tries
      // again. The current row is measured in both cases.
      if (saved) watermark = date;
      g_LogFile.Write(kLevelTrace, kTagQX, "write %s = %s, saveRet = %d", accountName.c_str(), name.c_str() + 1,
                      saved ? 1 : 0);
    }
    if (!form.percentMode) g_LogFile.Write(kLevelTrace, tag, "start GetDirSize(%s), nRow=%u", dir.c_str(), row);
    // The day equal to the watermark is measured on every walk, so the size of the newest day
    // follows its growth.
    const uint64_t size = GetDirSize(root, database, name, form.unit);
    const std::string sql = "UPDATE AttachInfo set file_size = " + std::to_string(static_cast<long long>(size)) +
                            " WHERE table_name = '" + name + "' ";
    if (db.Execute(sql)) {
      if (form.percentMode)
        g_LogFile.Write(kLevelTrace, tag, "%s: ExeSql success. sql:%s", accountName.c_str(), sql.c_str());
      else
        g_LogFile.Write(kLevelTrace, tag, "ExeSql success. sql:%s", sql.c_str());
    } else {
      g_LogFile.Write(kLevelTrace, tag, "ExeSql failure. sql:%s", sql.c_str());
    }
  }
}

}  // namespace

// Deletes the rows of tables that no longer exist in the current database of the connection.
void CleanSizeRegister(CDbConnection& db) {
  DbRows rows;
  if (!db.Query("select name from TableInfo", rows)) {
    g_LogFile.Write(kLevelTrace, kTagQx, "select TableInfo failed");
    return;
  }
  // One listing answers for every row. Table names compare without case: the server keeps
  // them in lower case (lower_case_table_names = 1).
  DbRows tables;
  // A failed listing must end the function here: with an empty set every row would look orphaned
  // and be deleted.
  if (!db.Query("SHOW TABLES", tables)) return;
  std::set<std::string> existing;
  for (const DbRow& table : tables) {
    if (!table.empty()) existing.insert(Lower(table.begin()->second));
  }
  for (const DbRow& row : rows) {
    const auto found = row.find("name");
    if (found == row.end()) continue;
    const std::string& name = found->second;
    if (existing.count(Lower(name)) != 0) continue;
    g_LogFile.Write(kLevelTrace, kTagQx, "delete from TableInfo where name = '%s' begin !", name.c_str());
    // Names in this register are not checked to be plain, so they are escaped before they enter
    // the statement.
    if (!db.Execute("delete from TableInfo where name = '" + db.EscapeString(name) + "'")) {
      g_LogFile.Write(kLevelTrace, kTagQx, "delete from TableInfo where name = '%s' failed !", name.c_str());
    }
  }
}

// Rebuilds the size register of every account from the table status the server reports, on
// connections of its own and with freshly loaded settings.
void CollectTableSizes() {
  CDbSettings settings;
  settings.SetConfigPath(CDbSettings::DefaultPath());
  if (settings.Load() != kDbSettingsOk) {
    LogMessage(kLevelError, kMsgReadDbConfigFailed);
    return;
  }
  QxAccountFile accounts;
  if (!LoadAccountFile(accounts)) return;
  LogMessage(kLevelInfo, kMsgStartTableSize);
  // A copy that can be changed, since the walk over the accounts takes the password by pointer.
  std::string password = settings.Password();
  const bool done = ForEachAccountDatabase(accounts, settings.User(), &password,
                                           [](const AccountRecord& account, CDbConnection& db) {
    const std::string database = account.database();
    const std::string name = account.name();
    const std::string status = "show table status where Name not like \"mem%\"";
    DbRows rows;
    if (!db.Query(status, rows)) {
      g_LogFile.Write(kLevelTrace, kTagQX, "DBName = %s, SQL = %s", database.c_str(), status.c_str());
      db.Close();
      return;
    }
    g_LogFile.Write(kLevelTrace, kTagQX, "show table status success");
    // Comes after the listing has succeeded, so a failed query leaves the earlier sizes in place.
    db.Execute("truncate table TableInfo");
    for (const DbRow& row : rows) {
      // Data and indexes together: 16384 and 32768 bytes are stored as 49152. A value the server
      // does not give counts as 0.
      const long long size = ParseInt64(Column(row, "Data_length")) + ParseInt64(Column(row, "Index_length"));
      const std::string sql = "insert into TableInfo(name, size)values('" + db.EscapeString(Column(row, "Name")) +
                              "'," + std::to_string(size) + ")";
      if (db.Execute(sql))
        g_LogFile.Write(kLevelTrace, name.c_str(), "exec sql success. DBName = %s, SQL = %s", database.c_str(),
                        sql.c_str());
      else
        g_LogFile.Write(kLevelTrace, name.c_str(), "DBName = %s, SQL = %s", database.c_str(), sql.c_str());
    }
    // Takes out tables that were dropped while the rows were being inserted.
    CleanSizeRegister(db);
    db.Close();
  });
  if (!done) return;
  LogMessage(kLevelInfo, kMsgTableSizeFinished);
}

// Closes the connection on each path, so the caller must be done with it.
void PassAttachmentRegister(CDbConnection& db, const AccountRecord& account, uint32_t watermark,
                            CAttachWatermarks& watermarks, uint32_t* allocationUnit) {
  const std::string query = "SELECT * FROM AttachInfo";
  DbRows rows;
  if (!db.Query(query, rows)) {
    g_LogFile.Write(kLevelTrace, kTagQx, "%s", query.c_str());
    db.Close();
    return;
  }
  DiskSpace space;
  const std::string root = AttachmentRoot();
  // The unit is replaced only by a usable measurement: not 0, which would mean plain sizes, and
  // within the 32 bits of the field. Otherwise the value of an earlier pass stays in force.
  if (!root.empty() && QueryDiskSpace(root, &space) && space.blockBytes != 0 && space.blockBytes <= UINT32_MAX)
    *allocationUnit = static_cast<uint32_t>(space.blockBytes);
  PassForm form;
  form.unit = *allocationUnit;
  WalkAttachmentRows(db, account.database(), account.name(), rows, watermark, watermarks, form);
  // Also clears the size rows of the tables the day mode has dropped just before.
  CleanSizeRegister(db);
  db.Close();
}

// Leaves the connection open, because the percentage mode goes on using it, but makes `database`
// the current one.
void PassAttachmentRegisterOfDatabase(CDbConnection& db, const std::string& database, const std::string& accountName,
                                      int date, CAttachWatermarks& watermarks) {
  if (!db.UseDatabase(database)) return;
  // A real date such as 20240105 restricts the walk to the rows of that day; 0 takes the whole
  // register.
  const std::string query = date > kFirstRealYear ? "SELECT * FROM AttachInfo where substring(table_name,2,8)=" +
                                                        std::to_string(date)
                                                  : std::string("SELECT * FROM AttachInfo");
  DbRows rows;
  if (!db.Query(query, rows)) {
    g_LogFile.Write(kLevelTrace, kTagQx, "%s", query.c_str());
    return;
  }
  PassForm form;
  form.percentMode = true;
  // The watermark is read on each call, so a value raised by an earlier walk is taken into
  // account.
  WalkAttachmentRows(db, database, accountName, rows, watermarks.Read(accountName), watermarks, form);
}

}  // namespace qx
