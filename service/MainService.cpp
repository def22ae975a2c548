// The supervision loop, the stop request and the watchdog.
#include "service/MainService.h"

#include <cstdio>
#include <vector>

#include "foundation/DbSettings.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RealTimeLog.h"
#include "foundation/RunFlag.h"
#include "foundation/Settings.h"
#include "maintenance/MySqlDataFiles.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/ExitStatus.h"
#include "platform/FileSystem.h"
#include "platform/Journal.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "service/CrashReport.h"
#include "service/MainThread.h"
#include "service/MaintenancePasses.h"
#include "service/StatusPublisher.h"
#include "platform/ServiceClock.h"
#include "service/TimerLauncher.h"

namespace qx {
namespace {

constexpr const char* kProgramName = "quorvex";
constexpr uint32_t kServerGoneCheckMs = 500;
constexpr uint32_t kWatchdogEndMs = 1000;
constexpr uint32_t kListenCheckMs = 100;
constexpr uint32_t kListenReportMs = 5000;  // a start-pending report (a time-out extension) this often
constexpr uint64_t kWatchdogPingTurns = 10;  // about a second
constexpr uint32_t kPauseSliceMs = 1000;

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

namespace {

std::string ParentFolder(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return dir.substr(0, slash);
}

std::string FileUrl(const std::string& path) {
  std::string url = "file://";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
                 c == '-' || c == '_' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

std::string FindServerProgram() {
  for (const char* p : {"/usr/sbin/mariadbd", "/usr/bin/mariadbd", "/usr/sbin/mysqld", "/usr/bin/mysqld"})
    if (FileExists(p)) return p;
  return "/usr/sbin/mariadbd";
}

}  // namespace

bool CMainService::PrepareInstall(UnitSettings* unit, std::string* why) {
  const std::string prog = ProgramDirectory();
  const std::string root = ParentFolder(prog);
  unit->homeDir = root;
  if (FileExists(prog + "README.md")) unit->documentation = FileUrl(prog + "README.md");
  unit->disallowedRestartStatus = kExitDiskAlarm;

  unsigned uid = 0;
  unsigned gid = 0;
  const bool otherUser = !unit->user.empty() && LookUpUser(unit->user, &uid, &gid) && uid != 0;
  if (otherUser) {
    // What the service writes: its settings, logs and definition copies, the database
    // server's folder (my.ini grows with the data files) and the attachment root. The program
    // directory itself (errorsql.txt, crash dumps) becomes writable for the user's group with
    // the sticky bit, so that the programs in it stay root's.
    std::vector<std::string> trees = {prog + "config", prog + "log", prog + "accfg", root + "/MYSQL"};
    CDbSettings settings;
    settings.SetConfigPath(CDbSettings::DefaultPath());
    if (settings.Load() == kDbSettingsOk && !settings.FilePath().empty()) trees.push_back(settings.FilePath());
    for (const std::string& t : trees) {
      if (!FileExists(t)) continue;
      if (!ChangeOwnerTree(t, uid, gid, why)) return false;
    }
    if (!ShareFolderWithGroup(prog, gid, why)) return false;
  }

  const std::string mysqlDir = FindMySqlDirectory(false);
  const std::string myIni = MySqlSettingsPath(mysqlDir);
  if (myIni.empty() || !FileExists(myIni)) return true;  // a database server of another set-up
  ServerUnitSettings server;
  server.unitName = kServerUnitName;
  server.description = DisplayName() + " database server";
  server.serverPath = FindServerProgram();
  server.settingsFile = myIni;
  server.user = unit->user;
  server.homeDir = root;
  server.syslogIdentifier = "quorvex-mysql";
  server.tempDir = myIni.substr(0, myIni.rfind('/')) + "/tmp";  // tmpdir of the my.ini qx-mysql writes
  switch (WriteUnitFile(server.unitName, BuildServerUnitText(server), why)) {
    case UnitResult::kDone:
    case UnitResult::kExisted:
      break;
    default:
      return false;
  }
  unit->requiredUnit = kServerUnitName;
  return true;
}

void CMainService::AfterRemove() {
  if (!UnitFileExists(kServerUnitName)) return;
  std::string why;
  if (RemoveUnit(kServerUnitName, &why) == UnitResult::kFailed)
    std::fprintf(stderr, "%s: %s\n", kServerUnitName, why.c_str());
}

CMainService::CMainService() : CServiceBase("quorvex", "Kestrom Quorvex") {}

CMainService::~CMainService() = default;

int CMainService::Run(int argc, char** argv) {
  ReportStatus(kServiceStartPending, 3000, 0);
  startedAt_ = NowSeconds();
  const std::string dir = ProgramDirectory();
  g_LogFile.Open();
  g_LogFile.MirrorTo(JournalMirrorFromEnvironment(kProgramName));  // none with QX_JOURNAL=0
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
  // A start that failed before the listener was up never reports running.
  if (WaitUntilListening()) ReportStatus(kServiceRunning, 3000, 0);

  // Under the service manager its Restart= and WatchdogSec= do the watchdog's work; a copy
  // beside them would undo a deliberate kill by the manager.
  managerWatchdog_ = ServiceManagerWatchdogEnabled();
  if (!StartedByServiceManager()) {
    SpawnOptions watchdog;
    watchdog.workDir = dir;
    watchdog.newSession = true;
    watchdog.quietStdio = true;
    pid_t pid = SpawnProcess(dir + kProgramName, {"-w"}, watchdog);
    watchdogPid_ = pid > 0 ? pid : 0;
    if (pid < 0) g_LogFile.Write(kLevelWarning, "QX", "cannot start the watchdog %s%s -w", dir.c_str(), kProgramName);
  }

  SupervisionSleep(kStartSettleMs);
  housekeepingCounter_ = 0;
  dataFileCounter_ = 0;
  mySqlCheckCounter_ = 0;
  publishStatus_ = true;
  PublishStatusNow(kStatusRunning);
  PollLoop();
  ShutdownInOrder();
  return 0;
}

bool CMainService::WaitUntilListening() {
  // The service is ready for the manager once the gateways' and the tools' ports are bound.
  for (uint32_t waited = 0; g_bRunning.load(); waited += kListenCheckMs) {
    if (controller_->Listening()) return true;
    if (stopEvent_.Wait(ScaledMs(kListenCheckMs)) != 0) return false;  // the poll loop takes the stop
    if (waited % kListenReportMs == 0 && waited != 0) ReportStatus(kServiceStartPending, kListenReportMs * 2, 0);
  }
  return false;
}

void CMainService::KeepManagerWatchdog() {
  if (managerWatchdog_) NotifyServiceManager("WATCHDOG=1");
}

uint64_t CMainService::PollLoop(uint64_t maxTurns) {
  uint64_t turns = 0;
  while (g_bRunning.load()) {
    if (maxTurns != 0 && turns >= maxTurns) break;
    ++turns;
    turn_ = turns;
    if (turns % kWatchdogPingTurns == 1) KeepManagerWatchdog();
    MaybePublishStatus(kStatusRunning);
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
  // Without a pid file nothing tells our server from another one of the host: no restart.
  return -1;
}

bool CMainService::PauseWait(uint32_t ms) {
  // In slices, so that the manager's watchdog hears from the loop during a long pause.
  for (uint32_t left = ms; left > 0;) {
    const uint32_t slice = left < kPauseSliceMs ? left : kPauseSliceMs;
    left -= slice;
    KeepManagerWatchdog();
    MaybePublishStatus(kStatusPaused);
    int w = stopEvent_.Wait(ScaledMs(slice));
    if (w == 1) {
      stopEvent_.Reset();
      stopRequested_ = true;
      return false;
    }
    if (w < 0) break;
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

void CMainService::MaybePublishStatus(const char* state) {
  if (!publishStatus_) return;
  if (MonotonicMs() - lastStatusMs_ < ScaledMs(kStatusIntervalMs)) return;
  PublishStatusNow(state);
}

void CMainService::PublishStatusNow(const char* state) {
  if (!publishStatus_) return;
  lastStatusMs_ = MonotonicMs();
  PublishServiceStatus(state, startedAt_, StartedByServiceManager());
}

void CMainService::ShutdownInOrder() {
  PublishStatusNow(kStatusStopping);
  g_bRunning.store(0);
  CNamedEvent::Signal(kWatchdogEventName);
  if (!StopControllerThread(controller_, ControllerStop::kFinal)) endAtOnce_ = true;
  controller_ = nullptr;
  g_TimerLauncher.Stop();
  EndWatchdog();
  if (g_iStopStatus.load() != kExitSuccess) stopStatus_ = g_iStopStatus.load();
  else if (failed_) stopStatus_ = kExitFailure;
  if (stopStatus_ == kExitDiskAlarm)
    g_LogFile.Write(kLevelError, "QX", "the service stops with exit status %d: %s", stopStatus_, StopReason().c_str());
  LogMessage(kLevelInfo, kMsgServiceStopped);
  if (publishStatus_) PublishServiceStatus(kStatusStopped, startedAt_, false);
  stopEvent_.Close();
  ReportStatus(kServiceStopped, 3000, static_cast<uint32_t>(stopStatus_));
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

std::string CMainService::StopReason() const {
  if (StopStatus() != kExitDiskAlarm) return std::string();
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
