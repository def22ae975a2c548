// A scratch program directory for one test: created empty under /tmp, set as the
// program directory, removed with everything in it when the fixture ends.
#pragma once

#include <string>

namespace qxtest {

class TestHome {
 public:
  TestHome();   // creates /tmp/qxtest.XXXXXX/ and makes it the program directory
  ~TestHome();  // removes the folder tree

  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  /// The folder, with a trailing '/'.
  const std::string& dir() const { return dir_; }
  /// A path below the folder; '\' in `relative` becomes '/'.
  std::string path(const std::string& relative) const;
  /// Writes a file below the folder, creating its parent folders.
  void writeFile(const std::string& relative, const std::string& content) const;
  /// Reads a file below the folder; empty when missing.
  std::string readFile(const std::string& relative) const;

 private:
  std::string dir_;
};

/// Removes a folder tree (rm -rf semantics, no links followed).
void RemoveTree(const std::string& path);

/// Path of a built program (qxadmin, quorvex, ...) in the build tree.
std::string BuiltProgram(const std::string& name);

/// Runs a shell command, captures standard output (and standard error when `withStderr`),
/// returns the exit status (or -1 when it could not run).
int RunCommand(const std::string& command, std::string* output, bool withStderr = false);

}  // namespace qxtest
