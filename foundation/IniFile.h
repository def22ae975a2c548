// CIniFile: an INI settings document kept whole in memory, read and written back with
// its comments and layout. CValueCipher deciphers the one enciphered value kind.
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

  CIniFile();

  void SetPath(const std::string& path);  // at most 255 characters are kept
  const std::string& Path() const { return path_; }

  bool Load();
  bool Save(const char* path = nullptr) const;

  std::string GetString(const std::string& section, const std::string& key) const;
  int GetInt(const std::string& section, const std::string& key) const;
  std::string GetEncrypted(const std::string& section, const std::string& key) const;
  bool SetString(const std::string& section, const std::string& key, const std::string& value, bool create);
  bool SetInt(const std::string& section, const std::string& key, int value, bool create);

  const std::vector<Section>& Sections() const { return sections_; }

 private:
  std::string path_;
  std::vector<Section> sections_;
  CValueCipher cipher_;
};

}  // namespace qx
