// The seam between the controller thread and the sync server: CMainThread::InitInstance
// creates the server through CreateServerHost, starts it with the database account and,
// when it ends, waits until the server's thread has finished.
//
// The sync server plugs in by making CreateServerHost construct an adapter around it
// (ServerHost.cpp). Tests replace the factory.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qx {

class CServerHost {
 public:
  virtual ~CServerHost() = default;
  /// Starts the server's thread. False when the thread cannot be started (message 120).
  /// Controller thread.
  virtual bool Start(const std::string& user, const std::string& password) = 0;
  /// True once the server's thread has finished; it ends on its own after g_bRunning is
  /// cleared. Controller thread.
  virtual bool HasFinished() = 0;
  /// True once the server's ports are bound and it takes connections. Any thread.
  virtual bool Listening() { return true; }
  /// While the server shuts down, a count that goes down as it gets on (the session
  /// workers it still waits for); -1 when it tells none. Any thread.
  virtual int LeftToEnd() { return -1; }
};

constexpr int kServerHostCreated = 0;
constexpr int kServerHostNone = 1;       // this program holds no server yet: nothing to start
constexpr int kServerHostNoMemory = 106; // the object cannot be created

/// Creates the process's sync server into `out`. Controller thread.
int CreateServerHost(std::unique_ptr<CServerHost>* out);

/// Tests only: replaces the factory (an empty function restores the built-in one).
/// Call while no controller thread runs.
void SetServerHostFactoryForTest(std::function<int(std::unique_ptr<CServerHost>*)> factory);

}  // namespace qx
