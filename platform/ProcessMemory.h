// Memory use of a running process, as the kernel reports it (benchmarks and tools).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace qx {

/// Resident set size of process `pid` in bytes (VmRSS of /proc/PID/status); -1 when the
/// process does not exist or the value cannot be read. Any thread.
int64_t ProcessResidentBytes(pid_t pid);

}  // namespace qx
