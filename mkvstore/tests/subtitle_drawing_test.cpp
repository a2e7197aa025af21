// Subtitles drawn into decoded frames, compared with ffmpeg's own rendering of the same files (libass
// for text, the DVD subtitle decoder with an overlay for VobSub), and subpictures written again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/media.h"
#include "mkvstore/common/vobsub_palette.h"
#include "mkvstore/tests/support.h"
#include "outside/formats/formats.h"
#include "outside/mkvside/mkvside.h"

namespace koa::mkvtest {
namespace {

using com::ComPtr;
namespace fs = std::filesystem;

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgra;
};

fs::path ScreenDir() {
  fs::path d = fs::path(BuildDir()) / "subtitle-screens";
  fs::create_directories(d);
  return d;
}

// The decoded frame of `file` that starts at or after `at_ms`, with its subtitle drawn in; read from the
// start, or after a seek to `seek_ms` when given.
Picture OurFrame(const std::string& file, double at_ms, double seek_ms = -1) {
  auto f = NewFile();
  Picture p;
  if (Open(f, file) != S_OK || f->put_dataTrackNumber(0) != S_OK) return p;
  if (seek_ms >= 0 && f->Seek(seek_ms) != S_OK) return p;
  for (;;) {
    ComPtr<IUnknown> frame;
    f->ReadVideo(frame.Put());
    ComPtr<IUncompressedVideoFrame> v = frame.As<IUncompressedVideoFrame>();
    if (!v) return p;
    double t = 0;
    v->get_TimeStamp(&t);
    if (t + 0.5 < at_ms) continue;
    BYTE* px = nullptr;
    LONG stride = 0, w = 0, h = 0;
    v->get_Plane(0, &px);
    v->get_Stride(0, &stride);
    v->get_Width(&w);
    v->get_Height(&h);
    p.width = w;
    p.height = h;
    for (LONG y = 0; y < h; ++y) p.bgra.insert(p.bgra.end(), px + y * stride, px + y * stride + w * 4);
    return p;
  }
}

// ffmpeg's frame at `at_s` through the filter arguments given (ending in BGRA pictures).
Picture FfmpegFrame(const std::string& file, const std::vector<std::string>& filter, const std::string& at_s,
                    int width, int height) {
  const fs::path raw = ScreenDir() / ("ffmpeg-" + std::to_string(getpid()) + ".raw");
  std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file};
  cmd.insert(cmd.end(), filter.begin(), filter.end());
  cmd.insert(cmd.end(), {"-ss", at_s, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", raw.string()});
  Picture p;
  if (RunProgram(cmd) != 0) return p;
  std::ifstream in(raw, std::ios::binary);
  p.bgra.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(raw);
  if (p.bgra.size() != size_t(width) * height * 4) p.bgra.clear();
  p.width = width;
  p.height = height;
  return p;
}

void SavePng(const Picture& p, const std::string& name) {
  const fs::path raw = ScreenDir() / (name + ".raw");
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(p.bgra.data()), static_cast<std::streamsize>(p.bgra.size()));
  RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
              std::to_string(p.width) + "x" + std::to_string(p.height), "-i", raw.string(),
              (ScreenDir() / (name + ".png")).string()});
  fs::remove(raw);
}

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 one past the last
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
};

// Where two pictures of one size differ by more than a little, grown by a margin.
Box Changed(const Picture& a, const Picture& b) {
  Box box{a.width, a.height, 0, 0};
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const size_t i = (size_t(y) * a.width + x) * 4;
      bool differs = false;
      for (int k = 0; k < 3; ++k) differs |= std::abs(a.bgra[i + k] - b.bgra[i + k]) > 24;
      if (!differs) continue;
      box.x0 = std::min(box.x0, x), box.y0 = std::min(box.y0, y);
      box.x1 = std::max(box.x1, x + 1), box.y1 = std::max(box.y1, y + 1);
    }
  if (box.Empty()) return {};
  return {std::max(0, box.x0 - 4), std::max(0, box.y0 - 4), std::min(a.width, box.x1 + 4),
          std::min(a.height, box.y1 + 4)};
}

double PsnrIn(const Picture& a, const Picture& b, const Box& box) {
  double sum = 0;
  size_t n = 0;
  for (int y = box.y0; y < box.y1; ++y)
    for (int x = box.x0; x < box.x1; ++x)
      for (int k = 0; k < 3; ++k) {
        const size_t i = (size_t(y) * a.width + x) * 4 + k;
        const double d = double(a.bgra[i]) - b.bgra[i];
        sum += d * d;
        ++n;
      }
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / sum);
}

std::string TextVideo() {
  return Fixture("drawing_video.mkv", {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc2=size=640x360:rate=25", "-t", "2", "-c:v", "libx264",
                                        "-pix_fmt", "yuv420p", "-f", "matroska", "OUT"}});
}

// The script header of the styled track: its Default style is the one text is drawn in.
constexpr const char* kAssHeader =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\nScaledBorderAndShadow: yes\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
    "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
    "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,"
    "10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
    "Text\n";

struct TextCase {
  const char* name;
  std::string subtitles;  // the file mkvmerge takes
  std::vector<std::string> ffmpeg_filter;
  bool bottom;      // where the text is placed: centred near the bottom or near the top
  double min_psnr;  // under the text
};

// Our frame at 1 s of the video with the case's subtitles muxed in, against ffmpeg's rendering.
void ExpectTextAsFfmpegDrawsIt(const std::string& video, const TextCase& c) {
  SCOPED_TRACE(c.name);
  const std::string mkv = Fixture(fs::path(c.subtitles).filename().string() + ".mkv",
                                  {{"mkvmerge", "-q", "-o", "OUT", video, c.subtitles}});
  std::vector<std::string> filter = c.ffmpeg_filter;
  if (const size_t at = filter[1].find("MKV"); at != std::string::npos) filter[1].replace(at, 3, mkv);
  const Picture ours = OurFrame(mkv, 1000);
  const Picture theirs = FfmpegFrame(mkv, filter, "1", 640, 360);
  const Picture plain = FfmpegFrame(mkv, {"-vf", "format=bgra"}, "1", 640, 360);
  ASSERT_EQ(ours.bgra.size(), size_t(640) * 360 * 4);
  ASSERT_EQ(theirs.bgra.size(), ours.bgra.size());
  ASSERT_EQ(plain.bgra.size(), ours.bgra.size());
  SavePng(ours, std::string("text-") + c.name + "-ours");
  SavePng(theirs, std::string("text-") + c.name + "-ffmpeg");
  // The text sits where ffmpeg puts it, and its pixels are ffmpeg's.
  const Box box = Changed(theirs, plain);
  ASSERT_FALSE(box.Empty());
  if (c.bottom) {
    EXPECT_GT(box.y0, 360 / 2);
  } else
    EXPECT_LT(box.y1, 360 / 4);
  EXPECT_NEAR((box.x0 + box.x1) / 2.0, 320, 16);
  const double psnr = PsnrIn(ours, theirs, box);
  const int away = c.bottom ? -120 : 120;  // the same area off the text: the frames agree there
  const Box above{box.x0, box.y0 + away, box.x1, box.y1 + away};
  std::printf(
      "%s text: box %dx%d at %d,%d, PSNR %.1f dB against ffmpeg (%.1f dB away from the text), %.1f dB "
      "against the plain frame\n",
      c.name, box.x1 - box.x0, box.y1 - box.y0, box.x0, box.y0, psnr, PsnrIn(ours, theirs, above),
      PsnrIn(plain, theirs, box));
  EXPECT_GT(psnr, c.min_psnr);
}

TEST(SubtitleDrawing, TextLooksAsFfmpegDrawsIt) {
  RegisterServers();
  const std::string video = TextVideo();
  const std::string srt = TextFile("drawing.srt",
                                   "1\n00:00:00,500 --> 00:00:01,500\nHello <i>subtitle</i> WORLD\n"
                                   "Second line: 0123456789\n\n");
  const std::string ass = TextFile(
      "drawing.ass", std::string(kAssHeader) +
                         "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,{\\b0}Styled {\\b1}bold{\\b0} "
                         "{\\c&H00FFFF&}yellow{\\c} text\\N{\\fs24}larger line\n");
  const std::string top =
      TextFile("drawing_top.srt",
               "1\n00:00:00,500 --> 00:00:01,500\n{\\an8}<font color=\"#ffff00\">Yellow</font> "
               "<b>at the top</b>\n\n");
  const std::vector<std::string> srt_filter = {
      "-vf", "format=bgra,subtitles=filename=MKV:force_style='FontName=DejaVu Sans'"};
  // ffmpeg's subtitles filter lays glyphs out with libass's simple shaping, its ass filter (and this
  // library) with HarfBuzz: the glyphs are the same, their edges differ by a fraction of a pixel.
  const std::vector<TextCase> cases = {
      {"srt", srt, srt_filter, true, 28},
      {"ass", ass, {"-vf", "format=bgra,subtitles=filename=MKV"}, true, 28},
      {"ass-shaped", ass, {"-vf", "format=bgra,ass=filename=" + ass}, true, 50},
      {"srt-top", top, srt_filter, false, 28},
  };
  for (const TextCase& c : cases) ExpectTextAsFfmpegDrawsIt(video, c);
}

// A script with its own size and a named style: drawn where and as its style says (its own test: the
// cases above already take a minute on a loaded machine).
TEST(SubtitleDrawing, TextInTheScriptsOwnStyleLooksAsFfmpegDrawsIt) {
  RegisterServers();
  const std::string video = TextVideo();
  // A script of its own size (PlayRes 640 x 360) with a named style: large yellow text at the top.
  const std::string styled = TextFile(
      "drawing_styled.ass",
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\nScaledBorderAndShadow: yes\n\n"
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
      "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
      "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
      "Style: Default,DejaVu Sans,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,"
      "10,10,10,1\n"
      "Style: Sign,DejaVu Sans,40,&H0000FFFF,&H0000FFFF,&H00400000,&H00000000,-1,0,0,0,100,100,0,0,1,3,0,8,"
      "10,10,24,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
      "Text\nDialogue: 0,0:00:00.50,0:00:01.50,Sign,,0,0,0,,Named style SIGN\n");
  ExpectTextAsFfmpegDrawsIt(video,
                            {"ass-styled", styled, {"-vf", "format=bgra,ass=filename=" + styled}, false, 50});
}

// A copy of an installed font with `family` changed to `hidden` (as long) in the names of its name
// table: no installed font answers to the hidden name, so text drawn in that family found the copy.
std::string FontUnderHiddenName(const std::string& pattern, const std::string& family,
                                const std::string& hidden, const fs::path& out) {
  std::string installed;
  if (RunProgram({"fc-match", "-f", "%{file}", pattern}, &installed) != 0 || family.size() != hidden.size())
    return {};
  std::ifstream in(installed, std::ios::binary);
  std::string font(std::istreambuf_iterator<char>(in), {});
  auto be = [&](size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes && at + i < font.size(); ++i) v = v << 8 | uint8_t(font[at + i]);
    return v;
  };
  std::string wide_family, wide_hidden;  // the UTF-16BE forms
  for (size_t i = 0; i < family.size(); ++i)
    wide_family += {'\0', family[i]}, wide_hidden += {'\0', hidden[i]};
  int renamed = 0;
  for (uint32_t t = 0, tables = be(4, 2); t < tables; ++t) {
    const size_t record = 12 + 16 * size_t(t);
    if (font.compare(record, 4, "name") != 0) continue;
    const size_t begin = be(record + 8, 4), end = begin + be(record + 12, 4);
    for (const auto& [from, to] : {std::pair{family, hidden}, std::pair{wide_family, wide_hidden}})
      for (size_t at = font.find(from, begin); at != std::string::npos && at + from.size() <= end;
           at = font.find(from, at + 1), ++renamed)
        font.replace(at, from.size(), to);
  }
  if (renamed == 0) return {};
  fs::create_directories(out.parent_path());
  const fs::path tmp = out.string() + ".tmp" + std::to_string(getpid());
  std::ofstream(tmp, std::ios::binary) << font;
  fs::rename(tmp, out);
  return out.string();
}

// A style naming a font that only the file's attachments hold is drawn in that font when the
// attachment is a font, by its mime type or, under a mime type that says nothing, by its file name;
// otherwise in the fallback font, as before.
TEST(SubtitleDrawing, StylesAreDrawnInTheFontsAttachedToTheFile) {
  RegisterServers();
  const std::string video = TextVideo();
  // A calligraphic italic, far from the fallback sans, hidden as "Kq7x".
  const fs::path fonts = fs::path(video).parent_path() / "attached-fonts";
  const std::string font =
      FontUnderHiddenName("Z003:style=Medium Italic", "Z003", "Kq7x", fonts / "hidden-family.otf");
  ASSERT_FALSE(font.empty());
  const std::string ass = TextFile(
      "attached-font.ass",
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\nScaledBorderAndShadow: yes\n\n"
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
      "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
      "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
      "Style: Default,Kq7x,48,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,"
      "10,10,30,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
      "Text\nDialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Attached Quill 42\n");
  const auto muxed = [&](const std::string& name, std::vector<std::string> attach) {
    std::vector<std::string> cmd = {"mkvmerge", "-q", "-o", "OUT", video, ass};
    cmd.insert(cmd.end(), attach.begin(), attach.end());
    return Fixture("attached-font-" + name + ".mkv", {cmd});
  };
  // What the font gives (ffmpeg's ass filter with the font's folder), the fallback (the file without
  // the attachment, drawn here) and the frame without text.
  const Picture in_font = FfmpegFrame(
      video, {"-vf", "format=bgra,ass=filename=" + ass + ":fontsdir=" + fonts.string()}, "1", 640, 360);
  const Picture fallback = OurFrame(muxed("none", {}), 1000);
  const Picture plain = FfmpegFrame(video, {"-vf", "format=bgra"}, "1", 640, 360);
  ASSERT_EQ(in_font.bgra.size(), size_t(640) * 360 * 4);
  ASSERT_EQ(fallback.bgra.size(), in_font.bgra.size());
  ASSERT_EQ(plain.bgra.size(), in_font.bgra.size());
  SavePng(in_font, "attached-font-ffmpeg");
  SavePng(fallback, "attached-font-fallback");
  const Box box = Changed(in_font, plain);
  ASSERT_FALSE(box.Empty());
  const double apart = PsnrIn(fallback, in_font, box);
  std::printf("attached font: text box %dx%d at %d,%d; fallback against the font %.1f dB\n", box.x1 - box.x0,
              box.y1 - box.y0, box.x0, box.y0, apart);
  ASSERT_LT(apart, 25.0);  // the two fonts are told apart

  struct Case {
    const char* name;
    const char* mime_type;
    const char* file_name;
    bool font;  // taken as a font
  };
  const Case cases[] = {
      {"otf", "font/otf", "quill.otf", true},
      {"opentype", "application/vnd.ms-opentype", "quill.otf", true},
      {"truetype-upper", "APPLICATION/X-TRUETYPE-FONT", "quill", true},
      {"octet-stream-otf", "application/octet-stream", "QUILL.OTF", true},
      {"octet-stream-bin", "application/octet-stream", "quill.bin", false},
      {"image", "image/png", "quill.otf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mkv = muxed(c.name, {"--attachment-mime-type", c.mime_type, "--attachment-name",
                                           c.file_name, "--attach-file", font});
    // Read from the start, and after a seek (which makes the subtitle objects anew).
    for (const double seek : {-1.0, 800.0}) {
      const Picture ours = OurFrame(mkv, 1000, seek);
      ASSERT_EQ(ours.bgra.size(), in_font.bgra.size());
      if (seek < 0) SavePng(ours, std::string("attached-font-") + c.name + "-ours");
      const double to_font = PsnrIn(ours, in_font, box), to_fallback = PsnrIn(ours, fallback, box);
      std::printf("attached font, %s%s: %.1f dB against the font, %.1f dB against the fallback\n", c.name,
                  seek < 0 ? "" : " after a seek", to_font, to_fallback);
      EXPECT_GT(c.font ? to_font : to_fallback, 45.0);
    }
  }
}

// A VobSub track made outside: a picture muxed into a DVD program stream by spumux, its subpictures
// turned into a Matroska VobSub track (palette and canvas size in the index) by ffmpeg.
std::string VobSubFile() {
  const std::string dvd = Fixture(
      "drawing_dvd.mpg", {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc2=size=720x576:rate=25", "-t", "3", "-target", "pal-dvd", "-an", "OUT"}});
  const std::string png = Fixture(
      "drawing_sub.png", {{"sh", "-c",
                           "convert -size 720x576 xc:none +antialias -font DejaVu-Sans-Bold -pointsize 44 "
                           "-fill white -stroke black -strokewidth 3 -annotate +180+520 'Hello VobSub 42' "
                           "PNG8:\"$0\"",
                           "OUT"}});
  const std::string xml = TextFile("drawing_spu.xml",
                                   "<subpictures><stream><spu start=\"00:00:00.50\" "
                                   "end=\"00:00:02.50\" image=\"" +
                                       png + "\" force=\"yes\"/></stream></subpictures>");
  const std::string muxed =
      Fixture("drawing_spu.mpg", {{"sh", "-c", "spumux -s0 \"$1\" < \"$2\" > \"$0\"", "OUT", xml, dvd}});
  return Fixture(
      "drawing_vobsub.mkv",
      {{"ffmpeg", "-nostdin", "-v",  "error", "-y",   "-canvas_size", "720x576", "-i", muxed,      "-map",
        "0:v",    "-map",     "0:s", "-c:v",  "copy", "-c:s",         "dvdsub",  "-f", "matroska", "OUT"}});
}

TEST(SubtitleDrawing, VobSubLooksAsFfmpegOverlaysIt) {
  RegisterServers();
  const std::string mkv = VobSubFile();
  const Picture ours = OurFrame(mkv, 1000);
  const Picture theirs = FfmpegFrame(
      mkv, {"-filter_complex", "[0:v]format=bgra[v];[v][0:s]overlay=format=rgb,format=bgra"}, "1", 720, 576);
  const Picture plain = FfmpegFrame(mkv, {"-map", "0:v", "-vf", "format=bgra"}, "1", 720, 576);
  ASSERT_EQ(ours.bgra.size(), size_t(720) * 576 * 4);
  ASSERT_EQ(theirs.bgra.size(), ours.bgra.size());
  ASSERT_EQ(plain.bgra.size(), ours.bgra.size());
  SavePng(ours, "vobsub-ours");
  SavePng(theirs, "vobsub-ffmpeg");
  // The picture lies where the packet puts it (near the bottom, from x 180 on) in ffmpeg's colours.
  const Box box = Changed(theirs, plain);
  ASSERT_FALSE(box.Empty());
  EXPECT_NEAR(box.x0, 180, 12);
  EXPECT_GT(box.y0, 576 * 3 / 4);
  const double psnr = PsnrIn(ours, theirs, box);
  std::printf("VobSub: box %dx%d at %d,%d, PSNR %.1f dB against ffmpeg, %.1f dB against the plain frame\n",
              box.x1 - box.x0, box.y1 - box.y0, box.x0, box.y0, psnr, PsnrIn(plain, theirs, box));
  EXPECT_GT(psnr, 35.0);
}

// The same track on video of half the size (the index still names 720 x 576): the picture is laid on
// at half its size and at half its distance from the corner, as players scale it.
TEST(SubtitleDrawing, VobSubOnSmallerVideoIsScaledToIt) {
  RegisterServers();
  const std::string full = VobSubFile();
  const std::string half = Fixture(
      "drawing_vobsub_half.mkv",
      {{"ffmpeg", "-nostdin",      "-v",   "error",   "-y",   "-i",   full, "-map",     "0:v", "-map", "0:s",
        "-vf",    "scale=360:288", "-c:v", "huffyuv", "-c:s", "copy", "-f", "matroska", "OUT"}});
  const Picture ours = OurFrame(half, 1000);
  const Picture plain = FfmpegFrame(half, {"-map", "0:v", "-vf", "format=bgra"}, "1", 360, 288);
  const Picture theirs = FfmpegFrame(
      full, {"-filter_complex", "[0:v]format=bgra[v];[v][0:s]overlay=format=rgb,scale=360:288,format=bgra"},
      "1", 360, 288);
  ASSERT_EQ(ours.bgra.size(), size_t(360) * 288 * 4);
  ASSERT_EQ(plain.bgra.size(), ours.bgra.size());
  ASSERT_EQ(theirs.bgra.size(), ours.bgra.size());
  SavePng(ours, "vobsub-half-ours");
  SavePng(theirs, "vobsub-half-ffmpeg-scaled");
  const Picture scaled =
      FfmpegFrame(full, {"-map", "0:v", "-vf", "format=bgra,scale=360:288"}, "1", 360, 288);
  ASSERT_EQ(scaled.bgra.size(), ours.bgra.size());
  const Box drawn = Changed(ours, plain), expected = Changed(theirs, scaled);
  ASSERT_FALSE(drawn.Empty());
  ASSERT_FALSE(expected.Empty());
  EXPECT_NEAR(drawn.x0, expected.x0, 3);
  EXPECT_NEAR(drawn.y0, expected.y0, 3);
  EXPECT_NEAR(drawn.x1, expected.x1, 3);
  EXPECT_NEAR(drawn.y1, expected.y1, 3);
  const double psnr = PsnrIn(ours, theirs, expected);
  std::printf("VobSub at half size: box %dx%d at %d,%d (ffmpeg's scaled %dx%d at %d,%d), PSNR %.1f dB\n",
              drawn.x1 - drawn.x0, drawn.y1 - drawn.y0, drawn.x0, drawn.y0, expected.x1 - expected.x0,
              expected.y1 - expected.y0, expected.x0, expected.y0, psnr);
  EXPECT_GT(psnr, 23.0);
}

// The subpicture encoder takes what the decoder hands out (pictures, as ReadData gives them) and
// writes DVD subpictures that decode to the same picture; packets pass unchanged.
TEST(SubtitlePictures, DecodedPicturesEncodeToPacketsOfTheSamePicture) {
  RegisterServers();
  const std::string mkv = VobSubFile();
  auto f = NewFile();
  ASSERT_EQ(Open(f, mkv), S_OK);
  ASSERT_EQ(f->put_dataTrackNumber(0), S_OK);
  VARIANT off;
  VariantInit(&off);
  off.vt = VT_BOOL;
  off.boolVal = VARIANT_FALSE;
  f->SetAdditionalParam(com::Bstr{std::string_view("DrawSP")}, off);
  ComPtr<IUnknown> picture;
  for (int i = 0; i < 40 && !picture; ++i) {
    ComPtr<IUnknown> frame;
    f->ReadVideo(frame.Put());
    f->ReadData(picture.Put());
  }
  ComPtr<ISubtitleSample> source = picture.As<ISubtitleSample>();
  ASSERT_TRUE(source);
  LONG w = 0, h = 0;
  source->get_Width(&w);
  source->get_Height(&h);
  EXPECT_GT(w, 300);
  EXPECT_GT(h, 20);

  // The palette as the subtitle data format carries it (V, U, Y of each index colour), as the reader
  // hands it out and the writer takes it.
  const uint32_t rgb[16] = {0x000000, 0x0000ff, 0x00ff00, 0xff0000, 0xffff00, 0xff00ff, 0x00ffff, 0xffffff,
                            0x808000, 0x8080ff, 0x800080, 0x80ff80, 0x008080, 0xff8080, 0x555555, 0xaaaaaa};
  SAFEARRAYBOUND bounds[2] = {{4, 0}, {16, 0}};
  SAFEARRAY* sa = SafeArrayCreate(VT_I1, 2, bounds);
  ASSERT_TRUE(sa);
  const std::unique_ptr<SAFEARRAY, HRESULT (*)(SAFEARRAY*)> destroy(sa, SafeArrayDestroy);
  void* p = nullptr;
  SafeArrayAccessData(sa, &p);
  for (int i = 0; i < 16; ++i) {
    const uint32_t entry = mkv::PaletteEntryFromColour(rgb[i]);
    std::memcpy(static_cast<BYTE*>(p) + 4 * i, &entry, 4);
  }
  SafeArrayUnaccessData(sa);
  ComPtr<ISubpictureEncoder> encoder;
  ASSERT_EQ(CoCreateInstance(CLSID_CSubpictureEncoder, nullptr, CLSCTX_ALL, ISubpictureEncoder::iid,
                             encoder.PutVoid()),
            S_OK);
  ASSERT_EQ(encoder->SetPalette(sa), S_OK);
  encoder.As<ISubpictureEncoderSize>()->SetSize(576, 720);
  ComPtr<IUnknown> packet;
  ASSERT_EQ(encoder->Encode(picture.Get(), packet.Put()), S_OK);
  ComPtr<IMediaData> coded = packet.As<IMediaData>();
  ASSERT_TRUE(coded);
  BYTE* bytes = nullptr;
  LONG size = 0;
  coded->get_Buffer(&bytes);
  coded->get_DataSize(&size);
  ASSERT_GT(size, 4);
  EXPECT_EQ((bytes[0] << 8 | bytes[1]), size);  // a whole DVD subpicture packet
  ComPtr<IUnknown> again;
  ASSERT_EQ(encoder->Encode(packet.Get(), again.Put()), S_OK);  // a packet is carried
  LONG again_size = 0;
  again.As<IMediaData>()->get_DataSize(&again_size);
  EXPECT_EQ(again_size, size);

  // Decoded with the same palette, the packet gives the picture back, pixel for pixel at its place.
  ComPtr<ISubpictureDecoder> decoder;
  ASSERT_EQ(CoCreateInstance(CLSID_CSubpictureDecoder, nullptr, CLSCTX_ALL, ISubpictureDecoder::iid,
                             decoder.PutVoid()),
            S_OK);
  ASSERT_EQ(decoder->SetPalette(sa), S_OK);
  ASSERT_EQ(decoder->Push(packet.Get()), S_OK);
  ComPtr<IUnknown> back;
  decoder->Pull(back.Put());
  ASSERT_TRUE(back.As<ISubtitleSample>());
  LONG bw = 0, bh = 0;
  back.As<ISubtitleSample>()->get_Width(&bw);
  back.As<ISubtitleSample>()->get_Height(&bh);
  EXPECT_NEAR(bw, w, 1);  // a wholly transparent edge row may be left out
  EXPECT_NEAR(bh, h, 1);
  // Both laid onto a grey frame at their place give the same frame.
  ComPtr<ISubpictureBlender> blender;
  ASSERT_EQ(
      CoCreateInstance(CLSID_CTextRenderer, nullptr, CLSCTX_ALL, ISubpictureBlender::iid, blender.PutVoid()),
      S_OK);
  auto laid = [&](IUnknown* pic, LONG pw, LONG ph) {
    ComPtr<IUncompressedVideoFrame> frame;
    CoCreateInstance(CLSID_CUncompressedVideoFrame, nullptr, CLSCTX_INPROC_SERVER,
                     IID_IUncompressedVideoFrame, frame.PutVoid());
    std::vector<BYTE> px;
    if (!frame) return px;
    frame->AllocateBuffer(720 * 576 * 4);
    BYTE* b = nullptr;
    frame->get_Buffer(&b);
    std::memset(b, 0x80, 720 * 576 * 4);
    frame->put_Plane(0, b);
    frame->put_Stride(0, 720 * 4);
    frame->put_ColorSpace(kColourSpaceBGRA32);
    frame->put_Width(720);
    frame->put_Height(576);
    if (blender->Blend(frame.Get(), pic, pw, ph, 1) != S_OK) return px;
    return std::vector<BYTE>(b, b + 720 * 576 * 4);
  };
  const std::vector<BYTE> first = laid(picture.Get(), w, h), second = laid(back.Get(), bw, bh);
  ASSERT_EQ(first.size(), size_t(720) * 576 * 4);
  EXPECT_NE(first, std::vector<BYTE>(first.size(), 0x80));
  EXPECT_EQ(first, second);
}

// A VobSub track written again through the object from what the reader hands out (its data format as
// the palette, ReadData's pictures as the samples) is drawn by ffmpeg in the source's colours.
TEST(SubtitlePictures, AVobSubWrittenAgainKeepsItsColours) {
  RegisterServers();
  const std::string mkv = VobSubFile();
  auto r = NewFile();
  ASSERT_EQ(Open(r, mkv), S_OK);
  ASSERT_EQ(r->put_dataTrackNumber(0), S_OK);
  VARIANT off;
  VariantInit(&off);
  off.vt = VT_BOOL;
  off.boolVal = VARIANT_FALSE;
  r->SetAdditionalParam(com::Bstr{std::string_view("DrawSP")}, off);
  ComPtr<IUnknown> format;
  ASSERT_EQ(r->get_dataFormat(format.Put()), S_OK);
  ASSERT_TRUE(format);
  std::vector<ComPtr<IUnknown>> pictures;
  for (int i = 0; i < 75; ++i) {
    ComPtr<IUnknown> frame, picture;
    r->ReadVideo(frame.Put());
    r->ReadData(picture.Put());
    if (picture) pictures.push_back(picture);
  }
  ASSERT_FALSE(pictures.empty());

  const fs::path out = ScreenDir() / ("vobsub-written-" + std::to_string(getpid()) + ".mkv");
  auto w = NewFile();
  ComPtr<IKOAVideoFormat> vf;
  CoCreateInstance(CLSID_CKOAVideoFormat, nullptr, CLSCTX_INPROC_SERVER, IKOAVideoFormat::iid, vf.PutVoid());
  ASSERT_TRUE(vf);
  vf->put_Width(720);
  vf->put_Height(576);
  vf->put_FrameRate(25);
  vf->put_fccHandler(0x3247504D);  // "MPG2"
  w->put_videoTracksCount(1);
  w->put_videoTrackNumber(0);
  w->put_CompressedVideo(VARIANT_TRUE);
  ASSERT_EQ(w->put_videoFormat(vf.As<IUnknown>().Get()), S_OK);
  ASSERT_EQ(w->put_dataTracksCount(1), S_OK);
  ASSERT_EQ(w->put_dataTrackNumber(0), S_OK);
  ASSERT_EQ(w->put_dataFormat(format.Get()), S_OK);
  ASSERT_EQ(w->CreateVideoFile(com::Bstr{std::string_view(out.string())}), S_OK);
  size_t next = 0;
  for (int i = 0; i < 75; ++i) {
    ComPtr<ICompressedVideoFrame> frame;
    CoCreateInstance(CLSID_CCompressedVideoFrame, nullptr, CLSCTX_INPROC_SERVER, ICompressedVideoFrame::iid,
                     frame.PutVoid());
    ASSERT_TRUE(frame);
    frame->AllocateBuffer(16);
    BYTE* b = nullptr;
    frame->get_Buffer(&b);
    std::memset(b, 0, 16);
    frame->put_DataSize(16);
    frame->put_TimeStamp(40.0 * i);
    frame->put_Duration(40);
    frame->put_IsKeyFrame(1);
    ASSERT_EQ(w->WriteVideo(frame.As<IUnknown>().Get()), S_OK);
    for (; next < pictures.size(); ++next) {
      double t = 0;
      pictures[next].As<IMediaData>()->get_TimeStamp(&t);
      if (t > 40.0 * i) break;
      ASSERT_EQ(w->WriteData(pictures[next].Get()), S_OK);
    }
  }
  ASSERT_EQ(w->CloseFile(), S_OK);

  // Both tracks laid by ffmpeg onto one grey picture (its own video is not looked at).
  auto drawn = [&](const std::string& file) {
    return FfmpegFrame(file,
                       {"-f", "lavfi", "-i", "color=c=gray:s=720x576:r=25:d=3", "-filter_complex",
                        "[1:v]format=bgra[b];[b][0:s]overlay=format=rgb,format=bgra"},
                       "1", 720, 576);
  };
  const Picture want = drawn(mkv), got = drawn(out.string());
  const Picture grey = FfmpegFrame(
      mkv, {"-f", "lavfi", "-i", "color=c=gray:s=720x576:r=25:d=3", "-map", "1:v", "-vf", "format=bgra"}, "1",
      720, 576);
  ASSERT_EQ(want.bgra.size(), size_t(720) * 576 * 4);
  ASSERT_EQ(got.bgra.size(), want.bgra.size());
  ASSERT_EQ(grey.bgra.size(), want.bgra.size());
  SavePng(got, "vobsub-written-ffmpeg");
  const Box box = Changed(want, grey);
  ASSERT_FALSE(box.Empty());
  const double psnr = PsnrIn(got, want, box);
  std::printf("VobSub written again: PSNR %.1f dB under the subtitle against the source\n", psnr);
  EXPECT_GT(psnr, 40.0);
}

}  // namespace
}  // namespace koa::mkvtest
