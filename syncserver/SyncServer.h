// CSyncServer: the listener. One thread owns the gateway port and the local control port,
// runs every new connection's handshake and login in fixed 64-byte messages, and hands
// logged-in connections to session workers, making sure each gateway has its converter in
// the converter pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "convert/ConverterPool.h"
#include "foundation/AccountFile.h"
#include "foundation/Wire.h"
#include "maintenance/DiskMonitor.h"
#include "platform/Mutex.h"
#include "syncserver/AccountCache.h"
#include "syncserver/Login.h"
#include "syncserver/SyncWorkThread.h"

namespace qx {

constexpr int kHandshakeSlotCount = 60;  // connections in their handshake at once
constexpr int kSpareWorkers = 32;        // workers kept started ahead of the sessions that will need them
constexpr int kLauncherThreads = 3;      // beside the spawner, start the threads of workers offered a session
// While other handshakes are under way, a new gateway's first converter pass waits until the
// slots have been free this long, and never longer than kFirstPassLatestMs: the passes of a
// whole site logging in at once would otherwise compete with the logins.
constexpr uint64_t kFirstPassQuietMs = 200;
constexpr uint64_t kFirstPassLatestMs = 10000;

// Handshake phases of a slot.
constexpr uint32_t kPhaseVersion = 0x1949;         // waiting for the version message
constexpr uint32_t kPhaseVersionConfirm = 0x1959;  // waiting for the version confirmation
constexpr uint32_t kPhaseLogin = 0x1969;           // waiting for the login message

/// One connection that has not finished its handshake.
struct HandshakeSlot {
  int socket = -1;  // -1: free
  uint32_t received = 0;
  uint32_t phase = kPhaseVersion;
  uint32_t clientVersion = 0;
  bool versionAccepted = false;  // the server's verdict on the version message
  std::string peer;              // dotted peer address, the tag of handshake records
  uint32_t peerIpv4 = 0;         // network order
  unsigned char message[kHandshakeBytes] = {};
};

/// What the listener does after the check of a handshake message.
enum class HandshakeStep {
  kClose,  // a wrong command or a refused version: the slot is closed
  kReply,  // the answer is in the message: its 64 bytes go back
  kWait,   // accepted, nothing to send: the next message is awaited
};

/// The verdict on a login message.
enum class LoginVerdict {
  kWrongCommand,  // not a login message: the slot is closed
  kRefused,       // no account of that name and password, or the account file cannot be read
  kAccepted,      // the account's record, with the message's MAC block, is in *record
};

// The checks of the handshake phases, without sockets: each reads the 64 bytes at `message`
// (the slot's own message in the listener) and the slot's state. A message that is refused
// leaves the state as it was. Listener thread (the login check uses the listener's account
// file object).

/// The version message: kClose on a wrong command; otherwise kReply, with the result word
/// and the banner written into `message`, the verdict noted, the client version stored when
/// it is known, and the phase moved to the confirmation.
HandshakeStep ReadVersion(HandshakeSlot& s, unsigned char* message);

/// The version confirmation: kWait with the phase moved to the login when the command is the
/// version command and both the echoed result and the server's verdict say accepted;
/// otherwise kClose.
HandshakeStep ReadVersionConfirm(HandshakeSlot& s, const unsigned char* message);

/// The login message against config/syncaccount.dat as `accounts` holds it (read again when
/// it has changed): the first account whose name and password equal the message's, both
/// compared as 20-byte texts. `*record` is written only when accepted.
LoginVerdict CheckLogin(const HandshakeSlot& s, const unsigned char* message, CAccountCache& accounts,
                        AccountRecord* record);

/// The connection record of an accepted login: socket, registry entry, options, account
/// name and database fields, and the MAC text of the record's MAC bytes.
void FillConnection(const AccountRecord& record, int socket, int entryIndex, ConnectionRecord* connection);

/// A gateway on one account database that has its converter (in the pool, unless the
/// options start no converters). Listener thread only.
struct ConverterEntry {
  std::string database;
  std::string deviceKey;
};

/// Where the listener binds. The product uses SyncPort() and ControlPort(); tests pass 0
/// for ports chosen by the system and read them back with BoundSyncPort/BoundControlPort.
struct SyncServerOptions {
  int syncPort = -1;     // -1: SyncPort()
  int controlPort = -1;  // -1: ControlPort()
  SyncTimings timings;
  /// False: a gateway's converter is only booked (DeviceKey, semaphore) and no converter pool
  /// runs, so that tests can watch the semaphore themselves.
  bool converterThreads = true;
  ConverterPoolOptions converterPool;
  /// False: the workers run no disk check before the commands (benchmarks compare with it).
  bool diskCheck = true;
  /// Idle workers kept started ahead of need, so that a hand-over never waits for a thread.
  int spareWorkers = kSpareWorkers;
};

class CSyncServer {
 public:
  explicit CSyncServer(SyncServerOptions options = {});
  /// Joins the thread when it ran and cleans up what is left. Owner thread.
  ~CSyncServer();

  CSyncServer(const CSyncServer&) = delete;
  CSyncServer& operator=(const CSyncServer&) = delete;

  /// Before Start: the database account of every connection the server makes.
  void SetDbUser(const std::string& user, const std::string& password);

  /// Starts the listener thread: 1, or 0 when it cannot be created. Owner thread.
  int Start();

  /// 1 when no thread runs (before Start and after the thread has ended). Any thread.
  int Finished() const { return finished_.load(std::memory_order_acquire); }

  /// True once the sockets are bound and the first worker runs (tests wait for it);
  /// false while starting or after a failed start. Any thread.
  bool Ready() const { return ready_.load(std::memory_order_acquire); }
  int BoundSyncPort() const { return boundSyncPort_.load(); }
  int BoundControlPort() const { return boundControlPort_.load(); }
  /// Workers and converters created so far (tests, the benchmark). Any thread.
  int WorkerCount() const { return workerCount_.load(); }
  /// Workers started ahead of need and not yet handed a session. Any thread.
  int SpareCount() const EXCLUDES(spareMutex_);
  /// Reads of the account file so far (tests). Any thread.
  int AccountFileReads() const { return accountFileReads_.load(); }
  int ConverterCount() const { return converterCount_.load(); }
  /// While the server shuts down: the session workers it still waits for; -1 before.
  /// Any thread.
  int WorkersLeftToEnd() const { return workersLeftToEnd_.load(); }

  // Listener thread only (the login calls them).
  /// Gives a logged-in connection to a session worker, which answers the login (CompleteLogin)
  /// and serves the session: 1 taken, 0 not (the caller closes it).
  int HandOver(ConnectionRecord& record, const std::string& database);
  void CloseSlot(int index);
  /// 1 when everything was sent at once; otherwise (failure, or a peer whose socket cannot
  /// take the bytes now) the slot is closed and 0 returned.
  int SendSlot(int index, const unsigned char* bytes, size_t length);

 private:
  void Main();
  bool Initialise();
  void Loop();
  void Shutdown();
  void Cleanup();
  void AcceptPending();
  int FreeSlot() const;
  /// A worker for a session none of the running ones can take: a spare, or a new one whose
  /// thread the spawner starts (*launchLater; the session may be offered to it first), or
  /// without a spawner one started now.
  std::unique_ptr<CSyncWorkThread> NewWorker(bool* launchLater);
  /// The spare workers' thread: keeps options_.spareWorkers of them started.
  void SpawnerMain() EXCLUDES(spareMutex_);
  /// A launcher thread: starts the threads of the workers in toLaunch_ (with the spawner).
  void LauncherMain() EXCLUDES(spareMutex_);
  void StopSpawner() EXCLUDES(spareMutex_);
  void ReceiveSlot(int index);
  void ControlDatagram();
  // Handshake phases (Login.cpp).
  void OnVersion(int index);
  void OnVersionConfirm(int index);
  void OnLogin(int index);
  bool CreateConverter(const std::string& database, const std::string& deviceKey);
  /// Queues the first passes held back during a burst once it is over (or held too long).
  void QueueDeferredFirstPasses(bool now);
  bool OtherHandshakesUnderWay() const;

  SyncServerOptions options_;
  // The database account, shared with the workers: a worker whose connection is refused
  // replaces the password with the settings file's.
  std::shared_ptr<CDbCredentials> credentials_ = std::make_shared<CDbCredentials>();
  std::thread thread_;
  std::atomic<int> finished_{1};
  std::atomic<bool> ready_{false};
  std::atomic<int> boundSyncPort_{-1};
  std::atomic<int> boundControlPort_{-1};
  std::atomic<int> workerCount_{0};
  std::atomic<int> converterCount_{0};
  std::atomic<int> accountFileReads_{0};
  std::atomic<int> workersLeftToEnd_{-1};

  // The spare workers, filled by the spawner thread and taken by the listener.
  std::thread spawner_;
  std::vector<std::thread> launchers_;  // only with the spawner
  mutable CMutex spareMutex_;
  CCondVar spareWake_;
  std::vector<std::unique_ptr<CSyncWorkThread>> spares_ GUARDED_BY(spareMutex_);
  // Workers in workers_ that were offered a session before their thread ran: the spawner
  // starts them first, in this order, so that the listener never waits for a thread.
  std::deque<CSyncWorkThread*> toLaunch_ GUARDED_BY(spareMutex_);
  bool stopSpawner_ GUARDED_BY(spareMutex_) = false;

  // Listener thread only from here on.
  int listenSocket_ = -1;
  bool acceptPaused_ = false;  // the next wait leaves out the listening socket
  // When a slot last took a connection, moved to its next phase or was freed (MonotonicMs).
  // While all slots are in use and one of them moved within timings.slotStallMs, the waits
  // are for their next messages: pending connections stay in the backlog instead of taking
  // slot 0 from a handshake under way. Slots that stall that long give way as ever.
  uint64_t slotProgressMs_ = 0;
  int controlSocket_ = -1;
  HandshakeSlot slots_[kHandshakeSlotCount];
  std::unique_ptr<CDiskMonitor> diskMonitor_;  // shared by the workers; outlives them
  std::vector<std::unique_ptr<CSyncWorkThread>> workers_;
  std::vector<ConverterEntry> converters_;
  // The gateways of converters_ (ConverterKey): a login finds its converter without a pass
  // over every converter.
  std::unordered_set<std::string> converterKeys_;
  // New gateways whose first converter pass waits for the end of a burst (kFirstPassQuietMs).
  std::vector<std::string> deferredFirstPasses_;
  uint64_t firstDeferredMs_ = 0;  // when the oldest of them was held back
  uint64_t slotsBusyMs_ = 0;      // when a handshake slot was last seen in use
  std::unique_ptr<CConverterPool> pool_;
  CAccountCache accounts_;
};

}  // namespace qx
