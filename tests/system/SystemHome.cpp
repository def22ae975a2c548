// A runtime home laid out by scripts/layout-home, with its own database server and ports.
#include "tests/system/SystemHome.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "foundation/SecureSettings.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "service/MainService.h"
#include "tools/qxgate/GateClient.h"

namespace qxsys {
namespace {

constexpr const char* kUnset = "\x01";
constexpr uint32_t kDatabaseGoneMs = 30000;
constexpr uint32_t kProcessEndMs = 10000;

// Binding port 0 lets the kernel pick an unused port, which is then read back from the socket. A
// failed bind gives 0, which the constructor reports as an error.
int FreePort(bool tcp) {
  qx::CSocket probe(tcp ? qx::TcpListen(0, 1) : qx::UdpBind("127.0.0.1", 0));
  return probe.Valid() ? qx::LocalPort(probe.Fd()) : 0;
}

std::string SourceScript(const std::string& name) { return std::string(QX_SOURCE_DIR) + "/scripts/" + name; }

}  // namespace

bool LongRun() { return qx::GetEnv("QX_SYSTEM_LONG") == "1"; }

uint32_t Scaled(uint32_t ci, uint32_t full) { return LongRun() ? full : ci; }

void SystemHome::SetEnv(const char* name, const std::string& value) {
  // The old value is copied before setenv may overwrite it. A variable that did not exist is
  // recorded as kUnset, since an empty string is a value a variable can really have.
  const char* old = std::getenv(name);
  savedEnv_.emplace_back(name, old ? old : kUnset);
  ::setenv(name, value.c_str(), 1);
}

SystemHome::SystemHome(double timeScale) {
  syncPort_ = FreePort(true);
  controlPort_ = FreePort(false);
  mysqlPort_ = FreePort(true);
  if (syncPort_ == 0 || controlPort_ == 0 || mysqlPort_ == 0) {
    error_ = "no free ports";
    return;
  }
  const std::string password = qx::GetEnv("QX_TEST_MYSQL_PASSWORD", "quendal");
  SetEnv("QX_TEST_SYNC_PORT", std::to_string(syncPort_));
  SetEnv("QX_TEST_CONTROL_PORT", std::to_string(controlPort_));
  SetEnv("QX_TEST_MYSQL_PORT", std::to_string(mysqlPort_));
  SetEnv("QX_TEST_MYSQL_PASSWORD", password);
  SetEnv("QX_TEST_MYSQL_HOME", root());
  SetEnv("QX_TEST_EVENT_SCOPE", "sys" + std::to_string(::getpid()));
  char scale[32];
  std::snprintf(scale, sizeof scale, "%g", timeScale);
  SetEnv("QX_TEST_TIME_SCALE", scale);
  SetEnv("QX_SYSTEMCTL", root() + "standin/systemctl");
  SetEnv("QX_SYSTEMD_UNIT_DIR", root() + "units");

  // Plays the service manager for the watchdog.
  std::string standIn;
  if (!qx::ReadWholeFile(std::string(QX_SOURCE_DIR) + "/tests/system/systemctl-standin", &standIn)) {
    error_ = "cannot read tests/system/systemctl-standin";
    return;
  }
  root_.writeFile("standin/systemctl", standIn);
  qx::SetFileMode(root_.path("standin/systemctl"), 0755);
  root_.writeFile("units/quorvex.service", "[Unit]\n");
  // SaveSecureSettings takes no path, so the program directory is set and its config folder made
  // first.
  qx::SetProgramDirectory(prog());
  qx::MakeDirectories(prog("config"));
  qx::SecureSettings secure;
  secure.adminPassword = password;
  if (!qx::SaveSecureSettings(secure)) {
    error_ = "cannot write config/qxsecure.ini";
    return;
  }

  std::string out;
  // The two assignments in front of the command hold for layout-home alone. Input comes from
  // /dev/null so that the script cannot wait for a terminal.
  const std::string layout = "QX_LAYOUT_BUILD=" + qx::ShellQuote(QX_BINARY_DIR) + " QX_MYSQL_PORT=" +
                             std::to_string(mysqlPort_) + " " + qx::ShellQuote(SourceScript("layout-home")) + " " +
                             qx::ShellQuote(root()) + " </dev/null";
  if (qxtest::RunCommand(layout, &out, true) != 0) {
    error_ = "layout-home failed: " + out;
    return;
  }
  if (!StartDatabase()) {
    error_ = "the database server did not start";
    return;
  }
  ok_ = true;
}

SystemHome::~SystemHome() {
  // The logs are copied while the database still runs, because KeepForDiagnosis also queries it.
  if (ok_ && ::testing::Test::HasFailure()) KeepForDiagnosis();
  // The service and its watchdog first, so that nothing starts the database again.
  for (int round = 0; round < 3; ++round) {
    // The path prefix matches whatever program of this home is running and leaves those of other
    // homes alone. Later rounds catch a process that was started while an earlier list was being
    // worked through.
    std::vector<qx::ProcessEntry> list;
    qx::ListProcesses(&list);
    for (const qx::ProcessEntry& p : list)
      if (p.exe.compare(0, prog().size(), prog()) == 0) ::kill(p.pid, SIGKILL);
    qx::SleepMs(20);
  }
  // An orderly stop is tried first; the kill is for a server that does not obey it.
  if (!StopDatabase()) {
    const pid_t pid = DatabasePid();
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  for (auto it = savedEnv_.rbegin(); it != savedEnv_.rend(); ++it) {
    if (it->second == kUnset)
      ::unsetenv(it->first.c_str());
    else
      ::setenv(it->first.c_str(), it->second.c_str(), 1);
  }
}

void SystemHome::KeepForDiagnosis() const {
  // What a failed test leaves for the one who reads it: the daily log, the console, the
  // database's error log and the tables of every account database with their row counts.
  const std::string keep = "/tmp/qxsys-failed-" + std::to_string(::getpid()) + "/";
  qxtest::RunCommand("mkdir -p " + qx::ShellQuote(keep) + " && cp -r " + qx::ShellQuote(prog("log")) + " " +
                         qx::ShellQuote(prog("console.txt")) + " " +
                         qx::ShellQuote(root() + "MYSQL/MySQL Server 5.0/data/mariadbd.err") + " " +
                         qx::ShellQuote(keep) + " 2>/dev/null",
                     nullptr);
  std::string tables;
  // table_rows can be an estimate, depending on the storage engine, so read it as a hint and not
  // as an exact count.
  qxtest::RunCommand("mariadb --defaults-file=" + qx::ShellQuote(root() + "MYSQL/MySQL Server 5.0/my.ini") +
                         " -uroot -p" + qx::ShellQuote(qx::GetEnv("QX_TEST_MYSQL_PASSWORD")) +
                         " -N -e \"select table_schema, table_name, table_rows from information_schema.tables"
                         " where table_schema like 'qx%'\" > " + qx::ShellQuote(keep + "tables.txt") + " 2>&1",
                     nullptr);
  std::fprintf(stderr, "system test failed: its logs are kept in %s\n", keep.c_str());
}

pid_t SystemHome::DatabasePid() const {
  return qx::ProcessOfPidFile(root() + "MYSQL/MySQL Server 5.0/data/mariadbd.pid", "mariadbd");
}

void SystemHome::KillDatabase() {
  const pid_t pid = DatabasePid();
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  // The signal is sent before the process has gone, so the wait keeps a following StartDatabase
  // from meeting the old server.
  const uint64_t deadline = qx::MonotonicMs() + kDatabaseGoneMs;
  while (qx::ProcessAlive(pid) && qx::MonotonicMs() < deadline) qx::SleepMs(10);
}

bool SystemHome::StartDatabase() { return Run("./qx-mysql start") == 0; }

bool SystemHome::StopDatabase() { return Run("./qx-mysql stop") == 0; }

int SystemHome::Run(const std::string& commandLine, std::string* out) const {
  return qxtest::RunCommand("cd " + qx::ShellQuote(prog()) + " && " + commandLine + " </dev/null", out, true);
}

bool SystemHome::AddAccount(const std::string& name, const std::string& password, const std::string& database) {
  std::string out;
  const int rc = Run("./qxadmin --home . account add " + qx::ShellQuote(name) + " " + qx::ShellQuote(password) + " " +
                         qx::ShellQuote(database),
                     &out);
  if (rc != 0) std::fprintf(stderr, "account add %s: %s\n", name.c_str(), out.c_str());
  return rc == 0;
}

pid_t SystemHome::StartService() {
  qx::SpawnOptions options;
  options.workDir = prog();
  // exec turns the shell into quorvex, so the pid returned is not that of a waiting shell.
  // Appending keeps the console text of earlier starts for Diagnostics.
  return qx::SpawnProcess("/bin/sh", {"-c", "exec ./quorvex -d </dev/null >>console.txt 2>&1"}, options);
}

bool SystemHome::WaitServing(uint32_t limitMs) const {
  return qxtest::WaitUntil(
      [&] {
        // Every try makes a fresh connection, and only a completed handshake counts: a port that
        // accepts connections does not yet prove that the service answers.
        qxgate::CGateClient client;
        if (!client.Connect("127.0.0.1", syncPort_, 1000)) return false;
        unsigned char answer[qx::kHandshakeBytes];
        return client.Handshake(qx::kClientVersion3, answer) == 0;
      },
      limitMs);
}

std::vector<pid_t> SystemHome::Running(const std::string& program) const {
  std::vector<pid_t> pids;
  std::vector<qx::ProcessEntry> list;
  qx::ListProcesses(&list);
  for (const qx::ProcessEntry& p : list)
    if (p.exe == prog(program)) pids.push_back(p.pid);
  return pids;
}

pid_t SystemHome::ServicePid() const {
  // The watchdog is started with "-w"; the service with "-d", "-f" or no switch.
  for (pid_t pid : Running("quorvex")) {
    std::string cmdline;
    if (!qx::ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline", &cmdline)) continue;
    // Arguments in cmdline are separated by NUL bytes, so the search text starts with one and
    // needs its length given. A command line of quorvex, NUL, -w is passed over; one of quorvex,
    // NUL, -d is returned.
    if (cmdline.find(std::string("\0-w", 3)) == std::string::npos) return pid;
  }
  return 0;
}

void SystemHome::KillService() {
  const pid_t pid = ServicePid();
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  // The wait is for this pid, not for ServicePid to become 0, because the watchdog may already
  // have started a successor.
  const uint64_t deadline = qx::MonotonicMs() + kProcessEndMs;
  while (qx::ProcessAlive(pid) && qx::MonotonicMs() < deadline) qx::SleepMs(10);
}

bool SystemHome::StopService(uint32_t limitMs) {
  Run("./quorvex -e");
  return qxtest::WaitUntil([&] { return Running("quorvex").empty() && Running("timer").empty(); }, limitMs);
}

bool SystemHome::LogHas(const std::string& text) const {
  for (const qxtest::LogLine& l : Log())
    if (l.text.find(text) != std::string::npos) return true;
  return false;
}

std::string SystemHome::Diagnostics() const {
  std::string out = "--- console ---\n";
  std::string console;
  qx::ReadWholeFile(prog("console.txt"), &console);
  if (console.size() > 4000) console = "..." + console.substr(console.size() - 4000);
  out += console + "\n--- daily log, levels 1-3 (last 60) ---\n";
  std::vector<qxtest::LogLine> lines = Log();
  std::vector<std::string> shown;
  for (const qxtest::LogLine& l : lines)
    if (l.level >= 1 && l.level <= 3) shown.push_back(l.tag + " " + std::to_string(l.level) + " " + l.text);
  // Without the size check the unsigned subtraction would wrap for short logs. With 75 lines it
  // starts at 15, with 40 at 0.
  for (size_t i = shown.size() > 60 ? shown.size() - 60 : 0; i < shown.size(); ++i) out += shown[i] + "\n";
  return out;
}

}  // namespace qxsys
