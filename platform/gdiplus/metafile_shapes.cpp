// Paths and shapes: lines, polygons, curves, rectangles, ellipses, arcs and gradients, and their records.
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

// Starts collecting a path. The box and any saved path are cleared so that a later PaintPath sees
// only this path.
void Player::BeginPath() {
  in_path_ = true;
  cairo_new_path(cr_);
  path_box_ = Box{};
  ClearSavedPath();
}

// Does nothing unless BeginPath came first.
void Player::EndPath() {
  if (!in_path_) return;
  in_path_ = false;
  // The identity matrix is set before copying because cairo_copy_path gives user-space
  // coordinates. The saved path is therefore in canvas pixels.
  cairo_identity_matrix(cr_);
  ClearSavedPath();
  saved_path_ = cairo_copy_path(cr_);
  saved_box_ = path_box_;
  cairo_new_path(cr_);
}

void Player::AbortPath() {
  in_path_ = false;
  cairo_new_path(cr_);
  ClearSavedPath();
}

void Player::CloseFigure() {
  if (in_path_) cairo_close_path(cr_);
}

void Player::PaintPath(bool fill, bool stroke) {
  if (!saved_path_) return;
  // The saved path is in canvas pixels, so it is appended under the identity matrix. The current
  // transform is then restored so that pen widths and patterns follow it.
  cairo_identity_matrix(cr_);
  cairo_new_path(cr_);
  cairo_append_path(cr_, saved_path_);
  SetMatrix(Transform());
  if (Charge(saved_box_, stroke)) {
    if (fill) FillCurrent(false);
    if (stroke) StrokeCurrent(false);
  }
  cairo_new_path(cr_);
  // The saved path is used up whether or not Charge let it draw, so a second paint draws nothing.
  ClearSavedPath();
}

void Player::MoveTo(double x, double y) {
  // The current position moves even outside a path, where nothing is drawn.
  dc_.cur[0] = x, dc_.cur[1] = y;
  if (in_path_) Bracket([&] { AddPoint(x, y, true); });
}

void Player::LineTo(double x, double y) {
  // Outside a path this draws a two-point polyline from the current position. Inside a path it
  // opens a sub-path at the current position when cairo has no point yet.
  double pts[4] = {dc_.cur[0], dc_.cur[1], x, y};
  if (in_path_) {
    Bracket([&] {
      if (!cairo_has_current_point(cr_)) AddPoint(pts[0], pts[1], true);
      AddPoint(x, y, false);
    });
  } else {
    Polyline(pts, 2, false);
  }
  dc_.cur[0] = x, dc_.cur[1] = y;
}

// Returns the index of the first point still to add. It is 0 when the figure continues from the
// current position, so every point is a line-to. It is 1 when `pts[0]` is the move.
size_t Player::StartFigure(const double* pts, bool continue_from_current) {
  if (continue_from_current) {
    if (!in_path_ || !cairo_has_current_point(cr_)) AddPoint(dc_.cur[0], dc_.cur[1], true);
    return 0;
  }
  AddPoint(pts[0], pts[1], true);
  return 1;
}

void Player::Poly(const double* pts, size_t n, bool closed, bool fill, bool continue_from_current) {
  if (n == 0) return;
  auto build = [&] {
    size_t i = StartFigure(pts, continue_from_current);
    for (; i < n; ++i) AddPoint(pts[2 * i], pts[2 * i + 1], false);
    if (closed) cairo_close_path(cr_);
  };
  Shape(build, fill);
  // A closed figure not continuing from the current position leaves the current position alone.
  // Otherwise it becomes the last point: for n = 3, `pts[4]` and `pts[5]`.
  if (continue_from_current || !closed) dc_.cur[0] = pts[2 * n - 2], dc_.cur[1] = pts[2 * n - 1];
}

void Player::Polyline(const double* pts, size_t n, bool continue_from_current) {
  Poly(pts, n, false, false, continue_from_current);
}

void Player::Bezier(const double* pts, size_t n, bool continue_from_current) {
  // A curve needs a start point plus 3 points for each segment. When it continues from the current
  // position, 3 points are enough.
  if (n < (continue_from_current ? 3u : 4u)) return;
  auto build = [&] {
    size_t i = StartFigure(pts, continue_from_current);
    cairo_matrix_t m = Transform();
    double last[2] = {i == 1 ? pts[0] : dc_.cur[0], i == 1 ? pts[1] : dc_.cur[1]};
    cairo_matrix_transform_point(&m, &last[0], &last[1]);
    double segments = 0;
    // Only whole triples are used. Example: n = 7 not continuing starts at i = 1, draws points 1–3
    // and 4–6, and stops at i = 7, so the current position becomes `pts[12]`, `pts[13]`.
    for (; i + 3 <= n; i += 3) {
      const double* p = pts + 2 * i;
      cairo_curve_to(cr_, p[0], p[1], p[2], p[3], p[4], p[5]);
      for (int k = 0; k < 3; ++k) shape_box_.Add(m, p[2 * k], p[2 * k + 1]);
      points_ += 3;
      // cairo cuts a curve into lines until each lies within a tenth of a pixel of it: about the
      // square root of its control polygon's length in pixels, whether it is drawn or clips.
      double length = 0;
      for (int k = 0; k < 3; ++k) {
        double x = p[2 * k], y = p[2 * k + 1];
        cairo_matrix_transform_point(&m, &x, &y);
        length += std::hypot(x - last[0], y - last[1]);
        last[0] = x, last[1] = y;
      }
      // Example: a control polygon 80 pixels long is charged sqrt(80 / 0.8) + 1 = 11 segments. A
      // non-finite length is charged as 1e300.
      segments += std::isfinite(length) ? std::sqrt(length / 0.8) + 1 : 1e300;
    }
    ChargeSegments(segments);
    dc_.cur[0] = pts[2 * (i - 1)], dc_.cur[1] = pts[2 * (i - 1) + 1];
  };
  Shape(build, false);
}

// Points are taken one after another across the figures. A count of 0 adds nothing, and shapes are
// filled only when closed.
void Player::PolyPoly(const double* pts, const std::vector<uint32_t>& counts, bool closed) {
  auto build = [&] {
    size_t at = 0;
    for (uint32_t c : counts) {
      if (c == 0) continue;
      AddPoint(pts[2 * at], pts[2 * at + 1], true);
      for (uint32_t i = 1; i < c; ++i) AddPoint(pts[2 * (at + i)], pts[2 * (at + i) + 1], false);
      if (closed) cairo_close_path(cr_);
      at += c;
    }
  };
  Shape(build, closed);
}

void Player::Rectangle(double l, double t, double r, double b) {
  Shape([&] {
    // Drawn counterclockwise as GDI adds it to a path.
    AddPoint(l, t, true);
    AddPoint(l, b, false);
    AddPoint(r, b, false);
    AddPoint(r, t, false);
    cairo_close_path(cr_);
  });
}

// Each corner radius is half the corner size, capped at half the side. Example: cw = 20 on a side
// 10 wide gives rx = 5. A zero radius falls back to a plain rectangle.
void Player::RoundRect(double l, double t, double r, double b, double cw, double ch) {
  double rx = std::min(std::fabs(cw) / 2, std::fabs(r - l) / 2),
         ry = std::min(std::fabs(ch) / 2, std::fabs(b - t) / 2);
  if (rx <= 0 || ry <= 0) return Rectangle(l, t, r, b);
  double x0 = std::min(l, r), x1 = std::max(l, r), y0 = std::min(t, b), y1 = std::max(t, b);
  Shape([&] {
    // The corners run top-right, bottom-right, bottom-left, top-left with rising angles. Only the
    // first arc opens a sub-path, and the others join to it.
    EllipseArc(x1 - rx, y0 + ry, rx, ry, -M_PI / 2, 0, true, false);
    EllipseArc(x1 - rx, y1 - ry, rx, ry, 0, M_PI / 2, false, false);
    EllipseArc(x0 + rx, y1 - ry, rx, ry, M_PI / 2, M_PI, false, false);
    EllipseArc(x0 + rx, y0 + ry, rx, ry, M_PI, 1.5 * M_PI, false, false);
    cairo_close_path(cr_);
  });
}

void Player::Ellipse(double l, double t, double r, double b) {
  Shape([&] {
    EllipseArc((l + r) / 2, (t + b) / 2, std::fabs(r - l) / 2, std::fabs(b - t) / 2, 0, 2 * M_PI, true,
               false);
    cairo_close_path(cr_);
  });
}

// `kind` 0 draws an open arc, 1 closes a chord, 2 draws a pie from the centre, and 3 draws from
// the current position and then moves it to the arc's end.
void Player::Arc(int kind, double l, double t, double r, double b, double xs, double ys, double xe,
                 double ye) {
  double cx = (l + r) / 2, cy = (t + b) / 2, rx = std::fabs(r - l) / 2, ry = std::fabs(b - t) / 2;
  if (rx <= 0 || ry <= 0) return;
  // The start and end points are scaled onto the unit circle before their angles are taken. This
  // is needed because the arc is drawn on a unit circle.
  double a0 = std::atan2((ys - cy) / ry, (xs - cx) / rx), a1 = std::atan2((ye - cy) / ry, (xe - cx) / rx);
  // Counterclockwise as seen on the device (y down): angles decrease.
  bool ccw = !dc_.clockwise;
  if (ccw) {
    while (a1 >= a0) a1 -= 2 * M_PI;
  } else {
    while (a1 <= a0) a1 += 2 * M_PI;
  }
  auto build = [&] {
    if (kind == 2) AddPoint(cx, cy, true);
    // The arc is joined by a line from the current position. It moves there only when cairo has no
    // point to line from.
    if (kind == 3) AddPoint(dc_.cur[0], dc_.cur[1], !in_path_ || !cairo_has_current_point(cr_));
    EllipseArc(cx, cy, rx, ry, a0, a1, kind == 0 || kind == 1, ccw);
    if (kind == 1 || kind == 2) cairo_close_path(cr_);
  };
  if (in_path_) {
    Bracket(build);
  } else {
    // Outside a path the arc is always stroked, and it is filled only for chords and pies.
    StartShape();
    build();
    if (Charge(shape_box_, true)) {
      if (kind == 1 || kind == 2) FillCurrent(false);
      StrokeCurrent(false);
    }
    cairo_new_path(cr_);
  }
  if (kind == 3) dc_.cur[0] = cx + rx * std::cos(a1), dc_.cur[1] = cy + ry * std::sin(a1);
}

void Player::PatBlt(double x, double y, double w, double h, uint32_t rop) {
  // The brush is swapped for the fill and put back afterwards. One code fills with colour 0, one
  // with 0xFFFFFF, one returns at once, and any other code uses the current brush.
  Brush keep = dc_.brush;
  if (rop == 0x00000042)
    dc_.brush = Brush{kBsSolid, 0, 0, nullptr};
  else if (rop == 0x00FF0062)
    dc_.brush = Brush{kBsSolid, 0xFFFFFF, 0, nullptr};
  else if (rop == 0x00AA0029)
    return;  // the destination kept
  StartShape();
  AddPoint(x, y, true);
  AddPoint(x + w, y, false);
  AddPoint(x + w, y + h, false);
  AddPoint(x, y + h, false);
  cairo_close_path(cr_);
  // `true` selects the winding rule in FillCurrent.
  if (Charge(shape_box_, false)) FillCurrent(true);
  cairo_new_path(cr_);
  dc_.brush = keep;
}

void Player::SetPixel(double x, double y, uint32_t color) {
  StartShape();
  cairo_matrix_t m = Transform();
  // The point is moved to canvas pixels by hand, and the pixel square under it is filled under the
  // identity matrix. A non-finite point draws nothing.
  cairo_matrix_transform_point(&m, &x, &y);
  if (!Finite(x) || !Finite(y)) return;
  cairo_identity_matrix(cr_);
  cairo_rectangle(cr_, std::floor(x), std::floor(y), 1, 1);
  SetColor(color, 1.0);
  cairo_fill(cr_);
  // Charged one pixel plus the clip's cost of it.
  work_ += 1 + ClipCost(1);
}

void Player::GradientRect(double l, double t, double r, double b, const double c0[4], const double c1[4],
                          bool vertical) {
  StartShape();
  AddPoint(l, t, true);
  AddPoint(r, t, false);
  AddPoint(r, b, false);
  AddPoint(l, b, false);
  cairo_close_path(cr_);
  if (Charge(shape_box_, false)) {
    // The gradient's ends are in logical units, because StartShape set the current transform.
    // Vertical gradients run from `t` to `b`, and others from `l` to `r`.
    cairo_pattern_t* p =
        vertical ? cairo_pattern_create_linear(0, t, 0, b) : cairo_pattern_create_linear(l, 0, r, 0);
    cairo_pattern_add_color_stop_rgba(p, 0, c0[0], c0[1], c0[2], c0[3]);
    cairo_pattern_add_color_stop_rgba(p, 1, c1[0], c1[1], c1[2], c1[3]);
    cairo_set_source(cr_, p);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    cairo_fill(cr_);
    cairo_pattern_destroy(p);
  }
  cairo_new_path(cr_);
}

// One mesh patch of three sides is made, and corners 0 to 2 take the three vertices' colours.
// Charge's third argument weighs each pixel 32 times.
void Player::GradientTriangle(const double pts[6], const double colors[3][4]) {
  StartShape();
  AddPoint(pts[0], pts[1], true);
  AddPoint(pts[2], pts[3], false);
  AddPoint(pts[4], pts[5], false);
  cairo_close_path(cr_);
  // A mesh pattern works out every pixel's colour: dearer than a plain fill.
  if (Charge(shape_box_, false, 32)) {
    cairo_pattern_t* p = cairo_pattern_create_mesh();
    cairo_mesh_pattern_begin_patch(p);
    cairo_mesh_pattern_move_to(p, pts[0], pts[1]);
    cairo_mesh_pattern_line_to(p, pts[2], pts[3]);
    cairo_mesh_pattern_line_to(p, pts[4], pts[5]);
    for (int i = 0; i < 3; ++i)
      cairo_mesh_pattern_set_corner_color_rgba(p, i, colors[i][0], colors[i][1], colors[i][2], colors[i][3]);
    cairo_mesh_pattern_end_patch(p);
    cairo_set_source(cr_, p);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    cairo_fill(cr_);
    cairo_pattern_destroy(p);
  }
  cairo_new_path(cr_);
}

// Frees the path copied by EndPath, and leaves null so a later PaintPath finds nothing.
void Player::ClearSavedPath() {
  if (saved_path_) cairo_path_destroy(saved_path_);
  saved_path_ = nullptr;
}

void Player::StartShape() {
  cairo_new_path(cr_);
  shape_box_ = Box{};
  // Shapes are built in logical units under the current transform.
  SetMatrix(Transform());
}

void Player::AddPoint(double x, double y, bool move) {
  // A non-finite point is dropped. If it was a move, cairo treats the next line-to as a move when
  // it has no current point.
  if (!Finite(x) || !Finite(y)) return;
  if (move)
    cairo_move_to(cr_, x, y);
  else
    cairo_line_to(cr_, x, y);
  // The box grows in canvas pixels, so Charge can weigh the shape.
  shape_box_.Add(Transform(), x, y);
  ++points_;
}

void Player::EllipseArc(double cx, double cy, double rx, double ry, double a0, double a1, bool move,
                        bool negative) {
  // A zero, negative, NaN or infinite radius or centre adds nothing.
  if (!(rx > 0) || !(ry > 0) || !Finite(cx) || !Finite(cy) || !Finite(rx) || !Finite(ry)) return;
  cairo_matrix_t m = Transform();
  // The whole ellipse's corners go into the box, even for a partial arc.
  shape_box_.Add(m, cx - rx, cy - ry);
  shape_box_.Add(m, cx + rx, cy + ry);
  shape_box_.Add(m, cx - rx, cy + ry);
  shape_box_.Add(m, cx + rx, cy - ry);
  // Starting a new sub-path keeps the arc from being joined to the previous point by a line.
  if (move) cairo_new_sub_path(cr_);
  // The arc is drawn on a unit circle under translate and scale, which makes it an ellipse. The
  // restore puts the matrix back but keeps the path.
  cairo_save(cr_);
  cairo_translate(cr_, cx, cy);
  cairo_scale(cr_, rx, ry);
  if (negative)
    cairo_arc_negative(cr_, 0, 0, 1, a0, a1);
  else
    cairo_arc(cr_, 0, 0, 1, a0, a1);
  cairo_restore(cr_);
  // An arc is charged 8 points whatever its length.
  points_ += 8;
}

void Player::FillCurrent(bool rect_fill) {
  const Brush& b = dc_.brush;
  if (b.style == kBsNull) return;
  // The winding rule is used for rectangle fills or fill mode 2, and even-odd otherwise. Fills
  // keep the path so a stroke can follow.
  cairo_set_fill_rule(cr_,
                      rect_fill || dc_.fill_mode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  if (b.style == kBsHatched && b.hatch <= 5) {
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    // With background mode 2, the shape is first filled with the background colour under the
    // hatch.
    if (dc_.bk_mode == 2) {
      SetColor(dc_.bk_color, 1.0);
      cairo_fill_preserve(cr_);
    }
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    cairo_t* c = cairo_create(s);
    // The brush colour is read with red in the low byte.
    cairo_set_source_rgb(c, (b.color & 255) / 255.0, (b.color >> 8 & 255) / 255.0,
                         (b.color >> 16 & 255) / 255.0);
    cairo_set_antialias(c, CAIRO_ANTIALIAS_NONE);
    for (int i = 0; i < 8; ++i) {
      const uint32_t h = b.hatch;
      // Hatch 0 draws the row y = 4 of the 8×8 tile, 1 the column x = 4, 2 the diagonal and 3 the
      // antidiagonal. Hatch 4 combines 0 and 1, and 5 combines 2 and 3.
      if (h == 0 || h == 4) cairo_rectangle(c, i, 4, 1, 1);
      if (h == 1 || h == 4) cairo_rectangle(c, 4, i, 1, 1);
      if (h == 2 || h == 5) cairo_rectangle(c, i, i, 1, 1);
      if (h == 3 || h == 5) cairo_rectangle(c, 7 - i, i, 1, 1);
    }
    cairo_fill(c);
    cairo_destroy(c);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(s);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
    cairo_pattern_set_matrix(p, &m);  // pattern space: canvas pixels
    cairo_set_source(cr_, p);
    cairo_fill_preserve(cr_);
    cairo_pattern_destroy(p);
    cairo_surface_destroy(s);
    return;
  }
  // A pattern brush whose surface cannot be made falls through to a solid fill in the brush's
  // colour.
  if ((b.style == kBsPattern || b.style == kBsDibPattern || b.style == kBsDibPatternPt) && b.pattern) {
    if (cairo_surface_t* s = PatternSurface(b.pattern)) {
      cairo_matrix_t m;
      cairo_get_matrix(cr_, &m);
      cairo_pattern_t* p = cairo_pattern_create_for_surface(s);
      cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
      cairo_pattern_set_matrix(p, &m);
      cairo_set_source(cr_, p);
      cairo_fill_preserve(cr_);
      cairo_pattern_destroy(p);
      return;
    }
  }
  SetColor(Rop2Color(b.color), 1.0);
  cairo_fill_preserve(cr_);
}

cairo_surface_t* Player::PatternSurface(const std::shared_ptr<std::vector<uint8_t>>& pattern) {
  // Surfaces are matched by the identity of the shared bytes, not by their contents. At most
  // kPatternsKept are held, and the oldest is destroyed first.
  for (const auto& [bits, surface] : patterns_)
    if (bits == pattern) return surface;
  if (patterns_.size() == kPatternsKept) {
    if (patterns_.front().second) cairo_surface_destroy(patterns_.front().second);
    patterns_.erase(patterns_.begin());
  }
  // The entry is added before decoding, so a pattern that fails to decode, is too big or is over
  // the bound stays cached as null. Later lookups return null without charging again.
  patterns_.emplace_back(pattern, nullptr);
  Dib dib;
  if (ReadDib(pattern->data(), pattern->size(), nullptr, 0, &dib) != DibCheck::kOk || dib.width > 256 ||
      dib.height > 256)
    return nullptr;
  // Its pixels are worked once, whatever the number of fills.
  const uint64_t pixels = static_cast<uint64_t>(dib.width) * static_cast<uint64_t>(dib.height);
  if (work_ + pixels > bound_) {
    over_ = true;
    return nullptr;
  }
  work_ += pixels;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, dib.width, dib.height);
  cairo_surface_flush(s);
  uint8_t* data = cairo_image_surface_get_data(s);
  // Rows are written at the surface's stride, which may be wider than the width times 4.
  for (int32_t y = 0; y < dib.height; ++y)
    for (int32_t x = 0; x < dib.width; ++x)
      reinterpret_cast<uint32_t*>(data + y * cairo_image_surface_get_stride(s))[x] = dib.Pixel(x, y);
  cairo_surface_mark_dirty(s);
  patterns_.back().second = s;
  return s;
}

void Player::StrokeCurrent(bool) {
  const Pen& p = dc_.pen;
  const uint32_t style = p.style & 0xF;
  if (style == kPsNull) return;
  const bool geometric = (p.style & 0x10000) != 0;
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  // `unit` is the square root of the transform's determinant, the mean scale from logical units to
  // pixels.
  const double unit = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
  double width_device = p.width * unit;
  // A pen is cosmetic when its width is not positive, or when it is not geometric and at most one
  // pixel wide on the canvas. Example: width 1 at unit 0.5 is 0.5 pixels, so it is cosmetic.
  // Cosmetic pens draw one pixel wide in canvas space.
  bool cosmetic = p.width <= 0 || (!geometric && width_device <= 1);
  if (cosmetic) {
    cairo_identity_matrix(cr_);
    cairo_set_line_width(cr_, 1.0);
  } else {
    cairo_set_line_width(cr_, p.width);
  }
  const uint32_t cap = p.style & 0xF00, join = p.style & 0xF000;
  // Pens that are not geometric always get round caps and joins. Geometric pens pick square, bevel
  // or the other form from the style bits.
  cairo_set_line_cap(cr_, !geometric || cap == 0 ? CAIRO_LINE_CAP_ROUND
                          : cap == 0x100         ? CAIRO_LINE_CAP_SQUARE
                                                 : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr_, !geometric || join == 0 ? CAIRO_LINE_JOIN_ROUND
                           : join == 0x1000        ? CAIRO_LINE_JOIN_BEVEL
                                                   : CAIRO_LINE_JOIN_MITER);
  // A miter limit below 1 is replaced by 10.
  cairo_set_miter_limit(cr_, dc_.miter >= 1 ? dc_.miter : 10);
  // Dashes: in device pixels for thin pens, in pen widths for wide ones.
  std::vector<double> dashes;
  const double w = cosmetic ? 1.0 : p.width;
  const double k = cosmetic ? 1.0 : w;
  switch (style) {
    case 1:
      dashes = {18 * (cosmetic ? 1 : k / 6), 6 * (cosmetic ? 1 : k / 6)};
      break;
    case 2:
      dashes = {3 * (cosmetic ? 1 : k / 3), 3 * (cosmetic ? 1 : k / 3)};
      break;
    case 3:
      dashes = {9 * (cosmetic ? 1 : k / 3), 6 * (cosmetic ? 1 : k / 3), 3 * (cosmetic ? 1 : k / 3),
                6 * (cosmetic ? 1 : k / 3)};
      break;
    case 4:
      dashes = {9, 3, 3, 3, 3, 3};
      if (!cosmetic)
        for (double& d : dashes) d *= k / 3;
      break;
    case kPsAlternate:
      dashes = {1, 1};
      break;
    case kPsUserStyle:
      for (double d : p.user_dashes) dashes.push_back(std::fabs(d) * (geometric ? 1.0 : 1.0));
      break;
    default:
      break;
  }
  // For wide geometric dash and dot styles these lengths replace the ones set in the switch.
  if (!cosmetic && geometric && (style == 1 || style == 2 || style == 3 || style == 4)) {
    // Geometric pens: dash w*3, dot w (GDI's proportions).
    if (style == 1) dashes = {3 * w, w};
    if (style == 2) dashes = {w, w};
    if (style == 3) dashes = {3 * w, w, w, w};
    if (style == 4) dashes = {3 * w, w, w, w, w, w};
  }
  double period = 0;
  for (double d : dashes) {
    // Any negative, NaN or infinite dash makes the period -1, and the line is drawn solid.
    if (!(d >= 0) || !Finite(d)) period = -1;
    if (period >= 0) period += d;
  }
  if (period > 0) {
    // Charge the dashes by the path's length; a pattern finer than a hundredth of a pixel is drawn solid.
    double length = PathLength();
    double device_period = cosmetic ? period : period * unit;
    // Example: a 1000-pixel path with a 24-pixel period of 2 dashes is charged about 83. A pattern
    // over the bound is drawn solid instead.
    double count = device_period > 0 ? length / device_period * dashes.size() : 0;
    if (device_period > 0.01 && count < 1e8 && work_ + static_cast<uint64_t>(count) <= bound_) {
      work_ += static_cast<uint64_t>(count);
      cairo_set_dash(cr_, dashes.data(), static_cast<int>(dashes.size()), 0);
    }
  }
  SetColor(Rop2Color(p.color), 1.0);
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  cairo_stroke_preserve(cr_);
  // The dash is cleared and the matrix restored, because cosmetic pens set the identity matrix.
  cairo_set_dash(cr_, nullptr, 0, 0);
  cairo_set_matrix(cr_, &m);
}

// Flattens the current path in canvas pixels under the identity matrix. It adds up each line and
// each closing segment, then restores the matrix.
double Player::PathLength() {
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  cairo_identity_matrix(cr_);
  cairo_path_t* path = cairo_copy_path_flat(cr_);
  double len = 0, lx = 0, ly = 0, sx = 0, sy = 0;
  for (int i = 0; path && i < path->num_data; i += path->data[i].header.length) {
    const cairo_path_data_t& d = path->data[i];
    if (d.header.type == CAIRO_PATH_MOVE_TO) {
      lx = sx = path->data[i + 1].point.x, ly = sy = path->data[i + 1].point.y;
    } else if (d.header.type == CAIRO_PATH_LINE_TO) {
      len += std::hypot(path->data[i + 1].point.x - lx, path->data[i + 1].point.y - ly);
      lx = path->data[i + 1].point.x, ly = path->data[i + 1].point.y;
    } else if (d.header.type == CAIRO_PATH_CLOSE_PATH) {
      len += std::hypot(sx - lx, sy - ly);
      lx = sx, ly = sy;
    }
  }
  if (path) cairo_path_destroy(path);
  cairo_set_matrix(cr_, &m);
  return len;
}

// the same with 16-bit points
bool EmfRecord::Polys() {
  // Skips the 16-byte bounds.
  p.Skip(16);
  uint32_t count = p.U32le();
  // The count was judged against the record's bytes before it was played.
  if (!(type < 85 ? Points32(count, pts) : Points16(count, pts))) return false;
  // Types below 85 read 32-bit points. Others read 16-bit points and map onto the same kinds: type
  // 85 gives k = 2.
  uint32_t k = type < 85 ? type : type - 83;
  if (k == 2) pl.Bezier(pts.data(), count, false);
  if (k == 3) pl.Poly(pts.data(), count, true, true);
  if (k == 4) pl.Polyline(pts.data(), count, false);
  if (k == 5) pl.Bezier(pts.data(), count, true);
  if (k == 6) pl.Polyline(pts.data(), count, true);
  Drew();
  return true;
}

// POLYPOLYLINE, POLYPOLYGON (32 and 16-bit)
bool EmfRecord::PolyPolys() {
  // Skips the 16-byte bounds.
  p.Skip(16);
  // The counts were judged against the record's bytes before it was played.
  uint32_t polys = p.U32le(), total = p.U32le();
  // The polygon count is bounded by the bytes left before the counts' vector is allocated.
  if (polys > p.left() / 4) return false;
  std::vector<uint32_t> counts(polys);
  for (uint32_t& c : counts) c = p.U32le();
  if (!p.ok() || !(type < 90 ? Points32(total, pts) : Points16(total, pts))) return false;
  // The shapes are closed and filled for types 8 and 91.
  pl.PolyPoly(pts.data(), counts, type == 8 || type == 91);
  Drew();
  return true;
}

// SETPIXELV
bool EmfRecord::SetPixelV() {
  double x = p.S32le(), y = p.S32le();
  pl.SetPixel(x, y, p.U32le());
  Drew();
  return true;
}

// MOVETOEX
bool EmfRecord::MoveToEx() {
  double x = p.S32le(), y = p.S32le();
  pl.MoveTo(x, y);
  return true;
}

// ELLIPSE, RECTANGLE
bool EmfRecord::EllipseOrRectangle() {
  double v[4];
  ReadRect(v);
  if (type == 42)
    pl.Ellipse(v[0], v[1], v[2], v[3]);
  else
    pl.Rectangle(v[0], v[1], v[2], v[3]);
  Drew();
  return true;
}

// ROUNDRECT
bool EmfRecord::RoundRect() {
  double v[4];
  ReadRect(v);
  double w = p.S32le(), h = p.S32le();
  pl.RoundRect(v[0], v[1], v[2], v[3], w, h);
  Drew();
  return true;
}

// ARC, CHORD, PIE, ARCTO
bool EmfRecord::ArcChordPie() {
  double v[4];
  ReadRect(v);
  double xs = p.S32le(), ys = p.S32le(), xe = p.S32le(), ye = p.S32le();
  // Type 45 maps to kind 0, 46 to 1, 47 to 2, and any other type to 3.
  pl.Arc(type == 45 ? 0 : type == 46 ? 1 : type == 47 ? 2 : 3, v[0], v[1], v[2], v[3], xs, ys, xe, ye);
  Drew();
  return true;
}

// LINETO
bool EmfRecord::LineTo() {
  double x = p.S32le(), y = p.S32le();
  pl.LineTo(x, y);
  Drew();
  return true;
}

// GRADIENTFILL
bool EmfRecord::GradientFill() {
  p.Skip(16);
  // The counts and the vertices named were judged against the record's bytes before it was played.
  uint32_t nv = p.U32le(), nt = p.U32le(), mode = p.U32le();
  // Each vertex takes 16 bytes: x and y, then four 16-bit channels.
  if (nv > p.left() / 16) return false;
  // Modes above 2 are passed over, not drawn.
  if (mode > 2) {
    t.Skip(type);
    return true;
  }
  std::vector<std::array<double, 6>> v(nv);
  for (auto& e : v) {
    e[0] = p.S32le(), e[1] = p.S32le();
    // Dividing by 65280 maps 0xFF00 to 1.0. Larger values are capped at 1, and alpha is always 1.
    for (int c = 2; c < 6; ++c) e[c] = p.U16le() / 65280.0;
  }
  auto color = [](const std::array<double, 6>& e, double out[4]) {
    out[0] = std::min(1.0, e[2]), out[1] = std::min(1.0, e[3]), out[2] = std::min(1.0, e[4]);
    out[3] = 1.0;
  };
  // A rectangle names 2 vertices and a triangle names 3.
  uint32_t per = mode == 2 ? 3 : 2;
  if (nt > p.left() / (4 * per)) return false;
  for (uint32_t i = 0; i < nt; ++i) {
    uint32_t idx[3] = {p.U32le(), p.U32le(), per == 3 ? p.U32le() : 0};
    // An index past the vertices skips that shape only.
    if (idx[0] >= nv || idx[1] >= nv || idx[2] >= nv) continue;
    if (mode == 2) {
      double pts6[6], cols[3][4];
      for (int k = 0; k < 3; ++k)
        pts6[2 * k] = v[idx[k]][0], pts6[2 * k + 1] = v[idx[k]][1], color(v[idx[k]], cols[k]);
      pl.GradientTriangle(pts6, cols);
    } else {
      double c0[4], c1[4];
      color(v[idx[0]], c0), color(v[idx[1]], c1);
      // Mode 1 runs the gradient from top to bottom, and mode 0 from left to right.
      pl.GradientRect(v[idx[0]][0], v[idx[0]][1], v[idx[1]][0], v[idx[1]][1], c0, c1, mode == 1);
    }
  }
  Drew();
  return true;
}

// LINETO
bool WmfRecord::LineTo() {
  // Windows-metafile parameters come in reverse order, so y is read before x.
  double y = S16(), x = S16();
  pl.LineTo(x, y);
  Drew();
  return true;
}

// MOVETO
bool WmfRecord::MoveTo() {
  double y = S16(), x = S16();
  pl.MoveTo(x, y);
  return true;
}

// ARC, PIE, CHORD
bool WmfRecord::ArcPieChord() {
  // Parameters are read last-first, so the end point comes first and the left edge last.
  double ye = S16(), xe = S16(), ys = S16(), xs = S16(), b = S16(), rr = S16(), tt = S16(), l = S16();
  // 0x0817 maps to kind 0, 0x0830 to 1, and any other function to 2.
  pl.Arc(fn == 0x0817 ? 0 : fn == 0x0830 ? 1 : 2, l, tt, rr, b, xs, ys, xe, ye);
  Drew();
  return true;
}

// ELLIPSE, RECTANGLE
bool WmfRecord::EllipseOrRectangle() {
  double b = S16(), rr = S16(), tt = S16(), l = S16();
  // Function 0x0418 draws an ellipse, and any other draws a rectangle.
  if (fn == 0x0418)
    pl.Ellipse(l, tt, rr, b);
  else
    pl.Rectangle(l, tt, rr, b);
  Drew();
  return true;
}

// ROUNDRECT
bool WmfRecord::RoundRect() {
  double h = S16(), w = S16(), b = S16(), rr = S16(), tt = S16(), l = S16();
  pl.RoundRect(l, tt, rr, b, w, h);
  Drew();
  return true;
}

// PATBLT
bool WmfRecord::PatBlt() {
  // The 32-bit raster code comes before the four 16-bit values.
  uint32_t rop = p.U32le();
  double h = S16(), w = S16(), y = S16(), x = S16();
  pl.PatBlt(x, y, w, h, rop);
  Drew();
  return true;
}

// SETPIXEL
bool WmfRecord::SetPixel() {
  uint32_t c = p.U32le();
  double y = S16(), x = S16();
  pl.SetPixel(x, y, c);
  Drew();
  return true;
}

// POLYGON, POLYLINE
bool WmfRecord::Poly() {
  // The count was judged against the record's bytes before it was played.
  uint32_t count = p.U16le();
  if (!Points(count, pts)) return false;
  // Function 0x0324 closes and fills the polygon, and any other draws an open polyline.
  if (fn == 0x0324)
    pl.Poly(pts.data(), count, true, true);
  else
    pl.Polyline(pts.data(), count, false);
  Drew();
  return true;
}

// POLYPOLYGON
bool WmfRecord::PolyPolygon() {
  uint32_t polys = p.U16le();
  std::vector<uint32_t> counts;
  // The total is 64-bit, so the sum of 16-bit counts cannot overflow.
  uint64_t total = 0;
  for (uint32_t i = 0; i < polys && p.ok(); ++i) counts.push_back(p.U16le()), total += counts.back();
  // The counts were judged against the record's bytes before it was played.
  if (!p.ok() || !Points(total, pts)) return false;
  pl.PolyPoly(pts.data(), counts, true);
  Drew();
  return true;
}

}  // namespace Gdiplus::detail::metafile
