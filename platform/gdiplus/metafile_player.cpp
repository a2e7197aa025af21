// Plays Windows metafiles (WMF) and enhanced metafiles (EMF) as GDI would: one player of GDI
// operations (pens, brushes, fonts, map modes, world transforms, paths, clipping, shapes, text and
// bitmaps) drawn with cairo, fed by a record reader for each format.
//
// Metafile bytes are untrusted: every record is read through bounds-checked readers, sizes are
// worked in 64 bits, and the cost is bounded by the picture: a bitmap is read only where it lands
// on the canvas (and no finer than the canvas shows it), every drawing operation is charged the
// canvas area it can touch, and a file whose total passes the bound for its picture is refused.
#include "platform/gdiplus/metafile_player.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/gdiplus/metafile_crossings.h"
#include "platform/gdiplus/metafile_fonts.h"
#include "platform/gdiplus/reader.h"

namespace Gdiplus::detail {
namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr uint32_t kEmfSignature = 0x464D4520u;
constexpr size_t kMaxRecords = size_t{1} << 20;
constexpr size_t kMaxObjects = size_t{1} << 16;
constexpr size_t kMaxSavedStates = size_t{1} << 12;

// ---- Bitmaps carried in records ------------------------------------------------------------------

// A device-independent bitmap read in place: header, colour table and rows from the record.
struct Dib {
  int32_t width = 0, height = 0;
  bool top_down = false;
  uint16_t bpp = 0;
  uint32_t compression = 0;
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  std::vector<uint32_t> palette;     // 0x00RRGGBB
  const uint8_t* bits = nullptr;
  uint64_t stride = 0;
  bool alpha = false;  // 32-bit pixels whose fourth byte is alpha (alpha blending)

  uint32_t Pixel(int32_t x, int32_t y_top) const;
};

enum class DibCheck { kOk, kUnsupported, kDamaged };

int MaskShift(uint32_t m) {
  int s = 0;
  while (m && !(m & 1)) m >>= 1, ++s;
  return s;
}
uint32_t MaskBits(uint32_t v, uint32_t m) {
  if (!m) return 0;
  uint32_t x = (v & m) >> MaskShift(m);
  uint32_t max = m >> MaskShift(m);
  return max ? static_cast<uint32_t>((uint64_t{x} * 255 + max / 2) / max) : 0;
}

uint32_t Dib::Pixel(int32_t x, int32_t y_top) const {
  const int32_t row = top_down ? y_top : height - 1 - y_top;
  const uint8_t* r = bits + stride * static_cast<uint64_t>(row);
  auto from_palette = [&](uint32_t i) { return 0xFF000000u | (i < palette.size() ? palette[i] : 0u); };
  switch (bpp) {
    case 1:
      return from_palette(r[x >> 3] >> (7 - (x & 7)) & 1);
    case 4:
      return from_palette(r[x >> 1] >> (x & 1 ? 0 : 4) & 15);
    case 8:
      return from_palette(r[x]);
    case 16: {
      uint32_t v = r[2 * x] | r[2 * x + 1] << 8;
      return 0xFF000000u | MaskBits(v, masks[0]) << 16 | MaskBits(v, masks[1]) << 8 | MaskBits(v, masks[2]);
    }
    case 24:
      return 0xFF000000u | static_cast<uint32_t>(r[3 * x + 2]) << 16 | r[3 * x + 1] << 8 | r[3 * x];
    case 32: {
      const uint8_t* p = r + 4 * static_cast<size_t>(x);
      uint32_t v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
      uint32_t a = alpha ? v >> 24 : 255u;
      if (compression == 0) return a << 24 | (v & 0xFFFFFF);
      return a << 24 | MaskBits(v, masks[0]) << 16 | MaskBits(v, masks[1]) << 8 | MaskBits(v, masks[2]);
    }
    default:
      return 0;
  }
}

// Reads the header and colour table at `bmi` (`bmi_size` bytes) and checks the rows at `bits`. A
// packed DIB (header, masks, colours and rows in one block, as Windows metafiles carry them) has
// bits == nullptr: the rows follow the colour table.
DibCheck ReadDib(const uint8_t* bmi, size_t bmi_size, const uint8_t* bits, size_t bits_size, Dib* dib) {
  ByteReader r(bmi, bmi_size);
  const uint32_t header = r.U32le();
  if (!r.ok() || header < 12 || header > bmi_size) return DibCheck::kDamaged;
  int64_t w = 0, h = 0;
  uint32_t used = 0;
  bool core = header < 40;
  if (core) {
    w = r.U16le(), h = static_cast<int16_t>(r.U16le());
    r.U16le();
    dib->bpp = r.U16le();
  } else {
    w = r.S32le(), h = r.S32le();
    r.U16le();
    dib->bpp = r.U16le();
    dib->compression = r.U32le();
    r.Skip(12);
    used = r.U32le();
    r.U32le();
    if (header >= 52) {
      for (int i = 0; i < (header >= 56 ? 4 : 3); ++i) dib->masks[i] = r.U32le();
    }
  }
  if (!r.ok()) return DibCheck::kDamaged;
  r.Seek(header);
  const uint32_t c = dib->compression;
  if (c != 0 && c != 3 && c != 6) return DibCheck::kUnsupported;  // run-length, JPEG and PNG bodies
  if (c == 0 && dib->bpp != 1 && dib->bpp != 4 && dib->bpp != 8 && dib->bpp != 16 && dib->bpp != 24 &&
      dib->bpp != 32)
    return DibCheck::kDamaged;
  if (c != 0 && dib->bpp != 16 && dib->bpp != 32) return DibCheck::kDamaged;
  if (c != 0 && header < 52) {
    // Masks follow a short header.
    for (int i = 0; i < (c == 6 ? 4 : 3); ++i) dib->masks[i] = r.U32le();
  }
  if (c == 0 && dib->bpp == 16) dib->masks[0] = 0x7C00, dib->masks[1] = 0x03E0, dib->masks[2] = 0x001F;
  if (dib->bpp <= 8) {
    const uint32_t entries = used && used < (1u << dib->bpp) ? used : 1u << dib->bpp;
    for (uint32_t i = 0; i < entries && r.ok(); ++i) {
      const uint8_t* p = r.Take(core ? 3 : 4);
      if (p) dib->palette.push_back(static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0]);
    }
  } else if (used && used <= (1u << 16)) {
    r.Skip(size_t{used} * 4);  // a colour table for palette devices, not used for these depths
  }
  if (!r.ok()) return DibCheck::kDamaged;
  if (w <= 0 || h == 0 || w > (int64_t{1} << 24) || h > (int64_t{1} << 24) || h < -(int64_t{1} << 24))
    return DibCheck::kDamaged;
  dib->width = static_cast<int32_t>(w);
  dib->top_down = h < 0;
  dib->height = static_cast<int32_t>(h < 0 ? -h : h);
  dib->stride = (static_cast<uint64_t>(w) * dib->bpp + 31) / 32 * 4;
  const uint64_t need = dib->stride * static_cast<uint64_t>(dib->height);
  if (!bits) {
    bits = bmi + r.pos();
    bits_size = bmi_size - r.pos();
  }
  if (need > bits_size) return DibCheck::kDamaged;
  dib->bits = bits;
  return DibCheck::kOk;
}

// ---- GDI objects and the device context ---------------------------------------------------------

struct Pen {
  uint32_t style = 0;  // PS_* (style, end cap, join, type)
  double width = 0;    // logical units; 0: one device pixel
  uint32_t color = 0;  // COLORREF
  std::vector<double> user_dashes;
};
struct Brush {
  uint32_t style = 0;  // BS_SOLID, BS_NULL, BS_HATCHED, BS_PATTERN / BS_DIBPATTERN
  uint32_t color = 0;
  uint32_t hatch = 0;
  std::shared_ptr<std::vector<uint8_t>> pattern;  // a packed DIB
};
struct Font {
  int32_t height = 0, width = 0, escapement = 0, weight = 400;
  bool italic = false, underline = false, strikeout = false;
  uint8_t charset = 0;
  std::string face;
};
struct Region {
  std::vector<std::array<double, 4>> rects;  // left, top, right, bottom
};

enum class ObjectKind { kNone, kPen, kBrush, kFont, kRegion, kPalette };
struct Object {
  ObjectKind kind = ObjectKind::kNone;
  Pen pen;
  Brush brush;
  Font font;
  Region region;
};

struct DcState {
  Pen pen{0, 0, 0, {}};
  Brush brush{0, 0xFFFFFF, 0, nullptr};
  Font font;
  int map_mode = 1;
  double win_org[2] = {0, 0}, win_ext[2] = {1, 1}, vp_org[2] = {0, 0}, vp_ext[2] = {1, 1};
  bool window_set = false, viewport_set = false;
  cairo_matrix_t world;
  int bk_mode = 2;
  uint32_t bk_color = 0xFFFFFF, text_color = 0;
  int fill_mode = 1;
  int rop2 = 13;
  uint32_t text_align = 0;
  double miter = 10;
  bool clockwise = false;
  double cur[2] = {0, 0};
  // The clip as cairo keeps it: every clip record adds a part that each later operation tests, at a
  // cost by its edges and by the pixels the operation covers.
  uint64_t clip_parts = 0, clip_edges = 0;
  DcState() { cairo_matrix_init_identity(&world); }
};

constexpr uint32_t kPsNull = 5, kPsUserStyle = 7, kPsAlternate = 8;
constexpr uint32_t kBsSolid = 0, kBsNull = 1, kBsHatched = 2, kBsPattern = 3, kBsDibPattern = 5,
                   kBsDibPatternPt = 6;

bool Finite(double v) {
  return std::isfinite(v) && std::fabs(v) < 1e12;
}

// The player of GDI operations: what the record readers call. Coordinates are logical units.
class Player {
 public:
  Player(Bitmap* canvas, uint64_t work_bound) : canvas_(canvas), bound_(work_bound) {
    surface_ = cairo_image_surface_create_for_data(canvas->pixels, CAIRO_FORMAT_ARGB32, canvas->width,
                                                   canvas->height, canvas->stride);
    cr_ = cairo_create(surface_);
    cairo_matrix_init_identity(&base_);
    objects_.resize(16);
  }
  ~Player() {
    if (saved_path_) cairo_path_destroy(saved_path_);
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // From the metafile's device units to canvas pixels.
  void SetBase(double sx, double sy, double ox, double oy) {
    cairo_matrix_init(&base_, sx, 0, 0, sy, ox, oy);
  }
  void SetWindowsMetafile(bool placeable_box, double bx, double by, double bw, double bh) {
    wmf_ = true;
    wmf_box_ = placeable_box;
    box_[0] = bx, box_[1] = by, box_[2] = bw, box_[3] = bh;
  }
  void SetDevicePerMillimetre(double x, double y) { dev_per_mm_[0] = x, dev_per_mm_[1] = y; }

  bool over_bound() const { return over_; }
  bool failed() const { return cairo_status(cr_) != CAIRO_STATUS_SUCCESS; }
  uint64_t work() const { return work_; }
  void Finish() { cairo_surface_flush(surface_); }

  DcState& dc() { return dc_; }

  // ---- objects ----
  // Windows metafiles put a new object into the lowest free slot.
  bool AddObjectLowest(Object o) {
    // Slots below `lowest_free_` are all taken: the search starts there.
    for (size_t i = lowest_free_; i < objects_.size(); ++i) {
      if (objects_[i].kind == ObjectKind::kNone) {
        objects_[i] = std::move(o);
        lowest_free_ = i + 1;
        return true;
      }
    }
    if (objects_.size() >= kMaxObjects) return false;
    objects_.push_back(std::move(o));
    lowest_free_ = objects_.size();
    return true;
  }
  bool SetObject(uint32_t index, Object o) {
    if (index >= kMaxObjects) return false;
    if (index >= objects_.size()) objects_.resize(index + 1);
    const bool freed = o.kind == ObjectKind::kNone;
    objects_[index] = std::move(o);
    if (freed) lowest_free_ = std::min<size_t>(lowest_free_, index);
    return true;
  }
  void DeleteObject(uint32_t index) {
    if (index >= objects_.size()) return;
    objects_[index] = Object{};
    lowest_free_ = std::min<size_t>(lowest_free_, index);
  }
  const Object* GetObject(uint32_t index) const {
    return index < objects_.size() && objects_[index].kind != ObjectKind::kNone ? &objects_[index] : nullptr;
  }
  bool Select(uint32_t index) {
    if (index & 0x80000000u) return SelectStock(index & 0x7FFFFFFF);
    const Object* o = GetObject(index);
    if (!o) return false;
    if (o->kind == ObjectKind::kPen) dc_.pen = o->pen;
    if (o->kind == ObjectKind::kBrush) dc_.brush = o->brush;
    if (o->kind == ObjectKind::kFont) dc_.font = o->font;
    if (o->kind == ObjectKind::kRegion) SelectClipRegion(o->region, 5, true);
    return true;
  }
  bool SelectStock(uint32_t n) {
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

  // ---- state ----
  bool SaveDc() {
    if (saved_.size() >= kMaxSavedStates) return false;
    saved_.push_back(dc_);
    cairo_save(cr_);
    return true;
  }
  void RestoreDc(int32_t n) {
    // Negative: that many levels back; positive: the level of that number.
    int64_t target = n < 0 ? static_cast<int64_t>(saved_.size()) + n : static_cast<int64_t>(n) - 1;
    if (target < 0 || target >= static_cast<int64_t>(saved_.size())) return;
    while (static_cast<int64_t>(saved_.size()) > target) {
      dc_ = saved_.back();
      saved_.pop_back();
      cairo_restore(cr_);
    }
  }
  void SetWorld(const cairo_matrix_t& m) {
    cairo_matrix_t t = m;
    if (!Finite(m.xx) || !Finite(m.yx) || !Finite(m.xy) || !Finite(m.yy) || !Finite(m.x0) || !Finite(m.y0))
      return;
    if (cairo_matrix_invert(&t) != CAIRO_STATUS_SUCCESS) return;
    dc_.world = m;
  }

  // Logical units to canvas pixels.
  cairo_matrix_t Transform() const {
    cairo_matrix_t page;
    double sx = 1, sy = 1;
    const DcState& d = dc_;
    if (wmf_) {
      // A Windows metafile's window is mapped onto its picture box unless it sets a viewport.
      if (d.window_set && !d.viewport_set && wmf_box_) {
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
      sx = d.vp_ext[0] / (d.win_ext[0] ? d.win_ext[0] : 1);
      sy = d.vp_ext[1] / (d.win_ext[1] ? d.win_ext[1] : 1);
      if (d.map_mode == 7) {
        double k = std::min(std::fabs(sx), std::fabs(sy));
        sx = std::copysign(k, sx), sy = std::copysign(k, sy);
      }
    } else if (d.map_mode >= 2 && d.map_mode <= 6) {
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

  // ---- paths ----
  void BeginPath() {
    in_path_ = true;
    cairo_new_path(cr_);
    path_box_ = Box{};
    ClearSavedPath();
  }
  void EndPath() {
    if (!in_path_) return;
    in_path_ = false;
    cairo_identity_matrix(cr_);
    ClearSavedPath();
    saved_path_ = cairo_copy_path(cr_);
    saved_box_ = path_box_;
    cairo_new_path(cr_);
  }
  void AbortPath() {
    in_path_ = false;
    cairo_new_path(cr_);
    ClearSavedPath();
  }
  void CloseFigure() {
    if (in_path_) cairo_close_path(cr_);
  }
  // Fill, stroke or both with the path of the last bracket; clip with it.
  void PaintPath(bool fill, bool stroke) {
    if (!saved_path_) return;
    cairo_identity_matrix(cr_);
    cairo_new_path(cr_);
    cairo_append_path(cr_, saved_path_);
    SetMatrix(Transform());
    if (Charge(saved_box_, stroke)) {
      if (fill) FillCurrent(false);
      if (stroke) StrokeCurrent(false);
    }
    cairo_new_path(cr_);
    ClearSavedPath();
  }
  void ClipPath(int mode) {
    if (!saved_path_) return;
    cairo_identity_matrix(cr_);
    cairo_new_path(cr_);
    if (mode == 5) ResetClip();
    if (mode == 1 || mode == 4 || mode == 5) AddClip(static_cast<uint64_t>(saved_path_->num_data) + 4);
    if (saved_path_->num_data >= static_cast<int>(kCrossingsFrom)) {
      // cairo works out the clip's polygon, crossings and all, at the next operation.
      cairo_append_path(cr_, saved_path_);
      const uint64_t cost = CrossingCost(false);
      cairo_new_path(cr_);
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
      cairo_rectangle(cr_, -1, -1, canvas_->width + 2.0, canvas_->height + 2.0);
      cairo_append_path(cr_, saved_path_);
      cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
      cairo_clip(cr_);
    }
    // Union and exclusive-or with the clip are not kept: the picture is drawn unclipped there.
    cairo_new_path(cr_);
    ClearSavedPath();
  }

  // ---- clipping by rectangles and regions ----
  void IntersectClipRect(double l, double t, double r, double b) {
    AddClip(4);
    StartShape();
    cairo_rectangle(cr_, std::min(l, r), std::min(t, b), std::fabs(r - l), std::fabs(b - t));
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr_);
  }
  void ExcludeClipRect(double l, double t, double r, double b) {
    AddClip(8);
    cairo_identity_matrix(cr_);
    cairo_new_path(cr_);
    cairo_rectangle(cr_, -1, -1, canvas_->width + 2.0, canvas_->height + 2.0);
    SetMatrix(Transform());
    cairo_rectangle(cr_, std::min(l, r), std::min(t, b), std::fabs(r - l), std::fabs(b - t));
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_clip(cr_);
  }
  // Regions for clipping are in device units (`device`), others in logical units.
  void SelectClipRegion(const Region& region, int mode, bool device) {
    if (mode == 5) ResetClip();
    if (region.rects.empty()) return;  // copying an empty region: no clipping
    if (mode != 1 && mode != 5) return;
    AddClip(4 * static_cast<uint64_t>(region.rects.size()));
    cairo_new_path(cr_);
    SetMatrix(device ? base_ : Transform());
    for (const auto& r : region.rects) cairo_rectangle(cr_, r[0], r[1], r[2] - r[0], r[3] - r[1]);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr_);
  }
  void PaintRegion(const Region& region, const Brush& brush) {
    Box box;
    cairo_matrix_t m = Transform();
    for (const auto& r : region.rects) box.Add(m, r[0], r[1]), box.Add(m, r[2], r[3]);
    if (!Charge(box, false)) return;
    cairo_new_path(cr_);
    SetMatrix(m);
    for (const auto& r : region.rects) cairo_rectangle(cr_, r[0], r[1], r[2] - r[0], r[3] - r[1]);
    Brush keep = dc_.brush;
    dc_.brush = brush;
    FillCurrent(true);
    dc_.brush = keep;
    cairo_new_path(cr_);
  }
  void FrameRegion(const Region& region, const Brush& brush, double w, double h) {
    Pen keep = dc_.pen;
    dc_.pen = Pen{0x10000 | 0x2000 | 0x200, std::max(std::fabs(w), std::fabs(h)), brush.color, {}};
    for (const auto& r : region.rects) {
      MoveTo(r[0], r[1]);
      std::vector<double> pts = {r[2], r[1], r[2], r[3], r[0], r[3], r[0], r[1]};
      Polyline(pts.data(), 4, true);
    }
    dc_.pen = keep;
  }

  // ---- shapes ----
  void MoveTo(double x, double y) {
    dc_.cur[0] = x, dc_.cur[1] = y;
    if (in_path_) Bracket([&] { AddPoint(x, y, true); });
  }
  void LineTo(double x, double y) {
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
  // Points as x, y pairs. `closed`: a polygon outline (filled when `fill`).
  void Poly(const double* pts, size_t n, bool closed, bool fill, bool continue_from_current = false) {
    if (n == 0) return;
    auto build = [&] {
      size_t i = 0;
      if (continue_from_current) {
        if (!in_path_ || !cairo_has_current_point(cr_)) AddPoint(dc_.cur[0], dc_.cur[1], true);
      } else {
        AddPoint(pts[0], pts[1], true);
        i = 1;
      }
      for (; i < n; ++i) AddPoint(pts[2 * i], pts[2 * i + 1], false);
      if (closed) cairo_close_path(cr_);
    };
    if (in_path_) {
      Bracket(build);
    } else {
      StartShape();
      build();
      if (Charge(shape_box_, true)) {
        if (fill) FillCurrent(false);
        StrokeCurrent(false);
      }
      cairo_new_path(cr_);
    }
    if (continue_from_current || !closed) dc_.cur[0] = pts[2 * n - 2], dc_.cur[1] = pts[2 * n - 1];
  }
  void Polyline(const double* pts, size_t n, bool continue_from_current) {
    Poly(pts, n, false, false, continue_from_current);
  }
  // Beziers: a start point then three points a curve (or, continuing, three points a curve).
  void Bezier(const double* pts, size_t n, bool continue_from_current) {
    if (n < (continue_from_current ? 3u : 4u)) return;
    auto build = [&] {
      size_t i = 0;
      if (continue_from_current) {
        if (!in_path_ || !cairo_has_current_point(cr_)) AddPoint(dc_.cur[0], dc_.cur[1], true);
      } else {
        AddPoint(pts[0], pts[1], true);
        i = 1;
      }
      cairo_matrix_t m = Transform();
      for (; i + 3 <= n; i += 3) {
        const double* p = pts + 2 * i;
        cairo_curve_to(cr_, p[0], p[1], p[2], p[3], p[4], p[5]);
        for (int k = 0; k < 3; ++k) shape_box_.Add(m, p[2 * k], p[2 * k + 1]);
        points_ += 3;
      }
      dc_.cur[0] = pts[2 * (i - 1)], dc_.cur[1] = pts[2 * (i - 1) + 1];
    };
    if (in_path_) {
      Bracket(build);
    } else {
      StartShape();
      build();
      if (Charge(shape_box_, true)) StrokeCurrent(false);
      cairo_new_path(cr_);
    }
  }
  // Poly-polygons and poly-polylines: `counts` points each.
  void PolyPoly(const double* pts, const std::vector<uint32_t>& counts, bool closed) {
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
    if (in_path_) {
      Bracket(build);
      return;
    }
    StartShape();
    build();
    if (Charge(shape_box_, true)) {
      if (closed) FillCurrent(false);
      StrokeCurrent(false);
    }
    cairo_new_path(cr_);
  }
  void Rectangle(double l, double t, double r, double b) {
    Shape([&] {
      // Drawn counterclockwise as GDI adds it to a path.
      AddPoint(l, t, true);
      AddPoint(l, b, false);
      AddPoint(r, b, false);
      AddPoint(r, t, false);
      cairo_close_path(cr_);
    });
  }
  void RoundRect(double l, double t, double r, double b, double cw, double ch) {
    double rx = std::min(std::fabs(cw) / 2, std::fabs(r - l) / 2),
           ry = std::min(std::fabs(ch) / 2, std::fabs(b - t) / 2);
    if (rx <= 0 || ry <= 0) return Rectangle(l, t, r, b);
    double x0 = std::min(l, r), x1 = std::max(l, r), y0 = std::min(t, b), y1 = std::max(t, b);
    Shape([&] {
      EllipseArc(x1 - rx, y0 + ry, rx, ry, -M_PI / 2, 0, true, false);
      EllipseArc(x1 - rx, y1 - ry, rx, ry, 0, M_PI / 2, false, false);
      EllipseArc(x0 + rx, y1 - ry, rx, ry, M_PI / 2, M_PI, false, false);
      EllipseArc(x0 + rx, y0 + ry, rx, ry, M_PI, 1.5 * M_PI, false, false);
      cairo_close_path(cr_);
    });
  }
  void Ellipse(double l, double t, double r, double b) {
    Shape([&] {
      EllipseArc((l + r) / 2, (t + b) / 2, std::fabs(r - l) / 2, std::fabs(b - t) / 2, 0, 2 * M_PI, true,
                 false);
      cairo_close_path(cr_);
    });
  }
  // kind: 0 arc, 1 chord, 2 pie, 3 arc continuing from the current position.
  void Arc(int kind, double l, double t, double r, double b, double xs, double ys, double xe, double ye) {
    double cx = (l + r) / 2, cy = (t + b) / 2, rx = std::fabs(r - l) / 2, ry = std::fabs(b - t) / 2;
    if (rx <= 0 || ry <= 0) return;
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
      if (kind == 3) AddPoint(dc_.cur[0], dc_.cur[1], !in_path_ || !cairo_has_current_point(cr_));
      EllipseArc(cx, cy, rx, ry, a0, a1, kind == 0 || kind == 1, ccw);
      if (kind == 1 || kind == 2) cairo_close_path(cr_);
    };
    if (in_path_) {
      Bracket(build);
    } else {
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
  // A rectangle filled with the brush (pattern copies) or with black or white.
  void PatBlt(double x, double y, double w, double h, uint32_t rop) {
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
    if (Charge(shape_box_, false)) FillCurrent(true);
    cairo_new_path(cr_);
    dc_.brush = keep;
  }
  void SetPixel(double x, double y, uint32_t color) {
    StartShape();
    cairo_matrix_t m = Transform();
    cairo_matrix_transform_point(&m, &x, &y);
    if (!Finite(x) || !Finite(y)) return;
    cairo_identity_matrix(cr_);
    cairo_rectangle(cr_, std::floor(x), std::floor(y), 1, 1);
    SetColor(color, 1.0);
    cairo_fill(cr_);
    work_ += 1 + ClipCost(1);
  }

  // A gradient over a rectangle, from the colour at one corner to the colour at the other.
  void GradientRect(double l, double t, double r, double b, const double c0[4], const double c1[4],
                    bool vertical) {
    StartShape();
    AddPoint(l, t, true);
    AddPoint(r, t, false);
    AddPoint(r, b, false);
    AddPoint(l, b, false);
    cairo_close_path(cr_);
    if (Charge(shape_box_, false)) {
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
  void GradientTriangle(const double pts[6], const double colors[3][4]) {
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
        cairo_mesh_pattern_set_corner_color_rgba(p, i, colors[i][0], colors[i][1], colors[i][2],
                                                 colors[i][3]);
      cairo_mesh_pattern_end_patch(p);
      cairo_set_source(cr_, p);
      cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
      cairo_fill(cr_);
      cairo_pattern_destroy(p);
    }
    cairo_new_path(cr_);
  }

  // ---- text ----
  // `dx`: the advance after each character in logical units (empty: the font's own advances).
  void Text(double x, double y, const std::u32string& text, const std::vector<double>& dx, uint32_t options,
            const double* rect) {
    if (in_path_) return;
    const bool update_cp = dc_.text_align & 1;
    if (update_cp) x = dc_.cur[0], y = dc_.cur[1];
    cairo_matrix_t m = Transform();
    // The opaque or clipping rectangle.
    if (rect && (options & 0x0002)) {  // ETO_OPAQUE
      StartShape();
      AddPoint(rect[0], rect[1], true);
      AddPoint(rect[2], rect[1], false);
      AddPoint(rect[2], rect[3], false);
      AddPoint(rect[0], rect[3], false);
      cairo_close_path(cr_);
      if (Charge(shape_box_, false)) {
        SetColor(dc_.bk_color, 1.0);
        cairo_fill(cr_);
      }
      cairo_new_path(cr_);
    }
    if (text.empty()) return;
    cairo_save(cr_);
    if (rect && (options & 0x0004)) {  // ETO_CLIPPED
      SetMatrix(m);
      cairo_rectangle(cr_, std::min(rect[0], rect[2]), std::min(rect[1], rect[3]),
                      std::fabs(rect[2] - rect[0]), std::fabs(rect[3] - rect[1]));
      cairo_clip(cr_);
    }
    const Font& f = dc_.font;
    const FaceChoice face = ChooseFace(f.face, f.italic, f.weight);
    cairo_select_font_face(cr_, face.family.c_str(),
                           face.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           face.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    // Height below zero: the character height (em); above zero: the cell height; zero: a default.
    double em = f.height < 0 ? -static_cast<double>(f.height) : f.height;
    // The text is upright on the device whatever way the logical axes point.
    SetMatrix(m);
    cairo_translate(cr_, x, y);
    const bool flip = m.xx * m.yy - m.xy * m.yx < 0;
    if (flip) cairo_scale(cr_, 1, -1);
    double device_unit = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    if (f.height == 0) em = device_unit > 0 ? 12.0 / device_unit : 12.0;
    cairo_rotate(cr_, -f.escapement * M_PI / 1800.0);
    if (!(em > 0) || !Finite(em)) {
      cairo_restore(cr_);
      return;
    }
    cairo_set_font_size(cr_, 1.0);
    cairo_font_extents_t fe;
    cairo_font_extents(cr_, &fe);
    if (f.height > 0 && fe.ascent + fe.descent > 0) em = em / (fe.ascent + fe.descent);
    double hscale = 1;
    if (f.width > 0 && fe.max_x_advance > 0) {
      // The average character width asked for, against the font's (about half its em).
      hscale = f.width / (em * 0.5);
      if (!(hscale > 0.05 && hscale < 20)) hscale = 1;
    }
    cairo_matrix_t fm;
    cairo_matrix_init_scale(&fm, em * hscale, em);
    cairo_set_font_matrix(cr_, &fm);
    cairo_font_extents(cr_, &fe);
    std::vector<std::string> chars;
    std::string all;
    for (char32_t c : text) {
      std::string u = Utf8(c);
      chars.push_back(u);
      all += u;
    }
    double total = 0;
    if (!dx.empty()) {
      for (size_t i = 0; i < dx.size() && i < text.size(); ++i) total += dx[i];
    } else {
      cairo_text_extents_t te;
      cairo_text_extents(cr_, all.c_str(), &te);
      total = te.x_advance;
    }
    double ox = 0, oy = 0;
    const uint32_t h = dc_.text_align & 6, v = dc_.text_align & 24;
    if (h == 6)
      ox = -total / 2;
    else if (h == 2)
      ox = -total;
    if (v == 0)
      oy = fe.ascent;
    else if (v == 8)
      oy = -fe.descent;
    // Charge the line's box on the canvas.
    Box box;
    {
      cairo_matrix_t cm;
      cairo_get_matrix(cr_, &cm);
      box.Add(cm, ox, oy - fe.ascent);
      box.Add(cm, ox + total, oy - fe.ascent);
      box.Add(cm, ox, oy + fe.descent);
      box.Add(cm, ox + total, oy + fe.descent);
    }
    // Each glyph is rendered whole at its size once, and drawn where it lands on the canvas.
    const double glyph_px = std::min(1e9, em * std::max(1.0, hscale) * device_unit);
    const double glyph = glyph_px * glyph_px;
    const double each = std::min(glyph, static_cast<double>(canvas_->width) * canvas_->height);
    const double glyphs =
        glyph + each * static_cast<double>(text.size()) + 16.0 * static_cast<double>(text.size());
    if (!Charge(box, false) || glyphs > static_cast<double>(bound_ - work_)) {
      if (glyphs > static_cast<double>(bound_ - work_)) over_ = true;
      cairo_restore(cr_);
      return;
    }
    work_ += static_cast<uint64_t>(glyphs);
    if (dc_.bk_mode == 2) {
      cairo_rectangle(cr_, ox, oy - fe.ascent, total, fe.ascent + fe.descent);
      SetColor(dc_.bk_color, 1.0);
      cairo_fill(cr_);
    }
    SetColor(dc_.text_color, 1.0);
    if (dx.empty()) {
      cairo_move_to(cr_, ox, oy);
      cairo_show_text(cr_, all.c_str());
    } else {
      double at = ox;
      for (size_t i = 0; i < chars.size(); ++i) {
        cairo_move_to(cr_, at, oy);
        cairo_show_text(cr_, chars[i].c_str());
        at += i < dx.size() ? dx[i] : 0;
      }
    }
    if (f.underline || f.strikeout) {
      double thick = std::max(em / 16, 0.5 / (device_unit > 0 ? device_unit : 1));
      if (f.underline) cairo_rectangle(cr_, ox, oy + em / 10, total, thick);
      if (f.strikeout) cairo_rectangle(cr_, ox, oy - fe.ascent / 3, total, thick);
      cairo_fill(cr_);
    }
    cairo_restore(cr_);
    if (update_cp) dc_.cur[0] = x + total, dc_.cur[1] = y;
  }

  // ---- bitmaps ----
  // Draws the part (sx, sy, sw, sh) of `dib` (rows counted from the top; negative sizes mirror) onto
  // the logical rectangle (dx, dy, dw, dh) (negative sizes mirror). `constant_alpha` 0..255 scales the
  // source; `src_alpha` uses the pixels' own (premultiplied) alpha.
  void DrawDib(const Dib& dib, double dx, double dy, double dw, double dh, double sx, double sy, double sw,
               double sh, uint32_t rop, int constant_alpha, bool src_alpha) {
    if (dw == 0 || dh == 0 || sw == 0 || sh == 0 || constant_alpha == 0) return;
    if (rop == 0x00AA0029) return;
    // Bring the source to positive sizes, the destination carrying any mirror.
    if (sw < 0) sx += sw, sw = -sw, dx += dw, dw = -dw;
    if (sh < 0) sy += sh, sh = -sh, dy += dh, dh = -dh;
    // Only the part inside the bitmap is drawn (the rest of the destination keeps its pixels).
    double cx0 = std::max(0.0, sx), cy0 = std::max(0.0, sy), cx1 = std::min<double>(dib.width, sx + sw),
           cy1 = std::min<double>(dib.height, sy + sh);
    if (cx0 >= cx1 || cy0 >= cy1) return;
    // Source pixel space (u, v) to canvas pixels.
    cairo_matrix_t m = Transform(), a;
    cairo_matrix_init(&a, dw / sw, 0, 0, dh / sh, dx - sx * dw / sw, dy - sy * dh / sh);
    cairo_matrix_multiply(&a, &a, &m);
    cairo_matrix_t inv = a;
    if (cairo_matrix_invert(&inv) != CAIRO_STATUS_SUCCESS) return;
    // The canvas seen in source pixels, with a pixel around it for the filter.
    Box onsrc;
    for (double cx : {0.0, static_cast<double>(canvas_->width)})
      for (double cy : {0.0, static_cast<double>(canvas_->height)}) onsrc.Add(inv, cx, cy);
    double u0 = std::max(cx0, std::floor(onsrc.x0) - 2), u1 = std::min(cx1, std::ceil(onsrc.x1) + 2);
    double v0 = std::max(cy0, std::floor(onsrc.y0) - 2), v1 = std::min(cy1, std::ceil(onsrc.y1) + 2);
    if (!(u0 < u1 && v0 < v1)) return;
    u0 = std::floor(u0), v0 = std::floor(v0), u1 = std::ceil(u1), v1 = std::ceil(v1);
    // The destination box on the canvas.
    Box dest;
    for (double u : {cx0, cx1})
      for (double v : {cy0, cy1}) dest.Add(a, u, v);
    if (!Charge(dest, false)) return;
    // Read no finer than half a canvas pixel a sample.
    const double scale_u = std::hypot(a.xx, a.yx), scale_v = std::hypot(a.xy, a.yy);
    int64_t step_u =
        scale_u > 0 ? std::max<int64_t>(1, static_cast<int64_t>(std::min(0.5 / scale_u, 1e9))) : 1;
    int64_t step_v =
        scale_v > 0 ? std::max<int64_t>(1, static_cast<int64_t>(std::min(0.5 / scale_v, 1e9))) : 1;
    const int64_t iu0 = static_cast<int64_t>(u0), iv0 = static_cast<int64_t>(v0);
    int64_t cols = 0, rows = 0;
    // A turned bitmap sees more of its source than the canvas holds; its samples stay within a few
    // times the canvas.
    const int64_t most = int64_t{4} * canvas_->width * canvas_->height + (1 << 16);
    for (;;) {
      cols = (static_cast<int64_t>(u1) - iu0 + step_u - 1) / step_u;
      rows = (static_cast<int64_t>(v1) - iv0 + step_v - 1) / step_v;
      if (cols * rows <= most && cols <= 32767 && rows <= 32767) break;
      step_u *= 2, step_v *= 2;
    }
    if (cols <= 0 || rows <= 0) return;
    // Samples read a block: all of it while small, else 64 pixels in it, one from each part of the
    // block at a place that varies (a fixed grid would see only every other pixel of a fine pattern).
    const int64_t few_u = std::min<int64_t>(step_u, 8), few_v = std::min<int64_t>(step_v, 8);
    // 64 samples a block, shared by the axes as the block's sides allow.
    const int64_t taps_u = std::min<int64_t>(step_u, std::max<int64_t>(few_u, 64 / few_v));
    const int64_t taps_v = std::min<int64_t>(step_v, std::max<int64_t>(few_v, 64 / few_u));
    auto jitter = [](int64_t a, int64_t b, int64_t c) {
      uint64_t h = static_cast<uint64_t>(a) * 0x9E3779B97F4A7C15ull ^
                   static_cast<uint64_t>(b) * 0xC2B2AE3D27D4EB4Full ^
                   static_cast<uint64_t>(c) * 0x165667B19E3779F9ull;
      h ^= h >> 29;
      return static_cast<int64_t>(h & 0xFFFFFF);
    };
    const uint64_t cost = static_cast<uint64_t>(cols) * rows * (taps_u * taps_v + 1);
    if (work_ + cost > bound_) {
      over_ = true;
      return;
    }
    work_ += cost;
    cairo_surface_t* s =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(cols), static_cast<int>(rows));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      return;
    }
    cairo_surface_flush(s);
    uint8_t* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int64_t j = 0; j < rows; ++j) {
      uint32_t* out = reinterpret_cast<uint32_t*>(data + j * stride);
      const int64_t vb = iv0 + j * step_v, ve = std::min<int64_t>(vb + step_v, dib.height);
      for (int64_t i = 0; i < cols; ++i) {
        const int64_t ub = iu0 + i * step_u, ue = std::min<int64_t>(ub + step_u, dib.width);
        uint64_t acc[4] = {0, 0, 0, 0}, n = 0;
        for (int64_t tv = 0; tv < taps_v; ++tv) {
          const int64_t span_v = ve - vb;
          int64_t v = vb + (tv * span_v + jitter(i, j, tv) % span_v) / taps_v;
          for (int64_t tu = 0; tu < taps_u; ++tu) {
            const int64_t span_u = ue - ub;
            int64_t u = ub + (tu * span_u + jitter(j, i, tu + 64 * tv + 1) % span_u) / taps_u;
            uint32_t p = dib.Pixel(static_cast<int32_t>(u), static_cast<int32_t>(v));
            uint32_t al = p >> 24;
            // Premultiplied for cairo; pixels of an alpha-blended bitmap are premultiplied already.
            for (int c = 0; c < 3; ++c) {
              uint32_t ch = p >> (8 * c) & 255;
              acc[c] += src_alpha ? std::min(ch, al) : ch * al / 255;
            }
            acc[3] += al;
            ++n;
          }
        }
        out[i] = static_cast<uint32_t>((acc[3] + n / 2) / n) << 24 |
                 static_cast<uint32_t>((acc[2] + n / 2) / n) << 16 |
                 static_cast<uint32_t>((acc[1] + n / 2) / n) << 8 |
                 static_cast<uint32_t>((acc[0] + n / 2) / n);
      }
    }
    cairo_surface_mark_dirty(s);
    cairo_pattern_t* pat = cairo_pattern_create_for_surface(s);
    // Pattern space (samples) from logical units.
    cairo_matrix_t samples;  // samples to source pixels
    cairo_matrix_init(&samples, static_cast<double>(step_u), 0, 0, static_cast<double>(step_v), u0, v0);
    cairo_matrix_t to_logical;
    cairo_matrix_init(&to_logical, dw / sw, 0, 0, dh / sh, dx - sx * dw / sw, dy - sy * dh / sh);
    cairo_matrix_t pm;
    cairo_matrix_multiply(&pm, &samples, &to_logical);
    if (cairo_matrix_invert(&pm) == CAIRO_STATUS_SUCCESS) {
      cairo_pattern_set_matrix(pat, &pm);
      cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
      // Enlarged pixels stay sharp-edged, as GDI stretches them.
      cairo_pattern_set_filter(pat,
                               scale_u > 1.01 || scale_v > 1.01 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
      cairo_path_t* keep = nullptr;
      if (in_path_) {
        cairo_identity_matrix(cr_);
        keep = cairo_copy_path(cr_);
      }
      cairo_new_path(cr_);
      SetMatrix(m);
      cairo_move_to(cr_, dx + (cx0 - sx) * dw / sw, dy + (cy0 - sy) * dh / sh);
      cairo_line_to(cr_, dx + (cx1 - sx) * dw / sw, dy + (cy0 - sy) * dh / sh);
      cairo_line_to(cr_, dx + (cx1 - sx) * dw / sw, dy + (cy1 - sy) * dh / sh);
      cairo_line_to(cr_, dx + (cx0 - sx) * dw / sw, dy + (cy1 - sy) * dh / sh);
      cairo_close_path(cr_);
      cairo_set_source(cr_, pat);
      cairo_set_operator(cr_, BitmapOperator(rop));
      // An axis-aligned bitmap on whole pixels keeps its edges sharp.
      cairo_set_antialias(cr_, Aligned(m) ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
      if (constant_alpha < 255) {
        cairo_save(cr_);
        cairo_clip(cr_);
        cairo_paint_with_alpha(cr_, constant_alpha / 255.0);
        cairo_restore(cr_);
      } else {
        cairo_fill(cr_);
      }
      cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
      cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
      cairo_new_path(cr_);
      if (keep) {
        cairo_identity_matrix(cr_);
        cairo_append_path(cr_, keep);
        cairo_path_destroy(keep);
      }
    }
    cairo_pattern_destroy(pat);
    cairo_surface_destroy(s);
  }

 private:
  struct Box {
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    void Add(const cairo_matrix_t& m, double x, double y) {
      cairo_matrix_transform_point(&m, &x, &y);
      if (!std::isfinite(x) || !std::isfinite(y)) return;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    Box operator|(const Box& o) const {
      Box b;
      b.x0 = std::min(x0, o.x0), b.y0 = std::min(y0, o.y0), b.x1 = std::max(x1, o.x1),
      b.y1 = std::max(y1, o.y1);
      return b;
    }
  };

  static std::string Utf8(char32_t c) {
    std::string s;
    if (c < 0x20 && c != 0x09) c = 0x20;
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | c >> 6), s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | c >> 12), s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | c >> 18), s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      s += static_cast<char>(0x80 | (c >> 6 & 0x3F)), s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
  }

  static bool Aligned(const cairo_matrix_t& m) { return m.xy == 0 && m.yx == 0; }

  static cairo_operator_t BitmapOperator(uint32_t rop) {
    switch (rop) {
      case 0x008800C6:  // source AND destination
        return CAIRO_OPERATOR_MULTIPLY;
      case 0x00EE0086:  // source OR destination
        return CAIRO_OPERATOR_LIGHTEN;
      case 0x00660046:  // source XOR destination
        return CAIRO_OPERATOR_DIFFERENCE;
      default:
        return CAIRO_OPERATOR_OVER;
    }
  }

  void ClearSavedPath() {
    if (saved_path_) cairo_path_destroy(saved_path_);
    saved_path_ = nullptr;
  }
  void SetMatrix(const cairo_matrix_t& m) {
    cairo_matrix_t t = m;
    if (cairo_matrix_invert(&t) != CAIRO_STATUS_SUCCESS) return;  // kept: a degenerate one would stop cairo
    cairo_set_matrix(cr_, &m);
  }
  void StartShape() {
    cairo_new_path(cr_);
    shape_box_ = Box{};
    SetMatrix(Transform());
  }
  void AddPoint(double x, double y, bool move) {
    if (!Finite(x) || !Finite(y)) return;
    if (move)
      cairo_move_to(cr_, x, y);
    else
      cairo_line_to(cr_, x, y);
    shape_box_.Add(Transform(), x, y);
    ++points_;
  }
  template <typename F>
  void Bracket(F build) {
    shape_box_ = Box{};
    SetMatrix(Transform());
    build();
    path_box_ = path_box_ | shape_box_;
  }
  template <typename F>
  void Shape(F build) {
    if (in_path_) return Bracket(build);
    StartShape();
    build();
    if (Charge(shape_box_, true)) {
      FillCurrent(false);
      StrokeCurrent(false);
    }
    cairo_new_path(cr_);
  }
  // An ellipse arc (centre, radii, from angle a0 to a1) added to the path.
  void EllipseArc(double cx, double cy, double rx, double ry, double a0, double a1, bool move,
                  bool negative) {
    if (!(rx > 0) || !(ry > 0) || !Finite(cx) || !Finite(cy) || !Finite(rx) || !Finite(ry)) return;
    cairo_matrix_t m = Transform();
    shape_box_.Add(m, cx - rx, cy - ry);
    shape_box_.Add(m, cx + rx, cy + ry);
    shape_box_.Add(m, cx - rx, cy + ry);
    shape_box_.Add(m, cx + rx, cy - ry);
    if (move) cairo_new_sub_path(cr_);
    cairo_save(cr_);
    cairo_translate(cr_, cx, cy);
    cairo_scale(cr_, rx, ry);
    if (negative)
      cairo_arc_negative(cr_, 0, 0, 1, a0, a1);
    else
      cairo_arc(cr_, 0, 0, 1, a0, a1);
    cairo_restore(cr_);
    points_ += 8;
  }

  // Charges the work of an operation over `box` (canvas pixels, with the pen around it when
  // `stroke`); false when it is not drawn (off the canvas, or past the bound).
  bool Charge(Box box, bool stroke, uint64_t per_pixel = 1) {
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
    points_ = 0;
    if (work_ + cost > bound_) {
      over_ = true;
      return false;
    }
    work_ += cost;
    return area > 0 && dc_.rop2 != 11;  // R2_NOP draws nothing
  }

  // A path of many points pays for the crossings of its segments (of their outlines, for a stroke),
  // which cairo's tessellation works through one by one: 64 pixels' worth of work a pair that may cross.
  static constexpr uint64_t kCrossingsFrom = 256, kCrossingWeight = 64;
  uint64_t CrossingCost(bool stroke) {
    const uint64_t room = bound_ > work_ ? (bound_ - work_) / kCrossingWeight + 1 : 1;
    double width = 0;
    if (stroke && dc_.pen.width > 0) {
      cairo_matrix_t m = Transform();
      width = dc_.pen.width * std::max(std::hypot(m.xx, m.yx), std::hypot(m.xy, m.yy));
    }
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    cairo_identity_matrix(cr_);
    cairo_path_t* flat = cairo_copy_path_flat(cr_);
    cairo_set_matrix(cr_, &m);
    const uint64_t pairs = CrossingPairs(flat, width, room);
    cairo_path_destroy(flat);
    return pairs >= room ? bound_ + 1 : pairs * kCrossingWeight;
  }

  // What the clip adds to an operation over `area` pixels: about 300 pixels' worth of work an edge
  // (cairo works out the clip's polygon for each operation), and the area again for each part.
  uint64_t ClipCost(uint64_t area) const {
    const double cost = 300.0 * static_cast<double>(dc_.clip_edges) +
                        static_cast<double>(dc_.clip_parts) * static_cast<double>(area);
    return cost < 1e18 ? static_cast<uint64_t>(cost) : uint64_t{1} << 60;
  }
  void ResetClip() {
    cairo_reset_clip(cr_);
    dc_.clip_parts = dc_.clip_edges = 0;
  }
  // A clip record: its own edges are charged once, with a share for each part it joins (cairo walks
  // the parts as it adds one), and every later operation pays for them.
  void AddClip(uint64_t edges) {
    const uint64_t cost = edges + 64 * dc_.clip_parts;
    ++dc_.clip_parts;
    dc_.clip_edges += edges;
    if (work_ + cost > bound_) over_ = true;
    work_ += cost;
  }

  void SetColor(uint32_t colorref, double alpha) {
    cairo_set_source_rgba(cr_, (colorref & 255) / 255.0, (colorref >> 8 & 255) / 255.0,
                          (colorref >> 16 & 255) / 255.0, alpha);
  }
  uint32_t Rop2Color(uint32_t color) const {
    if (dc_.rop2 == 1) return 0;          // R2_BLACK
    if (dc_.rop2 == 16) return 0xFFFFFF;  // R2_WHITE
    return color;
  }

  // Fills the current path with the brush; `rect_fill` for rectangles filled whole.
  void FillCurrent(bool rect_fill) {
    const Brush& b = dc_.brush;
    if (b.style == kBsNull) return;
    cairo_set_fill_rule(cr_,
                        rect_fill || dc_.fill_mode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    if (b.style == kBsHatched && b.hatch <= 5) {
      cairo_matrix_t m;
      cairo_get_matrix(cr_, &m);
      if (dc_.bk_mode == 2) {
        SetColor(dc_.bk_color, 1.0);
        cairo_fill_preserve(cr_);
      }
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
      cairo_t* c = cairo_create(s);
      cairo_set_source_rgb(c, (b.color & 255) / 255.0, (b.color >> 8 & 255) / 255.0,
                           (b.color >> 16 & 255) / 255.0);
      cairo_set_antialias(c, CAIRO_ANTIALIAS_NONE);
      for (int i = 0; i < 8; ++i) {
        const uint32_t h = b.hatch;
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
    if ((b.style == kBsPattern || b.style == kBsDibPattern || b.style == kBsDibPatternPt) && b.pattern) {
      Dib dib;
      if (ReadDib(b.pattern->data(), b.pattern->size(), nullptr, 0, &dib) == DibCheck::kOk &&
          dib.width <= 256 && dib.height <= 256) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, dib.width, dib.height);
        cairo_surface_flush(s);
        uint8_t* data = cairo_image_surface_get_data(s);
        for (int32_t y = 0; y < dib.height; ++y)
          for (int32_t x = 0; x < dib.width; ++x)
            reinterpret_cast<uint32_t*>(data + y * cairo_image_surface_get_stride(s))[x] = dib.Pixel(x, y);
        cairo_surface_mark_dirty(s);
        cairo_matrix_t m;
        cairo_get_matrix(cr_, &m);
        cairo_pattern_t* p = cairo_pattern_create_for_surface(s);
        cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_matrix(p, &m);
        cairo_set_source(cr_, p);
        cairo_fill_preserve(cr_);
        cairo_pattern_destroy(p);
        cairo_surface_destroy(s);
        return;
      }
    }
    SetColor(Rop2Color(b.color), 1.0);
    cairo_fill_preserve(cr_);
  }

  void StrokeCurrent(bool) {
    const Pen& p = dc_.pen;
    const uint32_t style = p.style & 0xF;
    if (style == kPsNull) return;
    const bool geometric = (p.style & 0x10000) != 0;
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    const double unit = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    double width_device = p.width * unit;
    bool cosmetic = p.width <= 0 || (!geometric && width_device <= 1);
    if (cosmetic) {
      cairo_identity_matrix(cr_);
      cairo_set_line_width(cr_, 1.0);
    } else {
      cairo_set_line_width(cr_, p.width);
    }
    const uint32_t cap = p.style & 0xF00, join = p.style & 0xF000;
    cairo_set_line_cap(cr_, !geometric || cap == 0 ? CAIRO_LINE_CAP_ROUND
                            : cap == 0x100         ? CAIRO_LINE_CAP_SQUARE
                                                   : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr_, !geometric || join == 0 ? CAIRO_LINE_JOIN_ROUND
                             : join == 0x1000        ? CAIRO_LINE_JOIN_BEVEL
                                                     : CAIRO_LINE_JOIN_MITER);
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
    if (!cosmetic && geometric && (style == 1 || style == 2 || style == 3 || style == 4)) {
      // Geometric pens: dash w*3, dot w (GDI's proportions).
      if (style == 1) dashes = {3 * w, w};
      if (style == 2) dashes = {w, w};
      if (style == 3) dashes = {3 * w, w, w, w};
      if (style == 4) dashes = {3 * w, w, w, w, w, w};
    }
    double period = 0;
    for (double d : dashes) {
      if (!(d >= 0) || !Finite(d)) period = -1;
      if (period >= 0) period += d;
    }
    if (period > 0) {
      // Charge the dashes by the path's length; a pattern finer than a hundredth of a pixel is drawn solid.
      double length = PathLength();
      double device_period = cosmetic ? period : period * unit;
      double count = device_period > 0 ? length / device_period * dashes.size() : 0;
      if (device_period > 0.01 && count < 1e8 && work_ + static_cast<uint64_t>(count) <= bound_) {
        work_ += static_cast<uint64_t>(count);
        cairo_set_dash(cr_, dashes.data(), static_cast<int>(dashes.size()), 0);
      }
    }
    SetColor(Rop2Color(p.color), 1.0);
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    cairo_stroke_preserve(cr_);
    cairo_set_dash(cr_, nullptr, 0, 0);
    cairo_set_matrix(cr_, &m);
  }

  double PathLength() {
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

  Bitmap* canvas_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  cairo_matrix_t base_;
  bool wmf_ = false, wmf_box_ = false;
  double box_[4] = {0, 0, 1, 1};
  double dev_per_mm_[2] = {96 / 25.4, 96 / 25.4};
  DcState dc_;
  std::vector<DcState> saved_;
  std::vector<Object> objects_;
  size_t lowest_free_ = 0;
  bool in_path_ = false;
  Box path_box_, saved_box_, shape_box_;
  cairo_path_t* saved_path_ = nullptr;
  uint64_t points_ = 0;
  uint64_t work_ = 0, bound_;
  bool over_ = false;
};

// ---- Reading records -----------------------------------------------------------------------------

struct Tally {
  uint64_t drawn = 0, skipped = 0;
  std::set<uint32_t> unknown;
  std::string damage;
  void Skip(uint32_t type) {
    ++skipped;
    if (unknown.size() < 6) unknown.insert(type);
  }
  // Record `n` (from 1) counts more than its own bytes hold: "counts <counted> <what> in <bytes> bytes".
  void Damaged(size_t n, uint32_t type, const char* name, uint64_t counted, const char* what, uint64_t bytes);
};

std::u32string FromUtf16(const uint8_t* p, size_t n) {
  std::u32string s;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = p[2 * i] | p[2 * i + 1] << 8;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      char32_t d = p[2 * i + 2] | p[2 * i + 3] << 8;
      if (d >= 0xDC00 && d < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++i;
      }
    }
    s += c;
  }
  return s;
}

// Windows-1252 bytes (the code page of Western texts in metafiles) as characters.
std::u32string FromAnsi(const uint8_t* p, size_t n) {
  static const char16_t k80[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  std::u32string s;
  for (size_t i = 0; i < n; ++i) s += p[i] >= 0x80 && p[i] < 0xA0 ? k80[p[i] - 0x80] : p[i];
  return s;
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

void Tally::Damaged(size_t n, uint32_t type, const char* name, uint64_t counted, const char* what,
                    uint64_t bytes) {
  damage = "record " + std::to_string(n) + " (" + name + ", type " + Hex(type) + ") counts " +
           std::to_string(counted) + " " + what + " in " + std::to_string(bytes) + " bytes";
}

double F32(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A region's rectangles; false when its count of them (`*counted`) runs past its `size` bytes. A
// header of another form gives an empty region.
bool ReadRgnData(ByteReader& r, size_t size, Region* region, uint64_t* counted) {
  size_t start = r.pos();
  uint32_t header = r.U32le(), type = r.U32le(), count = r.U32le();
  r.U32le();
  r.Skip(16);
  *counted = count;
  if (!r.ok() || header < 32 || type != 1 || header > size) return true;
  if (count > (size - header) / 16) return false;
  r.Seek(start + header);
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    double l = r.S32le(), t = r.S32le(), rr = r.S32le(), b = r.S32le();
    if (r.ok()) region->rects.push_back({l, t, rr, b});
  }
  return true;
}

Font ReadLogFontW(ByteReader& p) {
  Font f;
  f.height = p.S32le(), f.width = p.S32le(), f.escapement = p.S32le();
  p.S32le();
  f.weight = p.S32le();
  f.italic = p.U8(), f.underline = p.U8(), f.strikeout = p.U8(), f.charset = p.U8();
  p.Skip(4);
  const uint8_t* name = p.Take(64);
  if (name) {
    std::u32string n = FromUtf16(name, 32);
    for (char32_t c : n) {
      if (c == 0) break;
      if (c < 0x80) f.face += static_cast<char>(c);
    }
  }
  return f;
}

void PlayEmfRecords(const Blob& d, size_t header_size, Player& pl, Tally& t) {
  ByteReader r(d.data(), d.size());
  size_t at = header_size;
  for (size_t n = 0; n < kMaxRecords && at + 8 <= d.size() && !pl.over_bound(); ++n) {
    r.Seek(at);
    const uint32_t type = r.U32le(), size = r.U32le();
    if (size < 8 || size % 4 || size > d.size() - at) {
      t.damage = "record " + std::to_string(n + 1) + " runs past the end of the file";
      return;
    }
    if (type == 14) return;  // EOF
    ByteReader p(d.data() + at + 8, size - 8);
    DcState& dc = pl.dc();
    auto pts32 = [&](size_t count, std::vector<double>& out) {
      if (count > p.left() / 8) return false;
      out.resize(count * 2);
      for (size_t i = 0; i < count * 2; ++i) out[i] = p.S32le();
      return true;
    };
    auto pts16 = [&](size_t count, std::vector<double>& out) {
      if (count > p.left() / 4) return false;
      out.resize(count * 2);
      for (size_t i = 0; i < count * 2; ++i) out[i] = static_cast<int16_t>(p.U16le());
      return true;
    };
    auto rect = [&](double v[4]) {
      for (int i = 0; i < 4; ++i) v[i] = p.S32le();
    };
    auto dib_at = [&](uint32_t off_bmi, uint32_t cb_bmi, uint32_t off_bits, uint32_t cb_bits, Dib* dib) {
      // Offsets count from the start of the record.
      if (cb_bmi == 0) return DibCheck::kUnsupported;
      if (off_bmi < 8 || off_bmi > size || cb_bmi > size - off_bmi || off_bits > size ||
          cb_bits > size - off_bits)
        return DibCheck::kDamaged;
      return ReadDib(d.data() + at + off_bmi, cb_bmi, d.data() + at + off_bits, cb_bits, dib);
    };
    auto drew = [&] { ++t.drawn; };
    std::vector<double> pts;
    switch (type) {
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:  // POLYBEZIER, POLYGON, POLYLINE, POLYBEZIERTO, POLYLINETO
      case 85:
      case 86:
      case 87:
      case 88:
      case 89: {  // the same with 16-bit points
        p.Skip(16);
        uint32_t count = p.U32le();
        bool ok = type < 85 ? pts32(count, pts) : pts16(count, pts);
        if (!ok || !p.ok()) {
          t.Damaged(n + 1, type, "a polygon or line", count, "points", size);
          return;
        }
        uint32_t k = type < 85 ? type : type - 83;
        if (k == 2) pl.Bezier(pts.data(), count, false);
        if (k == 3) pl.Poly(pts.data(), count, true, true);
        if (k == 4) pl.Polyline(pts.data(), count, false);
        if (k == 5) pl.Bezier(pts.data(), count, true);
        if (k == 6) pl.Polyline(pts.data(), count, true);
        drew();
        break;
      }
      case 7:
      case 8:
      case 90:
      case 91: {  // POLYPOLYLINE, POLYPOLYGON (32 and 16-bit)
        p.Skip(16);
        uint32_t polys = p.U32le(), total = p.U32le();
        if (polys > p.left() / 4) {
          t.Damaged(n + 1, type, "a poly-polygon", polys, "figures", size);
          return;
        }
        std::vector<uint32_t> counts(polys);
        uint64_t sum = 0;
        for (uint32_t& c : counts) c = p.U32le(), sum += c;
        bool ok = p.ok() && sum == total && (type < 90 ? pts32(total, pts) : pts16(total, pts));
        if (!ok) {
          t.Damaged(n + 1, type, "a poly-polygon", std::max<uint64_t>(sum, total), "points", size);
          return;
        }
        pl.PolyPoly(pts.data(), counts, type == 8 || type == 91);
        drew();
        break;
      }
      case 9:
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
        break;    // settings and comments that change no pixel here
      case 15: {  // SETPIXELV
        double x = p.S32le(), y = p.S32le();
        pl.SetPixel(x, y, p.U32le());
        drew();
        break;
      }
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
      case 27: {  // MOVETOEX
        double x = p.S32le(), y = p.S32le();
        pl.MoveTo(x, y);
        break;
      }
      case 29:
      case 30: {  // EXCLUDECLIPRECT, INTERSECTCLIPRECT
        double v[4];
        rect(v);
        if (type == 29)
          pl.ExcludeClipRect(v[0], v[1], v[2], v[3]);
        else
          pl.IntersectClipRect(v[0], v[1], v[2], v[3]);
        break;
      }
      case 31:
      case 32: {  // SCALEVIEWPORTEXTEX, SCALEWINDOWEXTEX
        double xn = p.S32le(), xd = p.S32le(), yn = p.S32le(), yd = p.S32le();
        double* e = type == 31 ? dc.vp_ext : dc.win_ext;
        if (xd != 0 && yd != 0) e[0] = e[0] * xn / xd, e[1] = e[1] * yn / yd;
        break;
      }
      case 33:
        pl.SaveDc();
        break;
      case 34:
        pl.RestoreDc(p.S32le());
        break;
      case 35:
      case 36: {  // SETWORLDTRANSFORM, MODIFYWORLDTRANSFORM
        double v[6];
        for (double& x : v) x = F32(p.U32le());
        uint32_t mode = type == 35 ? 4 : p.U32le();
        if (!p.ok()) break;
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
          break;
        pl.SetWorld(out);
        break;
      }
      case 37:
        pl.Select(p.U32le());
        break;
      case 38: {  // CREATEPEN
        uint32_t ih = p.U32le();
        Object o;
        o.kind = ObjectKind::kPen;
        o.pen.style = p.U32le();
        o.pen.width = p.S32le();
        p.S32le();
        o.pen.color = p.U32le();
        if (p.ok()) pl.SetObject(ih, o);
        break;
      }
      case 39: {  // CREATEBRUSHINDIRECT
        uint32_t ih = p.U32le();
        Object o;
        o.kind = ObjectKind::kBrush;
        o.brush.style = p.U32le();
        o.brush.color = p.U32le();
        o.brush.hatch = p.U32le();
        if (o.brush.style != kBsSolid && o.brush.style != kBsNull && o.brush.style != kBsHatched)
          o.brush.style = kBsSolid;
        if (p.ok()) pl.SetObject(ih, o);
        break;
      }
      case 40:
        pl.DeleteObject(p.U32le());
        break;
      case 42:
      case 43: {  // ELLIPSE, RECTANGLE
        double v[4];
        rect(v);
        if (type == 42)
          pl.Ellipse(v[0], v[1], v[2], v[3]);
        else
          pl.Rectangle(v[0], v[1], v[2], v[3]);
        drew();
        break;
      }
      case 44: {  // ROUNDRECT
        double v[4];
        rect(v);
        double w = p.S32le(), h = p.S32le();
        pl.RoundRect(v[0], v[1], v[2], v[3], w, h);
        drew();
        break;
      }
      case 45:
      case 46:
      case 47:
      case 55: {  // ARC, CHORD, PIE, ARCTO
        double v[4];
        rect(v);
        double xs = p.S32le(), ys = p.S32le(), xe = p.S32le(), ye = p.S32le();
        pl.Arc(type == 45 ? 0 : type == 46 ? 1 : type == 47 ? 2 : 3, v[0], v[1], v[2], v[3], xs, ys, xe, ye);
        drew();
        break;
      }
      case 54: {  // LINETO
        double x = p.S32le(), y = p.S32le();
        pl.LineTo(x, y);
        drew();
        break;
      }
      case 57:
        dc.clockwise = p.U32le() == 2;
        break;
      case 58: {  // SETMITERLIMIT: an unsigned integer, or (as GDI itself writes it) a float
        const uint32_t bits = p.U32le();
        const double as_float = F32(bits);
        const double m = as_float >= 1 && as_float <= 1000 ? as_float : bits;
        if (m >= 1 && m <= 1000) dc.miter = m;
        break;
      }
      case 59:
        pl.BeginPath();
        break;
      case 60:
        pl.EndPath();
        break;
      case 61:
        pl.CloseFigure();
        break;
      case 62:
        pl.PaintPath(true, false), drew();
        break;
      case 63:
        pl.PaintPath(true, true), drew();
        break;
      case 64:
        pl.PaintPath(false, true), drew();
        break;
      case 65:
      case 66:
        break;  // FLATTENPATH, WIDENPATH: the path is drawn as it is
      case 67:
        pl.ClipPath(static_cast<int>(p.U32le()));
        break;
      case 68:
        pl.AbortPath();
        break;
      case 71:
      case 72:
      case 74: {  // FILLRGN, FRAMERGN, PAINTRGN
        p.Skip(16);
        uint32_t cb = p.U32le();
        uint32_t ih = type == 74 ? 0 : p.U32le();
        double fw = 1, fh = 1;
        if (type == 72) fw = p.S32le(), fh = p.S32le();
        if (!p.ok() || cb > p.left()) {
          t.Damaged(n + 1, type, "a region fill", cb, "bytes of region", size);
          return;
        }
        ByteReader rg(p.data() + p.pos(), cb);
        Region region;
        if (uint64_t rects = 0; !ReadRgnData(rg, cb, &region, &rects)) {
          t.Damaged(n + 1, type, "a region fill", rects, "rectangles", size);
          return;
        }
        Brush brush = dc.brush;
        if (type != 74) {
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
        drew();
        break;
      }
      case 75: {  // EXTSELECTCLIPRGN
        uint32_t cb = p.U32le(), mode = p.U32le();
        Region region;
        if (cb > p.left()) {
          t.Damaged(n + 1, type, "a clip region", cb, "bytes of region", size);
          return;
        }
        if (cb) {
          ByteReader rg(p.data() + p.pos(), cb);
          if (uint64_t rects = 0; !ReadRgnData(rg, cb, &region, &rects)) {
            t.Damaged(n + 1, type, "a clip region", rects, "rectangles", size);
            return;
          }
        }
        if (cb == 0 && mode == 5)
          pl.SelectClipRegion(Region{}, 5, true);
        else
          pl.SelectClipRegion(region, static_cast<int>(mode), true);
        break;
      }
      case 76:
      case 77:
      case 114:
      case 116: {  // BITBLT, STRETCHBLT, ALPHABLEND, TRANSPARENTBLT
        p.Skip(16);
        double dx = p.S32le(), dy = p.S32le(), dw = p.S32le(), dh = p.S32le();
        uint32_t rop = p.U32le();
        double sx = p.S32le(), sy = p.S32le();
        p.Skip(24);  // the source's transform
        p.U32le();   // its background colour
        p.U32le();   // usage
        uint32_t off_bmi = p.U32le(), cb_bmi = p.U32le(), off_bits = p.U32le(), cb_bits = p.U32le();
        double sw = dw, sh = dh;
        if (type != 76) sw = p.S32le(), sh = p.S32le();
        if (!p.ok()) {
          t.damage = "record " + std::to_string(n + 1) + " (a bitmap) is cut short";
          return;
        }
        if (cb_bmi == 0) {
          pl.PatBlt(dx, dy, dw, dh, rop);
          drew();
          break;
        }
        Dib dib;
        DibCheck c = dib_at(off_bmi, cb_bmi, off_bits, cb_bits, &dib);
        if (c == DibCheck::kDamaged) {
          t.damage = "the bitmap of record " + std::to_string(n + 1) + " is cut short or damaged";
          return;
        }
        if (c != DibCheck::kOk || type == 116) {
          t.Skip(type);
          break;
        }
        int alpha = 255;
        bool src_alpha = false;
        if (type == 114) {
          alpha = static_cast<int>(rop >> 16 & 255);
          src_alpha = (rop >> 24 & 1) != 0 && dib.bpp == 32;
          dib.alpha = src_alpha;
          rop = 0x00CC0020;
        }
        // Rows of the source device count from the top.
        pl.DrawDib(dib, dx, dy, dw, dh, sx, sy, sw, sh, rop, alpha, src_alpha);
        drew();
        break;
      }
      case 80:
      case 81: {  // SETDIBITSTODEVICE, STRETCHDIBITS
        p.Skip(16);
        double dx = p.S32le(), dy = p.S32le(), sx = p.S32le(), sy = p.S32le(), sw = p.S32le(), sh = p.S32le();
        uint32_t off_bmi = p.U32le(), cb_bmi = p.U32le(), off_bits = p.U32le(), cb_bits = p.U32le();
        uint32_t usage = p.U32le();
        uint32_t rop = 0x00CC0020;
        double dw = sw, dh = sh;
        if (type == 81) {
          rop = p.U32le();
          dw = p.S32le(), dh = p.S32le();
        }
        if (!p.ok()) {
          t.damage = "record " + std::to_string(n + 1) + " (a bitmap) is cut short";
          return;
        }
        Dib dib;
        DibCheck c = dib_at(off_bmi, cb_bmi, off_bits, cb_bits, &dib);
        if (c == DibCheck::kDamaged) {
          t.damage = "the bitmap of record " + std::to_string(n + 1) + " is cut short or damaged";
          return;
        }
        if (c != DibCheck::kOk || usage != 0) {
          t.Skip(type);
          break;
        }
        // The source rectangle of a bottom-up bitmap counts rows from its bottom.
        double top = dib.top_down ? sy : dib.height - sy - sh;
        pl.DrawDib(dib, dx, dy, dw, dh, sx, top, sw, sh, rop, 255, false);
        drew();
        break;
      }
      case 82: {  // EXTCREATEFONTINDIRECTW
        uint32_t ih = p.U32le();
        Object o;
        o.kind = ObjectKind::kFont;
        o.font = ReadLogFontW(p);
        if (p.ok()) pl.SetObject(ih, o);
        break;
      }
      case 83:
      case 84: {  // EXTTEXTOUTA, EXTTEXTOUTW
        p.Skip(16);
        p.U32le();  // graphics mode
        p.Skip(8);  // scales
        double x = p.S32le(), y = p.S32le();
        uint32_t chars = p.U32le(), off_string = p.U32le(), options = p.U32le();
        double rc[4];
        rect(rc);
        uint32_t off_dx = p.U32le();
        const uint64_t unit = type == 84 ? 2 : 1;
        if (!p.ok() || off_string > size || chars > (size - off_string) / unit) {
          t.Damaged(n + 1, type, "a text", chars, "characters", size);
          return;
        }
        if (options & 0x10) {
          t.Skip(type);  // glyph indexes need the font's own tables
          break;
        }
        const uint8_t* s = d.data() + at + off_string;
        std::u32string text = type == 84 ? FromUtf16(s, chars) : FromAnsi(s, chars);
        std::vector<double> dx;
        if (off_dx && (off_dx > size || chars > (size - off_dx) / 4)) {
          t.Damaged(n + 1, type, "a text", chars, "character advances", size);
          return;
        }
        // ETO_PDY: x and y advances, when the record holds both.
        const uint64_t per = options & 0x2000 && chars <= (size - off_dx) / 8 ? 8 : 4;
        if (off_dx) {
          ByteReader q(d.data() + at + off_dx, size - off_dx);
          for (uint32_t i = 0; i < chars; ++i) {
            dx.push_back(q.S32le());
            if (per == 8) q.S32le();
          }
        }
        bool has_rect = rc[0] != rc[2] && rc[1] != rc[3];
        pl.Text(x, y, text, dx, options, has_rect ? rc : nullptr);
        drew();
        break;
      }
      case 93:
      case 94: {  // CREATEMONOBRUSH, CREATEDIBPATTERNBRUSHPT
        uint32_t ih = p.U32le();
        p.U32le();
        uint32_t off_bmi = p.U32le(), cb_bmi = p.U32le(), off_bits = p.U32le(), cb_bits = p.U32le();
        Object o;
        o.kind = ObjectKind::kBrush;
        o.brush.style = kBsDibPatternPt;
        if (p.ok() && off_bmi >= 8 && off_bmi <= size && cb_bmi <= size - off_bmi && off_bits <= size &&
            cb_bits <= size - off_bits) {
          auto packed = std::make_shared<std::vector<uint8_t>>(d.data() + at + off_bmi,
                                                               d.data() + at + off_bmi + cb_bmi);
          packed->insert(packed->end(), d.data() + at + off_bits, d.data() + at + off_bits + cb_bits);
          o.brush.pattern = packed;
        }
        pl.SetObject(ih, o);
        break;
      }
      case 95: {  // EXTCREATEPEN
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
        if (entries <= 16 && entries <= p.left() / 4)
          for (uint32_t i = 0; i < entries; ++i) o.pen.user_dashes.push_back(p.U32le());
        if (brush_style == kBsNull) o.pen.style = (o.pen.style & ~0xFu) | kPsNull;
        if (p.ok()) pl.SetObject(ih, o);
        break;
      }
      case 118: {  // GRADIENTFILL
        p.Skip(16);
        uint32_t nv = p.U32le(), nt = p.U32le(), mode = p.U32le();
        if (nv > p.left() / 16) {
          t.Damaged(n + 1, type, "a gradient", nv, "vertices", size);
          return;
        }
        if (mode > 2) {
          t.Skip(type);
          break;
        }
        std::vector<std::array<double, 6>> v(nv);
        for (auto& e : v) {
          e[0] = p.S32le(), e[1] = p.S32le();
          for (int c = 2; c < 6; ++c) e[c] = p.U16le() / 65280.0;
        }
        auto color = [](const std::array<double, 6>& e, double out[4]) {
          out[0] = std::min(1.0, e[2]), out[1] = std::min(1.0, e[3]), out[2] = std::min(1.0, e[4]);
          out[3] = 1.0;
        };
        uint32_t per = mode == 2 ? 3 : 2;
        if (nt > p.left() / (4 * per)) {
          t.Damaged(n + 1, type, "a gradient", nt, "shapes", size);
          return;
        }
        for (uint32_t i = 0; i < nt; ++i) {
          uint32_t idx[3] = {p.U32le(), p.U32le(), per == 3 ? p.U32le() : 0};
          if (idx[0] >= nv || idx[1] >= nv || idx[2] >= nv) continue;
          if (mode == 2) {
            double pts6[6], cols[3][4];
            for (int k = 0; k < 3; ++k)
              pts6[2 * k] = v[idx[k]][0], pts6[2 * k + 1] = v[idx[k]][1], color(v[idx[k]], cols[k]);
            pl.GradientTriangle(pts6, cols);
          } else {
            double c0[4], c1[4];
            color(v[idx[0]], c0), color(v[idx[1]], c1);
            pl.GradientRect(v[idx[0]][0], v[idx[0]][1], v[idx[1]][0], v[idx[1]][1], c0, c1, mode == 1);
          }
        }
        drew();
        break;
      }
      default:
        t.Skip(type);
        break;
    }
    at += size;
  }
}

// Windows metafile records.
void PlayWmfRecords(const Blob& d, size_t start, Player& pl, Tally& t) {
  ByteReader r(d.data(), d.size());
  size_t at = start;
  for (size_t n = 0; n < kMaxRecords && at + 6 <= d.size() && !pl.over_bound(); ++n) {
    r.Seek(at);
    const uint32_t words = r.U32le();
    const uint16_t fn = r.U16le();
    if (fn == 0) return;
    if (words < 3 || static_cast<uint64_t>(words) * 2 > d.size() - at) {
      t.damage = "record " + std::to_string(n + 1) + " runs past the end of the file";
      return;
    }
    ByteReader p(d.data() + at + 6, words * size_t{2} - 6);
    auto s16 = [&p] { return static_cast<double>(static_cast<int16_t>(p.U16le())); };
    DcState& dc = pl.dc();
    auto drew = [&] { ++t.drawn; };
    auto points = [&](size_t count, std::vector<double>& out) {
      if (count > p.left() / 4) return false;
      out.resize(count * 2);
      for (double& v : out) v = s16();
      return true;
    };
    std::vector<double> pts;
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
        dc.win_org[1] = s16(), dc.win_org[0] = s16();
        break;
      case 0x020C:
        dc.win_ext[1] = s16(), dc.win_ext[0] = s16(), dc.window_set = true;
        break;
      case 0x020D:
        dc.vp_org[1] = s16(), dc.vp_org[0] = s16();
        break;
      case 0x020E:
        dc.vp_ext[1] = s16(), dc.vp_ext[0] = s16(), dc.viewport_set = true;
        break;
      case 0x020F: {
        double y = s16(), x = s16();
        dc.win_org[0] += x, dc.win_org[1] += y;
        break;
      }
      case 0x0211: {
        double y = s16(), x = s16();
        dc.vp_org[0] += x, dc.vp_org[1] += y;
        break;
      }
      case 0x0410:
      case 0x0412: {  // SCALEWINDOWEXT, SCALEVIEWPORTEXT
        double yd = s16(), yn = s16(), xd = s16(), xn = s16();
        double* e = fn == 0x0410 ? dc.win_ext : dc.vp_ext;
        if (xd != 0 && yd != 0) e[0] = e[0] * xn / xd, e[1] = e[1] * yn / yd;
        break;
      }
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
        break;        // settings, palettes and escapes that change no pixel here
      case 0x0213: {  // LINETO
        double y = s16(), x = s16();
        pl.LineTo(x, y);
        drew();
        break;
      }
      case 0x0214: {  // MOVETO
        double y = s16(), x = s16();
        pl.MoveTo(x, y);
        break;
      }
      case 0x0415:
      case 0x0416: {  // EXCLUDECLIPRECT, INTERSECTCLIPRECT
        double b = s16(), rr = s16(), tt = s16(), l = s16();
        if (fn == 0x0415)
          pl.ExcludeClipRect(l, tt, rr, b);
        else
          pl.IntersectClipRect(l, tt, rr, b);
        break;
      }
      case 0x0817:
      case 0x081A:
      case 0x0830: {  // ARC, PIE, CHORD
        double ye = s16(), xe = s16(), ys = s16(), xs = s16(), b = s16(), rr = s16(), tt = s16(), l = s16();
        pl.Arc(fn == 0x0817 ? 0 : fn == 0x0830 ? 1 : 2, l, tt, rr, b, xs, ys, xe, ye);
        drew();
        break;
      }
      case 0x0418:
      case 0x041B: {  // ELLIPSE, RECTANGLE
        double b = s16(), rr = s16(), tt = s16(), l = s16();
        if (fn == 0x0418)
          pl.Ellipse(l, tt, rr, b);
        else
          pl.Rectangle(l, tt, rr, b);
        drew();
        break;
      }
      case 0x061C: {  // ROUNDRECT
        double h = s16(), w = s16(), b = s16(), rr = s16(), tt = s16(), l = s16();
        pl.RoundRect(l, tt, rr, b, w, h);
        drew();
        break;
      }
      case 0x061D: {  // PATBLT
        uint32_t rop = p.U32le();
        double h = s16(), w = s16(), y = s16(), x = s16();
        pl.PatBlt(x, y, w, h, rop);
        drew();
        break;
      }
      case 0x001E:
        pl.SaveDc();
        break;
      case 0x0127:
        pl.RestoreDc(static_cast<int32_t>(s16()));
        break;
      case 0x041F: {  // SETPIXEL
        uint32_t c = p.U32le();
        double y = s16(), x = s16();
        pl.SetPixel(x, y, c);
        drew();
        break;
      }
      case 0x0324:
      case 0x0325: {  // POLYGON, POLYLINE
        uint32_t count = p.U16le();
        if (!points(count, pts)) {
          t.Damaged(n + 1, fn, "a polygon or line", count, "points", words * uint64_t{2});
          return;
        }
        if (fn == 0x0324)
          pl.Poly(pts.data(), count, true, true);
        else
          pl.Polyline(pts.data(), count, false);
        drew();
        break;
      }
      case 0x0538: {  // POLYPOLYGON
        uint32_t polys = p.U16le();
        std::vector<uint32_t> counts;
        uint64_t total = 0;
        for (uint32_t i = 0; i < polys && p.ok(); ++i) counts.push_back(p.U16le()), total += counts.back();
        if (!p.ok() || !points(total, pts)) {
          t.Damaged(n + 1, fn, "a poly-polygon", p.ok() ? total : polys, p.ok() ? "points" : "figures",
                    words * uint64_t{2});
          return;
        }
        pl.PolyPoly(pts.data(), counts, true);
        drew();
        break;
      }
      case 0x0521: {  // TEXTOUT
        uint32_t count = p.U16le();
        const uint8_t* s = p.Take((count + 1) & ~1u);
        double y = s16(), x = s16();
        if (!s || !p.ok()) {
          t.Damaged(n + 1, fn, "a text", count, "characters", words * uint64_t{2});
          return;
        }
        pl.Text(x, y, FromAnsi(s, count), {}, 0, nullptr);
        drew();
        break;
      }
      case 0x0A32: {  // EXTTEXTOUT
        double y = s16(), x = s16();
        uint32_t count = p.U16le(), options = p.U16le();
        double rc[4];
        bool has_rect = options & 0x0006;
        if (has_rect)
          for (double& v : rc) v = s16();
        const uint8_t* s = p.Take(count);
        if (!s || !p.ok()) {
          t.Damaged(n + 1, fn, "a text", count, "characters", words * uint64_t{2});
          return;
        }
        if (count & 1) p.Skip(1);
        std::vector<double> dx;
        if (p.left() >= size_t{count} * 2)
          for (uint32_t i = 0; i < count; ++i) dx.push_back(s16());
        pl.Text(x, y, FromAnsi(s, count), dx, options, has_rect ? rc : nullptr);
        drew();
        break;
      }
      case 0x012D:
        pl.Select(p.U16le());
        break;
      case 0x01F0:
        pl.DeleteObject(p.U16le());
        break;
      case 0x02FA: {  // CREATEPENINDIRECT
        Object o;
        o.kind = ObjectKind::kPen;
        o.pen.style = p.U16le();
        o.pen.width = s16();
        s16();
        o.pen.color = p.U32le();
        // A Windows metafile pen is geometric with its end cap and join bits.
        if (o.pen.width > 1) o.pen.style |= 0x10000;
        pl.AddObjectLowest(o);
        break;
      }
      case 0x02FC: {  // CREATEBRUSHINDIRECT
        Object o;
        o.kind = ObjectKind::kBrush;
        o.brush.style = p.U16le();
        o.brush.color = p.U32le();
        o.brush.hatch = p.U16le();
        if (o.brush.style != kBsSolid && o.brush.style != kBsNull && o.brush.style != kBsHatched)
          o.brush.style = kBsSolid;
        pl.AddObjectLowest(o);
        break;
      }
      case 0x02FB: {  // CREATEFONTINDIRECT
        Object o;
        o.kind = ObjectKind::kFont;
        o.font.height = static_cast<int32_t>(s16()), o.font.width = static_cast<int32_t>(s16());
        o.font.escapement = static_cast<int32_t>(s16());
        s16();
        o.font.weight = static_cast<int32_t>(s16());
        o.font.italic = p.U8(), o.font.underline = p.U8(), o.font.strikeout = p.U8(), o.font.charset = p.U8();
        p.Skip(4);
        for (size_t i = 0; i < 32 && p.left() > 0; ++i) {
          uint8_t c = p.U8();
          if (c == 0) break;
          if (c < 0x80) o.font.face += static_cast<char>(c);
        }
        pl.AddObjectLowest(o);
        break;
      }
      case 0x0142: {  // DIBCREATEPATTERNBRUSH
        p.U16le();
        p.U16le();
        Object o;
        o.kind = ObjectKind::kBrush;
        o.brush.style = kBsDibPatternPt;
        o.brush.pattern = std::make_shared<std::vector<uint8_t>>(p.data() + p.pos(), p.data() + p.size());
        pl.AddObjectLowest(o);
        break;
      }
      case 0x00F7:
      case 0x01F9: {  // CREATEPALETTE, CREATEPATTERNBRUSH: they hold a slot
        Object o;
        o.kind = fn == 0x00F7 ? ObjectKind::kPalette : ObjectKind::kBrush;
        pl.AddObjectLowest(o);
        break;
      }
      case 0x06FF: {  // CREATEREGION
        Object o;
        o.kind = ObjectKind::kRegion;
        p.Skip(10);  // next in chain, object type, object count, region size
        uint32_t scans = p.U16le();
        p.Skip(2 + 8);  // largest scan, bounding box
        for (uint32_t i = 0; i < scans && p.ok(); ++i) {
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
          return;
        }
        pl.AddObjectLowest(o);
        break;
      }
      case 0x0228:
      case 0x012B:
      case 0x0429: {  // FILLREGION, PAINTREGION, FRAMEREGION
        uint32_t rgn = p.U16le();
        uint32_t brush_index = fn == 0x012B ? 0 : p.U16le();
        const Object* region = pl.GetObject(rgn);
        Brush brush = dc.brush;
        if (fn != 0x012B) {
          const Object* b = pl.GetObject(brush_index);
          if (b && b->kind == ObjectKind::kBrush) brush = b->brush;
        }
        if (!region || region->kind != ObjectKind::kRegion) {
          t.Skip(fn);
          break;
        }
        Region copy = region->region;
        if (fn == 0x0429) {
          double h = s16(), w = s16();
          pl.FrameRegion(copy, brush, w, h);
        } else {
          pl.PaintRegion(copy, brush);
        }
        drew();
        break;
      }
      case 0x012C: {  // SELECTCLIPREGION
        const Object* region = pl.GetObject(p.U16le());
        if (region && region->kind == ObjectKind::kRegion)
          pl.SelectClipRegion(region->region, 5, false);
        else
          pl.SelectClipRegion(Region{}, 5, false);
        break;
      }
      case 0x0F43:
      case 0x0B41:
      case 0x0940:
      case 0x0D33: {  // STRETCHDIB, DIBSTRETCHBLT, DIBBITBLT, SETDIBTODEV
        double sx = 0, sy = 0, sw = 0, sh = 0, dx = 0, dy = 0, dw = 0, dh = 0;
        uint32_t rop = 0x00CC0020;
        bool dib_rows = false;  // source rows counted as the bitmap lays them (from the bottom)
        if (fn == 0x0F43) {
          rop = p.U32le();
          p.U16le();
          sh = s16(), sw = s16(), sy = s16(), sx = s16(), dh = s16(), dw = s16(), dy = s16(), dx = s16();
          dib_rows = true;
        } else if (fn == 0x0B41) {
          rop = p.U32le();
          sh = s16(), sw = s16(), sy = s16(), sx = s16(), dh = s16(), dw = s16(), dy = s16(), dx = s16();
        } else if (fn == 0x0940) {
          rop = p.U32le();
          sy = s16(), sx = s16();
          // Without a bitmap the record carries one more reserved word.
          if (words * 2 - 6 == 18) {
            s16();
            dh = s16(), dw = s16(), dy = s16(), dx = s16();
            pl.PatBlt(dx, dy, dw, dh, rop);
            drew();
            break;
          }
          dh = sh = s16(), dw = sw = s16(), dy = s16(), dx = s16();
        } else {
          p.U16le();
          p.U16le();  // usage, scan count, start scan
          p.U16le();
          sy = s16(), sx = s16();
          dh = sh = s16(), dw = sw = s16(), dy = s16(), dx = s16();
          dib_rows = true;
        }
        if (fn == 0x0B41 && words * 2 - 6 == 22) {  // no bitmap: a pattern fill
          pl.PatBlt(dx, dy, dw, dh, rop);
          drew();
          break;
        }
        if (!p.ok()) {
          t.damage = "record " + std::to_string(n + 1) + " (a bitmap) is cut short";
          return;
        }
        Dib dib;
        DibCheck c = ReadDib(p.data() + p.pos(), p.left(), nullptr, 0, &dib);
        if (c == DibCheck::kDamaged) {
          t.damage = "the bitmap of record " + std::to_string(n + 1) + " is cut short or damaged";
          return;
        }
        if (c != DibCheck::kOk) {
          t.Skip(fn);
          break;
        }
        double top = dib_rows && !dib.top_down ? dib.height - sy - sh : sy;
        pl.DrawDib(dib, dx, dy, dw, dh, sx, top, sw, sh, rop, 255, false);
        drew();
        break;
      }
      default:
        t.Skip(fn);
        break;
    }
    at += words * size_t{2};
  }
}

}  // namespace

uint64_t MetafileWorkBound(uint64_t pixels) {
  // Room for some hundreds of layers over the whole picture, and ample room for a small one.
  return std::min<uint64_t>(uint64_t{1} << 31, (uint64_t{1} << 24) + pixels * 256);
}

GpStatus ProbeMetafile(const Blob& d, MetafileKind* kind) {
  ByteReader r(d.data(), d.size());
  if (d.size() < 40) return UnknownImageFormat;
  uint32_t type = r.U32le(), header_size = r.U32le();
  r.Skip(32);
  if (type == 1 && r.U32le() == kEmfSignature && header_size >= 88) {
    *kind = MetafileKind::kEnhanced;
    return Ok;
  }
  r.Seek(0);
  size_t start = r.U32le() == kPlaceableKey ? 22 : 0;
  r.Seek(start);
  uint16_t t = r.U16le(), header_words = r.U16le(), version = r.U16le();
  if (r.ok() && (t == 1 || t == 2) && header_words == 9 && (version == 0x0300 || version == 0x0100)) {
    *kind = MetafileKind::kWindows;
    return Ok;
  }
  return UnknownImageFormat;
}

namespace {

// The enhanced metafile header: the frame (hundredths of a millimetre) at 96 dots an inch is the
// picture; its pixels map onto the frame as the reference device lays it out.
void EmfLayout(const Blob& d, MetafileLayout* l) {
  ByteReader r(d.data(), d.size());
  r.Skip(8);
  int32_t bl = r.S32le(), bt = r.S32le(), br = r.S32le(), bb = r.S32le();
  int32_t fl = r.S32le(), ft = r.S32le(), fr = r.S32le(), fb = r.S32le();
  r.Seek(4);
  l->start = r.U32le();
  r.Seek(72);
  double dev_x = r.S32le(), dev_y = r.S32le(), mm_x = r.S32le(), mm_y = r.S32le();
  if (l->start >= 108) {
    r.Seek(100);
    double um_x = r.S32le(), um_y = r.S32le();
    if (r.ok() && um_x > 0 && um_y > 0) mm_x = um_x / 1000, mm_y = um_y / 1000;
  }
  double* dev_mm = l->dev_per_mm;
  if (dev_x > 0 && dev_y > 0 && mm_x > 0 && mm_y > 0) dev_mm[0] = dev_x / mm_x, dev_mm[1] = dev_y / mm_y;
  double* base = l->base;
  const double fw = (static_cast<double>(fr) - fl) / 100, fh = (static_cast<double>(fb) - ft) / 100;
  if (fw > 0 && fh > 0) {
    l->width = std::llround(fw * 96 / 25.4), l->height = std::llround(fh * 96 / 25.4);
    const double dw = std::max(1.0, std::round(fw * dev_mm[0])),
                 dh = std::max(1.0, std::round(fh * dev_mm[1]));
    const double ox = std::round(fl / 100.0 * dev_mm[0]), oy = std::round(ft / 100.0 * dev_mm[1]);
    base[0] = l->width / dw, base[1] = l->height / dh;
    base[2] = -ox * base[0], base[3] = -oy * base[1];
  } else {
    // No frame: the bounds in device pixels, at the device's resolution.
    const double bw = static_cast<double>(br) - bl + 1, bh = static_cast<double>(bb) - bt + 1;
    l->width = std::llround(bw / dev_mm[0] * 96 / 25.4), l->height = std::llround(bh / dev_mm[1] * 96 / 25.4);
    base[0] = l->width / bw, base[1] = l->height / bh;
    base[2] = -bl * base[0], base[3] = -bt * base[1];
  }
}

// The Windows metafile header: the placeable box, or else the first window, a pixel a unit.
void WmfLayout(const Blob& d, MetafileLayout* l) {
  ByteReader r(d.data(), d.size());
  double* box = l->box;
  if (r.U32le() == kPlaceableKey) {
    r.U16le();
    double left = static_cast<int16_t>(r.U16le()), top = static_cast<int16_t>(r.U16le());
    double right = static_cast<int16_t>(r.U16le()), bottom = static_cast<int16_t>(r.U16le());
    double inch = r.U16le();
    if (inch <= 0) inch = 1440;
    l->width = std::llround(std::fabs(right - left) * 96 / inch);
    l->height = std::llround(std::fabs(bottom - top) * 96 / inch);
    l->placeable = true;
    box[0] = left, box[1] = top, box[2] = right - left, box[3] = bottom - top;
    l->start = 22;
  } else {
    ByteReader w(d.data(), d.size());
    size_t at = 18;
    double org[2] = {0, 0};
    for (size_t n = 0; n < kMaxRecords && at + 6 <= d.size(); ++n) {
      w.Seek(at);
      uint32_t words = w.U32le();
      uint16_t fn = w.U16le();
      if (fn == 0 || words < 3 || static_cast<uint64_t>(words) * 2 > d.size() - at) break;
      if (fn == 0x020B && words >= 5) {
        org[1] = static_cast<int16_t>(w.U16le()), org[0] = static_cast<int16_t>(w.U16le());
      } else if (fn == 0x020C && words >= 5) {
        double h = static_cast<int16_t>(w.U16le()), ww = static_cast<int16_t>(w.U16le());
        l->width = std::llround(std::fabs(ww)), l->height = std::llround(std::fabs(h));
        box[0] = org[0], box[1] = org[1], box[2] = ww, box[3] = h;
        l->placeable = true;
        break;
      }
      at += words * size_t{2};
    }
  }
  double* base = l->base;
  if (box[2] != 0 && box[3] != 0) {
    base[0] = l->width / box[2], base[1] = l->height / box[3];
    base[2] = -box[0] * base[0], base[3] = -box[1] * base[1];
  }
  l->start += 18;
}

// What a chain walk gives for a file of more records than a metafile is played with.
const char kTooManyRecords[] = "too many records";

std::string CutShort(uint64_t said, uint64_t held, const char* unit) {
  return "the file is cut short (its header gives " + std::to_string(said) + " " + unit +
         ", the file holds " + std::to_string(held) + ")";
}

// Walks the enhanced metafile's records by their sizes: "" when the chain is whole.
std::string EmfChainDamage(const Blob& d, size_t start) {
  ByteReader h(d.data(), d.size());
  h.Seek(48);
  const uint32_t said_bytes = h.U32le(), said_records = h.U32le();
  ByteReader r(d.data(), d.size());
  size_t at = start;
  uint64_t records = 1;  // the header is one
  for (; at + 8 <= d.size(); ++records) {
    if (records > kMaxRecords) return kTooManyRecords;
    r.Seek(at);
    const uint32_t type = r.U32le(), size = r.U32le();
    if (size < 8 || size % 4 || size > d.size() - at) {
      if (said_bytes > d.size()) return CutShort(said_bytes, d.size(), "bytes");
      return "record " + std::to_string(records) + " runs past the end of the file";
    }
    if (type == 14) return "";  // EOF
    at += size;
  }
  // No end record: cut, when the header counts more than there is.
  if (said_bytes > d.size()) return CutShort(said_bytes, d.size(), "bytes");
  if (said_records > records) return CutShort(said_records, records, "records");
  return "";
}

// Walks the Windows metafile's records by their sizes: "" when the chain is whole.
std::string WmfChainDamage(const Blob& d, size_t start) {
  ByteReader h(d.data(), d.size());
  h.Seek(start - 18 + 6);
  const uint64_t said_bytes = uint64_t{h.U32le()} * 2;
  const uint64_t held = d.size() - (start - 18);
  ByteReader r(d.data(), d.size());
  size_t at = start;
  for (uint64_t n = 1; at + 6 <= d.size(); ++n) {
    if (n > kMaxRecords) return kTooManyRecords;
    r.Seek(at);
    const uint32_t words = r.U32le();
    const uint16_t fn = r.U16le();
    if (fn == 0) return "";
    if (words < 3 || static_cast<uint64_t>(words) * 2 > d.size() - at) {
      if (said_bytes > held) return CutShort(said_bytes, held, "bytes");
      return "record " + std::to_string(n) + " runs past the end of the file";
    }
    at += words * size_t{2};
  }
  if (said_bytes > held) return CutShort(said_bytes, held, "bytes");
  return "";
}

}  // namespace

GpStatus SurveyMetafile(const Blob& d, MetafileKind kind, MetafileLayout* layout, std::string* why) {
  MetafileLayout& l = *layout;
  l = MetafileLayout{};
  l.kind = kind;
  if (kind == MetafileKind::kEnhanced)
    EmfLayout(d, &l);
  else
    WmfLayout(d, &l);
  if (l.width <= 0 || l.height <= 0) {
    *why = "damaged metafile: the picture has no size";
    return GenericError;
  }
  if (GpStatus s = CheckSize(l.width, l.height); s != Ok) {
    *why = "the picture is " + std::to_string(l.width) + " x " + std::to_string(l.height) +
           " pixels, larger than the most this program loads";
    return s;
  }
  const std::string damage =
      kind == MetafileKind::kEnhanced ? EmfChainDamage(d, l.start) : WmfChainDamage(d, l.start);
  if (damage == kTooManyRecords) {
    *why = "the metafile has more than " + std::to_string(kMaxRecords) +
           " records, more than this program plays";
    return ValueOverflow;
  }
  if (!damage.empty()) {
    *why = "damaged metafile: " + damage;
    return GenericError;
  }
  return Ok;
}

namespace {

// cairo keeps premultiplied colours; the picture has them straight.
void Unpremultiply(Bitmap* canvas) {
  for (int32_t y = 0; y < canvas->height; ++y) {
    uint8_t* row = canvas->Row(y);
    for (int32_t x = 0; x < canvas->width; ++x) {
      uint8_t* px = row + 4 * static_cast<size_t>(x);
      uint32_t a = px[3];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(std::min(255u, (px[c] * 255u + a / 2) / a));
    }
  }
}

std::string SkippedTypes(const Tally& tally) {
  std::string types;
  for (uint32_t v : tally.unknown) types += (types.empty() ? "" : ", ") + Hex(v);
  return "none of its drawing records is one this program draws (" + std::to_string(tally.skipped) +
         " passed over, of types " + types + ")";
}

}  // namespace

GpStatus PlayMetafile(const Blob& d, const MetafileLayout& l, Bitmap* canvas, MetafilePlayResult* result,
                      std::string* why) {
  const int32_t width = static_cast<int32_t>(l.width), height = static_cast<int32_t>(l.height);
  if (GpStatus s = canvas->Allocate(width, height, PixelFormat32bppARGB); s != Ok) return s;
  Tally tally;
  const uint64_t bound = MetafileWorkBound(static_cast<uint64_t>(width) * static_cast<uint64_t>(height));
  {
    Player pl(canvas, bound);
    pl.SetBase(l.base[0], l.base[1], l.base[2], l.base[3]);
    pl.SetDevicePerMillimetre(l.dev_per_mm[0], l.dev_per_mm[1]);
    if (l.kind == MetafileKind::kWindows)
      pl.SetWindowsMetafile(l.placeable, l.box[0], l.box[1], l.box[2], l.box[3]);
    if (l.kind == MetafileKind::kEnhanced)
      PlayEmfRecords(d, l.start, pl, tally);
    else
      PlayWmfRecords(d, l.start, pl, tally);
    pl.Finish();
    result->work = pl.work();
    if (pl.over_bound()) {
      canvas->Release();
      *why = "the metafile asks for more drawing than its picture warrants (over " + std::to_string(bound) +
             " pixels and points of work for a " + std::to_string(width) + " x " + std::to_string(height) +
             " picture)";
      return ValueOverflow;
    }
    if (pl.failed()) {
      canvas->Release();
      *why = "damaged metafile: its drawing could not be played";
      return GenericError;
    }
  }
  if (!tally.damage.empty()) {
    canvas->Release();
    *why = "damaged metafile: " + tally.damage;
    return GenericError;
  }
  result->width = width;
  result->height = height;
  result->records_drawn = tally.drawn;
  result->records_skipped = tally.skipped;
  if (tally.drawn == 0 && tally.skipped > 0) {
    canvas->Release();
    *why = SkippedTypes(tally);
    return GenericError;
  }
  Unpremultiply(canvas);
  return Ok;
}

}  // namespace Gdiplus::detail
