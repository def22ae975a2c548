// Free and total space of the file system that holds a path (statvfs), its block size, and
// whether two paths lie on one file system. Tests replace the measurement to inject a usage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qx {

struct DiskSpace {
  uint64_t availableBytes = 0;  // free space the caller may use (f_bavail), not the root reserve
  uint64_t totalBytes = 0;      // size of the file system
  uint64_t blockBytes = 0;      // the allocation unit of its files: the block size (f_bsize)
};

/// Measures the file system of `path`. False when it cannot be measured (errno tells why).
/// Any thread.
bool QueryDiskSpace(const std::string& path, DiskSpace* out);

/// Replaces the measurement for tests; an empty function restores statvfs. Not thread-safe
/// against concurrent measurements: set it before the threads that measure start.
using DiskSpaceProbe = std::function<bool(const std::string& path, DiskSpace* out)>;
void SetDiskSpaceProbeForTest(DiskSpaceProbe probe);

/// True when both paths exist and lie on one file system (same st_dev).
bool SameFileSystem(const std::string& a, const std::string& b);

}  // namespace qx
