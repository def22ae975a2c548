// CServiceBase: the generic service wrapper. It reads the command line, installs, removes
// and starts the systemd unit, runs the service body under the service manager, in a
// console or hidden, and reports status. It knows nothing of the program's work: Run,
// Stop and RunWatchdog come from the derived class.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ErrorText.h"
#include "platform/ServiceControl.h"

namespace qx {

// Service states of the status record.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceContinuePending = 5;
constexpr uint32_t kServicePausePending = 6;
constexpr uint32_t kServicePaused = 7;

// Controls of the control handler.
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;

// Exit codes of the switches.
constexpr int kExitStopSwitch = 101;      // 'e'
constexpr int kExitWatchdogSwitch = 119;  // 'w'
// The console and hidden modes' status after the service body ended by failure (their
// status after a stop in order is 1, the failure status of the service itself). Under the
// service manager the body's own status is the process status (platform/ExitStatus.h).
constexpr int kExitServiceFailed = 2;

struct ServiceStatusRecord {
  uint32_t serviceType = 0x10;  // own process
  uint32_t currentState = 0;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

class CServiceBase : public CErrorText {
 public:
  CServiceBase(const char* serviceName, const char* displayName);
  /// Clears the process-wide service pointer.
  ~CServiceBase() override;

  CServiceBase(const CServiceBase&) = delete;
  CServiceBase& operator=(const CServiceBase&) = delete;

  // The program's part.
  virtual int Run(int argc, char** argv) = 0;
  virtual int Stop() = 0;
  virtual int RunWatchdog() = 0;
  virtual void Pause() {}
  virtual void Continue() {}
  virtual void Shutdown() {}

  /// Walks the switches and returns the process exit code. Main thread.
  virtual int ParseCommandLine(int argc, char** argv);
  /// As the service under the service manager; 0 when not started by it.
  virtual int StartDispatcher();
  /// -i, -u, -s: 1 success, 0 failure. Each prints what it did (standard output) or why it
  /// failed (standard error).
  virtual int Install();
  virtual int Remove();
  virtual int StartInstalled();
  /// Console (hidden 0) or hidden mode; returns 1, kExitDiskAlarm after the disk-alarm
  /// stop, or kExitServiceFailed when the service body ended by another failure.
  virtual int RunDebug(int argc, char** argv, int hidden);
  /// An empty hook: the program writes no event-log entries (the service manager's
  /// journal records the service's standard error and syslog under its identifier).
  virtual void ReportLogEvent(const char* text) {}

  /// Reports a state to the service manager. 1 when sent or skipped (debugging flag),
  /// 0 when refused. Any thread.
  int ReportStatus(uint32_t state, uint32_t waitHintMs, uint32_t exitCode);

  /// The control handler: what the service manager's stop (SIGTERM under it) does.
  void HandleControl(uint32_t control);

  /// True when the service body ended by failure (the derived class decides).
  virtual bool RunFailed() const { return false; }
  /// The status the body ended with (platform/ExitStatus.h): kExitSuccess, kExitFailure or
  /// kExitDiskAlarm. As the service it is the process's exit status.
  virtual int StopStatus() const { return RunFailed() ? 1 : 0; }
  /// Why the body stopped with a status of its own (the stopped state's status text); empty
  /// for an ordinary stop or failure.
  virtual std::string StopReason() const { return std::string(); }

  /// The process's one service object, or none.
  static CServiceBase* Instance();

  // Read by tests and the derived class.
  const std::string& ServiceName() const { return serviceName_; }
  const std::string& DisplayName() const { return displayName_; }
  const std::string& AccountName() const { return accountName_; }
  bool PasswordGiven() const { return passwordGiven_; }
  int Debugging() const { return debugging_; }
  const ServiceStatusRecord& Status() const { return status_; }

 protected:
  /// The text of a failed system call for the outcome texts: "%u : %s".
  static std::string SystemErrorForText(int code);
  /// Completes the unit before it is written (what the program's service needs beyond the
  /// generic unit); false with `why` stops the install. `unit->user`, when set, exists.
  virtual bool PrepareInstall(UnitSettings* unit, std::string* why) { return true; }
  /// After the unit was removed: what PrepareInstall added goes too.
  virtual void AfterRemove() {}
  /// Prints the outcome text of -i or -u.
  void PrintOutcome(bool ok) const;
  /// The service main function: reports, Run, reports stopped. Returns the process status.
  int ServiceMain(int argc, char** argv);

  std::string serviceName_;
  std::string displayName_;
  uint32_t checkPoint_ = 0;
  int debugging_ = 0;
  ServiceStatusRecord status_;
  bool statusHandle_ = false;  // the control handler is installed
  uint32_t controlsAccepted_ = 1;
  std::string accountName_;  // -l; empty: root
  bool passwordGiven_ = false;  // -p: accepted, never kept (the unit needs none)
};

}  // namespace qx
