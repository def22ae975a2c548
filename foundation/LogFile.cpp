// The daily diagnostic log.
//
// Invariants (under mutex_): position_ is a multiple of kLogRecordBytes and below
// kLogFileBytes; when fd_ is open it belongs to the local day day_. Every record is
// written whole with one positioned write, so the file only ever holds whole records
// written by this process (a record cut by a failed write is overwritten next time,
// because the reopen position is the length cut down to whole records).
#include "foundation/LogFile.h"

#include <cstring>
#include <string>

#include "foundation/Coding.h"
#include "foundation/ServiceStatus.h"
#include "platform/Encoding.h"

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "platform/RawFile.h"

namespace qx {

CLogFile g_LogFile;

namespace {

constexpr size_t kLogZero1Offset = 253;
constexpr size_t kLogCrOffset = 254;
constexpr size_t kLogLfOffset = 255;
// The message is formatted with this limit at kLogTextOffset; bytes 253-255 are then
// forced, which leaves at most kLogTextBytes characters of text.
constexpr size_t kLogFormatLimitBytes = 219;
constexpr int64_t kSecondsPerDay = 86400;
static_assert(kLogTextOffset + kLogTextBytes == kLogZero1Offset, "text ends where the terminator is");
static_assert(kLogTextOffset + kLogFormatLimitBytes == kLogRecordBytes - 1, "format limit stays in the record");
static_assert(kLogTimeOffset + kLogTimeBytes + 3 == kLogTextOffset, "time field and padding");

void PutTwoDigits(unsigned char* p, int v) {
  if (v < 0) v = 0;
  p[0] = static_cast<unsigned char>('0' + (v / 10) % 10);
  p[1] = static_cast<unsigned char>('0' + v % 10);
}

// Tag, level and time; the record must be zero-filled already. Allocation-free.
void FillHeader(unsigned char* rec, int level, const char* tag, int hour, int minute, int second) {
  if (tag) {
    for (size_t i = 0; i < kLogTagBytes && tag[i] != '\0'; ++i)
      rec[kLogTagOffset + i] = static_cast<unsigned char>(tag[i]);
  }
  rec[kLogLevelOffset] = static_cast<unsigned char>('0' + level);
  unsigned char* t = rec + kLogTimeOffset;  // "hh:mm:ss\0"
  PutTwoDigits(t, hour);
  t[2] = ':';
  PutTwoDigits(t + 3, minute);
  t[5] = ':';
  PutTwoDigits(t + 6, second);
  t[8] = '\0';
}

void FinishRecord(unsigned char* rec) {
  rec[kLogZero1Offset] = 0;
  rec[kLogCrOffset] = '\r';
  rec[kLogLfOffset] = '\n';
}

int64_t SecondOfDay(int64_t seconds) { return ((seconds % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay; }

}  // namespace

CLogFile::~CLogFile() {
  CMutexLock lock(mutex_);
  CloseLocked();
}

int CLogFile::Open() {
  CMutexLock lock(mutex_);
  CloseLocked();
  int64_t now = NowSeconds();
  return OpenLocked(now, ToLocal(now));
}

void CLogFile::Close() {
  CMutexLock lock(mutex_);
  CloseLocked();
}

void CLogFile::CloseLocked() {
  CloseDescriptor(fd_);
  fd_ = -1;
}

int CLogFile::OpenLocked(int64_t now, const LocalDateTime& local) {
  day_ = local.day;
  localOffsetSeconds_ = (local.hour * 3600 + local.minute * 60 + local.second) - SecondOfDay(now);

  MakeDirectory(ProgramPath("log"));  // failure ignored: the open decides
  char name[40];
  std::snprintf(name, sizeof name, "log/%04d%02d%02d.log", local.year, local.month, local.day);
  std::string path = ProgramPath(name);

  int fd = OpenFileForUpdate(path);
  if (fd >= 0) {
    int64_t size = DescriptorSize(fd);
    if (size < 0) size = 0;
    int64_t whole = size - size % static_cast<int64_t>(kLogRecordBytes);
    // A file that has wrapped already is full: writing goes on at its start.
    position_ = whole < static_cast<int64_t>(kLogFileBytes) ? static_cast<uint32_t>(whole) : 0;
  } else {
    fd = CreateFileTruncated(path);
    if (fd < 0) return 10;
    position_ = 0;
  }
  fd_ = fd;
  return 0;
}

int CLogFile::AppendLocked(const unsigned char* rec) {
  // The positioned write hands the whole record to the operating system: nothing is
  // buffered in the process, so a crash loses no record that Write has returned for.
  if (!WriteAt(fd_, rec, kLogRecordBytes, position_)) {
    CloseLocked();
    return 12;
  }
  position_ += static_cast<uint32_t>(kLogRecordBytes);
  if (position_ >= kLogFileBytes) position_ = 0;
  return 0;
}

int CLogFile::Write(int level, const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = WriteV(level, tag, format, args);
  va_end(args);
  return r;
}

int CLogFile::WriteV(int level, const char* tag, const char* format, va_list args) {
  unsigned char rec[kLogRecordBytes];
  std::memset(rec, 0, sizeof rec);
  // The text is formatted before the lock is taken; the time is taken under the lock so
  // that the records of a file are in the order of their times.
  if (format)
    std::vsnprintf(reinterpret_cast<char*>(rec + kLogTextOffset), kLogFormatLimitBytes, format, args);
  if (level == kLevelError) NoteErrorRecord(tag, reinterpret_cast<const char*>(rec + kLogTextOffset));

  CMutexLock lock(mutex_);
  if (stream_) return WriteToStreamLocked(level, tag, reinterpret_cast<const char*>(rec + kLogTextOffset));
  int64_t now = NowSeconds();
  LocalDateTime local = ToLocal(now);
  if (fd_ >= 0 && local.day != day_) CloseLocked();
  if (fd_ < 0 && OpenLocked(now, local) != 0) {
    MirrorLocked(level, tag, reinterpret_cast<const char*>(rec + kLogTextOffset));
    return -1;
  }
  localOffsetSeconds_ = (local.hour * 3600 + local.minute * 60 + local.second) - SecondOfDay(now);

  FillHeader(rec, level, tag, local.hour, local.minute, local.second);
  FinishRecord(rec);
  const int rc = AppendLocked(rec);
  MirrorLocked(level, tag, reinterpret_cast<const char*>(rec + kLogTextOffset));
  return rc;
}

void CLogFile::MirrorLocked(int level, const char* tag, const char* text) {
  if (!mirror_) return;
  // The tag as the record holds it: at most 20 characters.
  char cut[kLogTagBytes + 1] = {};
  for (size_t i = 0; tag && i < kLogTagBytes && tag[i] != '\0'; ++i) cut[i] = tag[i];
  mirror_->Submit(level, cut, text);
}

void CLogFile::MirrorTo(std::unique_ptr<CJournalMirror> mirror) {
  {
    CMutexLock lock(mutex_);
    mirror_.swap(mirror);
  }
  mirror.reset();  // the old one delivers what it holds, outside the lock
}

void CLogFile::RedirectToStream(FILE* stream, int maxLevel) {
  CMutexLock lock(mutex_);
  stream_ = stream;
  streamMaxLevel_ = maxLevel;
}

int CLogFile::WriteToStreamLocked(int level, const char* tag, const char* text) {
  if (level < kLevelInfo || level > streamMaxLevel_) return 0;
  std::string line = FixedText(tag ? tag : "", kLogTagBytes);
  line += ": ";
  line += FixedText(text, kLogTextBytes);
  line = GbkToTerminal(line);
  line.push_back('\n');
  if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size()) return 12;
  std::fflush(stream_);
  return 0;
}

bool CLogFile::TryWriteRaw(int level, const char* tag, const char* text) {
  if (!mutex_.TryLock()) return false;
  const bool written = WriteRawLocked(level, tag, text);
  mutex_.Unlock();
  return written;
}

bool CLogFile::WriteRawLocked(int level, const char* tag, const char* text) {
  if (fd_ < 0) return false;

  unsigned char rec[kLogRecordBytes];
  for (size_t i = 0; i < kLogRecordBytes; ++i) rec[i] = 0;
  int64_t second = SecondOfDay(NowSeconds() + localOffsetSeconds_);
  FillHeader(rec, level, tag, static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
             static_cast<int>(second % 60));
  if (text) {
    for (size_t i = 0; i < kLogTextBytes && text[i] != '\0'; ++i)
      rec[kLogTextOffset + i] = static_cast<unsigned char>(text[i]);
  }
  FinishRecord(rec);
  return AppendLocked(rec) == 0;
}

}  // namespace qx
