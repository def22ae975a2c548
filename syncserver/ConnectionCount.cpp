// Open sessions per account database.
#include "syncserver/ConnectionCount.h"

#include "foundation/LogFile.h"
#include "foundation/Messages.h"

namespace qx {

std::mutex g_ConnectionLock;
std::map<std::string, int> g_ConnectionCountMap;

void CountSessionOpened(const std::string& database) {
  std::lock_guard<std::mutex> lock(g_ConnectionLock);
  auto it = g_ConnectionCountMap.find(database);
  if (it == g_ConnectionCountMap.end()) {
    g_LogFile.Write(kLevelTrace, kTagPemrak, "new connect, %s", database.c_str());
    g_ConnectionCountMap.emplace(database, 1);
  } else {
    g_LogFile.Write(kLevelTrace, kTagPemrak, "exit connect, %s, %d", database.c_str(), it->second);
    ++it->second;
  }
}

void CountSessionClosed(const std::string& database, bool released) {
  std::lock_guard<std::mutex> lock(g_ConnectionLock);
  auto it = g_ConnectionCountMap.find(database);
  if (it == g_ConnectionCountMap.end() || released || it->second <= 0) return;
  g_LogFile.Write(kLevelTrace, kTagPemrak, "OnClose, %s, %d", database.c_str(), it->second);
  --it->second;
}

int SessionCount(const std::string& database) {
  std::lock_guard<std::mutex> lock(g_ConnectionLock);
  auto it = g_ConnectionCountMap.find(database);
  return it == g_ConnectionCountMap.end() ? 0 : it->second;
}

}  // namespace qx
