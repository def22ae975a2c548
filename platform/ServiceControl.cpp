// systemd unit handling through systemctl, and sd_notify.
#include "platform/ServiceControl.h"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstring>

#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace qx {
namespace {

// Builds systemd unit files as text, puts them into the unit folder and drives the manager through
// systemctl commands run by a shell; a running service reports to the manager through libsystemd
// instead. The builders check the settings first and return an empty text when one cannot be
// carried, which the writing functions report as kFailed. Free text is escaped or quoted before it
// enters a unit line, and unit names are shell-quoted before they enter a command. Whether a unit
// is installed is judged by its file alone.
bool HasControlCharacters(const std::string& s) {
  // Read as unsigned, since UTF-8 bytes from 0x80 up would be negative in a signed char and count
  // as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// A login name or a numeric id: letters, digits, '.', '_', '-', not starting with '-'.
bool IsPlainUserName(const std::string& user) {
  // The allowed set has no space, quote or '%', so values that pass go into the unit text
  // unescaped.
  if (user.empty() || user.size() > 32 || user[0] == '-') return false;
  for (char c : user) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Unit files expand %-specifiers everywhere; a literal '%' is written "%%".
std::string EscapeSpecifiers(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// ExecStart words are quoted with '"'; inside, '\' and '"' are escaped with '\'.
std::string QuoteExecWord(const std::string& s) {
  std::string out = "\"";
  // The word a"b% comes out as "a\"b%%", outer quotes included.
  for (char c : EscapeSpecifiers(s)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The arguments are shell text, so callers must quote unit names. A negative result means that the
// command could not be run.
int Systemctl(const std::string& args, std::string* output = nullptr) {
  return RunShellCommand(SystemctlCommand() + " " + args, std::string(), output);
}

std::string UnitPath(const std::string& unitName) { return JoinPath(UnitDirectory(), unitName); }

}  // namespace

std::string UnitDirectory() { return EnvValue(EnvVar::kSystemdUnitDir); }

std::string SystemctlCommand() { return EnvValue(EnvVar::kSystemctl); }

bool IsUnderHomeFolders(const std::string& path) {
  for (const char* top : {"/home", "/root", "/run/user"}) {
    const std::string t = top;
    // Comparing with the slash included keeps "/home2" out while "/home/qx" matches.
    if (path == t || path.compare(0, t.size() + 1, t + "/") == 0) return true;
  }
  return false;
}

std::string BuildUnitText(const UnitSettings& unit) {
  // A line break inside a value would end its line and make the rest a directive of its own.
  for (const std::string* f : {&unit.unitName, &unit.description, &unit.execPath, &unit.workDir, &unit.user,
                               &unit.syslogIdentifier, &unit.homeDir, &unit.documentation, &unit.requiredUnit})
    if (HasControlCharacters(*f)) return std::string();
  if (!unit.user.empty() && !IsPlainUserName(unit.user)) return std::string();
  // Unlike the user and the required unit, the identifier may not be empty: the check refuses an
  // empty name.
  if (!IsPlainUserName(unit.syslogIdentifier)) return std::string();
  if (!unit.requiredUnit.empty() && !IsPlainUserName(unit.requiredUnit)) return std::string();
  // Documentation= takes a list separated by spaces, so a space would split the entry in two.
  if (unit.documentation.find(' ') != std::string::npos) return std::string();
  const std::string home = unit.homeDir.empty() ? unit.workDir : unit.homeDir;

  std::string t;
  t += "[Unit]\n";
  t += "Description=" + EscapeSpecifiers(unit.description) + "\n";
  if (!unit.documentation.empty()) t += "Documentation=" + EscapeSpecifiers(unit.documentation) + "\n";
  t += "After=network.target\n";
  if (!unit.requiredUnit.empty()) {
    t += "Requires=" + unit.requiredUnit + "\n";
    // Requires= alone pulls the other unit in but sets no order; without After= both would start
    // at the same time.
    t += "After=" + unit.requiredUnit + "\n";
  }
  t += "\n[Service]\n";
  // The start job ends only when the main process sends READY=1, which goes out through
  // NotifyServiceManager.
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + QuoteExecWord(unit.execPath) + "\n";
  t += "WorkingDirectory=" + EscapeSpecifiers(unit.workDir) + "\n";
  if (!unit.user.empty()) t += "User=" + unit.user + "\n";
  // Port 810 is below 1024: the one capability the service has, even as root.
  t += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  t += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  t += "LimitNOFILE=" + std::to_string(kUnitOpenFileLimit) + "\n";
  t += "NoNewPrivileges=yes\n";
  t += "PrivateTmp=yes\n";
  t += "ProtectSystem=full\n";
  // Makes the product root writable even where ProtectSystem= has made the system read-only.
  // Quoted because the setting takes a list of paths split at spaces.
  t += "ReadWritePaths=" + QuoteExecWord(home) + "\n";
  if (!IsUnderHomeFolders(home)) t += "ProtectHome=yes\n";
  t += "SyslogIdentifier=" + unit.syslogIdentifier + "\n";
  // The service ends its companion itself; the database server has a unit of its own.
  t += "KillMode=process\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=5\n";
  // With 3, the unit stays down after exit status 3, although Restart=on-failure would otherwise
  // start it again.
  if (unit.disallowedRestartStatus != 0)
    t += "RestartPreventExitStatus=" + std::to_string(unit.disallowedRestartStatus) + "\n";
  t += "WatchdogSec=" + std::to_string(kUnitWatchdogSeconds) + "\n";
  t += "TimeoutStopSec=120\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

// Has the checks and quoting of BuildUnitText, but sets no watchdog and no KillMode=, so by
// systemd's default a stop ends all processes of the unit.
std::string BuildServerUnitText(const ServerUnitSettings& unit) {
  for (const std::string* f : {&unit.unitName, &unit.description, &unit.serverPath, &unit.settingsFile, &unit.user,
                               &unit.homeDir, &unit.syslogIdentifier, &unit.tempDir})
    if (HasControlCharacters(*f)) return std::string();
  if (!unit.user.empty() && !IsPlainUserName(unit.user)) return std::string();
  if (!IsPlainUserName(unit.syslogIdentifier)) return std::string();

  std::string t;
  t += "[Unit]\n";
  t += "Description=" + EscapeSpecifiers(unit.description) + "\n";
  t += "After=network.target\n";
  t += "\n[Service]\n";
  // The server tells the manager when it takes connections, as it does in its own unit.
  t += "Type=notify\n";
  // The server does not start without its tmpdir (it then reports InnoDB as unknown); a folder
  // removed by hand or left out of a restored backup is made again, as qx-mysql start does.
  if (!unit.tempDir.empty()) t += "ExecStartPre=/bin/mkdir -p -m 0700 " + QuoteExecWord(unit.tempDir) + "\n";
  // --defaults-file first: the server reads no other option file.
  t += "ExecStart=" + QuoteExecWord(unit.serverPath) + " " + QuoteExecWord("--defaults-file=" + unit.settingsFile) +
       "\n";
  if (!unit.user.empty()) t += "User=" + unit.user + "\n";
  t += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";  // port 811
  t += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  t += "LimitNOFILE=" + std::to_string(kUnitOpenFileLimit) + "\n";
  t += "NoNewPrivileges=yes\n";
  t += "ProtectSystem=full\n";
  t += "ReadWritePaths=" + QuoteExecWord(unit.homeDir) + "\n";
  if (!IsUnderHomeFolders(unit.homeDir)) t += "ProtectHome=yes\n";
  // Files asked for with 0666 become 0660: the group keeps its access, others get none.
  t += "UMask=007\n";
  t += "SyslogIdentifier=" + unit.syslogIdentifier + "\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=5\n";
  // With Type=notify the start lasts until the server reports ready; a shorter limit could end it
  // in the middle of a long recovery.
  t += "TimeoutStartSec=900\n";
  t += "TimeoutStopSec=900\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

UnitResult WriteUnitFile(const std::string& unitName, const std::string& text, std::string* error) {
  std::string path = UnitPath(unitName);
  // Tested before the text, so an existing file gives kExisted even when the text is empty.
  if (FileExists(path)) return UnitResult::kExisted;
  if (text.empty()) {
    *error = "the unit settings hold characters a unit file cannot carry";
    return UnitResult::kFailed;
  }
  if (!WriteWholeFile(path, text, 0644)) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return UnitResult::kFailed;
  }
  return UnitResult::kDone;
}

UnitResult InstallUnit(const UnitSettings& unit, std::string* error) {
  std::string path = UnitPath(unit.unitName);
  if (FileExists(path)) return UnitResult::kExisted;
  std::string text = BuildUnitText(unit);
  if (text.empty()) {
    *error = "the unit settings hold characters a unit file cannot carry";
    return UnitResult::kFailed;
  }
  if (!WriteWholeFile(path, text, 0644)) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return UnitResult::kFailed;
  }
  // Without a running manager (a container, an image being built) there is nothing to
  // reload: the manager reads the file when it starts.
  if (Systemctl("daemon-reload") != 0 && ServiceManagerRuns()) {
    *error = "systemctl daemon-reload failed";
    // A file left behind would make the next install return kExisted and never reach the enable
    // step.
    RemoveFile(path);
    return UnitResult::kFailed;
  }
  // Enabling only makes the links for the next boot; StartUnit starts the unit.
  if (Systemctl("enable " + ShellQuote(unit.unitName)) != 0) {
    *error = "systemctl enable failed";
    RemoveFile(path);
    // Lets the manager forget the deleted unit. The result is not looked at, as the install has
    // failed already.
    Systemctl("daemon-reload");
    return UnitResult::kFailed;
  }
  return UnitResult::kDone;
}

UnitResult RemoveUnit(const std::string& unitName, std::string* error) {
  std::string path = UnitPath(unitName);
  if (!FileExists(path)) return UnitResult::kMissing;
  // systemctl stop returns once the unit has stopped (or failed to).
  Systemctl("stop " + ShellQuote(unitName));
  // Stop and disable run while the unit file still exists, and a failure of either does not keep
  // the file from being deleted.
  Systemctl("disable " + ShellQuote(unitName));
  if (!RemoveFile(path)) {
    *error = "cannot delete " + path + ": " + std::strerror(errno);
    // At this point stop and disable have already been asked for, and the manager is not reloaded.
    return UnitResult::kFailed;
  }
  Systemctl("daemon-reload");
  return UnitResult::kDone;
}

std::string UnitActiveState(const std::string& unitName) {
  std::string out;
  int rc = Systemctl("is-active " + ShellQuote(unitName), &out);
  // is-active exits with a non-zero status for a unit that is not active but still prints its
  // state, so only a negative result counts as unknown.
  if (rc < 0) return "unknown";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Keeps the last line only: "some warning\nfailed" gives "failed".
  size_t nl = out.rfind('\n');
  if (nl != std::string::npos) out = out.substr(nl + 1);
  return out.empty() ? "unknown" : out;
}

bool StartUnit(const std::string& unitName) { return Systemctl("start " + ShellQuote(unitName)) == 0; }

bool UnitFileExists(const std::string& unitName) { return FileExists(UnitPath(unitName)); }

bool StartedByServiceManager() { return !GetEnv("NOTIFY_SOCKET").empty(); }

// sd_booted returns a negative number on an error, which counts as no manager here.
bool ServiceManagerRuns() { return ::sd_booted() > 0; }

bool ServiceManagerWatchdogEnabled() {
  uint64_t usec = 0;
  // The 0 leaves the watchdog variables in the environment, so a later call gives the same answer.
  return ::sd_watchdog_enabled(0, &usec) > 0 && usec > 0;
}

// sd_notify returns 0 when NOTIFY_SOCKET is not set and a negative number on an error; both become
// false.
bool NotifyServiceManager(const std::string& message) { return ::sd_notify(0, message.c_str()) > 0; }

}  // namespace qx
