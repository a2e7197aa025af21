// Photoshop files: the merged picture of the image data section.
#include <memory>
#include <vector>

#include "pictureio/formats/decode_util.h"

namespace Pictavo::IO {

using namespace Psd::CImageData;

namespace {

// Picks the converter from colour mode, depth and channel count. Any other combination gives null,
// and ReadPsd then declines the file. Modes 4 and 7 take a four-channel converter when a fourth
// channel exists and a three-channel one otherwise.
std::unique_ptr<PixelConverter> ChooseConverter(int mode, int depth, int channels) {
  switch (mode) {
    case 0:
      if (depth == 1) return std::make_unique<CBitmap1x1>();
      break;
    case 1:
      if (depth == 8) return std::make_unique<CGrayscale8x1>();
      if (depth == 16) return std::make_unique<CGrayscale16x1>();
      if (depth == 32) return std::make_unique<CGrayscale32x1>();
      break;
    case 2:
      // Indexed samples are single bytes; other depths would be read past their rows.
      if (depth == 8) return std::make_unique<CRgb8x1>();
      break;
    case 3:
      if (channels < 3) break;
      if (depth == 8) return std::make_unique<CRgb8x3>();
      if (depth == 16) return std::make_unique<CRgb16x3>();
      if (depth == 32) return std::make_unique<CRgb32x3>();
      break;
    case 4:
    case 7:
      if (channels < 3) break;
      if (depth == 8) {
        if (channels >= 4) return std::make_unique<CCmyk8x4>();
        return std::make_unique<CCmyk8x3>();
      }
      if (depth == 16) {
        if (channels >= 4) return std::make_unique<CCmyk16x4>();
        return std::make_unique<CCmyk16x3>();
      }
      break;
    case 9:
      if (channels < 3) break;
      if (depth == 8) return std::make_unique<CLab8x3>();
      if (depth == 16) return std::make_unique<CLab16x3>();
      break;
    default:
      break;
  }
  return nullptr;
}

// How many channels a converter reads.
int ChannelsUsed(int mode, int channels) {
  // This must agree with ChooseConverter, because ReadPsd unpacks only this many channels per row
  // and sizes its row buffer by it. Further channels are skipped.
  if (mode == 0 || mode == 1 || mode == 2) return 1;
  if ((mode == 4 || mode == 7) && channels >= 4) return 4;
  return 3;
}

// PackBits into exactly `count` bytes from [in, end); a count byte n >= 128 repeats the next byte
// 257 - n times. Runs are cut at the row's end; input that ends first fails.
bool UnpackBits(const uint8_t* in, const uint8_t* end, uint8_t* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    if (in >= end) return false;
    const unsigned n = *in++;
    // Example: FE 09 gives three bytes of 9 (257 - 254). A run longer than the room left in the
    // row is cut to fit it.
    if (n >= 128) {
      if (in >= end) return false;
      const size_t run = std::min<size_t>(257 - n, count - done);
      std::fill(out + done, out + done + run, *in++);
      done += run;
    } else {
      // A literal must be whole in the input even when the row needs fewer bytes; the surplus is
      // stepped over.
      const size_t literal = n + 1;
      if (static_cast<size_t>(end - in) < literal) return false;
      const size_t take = std::min(literal, count - done);
      std::copy(in, in + take, out + done);
      in += literal;
      done += take;
    }
  }
  return true;
}

}  // namespace

ReadResult ReadPsd(const Bytes& f, Core::Image& image) {
  // Requires the 26-byte header, the signature bytes and version 1.
  if (f.size < 26 || f.data[0] != '8' || f.data[1] != 'B' || f.data[2] != 'P' || f.data[3] != 'S' ||
      f.U16be(4) != 1) {
    return ReadResult::kNotThisFormat;
  }
  const int channels = f.U16be(12);
  const uint32_t height = f.U32be(14), width = f.U32be(18);
  const int depth = f.U16be(22), mode = f.U16be(24);
  if (channels < 1 || channels > 24 || height == 0 || width == 0) return ReadResult::kNotThisFormat;
  if (depth != 1 && depth != 8 && depth != 16 && depth != 32) return ReadResult::kNotThisFormat;
  // The converter is chosen before the size limit is checked, so an unsupported mode gives
  // kNotThisFormat even for a huge picture.
  std::unique_ptr<PixelConverter> converter = ChooseConverter(mode, depth, channels);
  if (!converter) return ReadResult::kNotThisFormat;
  if (detail::OverLimit(width, height)) return ReadResult::kTooLarge;

  // Section lengths, added in 64 bits.
  if (!f.Has(26, 4)) return ReadResult::kNotThisFormat;
  const uint64_t mode_data = f.U32be(26);
  // Covers the mode data plus the 4-byte resource length after it; each later Has likewise covers
  // the next length field.
  if (!f.Has(30, mode_data + 4)) return ReadResult::kNotThisFormat;
  if (mode == 2) {
    // The palette is three planes of mode_data / 3 bytes each: all reds, then greens, then blues.
    // At most 256 entries are read.
    const uint64_t entries = std::min<uint64_t>(mode_data / 3, 256);
    const uint8_t* p = f.data + 30;
    for (uint64_t i = 0; i < entries; ++i) {
      converter->palette[i] = Opaque(p[i], p[i + mode_data / 3], p[i + 2 * (mode_data / 3)]);
    }
  }
  const uint64_t resources = f.U32be(30 + mode_data);
  if (!f.Has(34 + mode_data, resources + 4)) return ReadResult::kNotThisFormat;
  const uint64_t layers = f.U32be(34 + mode_data + resources);
  const uint64_t section = 38 + mode_data + resources;
  if (!f.Has(section, layers)) return ReadResult::kNotThisFormat;
  const uint64_t data_at = section + layers;
  if (!f.Has(data_at, 2)) return ReadResult::kNotThisFormat;
  // 0 is raw and 1 is PackBits; any other value is declined.
  const int compression = f.U16be(data_at);
  if (compression != 0 && compression != 1) return ReadResult::kNotThisFormat;

  // Bytes in one row of one channel: width 10 gives 2 at depth 1 and 20 at depth 16.
  const uint64_t row = (uint64_t{width} * static_cast<uint64_t>(depth) + 7) / 8;
  // Every channel counts here, used or not, since both the data and the count table hold them all.
  const uint64_t rows = uint64_t{height} * static_cast<uint64_t>(channels);
  const uint64_t body = data_at + 2;
  const int used = ChannelsUsed(mode, channels);
  if (compression == 0) {
    if (!f.Has(body, rows * row)) return ReadResult::kNotThisFormat;
  } else if (!f.Has(body, rows * 2)) {
    return ReadResult::kNotThisFormat;
  }

  // Where each compressed row starts: the counts of all rows before it, channel by channel. The data
  // must hold them all before a picture is made.
  std::vector<uint64_t> starts;
  if (compression == 1) {
    // The table holds a 2-byte big-endian count per row, with channel c's row y at index c x
    // height + y. Example: body at 100 and two rows counting 5 and 7 give starts 104, 109 and 116.
    const uint8_t* counts = f.data + body;
    starts.resize(static_cast<size_t>(rows) + 1);
    uint64_t at = body + rows * 2;
    for (uint64_t i = 0; i < rows; ++i) {
      starts[i] = at;
      at += static_cast<uint64_t>(counts[2 * i] << 8 | counts[2 * i + 1]);
    }
    starts[rows] = at;
    // Starts only grow, so a last start within the file puts every row's range inside it.
    if (at > f.size) return ReadResult::kNotThisFormat;
  }

  // The image is made only after every check above. A PackBits failure further on leaves it made,
  // and ReadOwnFormats clears it.
  const ReadResult made = detail::CreateImage(image, width, height);
  if (made != ReadResult::kTaken) return made;
  const int w = static_cast<int>(width);

  if (compression == 0) {
    // Raw data stores each channel as a whole picture after the previous one, so channels are
    // height x row bytes apart.
    converter->plane = static_cast<size_t>(uint64_t{height} * row);
    for (uint32_t y = 0; y < height; ++y) {
      converter->data = f.data + body + uint64_t{y} * row;
      detail::ConvertRow(*converter, detail::Row(image, static_cast<int>(y)), w);
    }
    return ReadResult::kTaken;
  }

  // Holds one decoded row per used channel, each `row` bytes long, with the same value as the
  // plane distance.
  std::vector<uint8_t> decoded(static_cast<size_t>(row * static_cast<uint64_t>(used)));
  converter->data = decoded.data();
  converter->plane = static_cast<size_t>(row);
  for (uint32_t y = 0; y < height; ++y) {
    for (int c = 0; c < used; ++c) {
      const uint64_t i = uint64_t(c) * height + y;
      if (!UnpackBits(f.data + starts[i], f.data + starts[i + 1], decoded.data() + c * row, row)) {
        return ReadResult::kNotThisFormat;
      }
    }
    detail::ConvertRow(*converter, detail::Row(image, static_cast<int>(y)), w);
  }
  return ReadResult::kTaken;
}

}  // namespace Pictavo::IO
