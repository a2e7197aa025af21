/*
 * Checks DomDocument from the outside: which texts load, what kind of node comes first, how
 * element text is joined, that entities stay unresolved, and that nodes survive reloads.
 */
#include "platform/msxml/dom.h"

#include <gtest/gtest.h>

namespace koa::msxml {
namespace {

TEST(DomDocumentTest, OnlyWellFormedDocumentsLoad) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"<a/>", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a><b>7</b></a>", true},
      {"<!-- note --><a/><!-- after -->", true},
      {"<a>&lt;&amp;&#x41;</a>", true},
      {"", false},
      {"   ", false},
      {"<a>", false},
      {"<a></b>", false},
      {"<a/><b/>", false},  // two root elements
      {"text<a/>", false},
      {"<a/>tail", false},
      {"<a x='1' x='2'/>", false},
      {"<a><![CDATA[x</a>", false},
      {"<a/><?xml version=\"1.0\"?>", false},  // a declaration only comes first
      {"<a><b c='1' d='2' c='3'/></a>", false},
  };
  // A failed load empties the document, so the presence of documentElement must match the load
  // result in every case.
  for (const Case& c : cases) {
    DomDocument doc;
    EXPECT_EQ(doc.loadXML(c.text), c.ok) << c.text;
    EXPECT_EQ(doc.documentElement().has_value(), c.ok) << c.text;
  }
}

TEST(DomDocumentTest, FirstChildIsWhateverComesFirst) {
  struct Case {
    const char* text;
    NodeType type;
    const char* name;
    const char* value;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", NodeType::Declaration, "xml",
       "version=\"1.0\" encoding=\"UTF-8\""},
      {"<?koa data?><a/>", NodeType::ProcessingInstruction, "koa", "data"},
      {"<!--c--><a/>", NodeType::Comment, "#comment", "c"},
      {"<!DOCTYPE a><a/>", NodeType::DocumentType, "a", nullptr},
      {"\n  <a>t</a>", NodeType::Element, "a", "t"},
  };
  // For the doctype case value is null, so only its type and name are checked. For "\n  <a>t</a>"
  // the leading whitespace does not become a node of its own.
  for (const Case& c : cases) {
    DomDocument doc;
    ASSERT_TRUE(doc.loadXML(c.text)) << c.text;
    auto first = doc.firstChild();
    ASSERT_TRUE(first) << c.text;
    EXPECT_EQ(first->nodeType(), c.type) << c.text;
    EXPECT_EQ(first->nodeName(), c.name) << c.text;
    if (c.value) {
      EXPECT_EQ(first->text(), c.value) << c.text;
    }
  }
}

TEST(DomDocumentTest, ElementTextJoinsTextAndCDataOfDescendants) {
  DomDocument doc;
  ASSERT_TRUE(doc.loadXML("<r><a>x<b>y<![CDATA[<z>&amp;]]></b><!--no-->w<?p q?>&lt;</a><a>second</a></r>"));
  auto a = doc.documentElement()->selectSingleNode("a");
  ASSERT_TRUE(a);
  // The CDATA is kept raw, so "&amp;" stays as written, while "&lt;" in text decodes to '<'. The
  // comment, the processing instruction and the second <a> add nothing.
  EXPECT_EQ(a->text(), "xy<z>&amp;w<");
  EXPECT_FALSE(doc.documentElement()->selectSingleNode("A"));  // names are case-sensitive
  EXPECT_FALSE(doc.documentElement()->selectSingleNode("r/a"));
  EXPECT_FALSE(doc.documentElement()->selectSingleNode(""));
  EXPECT_FALSE(a->selectSingleNode("x"));  // character data is not an element

  // Deep nesting is walked without recursion.
  std::string deep;
  // 20000 nested levels exercise the loop-based walks in both WellFormed and text().
  for (int i = 0; i < 20000; ++i) deep += "<d>";
  deep += "core";
  for (int i = 0; i < 20000; ++i) deep += "</d>";
  ASSERT_TRUE(doc.loadXML(deep));
  EXPECT_EQ(doc.documentElement()->text(), "core");
}

TEST(DomDocumentTest, EntitiesAreNeverResolved) {
  const char* texts[] = {
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
      "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY e \"boom\"><!ENTITY f \"&e;&e;&e;&e;\">]><a>&f;</a>",
  };
  for (const char* t : texts) {
    DomDocument doc;
    // Either outcome passes, as long as no outside file content and no expanded entity text
    // appears.
    if (!doc.loadXML(t)) continue;  // refusing is as good as not resolving
    std::string text = doc.documentElement()->text();
    EXPECT_EQ(text.find("root:"), std::string::npos) << t;
    EXPECT_EQ(text.find("boom"), std::string::npos) << t;
  }
}

TEST(DomDocumentTest, NodesKeepTheirTreeAcrossReloads) {
  DomDocument doc;
  ASSERT_TRUE(doc.loadXML("<a>old</a>"));
  auto old = doc.documentElement();
  // The failed load empties doc, but old still points into the first tree.
  ASSERT_FALSE(doc.loadXML("<broken"));
  EXPECT_FALSE(doc.firstChild());  // a failed load leaves the document empty
  ASSERT_TRUE(doc.loadXML("<a>new</a>"));
  // The first tree is still readable after two reloads.
  EXPECT_EQ(old->text(), "old");
  EXPECT_EQ(doc.documentElement()->text(), "new");
}

}  // namespace
}  // namespace koa::msxml
