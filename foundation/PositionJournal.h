// Writing single entries of a sync position file in place, safe against a process killed or a
// machine stopped in the middle of a write.
//
// A sync position file is a 16-byte header and fixed 1,630-byte records, so the record of one
// gateway always lies at 16 + k * 1,630. Rewriting the whole file (temporary file, backup,
// copy) for every session that starts or ends costs the size of the account times the number
// of its gateways; writing the one record costs one record.
//
// A record write can tear (a kill between the kernel's page copies, a power loss between
// sector writes) and the file format has no checksum to detect that. The records to write go
// first to a journal next to the file (NAME.jnl: header, the records with their indexes, a
// CRC-32), which is synced; only then are the records written into the file, which is synced
// before the next journal may replace this one. So:
//   - a torn journal fails its CRC and is discarded: the file was not touched yet and still
//     holds the whole previous state;
//   - a torn file record is restored from the journal, which is whole, when the registry is
//     loaded again (the replay is idempotent: the journal always holds the last write).
// A file that grows gets its new records first and its header count last; until the count is
// written the reader does not see the new records. A whole rewrite of the file first
// invalidates the journal (synced), so that an older journal is never replayed over newer
// records. The temporary file ".tem" of the rewrite scheme gets the same records (not synced:
// the load falls back to it only when the file itself is unreadable).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/AccountFile.h"

namespace qx {

struct PositionWrite {
  int32_t index = 0;  // record index in the file
  AccountRecord record;
};

/// NAME.jnl beside the sync position file NAME.dat.
std::string PositionJournalPath(const std::string& positionFilePath);

/// Writes `writes` (each index below `count`) into the existing file at `path`, whose records
/// are the first ones of the `count` it holds afterwards. 0; 10 when the file or the journal
/// cannot be opened; 12 when a write or a sync fails (the file may then hold a torn record,
/// which the journal restores at the next load).
int WritePositionsInPlace(const std::string& path, int32_t count, const std::vector<PositionWrite>& writes);

/// Marks the journal of `path` as holding nothing to replay, durably. True when there is no
/// journal afterwards or it is marked; false when that failed.
bool ClearPositionJournal(const std::string& path);

enum class JournalState { kNone, kValid, kDamaged };

/// Reads the journal of `path`: kNone when there is none or it holds nothing to replay;
/// kDamaged when it is torn or not a journal; kValid with the file's record count after the
/// write and the records written.
JournalState ReadPositionJournal(const std::string& path, int32_t* count, std::vector<PositionWrite>* writes);

}  // namespace qx
