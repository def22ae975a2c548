/*
 * Builds a scratch product tree on disk and points the process at it, so that the code under test
 * finds its settings, log and attachments there. The program directory and the log file are shared
 * by the whole process, so the home built last is the one in effect.
 */
#include "tests/maintenance/MaintenanceHome.h"

#include <fcntl.h>
#include <unistd.h>

#include "foundation/LogFile.h"
#include "foundation/ValueCipher.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "tests/support/TestDb.h"

namespace qxtest {

MaintenanceHome::MaintenanceHome(const std::string& dataDirRelative) {
  std::string top = root_.dir();
  top.pop_back();
  root_.writeFile("mysql_path.ini", "[mysql]\npath=" + top + "\n");
  std::string myIni = "[mysqld]\nport = 811\ninnodb_data_file_path = ibdata1:10M:autoextend\n";
  if (!dataDirRelative.empty()) myIni += "datadir = " + root_.path(dataDirRelative) + "\n";
  root_.writeFile("MYSQL/MySQL Server 5.0/my.ini", myIni);
  qx::MakeDirectories(root_.path("attach"));
  // The test server's password, enciphered as the settings file keeps it.
  const std::string password = TestDbAvailable() ? qx::CValueCipher().EncryptText("vqz", TestDbPassword()) : "";
  // Without a test database SQLPWD stays empty, and tests that need no server can still use the
  // home.
  root_.writeFile("quorvex/config/dbconf.ini",
                  "[DB_CONFIG]\nSQLPWD=" + password + "\nFilePath=" + root_.path("attach") + "\n");
  qx::MakeDirectories(root_.path("quorvex/log"));
  qx::g_LogFile.Close();  // the next record opens the log of this home
  qx::SetProgramDirectory(programDir());
}

// The body runs before root_ is destroyed, so the log is closed while the tree is still in place.
MaintenanceHome::~MaintenanceHome() { qx::g_LogFile.Close(); }

void MaintenanceHome::writeTools(const std::string& body) const {
  root_.writeFile("quorvex/config/qxtools.ini", "[QX_CONFIG]\n" + body);
}

bool MakeSparseFile(const std::string& path, unsigned long long bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Extending by ftruncate sets the length without writing data, so a test can have a 102400 MiB
  // file on a small disk.
  const bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace qxtest
