// PCX, Targa and Sun raster writers, and the reader chain.
#include <cstring>
#include <vector>

#include "pictureio/formats/decode_util.h"

namespace Pictavo::IO {

namespace {

// Row y counted from the top of bottom-up BGRA pixels.
const uint8_t* TopRow(const uint8_t* bgra, int width, int height, int y) {
  // Row y counted from the top is row height - 1 - y in memory: with height 4, y 0 is the last of
  // the four stored rows.
  return bgra + static_cast<size_t>(height - 1 - y) * static_cast<size_t>(width) * 4;
}

// Array writes need both sides above 1 pixel, as readers.h sets for array writers; frame writes
// take any positive size.
bool Usable(const uint8_t* bgra, int width, int height, bool from_array) {
  if (bgra == nullptr || width <= 0 || height <= 0) return false;
  return !from_array || (width > 1 && height > 1);
}

// One plane line: runs of equal bytes up to 63; a single byte below 192 stands for itself. `out`
// has room for 2 x width bytes; returns the end.
uint8_t* PackPcxLine(const uint8_t* line, int width, uint8_t* out) {
  // x advances by each run's length, so every byte of the line is packed once. Example: 7 7 7 200
  // gives C3 07 C1 C8.
  for (int x = 0; x < width;) {
    const uint8_t v = line[x];
    int run = 1;
    while (x + run < width && run < 63 && line[x + run] == v) ++run;
    // A lone byte of 192 or more would read back as a count, so it goes out as a run of one.
    if (run == 1 && v < 192) {
      *out++ = v;
    } else {
      *out++ = static_cast<uint8_t>(0xC0 | run);
      *out++ = v;
    }
    x += run;
  }
  return out;
}

}  // namespace

bool WritePcx(const std::string& path, const uint8_t* bgra, int width, int height, bool from_array) {
  // Xmax, Ymax and the even bytes per line are 16-bit fields.
  if (!Usable(bgra, width, height, from_array) || width > 65534 || height > 65536) return false;
  // Bytes per plane line, rounded up to even: width 5 gives 6. Width 65534 is the largest whose
  // line still fits the 16-bit field.
  const int line = (width + 1) & ~1;
  uint8_t header[128] = {};
  // ReadPcx checks these fields. Byte 0 must be 10, byte 1 is a version, byte 2 the encoding (1,
  // run-length, for array files) and byte 3 the bits per pixel.
  header[0] = 10;
  header[1] = 5;
  header[2] = from_array ? 1 : 0;
  header[3] = 8;
  auto put16 = [&](int at, int v) {
    header[at] = static_cast<uint8_t>(v);
    header[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  // Xmin and Ymin at bytes 4 and 6 stay zero, so ReadPcx gets the width back as Xmax + 1.
  put16(8, width - 1);
  put16(10, height - 1);
  // Three planes of 8 bits, which ReadPcx reads with its CRgb8x3 converter.
  header[65] = 3;
  put16(66, line);
  FileWriter out;
  if (!out.Open(path) || !out.Write(header, sizeof header)) return false;
  // The red, green and blue planes follow one another, `line` bytes each. Pad bytes past the width
  // are never written and stay zero.
  std::vector<uint8_t> planes(static_cast<size_t>(line) * 3);
  // At worst every byte packs into two, giving 6 x width for the three planes, plus one fill byte
  // per plane.
  std::vector<uint8_t> packed(static_cast<size_t>(width) * 6 + 3);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = TopRow(bgra, width, height, y);
    for (int x = 0; x < width; ++x) {
      // Source pixels are B, G, R, A: offset 2 goes to the first plane and offset 0 to the third,
      // and alpha is dropped.
      planes[static_cast<size_t>(x)] = src[4 * x + 2];
      planes[static_cast<size_t>(line + x)] = src[4 * x + 1];
      planes[static_cast<size_t>(2 * line + x)] = src[4 * x];
    }
    if (!from_array) {
      if (!out.Write(planes.data(), planes.size())) return false;
      continue;
    }
    uint8_t* end = packed.data();
    for (int p = 0; p < 3; ++p) {
      end = PackPcxLine(planes.data() + static_cast<size_t>(p) * line, width, end);
      if (width % 2 != 0) *end++ = 0;  // the fill byte, written plain
    }
    if (!out.Write(packed.data(), static_cast<size_t>(end - packed.data()))) return false;
  }
  return out.Commit();
}

bool WriteTga(const std::string& path, const uint8_t* bgra, int width, int height, bool from_array,
              const Trailer& trailer) {
  if (!Usable(bgra, width, height, from_array) || width > 65535 || height > 65535) return false;
  uint8_t header[18] = {};
  // Type 10 for run-length packets, 2 for raw pixels; ReadTga treats types 9 and above as
  // compressed.
  header[2] = from_array ? 10 : 2;
  header[12] = static_cast<uint8_t>(width);
  header[13] = static_cast<uint8_t>(width >> 8);
  header[14] = static_cast<uint8_t>(height);
  header[15] = static_cast<uint8_t>(height >> 8);
  header[16] = 32;
  // 0x28 sets the top-first bit that ReadTga tests with 0x20 and puts 8 alpha bits in the low
  // nibble, so frame files go out top row first with alpha. Array files use 0 and stay bottom
  // first.
  header[17] = from_array ? 0x00 : 0x28;
  FileWriter out;
  if (!out.Open(path) || !out.Write(header, sizeof header)) return false;
  const size_t row = static_cast<size_t>(width) * 4;
  if (!from_array) {
    for (int y = 0; y < height; ++y) {
      if (!out.Write(TopRow(bgra, width, height, y), row)) return false;
    }
  } else {
    // Bottom row first, as the array holds them: run packets for two or more equal pixels, raw
    // packets for the others, at most 128 pixels a packet.
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    auto pixel = [bgra](size_t i) {
      uint32_t v;
      std::memcpy(&v, bgra + 4 * i, 4);
      return v;
    };
    constexpr size_t kChunk = size_t{1} << 20;  // bytes gathered before a write; a packet is at most 513
    // The buffer is flushed once it reaches kChunk, checked after every packet, so before a flush
    // it holds under kChunk + 513 bytes.
    std::vector<uint8_t> packed(kChunk + 600);
    uint8_t* end = packed.data();
    for (size_t i = 0; i < count;) {
      const uint32_t v = pixel(i);
      size_t run = 1;
      while (i + run < count && run < 128 && pixel(i + run) == v) ++run;
      // A run packet is 0x80 plus count - 1, then the pixel once; a run of 128 gives 0xFF.
      if (run >= 2) {
        *end++ = static_cast<uint8_t>(0x80 | (run - 1));
        std::memcpy(end, &v, 4);
        end += 4;
        i += run;
      } else {
        // A raw packet grows until the next two pixels match, so that pair starts a run: A B C C
        // gives a raw packet of A B and then a run of two C. The last pixel has no pair and joins
        // the raw packet.
        size_t n = 1;
        while (i + n < count && n < 128 && !(i + n + 1 < count && pixel(i + n) == pixel(i + n + 1))) ++n;
        *end++ = static_cast<uint8_t>(n - 1);
        std::memcpy(end, bgra + 4 * i, 4 * n);
        end += 4 * n;
        i += n;
      }
      if (static_cast<size_t>(end - packed.data()) >= kChunk) {
        if (!out.Write(packed.data(), static_cast<size_t>(end - packed.data()))) return false;
        end = packed.data();
      }
    }
    if (!out.Write(packed.data(), static_cast<size_t>(end - packed.data()))) return false;
  }
  // The trailer follows the pixel data; if it fails, Commit is never reached and no file is left.
  if (trailer && !trailer(out)) return false;
  return out.Commit();
}

bool WriteRas(const std::string& path, const uint8_t* bgra, int width, int height, bool from_array) {
  if (!Usable(bgra, width, height, from_array)) return false;
  // Each row is 3 x width bytes padded to even: width 5 gives 16, which ReadRas gets back as
  // length / height.
  const uint64_t line = (uint64_t{static_cast<uint32_t>(width)} * 3 + 1) & ~uint64_t{1};
  // The data length is a 32-bit header field, so the whole pixel data must fit it.
  if (line * static_cast<uint64_t>(height) > UINT32_MAX) return false;
  FileWriter out;
  if (!out.Open(path)) return false;
  // In order: the magic that ReadRas checks, width, height, depth 24, data length, type 3 for
  // array files or 1 otherwise, and no colour map.
  const uint32_t header[8] = {0x59A66A95u,
                              static_cast<uint32_t>(width),
                              static_cast<uint32_t>(height),
                              24,
                              static_cast<uint32_t>(line * static_cast<uint64_t>(height)),
                              from_array ? 3u : 1u,
                              0,
                              0};
  for (uint32_t v : header) out.Put32be(v);
  // The row is zero-filled once, and only its first 3 x width bytes are rewritten per row, so the
  // pad byte stays zero.
  std::vector<uint8_t> row(static_cast<size_t>(line), 0);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = TopRow(bgra, width, height, y);
    for (int x = 0; x < width; ++x) {
      uint8_t* d = row.data() + 3 * static_cast<size_t>(x);
      // Type 3 keeps R, G, B; the standard type B, G, R.
      d[0] = from_array ? src[4 * x + 2] : src[4 * x];
      d[1] = src[4 * x + 1];
      d[2] = from_array ? src[4 * x] : src[4 * x + 2];
    }
    if (!out.Write(row.data(), row.size())) return false;
  }
  return out.Commit();
}

bool WriteOwnFormat(int format_code, const std::string& path, const uint8_t* bgra, int width, int height,
                    bool from_array, const Trailer& trailer) {
  switch (format_code) {
    case 8:
      return WritePcx(path, bgra, width, height, from_array);
    case 9:
      return WriteTga(path, bgra, width, height, from_array, trailer);
    case 10:
      return WriteRas(path, bgra, width, height, from_array);
    default:
      // Codes of 1024 and above go to WriteThumbnail as its byte count; any other code fails.
      return format_code >= 1024 && WriteThumbnail(path, bgra, width, height, format_code);
  }
}

ReadResult ReadOwnFormats(const Bytes& file, Core::Image& image) {
  // kTaken or kTooLarge ends the chain at once. After kNotThisFormat the image is cleared, so a
  // picture a reader made before failing midway never reaches the next reader.
  for (auto reader : {ReadPsd, ReadTga, ReadPcx, ReadRas}) {
    const ReadResult r = reader(file, image);
    if (r != ReadResult::kNotThisFormat) return r;
    image.Clear();
  }
  int recognised = -1;
  const ReadResult r = ReadThumbnail(file, &recognised, image);
  if (r == ReadResult::kNotThisFormat) image.Clear();
  return r;
}

ReadResult ReadOwnFormats(const std::string& path, Core::Image& image) {
  MappedFile file;
  // A file that cannot be opened, an empty one included, is reported as not this format.
  if (!file.Open(path)) return ReadResult::kNotThisFormat;
  return ReadOwnFormats(Bytes{file.data(), file.size()}, image);
}

}  // namespace Pictavo::IO
