// Memory use of a running process, as the kernel reports it (benchmarks and tools), and the
// C library's policy for large allocations.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qx {

/// Resident set size of process `pid` in bytes (VmRSS of /proc/PID/status); -1 when the
/// process does not exist or the value cannot be read. Any thread.
int64_t ProcessResidentBytes(pid_t pid);

/// Makes every allocation of at least `bytes` a mapping of its own, resident only in the pages
/// that are written and given back to the system when freed, and keeps that bound fixed. Left
/// alone, the C library raises the bound to the size of the first such block freed; from then
/// on megabyte buffers are carved from the per-thread heaps, where what is freed stays resident
/// and fragments them. True when the library took the setting. Call once at start-up, before
/// threads allocate; process-wide.
bool FixLargeAllocationThreshold(size_t bytes);

}  // namespace qx
