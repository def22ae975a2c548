// Account files: reading with the conversion of the two older formats, the save scheme
// through a temporary file and two rotating backups, and the load that falls back to them.
#include "foundation/AccountFile.h"

#include <cstdio>
#include <memory>

#include "foundation/ErrorText.h"
#include "foundation/LogFile.h"
#include "platform/FileSystem.h"
#include "platform/SystemError.h"

namespace qx {
namespace {

// The source name and the numbers that tell the read checks apart in the log.
const char* const kUnitName = "QxAccountFile";
constexpr int kPlaceOpen = 96;
constexpr int kPlaceHeaderRead = 103;
constexpr int kPlaceHeaderMagic = 121;
constexpr int kPlaceReadFormat1 = 137;
constexpr int kPlaceReadFormat2 = 153;
constexpr int kPlaceReadCurrent = 167;

// A backup counts as the older one only when it is older by more than this.
constexpr int64_t kBackupAgeMarginSeconds = 10;

// The position slots of both older formats are 24 bytes:
//   table name (12) | pending flag (2) | slot version (2) | record number (4) | offset (4)
constexpr size_t kOldSlotBytes = 24;
constexpr size_t kOldSlotNameBytes = 12;

// Format 1 (320 bytes): bytes 0-114 as now, three words at 116, 120 and 124 that moved to
// 120, 124 and 128, then 8 slots of 24 bytes at 128-319 (the slots 0 to 7 of today).
constexpr size_t kFormat1WordsOffset = 116;
constexpr size_t kFormat1SlotsOffset = 128;
constexpr int kFormat1SlotCount = 8;
static_assert(kFormat1SlotsOffset + kFormat1SlotCount * kOldSlotBytes == kFormat1RecordBytes,
              "the format-1 slots end with the record");

// Format 2 (984 bytes): bytes 0-131 as now, 32 slots of 24 bytes from byte 152.
constexpr size_t kFormat2KeptBytes = 132;
constexpr size_t kFormat2SlotsOffset = 152;
constexpr int kFormat2SlotCount = 32;
static_assert(kFormat2SlotsOffset + kFormat2SlotCount * kOldSlotBytes <= kFormat2RecordBytes,
              "the format-2 slots lie inside the record");
// Gateway settings bytes 132-136 that format 2 did not have.
constexpr unsigned char kFormat2Settings[] = {0, 23, 0, 59, 10};
constexpr size_t kFormat2SettingsOffset = 132;
constexpr int kQueueSlot = 12;  // "Q"
constexpr size_t kDateChars = 8;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

PositionSlot SlotFromOld(const unsigned char* p) {
  PositionSlot s;
  std::memcpy(s.bytes + kSlotNameOffset, p, kOldSlotNameBytes);
  std::memcpy(s.bytes + kSlotPendingOffset, p + kOldSlotNameBytes, kOldSlotBytes - kOldSlotNameBytes);
  return s;
}

AccountRecord ConvertFormat1(const unsigned char* old) {
  AccountRecord r;
  std::memcpy(r.bytes, old, kAcctChangeStateOffset);
  r.bytes[kAcctChangeStateOffset] = old[kAcctChangeStateOffset];
  r.bytes[kAcctOnlineOffset] = old[kAcctOnlineOffset];
  r.bytes[kAcctConfigVersionOffset] = old[kAcctConfigVersionOffset];
  // The field at 116 stays 0; the three words move up by four bytes.
  std::memcpy(r.bytes + kAcctReplyOffset, old + kFormat1WordsOffset, 12);
  for (int i = 0; i < kFormat1SlotCount; ++i)
    r.setSlot(i, SlotFromOld(old + kFormat1SlotsOffset + static_cast<size_t>(i) * kOldSlotBytes));
  return r;
}

AccountRecord ConvertFormat2(const unsigned char* old) {
  AccountRecord r;
  std::memcpy(r.bytes, old, kFormat2KeptBytes);
  std::memset(r.bytes + kAcctReservedOffset, 0, 4);
  std::memcpy(r.bytes + kFormat2SettingsOffset, kFormat2Settings, sizeof kFormat2Settings);
  std::string oldest;
  for (int i = 0; i < kFormat2SlotCount; ++i) {
    PositionSlot s = SlotFromOld(old + kFormat2SlotsOffset + static_cast<size_t>(i) * kOldSlotBytes);
    r.setSlot(i, s);
    // Day tables are a type letter and yyyymmdd; "oprlog" and empty slots have no date.
    const unsigned char* name = s.bytes + kSlotNameOffset;
    if (name[2] >= '0' && name[2] <= '9') {
      std::string date = FixedText(name + 1, kDateChars);
      if (oldest.empty() || date < oldest) oldest = date;
    }
  }
  PositionSlot q;
  q.setTableName("Q" + (oldest.empty() ? std::string("99999999") : oldest));
  q.setPending(0);
  q.setVersion(1);
  q.setRecordNumber(1);
  q.setFileOffset(-1);
  r.setSlot(kQueueSlot, q);
  return r;
}

bool WriteFlushed(std::FILE* f, const unsigned char* data, size_t n) {
  return std::fwrite(data, 1, n, f) == n && std::fflush(f) == 0;
}

}  // namespace

std::string AccountRecord::macText() const {
  char text[18];
  const unsigned char* m = mac();
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

PositionSlot AccountRecord::slot(int index) const {
  PositionSlot s;
  std::memcpy(s.bytes, bytes + kAcctSlotsOffset + static_cast<size_t>(index) * kPositionSlotBytes,
              kPositionSlotBytes);
  return s;
}

void AccountRecord::setSlot(int index, const PositionSlot& s) {
  std::memcpy(bytes + kAcctSlotsOffset + static_cast<size_t>(index) * kPositionSlotBytes, s.bytes,
              kPositionSlotBytes);
}

AccountRecord RecordWithName(const std::string& name) {
  AccountRecord r;
  r.setName(name);
  return r;
}

std::string QxAccountFile::siblingPath(const std::string& extension) const {
  // "x.dat" -> "x" + extension; a path without such an extension just gets it appended.
  if (path_.size() >= 4 && path_[path_.size() - 4] == '.') return path_.substr(0, path_.size() - 4) + extension;
  return path_ + extension;
}

int QxAccountFile::readRecords() { return readFile(true); }

int QxAccountFile::inspectRecords() { return readFile(false); }

int QxAccountFile::readFile(bool upgrade) {
  records_.clear();
  version_ = 0;
  FilePtr f(std::fopen(path_.c_str(), "rb"));
  if (!f) {
    g_LogFile.Write(kLevelTrace, "QX", "__FILE__:%s,__LINE__:%d,ERROR_OPEN_FILE:%s", kUnitName, kPlaceOpen,
                    path_.c_str());
    return 10;
  }
  unsigned char header[kAccountHeaderBytes];
  if (std::fread(header, 1, sizeof header, f.get()) != sizeof header) {
    g_LogFile.Write(kLevelTrace, "QX", "__FILE__:%s,__LINE__:%d,ERROR_READ_FILE:%s", kUnitName,
                    kPlaceHeaderRead, path_.c_str());
    return 11;
  }
  uint32_t magic = DecodeFixed32(header + kAccountHeaderMagicOffset);
  size_t recordBytes;
  int place;
  if (magic == kAccountFileMagic) {
    recordBytes = kAccountRecordBytes;
    place = kPlaceReadCurrent;
  } else if (magic == kAccountFileMagicFormat1) {
    recordBytes = kFormat1RecordBytes;
    place = kPlaceReadFormat1;
  } else if (magic == kAccountFileMagicFormat2) {
    recordBytes = kFormat2RecordBytes;
    place = kPlaceReadFormat2;
  } else {
    g_LogFile.Write(kLevelTrace, "QX", "__FILE__:%s,__LINE__:%d,ERROR_FILE_HEAD:%s", kUnitName,
                    kPlaceHeaderMagic, path_.c_str());
    return 13;
  }
  int32_t count = DecodeSigned32(header + kAccountHeaderCountOffset);
  version_ = DecodeFixed32(header + kAccountHeaderVersionOffset);

  // Records are read one at a time: the count of a damaged header is never trusted for
  // an allocation, and a short file ends the loop at its last whole record.
  unsigned char raw[kFormat2RecordBytes > kAccountRecordBytes ? kFormat2RecordBytes : kAccountRecordBytes];
  for (int32_t i = 0; i < count; ++i) {
    if (std::fread(raw, 1, recordBytes, f.get()) != recordBytes) {
      g_LogFile.Write(kLevelTrace, "QX", "__FILE__:%s,__LINE__:%d,ERROR_READ_FILE:%s", kUnitName, place,
                      path_.c_str());
      return 11;
    }
    if (magic == kAccountFileMagicFormat1) {
      records_.push_back(ConvertFormat1(raw));
    } else if (magic == kAccountFileMagicFormat2) {
      records_.push_back(ConvertFormat2(raw));
    } else {
      AccountRecord r;
      std::memcpy(r.bytes, raw, kAccountRecordBytes);
      records_.push_back(r);
    }
  }
  f.reset();
  if (upgrade && (magic != kAccountFileMagic || version_ != kAccountFileVersion)) saveAllRecords();
  return 0;
}

int QxAccountFile::saveAllRecords() {
  const std::string temp = siblingPath(".tem");
  const std::string bak0 = siblingPath(".bak0");
  const std::string bak1 = siblingPath(".bak1");

  // The backup to overwrite: a missing one first, else the older one, where ".bak0" must be
  // older by more than the margin; saves in quick succession keep ".bak0" and reuse ".bak1".
  std::string backup;
  if (!FileExists(bak0)) {
    backup = bak0;
  } else if (!FileExists(bak1)) {
    backup = bak1;
  } else {
    int64_t t0 = FileModifiedTime(bak0);
    int64_t t1 = FileModifiedTime(bak1);
    backup = (t1 - t0 > kBackupAgeMarginSeconds) ? bak0 : bak1;
  }

  {
    FilePtr f(std::fopen(temp.c_str(), "wb"));
    if (!f) return 10;
    unsigned char header[kAccountHeaderBytes] = {};
    EncodeFixed32(header + kAccountHeaderMagicOffset, kAccountFileMagic);
    EncodeFixed32(header + kAccountHeaderCountOffset, static_cast<uint32_t>(records_.size()));
    EncodeFixed32(header + kAccountHeaderVersionOffset, kAccountFileVersion);
    if (!WriteFlushed(f.get(), header, sizeof header)) return 12;
    for (const AccountRecord& r : records_)
      if (!WriteFlushed(f.get(), r.bytes, kAccountRecordBytes)) return 12;
    if (std::fclose(f.release()) != 0) return 12;
  }
  // Account files hold the gateways' passwords in plain text (the format): owner only.
  RestrictToFolderOwner(temp);

  // A first save has no account file yet: there is nothing to keep a copy of, and a
  // backup left from before is the only copy there is.
  const bool hadFile = FileExists(path_);
  if (hadFile && FileExists(backup) && !RemoveFile(backup))
    g_LogFile.Write(kLevelTrace, "QX", "error delete bak file  return %d last error no.:%s", 0,
                    ErrnoWithText(LastSystemError()).c_str());
  if (hadFile && !CopyFileOverwrite(path_, backup))
    g_LogFile.Write(kLevelTrace, "QX", "error copy %s to %s file  return %d last error no.:%s", path_.c_str(),
                    backup.c_str(), 0, ErrnoWithText(LastSystemError()).c_str());
  if (!CopyFileOverwrite(temp, path_))
    g_LogFile.Write(kLevelTrace, "QX", "error copy %s to %s file  return %d last error no.:%s", temp.c_str(),
                    path_.c_str(), 0, ErrnoWithText(LastSystemError()).c_str());
  for (const std::string* written : {&path_, &backup})
    if (FileExists(*written)) RestrictToFolderOwner(*written);
  return 0;
}

int QxAccountFile::loadAllRecords() {
  int rc = readRecords();
  if (rc == 0) return 0;
  for (const char* extension : {".tem", ".bak0", ".bak1"}) {
    std::string source = siblingPath(extension);
    if (!CopyFileOverwrite(source, path_)) {
      g_LogFile.Write(kLevelTrace, "QX", "can not copy %s to %s file last error No:%s", source.c_str(),
                      path_.c_str(), ErrnoWithText(LastSystemError()).c_str());
      rc = 11;
      continue;
    }
    rc = readRecords();
    if (rc == 0) return 0;
  }
  return rc;
}

}  // namespace qx
