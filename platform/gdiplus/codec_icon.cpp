// Icons and cursors (.ico, .cur, .ani): our own parser, used by the icon decoder and the cursor calls.
#include <cstdlib>
#include <cstring>

#include "platform/gdiplus/image.h"
#include "platform/gdiplus/reader.h"

namespace Gdiplus {

// A decoded cursor or icon entry: colour (XOR) pixels and the AND mask.
struct GdiCursor {
  // Both color and mask hold width × height entries, indexed y * width + x.
  int32_t width = 0, height = 0;
  std::vector<uint32_t> color;  // ARGB, top row first
  // Where this bit is 1 and has_alpha is false, IconDecoder makes the pixel transparent and
  // GdiDrawIcon XORs the colour into the target instead of replacing it.
  std::vector<uint8_t> mask;    // 1 = keep the background, top row first
  bool has_color = false;       // more than 1 bit a pixel
  // When set, color's alpha decides coverage and mask is ignored, both in IconDecoder::Decode and
  // in GdiDrawIcon.
  bool has_alpha = false;       // 32 bits with an alpha channel in use
  // Cursors (type 2) take these from the directory; icons use the picture's centre.
  int32_t hotspot_x = 0, hotspot_y = 0;
};

namespace detail {
namespace {

// Largest width or height accepted for a PNG or DIB entry; DIB header heights may be twice this
// because they also count the AND mask.
constexpr int32_t kMaxIconSide = 1024;

struct DirEntry {
  int32_t width, height;
  // For cursors these fields are the hotspot; for icons the same bytes hold planes and bit count.
  uint16_t hot_x, hot_y, bpp;
  uint32_t size, offset;
};

// Reads the 6-byte header and then count 16-byte records. Records whose data falls outside the
// buffer or is under 16 bytes are skipped, not fatal. Choose and DecodeEntry rely on this to read
// the first 16 bytes of any kept entry. Returns false on a truncated table or when no record
// survives.
bool ReadDirectory(const uint8_t* data, size_t size, uint16_t* type, std::vector<DirEntry>* entries) {
  ByteReader r(data, size);
  if (r.U16le() != 0) return false;
  *type = r.U16le();
  uint16_t count = r.U16le();
  if (!r.ok() || (*type != 1 && *type != 2) || count == 0) return false;
  for (uint16_t i = 0; i < count; ++i) {
    DirEntry e;
    uint8_t w = r.U8(), h = r.U8();
    r.U8();
    r.U8();
    e.hot_x = r.U16le();
    e.hot_y = r.U16le();
    e.size = r.U32le();
    e.offset = r.U32le();
    if (!r.ok()) return false;
    // A stored 0 stands for 256, the only way a one-byte field can express it.
    e.width = w ? w : 256;
    e.height = h ? h : 256;
    e.bpp = *type == 1 ? e.hot_y : 0;
    // size - offset is only computed after offset < size is known, so it cannot wrap; e.g. file
    // size 1000, offset 990, size 20: 20 > 10, so the entry is dropped.
    if (e.offset >= size || e.size > size - e.offset || e.size < 16) continue;
    entries->push_back(e);
  }
  return !entries->empty();
}

// Decodes one entry (a PNG or a DIB with its AND mask).
bool DecodeEntry(const uint8_t* data, size_t size, GdiCursor* c) {
  // PNG entries are decoded through the PNG decoder into ARGB, with an all-zero mask so only their
  // alpha shapes them.
  if (size >= 8 && std::memcmp(data, "\x89PNG", 4) == 0) {
    GpStatus st;
    auto png = OpenPng(std::make_shared<Blob>(data, size), &st);
    if (!png) return false;
    Bitmap b;
    b.decoder = std::move(png);
    if (b.LoadFrame(0) != Ok || b.width > kMaxIconSide || b.height > kMaxIconSide || b.EnsurePixels() != Ok)
      return false;
    c->width = b.width;
    c->height = b.height;
    c->color.resize(static_cast<size_t>(b.width) * b.height);
    ConvertRect(b.pixels, b.stride, b.format, b.palette, 0, reinterpret_cast<uint8_t*>(c->color.data()),
                b.width * 4, PixelFormat32bppARGB, b.width, b.height);
    c->mask.assign(c->color.size(), 0);
    c->has_color = c->has_alpha = true;
    return true;
  }
  // Otherwise the entry is a DIB: a BITMAPINFOHEADER, an optional palette, XOR rows, then AND
  // rows, each block stored bottom row first.
  ByteReader r(data, size);
  uint32_t header = r.U32le();
  int32_t w = r.S32le(), h2 = r.S32le();
  r.U16le();
  uint16_t bpp = r.U16le();
  uint32_t compression = r.U32le();
  r.Skip(12);
  uint32_t used = r.U32le();
  // Only uncompressed DIBs are accepted, and the palette is read right after the header.
  if (!r.ok() || header < 40 || header > size || compression != 0) return false;
  // The stored height covers the XOR and AND halves together, so it must be even; a 32 × 32 icon
  // stores 64.
  if (w <= 0 || w > kMaxIconSide || h2 <= 0 || h2 > 2 * kMaxIconSide || h2 % 2) return false;
  const int32_t h = h2 / 2;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return false;
  // Up to 8 bits, the palette has the used count when it is nonzero and below 2^bpp, else 2^bpp;
  // e.g. bpp 4 with used 0 or 20 gives 16, and used 5 gives 5.
  uint32_t colors = bpp <= 8 ? (used && used < (1u << bpp) ? used : 1u << bpp) : 0;
  r.Seek(header);
  std::vector<uint32_t> palette(colors);
  for (uint32_t i = 0; i < colors; ++i) {
    const uint8_t* e = r.Take(4);
    if (!e) return false;
    palette[i] = 0xFF000000u | uint32_t{e[2]} << 16 | uint32_t{e[1]} << 8 | e[0];
  }
  // Rows are padded to 32 bits; e.g. w 20 at 4 bits is 80 bits, rounded up to 12 bytes, and its
  // AND row to 4 bytes.
  const size_t xor_stride = (static_cast<size_t>(w) * bpp + 31) / 32 * 4;
  const size_t and_stride = (static_cast<size_t>(w) + 31) / 32 * 4;
  const uint8_t* xor_bits = r.Take(xor_stride * h);
  if (!xor_bits) return false;
  const uint8_t* and_bits = r.Take(and_stride * h);  // may be missing for 32-bit entries
  c->width = w;
  c->height = h;
  c->color.assign(static_cast<size_t>(w) * h, 0);
  c->mask.assign(static_cast<size_t>(w) * h, 0);
  c->has_color = bpp > 1;
  // A short palette leaves the missing entries black.
  auto entry = [&](uint32_t i) { return i < colors ? palette[i] : 0xFF000000u; };
  for (int32_t y = 0; y < h; ++y) {
    // Source row h-1-y fills output row y, turning the bottom-up DIB into top-row-first storage.
    const uint8_t* row = xor_bits + static_cast<size_t>(h - 1 - y) * xor_stride;
    // Without an AND block every mask bit stays 0.
    const uint8_t* mrow = and_bits ? and_bits + static_cast<size_t>(h - 1 - y) * and_stride : nullptr;
    for (int32_t x = 0; x < w; ++x) {
      uint32_t v;
      switch (bpp) {
        case 1:
          // The leftmost pixel is the byte's top bit; e.g. x = 10 reads bit 5 of byte 1.
          v = entry((row[x / 8] >> (7 - x % 8)) & 1);
          break;
        case 4:
          v = entry((row[x / 2] >> (x % 2 ? 0 : 4)) & 15);
          break;
        case 8:
          v = entry(row[x]);
          break;
        case 24:
          v = 0xFF000000u | uint32_t{row[3 * x + 2]} << 16 | uint32_t{row[3 * x + 1]} << 8 | row[3 * x];
          break;
        default:
          v = uint32_t{row[4 * x + 3]} << 24 | uint32_t{row[4 * x + 2]} << 16 |
              uint32_t{row[4 * x + 1]} << 8 | row[4 * x];
          // One nonzero alpha byte anywhere marks the whole entry as using alpha.
          if (row[4 * x + 3]) c->has_alpha = true;
          break;
      }
      c->color[static_cast<size_t>(y) * w + x] = v;
      c->mask[static_cast<size_t>(y) * w + x] = mrow ? (mrow[x / 8] >> (7 - x % 8)) & 1 : 0;
    }
  }
  // A 32-bit entry whose alpha bytes are all zero is treated like a 24-bit one: made opaque and
  // shaped by its AND mask.
  if (bpp == 32 && !c->has_alpha) {
    for (auto& v : c->color) v |= 0xFF000000u;
  }
  return true;
}

// Picks an entry: the largest with the most colours, or the one closest to 32 x 32.
const DirEntry* Choose(const std::vector<DirEntry>& entries, bool largest, const uint8_t* data) {
  // Returns null only for an empty list; on equal scores the earlier entry wins because the
  // comparison is strict.
  const DirEntry* best = nullptr;
  auto depth = [&](const DirEntry& e) -> int {
    if (e.size >= 16 && std::memcmp(data + e.offset, "\x89PNG", 4) == 0) return 32;
    // Offset 14 of a BITMAPINFOHEADER is its bit count.
    return data[e.offset + 14] | data[e.offset + 15] << 8;  // the DIB's bit count
  };
  auto score = [&](const DirEntry& e) -> int64_t {
    int64_t area = int64_t{e.width} * e.height;
    int64_t closeness = -std::abs(e.width - 32) - std::abs(e.height - 32);
    // With depths up to 32, size decides and depth breaks ties; e.g. largest: 48 × 48 at 32 bits
    // scores 2304·64 + 32 = 147488 against 147464 at 8 bits. Near 32 × 32, a 16 × 16 entry scores
    // -2048 + depth.
    return (largest ? area : closeness) * 64 + depth(e);
  };
  for (const auto& e : entries)
    if (!best || score(e) > score(*best)) best = &e;
  return best;
}

// Parses .ico, .cur or .ani data into c and reports the directory type; largest selects Choose's
// rule.
bool LoadCursor(const uint8_t* data, size_t size, bool largest, GdiCursor* c, uint16_t* type_out) {
  // Animated cursors: the first "icon" chunk inside RIFF "ACON".
  if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "ACON", 4) == 0) {
    ByteReader r(data, size);
    r.Seek(12);
    while (r.left() >= 8) {
      const uint8_t* id = r.Take(4);
      uint32_t len = r.U32le();
      if (!id || len > r.left()) return false;
      if (std::memcmp(id, "LIST", 4) == 0) {
        r.Skip(4);  // the list type; its chunks follow in place
        continue;
      }
      // The icon chunk's payload is an .ico or .cur file; refusing a nested RIFF sends the
      // recursive call straight to the directory path.
      if (std::memcmp(id, "icon", 4) == 0 && len >= 4 && std::memcmp(r.data() + r.pos(), "RIFF", 4) != 0)
        return LoadCursor(r.data() + r.pos(), len, largest, c, type_out);
      // Chunks are padded to even length; a 7-byte chunk takes 8.
      r.Skip(len + (len & 1));
    }
    return false;
  }
  uint16_t type = 0;
  std::vector<DirEntry> entries;
  if (!ReadDirectory(data, size, &type, &entries)) return false;
  const DirEntry* e = Choose(entries, largest, data);
  if (!e || !DecodeEntry(data + e->offset, e->size, c)) return false;
  if (type == 2) {
    c->hotspot_x = e->hot_x;
    c->hotspot_y = e->hot_y;
  } else {
    c->hotspot_x = c->width / 2;
    c->hotspot_y = c->height / 2;
  }
  *type_out = type;
  return true;
}

class IconDecoder final : public Decoder {
 public:
  explicit IconDecoder(GdiCursor c) : cursor_(std::move(c)) {}
  GpGuid RawFormat() const override { return ImageFormatIcon; }
  GpStatus Describe(uint32_t index, FrameInfo* info) override {
    if (index != 0) return InvalidParameter;
    info->width = cursor_.width;
    info->height = cursor_.height;
    info->format = PixelFormat32bppARGB;
    return Ok;
  }
  // Without alpha, a set mask bit becomes fully transparent black and any other pixel is made
  // opaque.
  GpStatus Decode(uint32_t, Bitmap& into) override {
    if (GpStatus s = into.Allocate(cursor_.width, cursor_.height, PixelFormat32bppARGB); s != Ok) return s;
    for (int32_t y = 0; y < cursor_.height; ++y) {
      uint32_t* row = reinterpret_cast<uint32_t*>(into.Row(y));
      for (int32_t x = 0; x < cursor_.width; ++x) {
        size_t i = static_cast<size_t>(y) * cursor_.width + x;
        row[x] =
            cursor_.has_alpha ? cursor_.color[i] : (cursor_.mask[i] ? 0 : cursor_.color[i] | 0xFF000000u);
      }
    }
    return Ok;
  }

 private:
  GdiCursor cursor_;
};

}  // namespace

// The signature test admits only type-1 icons, so .cur and .ani data never reach this decoder; any
// parse failure is reported as UnknownImageFormat.
std::unique_ptr<Decoder> OpenIcon(std::shared_ptr<const Blob> data, GpStatus* status) {
  *status = UnknownImageFormat;
  const Blob& d = *data;
  if (d.size() < 6 || d[0] != 0 || d[1] != 0 || d[2] != 1 || d[3] != 0) return nullptr;
  GdiCursor c;
  uint16_t type = 0;
  if (!LoadCursor(d.data(), d.size(), true, &c, &type)) return nullptr;
  *status = Ok;
  return std::make_unique<IconDecoder>(std::move(c));
}

}  // namespace detail

// Unlike OpenIcon this accepts cursors and animated cursors and picks the entry nearest 32 × 32.
// The handle is the GdiCursor itself, owned by the caller until GdiDestroyCursor.
GpStatus GdiLoadCursorFromFile(const char* path, HCURSOR* cursor) {
  if (!path || !cursor) return InvalidParameter;
  detail::Bytes data;
  if (GpStatus s = detail::ReadWholeFile(path, &data); s != Ok) return s;
  auto c = std::make_unique<GdiCursor>();
  uint16_t type = 0;
  if (!detail::LoadCursor(data.data(), data.size(), false, c.get(), &type)) return UnknownImageFormat;
  *cursor = c.release();
  return Ok;
}

GpStatus GdiGetIconInfo(HCURSOR cursor, GdiIconInfo* info) {
  if (!cursor || !info) return InvalidParameter;
  info->width = cursor->width;
  info->height = cursor->height;
  info->has_color = cursor->has_color;
  info->mask_width = cursor->width;
  // A monochrome entry reports a mask twice its height, the layout that stacks AND and XOR halves
  // in one bitmap.
  info->mask_height = cursor->has_color ? cursor->height : 2 * cursor->height;
  info->hotspot_x = cursor->hotspot_x;
  info->hotspot_y = cursor->hotspot_y;
  return Ok;
}

GpStatus GdiDrawIcon(HCURSOR cursor, GpBitmap* target, int32_t x, int32_t y) {
  if (!cursor || !target) return InvalidParameter;
  detail::Bitmap* b = detail::AsBitmap(target);
  if (IsIndexedPixelFormat(b->format) || b->lock.active) return InvalidParameter;
  if (GpStatus s = b->EnsurePixels(); s != Ok) return s;
  // Each covered target row is widened to ARGB, blended, then written back in the target's format;
  // rows the icon misses are never converted.
  std::vector<uint32_t> row(static_cast<size_t>(b->width));
  for (int32_t cy = 0; cy < cursor->height; ++cy) {
    int32_t ty = y + cy;
    if (ty < 0 || ty >= b->height) continue;
    detail::RowToArgb(b->Row(ty), b->format, b->palette, 0, b->width, row.data());
    for (int32_t cx = 0; cx < cursor->width; ++cx) {
      int32_t tx = x + cx;
      if (tx < 0 || tx >= b->width) continue;
      size_t i = static_cast<size_t>(cy) * cursor->width + cx;
      uint32_t& d = row[tx];
      uint32_t s = cursor->color[i];
      if (cursor->has_alpha) {
        uint32_t a = s >> 24, da = d >> 24;
        // Source-over with straight alpha; e.g. a = 128 onto an opaque pixel gives alpha 128 +
        // 255·127/255 = 255, and full red over black gives (255·128 + 127)/255 = 128 red.
        uint32_t out = (a + da * (255 - a) / 255) << 24;
        for (int c = 0; c < 24; c += 8)
          out |= (((s >> c & 255) * a + (d >> c & 255) * (255 - a) + 127) / 255) << c;
        d = out;
      } else {
        // Mask 0 replaces the colour with the source; mask 1 XORs the source in, so black leaves
        // the target unchanged and white inverts it. The target's alpha is kept either way.
        uint32_t keep = cursor->mask[i] ? 0xFFFFFFFFu : 0xFF000000u;
        d = ((d & keep) ^ (s & 0x00FFFFFFu)) | (d & 0xFF000000u);
      }
    }
    detail::RowFromArgb(row.data(), b->format, 0, b->width, b->Row(ty));
  }
  return Ok;
}

void GdiDestroyCursor(HCURSOR cursor) {
  delete cursor;
}

}  // namespace Gdiplus
