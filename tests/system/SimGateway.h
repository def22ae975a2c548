// A gateway as the system tests need one: it logs in, reads its sync position from the login
// reply, sends the records from there in log batches, ends the session the way a gateway does
// and, whenever the connection breaks or the login is refused, comes back and resumes, until
// the position of a login says that every record was stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tools/qxgate/GateClient.h"

namespace qxsys {

struct GatewayPlan {
  std::string account;
  std::string password;
  unsigned char mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  uint32_t devId = 1;
  std::string table = "F20240131";  // a day table
  uint32_t total = 1000;            // records 1 .. total
  uint32_t batchRecords = 100;
  uint32_t pauseMs = 0;       // between two batches: keeps a stream going for a while
  uint32_t startSecond = 0;   // the time of day of record 1
  uint32_t perSecond = 2;     // records per second of the day: 600 make a five-minute slice
  bool compress = false;
};

/// `plan.mac` with its last byte replaced.
void SetMacLast(GatewayPlan& plan, unsigned char last);

/// The records `first` .. `first + count - 1` of the plan, back to back.
std::string PlanRecords(const GatewayPlan& plan, uint32_t first, uint32_t count);

/// The next sequence a login reply asks for in `table`: the record number of the table's slot
/// when the slot names that table, else 1 (the gateway starts the table).
uint32_t NextSequence(const qxgate::LoginReply& reply, const std::string& table);

/// A log batch of the plan's records `first` .. `first + count - 1`.
std::vector<unsigned char> PlanBatch(const GatewayPlan& plan, uint32_t first, uint32_t count);

class CSimGateway {
 public:
  CSimGateway(GatewayPlan plan, int port) : plan_(std::move(plan)), port_(port) {}
  ~CSimGateway() { Join(); }

  CSimGateway(const CSimGateway&) = delete;
  CSimGateway& operator=(const CSimGateway&) = delete;

  /// Runs sessions until a login reports every record stored (true) or `limitMs` passed.
  bool Run(uint32_t limitMs);
  /// Run on a thread of its own; Join waits and returns Run's result.
  void Start(uint32_t limitMs);
  bool Join();

  /// Called with every message before it is sent (session number from 1, message bytes);
  /// returning false cuts the connection instead (after the bytes the hook left in the
  /// message, which it may shorten): the sending side is shut there and the gateway waits
  /// until the server has closed before it comes back. Set before Start.
  std::function<bool(int session, std::vector<unsigned char>& message)> beforeSend;

  const GatewayPlan& plan() const { return plan_; }
  int sessions() const { return sessions_.load(); }
  /// Logins whose position was past the first record: the gateway resumed.
  int resumes() const { return resumes_.load(); }
  /// The position of the last accepted login.
  uint32_t lastPosition() const { return lastPosition_.load(); }
  const std::string& lastError() const { return lastError_; }

 private:
  /// One session; true when the login showed everything stored.
  bool Session(uint32_t deadlineMs);

  GatewayPlan plan_;
  int port_;
  std::thread thread_;
  bool result_ = false;
  std::atomic<int> sessions_{0};
  std::atomic<int> resumes_{0};
  std::atomic<uint32_t> lastPosition_{0};
  std::string lastError_;
};

/// Logs in once and returns the position of `table`; 0 when the login was not accepted.
uint32_t LoginPosition(int port, const GatewayPlan& plan);

/// Starts every gateway, waits for all; true when all finished.
bool RunAll(std::vector<CSimGateway*> gateways, uint32_t limitMs);

}  // namespace qxsys
