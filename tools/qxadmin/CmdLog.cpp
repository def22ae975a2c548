#include "tools/qxadmin/Commands.h"
namespace qxadmin {
int CmdLog(const Args&) { return UsageError("not available yet"); }
}  // namespace qxadmin
