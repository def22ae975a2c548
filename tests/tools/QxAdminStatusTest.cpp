// qxadmin status and check against the real service of a runtime home on its own database
// server: the counters of the status file move with what qxgate sends, the exit status
// follows the service, and check names a wrong secret's mode, a wrong stored password and
// a port that something else holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "tests/system/SystemFixture.h"

namespace qxsys {
namespace {

// The number after "\"name\": " in `json`; -1 when it is absent or not a number.
long long JsonNumber(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\": ";
  const size_t at = json.find(key);
  if (at == std::string::npos) return -1;
  const char* p = json.c_str() + at + key.size();
  if (*p < '0' || *p > '9') return -1;
  return std::atoll(p);
}

bool JsonHas(const std::string& json, const std::string& text) { return json.find(text) != std::string::npos; }

// The line of `out` that begins with `verdict` and names `what`; empty when there is none.
std::string CheckLine(const std::string& out, const std::string& verdict, const std::string& what) {
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, verdict.size(), verdict) == 0 && line.size() > verdict.size() && line[verdict.size()] == ' ' &&
        line.find(what) != std::string::npos)
      return line;
  }
  return std::string();
}

class QxAdminStatusTest : public SystemFixture {
 protected:
  int Status(std::string* out, bool json = true) const {
    return home_->Run(std::string("./qxadmin --home . status") + (json ? " --json" : ""), out);
  }
  int Check(std::string* out) const { return home_->Run("./qxadmin --home . check", out); }
  int Gate(const std::string& words, std::string* out = nullptr) const {
    std::string ignored;
    return home_->Run("./qxgate --home . --port " + std::to_string(home_->syncPort()) + " " + words,
                      out ? out : &ignored);
  }
  // Waits until the status file's counter `name` reads `value`.
  bool WaitCounter(const std::string& name, long long value) const {
    return qxtest::WaitUntil(
        [&] {
          std::string out;
          return Status(&out) == 0 && JsonNumber(out, name) == value;
        },
        60000);
  }
  std::string SendLogs(const std::string& mac, int count) const {
    return std::string("--account ") + kAccount + " --password " + kPassword + " --mac " + mac +
           " send-logs --table F20240131 --count " + std::to_string(count) + " --batch 100";
  }
};

TEST_F(QxAdminStatusTest, CountersMoveWithWhatAGatewaySendsAndTheExitStatusFollowsTheService) {
  std::string out;
  ASSERT_TRUE(WaitCounter("records_stored", 0)) << out << home_->Diagnostics();
  ASSERT_EQ(0, Status(&out)) << out;
  EXPECT_TRUE(JsonHas(out, "\"running\": true")) << out;
  EXPECT_EQ(home_->ServicePid(), JsonNumber(out, "pid")) << out;
  EXPECT_EQ(home_->DatabasePid(), JsonNumber(out.substr(out.find("\"database\"")), "pid")) << out;
  EXPECT_TRUE(JsonHas(out, "\"current\": true")) << out;
  EXPECT_EQ(0, JsonNumber(out, "gateways_seen_today")) << out;
  // Outside systemd the service keeps a watchdog copy of itself and its companion running.
  EXPECT_TRUE(qxtest::WaitUntil([&] {
    return Status(&out) == 0 && JsonHas(out, "\"companion\": {\"running\": true") &&
           JsonHas(out, "\"watchdog\": {\"expected\": true, \"running\": true");
  })) << out;

  ASSERT_EQ(0, Gate(SendLogs("02:00:00:00:00:31", 300), &out)) << out;
  EXPECT_TRUE(WaitCounter("records_stored", 300)) << out;
  ASSERT_EQ(0, Status(&out)) << out;
  EXPECT_EQ(3, JsonNumber(out, "batches_stored")) << out;
  EXPECT_EQ(0, JsonNumber(out, "rows_skipped")) << out;
  EXPECT_EQ(1, JsonNumber(out, "gateways_seen_today")) << out;
  EXPECT_LE(0, JsonNumber(out, "aggregation_tables")) << out;
  EXPECT_LT(0, JsonNumber(out, "database_free_mib")) << out;

  // The same gateway again: every row it sends is stored now or was stored before, and it is
  // still one gateway of today; a refused login is counted.
  ASSERT_EQ(0, Gate(SendLogs("02:00:00:00:00:31", 300), &out)) << out;
  EXPECT_TRUE(WaitCounter("batches_stored", 6)) << out;
  ASSERT_EQ(0, Status(&out)) << out;
  EXPECT_EQ(600, JsonNumber(out, "records_stored") + JsonNumber(out, "rows_skipped")) << out;
  EXPECT_EQ(1, JsonNumber(out, "gateways_seen_today")) << out;
  EXPECT_EQ(1, Gate(std::string("--account ") + kAccount + " --password wrong --mac 02:00:00:00:00:32 login"));
  EXPECT_TRUE(WaitCounter("logins_refused", 1)) << out;

  ASSERT_EQ(0, Status(&out, false)) << out;
  EXPECT_TRUE(JsonHas(out, "service:      running (pid " + std::to_string(home_->ServicePid()) + "), up ")) << out;
  EXPECT_TRUE(JsonHas(out, "gateways:     0 online, 1 seen today")) << out;
  EXPECT_TRUE(JsonHas(out, "rows skipped as already stored")) << out;

  // Stopped: exit status 3, and the last counters are shown as those of an earlier run.
  ASSERT_TRUE(home_->StopService()) << home_->Diagnostics();
  EXPECT_EQ(3, Status(&out)) << out;
  EXPECT_TRUE(JsonHas(out, "\"running\": false")) << out;
  EXPECT_TRUE(JsonHas(out, "\"current\": false")) << out;
  EXPECT_EQ(6, JsonNumber(out, "batches_stored")) << out;
  std::string file;
  ASSERT_TRUE(qx::ReadWholeFile(home_->prog("log/status.txt"), &file));
  EXPECT_TRUE(JsonHas(file, "\nstate=stopped\n")) << file;
  EXPECT_EQ(3, Status(&out, false)) << out;
  EXPECT_TRUE(JsonHas(out, "service:      not running")) << out;
}

TEST_F(QxAdminStatusTest, CheckNamesAWrongModeAWrongPasswordAndATakenPort) {
  std::string out;
  Check(&out);
  for (const char* what : {"config/qxsecure.ini", "config/dbconf.ini", "database", "lower_case_table_names",
                           "ownership"})
    EXPECT_NE("", CheckLine(out, "ok", what)) << what << "\n" << out;
  const std::string syncPort = "port " + std::to_string(home_->syncPort()) + "/tcp";
  EXPECT_NE("", CheckLine(out, "ok", syncPort + " ")) << out;
  EXPECT_NE("", CheckLine(out, "ok", "held by the service (pid " + std::to_string(home_->ServicePid()))) << out;

  struct Case {
    const char* name;
    std::string breakIt;  // run in the program directory
    std::string restore;
    const char* failing;  // what the FAIL line names
    const char* reason;   // and part of its reason
  };
  const std::string dbconf = "config/dbconf.ini";
  const Case cases[] = {
      {"secret readable by others", "chmod 0644 config/qxsecure.ini", "chmod 0600 config/qxsecure.ini",
       "config/qxsecure.ini", "mode 0644"},
      {"wrong stored password",
       "cp -p " + dbconf + " dbconf.keep && pw=$(./qxadmin --home . password encipher not-the-password) && "
       "sed -i \"s/^SQLPWD = .*/SQLPWD = $pw/\" " + dbconf,
       "mv dbconf.keep " + dbconf, "database", "password of config/dbconf.ini"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(0, home_->Run(k.breakIt, &out)) << out;
    EXPECT_EQ(1, Check(&out)) << out;
    EXPECT_NE("", CheckLine(out, "FAIL", k.failing)) << out;
    EXPECT_TRUE(JsonHas(CheckLine(out, "FAIL", k.failing), k.reason)) << out;
    ASSERT_EQ(0, home_->Run(k.restore, &out)) << out;
    Check(&out);
    EXPECT_NE("", CheckLine(out, "ok", k.failing)) << out;
  }

  // With the service stopped its ports must be free; one this process holds is named.
  ASSERT_TRUE(home_->StopService()) << home_->Diagnostics();
  Check(&out);
  EXPECT_NE("", CheckLine(out, "ok", syncPort + " ")) << out;
  EXPECT_TRUE(JsonHas(CheckLine(out, "ok", syncPort + " "), "free")) << out;
  qx::CSocket tcp(qx::TcpListen(home_->syncPort(), 4));
  qx::CSocket udp(qx::UdpBind("127.0.0.1", home_->controlPort()));
  ASSERT_TRUE(tcp.Valid());
  ASSERT_TRUE(udp.Valid());
  EXPECT_EQ(1, Check(&out)) << out;
  const std::string me = "pid " + std::to_string(qx::CurrentProcessId()) + " (";
  EXPECT_TRUE(JsonHas(CheckLine(out, "FAIL", syncPort + " "), me)) << out;
  EXPECT_TRUE(JsonHas(CheckLine(out, "FAIL", "port " + std::to_string(home_->controlPort()) + "/udp"), me)) << out;
}

}  // namespace
}  // namespace qxsys
