// Process environment: locale language and the test-only port overrides.
#pragma once

#include <string>

namespace qx {

/// The fixed ports of the system. Tests may move them with the environment variables
/// QX_TEST_SYNC_PORT (810), QX_TEST_MYSQL_PORT (811) and QX_TEST_CONTROL_PORT (812),
/// so that a test suite can run beside a live instance.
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

}  // namespace qx
