// What ingestion stored since the start of the process, for the service's status. Relaxed
// atomics: each is added to by the session workers and only read for display.
#pragma once

#include <atomic>
#include <cstdint>

namespace qx {

struct IngestCounters {
  std::atomic<uint64_t> recordsStored{0};    // rows inserted into day tables and "oprlog"
  std::atomic<uint64_t> batchesStored{0};    // log batches done with, every record stored or known
  std::atomic<uint64_t> rowsSkipped{0};      // rows sent again that were stored already
  std::atomic<uint64_t> messagesRefused{0};  // session messages refused as malformed

  static void Add(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }
};

inline IngestCounters g_IngestCounters;

}  // namespace qx
