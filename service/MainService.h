// CMainService: the program's service. Run is the supervision loop (stop event,
// controller thread, watchdog process, the periodic passes, the MySQL watch and the
// ordered shutdown), Stop signals a running instance, RunWatchdog is the watchdog mode.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/ExitStatus.h"
#include "platform/NamedEvent.h"
#include "service/ServiceBase.h"

namespace qx {

class CMainThread;

inline constexpr char kStopEventName[] = "Global\\QuorvexStopEvent";
inline constexpr char kWatchdogEventName[] = "Global\\QXWatchDogStopEvent";
/// The unit of the product root's database server, written beside quorvex.service by -i.
inline constexpr char kServerUnitName[] = "quorvex-mysql.service";

// The poll loop: one turn is a 50 ms sleep and a wait of up to 50 ms for the stop event.
constexpr uint32_t kTurnSleepMs = 50;
constexpr uint32_t kTurnWaitMs = 50;
constexpr uint64_t kHousekeepingTurns = 72000;  // about two hours
constexpr uint64_t kDataFileTurns = 144000;     // about four hours
constexpr uint64_t kMySqlCheckTurns = 3000;     // about five minutes
constexpr uint32_t kStartSettleMs = 2000;
constexpr uint32_t kDataFilePauseMs = 600000;   // ten minutes for all workers to end
constexpr uint32_t kMySqlStopSettleMs = 1000;
constexpr uint32_t kMySqlRestartPauseMs = 10000;
constexpr uint32_t kServerGoneWaitMs = 60000;   // after the stop command, for the process to go
// The watchdog: 50 turns of 100 ms between looks at the service.
constexpr int kWatchdogTurns = 50;

/// The MySQL service commands, the server's process name and its pid file: the settings
/// MySqlStartCommand, MySqlStopCommand, MySqlProcessName and MySqlPidFile of the tools
/// settings, read again on every use. Defaults drive the embedded
/// server of the runtime home ("<program directory>qx-mysql start" / "... stop", process
/// "mariadbd", the pid-file of the home's my.ini); under systemd with quorvex-mysql.service
/// installed, "systemctl start" and "systemctl kill --signal=SIGTERM" of that unit. With a
/// system MariaDB an operator sets e.g. "systemctl start mariadb" and "/run/mysqld/mysqld.pid".
struct MySqlServiceSettings {
  std::string startCommand;
  std::string stopCommand;
  std::string processName;
  std::string pidFile;  // empty: no pid file known, the server is looked for by name
};
MySqlServiceSettings LoadMySqlServiceSettings();

class CMainService : public CServiceBase {
 public:
  CMainService();
  ~CMainService() override;

  int Run(int argc, char** argv) override;
  /// Signals the stop event of the running instance; 0 when none runs. Any thread.
  int Stop() override;
  int RunWatchdog() override;

  /// The units of the product root: the database server's unit (when the root has its
  /// my.ini) which this one requires, the writable folders given to the unit's user.
  bool PrepareInstall(UnitSettings* unit, std::string* why) override;
  void AfterRemove() override;

  bool RunFailed() const override { return StopStatus() != kExitSuccess; }
  /// The status the body ended with (platform/ExitStatus.h): the one given to
  /// StopServiceWithStatus, kExitFailure after a failure of the body itself.
  int StopStatus() const override {
    if (stopStatus_ != kExitSuccess) return stopStatus_;
    return failed_ ? kExitFailure : kExitSuccess;
  }
  std::string StopReason() const override;
  /// True when a controller thread was given up at shutdown: the process must end at once.
  bool MustEndAtOnce() const { return endAtOnce_; }

 protected:
  // The passes of the poll loop; tests replace them to watch the counters.
  virtual void HousekeepingPass();
  virtual bool DataFilesMustGrow();
  virtual void DataFilePause();
  /// 1 when our database server runs, 0 when it does not, -1 when that cannot be told. The
  /// server is the one of the pid file of the settings, so that another MariaDB on the host
  /// is never taken for ours; without a pid file it cannot be told (-1).
  virtual int CountServerProcesses();
  virtual void MySqlRestartPause();

  /// The poll loop over the open stop event, until it is signalled, g_bRunning is clear or
  /// `maxTurns` turns ran (0: no limit). Returns the number of turns.
  uint64_t PollLoop(uint64_t maxTurns = 0);

  /// Waits up to ScaledMs(ms) for the stop event during a pause. False when a stop was
  /// requested: the pause ends early and the loop goes on to the shutdown.
  bool PauseWait(uint32_t ms);

  /// Waits until the controller's sync server has bound its ports, the run flag cleared or a
  /// stop was requested (left signalled for the poll loop). True when it listens.
  bool WaitUntilListening();
  /// "WATCHDOG=1" to the service manager when it watches us (WatchdogSec=).
  void KeepManagerWatchdog();

  /// Replaces the controller after a pause; on failure the service stops as a failure.
  void RestartController();

  /// The shutdown: clear g_bRunning, end the watchdog, the controller thread (about 10.5
  /// seconds at most) and the companion, write message 119, close the stop event.
  void ShutdownInOrder();
  void EndWatchdog();  // reaps the watchdog, ending it when it missed its signal

  /// The status file and STATUS= line (Run only): at most every kStatusIntervalMs (scaled),
  /// or now.
  void MaybePublishStatus(const char* state);
  void PublishStatusNow(const char* state);

  CNamedEvent stopEvent_;
  CMainThread* controller_ = nullptr;
  bool stopRequested_ = false;  // a stop arrived during a pause
  bool failed_ = false;
  int stopStatus_ = kExitSuccess;  // set by the shutdown
  bool endAtOnce_ = false;
  bool managerWatchdog_ = false;  // the service manager's watchdog expects our pings
  pid_t watchdogPid_ = 0;  // the watchdog started by Run, until it has been reaped
  uint64_t housekeepingCounter_ = 0;
  uint64_t dataFileCounter_ = 0;
  uint64_t mySqlCheckCounter_ = 0;
  uint64_t turn_ = 0;  // the turn of the poll loop being run, from 1
  int64_t startedAt_ = 0;        // seconds since the epoch
  bool publishStatus_ = false;   // set by Run before its poll loop
  uint64_t lastStatusMs_ = 0;    // MonotonicMs of the last publication
};

}  // namespace qx
