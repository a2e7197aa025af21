// Drawing on bitmaps: clear, draw with stretching, thumbnails, and GDI bitmap handles.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gdiplus/image.h"

namespace Gdiplus {

using detail::AsBitmap;
using detail::Bitmap;

// Pixels behind an HBITMAP: width × height four-byte pixels in packed top-down rows, with bytes B,
// G, R, A.
struct GdiBitmap {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bits;
};

namespace {

// Settings Draw reads for one target bitmap; the target is not owned.
class Graphics final : public GpGraphics {
 public:
  explicit Graphics(Bitmap* t) : target(t) {}
  Bitmap* target;
  InterpolationMode interpolation = InterpolationModeDefault;
  CompositingMode compositing = CompositingModeSourceOver;
};

Graphics* AsGraphics(GpGraphics* g) {
  return static_cast<Graphics*>(g);
}

// Weights for consecutive source positions, starting at first.
struct Tap {
  int32_t first = 0;
  std::vector<float> weights;
};

// For destination positions `from` to `to` (of `out` in all), the source positions and weights
// covering each: area coverage when shrinking, linear interpolation when enlarging, nearest when
// asked. Only the positions asked for are worked out, so a destination far larger than what is seen
// of it costs no more than the part seen.
std::vector<Tap> Taps(int32_t in, int64_t out, int64_t from, int64_t to, bool nearest) {
  // One tap per destination index from `from` up to `to`.
  std::vector<Tap> taps(static_cast<size_t>(to - from));
  const double scale = static_cast<double>(in) / static_cast<double>(out);
  for (int64_t o = from; o < to; ++o) {
    Tap& t = taps[static_cast<size_t>(o - from)];
    if (nearest) {
      // Takes the source pixel under the destination centre; e.g. scale 2 and o 1 give source 3.
      t.first = std::min<int32_t>(in - 1, static_cast<int32_t>((o + 0.5) * scale));
      t.weights = {1.0f};
    } else if (scale > 1.0) {
      // Output o covers [o × scale, (o + 1) × scale), and each source pixel is weighted by its
      // overlap over scale, so the weights sum to 1. E.g. 3 into 2 gives scale 1.5, and o 0 weighs
      // pixel 0 at 0.667 and pixel 1 at 0.333.
      double a = o * scale, b = (o + 1) * scale;
      int32_t i0 = static_cast<int32_t>(std::floor(a)), i1 = std::min(in, static_cast<int32_t>(std::ceil(b)));
      t.first = i0;
      for (int32_t i = i0; i < i1; ++i) {
        double cover = std::min<double>(b, i + 1) - std::max<double>(a, i);
        t.weights.push_back(static_cast<float>(cover / scale));
      }
    } else {
      // Centres are aligned; e.g. 2 into 4 gives scale 0.5, o 1 gives c 0.25 and weights 0.75 and
      // 0.25, and o 0 clamps to 0 with weight 1.
      double c = (o + 0.5) * scale - 0.5;
      if (c < 0) c = 0;
      if (c > in - 1) c = in - 1;
      int32_t i0 = static_cast<int32_t>(std::floor(c));
      double f = c - i0;
      t.first = i0;
      if (i0 + 1 < in && f > 0) {
        t.weights = {static_cast<float>(1 - f), static_cast<float>(f)};
      } else {
        t.weights = {1.0f};
      }
    }
  }
  return taps;
}

// Draws source rectangle sx, sy, sw, sh into destination rectangle dx, dy, dw, dh on g's target,
// stretching as needed and blending per g's compositing mode.
GpStatus Draw(Graphics* g, Bitmap* src, int32_t dx, int32_t dy, int32_t dw, int32_t dh, int32_t sx,
              int32_t sy, int32_t sw, int32_t sh) {
  Bitmap* dst = g->target;
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return InvalidParameter;
  if (GpStatus s = src->EnsurePixels(); s != Ok) return s;
  if (GpStatus s = dst->EnsurePixels(); s != Ok) return s;
  // Written as subtractions so sx + sw cannot overflow.
  if (sx < 0 || sy < 0 || sx > src->width - sw || sy > src->height - sh) return InvalidParameter;
  // Clip first: only the part of the destination on the target is worked out.
  const int64_t x0 = std::max<int64_t>(0, dx), x1 = std::min<int64_t>(dst->width, int64_t{dx} + dw);
  const int64_t y0 = std::max<int64_t>(0, dy), y1 = std::min<int64_t>(dst->height, int64_t{dy} + dh);
  // A destination entirely off the target draws nothing and succeeds.
  if (x0 >= x1 || y0 >= y1) return Ok;
  const int32_t vis = static_cast<int32_t>(x1 - x0);
  const bool copy = g->compositing == CompositingModeSourceCopy;
  const uint32_t sbpp = GetPixelFormatSize(src->format), dbpp = GetPixelFormatSize(dst->format);
  std::vector<uint32_t> line(static_cast<size_t>(vis)), out_row(static_cast<size_t>(vis));
  // Blends `pixels` (the visible span of destination row ty) onto the target.
  auto blend_row = [&](int32_t ty, const uint32_t* pixels) {
    // The visible span is read into ARGB, blended, and written back in the target's format.
    uint8_t* drow = dst->Row(ty) + x0 * dbpp / 8;
    detail::RowToArgb(drow, dst->format, dst->palette, static_cast<int32_t>(x0), vis, line.data());
    for (int32_t x = 0; x < vis; ++x) {
      uint32_t s = pixels[x], a = s >> 24;
      uint32_t& d = line[x];
      // SourceCopy and opaque pixels replace the target; a zero alpha leaves it as it is.
      if (copy || a == 255) {
        d = s;
      } else if (a != 0) {
        uint32_t da = d >> 24;
        // Straight-alpha over; e.g. a 128 over da 255 gives 128 + 127 = 255.
        uint32_t oa = a + da * (255 - a) / 255;
        auto ch = [&](int shift) {
          uint32_t sc = s >> shift & 255, dc = d >> shift & 255;
          // Each channel is weighted by its alpha and then divided by the output alpha, so the
          // result stays unpremultiplied.
          uint32_t v = (sc * a * 255 + dc * da * (255 - a)) / 255;
          return oa ? std::min(255u, (v + oa / 2) / oa) : 0u;
        };
        d = oa << 24 | ch(16) << 16 | ch(8) << 8 | ch(0);
      }
    }
    detail::RowFromArgb(line.data(), dst->format, static_cast<int32_t>(x0), vis, drow);
  };
  // Equal sizes skip filtering and convert rows directly.
  if (dw == sw && dh == sh) {
    std::vector<uint32_t> row(static_cast<size_t>(vis));
    // The source column under the first visible destination column.
    const int32_t cx = sx + static_cast<int32_t>(x0 - dx);
    for (int64_t ty = y0; ty < y1; ++ty) {
      const int32_t y = sy + static_cast<int32_t>(ty - dy);
      detail::RowToArgb(src->Row(y) + static_cast<int64_t>(cx) * sbpp / 8, src->format, src->palette, cx, vis,
                        row.data());
      blend_row(static_cast<int32_t>(ty), row.data());
    }
    return Ok;
  }
  const bool nearest = g->interpolation == InterpolationModeNearestNeighbor;
  std::vector<Tap> tx, ty;
  try {
    // Taps are built only for the visible span, so a huge clipped destination costs no more than
    // what shows.
    tx = Taps(sw, dw, x0 - dx, x1 - dx, nearest);
    ty = Taps(sh, dh, y0 - dy, y1 - dy, nearest);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  // The source columns the visible span reads.
  const int32_t c0 = tx.front().first;
  const int32_t c1 = tx.back().first + static_cast<int32_t>(tx.back().weights.size());
  const int32_t ncols = c1 - c0;
  // The source row span c0 to c1 is converted once per row; taps index it relative to c0.
  std::vector<uint32_t> argb(static_cast<size_t>(ncols));
  std::vector<float> pre(static_cast<size_t>(ncols) * 4), acc(static_cast<size_t>(vis) * 4);
  // Source rows filtered across, premultiplied; the last few are kept, as neighbouring rows share them.
  struct Filtered {
    int32_t row = -1;
    std::vector<float> px;
  };
  // Four slots reused in turn, so a source row shared by successive destination rows is filtered
  // once.
  Filtered cache[4];
  size_t next_slot = 0;
  auto filtered = [&](int32_t r) -> const std::vector<float>& {
    for (Filtered& f : cache)
      if (f.row == r) return f.px;
    Filtered& f = cache[next_slot++ % 4];
    f.row = r;
    f.px.assign(static_cast<size_t>(vis) * 4, 0.0f);
    detail::RowToArgb(src->Row(sy + r) + static_cast<int64_t>(sx + c0) * sbpp / 8, src->format, src->palette,
                      sx + c0, ncols, argb.data());
    for (int32_t x = 0; x < ncols; ++x) {
      // Premultiplied floats in B, G, R, A order, with alpha from 0 to 1.
      float a = static_cast<float>(argb[x] >> 24) / 255.0f;
      pre[4 * x] = static_cast<float>(argb[x] & 255) * a;
      pre[4 * x + 1] = static_cast<float>(argb[x] >> 8 & 255) * a;
      pre[4 * x + 2] = static_cast<float>(argb[x] >> 16 & 255) * a;
      pre[4 * x + 3] = a;
    }
    for (int32_t x = 0; x < vis; ++x) {
      const Tap& t = tx[x];
      float* o = f.px.data() + 4 * static_cast<size_t>(x);
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = pre.data() + 4 * static_cast<size_t>(t.first - c0 + static_cast<int32_t>(k));
        for (int c = 0; c < 4; ++c) o[c] += p[c] * t.weights[k];
      }
    }
    return f.px;
  };
  for (int32_t y = 0; y < static_cast<int32_t>(ty.size()); ++y) {
    const Tap& t = ty[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    // Vertical pass: the horizontally filtered rows are summed with this row's weights.
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const std::vector<float>& row = filtered(t.first + static_cast<int32_t>(k));
      const float w = t.weights[k];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += row[i] * w;
    }
    for (int32_t x = 0; x < vis; ++x) {
      const float* p = acc.data() + 4 * static_cast<size_t>(x);
      float a = p[3];
      // Unpremultiplies; a zero alpha gives transparent black.
      uint32_t av = static_cast<uint32_t>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255.0f));
      auto ch = [&](int c) -> uint32_t {
        if (a <= 0) return 0;
        return static_cast<uint32_t>(std::lround(std::clamp(p[c] / a, 0.0f, 255.0f)));
      };
      out_row[x] = av << 24 | ch(2) << 16 | ch(1) << 8 | ch(0);
    }
    blend_row(static_cast<int32_t>(y0 + y), out_row.data());
  }
  return Ok;
}

}  // namespace

// The context draws onto image's own bitmap and is freed with GdipDeleteGraphics; indexed bitmaps
// are refused.
GpStatus GdipGetImageGraphicsContext(GpImage* image, GpGraphics** graphics) {
  if (!image || !graphics) return InvalidParameter;
  Bitmap* b = AsBitmap(image);
  if (IsIndexedPixelFormat(b->format)) return OutOfMemory;  // as the platform answers for indexed targets
  if (GpStatus s = b->EnsurePixels(); s != Ok) return s;
  *graphics = new Graphics(b);
  return Ok;
}

GpStatus GdipDeleteGraphics(GpGraphics* graphics) {
  if (!graphics) return InvalidParameter;
  delete AsGraphics(graphics);
  return Ok;
}

GpStatus GdipGraphicsClear(GpGraphics* graphics, ARGB color) {
  if (!graphics) return InvalidParameter;
  Bitmap* b = AsGraphics(graphics)->target;
  // Refused while the bitmap is locked. The colour is converted into the target's format for every
  // row.
  if (b->lock.active) return WrongState;
  std::vector<uint32_t> row(static_cast<size_t>(b->width), color);
  for (int32_t y = 0; y < b->height; ++y) detail::RowFromArgb(row.data(), b->format, 0, b->width, b->Row(y));
  return Ok;
}

GpStatus GdipSetInterpolationMode(GpGraphics* graphics, InterpolationMode mode) {
  if (!graphics || mode < 0 || mode > InterpolationModeHighQualityBicubic) return InvalidParameter;
  AsGraphics(graphics)->interpolation = mode;
  return Ok;
}

GpStatus GdipSetCompositingMode(GpGraphics* graphics, CompositingMode mode) {
  if (!graphics || (mode != CompositingModeSourceOver && mode != CompositingModeSourceCopy))
    return InvalidParameter;
  AsGraphics(graphics)->compositing = mode;
  return Ok;
}

GpStatus GdipDrawImageI(GpGraphics* graphics, GpImage* image, int32_t x, int32_t y) {
  if (!graphics || !image) return InvalidParameter;
  Bitmap* s = AsBitmap(image);
  return Draw(AsGraphics(graphics), s, x, y, s->width, s->height, 0, 0, s->width, s->height);
}

GpStatus GdipDrawImageRectI(GpGraphics* graphics, GpImage* image, int32_t x, int32_t y, int32_t width,
                            int32_t height) {
  if (!graphics || !image) return InvalidParameter;
  Bitmap* s = AsBitmap(image);
  return Draw(AsGraphics(graphics), s, x, y, width, height, 0, 0, s->width, s->height);
}

GpStatus GdipDrawImageRectRectI(GpGraphics* graphics, GpImage* image, int32_t dst_x, int32_t dst_y,
                                int32_t dst_width, int32_t dst_height, int32_t src_x, int32_t src_y,
                                int32_t src_width, int32_t src_height, GpUnit src_unit) {
  if (!graphics || !image || src_unit != UnitPixel) return InvalidParameter;
  // Drawing a bitmap onto its own context returns ObjectBusy in this call.
  if (AsBitmap(image) == AsGraphics(graphics)->target) return ObjectBusy;
  return Draw(AsGraphics(graphics), AsBitmap(image), dst_x, dst_y, dst_width, dst_height, src_x, src_y,
              src_width, src_height);
}

// Makes a new 32bpp ARGB bitmap of exactly width × height and stretches the whole source into it
// with SourceCopy and filtered sampling. dpi is copied, and the aspect ratio is not kept.
GpStatus GdipGetImageThumbnail(GpImage* image, uint32_t width, uint32_t height, GpImage** thumbnail) {
  if (!image || !thumbnail || width == 0 || height == 0) return InvalidParameter;
  auto t = std::make_unique<Bitmap>();
  if (GpStatus s =
          t->Allocate(static_cast<int32_t>(width), static_cast<int32_t>(height), PixelFormat32bppARGB);
      s != Ok)
    return s;
  Bitmap* src = AsBitmap(image);
  t->dpi_x = src->dpi_x;
  t->dpi_y = src->dpi_y;
  Graphics g(t.get());
  g.compositing = CompositingModeSourceCopy;
  g.interpolation = InterpolationModeHighQuality;
  if (GpStatus s = Draw(&g, src, 0, 0, t->width, t->height, 0, 0, src->width, src->height); s != Ok) return s;
  *thumbnail = t.release();
  return Ok;
}

// ---- GDI bitmap handles ------------------------------------------------------------------------------
GpStatus GdipCreateHBITMAPFromBitmap(GpBitmap* bitmap, HBITMAP* hbitmap, ARGB background) {
  if (!bitmap || !hbitmap) return InvalidParameter;
  Bitmap* b = AsBitmap(bitmap);
  if (GpStatus s = b->EnsurePixels(); s != Ok) return s;
  auto h = std::make_unique<GdiBitmap>();
  h->width = b->width;
  h->height = b->height;
  try {
    h->bits.resize(static_cast<size_t>(b->width) * b->height * 4);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  std::vector<uint32_t> row(static_cast<size_t>(b->width));
  const uint32_t ba = background >> 24;
  for (int32_t y = 0; y < b->height; ++y) {
    detail::RowToArgb(b->Row(y), b->format, b->palette, 0, b->width, row.data());
    uint8_t* d = h->bits.data() + static_cast<size_t>(y) * b->width * 4;
    for (int32_t x = 0; x < b->width; ++x) {
      uint32_t s = row[x], a = s >> 24;
      for (int c = 0; c < 3; ++c) {
        // Channels 0 to 2 are B, G and R, counting up from the low byte.
        uint32_t sc = s >> (8 * c) & 255, bc = (background >> (8 * c) & 255) * ba / 255;
        d[4 * x + c] = static_cast<uint8_t>((sc * a + bc * (255 - a) + 127) / 255);
      }
      d[4 * x + 3] = static_cast<uint8_t>(a + ba * (255 - a) / 255);
    }
  }
  *hbitmap = h.release();
  return Ok;
}

GpStatus GdipCreateBitmapFromHBITMAP(HBITMAP hbitmap, void*, GpBitmap** bitmap) {
  if (!hbitmap || !bitmap) return InvalidParameter;
  auto b = std::make_unique<Bitmap>();
  // Rows are copied as 32bpp RGB; the fourth byte is copied, but that format ignores it.
  if (GpStatus s = b->Allocate(hbitmap->width, hbitmap->height, PixelFormat32bppRGB); s != Ok) return s;
  for (int32_t y = 0; y < b->height; ++y)
    std::memcpy(b->Row(y), hbitmap->bits.data() + static_cast<size_t>(y) * b->width * 4,
                static_cast<size_t>(b->width) * 4);
  *bitmap = b.release();
  return Ok;
}

// bits points into hbitmap and stays valid until GdiDeleteBitmap.
GpStatus GdiGetBitmapBits(HBITMAP hbitmap, int32_t* width, int32_t* height, const uint8_t** bits) {
  if (!hbitmap || !width || !height || !bits) return InvalidParameter;
  *width = hbitmap->width;
  *height = hbitmap->height;
  *bits = hbitmap->bits.data();
  return Ok;
}

void GdiDeleteBitmap(HBITMAP hbitmap) {
  delete hbitmap;
}

}  // namespace Gdiplus
