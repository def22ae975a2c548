// Walks a relative path one part at a time with openat, each folder opened with O_NOFOLLOW,
// so that the kernel, not a check before the open, refuses a symbolic link below the root.
#include "platform/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace qx {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kOwnerFolderMode = 0700;
constexpr mode_t kOwnerFileMode = 0600;

// The parts of a relative path; false (EINVAL) when one of them is "..".
bool SplitParts(const std::string& relative, std::vector<std::string>* parts) {
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string_view part(relative.data() + start, slash - start);
    if (part == "..") {
      errno = EINVAL;
      return false;
    }
    if (!part.empty() && part != ".") parts->emplace_back(part);
    start = slash + 1;
  }
  return true;
}

// Closes a descriptor without disturbing errno.
void CloseKeepingErrno(int fd) {
  if (fd < 0) return;
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

int OpenFolderBelow(int parent, const std::string& name) {
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the folders parts[0, count) below root, creating them when `create`, with mode 0700
// when `ownerOnly`. The descriptor of the last one (of root when count is 0), or -1 with errno set.
int WalkFolders(const std::string& root, const std::vector<std::string>& parts, size_t count, bool create,
                bool ownerOnly) {
  if (root.empty()) {
    errno = ENOENT;
    return -1;
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i < count; ++i) {
    if (create && ::mkdirat(fd, parts[i].c_str(), ownerOnly ? kOwnerFolderMode : kFolderMode) != 0 &&
        errno != EEXIST) {
      CloseKeepingErrno(fd);
      return -1;
    }
    const int next = OpenFolderBelow(fd, parts[i]);
    CloseKeepingErrno(fd);
    fd = next;
    // The mode is set on the folder that was opened, so a folder made before (or by another
    // version) becomes owner-only as well.
    if (fd >= 0 && ownerOnly && ::fchmod(fd, kOwnerFolderMode) != 0) {
      CloseKeepingErrno(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

bool MakeDirectoriesBelow(const std::string& root, const std::string& relative, FileAccess access) {
  std::vector<std::string> parts;
  if (!SplitParts(relative, &parts)) return false;
  const int fd = WalkFolders(root, parts, parts.size(), true, access == FileAccess::kOwnerOnly);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

FILE* OpenFileBelow(const std::string& root, const std::string& relative, bool append, FileAccess access) {
  const bool ownerOnly = access == FileAccess::kOwnerOnly;
  std::vector<std::string> parts;
  if (!SplitParts(relative, &parts)) return nullptr;
  if (parts.empty() || relative.back() == '/') {
    errno = EINVAL;
    return nullptr;
  }
  const int folder = WalkFolders(root, parts, parts.size() - 1, false, false);
  if (folder < 0) return nullptr;
  // O_NONBLOCK: a FIFO planted in the tree must not block the open; it is refused below.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
  const int fd = ::openat(folder, parts.back().c_str(), flags, ownerOnly ? kOwnerFileMode : kFileMode);
  CloseKeepingErrno(folder);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EPERM;
    return nullptr;
  }
  // A file that existed before keeps its mode on open: set it.
  if (ownerOnly && (st.st_mode & 07777) != kOwnerFileMode && ::fchmod(fd, kOwnerFileMode) != 0) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = ::fdopen(fd, append ? "ab" : "wb");
  if (f == nullptr) CloseKeepingErrno(fd);
  return f;
}

}  // namespace qx
