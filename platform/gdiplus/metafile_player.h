// Internal: plays Windows metafiles and enhanced metafiles onto a 32-bit ARGB canvas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/gdiplus/image.h"

namespace Gdiplus::detail {

enum class MetafileKind { kEnhanced, kWindows };

// What a metafile's header says of its picture, and where its records start.
struct MetafileLayout {
  MetafileKind kind = MetafileKind::kEnhanced;
  int64_t width = 0, height = 0;  // the picture's size at 96 dots an inch
  double base[4] = {1, 1, 0, 0};  // device units to canvas pixels: scale x, y, offset x, y
  double dev_per_mm[2] = {96 / 25.4, 96 / 25.4};
  bool placeable = false;        // a Windows metafile with a picture box
  double box[4] = {0, 0, 1, 1};  // that box: left, top, width, height in logical units
  size_t start = 0;              // the first record after the header
};

// What playing a metafile gives.
struct MetafilePlayResult {
  int32_t width = 0, height = 0;  // the picture's size at 96 dots an inch
  uint64_t records_drawn = 0;     // drawing records played
  uint64_t records_skipped = 0;   // records passed over (not known, or a form not drawn)
  uint64_t work = 0;              // pixels and points worked on
};

// Checks whether the bytes start like a metafile of either kind: UnknownImageFormat when not.
GpStatus ProbeMetafile(const Blob& data, MetafileKind* kind);

// Reads the picture's size from the header and walks the chain of records, drawing nothing: a file
// cut short (against the header's own byte and record counts), a record that runs past the file, or
// a picture without a size or over the layer's limit is refused here, with `why` saying which.
GpStatus SurveyMetafile(const Blob& data, MetafileKind kind, MetafileLayout* layout, std::string* why);

// Plays the whole metafile surveyed into `layout` into `canvas` (allocated here, 32bppARGB, undrawn
// area transparent). On failure the status says what kind and `why` says it in words: a record whose
// counts run past its own bytes, more work than the picture warrants, or a file none of whose
// drawing records could be drawn.
GpStatus PlayMetafile(const Blob& data, const MetafileLayout& layout, Bitmap* canvas,
                      MetafilePlayResult* result, std::string* why);

// The most work (pixels touched, points stroked) one picture of `pixels` may take.
uint64_t MetafileWorkBound(uint64_t pixels);

}  // namespace Gdiplus::detail
