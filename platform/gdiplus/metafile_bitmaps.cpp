// Bitmaps: device-independent bitmaps read from records and drawn, pattern brushes.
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

namespace {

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

// Where a bitmap is sampled: blocks of step_u x step_v source pixels from (iu0, iv0), cols x rows
// of them, each read at taps_u x taps_v places.
struct SampleGrid {
  int64_t iu0, iv0, step_u, step_v, cols, rows, taps_u, taps_v;
};

// A place in a block that varies from block to block.
int64_t Jitter(int64_t a, int64_t b, int64_t c) {
  uint64_t h = static_cast<uint64_t>(a) * 0x9E3779B97F4A7C15ull ^
               static_cast<uint64_t>(b) * 0xC2B2AE3D27D4EB4Full ^
               static_cast<uint64_t>(c) * 0x165667B19E3779F9ull;
  h ^= h >> 29;
  return static_cast<int64_t>(h & 0xFFFFFF);
}

// Fills `s` (cols x rows) with the average of each block's samples, premultiplied for cairo; pixels
// of an alpha-blended bitmap (`src_alpha`) are premultiplied already.
void FillSamples(cairo_surface_t* s, const Dib& dib, const SampleGrid& g, bool src_alpha) {
  cairo_surface_flush(s);
  uint8_t* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int64_t j = 0; j < g.rows; ++j) {
    uint32_t* out = reinterpret_cast<uint32_t*>(data + j * stride);
    const int64_t vb = g.iv0 + j * g.step_v, ve = std::min<int64_t>(vb + g.step_v, dib.height);
    for (int64_t i = 0; i < g.cols; ++i) {
      const int64_t ub = g.iu0 + i * g.step_u, ue = std::min<int64_t>(ub + g.step_u, dib.width);
      uint64_t acc[4] = {0, 0, 0, 0}, n = 0;
      for (int64_t tv = 0; tv < g.taps_v; ++tv) {
        const int64_t span_v = ve - vb;
        int64_t v = vb + (tv * span_v + Jitter(i, j, tv) % span_v) / g.taps_v;
        for (int64_t tu = 0; tu < g.taps_u; ++tu) {
          const int64_t span_u = ue - ub;
          int64_t u = ub + (tu * span_u + Jitter(j, i, tu + 64 * tv + 1) % span_u) / g.taps_u;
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
               static_cast<uint32_t>((acc[1] + n / 2) / n) << 8 | static_cast<uint32_t>((acc[0] + n / 2) / n);
    }
  }
  cairo_surface_mark_dirty(s);
}

}  // namespace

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

void Player::DrawDib(const Dib& dib, double dx, double dy, double dw, double dh, double sx, double sy,
                     double sw, double sh, uint32_t rop, int constant_alpha, bool src_alpha) {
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
  int64_t step_u = scale_u > 0 ? std::max<int64_t>(1, static_cast<int64_t>(std::min(0.5 / scale_u, 1e9))) : 1;
  int64_t step_v = scale_v > 0 ? std::max<int64_t>(1, static_cast<int64_t>(std::min(0.5 / scale_v, 1e9))) : 1;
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
  FillSamples(s, dib, SampleGrid{iu0, iv0, step_u, step_v, cols, rows, taps_u, taps_v}, src_alpha);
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

cairo_operator_t Player::BitmapOperator(uint32_t rop) {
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

// BITBLT, STRETCHBLT, ALPHABLEND, TRANSPARENTBLT
bool EmfRecord::Blt() {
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
    return false;
  }
  if (cb_bmi == 0) {
    pl.PatBlt(dx, dy, dw, dh, rop);
    Drew();
    return true;
  }
  Dib dib;
  DibCheck c = DibAt(off_bmi, cb_bmi, off_bits, cb_bits, &dib);
  if (c == DibCheck::kDamaged) {
    t.damage = "the bitmap of record " + std::to_string(n + 1) + " is cut short or damaged";
    return false;
  }
  if (c != DibCheck::kOk || type == 116) {
    t.Skip(type);
    return true;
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
  Drew();
  return true;
}

// SETDIBITSTODEVICE, STRETCHDIBITS
bool EmfRecord::StretchDib() {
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
    return false;
  }
  Dib dib;
  DibCheck c = DibAt(off_bmi, cb_bmi, off_bits, cb_bits, &dib);
  if (c == DibCheck::kDamaged) {
    t.damage = "the bitmap of record " + std::to_string(n + 1) + " is cut short or damaged";
    return false;
  }
  if (c != DibCheck::kOk || usage != 0) {
    t.Skip(type);
    return true;
  }
  // The source rectangle of a bottom-up bitmap counts rows from its bottom.
  double top = dib.top_down ? sy : dib.height - sy - sh;
  pl.DrawDib(dib, dx, dy, dw, dh, sx, top, sw, sh, rop, 255, false);
  Drew();
  return true;
}

// CREATEMONOBRUSH, CREATEDIBPATTERNBRUSHPT
bool EmfRecord::CreatePatternBrush() {
  uint32_t ih = p.U32le();
  p.U32le();
  uint32_t off_bmi = p.U32le(), cb_bmi = p.U32le(), off_bits = p.U32le(), cb_bits = p.U32le();
  Object o;
  o.kind = ObjectKind::kBrush;
  o.brush.style = kBsDibPatternPt;
  if (p.ok() && off_bmi >= 8 && off_bmi <= size && cb_bmi <= size - off_bmi && off_bits <= size &&
      cb_bits <= size - off_bits) {
    auto packed =
        std::make_shared<std::vector<uint8_t>>(d.data() + at + off_bmi, d.data() + at + off_bmi + cb_bmi);
    packed->insert(packed->end(), d.data() + at + off_bits, d.data() + at + off_bits + cb_bits);
    o.brush.pattern = packed;
  }
  pl.SetObject(ih, o);
  return true;
}

// DIBCREATEPATTERNBRUSH
bool WmfRecord::CreatePatternBrush() {
  p.U16le();
  p.U16le();
  Object o;
  o.kind = ObjectKind::kBrush;
  o.brush.style = kBsDibPatternPt;
  o.brush.pattern = std::make_shared<std::vector<uint8_t>>(p.data() + p.pos(), p.data() + p.size());
  pl.AddObjectLowest(o);
  return true;
}

// STRETCHDIB, DIBSTRETCHBLT, DIBBITBLT, SETDIBTODEV
bool WmfRecord::StretchDib() {
  double sx = 0, sy = 0, sw = 0, sh = 0, dx = 0, dy = 0, dw = 0, dh = 0;
  uint32_t rop = 0x00CC0020;
  bool dib_rows = false;  // source rows counted as the bitmap lays them (from the bottom)
  if (fn == 0x0F43) {
    rop = p.U32le();
    p.U16le();
    sh = S16(), sw = S16(), sy = S16(), sx = S16(), dh = S16(), dw = S16(), dy = S16(), dx = S16();
    dib_rows = true;
  } else if (fn == 0x0B41) {
    rop = p.U32le();
    sh = S16(), sw = S16(), sy = S16(), sx = S16(), dh = S16(), dw = S16(), dy = S16(), dx = S16();
  } else if (fn == 0x0940) {
    rop = p.U32le();
    sy = S16(), sx = S16();
    // Without a bitmap the record carries one more reserved word.
    if (words * 2 - 6 == 18) {
      S16();
      dh = S16(), dw = S16(), dy = S16(), dx = S16();
      pl.PatBlt(dx, dy, dw, dh, rop);
      Drew();
      return true;
    }
    dh = sh = S16(), dw = sw = S16(), dy = S16(), dx = S16();
  } else {
    p.U16le();
    p.U16le();  // usage, scan count, start scan
    p.U16le();
    sy = S16(), sx = S16();
    dh = sh = S16(), dw = sw = S16(), dy = S16(), dx = S16();
    dib_rows = true;
  }
  if (fn == 0x0B41 && words * 2 - 6 == 22) {  // no bitmap: a pattern fill
    pl.PatBlt(dx, dy, dw, dh, rop);
    Drew();
    return true;
  }
  if (!p.ok()) {
    t.damage = "record " + std::to_string(n + 1) + " (a bitmap) is cut short";
    return false;
  }
  Dib dib;
  DibCheck c = ReadDib(p.data() + p.pos(), p.left(), nullptr, 0, &dib);
  if (c == DibCheck::kDamaged) {
    t.damage = "the bitmap of record " + std::to_string(n + 1) + " is cut short or damaged";
    return false;
  }
  if (c != DibCheck::kOk) {
    t.Skip(fn);
    return true;
  }
  double top = dib_rows && !dib.top_down ? dib.height - sy - sh : sy;
  pl.DrawDib(dib, dx, dy, dw, dh, sx, top, sw, sh, rop, 255, false);
  Drew();
  return true;
}

}  // namespace Gdiplus::detail::metafile
