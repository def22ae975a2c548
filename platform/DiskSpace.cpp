/*
 * Measures file systems through statvfs unless a replacement probe is set. The probe is one
 * process-wide object, empty at first, which the setter overwrites and each space query consults
 * before touching the system.
 */
#include "platform/DiskSpace.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace qx {
namespace {

DiskSpaceProbe& Probe() {
  static DiskSpaceProbe probe;
  return probe;
}

}  // namespace

bool QueryDiskSpace(const std::string& path, DiskSpace* out) {
  if (Probe()) return Probe()(path, out);
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return false;
  // Block counts are in f_frsize units, so 1000 blocks of 4096 make 4096000 bytes.
  const uint64_t unit = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
  out->availableBytes = static_cast<uint64_t>(s.f_bavail) * unit;
  out->totalBytes = static_cast<uint64_t>(s.f_blocks) * unit;
  out->blockBytes = s.f_bsize != 0 ? s.f_bsize : unit;  // the file system's block size
  return true;
}

void SetDiskSpaceProbeForTest(DiskSpaceProbe probe) { Probe() = std::move(probe); }

bool SameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev;
}

}  // namespace qx
