// CIniFile: load, look up, change and save an INI document.
//
// Invariants: sections_[0] is always the leading block "[note]"; lookups never see it.
// Entries keep the order of the file; duplicates stay and the first one wins.
#include "foundation/IniFile.h"

#include <climits>
#include <cstdint>
#include <cstdio>

#include "foundation/SecureSettings.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"

namespace qx {
namespace {

const char kLeadingBlockName[] = "[note]";
const char kBlanks[] = " \t\r\n\v\f";

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }  // space, \t \n \v \f \r

std::string Trim(const std::string& s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

bool IsGbkLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool IsGbkTrailByte(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

// Position of the first "]" character after the opening "[", or npos. The text is GBK: the
// second byte of a double-byte character may have the value of "]" and is not one.
size_t FindClosingBracket(const std::string& line) {
  for (size_t i = 1; i < line.size();) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ']') return i;
    if (IsGbkLeadByte(c) && i + 1 < line.size() && IsGbkTrailByte(static_cast<unsigned char>(line[i + 1])))
      i += 2;
    else
      i += 1;
  }
  return std::string::npos;
}

// The date of the "// write by" line, "%A, %B %d, %Y" with English names whatever the locale.
std::string WrittenByLine() {
  static const char* const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  LocalDateTime now = LocalNow();
  char buf[96];
  std::snprintf(buf, sizeof buf, "// write by %s, %s %02d, %d\n", kWeekdays[(now.weekday % 7 + 7) % 7],
                kMonths[((now.month - 1) % 12 + 12) % 12], now.day, now.year);
  return buf;
}

void AppendEntry(const CIniFile::Entry& e, std::string* out) {
  // A key that begins with "[" (its line began with a blank) gets that blank back, or the line
  // could read as a section header, and the entries after it would move into that section.
  if (!e.raw && !e.key.empty() && e.key[0] == '[') out->push_back(' ');
  out->append(e.key);  // a raw entry is its whole line
  if (!e.raw) {
    out->append(" = ");
    out->append(e.value);
  }
  // A raw line that ends in a CR (it was followed by CR LF, or ended the file with two CRs)
  // keeps it only when a CR of the line end follows: the load takes one CR before the LF.
  if (e.raw && !e.key.empty() && e.key.back() == '\r') out->push_back('\r');
  out->push_back('\n');
}

// atoi: leading blanks, an optional sign, decimal digits up to the first other character.
// Values beyond 32 bits saturate instead of overflowing.
int ParseDecimal(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<int64_t>(INT_MAX) + 1) v = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (negative) return static_cast<int>(-v < INT_MIN ? INT_MIN : -v);
  return static_cast<int>(v > INT_MAX ? INT_MAX : v);
}

}  // namespace

CIniFile::CIniFile() { sections_.push_back(Section{kLeadingBlockName, {}}); }

void CIniFile::SetPath(const std::string& path) { path_ = path.substr(0, kMaxPathChars); }

bool CIniFile::Load() {
  // The whole file is read first: a file that cannot be opened or read leaves the
  // document as it was.
  std::string text;
  if (!ReadWholeFile(path_, &text)) return false;

  sections_.clear();
  Section current{kLeadingBlockName, {}};
  size_t pos = 0;
  while (pos < text.size()) {
    // Text-mode lines: LF ends a line, a CR before it belongs to the line end (files
    // written on the other platform), and so does a CR that ends the last line. Every
    // other byte, NUL included, is part of the line.
    size_t end = text.find('\n', pos);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    if (end > pos && text[end - 1] == '\r') --end;
    std::string line = text.substr(pos, end - pos);
    pos = next;

    if (!line.empty() && line[0] == '[') {
      size_t close = FindClosingBracket(line);
      if (close != std::string::npos && close >= 2) {
        sections_.push_back(std::move(current));
        current = Section{line.substr(1, close - 1), {}};
        continue;
      }
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) {
      current.entries.push_back(Entry{std::move(line), std::string(), true});
    } else {
      current.entries.push_back(Entry{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), false});
    }
  }
  sections_.push_back(std::move(current));
  return true;
}

bool CIniFile::Save(const char* path, unsigned newFileMode) const {
  std::string text;
  const Section& leading = sections_[0];
  if (leading.entries.empty()) {
    text = WrittenByLine();
  } else {
    for (const Entry& e : leading.entries) AppendEntry(e, &text);
  }
  for (size_t i = 1; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    text.push_back('[');
    text.append(s.name);
    text.append("]\n");
    for (const Entry& e : s.entries) AppendEntry(e, &text);
    // The empty line after a section is read back as its last entry; writing it only
    // when that entry is not already an empty line keeps load and save stable.
    bool endsEmpty = !s.entries.empty() && s.entries.back().raw && s.entries.back().key.empty();
    if (!endsEmpty) text.push_back('\n');
  }
  return WriteWholeFile(path ? std::string(path) : path_, text, newFileMode);
}

const CIniFile::Section* CIniFile::FindSection(const std::string& name) const {
  for (size_t i = 1; i < sections_.size(); ++i)
    if (sections_[i].name == name) return &sections_[i];
  return nullptr;
}

CIniFile::Section* CIniFile::FindSection(const std::string& name) {
  return const_cast<Section*>(static_cast<const CIniFile*>(this)->FindSection(name));
}

const CIniFile::Entry* CIniFile::FindEntry(const std::string& section, const std::string& key) const {
  const Section* s = FindSection(section);
  if (!s) return nullptr;
  for (const Entry& e : s->entries)
    if (e.key == key) return &e;
  return nullptr;
}

std::string CIniFile::GetString(const std::string& section, const std::string& key) const {
  const Entry* e = FindEntry(section, key);
  return e ? e->value : std::string();
}

int CIniFile::GetInt(const std::string& section, const std::string& key) const {
  return ParseDecimal(GetString(section, key));
}

std::string CIniFile::GetEncrypted(const std::string& section, const std::string& key) const {
  std::string v = GetString(section, key);
  if (v.empty()) return v;
  return cipher_.DecryptText(LoadSecureSettings().valueKeyText, v);
}

bool CIniFile::SetString(const std::string& section, const std::string& key, const std::string& value,
                         bool create) {
  Section* s = FindSection(section);
  if (!s) {
    if (!create) return false;
    sections_.push_back(Section{section, {Entry{key, value, false}}});
    return true;
  }
  for (Entry& e : s->entries) {
    if (e.key == key) {
      e.value = value;
      return true;
    }
  }
  if (!create) return false;
  s->entries.push_back(Entry{key, value, false});
  return true;
}

bool CIniFile::SetInt(const std::string& section, const std::string& key, int value, bool create) {
  return SetString(section, key, std::to_string(value), create);
}

}  // namespace qx
