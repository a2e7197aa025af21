// Subtitle tracks with recording stand-ins for the outside renderer, decoder and blender.
#include "mkvstore/reader/subtitles.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace koa::mkv::test {
namespace {

// SampleAt returns one of these, holding the time it was asked for.
struct Sample : OutsideObject {
  double time = 0;
};

// Start and Duration hand back exactly what SetTimes stored, so the reader's draw decisions rest
// on the times it set itself; the size is fixed at 720x576.
struct Picture : SubtitlePicture {
  double start = 0, duration = 0;
  int32_t w = 720, h = 576;
  void SetTimes(double s, double d) override {
    start = s;
    duration = d;
  }
  double Start() const override { return start; }
  double Duration() const override { return duration; }
  int32_t Width() const override { return w; }
  int32_t Height() const override { return h; }
};

// One Log per Host, shared by every object the Host creates. Each field records one kind of call:
// commands keeps only SetText values, blends the target size of each Blend, pushed the size of
// each Push. draw_result is what Draw returns, so a test can make drawing fail.
struct Log {
  std::vector<std::u16string> commands;
  int draws = 0;
  std::vector<std::pair<int32_t, int32_t>> blends;
  std::vector<size_t> pushed;
  int palettes = 0;
  uint8_t palette[64] = {};
  int32_t draw_result = 0;
};

struct Renderer : TextRenderer {
  Log& log;
  explicit Renderer(Log& l) : log(l) {}
  void SetAdditionalParam(const std::u16string& name, const std::u16string& value) override {
    if (name == u"SetText") log.commands.push_back(value);
  }
  // Each call gives a new empty object, so tests can only check that it is not null.
  OutsideRef DuplicateRenderedData() override { return std::make_shared<OutsideObject>(); }
  int32_t Draw(SubtitleFrame&) override {
    ++log.draws;
    return log.draw_result;
  }
  OutsideRef SampleAt(double t) override {
    auto s = std::make_shared<Sample>();
    s->time = t;
    return s;
  }
};

// Every push is accepted and every Pull yields a fresh Picture, whatever bytes came in, so
// zero-filled packets are enough to make pictures.
struct Decoder : SubpictureDecoder {
  Log& log;
  explicit Decoder(Log& l) : log(l) {}
  bool Push(const uint8_t*, size_t n) override {
    log.pushed.push_back(n);
    return true;
  }
  std::shared_ptr<SubtitlePicture> Pull() override { return std::make_shared<Picture>(); }
  // All 64 bytes are copied, so a test can check which entries the index text set and which stayed
  // 0.
  void SetPalette(const uint8_t (&p)[64]) override {
    ++log.palettes;
    std::copy(p, p + 64, log.palette);
  }
};

// Records the size it is asked to blend to and always reports success (0).
struct Blender : SubpictureBlender {
  Log& log;
  explicit Blender(Log& l) : log(l) {}
  int32_t Blend(SubtitleFrame&, SubtitlePicture&, int32_t w, int32_t h) override {
    log.blends.push_back({w, h});
    return 0;
  }
};

// The factories hand their objects a reference to log, so the Host must outlive every track built
// from it; each test declares the Host first.
struct Host : SubtitleHost {
  Log log;
  std::unique_ptr<TextRenderer> CreateTextRenderer() override { return std::make_unique<Renderer>(log); }
  std::unique_ptr<SubpictureDecoder> CreateSubpictureDecoder() override {
    return std::make_unique<Decoder>(log);
  }
  std::unique_ptr<SubpictureBlender> CreateBlender() override { return std::make_unique<Blender>(log); }
  OutsideRef CreateDataSample(const uint8_t*, size_t) override { return std::make_shared<OutsideObject>(); }
  // A null sample gives a null format, which is why a VobSub track without a palette ends with no
  // format.
  OutsideRef WrapDataFormat(const OutsideRef& s) override {
    return s ? std::make_shared<OutsideObject>() : nullptr;
  }
};

// Half the 720x576 picture size in each dimension, so a blend at 360x288 shows the picture was
// scaled to the frame.
struct Frame : SubtitleFrame {
  double t, d;
  int32_t w = 360, h = 288;
  Frame(double time, double duration) : t(time), d(duration) {}
  double TimeStamp() const override { return t; }
  double Duration() const override { return d; }
  int32_t Width() const override { return w; }
  int32_t Height() const override { return h; }
};

Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
std::u16string U(const std::string& s) {
  return Utf16FromUtf8(s);
}

// Times are milliseconds: 1000 with 2500 gives 00:00:01,000 --> 00:00:03,500, and 3600000 gives
// 01:00:00,000. The 1999.9 start is expected as 1,999, so the fraction is cut, not rounded.
TEST(MkvReaderTextSubtitles, SrtTextListsEveryCollectedSample) {
  Host host;
  CSRTSubtitle srt(host);
  ASSERT_TRUE(srt.Init());
  EXPECT_EQ(srt.GetText(), u"");
  SubtitleSample a{B("first"), 1000, 2500}, b{B("second"), 3600000, 500}, c{B("x"), 1999.9, 0};
  srt.AddSample(&a);
  srt.AddSample(&b);
  srt.AddSample(&c);
  // A null sample is expected to add nothing; the text has three numbered entries.
  srt.AddSample(nullptr);
  EXPECT_EQ(srt.GetText(), U("1\n00:00:01,000 --> 00:00:03,500\nfirst\n\n"
                             "2\n01:00:00,000 --> 01:00:00,500\nsecond\n\n"
                             "3\n00:00:01,999 --> 00:00:01,999\nx\n\n"));
  EXPECT_EQ(srt.GetFormat(), u"SRT");
}

TEST(MkvReaderTextSubtitles, RendererCommandsAreEscaped) {
  Host host;
  CSRTSubtitle srt(host);
  ASSERT_TRUE(srt.Init());
  ASSERT_EQ(host.log.commands.size(), 1u);  // the empty text of Init
  EXPECT_EQ(host.log.commands[0], u"");
  // The C++ literal holds a backslash followed by N, which the command is expected to carry as a
  // real newline.
  const std::string text = "a<b & \"c\"\\Nnext";
  srt.ProcessBlock(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 1000, 2000);
  // LastTime reports the start time of the last block processed.
  EXPECT_EQ(srt.LastTime(), 1000);
  EXPECT_EQ(host.log.commands.back(),
            u"<SetText><TextSettings><Text>a&lt;b &amp; &quot;c&quot;\nnext</Text><Time>1000</Time>"
            u"<Delay>2000</Delay></TextSettings></SetText>");
}

TEST(MkvReaderTextSubtitles, SsaPacketsLoseTheirFieldsAndKeepTheirOverrides) {
  Host host;
  CSSASubtitle ssa(host);
  ASSERT_TRUE(ssa.Init());
  // Feeds one packet and returns what lies between <Text> and </Text> of the newest command; 6 is
  // the length of "<Text>".
  auto text_of = [&](const std::string& packet) {
    ssa.ProcessBlock(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), 0, 10);
    const std::u16string& c = host.log.commands.back();
    const size_t from = c.find(u"<Text>") + 6;
    return c.substr(from, c.find(u"</Text>") - from);
  };
  // The renderer styles the text by its override blocks; the text around them stays.
  EXPECT_EQ(text_of("0,0,Default,,0,0,0,,{\\i1}Hi\\NThere"), u"{\\i1}Hi\nThere");
  EXPECT_EQ(text_of("0,0,Default,,0,0,0,,Hi {\\b1}bold{\\b0} end"), u"Hi {\\b1}bold{\\b0} end");
  // With fewer than eight commas there are no fields to drop, so the whole packet is kept.
  EXPECT_EQ(text_of("few,commas}x"), u"few,commas}x");
  EXPECT_EQ(text_of("0,0,Default,,0,0,0,,}first"), u"}first");
}

// The codec private is kept up to its [Events] line, and its own Format line is replaced by the
// expected one. The 1230 ms start lasting 1000 ms is written in centiseconds as 00:00:01.23 to
// 00:00:02.23. A packet with no fields is expected as "Marked=1," followed by the packet.
TEST(MkvReaderTextSubtitles, SsaTextKeepsTheHeaderAndWritesDialogues) {
  Host host;
  CSSASubtitle ssa(host);
  ssa.SetCodecPrivate(B("[Script Info]\nTitle: A & B\n\n[Events]\nFormat: x\n"));
  ASSERT_TRUE(ssa.Init());
  SubtitleSample a{B("0,0,Default,,0,0,0,,Hello"), 1230, 1000}, b{B("plain"), 0, 0};
  ssa.AddSample(&a);
  ssa.AddSample(&b);
  EXPECT_EQ(ssa.GetText(),
            U("[Script Info]\nTitle: A & B\n\n[Events]\n"
              "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
              "Dialogue: Marked=0,00:00:01.23,00:00:02.23,Default,,0,0,0,,Hello\n"
              "Dialogue: Marked=1,plain\n"));
  // A private with no [Events] line is expected to get one appended; GetText is called here
  // without Init.
  CSSASubtitle bare(host);
  bare.SetCodecPrivate(B("[Script Info]"));
  EXPECT_EQ(bare.GetText().substr(0, 23), u"[Script Info]\n[Events]\n");
}

// Each case pairs a 24-bit input with the V, U and Y bytes expected in the top three bytes of the
// entry.
TEST(MkvReaderVobSub, PaletteConversion) {
  struct Case {
    uint32_t in;
    uint8_t v, u, y;
  } cases[] = {
      {0x808080, 127, 128, 128}, {0x000000, 127, 128, 0}, {0x0000ff, 254, 91, 77}, {0xff0000, 107, 240, 30}};
  for (const Case& c : cases) {
    const uint32_t e = PaletteEntry(c.in);
    EXPECT_EQ(e >> 24, c.v) << std::hex << c.in;
    EXPECT_EQ((e >> 16) & 0xFF, c.u) << std::hex << c.in;
    EXPECT_EQ((e >> 8) & 0xFF, c.y) << std::hex << c.in;
    EXPECT_EQ(e & 0xFF, 0u);
  }
  // The low byte of the entry is the top byte of the input (0x12 here); 24-bit inputs give 0.
  EXPECT_EQ(PaletteEntry(0x12808080) & 0xFF, 0x12u);
}

// The comment line, the CRLF ending and the blank lines are expected to be skipped.
TEST(MkvReaderVobSub, IndexTextPaletteSizeAndDrawing) {
  Host host;
  CVobSubtitle vob(host);
  vob.SetCodecPrivate(B("# comment\r\nSIZE: 720x576\n\n\nPalette: 000000, 808080,0000ff, zz, 111111\n"));
  ASSERT_TRUE(vob.Init());
  EXPECT_EQ(vob.IndexWidth(), 720);
  EXPECT_EQ(vob.IndexHeight(), 576);
  ASSERT_EQ(host.log.palettes, 1);
  // Three values read; "zz" ends the palette, the rest stay 0.
  EXPECT_EQ(host.log.palette[3], 127);
  // Entries are stored four bytes each with V in byte 4i+3: entry 0 (0x000000) gives 127 at byte
  // 3, entry 2 (0x0000ff) gives 254 at byte 11.
  EXPECT_EQ(host.log.palette[4 * 2 + 3], 254);
  // Three entries fill bytes 0 to 11, so every byte from 12 on must still be 0.
  for (int i = 12; i < 64; ++i) EXPECT_EQ(host.log.palette[i], 0) << i;

  const uint8_t packet[10] = {};
  vob.ProcessBlock(packet, sizeof packet, 1000, 2000);
  EXPECT_EQ(vob.LastTime(), 1000);
  EXPECT_FALSE(vob.IsQueueEmpty());
  // The picture covers 1000 to 3000. straddling (2980 to 3020) runs past the end and at_end starts
  // on it, and neither is blended. Only a frame starting after 3000 takes the picture off the
  // queue. DrawOnFrame returns 1 in every case.
  Frame before(500, 40), inside(1500, 40), straddling(2980, 40), at_end(3000, 40), after(3001, 40);
  EXPECT_EQ(vob.DrawOnFrame(&before), 1);
  EXPECT_TRUE(host.log.blends.empty());
  EXPECT_EQ(vob.DrawOnFrame(&inside), 1);
  ASSERT_EQ(host.log.blends.size(), 1u);
  EXPECT_EQ(host.log.blends[0], (std::pair<int32_t, int32_t>{360, 288}));  // scaled by the index size
  EXPECT_EQ(vob.DrawOnFrame(&straddling), 1);
  EXPECT_EQ(vob.DrawOnFrame(&at_end), 1);
  EXPECT_EQ(host.log.blends.size(), 1u);
  EXPECT_FALSE(vob.IsQueueEmpty());
  EXPECT_EQ(vob.DrawOnFrame(&after), 1);
  EXPECT_TRUE(vob.IsQueueEmpty());

  // GetSample gives nothing before the block's start, gives the sample once at 5000, then nothing,
  // because it has already been handed out.
  vob.ProcessBlock(packet, sizeof packet, 5000, 100);
  EXPECT_EQ(vob.GetSample(4999), nullptr);
  EXPECT_NE(vob.GetSample(5000), nullptr);
  EXPECT_EQ(vob.GetSample(5000), nullptr);
  OutsideRef format;
  // GetDataFormat returns 0, and with a palette set it yields a format.
  EXPECT_EQ(vob.GetDataFormat(format), 0);
  EXPECT_NE(format, nullptr);
}

// Without codec private there is no SIZE line, so the blend keeps the picture's own 720x576, and
// there is no palette.
TEST(MkvReaderVobSub, WithoutIndexSizePicturesKeepTheirSize) {
  Host host;
  CVobSubtitle vob(host);
  ASSERT_TRUE(vob.Init());
  const uint8_t packet[4] = {};
  vob.ProcessBlock(packet, sizeof packet, 0, 1000);
  Frame f(100, 40);
  vob.DrawOnFrame(&f);
  ASSERT_EQ(host.log.blends.size(), 1u);
  EXPECT_EQ(host.log.blends[0], (std::pair<int32_t, int32_t>{720, 576}));
  OutsideRef format;
  EXPECT_EQ(vob.GetDataFormat(format), 0);
  EXPECT_EQ(format, nullptr);  // no palette: no format sample
}

// Video from ffmpeg with a subtitle file muxed in by mkvmerge, which keeps the text as it stands.
std::string SubtitledFile(const char* kind) {
  const std::string video =
      MakeFixture("subs_video.mkv",
                  {{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=32x24:rate=10:duration=2", "-c:v", "mpeg4", "-f", "matroska", "@OUT"}});
  std::string subs;
  // Any kind other than "srt" builds the ASS file. Both hold cues from 200 to 900 ms and from 1000
  // to 1500 ms with &, < and >, so escaping can be checked.
  if (std::string(kind) == "srt") {
    subs = WriteTextFile(
        "subs.srt",
        "1\n00:00:00,200 --> 00:00:00,900\nHello & <world>\n\n2\n00:00:01,000 --> 00:00:01,500\nSecond\n\n");
  } else {
    subs =
        WriteTextFile("subs.ass",
                      "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
                      "Style: Default,Arial,20\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, "
                      "MarginR, MarginV, Effect, Text\n"
                      "Dialogue: 0,0:00:00.20,0:00:00.90,Default,,0,0,0,,Hello & <world>\n"
                      "Dialogue: 0,0:00:01.00,0:00:01.50,Default,,0,0,0,,{\\i1}Second\n");
  }
  // The kind is part of the name, so the SRT and ASS fixtures are separate files.
  return MakeFixture(std::string("subs_") + kind + ".mkv", {{"mkvmerge", "-q", "-o", "@OUT", video, subs}});
}

// Opens a file with a host, checks that packets reach the renderer only up to the asked time,
// checks that their text is escaped, and checks that a failing Draw becomes an exception.
TEST(MkvReaderSubtitleSource, FeedsPacketsUpToTheTime) {
  Host host;
  OpenedFile f = OpenWithEngine(SubtitledFile("srt"), &host);
  CMatroskaReader& r = *f.reader;
  ASSERT_EQ(r.SubtitleTrackCount(), 1u);
  EXPECT_EQ(r.SelectedSubtitleIndex(), 0);
  OutsideRef sample;
  r.GetSubtitleAt(sample, 100);
  // Counts the commands made once the file is open and after the query at 100 ms.
  const size_t after_init = host.log.commands.size();
  r.GetSubtitleAt(sample, 1200);
  ASSERT_NE(sample, nullptr);
  // The renderer already has the packet at 200 ms (it shows it when due); 1200 ms adds the one at 1000 ms.
  EXPECT_EQ(after_init, 2u);
  EXPECT_EQ(host.log.commands.size(), 3u);
  bool escaped = false;
  for (const auto& c : host.log.commands)
    escaped |= c.find(u"Hello &amp; &lt;world&gt;") != std::u16string::npos;
  EXPECT_TRUE(escaped);
  Frame frame(1300, 100);
  r.DrawSubtitle(frame);
  EXPECT_EQ(host.log.draws, 1);
  // As an int32_t this value is negative; DrawSubtitle is expected to raise OutsideCallError for
  // it.
  host.log.draw_result = static_cast<int32_t>(0x80004005);
  EXPECT_THROW(r.DrawSubtitle(frame), OutsideCallError);
}

// The arrow of each cue is escaped too (--&gt;). Seeking back to 0 and building again must give
// the same text, not the samples collected twice.
TEST(MkvReaderSubtitleSource, SubtitleXmlIsEscapedAndDoesNotRepeat) {
  Host host;
  OpenedFile f = OpenWithEngine(SubtitledFile("srt"), &host);
  CMatroskaReader& r = *f.reader;
  const std::u16string first = r.BuildSubtitleXml();
  EXPECT_EQ(first,
            u"<Format>SRT</Format><Text>1\n00:00:00,200 --&gt; 00:00:00,900\nHello &amp; &lt;world&gt;\n\n"
            u"2\n00:00:01,000 --&gt; 00:00:01,500\nSecond\n\n</Text>");
  ASSERT_TRUE(r.SeekSubtitle(0));
  EXPECT_EQ(r.BuildSubtitleXml(), first);
}

TEST(MkvReaderSubtitleSource, AssTrackGivesSsaText) {
  Host host;
  OpenedFile f = OpenWithEngine(SubtitledFile("ass"), &host);
  CMatroskaReader& r = *f.reader;
  ASSERT_EQ(r.SubtitleTrackCount(), 1u);
  const std::u16string xml = r.BuildSubtitleXml();
  EXPECT_NE(xml.find(u"<Format>SSA</Format>"), std::u16string::npos);
  EXPECT_NE(xml.find(u"[Events]"), std::u16string::npos);
  // The second dialogue keeps the times of its block, written in centiseconds.
  EXPECT_NE(xml.find(u"Dialogue: Marked=1,00:00:01.00,00:00:01.50,"), std::u16string::npos);
  EXPECT_NE(xml.find(u"Hello &amp; &lt;world&gt;"), std::u16string::npos);
}

// Without a host, no subtitle track is offered and the XML is empty.
TEST(MkvReaderSubtitleSource, WithoutHostNoTrackIsUsable) {
  OpenedFile f = OpenWithEngine(SubtitledFile("srt"));
  EXPECT_EQ(f.reader->SubtitleTrackCount(), 0u);
  EXPECT_EQ(f.reader->BuildSubtitleXml(), u"");
}

}  // namespace
}  // namespace koa::mkv::test
