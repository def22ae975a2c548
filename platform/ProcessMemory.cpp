// Reads VmRSS from /proc/PID/status; the allocation bound through mallopt.
#include "platform/ProcessMemory.h"

#include <malloc.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace qx {

int64_t ProcessResidentBytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  char line[256];
  int64_t bytes = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long long kib = 0;
    if (std::strncmp(line, "VmRSS:", 6) == 0 && std::sscanf(line + 6, "%lld", &kib) == 1) {
      bytes = kib * 1024;
      break;
    }
  }
  std::fclose(f);
  return bytes;
}

bool FixLargeAllocationThreshold(size_t bytes) {
  // Setting M_MMAP_THRESHOLD explicitly also turns off its dynamic adjustment (and that of
  // the trim threshold, which keeps its default).
  if (bytes == 0 || bytes > static_cast<size_t>(INT_MAX)) return false;
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 1;
}

}  // namespace qx
