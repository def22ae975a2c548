// ConnectionCountMap: the number of open sessions per account database, guarded by
// ConnectionLock. Shared by the session workers and the configuration-table handlers.
#pragma once

#include <map>
#include <string>

#include "platform/Mutex.h"

namespace qx {

/// The counts and their lock. Every operation is safe to call from any thread; each takes
/// the lock for its whole work, log records included.
class CConnectionCountMap {
 public:
  /// A session of `database` was handed to a worker: a first one makes the entry with count 1
  /// ("new connect, %s"), a further one adds 1 ("exit connect, %s, %d" with the count before).
  void Opened(const std::string& database) EXCLUDES(lock_);

  /// A session of `database` ended: unless it `released` its count already, and while the
  /// count is above 0, logs "OnClose, %s, %d" (the count before) and subtracts 1.
  void Closed(const std::string& database, bool released) EXCLUDES(lock_);

  /// The configuration tables of `database` may be swapped only when no other session of
  /// it is counted. The asking session leaves the count once: unless `*released` is set,
  /// a count above 0 loses 1 and `*released` is set. Logs "can not rename, %s, %d" or
  /// "can rename, %s, %d" with the count that remains, and returns true when it is 0 (or
  /// below, or there is no entry).
  bool ReleaseForSwap(const std::string& database, int* released) EXCLUDES(lock_);

  /// The current count (0 without an entry).
  int Count(const std::string& database) const EXCLUDES(lock_);

 private:
  mutable CMutex lock_;  // ConnectionLock
  std::map<std::string, int> counts_ GUARDED_BY(lock_);
};

/// The process's ConnectionCountMap.
extern CConnectionCountMap g_ConnectionCountMap;

/// The workers' calls: Opened, Closed and Count of g_ConnectionCountMap.
void CountSessionOpened(const std::string& database);
void CountSessionClosed(const std::string& database, bool released);
int SessionCount(const std::string& database);

}  // namespace qx
