// The walk holds one descriptor per level and opens every level relative to its parent with
// O_NOFOLLOW, so that a link swapped in during the walk cannot lead it out of the tree.
#include "platform/TreeWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qx {
namespace {

// Attachment trees are a few levels deep; a deeper tree is not ours to walk.
constexpr int kMaxDepth = 32;
constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> SplitComponents(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    parts.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct Child {
  std::string name;
  bool isDirectory = false;  // a real folder (not a link to one)
  bool isFile = false;       // a regular file (not a link to one)
  uint64_t size = 0;
};

// The entries of an open folder, each examined without following links. `dirFd` stays open.
bool ReadChildren(int dirFd, std::vector<Child>* out) {
  const int copy = ::dup(dirFd);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    Child child;
    child.name = name;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      child.isDirectory = S_ISDIR(st.st_mode);
      child.isFile = S_ISREG(st.st_mode);
      child.size = static_cast<uint64_t>(st.st_size);
    }
    out->push_back(std::move(child));
  }
  ::closedir(dir);
  return true;
}

// Opens base/relative level by level; on success *parent is the folder that holds the last
// component and *leaf the tree's own folder.
bool OpenTree(const std::string& base, const std::string& relative, Fd* parent, Fd* leaf, std::string* leafName) {
  if (!IsPlainRelativePath(relative)) {
    errno = EINVAL;
    return false;
  }
  Fd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.ok()) return false;
  const std::vector<std::string> parts = SplitComponents(relative);
  for (size_t i = 0; i < parts.size(); ++i) {
    Fd next(::openat(current.get(), parts[i].c_str(), kOpenDirFlags));
    if (!next.ok()) return false;
    if (i + 1 == parts.size()) {
      *parent = std::move(current);
      *leaf = std::move(next);
      *leafName = parts[i];
      return true;
    }
    current = std::move(next);
  }
  return false;
}

// Removes everything inside the open folder; failures leave entries behind.
void EmptyFolder(int dirFd, int depth) {
  std::vector<Child> children;
  if (!ReadChildren(dirFd, &children)) return;
  for (const Child& child : children) {
    if (child.isDirectory) {
      if (depth >= kMaxDepth) continue;
      Fd sub(::openat(dirFd, child.name.c_str(), kOpenDirFlags));
      if (!sub.ok()) continue;
      EmptyFolder(sub.get(), depth + 1);
      ::unlinkat(dirFd, child.name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dirFd, child.name.c_str(), 0);  // files, links and anything else
    }
  }
}

uint64_t SumFolder(int dirFd, int depth, const FileBytesRule& fileBytes) {
  std::vector<Child> children;
  if (!ReadChildren(dirFd, &children)) return 0;
  uint64_t total = 0;
  for (const Child& child : children) {
    if (child.isFile) {
      total += fileBytes(child.size);
    } else if (child.isDirectory && depth < kMaxDepth) {
      Fd sub(::openat(dirFd, child.name.c_str(), kOpenDirFlags));
      if (sub.ok()) total += SumFolder(sub.get(), depth + 1, fileBytes);
    }
  }
  return total;
}

}  // namespace

bool IsPlainRelativePath(const std::string& relative) {
  if (relative.empty() || relative[0] == '/') return false;
  for (const std::string& part : SplitComponents(relative)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return relative.find('\0') == std::string::npos;
}

bool RemoveTreeBelow(const std::string& base, const std::string& relative) {
  Fd parent, leaf;
  std::string leafName;
  if (!OpenTree(base, relative, &parent, &leaf, &leafName)) return false;
  EmptyFolder(leaf.get(), 1);
  return ::unlinkat(parent.get(), leafName.c_str(), AT_REMOVEDIR) == 0;
}

bool SumTreeBelow(const std::string& base, const std::string& relative, const FileBytesRule& fileBytes,
                  uint64_t* total) {
  *total = 0;
  Fd parent, leaf;
  std::string leafName;
  if (!OpenTree(base, relative, &parent, &leaf, &leafName)) return false;
  *total = SumFolder(leaf.get(), 1, fileBytes);
  return true;
}

}  // namespace qx
