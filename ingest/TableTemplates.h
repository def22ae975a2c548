// Creation of tables from the templates of xml/aclog.xml, the ensure step every writer runs
// before it stores into a table, and the repair of a configuration table whose definition
// file the server cannot read. Called on session worker threads, each with its own connection.
#pragma once

#include <string>
#include <string_view>

namespace qx {

class CDbConnection;
class CXmlDoc;
struct SessionSlot;

// Results of CreateTableFromTemplate.
constexpr int kTemplateOpenFailed = 3124;
constexpr int kTemplateCreateFailed = 3244;

// Template file attempts: 20, 500 ms apart.
constexpr int kTemplateOpenAttempts = 20;
constexpr unsigned kTemplateRetryMs = 500;

/// What the table operations need of a session: its connection, the account database (the
/// folder of the definition files) and the tag of its log records (the account name).
struct TableContext {
  CDbConnection& db;
  std::string database;
  std::string tag;
};
/// The context of a session slot. REQUIRES: slot.db set.
TableContext TableContextOf(SessionSlot& slot);

/// Makes sure "name" (or "name_suffix") exists, creating it from its template, and adds the
/// "AttachInfo" row of a new I, M, P or U day table. With a suffix, probes the table with a
/// SELECT; when the probe finds it unusable (IsMissingTable) its definition file is repaired
/// and, when the table does not exist at all, it is dropped. Returns 1 when the table is
/// usable, else 0. A table that exists is not created and the template file is not read.
int EnsureTable(const TableContext& ctx, std::string_view name, std::string_view suffix = {});
int EnsureTable(SessionSlot& slot, std::string_view name, std::string_view suffix = {});

/// Creates "name" (or "name_suffix") from its template unless it exists. Returns 0 on success or
/// when there is nothing to do, kTemplateOpenFailed when the template file cannot be read, or
/// kTemplateCreateFailed when there is no template for the name or the CREATE fails (message
/// 127). Names are checked first: only day tables, "oprlog" and the configuration tables.
int CreateTableFromTemplate(const TableContext& ctx, std::string_view name, std::string_view suffix = {});

/// Replaces the definition file of `fullName` (a configuration table with suffix) in the
/// server's data folder by the copy accfg/<fullName>.frm of the program directory. Does nothing
/// for a name without an underscore, for names that are not plain identifiers, or when the copy
/// is missing. Logs every step.
void RepairTableDefinition(const std::string& fullName, const std::string& database, CDbConnection& db);

/// Reads xml/aclog.xml and parses it into `doc`: up to kTemplateOpenAttempts attempts, each
/// failure logged at level 4 with tag "QX" as "open file error, line %d number:%d" (`place`,
/// errno). False after the last attempt.
bool LoadTemplateDocument(CXmlDoc& doc, int place);

/// A template with its one "%s" replaced by `name` and "%%" by "%"; every other byte, including a
/// stray '%', is kept as it is (the template is never used as a printf format).
std::string FormatTemplate(std::string_view templ, std::string_view name);

/// Tests only: attempts and pause of the template file reader (defaults 20 and 500 ms).
void SetTemplateRetryForTest(int attempts, unsigned retryMs);

}  // namespace qx
