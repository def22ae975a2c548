// CXmlDoc over any text: parse, walk every element the index holds, read names, attributes
// and texts, and format what the table templates would make of them.
#include <string>
#include <string_view>

#include "foundation/XmlDoc.h"
#include "ingest/TableTemplates.h"
#include "tests/fuzz/FuzzTargets.h"

namespace qxfuzz {
namespace {

constexpr int kMaxVisits = 4096;

// Walks the children of the current parent depth-first; `budget` bounds the whole walk.
void Walk(qx::CXmlDoc& doc, int depth, int& budget) {
  while (budget-- > 0 && doc.FindElement()) {
    const std::string name = doc.GetTagName();
    FuzzCheck(!name.empty(), "a found element has a name");
    (void)doc.GetAttribute("name");
    (void)doc.GetAttribute(name.c_str());
    const std::string text = doc.GetText();
    (void)qx::FormatTemplate(text, "U20240131");
    if (doc.EnterElement()) {
      Walk(doc, depth + 1, budget);
      FuzzCheck(doc.LeaveElement(), "an entered element can be left");
      FuzzCheck(doc.GetTagName() == name, "leaving returns to the element entered");
    }
  }
}

}  // namespace

void FuzzXmlDoc(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qx::CXmlDoc doc;
  const bool wellFormed = doc.Parse(text);
  FuzzCheck(wellFormed == doc.GetError().empty(), "well formed exactly when no error is reported");
  int budget = kMaxVisits;
  Walk(doc, 0, budget);
  FuzzCheck(!doc.LeaveElement(), "no level above the document");

  // The table template lookup: root, first table, then a child per type letter.
  doc.Parse(text);
  if (doc.FindElement("root") && doc.EnterElement() && doc.FindElement("table") && doc.EnterElement()) {
    for (const char* letter : {"A", "U", "M"}) {
      if (doc.FindElement(letter)) (void)qx::FormatTemplate(doc.GetText(), "M20240131");
    }
  }

  // The zero-terminated form stops at the first zero byte.
  const std::string copy(text);
  qx::CXmlDoc cut;
  cut.Parse(copy.c_str());
  qx::CXmlDoc prefix;
  FuzzCheck(cut.Parse(copy.c_str()) == prefix.Parse(std::string_view(copy.c_str())),
            "both forms of Parse agree");
}

}  // namespace qxfuzz
