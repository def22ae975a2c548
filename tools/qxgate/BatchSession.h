// A stand-in for the session worker around the log batch handler: it owns a real database
// connection, the worker's real buffers and cipher, and records why the session was ended;
// and the log batch messages a gateway would send it. Used by the ingestion tests and the
// in-process stage of the ingestion benchmark. Header only: it needs the ingestion library
// and LZO, not the gateway client.
#pragma once

#include <lzo/lzo1b.h>
#include <lzo/lzoconf.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Coding.h"
#include "foundation/DbConnection.h"
#include "foundation/SessionCipher.h"
#include "ingest/HandlerSupport.h"
#include "ingest/LogBatch.h"
#include "ingest/SessionContext.h"
#include "ingest/TableNames.h"

namespace qxgate {

/// The key of the stand-in's cipher and of its messages: the default transport key.
inline constexpr unsigned char kTestTransportKey[8] = {'z', 'o', 'l', 'v', 'i', 'm', 'e', 'p'};

class CBatchSession : public qx::CSessionContext {
 public:
  /// `db` must be connected to the account database.
  CBatchSession(std::unique_ptr<qx::CDbConnection> db, const std::string& deviceKey, uint32_t accountIndex,
                const std::string& accountName, const std::string& database) {
    slot_.state = qx::SessionState::kInUse;
    slot_.accountIndex = accountIndex;
    qx::SetFixedText(slot_.accountName, qx::kAcctNameBytes, accountName);
    qx::SetFixedText(slot_.accountDatabase, qx::kAcctDatabaseBytes, database);
    slot_.db = std::move(db);
    slot_.receiveBuffer.reset(new unsigned char[qx::kReceiveBufferBytes]);
    buffers_.Allocate();
    cipher_.SetKey(kTestTransportKey);
    worker_.deviceKey = deviceKey;
    worker_.accountDatabase = database;
  }

  qx::SessionSlot& Slot() override { return slot_; }
  qx::WorkerState& Worker() override { return worker_; }
  qx::WorkerBuffers& Buffers() override { return buffers_; }
  qx::CSessionCipher& Cipher() override { return cipher_; }
  /// As the worker does: a batch's COMMIT still in flight is settled, then the connection goes
  /// (uncommitted work is lost) and the slot is free.
  int CloseSession(int reason) override {
    if (!slot_.InUse()) return 0;
    closeReasons.push_back(reason);
    slot_.state = qx::SessionState::kFree;
    if (slot_.db) slot_.db->FinishCommit();
    slot_.db.reset();
    return 0;
  }
  ~CBatchSession() override {
    if (slot_.db) slot_.db->FinishCommit();
  }

  /// Puts the first `available` bytes of `message` (all by default) at the start of the
  /// receive buffer, as the dispatcher presents a message: not yet deciphered.
  void Receive(const std::string& message, size_t available = std::string::npos) {
    if (message.size() > qx::kReceiveBufferBytes) std::abort();  // no message is longer than the buffer
    const size_t n = available < message.size() ? available : message.size();
    std::memcpy(slot_.receiveBuffer.get(), message.data(), n);
    slot_.received = static_cast<uint32_t>(n);
    slot_.consumed = 0;
    slot_.currentDeciphered = false;
  }
  /// The rest of the message arrives.
  void ReceiveRest(const std::string& message) {
    std::memcpy(slot_.receiveBuffer.get() + slot_.received, message.data() + slot_.received,
                message.size() - slot_.received);
    slot_.received = static_cast<uint32_t>(message.size());
  }

  /// Frames the log batch in the receive buffer as the dispatcher does and hands it to the handler;
  /// then, unless `overlapBatches`, settles the batch's last COMMIT (its position has moved when
  /// this returns), as the dispatcher does when the gateway falls silent.
  qx::HandlerResult Deliver() {
    qx::HandlerResult r = qx::HandleFramed(*this, qx::kLogBatchFraming, &qx::OnLogBatch);
    if (!overlapBatches && slot_.InUse() && qx::SettleLogBatch(*this) == qx::BatchSettle::kEnded)
      r = qx::HandlerResult::kSessionEnded;
    return r;
  }
  /// Settles the last batch's COMMIT as the dispatcher does before another message.
  qx::BatchSettle Settle() { return qx::SettleLogBatch(*this); }

  /// The next batch overlaps the last COMMIT of the one before, as behind the dispatcher.
  bool overlapBatches = false;

  /// Receives the message whole and delivers it.
  qx::HandlerResult Send(const std::string& message) {
    Receive(message);
    return Deliver();
  }

  bool Closed() const { return !slot_.InUse(); }

  std::vector<int> closeReasons;

 private:
  qx::SessionSlot slot_;
  qx::WorkerState worker_;
  qx::WorkerBuffers buffers_;
  qx::CSessionCipher cipher_;
};

/// A handled message.
inline constexpr qx::HandlerResult kConsumed = qx::HandlerResult::kConsumed;

/// The handler failed: the session was refused or ended, or the message kept for a retry.
inline bool Failed(qx::HandlerResult r) { return r != kConsumed && r != qx::HandlerResult::kIncomplete; }

/// A log batch message as a gateway sends it: the 48-byte header, then the records, LZO1B
/// compressed when `compress`, enciphered in whole 8-byte blocks under the test key.
inline std::string BuildBatchMessage(const std::string& table, uint32_t firstSequence, uint32_t recordCount,
                                     const std::string& records, bool compress = false) {
  std::string payload = records;
  uint32_t packed = 0;
  if (compress) {
    static const int init = lzo_init();
    (void)init;
    std::vector<unsigned char> out(records.size() + records.size() / 16 + 64 + 3);
    std::vector<unsigned char> work(LZO1B_MEM_COMPRESS);
    lzo_uint outLength = out.size();
    lzo1b_1_compress(reinterpret_cast<const unsigned char*>(records.data()), records.size(), out.data(), &outLength,
                     work.data());
    payload.assign(reinterpret_cast<const char*>(out.data()), outLength);
    packed = static_cast<uint32_t>(qx::kLogBatchHeaderBytes + outLength);
  }
  std::string message(qx::kLogBatchHeaderBytes, '\0');
  message += payload;
  auto* p = reinterpret_cast<unsigned char*>(message.data());
  qx::EncodeFixed32(p + 0, 0x4040);
  qx::EncodeFixed32(p + 4, static_cast<uint32_t>(message.size()));
  qx::EncodeFixed32(p + 8, compress ? 1 : 0);
  qx::EncodeFixed32(p + 12, packed);
  qx::EncodeFixed32(p + 16, firstSequence);
  qx::EncodeFixed32(p + 20, recordCount);
  qx::SetFixedText(p + 24, qx::kTableNameFieldBytes, table);
  qx::CSessionCipher cipher;
  cipher.SetKey(kTestTransportKey);
  cipher.EncryptBlocks(p + qx::kLogBatchHeaderBytes, message.size() - qx::kLogBatchHeaderBytes);
  return message;
}

}  // namespace qxgate
