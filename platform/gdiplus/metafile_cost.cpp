// The cost account: what each drawing operation and clip is charged against the picture's bound.
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gdiplus/metafile_crossings.h"
#include "platform/gdiplus/metafile_records.h"

namespace Gdiplus::detail::metafile {

// Charges one operation against the bound and returns whether it should be drawn. The box grows by
// 2 pixels, and for a stroke also by the pen width times the transform's larger axis scale times
// (miter + 1). It is then cut to the canvas and counted inclusively: on a large canvas a fill of
// 10..20 by 10..20 becomes 8..22, an area of 15 x 15 = 225.
bool Player::Charge(Box box, bool stroke, uint64_t per_pixel) {
  if (over_) return false;
  // The negated tests also refuse NaN corners.
  if (!(box.x0 <= box.x1) || !(box.y0 <= box.y1)) return false;
  double margin = 2;
  if (stroke && dc_.pen.width > 0) {
    cairo_matrix_t m = Transform();
    margin += dc_.pen.width * std::max(std::hypot(m.xx, m.yx), std::hypot(m.xy, m.yy)) * (dc_.miter + 1);
  }
  double x0 = std::max(0.0, box.x0 - margin), y0 = std::max(0.0, box.y0 - margin);
  double x1 = std::min<double>(canvas_->width, box.x1 + margin),
         y1 = std::min<double>(canvas_->height, box.y1 + margin);
  uint64_t area = x0 < x1 && y0 < y1 ? static_cast<uint64_t>((x1 - x0 + 1) * (y1 - y0 + 1)) : 0;
  uint64_t cost = area * per_pixel + points_ + 1 + ClipCost(area);
  if (points_ >= kCrossingsFrom) cost += CrossingCost(stroke);
  // Pending points are charged once, with the operation that follows them.
  points_ = 0;
  if (work_ + cost > bound_) {
    over_ = true;
    return false;
  }
  work_ += cost;
  return area > 0 && dc_.rop2 != 11;  // R2_NOP draws nothing
}

void Player::ChargeSegments(double segments) {
  const double cost = segments * kSegmentWeight;
  // The test is negated so that a NaN cost counts as over; setting work_ past bound_ keeps later
  // checks over.
  if (!(cost <= static_cast<double>(bound_ - std::min(bound_, work_)))) {
    over_ = true;
    work_ = bound_ + 1;
    return;
  }
  work_ += static_cast<uint64_t>(cost);
}

uint64_t Player::CrossingCost(bool stroke) {
  const uint64_t room = bound_ > work_ ? (bound_ - work_) / kCrossingWeight + 1 : 1;
  double width = 0;
  if (stroke && dc_.pen.width > 0) {
    cairo_matrix_t m = Transform();
    width = dc_.pen.width * std::max(std::hypot(m.xx, m.yx), std::hypot(m.xy, m.yy));
  }
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  // With the identity matrix the flattened copy comes out in device coordinates; the matrix is
  // restored at once.
  cairo_identity_matrix(cr_);
  cairo_path_t* flat = cairo_copy_path_flat(cr_);
  cairo_set_matrix(cr_, &m);
  const uint64_t pairs = CrossingPairs(flat, width, room);
  cairo_path_destroy(flat);
  // Room is one past what fits, so reaching it yields bound_ + 1 and the charge goes over.
  return pairs >= room ? bound_ + 1 : pairs * kCrossingWeight;
}

uint64_t Player::ClipCost(uint64_t area) const {
  const double cost = 300.0 * static_cast<double>(dc_.clip_edges) +
                      static_cast<double>(dc_.clip_parts) * static_cast<double>(area);
  // Capped so the conversion cannot overflow: 4 clip edges and 1 part over 225 pixels cost 1425.
  return cost < 1e18 ? static_cast<uint64_t>(cost) : uint64_t{1} << 60;
}

}  // namespace Gdiplus::detail::metafile
