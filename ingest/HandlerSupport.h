// The contract of the session message handlers and what they share: the checked frame the
// dispatcher hands over, the results a handler returns, the framing itself (so that the worker
// and the stand-in sessions of the tests frame alike), refusing a message, ending a session,
// and the LZO1B set-up of both directions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Wire.h"
#include "ingest/SessionContext.h"

namespace qx {

// What a handler did with its message. One meaning each; nothing else is returned.
enum class HandlerResult {
  kConsumed,      // handled: `consumed` moved past the message, last activity set
  kIncomplete,    // the message has not arrived whole; nothing changed (framing only)
  kRefused,       // a protocol error: message 132 with its place was logged, the session ended
  kSessionEnded,  // the handler ended the session with the number of its place as the reason
};

// The places of the framing, reported with message 132; both end the session with
// kCloseProtocolError.
constexpr int kConfuseUnknownCommand = 643;
constexpr int kConfuseBadLength = 644;

// How the dispatcher frames the messages of a command before its handler sees them.
enum class Framing : unsigned char {
  kDeciphered,        // length word; the payload after the header is deciphered before the call
  kHandlerDeciphers,  // length word; the handler deciphers the payload itself, exactly once,
                      // and sets SessionSlot::currentDeciphered when it leaves it deciphered
                      // (a log batch deciphers plain records chunk by chunk as it stores them)
  kSkip,              // length word, no handler: consumed by its length
  kFixed,             // always `headerBytes` long and not enciphered; its second word is no length
};

struct FrameRule {
  Framing framing;
  uint32_t headerBytes;  // the least a message of the command holds (kFixed: exactly this)
};

/// One whole message at the slot's consumed offset whose length has been checked: it holds at
/// least the header of its command and at most kMaxSessionMessageBytes, and all its bytes
/// are in the receive buffer. A kDeciphered payload is plain text by the time a handler sees it.
struct SessionFrame {
  uint32_t command = 0;
  unsigned char* bytes = nullptr;  // the message, header included
  uint32_t length = 0;
  uint32_t headerBytes = 0;

  unsigned char* Payload() const { return bytes + headerBytes; }
  uint32_t PayloadBytes() const { return length - headerBytes; }
};

/// A handler: kConsumed, kRefused or kSessionEnded; a message is never left in place for a
/// second call. Session worker thread.
using SessionHandler = HandlerResult (*)(CSessionContext& session, const SessionFrame& frame);

/// Frames the message at the slot's consumed offset by `rule` and hands it to `handler` (null
/// for kSkip), as the dispatcher does once it knows the command: a length outside [header,
/// kMaxSessionMessageBytes] refuses the message (message 132 with kConfuseBadLength, reason
/// kCloseProtocolError); fewer bytes than the length word or the message give kIncomplete with
/// nothing changed; a kSkip message is consumed. After kConsumed the deciphered mark is clear for
/// the next message. REQUIRES: the session is in use. Session worker thread.
HandlerResult HandleFramed(CSessionContext& session, const FrameRule& rule, SessionHandler handler);

/// Logs message 132 ("data confuse in transmission,errno %d") with `place` at level 2 with the
/// account name as tag and ends the session with `reason`. Returns kRefused.
HandlerResult Refuse(CSessionContext& session, int place, int reason);
/// As above with the place as the reason.
HandlerResult Refuse(CSessionContext& session, int place);

/// Ends the session with the number of the failing place as the reason. Returns kSessionEnded.
HandlerResult EndSession(CSessionContext& session, int place);

/// Initialises the LZO library once per process; any thread. The decompressor below calls it;
/// a compressor (the gateway side) calls it before its first use.
void LzoInitOnce();

/// Decompresses the LZO1B stream [in, in + inBytes) into the worker's decompression buffer
/// (all kDecompressBufferBytes of it). True with *out and *outBytes set to the output; on a
/// stream that cannot be decompressed, logs "lzo1b_decompress_safe failed: %d,line %d" (the
/// library's code, `place`) at level 3 with tag "qx" and returns false: the caller then
/// refuses the message (such a stream never decompresses). Session worker thread.
bool DecompressLzo1b(WorkerBuffers& buffers, const unsigned char* in, size_t inBytes, int place,
                     unsigned char** out, size_t* outBytes);

/// The most an LZO1B stream of `inBytes` input bytes can take (incompressible input grows).
constexpr size_t Lzo1bCompressBound(size_t inBytes) { return inBytes + inBytes / 16 + 64 + 3; }

}  // namespace qx
