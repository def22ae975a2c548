// Program directory and path helpers. Every relative path of the service
// ("config/dbconf.ini", "log/20240131.log", ...) is taken from the program directory.
#pragma once

#include <string>

namespace qx {

/// The folder of the running executable, with a trailing '/'.
/// Computed once from /proc/self/exe unless SetProgramDirectory was called.
/// Safe to call from any thread.
std::string ProgramDirectory();

/// Overrides the program directory (tools' --home, tests). A trailing '/' is added when missing.
/// Call before other threads start.
void SetProgramDirectory(const std::string& dir);

/// Path of a file below the program directory. `relative` may use '\' as the original
/// formats do ("config\\dbconf.ini"); it is turned into '/'.
std::string ProgramPath(const std::string& relative);

/// Joins two path pieces with exactly one '/' between them.
std::string JoinPath(const std::string& a, const std::string& b);

/// Replaces every '\' by '/'.
std::string ToNativeSeparators(std::string path);

/// Ensures a trailing '/'.
std::string WithTrailingSlash(std::string dir);

/// The folder part of a path, with a trailing '/'; "./" when there is none.
std::string DirectoryOf(const std::string& path);

}  // namespace qx
