// The maintenance passes that the supervision loop and the controller thread trigger.
// The storage maintenance joins here: each function is the one place where its pass runs.
// Until that work lands they do nothing and say so in their comments.
#pragma once

namespace qx {

struct ControllerMaintenance;

/// The retention pass with what it needs of the controller thread (user, password, the
/// memory between passes, the allocation unit); controller thread, on message 1110.
void RunRetentionPass(ControllerMaintenance& controller);

/// The table-size register; supervision loop at its housekeeping pass (and the controller
/// thread on message 1111).
void RunTableSizeStatistics();

// The data-file pass (DataFilesMustGrow, GrowDataFiles, StartMySql) is called by the
// supervision loop straight from maintenance/MySqlDataFiles.h.

}  // namespace qx
