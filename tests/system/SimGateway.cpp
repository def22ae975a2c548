// The resuming gateway of the system tests.
#include "tests/system/SimGateway.h"

#include <algorithm>
#include <cstring>

#include "foundation/AccountRegistry.h"
#include "foundation/Coding.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "tools/qxgate/RecordGenerator.h"

namespace qxsys {
namespace {

constexpr uint32_t kRetryPauseMs = 200;
constexpr uint32_t kFinishMs = 30000;  // the server stores what it holds, then closes
constexpr uint32_t kSendMs = 30000;

}  // namespace

void SetMacLast(GatewayPlan& plan, unsigned char last) { plan.mac[5] = last; }

std::string PlanRecords(const GatewayPlan& plan, uint32_t first, uint32_t count) {
  // The generator places sequence n at seed + (n - 1) / perSecond seconds of the day.
  std::string out;
  for (uint32_t i = 0; i < count; ++i)
    qxgate::GenerateRecord(plan.table, first + i, plan.startSecond, out, plan.devId, plan.perSecond);
  return out;
}

std::vector<unsigned char> PlanBatch(const GatewayPlan& plan, uint32_t first, uint32_t count) {
  const std::string records = PlanRecords(plan, first, count);
  return qxgate::BuildLogBatch(plan.table, first, count, reinterpret_cast<const unsigned char*>(records.data()),
                               records.size(), plan.compress, qxgate::TransportCipher());
}

uint32_t NextSequence(const qxgate::LoginReply& reply, const std::string& table) {
  return qxgate::ResumeSequence(reply, table);
}

bool CSimGateway::Session(uint32_t deadlineMs) {
  const int session = ++sessions_;
  qxgate::CGateClient client;
  if (!client.Connect("127.0.0.1", port_, 2000)) {
    lastError_ = "cannot connect";
    return false;
  }
  qx::SetSocketTimeouts(client.Fd(), kSendMs);  // a server that stops reading must not hang the test
  qxgate::LoginReply reply;
  if (!client.HandshakeAndLogin(plan_.account, plan_.password, plan_.mac, qx::kClientVersion3, &reply)) {
    lastError_ = reply.command == 0 ? "no login reply" : "login refused";
    return false;
  }
  const uint32_t next = NextSequence(reply, plan_.table);
  lastPosition_.store(next);
  if (next > plan_.total) {
    client.Finish(kFinishMs);
    return true;
  }
  if (next > 1) ++resumes_;
  for (uint32_t first = next; first <= plan_.total; first += plan_.batchRecords) {
    if (qx::MonotonicMs() >= deadlineMs) return false;
    const uint32_t count = std::min(plan_.batchRecords, plan_.total - first + 1);
    std::vector<unsigned char> message = PlanBatch(plan_, first, count);
    if (beforeSend && !beforeSend(session, message)) {
      if (!message.empty()) client.Send(message.data(), message.size());
      // The server sees the connection end right there. The gateway waits for its close, so
      // that the next login reports what became of everything before the cut: a login accepted
      // before the worker has read the old session's bytes reports positions they still move.
      client.Finish(kFinishMs);
      lastError_ = "cut by the test";
      return false;
    }
    if (!client.Send(message.data(), message.size())) {
      lastError_ = "connection lost while sending";
      return false;
    }
    if (plan_.pauseMs != 0) qx::SleepMs(plan_.pauseMs);
  }
  // The next login tells what was stored; the session ends as a gateway ends it.
  if (!client.Finish(kFinishMs)) lastError_ = "the server did not close after the last batch";
  return false;
}

bool CSimGateway::Run(uint32_t limitMs) {
  const uint64_t deadline = qx::MonotonicMs() + limitMs;
  while (qx::MonotonicMs() < deadline) {
    if (Session(static_cast<uint32_t>(deadline))) return true;
    qx::SleepMs(kRetryPauseMs);
  }
  return false;
}

void CSimGateway::Start(uint32_t limitMs) {
  thread_ = std::thread([this, limitMs] { result_ = Run(limitMs); });
}

bool CSimGateway::Join() {
  if (thread_.joinable()) thread_.join();
  return result_;
}

uint32_t LoginPosition(int port, const GatewayPlan& plan) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    qxgate::CGateClient client;
    qxgate::LoginReply reply;
    if (client.Connect("127.0.0.1", port, 2000) &&
        client.HandshakeAndLogin(plan.account, plan.password, plan.mac, qx::kClientVersion3, &reply)) {
      const uint32_t next = NextSequence(reply, plan.table);
      client.Finish(kFinishMs);
      return next;
    }
    qx::SleepMs(kRetryPauseMs);  // the previous session of this gateway may still be closing
  }
  return 0;
}

bool RunAll(std::vector<CSimGateway*> gateways, uint32_t limitMs) {
  for (CSimGateway* g : gateways) g->Start(limitMs);
  bool all = true;
  for (CSimGateway* g : gateways) all = g->Join() && all;
  return all;
}

}  // namespace qxsys
