// CXmlDoc: one-pass element indexer and navigation over the kept document text.
#include "foundation/XmlDoc.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/Encoding.h"

namespace qx {
namespace {

// Record field widths. A tag longer than its field is reported as an incorrect tag and left
// out of the index rather than stored cut short.
constexpr uint32_t kStartTagBits = 22;
constexpr uint32_t kMaxStartTagBytes = (1u << kStartTagBits) - 1;
constexpr uint32_t kMaxEndTagBytes = (1u << (32 - kStartTagBits)) - 1;
constexpr uint32_t kLevelMask = 0xFFFF;
constexpr uint32_t kFlagFirstChild = 1u << 16;
constexpr uint32_t kFlagNotEnded = 1u << 17;
constexpr uint32_t kFlagUnmatchedEndTag = 1u << 18;

// Offsets are 32-bit in the records and printed with %d in the error texts.
constexpr size_t kMaxTextBytes = INT_MAX;

// Numeric character references: the digits and the ';' within this many characters.
constexpr size_t kMaxReferenceChars = 6;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameStart(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}

bool EndsName(char c) { return IsBlank(c) || c == '/' || c == '>'; }

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

// A requested name matches `actual` when it holds the same bytes and ends there or goes on
// with a blank, '=', '/', '[' or ']'.
bool NameMatches(std::string_view actual, const char* wanted) {
  const size_t n = actual.size();
  if (::strnlen(wanted, n) < n || std::memcmp(wanted, actual.data(), n) != 0) return false;
  char c = wanted[n];
  return c == '\0' || IsBlank(c) || c == '=' || c == '/' || c == '[' || c == ']';
}

enum class NodeKind { kEnd, kError, kEndTag, kElement, kText, kBlank, kCData, kOther };

struct Node {
  NodeKind kind = NodeKind::kEnd;
  size_t begin = 0;         // first byte of the node
  size_t end = 0;           // where the next scan starts
  size_t nameEnd = 0;       // element and end tag: end of the name
  size_t contentBegin = 0;  // CDATA contents
  size_t contentEnd = 0;
  bool empty = false;       // element closed with "/>"
  std::string error;        // kError: the message
};

// Scanner over t[0, limit). Never reads at or beyond limit.
class CScanner {
 public:
  CScanner(const char* text, size_t limit) : t_(text), limit_(limit) {}

  Node Scan(size_t pos) const {
    Node node;
    node.begin = pos;
    if (pos >= limit_) {
      node.end = limit_;
      return node;
    }
    if (t_[pos] != '<') return ScanText(pos);
    if (pos + 1 >= limit_) return Unterminated(pos, "tag");
    char c = t_[pos + 1];
    if (c == '/') return ScanEndTag(pos);
    if (IsNameStart(c)) return ScanElement(pos);
    if (c == '?') return ScanUntil(pos, pos + 2, "?>", "Processing instruction");
    if (c != '!') return Incorrect(pos + 1, "tag name character");
    if (pos + 2 >= limit_) return Unterminated(pos, "tag");
    c = t_[pos + 2];
    if (c == '-') {
      if (pos + 3 >= limit_) return Unterminated(pos, "tag");
      if (t_[pos + 3] != '-') return Incorrect(pos + 3, "comment tag");
      return ScanUntil(pos, pos + 4, "-->", "Comment");
    }
    if (c == '[') {
      if (pos + 3 >= limit_) return Unterminated(pos, "tag");
      if (t_[pos + 3] != 'C') return Incorrect(pos + 3, "tag");
      return ScanCData(pos);
    }
    if (c == 'D') return ScanDoctype(pos);
    if (c == 'E' || c == 'A' || c == 'N') return ScanDeclaration(pos);
    return Incorrect(pos + 2, "! tag");
  }

 private:
  size_t Find(size_t from, const char* pattern) const {
    if (from >= limit_) return std::string_view::npos;
    return std::string_view(t_, limit_).find(pattern, from);
  }
  size_t FindChar(size_t from, char c) const {
    if (from >= limit_) return std::string_view::npos;
    return std::string_view(t_, limit_).find(c, from);
  }

  Node Unterminated(size_t pos, const char* what) const {
    Node node;
    node.kind = NodeKind::kError;
    node.begin = pos;
    node.end = limit_;
    node.error = Format("%s at offset %d unterminated", what, static_cast<int>(pos));
    return node;
  }

  // The scan goes on after the bad character.
  Node Incorrect(size_t bad, const char* what) const {
    Node node;
    node.kind = NodeKind::kError;
    node.begin = bad;
    node.end = bad + 1;
    node.error = Format("Incorrect %s at offset %d", what, static_cast<int>(bad));
    return node;
  }

  Node ScanText(size_t pos) const {
    Node node;
    node.kind = NodeKind::kBlank;
    node.begin = pos;
    size_t p = pos;
    for (; p < limit_ && t_[p] != '<'; ++p) {
      if (!IsBlank(t_[p])) node.kind = NodeKind::kText;
    }
    node.end = p;
    return node;
  }

  Node ScanEndTag(size_t pos) const {
    size_t p = pos + 2;
    while (p < limit_ && !EndsName(t_[p])) ++p;
    size_t close = FindChar(p, '>');
    if (close == std::string_view::npos) return Unterminated(pos, "Element end tag");
    Node node;
    node.kind = NodeKind::kEndTag;
    node.begin = pos;
    node.nameEnd = p;
    node.end = close + 1;
    return node;
  }

  Node ScanElement(size_t pos) const {
    size_t p = pos + 1;
    while (p < limit_ && !EndsName(t_[p])) ++p;
    const size_t nameEnd = p;
    size_t afterQuote = std::string_view::npos;  // offset just after the last closing quote
    while (p < limit_) {
      char c = t_[p];
      if (c == '"' || c == '\'') {
        size_t q = FindChar(p + 1, c);
        if (q == std::string_view::npos) break;
        p = q + 1;
        afterQuote = p;
        continue;
      }
      if (c == '>') {
        Node node;
        node.kind = NodeKind::kElement;
        node.begin = pos;
        node.nameEnd = nameEnd;
        node.end = p + 1;
        // "/>" closes the element only when the '/' follows the name, a blank or a closing
        // quote; otherwise it ends an unquoted attribute value.
        size_t slash = p - 1;
        node.empty = t_[slash] == '/' &&
                     (slash == nameEnd || IsBlank(t_[slash - 1]) || slash == afterQuote);
        return node;
      }
      ++p;
    }
    return Unterminated(pos, "Element tag");
  }

  Node ScanUntil(size_t pos, size_t from, const char* terminator, const char* what) const {
    size_t q = Find(from, terminator);
    if (q == std::string_view::npos) return Unterminated(pos, what);
    Node node;
    node.kind = NodeKind::kOther;
    node.begin = pos;
    node.end = q + std::strlen(terminator);
    return node;
  }

  Node ScanCData(size_t pos) const {
    const size_t contents = pos + std::strlen("<![CDATA[");
    size_t q = Find(contents, "]]>");
    if (q == std::string_view::npos) return Unterminated(pos, "CDATA Section");
    Node node;
    node.kind = NodeKind::kCData;
    node.begin = pos;
    node.contentBegin = contents;
    node.contentEnd = q;
    node.end = q + 3;
    return node;
  }

  // Element, attribute-list, entity and notation declarations: up to '>' outside quotes.
  Node ScanDeclaration(size_t pos) const {
    for (size_t p = pos + 2; p < limit_; ++p) {
      char c = t_[p];
      if (c == '"' || c == '\'') {
        size_t q = FindChar(p + 1, c);
        if (q == std::string_view::npos) break;
        p = q;
      } else if (c == '>') {
        Node node;
        node.kind = NodeKind::kOther;
        node.begin = pos;
        node.end = p + 1;
        return node;
      }
    }
    return Unterminated(pos, "tag");
  }

  // Document type: up to '>' outside quotes and outside the bracketed internal part, whose
  // comments, processing instructions and quoted texts may hold '>' and ']'.
  Node ScanDoctype(size_t pos) const {
    bool internal = false;
    for (size_t p = pos + 2; p < limit_; ++p) {
      char c = t_[p];
      size_t skipTo = std::string_view::npos;
      bool skip = false;
      if (c == '"' || c == '\'') {
        skip = true;
        skipTo = FindChar(p + 1, c);
      } else if (internal && c == '<' && p + 3 < limit_ && std::memcmp(t_ + p, "<!--", 4) == 0) {
        skip = true;
        skipTo = Find(p + 4, "-->");
        if (skipTo != std::string_view::npos) skipTo += 2;
      } else if (internal && c == '<' && p + 1 < limit_ && t_[p + 1] == '?') {
        skip = true;
        skipTo = Find(p + 2, "?>");
        if (skipTo != std::string_view::npos) skipTo += 1;
      } else if (c == '[') {
        internal = true;
      } else if (c == ']') {
        internal = false;
      } else if (c == '>' && !internal) {
        Node node;
        node.kind = NodeKind::kOther;
        node.begin = pos;
        node.end = p + 1;
        return node;
      }
      if (skip) {
        if (skipTo == std::string_view::npos) break;
        p = skipTo;
      }
    }
    return Unterminated(pos, "Doctype");
  }

  const char* t_;
  size_t limit_;
};

void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The GBK form of a code point; false when it has none.
bool CodePointToGbk(uint32_t cp, std::string& gbk) {
  if (cp < 0x80) {
    gbk.assign(1, static_cast<char>(cp));
    return true;
  }
  std::string utf8;
  AppendCodePoint(utf8, cp);
  gbk = Utf8ToGbk(utf8);
  // The converter puts '?' for what it cannot convert; no GBK character holds a 0x3F byte.
  return !gbk.empty() && gbk.find('?') == std::string::npos;
}

// "&#NNN;" or "&#xHH;" at p[0] ('&'); on success sets the length used.
bool DecodeReference(const char* p, size_t n, std::string& out, size_t& used) {
  if (n < 2 || p[1] != '#') return false;
  size_t j = 2;
  bool hex = false;
  if (j < n && p[j] == 'x') {
    hex = true;
    ++j;
  }
  const size_t digits = j;
  uint32_t value = 0;
  size_t k = j;
  for (; k < n && k - digits < kMaxReferenceChars; ++k) {
    char c = p[k];
    if (c == ';') break;
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * (hex ? 16 : 10) + d;  // at most five digits: no overflow
  }
  if (k >= n || p[k] != ';' || k == digits || k - digits + 1 > kMaxReferenceChars) return false;
  if (value == 0) return false;
  std::string gbk;
  if (!CodePointToGbk(value, gbk)) return false;
  out += gbk;
  used = k + 1;
  return true;
}

// Replaces the five entities and numeric references; every other '&' stays as it is.
std::string Decode(const char* p, size_t n) {
  static const struct {
    const char* name;  // after the '&'
    char c;
  } kEntities[] = {{"lt;", '<'}, {"amp;", '&'}, {"gt;", '>'}, {"apos;", '\''}, {"quot;", '"'}};
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    if (p[i] != '&') {
      out.push_back(p[i++]);
      continue;
    }
    const size_t rest = n - i;
    bool done = false;
    for (const auto& e : kEntities) {
      size_t len = std::strlen(e.name);
      if (rest - 1 >= len && std::memcmp(p + i + 1, e.name, len) == 0) {
        out.push_back(e.c);
        i += 1 + len;
        done = true;
        break;
      }
    }
    if (done) continue;
    size_t used = 0;
    if (DecodeReference(p + i, rest, out, used)) {
      i += used;
      continue;
    }
    out.push_back('&');
    ++i;
  }
  return out;
}

}  // namespace

// Storage: element indexes are handed out in order from 0, so a growing vector keeps every
// index valid (records are addressed by index, never by pointer). Room for text length / 64
// + 8 records is reserved up front, which covers ordinary documents without regrowth.
//
// Invariants of the index once Parse returns:
// - every element except the document has a parent whose child list holds it;
// - a child list is linked through next (0 ends it) and previous, and the first child's
//   previous is the last child;
// - length covers the start tag at least, and start + length never passes the text;
// - start-tag length plus end-tag length never exceeds length.

CXmlDoc::CXmlDoc() { elements_.push_back(ElementRecord{}); }

bool CXmlDoc::Parse(const char* text) {
  return Parse(text ? std::string_view(text) : std::string_view());
}

void CXmlDoc::SetError(std::string text) {
  if (error_.empty()) error_ = std::move(text);
}

std::string_view CXmlDoc::NameOf(uint32_t index) const {
  if (index == 0) return {};
  const ElementRecord& r = elements_[index];
  size_t begin = r.start + 1;
  size_t tagEnd = r.start + (r.tagLengths & kMaxStartTagBytes);
  size_t p = begin;
  while (p < tagEnd && !EndsName(text_[p])) ++p;
  return std::string_view(text_.data() + begin, p - begin);
}

uint32_t CXmlDoc::AddChild(uint32_t parent, uint32_t start, uint32_t startTagBytes) {
  const uint32_t index = static_cast<uint32_t>(elements_.size());
  ElementRecord r{};
  r.start = start;
  r.length = startTagBytes;
  r.tagLengths = startTagBytes;
  uint32_t level = (elements_[parent].levelFlags & kLevelMask) + 1;
  r.levelFlags = level > kLevelMask ? kLevelMask : level;
  r.parent = parent;
  ElementRecord& p = elements_[parent];
  if (p.firstChild == 0) {
    p.firstChild = index;
    r.levelFlags |= kFlagFirstChild;
    r.previous = index;
  } else {
    ElementRecord& first = elements_[p.firstChild];
    r.previous = first.previous;
    elements_[first.previous].next = index;
    first.previous = index;
  }
  elements_.push_back(r);  // `p` and `first` are not used past this point
  return index;
}

// Closes open[first..] as not ended. Each open element is the last child of the one below it
// on the stack, so moving every child up to follow its parent flattens all of them, in
// document order, into the child list of `newParent` (open[first - 1], or the document).
// Done in one walk, so every element changes parent at most once per call. The moved
// elements get their new level; levels below them are left as they were (navigation does
// not use levels).
void CXmlDoc::CloseNotEnded(const std::vector<uint32_t>& open, size_t first, uint32_t newParent) {
  uint32_t level = (elements_[newParent].levelFlags & kLevelMask) + 1;
  if (level > kLevelMask) level = kLevelMask;
  uint32_t last = open.back();
  for (size_t i = first; i < open.size(); ++i) {
    const uint32_t e = open[i];
    ElementRecord& r = elements_[e];
    r.length = r.tagLengths & kMaxStartTagBytes;
    r.tagLengths &= kMaxStartTagBytes;
    r.levelFlags |= kFlagNotEnded;
    const uint32_t child = r.firstChild;
    if (child == 0) continue;  // only the innermost one can be childless
    r.firstChild = 0;
    r.next = child;
    ElementRecord& c = elements_[child];
    if (i + 1 == open.size()) last = c.previous;
    c.previous = e;
    c.levelFlags &= ~kFlagFirstChild;
    for (uint32_t x = child; x != 0; x = elements_[x].next) {
      ElementRecord& m = elements_[x];
      m.parent = newParent;
      m.levelFlags = (m.levelFlags & ~kLevelMask) | level;
    }
  }
  elements_[elements_[newParent].firstChild].previous = last;
}

bool CXmlDoc::Parse(std::string_view text) {
  error_.clear();
  elements_.clear();
  elements_.push_back(ElementRecord{});
  parent_ = 0;
  current_ = 0;
  if (text.size() > kMaxTextBytes) {
    text_.clear();
    SetError("Document too large");
    return false;
  }
  text_.assign(text.data(), text.size());
  const size_t n = text_.size();
  elements_.reserve(n / 64 + 8);
  elements_[0].length = static_cast<uint32_t>(n);

  bool scanError = false;
  bool notEnded = false;
  bool unmatchedEnd = false;
  std::vector<uint32_t> open;
  open.reserve(6);
  // How many open elements carry each name, so that an end tag without a start tag is
  // found without walking the whole stack.
  std::unordered_map<std::string_view, uint32_t> openNames;
  auto popName = [&openNames](std::string_view name) {
    auto it = openNames.find(name);
    if (it != openNames.end() && --it->second == 0) openNames.erase(it);
  };

  const CScanner scanner(text_.data(), n);
  size_t pos = 0;
  for (;;) {
    Node node = scanner.Scan(pos);
    if (node.kind == NodeKind::kEnd) break;
    pos = node.end;
    const uint32_t start = static_cast<uint32_t>(node.begin);
    const uint32_t tagBytes = static_cast<uint32_t>(node.end - node.begin);
    switch (node.kind) {
      case NodeKind::kError:
        SetError(std::move(node.error));
        scanError = true;
        break;
      case NodeKind::kElement: {
        if (tagBytes > kMaxStartTagBytes) {
          SetError(Format("Incorrect %s at offset %d", "Element tag", static_cast<int>(start)));
          scanError = true;
          break;
        }
        uint32_t index = AddChild(open.empty() ? 0 : open.back(), start, tagBytes);
        if (!node.empty) {
          open.push_back(index);
          ++openNames[NameOf(index)];
        }
        break;
      }
      case NodeKind::kEndTag: {
        if (tagBytes > kMaxEndTagBytes) {
          SetError(Format("Incorrect %s at offset %d", "Element end tag", static_cast<int>(start)));
          scanError = true;
          break;
        }
        std::string_view name(text_.data() + node.begin + 2, node.nameEnd - node.begin - 2);
        if (openNames.find(name) == openNames.end()) {
          elements_[open.empty() ? 0 : open.back()].levelFlags |= kFlagUnmatchedEndTag;
          unmatchedEnd = true;
          SetError(Format("No start tag for end tag '%s' at offset %d", std::string(name).c_str(),
                          static_cast<int>(start)));
          break;
        }
        size_t k = open.size();
        while (k > 0 && NameOf(open[k - 1]) != name) --k;
        if (k-- == 0) break;  // not reached: the count says one of them matches
        if (k + 1 < open.size()) {
          const uint32_t innermost = open.back();
          SetError(Format("End tag '%s' at offset %d does not match start tag '%s' at offset %d",
                          std::string(name).c_str(), static_cast<int>(start),
                          std::string(NameOf(innermost)).c_str(),
                          static_cast<int>(elements_[innermost].start)));
          notEnded = true;
          CloseNotEnded(open, k + 1, open[k]);
          for (size_t i = k + 1; i < open.size(); ++i) popName(NameOf(open[i]));
          open.resize(k + 1);
        }
        ElementRecord& r = elements_[open[k]];
        r.length = static_cast<uint32_t>(node.end) - r.start;
        r.tagLengths = (r.tagLengths & kMaxStartTagBytes) | (tagBytes << kStartTagBits);
        popName(name);
        open.pop_back();
        break;
      }
      default:  // text, blanks, CDATA, comments, processing instructions, declarations
        break;
    }
  }

  if (!open.empty()) {
    const uint32_t innermost = open.back();
    SetError(Format("Element '%s' at offset %d not ended", std::string(NameOf(innermost)).c_str(),
                    static_cast<int>(elements_[innermost].start)));
    notEnded = true;
    CloseNotEnded(open, 0, 0);
  }

  const uint32_t root = elements_[0].firstChild;
  const bool sibling = root != 0 && elements_[root].next != 0;
  if (n == 0) {
    SetError("Empty document");
  } else if (root == 0) {
    SetError("No root element");
  } else if (sibling) {
    SetError("Root element has sibling");
  }
  return root != 0 && !sibling && !scanError && !notEnded && !unmatchedEnd;
}

bool CXmlDoc::FindElement(const char* name) {
  uint32_t x = current_ == 0 ? elements_[parent_].firstChild : elements_[current_].next;
  for (; x != 0; x = elements_[x].next) {
    if (name == nullptr || *name == '\0' || NameMatches(NameOf(x), name)) {
      current_ = x;
      return true;
    }
  }
  return false;
}

bool CXmlDoc::EnterElement() {
  if (current_ == 0) return false;
  parent_ = current_;
  current_ = 0;
  return true;
}

bool CXmlDoc::LeaveElement() {
  if (parent_ == 0) return false;
  current_ = parent_;
  parent_ = elements_[parent_].parent;
  return true;
}

std::string CXmlDoc::GetTagName() const {
  return std::string(NameOf(current_));
}

std::string CXmlDoc::GetAttribute(const char* name) const {
  if (current_ == 0 || name == nullptr || *name == '\0') return {};
  const ElementRecord& r = elements_[current_];
  const char* t = text_.data();
  size_t p = r.start + 1 + NameOf(current_).size();
  const size_t end = r.start + (r.tagLengths & kMaxStartTagBytes) - 1;  // the closing '>'
  while (p < end) {
    while (p < end && IsBlank(t[p])) ++p;
    const size_t nameBegin = p;
    while (p < end && !IsBlank(t[p]) && t[p] != '=' && t[p] != '/') ++p;
    std::string_view attr(t + nameBegin, p - nameBegin);
    size_t q = p;
    while (q < end && IsBlank(t[q])) ++q;
    if (q >= end || t[q] != '=') {
      if (attr.empty()) {
        ++p;  // a stray '/' or similar
        continue;
      }
      if (NameMatches(attr, name)) return {};
      continue;
    }
    p = q + 1;
    while (p < end && IsBlank(t[p])) ++p;
    size_t valueBegin;
    size_t valueEnd;
    if (p < end && (t[p] == '"' || t[p] == '\'')) {
      const char quote = t[p];
      valueBegin = ++p;
      while (p < end && t[p] != quote) ++p;
      valueEnd = p;
      if (p < end) ++p;
    } else {
      valueBegin = p;
      while (p < end && !IsBlank(t[p]) && t[p] != '>') ++p;
      valueEnd = p;
    }
    if (!attr.empty() && NameMatches(attr, name)) return Decode(t + valueBegin, valueEnd - valueBegin);
  }
  return {};
}

std::string CXmlDoc::GetText() const {
  if (current_ == 0) return {};
  const ElementRecord& r = elements_[current_];
  if (r.firstChild != 0) return {};
  const size_t begin = r.start + (r.tagLengths & kMaxStartTagBytes);
  const size_t end = r.start + r.length - (r.tagLengths >> kStartTagBits);
  if (end <= begin) return {};
  const char* t = text_.data();
  if (std::memchr(t + begin, '<', end - begin) == nullptr) return Decode(t + begin, end - begin);
  // Markup inside: the scanner over the content alone meets the same nodes Parse met there.
  std::string out;
  const CScanner scanner(t, end);
  for (size_t pos = begin; pos < end;) {
    Node node = scanner.Scan(pos);
    if (node.kind == NodeKind::kEnd) break;
    if (node.kind == NodeKind::kText) {
      out += Decode(t + node.begin, node.end - node.begin);
    } else if (node.kind == NodeKind::kCData) {
      out.append(t + node.contentBegin, node.contentEnd - node.contentBegin);
    }
    pos = node.end;
  }
  return out;
}

}  // namespace qx
