// CIniFile: an INI settings document kept whole in memory, read and written back with
// its comments and layout. CValueCipher deciphers the one enciphered value kind.
//
// Usage is always: construct, SetPath, Load, read or change values, Save when something
// changed, discard. No document stays open between uses and nothing is cached. One object
// belongs to one thread; separate objects may be used from any threads at once.
#pragma once

#include <string>
#include <vector>

#include "foundation/ValueCipher.h"

namespace qx {

class CIniFile {
 public:
  struct Entry {
    std::string key;    // trimmed text left of the first '=', or the whole line (raw)
    std::string value;  // trimmed text right of the first '='; empty for a raw entry
    bool raw = false;
  };
  struct Section {
    std::string name;  // "[note]" for the leading block at index 0
    std::vector<Entry> entries;
  };

  static constexpr size_t kMaxPathChars = 255;
  static constexpr unsigned kDefaultFileMode = 0644;

  /// A document holding only an empty leading block.
  CIniFile();

  void SetPath(const std::string& path);  // at most kMaxPathChars characters are kept
  const std::string& Path() const { return path_; }

  /// Replaces the document with the file at Path(). False, with the document unchanged,
  /// when the file cannot be opened or read. Lines end at LF; a CR before it is part of
  /// the line end. Any other byte (NUL, binary junk) is kept, lines have no length limit.
  bool Load();

  /// Writes the whole document to `path`, or to Path() when null; an existing file is
  /// replaced. A file that does not exist yet is created with `newFileMode`.
  bool Save(const char* path = nullptr, unsigned newFileMode = kDefaultFileMode) const;

  /// Lookups skip the leading block and return the first matching section, then the first
  /// matching entry in it; a raw entry matches by its whole line and has an empty value.
  std::string GetString(const std::string& section, const std::string& key) const;
  /// The value as a decimal integer (atoi rules, clamped to 32 bits); 0 when missing.
  int GetInt(const std::string& section, const std::string& key) const;
  /// GetString, deciphered with the value key text of the secure settings when not empty.
  std::string GetEncrypted(const std::string& section, const std::string& key) const;
  /// Replaces the value of an existing key and returns true. A missing key (or section)
  /// is appended to the end of its section (or as a new last section) when `create`,
  /// otherwise nothing changes and the result is false.
  bool SetString(const std::string& section, const std::string& key, const std::string& value, bool create);
  bool SetInt(const std::string& section, const std::string& key, int value, bool create);

  const std::vector<Section>& Sections() const { return sections_; }

 private:
  const Section* FindSection(const std::string& name) const;
  Section* FindSection(const std::string& name);
  const Entry* FindEntry(const std::string& section, const std::string& key) const;

  std::string path_;
  std::vector<Section> sections_;
  CValueCipher cipher_;
};

}  // namespace qx
