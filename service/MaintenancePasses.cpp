// Call sites of the storage maintenance passes.
#include "service/MaintenancePasses.h"

#include "maintenance/RetentionPass.h"
#include "maintenance/SizeRegisters.h"

namespace qx {

void RunRetentionPass(ControllerMaintenance& controller) { RetentionPass(controller); }

void RunTableSizeStatistics() { CollectTableSizes(); }

}  // namespace qx
