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

/// The data-file pass: true when the InnoDB data files must grow. Not built yet: false.
bool DataFilesMustGrow();

/// Grows the data-file list in my.ini; called only while the MySQL server is confirmed
/// stopped. True when my.ini was rewritten. Not built yet: false, nothing written.
bool GrowDataFiles();

}  // namespace qx
