// CAccountRegistry: the process-wide registry of the gateways that logged in, one entry per
// account name and MAC address, with their sync positions; persisted per account name in
// config/syncpos/NAME.dat.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/AccountFile.h"
#include "platform/Mutex.h"

namespace qx {

// Results of the registry operations.
constexpr int kRegistryNoMemory = -5;
constexpr int kRegistryStillOnline = -207;
constexpr int kLogPositionBadIndex = 322;
constexpr int kLogPositionBadTable = 374;
constexpr int kAttachPositionBadIndex = 403;
constexpr int kAttachPositionBadTable = 447;
constexpr int kSavePositionsReplaced = 480;

/// Every public operation is safe to call from any thread: one lock guards the entries.
class CAccountRegistry {
 public:
  CAccountRegistry() = default;
  CAccountRegistry(const CAccountRegistry&) = delete;
  CAccountRegistry& operator=(const CAccountRegistry&) = delete;

  /// Builds the registry from every config/syncpos/*.dat and reads the attachment root
  /// ("FilePath" of section "DB_CONFIG" in config/dbconf.ini). Replaces what was there.
  /// The online flags of the loaded entries are cleared: no session survives a start.
  /// False when memory runs out or "FilePath" is missing or empty.
  bool LoadRegistry() EXCLUDES(mutex_);

  /// Registers a login. `login` is the account file's record with the gateway data
  /// (MAC, options, ...) filled in; on success it receives the entry's login reply block
  /// and `*index` the entry index. 0; kRegistryStillOnline (-207) when that gateway's
  /// session is still online; kRegistryNoMemory (-5).
  int RegisterLogin(AccountRecord& login, int* index) EXCLUDES(mutex_);

  int EntryCount() const EXCLUDES(mutex_);
  /// How many entries are online now.
  int OnlineCount() const EXCLUDES(mutex_);
  /// Copies entry `index` into `*out`: 0, or -1 when the index is out of range.
  int GetEntry(int index, AccountRecord* out) const EXCLUDES(mutex_);

  /// Records the position reached in one log type (slot chosen by the table's type
  /// letter) and marks the entry online. Returns the entry's change state (0, 2, 3);
  /// 322 for a bad index; 374 for a table name of no known type (nothing changes).
  int UpdateLogPosition(int index, const std::string& tableName, int32_t recordNumber, int32_t fileOffset)
      EXCLUDES(mutex_);

  /// Records the position reached in the attachment files of one type: table name, record
  /// number and offset go to the slot, nothing else changes. 0; 403 for a bad index; 447
  /// for a table name of no known type ("Q" is not an attachment type).
  int UpdateAttachPosition(int index, const std::string& tableName, int32_t recordNumber, int32_t fileOffset)
      EXCLUDES(mutex_);

  /// Sets the change state (2 or 3) of every entry of the account and logs catalogue
  /// messages 134 and 143 with the account name as tag. Returns 0.
  int MarkChanged(const std::string& accountName, int changeCode) EXCLUDES(mutex_);

  /// Sets or clears the online flag; an index out of range is ignored.
  void SetOnline(int index) EXCLUDES(mutex_);
  void SetOffline(int index) EXCLUDES(mutex_);

  /// Writes the entries of the account to config/syncpos/NAME.dat (password fields zeroed).
  /// When one of them has change state 2 the file is deleted instead and 480 returned.
  /// Otherwise the result of saveAllRecords; 10 for an account name that cannot name a
  /// file inside config/syncpos. Saves of one account never overlap.
  /// The first save of an account after LoadRegistry rewrites the whole file; later saves
  /// write only the entries that changed since (foundation/PositionJournal.h), and a save
  /// that finds nothing changed - another session's save took its entry along - writes
  /// nothing. When it returns 0 the entries as they were at the call are on disk.
  int SavePositions(const std::string& accountName) EXCLUDES(mutex_);

  /// The attachment root read by LoadRegistry, with a trailing '/'; "" before.
  std::string FilePathFolder() const EXCLUDES(mutex_);

  /// The slot of a table by its type letter: A 0, U 1, M 2, C 3, P 4, O 5, F 6, S 7,
  /// I 8, W 9, T 10, "oprlog" 11, Q 12 (only when `allowQueue`); -1 for any other name.
  static int SlotForTable(const std::string& tableName, bool allowQueue);

  /// True when `accountName` can name a sync position file: not empty, no '/' and no "..".
  static bool IsSafeAccountName(const std::string& accountName);
  /// config/syncpos/NAME.dat below the program directory (the name is not checked).
  static std::string PositionFilePath(const std::string& accountName);

 private:
  // What one account's sync position file holds, as far as this process wrote it.
  struct AccountSave {
    CMutex lock;  // held across collecting and writing the file
    // The file holds, since a whole rewrite in registry generation `generation`, the entries
    // `layout` (registry indexes, in file order) as they were when last written.
    bool known GUARDED_BY(lock) = false;
    uint64_t generation GUARDED_BY(lock) = 0;
    std::vector<int> layout GUARDED_BY(lock);
  };

  int FindLocked(const AccountRecord& login) const REQUIRES(mutex_);
  bool AppendLocked(const AccountRecord& r) REQUIRES(mutex_);
  void MarkDirtyLocked(size_t index) REQUIRES(mutex_);
  AccountSave& SaveStateFor(const std::string& accountName) EXCLUDES(saveLocksMutex_);
  int RewritePositionFile(AccountSave& save, const AccountRecord& key) REQUIRES(save.lock) EXCLUDES(mutex_);

  mutable CMutex mutex_;
  std::vector<AccountRecord> entries_ GUARDED_BY(mutex_);
  // Per entry: changed since its account's file last got it.
  std::vector<unsigned char> dirty_ GUARDED_BY(mutex_);
  // The first entry of each gateway (name and MAC bytes, GatewayKey), so that a login finds
  // its entry without reading every entry: a site of thousands of gateways logging in at once
  // would otherwise read the whole registry once per login.
  std::unordered_map<std::string, size_t> byGateway_ GUARDED_BY(mutex_);
  // Counts LoadRegistry calls: the entries of an older generation are gone.
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
  std::string filePath_ GUARDED_BY(mutex_);

  // One save state per account name, so that two sessions of one account never write the
  // same file at once and the last save always carries the newest entries.
  CMutex saveLocksMutex_;
  std::map<std::string, std::unique_ptr<AccountSave>> saveLocks_ GUARDED_BY(saveLocksMutex_);
};

/// The process's one registry.
extern CAccountRegistry g_AccountRegistry;

}  // namespace qx
