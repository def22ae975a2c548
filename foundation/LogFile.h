// The daily diagnostic log: fixed 256-byte records in log/YYYYMMDD.log below the
// program directory, one file per local day, a 4 MiB ring, flushed per record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace qx {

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
  int Open();

  /// Appends one record: 0 ok, -1 no file could be opened, 12 the write failed.
  /// Safe to call from any thread; records never interleave.
  int Write(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 4, 5)));
  int WriteV(int level, const char* tag, const char* format, va_list args);

  /// Closes the open file (tests; the service never closes the log).
  void Close();

  /// For the crash handler: writes one record without blocking when the lock is free,
  /// otherwise returns false at once. Uses no allocation and no stdio.
  bool TryWriteRaw(int level, const char* tag, const char* text);

 private:
  int OpenLocked();
  void FillRecord(unsigned char* rec, int level, const char* tag, const char* text, int hour, int minute,
                  int second) const;

  std::mutex mutex_;
  int fd_ = -1;           // GUARDED_BY(mutex_)
  int day_ = 0;           // GUARDED_BY(mutex_)
  uint32_t position_ = 0; // GUARDED_BY(mutex_)
};

/// The process's one daily log.
extern CLogFile g_LogFile;

}  // namespace qx
