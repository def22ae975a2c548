// Open sessions per account database.
#include "syncserver/ConnectionCount.h"

#include "foundation/LogFile.h"
#include "foundation/Messages.h"

namespace qx {

CConnectionCountMap g_ConnectionCountMap;

void CConnectionCountMap::Opened(const std::string& database) {
  CMutexLock lock(lock_);
  auto it = counts_.find(database);
  if (it == counts_.end()) {
    g_LogFile.Write(kLevelTrace, kTagPemrak, "new connect, %s", database.c_str());
    counts_.emplace(database, 1);
  } else {
    g_LogFile.Write(kLevelTrace, kTagPemrak, "exit connect, %s, %d", database.c_str(), it->second);
    ++it->second;
  }
}

// The entry stays in the map when its count reaches 0, so the next session of that database is
// logged as "exit connect" with 0 and not as "new connect".
void CConnectionCountMap::Closed(const std::string& database, bool released) {
  CMutexLock lock(lock_);
  auto it = counts_.find(database);
  // A session that left through ReleaseForSwap must pass released as true, or it would be
  // subtracted twice and hide another session that is still open.
  if (it == counts_.end() || released || it->second <= 0) return;
  g_LogFile.Write(kLevelTrace, kTagPemrak, "OnClose, %s, %d", database.c_str(), it->second);
  --it->second;
}

// With two sessions open, the first to ask takes the count from 2 to 1 and is refused; asking
// again leaves it at 1. Once the other closes, the count is 0 and the next request succeeds.
bool CConnectionCountMap::ReleaseForSwap(const std::string& database, int* released) {
  CMutexLock lock(lock_);
  auto it = counts_.find(database);
  int count = it == counts_.end() ? 0 : it->second;
  // A session leaves the count once: a second AcConfig sync of the same session (or the
  // attempt after a failed insert) judges by the sessions that are still counted.
  if (count > 0 && *released == 0) {
    // The count is given up even when the answer is then no, so *released must last as long as the
    // session and reach Closed.
    count = --it->second;
    *released = 1;
  }
  if (count > 0) {
    g_LogFile.Write(kLevelTrace, kTagPemrak, "can not rename, %s, %d", database.c_str(), count);
    return false;
  }
  g_LogFile.Write(kLevelTrace, kTagPemrak, "can rename, %s, %d", database.c_str(), count);
  return true;
}

int CConnectionCountMap::Count(const std::string& database) const {
  CMutexLock lock(lock_);
  auto it = counts_.find(database);
  return it == counts_.end() ? 0 : it->second;
}

void CountSessionOpened(const std::string& database) { g_ConnectionCountMap.Opened(database); }

void CountSessionClosed(const std::string& database, bool released) { g_ConnectionCountMap.Closed(database, released); }

int SessionCount(const std::string& database) { return g_ConnectionCountMap.Count(database); }

}  // namespace qx
