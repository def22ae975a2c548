// The supervision loop, the stop request and the watchdog.
#include "service/MainService.h"

#include <vector>

#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RealTimeLog.h"
#include "foundation/RunFlag.h"
#include "foundation/Settings.h"
#include "maintenance/MySqlDataFiles.h"
#include "platform/ExitStatus.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "service/CrashReport.h"
#include "service/MainThread.h"
#include "service/MaintenancePasses.h"
#include "platform/ServiceClock.h"
#include "service/TimerLauncher.h"

namespace qx {
namespace {

constexpr const char* kProgramName = "quorvex";
constexpr uint32_t kServerGoneCheckMs = 500;
constexpr uint32_t kWatchdogEndMs = 1000;

}  // namespace

MySqlServiceSettings LoadMySqlServiceSettings() {
  const CSettingsReader tools(SettingsFile::kTools);
  MySqlServiceSettings s;
  s.startCommand = tools.Get<SettingId::kMySqlStartCommand>();
  s.stopCommand = tools.Get<SettingId::kMySqlStopCommand>();
  s.processName = tools.Get<SettingId::kMySqlProcessName>();
  s.pidFile = tools.Get<SettingId::kMySqlPidFile>();
  if (s.pidFile.empty()) s.pidFile = MySqlPidFile();
  return s;
}

CMainService::CMainService() : CServiceBase("quorvex", "Kestrom Quorvex") {}

CMainService::~CMainService() = default;

int CMainService::Run(int argc, char** argv) {
  ReportStatus(kServiceStartPending, 3000, 0);
  const std::string dir = ProgramDirectory();
  g_LogFile.Open();
  LogMessage(kLevelInfo, kMsgServiceStart);
  // Every session holds two descriptors (the gateway's socket and its database connection).
  g_LogFile.Write(kLevelTrace, "QX", "open descriptors allowed: %lu", RaiseOpenFileLimit());

  CNamedEvent::CreateResult created = stopEvent_.Create(kStopEventName);
  if (created == CNamedEvent::kExisted) {
    // Another instance runs; it is left alone.
    ShowMessageId(kMsgAlreadyRunning, kMbIconExclamation);
    return 0;
  }
  if (created != CNamedEvent::kCreated) {
    g_LogFile.Write(kLevelError, "QX", "cannot create the stop event");
    failed_ = true;
    return 0;
  }
  InstallCrashReporting();

  controller_ = StartControllerThread();
  if (!controller_) {
    LogMessage(kLevelError, kMsgAllocFailed);
    failed_ = true;
    stopEvent_.Close();
    return 0;
  }
  ReportStatus(kServiceRunning, 3000, 0);

  SpawnOptions watchdog;
  watchdog.workDir = dir;
  watchdog.newSession = true;
  watchdog.quietStdio = true;
  pid_t pid = SpawnProcess(dir + kProgramName, {"-w"}, watchdog);
  watchdogPid_ = pid > 0 ? pid : 0;
  if (pid < 0) g_LogFile.Write(kLevelWarning, "QX", "cannot start the watchdog %s%s -w", dir.c_str(), kProgramName);

  SupervisionSleep(kStartSettleMs);
  housekeepingCounter_ = 0;
  dataFileCounter_ = 0;
  mySqlCheckCounter_ = 0;
  PollLoop();
  ShutdownInOrder();
  return 0;
}

uint64_t CMainService::PollLoop(uint64_t maxTurns) {
  uint64_t turns = 0;
  while (g_bRunning.load()) {
    if (maxTurns != 0 && turns >= maxTurns) break;
    ++turns;
    turn_ = turns;
    // The loop's own thread takes no messages: nothing posts to it.
    SupervisionSleep(kTurnSleepMs);
    int w = stopEvent_.Wait(ScaledMs(kTurnWaitMs));
    if (w < 0) break;
    if (w == 1) {
      stopEvent_.Reset();
      break;
    }

    // Housekeeping: at once, then every 72,000 turns.
    if (housekeepingCounter_ % kHousekeepingTurns == 0) {
      HousekeepingPass();
      housekeepingCounter_ = 1;
    } else {
      ++housekeepingCounter_;
    }

    // Data files: at once, then every 144,000 turns.
    if (dataFileCounter_ % kDataFileTurns == 0) {
      dataFileCounter_ = 1;
      if (!DataFilesMustGrow())
        g_LogFile.Write(kLevelTrace, "QX", "no need restart mysql ");
      else
        DataFilePause();
    } else {
      ++dataFileCounter_;
    }

    // MySQL watch: only a process list that was read and holds no server counts.
    if (CountServerProcesses() == 0 && mySqlCheckCounter_ > kMySqlCheckTurns) MySqlRestartPause();

    ++mySqlCheckCounter_;
    if (stopRequested_ || !g_bRunning.load()) break;
  }
  return turns;
}

void CMainService::HousekeepingPass() {
  g_RealTimeLog.CheckStop();
  if (controller_) controller_->PostMessage(kMsgRetentionPass);
  RunTableSizeStatistics();
}

bool CMainService::DataFilesMustGrow() { return qx::DataFilesMustGrow(); }

int CMainService::CountServerProcesses() {
  const MySqlServiceSettings s = LoadMySqlServiceSettings();
  if (!s.pidFile.empty()) return ProcessOfPidFile(s.pidFile, s.processName) > 0 ? 1 : 0;
  return CountProcessesByName(s.processName);
}

bool CMainService::PauseWait(uint32_t ms) {
  int w = stopEvent_.Wait(ScaledMs(ms));
  if (w == 1) {
    stopEvent_.Reset();
    stopRequested_ = true;
    return false;
  }
  return true;
}

void CMainService::DataFilePause() {
  g_bRunning.store(0);
  if (!PauseWait(kDataFilePauseMs)) return;

  MySqlServiceSettings s = LoadMySqlServiceSettings();
  g_LogFile.Write(kLevelTrace, "QX", "net stop kestrommysql begin!");
  int rc = RunShellCommand(s.stopCommand, ProgramDirectory());
  bool stopped = rc == 0;
  if (!stopped) {
    g_LogFile.Write(kLevelError, "QX", "mysql stop command failed (exit status %d); data files not grown", rc);
  } else {
    // The command may return before the server has let go of its files.
    int count = CountServerProcesses();
    for (uint32_t waited = 0; count != 0 && waited < kServerGoneWaitMs; waited += kServerGoneCheckMs) {
      SupervisionSleep(kServerGoneCheckMs);
      count = CountServerProcesses();
    }
    if (count != 0) {
      stopped = false;
      g_LogFile.Write(kLevelError, "QX", "mysql server %s still present after the stop command; data files not grown",
                      s.processName.c_str());
    }
  }
  if (stopped) {
    g_LogFile.Write(kLevelTrace, "QX", "net stop kestrommysql success!");
    if (!PauseWait(kMySqlStopSettleMs)) return;
    // A rewritten my.ini that the server does not start with is put back, and the server
    // started again with the old one.
    const bool grown = GrowDataFiles();
    StartMySql(grown);
  }
  RestartController();
}

void CMainService::MySqlRestartPause() {
  mySqlCheckCounter_ = 0;
  g_bRunning.store(0);
  if (!PauseWait(kMySqlRestartPauseMs)) return;
  MySqlServiceSettings s = LoadMySqlServiceSettings();
  int rc = RunShellCommand(s.startCommand, ProgramDirectory());
  if (rc != 0) g_LogFile.Write(kLevelError, "QX", "mysql start command failed (exit status %d)", rc);
  RestartController();
}

void CMainService::RestartController() {
  CMainThread* old = controller_;
  controller_ = nullptr;
  controller_ = RestartControllerThread(old);
  if (!controller_) {
    // No listener would come back: stop in order and let the service manager try again.
    StopServiceAsFailure();
  }
}

void CMainService::ShutdownInOrder() {
  g_bRunning.store(0);
  CNamedEvent::Signal(kWatchdogEventName);
  if (!StopControllerThread(controller_, ControllerStop::kFinal)) endAtOnce_ = true;
  controller_ = nullptr;
  g_TimerLauncher.Stop();
  EndWatchdog();
  if (g_bStopIsFailure.load()) failed_ = true;
  if (DeliberateStopStatus() != 0)
    g_LogFile.Write(kLevelError, "QX", "the service stops with exit status %d: %s", DeliberateStopStatus(),
                    DeliberateStopReason().c_str());
  LogMessage(kLevelInfo, kMsgServiceStopped);
  stopEvent_.Close();
  ReportStatus(kServiceStopped, 3000, failed_ ? 1 : 0);
}

void CMainService::EndWatchdog() {
  if (watchdogPid_ <= 0) return;
  // The watchdog is a child of ours and ends within a turn of being signalled. One that
  // had not yet created its event missed the signal and, once our event is gone, would
  // start the service again: it is ended by its process id while our event still exists.
  if (!WaitProcessFor(watchdogPid_, kWatchdogEndMs, nullptr)) {
    g_LogFile.Write(kLevelWarning, "QX", "the watchdog did not end when signalled; ending it");
    TerminateProcess(watchdogPid_, kWatchdogEndMs);
    WaitProcess(watchdogPid_);
  }
  watchdogPid_ = 0;
}

int CMainService::DeliberateStopStatus() const {
  return !failed_ && g_bStopIsDiskAlarm.load() != 0 ? kExitDiskAlarm : 0;
}

std::string CMainService::DeliberateStopReason() const {
  if (DeliberateStopStatus() != kExitDiskAlarm) return std::string();
  return "disk alarm: free space of the database or attachment disk at or below AlarmValue and nothing left "
         "to delete; free space, then start the service again";
}

int CMainService::Stop() {
  ReportStatus(kServiceStopPending, 8000, 0);
  if (!CNamedEvent::Signal(kStopEventName)) return 0;
  return 1;
}

int CMainService::RunWatchdog() {
  CNamedEvent own;
  if (own.Create(kWatchdogEventName) != CNamedEvent::kCreated) return 0;
  const std::string dir = ProgramDirectory();
  std::vector<pid_t> starters;  // "-s" children, reaped as they end
  for (;;) {
    bool leave = false;
    for (int turn = 0; turn < kWatchdogTurns && !leave; ++turn) {
      SupervisionSleep(kTurnSleepMs);
      int w = own.Wait(ScaledMs(kTurnWaitMs));
      if (w != 0) leave = true;
    }
    for (size_t i = 0; i < starters.size();) {
      if (WaitProcessFor(starters[i], 0, nullptr))
        starters.erase(starters.begin() + static_cast<long>(i));
      else
        ++i;
    }
    if (leave) break;
    if (CNamedEvent::Exists(kStopEventName)) continue;
    // The service's event vanished with its process. A stop in order signals us before
    // its event goes, so look at our own event once more before starting it again.
    if (own.Wait(0) != 0) break;
    SpawnOptions options;
    options.workDir = dir;
    options.quietStdio = true;
    pid_t pid = SpawnProcess(dir + kProgramName, {"-s"}, options);
    if (pid > 0) starters.push_back(pid);
  }
  own.Close();
  return 0;
}

}  // namespace qx
