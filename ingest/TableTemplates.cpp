// Tables made from the templates of xml/aclog.xml, the ensure step and the definition-file repair.
//
// Template file layout (read afresh for every creation, so an edited template counts for the
// next table):
//   <root>
//     <table> <A>CREATE ... %s ...</A> ... <oprlog>...</oprlog> </table>   day tables, "oprlog"
//     <table table="GroupName">CREATE ...</table> ...                      configuration tables
//     <Mem> ... </Mem>                                                     aggregation tables
// Only names this service creates reach a statement: day tables, "oprlog" and the fifteen
// configuration tables, with no suffix or "sync".
#include "ingest/TableTemplates.h"

#include <atomic>
#include <cctype>
#include <cerrno>

#include "foundation/DbConnection.h"
#include "foundation/DbErrors.h"
#include "foundation/ErrorText.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/XmlDoc.h"
#include "ingest/SessionContext.h"
#include "ingest/TableNames.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"

namespace qx {

namespace {

// Creates account tables on demand from XML templates and checks the suffixed ones. EnsureTable
// tests for the table; if it is absent, CreateTableFromTemplate loads the document, picks the
// template, fills in the name and executes the statement, and an attachment register row may
// follow. A suffixed table is then probed with a select, and a missing-table error leads to
// RepairTableDefinition, which swaps in a stored definition file. The two atomics hold the retry
// settings shared by all callers.
std::atomic<int> g_templateAttempts{kTemplateOpenAttempts};
std::atomic<unsigned> g_templateRetryMs{kTemplateRetryMs};

// Places named in the "open file error" records.
constexpr int kPlaceCreateTable = 3110;

// CreateTableFromTemplate and EnsureTable both ask this before any statement is built, since names
// enter the SQL text unquoted.
bool IsCreatableName(std::string_view name, std::string_view suffix) {
  if (!suffix.empty() && suffix != kSyncSuffix) return false;
  return IsLogTableName(name) || IsConfigTableName(name);
}

// Letters, digits and '_' only: such a name is its own file name in the data folder.
bool IsPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast is needed because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop would not end for a non-empty `to`.
  if (from.empty()) return;
  // The search resumes behind the inserted text because `to` may contain `from`: "GroupName"
  // becomes "GroupName_sync", which would otherwise match again without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The template text for a name, or false when the file has none for it.
bool FindTemplate(CXmlDoc& doc, std::string_view name, std::string& templ) {
  if (!doc.FindElement("root") || !doc.EnterElement()) return false;
  const bool config = IsConfigTableName(name);
  // Day tables share one template per type: "U20240131" looks for the element "U". Reading
  // `name[0]` needs a non-empty name, which the caller's name check ensures.
  const std::string child = IsOprLogName(name) ? std::string(kOprLogTable) : std::string(1, name[0]);
  while (doc.FindElement("table")) {
    if (config) {
      if (doc.GetAttribute("table") == name) {
        templ = doc.GetText();
        return true;
      }
      continue;
    }
    if (!doc.EnterElement()) continue;
    if (doc.FindElement(child.c_str())) {
      templ = doc.GetText();
      return true;
    }
    // Returns to the table level so that the next search sees the sibling tables.
    doc.LeaveElement();
  }
  return false;
}

bool TableExistsExactly(CDbConnection& db, const std::string& name) {
  // Escaping keeps the '_' of "GroupName_sync" from matching some other character in a similar
  // name.
  return db.TableExists(ExactLikePattern(name));
}

}  // namespace

// The slot must already hold a connection, since `db` is dereferenced here.
TableContext TableContextOf(SessionSlot& slot) { return TableContext{*slot.db, slot.Database(), slot.Tag()}; }

// Works in one pass: "%%" becomes "%", the first "%s" becomes the name, and later "%s" or other
// "%" stay as they are. With the name "T", "a %s b%% %s" gives "a T b% %s".
std::string FormatTemplate(std::string_view templ, std::string_view name) {
  std::string out;
  out.reserve(templ.size() + name.size());
  bool used = false;
  for (size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '%' && i + 1 < templ.size()) {
      if (templ[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (templ[i + 1] == 's' && !used) {
        out.append(name);
        used = true;
        ++i;
        continue;
      }
    }
    out += templ[i];
  }
  return out;
}

void SetTemplateRetryForTest(int attempts, unsigned retryMs) {
  // At least one attempt is kept, or LoadTemplateDocument would fail without trying to read.
  g_templateAttempts = attempts > 0 ? attempts : 1;
  g_templateRetryMs = retryMs;
}

bool LoadTemplateDocument(CXmlDoc& doc, int place) {
  const std::string path = ProgramPath("xml\\aclog.xml");
  const int attempts = g_templateAttempts.load();
  std::string text;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (ReadWholeFile(path, &text)) {
      doc.Parse(text);  // lenient: whatever could be indexed is searched
      return true;
    }
    g_LogFile.Write(kLevelTrace, kTagQX, "open file error, line %d number:%s", place, ErrnoWithText(errno).c_str());
    // No pause follows the last attempt: three attempts mean two pauses, during which the calling
    // thread is blocked.
    if (attempt + 1 < attempts) SleepMs(g_templateRetryMs.load());
  }
  return false;
}

int CreateTableFromTemplate(const TableContext& ctx, std::string_view name, std::string_view suffix) {
  if (name.empty() && suffix.empty()) return 0;
  const std::string nameText(name);
  const std::string fullName = FullTableName(name, suffix);
  if (!IsCreatableName(name, suffix)) {
    g_LogFile.Write(kLevelWarning, ctx.tag.c_str(), "%sno template for this name",
                    FormatMessageText(kMsgCreateTableFailed, fullName.c_str()).c_str());
    return kTemplateCreateFailed;
  }
  CXmlDoc doc;
  if (!LoadTemplateDocument(doc, kPlaceCreateTable)) return kTemplateOpenFailed;
  std::string templ;
  if (!FindTemplate(doc, name, templ) || templ.empty()) {
    g_LogFile.Write(kLevelWarning, ctx.tag.c_str(), "%sno template in xml/aclog.xml",
                    FormatMessageText(kMsgCreateTableFailed, nameText.c_str()).c_str());
    return kTemplateCreateFailed;
  }
  std::string statement = FormatTemplate(templ, name);
  // FormatTemplate inserted the bare name. Replacing every occurrence also covers templates that
  // spell the name out instead of using "%s".
  if (!suffix.empty()) ReplaceAll(statement, name, fullName);
  // Existence is tested only after the template work, so a missing template is a failure even when
  // the table is already there.
  if (TableExistsExactly(ctx.db, fullName)) return 0;
  if (!ctx.db.Execute(statement)) {
    g_LogFile.Write(kLevelWarning, ctx.tag.c_str(), "%s%s",
                    FormatMessageText(kMsgCreateTableFailed, nameText.c_str()).c_str(),
                    ctx.db.LastErrorText().c_str());
    return kTemplateCreateFailed;
  }
  return 0;
}

// Returns 1 to let the caller go on and 0 to stop it, the reverse of CreateTableFromTemplate,
// where 0 is success.
int EnsureTable(const TableContext& ctx, std::string_view name, std::string_view suffix) {
  const std::string fullName = FullTableName(name, suffix);
  if (!IsCreatableName(name, suffix)) {
    g_LogFile.Write(kLevelError, ctx.tag.c_str(), "refused table name %s", fullName.c_str());
    return 0;
  }
  if (!TableExistsExactly(ctx.db, fullName)) {
    if (CreateTableFromTemplate(ctx, name, suffix) != 0) return 0;
    // Reached only for a table that was just created; types without attachments give an empty row
    // name and skip the insert.
    const std::string attachRow = AttachInfoName(name);
    if (!attachRow.empty() && name.substr(0, 8) != "UserName") {
      // Result not checked: the row may exist already.
      ctx.db.Execute(std::string("insert into ") + kAttachInfoTable + "(table_name,file_size,file_del)values('" +
                     attachRow + "',0,0)");
    }
  }
  // A table can be listed and still fail to open, so a real read is tried.
  if (!suffix.empty() && !ctx.db.Execute("select * from " + fullName + " limit 1")) {
    const int error = ctx.db.LastErrorNumber();
    g_LogFile.Write(kLevelError, kTagQx, "err num %d", error);
    // Other errors are only logged, and the result is still 1.
    if (IsMissingTable(error)) {
      RepairTableDefinition(fullName, ctx.database, ctx.db);
      // The drop follows the repair, so the definition file has been dealt with first. Once the
      // table is gone, a later call creates it anew.
      if (IsNoSuchTable(error)) ctx.db.Execute("drop table " + fullName);
      return 0;
    }
  }
  return 1;
}

int EnsureTable(SessionSlot& slot, std::string_view name, std::string_view suffix) {
  return EnsureTable(TableContextOf(slot), name, suffix);
}

// Works directly on the server's files, so its data folder must be reachable from this process
// under the path the server reports. Failures are logged, not returned.
void RepairTableDefinition(const std::string& fullName, const std::string& database, CDbConnection& db) {
  DbRows rows;
  if (!db.Query("show variables like 'datadir'", rows) || rows.empty()) {
    g_LogFile.Write(kLevelWarning, kTagQx, "Get datadir failed");
    return;
  }
  std::string dataDir = rows.back()["Value"];
  // "AcConfig" ends here without a log entry, while "AcConfig_sync" goes on.
  if (fullName.find('_') == std::string::npos) return;
  // Both names become path parts; refusing separators and dots keeps the path inside the data
  // folder.
  if (!IsPlainIdentifier(fullName) || !IsPlainIdentifier(database) || dataDir.empty()) {
    g_LogFile.Write(kLevelWarning, kTagQx, "definition file of %s.%s not repaired: unusable name",
                    database.c_str(), fullName.c_str());
    return;
  }
  // The server keeps lower-case file names under lower_case_table_names.
  std::string dbFile = database;
  std::string tableFile = fullName;
  DbRows lower;
  // If the setting cannot be read, the names keep their case.
  if (db.Query("show variables like 'lower_case_table_names'", lower) && !lower.empty() &&
      lower.back()["Value"] != "0") {
    dbFile = Lower(dbFile);
    tableFile = Lower(tableFile);
  }
  const std::string path = JoinPath(JoinPath(dataDir, dbFile), tableFile + ".frm");
  std::string copy = ProgramPath("accfg\\" + fullName + ".frm");
  // The exact spelling is tried first, then the lower-case one.
  if (!FileExists(copy)) copy = ProgramPath("accfg\\" + Lower(fullName) + ".frm");
  if (!FileExists(copy)) {
    // Without a copy the server's file is left alone: deleting it would lose the table for good.
    g_LogFile.Write(kLevelWarning, kTagQx, "no copy %s, %s left as it is", copy.c_str(), path.c_str());
    return;
  }
  g_LogFile.Write(kLevelInfo, kTagQx, "delete file %s begin", path.c_str());
  // A failed removal does not stop the repair; the copy is still attempted over the existing file.
  if (RemoveFile(path)) {
    g_LogFile.Write(kLevelInfo, kTagQx, "delete file %s success", path.c_str());
  } else {
    g_LogFile.Write(kLevelInfo, kTagQx, "delete file %s failed!", path.c_str());
  }
  if (!CopyFileOverwrite(copy, path)) {
    g_LogFile.Write(kLevelWarning, kTagQx, "copy %s to %s failed", copy.c_str(), path.c_str());
  }
}

}  // namespace qx
