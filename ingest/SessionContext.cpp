// Per-worker buffers of the session handlers.
#include "ingest/SessionContext.h"

#include <new>

#include "platform/Clock.h"

namespace qx {

// Supplies the default 32-bit tick for session times and allocates a worker's message buffers,
// reporting failure by result.
uint32_t CSessionContext::Now() { return TickCount32(); }

bool WorkerBuffers::Allocate() {
  // With nothrow a shortage yields null, not an exception.
  decompress.reset(new (std::nothrow) unsigned char[kDecompressBufferBytes]);
  if (!decompress) return false;
  for (auto& b : escape) {
    b.reset(new (std::nothrow) char[kEscapeBufferBytes]);
    if (!b) return false;
  }
  largeEscape.reset(new (std::nothrow) char[kLargeEscapeBufferBytes]);
  return static_cast<bool>(largeEscape);
}

}  // namespace qx
