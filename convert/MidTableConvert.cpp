// The statistics converter: choice of the next aggregation table, the day's statistics
// tables, the conversion transaction, the rebuild after a reconnect and the final pass.
//
// Invariants:
// - Every name that reaches a statement is either formatted here from checked parts or read
//   back from a listing and accepted by ParseMemTableName; the account database goes between
//   backticks. Templates of xml/aclog.xml are formatted by FormatStatement, never by printf.
// - The aggregation rows leave their table only in the transaction that adds them to the
//   statistics tables; a table is dropped only while it is empty, under a write lock, except
//   for the forced drop of a table that failed kForcedDropFailures times (logged as a loss).
// - A pass that neither converts nor drops anything ends in the wait, so a table that cannot
//   be converted or dropped now never makes the thread spin.
// - A lock conflict with ingestion or a lost connection is no failure of the table: the
//   conversion is tried again (after a pause, or after the next reconnect) and not counted.
//   Only failures of the table's own data or of the templates count towards the forced drop,
//   each table on its own.
// - LogMid holds, per kind and device, the highest slice converted; no rebuild adds a slice
//   at or below it, and a converter rebuilds only its own device's tables, one converter of
//   an account database at a time.
#include "convert/MidTableConvert.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>

#include "foundation/Console.h"
#include "foundation/DbConnection.h"
#include "foundation/DbErrors.h"
#include "foundation/DbSettings.h"
#include "foundation/LogFile.h"
#include "foundation/RealTimeLog.h"
#include "foundation/Messages.h"
#include "foundation/RunFlag.h"
#include "foundation/XmlDoc.h"
#include "ingest/Aggregation.h"
#include "ingest/DeviceMaps.h"
#include "ingest/TableNames.h"
#include "ingest/TableTemplates.h"
#include "platform/BinarySemaphore.h"
#include "platform/Clock.h"

namespace qx {
namespace {

constexpr char kKinds[] = {'F', 'A', 'T', 'U'};          // order of the statistics tables
constexpr char kConvertAllKinds[] = {'A', 'F', 'T', 'U'};  // order of the final pass
constexpr int kMaxTemplateCount = 64;                    // MidCnt and Cnt above this are refused
constexpr const char kDashes[] = "--------------------------------------------------\n";

// Places named in the "open file error" records.
constexpr int kPlacePrepare = 5101;
constexpr int kPlaceConvert = 5102;
constexpr int kPlaceRecover = 5103;

std::atomic<int> g_dropLockWaitSeconds{10};
std::atomic<int> g_lockWaitSeconds{-1};  // -1: the server's innodb_lock_wait_timeout
constexpr int kRecoveryLockWaitSeconds = 600;  // how long a rebuild waits for another converter's

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return std::string();
  return std::string(buf, static_cast<size_t>(std::min(n, static_cast<int>(sizeof buf) - 1)));
}

// ---- template file ----

// Walks from the document level along `path`; the last element is the current one.
bool FindPath(CXmlDoc& doc, std::initializer_list<const char*> path) {
  bool first = true;
  for (const char* name : path) {
    if (!first && !doc.EnterElement()) return false;
    first = false;
    if (!doc.FindElement(name)) return false;
  }
  return true;
}

// The text of the child `child` of the element at `path`; empty when either is missing.
// Works on a copy, so that every look-up starts at the top whatever the element order.
std::string TextAt(const CXmlDoc& loaded, std::initializer_list<const char*> path, const char* child) {
  CXmlDoc doc = loaded;
  if (!FindPath(doc, path) || !doc.EnterElement() || !doc.FindElement(child)) return std::string();
  return doc.GetText();
}

int CountAt(const CXmlDoc& loaded, std::initializer_list<const char*> path, const char* child) {
  const int n = std::atoi(TextAt(loaded, path, child).c_str());
  return n < 0 ? 0 : std::min(n, kMaxTemplateCount);
}

struct MidTab {
  std::string name, create, convert;
};

MidTab MidTabAt(const CXmlDoc& loaded, char kind, int i) {
  const char kindName[2] = {kind, 0};
  char tab[24];
  std::snprintf(tab, sizeof tab, "MidTab%d", i);
  MidTab t;
  t.name = TextAt(loaded, {"root", "Conv", kindName, tab}, "Name");
  t.create = TextAt(loaded, {"root", "Conv", kindName, tab}, "Create");
  t.convert = TextAt(loaded, {"root", "Conv", kindName, tab}, "Convert");
  return t;
}

int MidCount(const CXmlDoc& loaded, char kind) {
  const char kindName[2] = {kind, 0};
  return CountAt(loaded, {"root", "Conv", kindName}, "MidCnt");
}

std::vector<std::string> RebuildStatements(const CXmlDoc& loaded, char kind) {
  const char kindName[2] = {kind, 0};
  std::vector<std::string> out;
  const int m = CountAt(loaded, {"root", "Rec", kindName}, "Cnt");
  for (int i = 1; i <= m; ++i) {
    char r[24];
    std::snprintf(r, sizeof r, "R%d", i);
    out.push_back(TextAt(loaded, {"root", "Rec", kindName, r}, "RSQL"));
  }
  return out;
}

// ---- statement templates ----

void AppendPadded(std::string& out, const std::string& text, int width, bool left, bool zero) {
  const size_t w = static_cast<size_t>(width);
  if (text.size() >= w) {
    out += text;
  } else if (left) {
    out += text;
    out.append(w - text.size(), ' ');
  } else if (zero) {
    size_t sign = (!text.empty() && text[0] == '-') ? 1 : 0;
    out.append(text, 0, sign);
    out.append(w - text.size(), '0');
    out.append(text, sign, std::string::npos);
  } else {
    out.append(w - text.size(), ' ');
    out += text;
  }
}

}  // namespace

bool FormatStatement(std::string_view t, const std::vector<StatementArg>& args, std::string* out, size_t maxBytes) {
  out->clear();
  std::string s;
  size_t next = 0;
  int mode = 0;  // 0 not yet known, 1 plain conversions, 2 positions
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') {
      s += t[i];
      continue;
    }
    if (++i >= t.size()) return false;
    if (t[i] == '%') {
      s += '%';
      continue;
    }
    size_t j = i;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9' && j - i < 3) ++j;
    size_t index;
    if (j > i && j < t.size() && t[j] == '$') {
      if (mode == 1) return false;
      mode = 2;
      const size_t position = static_cast<size_t>(std::atoi(std::string(t.substr(i, j - i)).c_str()));
      if (position == 0) return false;
      index = position - 1;
      i = j + 1;
    } else {
      if (mode == 2) return false;
      mode = 1;
      index = next++;
    }
    bool left = false, zero = false;
    while (i < t.size() && (t[i] == '0' || t[i] == '-')) (t[i++] == '0' ? zero : left) = true;
    int width = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      width = width * 10 + (t[i++] - '0');
      if (width > 64) return false;
    }
    if (i >= t.size() || index >= args.size()) return false;
    const char conversion = t[i];
    const StatementArg& arg = args[index];
    std::string text;
    if (conversion == 's') {
      if (!std::holds_alternative<std::string>(arg)) return false;
      text = std::get<std::string>(arg);
      zero = false;
    } else if (conversion == 'd' || conversion == 'i' || conversion == 'u') {
      if (!std::holds_alternative<long long>(arg)) return false;
      const long long v = std::get<long long>(arg);
      if (conversion == 'u' && v < 0) return false;
      text = std::to_string(v);
    } else {
      return false;
    }
    AppendPadded(s, text, width, left, zero);
    if (s.size() >= maxBytes) return false;
  }
  if (s.size() >= maxBytes) return false;
  *out = std::move(s);
  return true;
}

bool ParseMemTableName(std::string_view n, MemTableName* out) {
  // Mem_ yyyymmdd _ sss _ k _ device
  // 0    4       12 13 16 17 18 19
  if (n.size() < 20 || n.size() > 29) return false;
  if (Upper(n[0]) != 'M' || Upper(n[1]) != 'E' || Upper(n[2]) != 'M' || n[3] != '_') return false;
  if (!IsDigits(n.substr(4, 8)) || n[12] != '_' || !IsDigits(n.substr(13, 3)) || n[16] != '_' || n[18] != '_')
    return false;
  const char kind = Upper(n[17]);
  if (kind != 'A' && kind != 'F' && kind != 'T' && kind != 'U') return false;
  const std::string_view device = n.substr(19);
  if (!IsDigits(device)) return false;
  const unsigned long long id = std::strtoull(std::string(device).c_str(), nullptr, 10);
  if (id > 0xFFFFFFFFull) return false;
  if (out) {
    out->date.assign(n.substr(4, 8));
    out->slice = std::atoi(std::string(n.substr(13, 3)).c_str());
    out->kind = kind;
    out->device = static_cast<uint32_t>(id);
  }
  return true;
}

bool IsStatisticsPrefix(std::string_view p) {
  if (p.size() != 8) return false;
  if (Upper(p[0]) != 'M' || Upper(p[1]) != 'I' || Upper(p[2]) != 'D') return false;
  for (char c : p)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

void CMidTableConvert::SetDropLockWaitForTest(int seconds) { g_dropLockWaitSeconds = seconds > 0 ? seconds : 1; }

void CMidTableConvert::SetLockWaitForTest(int seconds) { g_lockWaitSeconds = seconds; }

// ---- object and serving ----

CMidTableConvert::CMidTableConvert(std::string user, std::string password, std::string database,
                                   std::string deviceKey)
    : user_(std::move(user)),
      password_(std::move(password)),
      database_(std::move(database)),
      deviceKey_(std::move(deviceKey)),
      semaphore_(g_DeviceMaps.CreateSemaphore(deviceKey_)) {}

namespace {
std::atomic<int64_t> g_aggregationTablesSeen{0};
}  // namespace

int64_t AggregationTablesSeen() { return g_aggregationTablesSeen.load(std::memory_order_relaxed); }

void CMidTableConvert::NoteTablesListed(int64_t count) {
  g_aggregationTablesSeen.fetch_add(count - tablesListed_, std::memory_order_relaxed);
  tablesListed_ = count;
}

CMidTableConvert::~CMidTableConvert() { NoteTablesListed(0); }

void CMidTableConvert::LendConnection(std::unique_ptr<CDbConnection> db, CConverterLink* link) {
  db_ = std::move(db);
  link_ = link;
}

std::unique_ptr<CDbConnection> CMidTableConvert::TakeConnection() {
  link_ = nullptr;
  return std::move(db_);
}

bool CMidTableConvert::TakeWakeUp() { return semaphore_->TryWait(); }

bool CMidTableConvert::Running() const {
  return g_bRunning.load(std::memory_order_relaxed) != 0 && !stopRequested_.load(std::memory_order_relaxed);
}

uint32_t CMidTableConvert::Device() const { return g_DeviceMaps.DeviceId(deviceKey_); }

void CMidTableConvert::Print(const char* format, ...) const {
  const bool console = ConsoleOutput();
  if (!console && !g_RealTimeLog.IsActive()) return;
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (console)
    ConsolePrint("%s", buf);
  else
    g_RealTimeLog.Trace("%s", buf);
}

std::string CMidTableConvert::ChosenTable() const { return AggregationTableName(date_, slice_, letter_, Device()); }

std::string CMidTableConvert::Quoted(const std::string& identifier) const {
  std::string out = "`";
  for (char c : identifier) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

void CMidTableConvert::LogResult(int result, const std::string& table) {
  if (result < 0)
    g_LogFile.Write(kLevelTrace, database_.c_str(), "%s", FormatMessageText(kMsgConvertFailed, table.c_str()).c_str());
  else if (result == 0)
    g_LogFile.Write(kLevelTrace, database_.c_str(), "%s", FormatMessageText(kMsgConvertOk, table.c_str()).c_str());
}

bool CMidTableConvert::RunPass() {
  bool changed = false;
  while (Running()) {
    progress_ = false;
    ChooseTable();
    if (!workFound_) break;
    const int r = ConvertTable();
    LogResult(r, ChosenTable());
    if (!progress_) break;  // nothing moved: the next wake-up tries again
    changed = true;
  }
  CompleteDays();
  return changed;
}

// ---- connection ----

bool CMidTableConvert::OpenConnection() {
  // A lent connection is the serving thread's: it reconnects it by its own rules.
  if (link_) return link_->Reconnect(*db_, database_);
  if (!db_->Connect()) return false;
  // The conversion's locking read must take the gaps too, so that no upsert slips in
  // between the statistics statements and the delete.
  db_->Execute("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  const int lockWait = g_lockWaitSeconds.load();
  if (lockWait >= 0) db_->Execute("SET SESSION innodb_lock_wait_timeout = " + std::to_string(lockWait));
  return true;
}

int CMidTableConvert::Initialize() {
  Print("CMidTableConvert init\n");
  limit_ = -1;
  try {
    db_ = std::make_unique<CDbConnection>();
    statement_.reserve(kStatementBufferBytes);
  } catch (...) {
    return kConvertNoObjects;
  }
  db_->Init(kDbTypeMySql, user_, password_, database_);
  if (!OpenConnection()) {
    CDbSettings settings;
    settings.SetConfigPath(CDbSettings::DefaultPath());
    if (settings.Load() == kDbSettingsUnreadable) {
      g_LogFile.Write(kLevelError, kTagMidCov, "%s%s", FormatMessageText(kMsgConnectDbFailed, database_.c_str()).c_str(),
                      db_->LastErrorText().c_str());
      return kConvertNoSettings;
    }
    db_->Init(kDbTypeMySql, settings.User(), settings.Password(), database_);
    if (!OpenConnection()) {
      g_LogFile.Write(kLevelError, kTagMidCov, "%s%s", FormatMessageText(kMsgConnectDbFailed, database_.c_str()).c_str(),
                      db_->LastErrorText().c_str());
      return kConvertNoConnection;
    }
  }
  Recover();
  return 0;
}

// ---- listings ----

bool CMidTableConvert::ListMemTables(const std::string& sql, std::vector<MemTableName>& out, const uint32_t* device,
                                     char kind) {
  out.clear();
  DbRows rows;
  if (!db_->Query(sql, rows)) return false;
  for (const DbRow& row : rows) {
    if (row.empty()) continue;
    MemTableName name;
    if (!ParseMemTableName(row.begin()->second, &name)) continue;  // not ours to touch
    if (device && name.device != *device) continue;
    if (kind && name.kind != kind) continue;
    out.push_back(name);
  }
  // The choice relies on the listing's order: earliest day, then lowest slice first.
  std::sort(out.begin(), out.end(), [](const MemTableName& a, const MemTableName& b) {
    return std::tie(a.date, a.slice, a.kind, a.device) < std::tie(b.date, b.slice, b.kind, b.device);
  });
  return true;
}

bool CMidTableConvert::ListsAnything(const std::string& sql, bool* failed) {
  DbRows rows;
  const bool ok = db_->Query(sql, rows);
  if (failed) *failed = !ok;
  return ok && !rows.empty();
}

bool CMidTableConvert::TableExists(const std::string& name) { return db_->TableExists(ExactLikePattern(name)); }

CMidTableConvert::DropResult CMidTableConvert::DropTable(const std::string& name, bool onlyIfEmpty) {
  // The write lock waits for the statements of ingestion that use the table and holds off
  // the next ones, so that the emptiness seen here is the emptiness dropped. An upsert that
  // waited meets a missing table and makes ingestion create it again.
  if (!db_->Execute("LOCK TABLES " + name + " WRITE WAIT " + std::to_string(g_dropLockWaitSeconds.load())))
    return DropResult::kFailed;
  DropResult result = DropResult::kFailed;
  DbRows rows;
  if (onlyIfEmpty && !db_->Query("select * from " + name + " limit 1", rows)) {
    result = DropResult::kFailed;
  } else if (onlyIfEmpty && !rows.empty()) {
    result = DropResult::kNotEmpty;
  } else if (db_->Execute("drop table " + name)) {
    result = DropResult::kDropped;
  }
  db_->Execute("UNLOCK TABLES");
  return result;
}

// ---- choice ----

int CMidTableConvert::ChooseTable() {
  workFound_ = false;
  const uint32_t device = Device();
  const std::string db = Quoted(database_);
  // The device id is known now. A lent connection's rebuilds are the pool's, which keeps them
  // apart from the database's passes.
  if (recoverPending_ && device != 0 && !link_) Recover();
  std::vector<MemTableName> tables;
  const std::string all = Printf("show tables from %s like 'Mem%%\\_%u'", db.c_str(), device);
  if (!ListMemTables(all, tables, &device)) {
    // The server has gone away (or restarted): one reconnect per pass.
    db_->Close();
    if (!OpenConnection()) {
      g_LogFile.Write(kLevelTrace, user_.c_str(), "mid cvt can not reconnect mysql!");
      return 0;
    }
    g_LogFile.Write(kLevelTrace, user_.c_str(), "mysql restarted, reconnect it");
    if (link_) return 0;  // the pool rebuilds before the device's next pass
    Recover();
    if (!ListMemTables(all, tables, &device)) return 0;
  }
  NoteTablesListed(static_cast<int64_t>(tables.size()));
  if (tables.empty()) return 0;

  const std::string firstDate = tables.front().date;
  const std::string lastDate = tables.back().date;
  newestDate_ = lastDate;
  std::vector<char> letters;
  std::map<char, int> counts;
  for (const MemTableName& t : tables) {
    if (counts[t.kind]++ == 0 && letters.size() < 4) letters.push_back(t.kind);
  }

  for (char x : letters) {
    if (!(counts[x] > 1 || firstDate != lastDate)) continue;
    limit_ = firstDate != lastDate ? kSlicesPerDay : g_DeviceMaps.Slice(x, deviceKey_);
    const std::string sql = Printf("show tables from %s like 'Mem\\_%s%%\\_%c\\_%u'", db.c_str(), firstDate.c_str(), x,
                                   device);
    std::vector<MemTableName> ofKind;
    if (!ListMemTables(sql, ofKind, &device, x)) {
      Print("%s failed\n", sql.c_str());
      return kConvertListFailed;
    }
    if (ofKind.empty()) continue;
    size_t pick = 0;
    if (ofKind[0].slice == 0 && limit_ == 0 && firstDate == lastDate) {
      if (ofKind.size() < 2) continue;
      pick = 1;
    }
    const MemTableName& candidate = ofKind[pick];
    const int slice = candidate.slice;
    letter_ = candidate.kind;
    date_ = candidate.date;
    slice_ = slice;
    // (ConvertTable prepares the day's statistics tables.)
    if (limit_ != slice && limit_ != -1) {
      workFound_ = true;
      return 0;
    }
    // The candidate is the slice ingestion is filling, or ingestion reports none.
    auto known = stalls_.find(x);
    StallRecord& stall = stalls_[x];
    if (known != stalls_.end() && stall.lastSlice == slice && stall.repeats == kStallChecks) {
      std::vector<MemTableName> anyDay;
      const std::string every = Printf("show tables from %s like 'Mem\\_%%\\_%c\\_%u'", db.c_str(), x, device);
      // The kind has stayed on this slice. Only when ingestion reports no slice is there
      // something to convert: while it still reports this one as the slice it fills, the
      // conversion would find nothing below the limit, so the other kinds are looked at.
      if (limit_ == -1 && ListMemTables(every, anyDay, &device, x) &&
          (anyDay.size() >= 2 || (anyDay.size() == 1 && lastDate > firstDate))) {
        workFound_ = true;
        return 0;
      }
    } else if (known != stalls_.end() && stall.lastSlice == slice) {
      if (stall.repeats < kStallChecks) ++stall.repeats;
    } else {
      stall.lastSlice = slice;
      stall.repeats = 0;
    }
  }
  return 0;
}

// ---- statistics tables ----

bool CMidTableConvert::LoadTemplates(CXmlDoc& doc, int place) { return LoadTemplateDocument(doc, place); }

namespace {

// The `time` column of a statistics table's template: its definition line without the comma
// ("time SMALLINT UNSIGNED NOT NULL DEFAULT 0"); empty when the template has none.
std::string TimeColumnOf(const std::string& create) {
  size_t start = 0;
  while (start < create.size()) {
    size_t end = create.find('\n', start);
    if (end == std::string::npos) end = create.size();
    std::string line = create.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line.compare(first, 5, "time ") != 0) continue;
    line.erase(0, first);
    while (!line.empty() && (line.back() == ',' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
  }
  return std::string();
}

}  // namespace

void CMidTableConvert::AddTimeColumnOnce(const std::string& table, const std::string& create) {
  // A day's statistics tables made before they had the time column (the day of an upgrade)
  // get it, so that the conversions into them do not fail and drop their tables' sums.
  if (!timeColumnChecked_.insert(Lower(table)).second) return;
  const std::string column = TimeColumnOf(create);
  if (column.empty()) return;
  if (!db_->Execute("alter table " + table + " add column if not exists " + column))
    g_LogFile.Write(kLevelError, kTagQX, "cannot add the time column to %s: %d %s", table.c_str(),
                    db_->LastErrorNumber(), db_->LastErrorText().c_str());
}

int CMidTableConvert::PrepareStatisticsTables(const std::string& date) { return Prepare(date, 0); }

int CMidTableConvert::Prepare(const std::string& date, char only) {
  // Every table is looked at every time: one that is missing (a CREATE that failed, a table
  // dropped by hand) is made now, before a conversion into it fails.
  CXmlDoc doc;
  if (!LoadTemplates(doc, kPlacePrepare)) return kPrepareNoTemplate;
  DbRows rows;
  if (!db_->Query(Printf("show tables like \"mid_____%s\"", date.c_str()), rows)) {
    Print("show tables like \"mid_____________\" failed\n");
    return -1;
  }
  std::set<std::string> present;
  bool unchecked = false;
  for (const DbRow& row : rows) {
    if (row.empty()) continue;
    const std::string table = Lower(row.begin()->second);
    present.insert(table);
    unchecked = unchecked || timeColumnChecked_.count(table) == 0;
  }
  if (unchecked) {
    // The tables that have their time column already need no ALTER: one question for all.
    DbRows having;
    if (db_->Query(Printf("select table_name as t from information_schema.columns where table_schema = database() "
                          "and column_name = 'time' and table_name like 'mid_____%s'",
                          date.c_str()),
                   having))
      for (const DbRow& row : having) timeColumnChecked_.insert(Lower(row.at("t")));
  }

  const std::string logMid = "LogMid" + date;
  const bool logMidThere = TableExists(logMid);
  if (!logMidThere) logMidRowsMade_.erase(date);
  if (!logMidThere &&
      !db_->Execute(Printf("CREATE TABLE IF NOT EXISTS %s(TableName VARCHAR(20) NOT NULL,Time int unsigned DEFAULT "
                           "288, PRIMARY KEY(TableName))ENGINE=INNODB",
                           logMid.c_str())))
    Print("Create %s Failed: %d\n", logMid.c_str(), 0);

  int result = 0;
  const uint32_t device = Device();
  // The LogMid rows of the device are written once per day and converter; the conversion
  // writes its own row anyway, should one go missing.
  auto made = logMidRowsMade_.find(date);
  const bool rowsMade = made != logMidRowsMade_.end() && made->second == device;
  bool rowsOk = device != 0;
  for (char x : kKinds) {
    const int n = MidCount(doc, x);
    for (int i = 1; i <= n; ++i) {
      const MidTab tab = MidTabAt(doc, x, i);
      const std::string table = tab.name + date;
      if (present.count(Lower(table)) != 0) {
        AddTimeColumnOnce(table, tab.create);
        continue;
      }
      if (only != 0 && x != only) {
        // Made once the pass has caught up with ingestion.
        daysToComplete_.insert(date);
        continue;
      }
      if (!IsStatisticsPrefix(tab.name) || tab.create.empty()) {
        g_LogFile.Write(kLevelError, kTagQX, "xml/aclog.xml: Conv/%c/MidTab%d has no usable Name or Create", x, i);
        Print("Create %s Failed: %d\n", table.c_str(), 0);
        result = -1;
        continue;
      }
      if (!db_->Execute(FormatTemplate(tab.create + "ENGINE=INNODB", table))) {
        Print("Create %s Failed: %d\n", table.c_str(), 0);
        result = -1;
      }
    }
    // The row of every kind and device; the conversion writes it too, should this one fail.
    if (device != 0 && !rowsMade &&
        !db_->Execute(Printf("insert into LogMid%s(TableName)values('%c_%u') ON DUPLICATE KEY UPDATE Time = Time",
                             date.c_str(), x, device))) {
      Print("insert into LogMid%s Failed: %d\n", date.c_str(), 0);
      rowsOk = false;
    }
  }
  if (rowsOk && !rowsMade) logMidRowsMade_[date] = device;
  return result;
}

void CMidTableConvert::CompleteDays() {
  for (auto it = daysToComplete_.begin(); it != daysToComplete_.end() && Running() && db_;) {
    const std::string date = *it;
    it = daysToComplete_.erase(it);
    Prepare(date, 0);
  }
}

// ---- conversion ----

CMidTableConvert::Attempt CMidTableConvert::FailedAttempt() const {
  const int error = db_->LastErrorNumber();
  if (IsLockConflict(error)) return Attempt::kConflict;
  if (IsTransient(error)) return Attempt::kLost;
  return Attempt::kFailed;
}

bool CMidTableConvert::MayDropEmpty(int slice) const {
  if (finalPass_) return true;
  if (!newestDate_.empty() && date_ < newestDate_) return true;  // a finished day
  const int filling = g_DeviceMaps.Slice(letter_, deviceKey_);
  return filling == kNoSlice || slice < filling;
}

// Ends the attempt's transaction. A failed statement's attempt is read (FailedAttempt) before
// the rollback clears what the connection says; templates that cannot be used are a failure
// whatever the connection says.
CMidTableConvert::Attempt CMidTableConvert::RolledBack(Attempt attempt) {
  db_->Execute("rollback");
  return attempt;
}

CMidTableConvert::Attempt CMidTableConvert::ConvertOnce(const std::string& name,
                                                        const std::vector<std::string>& converts, bool* changed) {
  *changed = false;
  const uint64_t startedMs = MonotonicMs();
  if (converts.empty()) return Attempt::kFailed;  // a kind without statements would only lose its rows
  if (!db_->Execute("START TRANSACTION")) return RolledBack(FailedAttempt());
  // Locks every row and the gaps: an upsert of ingestion now waits until the commit and then
  // lands in the emptied table, which therefore is not dropped.
  DbRows locked;
  if (!db_->Query("select count(*) as n from " + name + " for update", locked)) return RolledBack(FailedAttempt());
  if (locked.empty()) return RolledBack(Attempt::kFailed);
  const bool hadRows = locked[0]["n"] != "0";
  const uint32_t device = Device();
  const std::vector<StatementArg> args = {date_, date_, static_cast<long long>(slice_), static_cast<long long>(device)};
  for (size_t i = 0; i < converts.size(); ++i) {
    if (converts[i].empty()) return RolledBack(Attempt::kFailed);
    if (!FormatStatement(converts[i], args, &statement_)) {
      g_LogFile.Write(kLevelWarning, kTagQX, "xml/aclog.xml: Conv/%c/MidTab%zu/Convert cannot be formatted", letter_,
                      i + 1);
      return RolledBack(Attempt::kFailed);
    }
    if (!db_->Execute(statement_)) {
      Print("%s failed: %s\n", statement_.c_str(), db_->LastErrorText().c_str());
      return RolledBack(FailedAttempt());
    }
  }
  if (!db_->Execute("delete from " + name)) return RolledBack(FailedAttempt());
  // The row of the kind and device is made here when it is missing (a second device of the
  // database, or a failed insert when the day was prepared); Time only grows, so that every
  // slice at or below it counts as converted.
  if (!db_->Execute(Printf("insert into LogMid%s(TableName,Time)values('%c_%u',%d) on duplicate key update Time = "
                           "if(Time = %d, values(Time), greatest(Time, values(Time)))",
                           date_.c_str(), letter_, device, slice_, kSlicesPerDay))) {
    Print("update LogMid%s failed at time %d for %c\n", date_.c_str(), slice_, letter_);
    return RolledBack(FailedAttempt());
  }
  if (!db_->Execute("commit")) return RolledBack(FailedAttempt());
  // The emptied table of a slice that ingestion may still be filling stays: dropped now, the
  // next rows of the slice would find it missing.
  bool dropped = false;
  if (MayDropEmpty(slice_)) {
    dropped = DropTable(name, true) == DropResult::kDropped;
    if (!dropped) Print("drop table %s failed\n", name.c_str());
  }
  *changed = hadRows || dropped;
  Print("%s", kDashes);
  Print("convert %s in %d seconds\n", name.c_str(), static_cast<int>((MonotonicMs() - startedMs) / 1000));
  Print("%s", kDashes);
  return Attempt::kCommitted;
}

bool CMidTableConvert::HoldsRows(const std::string& name) {
  DbRows rows;
  return db_->Query("select 1 from " + name + " limit 1", rows) && !rows.empty();
}

std::vector<int> CMidTableConvert::RunBelowLimit() {
  std::vector<int> run;
  if (slice_ >= limit_) return run;
  const uint32_t device = Device();
  std::vector<MemTableName> tables;
  if (!ListMemTables(Printf("show tables from %s like 'Mem\\_%s\\_%%\\_%c\\_%u'", Quoted(database_).c_str(),
                            date_.c_str(), letter_, device),
                     tables, &device, letter_))
    return run;
  // One table at a time, the choice would leave the kind's last table of a day still being
  // filled where it is (a lone table waits); so does the run.
  bool lastMayGo = finalPass_ || (!newestDate_.empty() && date_ < newestDate_);
  bool full = false;
  for (const MemTableName& t : tables) {
    if (t.date != date_ || t.slice < slice_) continue;
    if (t.slice >= limit_ || full) {
      lastMayGo = true;
      break;
    }
    run.push_back(t.slice);
    full = run.size() >= static_cast<size_t>(kRunTables);
  }
  if (!lastMayGo && !run.empty()) run.pop_back();
  // The run begins at the chosen table, which exists.
  if (run.empty() || run.front() != slice_) run.clear();
  return run;
}

CMidTableConvert::Attempt CMidTableConvert::ConvertRun(const std::vector<int>& slices,
                                                       const std::vector<std::string>& converts, bool* changed) {
  *changed = false;
  const uint64_t startedMs = MonotonicMs();
  if (converts.empty()) return Attempt::kFailed;
  const uint32_t device = Device();
  if (!db_->Execute("START TRANSACTION")) return RolledBack(FailedAttempt());
  bool hadRows = false;
  for (int slice : slices) {
    // Each table as in a conversion of its own: its rows and gaps locked, its statements, its
    // rows deleted.
    const std::string name = AggregationTableName(date_, slice, letter_, device);
    DbRows locked;
    if (!db_->Query("select count(*) as n from " + name + " for update", locked)) return RolledBack(FailedAttempt());
    if (locked.empty()) return RolledBack(Attempt::kFailed);
    hadRows = hadRows || locked[0]["n"] != "0";
    const std::vector<StatementArg> args = {date_, date_, static_cast<long long>(slice), static_cast<long long>(device)};
    for (const std::string& convert : converts) {
      if (convert.empty() || !FormatStatement(convert, args, &statement_)) return RolledBack(Attempt::kFailed);
      if (!db_->Execute(statement_)) return RolledBack(FailedAttempt());
    }
    if (!db_->Execute("delete from " + name)) return RolledBack(FailedAttempt());
  }
  // Time only grows: the highest slice of the run stands for all of them.
  if (!db_->Execute(Printf("insert into LogMid%s(TableName,Time)values('%c_%u',%d) on duplicate key update Time = "
                           "if(Time = %d, values(Time), greatest(Time, values(Time)))",
                           date_.c_str(), letter_, device, slices.back(), kSlicesPerDay)))
    return RolledBack(FailedAttempt());
  if (!db_->Execute("commit")) return RolledBack(FailedAttempt());
  std::vector<std::string> emptied;
  for (int slice : slices)
    if (MayDropEmpty(slice)) emptied.push_back(AggregationTableName(date_, slice, letter_, device));
  const size_t dropped = DropEmptyTables(emptied);
  if (dropped < emptied.size()) Print("drop of %zu converted tables failed\n", emptied.size() - dropped);
  *changed = hadRows || dropped > 0;
  const int seconds = static_cast<int>((MonotonicMs() - startedMs) / 1000);
  for (int slice : slices) {
    Print("%s", kDashes);
    Print("convert %s in %d seconds\n", AggregationTableName(date_, slice, letter_, device).c_str(), seconds);
    Print("%s", kDashes);
  }
  return Attempt::kCommitted;
}

size_t CMidTableConvert::DropEmptyTables(const std::vector<std::string>& names) {
  if (names.empty()) return 0;
  if (names.size() == 1) return DropTable(names[0], true) == DropResult::kDropped ? 1 : 0;
  // One lock and one drop for all: as DropTable, the write locks wait for ingestion's
  // statements on the tables, and only the tables still empty under them go.
  std::string lock = "LOCK TABLES ";
  std::string empty = "select ";
  for (size_t i = 0; i < names.size(); ++i) {
    lock += (i ? ", " : "") + names[i] + " WRITE";
    empty += (i ? ", " : "") + Printf("not exists(select 1 from %s) as e%zu", names[i].c_str(), i);
  }
  if (!db_->Execute(lock + " WAIT " + std::to_string(g_dropLockWaitSeconds.load()))) return 0;
  size_t dropped = 0;
  DbRows rows;
  if (db_->Query(empty, rows) && !rows.empty()) {
    std::string drop;
    size_t n = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      if (rows[0]["e" + std::to_string(i)] != "1") continue;
      drop += (n++ ? ", " : "") + names[i];
    }
    if (n > 0 && db_->Execute("drop table " + drop)) dropped = n;
  }
  db_->Execute("UNLOCK TABLES");
  return dropped;
}

int CMidTableConvert::ConvertTable() {
  CXmlDoc doc;
  if (!LoadTemplates(doc, kPlaceConvert)) return kConvertNoTemplate;
  letter_ = Upper(letter_);
  std::vector<std::string> converts;
  const int n = MidCount(doc, letter_);
  for (int i = 1; i <= n; ++i) converts.push_back(MidTabAt(doc, letter_, i).convert);

  const std::string db = Quoted(database_);
  // The tables of this kind now; the day's other statistics tables follow at the end of the
  // pass (each of them is a DDL statement, and a day's first conversion would otherwise make a
  // dozen while ingestion goes on).
  Prepare(date_, letter_);

  const uint32_t device = Device();
  int result = 0;
  int conflicts = 0;
  bool runTried = false;
  for (;;) {
    // Tables that do not exist or hold nothing are passed by (the empty ones dropped, unless
    // ingestion may still fill them).
    while (slice_ < limit_) {
      const std::string name = AggregationTableName(date_, slice_, letter_, device);
      if (TableExists(name)) {
        // A table with rows is converted next; only one that looks empty is worth the lock.
        if (!MayDropEmpty(slice_) || HoldsRows(name) || DropTable(name, true) != DropResult::kDropped) break;
        failures_.erase(name);
        progress_ = true;
      }
      ++slice_;
    }
    if (slice_ == limit_ && slice_ != 0) return 1;
    const std::string name = AggregationTableName(date_, slice_, letter_, device);
    if (!TableExists(name)) {  // gone meanwhile: nothing to convert
      failures_.erase(name);
      return result != 0 ? result : 1;
    }

    bool changed = false;
    if (!runTried) {
      // Behind ingestion: the finished tables below the limit go together, in one transaction
      // and one drop; each table's statements are the same as alone. Whatever goes wrong is
      // rolled back and the tables are taken one at a time below, where failures are counted.
      runTried = true;
      const std::vector<int> run = RunBelowLimit();
      if (run.size() >= 2 && ConvertRun(run, converts, &changed) == Attempt::kCommitted) {
        for (int s : run) failures_.erase(AggregationTableName(date_, s, letter_, device));
        slice_ = run.back();
        if (changed) progress_ = true;
        return result;
      }
    }
    const Attempt attempt = ConvertOnce(name, converts, &changed);
    if (attempt == Attempt::kCommitted) {
      failures_.erase(name);
      if (changed) progress_ = true;
      return result;
    }
    if (attempt == Attempt::kConflict && conflicts < kConflictRetries) {
      // Ingestion holds locks the conversion needs (or the server chose it to end a
      // deadlock): the same table again in a moment.
      ++conflicts;
      SleepMs(kConflictPauseMs);
      continue;
    }
    if (attempt != Attempt::kFailed) {
      // Still in conflict, or the connection is gone (the next choice reconnects): the table
      // is not at fault and waits for the next pass.
      return result != 0 ? result : kConvertDeferred;
    }
    --result;
    bool forced = false;
    if (++failures_[name] >= kForcedDropFailures) {
      // A table that can never convert must not hold up its kind for ever; its rows are lost.
      const std::string drop = "drop table " + name;
      if (DropTable(name, false) == DropResult::kDropped) {
        g_LogFile.Write(kLevelTrace, kTagQX, "table dropped sql:%s", drop.c_str());
        g_LogFile.Write(kLevelError, database_.c_str(),
                        "aggregation table %s dropped unconverted after %d failed conversions, its rows are lost",
                        name.c_str(), kForcedDropFailures);
        progress_ = true;
      }
      failures_.erase(name);
      forced = true;
    }
    if (slice_ < limit_ - 1) {
      // On to the next aggregation table below the limit.
      while (slice_ < limit_ - 1) {
        ++slice_;
        bool failed = false;
        const std::string next = Printf("show tables from %s like 'mem\\_%s\\_%03d\\_%c\\_%u'", db.c_str(),
                                        date_.c_str(), slice_, letter_, device);
        if (ListsAnything(next, &failed) || failed) break;
      }
      continue;
    }
    // The last table below the limit is tried again until it converts or the forced drop
    // has been tried; then the call ends.
    if (forced) return result;
  }
}

// ---- rebuild ----

bool CMidTableConvert::NeedsRecovery(const std::string& table) {
  MemTableName name;
  if (!ParseMemTableName(table, &name) || name.device != Device()) return false;
  DbRows rows;
  const std::string firstRow = Printf("select * from %s.%s limit 1", Quoted(database_).c_str(), table.c_str());
  if (!db_->Query(firstRow, rows) || !rows.empty()) return false;
  const char dayKind = (name.kind == 'A' || name.kind == 'U') ? 'A' : name.kind;
  const std::string dayTable = Printf("%c%s", dayKind, name.date.c_str());
  const std::string condition = Printf(
      " dev_id = %u and floor((hour(record_time)*60+minute(record_time))/5) = %d ", name.device, name.slice);
  if (!db_->Query(Printf("select * from %s where %s limit 1", dayTable.c_str(), condition.c_str()), rows) ||
      rows.empty())
    return false;
  // Ingestion commits a slice's first rows together with their sums. Read before that commit,
  // the table was empty; the day rows were read after it: the table is asked once more, and
  // only one still empty has lost its sums (otherwise the truncate below would throw away the
  // committed sums, and the rebuild fails on the upserts of the next batch).
  if (!db_->Query(firstRow, rows) || !rows.empty()) return false;
  // A converted table whose drop failed is empty too, and its rows are in the statistics
  // tables already: a slice at or below the highest one LogMid records for the kind and
  // device is never rebuilt (that would count it twice). 288 means nothing converted yet; an
  // unreadable LogMid (a day never converted has none) does not hold the rebuild back.
  DbRows converted;
  if (db_->Query(Printf("select Time from LogMid%s where TableName = '%c_%u'", name.date.c_str(), name.kind,
                        name.device),
                 converted) &&
      !converted.empty()) {
    const int last = std::atoi(converted[0]["Time"].c_str());
    if (last != kSlicesPerDay && name.slice <= last) return false;
  }
  date_ = name.date;
  slice_ = name.slice;
  letter_ = name.kind;
  return true;
}

CMidTableConvert::RebuildResult CMidTableConvert::RebuildTable(const MemTableName& t,
                                                                const std::vector<std::string>& statements) {
  const std::string table = AggregationTableName(t.date, t.slice, t.kind, t.device);
  const char dayKind = (t.kind == 'A' || t.kind == 'U') ? 'A' : t.kind;
  const int hour = t.slice / 12;
  const int minute = (t.slice % 12) * 5;
  const std::vector<StatementArg> args = {t.date, static_cast<long long>(t.slice), static_cast<long long>(t.device),
                                          t.date, static_cast<long long>(hour),    static_cast<long long>(minute),
                                          0LL,    static_cast<long long>(hour),    static_cast<long long>(minute + 4),
                                          59LL,   static_cast<long long>(t.device)};
  // Ingestion stores a chunk's day rows before it adds their sums, in one transaction. The
  // shared locks on the slice's day rows (and the gaps between them) wait for a chunk of the
  // slice that is open and hold the next one off until the commit; the table's rows are
  // locked after them, in ingestion's order. Inside, the table's rows (lost, or only those of
  // the chunks stored since the loss) are replaced by the sums of every committed day row.
  const std::string lockDayRows = Printf(
      "select count(*) as n from %c%s where dev_id = %u and record_time between '%02d:%02d:00' and "
      "'%02d:%02d:59' lock in share mode",
      dayKind, t.date.c_str(), t.device, hour, minute, hour, minute + 4);
  const std::string lockTable = "select count(*) as n from " + table + " for update";
  const std::string converted = Printf("select Time from LogMid%s where TableName = '%c_%u' lock in share mode",
                                       t.date.c_str(), t.kind, t.device);
  for (int conflicts = 0;; ++conflicts) {
    bool conflict = false;
    // A failed statement: a lock conflict is tried again (the server ended the transaction
    // or only the statement), anything else gives the table up for this rebuild.
    auto failed = [&](const std::string& sql) {
      conflict = IsLockConflict(db_->LastErrorNumber());
      if (!conflict) Print("%s failed\n", sql.c_str());
      db_->Execute("rollback");
    };
    DbRows rows;
    if (!db_->Execute("START TRANSACTION")) {
      failed("START TRANSACTION");
    } else if (!db_->Query(lockDayRows, rows)) {
      failed(lockDayRows);
    } else if (!db_->Query(lockTable, rows)) {
      failed(lockTable);
    } else {
      // A slice converted meanwhile is in the statistics tables already (an unreadable LogMid,
      // of a day never converted, holds nothing back).
      DbRows last;
      const bool read = db_->Query(converted, last);
      if (read && !last.empty()) {
        const int slice = std::atoi(last[0]["Time"].c_str());
        if (slice != kSlicesPerDay && t.slice <= slice) {
          db_->Execute("rollback");
          return RebuildResult::kConverted;
        }
      } else if (!read && IsLockConflict(db_->LastErrorNumber())) {
        failed(converted);
      }
      bool ok = !conflict;
      if (ok && !db_->Execute("delete from " + table)) {
        failed("delete from " + table);
        ok = false;
      }
      for (size_t i = 0; ok && i < statements.size(); ++i) {
        if (!FormatStatement(statements[i], args, &statement_)) {
          g_LogFile.Write(kLevelWarning, kTagQX, "xml/aclog.xml: Rec/%c/R%zu/RSQL cannot be formatted", t.kind, i + 1);
          db_->Execute("rollback");
          return RebuildResult::kFailed;
        }
        if (!db_->Execute(statement_)) {
          failed(statement_);
          ok = false;
        }
      }
      if (ok && db_->Execute("commit")) return RebuildResult::kRebuilt;
      if (ok) failed("commit");
    }
    if (!conflict || conflicts >= kConflictRetries) return RebuildResult::kFailed;
    SleepMs(kConflictPauseMs);
  }
}

int CMidTableConvert::Recover() {
  CXmlDoc doc;
  if (!LoadTemplates(doc, kPlaceRecover)) return kRecoverNoTemplate;
  // Only the tables of this converter's device: those of another gateway are its converter's.
  // Before the first batch the device id is not known; the rebuild waits for it.
  const uint32_t device = Device();
  recoverPending_ = device == 0;
  if (recoverPending_) {
    g_LogFile.Write(kLevelTrace, kTagQX, "rebuild of database %s waits for the device id", database_.c_str());
    return kRecoverNothing;
  }
  std::vector<MemTableName> tables;
  if (!ListMemTables(Printf("show tables from %s like 'mem%%'", Quoted(database_).c_str()), tables, &device)) {
    g_LogFile.Write(kLevelTrace, kTagQX, "convert database %s mem error", database_.c_str());
    return kRecoverListFailed;
  }
  if (tables.empty()) {
    g_LogFile.Write(kLevelTrace, kTagQX, "no need convert database %s", database_.c_str());
    return kRecoverNothing;
  }
  // Gateways that report the same device id share their tables: one converter of the account
  // database rebuilds at a time (the lock goes with the connection should it break).
  DbRows locked;
  if (!db_->Query(Printf("select get_lock(concat('qxrebuild', md5(database())), %d) as l", kRecoveryLockWaitSeconds),
                  locked) ||
      locked.empty() || locked[0]["l"] != "1") {
    g_LogFile.Write(kLevelTrace, kTagQX, "rebuild lock of database %s not had", database_.c_str());
    recoverPending_ = true;  // tried again at the next choice
    return kRecoverListFailed;
  }
  g_LogFile.Write(kLevelTrace, kTagQX, "RECOVERY BEGIN");
  newestDate_ = tables.back().date;
  for (const MemTableName& t : tables) {
    const std::string table = AggregationTableName(t.date, t.slice, t.kind, t.device);
    if (!NeedsRecovery(table)) continue;
    if (RebuildTable(t, RebuildStatements(doc, t.kind)) != RebuildResult::kRebuilt) continue;
    // Exactly this table: the limit lies just above its slice.
    limit_ = slice_ + 1;
    const int r = ConvertTable();
    LogResult(r, table);
  }
  db_->Execute("do release_lock(concat('qxrebuild', md5(database())))");
  g_LogFile.Write(kLevelTrace, kTagQX, "RECOVERY END");
  Print("recover ok\n");
  return 0;
}

// ---- final pass ----

void CMidTableConvert::ConvertAll() {
  g_LogFile.Write(kLevelTrace, database_.c_str(), "Convert All Mem table begins");
  finalPass_ = true;  // ingestion has ended: every emptied table goes
  if (db_) {
    const std::string db = Quoted(database_);
    for (char x : kConvertAllKinds) {
      const uint32_t device = Device();
      for (;;) {
        // Only this device's tables: another gateway's converter folds its own.
        std::vector<MemTableName> tables;
        if (!ListMemTables(Printf("show tables from %s like 'mem%%%c%%'", db.c_str(), x), tables, &device, x) ||
            tables.empty())
          break;
        letter_ = x;
        workFound_ = true;
        slice_ = 0;
        limit_ = kSlicesPerDay;
        date_ = tables.front().date;
        // One call converts one table (and drops the empty ones before it); the listing is
        // taken again until none is left or a call could neither convert nor drop anything.
        progress_ = false;
        const int r = ConvertTable();
        LogResult(r, ChosenTable());
        if (!progress_) break;
      }
    }
  }
  finalPass_ = false;
  if (db_) {
    // The statistics tables of the other kinds of the days converted (a few DDL statements).
    std::set<std::string> days;
    days.swap(daysToComplete_);
    for (const std::string& date : days) Prepare(date, 0);
  }
  g_LogFile.Write(kLevelTrace, database_.c_str(), "Convert All Mem table end");
}

}  // namespace qx
