/*
 * Bounds how many pairs of segments in a flattened cairo path can cross. It lays a uniform grid
 * over the path's finite box and, for each cell a segment passes through, counts the segments
 * already seen there. Segments turns the path data into straight edges, including closing edges.
 * CrossingPairs sizes the grid, samples each segment and sums the counts. Pairs that share several
 * cells are counted once for each, so the figure runs high.
 */
#include "platform/gdiplus/metafile_crossings.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Gdiplus::detail {
namespace {

struct Segment {
  double x0, y0, x1, y1;
};

// Only move, line and close data make edges, so the path must already be flat; a close draws back
// to the figure's start.
std::vector<Segment> Segments(const cairo_path_t* path) {
  std::vector<Segment> out;
  double lx = 0, ly = 0, sx = 0, sy = 0;
  for (int i = 0; i < path->num_data; i += path->data[i].header.length) {
    const cairo_path_data_t& d = path->data[i];
    if (d.header.type == CAIRO_PATH_MOVE_TO) {
      lx = sx = path->data[i + 1].point.x, ly = sy = path->data[i + 1].point.y;
    } else if (d.header.type == CAIRO_PATH_LINE_TO) {
      const double x = path->data[i + 1].point.x, y = path->data[i + 1].point.y;
      out.push_back({lx, ly, x, y});
      lx = x, ly = y;
    } else if (d.header.type == CAIRO_PATH_CLOSE_PATH) {
      out.push_back({lx, ly, sx, sy});
      lx = sx, ly = sy;
    }
  }
  return out;
}

}  // namespace

uint64_t CrossingPairs(const cairo_path_t* path, double min_cell, uint64_t stop_at) {
  if (!path || path->status != CAIRO_STATUS_SUCCESS) return 0;
  const std::vector<Segment> segs = Segments(path);
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const Segment& s : segs) {
    if (!std::isfinite(s.x0) || !std::isfinite(s.y0) || !std::isfinite(s.x1) || !std::isfinite(s.y1))
      continue;
    x0 = std::min({x0, s.x0, s.x1}), x1 = std::max({x1, s.x0, s.x1});
    y0 = std::min({y0, s.y0, s.y1}), y1 = std::max({y1, s.y0, s.y1});
  }
  if (!(x0 <= x1) || !(y0 <= y1)) return 0;
  // About four cells a segment along each side, at most 1024 a side.
  const double side = std::clamp(4 * std::sqrt(static_cast<double>(segs.size())), 16.0, 1024.0);
  // The 1e-9 floor keeps a zero-sized box from dividing by zero. A 400 by 100 box with a side of
  // 40 gets 10-pixel cells, 41 by 11 of them.
  const double cell = std::max({(x1 - x0) / side, (y1 - y0) / side, min_cell, 1e-9});
  const int64_t nx = static_cast<int64_t>((x1 - x0) / cell) + 1,
                ny = static_cast<int64_t>((y1 - y0) / cell) + 1;
  std::vector<uint32_t> count(static_cast<size_t>(nx * ny), 0);
  uint64_t pairs = 0;
  for (const Segment& s : segs) {
    if (!std::isfinite(s.x0) || !std::isfinite(s.y0) || !std::isfinite(s.x1) || !std::isfinite(s.y1))
      continue;
    // The cells along the segment, sampled every half cell.
    const double len = std::hypot(s.x1 - s.x0, s.y1 - s.y0) / cell;
    const int64_t steps = static_cast<int64_t>(std::min(2 * len, 4.0 * 1024)) + 1;
    int64_t last = -1;
    for (int64_t k = 0; k <= steps; ++k) {
      const double t = static_cast<double>(k) / static_cast<double>(steps);
      const int64_t cx =
          std::clamp<int64_t>(static_cast<int64_t>((s.x0 + (s.x1 - s.x0) * t - x0) / cell), 0, nx - 1);
      const int64_t cy =
          std::clamp<int64_t>(static_cast<int64_t>((s.y0 + (s.y1 - s.y0) * t - y0) / cell), 0, ny - 1);
      const int64_t at = cy * nx + cx;
      // A segment counts a cell once however many consecutive samples land in it.
      if (at == last) continue;
      last = at;
      // Adds the earlier visits to this cell, then records this one.
      pairs += count[static_cast<size_t>(at)]++;
    }
    // Checked per segment, so the result may pass stop_at.
    if (pairs >= stop_at) return pairs;
  }
  return pairs;
}

}  // namespace Gdiplus::detail
