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
};

std::string UnitDirectory();
std::string SystemctlCommand();

/// The unit file text: Type=notify, restart on failure, CAP_NET_BIND_SERVICE for a
/// non-root user, only the main process ended on stop (the service ends its own
/// children in order). Empty when a field holds characters a unit file cannot carry
/// (control characters, or a user name that is not a plain login name).
std::string BuildUnitText(const UnitSettings& unit);

enum class UnitResult { kDone, kExisted, kMissing, kFailed };

/// Writes the unit file (mode 0644) unless it exists, reloads the manager and enables the
/// unit. kExisted leaves an existing file as it is. `error` gets a short reason on kFailed.
UnitResult InstallUnit(const UnitSettings& unit, std::string* error);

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

/// Sends one status message ("READY=1\nSTATUS=...") to the service manager.
/// True when it was delivered; false outside the service manager or on failure.
bool NotifyServiceManager(const std::string& message);

}  // namespace qx
