// The MySQL installation directory and its server's files.
#include "maintenance/MySqlDataFiles.h"

#include "foundation/IniFile.h"
#include "foundation/LogFile.h"
#include "platform/Paths.h"

namespace qx {
namespace {

constexpr const char* kPathFileName = "/mysql_path.ini";
constexpr const char* kInstallSuffix = "/MYSQL/MySQL Server 5.0";
constexpr const char* kSettingsFileName = "/my.ini";

}  // namespace

std::string FindMySqlDirectory(bool trace) {
  std::string dir = ProgramDirectory();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return std::string();
  const std::string pathFile = dir.substr(0, slash) + kPathFileName;
  if (trace) g_LogFile.Write(kLevelTrace, "QX", "the mysql_path is %s", pathFile.c_str());
  CIniFile ini;
  ini.SetPath(pathFile);
  if (!ini.Load()) return std::string();
  const std::string install = ini.GetString("mysql", "path") + kInstallSuffix;
  if (trace) g_LogFile.Write(kLevelTrace, "QX", "mysql path is %s", install.c_str());
  return install;
}

std::string MySqlSettingsPath(const std::string& installDir) {
  return installDir.empty() ? std::string() : installDir + kSettingsFileName;
}

std::string MySqlPidFile(bool trace) {
  const std::string settings = MySqlSettingsPath(FindMySqlDirectory(trace));
  if (settings.empty()) return std::string();
  CIniFile ini;
  ini.SetPath(settings);
  if (!ini.Load()) return std::string();
  return ini.GetString("mysqld", "pid-file");
}

}  // namespace qx
