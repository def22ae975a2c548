// A running sync server in a scratch home with a scratch account database, for the tests
// that speak the protocol over loopback TCP and UDP.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/AccountFile.h"
#include "syncserver/SyncServer.h"
#include "tests/support/TestDb.h"
#include "tests/support/TestHome.h"
#include "tools/qxgate/GateClient.h"

namespace qxtest {

struct LogLine {
  std::string tag;
  int level = 0;
  std::string text;
};

/// Every record of the daily log files in the home (ring order is irrelevant here).
std::vector<LogLine> ReadDailyLog(const TestHome& home);
/// The same for the program directory `programDir` (with a trailing '/').
std::vector<LogLine> ReadDailyLog(const std::string& programDir);

/// Polls `condition` every few milliseconds for at most `limitMs`; true once it held.
bool WaitUntil(const std::function<bool()>& condition, uint32_t limitMs = 10000);

/// The drivable tick of the servers started by SyncServerFixture.
extern std::atomic<uint32_t> g_TestTick;

class SyncServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Appends an account to config/syncaccount.dat. `slot0Table`, when given, is stored as
  /// position slot 0 of the record's reply block with record number `slot0Record`.
  void AddAccount(const std::string& name, const std::string& password, const std::string& database,
                  const std::string& slot0Table = std::string(), int32_t slot0Record = 0);
  /// Starts the server on system-chosen ports and waits until it is ready. Converter
  /// threads run only when `converterThreads_` is set (tests of the converter); otherwise the
  /// tests watch the converter semaphores themselves.
  void StartServer();
  /// Clears the run flag and waits until the server has finished.
  void StopServer();

  /// A connected client.
  std::unique_ptr<qxgate::CGateClient> Connect();
  /// A client that passed the handshake and login with the MAC 00:11:22:33:44:<last>.
  std::unique_ptr<qxgate::CGateClient> LoggedIn(const std::string& account, const std::string& password,
                                                unsigned char macLast, uint32_t version = qx::kClientVersion3,
                                                qxgate::LoginReply* reply = nullptr);
  static void Mac(unsigned char last, unsigned char mac[6]);
  /// The DeviceKey of a gateway of MacLast `last` on the scratch database.
  std::string DeviceKey(unsigned char last) const;

  /// True when a record of the daily log contains `text` (and carries `tag` when given).
  bool LogHas(const std::string& text, const std::string& tag = std::string()) const;
  int LogCount(const std::string& text) const;
  /// Waits for LogHas.
  bool WaitLog(const std::string& text, const std::string& tag = std::string()) const;

  const std::string& database() const { return db_->name(); }

  std::unique_ptr<TestHome> home_;
  std::unique_ptr<ScratchDatabase> db_;
  std::unique_ptr<qx::CSyncServer> server_;
  std::vector<qx::AccountRecord> accounts_;
  bool converterThreads_ = false;
  int sparesAheadMax_ = qx::kSparesAheadMax;  // SyncServerOptions::sparesAheadMax of StartServer
};

}  // namespace qxtest
