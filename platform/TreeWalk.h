// Folder trees below a trusted base folder, walked without following symbolic links: the
// removal and the measurement of attachment day folders. A link inside a tree is removed as
// a link and never counted; a link on the way from the base to the tree stops the walk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qx {

/// True when `relative` is a path of plain components: not empty, not absolute, and no
/// component is empty, "." or "..".
bool IsPlainRelativePath(const std::string& relative);

/// Removes the folder base/relative with everything in it. `base` itself is trusted (an
/// operator's setting); every component of `relative` must be a real folder, not a link.
/// Entries that cannot be removed are left, and then the folder itself stays. True when the
/// folder itself was removed; false when `relative` is not plain, the folder does not exist
/// or cannot be removed (errno tells why). Any thread.
bool RemoveTreeBelow(const std::string& base, const std::string& relative);

/// Sums fileBytes(size) over the files of the tree base/relative (links and special files
/// do not count). False, with *total 0, when `relative` is not plain or the folder cannot be
/// opened; an unreadable subfolder counts 0. Any thread.
using FileBytesRule = std::function<uint64_t(uint64_t size)>;
bool SumTreeBelow(const std::string& base, const std::string& relative, const FileBytesRule& fileBytes,
                  uint64_t* total);

}  // namespace qx
