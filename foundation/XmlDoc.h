// CXmlDoc: a small, lenient reader of the template file xml/aclog.xml. It indexes every
// element of a document in one pass and then answers navigation requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// Usage: Parse the whole file text; FindElement the root and EnterElement; then FindElement
// by name, GetAttribute / GetText on what was found, EnterElement / LeaveElement to walk
// down and up.
//
// The text is byte text (GBK); bytes of 0x80 and above may start and continue element names.
// The document keeps its own copy of the text, and names, attribute values and texts are
// extracted and decoded only when asked for.
//
// Malformed input never stops the parse: the index covers whatever elements could be
// recognised, and GetError gives the first problem found. Every operation is bounded by the
// text, whatever it holds.
//
// Not thread-safe: one object is created, parsed, read and destroyed by one thread. Separate
// objects may be used by separate threads.
class CXmlDoc {
 public:
  CXmlDoc();

  // Replaces the document with a copy of `text` (none is the same as empty), indexes it and
  // resets the position to none. Returns true when the document is well formed: it has a
  // root element without a sibling, and the scan met no bad or unterminated node, no element
  // without its end tag and no end tag without its start tag.
  bool Parse(const char* text);
  bool Parse(std::string_view text);

  // Moves the current element to the next sibling after it (or to the first child of the
  // parent when there is no current element) whose name matches `name`; with no or an empty
  // name, to the next element whatever its name. Returns false and stays put when there is
  // none. A requested name matches an element name when it holds the same bytes and ends
  // there or continues with a blank, '=', '/', '[' or ']'.
  bool FindElement(const char* name = nullptr);

  // The current element becomes the parent, and the next FindElement searches its children
  // from the first. False when there is no current element.
  bool EnterElement();

  // The parent becomes the current element again and its own parent the parent, so that the
  // next FindElement continues after the element that was left. False at the top.
  bool LeaveElement();

  // Decoded value of the current element's first attribute whose name matches `name` (same
  // rule as FindElement); empty when there is no current element, no such attribute or the
  // attribute has no value.
  std::string GetAttribute(const char* name) const;

  // Text content of the current element: decoded text joined with the raw contents of CDATA
  // sections; blank-only runs, comments and processing instructions are left out once the
  // content holds any markup. Empty when there is no current element or it has children.
  std::string GetText() const;

  // Name of the current element; empty when there is none.
  std::string GetTagName() const;

  // Text of the first problem found by the last Parse; empty when there was none.
  const std::string& GetError() const { return error_; }

 private:
  // One element of the index. Index 0 is the document itself.
  struct ElementRecord {
    uint32_t start;       // offset of the '<' of the start tag
    uint32_t length;      // from the start tag to the end of the end tag
    uint32_t tagLengths;  // start-tag length in bits 0..21, end-tag length in bits 22..31
    uint32_t levelFlags;  // nesting level in bits 0..15, kFlag... above
    uint32_t parent;
    uint32_t firstChild;  // 0 when none
    uint32_t next;        // next sibling, 0 when none
    uint32_t previous;    // previous sibling; the first child holds the last child here
  };
  static_assert(sizeof(ElementRecord) == 32, "element records are 32 bytes");

  uint32_t AddChild(uint32_t parent, uint32_t start, uint32_t startTagBytes);
  void CloseNotEnded(const std::vector<uint32_t>& open, size_t first, uint32_t newParent);
  std::string_view NameOf(uint32_t index) const;
  void SetError(std::string text);

  std::string text_;
  std::string error_;
  std::vector<ElementRecord> elements_;
  uint32_t parent_ = 0;   // element whose children are walked; 0 is the document level
  uint32_t current_ = 0;  // current element among them; 0 means none
};

}  // namespace qx
