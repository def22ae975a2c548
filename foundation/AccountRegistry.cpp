// The account registry. Invariant: every read or write of an entry happens under mutex_;
// entries are never removed, so an index once handed out stays valid.
#include "foundation/AccountRegistry.h"

#include <algorithm>
#include <new>

#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/PositionJournal.h"
#include "foundation/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"

namespace qx {

CAccountRegistry g_AccountRegistry;

namespace {

constexpr size_t kGrowEntries = 10;  // at least; the registry grows by half its size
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

// What SameGateway compares: the 20 name bytes and the 6 MAC bytes.
std::string GatewayKey(const AccountRecord& r) {
  std::string key(reinterpret_cast<const char*>(r.bytes + kAcctNameOffset), kAcctNameBytes);
  key.append(reinterpret_cast<const char*>(r.mac()), kAcctMacBytes);
  return key;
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

// Finishes an in-place write that the process did not live to complete: the journal's records
// go into the loaded records, and the file is rewritten whole with them. A damaged journal
// means its write never reached the file, which therefore holds the state before it.
void ReplayJournal(QxAccountFile& file) {
  int32_t count = 0;
  std::vector<PositionWrite> writes;
  const JournalState state = ReadPositionJournal(file.path(), &count, &writes);
  if (state == JournalState::kNone) return;
  if (state == JournalState::kDamaged) {
    g_LogFile.Write(kLevelWarning, "QX", "%s: an interrupted position write is discarded, its journal is torn",
                    file.path().c_str());
    ClearPositionJournal(file.path());
    return;
  }
  std::vector<AccountRecord> records = file.records();
  size_t replayed = 0;
  for (const PositionWrite& w : writes) {
    const size_t at = static_cast<size_t>(w.index);
    if (at < records.size()) {
      records[at] = w.record;
    } else if (at == records.size()) {
      records.push_back(w.record);
    } else {
      // The file fell back to an older copy that lacks the records before this one.
      g_LogFile.Write(kLevelWarning, "QX", "%s: journal record %d lies past the %zu records of the file",
                      file.path().c_str(), w.index, records.size());
      continue;
    }
    ++replayed;
  }
  file.clearRecords();
  for (const AccountRecord& r : records) file.appendRecord(r);
  const int rc = file.saveAllRecords();
  if (rc != 0) {
    // The journal stays: the next start replays it again.
    g_LogFile.Write(kLevelError, "QX", "%s: replaying the position journal failed (error %d)", file.path().c_str(),
                    rc);
    return;
  }
  ClearPositionJournal(file.path());
  g_LogFile.Write(kLevelInfo, "QX", "%s: %zu positions of an interrupted write replayed from its journal",
                  file.path().c_str(), replayed);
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
    ReplayJournal(file);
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

  std::unordered_map<std::string, size_t> byGateway;
  try {
    byGateway.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) byGateway.emplace(GatewayKey(entries[i]), i);  // the first wins
  } catch (const std::bad_alloc&) {
    LogMessage(kLevelError, kMsgAllocFailed);
    return false;
  }

  CMutexLock lock(mutex_);
  dirty_.assign(entries.size(), 0);
  entries_ = std::move(entries);
  byGateway_ = std::move(byGateway);
  ++generation_;
  filePath_ = WithTrailingSlash(filePath);
  return true;
}

std::string CAccountRegistry::FilePathFolder() const {
  CMutexLock lock(mutex_);
  return filePath_;
}

int CAccountRegistry::FindLocked(const AccountRecord& login) const {
  auto it = byGateway_.find(GatewayKey(login));
  if (it == byGateway_.end() || it->second >= entries_.size()) return -1;
  return SameGateway(entries_[it->second], login) ? static_cast<int>(it->second) : -1;
}

bool CAccountRegistry::AppendLocked(const AccountRecord& r) {
  std::string key;
  try {
    key = GatewayKey(r);
    // By half the size at a time: thousands of new gateways logging in at once would
    // otherwise copy the whole registry every few logins.
    if (entries_.size() == entries_.capacity())
      entries_.reserve(entries_.capacity() + std::max(kGrowEntries, entries_.capacity() / 2));
    dirty_.reserve(entries_.capacity());
    byGateway_.emplace(key, entries_.size());  // kept when an entry of the gateway exists
    entries_.push_back(r);
    dirty_.push_back(1);
  } catch (const std::bad_alloc&) {
    if (dirty_.size() > entries_.size()) dirty_.pop_back();
    if (entries_.size() > dirty_.size()) entries_.pop_back();
    auto it = byGateway_.find(key);
    if (!key.empty() && it != byGateway_.end() && it->second >= entries_.size()) byGateway_.erase(it);
    return false;
  }
  return true;
}

void CAccountRegistry::MarkDirtyLocked(size_t index) { dirty_[index] = 1; }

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
  MarkDirtyLocked(static_cast<size_t>(found));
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
  MarkDirtyLocked(static_cast<size_t>(index));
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
  MarkDirtyLocked(static_cast<size_t>(index));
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
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].sameName(key)) continue;
      entries_[i].setChangeState(changeCode);
      MarkDirtyLocked(i);
    }
  }
  g_LogFile.Write(kLevelInfo, tag.c_str(), "%s", LoadMessage(kMsgAccountChanged).c_str());
  g_LogFile.Write(kLevelInfo, tag.c_str(), "%s", LoadMessage(kMsgChangeDeferred).c_str());
  return 0;
}

void CAccountRegistry::SetOnline(int index) {
  CMutexLock lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
  entries_[static_cast<size_t>(index)].setOnline(true);
  MarkDirtyLocked(static_cast<size_t>(index));
}

void CAccountRegistry::SetOffline(int index) {
  CMutexLock lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
  entries_[static_cast<size_t>(index)].setOnline(false);
  MarkDirtyLocked(static_cast<size_t>(index));
}

CAccountRegistry::AccountSave& CAccountRegistry::SaveStateFor(const std::string& accountName) {
  CMutexLock lock(saveLocksMutex_);
  std::unique_ptr<AccountSave>& m = saveLocks_[accountName];
  if (!m) m = std::make_unique<AccountSave>();
  return *m;
}

int CAccountRegistry::RewritePositionFile(AccountSave& save, const AccountRecord& key) {
  QxAccountFile file;
  file.setPath(PositionFilePath(key.name()));
  std::vector<int> layout;
  uint64_t generation = 0;
  {
    CMutexLock lock(mutex_);
    generation = generation_;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].sameName(key)) continue;
      AccountRecord copy = entries_[i];
      copy.clearPassword();
      file.appendRecord(copy);
      layout.push_back(static_cast<int>(i));
      dirty_[i] = 0;
    }
  }
  save.known = false;
  MakeDirectories(ProgramPath("config\\syncpos"));
  // An older journal replayed over the new file would put older positions back.
  if (!ClearPositionJournal(file.path())) {
    g_LogFile.Write(kLevelError, "QX", "%s: the position journal cannot be cleared", file.path().c_str());
    return 12;
  }
  const int rc = file.saveAllRecords();
  if (rc == 0) {
    save.known = true;
    save.generation = generation;
    save.layout = std::move(layout);
  }
  return rc;
}

int CAccountRegistry::SavePositions(const std::string& accountName) {
  const AccountRecord key = RecordWithName(accountName);
  const std::string name = key.name();
  if (!IsSafeAccountName(name)) {
    g_LogFile.Write(kLevelError, "QX", "account name unfit for a sync position file: %s", name.c_str());
    return 10;
  }
  AccountSave& save = SaveStateFor(name);
  CMutexLock saveLock(save.lock);
  const std::string path = PositionFilePath(name);
  bool replaced = false;
  bool inPlace = false;
  int32_t count = 0;
  std::vector<PositionWrite> writes;
  std::vector<int> members;
  {
    CMutexLock lock(mutex_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].sameName(key)) continue;
      if (entries_[i].changeState() == kChangeReplace) replaced = true;
      members.push_back(static_cast<int>(i));
    }
    // Entries are only ever appended, so the file's entries stay the first ones of the
    // account, in the same order, until the registry is loaded again.
    inPlace = !replaced && save.known && save.generation == generation_ && members.size() >= save.layout.size() &&
              std::equal(save.layout.begin(), save.layout.end(), members.begin());
    if (inPlace) {
      count = static_cast<int32_t>(members.size());
      for (size_t k = 0; k < members.size(); ++k) {
        const size_t i = static_cast<size_t>(members[k]);
        if (k < save.layout.size() && dirty_[i] == 0) continue;
        PositionWrite w;
        w.index = static_cast<int32_t>(k);
        w.record = entries_[i];
        w.record.clearPassword();
        writes.push_back(w);
        dirty_[i] = 0;
      }
    }
  }
  if (replaced) {
    save.known = false;
    ClearPositionJournal(path);
    RemoveFile(path);
    return kSavePositionsReplaced;
  }
  if (inPlace) {
    if (writes.empty()) return 0;
    const int rc = WritePositionsInPlace(path, count, writes);
    if (rc == 0) {
      save.layout = std::move(members);
      return 0;
    }
    // The file went missing or a write failed: the whole file is written again instead.
    g_LogFile.Write(kLevelWarning, "QX", "%s: writing %zu positions in place failed (error %d), rewriting it",
                    path.c_str(), writes.size(), rc);
  }
  return RewritePositionFile(save, key);
}

}  // namespace qx
