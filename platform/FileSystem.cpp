// File-system primitives over POSIX calls.
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qx {

// Wraps POSIX file calls for std::string paths, reporting failure as false or -1. The stat-based
// queries follow symbolic links, so they describe a link's target. Copying and writing loop over
// partial transfers and keep the errno of the first failure across the closing calls.
// MakeDirectories and ListDirectory build on the simpler folder functions here, while
// ChangeOwnerTree hands its state to a callback through a thread-local pointer.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  // EEXIST also comes back when a plain file has the name, hence the second test. A folder that
  // another process made in the meantime counts as success.
  return errno == EEXIST && IsDirectory(path);
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  // Starting at 1 skips the leading slash of an absolute path, which would give an empty part.
  // "/a/b/c" makes "/a" and "/a/b" here, and the last call makes "/a/b/c".
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') {
      std::string part = path.substr(0, i);
      if (!IsDirectory(part) && !MakeDirectory(part)) return false;
    }
  }
  return MakeDirectory(path);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RemoveDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool CopyFileOverwrite(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int saved = errno;
    ::close(in);
    errno = saved;
    return false;
  }
  // The mask drops the set-id and sticky bits. The mode applies only when the file is created,
  // less the umask; an existing file keeps its own.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int saved = errno;
    ::close(in);
    errno = saved;
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the loop goes on from done until the whole block
    // is out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (!ok) break;
  }
  int saved = errno;
  // Flushing before the close lets a disk error still turn the result to false.
  if (ok && ::fsync(out) != 0) ok = false;
  // Keeps the error of the failed read, write or fsync before the closes below can overwrite
  // errno; success leaves 0.
  saved = ok ? 0 : (errno ? errno : saved);
  // A failed close counts only when nothing failed earlier, so the first error is the one
  // reported.
  if (::close(out) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  ::close(in);
  errno = saved;
  return ok;
}

bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t FileModifiedTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

bool ReadFileStamp(const std::string& path, FileStamp* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005.
  out->modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out->changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  // The later of the two times is used because the modification time can be set back, as
  // SetFileModifiedTime does, while that very call moves the change time forward.
  const int64_t latest = out->changedNs > out->modifiedNs ? out->changedNs : out->modifiedNs;
  // A file changed at 10.0 s and examined at 10.6 s is not settled; at 11.0 s it is. A timestamp
  // ahead of the clock gives a negative age and so also reads as not settled.
  out->settled = nowNs - latest >= 1000000000;
  return true;
}

bool SetFileModifiedTime(const std::string& path, int64_t secondsSinceEpoch) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(secondsSinceEpoch);
  tv[0].tv_usec = tv[1].tv_usec = 0;
  return ::utimes(path.c_str(), tv) == 0;
}

bool ListDirectory(const std::string& dir, std::vector<DirEntry>* out) {
  out->clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    // d_type spares a stat for each entry. File systems that do not supply it report DT_UNKNOWN,
    // and only then is the full path examined.
    if (e->d_type == DT_DIR) {
      entry.isDirectory = true;
    } else if (e->d_type == DT_UNKNOWN) {
      std::string full = dir;
      if (full.empty() || full.back() != '/') full.push_back('/');
      entry.isDirectory = IsDirectory(full + name);
    }
    out->push_back(std::move(entry));
  }
  ::closedir(d);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  out->clear();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 both at the end and on an error, and ferror tells them apart. After an error,
  // out holds what was read until then.
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& data, unsigned mode) {
  // O_TRUNC empties an existing file at once, and mode, less the umask, matters only for a new
  // one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  // close can report a write error that was held back until now, so its result is part of the
  // answer.
  return ::close(fd) == 0;
}

int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool SetFileMode(const std::string& path, unsigned mode) {
  return ::chmod(path.c_str(), mode) == 0;
}

bool RestrictToFolderOwner(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return false;
  // Giving a file to another user takes root's rights, so other users stop at the mode.
  if (::geteuid() == 0) {
    std::string folder = path;
    size_t slash = folder.rfind('/');
    // Keeping the slash makes "/x" give "/" and "a/b" give "a/"; a bare name lies in the current
    // folder.
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash + 1);
    struct stat dir, file;
    if (::stat(folder.c_str(), &dir) == 0 && ::stat(path.c_str(), &file) == 0 &&
        (dir.st_uid != file.st_uid || dir.st_gid != file.st_gid)) {
      if (::chown(path.c_str(), dir.st_uid, dir.st_gid) != 0) return true;  // the mode is what matters
    }
  }
  return true;
}

bool ShareFolderWithGroup(const std::string& path, unsigned gid, std::string* error) {
  // A user id of -1 leaves the owner as it is. When chown fails, chmod is not tried, so errno
  // below belongs to the call that failed.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0 || ::chmod(path.c_str(), 01775) != 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool ChangeOwnerTree(const std::string& path, unsigned uid, unsigned gid, std::string* error) {
  struct CallState {
    uid_t uid;
    gid_t gid;
    std::string failed;
  };
  // nftw passes no user argument to its callback, so the state travels through this pointer, one
  // per thread. It points at a local object and is valid only during the walk, hence the reset
  // afterwards.
  static thread_local CallState* state = nullptr;
  CallState st{static_cast<uid_t>(uid), static_cast<gid_t>(gid), std::string()};
  state = &st;
  auto visit = [](const char* p, const struct stat*, int, struct FTW*) -> int {
    // Only the first failure is kept, and returning 0 lets the walk go on, so the remaining
    // entries are still changed.
    if (::lchown(p, state->uid, state->gid) != 0 && state->failed.empty())
      state->failed = std::string(p) + ": " + std::strerror(errno);
    return 0;
  };
  // At most 32 folders are held open at once; FTW_PHYS keeps the walk from following symbolic
  // links.
  int rc = ::nftw(path.c_str(), visit, 32, FTW_PHYS);
  state = nullptr;
  // The walk itself can fail without any visit, for example when path does not exist.
  if (rc != 0 && st.failed.empty()) st.failed = path + ": " + std::strerror(errno);
  if (!st.failed.empty()) {
    if (error) *error = st.failed;
    return false;
  }
  return true;
}

}  // namespace qx
