// What an ImageFile3 object keeps between calls, shared by its load and save pipelines.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "pictureio/metadata/record.h"
#include "pictureio/pipeline/gdiplus_util.h"
#include "pictureio/pipeline/pixel_convert.h"
#include "platform/com/unknown.h"

namespace koa::pictureio {

// A multi-page TIFF file being written. The bitmap of the first page is built over `pixels`, which it
// keeps alive for as long as the file stays open.
struct KeptTiff {
  BitmapPtr bitmap;
  ScratchPixels pixels;
  bool open() const { return bitmap != nullptr; }
  void Reset() {
    bitmap.reset();
    pixels = ScratchPixels{};
  }
};

struct PictureState {
  int32_t jpeg_quality = 75;
  int32_t bitmap_type = 1;
  int32_t tiff_compression = 0;
  int16_t tiff_multipaged = 0;      // VARIANT_BOOL
  std::array<std::string, 7> info;  // title, description, date and time, author, copyright, equipment
  double vertical_resolution = -1.0;
  double horizontal_resolution = -1.0;

  double animation_duration = 1000.0;
  int32_t animation_width = -1;
  int32_t animation_height = -1;
  bool animation_alpha = false;
  bool animation_size_from_frame = false;  // the size was taken from the first frame of an animation

  int32_t multi_frame_mode = 0;  // 0: TIFF pages, 1: animation frames
  KeptTiff kept_tiff;
  koa::com::ComPtr<IUnknown> animated_writer;

  ScratchPixels scratch;  // the pixels of the last bitmap made for saving
  CMetaDataRecord metadata;
  std::u16string metadata_text;
};

}  // namespace koa::pictureio
