/*
 * Creates, destroys and reads the three-dimensional byte SAFEARRAYs used as image arrays.
 * CreateImageArray fixes the shape as channel, x, y with lower bounds 0. ImageArrayView accepts
 * any lower bounds, reads each count from the bounds, and holds the array's data lock from Open
 * until Close or destruction.
 */
#include "pictureio/pipeline/image_array.h"

#include <limits>

namespace koa::pictureio {
namespace {

// Elements of dimension `dim` (1 = fastest varying), or -1 when it does not fit in an int.
int64_t Count(SAFEARRAY* array, UINT dim) {
  // The count is upper - lower + 1 in 64 bits, so bounds 0..3 give 4 and an empty dimension gives
  // 0.
  LONG lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(array, dim, &lower)) || FAILED(SafeArrayGetUBound(array, dim, &upper))) {
    return -1;
  }
  const int64_t n = static_cast<int64_t>(upper) - lower + 1;
  return n >= 0 && n <= std::numeric_limits<int>::max() ? n : -1;
}

}  // namespace

SAFEARRAY* CreateImageArray(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  // Bounds are given leftmost dimension first: channel, x, y.
  const SAFEARRAYBOUND bounds[3] = {{4, 0}, {static_cast<ULONG>(width), 0}, {static_cast<ULONG>(height), 0}};
  return SafeArrayCreate(VT_UI1, 3, bounds);
}

bool DestroyImageArrayOut(SAFEARRAY** out) {
  if (out == nullptr || *out == nullptr) return true;
  // An element size of 0 skips SafeArrayDestroy, and the out-parameter is still cleared.
  if (SafeArrayGetElemsize(*out) != 0 && FAILED(SafeArrayDestroy(*out))) return false;
  *out = nullptr;
  return true;
}

bool ImageArrayView::Open(SAFEARRAY* array) {
  Close();
  // Close runs first, so reopening releases any earlier lock even when the new array is refused.
  if (array == nullptr || SafeArrayGetDim(array) != 3 || SafeArrayGetElemsize(array) != 1) return false;
  VARTYPE vt = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(array, &vt)) || vt != VT_UI1) return false;
  const int64_t c = Count(array, 1), w = Count(array, 2), h = Count(array, 3);
  if (c < 0 || w < 0 || h < 0) return false;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) return false;
  // The fields are set only after the lock succeeds, so a failed Open leaves the view closed with
  // zero counts.
  array_ = array;
  data_ = static_cast<uint8_t*>(data);
  channels_ = static_cast<int>(c);
  width_ = static_cast<int>(w);
  height_ = static_cast<int>(h);
  return true;
}

void ImageArrayView::Close() {
  // The lock is released only when Open succeeded; Close on a closed view just zeroes the fields.
  if (array_ != nullptr) SafeArrayUnaccessData(array_);
  array_ = nullptr;
  data_ = nullptr;
  channels_ = width_ = height_ = 0;
}

}  // namespace koa::pictureio
