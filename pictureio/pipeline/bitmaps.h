// Conversions between the image array layout and the picture layer's bitmaps.
#pragma once

#include "pictureio/pipeline/gdiplus_util.h"
#include "pictureio/pipeline/picture_state.h"
#include "platform/com/variant.h"

namespace koa::pictureio {

// The grey palette: 256 opaque entries of grey i, flagged grey scale.
const Gdiplus::ColorPalette& GreyPalette();

// Makes a bitmap from bottom-up BGRA pixels for a bitmap type (0 to 6; others as 5). The bitmap is
// built over `scratch` (the previous scratch pixels are freed first), so `scratch` must outlive it.
// Type 6 changes the caller's pixels into black and white. Null on bad input or failure.
BitmapPtr ArrayToBitmap(uint8_t* pixels, int bitmap_type, int width, int height, int channels,
                        ScratchPixels& scratch);

// Copies a bitmap's picture into `destination` as bottom-up BGRA rows (width x height x 4 bytes): alpha
// 255 for formats without alpha.
bool BitmapToBgraRows(Gdiplus::GpBitmap* bitmap, uint8_t* destination);

// Copies a bitmap locked as 32 bpp ARGB into `destination` as BGRA rows, bottom-up: in the bitmap's
// row order when `bitmap_is_bottom_up`, else reversed.
bool BitmapToBgra(Gdiplus::GpBitmap* bitmap, bool bitmap_is_bottom_up, uint8_t* destination);

// Replaces the array in `out` by a new image array holding the bitmap's picture.
bool DeliverArray(Gdiplus::GpBitmap* bitmap, SAFEARRAY** out);

}  // namespace koa::pictureio
