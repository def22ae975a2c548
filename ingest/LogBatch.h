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

/// A day-table batch returns with the COMMIT of its last chunk still in flight (the next batch
/// is built while the server writes it), its position moving only once the COMMIT succeeded.
/// SettleLogBatch waits for that COMMIT: kCommitted (its position has moved; the connection is
/// still out of autocommit unless `restoreAutocommit`), kNone (none was in flight: the
/// connection is in autocommit), or kEnded (it failed, or the account changed: the session was
/// ended with the failing place and the batch's rows are not stored, so the gateway sends them
/// again). The dispatcher calls it before any other message uses the connection, when the
/// session falls silent and before the session ends; a statement that meets the COMMIT first
/// settles it on its own (foundation/DbConnection.h) and leaves the session's end to this.
enum class BatchSettle { kNone, kCommitted, kEnded };
BatchSettle SettleLogBatch(CSessionContext& session, bool restoreAutocommit = true);

/// After a batch was consumed: holds the gateway back while its device has 100 or more
/// aggregation tables in the account database, waking its converter between checks (at most
/// 100 checks). While the batch's COMMIT is in flight the check waits for the next batch, which
/// makes it once that COMMIT is settled.
void ApplyBackPressure(CSessionContext& session);

}  // namespace qx
