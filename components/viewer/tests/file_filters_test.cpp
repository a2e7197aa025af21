/*
 * Table-driven checks of the file-filter parsing, file matching, filter index clamping and
 * extension extraction. Each failed expectation prints the input that caused it.
 */
#include "components/viewer/file_filters.h"

#include <gtest/gtest.h>

namespace koa::components {
namespace {

using Exts = std::vector<std::string>;

struct Parsed {
  std::string description;
  Exts extensions;
};

// Flattens the parsed items into plain description and extension pairs, so the tables can compare
// whole results by value.
std::vector<Parsed> ParseAll(const std::string& text) {
  TZUTspFileFilters f;
  f.Parse(text);
  std::vector<Parsed> out;
  for (int i = 0; i < f.Count(); ++i) out.push_back({f.Items(i)->Description, f.Items(i)->Extensions});
  return out;
}

TEST(FileFilters, ParsingTable) {
  const struct {
    const char* text;
    std::vector<Parsed> want;
  } cases[] = {
      {"", {}},
      {"Text|*.txt|All files|*.*", {{"Text", {".txt"}}, {"All files", {".*"}}}},
      {"Text|*.txt;*.log", {{"Text", {".txt", ".log"}}}},
      // a trailing description is dropped; a pattern alone is only a description
      {"Text|*.txt|Lonely", {{"Text", {".txt"}}}},
      {"*.txt", {}},
      // the dot position carries over; a double extension keeps its last part
      {"Odd|*.txt;abc", {{"Odd", {".txt", ".txt;abc"}}}},
      {"Archives|*.tar.gz", {{"Archives", {".gz"}}}},
      {"All|*", {{"All", {}}}},
      {"A|*.a|B|*.b|", {{"A", {".a"}}, {"B", {".b"}}}},
  };
  // ASSERT_EQ on the count returns from the whole test, so a size mismatch stops the remaining
  // cases rather than indexing past the shorter vector.
  for (const auto& c : cases) {
    const auto got = ParseAll(c.text);
    ASSERT_EQ(got.size(), c.want.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].description, c.want[i].description) << c.text;
      EXPECT_EQ(got[i].extensions, c.want[i].extensions) << c.text;
    }
  }
}

// Filter indexes here are 1-based: index 1 is the first filter and index 2 the second. With no
// parsed filters, every name is listed.
TEST(FileFilters, WhichFilesAreListed) {
  const struct {
    const char* filters;
    int index;
    const char* name;
    bool listed;
  } cases[] = {
      {"Text|*.txt|All files|*.*", 1, "/d/a.txt", true},
      {"Text|*.txt|All files|*.*", 1, "/d/B.TXT", true},  // case ignored
      {"Text|*.txt|All files|*.*", 1, "/d/c.doc", false},
      {"Text|*.txt|All files|*.*", 1, "/d/noext", false},
      {"Text|*.txt|All files|*.*", 1, "/d.txt/noext", false},  // a dot in a folder name never counts
      {"Text|*.txt|All files|*.*", 2, "/d/c.doc", true},
      {"Text|*.txt|All files|*.*", 2, "/d/noext", true},  // only ".*" lists a file without extension
      {"", 1, "/d/c.doc", true},                          // no filters: everything
      {"*.txt", 1, "/d/c.doc", true},                     // a lone pattern makes no filter
      {"All|*", 1, "/d/c.doc", false},                    // "*" adds nothing
  };
  for (const auto& c : cases) {
    TZUTspFileFilters f;
    f.Parse(c.filters);
    EXPECT_EQ(FilterPasses(f, c.index, c.name), c.listed) << c.filters << " #" << c.index << " " << c.name;
  }
}

// Out of range, the stored index is always 1, whether the value is above the count, zero or
// negative. A count of 0 also gives 1. A value inside 1..count, such as 2 of 2, is kept.
TEST(FileFilters, IndexClampTable) {
  const struct {
    int value, count, stored;
  } cases[] = {{5, 2, 1}, {0, 2, 1}, {-3, 2, 1}, {2, 2, 2}, {1, 2, 1}, {7, 0, 1}, {1, 0, 1}};
  for (const auto& c : cases) EXPECT_EQ(ClampFilterIndex(c.value, c.count), c.stored) << c.value << "/" << c.count;
}

// The extension is read only from the part after the last slash. A name that starts with a dot is
// all extension, and a trailing dot yields ".".
TEST(FileFilters, ExtensionIsTakenFromTheFileNamePart) {
  EXPECT_EQ(FilterExtension("/a.b/c"), "");
  EXPECT_EQ(FilterExtension("/a/c.tar.gz"), ".gz");
  EXPECT_EQ(FilterExtension("/a/.hidden"), ".hidden");
  EXPECT_EQ(FilterExtension("name."), ".");
}

}  // namespace
}  // namespace koa::components
