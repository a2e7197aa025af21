// The own codecs: PSD, TGA, PCX and Sun raster files against ImageMagick and hand-made files, and
// the headerless thumbnail files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/missing_tool.h"
#include "pictureio/formats/converters.h"
#include "pictureio/formats/readers.h"
#include "pictureio/tests/picture_test_support.h"

namespace Pictavo::IO {
namespace {

namespace fs = std::filesystem;
using koa::pictureio::testing::HaveTool;
using koa::pictureio::testing::ReadFile;
using koa::pictureio::testing::RunTool;

class FormatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("koa-formats-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

ReadResult Read(const std::vector<uint8_t>& file, Core::Image& image) {
  return ReadOwnFormats(IO::Bytes{file.data(), file.size()}, image);
}

// The picture's pixels, top row first, as ImageMagick's rgba: output orders them.
std::vector<uint8_t> Rgba(Core::Image& image) {
  std::vector<uint8_t> out;
  const size_t n = static_cast<size_t>(image.Width()) * image.Height();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = image.PixelBuffer()[i];
    out.insert(out.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p), uint8_t(p >> 24)});
  }
  return out;
}

// ImageMagick's pixels of the first picture of a file. ImageMagick 6 writes TGA rows top first while
// its header declares a bottom-left origin, and reads them back the same way; for TGA files ffmpeg,
// which follows the header, is the oracle.
std::vector<uint8_t> MagickRgba(const std::string& path) {
  std::string out;
  if (path.size() > 4 && path.substr(path.size() - 4) == ".tga") {
    EXPECT_EQ(RunTool({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"}, &out), 0)
        << path;
    return Bytes(out);
  }
  EXPECT_EQ(RunTool({"convert", path + "[0]", "-depth", "8", "rgba:-"}, &out), 0) << path;
  return Bytes(out);
}

// ImageMagick's convert with these arguments, writing `out`; its exit status.
int Convert(const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> argv = {"convert"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out);
  return RunTool(argv);
}

// A test picture, bottom-up BGRA: a distinct colour in each corner over a pattern with runs.
std::vector<uint8_t> Pattern(int w, int h, bool alpha) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = px.data() + 4 * (static_cast<size_t>(y) * w + x);
      p[0] = uint8_t(x < w / 2 ? 200 : x * 7);
      p[1] = uint8_t(y * 11);
      p[2] = uint8_t((x / 3) * 40 + 250);
      p[3] = alpha ? uint8_t(x * 9 + y) : 255;
    }
  }
  auto corner = [&](int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = px.data() + 4 * (static_cast<size_t>(y) * w + x);
    p[0] = b, p[1] = g, p[2] = r;
  };
  corner(0, 0, 255, 0, 0), corner(w - 1, 0, 0, 255, 0), corner(0, h - 1, 0, 0, 255), corner(w - 1, h - 1, 9, 9, 9);
  return px;
}

// Bottom-up BGRA to top-down RGBA.
std::vector<uint8_t> ToRgba(const std::vector<uint8_t>& bgra, int w, int h, bool keep_alpha) {
  std::vector<uint8_t> out;
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = bgra.data() + 4 * (static_cast<size_t>(y) * w + x);
      out.insert(out.end(), {p[2], p[1], p[0], keep_alpha ? p[3] : uint8_t(255)});
    }
  }
  return out;
}

TEST_F(FormatsTest, FilesMadeByImageMagickLoadWithItsPixels) {
  if (!HaveTool("convert") || !HaveTool("ffmpeg")) KOA_MISSING_TOOL("ImageMagick or ffmpeg is not installed");
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"rgb-rle.psd", {"rose:", "-type", "TrueColor"}},
      {"rgb-raw.psd", {"rose:", "-type", "TrueColor", "-compress", "none"}},
      {"rgb16.psd", {"rose:", "-type", "TrueColor", "-depth", "16"}},
      {"grey.psd", {"rose:", "-colorspace", "gray"}},
      {"layered.psd", {"rose:", "(", "rose:", "-flip", ")", "-type", "TrueColor"}},
      {"rgba.psd", {"rose:", "-alpha", "set", "-fill", "#0000ff80", "-draw", "rectangle 0,0 20,20"}},
      {"rgb.pcx", {"rose:"}},
      {"palette.pcx", {"rose:", "-colors", "256"}},
      {"few.pcx", {"rose:", "-colors", "16"}},
      {"plain.tga", {"rose:"}},
      {"rle.tga", {"rose:", "-compress", "RLE"}},
      {"alpha.tga", {"rose:", "-alpha", "set", "-fill", "#0000ff80", "-draw", "rectangle 0,0 20,20"}},
      {"alpha-rle.tga",
       {"rose:", "-alpha", "set", "-fill", "#0000ff80", "-draw", "rectangle 0,0 20,20", "-compress", "RLE"}},
      {"rgb.ras", {"rose:"}},
      {"map.ras", {"rose:", "-colors", "16"}},
      {"grey.ras", {"rose:", "-colorspace", "gray", "-type", "grayscale"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Convert(c.args, Path(c.name)), 0);
    Core::Image image;
    ASSERT_EQ(ReadOwnFormats(Path(c.name), image), ReadResult::kTaken);
    EXPECT_EQ(image.Width(), 70);
    EXPECT_EQ(image.Height(), 46);
    EXPECT_TRUE(Rgba(image) == MagickRgba(Path(c.name)));
  }
}

// netpbm's run-length Sun raster files: their length field is the size of the compressed data, and
// their rows are padded to 16 bits (odd widths show it). netpbm 11 drops the last byte of a 1-bit row
// that is not whole, so the 1-bit pictures are whole bytes wide.
TEST_F(FormatsTest, RunLengthSunRasterFilesOfNetpbmLoad) {
  if (!HaveTool("convert") || !HaveTool("pnmtorast"))
    KOA_MISSING_TOOL("ImageMagick or netpbm is not installed");
  struct Case {
    std::string name;  // the netpbm file made first; its extension picks the kind
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"mapped.ppm", {"rose:", "-crop", "69x46+0+0", "+repage", "-colors", "16"}},
      {"grey.pgm", {"rose:", "-colorspace", "gray"}},
      {"bits.pbm", {"rose:", "-resize", "72x46!", "-monochrome"}},
      {"one-row.pbm", {"-size", "24x1", "xc:black"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Convert(c.args, Path(c.name)), 0);
    const std::string ras = Path(c.name + ".ras");
    ASSERT_EQ(RunTool({"sh", "-c", "pnmtorast -rle <\"$0\" >\"$1\" 2>/dev/null", Path(c.name), ras}), 0);
    const std::string head = ReadFile(ras);
    ASSERT_GE(head.size(), 32u);
    ASSERT_EQ(head[23], 2) << "not a run-length file";
    Core::Image image;
    ASSERT_EQ(ReadOwnFormats(ras, image), ReadResult::kTaken);
    EXPECT_TRUE(Rgba(image) == MagickRgba(Path(c.name)));
  }
}

TEST_F(FormatsTest, WrittenFilesReadBackByImageMagick) {
  if (!HaveTool("convert") || !HaveTool("ffmpeg")) KOA_MISSING_TOOL("ImageMagick or ffmpeg is not installed");
  for (const auto& [w, h] : {std::pair{37, 23}, std::pair{2, 2}, std::pair{200, 3}}) {
    const std::vector<uint8_t> px = Pattern(w, h, true);
    for (bool from_array : {true, false}) {
      for (int code : {8, 9, 10}) {
        SCOPED_TRACE(std::to_string(code) + (from_array ? " array " : " frame ") + std::to_string(w));
        const std::string path = Path("out" + std::to_string(code) + (code == 8 ? ".pcx" : code == 9 ? ".tga" : ".ras"));
        ASSERT_TRUE(WriteOwnFormat(code, path, px.data(), w, h, from_array));
        // TGA keeps alpha only where the header declares alpha bits (the frame writer).
        const bool alpha = code == 9 && !from_array;
        std::vector<uint8_t> magick = MagickRgba(path);
        if (code == 9 && from_array) {
          for (size_t i = 3; i < magick.size(); i += 4) magick[i] = 255;
        }
        EXPECT_TRUE(magick == ToRgba(px, w, h, alpha));
        // And our own reader agrees.
        Core::Image image;
        ASSERT_EQ(ReadOwnFormats(path, image), ReadResult::kTaken);
        EXPECT_TRUE(Rgba(image) == ToRgba(px, w, h, alpha));
      }
    }
  }
}

TEST_F(FormatsTest, WriterHeaders) {
  // 129 x 2 of one colour: run packets of 128, 128 and 2 pixels.
  std::vector<uint8_t> px(129 * 2 * 4, 7);
  ASSERT_TRUE(WriteTga(Path("a.tga"), px.data(), 129, 2, true));
  const std::string tga = ReadFile(Path("a.tga"));
  ASSERT_EQ(tga.size(), 18u + 3 * 5);
  EXPECT_EQ(uint8_t(tga[2]), 10);
  EXPECT_EQ(uint8_t(tga[17]), 0);
  EXPECT_EQ(uint8_t(tga[18]), 0xFF);
  EXPECT_EQ(uint8_t(tga[23]), 0xFF);
  EXPECT_EQ(uint8_t(tga[28]), 0x81);
  EXPECT_FALSE(WriteTga(Path("b.tga"), px.data(), 129, 1, true));
  EXPECT_FALSE(fs::exists(Path("b.tga")));
  // A frame: type 2, top-left origin with 8 alpha bits.
  ASSERT_TRUE(WriteTga(Path("c.tga"), px.data(), 129, 1, false));
  EXPECT_EQ(uint8_t(ReadFile(Path("c.tga"))[2]), 2);
  EXPECT_EQ(uint8_t(ReadFile(Path("c.tga"))[17]), 0x28);

  // PCX 3 x 2: bytes per line 4, a plain 0 after each encoded plane line.
  std::vector<uint8_t> three(3 * 2 * 4, 200);
  ASSERT_TRUE(WritePcx(Path("a.pcx"), three.data(), 3, 2, true));
  const std::string pcx = ReadFile(Path("a.pcx"));
  EXPECT_EQ(uint8_t(pcx[66]), 4);
  EXPECT_EQ(uint8_t(pcx[65]), 3);
  EXPECT_EQ(pcx.substr(128, 3), std::string("\xC3\xC8\x00", 3));
  EXPECT_EQ(pcx.size(), 128u + 6 * 3);

  // Sun raster 3 x 2: length 20, type 3, no colour map.
  ASSERT_TRUE(WriteRas(Path("a.ras"), three.data(), 3, 2, true));
  const std::string ras = ReadFile(Path("a.ras"));
  EXPECT_EQ(ras.substr(16, 12), std::string("\0\0\0\x14\0\0\0\3\0\0\0\0", 12));
  EXPECT_EQ(ras.size(), 32u + 20);
  ASSERT_TRUE(WriteRas(Path("b.ras"), three.data(), 3, 2, false));
  EXPECT_EQ(uint8_t(ReadFile(Path("b.ras"))[23]), 1);

  // Sizes a 16-bit field cannot hold fail and leave no file.
  std::vector<uint8_t> wide(65536 * 2 * 4, 1);
  EXPECT_FALSE(WriteTga(Path("w.tga"), wide.data(), 65536, 2, true));
  EXPECT_FALSE(WritePcx(Path("w.pcx"), wide.data(), 65535, 2, true));
  EXPECT_FALSE(fs::exists(Path("w.tga")) || fs::exists(Path("w.pcx")));
}

// ---- Hand-made files ------------------------------------------------------------------------------

void Put16be(std::string& s, uint16_t v) {
  s += char(v >> 8), s += char(v);
}
void Put32be(std::string& s, uint32_t v) {
  Put16be(s, uint16_t(v >> 16)), Put16be(s, uint16_t(v));
}

std::string PsdHeader(int channels, uint32_t h, uint32_t w, int depth, int mode, const std::string& mode_data = "") {
  std::string s = "8BPS";
  Put16be(s, 1);
  s += std::string(6, '\0');
  Put16be(s, uint16_t(channels));
  Put32be(s, h), Put32be(s, w);
  Put16be(s, uint16_t(depth)), Put16be(s, uint16_t(mode));
  Put32be(s, uint32_t(mode_data.size()));
  s += mode_data;
  Put32be(s, 0), Put32be(s, 0);
  return s;
}

TEST_F(FormatsTest, HandMadePsd) {
  // 3 x 2 RGB raw: the three planes give six pixels, top row first.
  std::string psd = PsdHeader(3, 2, 3, 8, 3);
  Put16be(psd, 0);
  psd += std::string("\x01\x02\x03\x04\x05\x06", 6) + std::string("\x10\x20\x30\x40\x50\x60", 6) +
         std::string("\xA1\xA2\xA3\xA4\xA5\xA6", 6);
  Core::Image image;
  ASSERT_EQ(Read(Bytes(psd), image), ReadResult::kTaken);
  EXPECT_EQ(image.PixelBuffer()[0], 0xFF0110A1u);
  EXPECT_EQ(image.PixelBuffer()[5], 0xFF0660A6u);

  // PackBits: 0x80 repeats the next byte 129 times (cut at the row), runs past the row are cut.
  std::string rle = PsdHeader(1, 2, 4, 8, 1);
  Put16be(rle, 1);
  Put16be(rle, 2), Put16be(rle, 5);
  rle += std::string("\x80\x07", 2) + std::string("\x01\x09\x08\xFE\x05", 5);
  ASSERT_EQ(Read(Bytes(rle), image), ReadResult::kTaken);
  EXPECT_EQ(image.PixelBuffer()[3], 0xFF070707u);
  EXPECT_EQ(image.PixelBuffer()[4], 0xFF090909u);
  EXPECT_EQ(image.PixelBuffer()[7], 0xFF050505u);
  // The same stream cut short is refused.
  std::string cut = rle.substr(0, rle.size() - 1);
  EXPECT_EQ(Read(Bytes(cut), image), ReadResult::kNotThisFormat);

  // An indexed picture with a planar palette of more than 256 entries.
  std::string palette(3 * 300, '\0');
  palette[5] = 'R', palette[300 + 5] = 'G', palette[600 + 5] = 'B';
  std::string indexed = PsdHeader(1, 1, 2, 8, 2, palette);
  Put16be(indexed, 0);
  indexed += std::string("\x05\xFF", 2);
  ASSERT_EQ(Read(Bytes(indexed), image), ReadResult::kTaken);
  EXPECT_EQ(image.PixelBuffer()[0], Opaque('R', 'G', 'B'));
  EXPECT_EQ(image.PixelBuffer()[1], 0xFF000000u);
}

TEST_F(FormatsTest, HandMadePcxTgaRas) {
  // 4-bit PCX, one plane: the low nibble is the first pixel.
  std::string pcx(128, '\0');
  pcx[0] = 10, pcx[1] = 5, pcx[2] = 0, pcx[3] = 4, pcx[8] = 1, pcx[65] = 1, pcx[66] = 2;
  pcx[16 + 3] = char(255);       // entry 1 red
  pcx[16 + 6 + 1] = char(255);   // entry 2 green
  pcx += std::string("\x12\x00", 2);
  Core::Image image;
  ASSERT_EQ(Read(Bytes(pcx), image), ReadResult::kTaken);
  EXPECT_EQ(image.PixelBuffer()[0], Opaque(0, 255, 0));
  EXPECT_EQ(image.PixelBuffer()[1], Opaque(255, 0, 0));

  // 1-bit PCX: a set bit is white.
  std::string mono(128, '\0');
  mono[0] = 10, mono[1] = 5, mono[2] = 1, mono[3] = 1, mono[8] = 8, mono[65] = 1, mono[66] = 2;
  mono += std::string("\xC2\xA0", 2);
  ASSERT_EQ(Read(Bytes(mono), image), ReadResult::kTaken);
  EXPECT_EQ(image.PixelBuffer()[0], kOpaqueWhite);
  EXPECT_EQ(image.PixelBuffer()[1], kOpaqueBlack);

  // TGA of 2 x 2: bottom-left and top-left origins give the same picture; a run crosses rows.
  auto tga = [](uint8_t descriptor, const std::string& body, int type = 10) {
    std::string s(18, '\0');
    s[2] = char(type), s[12] = 2, s[14] = 2, s[16] = 24, s[17] = char(descriptor);
    return s + body;
  };
  const std::string bottom = tga(0x00, std::string("\x81\x01\x02\x03\x81\x04\x05\x06", 8));
  const std::string top = tga(0x20, std::string("\x81\x04\x05\x06\x81\x01\x02\x03", 8));
  const std::string across = tga(0x00, std::string("\x82\x01\x02\x03\x00\x04\x05\x06", 8));
  std::vector<uint8_t> first;
  ASSERT_EQ(Read(Bytes(bottom), image), ReadResult::kTaken);
  first = Rgba(image);
  EXPECT_EQ(image.PixelBuffer()[0], Opaque(6, 5, 4));
  ASSERT_EQ(Read(Bytes(top), image), ReadResult::kTaken);
  EXPECT_TRUE(Rgba(image) == first);
  ASSERT_EQ(Read(Bytes(across), image), ReadResult::kTaken);
  EXPECT_EQ(image.PixelBuffer()[1], Opaque(6, 5, 4));
  EXPECT_EQ(image.PixelBuffer()[2], Opaque(3, 2, 1));
  // A final run longer than what is left of the picture stops at its end.
  ASSERT_EQ(Read(Bytes(tga(0x00, std::string("\xFF\x01\x02\x03", 4))), image), ReadResult::kTaken);
  // Right-to-left.
  ASSERT_EQ(Read(Bytes(tga(0x30, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C", 12), 2)), image),
            ReadResult::kTaken);
  EXPECT_EQ(image.PixelBuffer()[0], Opaque(6, 5, 4));

  // Sun raster run-length: 0x80 0x00 is one byte 128; a run crosses rows.
  std::string ras;
  for (uint32_t v : {0x59A66A95u, 2u, 2u, 8u, 4u, 2u, 0u, 0u}) Put32be(ras, v);
  ras += std::string("\x80\x00\x80\x02\x09", 5);
  ASSERT_EQ(Read(Bytes(ras), image), ReadResult::kTaken);
  EXPECT_EQ(image.PixelBuffer()[0], Opaque(128, 128, 128));
  EXPECT_EQ(image.PixelBuffer()[3], Opaque(9, 9, 9));
  // 1-bit with a colour map: a set bit is white whatever the map says.
  std::string mapped;
  for (uint32_t v : {0x59A66A95u, 8u, 1u, 1u, 2u, 1u, 1u, 6u}) Put32be(mapped, v);
  mapped += std::string(6, '\x55') + std::string("\x80\x00", 2);
  ASSERT_EQ(Read(Bytes(mapped), image), ReadResult::kTaken);
  EXPECT_EQ(image.PixelBuffer()[0], kOpaqueWhite);
  EXPECT_EQ(image.PixelBuffer()[1], kOpaqueBlack);
}

TEST_F(FormatsTest, RefusedFiles) {
  std::string good_pcx(128, '\0');
  good_pcx[0] = 10, good_pcx[1] = 5, good_pcx[3] = 8, good_pcx[8] = 3, good_pcx[65] = 3, good_pcx[66] = 4;
  good_pcx += std::string(12, '\x11');
  std::string ras;
  for (uint32_t v : {0x59A66A95u, 4u, 2u, 24u, 8u, 1u, 0u, 0u}) Put32be(ras, v);
  ras += std::string(8, '\0');
  std::string tga_map(18, '\0');
  tga_map[1] = 1, tga_map[2] = 1, tga_map[5] = 2, tga_map[7] = 16, tga_map[12] = 1, tga_map[14] = 1, tga_map[16] = 8;
  tga_map += std::string(5, '\0');
  std::string tga_cut(18, '\0');
  tga_cut[2] = 10, tga_cut[12] = 2, tga_cut[14] = 2, tga_cut[16] = 24;
  tga_cut += std::string("\x83\x01\x02", 3);
  // Run-length data of 16 bytes giving 1281 of the 1800 bytes of 18 x 100: refused, whatever the
  // length field (which a run-length file fills with the compressed size) declares.
  std::string ras_rle_short;
  for (uint32_t v : {0x59A66A95u, 18u, 100u, 8u, 0x40000000u, 2u, 0u, 0u}) Put32be(ras_rle_short, v);
  ras_rle_short += std::string("\x80\xFF\x01\x80\xFF\x02\x80\xFF\x03\x80\xFF\x04\x80\xFF\x05\x06", 16);
  std::string psd_v2 = PsdHeader(3, 1, 1, 8, 3);
  psd_v2[5] = 2;
  std::string huge = PsdHeader(3, 20000, 20000, 8, 3);
  Put16be(huge, 0);

  struct Case {
    const char* what;
    std::string file;
    ReadResult expected;
  };
  auto with = [](std::string s, size_t at, char v) { return s[at] = v, s; };
  const Case cases[] = {
      {"PCX 3 planes of 8 bits", good_pcx, ReadResult::kTaken},
      {"PCX version 4", with(good_pcx, 1, 4), ReadResult::kNotThisFormat},
      {"PCX 1 bit x 4 planes", with(with(good_pcx, 3, 1), 65, 4), ReadResult::kNotThisFormat},
      {"PCX bytes per line below the width", with(good_pcx, 66, 2), ReadResult::kNotThisFormat},
      {"PCX Xmax below Xmin", with(good_pcx, 4, 9), ReadResult::kNotThisFormat},
      {"Sun raster", ras, ReadResult::kNotThisFormat},  // 4 bytes a row cannot hold 4 pixels of 24 bits
      {"Sun raster run-length data short of its rows", ras_rle_short, ReadResult::kNotThisFormat},
      {"TGA 16-bit colour map", tga_map, ReadResult::kNotThisFormat},
      {"TGA run-length data cut short", tga_cut, ReadResult::kNotThisFormat},
      {"PSD version 2", psd_v2, ReadResult::kNotThisFormat},
      {"PSD duotone", PsdHeader(1, 1, 1, 8, 8) + std::string("\0\0\0", 3), ReadResult::kNotThisFormat},
      {"PSD indexed of depth 1", PsdHeader(1, 1, 8, 1, 2, std::string(768, '\0')) + std::string("\0\0\0", 3),
       ReadResult::kNotThisFormat},
      {"PSD over the size limit", huge, ReadResult::kTooLarge},
  };
  for (const Case& c : cases) {
    Core::Image image;
    EXPECT_EQ(Read(Bytes(c.file), image), c.expected) << c.what;
  }
}

TEST(PixelConverters, Table) {
  using namespace Psd::CImageData;
  struct Case {
    const char* what;
    PixelConverter* converter;
    std::vector<uint8_t> planes;  // one byte (or sample) per plane, planes 2 bytes apart
    uint32_t expected;
  };
  CCmyk8x4 cmyk4;
  CCmyk8x3 cmyk3;
  CLab8x3 lab;
  CGrayscale16x1 grey16;
  CGrayscale32x1 grey32;
  const Case cases[] = {
      {"CMYK no ink", &cmyk4, {255, 255, 255, 255}, Opaque(253, 253, 253)},
      {"CMYK full cyan", &cmyk4, {0, 255, 255, 255}, Opaque(0, 253, 253)},
      {"3-channel CMYK", &cmyk3, {255, 255, 255}, Opaque(254, 254, 254)},
      {"Lab white", &lab, {255, 128, 128}, Opaque(254, 254, 254)},
      {"Lab black", &lab, {0, 128, 128}, Opaque(0, 0, 0)},
      {"16-bit grey", &grey16, {0xAB, 0xCD}, Opaque(0xAB, 0xAB, 0xAB)},
      {"float grey 0.5", &grey32, {0x3F, 0x00, 0x00, 0x00}, Opaque(128, 128, 128)},
      {"float grey NaN", &grey32, {0x7F, 0xC0, 0x00, 0x00}, Opaque(0, 0, 0)},
      {"float grey infinite", &grey32, {0x7F, 0x80, 0x00, 0x00}, Opaque(255, 255, 255)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data;
    if (c.converter == &grey16 || c.converter == &grey32) {
      data = c.planes;
    } else {
      for (uint8_t v : c.planes) data.insert(data.end(), {v, 0});
      c.converter->plane = 2;
    }
    c.converter->data = data.data();
    EXPECT_EQ(c.converter->Pixel(0), c.expected) << c.what;
  }
}

// ---- Thumbnails -----------------------------------------------------------------------------------

TEST_F(FormatsTest, ThumbnailSizes) {
  // Red above, blue below (rows bottom first).
  std::vector<uint8_t> px(64 * 48 * 4, 255);
  for (size_t i = 0; i < px.size(); i += 4) {
    const bool top = i / (64 * 4) >= 24;
    px[i] = top ? 0 : 255, px[i + 1] = 0, px[i + 2] = top ? 255 : 0;
  }
  struct Size {
    int code, width, height;
    bool upside_down;
  };
  const Size sizes[] = {{2520, 42, 30, false},   {3108, 42, 37, false},   {3528, 42, 42, true},
                        {4100, 50, 41, false},   {6272, 56, 56, true},    {8192, 64, 64, false},
                        {12800, 80, 80, false},  {20000, 100, 100, true}, {22880, 130, 88, true},
                        {39200, 140, 140, true}, {46464, 176, 132, false}, {77440, 220, 176, false},
                        {80000, 200, 200, true}, {153600, 320, 240, false}, {153601, 240, 320, false},
                        {307200, 320, 240, false}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(s.code);
    const std::string path = Path("thumb" + std::to_string(s.code));
    ASSERT_TRUE(WriteThumbnail(path, px.data(), 64, 48, s.code));
    ASSERT_EQ(fs::file_size(path), static_cast<uintmax_t>(s.code));
    Core::Image image;
    ASSERT_EQ(ReadOwnFormats(path, image), ReadResult::kTaken);
    EXPECT_EQ(image.Width(), s.width);
    EXPECT_EQ(image.Height(), s.height);
    // The picture's upper half is red; bottom-first files come back upside down.
    const uint32_t top_left = image.PixelBuffer()[static_cast<size_t>(s.width) * (s.height * 3 / 8) + s.width / 2];
    const bool red = (top_left >> 16 & 0xFF) > 200 && (top_left & 0xFF) < 60;
    EXPECT_EQ(red, !s.upside_down) << std::hex << top_left;
  }
  EXPECT_FALSE(WriteThumbnail(Path("x"), px.data(), 64, 48, 1500));
  EXPECT_FALSE(WriteThumbnail(Path("y"), px.data(), 64, 48, 691200));
  EXPECT_FALSE(fs::exists(Path("x")) || fs::exists(Path("y")));
}

TEST_F(FormatsTest, ThumbnailBytesAndLetterbox) {
  // One colour: 46464 bytes are big-endian RGB565, the high byte first.
  std::vector<uint8_t> px(16 * 12 * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = 0x00, px[i + 1] = 0x00, px[i + 2] = 0xF8, px[i + 3] = 255;
  ASSERT_TRUE(WriteThumbnail(Path("be"), px.data(), 16, 12, 46464));
  const std::string be = ReadFile(Path("be"));
  EXPECT_EQ(uint8_t(be[0]), 0xF8);
  EXPECT_EQ(uint8_t(be[1]), 0x00);

  // 720 x 576 into 176 x 132: black bars left and right; 1920 x 1080: above and below.
  for (const auto& [w, h, bars_at_sides] : {std::tuple{720, 576, true}, std::tuple{1920, 1080, false}}) {
    std::vector<uint8_t> white(static_cast<size_t>(w) * h * 4, 255);
    ASSERT_TRUE(WriteThumbnail(Path("lb"), white.data(), w, h, 46464));
    Core::Image image;
    ASSERT_EQ(ReadOwnFormats(Path("lb"), image), ReadResult::kTaken);
    const uint32_t* p = image.PixelBuffer();
    EXPECT_EQ(p[66 * 176 + 88], kOpaqueWhite);
    const uint32_t edge = bars_at_sides ? p[66 * 176 + 1] : p[1 * 176 + 88];
    const uint32_t other = bars_at_sides ? p[1 * 176 + 88] : p[66 * 176 + 1];
    EXPECT_EQ(edge, kOpaqueBlack);
    EXPECT_EQ(other, kOpaqueWhite);
  }

  // 8192 bytes of anything is a 64 x 64 picture; 8193 bytes is not a thumbnail.
  std::vector<uint8_t> any(8192, 0x5A);
  Core::Image image;
  EXPECT_EQ(Read(any, image), ReadResult::kTaken);
  any.push_back(0);
  EXPECT_EQ(Read(any, image), ReadResult::kNotThisFormat);
}

}  // namespace
}  // namespace Pictavo::IO
