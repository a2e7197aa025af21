/*
 * Checks the list's text helpers: size and attribute text, modified-time text with midnight shown
 * as the date alone, and the rows, selected index and indents of the path combo.
 */
#include "components/viewer/list_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace koa::components {
namespace {

TEST(ListText, SizesAndAttributeLetters) {
  // The expected texts imply thousands of bytes rounded down, with at least 1 and at most
  // 4294967295: 999 gives 1KB, 2500 gives 2KB and 5 << 30 = 5368709120 gives 5368709KB.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "1KB"}, {999, "1KB"}, {2500, "2KB"}, {1000000, "1000KB"},
               {5ull << 30, "5368709KB"},  // 5 GiB: the full size, not its low 32 bits
               {~0ull, "4294967295KB"}};
  for (const auto& c : sizes) EXPECT_EQ(SizeText(SizeKB(c.bytes)), c.text) << c.bytes;

  // A read-only regular file whose name starts with a dot yields R and H.
  struct stat st {};
  st.st_mode = S_IFREG | 0444;
  EXPECT_EQ(AttributeLetters(EntryAttributes(st, ".hidden")), "RH");
  EXPECT_EQ(AttributeLetters(kAttrReadOnly | kAttrHidden | kAttrArchive), "RHA");
  EXPECT_EQ(AttributeLetters(kAttrArchive | kAttrSystem), "SA");
  // A FIFO counts as a system entry and a directory as a directory, with no other bits.
  st.st_mode = S_IFIFO | 0644;
  EXPECT_EQ(EntryAttributes(st, "pipe"), kAttrSystem);
  st.st_mode = S_IFDIR | 0755;
  EXPECT_EQ(EntryAttributes(st, "dir"), kAttrDirectory);
}

TEST(ListText, ModifiedTextLeavesOutMidnight) {
  // TZ is set to UTC so the expected texts do not depend on the machine, and is restored or unset
  // at the end.
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // Time 0 gives empty text.
  EXPECT_EQ(ModifiedText(0), "");
  EXPECT_EQ(ModifiedText(1700000000), "11/14/23 22:13:20");  // C locale
  // 1699920000 is 80000 s (22:13:20) before 1700000000, so it falls on midnight of the same day.
  EXPECT_EQ(ModifiedText(1699920000), "11/14/23");           // midnight: the date alone
  if (old_tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// For the chain B2, B1, B (innermost first), B1 and B2 are inserted after B, B2 becomes row 4, and
// the nested figures are 2 and 2; without a chain they are -1, and the selected index is 0 when
// only the root is selected or -1 when nothing is.
TEST(ListText, PathComboRowsAndIndents) {
  // root > A, B, C; B > B1 > B2 (selected)
  int root, a, b, c, b1, b2;
  const std::vector<const void*> top{&a, &b, &c};
  const struct {
    std::vector<const void*> chain;
    bool root_selected;
    std::vector<const void*> rows;
    int index, start, count;
  } cases[] = {
      {{&b2, &b1, &b}, false, {&root, &a, &b, &b1, &b2, &c}, 4, 2, 2},
      {{&b}, false, {&root, &a, &b, &c}, 2, -1, -1},
      {{}, true, {&root, &a, &b, &c}, 0, -1, -1},
      {{}, false, {&root, &a, &b, &c}, -1, -1, -1},
  };
  for (const auto& t : cases) {
    const auto r = BuildPathComboRows(&root, top, t.chain, t.root_selected);
    EXPECT_EQ(r.rows, t.rows) << t.chain.size();
    EXPECT_EQ(r.item_index, t.index) << t.chain.size();
    EXPECT_EQ(r.nested_start, t.start);
    EXPECT_EQ(r.nested_count, t.count);
  }
  // Rows of the three-level chain above, 16-pixel pictures: root 0, top rows 8, B1 16, B2 24.
  const int want[] = {0, 8, 8, 16, 24, 8};
  // With an open list, 2 and 2 as the nested figures and 16-pixel pictures, rows 3 and 4 are
  // indented one and two steps beyond the top rows.
  for (int row = 0; row < 6; ++row) EXPECT_EQ(PathComboIndent(row, true, 2, 2, 16), want[row]) << row;
  EXPECT_EQ(PathComboIndent(4, false, 2, 2, 16), 0);  // the closed face
  EXPECT_EQ(PathComboIndent(3, true, 2, 2, 15), 14);  // halves truncated: 1 * 15 / 2 + 15 / 2
}

}  // namespace
}  // namespace koa::components
