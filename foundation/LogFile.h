// The daily diagnostic log: fixed 256-byte records in log/YYYYMMDD.log below the
// program directory, one file per local day, a 4 MiB ring, flushed per record.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/Journal.h"
#include "platform/Mutex.h"

namespace qx {

struct LocalDateTime;

// Record layout (256 bytes):
//   tag (20) | level digit (1) | zero (3) | "hh:mm:ss\0" (9) | zero (3) |
//   text (217) | zero (1) | CR (1) | LF (1)
constexpr size_t kLogRecordBytes = 256;
constexpr size_t kLogTagOffset = 0;
constexpr size_t kLogTagBytes = 20;
constexpr size_t kLogLevelOffset = 20;
constexpr size_t kLogTimeOffset = 24;
constexpr size_t kLogTimeBytes = 9;
constexpr size_t kLogTextOffset = 36;
constexpr size_t kLogTextBytes = 217;
constexpr uint32_t kLogFileBytes = 4u * 1024u * 1024u;  // 16,384 records
static_assert(kLogTextOffset + kLogTextBytes + 3 == kLogRecordBytes, "log record is 256 bytes");
static_assert(kLogFileBytes % kLogRecordBytes == 0, "the ring holds whole records");

// Levels of a record.
constexpr int kLevelInfo = 1;
constexpr int kLevelWarning = 2;
constexpr int kLevelError = 3;
constexpr int kLevelTrace = 4;

class CLogFile {
 public:
  CLogFile() = default;
  ~CLogFile();

  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  /// Opens or creates today's file. 0, or 10 when it can be neither opened nor created.
  /// Safe to call from any thread.
  int Open() EXCLUDES(mutex_);

  /// Appends one record: 0 ok, -1 no file could be opened, 12 the write failed.
  /// Safe to call from any thread; records never interleave.
  int Write(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 4, 5)))
      EXCLUDES(mutex_);
  int WriteV(int level, const char* tag, const char* format, va_list args) EXCLUDES(mutex_);

  /// Closes the open file (tests; the service never closes the log).
  void Close() EXCLUDES(mutex_);

  /// Command-line tools: records of levels 1 to `maxLevel` go to `stream` as text lines
  /// ("tag: text", converted for the terminal) instead of the day file, so that a tool never
  /// writes into the ring of a running service at a position of its own. Records above
  /// `maxLevel` are dropped. A null stream restores the day file. Call before other threads start.
  void RedirectToStream(FILE* stream, int maxLevel) EXCLUDES(mutex_);

  /// Records of levels 1 to 3 written to the day file are also handed to `mirror` (the
  /// journal), in the order of the file, whether or not the file took them. The mirror
  /// only queues them, so the writer never waits for the journal. Null stops the copying;
  /// the mirror it replaces delivers what it holds first. Records redirected to a stream
  /// and those of TryWriteRaw are not copied.
  void MirrorTo(std::unique_ptr<CJournalMirror> mirror) EXCLUDES(mutex_);

  /// For the crash handler: writes one record (text copied, not formatted) to the file
  /// that is open, without blocking: false at once when the lock is taken or no file is
  /// open. Uses no allocation and no stdio. Safe from a signal handler.
  bool TryWriteRaw(int level, const char* tag, const char* text) EXCLUDES(mutex_);

 private:
  // Opens the day file of `now` (local time `local`).
  int OpenLocked(int64_t now, const LocalDateTime& local) REQUIRES(mutex_);
  void CloseLocked() REQUIRES(mutex_);
  // Writes `rec` at position_ and advances the ring. 0, or 12 after closing the file.
  int AppendLocked(const unsigned char* rec) REQUIRES(mutex_);
  // REQUIRES: stream_ set.
  int WriteToStreamLocked(int level, const char* tag, const char* text) REQUIRES(mutex_);
  // Hands a record to the mirror, when there is one.
  void MirrorLocked(int level, const char* tag, const char* text) REQUIRES(mutex_);
  bool WriteRawLocked(int level, const char* tag, const char* text) REQUIRES(mutex_);

  CMutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;
  int day_ GUARDED_BY(mutex_) = 0;            // day of the month the open file belongs to
  uint32_t position_ GUARDED_BY(mutex_) = 0;  // offset of the next record, < kLogFileBytes
  // Local time minus UTC in seconds at the last Write, so that TryWriteRaw can stamp its
  // record without calling into the time-zone code.
  int64_t localOffsetSeconds_ GUARDED_BY(mutex_) = 0;
  FILE* stream_ GUARDED_BY(mutex_) = nullptr;  // set only before other threads start
  int streamMaxLevel_ GUARDED_BY(mutex_) = 0;
  std::unique_ptr<CJournalMirror> mirror_ GUARDED_BY(mutex_);
};

/// The process's one daily log.
extern CLogFile g_LogFile;

}  // namespace qx
