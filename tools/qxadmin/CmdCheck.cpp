// qxadmin check: the things a service needs to start and run, one line each ("ok" or "FAIL"
// with the reason): the settings files and their modes, the database with the stored
// password and its table-name setting, the three ports, the open-file limit, the ownership
// of the folders the service writes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/DbConnection.h"
#include "foundation/DbSettings.h"
#include "foundation/SecureSettings.h"
#include "foundation/Settings.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/ProcessInfo.h"
#include "platform/ServiceControl.h"
#include "tools/qxadmin/Commands.h"
#include "tools/qxadmin/HomeProcesses.h"

namespace qxadmin {
namespace {

// Two descriptors per gateway (its socket and its database connection) for 2,000 gateways,
// and room for the listener, the converters, the maintenance connections and the files.
constexpr int64_t kOpenFilesNeeded = 2 * 2000 + 1024;
// Covers read, write and execute for group and others. Mode 0640 & 077 gives 040, so the file is
// refused; 0600 gives 0 and passes.
constexpr unsigned kGroupOtherBits = 077;
// Only the two write bits, as reading is allowed here: 0644 & 022 gives 0 and passes, 0664 gives
// 020 and is refused.
constexpr unsigned kGroupOtherWrite = 022;

// Passed by reference through all the checks. Each line is printed as soon as its result is known,
// and the failures are counted for the exit status, so one failed check does not stop those after
// it.
struct Checker {
  int failures = 0;
  void Line(bool ok, const std::string& what, const std::string& detail) {
    if (!ok) ++failures;
    std::printf("%-4s  %-26s %s\n", ok ? "ok" : "FAIL", what.c_str(), detail.c_str());
  }
};

// Four digits with leading zeros, the form chmod takes: decimal 384 becomes "0600".
std::string Octal(int mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
  return buf;
}

// Shortens paths for the output by cutting off the program directory. A path that does not begin
// with it, such as an attachment root elsewhere, is shown in full.
std::string Relative(const std::string& path) {
  const std::string dir = qx::ProgramDirectory();
  return path.compare(0, dir.size(), dir) == 0 ? path.substr(dir.size()) : path;
}

// A secret: only its owner may read it.
void CheckSecretFile(Checker& c, const std::string& path, const std::string& missing) {
  const std::string name = Relative(path);
  // A negative mode is taken as a missing file. For a secret that is a failure, whereas
  // CheckSettingsFile accepts it and prints its note.
  const int mode = qx::FileMode(path);
  if (mode < 0) {
    c.Line(false, name, missing);
  } else if ((mode & kGroupOtherBits) != 0) {
    c.Line(false, name, "mode " + Octal(mode) + ": group or others may read it; it holds a secret (chmod 0600)");
  } else {
    c.Line(true, name, "mode " + Octal(mode));
  }
}

// A settings file that steers what the service runs: nobody but its owner may change it.
void CheckSettingsFile(Checker& c, const std::string& path, const std::string& absentNote) {
  const std::string name = Relative(path);
  const int mode = qx::FileMode(path);
  if (mode < 0) {
    c.Line(true, name, absentNote);
  } else if ((mode & kGroupOtherWrite) != 0) {
    c.Line(false, name, "mode " + Octal(mode) + ": group or others may change it (chmod go-w)");
  } else {
    c.Line(true, name, "mode " + Octal(mode));
  }
}

// Runs first because it fills `db` and `dbLoaded`, which the database and ownership checks use
// afterwards. An empty FilePath leaves dbLoaded false too, so the database is then reported as not
// tried even if the file holds a password.
void CheckSettings(Checker& c, qx::CDbSettings* db, bool* dbLoaded) {
  CheckSecretFile(c, qx::SecureSettingsPath(), "missing: the built-in secrets would be used (scripts/layout-home makes it)");
  const std::string dbconf = qx::CDbSettings::DefaultPath();
  CheckSecretFile(c, dbconf, "missing: the service cannot reach its database");
  db->SetConfigPath(dbconf);
  const int rc = db->Load();
  *dbLoaded = rc == qx::kDbSettingsOk;
  // A missing file already has its FAIL line from CheckSecretFile; without this test the same
  // cause would be counted twice.
  if (qx::FileExists(dbconf)) {
    if (rc == qx::kDbSettingsUnreadable)
      c.Line(false, "  DB_CONFIG", "cannot be read");
    else if (rc == qx::kDbSettingsNoFilePath)
      c.Line(false, "  DB_CONFIG", "FilePath (the attachment root) is empty");
    else
      c.Line(true, "  DB_CONFIG", "attachment root " + db->FilePath());
  }
  CheckSettingsFile(c, qx::SettingsFilePath(qx::SettingsFile::kTools), "absent: every maintenance setting has its default");
  CheckSettingsFile(c, qx::SettingsFilePath(qx::SettingsFile::kAttachDates), "absent: written by the service");
  const std::string accounts = qx::ProgramPath("config\\syncaccount.dat");
  CheckSettingsFile(c, accounts, "absent: no account yet, no gateway can log in");
  // A missing list has been accepted just above as "no account yet", so only a list that exists is
  // opened and counted.
  if (qx::FileExists(accounts)) {
    qx::QxAccountFile file;
    file.setPath(accounts);
    const int n = file.loadAllRecords();
    if (n != 0)
      c.Line(false, "  accounts", "cannot be read (error " + std::to_string(n) + ")");
    else
      c.Line(true, "  accounts", std::to_string(file.records().size()) +
                                     (file.records().size() == 1 ? " account" : " accounts"));
  }
}

void CheckDatabase(Checker& c, const qx::CDbSettings& settings, bool loaded) {
  const std::string where = "127.0.0.1:" + std::to_string(qx::MySqlPort());
  // Still prints a FAIL line of its own, so the report shows that the database was not examined.
  if (!loaded) {
    c.Line(false, "database", "not tried: the database settings cannot be used");
    return;
  }
  qx::CDbConnection db;
  // Uses the stored password alone, without the second candidate that ConnectAsRoot tries: the
  // question is whether the settings as stored are enough to connect.
  db.Init(qx::kDbTypeMySql, qx::kDbUser, settings.Password(), "");
  if (!db.Connect()) {
    c.Line(false, "database", "cannot connect to " + where + " as root with the password of config/dbconf.ini: " +
                                  db.LastErrorText());
    return;
  }
  qx::DbRows rows;
  std::string version;
  // One query fetches all three values in a single row; the aliases v, l and f are the keys by
  // which the columns are read below.
  if (db.Query("select version() as v, @@lower_case_table_names as l, @@innodb_file_per_table as f", rows) &&
      !rows.empty()) {
    version = rows[0]["v"];
    c.Line(true, "database", "reachable on " + where + " with the stored password (" + version + ")");
    const std::string lower = rows[0]["l"];
    // The values arrive as text and are compared as text. A server that answers "0" here gets a
    // FAIL line that shows the 0 and the value needed.
    c.Line(lower == "1", "lower_case_table_names",
           lower == "1" ? "1" : lower + ": must be 1 in the server's my.ini (table names of any case)");
    const std::string perTable = rows[0]["f"];
    c.Line(perTable == "0", "innodb_file_per_table",
           perTable == "0" ? "0" : perTable + ": must be 0 (the data files ibdata1, ibdata2, ... hold every table)");
  } else {
    c.Line(false, "database", "connected to " + where + " but cannot read its settings: " + db.LastErrorText());
  }
}

// Builds text such as "pid 812 (mysqld /usr/sbin/mysqld)", with several holders separated by
// commas. The program path is left out when it is empty or the same as the name.
std::string Holders(const qx::PortUse& use) {
  if (use.holdersHidden) return "a process of another user (run as root to name it)";
  std::string s;
  for (const qx::PortHolder& h : use.holders) {
    if (!s.empty()) s += ", ";
    s += "pid " + std::to_string(h.pid) + " (" + h.name;
    if (!h.exe.empty() && h.exe != h.name) s += " " + h.exe;
    s += ")";
  }
  return s;
}

bool HeldBy(const qx::PortUse& use, pid_t pid) {
  for (const qx::PortHolder& h : use.holders)
    if (h.pid == pid) return true;
  return false;
}

// `owner` is the process that should hold the port (0: none runs, the port must be free).
void CheckPort(Checker& c, bool tcp, int port, const char* role, pid_t owner, bool ownerRuns) {
  const std::string what = "port " + std::to_string(port) + (tcp ? "/tcp" : "/udp");
  const qx::PortUse use = qx::FindPortUse(tcp, port);
  // ownerRuns picks the branch, not the pid. With the owner running, the port must be open and
  // held by that pid. A hidden holder passes with a note, since nothing shows it to be the wrong
  // process.
  if (ownerRuns) {
    if (!use.inUse)
      c.Line(false, what, std::string("not open although the ") + role + " runs");
    else if (owner > 0 && HeldBy(use, owner))
      c.Line(true, what, std::string("held by the ") + role + " (pid " + std::to_string(owner) + ")");
    else if (use.holdersHidden)
      c.Line(true, what, std::string("open; its holder is not visible (run as root to see that it is the ") + role + ")");
    else
      c.Line(false, what, "taken by " + Holders(use) + ", not by the " + role);
    return;
  }
  // Without its owner the port has to be free, because another process on it would keep the owner
  // from opening it at its next start.
  if (use.inUse)
    c.Line(false, what, "taken by " + Holders(use) + " while the " + role + " does not run");
  else
    c.Line(true, what, std::string("free (the ") + role + " does not run)");
}

// The LimitNOFILE= of the installed unit; -1 when there is none.
int64_t UnitOpenFileLimit() {
  // Three kinds of result: -1 when the unit or the line is missing, 0 for "infinity", otherwise
  // the number. CheckOpenFiles relies on 0 meaning unlimited and on a negative value meaning that
  // the next source is to be tried.
  std::string text;
  if (!qx::ReadWholeFile(qx::JoinPath(qx::UnitDirectory(), kServiceUnitName), &text)) return -1;
  // The leading newline ties the match to the start of a line, so a commented "#LimitNOFILE=" is
  // not taken.
  const size_t at = text.find("\nLimitNOFILE=");
  if (at == std::string::npos) return -1;
  // 13 is the length of "\nLimitNOFILE=". With the match at 40 and "8192" as the value, the next
  // newline is at 57, and 57 - 40 - 13 gives the 4 characters to copy. If the last line has no
  // newline, substr stops at the end of the text.
  const std::string value = text.substr(at + 13, text.find('\n', at + 1) - at - 13);
  if (value == "infinity") return 0;
  return std::strtoll(value.c_str(), nullptr, 10);
}

void CheckOpenFiles(Checker& c, pid_t service, bool managed) {
  // -1 stands for "not known yet". The sources are tried from the most to the least direct: the
  // running process, the installed unit, then the hard limit of this command itself. `source`
  // follows along so that the output says which one was used.
  int64_t limit = -1;
  std::string source;
  if (service > 0) {
    limit = qx::OpenFileSoftLimit(service);
    source = "of the running service";
  }
  if (limit < 0 && managed) {
    limit = UnitOpenFileLimit();
    source = "of the unit (LimitNOFILE=)";
  }
  if (limit < 0) {
    // The service raises its soft limit to the hard limit it was started with.
    limit = qx::OpenFileHardLimit();
    source = "a service started from here would have (the hard limit)";
  }
  const std::string need = "; the service needs " + std::to_string(kOpenFilesNeeded) + " for 2,000 gateways";
  if (limit < 0) {
    c.Line(false, "open files", "the limit cannot be read" + need);
  } else if (limit == 0) {
    c.Line(true, "open files", "unlimited, " + source);
  } else {
    // The bound is 2 * 2000 + 1024 = 5024 and is itself enough: 5024 passes, 4096 fails.
    c.Line(limit >= kOpenFilesNeeded, "open files", std::to_string(limit) + " " + source + need);
  }
}

// The user the service runs as: the running service's, else the installed unit's User=,
// else the owner of config/.
bool ServiceUser(pid_t service, uid_t* uid, std::string* how) {
  // On Linux a process's /proc directory normally belongs to its effective user. If the process
  // has ended in the meantime, the search goes on with the unit.
  if (service > 0 && qx::FileOwner("/proc/" + std::to_string(service), uid)) {
    *how = "the running service's user";
    return true;
  }
  std::string text;
  if (qx::ReadWholeFile(qx::JoinPath(qx::UnitDirectory(), kServiceUnitName), &text)) {
    const size_t at = text.find("\nUser=");
    if (at != std::string::npos) {
      // Cut out in the same way as the open-file limit, 6 being the length of "\nUser=". A name
      // the system does not know is passed over in favour of the owner of config/.
      const std::string name = text.substr(at + 6, text.find('\n', at + 1) - at - 6);
      unsigned u = 0, g = 0;
      if (qx::LookUpUser(name, &u, &g)) {
        *uid = u;
        *how = "the unit's User=";
        return true;
      }
    }
  }
  if (qx::FileOwner(qx::ProgramPath("config"), uid)) {
    *how = "the owner of config/";
    return true;
  }
  return false;
}

void CheckOwnership(Checker& c, pid_t service, const qx::CDbSettings& settings, bool loaded) {
  uid_t user = 0;
  std::string how;
  if (!ServiceUser(service, &user, &how)) {
    c.Line(false, "ownership", "config/ cannot be examined");
    return;
  }
  std::vector<std::string> paths;
  // Folders that do not exist are skipped, as not each one has to be there yet. The files directly
  // inside are added, but subfolders are not entered, which is why config/syncpos is listed by
  // itself. For accfg only the folder is examined.
  for (const char* folder : {"config", "config/syncpos", "log", "accfg"}) {
    const std::string dir = qx::ProgramPath(folder);
    if (!qx::IsDirectory(dir)) continue;
    paths.push_back(dir);
    std::vector<qx::DirEntry> entries;
    if (std::string(folder) == "accfg" || !qx::ListDirectory(dir, &entries)) continue;
    for (const qx::DirEntry& e : entries)
      if (!e.isDirectory) paths.push_back(qx::JoinPath(dir, e.name));
  }
  const std::string root = qx::JoinPath(qx::ProgramDirectory(), "..");
  if (qx::IsDirectory(qx::JoinPath(root, "MYSQL"))) paths.push_back(qx::JoinPath(root, "MYSQL"));
  // The attachment root comes from the settings, so it takes part only when they were loaded, and
  // only if the folder exists.
  if (loaded && !settings.FilePath().empty() && qx::IsDirectory(settings.FilePath())) paths.push_back(settings.FilePath());
  std::string wrong;
  int wrongCount = 0;
  for (const std::string& p : paths) {
    uid_t owner = 0;
    if (!qx::FileOwner(p, &owner) || owner == user) continue;
    // Names the first three and only counts the rest, which keeps the line short: with five wrong
    // owners it ends in "and 2 more".
    if (++wrongCount <= 3) wrong += (wrong.empty() ? "" : ", ") + Relative(p) + " (" + qx::UserNameOf(owner) + ")";
  }
  const std::string who = qx::UserNameOf(user) + ", " + how;
  if (wrongCount == 0) {
    c.Line(true, "ownership", std::to_string(paths.size()) + " folders and files of the home belong to " + who);
  } else {
    if (wrongCount > 3) wrong += " and " + std::to_string(wrongCount - 3) + " more";
    c.Line(false, "ownership", "not owned by " + who + ": " + wrong);
  }
}

}  // namespace

// The settings come first, since later checks depend on them. Exits with 0 only if no line failed,
// so scripts can rely on the status.
int CmdCheck(const Args& args) {
  if (!args.empty()) return UsageError("check takes no arguments");
  Checker c;
  qx::CDbSettings settings;
  bool loaded = false;
  CheckSettings(c, &settings, &loaded);
  CheckDatabase(c, settings, loaded);
  const HomeProcesses p = FindHomeProcesses();
  // Whether the service runs is decided by its stop event, while p.service supplies the pid. The
  // database server has no such event here and counts as running when its pid was found.
  const bool serviceRuns = qx::CNamedEvent::Exists(kServiceStopEventName);
  const bool managed = qx::ServiceManagerRuns() && qx::UnitFileExists(kServiceUnitName);
  CheckPort(c, true, qx::SyncPort(), "service", p.service, serviceRuns);
  CheckPort(c, true, qx::MySqlPort(), "database server", p.database, p.database > 0);
  CheckPort(c, false, qx::ControlPort(), "service", p.service, serviceRuns);
  // The pid is handed on only while the stop event exists; 0 sends this check and the ownership
  // check to their other sources, the unit first.
  CheckOpenFiles(c, serviceRuns ? p.service : 0, managed);
  CheckOwnership(c, serviceRuns ? p.service : 0, settings, loaded);
  if (c.failures == 0) {
    std::printf("all checks passed\n");
    return 0;
  }
  std::printf("%d check%s failed\n", c.failures, c.failures == 1 ? "" : "s");
  return 1;
}

}  // namespace qxadmin
