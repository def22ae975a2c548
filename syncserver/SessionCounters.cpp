/*
 * Keeps the distinct gateways of one local day in a mutex-guarded set, which the first login noted
 * on a different day empties.
 */
#include "syncserver/SessionCounters.h"

#include <set>

#include "platform/Clock.h"
#include "platform/Mutex.h"

namespace qx {
namespace {

CMutex g_seenMutex;
int64_t g_seenDay GUARDED_BY(g_seenMutex) = 0;  // yyyymmdd of the set
std::set<std::string> g_seen GUARDED_BY(g_seenMutex);

int64_t Today() {
  const LocalDateTime t = ToLocal(NowSeconds());
  // 5 March 2024 gives 20240305, so no two dates share a number.
  return static_cast<int64_t>(t.year) * 10000 + t.month * 100 + t.day;
}

}  // namespace

void NoteGatewaySeen(const std::string& macText, const std::string& database) {
  const int64_t day = Today();
  CMutexLock lock(g_seenMutex);
  if (day != g_seenDay) {
    g_seen.clear();
    g_seenDay = day;
  }
  g_seen.insert(macText + "_" + database);
}

int64_t GatewaysSeenToday() {
  const int64_t day = Today();
  CMutexLock lock(g_seenMutex);
  // Until a login is noted today, the set may still hold another day's gateways.
  if (day != g_seenDay) return 0;
  return static_cast<int64_t>(g_seen.size());
}

}  // namespace qx
