// Regions and clipping: clip rectangles, regions and paths, region fills and frames, and their records.
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gdiplus/metafile_records.h"

namespace Gdiplus::detail::metafile {

// Applies metafile clipping and region drawing: EMF and WMF record readers parse rectangles,
// regions and object indexes and pass them to the Player, which builds a cairo path and clips or
// fills with it. Each clip step is charged through AddClip, whose cost grows with the clip parts
// already set, and sets over_ once work_ passes bound_; ResetClip zeroes those counts. ClipPath
// consumes the saved path and clears it on every path that reaches the end, including the
// over-bound return.
void Player::ClipPath(int mode) {
  if (!saved_path_ || over_) return;
  cairo_identity_matrix(cr_);
  cairo_new_path(cr_);
  if (mode == 5) ResetClip();
  // Charged as the path's data elements plus four, for each mode that changes the clip.
  if (mode == 1 || mode == 4 || mode == 5) AddClip(static_cast<uint64_t>(saved_path_->num_data) + 4);
  // Long paths are also charged their crossing cost: the path is appended only so CrossingCost can
  // measure it, then dropped again.
  if (saved_path_->num_data >= static_cast<int>(kCrossingsFrom)) {
    // cairo works out the clip's polygon, crossings and all, at the next operation.
    cairo_append_path(cr_, saved_path_);
    const uint64_t cost = CrossingCost(false);
    cairo_new_path(cr_);
    // Clamping bound_ minus work_ at zero keeps the subtraction from wrapping once work_ already
    // exceeds bound_.
    if (cost > bound_ - std::min(bound_, work_)) {
      over_ = true;
      ClearSavedPath();
      return;
    }
    work_ += cost;
  }
  if (mode == 1 || mode == 5) {
    cairo_append_path(cr_, saved_path_);
    cairo_set_fill_rule(cr_, dc_.fill_mode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr_);
  } else if (mode == 4) {
    // Mode 4 keeps what lies outside the path: a rectangle a pixel beyond the canvas on every
    // side, plus the path under even-odd, leaves the canvas less the path's inside.
    cairo_rectangle(cr_, -1, -1, canvas_->width + 2.0, canvas_->height + 2.0);
    cairo_append_path(cr_, saved_path_);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr_);
  }
  // Union and exclusive-or with the clip are not kept: the picture is drawn unclipped there.
  cairo_new_path(cr_);
  ClearSavedPath();
}

void Player::IntersectClipRect(double l, double t, double r, double b) {
  AddClip(4);
  StartShape();
  // min and fabs accept swapped corners: l=10, r=2 gives x=2, width 8.
  cairo_rectangle(cr_, std::min(l, r), std::min(t, b), std::fabs(r - l), std::fabs(b - t));
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr_);
}

void Player::ExcludeClipRect(double l, double t, double r, double b) {
  // Charged eight edges for two rectangles; the outer one is laid in canvas pixels under the
  // identity matrix, the excluded one under the logical transform, and even-odd keeps the ring
  // between them.
  AddClip(8);
  cairo_identity_matrix(cr_);
  cairo_new_path(cr_);
  cairo_rectangle(cr_, -1, -1, canvas_->width + 2.0, canvas_->height + 2.0);
  SetMatrix(Transform());
  cairo_rectangle(cr_, std::min(l, r), std::min(t, b), std::fabs(r - l), std::fabs(b - t));
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr_);
}

void Player::SelectClipRegion(const Region& region, int mode, bool device) {
  if (mode == 5) ResetClip();
  // Mode 5 has already reset the clip, so an empty region with mode 5 removes all clipping; other
  // modes with an empty region change nothing.
  if (region.rects.empty()) return;  // copying an empty region: no clipping
  if (mode != 1 && mode != 5) return;
  AddClip(4 * static_cast<uint64_t>(region.rects.size()));
  cairo_new_path(cr_);
  // Device regions are placed with base_, logical ones with the current transform.
  SetMatrix(device ? base_ : Transform());
  for (const auto& r : region.rects) cairo_rectangle(cr_, r[0], r[1], r[2] - r[0], r[3] - r[1]);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr_);
}

void Player::PaintRegion(const Region& region, const Brush& brush) {
  Box box;
  cairo_matrix_t m = Transform();
  for (const auto& r : region.rects) box.Add(m, r[0], r[1]), box.Add(m, r[2], r[3]);
  // The box spans each rectangle's two corners under the transform; if Charge refuses it, nothing
  // is drawn.
  if (!Charge(box, false)) return;
  cairo_new_path(cr_);
  SetMatrix(m);
  for (const auto& r : region.rects) cairo_rectangle(cr_, r[0], r[1], r[2] - r[0], r[3] - r[1]);
  // The brush is swapped into dc_ only for FillCurrent, so the selected brush is unchanged
  // afterwards.
  Brush keep = dc_.brush;
  dc_.brush = brush;
  FillCurrent(true);
  dc_.brush = keep;
  cairo_new_path(cr_);
}

void Player::FrameRegion(const Region& region, const Brush& brush, double w, double h) {
  Pen keep = dc_.pen;
  // The frame pen is as wide as the larger of |w| and |h|, in the region brush's colour; each
  // rectangle is then stroked as a closed four-point polyline from its top-left.
  dc_.pen = Pen{0x10000 | 0x2000 | 0x200, std::max(std::fabs(w), std::fabs(h)), brush.color, {}};
  for (const auto& r : region.rects) {
    MoveTo(r[0], r[1]);
    std::vector<double> pts = {r[2], r[1], r[2], r[3], r[0], r[3], r[0], r[1]};
    Polyline(pts.data(), 4, true);
  }
  dc_.pen = keep;
}

void Player::ResetClip() {
  cairo_reset_clip(cr_);
  dc_.clip_parts = dc_.clip_edges = 0;
}

void Player::AddClip(uint64_t edges) {
  // Each part costs more than the last: with two parts already set, a 4-edge rectangle costs 4 +
  // 128 = 132. work_ grows even after over_ is set.
  const uint64_t cost = edges + 64 * dc_.clip_parts;
  ++dc_.clip_parts;
  dc_.clip_edges += edges;
  if (work_ + cost > bound_) over_ = true;
  work_ += cost;
}

// EXCLUDECLIPRECT, INTERSECTCLIPRECT
bool EmfRecord::ClipRect() {
  double v[4];
  ReadRect(v);
  if (type == 29)
    pl.ExcludeClipRect(v[0], v[1], v[2], v[3]);
  else
    pl.IntersectClipRect(v[0], v[1], v[2], v[3]);
  return true;
}

// FILLRGN, FRAMERGN, PAINTRGN
bool EmfRecord::PaintRgn() {
  p.Skip(16);
  uint32_t cb = p.U32le();
  // Type 74 carries no brush index and paints with the current brush.
  uint32_t ih = type == 74 ? 0 : p.U32le();
  double fw = 1, fh = 1;
  if (type == 72) fw = p.S32le(), fh = p.S32le();
  // The region's byte count must fit in what remains of the record.
  if (!p.ok() || cb > p.left()) {
    t.Damaged(n + 1, type, "a region fill", cb, "bytes of region", size);
    return false;
  }
  ByteReader rg(p.data() + p.pos(), cb);
  Region region;
  if (uint64_t rects = 0; !ReadRgnData(rg, cb, &region, &rects)) {
    t.Damaged(n + 1, type, "a region fill", rects, "rectangles", size);
    return false;
  }
  Brush brush = dc.brush;
  if (type != 74) {
    // A set high bit names a stock object: it is selected into the DC to read its brush, then the
    // saved DC state is put back.
    if (ih & 0x80000000u) {
      DcState keep = dc;
      pl.SelectStock(ih & 0x7FFFFFFF);
      brush = pl.dc().brush;
      pl.dc() = keep;
    } else if (const Object* o = pl.GetObject(ih); o && o->kind == ObjectKind::kBrush) {
      brush = o->brush;
    }
  }
  if (type == 72)
    pl.FrameRegion(region, brush, fw, fh);
  else
    pl.PaintRegion(region, brush);
  Drew();
  return true;
}

// EXTSELECTCLIPRGN
bool EmfRecord::SelectClipRgn() {
  uint32_t cb = p.U32le(), mode = p.U32le();
  Region region;
  if (cb > p.left()) {
    t.Damaged(n + 1, type, "a clip region", cb, "bytes of region", size);
    return false;
  }
  if (cb) {
    ByteReader rg(p.data() + p.pos(), cb);
    if (uint64_t rects = 0; !ReadRgnData(rg, cb, &region, &rects)) {
      t.Damaged(n + 1, type, "a clip region", rects, "rectangles", size);
      return false;
    }
  }
  if (cb == 0 && mode == 5)
    pl.SelectClipRegion(Region{}, 5, true);
  else
    pl.SelectClipRegion(region, static_cast<int>(mode), true);
  return true;
}

// EXCLUDECLIPRECT, INTERSECTCLIPRECT
bool WmfRecord::ClipRect() {
  // The record stores the rectangle's sides in reverse order: bottom, right, top, left.
  double b = S16(), rr = S16(), tt = S16(), l = S16();
  if (fn == 0x0415)
    pl.ExcludeClipRect(l, tt, rr, b);
  else
    pl.IntersectClipRect(l, tt, rr, b);
  return true;
}

// CREATEREGION
bool WmfRecord::CreateRegion() {
  Object o;
  o.kind = ObjectKind::kRegion;
  p.Skip(10);  // next in chain, object type, object count, region size
  uint32_t scans = p.U16le();
  p.Skip(2 + 8);  // largest scan, bounding box
  for (uint32_t i = 0; i < scans && p.ok(); ++i) {
    // A scan line holds a coordinate count, its top and bottom, count/2 left-right pairs and a
    // trailing word; each pair becomes one rectangle spanning the scan, and an odd count drops its
    // last coordinate.
    uint32_t count = p.U16le();
    double top = p.U16le(), bottom = p.U16le();
    for (uint32_t k = 0; k < count / 2 && p.ok(); ++k) {
      double l = p.U16le(), rr = p.U16le();
      o.region.rects.push_back({l, top, rr, bottom});
    }
    p.U16le();
  }
  if (!p.ok()) {
    t.Damaged(n + 1, fn, "a region", scans, "scan lines", words * uint64_t{2});
    return false;
  }
  pl.AddObjectLowest(o);
  return true;
}

// FILLREGION, PAINTREGION, FRAMEREGION
bool WmfRecord::PaintRegion() {
  uint32_t rgn = p.U16le();
  // Function 0x012B carries no brush index and uses the current brush.
  uint32_t brush_index = fn == 0x012B ? 0 : p.U16le();
  const Object* region = pl.GetObject(rgn);
  Brush brush = dc.brush;
  if (fn != 0x012B) {
    const Object* b = pl.GetObject(brush_index);
    if (b && b->kind == ObjectKind::kBrush) brush = b->brush;
  }
  if (!region || region->kind != ObjectKind::kRegion) {
    t.Skip(fn);
    return true;
  }
  Region copy = region->region;
  if (fn == 0x0429) {
    // A frame's height and width follow the two indexes.
    double h = S16(), w = S16();
    pl.FrameRegion(copy, brush, w, h);
  } else {
    pl.PaintRegion(copy, brush);
  }
  Drew();
  return true;
}

// SELECTCLIPREGION
bool WmfRecord::SelectClipRegion() {
  // WMF selection always replaces the clip in logical units; an index that names no region removes
  // all clipping.
  const Object* region = pl.GetObject(p.U16le());
  if (region && region->kind == ObjectKind::kRegion)
    pl.SelectClipRegion(region->region, 5, false);
  else
    pl.SelectClipRegion(Region{}, 5, false);
  return true;
}

}  // namespace Gdiplus::detail::metafile
