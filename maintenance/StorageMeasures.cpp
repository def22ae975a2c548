// What the stored data occupies. The disk check and the percentage mode of the retention
// pass both count the unused part of the InnoDB data files as free space.
#include "maintenance/StorageMeasures.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/DbConnection.h"
#include "foundation/IniFile.h"
#include "foundation/LogFile.h"
#include "foundation/Messages.h"
#include "maintenance/MySqlDataFiles.h"
#include "maintenance/SizeRegisters.h"
#include "platform/FileSystem.h"

namespace qx {
namespace {

// Databases of the server itself and of the authentication store: never account databases.
constexpr const char* kNotAccountDatabases[] = {"information_schema", "mysql", "velmor_ac_auth"};
constexpr const char kDataFilePrefix[] = "ibdata";

bool IsServerDatabase(const std::string& name) {
  for (const char* skip : kNotAccountDatabases) {
    if (name == skip) return true;
  }
  return false;
}

uint64_t ParseSize(const std::string& text) {
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// The server's data folder: "datadir" of section "mysqld" in the installation's my.ini, as
// the server is started from that file; the installation's "data" folder when it names none.
std::string DataDirectory() {
  const std::string install = FindMySqlDirectory(false);
  if (install.empty()) return std::string();
  CIniFile ini;
  ini.SetPath(MySqlSettingsPath(install));
  std::string dir;
  if (ini.Load()) dir = ini.GetString("mysqld", "datadir");
  if (dir.empty()) dir = install + "/data";
  return dir;
}

}  // namespace

uint64_t TotalTableSize(CDbConnection& db) {
  DbRows databases;
  if (!db.Query("show databases", databases)) return 0;
  std::vector<std::string> accounts;
  for (const DbRow& row : databases) {
    const auto found = row.find("Database");
    if (found == row.end() || IsServerDatabase(found->second)) continue;
    if (!db.UseDatabase(found->second)) continue;
    DbRows marker;
    if (db.Query("show tables like 'tableinfo'", marker) && !marker.empty()) accounts.push_back(found->second);
  }
  uint64_t total = 0;
  for (const std::string& name : accounts) {
    if (!db.UseDatabase(name)) continue;
    CleanSizeRegister(db);
    DbRows rows;
    if (!db.Query("select * from tableinfo", rows)) continue;
    for (const DbRow& row : rows) {
      const auto size = row.find("size");
      if (size != row.end()) total += ParseSize(size->second);
    }
  }
  return total;
}

uint64_t DataFileSize() {
  const std::string dir = DataDirectory();
  if (dir.empty()) return 0;
  std::vector<DirEntry> entries;
  if (!ListDirectory(dir, &entries)) return 0;
  uint64_t total = 0;
  for (const DirEntry& entry : entries) {
    if (entry.isDirectory || entry.name.compare(0, sizeof kDataFilePrefix - 1, kDataFilePrefix) != 0) continue;
    const int64_t size = FileSize(dir + "/" + entry.name);
    if (size > 0) total += static_cast<uint64_t>(size);
  }
  return total;
}

uint64_t InnoDbFreeSpace(CDbConnection& db) {
  const uint64_t tables = TotalTableSize(db);
  const uint64_t files = DataFileSize();
  if (files >= tables) return files - tables;
  g_LogFile.Write(kLevelTrace, kTagQX, "logic error:tables size > file size %lld > %lld",
                  static_cast<long long>(tables), static_cast<long long>(files));
  return 0;
}

}  // namespace qx
