// Per-worker buffers of the session handlers.
#include "ingest/SessionContext.h"

#include <new>

namespace qx {

bool WorkerBuffers::Allocate() {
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
