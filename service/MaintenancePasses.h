// The maintenance passes that the supervision loop and the controller thread trigger.
// The storage maintenance joins here: each function is the one place where its pass runs.
// Until that work lands they do nothing and say so in their comments.
#pragma once

namespace qx {

/// The retention pass; controller thread, on message 1110. Not built yet: does nothing.
void RunRetentionPass();

/// The table-size register; supervision loop at its housekeeping pass (and message 1111).
/// Not built yet: does nothing.
void RunTableSizeStatistics();

// The data-file pass (DataFilesMustGrow, GrowDataFiles, StartMySql) is called by the
// supervision loop straight from maintenance/MySqlDataFiles.h.

}  // namespace qx
