/*
 * Tests the mkv_logic helpers with fixed inputs and exact expected outputs. The helpers cover
 * frame-duration measurement and correction, frame rate, aspect ratio and bitrate estimates, audio
 * sample counts and a silence header, chapter durations, the offered format lists, and the
 * settings XML text built and parsed back. UTF-8/UTF-16 conversion is checked as well. The
 * settings tests share `Clusters` and `Between`, which build the cluster offsets and cut fields
 * out of the produced text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "mkvstore/com/mkv_logic.h"
#include "platform/com/utf.h"

using namespace koa::mkvcom;
using koa::com::Utf16FromUtf8;

namespace {
std::string Utf8(const std::u16string& s) {
  return koa::com::Utf8FromUtf16Strict(s);
}
}  // namespace

namespace {

// The deque is this function's own copy, and the lambda takes it by reference, so each call hands
// out the next duration; once it is empty the reader returns nullopt, which ends the measurement.
Measurement Measure(std::deque<double> durations) {
  return MeasureFrameDuration([&]() -> std::optional<double> {
    if (durations.empty()) return std::nullopt;
    const double d = durations.front();
    durations.pop_front();
    return d;
  });
}

// Each average is the mean of the frames kept, e.g. (0.5 + 0.5 + 40) / 3 = 41/3 for the
// short-frame case.
TEST(FrameDuration, MeasurementDropsOutliersAndHandlesShortFrames) {
  struct Case {
    std::deque<double> in;
    bool ok;
    double average;
  } cases[] = {
      {{40, 40, 40}, true, 40},
      {{40, 80, 40, 40}, true, 40},      // the outlier is dropped, a new frame is read
      {{0.5, 0.5, 40}, true, 41.0 / 3},  // short frames: averaged up to the first long one
      {{1, 1, 1, 1}, true, 0},           // never a long frame: the track's own duration stays
      {{40, 40}, true, 40},              // fewer than three frames: measured from what there is
      {{40}, true, 40},                  // one frame
      {{}, false, 0},                    // none at all: nothing to read
      {{40, 40, NAN}, true, 0},          // a frame that is not a picture ends it
  };
  // The average is compared only when ok; only the empty input gives ok false.
  for (const Case& c : cases) {
    const Measurement m = Measure(c.in);
    EXPECT_EQ(m.ok, c.ok);
    if (c.ok) {
      EXPECT_NEAR(m.average, c.average, 1e-9);
    }
  }
}

// The measured duration is in milliseconds and the track's value and the result are in
// nanoseconds, truncated: 1001/24 ms = 41.7083333 ms gives 41708333, and 1001/30 ms gives
// 33366666.
TEST(FrameDuration, CorrectionSnapsFilmAndNtscRates) {
  EXPECT_EQ(CorrectFrameDuration(42.0, 33370000), 41708333);
  EXPECT_EQ(CorrectFrameDuration(50.0, 40000000), 50000000);
  EXPECT_EQ(CorrectFrameDuration(40.1, 40000000), 40000000);
  EXPECT_EQ(CorrectFrameDuration(34.0, 40000000), 33366666);
  EXPECT_EQ(CorrectFrameDuration(43.47826086956522, 33000000), 43478260);  // upper bound excluded
  EXPECT_EQ(CorrectFrameDuration(0.0, 40000000), 40000000);                // nonsense keeps the track's value
}

TEST(Rates, FrameRateAspectAndBitrate) {
  // The duration is cut to whole microseconds before dividing, so 41708333 ns becomes 41708 µs,
  // and 999 ns becomes 0 µs, which yields 0.0.
  EXPECT_DOUBLE_EQ(FrameRateFromDuration(40000000), 25.0);
  EXPECT_DOUBLE_EQ(FrameRateFromDuration(41708333), 1e6 / 41708);
  EXPECT_EQ(FrameRateFromDuration(999), 0.0);  // no division by zero
  // The sides are reduced by their common divisor: 1920 and 1080 share 120, giving 16:9, while 853
  // and 480 share none and stay as they are.
  EXPECT_EQ(AspectRatio(853, 480).x, 853);
  EXPECT_EQ(AspectRatio(853, 480).y, 480);
  EXPECT_EQ(AspectRatio(1920, 1080).x, 16);
  EXPECT_EQ(AspectRatio(1920, 1080).y, 9);
  EXPECT_EQ(AspectRatio(0, 0).x, 0);

  std::vector<FrameInfo> frames;
  // 400 frames of 1000 bytes, 40 ms apart; bytes times 8000 over milliseconds gives bit/s, here
  // 300 × 1000 × 8000 / 12000 = 200000.
  for (int i = 0; i < 400; ++i) frames.push_back({1000, i * 40.0});
  // 300 frames counted over 300 spans of 40 ms.
  EXPECT_EQ(EstimateBitrate(frames), static_cast<int32_t>(300 * 1000 * 8000.0 / (300 * 40.0)));
  EXPECT_EQ(EstimateBitrate({{10, 0}, {10, 1000}}), 1000);  // 160 bit/s is raised to 1000
  EXPECT_EQ(EstimateBitrate({{1000, 0}}), 1000);            // no span
  EXPECT_EQ(EstimateBitrate({}), 1000);
}

TEST(Audio, SampleCountAndSilence) {
  EXPECT_EQ(AudioSampleCount(44100, 1000, 16), 44100);
  EXPECT_EQ(AudioSampleCount(44100, 10.01, 16), 440);
  EXPECT_EQ(AudioSampleCount(48000, 10.01, 24) % 3, 0);
  // Zero and negative durations give no samples rather than a negative count.
  EXPECT_EQ(AudioSampleCount(44100, 0, 16), 0);
  EXPECT_EQ(AudioSampleCount(44100, -5, 16), 0);
  EXPECT_EQ(AudioSampleCount(8000, 1, 4), 8);  // under a byte per sample: no rounding
  // 100 ms at 48000 Hz is 4800 samples, times 2 channels times 2 bytes each.
  EXPECT_EQ(SilenceBytes(48000, 2, 16, 100), 4800 * 4);
  EXPECT_EQ(SilenceBytes(48000, 2, 16, -3), 0);
  // The 18-byte header holds 1 in byte 0, the channel count in byte 2, the rate little-endian from
  // byte 4 and the bit depth in byte 14.
  const auto h = SilenceHeader(48000, 2, 16);
  ASSERT_EQ(h.size(), 18u);
  EXPECT_EQ(h[0], 1);
  EXPECT_EQ(h[2], 2);
  EXPECT_EQ(h[4] | h[5] << 8 | h[6] << 16, 48000);
  EXPECT_EQ(h[12], 0);  // block alignment left 0
  EXPECT_EQ(h[14], 16);
}

TEST(Chapters, DurationsNeverNegative) {
  // Each duration is the next start (or the end) minus its own start; 3000 − 5000 is negative and
  // becomes 0.
  const auto d = ChapterDurations({0, 1000, 5000}, 3000);
  EXPECT_EQ(d, (std::vector<double>{1000, 4000, 0}));
  EXPECT_EQ(ChapterDurations({0, 1000}, 0).back(), 0);
}

TEST(OfferedFormats, ListsPerFileType) {
  EXPECT_EQ(OfferedVideoList(1).size(), 4u);
  EXPECT_EQ(OfferedAudioList(1).size(), 5u);
  EXPECT_EQ(OfferedVideoList(2), std::vector<int32_t>{0x20385056});
  EXPECT_EQ(OfferedAudioList(2), std::vector<int32_t>{0x674F});
  EXPECT_TRUE(OfferedVideoList(3).empty());
  EXPECT_EQ(OfferedVideoList(1)[1], 0x31435641);
  EXPECT_EQ(InternalCodecTypeFor(FourCC("HFYU")), 275);
  EXPECT_EQ(VideoClassFor(FourCC("MJPG")), FormatClass::Video);
  EXPECT_EQ(AudioClassFor(0x50), FormatClass::Audio);
}

// Entry i is 0x1000 × (i + 1) + i, so the second is 0x2001; each takes 8 bytes in the parsed
// table, 20 entries making 160.
std::vector<uint64_t> Clusters(int n) {
  std::vector<uint64_t> c;
  for (int i = 0; i < n; ++i) c.push_back(0x1000u * (i + 1) + i);
  return c;
}

// Returns "<missing>" when `a` is absent; when `b` is absent, the rest of the string is returned.
std::string Between(const std::string& s, const std::string& a, const std::string& b) {
  const size_t i = s.find(a);
  if (i == std::string::npos) return "<missing>";
  const size_t j = s.find(b, i + a.size());
  return s.substr(i + a.size(), j - i - a.size());
}

TEST(Settings, ExactTextAndLineBreaks) {
  const std::string three = Utf8(BuildSettingsText(1, u"/v/a.mkv", true, 1234, 40000000, Clusters(3)));
  EXPECT_EQ(Between(three, "<VideoFileType>", "</"), "54");
  EXPECT_EQ(Between(three, "<VideoBitrate>", "</"), "1234.000000");
  EXPECT_EQ(Between(three, "<VideoFrameDuration>", "</"), "40000000");
  const std::string b3 = Between(three, "<![CDATA[", "]]>");
  // Three entries are 24 bytes, written as 32 characters with no line break.
  EXPECT_EQ(b3.size(), 32u);
  EXPECT_EQ(b3.find('\r'), std::string::npos);

  const std::string twenty = Utf8(BuildSettingsText(2, u"", true, 0, 1, Clusters(20)));
  EXPECT_EQ(Between(twenty, "<VideoFileType>", "</"), "55");
  EXPECT_NE(twenty.find("<VideoFilePath/>"), std::string::npos);
  const std::string b20 = Between(twenty, "<![CDATA[", "]]>");
  // Twenty entries are 160 bytes, giving 216 characters, broken by CRLF after each 76.
  ASSERT_EQ(b20.size(), 76u + 2 + 76 + 2 + 64);
  EXPECT_EQ(b20.substr(76, 2), "\r\n");
  EXPECT_EQ(b20.substr(154, 2), "\r\n");

  // With the flag false, FileSpecific stays empty and no bitrate, duration or table is written.
  EXPECT_EQ(Utf8(BuildSettingsText(1, u"x", false, 5, 5, Clusters(3))),
            "<MediaFileSettingsXML><VideoFileType>54</VideoFileType><VideoFilePath>x</VideoFilePath>"
            "<FileSpecific></FileSpecific></MediaFileSettingsXML>");
  EXPECT_NE(Utf8(BuildSettingsText(1, u"x", true, 5, 5, {})).find("<ClusterTable></ClusterTable>"),
            std::string::npos);
}

TEST(Settings, RoundTripAndBadTexts) {
  const std::u16string path = u"/tmp/a&b<c>d\u00e9.mkv";
  const std::u16string text = BuildSettingsText(1, path, true, 777, 41708333, Clusters(20));
  // The path's &, < and > must come out as entities and still parse back.
  EXPECT_NE(Utf8(text).find("a&amp;b&lt;c&gt;d"), std::string::npos);
  const auto v = ParseSettingsText(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->bitrate, 777);
  EXPECT_EQ(v->frame_duration, 41708333);
  ASSERT_EQ(v->cluster_table.size(), 160u);
  EXPECT_EQ(v->cluster_table[8], 0x01);  // second entry 0x2001, little-endian
  EXPECT_EQ(v->cluster_table[9], 0x20);

  // Leading spaces are skipped and the fraction dropped; fields that are absent parse as 0 or an
  // empty table.
  const auto blank =
      ParseSettingsText(u"<R><FileSpecific><VideoBitrate>  12.9</VideoBitrate></FileSpecific></R>");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->bitrate, 12);
  EXPECT_EQ(blank->frame_duration, 0);
  EXPECT_TRUE(blank->cluster_table.empty());

  // Parsing fails on text that is not XML, on empty text and when no FileSpecific element is
  // present.
  EXPECT_FALSE(ParseSettingsText(u"not xml"));
  EXPECT_FALSE(ParseSettingsText(u""));
  EXPECT_FALSE(ParseSettingsText(u"<R><Other/></R>"));
  // A declaration takes the root's place and has no FileSpecific below it.
  EXPECT_FALSE(ParseSettingsText(u"<?xml version=\"1.0\"?><R><FileSpecific/></R>"));
}

TEST(Text, EscapingAndUtf) {
  // All five XML special characters are replaced, quotes included.
  EXPECT_EQ(EscapeXmlText(u"<a href='x'>&\"</a>"), u"&lt;a href=&apos;x&apos;&gt;&amp;&quot;&lt;/a&gt;");
  // The library's text goes through the runtime's codec: well-formed text both ways; an overlong
  // "/" (C0 AF) is no "/", and it and an unpaired surrogate come out as U+FFFD.
  EXPECT_EQ(Utf8(Utf16FromUtf8("h\xc3\xa9 \xf0\x9f\x98\x80")), "h\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(Utf16FromUtf8("..\xc0\xaf"), u"..\xFFFD\xFFFD");
  EXPECT_EQ(Utf8(std::u16string{u'a', char16_t{0xD800}, u'b'}), "a\xEF\xBF\xBD" + std::string("b"));
  EXPECT_EQ(std::string(kSettingsVocabulary[52]), "Scheme");
}

}  // namespace
