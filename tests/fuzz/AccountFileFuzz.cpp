// Account files of any content: read with the conversion of the older formats and the
// rewrite, inspect again, and build the account registry from a position file with a save
// of every account it names.
#include <string>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/AccountRegistry.h"
#include "platform/FileSystem.h"
#include "tests/fuzz/FuzzTargets.h"

namespace qxfuzz {
namespace {

// Empties config/syncpos/, so that every input starts from the same files.
void ClearPositions(const std::string& folder) {
  std::vector<qx::DirEntry> listing;
  qx::ListDirectory(folder, &listing);
  for (const qx::DirEntry& e : listing)
    if (!e.isDirectory) qx::RemoveFile(folder + e.name);
}

void Touch(const qx::AccountRecord& r) {
  (void)r.name(), (void)r.password(), (void)r.database(), (void)r.macText();
  (void)r.options(), (void)r.changeState(), (void)r.online(), (void)r.configVersion();
  for (int i = 0; i < qx::kAcctSlotCount; ++i) {
    const qx::PositionSlot s = r.slot(i);
    (void)s.tableName(), (void)s.pending(), (void)s.version(), (void)s.recordNumber(), (void)s.fileOffset();
  }
}

}  // namespace

void FuzzAccountFile(const uint8_t* data, size_t size) {
  const std::string folder = ScratchDir() + "config/syncpos/";
  ClearPositions(folder);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = folder + "fuzz.dat";
  FuzzCheck(qx::WriteWholeFile(path, bytes), "input written");

  qx::QxAccountFile file;
  file.setPath(path);
  const int rc = file.readRecords();
  FuzzCheck(rc == 0 || rc == 10 || rc == 11 || rc == 13, "a read result of the contract");
  // Records come from the file: no more of them than its bytes can hold (the smallest
  // record is the 320-byte one of the first format).
  FuzzCheck(file.recordCount() <= size / qx::kFormat1RecordBytes, "no record beyond the file");
  for (const qx::AccountRecord& r : file.records()) Touch(r);

  if (rc == 0) {
    // Read in full: the file now holds the current format, and reads back the same records.
    qx::QxAccountFile again;
    again.setPath(path);
    FuzzCheck(again.inspectRecords() == 0, "a rewritten file reads");
    FuzzCheck(again.formatVersion() == qx::kAccountFileVersion, "rewritten in the current version");
    FuzzCheck(again.recordCount() == file.recordCount(), "the same records after the rewrite");
    for (size_t i = 0; i < again.recordCount(); ++i)
      FuzzCheck(std::memcmp(again.records()[i].bytes, file.records()[i].bytes, qx::kAccountRecordBytes) == 0,
                "record bytes survive the rewrite");
  }

  // The registry from the original bytes (with the fall-backs of a damaged file), and a save
  // of every account it holds: names come from the file and must never leave the folder.
  ClearPositions(folder);
  FuzzCheck(qx::WriteWholeFile(path, bytes), "input written again");
  qx::WriteWholeFile(ScratchDir() + "config/dbconf.ini", "[DB_CONFIG]\nFilePath = " + ScratchDir() + "files\n");
  qx::CAccountRegistry registry;
  if (!registry.LoadRegistry()) return;
  const int count = registry.EntryCount();
  for (int i = 0; i < count && i < 16; ++i) {
    qx::AccountRecord r;
    FuzzCheck(registry.GetEntry(i, &r) == 0, "an entry in range is returned");
    FuzzCheck(!r.online(), "no entry is online after a load");
    Touch(r);
    (void)registry.UpdateLogPosition(i, "U20240131", 5, 7);
    (void)registry.SavePositions(r.name());
  }
  ClearPositions(folder);
}

}  // namespace qxfuzz
