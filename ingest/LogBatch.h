// The log batch handler (command 0x4040): day-table batches and operation-log batches.
#pragma once

#include "foundation/Wire.h"
#include "ingest/SessionContext.h"

namespace qx {

// The log batch message is laid out in foundation/Wire.h.

/// Handles the log batch at the slot's consumed offset. The dispatcher calls it only with the
/// whole message present and its length checked; the handler deciphers the payload itself,
/// exactly once (SessionSlot::currentDeciphered), a plain batch chunk by chunk as it stores it.
/// Returns 0 (consumed), 5 (incomplete) or a negative number (the session has been ended,
/// except after a decompression failure). Runs on the session's worker thread.
int OnLogBatch(CSessionContext& session);

/// After a batch returned 0: holds the gateway back while the account database has 100 or
/// more aggregation tables, waking the converter between checks (at most 100 checks).
void ApplyBackPressure(CSessionContext& session);

}  // namespace qx
