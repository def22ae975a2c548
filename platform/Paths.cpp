// Program directory and path helpers.
#include "platform/Paths.h"

#include <limits.h>
#include <unistd.h>

#include "platform/Mutex.h"

namespace qx {
namespace {

// Guards g_programDir; the annotation lets a thread-safety analysis check that it is touched only
// under this lock.
CMutex g_dirMutex;
std::string g_programDir GUARDED_BY(g_dirMutex);

std::string ComputeProgramDirectory() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "./";
  return DirectoryOf(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

std::string ProgramDirectory() {
  CMutexLock lock(g_dirMutex);
  // Empty means not set yet; both ways of setting it store at least a slash, so the link is read
  // at most once.
  if (g_programDir.empty()) g_programDir = ComputeProgramDirectory();
  return g_programDir;
}

void SetProgramDirectory(const std::string& dir) {
  CMutexLock lock(g_dirMutex);
  g_programDir = WithTrailingSlash(ToNativeSeparators(dir));
}

std::string ProgramPath(const std::string& relative) {
  // Plain concatenation works because the program directory always ends in '/'.
  return ProgramDirectory() + ToNativeSeparators(relative);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  bool aSlash = a.back() == '/';
  bool bSlash = b.front() == '/';
  // "log/" and "/a.txt" give "log/a.txt": one of the two slashes is dropped.
  if (aSlash && bSlash) return a + b.substr(1);
  if (aSlash || bSlash) return a + b;
  return a + "/" + b;
}

std::string ToNativeSeparators(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string WithTrailingSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "./";
  return path.substr(0, slash + 1);
}

}  // namespace qx
