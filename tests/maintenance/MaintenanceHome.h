// A runtime home for maintenance tests: a product root with mysql_path.ini and my.ini, the
// program directory "quorvex/" below it with config/dbconf.ini, and an attachment root.
#pragma once

#include <string>

#include "tests/support/TestHome.h"

namespace qxtest {

class MaintenanceHome {
 public:
  /// Lays the home out and makes quorvex/ the program directory. my.ini names `dataDir`
  /// (empty: no datadir line, so the installation's data folder is used).
  explicit MaintenanceHome(const std::string& dataDirRelative = "data");
  ~MaintenanceHome();

  MaintenanceHome(const MaintenanceHome&) = delete;
  MaintenanceHome& operator=(const MaintenanceHome&) = delete;

  const TestHome& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_.path(relative); }
  /// The program directory, with a trailing '/'.
  std::string programDir() const { return root_.path("quorvex/"); }
  /// The attachment root, with a trailing '/'.
  std::string attachRoot() const { return root_.path("attach/"); }
  std::string installDir() const { return root_.path("MYSQL/MySQL Server 5.0"); }

  /// Writes a file below the product root, creating its folders.
  void writeFile(const std::string& relative, const std::string& content) const { root_.writeFile(relative, content); }
  /// Writes config/qxtools.ini of the program directory.
  void writeTools(const std::string& body) const;

 private:
  TestHome root_;
};

/// Creates a file of `bytes` bytes without writing them (a sparse file).
bool MakeSparseFile(const std::string& path, unsigned long long bytes);

}  // namespace qxtest
