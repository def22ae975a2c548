// What a session message handler sees of its session: the slot with the receive buffer and
// the account database connection, the worker's slice bookkeeping and buffers, the transport
// cipher, and the way to end the session. The session worker (syncserver/) implements
// CSessionContext; the handlers of log batches, attachments and configuration tables use it
// (their frame and results: ingest/HandlerSupport.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/AccountFile.h"
#include "foundation/Coding.h"
#include "foundation/Wire.h"

namespace qx {

class CDbConnection;
class CSessionCipher;

constexpr uint32_t kReceiveBufferBytes = kMaxSessionMessageBytes;  // one message must fit
constexpr uint32_t kDecompressBufferBytes = 1048576;    // a batch's records after decompression
constexpr uint32_t kEscapeBufferBytes = 4096;           // six of them, fixed-width texts
constexpr uint32_t kEscapeBufferCount = 6;
constexpr uint32_t kLargeEscapeBufferBytes = 131072;    // one variable text of up to 65,535 bytes

// Reasons of CSessionContext::CloseSession; the handlers pass the numbers of their own places.
constexpr int kCloseByGateway = 0;          // the gateway closed the connection, or the receive failed
constexpr int kCloseIdle = -1;              // silent for longer than the idle time-out
constexpr int kCloseWorkerStopping = 176;
constexpr int kCloseServiceStopping = 546;
constexpr int kCloseProtocolError = 645;    // a message the framing refuses (message 132)

// Whether a worker's slot serves a session. A session is taken up (kInUse) and ended once
// (kFree again); ending a free slot does nothing.
enum class SessionState : unsigned char { kFree, kInUse };

// The attachment transfer of a session. A start message opens a file (kReceiving); the piece
// that reaches the announced size closes it (kComplete). A log batch may not arrive while a
// file is being received, nor a data message while none is.
enum class AttachState : unsigned char {
  kNone,       // no start message in this session yet
  kComplete,   // the last file was received whole and closed
  kReceiving,  // a file is open and its pieces are arriving
};

// The one session of a worker. Zero-filled (reset) when a session is taken up.
// Touched only by the worker's thread.
struct SessionSlot {
  SessionState state = SessionState::kFree;
  int socket = -1;  // the connection while the session is in use
  uint32_t accountIndex = 0;
  // Attachment transfer state.
  AttachState attachState = AttachState::kNone;
  uint32_t fileNumber = 0;
  uint32_t fileSize = 0;
  uint32_t fileOffset = 0;
  // Receive buffer invariant:
  //   | processed (0..consumed) | unprocessed (consumed..received) | free (received..kReceiveBufferBytes) |
  uint32_t received = 0;
  uint32_t consumed = 0;
  // The message at `consumed` has had its payload deciphered already (it is never deciphered twice).
  bool currentDeciphered = false;
  uint32_t lastActivity = 0;  // TickCount32 of the last receive and of the last handled message
  uint32_t accountOptions = 0;
  unsigned char accountName[kAcctNameBytes] = {};        // the account record's name field
  unsigned char accountDatabase[kAcctDatabaseBytes] = {}; // and its database field
  std::string attachName;
  FILE* attachFile = nullptr;
  FILE* secondFile = nullptr;
  std::unique_ptr<CDbConnection> db;
  std::unique_ptr<unsigned char[]> receiveBuffer;  // kReceiveBufferBytes, per session
  int encodeAttach = 0;  // EncodeAttach of config/qxtools.ini, read again on every receive
  int attachEncoded = 0; // encodeAttach when the current attachment was started (its "e_"/"n_" name)
  int released = 0;      // 1 once the session has left ConnectionCountMap
  // TickCount32 of the last statement of a configuration-table handler; 0 none yet. The handlers
  // reopen a connection that has been idle longer than a minute.
  uint32_t dbLastUse = 0;
  // Set when the COMMIT of a log batch that was still in flight turned out to have failed (or
  // its position could not move): the place the session must end with. The log batch handler
  // and the dispatcher end it (SettleLogBatch, ingest/LogBatch.h).
  int batchEndPlace = 0;

  bool InUse() const { return state == SessionState::kInUse; }
  /// The account name as text, bounded by its 20-byte field (the tag of the session's records).
  std::string Tag() const { return FixedText(accountName, kAcctNameBytes); }
  /// The account database name, bounded by its 32-byte field.
  std::string Database() const { return FixedText(accountDatabase, kAcctDatabaseBytes); }
  /// The unprocessed bytes at `consumed`.
  unsigned char* Current() { return receiveBuffer.get() + consumed; }
  uint32_t Available() const { return received - consumed; }
};

// Per-worker bookkeeping of the time slices (aggregation tables) and the session's identity.
struct WorkerState {
  int previousSlice = -1;
  int currentSlice = -1;
  std::string currentDate;   // yyyymmdd of the slice being filled
  std::string deviceKey;     // MAC text + "_" + account database
  std::string accountDatabase;
  std::string user;          // database user and password from the listener
  std::string password;
  std::string attachPath;    // full path of the attachment file being written (a fallback's included)
};

// Buffers allocated once per worker and reused for every message.
struct WorkerBuffers {
  std::unique_ptr<unsigned char[]> decompress;            // kDecompressBufferBytes
  std::unique_ptr<char[]> escape[kEscapeBufferCount];     // kEscapeBufferBytes each
  std::unique_ptr<char[]> largeEscape;                    // kLargeEscapeBufferBytes
  /// Allocates all of them; false when memory is short.
  bool Allocate();
};

class CSessionContext {
 public:
  virtual ~CSessionContext() = default;
  virtual SessionSlot& Slot() = 0;
  virtual WorkerState& Worker() = 0;
  virtual WorkerBuffers& Buffers() = 0;
  virtual CSessionCipher& Cipher() = 0;
  /// Ends the session (closes the socket, saves positions, logs the reason). Returns 0.
  /// Safe to call twice: closing a free slot does nothing.
  virtual int CloseSession(int reason) = 0;
  /// The millisecond tick the session's times (lastActivity, dbLastUse) are taken from, the one
  /// the worker's idle check compares them with. Default: TickCount32.
  virtual uint32_t Now();
};

}  // namespace qx
