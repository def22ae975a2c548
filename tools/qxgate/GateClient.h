// The gateway side of the sync protocol: connection, version handshake, login and the
// framing of session messages (log batches enciphered under the transport key, optionally
// LZO1B-compressed). Used by qxgate, the tests and the benchmarks. One object per
// connection, used by one thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/AccountFile.h"
#include "foundation/SessionCipher.h"
#include "foundation/Wire.h"

namespace qxgate {

struct LoginReply {
  uint32_t command = 0;              // 0x2020 accepted, 0x1012 refused, 0 nothing arrived
  std::vector<unsigned char> bytes;  // the whole reply as received (204 or 1,446 bytes)
  bool Accepted() const { return command == qx::kCmdLoginAccepted; }
};

/// The position slot that `reply` holds for the type of `table` (a version-1 reply carries only
/// the first five slots whole). False when the reply was refused or holds no slot for it.
bool ReplyPosition(const LoginReply& reply, const std::string& table, qx::PositionSlot* slot);

/// The first record number a gateway sends of `table` after this login: the slot's record
/// number when the slot names `table` and holds one (1 or above), else 1 (the table starts
/// anew). The server stores (first sequence of a batch + rows committed) there, so this is
/// the record after the last one stored.
uint32_t ResumeSequence(const LoginReply& reply, const std::string& table);

/// Parses "00:11:22:33:44:55" (also with '-' or without separators). False when malformed.
bool ParseMac(const std::string& text, unsigned char mac[6]);

/// The 64-byte version message (also the confirmation, which carries the server's result).
void BuildVersionMessage(uint32_t version, uint32_t result, unsigned char out[qx::kHandshakeBytes]);
/// The 64-byte login message.
void BuildLoginMessage(const std::string& account, const std::string& password, const unsigned char mac[6],
                       unsigned char out[qx::kHandshakeBytes]);

/// A whole log batch message: header, then the records (LZO1B-compressed when `compress`),
/// enciphered in whole 8-byte blocks with `cipher`. Empty when compression fails.
std::vector<unsigned char> BuildLogBatch(const std::string& table, uint32_t firstSequence, uint32_t recordCount,
                                         const unsigned char* records, size_t recordBytes, bool compress,
                                         const qx::CSessionCipher& cipher);

/// The session cipher keyed with the transport key of the secure settings.
qx::CSessionCipher TransportCipher();

/// What send-logs sends: records `firstSequence` .. `firstSequence + count - 1` of `table`
/// from the deterministic generator, `batchRecords` to a batch (fewer when a batch would
/// not fit the server's buffers).
struct SendLogsOptions {
  std::string table = "F20240131";
  uint32_t firstSequence = 1;
  uint32_t count = 1000;
  uint32_t batchRecords = 500;
  bool compress = false;
  uint32_t seed = 1;
  uint32_t devId = 1;
};

/// Record bytes a batch may carry: the server decompresses into 1 MiB and receives whole
/// messages of at most 1 MiB.
constexpr size_t kMaxBatchRecordBytes = 1000000;

/// The 168-byte attachment start message (not enciphered): the file's size, the offset the
/// gateway resumes from (0: a new file), its number, the day table and the relative name.
std::vector<unsigned char> BuildAttachStart(uint32_t fileSize, uint32_t fileOffset, uint32_t fileNumber,
                                            const std::string& table, const std::string& name);
/// An attachment data message carrying one piece of a file, LZO1B-compressed when `compress`,
/// enciphered after its 16-byte header in whole 8-byte blocks. Empty when compression fails.
std::vector<unsigned char> BuildAttachData(const unsigned char* piece, size_t pieceBytes, bool compress,
                                           const qx::CSessionCipher& cipher);

/// What send-attach sends: a start message for `content`, then its bytes from `offset` on in
/// pieces of `pieceBytes`.
struct SendAttachOptions {
  std::string table;
  std::string name;
  uint32_t number = 1;
  uint32_t offset = 0;
  uint32_t pieceBytes = 65536;
  bool compress = false;
};

/// A piece must fit the server's buffers whole, also when it does not compress.
constexpr size_t kMaxAttachPieceBytes = 1000000;

class CGateClient;

/// Sends the attachment. `pieces` (may be null) receives the number of data messages sent.
/// True when everything was sent; otherwise `*error` says why.
bool SendAttachment(CGateClient& client, const SendAttachOptions& options, const std::string& content,
                    uint32_t* pieces, std::string* error);

/// Generates and sends the records. `sent` (may be null) is raised after each batch.
/// True when every batch was sent; otherwise `*error` says why.
bool SendGeneratedLogs(CGateClient& client, const SendLogsOptions& options, std::atomic<uint64_t>* sent,
                       std::string* error);

class CGateClient {
 public:
  CGateClient() = default;
  ~CGateClient();
  CGateClient(const CGateClient&) = delete;
  CGateClient& operator=(const CGateClient&) = delete;

  bool Connect(const std::string& host, int port, uint32_t timeoutMs = 5000);
  void Close();
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  bool Send(const void* data, size_t length);
  bool Receive(void* buffer, size_t length, uint32_t timeoutMs = 5000);
  /// True when the server closed the connection within `timeoutMs` (bytes that still
  /// arrive before the end are read and dropped).
  bool WaitClosed(uint32_t timeoutMs);
  /// Ends the session the way a gateway does when it has nothing more to send: the sending
  /// direction is shut, and the server, which reads the end of stream only after every message
  /// before it, closes once it has stored them all. True when that happened within `timeoutMs`.
  bool Finish(uint32_t timeoutMs);

  /// Sends the version message, reads the answer and sends the confirmation with the
  /// result it carried. Returns that result (0 accepted), or -1 when no answer came.
  /// `answer` (may be null) receives the server's 64 bytes.
  int Handshake(uint32_t version, unsigned char* answer = nullptr);

  /// Sends the login message and reads the reply: 1,446 bytes, or 204 when a version-1
  /// login was accepted. `reply.command` is 0 when nothing came.
  LoginReply Login(const std::string& account, const std::string& password, const unsigned char mac[6],
                   uint32_t version);

  /// Handshake and login in one: true when the login was accepted.
  bool HandshakeAndLogin(const std::string& account, const std::string& password, const unsigned char mac[6],
                         uint32_t version, LoginReply* reply = nullptr);

 private:
  int fd_ = -1;
};

}  // namespace qxgate
