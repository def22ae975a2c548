// The MySQL installation beside the service: where it is (mysql_path.ini in the parent folder
// of the program directory) and the files of its server that the service looks at.
#pragma once

#include <string>

namespace qx {

/// The installation directory: the "path" of section "mysql" in mysql_path.ini of the parent
/// folder of the program directory, followed by "/MYSQL/MySQL Server 5.0" (no trailing '/');
/// empty when that file cannot be loaded. With `trace` the two lookups are written to the
/// daily log at level 4; callers that ask every turn of a loop pass false.
/// Reads the files again on every call. Any thread.
std::string FindMySqlDirectory(bool trace = true);

/// The server's settings file: the installation directory followed by "/my.ini"; empty when
/// there is no installation directory.
std::string MySqlSettingsPath(const std::string& installDir);

/// The pid file the server of this installation writes: "pid-file" of section "mysqld" in its
/// my.ini; empty when there is no my.ini or it names none. Reads the files on every call.
std::string MySqlPidFile(bool trace = false);

}  // namespace qx
