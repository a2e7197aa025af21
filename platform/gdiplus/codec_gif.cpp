// GIF through giflib: frames are listed on open (no decompression), composed on demand.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/gdiplus/image.h"
#include "platform/gdiplus/reader.h"

namespace Gdiplus::detail {
namespace {

// giflib keeps a record of every frame it has seen; animations longer than this are cut.
constexpr uint32_t kMaxFrames = 20000;

// Read cursor over the GIF bytes, handed to giflib as its input callback's user data.
struct MemoryIn {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

// giflib input callback: copies up to n bytes from the cursor and advances it, returning fewer
// near the end and 0 at the end. A negative n is treated as 0.
int ReadFn(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<MemoryIn*>(gif->UserData);
  size_t k = std::min(static_cast<size_t>(n < 0 ? 0 : n), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, k);
  in->pos += k;
  return static_cast<int>(k);
}

// Per-frame data gathered by OpenGif: the frame's place on the canvas, its delay in hundredths of
// a second, its disposal method, and its transparent index (-1 for none).
struct Frame {
  int32_t left = 0, top = 0, width = 0, height = 0;
  int delay_cs = 0;
  int disposal = 0;
  int transparent = -1;
};

// Owns a giflib decoding handle reading the blob from byte 0; get() is null if opening failed.
// Each instance starts over, so every Decode re-parses the file from the beginning.
class Gif {
 public:
  explicit Gif(const Blob& data) : in_{data.data(), data.size(), 0} {
    int err = 0;
    gif_ = DGifOpen(&in_, ReadFn, &err);
  }
  ~Gif() {
    if (gif_) {
      int err = 0;
      DGifCloseFile(gif_, &err);
    }
  }
  GifFileType* get() const { return gif_; }

 private:
  MemoryIn in_;
  GifFileType* gif_ = nullptr;
};

// Reads a graphics control block: disposal from bits 2-4 of the packed byte, delay from
// little-endian bytes 2-3, and the transparent index from byte 4 when bit 0 is set. A block
// shorter than 4 bytes leaves the defaults.
void ReadControl(const GifByteType* ext, Frame* f) {
  // ext[0] is the block length (4).
  if (ext[0] < 4) return;
  f->disposal = (ext[1] >> 2) & 7;
  f->delay_cs = ext[2] | ext[3] << 8;
  f->transparent = (ext[1] & 1) ? ext[4] : -1;
}

// GIF decoder that keeps the frame list built on open and recomposes the canvas up to the
// requested frame on each Decode.
class GifDecoder final : public Decoder {
 public:
  GifDecoder(std::shared_ptr<const Blob> data, int32_t w, int32_t h, std::vector<Frame> frames, int loops)
      : data_(std::move(data)), width_(w), height_(h), frames_(std::move(frames)), loops_(loops) {}

  GpGuid RawFormat() const override { return ImageFormatGIF; }
  GpGuid Dimension() const override { return FrameDimensionTime; }
  uint32_t FrameCount() const override { return static_cast<uint32_t>(frames_.size()); }

  // Only frame 0 covering the whole canvas at (0, 0) is given as 8bppIndexed with its own palette;
  // every other frame is composed as 32bppARGB.
  bool Indexed(uint32_t index) const {
    const Frame& f = frames_[index];
    return index == 0 && f.left == 0 && f.top == 0 && f.width == width_ && f.height == height_;
  }

  GpStatus Describe(uint32_t index, FrameInfo* info) override {
    if (index >= frames_.size()) return InvalidParameter;
    info->width = width_;
    info->height = height_;
    info->format = Indexed(index) ? PixelFormat8bppIndexed : PixelFormat32bppARGB;
    std::vector<uint32_t> delays;
    // The delay property lists every frame's delay in hundredths of a second, whatever the index.
    for (const Frame& f : frames_) delays.push_back(static_cast<uint32_t>(f.delay_cs));
    SetProperty(info->properties, PropertyTagFrameDelay, PropertyTagTypeLong, delays.data(),
                delays.size() * 4);
    // Loop count from a NETSCAPE2.0 block, or 0 when there is none.
    uint16_t loops = static_cast<uint16_t>(loops_);
    SetProperty(info->properties, PropertyTagLoopCount, PropertyTagTypeShort, &loops, 2);
    return Ok;
  }

  GpStatus Decode(uint32_t index, Bitmap& into) override;

 private:
  std::shared_ptr<const Blob> data_;
  int32_t width_, height_;
  std::vector<Frame> frames_;
  int loops_;
};

// Turns a giflib colour map into an opaque ARGB palette of at most 256 entries and clears the
// alpha of the transparent index when that index is in range. A null map gives an empty palette.
void ToPalette(const ColorMapObject* map, int transparent, ColorPalette* pal) {
  pal->Flags = 0;
  pal->Count = map ? static_cast<uint32_t>(std::min(map->ColorCount, 256)) : 0;
  for (uint32_t i = 0; i < pal->Count; ++i) {
    const GifColorType& c = map->Colors[i];
    pal->Entries[i] = 0xFF000000u | uint32_t{c.Red} << 16 | uint32_t{c.Green} << 8 | c.Blue;
  }
  if (transparent >= 0 && static_cast<uint32_t>(transparent) < pal->Count) {
    pal->Entries[transparent] &= 0x00FFFFFFu;
    pal->Flags = PaletteFlagsHasAlpha;
  }
}

// Reads the pixels of the current image (after DGifGetImageDesc) into `out` (width x height).
bool ReadImage(GifFileType* gif, Bytes& out) {
  const int32_t w = gif->Image.Width, h = gif->Image.Height;
  // Interlaced rows arrive in four passes: every 8th from 0, every 8th from 4, every 4th from 2,
  // then every 2nd from 1. For a height of 10 the order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
  if (gif->Image.Interlace) {
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int32_t y = kStart[pass]; y < h; y += kStep[pass])
        if (DGifGetLine(gif, out.data() + static_cast<size_t>(y) * w, w) == GIF_ERROR) return false;
  } else {
    for (int32_t y = 0; y < h; ++y)
      if (DGifGetLine(gif, out.data() + static_cast<size_t>(y) * w, w) == GIF_ERROR) return false;
  }
  return true;
}

// Replays the file from the start, drawing frames 0 through index onto the canvas in order and
// applying each earlier frame's disposal before the next frame is drawn.
GpStatus GifDecoder::Decode(uint32_t index, Bitmap& into) {
  if (index >= frames_.size()) return InvalidParameter;
  const bool indexed = Indexed(index);
  if (GpStatus s = into.Allocate(width_, height_, indexed ? PixelFormat8bppIndexed : PixelFormat32bppARGB);
      s != Ok)
    return s;
  Gif file(*data_);
  GifFileType* gif = file.get();
  if (!gif) return GenericError;
  Bytes previous;  // canvas saved for disposal 3
  uint32_t n = 0;
  Bytes pixels;
  for (;;) {
    GifRecordType type;
    // A read error after the requested frame has been drawn still counts as success.
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return n > index ? Ok : GenericError;
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      // Extensions are skipped in full because their control data is already in frames_.
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return GenericError;
      while (ext)
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return GenericError;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return GenericError;
    // n stays at or below index because the loop returns once frame index is drawn, so it is
    // always a valid position in frames_.
    const Frame& f = frames_[n];
    // A frame's local colour table takes precedence over the global one.
    const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    try {
      pixels.assign(static_cast<size_t>(f.width) * static_cast<size_t>(f.height), 0);
    } catch (const std::bad_alloc&) {
      return OutOfMemory;
    }
    if (!ReadImage(gif, pixels)) return GenericError;
    // Only frame 0 at full canvas size reaches this branch, so pixels holds width_ x height_ bytes
    // and is copied straight into the bitmap.
    if (indexed) {
      ToPalette(map, f.transparent, &into.palette);
      for (int32_t y = 0; y < height_; ++y)
        std::memcpy(into.Row(y), pixels.data() + static_cast<size_t>(y) * width_,
                    static_cast<size_t>(width_));
      return Ok;
    }
    // Disposal 3 restores the canvas as it was before this frame, so a snapshot is taken before
    // drawing, and only when a later frame will follow.
    if (f.disposal == 3 && n < index) previous.assign(into.own.get(), into.own.get() + into.own_size);
    ColorPalette pal;
    ToPalette(map, f.transparent, &pal);
    for (int32_t y = 0; y < f.height; ++y) {
      int32_t cy = f.top + y;
      if (cy < 0 || cy >= height_) continue;
      uint32_t* row = reinterpret_cast<uint32_t*>(into.Row(cy));
      for (int32_t x = 0; x < f.width; ++x) {
        int32_t cx = f.left + x;
        if (cx < 0 || cx >= width_) continue;
        uint8_t v = pixels[static_cast<size_t>(y) * f.width + x];
        // The transparent index leaves the canvas pixel unchanged; an index past the palette
        // becomes opaque black.
        if (v == f.transparent) continue;
        row[cx] = v < pal.Count ? pal.Entries[v] : 0xFF000000u;
      }
    }
    // The requested frame is drawn and its own disposal is not applied.
    if (n == index) return Ok;
    // Disposal 2 clears the frame's rectangle, clipped to the canvas, to transparent black;
    // disposal 3 copies the snapshot back.
    if (f.disposal == 2) {
      for (int32_t y = std::max(0, f.top); y < std::min(height_, f.top + f.height); ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(into.Row(y));
        for (int32_t x = std::max(0, f.left); x < std::min(width_, f.left + f.width); ++x) row[x] = 0;
      }
    } else if (f.disposal == 3 && !previous.empty()) {
      std::memcpy(into.own.get(), previous.data(), previous.size());
    }
    ++n;
  }
  return n > index ? Ok : GenericError;
}

}  // namespace

// Checks the "GIF8" signature, then walks every record once without decompressing. It collects
// each image's placement with the control extension before it, and the loop count. Statuses follow
// the same scheme as the BMP opener.
std::unique_ptr<Decoder> OpenGif(std::shared_ptr<const Blob> data, GpStatus* status) {
  *status = UnknownImageFormat;
  if (data->size() < 6 || std::memcmp(data->data(), "GIF8", 4) != 0) return nullptr;
  *status = GenericError;
  Gif file(*data);
  GifFileType* gif = file.get();
  if (!gif) return nullptr;
  const int32_t w = gif->SWidth, h = gif->SHeight;
  std::vector<Frame> frames;
  Frame pending;
  int loops = 0;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;  // a truncated tail keeps the frames read
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) break;
      // A control extension applies to the next image, so it waits in pending until an image
      // descriptor arrives.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext) ReadControl(ext, &pending);
      bool netscape = code == APPLICATION_EXT_FUNC_CODE && ext && ext[0] >= 11 &&
                      std::memcmp(ext + 1, "NETSCAPE2.0", 11) == 0;
      bool broken = false;
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) {
          broken = true;
          break;
        }
        // A NETSCAPE2.0 sub-block with id 1 carries the loop count as 16 bits, little-endian, in
        // bytes 2-3.
        if (netscape && ext && ext[0] >= 3 && ext[1] == 1) loops = ext[2] | ext[3] << 8;
      }
      if (broken) break;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) break;
    pending.left = gif->Image.Left;
    pending.top = gif->Image.Top;
    pending.width = gif->Image.Width;
    pending.height = gif->Image.Height;
    // An empty or oversized frame ends the listing, but the frames before it are kept.
    if (pending.width <= 0 || pending.height <= 0 || CheckSize(pending.width, pending.height) != Ok) break;
    // Skip the compressed data without decoding it.
    int code_size;
    GifByteType* block;
    if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) break;
    bool broken = false;
    while (block) {
      if (DGifGetCodeNext(gif, &block) == GIF_ERROR) {
        broken = true;
        break;
      }
    }
    if (broken) break;
    frames.push_back(pending);
    // Resets pending so that one frame's control data does not carry over to the next.
    pending = Frame{};
    if (frames.size() >= kMaxFrames) break;
  }
  // A file with no readable image is not opened; the canvas size is checked only after that.
  if (frames.empty()) return nullptr;
  if (GpStatus s = CheckSize(w, h); s != Ok) {
    *status = s;
    return nullptr;
  }
  *status = Ok;
  return std::make_unique<GifDecoder>(std::move(data), w, h, std::move(frames), loops);
}

// ---- Encoding ----------------------------------------------------------------------------------------

namespace {

// giflib output callback that appends every byte it is given to the Bytes vector and reports all n
// as written.
int WriteFn(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

}  // namespace

// Reduces 32-bit pixels (top row first, tightly packed) to at most 256 colours: exactly when the
// picture has few enough, else by median cut. Pixels with alpha below 128 become the transparent
// index when keep_alpha is set.
bool QuantizeArgb(const uint32_t* argb, int32_t width, int32_t height, bool keep_alpha, Bytes* indices,
                  std::vector<ARGB>* palette, int* transparent) {
  // The first pass builds an exact palette of distinct RGB values among the kept pixels, assigning
  // indices in first-seen order.
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  indices->assign(n, 0);
  palette->clear();
  *transparent = -1;
  bool any_transparent = false;
  if (keep_alpha)
    for (size_t i = 0; i < n && !any_transparent; ++i) any_transparent = (argb[i] >> 24) < 128;
  // One slot is held back for the transparent entry when any pixel has alpha below 128.
  const size_t max_colors = any_transparent ? 255 : 256;
  std::unordered_map<uint32_t, uint8_t> exact;
  bool fits = true;
  for (size_t i = 0; i < n; ++i) {
    if (any_transparent && (argb[i] >> 24) < 128) continue;
    uint32_t c = argb[i] & 0xFFFFFF;
    auto it = exact.find(c);
    if (it == exact.end()) {
      // If a new colour arrives when the table is already full, the exact mapping is abandoned.
      if (exact.size() == max_colors) {
        fits = false;
        break;
      }
      it = exact.emplace(c, static_cast<uint8_t>(exact.size())).first;
      palette->push_back(0xFF000000u | c);
    }
    (*indices)[i] = it->second;
  }
  // Median cut runs over the RGB of every pixel, transparent ones included, and overwrites all
  // indices. `size` goes in as the colour limit and its returned value sets how many entries are
  // kept.
  if (!fits) {
    Bytes r(n), g(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      r[i] = static_cast<uint8_t>(argb[i] >> 16);
      g[i] = static_cast<uint8_t>(argb[i] >> 8);
      b[i] = static_cast<uint8_t>(argb[i]);
    }
    int size = static_cast<int>(max_colors);
    std::vector<GifColorType> map(256);
    if (GifQuantizeBuffer(static_cast<unsigned>(width), static_cast<unsigned>(height), &size, r.data(),
                          g.data(), b.data(), indices->data(), map.data()) == GIF_ERROR)
      return false;
    palette->clear();
    for (int i = 0; i < size; ++i)
      palette->push_back(0xFF000000u | uint32_t{map[i].Red} << 16 | uint32_t{map[i].Green} << 8 |
                         map[i].Blue);
  }
  // An image with every pixel transparent still gets one opaque black entry, so its transparent
  // index is 1.
  if (palette->empty()) palette->push_back(0xFF000000u);
  // The transparent entry is appended after the colours as fully transparent black, and low-alpha
  // pixels are pointed at it. The 255-colour cap keeps this index within 8 bits.
  if (any_transparent) {
    *transparent = static_cast<int>(palette->size());
    palette->push_back(0);
    for (size_t i = 0; i < n; ++i)
      if ((argb[i] >> 24) < 128) (*indices)[i] = static_cast<uint8_t>(*transparent);
  }
  return true;
}

// Writes a GIF with the frames given; each frame covers the canvas. `delays` in 1/100 s.
class GifWriter {
 public:
  // Use is Begin, then Frame once per image, then End; the destructor closes a handle that End did
  // not.
  explicit GifWriter(Bytes* out) : out_(out) {}
  ~GifWriter() {
    if (gif_) {
      int err;
      EGifCloseFile(gif_, &err);
    }
  }
  bool Begin(int32_t width, int32_t height, bool animated) {
    int err = 0;
    // Opens a giflib encoder writing through WriteFn into out_ as GIF89a, with a screen descriptor
    // of 8-bit colour resolution and no global colour map.
    gif_ = EGifOpen(out_, WriteFn, &err);
    if (!gif_) return false;
    EGifSetGifVersion(gif_, true);
    if (EGifPutScreenDesc(gif_, width, height, 8, 0, nullptr) == GIF_ERROR) return false;
    if (animated) {
      static const GifByteType kApp[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
      // NETSCAPE2.0 sub-block with id 1 and a little-endian loop count of 0.
      static const GifByteType kLoop[] = {1, 0, 0};
      if (EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
          EGifPutExtensionBlock(gif_, sizeof kApp, kApp) == GIF_ERROR ||
          EGifPutExtensionBlock(gif_, sizeof kLoop, kLoop) == GIF_ERROR ||
          EGifPutExtensionTrailer(gif_) == GIF_ERROR)
        return false;
    }
    return true;
  }
  bool Frame(const Bytes& indices, int32_t width, int32_t height, const std::vector<ARGB>& palette,
             int transparent, int delay_cs, bool control) {
    // The colour map size must be a power of two of at least 2: the smallest 2^bits that holds the
    // palette, e.g. 5 colours give 8 entries with the last 3 black.
    int bits = 1;
    while ((1 << bits) < static_cast<int>(palette.size())) ++bits;
    ColorMapObject* map = GifMakeMapObject(1 << bits, nullptr);
    if (!map) return false;
    for (int i = 0; i < (1 << bits); ++i) {
      ARGB c = i < static_cast<int>(palette.size()) ? palette[i] : 0;
      map->Colors[i] = {static_cast<GifByteType>(c >> 16), static_cast<GifByteType>(c >> 8),
                        static_cast<GifByteType>(c)};
    }
    bool ok = true;
    // A control extension is written when one is asked for or when a transparent index exists.
    // Frames with transparency are disposed to background; the others are left in place.
    if (control || transparent >= 0) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = transparent >= 0 ? DISPOSE_BACKGROUND : DISPOSE_DO_NOT;
      gcb.DelayTime = delay_cs;
      gcb.TransparentColor = transparent >= 0 ? transparent : NO_TRANSPARENT_COLOR;
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      ok = EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_ERROR;
    }
    // Each frame covers the canvas from (0, 0), is not interlaced, and carries its own colour map.
    ok = ok && EGifPutImageDesc(gif_, 0, 0, width, height, false, map) != GIF_ERROR;
    GifFreeMapObject(map);
    for (int32_t y = 0; ok && y < height; ++y)
      ok = EGifPutLine(gif_, const_cast<uint8_t*>(indices.data()) + static_cast<size_t>(y) * width, width) !=
           GIF_ERROR;
    return ok;
  }
  bool End() {
    int err = 0;
    // Closing writes the file's end; gif_ is cleared so the destructor does not close the handle
    // again.
    int r = EGifCloseFile(gif_, &err);
    gif_ = nullptr;
    return r != GIF_ERROR;
  }

 private:
  Bytes* out_;
  GifFileType* gif_ = nullptr;
};

// Indexed 8-bit bitmaps are written with their own palette, taking the first fully transparent
// entry as the transparent index. Other formats are converted to ARGB and quantized, keeping alpha
// only for formats that have it. The result is a single frame with no loop block.
GpStatus EncodeGif(Bitmap& b, Bytes* out) {
  if (GpStatus s = b.EnsurePixels(); s != Ok) return s;
  Bytes indices;
  std::vector<ARGB> palette;
  int transparent = -1;
  if (b.format == PixelFormat8bppIndexed) {
    indices.resize(static_cast<size_t>(b.width) * b.height);
    for (int32_t y = 0; y < b.height; ++y)
      std::memcpy(indices.data() + static_cast<size_t>(y) * b.width, b.Row(y), static_cast<size_t>(b.width));
    // An empty palette becomes one opaque black entry.
    for (uint32_t i = 0; i < std::max(1u, b.palette.Count); ++i) {
      ARGB c = b.palette.Count ? b.palette.Entries[i] : 0xFF000000u;
      palette.push_back(c);
      if ((c >> 24) == 0 && transparent < 0) transparent = static_cast<int>(i);
    }
  } else {
    std::vector<uint32_t> argb;
    try {
      argb.resize(static_cast<size_t>(b.width) * b.height);
    } catch (const std::bad_alloc&) {
      return OutOfMemory;
    }
    ConvertRect(b.pixels, b.stride, b.format, b.palette, 0, reinterpret_cast<uint8_t*>(argb.data()),
                b.width * 4, PixelFormat32bppARGB, b.width, b.height);
    if (!QuantizeArgb(argb.data(), b.width, b.height, IsAlphaPixelFormat(b.format), &indices, &palette,
                      &transparent))
      return GenericError;
  }
  out->clear();
  GifWriter w(out);
  if (!w.Begin(b.width, b.height, false) ||
      !w.Frame(indices, b.width, b.height, palette, transparent, 0, false) || !w.End())
    return GenericError;
  return Ok;
}

// Used by the animation encoder.
bool GifBegin(GifWriter*& w, Bytes* out, int32_t width, int32_t height) {
  // w is allocated even when Begin fails, and only GifEnd or GifDiscard frees it.
  w = new GifWriter(out);
  return w->Begin(width, height, true);
}
bool GifAddFrame(GifWriter* w, const uint32_t* argb, int32_t width, int32_t height, bool keep_alpha,
                 int delay_cs) {
  Bytes indices;
  std::vector<ARGB> palette;
  int transparent = -1;
  // Each frame is quantized separately and written with a control extension carrying its delay.
  if (!QuantizeArgb(argb, width, height, keep_alpha, &indices, &palette, &transparent)) return false;
  return w->Frame(indices, width, height, palette, transparent, delay_cs, true);
}
bool GifEnd(GifWriter* w) {
  // Closes the file, then frees the writer; the result reflects only the close.
  bool ok = w->End();
  delete w;
  return ok;
}
void GifDiscard(GifWriter* w) {
  // The writer's destructor closes any handle that is still open.
  delete w;
}

}  // namespace Gdiplus::detail
