// Attachment day folders: names checked first, then the walk of platform/TreeWalk.
#include "maintenance/DirectoryTree.h"

#include "platform/Paths.h"
#include "platform/TreeWalk.h"

namespace qx {
namespace {

// One leading character plus eight date digits, as in "I20240109".
constexpr size_t kDatedNameChars = 9;
constexpr size_t kMaxIdentifierChars = 64;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsPlainChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '$'; }

// True when no characters remain from `from` on, so callers compare the length first.
bool DigitsFrom(const std::string& name, size_t from) {
  for (size_t i = from; i < name.size(); ++i) {
    if (!IsDigit(name[i])) return false;
  }
  return true;
}

}  // namespace

// Only the shape is checked, not the calendar: "I99999999" passes.
bool IsDatedName(const std::string& name) {
  return name.size() == kDatedNameChars && IsLetter(name[0]) && DigitsFrom(name, 1);
}

bool IsPlainTableName(const std::string& name) {
  if (name.empty() || name.size() > kMaxIdentifierChars) return false;
  for (char c : name) {
    if (!IsPlainChar(c)) return false;
  }
  return true;
}

// Looser than IsDatedName in its first character: "_20240109" and "120240109" pass here but not
// there.
bool IsDayTableName(const std::string& name) {
  return name.size() == kDatedNameChars && IsPlainChar(name[0]) && DigitsFrom(name, 1);
}

bool IsFolderSafeDatabaseName(const std::string& database) {
  if (database.empty() || database.size() > kMaxIdentifierChars) return false;
  if (database == "." || database == "..") return false;
  // A slash would add folder levels to the relative path built from this name, and a NUL would cut
  // it short in C string calls.
  return database.find('/') == std::string::npos && database.find('\0') == std::string::npos;
}

const char* AttachmentKindOfRegisterLetter(char letter) {
  switch (letter) {
    case 'I':
      return "ips";
    case 'M':
      return "mailproxy";
    case 'O':
      return "actrace";
    default:
      return nullptr;
  }
}

char RegisterLetterOfDayTable(char letter) {
  switch (letter) {
    case 'I':
    case 'M':
      return letter;
    case 'P':
    case 'U':
      // U20240109 and P20240109 both lead to O20240109 and so to one actrace folder: deleting it
      // for one table also removes the attachments of the other.
      return 'O';
    default:
      return 0;
  }
}

std::string AttachmentRelativeDir(const std::string& database, const std::string& registerName) {
  // Must precede the indexing and substr below: it guarantees a first letter and a rest of digits
  // only. With database "acc" and "M20240109" the result is "acc/mailproxy/20240109".
  if (!IsDatedName(registerName) || !IsFolderSafeDatabaseName(database)) return std::string();
  const char* kind = AttachmentKindOfRegisterLetter(registerName[0]);
  if (kind == nullptr) return std::string();
  return database + "/" + kind + "/" + registerName.substr(1);
}

bool DeleteAttachmentDirectory(const std::string& root, const std::string& database,
                               const std::string& registerName) {
  const std::string relative = AttachmentRelativeDir(database, registerName);
  // An empty relative path means a rejected name, and it must stop here because joined to the root
  // it would denote the root itself.
  if (relative.empty() || root.empty()) return false;
  return RemoveTreeBelow(WithTrailingSlash(root), relative);
}

uint64_t GetDirSize(const std::string& root, const std::string& database, const std::string& registerName,
                    uint32_t unit) {
  const std::string relative = AttachmentRelativeDir(database, registerName);
  if (relative.empty() || root.empty()) return 0;
  const FileBytesRule rule = [unit](uint64_t size) -> uint64_t {
    if (unit == 0) return size;
    // With unit 4096, a file of 0 bytes counts 4096, one of 5000 counts 8192, and one of exactly
    // 4096 also counts 8192.
    return (size / unit + 1) * unit;
  };
  uint64_t total = 0;
  SumTreeBelow(WithTrailingSlash(root), relative, rule, &total);
  return total;
}

}  // namespace qx
