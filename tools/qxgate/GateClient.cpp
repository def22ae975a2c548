// Gateway side of the handshake, the login and the framing of log batches and attachments.
#include "tools/qxgate/GateClient.h"

#include <lzo/lzo1b.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "foundation/AccountRegistry.h"
#include "foundation/Coding.h"
#include "foundation/SecureSettings.h"
#include "foundation/Wire.h"
#include "ingest/HandlerSupport.h"
#include "ingest/RecordLayouts.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "tools/qxgate/RecordGenerator.h"

namespace qxgate {

using namespace qx;

// Plays the sending end of a sync session over one socket. A session runs in a fixed order:
// connect, version exchange, login, then log batches or an attachment, and last a shut of the
// sending direction. The login reply carries position slots, from which the number of the next
// record to send is taken. Session payloads are packed first and enciphered last, behind a header
// that stays readable. Failures come back as false, -1 or an empty result, and the two send loops
// turn them into a text for the caller.
bool ReplyPosition(const LoginReply& reply, const std::string& table, PositionSlot* slot) {
  if (!reply.Accepted()) return false;
  const int index = CAccountRegistry::SlotForTable(table, true);  // as the batch handler files it
  if (index < 0) return false;
  // The reply's size alone picks the layout, since the slots start at a different offset in each.
  const bool v1 = reply.bytes.size() == kReplyV1Bytes;
  const size_t at = (v1 ? kReplyV1HeadBytes : kReplySlotsOffset) + static_cast<size_t>(index) * kPositionSlotBytes;
  // Tests the end of the slot, not its start, so a slot cut off by the end of a short reply is
  // refused instead of read past the buffer.
  if (reply.bytes.size() < at + kPositionSlotBytes) return false;
  std::memcpy(slot->bytes, reply.bytes.data() + at, kPositionSlotBytes);
  return true;
}

uint32_t ResumeSequence(const LoginReply& reply, const std::string& table) {
  PositionSlot s;
  // The slot is found by record type, so it may still name another day's table; its number counts
  // only when the names match. The test order matters, as `s` is filled only once ReplyPosition
  // succeeds. If a batch from 1 had 500 rows stored, the slot holds 501 and sending resumes there.
  if (!ReplyPosition(reply, table, &s) || s.tableName() != table || s.recordNumber() < 1) return 1;
  return static_cast<uint32_t>(s.recordNumber());
}

bool ParseMac(const std::string& text, unsigned char mac[6]) {
  std::string hex;
  for (char c : text) {
    // Separators are dropped wherever they stand, so only the count of digits decides:
    // "0:11:22:33:44:55" leaves 11 and fails.
    if (c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex += c;
  }
  if (hex.size() != 12) return false;
  // Every character was checked as a hex digit above, so stoul cannot throw here. `mac` is written
  // only at this point and keeps its old contents on failure.
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<unsigned char>(std::stoul(hex.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16));
  return true;
}

void BuildVersionMessage(uint32_t version, uint32_t result, unsigned char out[kHandshakeBytes]) {
  // Clears the whole message first, so bytes that no field covers go out as zero and not as
  // leftover stack contents.
  std::memset(out, 0, kHandshakeBytes);
  EncodeFixed32(out + kVerCommandOffset, kCmdVersion);
  EncodeFixed32(out + kVerVersionOffset, version);
  EncodeFixed32(out + kVerResultOffset, result);
}

void BuildLoginMessage(const std::string& account, const std::string& password, const unsigned char mac[6],
                       unsigned char out[kHandshakeBytes]) {
  std::memset(out, 0, kHandshakeBytes);
  EncodeFixed32(out + kLoginCommandOffset, kCmdLogin);
  SetFixedText(out + kLoginNameOffset, kAcctNameBytes, account);
  SetFixedText(out + kLoginPasswordOffset, kAcctPasswordBytes, password);
  std::memcpy(out + kLoginMacOffset, mac, 6);
}

CSessionCipher TransportCipher() { return MakeTransportCipher(); }

namespace {

// A message of `headerBytes` (left zero) followed by `bytes`, LZO1B-compressed when `compress`
// is set. Empty when the compressor fails.
std::vector<unsigned char> HeaderAndPayload(size_t headerBytes, const unsigned char* bytes, size_t count,
                                            bool compress) {
  std::vector<unsigned char> out;
  if (compress) {
    LzoInitOnce();
    // LZO does not check the room in its output, so the buffer must have the worst-case size
    // before the call; it is cut to the packed size afterwards.
    out.resize(headerBytes + Lzo1bCompressBound(count));
    std::unique_ptr<unsigned char[]> work(new unsigned char[LZO1B_MEM_COMPRESS]);
    lzo_uint packed = 0;
    if (lzo1b_1_compress(bytes, count, out.data() + headerBytes, &packed, work.get()) != LZO_E_OK) return {};
    out.resize(headerBytes + packed);
  } else {
    out.resize(headerBytes + count);
    // `bytes` may be null when `count` is 0, as for the empty closing piece of an attachment, and
    // memcpy must not be given a null pointer even then.
    if (count > 0) std::memcpy(out.data() + headerBytes, bytes, count);
  }
  return out;
}

}  // namespace

std::vector<unsigned char> BuildLogBatch(const std::string& table, uint32_t firstSequence, uint32_t recordCount,
                                         const unsigned char* records, size_t recordBytes, bool compress,
                                         const CSessionCipher& cipher) {
  std::vector<unsigned char> out = HeaderAndPayload(kLogBatchHeaderBytes, records, recordBytes, compress);
  if (out.empty()) return out;
  unsigned char* h = out.data();
  EncodeFixed32(h + kSessionCommandOffset, kCmdLogBatch);
  EncodeFixed32(h + kSessionLengthOffset, static_cast<uint32_t>(out.size()));
  EncodeFixed32(h + kPackedCompressedOffset, compress ? 1u : 0u);
  EncodeFixed32(h + kPackedLengthOffset, static_cast<uint32_t>(out.size()));
  EncodeFixed32(h + kLogBatchFirstSequenceOffset, firstSequence);
  EncodeFixed32(h + kLogBatchCountOffset, recordCount);
  SetFixedText(h + kLogBatchTableOffset, kTableNameFieldBytes, table);
  // Runs last and skips the header, so the receiver can read command and length before
  // deciphering. The payload is not padded, which keeps the length written above valid.
  cipher.EncryptBlocks(h + kLogBatchHeaderBytes, out.size() - kLogBatchHeaderBytes);
  return out;
}

bool SendGeneratedLogs(CGateClient& client, const SendLogsOptions& o, std::atomic<uint64_t>* sent,
                       std::string* error) {
  const CSessionCipher cipher = TransportCipher();
  // A batch size of 0 would never let the inner loop advance `seq`, and the outer loop would not
  // end.
  const uint32_t batch = o.batchRecords == 0 ? 1 : o.batchRecords;
  std::string records;
  std::string one;
  uint32_t seq = o.firstSequence;
  const uint64_t end = static_cast<uint64_t>(o.firstSequence) + o.count;
  while (seq < end) {
    records.clear();
    const uint32_t first = seq;
    uint32_t inBatch = 0;
    while (seq < end && inBatch < batch) {
      one.clear();
      if (GenerateRecord(o.table, seq, o.seed, one, o.devId) <= 0) {
        *error = "no records can be made for table '" + o.table + "'";
        return false;
      }
      // Closes the batch before the limit is passed: with 999,900 bytes held, a 200-byte record
      // must wait. `seq` has not moved, so the next round generates the same record again and no
      // number is skipped. The first record is taken whatever its size, so each batch makes
      // progress.
      if (!records.empty() && records.size() + one.size() > kMaxBatchRecordBytes) break;
      records += one;
      ++seq;
      ++inBatch;
    }
    std::vector<unsigned char> message =
        BuildLogBatch(o.table, first, inBatch, reinterpret_cast<const unsigned char*>(records.data()), records.size(),
                      o.compress, cipher);
    if (message.empty()) {
      *error = "compression failed";
      return false;
    }
    if (!client.Send(message.data(), message.size())) {
      *error = "the connection was lost after " + std::to_string(first - o.firstSequence) + " records";
      return false;
    }
    // Raised by whole batches, only after the send succeeded. Relaxed order is enough for a plain
    // progress count that guards no other data.
    if (sent != nullptr) sent->fetch_add(inBatch, std::memory_order_relaxed);
  }
  return true;
}

std::vector<unsigned char> BuildAttachStart(uint32_t fileSize, uint32_t fileOffset, uint32_t fileNumber,
                                            const std::string& table, const std::string& name) {
  std::vector<unsigned char> out(kAttachStartBytes, 0);
  unsigned char* m = out.data();
  EncodeFixed32(m + kSessionCommandOffset, kCmdAttachStart);
  EncodeFixed32(m + kAttachSizeOffset, fileSize);
  EncodeFixed32(m + kAttachOffsetOffset, fileOffset);
  EncodeFixed32(m + kAttachNumberOffset, fileNumber);
  SetFixedText(m + kAttachTableOffset, kTableNameFieldBytes, table);
  SetFixedText(m + kAttachNameOffset, kAttachNameBytes, name);
  return out;
}

std::vector<unsigned char> BuildAttachData(const unsigned char* piece, size_t pieceBytes, bool compress,
                                           const CSessionCipher& cipher) {
  std::vector<unsigned char> out = HeaderAndPayload(kAttachDataHeaderBytes, piece, pieceBytes, compress);
  if (out.empty()) return out;
  unsigned char* m = out.data();
  EncodeFixed32(m + kSessionCommandOffset, kCmdAttachData);
  // Both length fields hold the size of the whole message, so an uncompressed piece of 1,000 bytes
  // gives 1,016 with its 16-byte header.
  EncodeFixed32(m + kSessionLengthOffset, static_cast<uint32_t>(out.size()));
  EncodeFixed32(m + kPackedCompressedOffset, compress ? 1u : 0u);
  EncodeFixed32(m + kPackedLengthOffset, static_cast<uint32_t>(out.size()));
  cipher.EncryptBlocks(m + kAttachDataHeaderBytes, out.size() - kAttachDataHeaderBytes);
  return out;
}

bool SendAttachment(CGateClient& client, const SendAttachOptions& o, const std::string& content, uint32_t* pieces,
                    std::string* error) {
  // Size and offset travel as 32-bit fields; this check keeps the cast below exact.
  if (content.size() > 0xffffffffu) {
    *error = "the file is larger than 4 GiB";
    return false;
  }
  // An offset equal to the size is allowed and leads to the single empty piece below.
  if (o.offset > content.size()) {
    *error = "the offset lies beyond the end of the file";
    return false;
  }
  const size_t step = o.pieceBytes == 0 || o.pieceBytes > kMaxAttachPieceBytes ? kMaxAttachPieceBytes : o.pieceBytes;
  const std::vector<unsigned char> start =
      BuildAttachStart(static_cast<uint32_t>(content.size()), o.offset, o.number, o.table, o.name);
  if (!client.Send(start.data(), start.size())) {
    *error = "the connection was lost before the start message";
    return false;
  }
  const CSessionCipher cipher = TransportCipher();
  uint32_t sent = 0;
  // With 150,000 bytes, offset 0 and pieces of 65,536, this sends 65,536, 65,536 and 18,928 bytes.
  for (size_t at = o.offset; at < content.size(); at += step) {
    const size_t n = content.size() - at < step ? content.size() - at : step;
    const std::vector<unsigned char> message =
        BuildAttachData(reinterpret_cast<const unsigned char*>(content.data()) + at, n, o.compress, cipher);
    if (message.empty()) {
      *error = "compression failed";
      return false;
    }
    if (!client.Send(message.data(), message.size())) {
      *error = "the connection was lost after " + std::to_string(at) + " bytes";
      return false;
    }
    ++sent;
  }
  if (sent == 0) {
    // Nothing left to send: one empty piece still completes the file on the server.
    const std::vector<unsigned char> message = BuildAttachData(nullptr, 0, false, cipher);
    // Needs no test for an empty message: without compression the build cannot fail and yields at
    // least the header.
    if (!client.Send(message.data(), message.size())) {
      *error = "the connection was lost before the last piece";
      return false;
    }
    sent = 1;
  }
  if (pieces != nullptr) *pieces = sent;
  return true;
}

CGateClient::~CGateClient() { Close(); }

bool CGateClient::Connect(const std::string& host, int port, uint32_t timeoutMs) {
  // Drops an earlier connection first, or its descriptor would leak when `fd_` is overwritten.
  Close();
  fd_ = TcpConnect(host, port, timeoutMs);
  return fd_ >= 0;
}

void CGateClient::Close() {
  CloseSocket(fd_);
  // Makes later sends and receives fail at once instead of using a number the system may have
  // given to another socket.
  fd_ = -1;
}

bool CGateClient::Send(const void* data, size_t length) { return fd_ >= 0 && SendAll(fd_, data, length); }

bool CGateClient::Receive(void* buffer, size_t length, uint32_t timeoutMs) {
  return fd_ >= 0 && ReceiveAll(fd_, buffer, length, timeoutMs);
}

bool CGateClient::WaitClosed(uint32_t timeoutMs) {
  if (fd_ < 0) return true;
  // One deadline covers the whole wait, so a server that keeps sending cannot prolong it: after
  // 3,000 of 5,000 ms, the next wait gets 2,000.
  const uint64_t deadline = MonotonicMs() + timeoutMs;
  unsigned char sink[4096];
  for (;;) {
    uint64_t now = MonotonicMs();
    if (now >= deadline) return false;
    int rc = WaitReadable(fd_, static_cast<uint32_t>(deadline - now));
    if (rc < 0) return true;
    if (rc == 0) return false;
    // The qualifier is needed because the member Receive hides the free function. End of stream
    // and a read error both count as closed.
    if (qx::Receive(fd_, sink, sizeof sink) <= 0) return true;
  }
}

bool CGateClient::Finish(uint32_t timeoutMs) {
  if (fd_ < 0) return true;
  if (!ShutdownWrite(fd_)) return false;
  bool closed = WaitClosed(timeoutMs);
  // Releases the socket after a timeout too; only a failed shutdown above leaves it open.
  Close();
  return closed;
}

// A failed send of either message also gives -1, so `answer` may already be filled when -1 is
// returned.
int CGateClient::Handshake(uint32_t version, unsigned char* answer) {
  unsigned char message[kHandshakeBytes];
  BuildVersionMessage(version, 0, message);
  if (!Send(message, sizeof message)) return -1;
  unsigned char reply[kHandshakeBytes];
  if (!Receive(reply, sizeof reply)) return -1;
  if (answer != nullptr) std::memcpy(answer, reply, sizeof reply);
  const uint32_t result = DecodeFixed32(reply + kVerResultOffset);
  // The confirmation is the version message again with the result the server gave.
  BuildVersionMessage(version, result, message);
  if (!Send(message, sizeof message)) return -1;
  return static_cast<int>(result);
}

LoginReply CGateClient::Login(const std::string& account, const std::string& password, const unsigned char mac[6],
                              uint32_t version) {
  LoginReply reply;
  unsigned char message[kHandshakeBytes];
  BuildLoginMessage(account, password, mac, message);
  if (!Send(message, sizeof message)) return reply;
  // Reads in two steps, because the full length depends on the command in the first part. Asking
  // for the long form at once would run into the timeout on an accepted version-1 login.
  reply.bytes.resize(kReplyV1HeadBytes);
  if (!Receive(reply.bytes.data(), kReplyV1HeadBytes)) return LoginReply{};
  const uint32_t command = DecodeFixed32(reply.bytes.data());
  const size_t total = (version == kClientVersion1 && command == kCmdLoginAccepted) ? kReplyV1Bytes : kReplyBytes;
  reply.bytes.resize(total);
  if (!Receive(reply.bytes.data() + kReplyV1HeadBytes, total - kReplyV1HeadBytes)) return LoginReply{};
  // Set only after all bytes are in, so Accepted() is never true for a partial reply.
  reply.command = command;
  return reply;
}

bool CGateClient::HandshakeAndLogin(const std::string& account, const std::string& password,
                                    const unsigned char mac[6], uint32_t version, LoginReply* reply) {
  // Any result but 0 stops before the login, leaving `*reply` untouched; a refused login still
  // hands its reply over.
  if (Handshake(version) != 0) return false;
  LoginReply r = Login(account, password, mac, version);
  const bool ok = r.Accepted();
  if (reply != nullptr) *reply = std::move(r);
  return ok;
}

}  // namespace qxgate
