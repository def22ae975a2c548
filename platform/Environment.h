// Process environment: the variables the programs read, the locale language, the user.
#pragma once

#include <cstddef>
#include <string>

namespace qx {

/// The environment variables the programs read. An unset or empty variable reads as its
/// fallback. The QX_TEST_ ones let a test suite run beside a live instance.
enum class EnvVar { kSystemctl, kSystemdUnitDir, kSyncPort, kMySqlPort, kControlPort, kEventScope, kTimeScale,
                    kDataFileLimit, kJournal };

struct EnvVarRow {
  EnvVar id;
  const char* name;
  const char* fallback;
  const char* use;
};

// The order is the order of EnvVar.
inline constexpr EnvVarRow kEnvVars[] = {
    {EnvVar::kSystemctl, "QX_SYSTEMCTL", "systemctl", "the systemctl command, run through /bin/sh"},
    {EnvVar::kSystemdUnitDir, "QX_SYSTEMD_UNIT_DIR", "/etc/systemd/system", "the folder of unit files"},
    {EnvVar::kSyncPort, "QX_TEST_SYNC_PORT", "810", "the gateways' TCP port"},
    {EnvVar::kMySqlPort, "QX_TEST_MYSQL_PORT", "811", "the database server's port"},
    {EnvVar::kControlPort, "QX_TEST_CONTROL_PORT", "812", "the local control channel's UDP port"},
    {EnvVar::kEventScope, "QX_TEST_EVENT_SCOPE", "", "a scope in the addresses of the named events"},
    {EnvVar::kTimeScale, "QX_TEST_TIME_SCALE", "", "the scale of the supervision waits, in (0, 1]; unset: 1"},
    {EnvVar::kDataFileLimit, "QX_TEST_DATA_FILE_LIMIT_MIB", "", "the size in MiB at which the last ibdata file is followed by a new one; unset: 102400"},
    {EnvVar::kJournal, "QX_JOURNAL", "1", "0: the service copies no daily log records (levels 1 to 3) to the journal"},
};

constexpr const EnvVarRow& EnvVarOf(EnvVar var) { return kEnvVars[static_cast<size_t>(var)]; }

constexpr bool EnvVarsInOrder() {
  for (size_t i = 0; i < sizeof kEnvVars / sizeof kEnvVars[0]; ++i)
    if (static_cast<size_t>(kEnvVars[i].id) != i) return false;
  return true;
}
static_assert(EnvVarsInOrder(), "rows in the order of EnvVar");

/// The variable's value, or its fallback when unset or empty.
std::string EnvValue(EnvVar var);

/// The fixed ports of the system (810, 811, 812), unless moved by their QX_TEST_ variable;
/// a value that is not a port number reads as the fixed port.
int SyncPort();
int MySqlPort();
int ControlPort();

/// True when the message catalogue should be Simplified Chinese: the locale named by
/// LC_ALL, else LC_MESSAGES, else LANG, begins with "zh_CN".
bool IsChineseLocale();

/// The value of an environment variable, or `fallback` when unset or empty.
std::string GetEnv(const char* name, const std::string& fallback = std::string());

/// The user name of the process's real user id, or its number as text.
std::string CurrentUserName();

/// The user and primary group ids of a login name; false when there is no such user.
bool LookUpUser(const std::string& name, unsigned* uid, unsigned* gid);

}  // namespace qx
