// The framing shared by the session worker and the stand-in sessions, and the helpers of the
// handlers: refusing, ending, LZO1B.
#include "ingest/HandlerSupport.h"

#include <lzo/lzo1b.h>
#include <lzo/lzoconf.h>

#include <mutex>

#include "foundation/Coding.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "foundation/SessionCipher.h"
#include "ingest/IngestCounters.h"

namespace qx {

HandlerResult HandleFramed(CSessionContext& session, const FrameRule& rule, SessionHandler handler) {
  SessionSlot& slot = session.Slot();
  // For kFixed this is already the whole length: an attachment start takes 168 bytes, whatever its
  // second word holds.
  uint32_t length = rule.headerBytes;
  if (rule.framing != Framing::kFixed) {
    if (slot.Available() < kSessionHeaderBytes) return HandlerResult::kIncomplete;
    length = DecodeFixed32(slot.Current() + kSessionLengthOffset);
    // A length below the header or beyond the receive buffer can never be handled.
    if (length < rule.headerBytes || length > kMaxSessionMessageBytes)
      return Refuse(session, kConfuseBadLength, kCloseProtocolError);
  }
  // The range check has to come before this wait: a length beyond the receive buffer would
  // otherwise give kIncomplete forever.
  if (slot.Available() < length) return HandlerResult::kIncomplete;

  if (rule.framing == Framing::kSkip) {
    // No handler runs for kSkip, so the offset and the activity time that a handler would update
    // are moved here.
    slot.consumed += length;
    slot.lastActivity = session.Now();
    return HandlerResult::kConsumed;
  }
  SessionFrame frame;
  frame.bytes = slot.Current();
  frame.command = DecodeFixed32(frame.bytes + kSessionCommandOffset);
  frame.length = length;
  frame.headerBytes = rule.headerBytes;
  // Deciphered once: the flag says so whatever hands the message over.
  if (rule.framing == Framing::kDeciphered && !slot.currentDeciphered) {
    session.Cipher().DecryptBlocks(frame.Payload(), frame.PayloadBytes());
    slot.currentDeciphered = true;
  }
  const HandlerResult result = handler(session, frame);
  // The mark belongs to the message at the consumed offset. After any other result it stays set,
  // because that message may still lie there in plain text and a second pass would garble it.
  if (result == HandlerResult::kConsumed) slot.currentDeciphered = false;
  return result;
}

// The place goes to the log and the reason to the session: a bad length logs 644 but closes with
// kCloseProtocolError.
HandlerResult Refuse(CSessionContext& session, int place, int reason) {
  IngestCounters::Add(g_IngestCounters.messagesRefused, 1);
  g_LogFile.Write(kLevelWarning, session.Slot().Tag().c_str(), "%s",
                  FormatMessageText(kMsgDataConfuse, place).c_str());
  session.CloseSession(reason);
  return HandlerResult::kRefused;
}

HandlerResult Refuse(CSessionContext& session, int place) { return Refuse(session, place, place); }

// Unlike Refuse, this neither logs nor counts, so a caller that wants a record writes it first.
HandlerResult EndSession(CSessionContext& session, int place) {
  session.CloseSession(place);
  return HandlerResult::kSessionEnded;
}

void LzoInitOnce() {
  static std::once_flag once;
  // Concurrent first callers wait here until the one running lzo_init has finished.
  std::call_once(once, [] { lzo_init(); });
}

bool DecompressLzo1b(WorkerBuffers& buffers, const unsigned char* in, size_t inBytes, int place,
                     unsigned char** out, size_t* outBytes) {
  LzoInitOnce();
  // Capacity on the way in, bytes written on the way out; the safe decompressor fails rather than
  // write beyond it.
  lzo_uint produced = kDecompressBufferBytes;
  const int r = lzo1b_decompress_safe(in, inBytes, buffers.decompress.get(), &produced, nullptr);
  if (r < 0) {
    g_LogFile.Write(kLevelError, kTagQx, "lzo1b_decompress_safe failed: %d,line %d", r, place);
    return false;
  }
  *out = buffers.decompress.get();
  *outBytes = produced;
  // The output lies in the worker's one buffer, so the next call with the same buffers overwrites
  // it.
  return true;
}

}  // namespace qx
