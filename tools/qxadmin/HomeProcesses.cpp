/*
 * Scans the process list for the programs of the program directory and finds the database server
 * through its pid file instead. FindHomeProcesses keeps the first match for each role and leaves 0
 * where nothing matched. The pid file's path comes from the setting, or from MySqlPidFile when the
 * setting is empty; with no path at all, the database is not looked up.
 */
#include "tools/qxadmin/HomeProcesses.h"

#include <vector>

#include "foundation/Settings.h"
#include "maintenance/MySqlDataFiles.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"

namespace qxadmin {
namespace {

// True when the process runs `path`: by its executable, or, when that may not be read, by
// the first word of its command line.
bool Runs(const qx::ProcessEntry& p, const std::string& path, const std::vector<std::string>& words) {
  // A readable executable path decides alone, so a process that merely carries `path` as its first
  // word does not match.
  if (!p.exe.empty()) return p.exe == path;
  return !words.empty() && words[0] == path;
}

}  // namespace

std::string DatabasePidFile() {
  std::string pidFile = qx::ReadSetting<qx::SettingId::kMySqlPidFile>();
  if (pidFile.empty()) pidFile = qx::MySqlPidFile();
  return pidFile;
}

std::string DatabaseProcessName() { return qx::ReadSetting<qx::SettingId::kMySqlProcessName>(); }

HomeProcesses FindHomeProcesses() {
  HomeProcesses h;
  const std::string dir = qx::ProgramDirectory();
  const std::string service = dir + "quorvex";
  const std::string timer = dir + "timer";
  std::vector<qx::ProcessEntry> list;
  qx::ListProcesses(&list);
  for (const qx::ProcessEntry& p : list) {
    if (p.pid == qx::CurrentProcessId()) continue;
    const std::vector<std::string> words = qx::CommandLineOf(p.pid);
    if (Runs(p, service, words)) {
      bool watchdog = false;
      // Starts at 1 because word 0 names the program; "-w" counts only as a whole word.
      for (size_t i = 1; i < words.size(); ++i) watchdog = watchdog || words[i] == "-w";
      pid_t& slot = watchdog ? h.watchdog : h.service;
      if (slot == 0) slot = p.pid;
    } else if (Runs(p, timer, words) && h.timer == 0) {
      h.timer = p.pid;
    }
  }
  const std::string pidFile = DatabasePidFile();
  if (!pidFile.empty()) h.database = qx::ProcessOfPidFile(pidFile, DatabaseProcessName());
  return h;
}

}  // namespace qxadmin
