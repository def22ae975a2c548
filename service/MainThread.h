// CMainThread: the controller thread. It reads the database settings, starts the sync
// server and the companion launcher, takes the maintenance requests of the supervision
// loop from its message queue and, when it ends, waits for the sync server to finish.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "maintenance/MaintenanceSettings.h"
#include "platform/Thread.h"
#include "service/ServerHost.h"

namespace qx {

constexpr uint32_t kMsgRetentionPass = 1110;        // 0x456
constexpr uint32_t kMsgTableSizeStatistics = 1111;  // 0x457 (the program never posts it)

class CMainThread : public CMessageThread {
 public:
  CMainThread();

  enum InitOutcome { kInitPending = 0, kInitDone, kInitSettingsFailed, kInitServerFailed };
  /// How InitInstance ended. Any thread.
  InitOutcome Outcome() const { return static_cast<InitOutcome>(outcome_.load()); }
  /// True once the start is done and the sync server takes connections (its ports are
  /// bound); what the service manager's READY waits for. Any thread, before the quit
  /// message was posted.
  bool Listening() const;
  /// While the thread ends: what its sync server still waits for (LeftToEnd of the host),
  /// -1 when unknown, and when that last changed (MonotonicMs; the end began). Any thread.
  int LeftToEnd() const { return leftToEnd_.load(); }
  uint64_t LastProgressMs() const { return lastProgressMs_.load(); }

 protected:
  bool InitInstance() override;
  int ExitInstance() override;
  void OnMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) override;

 private:
  std::unique_ptr<CServerHost> server_;
  std::string user_;
  std::string password_;
  // What the retention pass keeps between passes; empty for every new controller thread.
  ControllerMaintenance maintenance_;
  std::atomic<int> outcome_{kInitPending};
  std::atomic<CServerHost*> listeningHost_{nullptr};  // server_ once started; none without one
  std::atomic<int> leftToEnd_{-1};
  std::atomic<uint64_t> lastProgressMs_{0};
};

/// Creates and starts a controller thread; none when it cannot be created (the caller
/// writes message 106).
CMainThread* StartControllerThread();

enum class ControllerStop {
  kForRestart,  // the process goes on: wait as long as it takes, never give a thread up
  kFinal,       // the process ends right after: about 10.5 seconds, then give it up
};

/// Ends a controller thread with the quit message and deletes it; nothing for none.
/// Returns false only for kFinal when the thread did not end in time: it was given up
/// (not deleted), and the caller must end the process without running destructors.
bool StopControllerThread(CMainThread* thread, ControllerStop how);

/// Replaces a controller after a pause: stops the old one (waiting for its sync server),
/// sets g_bRunning, then starts a new one. Returns it, or none after writing message 106.
CMainThread* RestartControllerThread(CMainThread* old);

}  // namespace qx
