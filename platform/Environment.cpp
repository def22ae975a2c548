// Process environment.
#include "platform/Environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qx {
namespace {

// Looks up settings in the process environment and user ids in the system's user database. The
// port and EnvValue getters take a variable's name and fallback from its kEnvVars row. A port must
// be a whole decimal number from 1 to 65535, so "8100" is taken, while "810x", "0" and "70000"
// give the fallback.
int PortFromEnv(EnvVar var) {
  const int fallback = std::atoi(EnvVarOf(var).fallback);
  const char* v = std::getenv(EnvVarOf(var).name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long p = std::strtol(v, &end, 10);
  if (*end != '\0' || p <= 0 || p > 65535) return fallback;
  return static_cast<int>(p);
}

}  // namespace

std::string EnvValue(EnvVar var) { return GetEnv(EnvVarOf(var).name, EnvVarOf(var).fallback); }

int SyncPort() { return PortFromEnv(EnvVar::kSyncPort); }
int MySqlPort() { return PortFromEnv(EnvVar::kMySqlPort); }
int ControlPort() { return PortFromEnv(EnvVar::kControlPort); }

bool IsChineseLocale() {
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // The first variable with a value decides, even against Chinese: LC_ALL=C with
    // LANG=zh_CN.UTF-8 gives false.
    if (v && *v) return std::strncmp(v, "zh_CN", 5) == 0;
  }
  return false;
}

std::string GetEnv(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return v;
}

std::string CurrentUserName() {
  uid_t uid = ::getuid();
  struct passwd pw;
  struct passwd* result = nullptr;
  char buf[4096];
  // pw_name points into buf, so it must be copied into the returned string before buf goes out of
  // scope.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &result) == 0 && result) return result->pw_name;
  return std::to_string(uid);
}

}  // namespace qx

namespace qx {

bool LookUpUser(const std::string& name, unsigned* uid, unsigned* gid) {
  if (name.empty()) return false;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown name returns 0 with found null, so both are tested; the ids are written only on
  // success.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *uid = found->pw_uid;
  *gid = found->pw_gid;
  return true;
}

}  // namespace qx
