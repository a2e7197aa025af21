// Internal: the device context of a metafile being played (pens, brushes, fonts, regions, map
// modes, transforms) and the player of GDI operations that draws with cairo.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/gdiplus/image.h"

namespace Gdiplus::detail::metafile {

constexpr size_t kMaxObjects = size_t{1} << 16;
constexpr size_t kMaxSavedStates = size_t{1} << 12;

struct Dib;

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

inline bool Finite(double v) {
  return std::isfinite(v) && std::fabs(v) < 1e12;
}

// The player of GDI operations: what the record readers call. Coordinates are logical units.
class Player {
 public:
  Player(Bitmap* canvas, uint64_t work_bound);
  ~Player();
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
  bool AddObjectLowest(Object o);
  bool SetObject(uint32_t index, Object o);
  void DeleteObject(uint32_t index);
  const Object* GetObject(uint32_t index) const;
  bool Select(uint32_t index);
  bool SelectStock(uint32_t n);

  // ---- state ----
  bool SaveDc();
  void RestoreDc(int32_t n);
  void SetWorld(const cairo_matrix_t& m);

  // Logical units to canvas pixels.
  cairo_matrix_t Transform() const;

  // ---- paths ----
  void BeginPath();
  void EndPath();
  void AbortPath();
  void CloseFigure();
  // Fill, stroke or both with the path of the last bracket; clip with it.
  void PaintPath(bool fill, bool stroke);
  void ClipPath(int mode);

  // ---- clipping by rectangles and regions ----
  void IntersectClipRect(double l, double t, double r, double b);
  void ExcludeClipRect(double l, double t, double r, double b);
  // Regions for clipping are in device units (`device`), others in logical units.
  void SelectClipRegion(const Region& region, int mode, bool device);
  void PaintRegion(const Region& region, const Brush& brush);
  void FrameRegion(const Region& region, const Brush& brush, double w, double h);

  // ---- shapes ----
  void MoveTo(double x, double y);
  void LineTo(double x, double y);
  // Points as x, y pairs. `closed`: a polygon outline (filled when `fill`).
  void Poly(const double* pts, size_t n, bool closed, bool fill, bool continue_from_current = false);
  void Polyline(const double* pts, size_t n, bool continue_from_current);
  // Beziers: a start point then three points a curve (or, continuing, three points a curve).
  void Bezier(const double* pts, size_t n, bool continue_from_current);
  // Poly-polygons and poly-polylines: `counts` points each.
  void PolyPoly(const double* pts, const std::vector<uint32_t>& counts, bool closed);
  void Rectangle(double l, double t, double r, double b);
  void RoundRect(double l, double t, double r, double b, double cw, double ch);
  void Ellipse(double l, double t, double r, double b);
  // kind: 0 arc, 1 chord, 2 pie, 3 arc continuing from the current position.
  void Arc(int kind, double l, double t, double r, double b, double xs, double ys, double xe, double ye);
  // A rectangle filled with the brush (pattern copies) or with black or white.
  void PatBlt(double x, double y, double w, double h, uint32_t rop);
  void SetPixel(double x, double y, uint32_t color);

  // A gradient over a rectangle, from the colour at one corner to the colour at the other.
  void GradientRect(double l, double t, double r, double b, const double c0[4], const double c1[4],
                    bool vertical);
  void GradientTriangle(const double pts[6], const double colors[3][4]);

  // ---- text ----
  // `dx`: the advance after each character in logical units (empty: the font's own advances).
  void Text(double x, double y, const std::u32string& text, const std::vector<double>& dx, uint32_t options,
            const double* rect);

  // ---- bitmaps ----
  // Draws the part (sx, sy, sw, sh) of `dib` (rows counted from the top; negative sizes mirror) onto
  // the logical rectangle (dx, dy, dw, dh) (negative sizes mirror). `constant_alpha` 0..255 scales the
  // source; `src_alpha` uses the pixels' own (premultiplied) alpha.
  void DrawDib(const Dib& dib, double dx, double dy, double dw, double dh, double sx, double sy, double sw,
               double sh, uint32_t rop, int constant_alpha, bool src_alpha);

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

  static std::string Utf8(char32_t c);
  // Text's opaque rectangle (logical left, top, right, bottom) in the background colour.
  void OpaqueRect(const double* rect);
  // The characters of a line from (ox, oy) in text space: at the font's own advances when `dx` is
  // empty, else each at its own.
  void ShowChars(const std::vector<std::string>& chars, const std::string& all, const std::vector<double>& dx,
                 double ox, double oy);

  static bool Aligned(const cairo_matrix_t& m) { return m.xy == 0 && m.yx == 0; }

  static cairo_operator_t BitmapOperator(uint32_t rop);

  void ClearSavedPath();
  void SetMatrix(const cairo_matrix_t& m);
  void StartShape();
  void AddPoint(double x, double y, bool move);
  // Starts a figure at the current position (`continue_from_current`) or at the first of `pts`: the
  // index of the point that follows.
  size_t StartFigure(const double* pts, bool continue_from_current);
  template <typename F>
  void Bracket(F build) {
    shape_box_ = Box{};
    SetMatrix(Transform());
    build();
    path_box_ = path_box_ | shape_box_;
  }
  // Adds the figure `build` makes to the open path, or else draws it: filled (when `fill`) and stroked.
  template <typename F>
  void Shape(F build, bool fill = true) {
    if (in_path_) return Bracket(build);
    StartShape();
    build();
    if (Charge(shape_box_, true)) {
      if (fill) FillCurrent(false);
      StrokeCurrent(false);
    }
    cairo_new_path(cr_);
  }
  // An ellipse arc (centre, radii, from angle a0 to a1) added to the path.
  void EllipseArc(double cx, double cy, double rx, double ry, double a0, double a1, bool move, bool negative);

  // Charges the work of an operation over `box` (canvas pixels, with the pen around it when
  // `stroke`); false when it is not drawn (off the canvas, or past the bound).
  bool Charge(Box box, bool stroke, uint64_t per_pixel = 1);

  // Lines that curves are cut into, charged as they are added to a path (drawn or kept for a clip).
  void ChargeSegments(double segments);

  // A path of many points pays for the crossings of its segments (of their outlines, for a stroke),
  // which cairo's tessellation works through one by one: 64 pixels' worth of work a pair that may cross.
  static constexpr uint64_t kCrossingsFrom = 256, kCrossingWeight = 64;
  // A line of a curve, in pixels' worth of work: cairo cuts it, then tessellates or clips with it.
  static constexpr double kSegmentWeight = 8;
  uint64_t CrossingCost(bool stroke);

  // What the clip adds to an operation over `area` pixels: about 300 pixels' worth of work an edge
  // (cairo works out the clip's polygon for each operation), and the area again for each part.
  uint64_t ClipCost(uint64_t area) const;
  void ResetClip();
  // A clip record: its own edges are charged once, with a share for each part it joins (cairo walks
  // the parts as it adds one), and every later operation pays for them.
  void AddClip(uint64_t edges);

  void SetColor(uint32_t colorref, double alpha);
  uint32_t Rop2Color(uint32_t color) const;

  // Fills the current path with the brush; `rect_fill` for rectangles filled whole.
  void FillCurrent(bool rect_fill);
  // The pixels of a pattern brush's bitmap, decoded (and charged) once for all the fills with it:
  // null when the bitmap is not one a pattern is drawn with.
  cairo_surface_t* PatternSurface(const std::shared_ptr<std::vector<uint8_t>>& pattern);

  void StrokeCurrent(bool);

  double PathLength();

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
  // Faces looked up for text: a face not seen before costs fontconfig a search of the fonts.
  static constexpr uint64_t kFaceLookupWeight = uint64_t{1} << 18;
  std::unordered_set<std::string> faces_;
  // The patterns decoded, each with its bitmap kept while its surface is (null: not drawable); the
  // oldest makes room past kPatternsKept.
  static constexpr size_t kPatternsKept = 16;
  std::vector<std::pair<std::shared_ptr<std::vector<uint8_t>>, cairo_surface_t*>> patterns_;
};

}  // namespace Gdiplus::detail::metafile
