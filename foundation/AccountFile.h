// Account files: config/syncaccount.dat (the account list) and config/syncpos/NAME.dat
// (the sync positions of one account), both a 16-byte header and fixed 1,630-byte records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Coding.h"

namespace qx {

// File header (16 bytes, little-endian):
//   magic (4) | record count, signed (4) | format version (4) | zero (4) | records...
constexpr uint32_t kAccountFileMagic = 0x65610639;         // the current format
constexpr uint32_t kAccountFileMagicFormat1 = 0x26581946;  // 320-byte records, still read
constexpr uint32_t kAccountFileMagicFormat2 = 0x46195826;  // 984-byte records, still read
constexpr uint32_t kAccountFileVersion = 0x3000;           // the version this code writes
constexpr size_t kAccountHeaderBytes = 16;
constexpr size_t kAccountHeaderMagicOffset = 0;
constexpr size_t kAccountHeaderCountOffset = 4;
constexpr size_t kAccountHeaderVersionOffset = 8;
constexpr size_t kFormat1RecordBytes = 320;
constexpr size_t kFormat2RecordBytes = 984;

// PositionSlot (36 bytes): how far one log type of one gateway was stored.
//   table name (24) | pending flag (2) | slot version (2) | record number (4) | offset (4)
constexpr size_t kPositionSlotBytes = 36;
constexpr size_t kSlotNameOffset = 0;
constexpr size_t kSlotNameBytes = 24;
constexpr size_t kSlotPendingOffset = 24;
constexpr size_t kSlotVersionOffset = 26;
constexpr size_t kSlotRecordOffset = 28;
constexpr size_t kSlotFileOffsetOffset = 32;
static_assert(kSlotFileOffsetOffset + 4 == kPositionSlotBytes, "a position slot is 36 bytes");

// AccountRecord (1,630 bytes):
//   name (20) | password (20) | database (32) | MAC (6) | MAC extra (2) | options (4) |
//   gateway data (28) | change state (1) | online (1) | config version (2) | reserved (4) |
//   login reply block (1,446) | unused (64)
// Inside the login reply block:
//   reply command (4) | settings (14) | "md5_k" (8) | "md5_w" (8) | settings (2) |
//   merge value (2) | 32 position slots (1,152) | 32 name-code/value pairs (256)
constexpr size_t kAccountRecordBytes = 1630;
constexpr size_t kAcctNameOffset = 0;
constexpr size_t kAcctNameBytes = 20;
constexpr size_t kAcctPasswordOffset = 20;
constexpr size_t kAcctPasswordBytes = 20;
constexpr size_t kAcctDatabaseOffset = 40;
constexpr size_t kAcctDatabaseBytes = 32;
constexpr size_t kAcctGatewayBlockOffset = 72;  // MAC .. gateway data, always moved as one block
constexpr size_t kAcctGatewayBlockBytes = 40;
constexpr size_t kAcctMacOffset = 72;
constexpr size_t kAcctMacBytes = 6;
constexpr size_t kAcctMacExtraOffset = 78;
constexpr size_t kAcctOptionsOffset = 80;
constexpr size_t kAcctGatewayDataOffset = 84;
constexpr size_t kAcctChangeStateOffset = 112;
constexpr size_t kAcctOnlineOffset = 113;
constexpr size_t kAcctConfigVersionOffset = 114;
constexpr size_t kAcctReservedOffset = 116;
constexpr size_t kAcctReplyOffset = 120;
constexpr size_t kAcctReplyBytes = 1446;
constexpr size_t kAcctReplyCommandOffset = 120;
constexpr size_t kAcctSettingsOffset = 124;
constexpr size_t kAcctMd5kOffset = 138;
constexpr size_t kAcctMd5wOffset = 146;
constexpr size_t kAcctSettings2Offset = 154;
constexpr size_t kAcctMergeValueOffset = 156;
constexpr size_t kAcctSlotsOffset = 158;
constexpr int kAcctSlotCount = 32;
constexpr int kAcctUsedSlotCount = 13;  // A U M C P O F S I W T oprlog Q
constexpr size_t kAcctNameCodesOffset = 1310;
constexpr size_t kAcctNameCodesBytes = 256;
constexpr size_t kAcctUnusedOffset = 1566;
constexpr size_t kAcctUnusedBytes = 64;
static_assert(kAcctGatewayBlockOffset + kAcctGatewayBlockBytes == kAcctChangeStateOffset, "gateway block");
static_assert(kAcctDatabaseOffset + kAcctDatabaseBytes == kAcctMacOffset, "name, password, database");
static_assert(kAcctSlotsOffset + kAcctSlotCount * kPositionSlotBytes == kAcctNameCodesOffset, "slots");
static_assert(kAcctNameCodesOffset + kAcctNameCodesBytes == kAcctReplyOffset + kAcctReplyBytes, "reply block");
static_assert(kAcctUnusedOffset + kAcctUnusedBytes == kAccountRecordBytes, "an account record is 1,630 bytes");

// Change states set by the local control channel.
constexpr int kChangeNone = 0;
constexpr int kChangeReplace = 2;  // account changed: the next login replaces the sync state
constexpr int kChangeDeleted = 3;

/// The sync position of one log type, as stored in an AccountRecord.
struct PositionSlot {
  unsigned char bytes[kPositionSlotBytes] = {};

  std::string tableName() const { return FixedText(bytes + kSlotNameOffset, kSlotNameBytes); }
  void setTableName(const std::string& name) { SetFixedText(bytes + kSlotNameOffset, kSlotNameBytes, name); }
  uint16_t pending() const { return DecodeFixed16(bytes + kSlotPendingOffset); }
  void setPending(uint16_t v) { EncodeFixed16(bytes + kSlotPendingOffset, v); }
  uint16_t version() const { return DecodeFixed16(bytes + kSlotVersionOffset); }
  void setVersion(uint16_t v) { EncodeFixed16(bytes + kSlotVersionOffset, v); }
  int32_t recordNumber() const { return DecodeSigned32(bytes + kSlotRecordOffset); }
  void setRecordNumber(int32_t v) { EncodeFixed32(bytes + kSlotRecordOffset, static_cast<uint32_t>(v)); }
  int32_t fileOffset() const { return DecodeSigned32(bytes + kSlotFileOffsetOffset); }
  void setFileOffset(int32_t v) { EncodeFixed32(bytes + kSlotFileOffsetOffset, static_cast<uint32_t>(v)); }
};
static_assert(sizeof(PositionSlot) == kPositionSlotBytes, "PositionSlot is its bytes");

/// One account of one gateway: the raw 1,630 bytes with accessors. Text fields are
/// zero-padded GBK and are always read bounded by their width.
struct AccountRecord {
  unsigned char bytes[kAccountRecordBytes] = {};

  std::string name() const { return FixedText(bytes + kAcctNameOffset, kAcctNameBytes); }
  void setName(const std::string& v) { SetFixedText(bytes + kAcctNameOffset, kAcctNameBytes, v); }
  std::string password() const { return FixedText(bytes + kAcctPasswordOffset, kAcctPasswordBytes); }
  void setPassword(const std::string& v) { SetFixedText(bytes + kAcctPasswordOffset, kAcctPasswordBytes, v); }
  void clearPassword() { std::memset(bytes + kAcctPasswordOffset, 0, kAcctPasswordBytes); }
  std::string database() const { return FixedText(bytes + kAcctDatabaseOffset, kAcctDatabaseBytes); }
  void setDatabase(const std::string& v) { SetFixedText(bytes + kAcctDatabaseOffset, kAcctDatabaseBytes, v); }

  const unsigned char* mac() const { return bytes + kAcctMacOffset; }
  unsigned char* mac() { return bytes + kAcctMacOffset; }
  /// "aa:bb:cc:dd:ee:ff".
  std::string macText() const;

  uint32_t options() const { return DecodeFixed32(bytes + kAcctOptionsOffset); }
  void setOptions(uint32_t v) { EncodeFixed32(bytes + kAcctOptionsOffset, v); }
  int changeState() const { return bytes[kAcctChangeStateOffset]; }
  void setChangeState(int v) { bytes[kAcctChangeStateOffset] = static_cast<unsigned char>(v); }
  bool online() const { return bytes[kAcctOnlineOffset] != 0; }
  void setOnline(bool v) { bytes[kAcctOnlineOffset] = v ? 1 : 0; }
  uint16_t configVersion() const { return DecodeFixed16(bytes + kAcctConfigVersionOffset); }
  void setConfigVersion(uint16_t v) { EncodeFixed16(bytes + kAcctConfigVersionOffset, v); }

  /// Slot `index` (0..31); the caller keeps the index in range.
  PositionSlot slot(int index) const;
  void setSlot(int index, const PositionSlot& s);

  /// True when both records carry the same account name over all 20 bytes.
  bool sameName(const AccountRecord& other) const {
    return std::memcmp(bytes + kAcctNameOffset, other.bytes + kAcctNameOffset, kAcctNameBytes) == 0;
  }
};
static_assert(sizeof(AccountRecord) == kAccountRecordBytes, "AccountRecord is its bytes");

/// The 20-byte name field for `name` (cut, zero-padded), for comparisons over all 20 bytes.
AccountRecord RecordWithName(const std::string& name);

/// Reader and writer of one account file. Objects are local to one call and not shared;
/// the file itself may be written by another object at the same time only if the caller
/// serialises the saves (the registry does so for the sync position files).
class QxAccountFile {
 public:
  /// The file to use; the path ends in a four-character extension such as ".dat", which
  /// the save scheme replaces by ".tem", ".bak0" and ".bak1".
  void setPath(const std::string& path) { path_ = path; }
  const std::string& path() const { return path_; }

  /// Reads the file, falling back to the temporary file and the two backups (each copied
  /// over the file before it is read). 0, or the error of the last attempt (10, 11, 13).
  int loadAllRecords();

  /// Reads the file itself: 0; 10 cannot open; 13 foreign magic; 11 short header or record
  /// (the whole records read before stay in the list). A file of an older format or
  /// version is rewritten at once in the current format.
  int readRecords();

  /// As readRecords, but never rewrites the file (viewers that run beside the service).
  int inspectRecords();

  /// Writes the records through ".tem" and rotates a backup: 0 when the new file was
  /// written (even when a later copy failed, which is logged); 10 the temporary file
  /// cannot be created; 12 a write failed (the account file is then untouched).
  int saveAllRecords();

  const std::vector<AccountRecord>& records() const { return records_; }
  size_t recordCount() const { return records_.size(); }
  void appendRecord(const AccountRecord& r) { records_.push_back(r); }
  void clearRecords() { records_.clear(); }
  /// The version word of the header last read (0 before any read).
  uint32_t formatVersion() const { return version_; }

  /// The path with its four-character extension replaced by `extension` (".tem", ".bak0").
  std::string siblingPath(const std::string& extension) const;

 private:
  int readFile(bool upgrade);

  std::string path_;
  std::vector<AccountRecord> records_;
  uint32_t version_ = 0;
};

}  // namespace qx
