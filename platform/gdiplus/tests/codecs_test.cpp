// Loading pictures made by ImageMagick and saving pictures that ImageMagick and libtiff read back.
#include <gtest/gtest.h>

#include <cstring>

#include "common/testing/missing_tool.h"
#include "platform/gdiplus/tests/test_util.h"

using namespace Gdiplus;
using namespace gdiplus_test;

namespace {

class Codecs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveTool("convert") || !HaveTool("identify")) KOA_MISSING_TOOL("ImageMagick is not installed");
  }
  ScratchDir dir;

  // A small picture with distinct colours in every pixel area, made once per test.
  std::string MakeSource(const std::string& name, const std::vector<std::string>& extra = {}) {
    // ScratchDir's operator/ joins the scratch directory and the file name into a full path.
    std::string path = dir / name;
    std::vector<std::string> args = {"convert", "-size",    "7x5",        "gradient:red-blue",
                                     "(",       "-size",    "7x5",        "gradient:yellow-green",
                                     "-rotate", "90",       "-resize",    "7x5!",
                                     ")",       "-compose", "difference", "-composite",
                                     "-depth",  "8"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    // Starts at -1 so that a status RunTool never writes still fails the check below.
    int st = -1;
    RunTool(args, &st);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // returns a value; the path is still returned on failure.
    EXPECT_EQ(st, 0) << "convert failed for " << name;
    return path;
  }

  // Runs identify with an ImageMagick format string such as "%m %w %h" or "%Q" and returns its
  // printed text, which the tests compare as a string.
  std::string Identify(const std::string& format, const std::string& path) {
    return RunTool({"identify", "-format", format, path});
  }
};

// One load case: the file name, the extra convert arguments that pick the format variant, the
// raw-format GUID the decoder must report, and whether the pixels must match ImageMagick's byte
// for byte (false for the lossy JPEG cases).
struct LoadCase {
  const char* file;
  std::vector<std::string> extra;
  GpGuid raw;
  bool exact;
};

TEST_F(Codecs, LoadsImageMagickFilesWithTheirSizeAndPixels) {
  // Each format is covered in several encodings: palette, grey, alpha, 16-bit, interlaced, RLE,
  // LZW, Zip, tiled and progressive. This way each decoder path is read at least once.
  const LoadCase cases[] = {
      {"a.bmp", {"-type", "TrueColor"}, ImageFormatBMP, true},
      {"a8.bmp", {"-type", "Palette"}, ImageFormatBMP, true},
      {"a.png", {}, ImageFormatPNG, true},
      {"a-alpha.png",
       {"-alpha", "set", "-channel", "A", "-evaluate", "set", "50%", "+channel"},
       ImageFormatPNG,
       true},
      {"a-grey.png", {"-colorspace", "Gray"}, ImageFormatPNG, true},
      {"a-pal.png", {"-type", "Palette", "PNG8:"}, ImageFormatPNG, true},
      {"a.gif", {}, ImageFormatGIF, true},
      {"a.tif", {}, ImageFormatTIFF, true},
      {"a-lzw.tif", {"-compress", "LZW", "-alpha", "set"}, ImageFormatTIFF, true},
      {"a-zip.tif", {"-compress", "Zip"}, ImageFormatTIFF, true},
      {"a-rle.bmp", {"-type", "Palette", "-compress", "RLE"}, ImageFormatBMP, true},
      {"a-i.png", {"-interlace", "PNG"}, ImageFormatPNG, true},
      {"a16.png", {"-depth", "16"}, ImageFormatPNG, true},
      {"a-grey.tif", {"-colorspace", "Gray"}, ImageFormatTIFF, true},
      {"a-pal.tif", {"-type", "Palette"}, ImageFormatTIFF, true},
      {"a-tiled.tif", {"-define", "tiff:tile-geometry=16x16"}, ImageFormatTIFF, true},
      {"a.jpg", {"-quality", "95"}, ImageFormatJPEG, false},
      {"a-p.jpg", {"-quality", "95", "-interlace", "JPEG"}, ImageFormatJPEG, false},
      {"a-grey.jpg", {"-quality", "95", "-colorspace", "Gray"}, ImageFormatJPEG, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir / c.file;
    std::vector<std::string> extra = c.extra;
    std::string target = path;
    // A trailing "PNG8:" in extra is a marker, not an argument. ImageMagick takes it as a prefix
    // on the output path, so it is moved onto the target. Load then reads the plain path.
    if (!extra.empty() && extra.back() == "PNG8:") {
      extra.pop_back();
      target = "PNG8:" + path;
    }
    // The second gradient is 5x7 and is rotated 90 degrees to 7x5, so both operands of the
    // composite are the same size.
    std::vector<std::string> args = {"convert",    "-size",      "7x5",    "gradient:red-blue",
                                     "(",          "-size",      "5x7",    "gradient:yellow-green",
                                     "-rotate",    "90",         ")",      "-compose",
                                     "difference", "-composite", "-depth", "8"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(target);
    int st = -1;
    RunTool(args, &st);
    ASSERT_EQ(st, 0);
    ImagePtr img;
    ASSERT_EQ(Load(path, &img), Ok);
    uint32_t w = 0, h = 0;
    GdipGetImageWidth(img.get(), &w);
    GdipGetImageHeight(img.get(), &h);
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(h, 5u);
    GpGuid raw{};
    GdipGetImageRawFormat(img.get(), &raw);
    EXPECT_TRUE(raw == c.raw);
    // MagickRgba gives ImageMagick's own decoding of the same file as the reference. Rgba gives
    // ours, so equal sizes also confirm equal dimensions.
    std::vector<uint8_t> ours = Rgba(img.get()), theirs = MagickRgba(path);
    ASSERT_EQ(ours.size(), theirs.size());
    if (c.exact) {
      EXPECT_EQ(ours, theirs);
    } else {
      int worst = 0;
      // uint8_t values promote to int before subtracting, so the difference can be negative and
      // abs gives its size. For example, 200 and 197 give 3, which still passes.
      for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - theirs[i]));
      EXPECT_LE(worst, 3);  // decoder rounding only
    }
  }
}

TEST_F(Codecs, FrameCountsOfMultiPageTiffAndAnimatedGif) {
  // The three frames get different sizes and colours, so after a frame is selected its width and
  // pixel show which frame is active.
  std::string a = dir / "a.png", b = dir / "b.png", c = dir / "c.png";
  RunTool({"convert", "-size", "4x3", "xc:red", a});
  RunTool({"convert", "-size", "6x2", "xc:lime", b});
  RunTool({"convert", "-size", "5x5", "xc:blue", c});
  std::string tif = dir / "three.tif", gif = dir / "anim.gif";
  RunTool({"convert", a, b, c, tif});
  // ImageMagick's -delay applies to the images after it, so a gets 20 and b gets 35, which c also
  // keeps.
  RunTool({"convert", "-delay", "20", a, "-delay", "35", b, c, gif});

  ImagePtr t;
  ASSERT_EQ(Load(tif, &t), Ok);
  uint32_t n = 0;
  EXPECT_EQ(GdipImageGetFrameCount(t.get(), &FrameDimensionPage, &n), Ok);
  EXPECT_EQ(n, 3u);
  // A TIFF has pages but no time dimension, so asking for a time frame count must fail.
  EXPECT_NE(GdipImageGetFrameCount(t.get(), &FrameDimensionTime, &n), Ok);
  // Index 2 is the third page, c.png: 5 wide and pure blue, which is 0xFF0000FF in ARGB.
  ASSERT_EQ(GdipImageSelectActiveFrame(t.get(), &FrameDimensionPage, 2), Ok);
  uint32_t w = 0;
  GdipGetImageWidth(t.get(), &w);
  EXPECT_EQ(w, 5u);
  ARGB px = 0;
  GdipBitmapGetPixel(t.get(), 1, 1, &px);
  EXPECT_EQ(px, 0xFF0000FFu);
  // With three pages the valid indices are 0 to 2, so 3 is out of range.
  EXPECT_EQ(GdipImageSelectActiveFrame(t.get(), &FrameDimensionPage, 3), InvalidParameter);

  ImagePtr g;
  ASSERT_EQ(Load(gif, &g), Ok);
  GpGuid dim{};
  GdipImageGetFrameDimensionsList(g.get(), &dim, 1);
  EXPECT_TRUE(dim == FrameDimensionTime);
  EXPECT_EQ(GdipImageGetFrameCount(g.get(), &FrameDimensionTime, &n), Ok);
  EXPECT_EQ(n, 3u);
  uint32_t size = 0;
  ASSERT_EQ(GdipGetPropertyItemSize(g.get(), PropertyTagFrameDelay, &size), Ok);
  std::vector<uint8_t> buf(size);
  auto* item = reinterpret_cast<PropertyItem*>(buf.data());
  ASSERT_EQ(GdipGetPropertyItem(g.get(), PropertyTagFrameDelay, size, item), Ok);
  // One 4-byte delay per frame: 3 frames times 4 bytes gives 12.
  ASSERT_EQ(item->length, 12u);
  const uint32_t* delays = static_cast<const uint32_t*>(item->value);
  EXPECT_EQ(delays[0], 20u);
  EXPECT_EQ(delays[1], 35u);
  ASSERT_EQ(GdipImageSelectActiveFrame(g.get(), &FrameDimensionTime, 1), Ok);
  GdipBitmapGetPixel(g.get(), 0, 0, &px);
  // Frame 1 is the lime picture. Alpha is masked off, so only the RGB value 0x00FF00 is compared.
  EXPECT_EQ(px & 0xFFFFFF, 0x00FF00u);

  // Formats without frames have one page.
  ImagePtr p;
  ASSERT_EQ(Load(a, &p), Ok);
  EXPECT_EQ(GdipImageGetFrameCount(p.get(), &FrameDimensionPage, &n), Ok);
  EXPECT_EQ(n, 1u);
}

// Saves a picture with every encoder; ImageMagick reads each back with the same size, and the
// lossless ones with the same pixels.
TEST_F(Codecs, EveryEncoderWritesFilesOthersRead) {
  // -alpha set gives the source an alpha channel, so each encoder gets a 32-bit ARGB picture to
  // write.
  std::string src = MakeSource("src.png", {"-alpha", "set"});
  ImagePtr img;
  ASSERT_EQ(Load(src, &img), Ok);
  // Our own decoding of the source is the reference that the lossless round trips must reproduce
  // exactly.
  std::vector<uint8_t> pixels = Rgba(img.get());
  struct SaveCase {
    const char* name;
    GpGuid clsid;
    const char* magick;
    bool exact;
  };
  // GIF can count as exact here because a 7x5 picture has at most 35 distinct colours, which fits
  // in a GIF palette.
  const SaveCase cases[] = {{"o.bmp", CLSID_BmpEncoder, "BMP", true},
                            {"o.png", CLSID_PngEncoder, "PNG", true},
                            {"o.gif", CLSID_GifEncoder, "GIF", true},
                            {"o.tif", CLSID_TiffEncoder, "TIFF", true},
                            {"o.jpg", CLSID_JpegEncoder, "JPEG", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir / c.name;
    std::u16string out16 = U16(out);
    ASSERT_EQ(GdipSaveImageToFile(img.get(), out16.c_str(), &c.clsid, nullptr), Ok);
    std::string id = Identify("%m %w %h", out);
    // Only the start of identify's format name is compared, so output that adds more after the
    // name still matches.
    EXPECT_EQ(id.substr(0, std::strlen(c.magick)), c.magick) << id;
    // Everything from the first space on must read " 7 5", which is the width and height of the
    // written file.
    EXPECT_EQ(id.substr(id.find(' ')), " 7 5");
    ImagePtr back;
    ASSERT_EQ(Load(out, &back), Ok);
    std::vector<uint8_t> ours = Rgba(back.get());
    // JPEG output is checked only for format and size, because lossy compression changes the
    // pixels.
    if (c.exact) {
      EXPECT_EQ(ours, pixels);
      EXPECT_EQ(MagickRgba(out), pixels);
    }
  }
}

// More than 256 colours: the GIF encoder reduces them (median cut) to a picture close to the original.
TEST_F(Codecs, GifOfAPictureWithManyColours) {
  std::string src = dir / "many.png";
  // A 48x32 difference of two gradients holds more than 256 colours, so the GIF encoder must
  // reduce them.
  RunTool({"convert", "-size", "48x32", "gradient:red-blue", "(", "-size", "32x48", "gradient:yellow-black",
           "-rotate", "90", ")", "-compose", "difference", "-composite", "-depth", "8", src});
  ImagePtr img;
  ASSERT_EQ(Load(src, &img), Ok);
  std::string out = dir / "many.gif";
  std::u16string out16 = U16(out);
  ASSERT_EQ(GdipSaveImageToFile(img.get(), out16.c_str(), &CLSID_GifEncoder, nullptr), Ok);
  // %k is ImageMagick's count of unique colours, which a GIF palette limits to 256.
  EXPECT_LE(std::stoi(Identify("%k", out)), 256);
  ImagePtr back;
  ASSERT_EQ(Load(out, &back), Ok);
  std::vector<uint8_t> a = Rgba(img.get()), b = Rgba(back.get());
  ASSERT_EQ(a.size(), b.size());
  double error = 0;
  for (size_t i = 0; i < a.size(); ++i) error += std::abs(a[i] - b[i]);
  // This is the mean absolute difference per channel byte over all 48x32x4 bytes, and it must stay
  // below 6.
  EXPECT_LT(error / a.size(), 6.0);
}

TEST_F(Codecs, JpegQualityChangesTheFile) {
  std::string src = dir / "noise.png";
  // Plasma noise has little redundancy, so the JPEG size depends strongly on the quality setting.
  RunTool({"convert", "-size", "64x64", "plasma:", "-seed", "1", src});
  ImagePtr img;
  ASSERT_EQ(Load(src, &img), Ok);
  std::vector<size_t> sizes;
  for (uint32_t q : {30u, 90u}) {
    EncoderParameters params{};
    params.Count = 1;
    // The parameter holds a pointer to q, which stays alive for the whole iteration in which the
    // save uses it.
    params.Parameter[0] = {EncoderQuality, 1, EncoderParameterValueTypeLong, &q};
    std::string out = dir / ("q" + std::to_string(q) + ".jpg");
    std::u16string out16 = U16(out);
    ASSERT_EQ(GdipSaveImageToFile(img.get(), out16.c_str(), &CLSID_JpegEncoder, &params), Ok);
    // identify's %Q estimates the quality from the quantisation tables, and it must match the
    // requested 30 or 90.
    EXPECT_EQ(Identify("%Q", out), std::to_string(q));
    sizes.push_back(ReadFile(out).size());
  }
  // The lower quality has to give the smaller file.
  EXPECT_LT(sizes[0], sizes[1]);
  // JPEG quality runs from 0 to 100, so 101 must be refused before anything is written.
  uint32_t bad = 101;
  EncoderParameters params{};
  params.Count = 1;
  params.Parameter[0] = {EncoderQuality, 1, EncoderParameterValueTypeLong, &bad};
  std::vector<uint8_t> mem;
  EXPECT_EQ(GdipSaveImageToStream(img.get(), &mem, &CLSID_JpegEncoder, &params), InvalidParameter);
}

// A three-page TIFF built with SaveImageToFile (multi-frame), SaveAddImage and a flush.
TEST_F(Codecs, ThreePageTiffInCcitt4AndLzw) {
  if (!HaveTool("tiffinfo")) KOA_MISSING_TOOL("tiffinfo is not installed");
  std::vector<ImagePtr> pages(3);
  const char* colours[] = {"black", "white", "gray30"};
  for (int i = 0; i < 3; ++i) {
    std::string p = dir / ("p" + std::to_string(i) + ".png");
    // The pages are 20, 21 and 22 pixels wide, each with a white square from (2,2) to (6,6), so
    // page order can be checked by width.
    RunTool({"convert", "-size", std::to_string(20 + i) + "x10", std::string("xc:") + colours[i], "-fill",
             "white", "-draw", "rectangle 2,2 6,6", p});
    ASSERT_EQ(Load(p, &pages[i]), Ok);
  }
  struct TiffCase {
    uint32_t compression;
    uint32_t depth;
    const char* scheme;
  };
  // One case per compression: CCITT Group 4 needs 1-bit depth, and LZW is run at 32 bits.
  for (TiffCase c : {TiffCase{EncoderValueCompressionCCITT4, 1, "CCITT Group 4"},
                     TiffCase{EncoderValueCompressionLZW, 32, "LZW"}}) {
    SCOPED_TRACE(c.scheme);
    std::string out = dir / (std::string("three-") + std::to_string(c.compression) + ".tif");
    std::u16string out16 = U16(out);
    // Every parameter holds a pointer to flag, so changing flag later changes what params passes
    // without rebuilding it.
    uint32_t flag = EncoderValueMultiFrame;
    EncoderParameters params{};
    params.Count = 3;
    params.Parameter[0] = {EncoderColorDepth, 1, EncoderParameterValueTypeLong, &c.depth};
    params.Parameter[1] = {EncoderCompression, 1, EncoderParameterValueTypeLong, &c.compression};
    params.Parameter[2] = {EncoderSaveFlag, 1, EncoderParameterValueTypeLong, &flag};
    // The first save opens the file as multi-frame and writes page 0. The pages that follow are
    // added to that same open file.
    ASSERT_EQ(GdipSaveImageToFile(pages[0].get(), out16.c_str(), &CLSID_TiffEncoder, &params), Ok);
    flag = EncoderValueFrameDimensionPage;
    ASSERT_EQ(GdipSaveAddImage(pages[0].get(), pages[1].get(), &params), Ok);
    ASSERT_EQ(GdipSaveAddImage(pages[0].get(), pages[2].get(), &params), Ok);
    flag = EncoderValueFlush;
    params.Count = 1;
    params.Parameter[0] = {EncoderSaveFlag, 1, EncoderParameterValueTypeLong, &flag};
    // The flush closes the multi-frame file. A second flush then has no open file, which gives
    // WrongState.
    ASSERT_EQ(GdipSaveAdd(pages[0].get(), &params), Ok);
    EXPECT_EQ(GdipSaveAdd(pages[0].get(), &params), WrongState);

    std::string info = RunTool({"tiffinfo", out});
    size_t count = 0;
    // tiffinfo prints one compression line per directory, so three matches mean all three pages
    // use the scheme. The ++at moves past each match so it is not found again.
    for (size_t at = 0; (at = info.find(c.scheme, at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 3u) << info;
    // identify prints "%w " once per page, so the pages must come back in order with widths 20, 21
    // and 22.
    EXPECT_EQ(Identify("%w ", out), "20 21 22 ");
    ImagePtr back;
    ASSERT_EQ(Load(out, &back), Ok);
    uint32_t n = 0;
    GdipImageGetFrameCount(back.get(), &FrameDimensionPage, &n);
    EXPECT_EQ(n, 3u);
    PixelFormat f = 0;
    GdipGetImagePixelFormat(back.get(), &f);
    // A 1-bit CCITT file must decode as 1bpp indexed, and the 32-bit LZW file as 32bpp ARGB.
    EXPECT_EQ(f, c.depth == 1 ? PixelFormat1bppIndexed : PixelFormat32bppARGB);
    // Page two: white with a white square; page one: black with a white square.
    ARGB px = 0;
    // A loaded TIFF starts on page 0: black at (0,0) and white at (4,4), inside the square.
    GdipBitmapGetPixel(back.get(), 0, 0, &px);
    EXPECT_EQ(px, 0xFF000000u);
    GdipBitmapGetPixel(back.get(), 4, 4, &px);
    EXPECT_EQ(px, 0xFFFFFFFFu);
  }
  // Bilevel codings refuse colour depths above 1.
  uint32_t ccitt = EncoderValueCompressionCCITT3, depth = 24;
  EncoderParameters params{};
  params.Count = 2;
  params.Parameter[0] = {EncoderColorDepth, 1, EncoderParameterValueTypeLong, &depth};
  params.Parameter[1] = {EncoderCompression, 1, EncoderParameterValueTypeLong, &ccitt};
  std::vector<uint8_t> mem;
  EXPECT_EQ(GdipSaveImageToStream(pages[0].get(), &mem, &CLSID_TiffEncoder, &params), InvalidParameter);
}

// Property items: written into JPEG as EXIF and into TIFF as tags, read back by us and by exiftool.
TEST_F(Codecs, PropertyItemsInJpegAndTiff) {
  std::string src = MakeSource("p.png");
  ImagePtr img;
  ASSERT_EQ(Load(src, &img), Ok);
  char artist[] = "Ada Lovelace";
  char title[] = "Bridge";
  uint16_t orientation = 6;
  uint16_t page = 0x0502;
  // The ASCII lengths use sizeof, which counts the terminating NUL, so the NUL is stored and
  // compared too.
  PropertyItem items[] = {{0x013B, sizeof artist, PropertyTagTypeASCII, artist},
                          {0x0320, sizeof title, PropertyTagTypeASCII, title},
                          {PropertyTagOrientation, 2, PropertyTagTypeShort, &orientation},
                          {0x0129, 2, PropertyTagTypeShort, &page}};
  // Setting the items on the decoded source means both the JPEG and the TIFF encoder write them
  // from the same image.
  for (auto& item : items) ASSERT_EQ(GdipSetPropertyItem(img.get(), &item), Ok);
  for (const auto& [name, clsid] :
       {std::pair{"p.jpg", CLSID_JpegEncoder}, std::pair{"p.tif", CLSID_TiffEncoder}}) {
    SCOPED_TRACE(name);
    std::string out = dir / name;
    std::u16string out16 = U16(out);
    ASSERT_EQ(GdipSaveImageToFile(img.get(), out16.c_str(), &clsid, nullptr), Ok);
    ImagePtr back;
    ASSERT_EQ(Load(out, &back), Ok);
    for (const auto& item : items) {
      uint32_t size = 0;
      ASSERT_EQ(GdipGetPropertyItemSize(back.get(), item.id, &size), Ok) << item.id;
      std::vector<uint8_t> buf(size);
      auto* got = reinterpret_cast<PropertyItem*>(buf.data());
      ASSERT_EQ(GdipGetPropertyItem(back.get(), item.id, size, got), Ok);
      EXPECT_EQ(got->type, item.type);
      // The item read back may be longer, for example padded, so only the first item.length bytes
      // are compared.
      ASSERT_GE(got->length, item.length);
      EXPECT_EQ(std::memcmp(got->value, item.value, item.length), 0) << item.id;
    }
    if (HaveTool("exiftool")) {
      EXPECT_EQ(RunTool({"exiftool", "-s3", "-Artist", out}), "Ada Lovelace\n");
      // -n makes exiftool print the stored number instead of its text name, so 6 is compared
      // directly.
      EXPECT_EQ(RunTool({"exiftool", "-s3", "-n", "-Orientation", out}), "6\n");
    }
  }
}

// A PNG whose pixel chunk fails its checksum is refused when its pixels are read, not shown as
// garbage.
TEST_F(Codecs, PngWithADamagedPixelChunkIsRefused) {
  std::string src = MakeSource("crc.png");
  std::vector<uint8_t> bytes = ReadFile(src);
  const std::string data(bytes.begin(), bytes.end());
  size_t at = data.find("IDAT");
  ASSERT_NE(at, std::string::npos);
  // A PNG chunk is a 4-byte big-endian length, the 4-byte type, the data and a 4-byte CRC. The
  // length therefore sits in the four bytes just before "IDAT".
  const uint32_t len =
      uint32_t(bytes[at - 4]) << 24 | bytes[at - 3] << 16 | bytes[at - 2] << 8 | bytes[at - 1];
  // The CRC starts after the 4 type bytes and len data bytes. For example, "IDAT" at 37 with len
  // 100 puts it at 141.
  bytes[at + 4 + len] ^= 0xFF;  // first byte of the chunk's CRC
  ImagePtr img;
  // Creating the bitmap reads only the header, so the damaged pixel chunk is not noticed yet.
  ASSERT_EQ(GdipCreateBitmapFromStream(bytes.data(), bytes.size(), img.out()), Ok);  // the header is fine
  BitmapData d{};
  // Locking the bits forces the pixel data to be decoded, and that is where the CRC failure has to
  // show up.
  EXPECT_NE(GdipBitmapLockBits(img.get(), nullptr, ImageLockModeRead, PixelFormat32bppARGB, &d), Ok);
}

TEST_F(Codecs, ResolutionTravelsThroughFiles) {
  std::string src = MakeSource("r.png");
  ImagePtr img;
  ASSERT_EQ(Load(src, &img), Ok);
  // A zero resolution is refused.
  EXPECT_EQ(GdipBitmapSetResolution(img.get(), 0, 72), InvalidParameter);
  // Different horizontal and vertical values catch a file that swaps or merges the two axes.
  ASSERT_EQ(GdipBitmapSetResolution(img.get(), 300, 150), Ok);
  for (const auto& [name, clsid] :
       {std::pair{"r.bmp", CLSID_BmpEncoder}, std::pair{"r.jpg", CLSID_JpegEncoder},
        std::pair{"r.png", CLSID_PngEncoder}, std::pair{"r.tif", CLSID_TiffEncoder}}) {
    SCOPED_TRACE(name);
    std::string out = dir / name;
    std::u16string out16 = U16(out);
    ASSERT_EQ(GdipSaveImageToFile(img.get(), out16.c_str(), &clsid, nullptr), Ok);
    ImagePtr back;
    ASSERT_EQ(Load(out, &back), Ok);
    float x = 0, y = 0;
    GdipGetImageHorizontalResolution(back.get(), &x);
    GdipGetImageVerticalResolution(back.get(), &y);
    // PNG and BMP store resolution in pixels per metre, so 300 dpi becomes about 11811 per metre
    // and reads back near 299.999. A tolerance of 0.5 allows for that rounding.
    EXPECT_NEAR(x, 300, 0.5);
    EXPECT_NEAR(y, 150, 0.5);
  }
}

}  // namespace

// A whole-picture read into caller rows laid out bottom-up (negative stride) gives the rows a read of
// the decoded bitmap gives, whether the decoder writes the caller's rows itself or not, leaves the
// padding of each caller row alone, and leaves the bitmap usable.
TEST_F(Codecs, ReadIntoBottomUpCallerRowsMatchesDecodedRead) {
  std::string colour = dir / "c.jpg", progressive = dir / "p.jpg", grey = dir / "g.jpg", png = dir / "c.png";
  const std::vector<std::string> base = {"convert", "-size", "13x9", "plasma:", "-seed", "3"};
  auto make = [&](const std::vector<std::string>& extra, const std::string& out) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out);
    int st = -1;
    RunTool(args, &st);
    ASSERT_EQ(st, 0);
  };
  make({"-quality", "90"}, colour);
  make({"-interlace", "JPEG"}, progressive);
  make({"-colorspace", "Gray"}, grey);
  make({}, png);
  // Baseline, progressive and grey JPEG plus PNG each take their own decoding path into the
  // caller's rows.
  for (const std::string& path : {colour, progressive, grey, png}) {
    for (PixelFormat format : {PixelFormat32bppARGB, PixelFormat24bppRGB}) {
      SCOPED_TRACE(path + " " + std::to_string(format));
      ImagePtr direct, decoded;
      ASSERT_EQ(Load(path, &direct), Ok);
      ASSERT_EQ(Load(path, &decoded), Ok);
      // Bytes per row are 13 pixels times bytes per pixel: 52 for 32 bits and 39 for 24 bits. The
      // stride adds 7 padding bytes, giving 59 or 46.
      const int32_t row = 13 * static_cast<int32_t>(GetPixelFormatSize(format)) / 8, stride = row + 7;
      // Every byte starts as 0xAB, so any write to the padding shows up below.
      std::vector<uint8_t> rows(static_cast<size_t>(stride) * 9, 0xAB);
      BitmapData user{};
      // Scan0 points at the last buffer row and the stride is negative, so picture row y lands in
      // buffer row 8 - y.
      user.Scan0 = rows.data() + static_cast<size_t>(stride) * 8;
      user.Stride = -stride;
      // With UserInputBuf the read fills the caller's buffer at Scan0 and Stride instead of a
      // buffer the library allocates.
      ASSERT_EQ(GdipBitmapLockBits(direct.get(), nullptr, ImageLockModeRead | ImageLockModeUserInputBuf,
                                   format, &user),
                Ok);
      ASSERT_EQ(GdipBitmapUnlockBits(direct.get(), &user), Ok);
      BitmapData d{};
      // The second bitmap is read the ordinary way, and its rows are the reference.
      ASSERT_EQ(GdipBitmapLockBits(decoded.get(), nullptr, ImageLockModeRead, format, &d), Ok);
      for (int y = 0; y < 9; ++y) {
        const uint8_t* want = static_cast<const uint8_t*>(d.Scan0) + static_cast<ptrdiff_t>(y) * d.Stride;
        // This is the buffer row that the negative stride maps picture row y to: y = 0 is the top
        // row, stored last in memory.
        const uint8_t* got = rows.data() + static_cast<size_t>(stride) * (8 - y);
        EXPECT_EQ(std::vector<uint8_t>(got, got + row), std::vector<uint8_t>(want, want + row))
            << "row " << y;
        // The 7 padding bytes after each row must still be 0xAB.
        EXPECT_EQ(std::vector<uint8_t>(got + row, got + stride), std::vector<uint8_t>(7, 0xAB))
            << "row " << y;
      }
      GdipBitmapUnlockBits(decoded.get(), &d);
      // After the caller-buffer read the first bitmap must still decode to the same pixels as the
      // second one.
      EXPECT_EQ(Rgba(direct.get()), Rgba(decoded.get()));
    }
  }
  // A stride shorter than a row is refused either way.
  ImagePtr img;
  ASSERT_EQ(Load(colour, &img), Ok);
  std::vector<uint8_t> rows(13 * 4 * 9);
  BitmapData user{};
  user.Scan0 = rows.data() + 13 * 4 * 8;
  // A stride of 51 bytes is one byte less than a 52-byte ARGB row of 13 pixels, so it must be
  // refused.
  user.Stride = -(13 * 4 - 1);
  EXPECT_EQ(GdipBitmapLockBits(img.get(), nullptr, ImageLockModeRead | ImageLockModeUserInputBuf,
                               PixelFormat32bppARGB, &user),
            InvalidParameter);
}
