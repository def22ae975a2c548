// CSyncWorkThread: the session worker. One thread serves one gateway connection at a time:
// it receives into the session's 1 MiB buffer, frames the messages, deciphers each payload
// once and dispatches it by its command, and ends the session with a logged reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/SessionCipher.h"
#include "ingest/HandlerSupport.h"
#include "ingest/SessionContext.h"
#include "platform/Mutex.h"

namespace qx {

class CDbConnection;
class CDiskMonitor;
class CDbCredentials;

constexpr uint32_t kIdleTimeoutMs = 60000;        // a silent session ends after this
constexpr uint32_t kListenerPollMs = 2000;        // the listener's wait
constexpr uint32_t kWorkerPollMs = 1000;          // the worker's wait
constexpr uint32_t kFinishCheckMs = 500;          // how often an owner looks at a finished flag
constexpr int kIdleCheckEveryTimeouts = 30;       // listener time-outs between idle checks
constexpr uint32_t kSlotStallMs = 2000;           // full handshake slots that long without a step give way
// The reasons of CloseSession (kClose*) are in ingest/SessionContext.h, the places of the
// framing (kConfuse*) in ingest/HandlerSupport.h.

/// The waits of the listener and the workers and the tick they measure time by. The
/// product uses the defaults; tests shorten the waits and drive the tick.
struct SyncTimings {
  uint32_t listenerPollMs = kListenerPollMs;
  uint32_t workerPollMs = kWorkerPollMs;
  uint32_t finishCheckMs = kFinishCheckMs;
  uint32_t slotStallMs = kSlotStallMs;
  std::function<uint32_t()> tick;  // empty: TickCount32
  uint32_t Now() const;
};

/// What a logged-in connection carries from the login to its worker.
struct ConnectionRecord {
  int socket = -1;
  uint32_t accountIndex = 0;
  uint32_t accountOptions = 0;
  unsigned char accountName[kAcctNameBytes] = {};
  unsigned char accountDatabase[kAcctDatabaseBytes] = {};
  std::unique_ptr<CDbConnection> db;  // open connection to the account database
  char macText[16] = {};              // 12 lower-case hexadecimal digits, zero-terminated
  uint32_t handedOverAt = 0;          // tick of the hand-over: the session's idle time counts from it
  int64_t handedOverUs = 0;           // the same moment in microseconds (LoginStages.h)
  // A login still to be answered (syncserver/Login.h, CompleteLogin): the reply block as the
  // listener prepared it (kReplyBytes), the gateway's version and its address.
  std::vector<unsigned char> loginReply;  // empty: nothing to answer, `db` is open
  uint32_t clientVersion = 0;
  std::string peer;
  uint32_t peerIpv4 = 0;  // network order

  ConnectionRecord();
  ~ConnectionRecord();
  ConnectionRecord(ConnectionRecord&&) noexcept;
  ConnectionRecord& operator=(ConnectionRecord&&) noexcept;
};

/// Tests: serves the length-framed `command` (payload enciphered after `headerBytes`, deciphered
/// before the call) with `handler` in every worker, before the command table is consulted; a
/// null handler removes the override. Call while no worker runs.
void SetSessionHandlerForTest(uint32_t command, uint32_t headerBytes, SessionHandler handler);

class CSyncWorkThread final : public CSessionContext {
 public:
  explicit CSyncWorkThread(const SyncTimings& timings);
  /// Ends the thread if it runs (closing its session with reason 176) and closes every
  /// connection still queued. Called by the listener only.
  ~CSyncWorkThread() override;

  CSyncWorkThread(const CSyncWorkThread&) = delete;
  CSyncWorkThread& operator=(const CSyncWorkThread&) = delete;

  /// Before Start, on the listener thread: the database account, fixed (SetDbUser) or shared
  /// with the listener (SetCredentials; the login reads it for each session).
  void SetDbUser(const std::string& user, const std::string& password);
  /// Before Start: the disk check run before every command (none: no check). It must
  /// outlive the worker.
  void SetDiskMonitor(CDiskMonitor* monitor) { diskMonitor_ = monitor; }
  void SetCredentials(std::shared_ptr<CDbCredentials> credentials);
  /// Before the first offer, on the listener thread: called on the worker's thread each time
  /// a session has ended (or never began) and the worker is idle again, after it can take the
  /// next offer. It must not call back into the worker.
  void SetIdleNotice(std::function<void()> notice) { idleNotice_ = std::move(notice); }
  /// Before the first offer: makes sure the session's gateway has its converter (account
  /// database, DeviceKey); run on the worker's thread as it takes a session up, before the
  /// login is answered. False: the session is not begun (its connection is closed).
  void SetConverterBooking(std::function<bool(const std::string&, const std::string&)> book) {
    bookConverter_ = std::move(book);
  }

  /// Starts the thread and waits until it has set itself up. 1, or 0 when the thread
  /// cannot be created or its buffers cannot be allocated (then the run flag is cleared).
  int Start() EXCLUDES(mutex_);

  /// Starts the thread without waiting for its set-up: 1, or 0 when it cannot be created.
  /// The worker may be offered a session at once; it takes it up once it is set up (a set-up
  /// that fails clears the run flag, and the queued connection is closed). Owner thread.
  int Launch() EXCLUDES(mutex_);

  /// Takes the session when the worker is idle: the account database and DeviceKey are
  /// set and the session is counted in ConnectionCountMap before the record is queued, so
  /// the worker never runs a session without them. 1 taken (the record has been moved
  /// from), 0 busy (the record is untouched). Listener thread.
  int Offer(ConnectionRecord& record, const std::string& database, const std::string& deviceKey) EXCLUDES(mutex_);

  /// Asks the worker to drop a silent session at its next turn. Any thread.
  void RequestIdleCheck() { idleCheckRequested_.store(1, std::memory_order_relaxed); }

  /// 1 once the thread has ended (and before it starts). Any thread.
  int Finished() const { return finished_.load(std::memory_order_acquire); }

  /// Sessions handed to this worker and not yet ended. Any thread.
  int Busy() const EXCLUDES(mutex_);
  /// Busy without the lock: a look that may be stale by the time it returns. Any thread.
  bool LooksBusy() const { return busyHint_.load(std::memory_order_acquire) != 0; }

  // CSessionContext (worker thread only).
  SessionSlot& Slot() override { return slot_; }
  WorkerState& Worker() override { return state_; }
  WorkerBuffers& Buffers() override { return buffers_; }
  CSessionCipher& Cipher() override { return cipher_; }
  int CloseSession(int reason) override EXCLUDES(mutex_);
  uint32_t Now() override { return timings_.Now(); }

 private:
  void Main() EXCLUDES(mutex_);
  bool Initialise();
  void TakeUpPending() EXCLUDES(mutex_);
  /// Ends a session that never began: closes the record's connection, takes back its count
  /// and frees the worker.
  void AbandonSession(ConnectionRecord& record) EXCLUDES(mutex_);
  /// Closes every queued connection that never ran and takes back its session count.
  void DropPending() EXCLUDES(mutex_);
  void IdleCheck();
  void ReceiveAndDispatch();
  /// Frames and handles the message at `consumed`.
  HandlerResult Dispatch();
  void CompactBuffer();
  /// A worker that has not had a session yet (a spare) keeps a database connection made
  /// ahead, without a database, for its first login; it is made again when it is older than
  /// kReadyConnectionMaxAgeMs. Worker thread, between turns.
  void KeepReadyConnection() EXCLUDES(mutex_);
  /// Closes the connection made ahead, if any. Worker thread.
  void DropReadyConnection();
  /// The connection made ahead when it was made with `user` and `password` and is fresh
  /// enough; null otherwise. The worker keeps none afterwards.
  std::unique_ptr<CDbConnection> TakeReadyConnection(const std::string& user, const std::string& password);

  const SyncTimings timings_;
  SessionSlot slot_;                 // worker thread only
  WorkerState state_;                // written by Offer only while idle, under mutex_
  WorkerBuffers buffers_;            // worker thread only
  CSessionCipher cipher_;            // keyed at construction, then read-only
  std::string bulkCopyFolder_;
  CDiskMonitor* diskMonitor_ = nullptr;  // shared with the other workers; thread-safe
  std::shared_ptr<CDbCredentials> credentials_;  // null: state_'s user and password
  // The connection made ahead (KeepReadyConnection), worker thread only.
  std::unique_ptr<CDbConnection> ready_;
  std::string readyUser_;
  std::string readyPassword_;
  uint64_t readyAt_ = 0;       // MonotonicMs when it was made
  uint64_t readyRetryAt_ = 0;  // after a failed attempt: no other before
  bool hadSession_ = false;    // a session was taken up: no more connections made ahead
  std::function<void()> idleNotice_;             // set before the first offer, then read-only
  std::function<bool(const std::string&, const std::string&)> bookConverter_;  // likewise

  std::thread thread_;
  int threadNumber_ = 0;               // shown in the trace lines
  std::atomic<int> finished_{1};
  std::atomic<int> stopRequested_{0};  // set by the destructor
  std::atomic<int> idleCheckRequested_{0};

  mutable CMutex mutex_;
  CCondVar wake_;  // Offer and the set-up signal
  int busy_ GUARDED_BY(mutex_) = 0;
  std::atomic<int> busyHint_{0};  // busy_, written with it
  std::deque<ConnectionRecord> pending_ GUARDED_BY(mutex_);
  int initResult_ GUARDED_BY(mutex_) = -1;  // -1 running set-up, 0 failed, 1 ok
};

}  // namespace qx
