// The controller thread and the ways to end and replace it.
#include "service/MainThread.h"

#include <new>
#include <string>

#include "foundation/DbSettings.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RunFlag.h"
#include "maintenance/MySqlDataFiles.h"
#include "service/MaintenancePasses.h"
#include "platform/Clock.h"
#include "platform/ServiceClock.h"
#include "service/TimerLauncher.h"

namespace qx {
namespace {

constexpr uint32_t kQuitCheckMs = 500;
constexpr int kQuitRetries = 20;          // 500 ms + 20 x 500 ms: about 10.5 seconds
constexpr int kChecksPerWaitRecord = 20;  // a record about every ten seconds of waiting
// At the final stop a controller whose sync server still gets on (its session workers end
// one after another) is waited for; one that moved on for this long is given up.
constexpr uint64_t kFinalStallMs = 10000;

// " (N session workers still ending)", or nothing when the count is unknown.
std::string LeftText(int left) {
  if (left < 0) return std::string();
  return " (" + std::to_string(left) + " session workers still ending)";
}

}  // namespace

CMainThread::CMainThread() : CMessageThread("qx-controller") {}

bool CMainThread::InitInstance() {
  CDbSettings settings;
  settings.SetConfigPath(CDbSettings::DefaultPath());
  if (settings.Load() != kDbSettingsOk) {
    StopServiceAsFailure();
    LogMessage(kLevelError, kMsgReadDbConfigFailed);
    outcome_.store(kInitSettingsFailed);
    return false;
  }
  user_ = settings.User();
  password_ = settings.Password();
  maintenance_.user = user_;
  maintenance_.password = password_;

  // Table names are compared upper-cased and formed in either case: a server that keeps
  // their case would let the maintenance miss or keep tables. Refused as a failure, as an
  // unreadable settings file is; a server that cannot be asked yet (it may be starting) is
  // left to the MySQL watch.
  std::string nameCase;
  if (CheckTableNameCase(user_, password_, &nameCase) == TableNameCase::kCaseSensitive) {
    const std::string text = "the database server runs with lower_case_table_names=" + nameCase +
                             "; Quorvex needs 1: set lower_case_table_names = 1 in [mysqld] of its my.ini, "
                             "start it again, then start Quorvex";
    g_LogFile.Write(kLevelError, "QX", "%s", text.c_str());
    ShowMessage(text, kMbIconExclamation);
    StopServiceAsFailure();
    outcome_.store(kInitSettingsFailed);
    return false;
  }

  // Failures to bring the server or the launcher up stop the service as a failure, as an
  // unreadable settings file (above) does: the service manager tries again.
  int rc = CreateServerHost(&server_);
  if (rc == kServerHostNoMemory) {
    LogMessage(kLevelError, kMsgAllocFailed);
    StopServiceAsFailure();
    outcome_.store(kInitServerFailed);
    return false;
  }
  if (rc == kServerHostCreated && !server_->Start(user_, password_)) {
    server_.reset();  // its thread never ran: nothing to wait for
    LogMessage(kLevelError, kMsgCreateThreadFailed);
    StopServiceAsFailure();
    outcome_.store(kInitServerFailed);
    return false;
  }
  if (!g_TimerLauncher.Start()) {
    LogMessage(kLevelError, kMsgCreateThreadFailed);
    StopServiceAsFailure();
    outcome_.store(kInitServerFailed);
    return false;
  }
  listeningHost_.store(server_.get());
  outcome_.store(kInitDone);
  return true;
}

bool CMainThread::Listening() const {
  if (outcome_.load() != kInitDone) return false;
  CServerHost* host = listeningHost_.load();
  return !host || host->Listening();
}

int CMainThread::ExitInstance() {
  listeningHost_.store(nullptr);
  if (server_) {
    lastProgressMs_.store(MonotonicMs());
    for (int checks = 1; !server_->HasFinished(); ++checks) {
      const int left = server_->LeftToEnd();
      if (left != leftToEnd_.exchange(left)) lastProgressMs_.store(MonotonicMs());
      if (checks % kChecksPerWaitRecord == 0)
        g_LogFile.Write(kLevelWarning, "QX", "waiting for the sync server to finish%s", LeftText(left).c_str());
      SupervisionSleep(kQuitCheckMs);
    }
    server_.reset();
  }
  return 0;
}

void CMainThread::OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case kMsgRetentionPass:
      RunRetentionPass(maintenance_);
      break;
    case kMsgTableSizeStatistics:
      RunTableSizeStatistics();
      break;
    default:
      break;
  }
}

CMainThread* StartControllerThread() {
  CMainThread* t = new (std::nothrow) CMainThread();
  if (!t) return nullptr;
  if (!t->Start()) {
    delete t;
    return nullptr;
  }
  return t;
}

bool StopControllerThread(CMainThread* thread, ControllerStop how) {
  if (!thread) return true;
  if (thread->IsRunning()) {
    thread->PostQuit();
    SupervisionSleep(kQuitCheckMs);
  }
  for (int i = 0; i < kQuitRetries && thread->IsRunning(); ++i) {
    thread->PostQuit();
    SupervisionSleep(kQuitCheckMs);
  }
  if (thread->IsRunning()) {
    if (how == ControllerStop::kFinal) {
      // Many gateways take a while to end; that is waited for as long as they do end.
      for (int checks = 0; thread->IsRunning(); ++checks) {
        const uint64_t last = thread->LastProgressMs();
        if (last == 0 || MonotonicMs() - last >= ScaledMs(kFinalStallMs)) break;
        if (checks % kChecksPerWaitRecord == 0)
          g_LogFile.Write(kLevelWarning, "QX", "waiting for the controller thread: its sync server ends%s",
                          LeftText(thread->LeftToEnd()).c_str());
        thread->PostQuit();
        SupervisionSleep(kQuitCheckMs);
      }
    }
  }
  if (thread->IsRunning()) {
    if (how == ControllerStop::kFinal) {
      // Only a process that ends right now may leave a thread behind.
      if (thread->LastProgressMs() == 0) {
        g_LogFile.Write(kLevelError, "QX",
                        "the controller thread did not end in time: it is busy and has not begun to stop its "
                        "sync server; the process ends without it");
      } else {
        g_LogFile.Write(kLevelError, "QX",
                        "the controller thread did not end in time: its sync server made no progress for %u s%s; "
                        "the process ends without it",
                        static_cast<unsigned>(kFinalStallMs / 1000), LeftText(thread->LeftToEnd()).c_str());
      }
      thread->Abandon();
      return false;
    }
    // The process goes on: a thread ended by force would leave its sync server, workers
    // and converters running beside the new ones. Wait for it, however long it takes.
    for (int checks = 0; thread->IsRunning(); ++checks) {
      if (checks % kChecksPerWaitRecord == 0)
        g_LogFile.Write(kLevelWarning, "QX", "waiting for the old controller thread and its sync server to end");
      thread->PostQuit();
      SupervisionSleep(kQuitCheckMs);
    }
  }
  delete thread;
  return true;
}

CMainThread* RestartControllerThread(CMainThread* old) {
  StopControllerThread(old, ControllerStop::kForRestart);
  // Set before the new threads start, or they could see the flag clear and end at once.
  g_bRunning.store(1);
  CMainThread* t = StartControllerThread();
  if (!t) LogMessage(kLevelError, kMsgAllocFailed);
  return t;
}

}  // namespace qx
