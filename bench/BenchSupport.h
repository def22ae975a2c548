// What the benchmarks need around the code they measure: the database server of the run, a
// program directory of their own and the source tree. Nothing of the test suite is linked,
// so the benchmarks build with the tests switched off.
#pragma once

#include <string>

namespace qx {
class CDbConnection;
}

namespace qxbench {

/// True when the run's database server is named: QX_TEST_MYSQL_PORT (its port) and
/// QX_TEST_MYSQL_PASSWORD (root's password on TCP), as scripts/bench exports them.
bool BenchDbAvailable();
/// Root's password on that server.
std::string BenchDbPassword();
/// Inits `db` as root with that password ("" connects without a default database).
void InitRootConnection(qx::CDbConnection& db, const std::string& database = std::string());

/// A path below the source tree, e.g. "xml/aclog.xml".
std::string SourcePath(const std::string& relative);

/// Removes a folder tree (rm -rf semantics, no links followed).
void RemoveTree(const std::string& path);

/// A scratch program directory: /tmp/qxbench.XXXXXX/ is made and set as the program
/// directory; when the object goes, the folder goes with everything in it and the program
/// directory before it is set again. Exits the process when no folder can be made.
class CBenchHome {
 public:
  CBenchHome();
  ~CBenchHome();

  CBenchHome(const CBenchHome&) = delete;
  CBenchHome& operator=(const CBenchHome&) = delete;

  /// The folder, with a trailing '/'.
  const std::string& dir() const { return dir_; }
  /// A path below the folder; '\' in `relative` becomes '/'.
  std::string path(const std::string& relative) const;
  /// Writes a file below the folder, creating its parent folders.
  void writeFile(const std::string& relative, const std::string& content) const;

 private:
  std::string previous_;
  std::string dir_;
};

/// A database of its own for one run: created when constructed (check ok()), dropped with
/// everything in it when destroyed.
class CBenchDatabase {
 public:
  explicit CBenchDatabase(const std::string& prefix);
  ~CBenchDatabase();

  CBenchDatabase(const CBenchDatabase&) = delete;
  CBenchDatabase& operator=(const CBenchDatabase&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  /// The error text of the failed CREATE DATABASE, when !ok().
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace qxbench
