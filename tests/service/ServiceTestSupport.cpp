// Scratch homes with the built programs and a recording stand-in systemctl.
#include "tests/service/ServiceTestSupport.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "foundation/LogFile.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Socket.h"

namespace qxtest {
namespace {

// Plays the service manager: records every call in calls.txt next to itself, answers
// is-active from state.txt, and on start runs start-command.txt in the background.
const char kStandIn[] = R"SH(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls.txt"
verb=$1
final=$(cat "$d/final.txt" 2>/dev/null); [ -n "$final" ] || final=active
if [ -f "$d/fail-$verb" ]; then exit 1; fi
case "$verb" in
  is-active)
    s=$(cat "$d/state.txt" 2>/dev/null || echo inactive)
    if [ "$s" = activating ]; then
      n=$(cat "$d/activating.txt" 2>/dev/null || echo 0)
      if [ "$n" -le 0 ]; then s=$final; echo "$s" > "$d/state.txt"
      else echo $((n - 1)) > "$d/activating.txt"; fi
    fi
    echo "$s"
    [ "$s" = active ] ;;
  start)
    n=$(cat "$d/activating-start.txt" 2>/dev/null || echo 0)
    if [ "$n" -gt 0 ]; then echo activating > "$d/state.txt"; echo "$n" > "$d/activating.txt"
    else echo "$final" > "$d/state.txt"; fi
    if [ -f "$d/start-command.txt" ]; then (sh "$d/start-command.txt" </dev/null >/dev/null 2>&1 &); fi
    exit 0 ;;
  stop) echo inactive > "$d/state.txt" ;;
esac
exit 0
)SH";

}  // namespace

// `ms` must not be negative: the cast would turn -1 into about 49 days.
void SleepForTest(int ms) { qx::SleepMs(static_cast<uint32_t>(ms)); }

ServiceHome::ServiceHome(const std::vector<std::string>& programs) {
  for (const std::string& p : programs) {
    std::string from = BuiltProgram(p);
    // Running a copy gives each process a path inside this home, by which ProgramsRunning and the
    // destructor recognise it. A failed copy is only reported here; the test fails later, when it
    // runs the program.
    if (!qx::CopyFileOverwrite(from, home_.path(p))) std::fprintf(stderr, "cannot copy %s\n", from.c_str());
  }
  home_.writeFile("standin/systemctl", kStandIn);
  qx::SetFileMode(home_.path("standin/systemctl"), 0755);
  qx::MakeDirectories(home_.path("units"));
  qx::MakeDirectories(home_.path("log"));
  qx::MakeDirectories(home_.path("config"));
  ::setenv("QX_SYSTEMCTL", home_.path("standin/systemctl").c_str(), 1);
  ::setenv("QX_SYSTEMD_UNIT_DIR", home_.path("units").c_str(), 1);
  ::setenv("QX_TEST_EVENT_SCOPE", ("svc" + std::to_string(::getpid())).c_str(), 1);
  // The service's sync server binds the gateway and control ports: ports of this home's own,
  // so that services of tests running side by side never meet.
  for (const char* name : {"QX_TEST_SYNC_PORT", "QX_TEST_CONTROL_PORT"}) {
    // Copied into savedPorts_ before the setenv below, which may invalidate the pointer getenv
    // returned. An empty text stands for a variable that was not set.
    const char* old = std::getenv(name);
    savedPorts_.emplace_back(name, old ? old : "");
    // Port 0 lets the kernel choose a free port, which LocalPort then reads back. The sync port is
    // probed with TCP and the control port with UDP, as the two have separate port ranges.
    qx::CSocket probe(std::string(name) == "QX_TEST_SYNC_PORT" ? qx::TcpListen(0, 1) : qx::UdpBind("127.0.0.1", 0));
    if (probe.Valid()) ::setenv(name, std::to_string(qx::LocalPort(probe.Fd())).c_str(), 1);
  }
}

// Kills what still runs from this home, then restores the environment. Members are destroyed after
// this body, so the processes are dealt with while home_ still exists.
ServiceHome::~ServiceHome() {
  // One pass can miss a process that was started while the list was being read; the later rounds,
  // 20 ms apart, catch it.
  for (int round = 0; round < 3; ++round) {
    std::vector<qx::ProcessEntry> list;
    qx::ListProcesses(&list);
    for (const qx::ProcessEntry& p : list)
      if (p.exe.compare(0, home_.dir().size(), home_.dir()) == 0) ::kill(p.pid, SIGKILL);
    SleepForTest(20);
  }
  ::unsetenv("QX_SYSTEMCTL");
  ::unsetenv("QX_SYSTEMD_UNIT_DIR");
  ::unsetenv("QX_TEST_EVENT_SCOPE");
  for (const auto& [name, value] : savedPorts_) {
    if (value.empty())
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
}

// One entry for each call, oldest first, with the arguments joined by spaces. Calls made to fail
// are included, as the script records a call before it looks at the verb.
std::vector<std::string> ServiceHome::SystemctlCalls() const {
  std::vector<std::string> lines;
  std::istringstream in(home_.readFile("standin/calls.txt"));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Sets what the next is-active answers, without a start. "activating" is not final: the script
// counts its queries down and then moves on to the final state.
void ServiceHome::SetUnitState(const std::string& state) const { home_.writeFile("standin/state.txt", state + "\n"); }

// Takes effect at the next start. With "failed" and 2, the first two is-active queries answer
// activating while the counter goes from 2 to 1 to 0, and the third answers failed. With 0, the
// start sets the final state at once.
void ServiceHome::SetStartBehaviour(const std::string& finalState, int activatingQueries) const {
  home_.writeFile("standin/final.txt", finalState + "\n");
  home_.writeFile("standin/activating-start.txt", std::to_string(activatingQueries) + "\n");
}

// The script runs the command in the background with its output discarded, so systemctl start
// returns without waiting for it.
void ServiceHome::SetStartCommand(const std::string& command) const {
  home_.writeFile("standin/start-command.txt", command + "\n");
}

// The script only tests whether the file exists, so it can be empty. The verb then fails on each
// call, before it changes any state.
void ServiceHome::FailVerb(const std::string& verb) const { home_.writeFile("standin/fail-" + verb, ""); }

// `args` begins with the program name, as "./" is put directly before it, and the shell parses the
// whole text, so the caller must quote special characters. The empty input keeps a program that
// reads from it from waiting on the terminal.
int ServiceHome::Run(const std::string& args, std::string* output) const {
  std::string cmd = "cd " + qx::ShellQuote(home_.dir()) + " && ./" + args + " </dev/null";
  return RunCommand(cmd, output, true);
}

// Returns without waiting for the program, so the caller has to reap the child. The arguments go
// over as a list and need no quoting, unlike those of Run.
pid_t ServiceHome::Start(const std::string& program, const std::vector<std::string>& args) const {
  qx::SpawnOptions options;
  options.workDir = home_.dir();
  return qx::SpawnProcess(home_.path(program), args, options);
}

// Compares full paths, so a program of the same name running from another test's home is not
// counted.
std::vector<pid_t> ServiceHome::ProgramsRunning(const std::string& program) const {
  std::vector<pid_t> pids;
  std::vector<qx::ProcessEntry> list;
  qx::ListProcesses(&list);
  for (const qx::ProcessEntry& p : list)
    if (p.exe == home_.path(program)) pids.push_back(p.pid);
  return pids;
}

// Reads the texts from today's log file only. `dir` must end in a slash, because the relative name
// is appended directly.
std::vector<std::string> DailyLogTexts(const std::string& dir) {
  qx::LocalDateTime now = qx::LocalNow();
  char name[32];
  std::snprintf(name, sizeof name, "log/%04d%02d%02d.log", now.year, now.month, now.day);
  std::string data;
  qx::ReadWholeFile(dir + name, &data);
  std::vector<std::string> texts;
  // The file is a row of records of equal size. The condition asks for a whole record, so an
  // incomplete one at the end is left out.
  for (size_t off = 0; off + qx::kLogRecordBytes <= data.size(); off += qx::kLogRecordBytes) {
    const char* text = data.data() + off + qx::kLogTextOffset;
    // A text that fills its field has no closing zero, so the length is also limited by the size
    // of the field.
    size_t len = 0;
    while (len < qx::kLogTextBytes && text[len] != '\0') ++len;
    // An empty text still counts if the first byte of its record is set; a record where both are
    // blank is skipped.
    if (len > 0 || data[off] != '\0') texts.emplace_back(text, len);
  }
  return texts;
}

std::vector<std::string> ServiceHome::LogTexts() const { return DailyLogTexts(home_.dir()); }

// Reads the file anew on each call, so a test can call it repeatedly while a service is still
// writing.
bool ServiceHome::LogHas(const std::string& text) const {
  for (const std::string& t : LogTexts())
    if (t.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace qxtest
