// The MySQL installation directory, its server's files and the growth of the data files.
//
// my.ini is the server's file, not ours: a growth changes the one innodb_data_file_path line
// of its [mysqld] section and keeps every other byte (comments, layout, options the service
// does not know). The new text is written to a temporary file beside it and renamed over it,
// so that a failure at any point leaves either the old file or the new one, never a part.
#include "maintenance/MySqlDataFiles.h"

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdlib>

#include "foundation/DbConnection.h"
#include "foundation/DbSettings.h"
#include "foundation/IniFile.h"
#include "foundation/ErrorText.h"
#include "foundation/LogFile.h"
#include "foundation/Settings.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/DiskSpace.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace qx {
namespace {

constexpr const char* kPathFileName = "/mysql_path.ini";
constexpr const char* kInstallSuffix = "/MYSQL/MySQL Server 5.0";
constexpr const char* kSettingsFileName = "/my.ini";
constexpr const char* kBackupSuffix = ".bak";
constexpr const char* kTemporarySuffix = ".new";
constexpr const char* kServerSection = "mysqld";
constexpr const char* kDataFileKey = "innodb_data_file_path";
constexpr uint32_t kStartSettleMs = 1000;
constexpr uint32_t kServerAnswerWaitMs = 120000;  // a server recovering its logs may take a while
constexpr uint32_t kServerAnswerCheckMs = 500;

// In both overrides 0 means that none is set and the normal value applies.
std::atomic<uint64_t> g_limitForTest{0};
std::atomic<uint32_t> g_answerWaitForTest{0};

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Option names of the server treat '-' and '_' alike and ignore case.
std::string OptionName(const std::string& s) {
  std::string n = Trim(s);
  for (char& c : n) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n;
}

// Where one option of one section lies in an option file's text.
struct OptionLine {
  bool sectionFound = false;
  size_t sectionEnd = std::string::npos;  // just after the section's header line
  bool found = false;
  size_t valueBegin = 0;  // the value, blanks at both ends excluded
  size_t valueEnd = 0;
  std::string value;
};

// The last line of `section` that sets `key` (the one the server goes by).
OptionLine FindOption(const std::string& text, const std::string& section, const std::string& key) {
  OptionLine r;
  bool inSection = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    const size_t next = eol == std::string::npos ? text.size() : eol + 1;
    size_t end = eol == std::string::npos ? text.size() : eol;
    // The '\r' of a CRLF line stays outside the line, and so outside the value range; replacing
    // the value then leaves the line ending as it was.
    if (end > pos && text[end - 1] == '\r') --end;
    const std::string line = text.substr(pos, end - pos);
    const std::string trimmed = Trim(line);
    if (!trimmed.empty() && trimmed[0] == '[') {
      const size_t close = trimmed.find(']');
      inSection = close != std::string::npos && Trim(trimmed.substr(1, close - 1)) == section;
      // sectionEnd belongs to the first header of that name, but inSection is set for repeated
      // headers too, so options under a second [mysqld] are still found.
      if (inSection && !r.sectionFound) {
        r.sectionFound = true;
        r.sectionEnd = next;
      }
    } else if (inSection && !trimmed.empty() && trimmed[0] != '#' && trimmed[0] != ';') {
      // A line without '=' is passed over, so an option given as a bare name is not found.
      const size_t eq = line.find('=');
      if (eq != std::string::npos && OptionName(line.substr(0, eq)) == key) {
        size_t vb = eq + 1, ve = line.size();
        while (vb < ve && std::isspace(static_cast<unsigned char>(line[vb]))) ++vb;
        while (ve > vb && std::isspace(static_cast<unsigned char>(line[ve - 1]))) --ve;
        // Each later match overwrites these fields, which is how the last one wins.
        r.found = true;
        // The offsets count from the start of the whole text, not of the line. For
        // "innodb_data_file_path = ibdata1:10M" the '=' is at 22 and the value starts at 24, so
        // valueBegin is pos + 24.
        r.valueBegin = pos + vb;
        r.valueEnd = pos + ve;
        r.value = line.substr(vb, ve - vb);
      }
    }
    pos = next;
  }
  return r;
}

// An empty result means no install directory, an unreadable my.ini, or an option that is absent or
// blank; callers cannot tell these apart.
std::string ServerOption(const std::string& installDir, const std::string& key) {
  std::string text;
  if (installDir.empty() || !ReadWholeFile(MySqlSettingsPath(installDir), &text)) return std::string();
  return FindOption(text, kServerSection, key).value;
}

// Derives the file name from the number of list entries and ignores the names in the list: three
// entries give ibdata3 in the data directory. This holds only while the files are called ibdata1,
// ibdata2 and so on, as GrownDataFileList names them. With no list the count is 1, which gives
// ibdata1.
std::string LastDataFilePath(const std::string& installDir) {
  std::string text;
  if (installDir.empty() || !ReadWholeFile(MySqlSettingsPath(installDir), &text)) return std::string();
  const std::string list = FindOption(text, kServerSection, kDataFileKey).value;
  g_LogFile.Write(kLevelTrace, "QX", "file list is %s", list.c_str());
  return MySqlDataDirectory(installDir) + "/ibdata" + std::to_string(CountDataFiles(list));
}

// A missing or unreadable file gives 0, which GrowDataFiles takes as "not measured" and refuses to
// work with.
uint64_t LastDataFileBytes(const std::string& installDir) {
  const std::string path = LastDataFilePath(installDir);
  g_LogFile.Write(kLevelTrace, "QX", "open file size before");
  const int64_t size = path.empty() ? -1 : FileSize(path);
  const uint64_t bytes = size < 0 ? 0 : static_cast<uint64_t>(size);
  g_LogFile.Write(kLevelTrace, "QX", "last file size %" PRIu64, bytes);
  return bytes;
}

void LogMeasures(uint64_t lastMiB, uint64_t freeMiB) {
  g_LogFile.Write(kLevelTrace, "QX", "mysql last %" PRIu64 "M disk free %" PRIu64 "M", lastMiB, freeMiB);
}

// Whether the server takes a connection with the service's credentials.
bool ServerAnswers() {
  CDbSettings settings;
  settings.SetConfigPath(CDbSettings::DefaultPath());
  const bool loaded = settings.Load() == kDbSettingsOk;
  CDbConnection db;
  db.Init(kDbTypeMySql, loaded ? settings.User() : std::string("root"), loaded ? settings.Password() : AdminDbPassword(), "");
  if (db.Connect()) return true;
  // Without loaded settings the first attempt already used root and the administrator password, so
  // a second one would only repeat it.
  if (!loaded) return false;
  CDbConnection admin;
  admin.Init(kDbTypeMySql, "root", AdminDbPassword(), "");
  return admin.Connect();
}

bool WaitUntilServerAnswers() {
  const uint32_t wait = g_answerWaitForTest.load() != 0 ? g_answerWaitForTest.load() : kServerAnswerWaitMs;
  const uint32_t start = TickCount32();
  for (;;) {
    if (ServerAnswers()) return true;
    // The unsigned difference stays right when the 32-bit tick counter wraps: from 0xFFFFFF00 to
    // 0x00000100 it gives 512 ms. The test comes after an attempt, so the server is asked at least
    // once however short the wait is.
    if (TickCount32() - start >= wait) return false;
    SleepMs(kServerAnswerCheckMs);
  }
}

// Expects the backup that GrowDataFiles makes before its change. A failed copy is only logged, so
// callers carry on without knowing.
void RestoreBackup(const std::string& settingsPath) {
  if (!CopyFileOverwrite(settingsPath + kBackupSuffix, settingsPath))
    g_LogFile.Write(kLevelError, "QX", "cannot copy %s%s back over %s", settingsPath.c_str(), kBackupSuffix,
                    settingsPath.c_str());
}

}  // namespace

// Looks for the path file beside the program directory, not in it: a program in /opt/qx/bin/ reads
// /opt/qx/mysql_path.ini. Trailing slashes go first, or cutting at the last slash would remove
// nothing but that slash. Empty when there is no parent or the file cannot be loaded; whether the
// resulting directory exists is not checked.
std::string FindMySqlDirectory(bool trace) {
  std::string dir = ProgramDirectory();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return std::string();
  const std::string pathFile = dir.substr(0, slash) + kPathFileName;
  if (trace) g_LogFile.Write(kLevelTrace, "QX", "the mysql_path is %s", pathFile.c_str());
  CIniFile ini;
  ini.SetPath(pathFile);
  if (!ini.Load()) return std::string();
  const std::string install = ini.GetString("mysql", "path") + kInstallSuffix;
  if (trace) g_LogFile.Write(kLevelTrace, "QX", "mysql path is %s", install.c_str());
  return install;
}

std::string MySqlSettingsPath(const std::string& installDir) {
  return installDir.empty() ? std::string() : installDir + kSettingsFileName;
}

std::string MySqlPidFile(bool trace) {
  const std::string settings = MySqlSettingsPath(FindMySqlDirectory(trace));
  if (settings.empty()) return std::string();
  CIniFile ini;
  ini.SetPath(settings);
  if (!ini.Load()) return std::string();
  return ini.GetString("mysqld", "pid-file");
}

std::string MySqlDataDirectory(const std::string& installDir) {
  if (installDir.empty()) return std::string();
  std::string dir = ServerOption(installDir, "datadir");
  // Without a datadir option, the data folder inside the installation is assumed.
  if (dir.empty()) return installDir + "/data";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The first source that gives a value wins: the test override, then the environment, then the
// built-in limit.
uint64_t DataFileLimitMiB() {
  const uint64_t forTest = g_limitForTest.load();
  if (forTest != 0) return forTest;
  const std::string text = EnvValue(EnvVar::kDataFileLimit);
  if (!text.empty()) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // The whole text must be a number above 0: "3000" is used, while "3000M" or "0" falls through
    // to the built-in limit.
    if (*end == '\0' && v > 0) return v;
  }
  return kDataFileLimitMiB;
}

void SetDataFileLimitForTest(uint64_t mib) { g_limitForTest.store(mib); }
void SetServerAnswerWaitForTest(uint32_t ms) { g_answerWaitForTest.store(ms); }

// Counts separators plus one: "ibdata1:10M;ibdata2:10M:autoextend" gives 2. An empty list gives 1,
// matching a server that runs with its default single file. A ';' at position 0 ends the count at
// once.
int CountDataFiles(const std::string& list) {
  int n = 1;
  size_t pos = list.find(';');
  while (pos != std::string::npos && pos != 0) {
    ++n;
    pos = list.find(';', pos + 1);
  }
  return n;
}

// InnoDB lets only the last file of the list extend itself, so the present last file gets its
// measured size as a fixed size and a new autoextend file follows. With lastMiB 2048,
// "ibdata1:10M;ibdata2:10M:autoextend" becomes "ibdata1:10M;ibdata2:2048M;ibdata3:" plus the new
// file's size and ":autoextend". Earlier entries are copied unchanged.
std::string GrownDataFileList(const std::string& list, uint64_t lastMiB) {
  const int n = CountDataFiles(list);
  const std::string newFile = ";ibdata" + std::to_string(n + 1) + ":" + std::to_string(kNewDataFileMiB) + "M:autoextend";
  // A list of one entry, or an empty one, has no separator to cut at, so it is written anew under
  // the name ibdata1.
  if (n == 1) return "ibdata1:" + std::to_string(lastMiB) + "M" + newFile;
  return list.substr(0, list.rfind(';')) + ";ibdata" + std::to_string(n) + ":" + std::to_string(lastMiB) + "M" + newFile;
}

// Both results are whole MiB, rounded down: 2,147,483,648 bytes give 2048. On -1 neither output is
// written, so callers set them to 0 beforehand. A data file that cannot be measured still returns
// 0, with *lastMiB at 0.
int MeasureDataFiles(uint64_t* lastMiB, uint64_t* diskFreeMiB) {
  const std::string install = FindMySqlDirectory();
  const std::string dataDir = MySqlDataDirectory(install);
  DiskSpace space;
  if (dataDir.empty() || !QueryDiskSpace(dataDir, &space)) return -1;
  *lastMiB = LastDataFileBytes(install) >> 20;
  *diskFreeMiB = space.availableBytes >> 20;
  return 0;
}

bool DataFilesMustGrow() {
  uint64_t last = 0, free = 0;
  // The result can be ignored because a failed measurement leaves last at 0, which is below any
  // positive limit, and no growth is asked for.
  MeasureDataFiles(&last, &free);
  LogMeasures(last, free);
  return last >= DataFileLimitMiB();
}

// Works in a fixed order: measure, back up my.ini, edit the text in memory, write it beside the
// original, rename it into place. The measured size goes into the list as a fixed size, and InnoDB
// does not start when a file's real size differs from it, so the last data file must not grow
// between this call and the next start. The backup stays behind for StartMySql to restore.
bool GrowDataFiles() {
  const std::string path = MySqlSettingsPath(FindMySqlDirectory());
  uint64_t last = 0, free = 0;
  MeasureDataFiles(&last, &free);
  LogMeasures(last, free);
  g_LogFile.Write(kLevelTrace, "QX", "mysql conf file is %s", path.c_str());
  if (last == 0) {
    // A list that gave the last file 0M would keep the server from starting.
    g_LogFile.Write(kLevelError, "QX", "the last data file cannot be measured; %s left as it is", path.c_str());
    return false;
  }
  // Without a backup a failed start could not go back to the old list.
  if (path.empty() || !CopyFileOverwrite(path, path + kBackupSuffix)) {
    g_LogFile.Write(kLevelTrace, "QX", "write mysql conf %s fail", path.c_str());
    return false;
  }
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    g_LogFile.Write(kLevelTrace, "QX", "write mysql conf %s fail", path.c_str());
    return false;
  }
  const OptionLine option = FindOption(text, kServerSection, kDataFileKey);
  // An absent [mysqld] section leaves no place for the line, so my.ini stays as it is.
  if (!option.sectionFound) {
    g_LogFile.Write(kLevelTrace, "QX", "write mysql conf %s fail", path.c_str());
    return false;
  }
  g_LogFile.Write(kLevelTrace, "QX", "file list is %s", option.value.c_str());
  const std::string list = GrownDataFileList(option.value, last);
  g_LogFile.Write(kLevelTrace, "QX", "new conf is %s", list.c_str());

  std::string grown;
  if (option.found) {
    // Only the bytes of the value are exchanged; the key, the blanks around '=' and anything after
    // the value stay in place.
    grown = text.substr(0, option.valueBegin) + list + text.substr(option.valueEnd);
  } else {
    // The server's default list was in force: the line goes right below the section header.
    std::string lineEnd = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string head = text.substr(0, option.sectionEnd);
    // When the header is the last line and has no line break, the option would otherwise be glued
    // onto "[mysqld]".
    if (!head.empty() && head.back() != '\n') head += lineEnd;
    grown = head + kDataFileKey + " = " + list + lineEnd + text.substr(option.sectionEnd);
  }
  const std::string temporary = path + kTemporarySuffix;
  // The renamed file takes the place of my.ini, so it gets the same permissions; 0644 serves when
  // they cannot be read.
  const int mode = FileMode(path);
  if (!WriteWholeFile(temporary, grown, mode > 0 ? static_cast<unsigned>(mode) : 0644u) ||
      !RenameFile(temporary, path)) {
    RemoveFile(temporary);
    g_LogFile.Write(kLevelTrace, "QX", "modify fail");
    RestoreBackup(path);
    return false;
  }
  return true;
}

// Only the value "1" counts as folded; any other value that was read is case-sensitive. For
// kUnknown (no connection, a failed query or no such row) *value is left empty.
TableNameCase CheckTableNameCase(const std::string& user, const std::string& password, std::string* value) {
  value->clear();
  CDbConnection db;
  db.Init(kDbTypeMySql, user, password, "");
  DbRows rows;
  if (!db.Connect() || !db.Query("show variables like 'lower_case_table_names'", rows) || rows.empty())
    return TableNameCase::kUnknown;
  const auto it = rows.back().find("Value");
  if (it == rows.back().end()) return TableNameCase::kUnknown;
  *value = it->second;
  return *value == "1" ? TableNameCase::kFolded : TableNameCase::kCaseSensitive;
}

// True only when the server answers after the first start. Pass restoreOnFailure after
// GrowDataFiles, so that a server that rejects the new list is stopped, gets the backup my.ini and
// is started again. Even if that second start works the result is false, because the growth did
// not take effect. Each start may wait up to kServerAnswerWaitMs, so a call can block for four
// minutes plus the time of the commands.
bool StartMySql(bool restoreOnFailure) {
  const CSettingsReader tools(SettingsFile::kTools);
  const std::string start = tools.Get<SettingId::kMySqlStartCommand>();
  g_LogFile.Write(kLevelTrace, "QX", "net start kestrommysql begin!");
  const int rc = RunShellCommand(start, ProgramDirectory());
  bool answers = false;
  if (rc >= 0) {
    g_LogFile.Write(kLevelTrace, "QX", "net start kestrommysql success!");
    SleepMs(kStartSettleMs);
    // A non-zero exit status alone does not decide: the server may be running all the same, so it
    // is still asked for an answer.
    if (rc != 0) g_LogFile.Write(kLevelError, "QX", "mysql start command failed (exit status %d)", rc);
    answers = WaitUntilServerAnswers();
    if (answers) return true;
    g_LogFile.Write(kLevelError, "QX", "the database server does not answer after %s", start.c_str());
  } else {
    g_LogFile.Write(kLevelTrace, "QX", "start mysql error error NO:%s", ErrnoWithText(errno).c_str());
  }
  // Without this flag my.ini has not just been changed by the caller's growth, and copying an
  // older backup over it could undo later edits.
  if (!restoreOnFailure) return false;
  // The server may have come half up with the new list: down before the old my.ini returns.
  const std::string stop = tools.Get<SettingId::kMySqlStopCommand>();
  const int stopped = RunShellCommand(stop, ProgramDirectory());
  // A failed stop is no reason to give up, since the server may not have been running at all; the
  // old settings are restored either way.
  if (stopped != 0) g_LogFile.Write(kLevelWarning, "QX", "mysql stop command ended with status %d", stopped);
  RestoreBackup(MySqlSettingsPath(FindMySqlDirectory()));
  g_LogFile.Write(kLevelTrace, "QX", "add file failed! mysql configure cannot be changed!");
  const int again = RunShellCommand(start, ProgramDirectory());
  if (again != 0) g_LogFile.Write(kLevelError, "QX", "mysql start command failed (exit status %d)", again);
  else if (!WaitUntilServerAnswers())
    g_LogFile.Write(kLevelError, "QX", "the database server does not answer with the restored %s",
                    MySqlSettingsPath(FindMySqlDirectory()).c_str());
  return false;
}

}  // namespace qx
