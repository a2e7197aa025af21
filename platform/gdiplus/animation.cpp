// Animated GIF (giflib) and animated PNG (our own acTL/fcTL/fdAT chunks over zlib).
#include "platform/gdiplus/animation.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gdiplus/image.h"

namespace Gdiplus {
namespace detail {
// GifAnimation finishes a writer with GifEnd, or calls GifDiscard if it was never finished.
class GifWriter;
bool GifBegin(GifWriter*& w, Bytes* out, int32_t width, int32_t height);
bool GifAddFrame(GifWriter* w, const uint32_t* argb, int32_t width, int32_t height, bool keep_alpha,
                 int delay_cs);
bool GifEnd(GifWriter* w);
void GifDiscard(GifWriter* w);
}  // namespace detail

namespace {

using detail::Bytes;

// The frame placed at (0, 0) of the canvas: cropped, or padded with transparent pixels.
std::vector<uint32_t> Fit(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride, int32_t cw,
                          int32_t ch) {
  // Pixels start zeroed, so padding is transparent black. A 10x5 frame on an 8x8 canvas copies 8
  // pixels from each of its 5 rows and leaves rows 5..7 zero.
  std::vector<uint32_t> out(static_cast<size_t>(cw) * ch, 0);
  for (int32_t y = 0; y < std::min(height, ch); ++y)
    std::memcpy(out.data() + static_cast<size_t>(y) * cw, pixels + static_cast<ptrdiff_t>(y) * stride,
                static_cast<size_t>(std::min(width, cw)) * 4);
  return out;
}

// The stride test runs in 64 bits so width*4 cannot overflow.
bool FrameOk(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride) {
  return pixels && width > 0 && height > 0 && stride >= static_cast<int64_t>(width) * 4 &&
         detail::CheckSize(width, height) == Ok;
}

class GifAnimation final : public AnimationEncoder {
 public:
  GifAnimation(int32_t w, int32_t h, bool alpha) : width_(w), height_(h), alpha_(alpha) {}
  ~GifAnimation() override {
    if (writer_) detail::GifDiscard(writer_);
  }
  bool AddFrame(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
                double delay_ms) override {
    if (!FrameOk(pixels, width, height, stride)) return false;
    // The writer is created at the first frame, so an encoder that never receives one has nothing
    // to finish.
    if (!writer_ && !detail::GifBegin(writer_, &file_, width_, height_)) return false;
    std::vector<uint32_t> canvas = Fit(pixels, width, height, stride, width_, height_);
    // Without alpha, every pixel is forced opaque.
    if (!alpha_)
      for (auto& v : canvas) v |= 0xFF000000u;
    // GIF delays count hundredths of a second: 25 ms becomes lround(2.5) = 3. The clamp keeps the
    // result at most 65535.
    int delay = static_cast<int>(std::lround(std::clamp(delay_ms, 0.0, 655350.0) / 10.0));
    if (!detail::GifAddFrame(writer_, canvas.data(), width_, height_, alpha_, delay)) return false;
    ++frames_;
    return true;
  }
  bool Finish(std::vector<uint8_t>* file) override {
    // Needs at least one frame. Nulling writer_ keeps the destructor from discarding a writer
    // GifEnd has taken, and the file is handed over only on success.
    if (!writer_ || frames_ == 0) return false;
    bool ok = detail::GifEnd(writer_);
    writer_ = nullptr;
    if (ok) file->swap(file_);
    return ok;
  }

 private:
  int32_t width_, height_;
  bool alpha_;
  detail::GifWriter* writer_ = nullptr;
  Bytes file_;
  int frames_ = 0;
};

// PNG stores integers big-endian.
void Be32(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Be16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Writes length, type, body and CRC. The CRC covers type and body but not the length, hence it
// starts at 'at'.
void Chunk(Bytes& out, const char* type, const Bytes& body) {
  Be32(out, static_cast<uint32_t>(body.size()));
  size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  uLong crc = crc32(0L, out.data() + at, static_cast<uInt>(body.size() + 4));
  Be32(out, static_cast<uint32_t>(crc));
}

class PngAnimation final : public AnimationEncoder {
 public:
  PngAnimation(int32_t w, int32_t h) : width_(w), height_(h) {}
  bool AddFrame(const uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
                double delay_ms) override {
    if (!FrameOk(pixels, width, height, stride)) return false;
    // Each frame is converted and compressed now and held until Finish, because acTL must state
    // the frame count first.
    std::vector<uint32_t> canvas = Fit(pixels, width, height, stride, width_, height_);
    // Rows of R, G, B, A, each after a "none" filter byte.
    const size_t line = static_cast<size_t>(width_) * 4 + 1;
    Bytes raw(line * height_);
    for (int32_t y = 0; y < height_; ++y) {
      uint8_t* d = raw.data() + y * line;
      d[0] = 0;
      const uint32_t* s = canvas.data() + static_cast<size_t>(y) * width_;
      for (int32_t x = 0; x < width_; ++x) {
        // In the uint32_t pixel, bits 16..23 are red, 0..7 blue and 24..31 alpha; each row is
        // written as R, G, B, A.
        d[1 + 4 * x] = static_cast<uint8_t>(s[x] >> 16);
        d[2 + 4 * x] = static_cast<uint8_t>(s[x] >> 8);
        d[3 + 4 * x] = static_cast<uint8_t>(s[x]);
        d[4 + 4 * x] = static_cast<uint8_t>(s[x] >> 24);
      }
    }
    // compressBound is an upper bound, and the buffer is trimmed to the real size after compress2.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Frame f;
    f.data.resize(size);
    if (compress2(f.data.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) return false;
    f.data.resize(size);
    // fcTL stores the delay as a 16-bit numerator over a denominator of 1000, so milliseconds are
    // clamped to 65535.
    f.delay_ms = static_cast<uint32_t>(std::lround(std::clamp(delay_ms, 0.0, 65535.0)));
    frames_.push_back(std::move(f));
    return true;
  }
  bool Finish(std::vector<uint8_t>* file) override {
    if (frames_.empty()) return false;
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes b;
    Be32(b, static_cast<uint32_t>(width_));
    Be32(b, static_cast<uint32_t>(height_));
    // Bit depth 8 and colour type 6 (RGBA), followed by compression, filter and interlace, all 0.
    b.insert(b.end(), {8, 6, 0, 0, 0});
    Chunk(out, "IHDR", b);
    b.clear();
    Be32(b, static_cast<uint32_t>(frames_.size()));
    Be32(b, 0);  // loop forever
    Chunk(out, "acTL", b);
    // fcTL and fdAT share one counter, so two frames give fcTL 0, IDAT, fcTL 1, fdAT 2. The first
    // frame goes in IDAT so that a reader ignoring animation still shows it.
    uint32_t seq = 0;
    for (size_t i = 0; i < frames_.size(); ++i) {
      b.clear();
      Be32(b, seq++);
      Be32(b, static_cast<uint32_t>(width_));
      Be32(b, static_cast<uint32_t>(height_));
      // These are the frame's x and y offsets; every frame covers the whole canvas.
      Be32(b, 0);
      Be32(b, 0);
      Be16(b, frames_[i].delay_ms);
      Be16(b, 1000);
      b.push_back(0);  // dispose: none
      b.push_back(0);  // blend: source
      Chunk(out, "fcTL", b);
      if (i == 0) {
        Chunk(out, "IDAT", frames_[i].data);
      } else {
        b.clear();
        Be32(b, seq++);
        b.insert(b.end(), frames_[i].data.begin(), frames_[i].data.end());
        Chunk(out, "fdAT", b);
      }
    }
    Chunk(out, "IEND", {});
    file->swap(out);
    // Once the frames are cleared, a second Finish returns false.
    frames_.clear();
    return true;
  }

 private:
  struct Frame {
    Bytes data;
    uint32_t delay_ms = 0;
  };
  int32_t width_, height_;
  std::vector<Frame> frames_;
};

}  // namespace

// Sizes must pass CheckSize, and GIF also needs each to fit in 16 bits. keep_alpha matters only
// for GIF, because PngAnimation always writes the alpha channel.
std::unique_ptr<AnimationEncoder> AnimationEncoder::Create(Kind kind, int32_t width, int32_t height,
                                                           bool keep_alpha) {
  if (detail::CheckSize(width, height) != Ok) return nullptr;
  if (kind == Kind::Gif) {
    if (width > 65535 || height > 65535) return nullptr;
    return std::make_unique<GifAnimation>(width, height, keep_alpha);
  }
  return std::make_unique<PngAnimation>(width, height);
}

}  // namespace Gdiplus
