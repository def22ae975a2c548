// The account registry. Invariant: every read or write of an entry happens under mutex_;
// entries are never removed, so an index once handed out stays valid.
#include "foundation/AccountRegistry.h"

#include <algorithm>
#include <new>

#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"

namespace qx {

CAccountRegistry g_AccountRegistry;

namespace {

constexpr size_t kGrowEntries = 10;
constexpr size_t kSpareEntries = 2;
constexpr int kOprLogSlot = 11;
constexpr int kQueueSlot = 12;
const char* const kOprLogTable = "oprlog";

// A record's text fields as bounded text, never past their width.
std::string AccountName(const AccountRecord& r) { return r.name(); }

bool SameDatabase(const AccountRecord& a, const AccountRecord& b) {
  return std::memcmp(a.bytes + kAcctDatabaseOffset, b.bytes + kAcctDatabaseOffset, kAcctDatabaseBytes) == 0;
}

bool SameGateway(const AccountRecord& a, const AccountRecord& b) {
  return a.sameName(b) && std::memcmp(a.mac(), b.mac(), kAcctMacBytes) == 0;
}

// Merges a changed account record into a stored entry. Another database means another
// account: the entry is replaced. Otherwise the gateway data and the reply head come from
// the new record, and each used slot keeps its position unless its version changed.
void MergeInto(AccountRecord& entry, const AccountRecord& fresh) {
  if (!SameDatabase(entry, fresh)) {
    entry = fresh;
    return;
  }
  for (size_t at : {size_t{124}, size_t{126}, size_t{127}}) entry.bytes[at] = fresh.bytes[at];
  std::memcpy(entry.bytes + kAcctGatewayBlockOffset, fresh.bytes + kAcctGatewayBlockOffset,
              kAcctGatewayBlockBytes);
  std::memcpy(entry.bytes + kAcctReplyOffset, fresh.bytes + kAcctReplyOffset,
              kAcctMergeValueOffset - kAcctReplyOffset);
  std::memcpy(entry.bytes + kAcctMergeValueOffset, fresh.bytes + kAcctMergeValueOffset, 2);
  for (int i = 0; i < kAcctUsedSlotCount; ++i) {
    PositionSlot stored = entry.slot(i);
    PositionSlot next = fresh.slot(i);
    if (stored.version() == next.version()) {
      stored.setPending(next.pending());
      entry.setSlot(i, stored);
    } else {
      entry.setSlot(i, next);
    }
  }
  entry.setConfigVersion(fresh.configVersion());
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int CAccountRegistry::SlotForTable(const std::string& tableName, bool allowQueue) {
  if (tableName.empty()) return -1;
  static const char kLetters[] = "AUMCPOFSIWT";  // slots 0 to 10
  char letter = tableName[0];
  if (letter == 'o') return FixedText(tableName.data(), kSlotNameBytes) == kOprLogTable ? kOprLogSlot : -1;
  if (letter == 'Q') return allowQueue ? kQueueSlot : -1;
  for (int i = 0; kLetters[i] != 0; ++i)
    if (kLetters[i] == letter) return i;
  return -1;
}

bool CAccountRegistry::IsSafeAccountName(const std::string& accountName) {
  return !accountName.empty() && accountName.find('/') == std::string::npos &&
         accountName.find("..") == std::string::npos && accountName.find('\0') == std::string::npos;
}

std::string CAccountRegistry::PositionFilePath(const std::string& accountName) {
  // The name is appended after the separators are converted: GBK text may hold the byte
  // of '\' inside a character, and that byte belongs to the name.
  return ProgramPath("config\\syncpos\\") + accountName + ".dat";
}

bool CAccountRegistry::LoadRegistry() {
  const std::string folder = ProgramPath("config\\syncpos\\");
  std::vector<DirEntry> listing;
  ListDirectory(folder, &listing);  // a missing folder means no positions yet
  std::sort(listing.begin(), listing.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

  std::vector<std::vector<AccountRecord>> files;
  size_t total = 0;
  for (const DirEntry& e : listing) {
    if (e.isDirectory || !EndsWith(e.name, ".dat")) continue;
    QxAccountFile file;
    file.setPath(folder + e.name);
    const int rc = file.loadAllRecords();  // logs why when it fails
    if (rc != 0 && file.recordCount() == 0) continue;
    if (rc != 0) {
      // A file damaged past every fall-back still holds whole records before the damage,
      // and with them the positions their gateways resume from: they are kept.
      g_LogFile.Write(kLevelWarning, "QX", "%s is damaged (error %d); its first %zu records are used",
                      file.path().c_str(), rc, file.recordCount());
    }
    total += file.recordCount();
    files.push_back(file.records());
  }

  std::vector<AccountRecord> entries;
  try {
    entries.reserve(total + kSpareEntries);
  } catch (const std::bad_alloc&) {
    LogMessage(kLevelError, kMsgAllocFailed);
    return false;
  }

  const CSettingsReader settings(SettingsFile::kDatabase);
  const std::string filePath = settings.Get<SettingId::kFilePath>();
  if (filePath.empty()) {
    g_LogFile.Write(kLevelError, "QX", "no %s in section %s of %s", SettingOf(SettingId::kFilePath).key,
                    SettingsFileOf(SettingsFile::kDatabase).section, settings.Path().c_str());
    return false;
  }

  for (const std::vector<AccountRecord>& records : files) {
    for (AccountRecord r : records) {
      // The files are written while sessions run, so they carry online flags; no session
      // outlives the process, and a stale flag would refuse that gateway for good.
      r.setOnline(false);
      if (entries.size() == entries.capacity()) {
        try {
          entries.reserve(entries.capacity() + kGrowEntries);
        } catch (const std::bad_alloc&) {
          LogMessage(kLevelError, kMsgAllocFailed);
          return false;
        }
      }
      entries.push_back(r);
    }
  }

  CMutexLock lock(mutex_);
  entries_ = std::move(entries);
  filePath_ = WithTrailingSlash(filePath);
  return true;
}

std::string CAccountRegistry::FilePathFolder() const {
  CMutexLock lock(mutex_);
  return filePath_;
}

int CAccountRegistry::FindLocked(const AccountRecord& login) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (SameGateway(entries_[i], login)) return static_cast<int>(i);
  return -1;
}

bool CAccountRegistry::AppendLocked(const AccountRecord& r) {
  try {
    if (entries_.size() == entries_.capacity()) entries_.reserve(entries_.capacity() + kGrowEntries);
    entries_.push_back(r);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

int CAccountRegistry::RegisterLogin(AccountRecord& login, int* index) {
  CMutexLock lock(mutex_);
  int found = FindLocked(login);
  if (found < 0) {
    AccountRecord fresh = login;
    fresh.setOnline(false);
    fresh.setChangeState(kChangeNone);
    if (!AppendLocked(fresh)) return kRegistryNoMemory;
    *index = static_cast<int>(entries_.size() - 1);
    return 0;
  }
  AccountRecord& entry = entries_[static_cast<size_t>(found)];
  entry.setOptions(login.options());
  if (entry.online()) {
    g_LogFile.Write(kLevelTrace, AccountName(entry).c_str(), "user is still online");
    return kRegistryStillOnline;
  }
  if (entry.changeState() == kChangeReplace) {
    entry = login;
  } else if (entry.configVersion() != login.configVersion()) {
    MergeInto(entry, login);
  }
  entry.setOnline(false);
  entry.setChangeState(kChangeNone);
  std::memcpy(login.bytes + kAcctReplyOffset, entry.bytes + kAcctReplyOffset, kAcctReplyBytes);
  *index = found;
  return 0;
}

int CAccountRegistry::EntryCount() const {
  CMutexLock lock(mutex_);
  return static_cast<int>(entries_.size());
}

int CAccountRegistry::OnlineCount() const {
  CMutexLock lock(mutex_);
  int n = 0;
  for (const AccountRecord& r : entries_) n += r.online() ? 1 : 0;
  return n;
}

int CAccountRegistry::GetEntry(int index, AccountRecord* out) const {
  CMutexLock lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return -1;
  *out = entries_[static_cast<size_t>(index)];
  return 0;
}

int CAccountRegistry::UpdateLogPosition(int index, const std::string& tableName, int32_t recordNumber,
                                        int32_t fileOffset) {
  CMutexLock lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return kLogPositionBadIndex;
  int slotIndex = SlotForTable(tableName, true);
  if (slotIndex < 0) return kLogPositionBadTable;
  AccountRecord& entry = entries_[static_cast<size_t>(index)];
  PositionSlot slot = entry.slot(slotIndex);
  const bool pending = slot.pending() != 0;
  slot.setTableName(tableName);
  slot.setRecordNumber(recordNumber);
  slot.setFileOffset(fileOffset);
  // A pending slot reports the record it is still working on: store the one before it.
  if (pending && fileOffset != -1)
    slot.setRecordNumber(static_cast<int32_t>(static_cast<uint32_t>(recordNumber) - 1u));
  entry.setSlot(slotIndex, slot);
  entry.setOnline(true);
  return entry.changeState();
}

int CAccountRegistry::UpdateAttachPosition(int index, const std::string& tableName, int32_t recordNumber,
                                           int32_t fileOffset) {
  CMutexLock lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return kAttachPositionBadIndex;
  int slotIndex = SlotForTable(tableName, false);
  if (slotIndex < 0) return kAttachPositionBadTable;
  AccountRecord& entry = entries_[static_cast<size_t>(index)];
  PositionSlot slot = entry.slot(slotIndex);
  slot.setTableName(tableName);
  slot.setRecordNumber(recordNumber);
  slot.setFileOffset(fileOffset);
  entry.setSlot(slotIndex, slot);
  return 0;
}

int CAccountRegistry::MarkChanged(const std::string& accountName, int changeCode) {
  const AccountRecord key = RecordWithName(accountName);
  const std::string tag = key.name();
  {
    CMutexLock lock(mutex_);
    for (AccountRecord& e : entries_)
      if (e.sameName(key)) e.setChangeState(changeCode);
  }
  g_LogFile.Write(kLevelInfo, tag.c_str(), "%s", LoadMessage(kMsgAccountChanged).c_str());
  g_LogFile.Write(kLevelInfo, tag.c_str(), "%s", LoadMessage(kMsgChangeDeferred).c_str());
  return 0;
}

void CAccountRegistry::SetOnline(int index) {
  CMutexLock lock(mutex_);
  if (index >= 0 && static_cast<size_t>(index) < entries_.size()) entries_[static_cast<size_t>(index)].setOnline(true);
}

void CAccountRegistry::SetOffline(int index) {
  CMutexLock lock(mutex_);
  if (index >= 0 && static_cast<size_t>(index) < entries_.size()) entries_[static_cast<size_t>(index)].setOnline(false);
}

CMutex& CAccountRegistry::SaveLockFor(const std::string& accountName) {
  CMutexLock lock(saveLocksMutex_);
  std::unique_ptr<CMutex>& m = saveLocks_[accountName];
  if (!m) m = std::make_unique<CMutex>();
  return *m;
}

int CAccountRegistry::SavePositions(const std::string& accountName) {
  const AccountRecord key = RecordWithName(accountName);
  const std::string name = key.name();
  if (!IsSafeAccountName(name)) {
    g_LogFile.Write(kLevelError, "QX", "account name unfit for a sync position file: %s", name.c_str());
    return 10;
  }
  CMutexLock saveLock(SaveLockFor(name));
  QxAccountFile file;
  file.setPath(PositionFilePath(name));
  bool replaced = false;
  {
    CMutexLock lock(mutex_);
    for (const AccountRecord& e : entries_) {
      if (!e.sameName(key)) continue;
      if (e.changeState() == kChangeReplace) replaced = true;
      AccountRecord copy = e;
      copy.clearPassword();
      file.appendRecord(copy);
    }
  }
  if (replaced) {
    RemoveFile(file.path());
    return kSavePositionsReplaced;
  }
  MakeDirectories(ProgramPath("config\\syncpos"));
  return file.saveAllRecords();
}

}  // namespace qx
