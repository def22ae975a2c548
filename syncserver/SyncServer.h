// CSyncServer: the listener. One thread owns the gateway port and the local control port,
// runs every new connection's handshake and login in fixed 64-byte messages, and hands
// logged-in connections to session workers, making sure each gateway has its converter in
// the converter pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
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
// At start, the spares made ahead cover the gateways the registry knows (the site's gateways
// of the last run, which come back at once after a restart), up to this many.
constexpr int kSparesAheadMax = 4096;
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
  /// At start, spares for as many gateways as the registry holds, up to this many (0: only
  /// spareWorkers). Once a hand-over has taken one, the reserve is spareWorkers again.
  int sparesAheadMax = kSparesAheadMax;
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
  /// How many spares the spawner is making now (the reserve, or at start the site's
  /// gateways). Any thread.
  int SpareTarget() const EXCLUDES(spareMutex_);
  /// Reads of the account file so far (tests). Any thread.
  int AccountFileReads() const { return accountFileReads_.load(); }
  int ConverterCount() const { return converterCount_.load(); }
  /// While the server shuts down: the session workers it still waits for; -1 before.
  /// Any thread.
  int WorkersLeftToEnd() const { return workersLeftToEnd_.load(); }

  /// Gives a logged-in connection to a session worker, which answers the login (CompleteLogin)
  /// and serves the session: 1 taken, 0 not (the caller closes it). The hand-over thread
  /// (the listener's while it has none).
  int HandOver(ConnectionRecord& record, const std::string& database);

  // Listener thread only (the login calls them).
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
  std::unique_ptr<CSyncWorkThread> NewWorker(bool* launchLater) EXCLUDES(spareMutex_);
  /// Appends a worker to workers_; `idle`: it has no session and may be offered one.
  void AddWorker(std::unique_ptr<CSyncWorkThread> worker, bool idle) EXCLUDES(idleMutex_);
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
  /// The converter of a gateway on an account database, made when it has none: true when it
  /// has one. Any thread (the session's worker books it as it takes the session up).
  bool BookConverter(const std::string& database, const std::string& deviceKey) EXCLUDES(converterMutex_);
  bool CreateConverter(const std::string& database, const std::string& deviceKey) EXCLUDES(converterMutex_);
  /// Queues the first passes held back during a burst once it is over (or held too long).
  void QueueDeferredFirstPasses(bool now) REQUIRES(converterMutex_);
  bool OtherHandshakesUnderWay() const;
  /// Passes an accepted login to the hand-over thread (or hands it over at once without one).
  /// `reply`: the login's reply block (kReplyBytes), answered by the worker.
  void QueueHandOver(ConnectionRecord&& record, const unsigned char* reply) EXCLUDES(handOverMutex_);
  /// The hand-over thread: converter booking and the choice of worker for each accepted login,
  /// in the order of the logins, and the idle checks the listener asks for.
  void HandOverMain() EXCLUDES(handOverMutex_);
  void StopHandOver() EXCLUDES(handOverMutex_);
  /// Notes whether a handshake slot is in use, for the hand-over thread. Listener thread.
  void NoteSlotsInUse();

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
  CCondVar spareWake_;   // the spawner: a spare was taken, or the stop
  CCondVar launchWake_;  // the launchers: toLaunch_ has a worker, or the stop
  size_t spareTarget_ GUARDED_BY(spareMutex_) = 0;
  std::vector<std::unique_ptr<CSyncWorkThread>> spares_ GUARDED_BY(spareMutex_);
  // Workers in workers_ that were offered a session before their thread ran: the spawner
  // starts them first, in this order, so that the listener never waits for a thread.
  std::deque<CSyncWorkThread*> toLaunch_ GUARDED_BY(spareMutex_);
  bool stopSpawner_ GUARDED_BY(spareMutex_) = false;

  // The logins accepted by the listener on their way to a worker. The hand-over thread owns
  // workers_ while it runs; the listener takes it back once it has stopped.
  struct PendingHandOver {
    ConnectionRecord record;
    unsigned char reply[kReplyBytes];  // moved into record.loginReply by the hand-over thread
  };
  std::thread handOver_;
  mutable CMutex handOverMutex_;
  CCondVar handOverWake_;
  std::vector<PendingHandOver> handOvers_ GUARDED_BY(handOverMutex_);
  bool idleCheckDue_ GUARDED_BY(handOverMutex_) = false;
  bool stopHandOver_ GUARDED_BY(handOverMutex_) = false;
  std::atomic<bool> slotsInUse_{false};  // a handshake slot holds a connection (the listener's view)
  std::atomic<uint64_t> lastHandOverMs_{0};  // the last hand-over (MonotonicMs)
  std::atomic<bool> firstPassesHeld_{false};  // deferredFirstPasses_ is not empty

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
  // The places in workers_ of the workers without a session, told by each worker as its session
  // ends: a hand-over takes the first, the worker an offer in list order would find, without
  // asking every worker in turn.
  CMutex idleMutex_;
  std::set<size_t> idleWorkers_ GUARDED_BY(idleMutex_);
  // The converters, booked by the workers as they take their sessions up.
  CMutex converterMutex_;
  std::vector<ConverterEntry> converters_ GUARDED_BY(converterMutex_);
  // The gateways of converters_ (ConverterKey): a login finds its converter without a pass
  // over every converter.
  std::unordered_set<std::string> converterKeys_ GUARDED_BY(converterMutex_);
  // The converters of new gateways held back for the end of a burst (kFirstPassQuietMs): they
  // join the pool then, with their first passes.
  std::vector<std::unique_ptr<CMidTableConvert>> deferredFirstPasses_ GUARDED_BY(converterMutex_);
  uint64_t firstDeferredMs_ GUARDED_BY(converterMutex_) = 0;  // when the oldest of them was held back
  uint64_t slotsBusyMs_ GUARDED_BY(converterMutex_) = 0;      // when a handshake slot was last seen in use
  std::unique_ptr<CConverterPool> pool_;
  CAccountCache accounts_;
};

}  // namespace qx
