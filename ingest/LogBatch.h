// The log batch handler (command 0x4040): day-table batches and operation-log batches.
#pragma once

#include "foundation/Wire.h"
#include "ingest/HandlerSupport.h"
#include "ingest/SessionContext.h"

namespace qx {

// How the dispatcher frames a log batch (layout in foundation/Wire.h): the handler deciphers
// the payload itself, a plain batch chunk by chunk as it stores it.
inline constexpr FrameRule kLogBatchFraming{Framing::kHandlerDeciphers, kLogBatchHeaderBytes};

/// Handles the log batch of `frame`, framed by kLogBatchFraming; the payload is deciphered
/// exactly once (SessionSlot::currentDeciphered). kConsumed; kRefused (an attachment is being
/// received, a packed length or a record walk that does not fit the message, an LZO1B stream
/// that cannot be decompressed); or kSessionEnded (unknown type, table not usable, statement or
/// commit failed, rows refused by the server, account changed). Session worker thread.
HandlerResult OnLogBatch(CSessionContext& session, const SessionFrame& frame);

/// After a batch was consumed: holds the gateway back while its device has 100 or more
/// aggregation tables in the account database, waking its converter between checks (at most
/// 100 checks).
void ApplyBackPressure(CSessionContext& session);

}  // namespace qx
