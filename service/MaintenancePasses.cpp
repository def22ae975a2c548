// Call sites of the storage maintenance passes.
#include "service/MaintenancePasses.h"

namespace qx {

void RunRetentionPass() {}

void RunTableSizeStatistics() {}

}  // namespace qx
