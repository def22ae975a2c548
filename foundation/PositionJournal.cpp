// The journal of in-place sync position writes. Layout (little-endian):
//   magic (4) | record count of the file after the write (4) | number of records n (4) | zero (4)
//   n x (record index (4) | record (1,630))
//   CRC-32 of everything before it (4)
// A journal whose first four bytes are zero holds nothing to replay.
#include "foundation/PositionJournal.h"

#include <cerrno>
#include <cstring>

#include "foundation/Coding.h"
#include "foundation/Crc32.h"
#include "platform/FileSystem.h"
#include "platform/RawFile.h"

namespace qx {
namespace {

constexpr uint32_t kJournalMagic = 0x4A505851;  // "QXPJ"
constexpr size_t kJournalHeaderBytes = 16;
constexpr size_t kJournalEntryBytes = 4 + kAccountRecordBytes;
constexpr size_t kJournalCrcBytes = 4;
// A position file of more records than this is not one this service wrote.
constexpr int32_t kMaxJournalCount = 1 << 20;

const CCrc32& Crc() {
  static const CCrc32 crc;
  return crc;
}

// The file's path with its four-character extension replaced, as the rewrite scheme names
// its temporary file and backups.
std::string Sibling(const std::string& path, const char* extension) {
  if (path.size() >= 4 && path[path.size() - 4] == '.') return path.substr(0, path.size() - 4) + extension;
  return path + extension;
}

uint64_t RecordOffset(int32_t index) {
  return kAccountHeaderBytes + static_cast<uint64_t>(index) * kAccountRecordBytes;
}

// The records first, the grown count last: a reader sees the new records only once they are
// whole.
bool ApplyWrites(int fd, int32_t count, const std::vector<PositionWrite>& writes) {
  for (const PositionWrite& w : writes)
    if (!WriteAt(fd, w.record.bytes, kAccountRecordBytes, RecordOffset(w.index))) return false;
  unsigned char stored[4];
  if (!ReadAt(fd, stored, sizeof stored, kAccountHeaderCountOffset)) return false;
  if (DecodeSigned32(stored) < count) {
    unsigned char grown[4];
    EncodeFixed32(grown, static_cast<uint32_t>(count));
    if (!WriteAt(fd, grown, sizeof grown, kAccountHeaderCountOffset)) return false;
  }
  return true;
}

}  // namespace

std::string PositionJournalPath(const std::string& positionFilePath) { return Sibling(positionFilePath, ".jnl"); }

int WritePositionsInPlace(const std::string& path, int32_t count, const std::vector<PositionWrite>& writes) {
  if (writes.empty()) return 0;
  std::string journal(kJournalHeaderBytes + writes.size() * kJournalEntryBytes + kJournalCrcBytes, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(&journal[0]);
  EncodeFixed32(p, kJournalMagic);
  EncodeFixed32(p + 4, static_cast<uint32_t>(count));
  EncodeFixed32(p + 8, static_cast<uint32_t>(writes.size()));
  unsigned char* at = p + kJournalHeaderBytes;
  for (const PositionWrite& w : writes) {
    if (w.index < 0 || w.index >= count) return 12;
    EncodeFixed32(at, static_cast<uint32_t>(w.index));
    std::memcpy(at + 4, w.record.bytes, kAccountRecordBytes);
    at += kJournalEntryBytes;
  }
  EncodeFixed32(at, Crc().Compute(p, static_cast<size_t>(at - p)));

  ScopedDescriptor file(OpenFileForUpdate(path));
  if (!file.ok()) return 10;
  {
    ScopedDescriptor j(OpenOrCreateFile(PositionJournalPath(path), 0600));
    if (!j.ok()) return 10;
    if (!WriteAt(j.get(), p, journal.size(), 0) || !SyncFileData(j.get())) return 12;
  }
  if (!ApplyWrites(file.get(), count, writes) || !SyncFileData(file.get())) return 12;

  // The temporary file mirrors the file since the last rewrite; it is the load's first
  // fall-back. Without one there is nothing to keep current.
  ScopedDescriptor temp(OpenFileForUpdate(Sibling(path, ".tem")));
  if (temp.ok()) (void)ApplyWrites(temp.get(), count, writes);
  return 0;
}

bool ClearPositionJournal(const std::string& path) {
  const std::string journal = PositionJournalPath(path);
  ScopedDescriptor j(OpenFileForUpdate(journal));
  if (!j.ok()) return errno == ENOENT;
  const unsigned char zero[4] = {};
  return WriteAt(j.get(), zero, sizeof zero, 0) && SyncFileData(j.get());
}

JournalState ReadPositionJournal(const std::string& path, int32_t* count, std::vector<PositionWrite>* writes) {
  writes->clear();
  *count = 0;
  std::string data;
  if (!ReadWholeFile(PositionJournalPath(path), &data)) return JournalState::kNone;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < 4 || DecodeFixed32(p) == 0) return JournalState::kNone;
  if (data.size() < kJournalHeaderBytes + kJournalCrcBytes || DecodeFixed32(p) != kJournalMagic)
    return JournalState::kDamaged;
  const int32_t fileCount = DecodeSigned32(p + 4);
  const uint32_t n = DecodeFixed32(p + 8);
  if (fileCount <= 0 || fileCount > kMaxJournalCount || n == 0 || n > static_cast<uint32_t>(fileCount))
    return JournalState::kDamaged;
  const size_t body = kJournalHeaderBytes + n * kJournalEntryBytes;
  if (data.size() < body + kJournalCrcBytes) return JournalState::kDamaged;
  if (Crc().Compute(p, body) != DecodeFixed32(p + body)) return JournalState::kDamaged;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* e = p + kJournalHeaderBytes + i * kJournalEntryBytes;
    PositionWrite w;
    w.index = DecodeSigned32(e);
    if (w.index < 0 || w.index >= fileCount) {
      writes->clear();
      return JournalState::kDamaged;
    }
    std::memcpy(w.record.bytes, e + 4, kAccountRecordBytes);
    writes->push_back(w);
  }
  *count = fileCount;
  return JournalState::kValid;
}

}  // namespace qx
