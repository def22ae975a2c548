// The project's version, as the build names it, and the text every program prints for
// --version.
#pragma once

#include <string>

namespace qx {

/// "0.1" and the like: the version of the project in CMakeLists.txt.
const char* ProjectVersion();

/// "<program> (Quorvex) <version>\n".
std::string VersionLine(const char* program);

}  // namespace qx
