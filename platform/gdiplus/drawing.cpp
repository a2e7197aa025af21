// Drawing on bitmaps: clear, draw with stretching, thumbnails, and GDI bitmap handles.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gdiplus/image.h"

namespace Gdiplus {

using detail::AsBitmap;
using detail::Bitmap;

struct GdiBitmap {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bits;
};

namespace {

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

struct Tap {
  int32_t first = 0;
  std::vector<float> weights;
};

// For each of `out` destination positions, the source positions and weights covering it: area
// coverage when shrinking, linear interpolation when enlarging, nearest when asked.
std::vector<Tap> Taps(int32_t in, int32_t out, bool nearest) {
  std::vector<Tap> taps(static_cast<size_t>(out));
  const double scale = static_cast<double>(in) / out;
  for (int32_t o = 0; o < out; ++o) {
    Tap& t = taps[o];
    if (nearest) {
      t.first = std::min(in - 1, static_cast<int32_t>((o + 0.5) * scale));
      t.weights = {1.0f};
    } else if (scale > 1.0) {
      double a = o * scale, b = (o + 1) * scale;
      int32_t i0 = static_cast<int32_t>(std::floor(a)), i1 = std::min(in, static_cast<int32_t>(std::ceil(b)));
      t.first = i0;
      for (int32_t i = i0; i < i1; ++i) {
        double cover = std::min<double>(b, i + 1) - std::max<double>(a, i);
        t.weights.push_back(static_cast<float>(cover / scale));
      }
    } else {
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

// Resamples premultiplied float pixels (4 a pixel) from sw x sh to dw x dh.
GpStatus Resample(const std::vector<float>& src, int32_t sw, int32_t sh, int32_t dw, int32_t dh, bool nearest,
                  std::vector<float>* dst) {
  std::vector<Tap> tx = Taps(sw, dw, nearest), ty = Taps(sh, dh, nearest);
  std::vector<float> mid;
  try {
    mid.assign(static_cast<size_t>(dw) * sh * 4, 0.0f);
    dst->assign(static_cast<size_t>(dw) * dh * 4, 0.0f);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  for (int32_t y = 0; y < sh; ++y) {
    const float* row = src.data() + static_cast<size_t>(y) * sw * 4;
    float* out = mid.data() + static_cast<size_t>(y) * dw * 4;
    for (int32_t x = 0; x < dw; ++x) {
      const Tap& t = tx[x];
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = row + static_cast<size_t>(t.first + static_cast<int32_t>(k)) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * t.weights[k];
      }
      std::memcpy(out + 4 * x, acc, sizeof acc);
    }
  }
  for (int32_t y = 0; y < dh; ++y) {
    const Tap& t = ty[y];
    float* out = dst->data() + static_cast<size_t>(y) * dw * 4;
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const float* row = mid.data() + static_cast<size_t>(t.first + static_cast<int32_t>(k)) * dw * 4;
      const float w = t.weights[k];
      for (int32_t i = 0; i < dw * 4; ++i) out[i] += row[i] * w;
    }
  }
  return Ok;
}

GpStatus Draw(Graphics* g, Bitmap* src, int32_t dx, int32_t dy, int32_t dw, int32_t dh, int32_t sx,
              int32_t sy, int32_t sw, int32_t sh) {
  Bitmap* dst = g->target;
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return InvalidParameter;
  if (GpStatus s = src->EnsurePixels(); s != Ok) return s;
  if (GpStatus s = dst->EnsurePixels(); s != Ok) return s;
  if (sx < 0 || sy < 0 || sx > src->width - sw || sy > src->height - sh) return InvalidParameter;
  if (detail::CheckSize(dw, dh) != Ok) return ValueOverflow;
  const bool copy = g->compositing == CompositingModeSourceCopy;
  const uint32_t sbpp = GetPixelFormatSize(src->format), dbpp = GetPixelFormatSize(dst->format);
  std::vector<uint32_t> line(static_cast<size_t>(std::max(sw, dw)));
  std::vector<uint32_t> out_row(static_cast<size_t>(dw));
  auto blend_row = [&](int32_t y, const uint32_t* pixels) {
    int32_t ty = dy + y;
    if (ty < 0 || ty >= dst->height) return;
    int32_t x0 = std::max(0, dx), x1 = std::min(dst->width, dx + dw);
    if (x0 >= x1) return;
    uint8_t* drow = dst->Row(ty) + static_cast<int64_t>(x0) * dbpp / 8;
    detail::RowToArgb(drow, dst->format, dst->palette, x0, x1 - x0, line.data());
    for (int32_t x = x0; x < x1; ++x) {
      uint32_t s = pixels[x - dx], a = s >> 24;
      uint32_t& d = line[x - x0];
      if (copy || a == 255) {
        d = s;
      } else if (a != 0) {
        uint32_t da = d >> 24;
        uint32_t oa = a + da * (255 - a) / 255;
        auto ch = [&](int shift) {
          uint32_t sc = s >> shift & 255, dc = d >> shift & 255;
          uint32_t v = (sc * a * 255 + dc * da * (255 - a)) / 255;
          return oa ? std::min(255u, (v + oa / 2) / oa) : 0u;
        };
        d = oa << 24 | ch(16) << 16 | ch(8) << 8 | ch(0);
      }
    }
    detail::RowFromArgb(line.data(), dst->format, x0, x1 - x0, drow);
  };
  if (dw == sw && dh == sh) {
    std::vector<uint32_t> row(static_cast<size_t>(sw));
    for (int32_t y = 0; y < sh; ++y) {
      detail::RowToArgb(src->Row(sy + y) + static_cast<int64_t>(sx) * sbpp / 8, src->format, src->palette, sx,
                        sw, row.data());
      blend_row(y, row.data());
    }
    return Ok;
  }
  std::vector<float> in, out;
  try {
    in.resize(static_cast<size_t>(sw) * sh * 4);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  std::vector<uint32_t> row(static_cast<size_t>(sw));
  for (int32_t y = 0; y < sh; ++y) {
    detail::RowToArgb(src->Row(sy + y) + static_cast<int64_t>(sx) * sbpp / 8, src->format, src->palette, sx,
                      sw, row.data());
    float* p = in.data() + static_cast<size_t>(y) * sw * 4;
    for (int32_t x = 0; x < sw; ++x) {
      float a = static_cast<float>(row[x] >> 24) / 255.0f;
      p[4 * x] = static_cast<float>(row[x] & 255) * a;
      p[4 * x + 1] = static_cast<float>(row[x] >> 8 & 255) * a;
      p[4 * x + 2] = static_cast<float>(row[x] >> 16 & 255) * a;
      p[4 * x + 3] = a;
    }
  }
  if (GpStatus s = Resample(in, sw, sh, dw, dh, g->interpolation == InterpolationModeNearestNeighbor, &out);
      s != Ok)
    return s;
  for (int32_t y = 0; y < dh; ++y) {
    const float* p = out.data() + static_cast<size_t>(y) * dw * 4;
    for (int32_t x = 0; x < dw; ++x) {
      float a = p[4 * x + 3];
      uint32_t av = static_cast<uint32_t>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255.0f));
      auto ch = [&](int c) -> uint32_t {
        if (a <= 0) return 0;
        return static_cast<uint32_t>(std::lround(std::clamp(p[4 * x + c] / a, 0.0f, 255.0f)));
      };
      out_row[x] = av << 24 | ch(2) << 16 | ch(1) << 8 | ch(0);
    }
    blend_row(y, out_row.data());
  }
  return Ok;
}

}  // namespace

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
  if (AsBitmap(image) == AsGraphics(graphics)->target) return ObjectBusy;
  return Draw(AsGraphics(graphics), AsBitmap(image), dst_x, dst_y, dst_width, dst_height, src_x, src_y,
              src_width, src_height);
}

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
  if (GpStatus s = b->Allocate(hbitmap->width, hbitmap->height, PixelFormat32bppRGB); s != Ok) return s;
  for (int32_t y = 0; y < b->height; ++y)
    std::memcpy(b->Row(y), hbitmap->bits.data() + static_cast<size_t>(y) * b->width * 4,
                static_cast<size_t>(b->width) * 4);
  *bitmap = b.release();
  return Ok;
}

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
