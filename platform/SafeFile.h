// Files below a trusted folder, reached without following symbolic links: a link planted
// anywhere below the folder cannot send a write elsewhere. The folder itself is taken as
// the operator set it up (it may be a link). Any thread.
#pragma once

#include <cstdio>
#include <string>

namespace qx {

/// Who may read what the functions below make.
enum class FileAccess : unsigned char {
  kShared,     // folders 0755, files 0644, less the umask; what exists keeps its mode
  kOwnerOnly,  // folders 0700, files 0600, also given to the folders and files that exist
};

/// Creates the folders of `relative` ('/' separates parts; empty and "." parts are skipped)
/// below `root`, which must exist. No part may be ".." or an existing symbolic link. True when
/// every folder exists afterwards (with kOwnerOnly: and has mode 0700); otherwise false with
/// errno set (EINVAL for a ".." part, ELOOP or ENOTDIR for a link or a file in the way, EPERM
/// for a folder whose mode cannot be set).
bool MakeDirectoriesBelow(const std::string& root, const std::string& relative,
                          FileAccess access = FileAccess::kShared);

/// Opens the regular file root/relative for binary writing: `append` opens it at its end
/// (created when missing, as "ab"), otherwise it is created or truncated (as "wb"). Every
/// folder on the way must exist already and be a real folder, and the file must not be a
/// link or anything but a regular file; with kOwnerOnly the file gets mode 0600. The stream,
/// or nullptr with errno set (EINVAL for a ".." part or an empty file name, ELOOP for a link,
/// EPERM for a file that is no regular file or whose mode cannot be set).
FILE* OpenFileBelow(const std::string& root, const std::string& relative, bool append,
                    FileAccess access = FileAccess::kShared);

}  // namespace qx
