// File-system primitives: the one place where the rest of the code reaches
// stat, mkdir, unlink, opendir and friends.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>


namespace qx {

bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
/// Creates one folder (mode 0755). True when it exists afterwards.
bool MakeDirectory(const std::string& path);
/// Creates a folder and its missing parents.
bool MakeDirectories(const std::string& path);
/// Removes a file. True on success; errno tells why not.
bool RemoveFile(const std::string& path);
/// Removes an empty folder.
bool RemoveDirectory(const std::string& path);
/// Copies `from` over `to` (created or truncated, mode of `from`), flushed to disk.
bool CopyFileOverwrite(const std::string& from, const std::string& to);
/// Renames atomically within one file system.
bool RenameFile(const std::string& from, const std::string& to);
/// Size in bytes, or -1 when the file cannot be examined.
int64_t FileSize(const std::string& path);
/// Modification time in seconds since the epoch, or -1.
int64_t FileModifiedTime(const std::string& path);
/// What tells one version of a file from the next without reading it.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  /// False while the last change is less than a second old: the file system's timestamps are
  /// coarser than that, so a second change within the same tick could leave the stamp equal.
  bool settled = false;
  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modifiedNs == o.modifiedNs &&
           changedNs == o.changedNs;
  }
};
/// The stamp of a file; false when it cannot be examined.
bool ReadFileStamp(const std::string& path, FileStamp* out);
/// Sets the access and modification time (tests use this to age files).
bool SetFileModifiedTime(const std::string& path, int64_t secondsSinceEpoch);

struct DirEntry {
  std::string name;  // without the folder
  bool isDirectory = false;
};
/// Lists a folder without "." and "..". False when it cannot be opened.
bool ListDirectory(const std::string& dir, std::vector<DirEntry>* out);

/// Reads a whole file. False when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* out);
/// Writes a whole file (created or truncated) with the given mode for a new file.
bool WriteWholeFile(const std::string& path, const std::string& data, unsigned mode = 0644);
/// Permission bits of a file (st_mode & 07777), or -1.
int FileMode(const std::string& path);
bool SetFileMode(const std::string& path, unsigned mode);
/// Makes a file readable and writable by its owner only, and, when the process runs as root,
/// gives it to the owner of its folder (so that a file written by root for a service user
/// stays readable by that user). True when the mode was set.
bool RestrictToFolderOwner(const std::string& path);

/// Makes a folder writable for a group with the sticky bit (mode 01775, group `gid`, owner
/// unchanged): the group's members create files in it but cannot remove or replace the
/// owner's. False with `error` on failure.
bool ShareFolderWithGroup(const std::string& path, unsigned gid, std::string* error);

/// Gives a folder and everything below it to a user and group (symbolic links themselves,
/// never their targets). False when something could not be changed; `error` names it.
bool ChangeOwnerTree(const std::string& path, unsigned uid, unsigned gid, std::string* error);

}  // namespace qx
