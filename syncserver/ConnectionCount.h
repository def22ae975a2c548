// ConnectionCountMap: the number of open sessions per account database, guarded by
// ConnectionLock. Shared by the session workers and the configuration-table handlers.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace qx {

extern std::mutex g_ConnectionLock;
extern std::map<std::string, int> g_ConnectionCountMap;  // GUARDED_BY(g_ConnectionLock)

/// A session of `database` was handed to a worker: a first one makes the entry with count 1
/// ("new connect, %s"), a further one adds 1 ("exit connect, %s, %d" with the count before).
/// Any thread; takes ConnectionLock.
void CountSessionOpened(const std::string& database);

/// A session of `database` ended: unless it `released` its count already, and while the
/// count is above 0, logs "OnClose, %s, %d" (the count before) and subtracts 1.
/// Any thread; takes ConnectionLock.
void CountSessionClosed(const std::string& database, bool released);

/// The current count (0 without an entry). Any thread; takes ConnectionLock.
int SessionCount(const std::string& database);

}  // namespace qx
