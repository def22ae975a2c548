// CConverterPool: a few threads that run the statistics conversions of every gateway. Each
// device (DeviceKey) keeps its own CMidTableConvert; a release of the device's semaphore in
// ConverterSemaphoreMap queues the device, and a free thread lends the device's converter its
// own database connection and runs one pass (CMidTableConvert::RunPass).
//
// The rules a converter thread per device kept, kept by the pool:
// - a device is served by one thread at a time, and its passes run one after another in the
//   order of its wake-ups;
// - a wake-up while the device is queued changes nothing; one while it is being served queues
//   it once more after the pass, so that nothing released during a pass is missed;
// - a device is rebuilt (Recover) before its first pass that knows its device id, and again
//   after a connection of the pool had to be made anew (the server may have restarted and
//   emptied its tables);
// - an account database has at most one rebuild at a time, and no pass of the database runs
//   beside it: a rebuild waits until the database's passes under way have ended, no pass of
//   the database starts while a rebuild of it waits or runs, and passes of other databases go
//   on. Nothing blocks a thread for this: a device that must wait stays queued and the thread
//   takes the next one that may run.
// - at the stop every device gets its final pass (ConvertAll).
//
// Connections: a thread connects when it first has work and keeps its connection; a thread
// that cannot connect (the server refuses, "Too many connections", is down) writes one
// error record per failure streak of the pool, keeps the device's wake-up pending and tries
// again after a pause. It never stops the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convert/MidTableConvert.h"
#include "platform/Mutex.h"

namespace qx {

constexpr int kMaxConverterThreads = 32;         // the ConverterThreads setting is cut to this
constexpr uint32_t kConverterRetryMs = 1000;     // pause of a thread that could not connect
// The stop's final passes end after this; what is left stays in the aggregation tables for the
// next start. The controller thread gives the whole sync server about 10.5 seconds.
constexpr uint32_t kFinalPassLimitMs = 8000;

struct ConverterPoolOptions {
  int threads = 0;  // 0: the ConverterThreads setting
  uint32_t retryMs = kConverterRetryMs;
  uint32_t finalPassLimitMs = kFinalPassLimitMs;
};

class CConverterPool {
 public:
  /// Connects as `user` with `password` (falling back to the password of config/dbconf.ini).
  CConverterPool(std::string user, std::string password, ConverterPoolOptions options = {});
  /// Stops the pool (BeginStop, WaitStopped) when it still runs. Owner thread.
  ~CConverterPool();

  CConverterPool(const CConverterPool&) = delete;
  CConverterPool& operator=(const CConverterPool&) = delete;

  /// Starts the threads and makes the pool the wake target of g_DeviceMaps. False when no
  /// thread could be started. Owner thread, once.
  bool Start() EXCLUDES(mutex_);

  /// Takes the converter of a new device and queues its first pass (preceded by its rebuild
  /// once the device id is known). `firstPassNow` false: the first pass waits for the
  /// device's first wake-up (Wake), which the caller then owes it.
  /// False when the pool has a device of that key already (`converter` is then dropped).
  /// Owner thread.
  bool Add(std::unique_ptr<CMidTableConvert> converter, bool firstPassNow = true) EXCLUDES(mutex_);

  /// A wake-up of the device of `deviceKey`; unknown keys are ignored. Any thread; never
  /// waits for a pass.
  void Wake(const std::string& deviceKey) EXCLUDES(mutex_);

  /// Begins the stop: passes under way end at their next step, no further pass starts, and
  /// the threads give every device its final pass, for at most finalPassLimitMs. Any thread.
  void BeginStop() EXCLUDES(mutex_);
  /// Waits until every thread has ended (BeginStop first); says how many devices the time
  /// limit left without their final pass. Owner thread.
  void WaitStopped() EXCLUDES(mutex_);

  /// Threads started (read after Start); threads that hold a database connection now. Any thread.
  int ThreadCount() const { return static_cast<int>(threads_.size()); }
  int ConnectedThreads() const { return connected_.load(); }
  int DeviceCount() const EXCLUDES(mutex_);

 private:
  class Link;
  enum class Phase { kServing, kFinal };
  enum class Outcome { kDone, kNoConnection, kSkipped };

  struct Entry {
    std::unique_ptr<CMidTableConvert> converter;
    bool queued = false;     // in queue_
    bool serving = false;    // a thread runs a pass of it
    bool again = false;      // woken while served: queued again after the pass
    bool finalDone = false;  // the final pass ran (or could not connect)
    bool recovered = false;  // Recover ran, in connection epoch recoveredEpoch
    uint64_t recoveredEpoch = 0;
  };
  struct Job {
    size_t index = 0;
    CMidTableConvert* converter = nullptr;
    bool final = false;
    bool rebuild = false;     // Recover only; the device's pass follows as a job of its own
    uint64_t epoch = 0;       // the connection epoch when the job was taken
    bool recovered = false;   // rebuild: Recover ran to its end (in recoveredEpoch)
    uint64_t recoveredEpoch = 0;
    bool requeue = false;     // queue the device again after the job
  };
  // Passes and rebuilds under way per account database.
  struct DatabaseUse {
    int passes = 0;
    bool rebuilding = false;
  };
  struct WakeGate;

  void ThreadMain();
  // Takes the next device, waiting for one; false when the thread is to end.
  bool NextJob(Job* job) EXCLUDES(mutex_);
  // Books the end of a pass: queues the device again when that is due, pauses after a
  // connection that could not be made.
  void EndJob(Job& job, Outcome outcome) EXCLUDES(mutex_);
  Outcome Serve(Link& link, Job& job);
  void QueueLocked(size_t index) REQUIRES(mutex_);
  // Takes the first queued device that may run now (see the rules above). False when none may.
  bool TakeJobLocked(Job* job) REQUIRES(mutex_);
  // The device's next job is its rebuild: it is due (never ran, or ran in an older connection
  // epoch) and the device id is known.
  bool RebuildDueLocked(const Entry& e, uint64_t epoch) const REQUIRES(mutex_);

  // Connections (Link): connects `db` without a default database, keeping the failure
  // streak's one record; `database` names the device the connection is wanted for.
  bool ConnectOn(CDbConnection& db, const std::string& database) EXCLUDES(connectMutex_);
  // Notes the start time of the server reached (-1: unknown); true when it is another
  // server start than the one noted before.
  bool NoteServerStart(long long started) EXCLUDES(connectMutex_);

  const std::string user_;
  const ConverterPoolOptions options_;
  CMutex connectMutex_;
  std::string password_ GUARDED_BY(connectMutex_);  // replaced by the settings file's when that one works
  long long serverStarted_ GUARDED_BY(connectMutex_) = -1;

  std::vector<std::thread> threads_;  // owner thread only
  std::shared_ptr<WakeGate> gate_;
  std::atomic<uint64_t> epoch_{0};  // connections made anew after one was lost
  std::atomic<bool> refusing_{false};  // in a failure streak: its one record is written
  std::atomic<int> connected_{0};

  mutable CMutex mutex_;
  CCondVar work_;   // a device queued, a pass ended in the final phase, the stop
  CCondVar pause_;  // the stop, for threads in their pause after a refused connection
  std::vector<Entry> entries_ GUARDED_BY(mutex_);  // in the order of Add; never shrinks
  std::map<std::string, size_t> byKey_ GUARDED_BY(mutex_);
  std::deque<size_t> queue_ GUARDED_BY(mutex_);
  std::map<std::string, DatabaseUse> databases_ GUARDED_BY(mutex_);
  Phase phase_ GUARDED_BY(mutex_) = Phase::kServing;
  uint64_t finalDeadlineMs_ GUARDED_BY(mutex_) = 0;  // MonotonicMs
  int serving_ GUARDED_BY(mutex_) = 0;               // passes under way
  bool stopped_ = false;  // owner thread only
};

}  // namespace qx
