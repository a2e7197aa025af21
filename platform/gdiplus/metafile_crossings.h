// Internal: a bound on how many pairs of a path's segments can cross, for the cost of filling or
// stroking it (cairo's tessellation pays for every crossing).
#pragma once

#include <cairo.h>

#include <cstdint>

namespace Gdiplus::detail {

// Pairs of segments of the flattened `path` (device pixels) that pass through one cell of a grid laid
// over the path's box, cells at least `min_cell` pixels wide (a stroke's width, so that outlines that
// overlap share cells): every crossing pair is among them. Counting stops once `stop_at` is reached.
uint64_t CrossingPairs(const cairo_path_t* path, double min_cell, uint64_t stop_at);

}  // namespace Gdiplus::detail
