// Files handled through plain descriptors: written at explicit offsets, without stdio
// buffering, so that every write has reached the operating system when it returns.
// The daily log and the real-time trace use these; the crash path may call WriteAt and
// WriteAll (async-signal-safe, no allocation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

/// Opens an existing file for reading and writing. The descriptor, or -1 (errno set).
int OpenFileForUpdate(const std::string& path);

/// Opens an existing file for reading only. The descriptor, or -1 (errno set).
int OpenFileForReading(const std::string& path);

/// Creates a file or truncates an existing one, for reading and writing (mode 0644 when
/// created). The descriptor, or -1 (errno set).
int CreateFileTruncated(const std::string& path);

/// The size of an open file in bytes, or -1.
int64_t DescriptorSize(int fd);

/// Writes all `size` bytes at `offset`, retrying short writes. True when all were written.
/// Async-signal-safe.
bool WriteAt(int fd, const void* data, size_t size, uint64_t offset);

/// Reads `size` bytes at `offset`, retrying short reads. True when all were read (false
/// at the end of the file too).
bool ReadAt(int fd, void* data, size_t size, uint64_t offset);

/// Writes all `size` bytes at the descriptor's current position. Async-signal-safe.
bool WriteAll(int fd, const void* data, size_t size);

/// Opens a file for reading and writing, creating it with `mode` when it is missing; an
/// existing file keeps its contents. The descriptor, or -1 (errno set).
int OpenOrCreateFile(const std::string& path, unsigned mode);

/// Flushes a file's data (and the metadata needed to read it back) to the disk.
bool SyncFileData(int fd);

/// Closes a descriptor; -1 is ignored.
void CloseDescriptor(int fd);

/// Owns a descriptor and closes it when it goes out of scope.
class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int fd) : fd_(fd) {}
  ~ScopedDescriptor() { CloseDescriptor(fd_); }
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace qx
