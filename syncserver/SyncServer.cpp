// The listener thread: set-up, the readiness loop over the listening socket, the control
// socket and the handshake slots (in that order), control datagrams, the hand-over to the
// session workers and the stop order.
#include "syncserver/SyncServer.h"

#include <algorithm>
#include <cstring>

#include "foundation/AccountRegistry.h"
#include "foundation/DbConnection.h"
#include "foundation/DbSettings.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RealTimeLog.h"
#include "foundation/RunFlag.h"
#include "ingest/DeviceMaps.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ProcessMemory.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

namespace qx {

namespace {

// Blocks from this size on are mappings of their own (platform/ProcessMemory.h): the 1 MiB
// receive buffer of every session, the worker's decompression and large escape buffers, the
// database client's statement context and the statement texts of a batch. A session that ends
// gives its receive buffer back to the system, and the per-thread heaps, shared by hundreds of
// workers, keep only small blocks.
constexpr size_t kLargeAllocationBytes = 65536;

// Descriptors per session: the gateway's socket, its database connection and room for the
// converters' connections and the files a session opens; the table is made for at least
// kDescriptorSessionsAtLeast sessions.
constexpr size_t kDescriptorsPerSession = 4;
constexpr size_t kDescriptorSessionsAtLeast = 1024;

// The listener's nice value below the process's (when the service may raise priorities).
constexpr int kListenerPriorityBoost = 10;

thread_local bool t_onListenerThread = false;

// Logins the hand-over queue holds without growing (it keeps what it grew to).
constexpr size_t kHandOverQueueRoom = 1024;

// How often the hand-over thread looks at the first passes it holds back.
constexpr uint32_t kFirstPassCheckMs = 50;

void LogCatalogue(int level, int id) { g_LogFile.Write(level, kTagQX, "%s", LoadMessage(id).c_str()); }

// A gateway's converter is found by the account database and the first 12 characters of its
// DeviceKey (the MAC text).
std::string ConverterKey(const std::string& database, const std::string& deviceKey) {
  return deviceKey.substr(0, 12) + '\n' + database;
}

}  // namespace

CSyncServer::CSyncServer(SyncServerOptions options) : options_(std::move(options)) {}

CSyncServer::~CSyncServer() {
  if (thread_.joinable()) thread_.join();
  Cleanup();
}

void CSyncServer::SetDbUser(const std::string& user, const std::string& password) {
  credentials_->Set(user, password);
}

int CSyncServer::SpareCount() const {
  CMutexLock lock(spareMutex_);
  return static_cast<int>(spares_.size());
}

int CSyncServer::SpareTarget() const {
  CMutexLock lock(spareMutex_);
  return static_cast<int>(spareTarget_);
}

int CSyncServer::Start() {
  FixLargeAllocationThreshold(kLargeAllocationBytes);  // not taken under the sanitizers' allocator
  finished_.store(0, std::memory_order_release);
  thread_ = StartThread("qx-listener", [this] { Main(); });
  if (!thread_.joinable()) {
    finished_.store(1, std::memory_order_release);
    return 0;
  }
  return 1;
}

void CSyncServer::Main() {
  t_onListenerThread = true;
  // Every login passes through this one thread, while thousands of sessions and the database
  // server's threads compete for the processors during a burst of logins: its turns come first.
  RaiseThreadPriority(kListenerPriorityBoost);
  if (Initialise()) {
    ready_.store(true, std::memory_order_release);
    Loop();
  } else {
    StopServiceAsFailure();
  }
  ready_.store(false, std::memory_order_release);
  Shutdown();
  Cleanup();
  finished_.store(1, std::memory_order_release);
}

bool CSyncServer::Initialise() {
  for (HandshakeSlot& s : slots_) s = HandshakeSlot{};
  accounts_.SetPath(ProgramPath("config\\syncaccount.dat"));

  const int syncPort = options_.syncPort >= 0 ? options_.syncPort : SyncPort();
  const int controlPort = options_.controlPort >= 0 ? options_.controlPort : ControlPort();
  controlSocket_ = UdpBind(kControlHost, controlPort);
  // The backlog as long as the system allows: when a whole site reconnects at once, the
  // connections beyond the handshake slots wait there instead of being dropped.
  if (controlSocket_ >= 0) listenSocket_ = TcpListen(syncPort, MaxListenBacklog());
  if (listenSocket_ >= 0 && !SetNonBlocking(listenSocket_)) {
    CloseSocket(listenSocket_);
    listenSocket_ = -1;
  }
  if (controlSocket_ < 0 || listenSocket_ < 0) {
    LogCatalogue(kLevelError, kMsgInitSocketFailed);
    return false;
  }
  boundSyncPort_.store(LocalPort(listenSocket_));
  boundControlPort_.store(LocalPort(controlSocket_));

  if (!g_AccountRegistry.LoadRegistry()) return false;
  // After a restart the site's gateways come back at once: workers for all of them are made
  // ahead, and the descriptor table is made large enough for their sockets and database
  // connections now, while no connection waits (each growth of a busy process's table waits
  // for every other thread to pass a quiescent point).
  size_t spareTarget = 0;
  if (options_.spareWorkers > 0)
    spareTarget = static_cast<size_t>(std::max(
        options_.spareWorkers, std::min(options_.sparesAheadMax, g_AccountRegistry.EntryCount())));
  {
    CMutexLock lock(spareMutex_);
    spareTarget_ = spareTarget;
  }
  ReserveDescriptors(kDescriptorsPerSession * std::max<size_t>(spareTarget, kDescriptorSessionsAtLeast));
  {
    // Room for the converters of those gateways: the workers book them under the lock, which
    // a growth of the sets would hold while every entry is copied.
    CMutexLock lock(converterMutex_);
    converters_.reserve(spareTarget);
    converterKeys_.reserve(spareTarget);
    deferredFirstPasses_.reserve(spareTarget);
  }
  // One monitor and its one connection for all workers.
  if (options_.diskCheck) diskMonitor_ = std::make_unique<CDiskMonitor>();

  auto worker = std::make_unique<CSyncWorkThread>(options_.timings);
  worker->SetCredentials(credentials_);
  worker->SetDiskMonitor(diskMonitor_.get());
  if (worker->Start() != 1) {
    LogCatalogue(kLevelError, kMsgCreateThreadFailed);
    return false;
  }
  AddWorker(std::move(worker), true);
  if (options_.spareWorkers > 0) {
    spawner_ = StartThread("qx-spawner", [this] { SpawnerMain(); });
    // A burst larger than the spares: thread starts on one thread alone lag behind the logins.
    for (int i = 0; spawner_.joinable() && i < kLauncherThreads; ++i) {
      std::thread t = StartThread("qx-launcher", [this] { LauncherMain(); });
      if (t.joinable()) launchers_.push_back(std::move(t));
    }
  }

  if (options_.converterThreads) {
    pool_ = std::make_unique<CConverterPool>(credentials_->User(), credentials_->Password(), options_.converterPool);
    if (!pool_->Start()) {
      LogCatalogue(kLevelError, kMsgCreateThreadFailed);
      return false;
    }
  }
  {
    CMutexLock lock(handOverMutex_);
    handOvers_.reserve(kHandOverQueueRoom);
  }
  // Without it the listener hands the logins over itself.
  handOver_ = StartThread("qx-handover", [this] { HandOverMain(); });
  return true;
}

void CSyncServer::NoteSlotsInUse() { slotsInUse_.store(OtherHandshakesUnderWay(), std::memory_order_relaxed); }

void CSyncServer::QueueHandOver(ConnectionRecord&& record, const unsigned char* reply) {
  if (!handOver_.joinable()) {
    record.loginReply.assign(reply, reply + kReplyBytes);
    HandOver(record, FixedText(record.accountDatabase, kAcctDatabaseBytes));  // not taken: the record closes it
    return;
  }
  {
    // Into a queue that keeps its room: the listener allocates nothing per login here. Its
    // heap is shared with workers that allocate as they start their sessions, and a login
    // burst would have it wait for them.
    CMutexLock lock(handOverMutex_);
    handOvers_.emplace_back();
    handOvers_.back().record = std::move(record);
    std::memcpy(handOvers_.back().reply, reply, kReplyBytes);
  }
  handOverWake_.Signal();
}

void CSyncServer::HandOverMain() {
  // What the hand-over thread does per login, the listener need not: its turns go to the
  // handshakes, the one thing only it can do.
  RaiseThreadPriority(kListenerPriorityBoost);
  std::vector<PendingHandOver> batch;
  batch.reserve(kHandOverQueueRoom);
  // The reply blocks of the logins expected after a restart, made now: during the burst this
  // thread's heap would otherwise grow a page at a time, each growth waiting for the process's
  // memory map while thousands of workers start.
  std::vector<std::vector<unsigned char>> replies;
  {
    size_t expected;
    {
      CMutexLock lock(spareMutex_);
      expected = spareTarget_;
    }
    replies.resize(expected);
    for (std::vector<unsigned char>& r : replies) r.resize(kReplyBytes);
  }
  for (;;) {
    bool idleCheck = false;
    bool idleTurn = false;
    {
      CMutexLock lock(handOverMutex_);
      // Held-back first passes are looked at now and then while nothing arrives.
      while (!stopHandOver_ && handOvers_.empty() && !idleCheckDue_) {
        if (!firstPassesHeld_.load(std::memory_order_relaxed))
          handOverWake_.Wait(handOverMutex_);
        else if (!handOverWake_.WaitUntil(handOverMutex_, CCondVar::DeadlineAfterMs(kFirstPassCheckMs)))
          break;
      }
      if (stopHandOver_) return;  // what is still queued is closed by the listener
      idleTurn = handOvers_.empty();
      batch.swap(handOvers_);
      idleCheck = idleCheckDue_;
      idleCheckDue_ = false;
    }
    for (PendingHandOver& h : batch) {
      if (replies.empty()) {
        h.record.loginReply.assign(h.reply, h.reply + kReplyBytes);
      } else {
        h.record.loginReply = std::move(replies.back());
        replies.pop_back();
        std::memcpy(h.record.loginReply.data(), h.reply, kReplyBytes);
      }
      HandOver(h.record, FixedText(h.record.accountDatabase, kAcctDatabaseBytes));  // not taken: closed below
      lastHandOverMs_.store(MonotonicMs(), std::memory_order_relaxed);
    }
    batch.clear();
    if (idleCheck)
      for (auto& w : workers_) w->RequestIdleCheck();
    // Not while logins come: the workers booking converters hold the lock then.
    if (idleTurn && firstPassesHeld_.load(std::memory_order_relaxed)) {
      CMutexLock lock(converterMutex_);
      QueueDeferredFirstPasses(false);
    }
  }
}

void CSyncServer::StopHandOver() {
  {
    CMutexLock lock(handOverMutex_);
    stopHandOver_ = true;
  }
  handOverWake_.SignalAll();
  if (handOver_.joinable()) handOver_.join();
  // Logins that never reached a worker: each record closes its connection.
  std::vector<PendingHandOver> left;
  {
    CMutexLock lock(handOverMutex_);
    left.swap(handOvers_);
  }
}

void CSyncServer::Loop() {
  // The readiness set: listening socket, control socket, then the 60 handshake slots.
  std::vector<PollEntry> entries(2 + kHandshakeSlotCount);
  int idleTimeouts = 0;
  while (g_bRunning.load(std::memory_order_relaxed)) {
    // After an accept that failed for lack of descriptors the connection is still pending
    // and the socket still readable: one wait without it, so that the loop neither spins
    // nor stops counting its time-outs (the idle check would never come).
    const bool holdBacklog =
        FreeSlot() < 0 && MonotonicMs() - slotProgressMs_ < options_.timings.slotStallMs;
    entries[0].fd = acceptPaused_ || holdBacklog ? -1 : listenSocket_;
    acceptPaused_ = false;
    entries[1].fd = controlSocket_;
    for (int i = 0; i < kHandshakeSlotCount; ++i) entries[2 + i].fd = slots_[i].socket;
    int ready = PollReadable(entries, static_cast<int>(options_.timings.listenerPollMs));
    if (ready < 0) {
      LogCatalogue(kLevelError, kMsgSelectError);
      SleepMs(1000);
      continue;
    }
    if (!handOver_.joinable() && firstPassesHeld_.load(std::memory_order_relaxed)) {
      CMutexLock lock(converterMutex_);
      QueueDeferredFirstPasses(false);
    }
    if (ready == 0) {
      // Counts waits that ended by time-out; activity does not reset it.
      if (++idleTimeouts >= kIdleCheckEveryTimeouts) {
        if (handOver_.joinable()) {
          {
            CMutexLock lock(handOverMutex_);
            idleCheckDue_ = true;
          }
          handOverWake_.Signal();
        } else {
          for (auto& w : workers_) w->RequestIdleCheck();
        }
        idleTimeouts = 0;
      }
      continue;
    }
    if (entries[0].readable) {
      AcceptPending();
      --ready;
    }
    if (ready > 0 && entries[1].readable) {
      ControlDatagram();
      --ready;
    }
    for (int i = 0; i < kHandshakeSlotCount && ready > 0; ++i) {
      if (!entries[2 + i].readable) continue;
      --ready;
      // The slot may have changed hands during this round (slot 0 eviction).
      if (slots_[i].socket >= 0 && slots_[i].socket == entries[2 + i].fd) {
        const uint32_t phase = slots_[i].phase;
        ReceiveSlot(i);
        if (slots_[i].socket != entries[2 + i].fd || slots_[i].phase != phase) slotProgressMs_ = MonotonicMs();
      }
    }
    NoteSlotsInUse();
  }
}

void CSyncServer::Shutdown() {
  CloseSocket(listenSocket_);
  CloseSocket(controlSocket_);
  listenSocket_ = -1;
  controlSocket_ = -1;
  StopHandOver();  // the workers are the listener's again
  // The spares are workers like the others: they end with the run flag.
  StopSpawner();
  {
    CMutexLock lock(spareMutex_);
    for (auto& w : spares_) workers_.push_back(std::move(w));
    spares_.clear();
  }
  // The workers first: what their sessions store until they end is in the final passes.
  workersLeftToEnd_.store(static_cast<int>(workers_.size()));
  for (auto& w : workers_) {
    while (!w->Finished()) SleepMs(options_.timings.finishCheckMs);
    workersLeftToEnd_.fetch_sub(1);
  }
  CMutexLock lock(converterMutex_);
  // Converters held back for the end of a burst join the pool for their final passes.
  if (pool_ && !deferredFirstPasses_.empty()) QueueDeferredFirstPasses(true);
  if (pool_) {
    // All devices at once on every converter thread; the pool bounds the time it takes.
    pool_->BeginStop();
    pool_->WaitStopped();
  } else {
    for (const ConverterEntry& c : converters_) g_DeviceMaps.ReleaseSemaphore(c.deviceKey);
  }
}

void CSyncServer::Cleanup() {
  for (int i = 0; i < kHandshakeSlotCount; ++i)
    if (slots_[i].socket >= 0) CloseSlot(i);
  StopHandOver();
  StopSpawner();
  {
    CMutexLock lock(spareMutex_);
    spares_.clear();
  }
  workers_.clear();  // each worker closes its session and its queued connections
  {
    CMutexLock lock(idleMutex_);
    idleWorkers_.clear();
  }
  diskMonitor_.reset();
  pool_.reset();     // stops the pool when it still runs
  CMutexLock lock(converterMutex_);
  deferredFirstPasses_.clear();
  firstPassesHeld_.store(false);
  converters_.clear();
  converterKeys_.clear();
  g_DeviceMaps.Clear();
}

int CSyncServer::FreeSlot() const {
  for (int i = 0; i < kHandshakeSlotCount; ++i)
    if (slots_[i].socket < 0) return i;
  return -1;
}

void CSyncServer::AcceptPending() {
  // Every pending connection while a slot is free. With all slots in use from the start the
  // rule of the 61st handshake holds: one connection is accepted and slot 0 gives way to it.
  for (bool first = true;; first = false) {
    int index = FreeSlot();
    if (index < 0 && !first) return;
    uint32_t peer = 0;
    bool outOfDescriptors = false;
    int fd = Accept(listenSocket_, &peer, &outOfDescriptors);
    if (fd < 0) {
      acceptPaused_ = outOfDescriptors;
      return;
    }
    if (index < 0) {
      // All slots in use and stalled: the oldest-placed connection gives way. Not a step of
      // the slots, so that each turn gives the next pending connection its place as well.
      CloseSlot(0);
      index = 0;
    } else {
      slotProgressMs_ = MonotonicMs();
    }
    HandshakeSlot& s = slots_[index];
    s = HandshakeSlot{};
    s.socket = fd;
    s.peer = PeerAddress(fd, &s.peerIpv4);
  }
}

void CSyncServer::CloseSlot(int index) {
  if (index < 0 || index >= kHandshakeSlotCount) return;
  HandshakeSlot& s = slots_[index];
  CloseSocket(s.socket);
  s = HandshakeSlot{};
}

int CSyncServer::SendSlot(int index, const unsigned char* bytes, size_t length) {
  // Never waits: a peer that does not read its replies would otherwise stop the listener
  // and every other handshake. A gateway that reads always has room for one reply.
  if (SendAllNow(slots_[index].socket, bytes, length)) return 1;
  CloseSlot(index);
  return 0;
}

void CSyncServer::ReceiveSlot(int index) {
  HandshakeSlot& s = slots_[index];
  // Never more than the current message lacks: bytes of the next one stay in the socket.
  ssize_t n = Receive(s.socket, s.message + s.received, kHandshakeBytes - s.received);
  if (n <= 0) {
    CloseSlot(index);
    return;
  }
  s.received += static_cast<uint32_t>(n);
  if (s.received < kHandshakeBytes) return;
  s.received = 0;
  switch (s.phase) {
    case kPhaseVersion: OnVersion(index); break;
    case kPhaseVersionConfirm: OnVersionConfirm(index); break;
    case kPhaseLogin: OnLogin(index); break;
    default: CloseSlot(index); break;
  }
}

void CSyncServer::ControlDatagram() {
  unsigned char request[kControlMaxBytes];
  DatagramPeer from;
  ssize_t n = ReceiveDatagram(controlSocket_, request, sizeof request, &from);
  // Too short for its header (or its name): ignored like a foreign datagram.
  if (n < static_cast<ssize_t>(kControlHeaderBytes)) return;
  if (DecodeFixed32(request + kControlMagicOffset) != kControlMagic) return;
  const uint32_t command = DecodeFixed32(request + kControlCommandOffset);
  if (command == kControlAccountChanged || command == kControlAccountDeleted) {
    if (n < static_cast<ssize_t>(kControlHeaderBytes + kControlNameBytes)) return;
    g_AccountRegistry.MarkChanged(FixedText(request + kControlHeaderBytes, kControlNameBytes),
                                  static_cast<int>(command));
    accounts_.Invalidate();  // a tool changed the account file: the next login reads it
    return;
  }
  if (command != kControlListSessions) return;
  g_RealTimeLog.CheckStart();
  unsigned char reply[kControlEntryReplyBytes];
  std::memcpy(reply, request, kControlEchoBytes);
  EncodeFixed32(reply + kControlLengthOffset, static_cast<uint32_t>(kControlEntryReplyBytes));
  const int count = g_AccountRegistry.EntryCount();
  for (int i = 0; i < count; ++i) {
    AccountRecord entry;
    if (g_AccountRegistry.GetEntry(i, &entry) != 0 || entry.changeState() == kChangeReplace) continue;
    entry.clearPassword();
    std::memcpy(reply + kControlHeaderBytes, entry.bytes, kAccountRecordBytes);
    SendDatagramTo(controlSocket_, reply, sizeof reply, from);
  }
  EncodeFixed32(reply + kControlLengthOffset, static_cast<uint32_t>(kControlHeaderBytes));
  SendDatagramTo(controlSocket_, reply, kControlHeaderBytes, from);
}

bool CSyncServer::OtherHandshakesUnderWay() const {
  if (!t_onListenerThread) {
    // The listener's last look at its slots, which may be empty for a moment between two
    // turns of a burst (a login shortly after the one before is part of it), or logins still
    // queued for the hand-over.
    if (slotsInUse_.load(std::memory_order_relaxed) ||
        MonotonicMs() - lastHandOverMs_.load(std::memory_order_relaxed) < kFirstPassQuietMs)
      return true;
    CMutexLock lock(handOverMutex_);
    return !handOvers_.empty();
  }
  for (const HandshakeSlot& s : slots_)
    if (s.socket >= 0) return true;
  return false;
}

void CSyncServer::QueueDeferredFirstPasses(bool now) {
  const uint64_t at = MonotonicMs();
  if (OtherHandshakesUnderWay()) slotsBusyMs_ = at;
  if (!now && at - slotsBusyMs_ < kFirstPassQuietMs && at - firstDeferredMs_ < kFirstPassLatestMs) return;
  for (std::unique_ptr<CMidTableConvert>& converter : deferredFirstPasses_) {
    const std::string key = converter->DeviceKey();
    if (!pool_->Add(std::move(converter), true))
      g_LogFile.Write(kLevelError, kTagQX, "%s (%s)", LoadMessage(kMsgAllocFailed).c_str(), key.c_str());
  }
  deferredFirstPasses_.clear();
  firstPassesHeld_.store(false, std::memory_order_relaxed);
}

bool CSyncServer::CreateConverter(const std::string& database, const std::string& deviceKey) {
  std::unique_ptr<CMidTableConvert> converter;
  if (pool_) {
    try {
      // Made before the lock is taken: thousands of workers book at once after a restart.
      converter =
          std::make_unique<CMidTableConvert>(credentials_->User(), credentials_->Password(), database, deviceKey);
    } catch (...) {
      return false;
    }
  }
  const bool burst = converter && OtherHandshakesUnderWay();
  ConverterEntry entry{database, deviceKey};  // allocated before the lock as well
  CMutexLock lock(converterMutex_);
  if (converter) {
    try {
      // A gateway alone gets its converter and first pass at once; one of many logging in
      // together after the burst (QueueDeferredFirstPasses): its first pass would compete with
      // the logins, and the pool's lock, shared with the converter threads, costs each login a
      // wait whenever one of them is held up while it has it. Until then the gateway's batches
      // wait in its tables, as for any converter that has not run yet.
      if (burst) {
        if (deferredFirstPasses_.empty()) firstDeferredMs_ = MonotonicMs();
        deferredFirstPasses_.push_back(std::move(converter));
        firstPassesHeld_.store(true, std::memory_order_relaxed);
        slotsBusyMs_ = MonotonicMs();
      } else if (!pool_->Add(std::move(converter), true)) {
        return false;
      }
    } catch (...) {
      return false;
    }
  }
  converters_.push_back(std::move(entry));
  converterCount_.store(static_cast<int>(converters_.size()));
  return true;
}

int CSyncServer::HandOver(ConnectionRecord& record, const std::string& database) {
  const std::string mac(record.macText, strnlen(record.macText, sizeof record.macText));
  const std::string deviceKey = mac + "_" + database;
  // The worker that takes the session books the gateway's converter (BookConverter) before
  // it answers the login.

  for (;;) {
    size_t place;
    {
      CMutexLock lock(idleMutex_);
      if (idleWorkers_.empty()) break;
      place = *idleWorkers_.begin();
      idleWorkers_.erase(idleWorkers_.begin());
    }
    // Only the listener makes a worker busy, so a worker that told it is idle takes the offer.
    if (workers_[place]->Offer(record, database, deviceKey) == 1) return 1;
  }

  bool launchLater = false;
  std::unique_ptr<CSyncWorkThread> worker = NewWorker(&launchLater);
  if (!worker) {
    LogCatalogue(kLevelError, kMsgAllocFailed);
    return 0;
  }
  // Counted before the offer counts the session: whoever sees the session counted also
  // sees the worker that serves it.
  AddWorker(std::move(worker), false);
  workers_.back()->Offer(record, database, deviceKey);
  if (launchLater) {
    {
      CMutexLock lock(spareMutex_);
      toLaunch_.push_back(workers_.back().get());
    }
    if (launchers_.empty())
      spareWake_.Signal();
    else
      launchWake_.Signal();
  }
  return 1;
}

bool CSyncServer::BookConverter(const std::string& database, const std::string& deviceKey) {
  // The key's node is made before the lock: under it nothing is allocated.
  std::unordered_set<std::string> made{ConverterKey(database, deviceKey)};
  auto node = made.extract(made.begin());
  const std::string key = node.value();
  {
    // The key is taken first: a second session of the gateway finds it booked. The rest is
    // done outside the lock, so that thousands of workers booking at once after a restart
    // wait for one another only over the sets.
    CMutexLock lock(converterMutex_);
    if (!converterKeys_.insert(std::move(node)).inserted) return true;
  }
  g_DeviceMaps.CreateSemaphore(deviceKey);
  g_DeviceMaps.ResetSlices(deviceKey);  // no time slice seen yet
  if (CreateConverter(database, deviceKey)) return true;
  CMutexLock lock(converterMutex_);
  converterKeys_.erase(key);
  return false;
}

void CSyncServer::AddWorker(std::unique_ptr<CSyncWorkThread> worker, bool idle) {
  const size_t place = workers_.size();
  worker->SetConverterBooking(
      [this](const std::string& database, const std::string& deviceKey) { return BookConverter(database, deviceKey); });
  worker->SetIdleNotice([this, place] {
    CMutexLock lock(idleMutex_);
    idleWorkers_.insert(place);
  });
  workers_.push_back(std::move(worker));
  workerCount_.store(static_cast<int>(workers_.size()));
  if (idle) {
    CMutexLock lock(idleMutex_);
    idleWorkers_.insert(place);
  }
}

std::unique_ptr<CSyncWorkThread> CSyncServer::NewWorker(bool* launchLater) {
  *launchLater = false;
  {
    CMutexLock lock(spareMutex_);
    if (!spares_.empty()) {
      std::unique_ptr<CSyncWorkThread> spare = std::move(spares_.back());
      spares_.pop_back();
      // The spares made ahead for the site are used up by the logins they were made for;
      // from the first one taken on, the spawner keeps the reserve of spareWorkers.
      spareTarget_ = std::min(spareTarget_, static_cast<size_t>(options_.spareWorkers));
      if (spares_.size() < spareTarget_) spareWake_.Signal();
      return spare;
    }
  }
  // No spare ready (a burst larger than the reserve, or none kept). The worker takes the
  // session up once its thread is set up; the thread is started by the spawner, so that the
  // listener goes on with the next handshakes meanwhile, or here when there is no spawner.
  auto worker = std::make_unique<CSyncWorkThread>(options_.timings);
  worker->SetCredentials(credentials_);
  worker->SetDiskMonitor(diskMonitor_.get());
  if (spawner_.joinable()) {
    *launchLater = true;
    return worker;
  }
  if (worker->Launch() != 1) return nullptr;
  return worker;
}

void CSyncServer::SpawnerMain() {
  for (;;) {
    CSyncWorkThread* handedOver = nullptr;
    {
      CMutexLock lock(spareMutex_);
      while (!stopSpawner_ && toLaunch_.empty() && spares_.size() >= spareTarget_) spareWake_.Wait(spareMutex_);
      if (stopSpawner_) return;
      if (!toLaunch_.empty()) {
        handedOver = toLaunch_.front();
        toLaunch_.pop_front();
      }
    }
    if (handedOver != nullptr) {
      // A session waits for this one. Without a thread to be had now it is tried again after
      // the pause (a stop in between closes the waiting connection with the worker).
      if (handedOver->Launch() == 1) continue;
      LogCatalogue(kLevelError, kMsgCreateThreadFailed);
      CMutexLock lock(spareMutex_);
      toLaunch_.push_front(handedOver);
      if (!stopSpawner_) spareWake_.WaitUntil(spareMutex_, CCondVar::DeadlineAfterMs(1000));
      continue;
    }
    auto worker = std::make_unique<CSyncWorkThread>(options_.timings);
    worker->SetCredentials(credentials_);
    worker->SetDiskMonitor(diskMonitor_.get());
    if (worker->Launch() != 1) {
      // No thread to be had now: one record, then a pause, so that a lasting shortage does
      // not flood the log.
      LogCatalogue(kLevelError, kMsgCreateThreadFailed);
      CMutexLock lock(spareMutex_);
      if (!stopSpawner_) spareWake_.WaitUntil(spareMutex_, CCondVar::DeadlineAfterMs(1000));
      continue;
    }
    CMutexLock lock(spareMutex_);
    spares_.push_back(std::move(worker));
  }
}

void CSyncServer::LauncherMain() {
  for (;;) {
    CSyncWorkThread* handedOver = nullptr;
    {
      CMutexLock lock(spareMutex_);
      while (!stopSpawner_ && toLaunch_.empty()) launchWake_.Wait(spareMutex_);
      if (stopSpawner_) return;
      handedOver = toLaunch_.front();
      toLaunch_.pop_front();
    }
    if (handedOver->Launch() == 1) continue;
    LogCatalogue(kLevelError, kMsgCreateThreadFailed);
    CMutexLock lock(spareMutex_);
    toLaunch_.push_front(handedOver);
    if (!stopSpawner_) launchWake_.WaitUntil(spareMutex_, CCondVar::DeadlineAfterMs(1000));
  }
}

void CSyncServer::StopSpawner() {
  {
    CMutexLock lock(spareMutex_);
    stopSpawner_ = true;
  }
  spareWake_.SignalAll();
  launchWake_.SignalAll();
  if (spawner_.joinable()) spawner_.join();
  for (std::thread& t : launchers_)
    if (t.joinable()) t.join();
  launchers_.clear();
}

}  // namespace qx
