/*
 * Turns DVD subpicture units into 2-bit pixel planes and draws them over an xRGB picture.
 * SpuAssembler appends PES payloads until the big-endian size in the first two bytes is reached,
 * and keeps the first payload's time stamp. DecodeSpu walks the unit's chained control sequences
 * to collect times, colours, contrasts, the display area and the two field offsets. It then has
 * DecodeField run-length decode each interlaced field through NibbleReader. BlendSpu maps the four
 * colour numbers through the colour table and YCrCbToRgb, scales the picture's coordinates onto
 * the plane, and alpha-blends each covered pixel.
 */
#include "outside/dvdplayer/subpicture.h"

#include <algorithm>

namespace koa::dvdplayer {
namespace {

// Reads the 4-bit units of one field's run-length data.
class NibbleReader {
 public:
  // pos_ counts nibbles, so the byte offset is doubled.
  NibbleReader(const std::uint8_t* data, int size, int offset) : data_(data), size_(size), pos_(offset * 2) {}
  int Next() {
    // Reads beyond size yield 0 but still advance, so Past() can report the overrun after the run
    // is used.
    if (pos_ / 2 >= size_) {
      pos_ += 1;
      return 0;
    }
    const std::uint8_t b = data_[pos_ / 2];
    // An even position takes the high nibble, so a byte is read high half first.
    const int v = (pos_ & 1) ? (b & 0x0F) : (b >> 4);
    ++pos_;
    return v;
  }
  // Rounds up to an even nibble because each line starts on a byte: 7 becomes 8, and 8 stays 8.
  void AlignToByte() { pos_ = (pos_ + 1) & ~1; }
  bool Past() const { return pos_ / 2 > size_; }

 private:
  const std::uint8_t* data_;
  int size_;
  int pos_;
};

// Decodes one field (every second line from FirstLine) into the pixel plane.
bool DecodeField(const std::uint8_t* data, int size, int offset, int first_line, Subpicture& spu) {
  // Offsets below 4 would fall inside the unit's size and control-offset header.
  if (offset < 4 || offset >= size) return false;
  NibbleReader r(data, size, offset);
  for (int y = first_line; y < spu.Height; y += 2) {
    std::uint8_t* row = spu.Pixels.data() + static_cast<std::size_t>(y) * spu.Width;
    int x = 0;
    while (x < spu.Width) {
      int v = r.Next();
      // Variable-length code with 1 to 4 nibbles, where fewer leading zero bits means a shorter
      // code. Nibble 0x9 gives run 2 of colour 1. Nibbles 0,1,2,3 give 0x0123, which is run 72 of
      // colour 3.
      if (v < 0x4) {
        v = (v << 4) | r.Next();
        if (v < 0x10) {
          v = (v << 4) | r.Next();
          if (v < 0x40) {
            v = (v << 4) | r.Next();
          }
        }
      }
      int run = v >> 2;
      // Four zero nibbles give v = 0, which fills the rest of the line.
      if (run == 0) run = spu.Width - x;  // to the end of the line
      run = std::min(run, spu.Width - x);
      std::fill(row + x, row + x + run, static_cast<std::uint8_t>(v & 3));
      x += run;
      // Checked after the fill, so zeros read just past the end still paint before the field is
      // rejected.
      if (r.Past()) return false;
    }
    r.AlignToByte();
  }
  return true;
}

inline std::uint8_t Clamp8(int v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// 0x00YYCrCb to 0x00RRGGBB (video range, BT.601).
std::uint32_t YCrCbToRgb(std::uint32_t e) {
  // Video range with BT.601 factors scaled by 256. For white, Y=235 and Cr=Cb=128 give c = 298*219
  // = 65262, and r = (65262+128)>>8 = 255.
  const int y = static_cast<int>((e >> 16) & 0xFF) - 16;
  const int cr = static_cast<int>((e >> 8) & 0xFF) - 128;
  const int cb = static_cast<int>(e & 0xFF) - 128;
  const int c = 298 * y;
  const int r = (c + 409 * cr + 128) >> 8;
  const int g = (c - 100 * cb - 208 * cr + 128) >> 8;
  const int b = (c + 516 * cb + 128) >> 8;
  return (static_cast<std::uint32_t>(Clamp8(r)) << 16) | (static_cast<std::uint32_t>(Clamp8(g)) << 8) |
         Clamp8(b);
}

}  // namespace

std::optional<Subpicture> DecodeSpu(const std::uint8_t* d, int size) {
  if (size < 4) return std::nullopt;
  const int unit_size = (d[0] << 8) | d[1];
  if (unit_size > size || unit_size < 4) return std::nullopt;
  // Any bytes past the unit's own size are ignored from here on.
  size = unit_size;
  Subpicture spu;
  int top = -1, bottom = -1;
  // x1 and y1 start below x0 and y0, so a unit without command 0x05 fails the check after the
  // walk.
  int x0 = 0, x1 = -1, y0 = 0, y1 = -1;
  int seq = (d[2] << 8) | d[3];
  // Control sequences chain to the next; the last one points at itself. Bound the walk.
  for (int guard = 0; guard < 64 && seq >= 4 && seq + 4 <= size; ++guard) {
    // The two-byte delay is multiplied by 1024 to give the ticks that Start and Stop hold.
    const std::int64_t date = static_cast<std::int64_t>((d[seq] << 8) | d[seq + 1]) * 1024;
    const int next = (d[seq + 2] << 8) | d[seq + 3];
    int i = seq + 4;
    bool end = false;
    while (!end && i < size) {
      switch (d[i++]) {
        case 0x00:
          spu.Forced = true;
          spu.Shown = true;
          spu.Start = date;
          break;
        case 0x01:
          spu.Shown = true;
          spu.Start = date;
          break;
        case 0x02:
          spu.Stop = date;
          break;
        case 0x03:
        case 0x04: {  // four colours or four contrasts, colour number 3 in the top nibble
          if (i + 2 > size) return std::nullopt;
          std::uint8_t* to = d[i - 1] == 0x03 ? spu.Colour : spu.Contrast;
          // Bytes 0x12 0x34 give {4, 3, 2, 1}: colour number 0 comes from the low nibble of the
          // second byte.
          for (int c = 0; c < 4; ++c) to[c] = (d[i + 1 - c / 2] >> (4 * (c % 2))) & 0x0F;
          i += 2;
          break;
        }
        case 0x05:
          if (i + 6 > size) return std::nullopt;
          // Two 12-bit values share three bytes. Bytes 00 02 CF give x0 = 0 and x1 = 719.
          x0 = (d[i] << 4) | (d[i + 1] >> 4);
          x1 = ((d[i + 1] & 0x0F) << 8) | d[i + 2];
          y0 = (d[i + 3] << 4) | (d[i + 4] >> 4);
          y1 = ((d[i + 4] & 0x0F) << 8) | d[i + 5];
          i += 6;
          break;
        case 0x06:
          if (i + 4 > size) return std::nullopt;
          top = (d[i] << 8) | d[i + 1];
          bottom = (d[i + 2] << 8) | d[i + 3];
          i += 4;
          break;
        case 0x07: {  // colour and contrast changes within the area: skipped, its own size says how far
          if (i + 2 > size) return std::nullopt;
          const int len = (d[i] << 8) | d[i + 1];
          if (len < 2) return std::nullopt;
          // len counts its own two bytes, so a value below 2 could not move past them.
          i += len;
          break;
        }
        case 0xFF:
          end = true;
          break;
        default:
          return std::nullopt;
      }
    }
    // A sequence that points at itself ends the chain. The guard bounds any other loop.
    if (next == seq) break;
    seq = next;
  }
  if (top < 0 || bottom < 0 || x1 < x0 || y1 < y0) return std::nullopt;
  spu.X = x0;
  spu.Y = y0;
  spu.Width = x1 - x0 + 1;
  spu.Height = y1 - y0 + 1;
  if (spu.Width > 1920 || spu.Height > 1152) return std::nullopt;
  spu.Pixels.assign(static_cast<std::size_t>(spu.Width) * spu.Height, 0);
  // The pixel data lies before the first control sequence.
  const int data_end = std::min(size, (d[2] << 8) | d[3]);
  if (!DecodeField(d, data_end, top, 0, spu) || !DecodeField(d, data_end, bottom, 1, spu))
    return std::nullopt;
  return spu;
}

bool SpuAssembler::Add(const std::uint8_t* data, int size, std::int64_t pts) {
  if (size <= 0) return false;
  if (buf_.empty()) {
    if (size < 2) return false;
    // The unit takes the time stamp of its first payload. Later payloads' stamps are dropped.
    pts_ = pts;
  }
  buf_.insert(buf_.end(), data, data + size);
  const int want = (buf_[0] << 8) | buf_[1];
  // A size below 4 cannot hold the header, so the buffer is dropped and the next payload starts a
  // new unit.
  if (want < 4) {
    buf_.clear();
    return false;
  }
  if (static_cast<int>(buf_.size()) < want) return false;
  // Bytes past the unit's size are discarded along with buf_.
  unit_.assign(buf_.begin(), buf_.begin() + want);
  unit_pts_ = pts_;
  buf_.clear();
  return true;
}

void SpuAssembler::Reset() {
  buf_.clear();
  // unit_ and unit_pts_ are left as they are.
  pts_ = -1;
}

void BlendSpu(const Subpicture& spu, const std::uint32_t clut[16], const Highlight* hl, std::uint8_t* rgb,
              int width, int height, int stride, int plane_w, int plane_h) {
  if (spu.Pixels.empty() || width <= 0 || height <= 0 || plane_w <= 0 || plane_h <= 0) return;
  std::uint32_t colour[4], hl_colour[4];
  int alpha[4], hl_alpha[4];
  for (int c = 0; c < 4; ++c) {
    colour[c] = YCrCbToRgb(clut[spu.Colour[c] & 0x0F]);
    // 15 * 17 = 255, fully opaque.
    alpha[c] = spu.Contrast[c] * 17;  // 0..15 to 0..255
    if (hl) {
      // The colours sit in the high 16 bits and the contrasts in the low 16, one nibble per colour
      // number.
      hl_colour[c] = YCrCbToRgb(clut[(hl->Palette >> (16 + 4 * c)) & 0x0F]);
      hl_alpha[c] = ((hl->Palette >> (4 * c)) & 0x0F) * 17;
    }
  }
  for (int y = 0; y < height; ++y) {
    // With plane_h 576 and height 288, picture row 10 reads plane row 20.
    const int py = y * plane_h / height - spu.Y;  // the subpicture's row under this picture row
    if (py < 0 || py >= spu.Height) continue;
    const int plane_y = py + spu.Y;
    std::uint8_t* row = rgb + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const int px = x * plane_w / width - spu.X;
      if (px < 0 || px >= spu.Width) continue;
      const int plane_x = px + spu.X;
      const int c = spu.Pixels[static_cast<std::size_t>(py) * spu.Width + px];
      std::uint32_t col = colour[c];
      int a = alpha[c];
      // The rectangle is inclusive and in plane coordinates, not picture ones.
      if (hl && plane_x >= hl->X0 && plane_x <= hl->X1 && plane_y >= hl->Y0 && plane_y <= hl->Y1) {
        col = hl_colour[c];
        a = hl_alpha[c];
      }
      if (a == 0) continue;
      std::uint8_t* p = row + x * 4;  // B, G, R, x in memory
      // Byte 0 is blue, so it mixes with the low byte of col.
      p[0] = static_cast<std::uint8_t>((p[0] * (255 - a) + (col & 0xFF) * a) / 255);
      p[1] = static_cast<std::uint8_t>((p[1] * (255 - a) + ((col >> 8) & 0xFF) * a) / 255);
      p[2] = static_cast<std::uint8_t>((p[2] * (255 - a) + ((col >> 16) & 0xFF) * a) / 255);
    }
  }
}

}  // namespace koa::dvdplayer
