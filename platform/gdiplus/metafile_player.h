// Internal: plays Windows metafiles and enhanced metafiles onto a 32-bit ARGB canvas.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gdiplus/image.h"

namespace Gdiplus::detail {

enum class MetafileKind { kEnhanced, kWindows };

// What playing a metafile gives.
struct MetafilePlayResult {
  int32_t width = 0, height = 0;  // the picture's size at 96 dots an inch
  uint64_t records_drawn = 0;     // drawing records played
  uint64_t records_skipped = 0;   // records passed over (not known, or a form not drawn)
  uint64_t work = 0;              // pixels and points worked on
};

// Checks whether the bytes start like a metafile of either kind: UnknownImageFormat when not.
GpStatus ProbeMetafile(const Blob& data, MetafileKind* kind);

// Plays the whole metafile into `canvas` (allocated here, 32bppARGB, undrawn area transparent).
// On failure the status says what kind and `why` says it in words (empty for a plain format
// mismatch): damaged records, a size over the limit, more work than the picture warrants, or a
// file none of whose drawing records could be drawn.
GpStatus PlayMetafile(const Blob& data, MetafileKind kind, Bitmap* canvas, MetafilePlayResult* result,
                      std::string* why);

// The most work (pixels touched, points stroked) one picture of `pixels` may take.
uint64_t MetafileWorkBound(uint64_t pixels);

}  // namespace Gdiplus::detail
