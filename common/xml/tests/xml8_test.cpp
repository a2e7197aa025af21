// The 8-bit reader: it reads the current node's own text, after stepping there.
#include <gtest/gtest.h>

#include "common/xml/xml.h"

namespace {

constexpr const char* kMeta =
    "<MetaData><Title>Caf\xc3\xa9 &amp; more</Title><DateTime><Year>2024</Year><Summary/></DateTime>"
    "<Comment><![CDATA[a<b]]></Comment></MetaData>";

std::string Field(CXmlReader& r, std::initializer_list<const char*> path) {
  if (!r.ReadRootNode()) return "(no root)";
  for (const char* name : path) r.ReadNode(name);
  return r.ReadValueString("(default)");
}

// Each call starts again at the root, so one call's steps never carry into the next. The ReadNode
// results are ignored because after a miss no node is current and ReadValueString answers the
// default.
TEST(CXmlReader8Test, StepsThenReadsTheCurrentNode) {
  CXmlReader r;
  ASSERT_TRUE(r.FromXmlString(kMeta));
  EXPECT_EQ(Field(r, {"Title"}), "Caf\xc3\xa9 & more");
  EXPECT_EQ(Field(r, {"DateTime", "Year"}), "2024");
  EXPECT_EQ(Field(r, {"DateTime", "Summary"}), "");
  EXPECT_EQ(Field(r, {"Comment"}), "a<b");
  EXPECT_EQ(Field(r, {"Missing"}), "(default)");
  EXPECT_EQ(Field(r, {"Missing", "Title"}), "(default)");  // a miss poisons later steps
  EXPECT_EQ(Field(r, {}), "Caf\xc3\xa9 & more2024a<b");    // the root's whole text
}

TEST(CXmlReader8Test, AnythingBeforeTheRootHidesEveryField) {
  for (std::string prefix : {"<?xml version=\"1.0\"?>", "<!-- saved -->", "<?pi?>"}) {
    CXmlReader r;
    // The prefix becomes the document's first child, so ReadRootNode lands on it and Title is not
    // among its children.
    ASSERT_TRUE(r.FromXmlString(prefix + kMeta));
    EXPECT_EQ(Field(r, {"Title"}), "(default)") << prefix;
  }
  CXmlReader r;
  EXPECT_FALSE(r.FromXmlString(""));
  EXPECT_FALSE(r.FromXmlString(static_cast<const char*>(nullptr)));
  // An unclosed root fails to load, so the Field call after it finds no element to step to and
  // gives the default.
  EXPECT_FALSE(r.FromXmlString("<MetaData>"));
  EXPECT_EQ(Field(r, {"Title"}), "(default)");
}

}  // namespace
