// The service manager: the systemd unit of the service (written, enabled, started and
// removed through systemctl) and the status messages of a running service (sd_notify).
//
// Settings (environment, platform/Environment.h): QX_SYSTEMD_UNIT_DIR, the folder of unit
// files; QX_SYSTEMCTL, the systemctl command, run through /bin/sh with the arguments appended.
#pragma once

#include <string>

namespace qx {

struct UnitSettings {
  std::string unitName;     // "quorvex.service"
  std::string description;  // "Kestrom Quorvex"
  std::string execPath;     // the executable, started without arguments
  std::string workDir;      // the program directory
  std::string user;         // empty: root
  std::string syslogIdentifier;
  std::string homeDir;        // the product root, writable for the service; empty: workDir
  std::string documentation;  // Documentation= (a URL or "man:..."); empty: none
  std::string requiredUnit;       // a unit this one needs and starts after ("" none)
  int disallowedRestartStatus = 0;  // RestartPreventExitStatus= (0: none)
};

/// The unit of the embedded database server: mariadbd in the foreground with the product
/// root's my.ini only, Type=notify, restarted by the manager when it dies.
struct ServerUnitSettings {
  std::string unitName;      // "quorvex-mysql.service"
  std::string description;
  std::string serverPath;    // mariadbd
  std::string settingsFile;  // <root>/MYSQL/MySQL Server 5.0/my.ini
  std::string user;          // empty: root
  std::string homeDir;       // the product root
  std::string syslogIdentifier;
  std::string tempDir;       // the server's tmpdir, made before each start when missing ("" none)
};

std::string UnitDirectory();
std::string SystemctlCommand();

/// The service manager's limit of open descriptors for the service: each gateway holds a
/// socket and a database connection, the database server as many again.
constexpr int kUnitOpenFileLimit = 65536;
/// How long the manager's watchdog waits for the supervision loop's next sign of life. The
/// loop runs the table-size statistics on its own thread, which on a large store takes
/// minutes; a hung loop is still caught.
constexpr int kUnitWatchdogSeconds = 600;

/// The unit file text: Type=notify with the manager's watchdog, restart on failure (not
/// after `disallowedRestartStatus`), the user with only CAP_NET_BIND_SERVICE (port 810),
/// hardening (no new privileges, private /tmp, a read-only system but the product root),
/// only the main process ended on stop (the service ends its own children in order).
/// Empty when a field holds characters a unit file cannot carry (control characters, or a
/// user name that is not a plain login name).
std::string BuildUnitText(const UnitSettings& unit);

/// The database server's unit text; empty on the same grounds as BuildUnitText.
std::string BuildServerUnitText(const ServerUnitSettings& unit);

/// True when a folder lies under /home, /root or /run/user, which ProtectHome= would hide.
bool IsUnderHomeFolders(const std::string& path);

enum class UnitResult { kDone, kExisted, kMissing, kFailed };

/// Writes the unit file (mode 0644) unless it exists, reloads the manager and enables the
/// unit. kExisted leaves an existing file as it is. `error` gets a short reason on kFailed.
UnitResult InstallUnit(const UnitSettings& unit, std::string* error);

/// Writes a unit file with the given text (mode 0644) unless it exists; no reload, no enable
/// (the unit that requiredUnit it pulls it in). kExisted leaves an existing file as it is.
UnitResult WriteUnitFile(const std::string& unitName, const std::string& text, std::string* error);

/// Stops and disables the unit (systemctl stop waits while it is stopping), deletes the
/// unit file and reloads the manager. kMissing when no unit file exists.
UnitResult RemoveUnit(const std::string& unitName, std::string* error);

/// The unit's active state as systemctl reports it ("active", "activating", "inactive",
/// "failed", ...); "unknown" when systemctl cannot be run.
std::string UnitActiveState(const std::string& unitName);

/// Asks the manager to start the unit; systemctl returns once the start job has ended
/// (the service reported READY, or failed). True when the request was taken.
bool StartUnit(const std::string& unitName);

/// True when the unit file exists in the unit folder.
bool UnitFileExists(const std::string& unitName);

/// True when this process was started by the service manager as a notify service
/// (NOTIFY_SOCKET is set).
bool StartedByServiceManager();

/// True when systemd runs as the machine's service manager.
bool ServiceManagerRuns();

/// True when the service manager watches this process with its watchdog (WatchdogSec=):
/// it then expects "WATCHDOG=1" at least every WATCHDOG_USEC microseconds.
bool ServiceManagerWatchdogEnabled();

/// Sends one status message ("READY=1\nSTATUS=...") to the service manager.
/// True when it was delivered; false outside the service manager or on failure.
bool NotifyServiceManager(const std::string& message);

}  // namespace qx
