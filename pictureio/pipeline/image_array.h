// The image array: a SAFEARRAY of bytes shaped [4][width][height], B G R A, rows bottom-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/variant.h"

namespace koa::pictureio {

// Makes a new image array [4][width][height] with lower bounds 0, or null when the sizes are not above
// 0 or memory runs out.
SAFEARRAY* CreateImageArray(int width, int height);

// Destroys the array found in an out-parameter (when it holds one) and leaves the out-parameter null,
// so it never points at freed memory. An array that is locked cannot go: it stays where it is and the
// answer is false.
bool DestroyImageArrayOut(SAFEARRAY** out);

// Read access to a client's image array: VT_UI1 with exactly three dimensions and element size 1,
// any lower bounds. The array is locked while the view lives; it is neither copied nor destroyed.
class ImageArrayView {
 public:
  ImageArrayView() = default;
  ImageArrayView(const ImageArrayView&) = delete;
  ImageArrayView& operator=(const ImageArrayView&) = delete;
  ~ImageArrayView() { Close(); }

  // False when the array is null, of another type or shape, or its counts do not fit in an int.
  bool Open(SAFEARRAY* array);
  void Close();

  uint8_t* data() const { return data_; }
  int channels() const { return channels_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  SAFEARRAY* array_ = nullptr;
  uint8_t* data_ = nullptr;
  int channels_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace koa::pictureio
