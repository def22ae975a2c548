// The log batch handler over any message: length, table name, packing and record checks
// before anything is stored, then the store path against a database that cannot be reached.
// Input: mode (1) | message. Mode bit 0 keeps the message's own length field (otherwise it
// is set to the message size, so that the checks after it are reached), bit 1 keeps the
// compressed flag (otherwise 0), bit 2 hands the payload over still enciphered.
#include <cstring>
#include <memory>
#include <string>

#include "foundation/Coding.h"
#include "foundation/DbConnection.h"
#include "foundation/SessionCipher.h"
#include "ingest/HandlerSupport.h"
#include "ingest/LogBatch.h"
#include "ingest/SessionContext.h"
#include "ingest/TableTemplates.h"
#include "tests/fuzz/FuzzTargets.h"

namespace qxfuzz {
namespace {

class CFuzzSession : public qx::CSessionContext {
 public:
  CFuzzSession() {
    static const unsigned char kKey[8] = {'f', 'u', 'z', 'z', 'k', 'e', 'y', '1'};
    slot_.receiveBuffer.reset(new unsigned char[qx::kReceiveBufferBytes]);
    FuzzCheck(buffers_.Allocate(), "worker buffers");
    cipher_.SetKey(kKey);
  }

  // A fresh session around `message`, whose first `size` bytes are in the receive buffer.
  void Take(const unsigned char* message, size_t size, bool deciphered) {
    slot_.state = qx::SessionState::kInUse;
    slot_.accountIndex = 0;
    slot_.attachState = qx::AttachState::kNone;
    qx::SetFixedText(slot_.accountName, qx::kAcctNameBytes, "fuzz");
    qx::SetFixedText(slot_.accountDatabase, qx::kAcctDatabaseBytes, "fuzz_db");
    slot_.db = std::make_unique<qx::CDbConnection>();
    OfflineConnection();  // sets the refusing port
    slot_.db->Init(qx::kDbTypeMySql, "qxfuzz", "qxfuzz", "fuzz_db");
    std::memcpy(slot_.receiveBuffer.get(), message, size);
    slot_.received = static_cast<uint32_t>(size);
    slot_.consumed = 0;
    slot_.currentDeciphered = deciphered;
    worker_ = qx::WorkerState();
    worker_.deviceKey = "00:00:00:00:00:01_fuzz_db";
    worker_.accountDatabase = "fuzz_db";
    closed_ = false;
  }

  qx::SessionSlot& Slot() override { return slot_; }
  qx::WorkerState& Worker() override { return worker_; }
  qx::WorkerBuffers& Buffers() override { return buffers_; }
  qx::CSessionCipher& Cipher() override { return cipher_; }
  int CloseSession(int reason) override {
    if (!slot_.InUse()) return 0;
    closed_ = true;
    slot_.state = qx::SessionState::kFree;
    slot_.db.reset();
    return 0;
  }
  bool closed() const { return closed_; }

 private:
  qx::SessionSlot slot_;
  qx::WorkerState worker_;
  qx::WorkerBuffers buffers_;
  qx::CSessionCipher cipher_;
  bool closed_ = false;
};

}  // namespace

void FuzzLogBatch(const uint8_t* data, size_t size) {
  if (size < 1) return;
  ScratchDir();
  static CFuzzSession* session = [] {
    qx::SetTemplateRetryForTest(1, 0);  // the template file is not there: one attempt, no pause
    return new CFuzzSession;
  }();
  const uint8_t mode = data[0];
  std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (message.size() > qx::kReceiveBufferBytes) return;
  auto* m = reinterpret_cast<unsigned char*>(message.data());
  if (!(mode & 1) && message.size() >= 8) qx::EncodeFixed32(m + 4, static_cast<uint32_t>(message.size()));
  if (!(mode & 2) && message.size() >= 12) qx::EncodeFixed32(m + 8, 0);
  session->Take(m, message.size(), !(mode & 4));

  const uint32_t before = session->Slot().consumed;
  // Framed as the dispatcher frames it.
  const qx::HandlerResult r = qx::HandleFramed(*session, qx::kLogBatchFraming, &qx::OnLogBatch);
  qx::SessionSlot& slot = session->Slot();
  if (r != qx::HandlerResult::kConsumed) FuzzCheck(slot.consumed == before, "a message not handled is not consumed");
  if (r == qx::HandlerResult::kRefused || r == qx::HandlerResult::kSessionEnded)
    FuzzCheck(session->closed(), "a refused or ended session is closed");
  if (r == qx::HandlerResult::kConsumed) {
    FuzzCheck(slot.consumed == before + qx::DecodeFixed32(m + 4), "a handled message is consumed whole");
    FuzzCheck(slot.consumed <= slot.received, "never past what was received");
  }
}

}  // namespace qxfuzz
