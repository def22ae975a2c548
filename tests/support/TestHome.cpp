// Scratch program directories and small process helpers for tests.
#include "tests/support/TestHome.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

#include "platform/FileSystem.h"
#include "platform/Paths.h"

namespace qxtest {

// Gives a test a scratch folder as its program directory and removes it afterwards, with helpers
// to find built programs and run shell commands. File access goes through path, which relies on
// the trailing slash added here.
TestHome::TestHome() {
  char tmpl[] = "/tmp/qxtest.XXXXXX";
  char* d = ::mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp failed");
  dir_ = std::string(d) + "/";
  qx::SetProgramDirectory(dir_);
}

TestHome::~TestHome() { RemoveTree(dir_); }

std::string TestHome::path(const std::string& relative) const {
  return dir_ + qx::ToNativeSeparators(relative);
}

void TestHome::writeFile(const std::string& relative, const std::string& content) const {
  std::string p = path(relative);
  qx::MakeDirectories(qx::DirectoryOf(p));
  qx::WriteWholeFile(p, content);
}

std::string TestHome::readFile(const std::string& relative) const {
  std::string s;
  qx::ReadWholeFile(path(relative), &s);
  return s;
}

namespace {
// Works on folders only once they are empty, hence the depth-first walk in RemoveTree. A nonzero
// result stops the walk.
int RemoveOne(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }
}  // namespace

void RemoveTree(const std::string& path) {
  ::nftw(path.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

std::string BuiltProgram(const std::string& name) {
  // Tried in order, the first existing file wins; otherwise the path in the build root is returned
  // unchecked.
  static const char* const kDirs[] = {"tools/qxadmin/", "tools/qxgate/", "tools/timer/", "service/"};
  for (const char* d : kDirs) {
    std::string p = std::string(QX_BINARY_DIR) + "/" + d + name;
    if (qx::FileExists(p)) return p;
  }
  return std::string(QX_BINARY_DIR) + "/" + name;
}

int RunCommand(const std::string& command, std::string* output, bool withStderr) {
  std::string cmd = command + (withStderr ? " 2>&1" : "");
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  if (output) output->clear();
  // Reads to the end even without an output string, so the command cannot block on a full pipe.
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    if (output) output->append(buf, n);
  int st = ::pclose(p);
  if (st == -1) return -1;
  // A shell killed by signal 9 gives 128 + 9 = 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace qxtest
