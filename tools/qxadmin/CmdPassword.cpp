#include "tools/qxadmin/Commands.h"
namespace qxadmin {
int CmdPassword(const Args&) { return UsageError("not available yet"); }
}  // namespace qxadmin
