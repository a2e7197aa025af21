// The device context: objects, saved states, map modes and transforms, and the records that set them.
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

// Wraps the canvas's own pixels as an ARGB32 surface, so drawing through `cr_` writes straight
// into the bitmap. `base_` stays the identity until SetBase is called, and the object table starts
// with 16 empty slots.
Player::Player(Bitmap* canvas, uint64_t work_bound) : canvas_(canvas), bound_(work_bound) {
  surface_ = cairo_image_surface_create_for_data(canvas->pixels, CAIRO_FORMAT_ARGB32, canvas->width,
                                                 canvas->height, canvas->stride);
  cr_ = cairo_create(surface_);
  cairo_matrix_init_identity(&base_);
  objects_.resize(16);
}

Player::~Player() {
  // Destroys each cached pattern surface, then the kept path, then the context before the surface
  // it draws on.
  for (auto& [bits, surface] : patterns_)
    if (surface) cairo_surface_destroy(surface);
  if (saved_path_) cairo_path_destroy(saved_path_);
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

// Puts the object in the first empty slot at or above `lowest_free_`, or appends it while fewer
// than kMaxObjects slots exist; false only when the table is full.
bool Player::AddObjectLowest(Object o) {
  // Slots below `lowest_free_` are all taken: the search starts there.
  for (size_t i = lowest_free_; i < objects_.size(); ++i) {
    if (objects_[i].kind == ObjectKind::kNone) {
      objects_[i] = std::move(o);
      // Every slot up to and including `i` is now taken, so the next search can start just past
      // it.
      lowest_free_ = i + 1;
      return true;
    }
  }
  if (objects_.size() >= kMaxObjects) return false;
  objects_.push_back(std::move(o));
  lowest_free_ = objects_.size();
  return true;
}

// Stores at the index the record names, growing the table up to that index (at most kMaxObjects
// slots) and replacing whatever was there.
bool Player::SetObject(uint32_t index, Object o) {
  if (index >= kMaxObjects) return false;
  if (index >= objects_.size()) objects_.resize(index + 1);
  const bool freed = o.kind == ObjectKind::kNone;
  objects_[index] = std::move(o);
  // Storing an empty object frees the slot, so the lowest-free hint must not stay above it.
  if (freed) lowest_free_ = std::min<size_t>(lowest_free_, index);
  return true;
}

void Player::DeleteObject(uint32_t index) {
  if (index >= objects_.size()) return;
  objects_[index] = Object{};
  // Keeps the hint at or below every freed slot; AddObjectLowest relies on this.
  lowest_free_ = std::min<size_t>(lowest_free_, index);
}

const Object* Player::GetObject(uint32_t index) const {
  return index < objects_.size() && objects_[index].kind != ObjectKind::kNone ? &objects_[index] : nullptr;
}

// Indices with the top bit set name stock objects; others must name a live slot. Selecting copies
// the pen, brush or font into the device context, so a later DeleteObject does not change what is
// selected.
bool Player::Select(uint32_t index) {
  if (index & 0x80000000u) return SelectStock(index & 0x7FFFFFFF);
  const Object* o = GetObject(index);
  if (!o) return false;
  if (o->kind == ObjectKind::kPen) dc_.pen = o->pen;
  if (o->kind == ObjectKind::kBrush) dc_.brush = o->brush;
  if (o->kind == ObjectKind::kFont) dc_.font = o->font;
  if (o->kind == ObjectKind::kRegion) SelectClipRegion(o->region, 5, true);
  return true;
}

// Stock numbers 0 to 4 are solid brushes from white to black, 5 a null brush, 6 to 8 pens, and 10
// to 17 (except 15) reset the font. Numbers 9, 15, 18 and 19 change nothing but still count as
// known.
bool Player::SelectStock(uint32_t n) {
  static const uint32_t kGreys[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
  if (n <= 4)
    dc_.brush = Brush{kBsSolid, kGreys[n], 0, nullptr};
  else if (n == 5)
    dc_.brush = Brush{kBsNull, 0, 0, nullptr};
  else if (n == 6)
    dc_.pen = Pen{0, 0, 0xFFFFFF, {}};
  else if (n == 7)
    dc_.pen = Pen{0, 0, 0, {}};
  else if (n == 8)
    dc_.pen = Pen{kPsNull, 0, 0, {}};
  else if (n >= 10 && n <= 17 && n != 15)
    dc_.font = Font{};
  return n <= 19;
}

// Each saved DcState is paired with a cairo_save, so the clip and cairo state unwind together with
// it; fails once kMaxSavedStates are held.
bool Player::SaveDc() {
  if (saved_.size() >= kMaxSavedStates) return false;
  saved_.push_back(dc_);
  cairo_save(cr_);
  return true;
}

void Player::RestoreDc(int32_t n) {
  // Negative: that many levels back; positive: the level of that number.
  int64_t target = n < 0 ? static_cast<int64_t>(saved_.size()) + n : static_cast<int64_t>(n) - 1;
  if (target < 0 || target >= static_cast<int64_t>(saved_.size())) return;
  while (static_cast<int64_t>(saved_.size()) > target) {
    dc_ = saved_.back();
    saved_.pop_back();
    // One cairo_restore for each popped state keeps cairo's stack in step with `saved_`.
    cairo_restore(cr_);
  }
}

// Keeps the current world transform unless every entry is finite and below 1e12 in magnitude and
// the matrix can be inverted; the copy `t` is only a scratch target for the inversion test.
void Player::SetWorld(const cairo_matrix_t& m) {
  cairo_matrix_t t = m;
  if (!Finite(m.xx) || !Finite(m.yx) || !Finite(m.xy) || !Finite(m.yy) || !Finite(m.x0) || !Finite(m.y0))
    return;
  if (cairo_matrix_invert(&t) != CAIRO_STATUS_SUCCESS) return;
  dc_.world = m;
}

// Builds a page scale and offset from the window and viewport, then composes world, then page,
// then base. A zero window extent is read as 1, so no division by zero occurs.
cairo_matrix_t Player::Transform() const {
  cairo_matrix_t page;
  double sx = 1, sy = 1;
  const DcState& d = dc_;
  if (wmf_) {
    // A Windows metafile's window is mapped onto its picture box unless it sets a viewport.
    if (d.window_set && !d.viewport_set && wmf_box_) {
      // For example, a picture box 200 wide and a window extent of 100 give sx = 2; with a window
      // origin of 10, x maps to box_[0] - 20 + 2x, and the viewport origin is not used.
      sx = box_[2] / (d.win_ext[0] ? d.win_ext[0] : 1);
      sy = box_[3] / (d.win_ext[1] ? d.win_ext[1] : 1);
      cairo_matrix_init(&page, sx, 0, 0, sy, box_[0] - d.win_org[0] * sx, box_[1] - d.win_org[1] * sy);
      cairo_matrix_t m;
      cairo_matrix_multiply(&m, &d.world, &page);
      cairo_matrix_multiply(&m, &m, &base_);
      return m;
    }
    if (d.viewport_set && d.window_set) {
      sx = d.vp_ext[0] / (d.win_ext[0] ? d.win_ext[0] : 1);
      sy = d.vp_ext[1] / (d.win_ext[1] ? d.win_ext[1] : 1);
    }
  } else if (d.map_mode == 7 || d.map_mode == 8) {
    // For map modes 7 and 8 the scale is viewport extent over window extent; mode 7 then uses the
    // smaller magnitude on both axes, keeping each axis's sign.
    sx = d.vp_ext[0] / (d.win_ext[0] ? d.win_ext[0] : 1);
    sy = d.vp_ext[1] / (d.win_ext[1] ? d.win_ext[1] : 1);
    if (d.map_mode == 7) {
      double k = std::min(std::fabs(sx), std::fabs(sy));
      sx = std::copysign(k, sx), sy = std::copysign(k, sy);
    }
  } else if (d.map_mode >= 2 && d.map_mode <= 6) {
    // Millimetres per logical unit for modes 2 to 6, times device units per millimetre; y is
    // negated so logical y grows upward. For example, mode 2 at 96/25.4 device units per
    // millimetre gives sx ≈ 0.378 and sy ≈ -0.378.
    static const double kMm[] = {0, 0, 0.1, 0.01, 0.254, 0.0254, 25.4 / 1440};
    sx = kMm[d.map_mode] * dev_per_mm_[0];
    sy = -kMm[d.map_mode] * dev_per_mm_[1];
  }
  cairo_matrix_init(&page, sx, 0, 0, sy, d.vp_org[0] - d.win_org[0] * sx, d.vp_org[1] - d.win_org[1] * sy);
  cairo_matrix_t m;
  cairo_matrix_multiply(&m, &d.world, &page);
  cairo_matrix_multiply(&m, &m, &base_);
  return m;
}

void Player::SetMatrix(const cairo_matrix_t& m) {
  cairo_matrix_t t = m;
  if (cairo_matrix_invert(&t) != CAIRO_STATUS_SUCCESS) return;  // kept: a degenerate one would stop cairo
  cairo_set_matrix(cr_, &m);
}

void Player::SetColor(uint32_t colorref, double alpha) {
  // A COLORREF keeps red in the low byte, then green, then blue.
  cairo_set_source_rgba(cr_, (colorref & 255) / 255.0, (colorref >> 8 & 255) / 255.0,
                        (colorref >> 16 & 255) / 255.0, alpha);
}

uint32_t Player::Rop2Color(uint32_t color) const {
  if (dc_.rop2 == 1) return 0;          // R2_BLACK
  if (dc_.rop2 == 16) return 0xFFFFFF;  // R2_WHITE
  return color;
}

// SCALEVIEWPORTEXTEX, SCALEWINDOWEXTEX
bool EmfRecord::ScaleExtent() {
  // For example, an extent of 100 with xn = 3 and xd = 2 becomes 150. A zero denominator on either
  // axis leaves both axes unchanged.
  double xn = p.S32le(), xd = p.S32le(), yn = p.S32le(), yd = p.S32le();
  double* e = type == 31 ? dc.vp_ext : dc.win_ext;
  if (xd != 0 && yd != 0) e[0] = e[0] * xn / xd, e[1] = e[1] * yn / yd;
  return true;
}

// SETWORLDTRANSFORM, MODIFYWORLDTRANSFORM
bool EmfRecord::WorldTransform() {
  double v[6];
  // Each value is read as the bits of a 32-bit float.
  for (double& x : v) x = F32(p.U32le());
  // The record with type 35 has no mode field and always replaces the world transform (mode 4).
  uint32_t mode = type == 35 ? 4 : p.U32le();
  // A short record changes nothing but is still reported as handled.
  if (!p.ok()) return true;
  cairo_matrix_t x, w = dc.world, out;
  cairo_matrix_init(&x, v[0], v[1], v[2], v[3], v[4], v[5]);
  if (mode == 1)
    cairo_matrix_init_identity(&out);
  else if (mode == 2)
    cairo_matrix_multiply(&out, &x, &w);
  else if (mode == 3)
    cairo_matrix_multiply(&out, &w, &x);
  else if (mode == 4)
    out = x;
  else
    return true;
  pl.SetWorld(out);
  return true;
}

// CREATEPEN
bool EmfRecord::CreatePen() {
  // The first field is the slot index the record names; the object goes there through SetObject,
  // not into the lowest free slot.
  uint32_t ih = p.U32le();
  Object o;
  o.kind = ObjectKind::kPen;
  o.pen.style = p.U32le();
  o.pen.width = p.S32le();
  // The second coordinate of the width point is read and dropped.
  p.S32le();
  o.pen.color = p.U32le();
  if (p.ok()) pl.SetObject(ih, o);
  return true;
}

// CREATEBRUSHINDIRECT
bool EmfRecord::CreateBrush() {
  uint32_t ih = p.U32le();
  Object o;
  o.kind = ObjectKind::kBrush;
  o.brush.style = p.U32le();
  o.brush.color = p.U32le();
  o.brush.hatch = p.U32le();
  // Any brush style other than solid, null or hatched is stored as solid.
  if (o.brush.style != kBsSolid && o.brush.style != kBsNull && o.brush.style != kBsHatched)
    o.brush.style = kBsSolid;
  if (p.ok()) pl.SetObject(ih, o);
  return true;
}

// SETMITERLIMIT: an unsigned integer, or (as GDI itself writes it) a float
bool EmfRecord::MiterLimit() {
  const uint32_t bits = p.U32le();
  const double as_float = F32(bits);
  // The bits are taken as a float first. An integer such as 10 reads as a tiny float outside
  // 1..1000, so the integer itself is used; if neither reading is in range, the miter limit keeps
  // its value.
  const double m = as_float >= 1 && as_float <= 1000 ? as_float : bits;
  if (m >= 1 && m <= 1000) dc.miter = m;
  return true;
}

// EXTCREATEPEN
bool EmfRecord::ExtCreatePen() {
  uint32_t ih = p.U32le();
  p.Skip(16);  // the bitmap of a pattern pen
  Object o;
  o.kind = ObjectKind::kPen;
  o.pen.style = p.U32le();
  o.pen.width = p.U32le();
  uint32_t brush_style = p.U32le();
  o.pen.color = p.U32le();
  p.U32le();  // hatch
  uint32_t entries = p.U32le();
  // Up to 16 dash entries are read, and only when the record still holds that many 32-bit values;
  // otherwise the pen has no user dashes.
  if (entries <= 16 && entries <= p.left() / 4)
    for (uint32_t i = 0; i < entries; ++i) o.pen.user_dashes.push_back(p.U32le());
  // A pen whose brush style is null becomes a null pen, keeping the bits above the style nibble.
  if (brush_style == kBsNull) o.pen.style = (o.pen.style & ~0xFu) | kPsNull;
  if (p.ok()) pl.SetObject(ih, o);
  return true;
}

bool WmfRecord::OffsetWindowOrg() {
  // These records store y before x, so the fields are read in reverse.
  double y = S16(), x = S16();
  dc.win_org[0] += x, dc.win_org[1] += y;
  return true;
}

bool WmfRecord::OffsetViewportOrg() {
  double y = S16(), x = S16();
  dc.vp_org[0] += x, dc.vp_org[1] += y;
  return true;
}

// SCALEWINDOWEXT, SCALEVIEWPORTEXT
bool WmfRecord::ScaleExtent() {
  // The fields come in reverse order: y denominator, y numerator, x denominator, x numerator.
  double yd = S16(), yn = S16(), xd = S16(), xn = S16();
  double* e = fn == 0x0410 ? dc.win_ext : dc.vp_ext;
  if (xd != 0 && yd != 0) e[0] = e[0] * xn / xd, e[1] = e[1] * yn / yd;
  return true;
}

// CREATEPENINDIRECT
bool WmfRecord::CreatePen() {
  Object o;
  o.kind = ObjectKind::kPen;
  o.pen.style = p.U16le();
  o.pen.width = S16();
  S16();
  o.pen.color = p.U32le();
  // A Windows metafile pen is geometric with its end cap and join bits.
  if (o.pen.width > 1) o.pen.style |= 0x10000;
  // These records name no index: the pen takes the lowest free slot, which keeps later Select and
  // Delete indices in step with the file.
  pl.AddObjectLowest(o);
  return true;
}

// CREATEBRUSHINDIRECT
bool WmfRecord::CreateBrush() {
  Object o;
  o.kind = ObjectKind::kBrush;
  o.brush.style = p.U16le();
  o.brush.color = p.U32le();
  o.brush.hatch = p.U16le();
  if (o.brush.style != kBsSolid && o.brush.style != kBsNull && o.brush.style != kBsHatched)
    o.brush.style = kBsSolid;
  pl.AddObjectLowest(o);
  return true;
}

// CREATEPALETTE, CREATEPATTERNBRUSH: they hold a slot
bool WmfRecord::HoldSlot() {
  // An empty placeholder that only occupies the lowest free slot. Selecting the brush placeholder
  // yields a default Brush, with style 0 (kBsSolid) and colour 0.
  Object o;
  o.kind = fn == 0x00F7 ? ObjectKind::kPalette : ObjectKind::kBrush;
  pl.AddObjectLowest(o);
  return true;
}

// Records that set the device context or make and select objects, and those that change no pixel;
// any other record is passed over.
bool EmfRecord::SetState() {
  // Each handled record returns true; the helpers it calls return true as well.
  switch (type) {
    case 9:
      // Setting a window or viewport extent also marks it as set, which decides how Transform maps
      // logical units.
      dc.win_ext[0] = p.S32le(), dc.win_ext[1] = p.S32le(), dc.window_set = true;
      break;
    case 10:
      dc.win_org[0] = p.S32le(), dc.win_org[1] = p.S32le();
      break;
    case 11:
      dc.vp_ext[0] = p.S32le(), dc.vp_ext[1] = p.S32le(), dc.viewport_set = true;
      break;
    case 12:
      dc.vp_org[0] = p.S32le(), dc.vp_org[1] = p.S32le();
      break;
    case 13:
    case 16:
    case 21:
    case 23:
    case 28:
    case 48:
    case 49:
    case 50:
    case 51:
    case 52:
    case 70:
    case 98:
    case 99:
    case 100:
    case 101:
    case 102:
    case 103:
    case 104:
    case 105:
    case 106:
    case 107:
    case 108:
    case 109:
    case 110:
    case 111:
    case 112:
    case 113:
    case 115:
    case 117:
    case 119:
    case 120:
    case 121:
    case 122:
      break;  // settings and comments that change no pixel here
    case 17:
      dc.map_mode = static_cast<int>(p.U32le());
      break;
    case 18:
      dc.bk_mode = static_cast<int>(p.U32le());
      break;
    case 19:
      dc.fill_mode = static_cast<int>(p.U32le());
      break;
    case 20:
      dc.rop2 = static_cast<int>(p.U32le());
      break;
    case 22:
      dc.text_align = p.U32le();
      break;
    case 24:
      dc.text_color = p.U32le();
      break;
    case 25:
      dc.bk_color = p.U32le();
      break;
    case 31:
    case 32:  // SCALEVIEWPORTEXTEX, SCALEWINDOWEXTEX
      return ScaleExtent();
    case 33:
      pl.SaveDc();
      break;
    case 34:
      pl.RestoreDc(p.S32le());
      break;
    case 35:
    case 36:  // SETWORLDTRANSFORM, MODIFYWORLDTRANSFORM
      return WorldTransform();
    case 37:
      pl.Select(p.U32le());
      break;
    case 38:  // CREATEPEN
      return CreatePen();
    case 39:  // CREATEBRUSHINDIRECT
      return CreateBrush();
    case 40:
      pl.DeleteObject(p.U32le());
      break;
    case 57:
      // The value 2 selects clockwise arcs; any other value means counter-clockwise.
      dc.clockwise = p.U32le() == 2;
      break;
    case 58:  // SETMITERLIMIT: an unsigned integer, or (as GDI itself writes it) a float
      return MiterLimit();
    case 95:  // EXTCREATEPEN
      return ExtCreatePen();
    default:
      t.Skip(type);
      break;
  }
  return true;
}

// Records that set the device context or make and select objects, and those that change no pixel;
// any other record is passed over.
bool WmfRecord::SetState() {
  // Values are 16-bit unless a COLORREF is read. Coordinate pairs are stored y first, so the
  // assignments run in reverse.
  switch (fn) {
    case 0x0201:
      dc.bk_color = p.U32le();
      break;
    case 0x0102:
      dc.bk_mode = p.U16le();
      break;
    case 0x0103:
      dc.map_mode = p.U16le();
      break;
    case 0x0104:
      dc.rop2 = p.U16le();
      break;
    case 0x0106:
      dc.fill_mode = p.U16le();
      break;
    case 0x0209:
      dc.text_color = p.U32le();
      break;
    case 0x012E:
      dc.text_align = p.U16le();
      break;
    case 0x020B:
      dc.win_org[1] = S16(), dc.win_org[0] = S16();
      break;
    case 0x020C:
      dc.win_ext[1] = S16(), dc.win_ext[0] = S16(), dc.window_set = true;
      break;
    case 0x020D:
      dc.vp_org[1] = S16(), dc.vp_org[0] = S16();
      break;
    case 0x020E:
      dc.vp_ext[1] = S16(), dc.vp_ext[0] = S16(), dc.viewport_set = true;
      break;
    case 0x020F:
      return OffsetWindowOrg();
    case 0x0211:
      return OffsetViewportOrg();
    case 0x0410:
    case 0x0412:  // SCALEWINDOWEXT, SCALEVIEWPORTEXT
      return ScaleExtent();
    case 0x0105:
    case 0x0107:
    case 0x0108:
    case 0x020A:
    case 0x0231:
    case 0x0234:
    case 0x0035:
    case 0x0436:
    case 0x0037:
    case 0x0139:
    case 0x0626:
    case 0x0149:
      break;  // settings, palettes and escapes that change no pixel here
    case 0x001E:
      pl.SaveDc();
      break;
    case 0x0127:
      // The 16-bit value is sign-extended, so negative relative levels reach RestoreDc.
      pl.RestoreDc(static_cast<int32_t>(S16()));
      break;
    case 0x012D:
      pl.Select(p.U16le());
      break;
    case 0x01F0:
      pl.DeleteObject(p.U16le());
      break;
    case 0x02FA:  // CREATEPENINDIRECT
      return CreatePen();
    case 0x02FC:  // CREATEBRUSHINDIRECT
      return CreateBrush();
    case 0x00F7:
    case 0x01F9:  // CREATEPALETTE, CREATEPATTERNBRUSH: they hold a slot
      return HoldSlot();
    default:
      t.Skip(fn);
      break;
  }
  return true;
}

}  // namespace Gdiplus::detail::metafile
