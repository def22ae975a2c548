// The processes of this program directory that qxadmin status and check look for: the
// service, its watchdog copy (outside systemd), the companion and the database server.
#pragma once

#include <sys/types.h>

#include <string>

#include "service/MainService.h"

namespace qxadmin {

inline constexpr const char* kServiceStopEventName = qx::kStopEventName;
inline constexpr char kServiceUnitName[] = "quorvex.service";
inline constexpr const char* kDatabaseUnitName = qx::kServerUnitName;
/// qxadmin status when the service does not run (as systemctl status).
constexpr int kExitNotRunning = 3;

struct HomeProcesses {
  pid_t service = 0;   // quorvex of the program directory, not in watchdog mode (-w)
  pid_t watchdog = 0;  // quorvex -w
  pid_t timer = 0;     // the companion
  pid_t database = 0;  // the process of the database server's pid file
};

/// Looks through /proc. A process of another user whose executable may not be read counts
/// when its command line names the program by its full path.
HomeProcesses FindHomeProcesses();

/// The database server's pid file and process name: the settings MySqlPidFile and
/// MySqlProcessName, the pid-file of the home's my.ini when the first is empty.
std::string DatabasePidFile();
std::string DatabaseProcessName();

}  // namespace qxadmin
