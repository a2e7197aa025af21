// The GDI services: metafile writers, cursors and icons, screen capture, and the animation encoders.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/testing/missing_tool.h"
#include "platform/gdiplus/animation.h"
#include "platform/gdiplus/tests/test_util.h"

using namespace Gdiplus;
using namespace gdiplus_test;

namespace {

// 3 x 2 bottom-up 32-bit DIB rows with distinct colours.
std::vector<uint8_t> DibPixels() {
  std::vector<uint8_t> px;
  for (int i = 0; i < 6; ++i)
    px.insert(px.end(), {static_cast<uint8_t>(10 * i), static_cast<uint8_t>(100 + i), 200, 0});
  return px;
}

TEST(Metafile, WrittenFilesLoadBackWithTheirPixels) {
  ScratchDir dir;
  std::vector<uint8_t> px = DibPixels();
  for (bool enhanced : {false, true}) {
    SCOPED_TRACE(enhanced ? "emf" : "wmf");
    std::string path = dir / (enhanced ? "a.emf" : "a.wmf");
    ASSERT_EQ(GdiWriteMetafile(path.c_str(), enhanced, 3, 2, 32, px.data(), px.size()), Ok);
    ImagePtr img;
    ASSERT_EQ(Load(path, &img), Ok);
    GpGuid raw{};
    GdipGetImageRawFormat(img.get(), &raw);
    EXPECT_TRUE(raw == (enhanced ? ImageFormatEMF : ImageFormatWMF));
    uint32_t w = 0, h = 0;
    GdipGetImageWidth(img.get(), &w);
    GdipGetImageHeight(img.get(), &h);
    ASSERT_EQ(w, 3u);
    ASSERT_EQ(h, 2u);
    // Row 0 of the DIB is the bottom row of the picture.
    ARGB bottom_left = 0, top_right = 0;
    GdipBitmapGetPixel(img.get(), 0, 1, &bottom_left);
    GdipBitmapGetPixel(img.get(), 2, 0, &top_right);
    EXPECT_EQ(bottom_left, 0xFFC86400u);
    EXPECT_EQ(top_right, 0xFFC86932u);
  }
  if (WmfCheck(ImageMagickWmfMissing())) {
    EXPECT_EQ(RunTool({"identify", "-format", "%w %h", dir / "a.wmf"}), "3 2");
  }
  if (WmfCheck(Wmf2SvgMissing(dir / "a.wmf"))) {
    std::string svg = RunTool({"wmf2svg", dir / "a.wmf"});
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("image"), std::string::npos);
  }
  std::string path = dir / "short.emf";
  EXPECT_EQ(GdiWriteMetafile(path.c_str(), true, 3, 2, 32, px.data(), px.size() - 1), InvalidParameter);
  EXPECT_EQ(GdiWriteMetafile(path.c_str(), true, 3, 2, 8, px.data(), px.size()), InvalidParameter);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A cursor file with one 2 x 2 entry, 1 bit a pixel (a monochrome cursor) or 32 bits with alpha.
// With short_palette the header claims one colour and the file holds one (bits may still say 1).
std::vector<uint8_t> CursorFile(uint16_t bpp, bool short_palette = false) {
  std::vector<uint8_t> dib;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) dib.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint32_t v) {
    dib.push_back(static_cast<uint8_t>(v));
    dib.push_back(static_cast<uint8_t>(v >> 8));
  };
  u32(40), u32(2), u32(4), u16(1), u16(bpp), u32(0), u32(0), u32(0), u32(0), u32(short_palette ? 1 : 0),
      u32(0);
  if (bpp == 1) {
    u32(0x000000);  // palette: black, white
    if (!short_palette) u32(0xFFFFFF);
    // XOR rows bottom-up (padded to 4 bytes): bottom row pixels (1, 0), top row (0, 0).
    u32(0x80), u32(0x00);
    // AND rows bottom-up: bottom row (0, 1) keeps the background at its right pixel; top row (0, 0).
    u32(0x40), u32(0x00);
  } else {
    u32(0x800000FF), u32(0xFF00FF00);  // bottom row: half blue, opaque green
    u32(0x00000000), u32(0xFFFF0000);  // top row: clear, opaque red
    u32(0), u32(0);
  }
  std::vector<uint8_t> f = {0, 0, 2, 0, 1, 0, 2, 2, 0, 0, 1, 0, 1, 0};
  uint32_t size = static_cast<uint32_t>(dib.size()), offset = 22;
  for (uint32_t v : {size, offset})
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
  f.insert(f.end(), dib.begin(), dib.end());
  return f;
}

std::vector<ARGB> DrawOnWhite(HCURSOR c, int32_t w, int32_t h) {
  ImagePtr b;
  GdipCreateBitmapFromScan0(w, h, 0, PixelFormat32bppRGB, nullptr, b.out());
  GpGraphics* g = nullptr;
  GdipGetImageGraphicsContext(b.get(), &g);
  GdipGraphicsClear(g, 0xFFFFFFFFu);
  GdipDeleteGraphics(g);
  EXPECT_EQ(GdiDrawIcon(c, b.get(), 0, 0), Ok);
  std::vector<ARGB> out;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      ARGB v = 0;
      GdipBitmapGetPixel(b.get(), x, y, &v);
      out.push_back(v);
    }
  return out;
}

TEST(Cursor, MonochromeAndAlphaCursorsDrawOnWhite) {
  ScratchDir dir;
  std::string mono = dir / "mono.cur", colour = dir / "colour.cur";
  WriteFile(mono, CursorFile(1));
  WriteFile(colour, CursorFile(32));

  HCURSOR c = nullptr;
  ASSERT_EQ(GdiLoadCursorFromFile(mono.c_str(), &c), Ok);
  GdiIconInfo info{};
  ASSERT_EQ(GdiGetIconInfo(c, &info), Ok);
  EXPECT_EQ(info.width, 2);
  EXPECT_EQ(info.height, 2);
  EXPECT_FALSE(info.has_color);
  EXPECT_EQ(info.mask_height, 4);  // AND and XOR masks stacked, as for every monochrome cursor
  EXPECT_EQ(info.hotspot_x, 1);
  // Top row: AND 0, XOR black -> black; bottom row: (AND 0, XOR white) -> white, (AND 1, XOR 0) -> white
  // kept.
  EXPECT_EQ(DrawOnWhite(c, 2, 2), (std::vector<ARGB>{0xFF000000u, 0xFF000000u, 0xFFFFFFFFu, 0xFFFFFFFFu}));
  GdiDestroyCursor(c);

  ASSERT_EQ(GdiLoadCursorFromFile(colour.c_str(), &c), Ok);
  GdiGetIconInfo(c, &info);
  EXPECT_TRUE(info.has_color);
  EXPECT_EQ(info.mask_height, 2);
  std::vector<ARGB> drawn = DrawOnWhite(c, 2, 2);
  EXPECT_EQ(drawn[0], 0xFFFFFFFFu);  // a clear pixel leaves the white
  EXPECT_EQ(drawn[1], 0xFFFF0000u);
  EXPECT_EQ(drawn[3], 0xFF00FF00u);
  // Half-transparent blue over white.
  EXPECT_EQ(drawn[2] & 0xFF0000FFu, 0xFF0000FFu);
  EXPECT_NEAR(static_cast<int>(drawn[2] >> 16 & 255), 127, 1);
  EXPECT_NEAR(static_cast<int>(drawn[2] >> 8 & 255), 127, 1);
  GdiDestroyCursor(c);

  // Animated cursor: RIFF ACON with the colour cursor as its first frame.
  std::vector<uint8_t> cur = CursorFile(32);
  std::vector<uint8_t> ani = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'C', 'O', 'N', 'L', 'I', 'S', 'T'};
  uint32_t list = static_cast<uint32_t>(4 + 8 + cur.size());
  for (int i = 0; i < 4; ++i) ani.push_back(static_cast<uint8_t>(list >> (8 * i)));
  ani.insert(ani.end(), {'f', 'r', 'a', 'm', 'i', 'c', 'o', 'n'});
  for (int i = 0; i < 4; ++i) ani.push_back(static_cast<uint8_t>(cur.size() >> (8 * i)));
  ani.insert(ani.end(), cur.begin(), cur.end());
  std::string anipath = dir / "a.ani";
  WriteFile(anipath, ani);
  ASSERT_EQ(GdiLoadCursorFromFile(anipath.c_str(), &c), Ok);
  GdiGetIconInfo(c, &info);
  EXPECT_EQ(info.width, 2);
  GdiDestroyCursor(c);

  // GDI+ decodes icons but not cursors.
  ImagePtr img;
  EXPECT_EQ(Load(colour, &img), UnknownImageFormat);
  std::vector<uint8_t> ico = CursorFile(32);
  ico[2] = 1;
  std::string icopath = dir / "a.ico";
  WriteFile(icopath, ico);
  ASSERT_EQ(Load(icopath, &img), Ok);
  ARGB px = 0;
  GdipBitmapGetPixel(img.get(), 1, 1, &px);
  EXPECT_EQ(px, 0xFF00FF00u);
  // A palette shorter than the bits can index: the missing entry reads as black, nothing past the
  // palette is read.
  std::string shortpal = dir / "short.cur";
  WriteFile(shortpal, CursorFile(1, true));
  ASSERT_EQ(GdiLoadCursorFromFile(shortpal.c_str(), &c), Ok);
  GdiDestroyCursor(c);

  std::string text = dir / "t.cur";
  WriteFile(text, {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(GdiLoadCursorFromFile(text.c_str(), &c), UnknownImageFormat);
}

TEST(Screen, CaptureFailsCleanlyWithoutADisplayAndWorksUnderXvfb) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  unsetenv("DISPLAY");
  ImagePtr img;
  EXPECT_EQ(GdiCaptureScreen(img.out()), Win32Error);
  if (!HaveTool("Xvfb")) {
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
    KOA_MISSING_TOOL("Xvfb is not installed");
  }
  // Xvfb picks a free display itself and writes its number to the pipe. It keeps running as it is
  // when a client leaves (-noreset): a server resetting then refuses the next client for a moment.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = 0;
  std::vector<std::string> args = {"Xvfb",       "-displayfd", std::to_string(fds[1]),
                                   "-noreset",   "-screen",    "0",
                                   "320x200x24", "-nolisten",  "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string number;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  close(fds[0]);
  std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  GpStatus s = Win32Error;
  for (int i = 0; i < 100 && s != Ok; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = GdiCaptureScreen(img.out());
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  if (saved.empty())
    unsetenv("DISPLAY");
  else
    setenv("DISPLAY", saved.c_str(), 1);
#ifdef KOA_GDIPLUS_TEST_X11
  ASSERT_EQ(s, Ok);
  uint32_t w = 0, h = 0;
  GdipGetImageWidth(img.get(), &w);
  GdipGetImageHeight(img.get(), &h);
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 200u);
  PixelFormat f = 0;
  GdipGetImagePixelFormat(img.get(), &f);
  EXPECT_EQ(f, PixelFormat32bppRGB);
#endif
}

TEST(Animation, GifFramesKeepTheirDelaysAndPngGetsAnimationChunks) {
  ScratchDir dir;
  std::vector<uint32_t> red(6 * 4, 0xFFFF0000u), green(6 * 4, 0xFF00FF00u), small(3 * 2, 0xFF0000FFu);
  for (auto kind : {AnimationEncoder::Kind::Gif, AnimationEncoder::Kind::Png}) {
    auto enc = AnimationEncoder::Create(kind, 6, 4, false);
    ASSERT_TRUE(enc);
    std::vector<uint8_t> file;
    EXPECT_FALSE(enc->Finish(&file));  // nothing added yet
    ASSERT_TRUE(enc->AddFrame(reinterpret_cast<uint8_t*>(red.data()), 6, 4, 24, 200));
    ASSERT_TRUE(enc->AddFrame(reinterpret_cast<uint8_t*>(green.data()), 6, 4, 24, 200));
    ASSERT_TRUE(enc->AddFrame(reinterpret_cast<uint8_t*>(small.data()), 3, 2, 12, 200));  // padded
    ASSERT_TRUE(enc->Finish(&file));
    std::string path = dir / (kind == AnimationEncoder::Kind::Gif ? "a.gif" : "a.png");
    WriteFile(path, file);
    ImagePtr img;
    ASSERT_EQ(Load(path, &img), Ok);
    uint32_t w = 0;
    GdipGetImageWidth(img.get(), &w);
    EXPECT_EQ(w, 6u);
    if (kind == AnimationEncoder::Kind::Gif) {
      uint32_t n = 0;
      GdipImageGetFrameCount(img.get(), &FrameDimensionTime, &n);
      EXPECT_EQ(n, 3u);
      if (HaveTool("identify")) {
        EXPECT_EQ(RunTool({"identify", "-format", "%T %w %h,", path}), "20 6 4,20 6 4,20 6 4,");
      }
    } else {
      std::string s(file.begin(), file.end());
      EXPECT_NE(s.find("acTL"), std::string::npos);
      size_t fctl = 0;
      for (size_t at = 0; (at = s.find("fcTL", at)) != std::string::npos; ++at) ++fctl;
      EXPECT_EQ(fctl, 3u);
      EXPECT_EQ(Rgba(img.get())[0], 255);  // the first frame is the default image
    }
  }
  EXPECT_FALSE(AnimationEncoder::Create(AnimationEncoder::Kind::Gif, 0, 4, false));
}

}  // namespace
