// The project's version, given by the build.
#include "platform/Version.h"

#ifndef QX_PROJECT_VERSION
#error "the build defines QX_PROJECT_VERSION"
#endif

namespace qx {

const char* ProjectVersion() { return QX_PROJECT_VERSION; }

std::string VersionLine(const char* program) { return std::string(program) + " (Quorvex) " + ProjectVersion() + "\n"; }

}  // namespace qx
