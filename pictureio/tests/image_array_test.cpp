/*
 * Checks that CreateImageArray builds a byte array that ImageArrayView reads as 4 channels by
 * width by height with zero lower bounds, and refuses a zero or negative size.
 * DestroyImageArrayOut frees an unlocked array and nulls the caller's pointer, and it returns true
 * for an already null pointer or a null address. Client arrays of three VT_UI1 dimensions open
 * whatever their lower bounds are.
 */
#include "pictureio/pipeline/image_array.h"

#include <gtest/gtest.h>

namespace koa::pictureio {
namespace {

TEST(ImageArrayTest, MadeArraysHaveTheLayoutOfAnImageArray) {
  SAFEARRAY* array = CreateImageArray(5, 3);
  ASSERT_NE(array, nullptr);
  ImageArrayView view;
  ASSERT_TRUE(view.Open(array));
  EXPECT_EQ(view.channels(), 4);
  EXPECT_EQ(view.width(), 5);
  EXPECT_EQ(view.height(), 3);
  // 9 is a sentinel: the check below only passes if SafeArrayGetLBound wrote a zero into it.
  LONG lower = 9;
  SafeArrayGetLBound(array, 2, &lower);
  EXPECT_EQ(lower, 0);
  view.Close();
  EXPECT_EQ(CreateImageArray(0, 3), nullptr);
  EXPECT_EQ(CreateImageArray(3, -1), nullptr);

  // The out-parameter is cleared when its array goes, so it never points at freed memory; a locked
  // array stays where it is.
  ASSERT_EQ(SafeArrayLock(array), S_OK);
  EXPECT_FALSE(DestroyImageArrayOut(&array));
  EXPECT_NE(array, nullptr);
  ASSERT_EQ(SafeArrayUnlock(array), S_OK);
  EXPECT_TRUE(DestroyImageArrayOut(&array));
  EXPECT_EQ(array, nullptr);
  EXPECT_TRUE(DestroyImageArrayOut(&array));
  EXPECT_TRUE(DestroyImageArrayOut(nullptr));
}

TEST(ImageArrayTest, ClientArraysWithAnyLowerBounds) {
  struct Case {
    VARTYPE vt;
    UINT dims;
    SAFEARRAYBOUND bounds[3];
    bool opens;
    int channels, width, height;
  } cases[] = {
      {VT_UI1, 3, {{4, 1}, {7, -3}, {2, 100}}, true, 4, 7, 2},
      {VT_UI1, 3, {{3, 0}, {2, 0}, {2, 0}}, true, 3, 2, 2},  // the channel count is checked by the users
      {VT_UI1, 2, {{4, 0}, {2, 0}}, false, 0, 0, 0},
      {VT_I2, 3, {{4, 0}, {2, 0}, {2, 0}}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SAFEARRAY* array = SafeArrayCreate(c.vt, c.dims, c.bounds);
    ASSERT_NE(array, nullptr);
    {
      ImageArrayView view;
      // A view that fails to open reports 0 for all three sizes, as the expected values of the
      // failing cases show.
      EXPECT_EQ(view.Open(array), c.opens);
      EXPECT_EQ(view.channels(), c.channels);
      EXPECT_EQ(view.width(), c.width);
      EXPECT_EQ(view.height(), c.height);
      if (c.opens) {
        // While the open view is in scope it holds a lock, so SafeArrayDestroy refuses; it
        // succeeds once the block ends.
        EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED) << "locked while in use";
      }
    }
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  }
}

}  // namespace
}  // namespace koa::pictureio
