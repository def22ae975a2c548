// The converter pool: the queue of woken devices, the threads that serve it with a connection
// each, the connections' failure streaks and rebuild epochs, and the bounded final pass.
//
// Invariants (under mutex_):
// - a device is in queue_ exactly when its entry says queued, and is never queued while a
//   thread serves it; so no two threads ever serve one device, and its passes follow each
//   other;
// - a wake-up is never lost: a device woken while served has `again` set and is queued when
//   its pass ends; one whose pass found no connection is queued again at once;
// - in the final phase every device is queued until its final pass has run;
// - per account database, databases_ counts the passes under way and marks the rebuild under
//   way; a rebuild is taken only while its database has neither, and a pass only while its
//   database has no rebuild under way or queued. Every job ends (a pass ends when it finds
//   nothing more to do, a rebuild after its tables), so a device held back is taken later.
#include "convert/ConverterPool.h"

#include <cstddef>
#include <cstdlib>
#include <set>

#include "foundation/DbConnection.h"
#include "foundation/DbErrors.h"
#include "foundation/DbSettings.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/RealTimeLog.h"
#include "foundation/Settings.h"
#include "ingest/DeviceMaps.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace qx {
namespace {

// The start of the server a connection reached, as Unix time: a different one means the
// server was restarted (and lost what its in-memory tables held) since the last connection.
constexpr const char kServerStartSql[] =
    "SELECT UNIX_TIMESTAMP() - VARIABLE_VALUE AS started FROM information_schema.GLOBAL_STATUS "
    "WHERE VARIABLE_NAME = 'UPTIME'";
constexpr long long kServerStartJitterSeconds = 2;  // two readings of one start may differ by this

int ThreadsWanted(int configured) {
  const int n = configured > 0 ? configured : ReadSetting<SettingId::kConverterThreads>();
  return n < 1 ? 1 : n > kMaxConverterThreads ? kMaxConverterThreads : n;
}

}  // namespace

// Lets a release that is under way reach the pool only while it exists.
struct CConverterPool::WakeGate {
  CMutex mutex;
  CConverterPool* pool GUARDED_BY(mutex) = nullptr;
};

// One thread's database connection. It connects when its thread first has work and stays
// connected; a connection found lost is made anew once per pass.
class CConverterPool::Link final : public CConverterLink {
 public:
  explicit Link(CConverterPool& pool) : db(std::make_unique<CDbConnection>()), pool_(pool) {}
  ~Link() { SetConnected(false); }

  /// Makes `database` the connection's current database, connecting first when there is no
  /// connection and once more when the connection turns out lost. False when that fails
  /// (Connected() then tells whether a connection is there).
  bool Use(const std::string& database) {
    if (!connected_ && !Connect(*db, database)) return false;
    if (db->UseDatabase(database)) return true;
    if (!IsTransient(db->LastErrorNumber())) {
      g_LogFile.Write(kLevelTrace, kTagMidCov, "cannot use database %s: %s", database.c_str(),
                      db->LastErrorText().c_str());
      return false;
    }
    db->Close();
    return Connect(*db, database) && db->UseDatabase(database);
  }

  /// The converter's reconnect inside a pass (its listing failed and it closed the
  /// connection); the pass ends there and the device is rebuilt before its next pass.
  bool Reconnect(CDbConnection& lent, const std::string& database) override {
    if (!Connect(lent, database) || !lent.UseDatabase(database)) return false;
    reconnected = true;
    return true;
  }

  bool Connected() const { return connected_; }

  std::unique_ptr<CDbConnection> db;  // null while lent to a converter
  bool reconnected = false;           // Reconnect ran in the current job

 private:
  bool Connect(CDbConnection& c, const std::string& database) {
    const bool wasLost = everConnected_;
    SetConnected(false);
    if (!pool_.ConnectOn(c, database)) return false;
    SetConnected(true);
    everConnected_ = true;
    // A connection made anew after one was lost, or one that reached a server started since
    // the last connection: the aggregation tables are rebuilt before each device's next pass.
    DbRows rows;
    long long started = -1;
    if (c.Query(kServerStartSql, rows) && !rows.empty()) started = std::atoll(rows[0]["started"].c_str());
    if (pool_.NoteServerStart(started) || wasLost) ++pool_.epoch_;
    return true;
  }
  void SetConnected(bool connected) {
    if (connected == connected_) return;
    connected_ = connected;
    pool_.connected_.fetch_add(connected ? 1 : -1);
  }

  CConverterPool& pool_;
  bool connected_ = false;
  bool everConnected_ = false;
};

CConverterPool::CConverterPool(std::string user, std::string password, ConverterPoolOptions options)
    : user_(std::move(user)), options_(options), gate_(std::make_shared<WakeGate>()) {
  CMutexLock lock(connectMutex_);
  password_ = std::move(password);
}

CConverterPool::~CConverterPool() {
  if (!threads_.empty() && !stopped_) {
    BeginStop();
    WaitStopped();
  }
  CMutexLock lock(gate_->mutex);
  if (gate_->pool != this) return;  // never started
  g_DeviceMaps.SetWakeTarget(nullptr);
  gate_->pool = nullptr;
}

bool CConverterPool::Start() {
  const int wanted = ThreadsWanted(options_.threads);
  for (int i = 0; i < wanted; ++i) {
    std::thread t = StartThread("qx-convert", [this] { ThreadMain(); });
    if (!t.joinable()) break;
    threads_.push_back(std::move(t));
    if (g_RealTimeLog.IsActive()) g_RealTimeLog.Trace("begin new thread,id=%d\n", i + 1);
  }
  if (static_cast<int>(threads_.size()) < wanted)
    g_LogFile.Write(kLevelError, kTagMidCov, "%s", LoadMessage(kMsgCreateThreadFailed).c_str());
  if (threads_.empty()) return false;
  {
    CMutexLock lock(gate_->mutex);
    gate_->pool = this;
  }
  std::weak_ptr<WakeGate> gate = gate_;
  g_DeviceMaps.SetWakeTarget([gate](const std::string& deviceKey) {
    std::shared_ptr<WakeGate> g = gate.lock();
    if (!g) return;
    CMutexLock lock(g->mutex);
    if (g->pool) g->pool->Wake(deviceKey);
  });
  g_LogFile.Write(kLevelTrace, kTagMidCov, "%d converter threads", static_cast<int>(threads_.size()));
  return true;
}

bool CConverterPool::Add(std::unique_ptr<CMidTableConvert> converter, bool firstPassNow) {
  CMutexLock lock(mutex_);
  const std::string key = converter->DeviceKey();
  if (byKey_.count(key) != 0) return false;
  if (phase_ == Phase::kFinal) converter->RequestStop();
  byKey_[key] = entries_.size();
  entries_.push_back(Entry{});
  entries_.back().converter = std::move(converter);
  if (firstPassNow) QueueLocked(entries_.size() - 1);  // its first pass, as a converter starting up makes one
  return true;
}

void CConverterPool::Wake(const std::string& deviceKey) {
  CMutexLock lock(mutex_);
  if (phase_ != Phase::kServing) return;
  auto it = byKey_.find(deviceKey);
  if (it == byKey_.end()) return;
  Entry& e = entries_[it->second];
  if (e.serving)
    e.again = true;
  else
    QueueLocked(it->second);
}

void CConverterPool::QueueLocked(size_t index) {
  Entry& e = entries_[index];
  if (e.queued || e.serving) return;
  e.queued = true;
  queue_.push_back(index);
  work_.Signal();
}

void CConverterPool::BeginStop() {
  CMutexLock lock(mutex_);
  if (phase_ == Phase::kFinal) return;
  phase_ = Phase::kFinal;
  finalDeadlineMs_ = MonotonicMs() + options_.finalPassLimitMs;
  // Every device once, in the order they came; those being served join when their pass ends.
  queue_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    e.converter->RequestStop();
    e.queued = false;
    e.again = false;
    QueueLocked(i);
  }
  work_.SignalAll();
  pause_.SignalAll();
}

void CConverterPool::WaitStopped() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  stopped_ = true;
  CMutexLock lock(mutex_);
  int left = 0;
  for (const Entry& e : entries_) left += e.finalDone ? 0 : 1;
  if (phase_ == Phase::kFinal && left > 0)
    g_LogFile.Write(kLevelWarning, kTagMidCov,
                    "the final conversions ended after %u ms: the aggregation tables of %d gateways are left for "
                    "the next start",
                    options_.finalPassLimitMs, left);
}

int CConverterPool::DeviceCount() const {
  CMutexLock lock(mutex_);
  return static_cast<int>(entries_.size());
}

void CConverterPool::ThreadMain() {
  Link link(*this);
  Job job;
  while (NextJob(&job)) EndJob(job, Serve(link, job));
}

bool CConverterPool::NextJob(Job* job) {
  CMutexLock lock(mutex_);
  for (;;) {
    const uint64_t now = MonotonicMs();
    if (phase_ == Phase::kFinal && now >= finalDeadlineMs_) return false;
    if (TakeJobLocked(job)) return true;
    if (phase_ == Phase::kServing) {
      work_.Wait(mutex_);
    } else {
      // Every final pass is done or under way elsewhere (with nothing under way, every queued
      // device may run).
      if (serving_ == 0) return false;
      work_.WaitUntil(mutex_, CCondVar::DeadlineAfterMs(static_cast<uint32_t>(finalDeadlineMs_ - now)));
    }
  }
}

bool CConverterPool::RebuildDueLocked(const Entry& e, uint64_t epoch) const {
  if (phase_ != Phase::kServing || (e.recovered && e.recoveredEpoch == epoch)) return false;
  // Before the first batch the device id is unknown and there is nothing of the device to
  // rebuild yet; its passes find nothing either.
  return g_DeviceMaps.DeviceId(e.converter->DeviceKey()) != 0;
}

bool CConverterPool::TakeJobLocked(Job* job) {
  if (queue_.empty()) return false;
  const uint64_t epoch = epoch_.load();
  std::vector<char> rebuild(queue_.size(), 0);
  std::set<std::string> rebuildQueued;  // databases with a queued rebuild: their passes wait
  for (size_t i = 0; i < queue_.size(); ++i) {
    const Entry& e = entries_[queue_[i]];
    rebuild[i] = RebuildDueLocked(e, epoch) ? 1 : 0;
    if (rebuild[i]) rebuildQueued.insert(e.converter->Database());
  }
  for (size_t i = 0; i < queue_.size(); ++i) {
    const size_t index = queue_[i];
    Entry& e = entries_[index];
    DatabaseUse& use = databases_[e.converter->Database()];
    if (use.rebuilding) continue;
    if (rebuild[i] ? use.passes > 0 : rebuildQueued.count(e.converter->Database()) != 0) continue;
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
    e.queued = false;
    e.serving = true;
    ++serving_;
    if (rebuild[i])
      use.rebuilding = true;
    else
      ++use.passes;
    *job = Job{};
    job->index = index;
    job->converter = e.converter.get();
    job->final = phase_ == Phase::kFinal;
    job->rebuild = rebuild[i] != 0;
    job->epoch = epoch;
    return true;
  }
  return false;
}

void CConverterPool::EndJob(Job& job, Outcome outcome) {
  CMutexLock lock(mutex_);
  Entry& e = entries_[job.index];
  e.serving = false;
  --serving_;
  DatabaseUse& use = databases_[e.converter->Database()];
  if (job.rebuild)
    use.rebuilding = false;
  else
    --use.passes;
  work_.SignalAll();  // devices of the database held back by this job may run now
  if (job.rebuild && outcome == Outcome::kDone && job.recovered) {
    e.recovered = true;
    e.recoveredEpoch = job.recoveredEpoch;
  }
  if (phase_ == Phase::kFinal) {
    if (job.final) e.finalDone = true;  // a final pass that found no connection is not repeated
    if (!e.finalDone) QueueLocked(job.index);
    return;
  }
  if (outcome == Outcome::kNoConnection) {
    // The wake-up stays pending; the database is asked again after a pause (or at the stop).
    e.again = false;
    QueueLocked(job.index);
    const CCondVar::Clock::time_point until = CCondVar::DeadlineAfterMs(options_.retryMs);
    while (phase_ == Phase::kServing)
      if (!pause_.WaitUntil(mutex_, until)) break;
    return;
  }
  if (e.again || job.requeue) {
    e.again = false;
    QueueLocked(job.index);
  }
}

CConverterPool::Outcome CConverterPool::Serve(Link& link, Job& job) {
  CMidTableConvert& c = *job.converter;
  if (!link.Use(c.Database())) return link.Connected() ? Outcome::kSkipped : Outcome::kNoConnection;
  const uint64_t epoch = epoch_.load();
  if (!job.final && !job.rebuild && epoch != job.epoch) {
    // The connection was made anew just now: the tables may be lost, and a pass would drop
    // them empty before their rebuild. The device comes again, as a rebuild.
    job.requeue = true;
    return Outcome::kDone;
  }
  if (!job.rebuild) c.TakeWakeUp();  // the rebuild's pass takes it
  link.reconnected = false;
  c.LendConnection(std::move(link.db), &link);
  if (job.final) {
    c.ConvertAll();
  } else if (job.rebuild) {
    c.Recover();
    // A rebuild that did not get to the tables (the device id, the rebuild lock) is due again.
    job.recovered = !c.RecoverPending() && !link.reconnected;
    job.recoveredEpoch = epoch;
    job.requeue = true;  // the device's pass
  } else {
    c.RunPass();
    // A pass whose listing failed reconnected and ended: the rebuild comes first next time.
    if (link.reconnected) job.requeue = true;
  }
  link.db = c.TakeConnection();
  return link.Connected() ? Outcome::kDone : Outcome::kNoConnection;
}

// ---- connections ----

bool CConverterPool::ConnectOn(CDbConnection& db, const std::string& database) {
  std::string password;
  {
    CMutexLock lock(connectMutex_);
    password = password_;
  }
  db.Init(kDbTypeMySql, user_, password, "");
  bool ok = db.Connect();
  const std::string refusal = ok ? std::string() : db.LastErrorText();
  if (!ok) {
    // As the hand-over of a session: the password of config/dbconf.ini, when it is another.
    CDbSettings settings;
    settings.SetConfigPath(CDbSettings::DefaultPath());
    if (settings.Load() != kDbSettingsUnreadable && settings.Password() != password) {
      db.Init(kDbTypeMySql, user_, settings.Password(), "");
      ok = db.Connect();
      if (ok) {
        CMutexLock lock(connectMutex_);
        password_ = settings.Password();
      }
    }
  }
  if (!ok) {
    // One record per streak: a refusing server is asked again after every pause.
    if (!refusing_.exchange(true))
      g_LogFile.Write(kLevelError, kTagMidCov, "%s%s", FormatMessageText(kMsgConnectDbFailed, database.c_str()).c_str(),
                      refusal.c_str());
    return false;
  }
  // The conversion's locking read must take the gaps too, so that no upsert slips in
  // between the statistics statements and the delete.
  db.Execute("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ");
  if (refusing_.exchange(false))
    g_LogFile.Write(kLevelInfo, kTagMidCov, "the statistics converters are connected to the database again");
  return true;
}

bool CConverterPool::NoteServerStart(long long started) {
  CMutexLock lock(connectMutex_);
  if (started < 0) return true;  // unknown: taken as a new start
  const bool changed = serverStarted_ >= 0 && std::llabs(started - serverStarted_) > kServerStartJitterSeconds;
  serverStarted_ = started;
  return changed;
}

}  // namespace qx
