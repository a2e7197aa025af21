/*
 * Checks two picture-loading rules against tables of cases: the rule that bounds a picture's width
 * and height, and the test for a path ending in a camera-raw extension.
 */
#include "pictureio/pipeline/load_rules.h"

#include <gtest/gtest.h>

namespace koa::pictureio {
namespace {

TEST(LoadRulesTest, SizeLimit) {
  struct Case {
    int64_t w, h;
    bool ok;
  } cases[] = {{6000, 6000, true},  {6000, 6001, false},
               {10001, 10, false},  {10, 10001, false},
               {10000, 3600, true}, {3617, 9953, true},
               {3618, 9953, false}, {10000, 10000, false},
               {1, 1, true},        {0x7FFFFFFF, 0x7FFFFFFF, false}};
  // A side of 10001 fails by itself, and 3617x9953 passing while 3618x9953 fails pins the area
  // bound to within one row.
  for (const Case& c : cases) EXPECT_EQ(WithinSizeLimit(c.w, c.h), c.ok) << c.w << "x" << c.h;
}

TEST(LoadRulesTest, CameraRawExtension) {
  struct Case {
    std::u16string_view path;
    bool raw;
  } cases[] = {{u"x.nef", true},      {u"/a/b/photo.x3f", true}, {u"X.NEF", false}, {u"x.Nef", false},
               {u".nef", false},      {u"x.jpg", false},         {u"", false},      {u"a.3fr", true},
               {u"a.nef.png", false}, {u"anef", false}};
  // Only lowercase extensions match; a bare ".nef" with no name before it fails, and only the last
  // extension counts.
  for (const Case& c : cases) EXPECT_EQ(HasCameraRawExtension(c.path), c.raw);
}

}  // namespace
}  // namespace koa::pictureio
