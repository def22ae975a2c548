// The session worker: take-up, receive, framing, dispatch by the command table and the
// end of a session.
//
// Receive buffer (slot_.receiveBuffer, kReceiveBufferBytes):
//   | handled (0..consumed) | unprocessed (consumed..received) | free (received..end) |
// A message is handed to its handler only once it lies whole in the unprocessed part and its
// length has passed the bounds check (HandleFramed, ingest/HandlerSupport.h); its payload is
// deciphered in place at that moment and slot_.currentDeciphered remembers it, so a message
// is never deciphered a second time. When the unprocessed bytes move to the front the flag
// moves with them: it always describes the message at `consumed`.
#include "syncserver/SyncWorkThread.h"

#include <atomic>
#include <cstring>
#include <new>

#include "foundation/AccountRegistry.h"
#include "foundation/Coding.h"
#include "foundation/DbConnection.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RealTimeLog.h"
#include "foundation/RunFlag.h"
#include "foundation/SecureSettings.h"
#include "foundation/Settings.h"
#include "foundation/Wire.h"
#include "ingest/Attachment.h"
#include "ingest/DeviceMaps.h"
#include "ingest/LogBatch.h"
#include "maintenance/DiskMonitor.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "syncserver/ConfigSync.h"
#include "syncserver/ConnectionCount.h"
#include "syncserver/Login.h"
#include "syncserver/LoginStages.h"

namespace qx {

uint32_t SyncTimings::Now() const { return tick ? tick() : TickCount32(); }

ConnectionRecord::ConnectionRecord() = default;
ConnectionRecord::~ConnectionRecord() { CloseSocket(socket); }
ConnectionRecord::ConnectionRecord(ConnectionRecord&& o) noexcept { *this = std::move(o); }
ConnectionRecord& ConnectionRecord::operator=(ConnectionRecord&& o) noexcept {
  if (this != &o) {
    CloseSocket(socket);
    socket = o.socket;
    o.socket = -1;
    accountIndex = o.accountIndex;
    accountOptions = o.accountOptions;
    std::memcpy(accountName, o.accountName, sizeof accountName);
    std::memcpy(accountDatabase, o.accountDatabase, sizeof accountDatabase);
    std::memcpy(macText, o.macText, sizeof macText);
    handedOverAt = o.handedOverAt;
    handedOverUs = o.handedOverUs;
    db = std::move(o.db);
    loginReply = std::move(o.loginReply);
    o.loginReply.clear();
    clientVersion = o.clientVersion;
    peer = std::move(o.peer);
    peerIpv4 = o.peerIpv4;
  }
  return *this;
}

namespace {

// A connection made ahead is used for a login only when younger than this (the server's
// session defaults are those of when it was made, and an idle connection may be ended by
// the server's wait_timeout); a spare makes a new one once its own is this old.
constexpr uint64_t kReadyConnectionMaxAgeMs = 10 * 60 * 1000;
// After a connection made ahead failed (server down, or all its connections in use).
constexpr uint64_t kReadyConnectionRetryMs = 10 * 1000;
// Connections made ahead held by idle workers at once, over all workers. After a restart the
// spares made for the last run's gateways may outnumber the sessions the database server's
// connection budget is made for (2,000 gateways, scripts/qx-mysql); idle connections beyond it
// would take the places of gateways that connect themselves.
constexpr int kReadyConnectionsMax = 2000;
std::atomic<int> g_readyConnections{0};

// How long the worker waits for more of the gateway's bytes before it settles a batch's COMMIT
// that is still in flight.
constexpr uint32_t kCommitSettleWaitMs = 20;

// Fewer unprocessed bytes than this: wait for more without looking at the command.
constexpr uint32_t kSessionPeekBytes = 12;

struct CommandEntry {
  uint32_t command;
  FrameRule framing;
  SessionHandler handler;  // null: consumed by its length (kSkip)
};

constexpr FrameRule kSkipFraming{Framing::kSkip, kSessionHeaderBytes};

// The command table: how each command is framed and who handles it. Anything else, 0x3042
// included, is a protocol error.
const CommandEntry kCommands[] = {
    {kCmdRegistryLookup, kSkipFraming, nullptr},
    {kCmdUserName, kConfigTableFraming, &OnConfigTable},
    {kCmdGroupName, kConfigTableFraming, &OnConfigTable},
    {kCmdCrcName, kConfigTableFraming, &OnConfigTable},
    {kCmdServAppCrc, kConfigTableFraming, &OnConfigTable},
    {kCmdAcGroupInfo, kConfigTableFraming, &OnConfigTable},
    {kCmdTimeInfo, kConfigTableFraming, &OnConfigTable},
    {kCmdGroupUser, kConfigTableFraming, &OnConfigTable},
    {kCmdRightInfo, kConfigTableFraming, &OnConfigTable},
    {kCmdConfigNoHandler, kSkipFraming, nullptr},
    {kCmdPrivateCrc, kConfigTableFraming, &OnConfigTable},
    {kCmdAcConfig, kConfigTableFraming, &OnConfigTable},
    {kCmdKeywordTable, kConfigTableFraming, &OnConfigTable},
    {kCmdChannelInfo, kConfigTableFraming, &OnConfigTable},
    {kCmdChannelName, kConfigTableFraming, &OnConfigTable},
    {kCmdLogBatch, kLogBatchFraming, &OnLogBatch},
    {kCmdAttachStart, kAttachStartFraming, &OnAttachmentStart},
    {kCmdAttachData, kAttachDataFraming, &OnAttachmentData},
};

CommandEntry g_TestOverride = {0, {Framing::kDeciphered, 0}, nullptr};

const CommandEntry* FindCommand(uint32_t command) {
  if (g_TestOverride.handler != nullptr && g_TestOverride.command == command) return &g_TestOverride;
  for (const CommandEntry& e : kCommands)
    if (e.command == command) return &e;
  return nullptr;
}

// 网关设备忙,同步过程超时退出 (gateway busy, sync ended by time-out), GBK.
constexpr char kIdleTimeoutText[] =
    "\xcd\xf8\xb9\xd8\xc9\xe8\xb1\xb8\xc3\xa6\x2c\xcd\xac\xb2\xbd\xb9\xfd\xb3\xcc\xb3\xac\xca\xb1\xcd\xcb\xb3\xf6";

std::atomic<int> g_NextWorkerNumber{1};

int ReadEncodeAttach() { return ReadSetting<SettingId::kEncodeAttach>(); }

}  // namespace

void SetSessionHandlerForTest(uint32_t command, uint32_t headerBytes, SessionHandler handler) {
  g_TestOverride = CommandEntry{command, {Framing::kDeciphered, headerBytes}, handler};
}

CSyncWorkThread::CSyncWorkThread(const SyncTimings& timings)
    : timings_(timings), cipher_(MakeTransportCipher()), threadNumber_(g_NextWorkerNumber.fetch_add(1)) {}

CSyncWorkThread::~CSyncWorkThread() {
  stopRequested_.store(1);
  wake_.SignalAll();
  if (thread_.joinable()) thread_.join();
  DropPending();
}

void CSyncWorkThread::DropPending() {
  std::deque<ConnectionRecord> dropped;
  {
    CMutexLock lock(mutex_);
    dropped.swap(pending_);
  }
  // Offer counted each of them; they never ran, so their counts are taken back here, or the
  // process-wide count of their database would stay one too high after a listener restart.
  for (const ConnectionRecord& r : dropped)
    CountSessionClosed(FixedText(r.accountDatabase, kAcctDatabaseBytes), false);
  // Leaving scope, each record closes its socket and deletes its connection.
}

void CSyncWorkThread::SetDbUser(const std::string& user, const std::string& password) {
  state_.user = user;
  state_.password = password;
}

void CSyncWorkThread::SetCredentials(std::shared_ptr<CDbCredentials> credentials) {
  credentials_ = std::move(credentials);
  state_.user = credentials_->User();
  state_.password = credentials_->Password();
}

int CSyncWorkThread::Launch() {
  finished_.store(0, std::memory_order_release);
  {
    CMutexLock lock(mutex_);
    initResult_ = -1;
  }
  thread_ = StartThread("qx-worker", [this] { Main(); });
  if (!thread_.joinable()) {
    finished_.store(1, std::memory_order_release);
    return 0;
  }
  return 1;
}

int CSyncWorkThread::Start() {
  if (Launch() != 1) return 0;
  // Wait for the set-up instead of a fixed pause: the worker is ready when this returns.
  int result;
  {
    CMutexLock lock(mutex_);
    while (initResult_ == -1) wake_.Wait(mutex_);
    result = initResult_;
  }
  return result == 1 ? 1 : 0;
}

int CSyncWorkThread::Busy() const {
  CMutexLock lock(mutex_);
  return busy_;
}

bool CSyncWorkThread::Initialise() {
  if (!buffers_.Allocate()) {
    g_LogFile.Write(kLevelError, kTagQX, "%s", LoadMessage(kMsgAllocFailed).c_str());
    return false;
  }
  slot_ = SessionSlot{};
  state_.previousSlice = -1;
  state_.currentSlice = -1;
  bulkCopyFolder_ = ProgramPath("log\\bcp");
  return true;
}

void CSyncWorkThread::Main() {
  const bool ok = Initialise();
  {
    // busy_ is left alone: a launched worker may have been offered its session already.
    CMutexLock lock(mutex_);
    initResult_ = ok ? 1 : 0;
  }
  wake_.SignalAll();
  if (ok && g_RealTimeLog.IsActive()) g_RealTimeLog.Trace("begin new thread,id=%d\n", threadNumber_);
  if (!ok) {
    StopServiceAsFailure();
    finished_.store(1, std::memory_order_release);
    return;
  }
  while (g_bRunning.load(std::memory_order_relaxed) && !stopRequested_.load(std::memory_order_relaxed)) {
    if (idleCheckRequested_.exchange(0, std::memory_order_relaxed)) IdleCheck();
    TakeUpPending();
    if (slot_.InUse()) {
      // A batch's COMMIT in flight waits for the next batch only while the gateway is sending;
      // when it falls silent the COMMIT is settled and the batch's position moves.
      const bool commitInFlight = slot_.db && slot_.db->CommitPending();
      int rc = WaitReadable(slot_.socket, commitInFlight ? kCommitSettleWaitMs : timings_.workerPollMs);
      if (rc < 0)
        g_LogFile.Write(kLevelError, kTagQX, "%s", LoadMessage(kMsgSelectError).c_str());
      else if (rc > 0)
        ReceiveAndDispatch();
      else if (commitInFlight && SettleLogBatch(*this) != BatchSettle::kEnded && slot_.InUse())
        // However long the COMMIT and the position save behind it took, that was the
        // server's wait, not the gateway's silence (its next batch may be waiting unread).
        slot_.lastActivity = timings_.Now();
    } else {
      if (!hadSession_) KeepReadyConnection();
      // No session: wait for an offer (or the next turn) instead of polling an empty set.
      const CCondVar::Clock::time_point turnEnd = CCondVar::DeadlineAfterMs(timings_.workerPollMs);
      CMutexLock lock(mutex_);
      while (pending_.empty() && !stopRequested_.load(std::memory_order_relaxed))
        if (!wake_.WaitUntil(mutex_, turnEnd)) break;
    }
  }
  if (slot_.InUse()) CloseSession(kCloseWorkerStopping);
  DropReadyConnection();
  buffers_ = WorkerBuffers{};
  DropPending();
  finished_.store(1, std::memory_order_release);
}

int CSyncWorkThread::Offer(ConnectionRecord& record, const std::string& database, const std::string& deviceKey) {
  if (g_RealTimeLog.IsActive()) g_RealTimeLog.Trace("put new socket in work thread,total %d\n", Busy());
  // Only the listener makes a worker busy, so a worker that looks idle here is idle; one that
  // looks busy may just have ended its session and is left for the next offer.
  if (LooksBusy()) return 0;
  {
    CMutexLock lock(mutex_);
    if (busy_ > 0) return 0;
    busy_ = 1;  // reserved: nobody else can offer until this session has ended
    busyHint_.store(1, std::memory_order_release);
    state_.accountDatabase = database;
    state_.deviceKey = deviceKey;
  }
  // The idle time counts from the hand-over, not from whenever this thread gets round to
  // the record.
  record.handedOverAt = timings_.Now();
  record.handedOverUs = LoginStageNowUs();
  // Counted before the worker can see the record, so that its close always finds the count.
  CountSessionOpened(database);
  {
    CMutexLock lock(mutex_);
    pending_.push_back(std::move(record));
  }
  wake_.SignalAll();
  if (g_RealTimeLog.IsActive()) g_RealTimeLog.Trace("put ok,thread id %d\n", threadNumber_);
  return 1;
}

void CSyncWorkThread::KeepReadyConnection() {
  const uint64_t now = MonotonicMs();
  if (now < readyRetryAt_) return;
  if (ready_ && now - readyAt_ < kReadyConnectionMaxAgeMs) return;
  {
    CMutexLock lock(mutex_);
    if (busy_ > 0) return;  // a session is on its way: it connects itself
  }
  DropReadyConnection();
  if (g_readyConnections.fetch_add(1) >= kReadyConnectionsMax) {
    g_readyConnections.fetch_sub(1);
    readyRetryAt_ = now + kReadyConnectionRetryMs;
    return;
  }
  const std::string user = credentials_ ? credentials_->User() : state_.user;
  const std::string password = credentials_ ? credentials_->Password() : state_.password;
  // The same parameters as the login's own connect, the database left out: the login then
  // selects the account's database on it.
  auto db = std::make_unique<CDbConnection>();
  db->Init(kDbTypeMySql, user, password, "");
  if (!db->Connect()) {
    // Nothing logged: the login connects as it would without it, and reports what it meets.
    readyRetryAt_ = now + kReadyConnectionRetryMs;
    g_readyConnections.fetch_sub(1);
    return;
  }
  ready_ = std::move(db);
  readyUser_ = user;
  readyPassword_ = password;
  readyAt_ = MonotonicMs();
}

void CSyncWorkThread::DropReadyConnection() {
  if (!ready_) return;
  ready_.reset();
  g_readyConnections.fetch_sub(1);
}

std::unique_ptr<CDbConnection> CSyncWorkThread::TakeReadyConnection(const std::string& user,
                                                                   const std::string& password) {
  std::unique_ptr<CDbConnection> ready = std::move(ready_);
  if (ready) g_readyConnections.fetch_sub(1);
  // A password re-read since it was made, or an old connection: the login connects afresh.
  if (ready && (user != readyUser_ || password != readyPassword_ || MonotonicMs() - readyAt_ >= kReadyConnectionMaxAgeMs))
    ready.reset();
  return ready;
}

void CSyncWorkThread::TakeUpPending() {
  if (slot_.InUse()) return;
  ConnectionRecord r;
  {
    CMutexLock lock(mutex_);
    if (pending_.empty()) return;
    r = std::move(pending_.front());
    pending_.pop_front();
  }
  hadSession_ = true;
  slot_ = SessionSlot{};
  slot_.accountIndex = r.accountIndex;
  slot_.accountOptions = r.accountOptions;
  std::memcpy(slot_.accountName, r.accountName, sizeof slot_.accountName);
  std::memcpy(slot_.accountDatabase, r.accountDatabase, sizeof slot_.accountDatabase);
  slot_.lastActivity = r.handedOverAt;
  // The gateway's converter, booked here rather than by the hand-over: every worker books its
  // own while the hand-over goes on with the next login.
  if (bookConverter_ && !bookConverter_(state_.accountDatabase, state_.deviceKey)) {
    g_LogFile.Write(kLevelError, kTagQX, "%s", LoadMessage(kMsgAllocFailed).c_str());
    AbandonSession(r);
    return;
  }
  slot_.receiveBuffer.reset(new (std::nothrow) unsigned char[kReceiveBufferBytes]);
  if (!slot_.receiveBuffer) {
    g_LogFile.Write(kLevelError, slot_.Tag().c_str(), "%s", LoadMessage(kMsgAllocFailed).c_str());
    AbandonSession(r);
    return;
  }
  if (!r.loginReply.empty()) {
    // The login's database work, here rather than on the listener: the session's own
    // connection answers the login and then serves the session.
    std::shared_ptr<CDbCredentials> credentials = credentials_;
    if (!credentials) {
      credentials = std::make_shared<CDbCredentials>();
      credentials->Set(state_.user, state_.password);
    }
    const bool begun = CompleteLogin(r, *credentials, TakeReadyConnection(credentials->User(), credentials->Password()));
    state_.password = credentials->Password();
    if (!begun) {
      AbandonSession(r);
      return;
    }
  }
  slot_.db = std::move(r.db);
  slot_.socket = r.socket;
  r.socket = -1;
  slot_.state = SessionState::kInUse;
  if (g_RealTimeLog.IsActive()) g_RealTimeLog.Trace("add new socket,user = %s\n", slot_.Tag().c_str());
}

void CSyncWorkThread::AbandonSession(ConnectionRecord& record) {
  const std::string database = FixedText(record.accountDatabase, kAcctDatabaseBytes);
  CloseSocket(record.socket);
  record.socket = -1;
  record.db.reset();
  slot_ = SessionSlot{};
  {
    CMutexLock lock(mutex_);
    busy_ = 0;
    busyHint_.store(0, std::memory_order_release);
  }
  if (idleNotice_) idleNotice_();
  CountSessionClosed(database, false);  // the session never ran: take its count back
}

void CSyncWorkThread::IdleCheck() {
  if (!slot_.InUse()) return;
  const uint32_t now = timings_.Now();
  if (now < slot_.lastActivity) {
    slot_.lastActivity = now;  // the 32-bit tick wrapped
  } else if (now - slot_.lastActivity > kIdleTimeoutMs) {
    // Bytes that wait unread (or the gateway's close) mean this thread was held up, not that
    // the gateway fell silent: the next turn reads them.
    if (WaitReadable(slot_.socket, 0) > 0) return;
    CloseSession(kCloseIdle);
  }
}

void CSyncWorkThread::CompactBuffer() {
  const uint32_t rest = slot_.received - slot_.consumed;
  if (slot_.consumed > 0 && rest > 0)
    std::memmove(slot_.receiveBuffer.get(), slot_.receiveBuffer.get() + slot_.consumed, rest);
  slot_.received = rest;
  slot_.consumed = 0;
}

void CSyncWorkThread::ReceiveAndDispatch() {
  ssize_t n = Receive(slot_.socket, slot_.receiveBuffer.get() + slot_.received, kReceiveBufferBytes - slot_.received);
  if (n <= 0) {
    CloseSession(kCloseByGateway);
    return;
  }
  slot_.received += static_cast<uint32_t>(n);
  slot_.lastActivity = timings_.Now();
  slot_.encodeAttach = ReadEncodeAttach();
  while (g_bRunning.load(std::memory_order_relaxed)) {
    const uint32_t before = slot_.consumed;
    const HandlerResult result = Dispatch();
    if (!slot_.InUse()) return;  // refused or ended
    // However long the server took over the message (a statement queued behind thousands of
    // others, a COMMIT, the positions written), that time is not the gateway's silence.
    if (result == HandlerResult::kConsumed) slot_.lastActivity = timings_.Now();
    if (result != HandlerResult::kConsumed) {
      // An incomplete message stays at the front: it is handed over after the next receive,
      // and the whole buffer stays free for the rest of it.
      CompactBuffer();
      return;
    }
    if (slot_.consumed == before) {
      // A handler that reports success without consuming would be dispatched forever.
      Refuse(*this, kConfuseBadLength, kCloseProtocolError);
      return;
    }
    if (slot_.consumed >= slot_.received) {
      slot_.consumed = 0;
      slot_.received = 0;
      return;
    }
  }
}

HandlerResult CSyncWorkThread::Dispatch() {
  if (slot_.Available() < kSessionPeekBytes) return HandlerResult::kIncomplete;
  // When space runs short and nothing can be deleted the check clears the run flag, and the
  // test below ends the session.
  if (diskMonitor_ != nullptr) diskMonitor_->CheckDiskSpace();
  const uint32_t command = DecodeFixed32(slot_.Current() + kSessionCommandOffset);
  if (!g_bRunning.load(std::memory_order_relaxed)) {
    CloseSession(kCloseServiceStopping);
    return HandlerResult::kSessionEnded;
  }
  if (g_RealTimeLog.IsActive()) g_RealTimeLog.Trace("deal with data,command = 0x%x\n", command);

  AccountRecord entry;
  const int index = static_cast<int>(slot_.accountIndex);
  if (g_AccountRegistry.GetEntry(index, &entry) == 0 && !entry.online()) {
    g_AccountRegistry.SetOnline(index);
    g_AccountRegistry.SavePositions(slot_.Tag());
    // Saving waits for every other session of the account that saves, which takes long when
    // thousands of gateways start at once; that wait is the server's, not the gateway's
    // silence, and does not count towards the idle time-out.
    slot_.lastActivity = timings_.Now();
  }

  const CommandEntry* e = FindCommand(command);
  if (e == nullptr) return Refuse(*this, kConfuseUnknownCommand, kCloseProtocolError);
  // A log batch takes the COMMIT of the one before itself, once it has built its first chunk;
  // every other message finds the connection as outside a batch.
  if (command != kCmdLogBatch && SettleLogBatch(*this) == BatchSettle::kEnded) return HandlerResult::kSessionEnded;
  const HandlerResult result = HandleFramed(*this, e->framing, e->handler);
  // A statement of the handler that met the COMMIT found it failed: the session ends now.
  if (slot_.InUse() && slot_.batchEndPlace != 0) {
    SettleLogBatch(*this);
    return HandlerResult::kSessionEnded;
  }
  if (result == HandlerResult::kConsumed && command == kCmdLogBatch && slot_.InUse()) ApplyBackPressure(*this);
  return result;
}

int CSyncWorkThread::CloseSession(int reason) {
  if (!slot_.InUse()) return 0;
  if (slot_.attachFile != nullptr) std::fclose(slot_.attachFile);
  if (slot_.secondFile != nullptr) std::fclose(slot_.secondFile);
  slot_.attachFile = nullptr;
  slot_.secondFile = nullptr;
  slot_.receiveBuffer.reset();
  // A batch's COMMIT still in flight moves its position (or is logged as failed) before the
  // positions are saved below.
  if (slot_.db) slot_.db->FinishCommit();
  slot_.db.reset();

  const std::string name = slot_.Tag();
  const std::string database = slot_.Database();
  g_AccountRegistry.SetOffline(static_cast<int>(slot_.accountIndex));
  const int saved = g_AccountRegistry.SavePositions(name);
  if (saved != 0 && saved != kSavePositionsReplaced)
    g_LogFile.Write(kLevelTrace, kTagQX, "WRITE FILE error errNo:%d line:%d func:%s", saved, __LINE__,
                    "SyncWorkThread");
  // The connection goes only now: a gateway that sees it close and logs in again at once
  // finds itself offline and its positions saved, instead of being refused as still online.
  CloseSocket(slot_.socket);
  slot_.socket = -1;
  slot_.state = SessionState::kFree;

  if (reason == kCloseIdle) {
    g_LogFile.Write(kLevelInfo, name.c_str(), "%s", kIdleTimeoutText);
  } else if (reason != kCloseByGateway) {
    g_LogFile.Write(kLevelInfo, name.c_str(), "%s", FormatMessageText(kMsgDisconnect, reason).c_str());
  } else {
    // The gateway ended the session: let the converter start on its data at once.
    g_DeviceMaps.ResetSlices(state_.deviceKey);
    g_DeviceMaps.ReleaseSemaphore(state_.deviceKey);
    g_LogFile.Write(kLevelInfo, name.c_str(), "%s", LoadMessage(kMsgSyncTaskFinished).c_str());
  }
  const bool released = slot_.released != 0;
  slot_ = SessionSlot{};
  {
    CMutexLock lock(mutex_);
    busy_ = 0;
    busyHint_.store(0, std::memory_order_release);
  }
  // The count goes only once this worker is free again and the listener knows it: whoever
  // sees the session's count fall may hand the next session over and finds the worker idle.
  if (idleNotice_) idleNotice_();
  CountSessionClosed(database, released);
  return 0;
}

}  // namespace qx
