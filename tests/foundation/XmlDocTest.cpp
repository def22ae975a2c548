// Tests of CXmlDoc: errors and well-formedness, recovery structure, navigation, attributes,
// text and decoding, and robustness against damaged input.
#include "foundation/XmlDoc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace qx {
namespace {

// Walks the whole index depth first with FindElement / EnterElement / LeaveElement, calling
// `visit` on every element. Gives up after `limit` elements (returns false then).
bool Walk(CXmlDoc& doc, size_t limit, const std::function<void(CXmlDoc&, size_t depth, bool first)>& visit) {
  std::vector<size_t> counts{0};  // elements seen per open level
  size_t visited = 0;
  for (;;) {
    if (doc.FindElement()) {
      if (++visited > limit) return false;
      visit(doc, counts.size() - 1, counts.back() == 0);
      ++counts.back();
      EXPECT_TRUE(doc.EnterElement());
      counts.push_back(0);
    } else {
      counts.pop_back();
      if (!doc.LeaveElement()) break;
    }
  }
  return counts.empty();
}

// "r(a(b c) d)": element names with their children in parentheses.
std::string Outline(CXmlDoc& doc) {
  std::string out;
  size_t lastDepth = 0;
  bool any = false;
  bool complete = Walk(doc, 10000, [&](CXmlDoc& d, size_t depth, bool first) {
    for (; lastDepth > depth; --lastDepth) out += ')';
    if (first && depth > 0) {
      out += '(';
    } else if (any) {
      out += ' ';
    }
    out += d.GetTagName();
    lastDepth = depth;
    any = true;
  });
  for (; lastDepth > 0; --lastDepth) out += ')';
  EXPECT_TRUE(complete);
  return out;
}

TEST(XmlDocTest, ParseResultAndFirstError) {
  const struct {
    const char* text;
    bool wellFormed;
    const char* error;
  } cases[] = {
      {"", false, "Empty document"},
      {"<!-- only a comment -->", false, "No root element"},
      {" \r\n\t", false, "No root element"},
      {"<a/><b/>", false, "Root element has sibling"},
      {"<a><b></a>", false, "End tag 'a' at offset 6 does not match start tag 'b' at offset 3"},
      {"<a><b><c></a>", false, "End tag 'a' at offset 9 does not match start tag 'c' at offset 6"},
      {"<a></x></a>", false, "No start tag for end tag 'x' at offset 3"},
      {"</x><a/>", false, "No start tag for end tag 'x' at offset 0"},
      {"<a><b>", false, "Element 'b' at offset 3 not ended"},
      {"< a/>", false, "Incorrect tag name character at offset 1"},
      {"<a><1/></a>", false, "Incorrect tag name character at offset 4"},
      {"<a><!x></a>", false, "Incorrect ! tag at offset 5"},
      {"<a><!-x--></a>", false, "Incorrect comment tag at offset 6"},
      {"<a><![x[]]></a>", false, "Incorrect tag at offset 6"},
      {"<a></a", false, "Element end tag at offset 3 unterminated"},
      {"<a x='1></a>", false, "Element tag at offset 0 unterminated"},
      {"<a><![CDATA[x</a>", false, "CDATA Section at offset 3 unterminated"},
      {"<?xml version", false, "Processing instruction at offset 0 unterminated"},
      {"<a><!-- x</a>", false, "Comment at offset 3 unterminated"},
      {"<!DOCTYPE a [<!ENTITY x 'y'>", false, "Doctype at offset 0 unterminated"},
      {"<a/><!ELEMENT a", false, "tag at offset 4 unterminated"},
      {"<a/><", false, "tag at offset 4 unterminated"},
      {"<a/><!", false, "tag at offset 4 unterminated"},
      // Only the first problem is kept.
      {"<a></x><y>", false, "No start tag for end tag 'x' at offset 3"},
      {"<a/><b><c>", false, "Element 'c' at offset 7 not ended"},
      // Well formed, with every skipped node kind and quoted tag ends.
      {"<?xml version=\"1.0\" encoding=\"GBK\"?>\n"
       "<!DOCTYPE r [<!ELEMENT r ANY> <!-- ] > --> <!ATTLIST r a CDATA \"]>\"> <?p ]>?>]>\n"
       "<r a=\"x/>y\" b='>'><!-- c --><![CDATA[</r>]]><b/>text<c\t/><d x=\"1\"/></r>\n",
       true, ""},
      {"<a/>", true, ""},
      {"<\xD6\xD0\xCE\xC4>x</\xD6\xD0\xCE\xC4>", true, ""},
  };
  for (const auto& c : cases) {
    CXmlDoc doc;
    EXPECT_EQ(doc.Parse(c.text), c.wellFormed) << c.text;
    EXPECT_EQ(doc.GetError(), c.error) << c.text;
  }
}

TEST(XmlDocTest, NoTextIsAnEmptyDocument) {
  CXmlDoc doc;
  EXPECT_FALSE(doc.Parse(static_cast<const char*>(nullptr)));
  EXPECT_EQ(doc.GetError(), "Empty document");
  EXPECT_FALSE(doc.FindElement());
  EXPECT_FALSE(doc.EnterElement());
  EXPECT_FALSE(doc.LeaveElement());
  EXPECT_EQ(doc.GetText(), "");
  EXPECT_EQ(doc.GetAttribute("a"), "");
}

TEST(XmlDocTest, RecoveryStructure) {
  const struct {
    std::string text;
    const char* outline;
  } cases[] = {
      // b lacks its end tag: its children follow it as siblings inside a.
      {"<r><a><b><c/><d>t</d></a><e/></r>", "r(a(b c d) e)"},
      {"<r><a><b><c><x/></a><y/></r>", "r(a(b c x) y)"},
      // A stray end tag is ignored.
      {"<r><a></x><b/></a></r>", "r(a(b))"},
      {"<r><a><b></r>", "r(a b)"},
      // At the end of the text every open element is closed and its children move up.
      {"<r><a/><b>x", "r a b"},
      // Overlong end tags are left out: a stays open until r closes.
      {"<r><a>t</a" + std::string(1100, ' ') + "><b/></r>", "r(a b)"},
  };
  for (const auto& c : cases) {
    CXmlDoc doc;
    EXPECT_FALSE(doc.Parse(c.text)) << c.text;
    EXPECT_EQ(Outline(doc), c.outline) << c.text;
  }
}

TEST(XmlDocTest, ElementsNotEndedHoldNoText) {
  CXmlDoc doc;
  doc.Parse("<r><a>one<b>two</r>");
  ASSERT_TRUE(doc.FindElement("r") && doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("a"));
  EXPECT_EQ(doc.GetText(), "");  // its length ends with its start tag
  ASSERT_TRUE(doc.FindElement("b"));
  EXPECT_EQ(doc.GetText(), "");
}

TEST(XmlDocTest, OverlongEndTagIsReported) {
  CXmlDoc doc;
  EXPECT_FALSE(doc.Parse("<r></r" + std::string(1100, ' ') + ">"));
  EXPECT_EQ(doc.GetError(), "Incorrect Element end tag at offset 3");
}

const char kTemplates[] =
    "<?xml version=\"1.0\" encoding=\"GBK\"?>\n"
    "<root>\n"
    "  <table table=\"GroupName\">create table %s (id int)</table>\n"
    "  <table table=\"UserName\">create table %s (name varchar(32))</table>\n"
    "  <table>\n"
    "    <F>create table %s (f int)</F>\n"
    "    <oprlog>create table %s (o int)</oprlog>\n"
    "  </table>\n"
    "  <Mem>\n"
    "    <MidCnt>2</MidCnt>\n"
    "    <MidTab1><Name>F</Name><Create>create table %s (m int)</Create></MidTab1>\n"
    "    <MidTab2><Name>A</Name></MidTab2>\n"
    "  </Mem>\n"
    "</root>\n";

TEST(XmlDocTest, NavigatesTemplateLayout) {
  CXmlDoc doc;
  ASSERT_TRUE(doc.Parse(kTemplates)) << doc.GetError();
  EXPECT_EQ(Outline(doc), "root(table table table(F oprlog) Mem(MidCnt MidTab1(Name Create) MidTab2(Name)))");

  ASSERT_TRUE(doc.Parse(kTemplates));  // the walk moved the position
  ASSERT_TRUE(doc.FindElement("root"));
  EXPECT_FALSE(doc.FindElement("root"));  // no sibling; stays on root
  ASSERT_TRUE(doc.EnterElement());

  ASSERT_TRUE(doc.FindElement("table"));
  EXPECT_EQ(doc.GetAttribute("table"), "GroupName");
  EXPECT_EQ(doc.GetText(), "create table %s (id int)");
  EXPECT_FALSE(doc.FindElement("nosuch"));  // a miss does not move
  ASSERT_TRUE(doc.FindElement("table"));
  EXPECT_EQ(doc.GetAttribute("table"), "UserName");
  ASSERT_TRUE(doc.FindElement("table"));
  EXPECT_EQ(doc.GetAttribute("table"), "");
  EXPECT_EQ(doc.GetText(), "");  // has child elements

  ASSERT_TRUE(doc.EnterElement());
  EXPECT_FALSE(doc.FindElement("Mem"));  // only this table's children are searched
  ASSERT_TRUE(doc.FindElement("oprlog"));
  EXPECT_EQ(doc.GetText(), "create table %s (o int)");
  EXPECT_FALSE(doc.FindElement("F"));  // F lies before the current element
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.GetTagName(), "table");

  // The search goes on after the element that was left.
  ASSERT_TRUE(doc.FindElement("Mem"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("MidCnt"));
  EXPECT_EQ(doc.GetText(), "2");
  ASSERT_TRUE(doc.FindElement("MidTab2"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("Name"));
  EXPECT_EQ(doc.GetText(), "A");
  EXPECT_FALSE(doc.EnterElement() && doc.FindElement());  // Name has no children
  ASSERT_TRUE(doc.LeaveElement());  // back on Name
  ASSERT_TRUE(doc.LeaveElement());  // MidTab2
  ASSERT_TRUE(doc.LeaveElement());  // Mem
  ASSERT_TRUE(doc.LeaveElement());  // root
  EXPECT_EQ(doc.GetTagName(), "root");
  EXPECT_FALSE(doc.LeaveElement());  // top level

  // A new parse starts from the top again.
  ASSERT_TRUE(doc.Parse("<other><x/></other>"));
  EXPECT_FALSE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement());
  EXPECT_EQ(doc.GetTagName(), "other");
}

TEST(XmlDocTest, NameMatching) {
  const struct {
    const char* element;
    const char* wanted;
    bool found;
  } cases[] = {
      {"table", "table", true},
      {"tables", "table", false},
      {"Table", "table", false},
      {"tab", "table", false},
      {"table", "tab", false},
      {"table", "table x", true},  // the request may go on after a blank, '=', '/', '[' or ']'
      {"table", "table=", true},
      {"table", "table/", true},
      {"table", "table[1]", true},
      {"table", "table]", true},
      {"table", "table.", false},
      {"\xD6\xD0", "\xD6\xD0", true},
      {"\xD6\xD0", "\xD6\xD1", false},
      {"table", "", true},  // no name: any element
  };
  for (const auto& c : cases) {
    CXmlDoc doc;
    std::string text = std::string("<r><") + c.element + "/></r>";
    ASSERT_TRUE(doc.Parse(text)) << text;
    ASSERT_TRUE(doc.FindElement("r") && doc.EnterElement());
    EXPECT_EQ(doc.FindElement(c.wanted), c.found) << c.element << " / " << c.wanted;
  }
}

TEST(XmlDocTest, Attributes) {
  const struct {
    const char* tag;
    const char* name;
    const char* value;
  } cases[] = {
      {"<e a=\"x &gt; y\"/>", "a", "x > y"},
      {"<e a='1' b=\"2\"/>", "b", "2"},
      {"<e a = \"spaced\" />", "a", "spaced"},
      {"<e\ta\r\n=\n'multi line'/>", "a", "multi line"},
      {"<e a=bare b=2/>", "a", "bare"},
      {"<e a=bare b=2/>", "b", "2/"},  // '/' after an unquoted value belongs to it
      {"<e flag a=\"1\"/>", "flag", ""},
      {"<e flag a=\"1\"/>", "a", "1"},
      {"<e a=\"x>y/>z\" b=\"1\"/>", "a", "x>y/>z"},
      {"<e a=\"x>y/>z\" b=\"1\"/>", "b", "1"},
      {"<e aa=\"1\" a=\"2\"/>", "a", "2"},
      {"<e a=\"1\" a=\"2\"/>", "a", "1"},
      {"<e a=\"R&amp;D &copy; &#65;&#x42;\"/>", "a", "R&D &copy; AB"},
      {"<e a=\"1\"/>", "missing", ""},
      {"<e a=\"1\"/>", "e", ""},
      {"<e =\"b=2\" b=3 />", "b", "3"},
      {"<e a=it's b='x>y'>", "b", "x"},  // a quote inside a value: the value ends with the tag
  };
  for (const auto& c : cases) {
    CXmlDoc doc;
    doc.Parse(c.tag);
    ASSERT_TRUE(doc.FindElement("e")) << c.tag;
    EXPECT_EQ(doc.GetAttribute(c.name), c.value) << c.tag << " / " << c.name;
  }
}

TEST(XmlDocTest, TextAndDecoding) {
  const struct {
    const char* content;
    const char* text;
  } cases[] = {
      {"  plain text\r\n ", "  plain text\r\n "},
      {"a<![CDATA[<b>&amp;]]>c", "a<b>&amp;c"},
      {" x <!-- c --> <?pi?> y ", " x  y "},
      {" <![CDATA[ y ]]> ", " y "},
      {"<!-- only -->", ""},
      {"1 &lt; 2 &amp;&amp; 3 &gt; 2 &apos;&quot;", "1 < 2 && 3 > 2 '\""},
      {"&#20013;&#x6587;", "\xD6\xD0\xCE\xC4"},
      {"&#65;&#x3f;&#x41;&#126;", "A?A~"},
      {"&unknown; &amp &lt", "&unknown; &amp &lt"},
      {"&#0; &#x0; &#; &#x; &#X41; &#12a; &#65", "&#0; &#x0; &#; &#x; &#X41; &#12a; &#65"},
      {"&#99999; &#123456; &#x10000;", "&#99999; &#123456; &#x10000;"},
      {"&#xD800;&#128;", "&#xD800;&#128;"},  // no GBK form
      {"&#00065;", "A"},
      {"&&amp;", "&&"},
      {"t</x>u", "tu"},  // an ignored stray end tag
  };
  for (const auto& c : cases) {
    CXmlDoc doc;
    std::string text = std::string("<e>") + c.content + "</e>";
    doc.Parse(text);
    ASSERT_TRUE(doc.FindElement("e")) << text;
    EXPECT_EQ(doc.GetText(), c.text) << text;
  }
}

TEST(XmlDocTest, NoTextForEmptyOrParentElements) {
  CXmlDoc doc;
  ASSERT_TRUE(doc.Parse("<r><a/><b>x<c/>y</b></r>"));
  EXPECT_EQ(doc.GetText(), "");  // no current element
  ASSERT_TRUE(doc.FindElement("r"));
  EXPECT_EQ(doc.GetText(), "");
  ASSERT_TRUE(doc.EnterElement() && doc.FindElement("a"));
  EXPECT_EQ(doc.GetText(), "");
  ASSERT_TRUE(doc.FindElement("b"));
  EXPECT_EQ(doc.GetText(), "");
}

// Deep nesting, long sibling runs and many stray end tags stay bounded.
TEST(XmlDocTest, LargeHostileShapes) {
  const size_t n = 20000;
  std::string repeatOpen;
  std::string repeatStray;
  std::string repeatEmpty;
  for (size_t i = 0; i < n; ++i) {
    repeatOpen += "<a>";
    repeatStray += "</b>";
    repeatEmpty += "<e/>";
  }
  const struct {
    std::string text;
    size_t elements;
  } cases[] = {
      {repeatOpen, n},
      {"<r>" + repeatOpen + "</r>", n + 1},
      {"<r>" + repeatOpen + repeatStray + "</r>", n + 1},
      {"<r>" + repeatEmpty + "</r>", n + 1},
      {"<r a=\"" + std::string(5u << 20, '>') + "\"><e/></r>", 1},  // start tag beyond its field
  };
  for (const auto& c : cases) {
    CXmlDoc doc;
    doc.Parse(c.text);
    size_t seen = 0;
    EXPECT_TRUE(Walk(doc, c.elements, [&](CXmlDoc&, size_t, bool) { ++seen; }));
    EXPECT_EQ(seen, c.elements) << c.text.substr(0, 40);
  }
}

// Random damage to a sample document: the parse and a full walk must end, and every read
// stays inside the text (the sanitizer build checks the latter).
TEST(XmlDocTest, DamagedDocumentsStayBounded) {
  const std::string sample = std::string(kTemplates) +
                             "<!DOCTYPE x [<!ENTITY e \"v\"> <!-- c ]> -->]>"
                             "<z a='1' b=\"&#20013;&gt;\" c=u/><![CDATA[d]]>&amp;&#x41;&#12";
  const char kPieces[] = "<>/\"'!?-[]&#;= \tCDxaZ\x80\xD6";
  std::mt19937 rng(20240131);
  auto pick = [&rng](size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(rng); };
  for (int round = 0; round < 1500; ++round) {
    std::string text = sample;
    const size_t edits = 1 + pick(6);
    for (size_t e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = pick(text.size());
      switch (pick(5)) {
        case 0:
          text[at] = kPieces[pick(sizeof kPieces - 1)];
          break;
        case 1:
          text.insert(at, 1, kPieces[pick(sizeof kPieces - 1)]);
          break;
        case 2:
          text.erase(at, 1 + pick(20));
          break;
        case 3:
          text[at] = static_cast<char>(pick(256));
          break;
        default:
          text.resize(at);
          break;
      }
    }
    CXmlDoc doc;
    doc.Parse(text);
    const size_t tags = static_cast<size_t>(std::count(text.begin(), text.end(), '<'));
    bool ended = Walk(doc, tags, [](CXmlDoc& d, size_t, bool) {
      d.GetText();
      d.GetAttribute("a");
      d.GetAttribute("table");
      EXPECT_FALSE(d.GetTagName().empty());
    });
    ASSERT_TRUE(ended) << "round " << round;
  }
}

}  // namespace
}  // namespace qx
