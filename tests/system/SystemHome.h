// A whole runtime home for the system tests: the built programs laid out by
// scripts/layout-home, an embedded MariaDB of its own on a free port, ports and named events
// of its own, a stand-in service manager whose start runs the service hidden (as systemd
// would start it for the watchdog), and the supervision waits shortened by a time scale.
// The service runs as a real process in console mode; the tests drive it from outside.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestHome.h"
#include "tests/syncserver/SyncTestSupport.h"

namespace qxsys {

/// True for `scripts/test --long`: the heavier cases run with their full counts.
bool LongRun();
/// `ci` normally, `full` under --long.
uint32_t Scaled(uint32_t ci, uint32_t full);

class SystemHome {
 public:
  /// Lays out the home and starts its database server (check ok()). Sets, for this process
  /// and its children, the ports, the event scope, the time scale `timeScale` of the
  /// supervision waits, the stand-in systemctl and the database password; makes the program
  /// directory this process's program directory (the transport key is read from there).
  explicit SystemHome(double timeScale = 0.01);
  /// Ends every process of the home (service, watchdog, companion, database) and removes it.
  ~SystemHome();

  SystemHome(const SystemHome&) = delete;
  SystemHome& operator=(const SystemHome&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  /// The product root and the program directory, both with a trailing '/'.
  const std::string& root() const { return root_.dir(); }
  std::string prog(const std::string& relative = std::string()) const { return root_.dir() + "quorvex/" + relative; }
  int syncPort() const { return syncPort_; }
  int controlPort() const { return controlPort_; }
  int mysqlPort() const { return mysqlPort_; }

  // ---- the database server ----
  /// The pid in the server's pid file when that process runs; 0 otherwise.
  pid_t DatabasePid() const;
  /// SIGKILL to the server; waits until it is gone.
  void KillDatabase();
  /// qx-mysql start / stop of the home.
  bool StartDatabase();
  bool StopDatabase();

  // ---- programs of the home ----
  /// Runs `program args` in the program directory; exit status, output and error in `out`.
  int Run(const std::string& commandLine, std::string* out = nullptr) const;
  /// qxadmin account add NAME PASSWORD DATABASE (creates the database too).
  bool AddAccount(const std::string& name, const std::string& password, const std::string& database);

  /// Starts `quorvex -d` (output to console.txt of the program directory); its pid.
  pid_t StartService();
  /// True once a version handshake on the sync port is answered, within `limitMs`.
  bool WaitServing(uint32_t limitMs) const;
  /// SIGKILL to the service's main process (the one whose stop event is the service's); the
  /// watchdog stays and starts it again through the stand-in service manager.
  void KillService();
  /// quorvex -e, then waits until no program of the home runs but the database server.
  /// True when everything ended within `limitMs`.
  bool StopService(uint32_t limitMs = 60000);
  /// Process ids of running programs of the program directory named `program`.
  std::vector<pid_t> Running(const std::string& program) const;
  /// The pid of the running service (not its watchdog): 0 when none.
  pid_t ServicePid() const;

  // ---- what the service wrote ----
  std::vector<qxtest::LogLine> Log() const { return qxtest::ReadDailyLog(prog()); }
  bool LogHas(const std::string& text) const;
  /// The console output and the daily log's errors, for failure messages.
  std::string Diagnostics() const;

 private:
  qxtest::TestHome root_;
  bool ok_ = false;
  std::string error_;
  int syncPort_ = 0;
  int controlPort_ = 0;
  int mysqlPort_ = 0;
  std::vector<std::pair<std::string, std::string>> savedEnv_;  // name, value before ("\x01" unset)
  void SetEnv(const char* name, const std::string& value);
  /// Copies the logs of a failed test to /tmp/qxsys-failed-<pid>/ before the home goes.
  void KeepForDiagnosis() const;
};

}  // namespace qxsys
