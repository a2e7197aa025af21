/*
 * Tables and pure helpers for a Matroska/WebM source: per-file-type offered codec lists and their
 * format classes, frame-rate, bitrate, frame-duration and audio sizing arithmetic, a silence
 * header, chapter lengths, XML escaping, and building and parsing of the settings XML. Most
 * functions are stateless and take their inputs as plain numbers. MeasureFrameDuration pulls
 * durations through a callback until it settles, and CorrectFrameDuration then decides whether
 * that measured average replaces the track's default duration. BuildSettingsText and
 * ParseSettingsText form a pair over the same element names; the cluster table is written as 8
 * little-endian bytes per entry and read back as those raw bytes.
 */
#include "mkvstore/com/mkv_logic.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <pugixml.hpp>

#include "common/xml/xml.h"
#include "platform/com/utf.h"

namespace koa::mkvcom {

namespace {
// Audio tags offered for file type 1; AudioClassFor maps only three of them to a specific class,
// and 0x0001 and 0x0050 fall to the generic Audio class.
const std::vector<int32_t> kMatroskaAudio = {0x0001, 0x0055, 0x0050, 0xA106, 0x674F};
const std::vector<int32_t> kMatroskaVideo = {FourCC("XVID"), FourCC("AVC1"), FourCC("HFYU"), FourCC("VP8 ")};
const std::vector<int32_t> kWebmAudio = {0x674F};
const std::vector<int32_t> kWebmVideo = {FourCC("VP8 ")};
const std::vector<int32_t> kNone;
}  // namespace

// File type 1 gets the Matroska lists, 2 the WebM lists, and any other value an empty list.
const std::vector<int32_t>& OfferedVideoList(int32_t file_type) {
  return file_type == 1 ? kMatroskaVideo : file_type == 2 ? kWebmVideo : kNone;
}

const std::vector<int32_t>& OfferedAudioList(int32_t file_type) {
  return file_type == 1 ? kMatroskaAudio : file_type == 2 ? kWebmAudio : kNone;
}

// Any FourCC outside the four offered ones maps to the generic Video class.
FormatClass VideoClassFor(int32_t fourcc) {
  if (fourcc == FourCC("XVID")) return FormatClass::Mpeg4Video;
  if (fourcc == FourCC("AVC1")) return FormatClass::H264Video;
  if (fourcc == FourCC("HFYU")) return FormatClass::MpegsVideo;
  if (fourcc == FourCC("VP8 ")) return FormatClass::Vp8Video;
  return FormatClass::Video;
}

FormatClass AudioClassFor(int32_t tag) {
  switch (tag) {
    case 0x0055:
      return FormatClass::Mpeg3Audio;
    case 0x674F:
      return FormatClass::VorbisAudio;
    case 0xA106:
      return FormatClass::Mpeg4Audio;
    default:
      return FormatClass::Audio;
  }
}

// Returns 0 for any FourCC without an engine code, the same as for an unknown track.
int32_t InternalCodecTypeFor(int32_t fourcc) {
  if (fourcc == FourCC("XVID")) return 1;
  if (fourcc == FourCC("AVC1")) return 8;
  if (fourcc == FourCC("HFYU")) return 275;
  if (fourcc == FourCC("VP8 ")) return 25;
  return 0;
}

// duration_ns * 1000 / 1000000 is whole microseconds, for example 40,000,000 ns gives 40000 us and
// so 25.0 frames per second. Durations under 1000 ns give 0 us and report a rate of 0.
double FrameRateFromDuration(uint64_t duration_ns) {
  const uint64_t us = duration_ns * 1000 / 1000000;
  if (us == 0) return 0.0;
  return 1000000.0 / static_cast<double>(us);
}

// Euclid's greatest common divisor reduces the pair, for example 1920x1080 with gcd 120 gives
// 16:9. Both zero gives an empty Ratio; a zero width with height 5 gives 0:1.
Ratio AspectRatio(uint32_t w, uint32_t h) {
  uint32_t a = w, b = h;
  while (b != 0) {
    const uint32_t t = a % b;
    a = b;
    b = t;
  }
  if (a == 0) return {};
  return {static_cast<int32_t>(w / a), static_cast<int32_t>(h / a)};
}

// The time span covers up to kBitrateFrames frames, but the byte count leaves out the last of
// them, so the bytes sent over n-1 gaps match the n-1 intervals. bytes * 8000 / span converts
// bytes per millisecond into bits per second. No data, a zero span, a result below 1000 or NaN all
// give 1000, and values past the int32 range are clamped.
int32_t EstimateBitrate(const std::vector<FrameInfo>& frames) {
  double span = 0;
  double bytes = 0;
  for (size_t i = 0; i < frames.size() && i < static_cast<size_t>(kBitrateFrames); ++i) {
    if (i > 0) span += frames[i].time_ms - frames[i - 1].time_ms;
    if (i + 1 < static_cast<size_t>(kBitrateFrames)) bytes += frames[i].size;
  }
  if (bytes == 0 || span == 0) return 1000;
  const double r = bytes * 8000.0 / span;
  if (!(r >= 1000)) return 1000;
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

// Each call to next yields one frame's duration in ms, and nullopt ends the track. In normal mode
// the first entry above average + 1 is dropped and reading goes on until none stands out; for
// example 40, 40, 100 averages 60, so 100 is dropped, then 40, 40, 40 averages 40 and the loop
// stops with 40.
Measurement MeasureFrameDuration(const std::function<std::optional<double>()>& next) {
  std::vector<double> list;
  bool short_flag = false;
  double average = 0;
  for (;;) {
    // A NaN duration ends the measurement at once and returns the average as it stands, which is 0
    // before three values have been read.
    if (list.size() >= 3 && !short_flag) break;
    const std::optional<double> d = next();
    if (!d) {
      // The track ran out first (a file of a few frames): what there is measures it; with no frame of
      // a usable length the average is 0, which keeps the track's own default duration.
      if (list.empty()) return {false, average};
      double sum = 0;
      size_t k = 0;
      for (double v : list)
        if (v > 1.0) {
          sum += v;
          ++k;
        }
      return {true, k ? sum / static_cast<double>(k) : 0.0};
    }
    if (std::isnan(*d)) return {true, average};
    // The first duration of 1 ms or less switches to short mode once and discards what was
    // gathered, so tiny durations are then averaged up to and including the first longer one.
    if (*d <= 1.0 && !short_flag) {
      list.clear();
      short_flag = true;
    }
    list.push_back(*d);
    if (list.size() < 3) continue;
    average = 0;
    // Short mode trace: 0.5, 0.5, 42 sums to 43 over k = 3, so the average is about 14.33; that is
    // above 1, which stops the loop. With no value above 1 yet, the loop keeps reading.
    if (short_flag) {
      double sum = 0;
      size_t k = 0;
      bool found = false;
      for (double v : list) {
        sum += v;
        ++k;
        if (v > 1.0) {
          found = true;
          break;
        }
      }
      if (found) average = sum / static_cast<double>(k);
      if (average > 1.0) break;
      continue;
    }
    double sum = 0;
    for (double v : list) sum += v;
    average = sum / static_cast<double>(list.size());
    // Only one outlier is removed per pass, and the list then has fewer than three entries, so the
    // next pass reads another duration before averaging again.
    bool removed = false;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it > average + 1.0) {
        list.erase(it);
        removed = true;
        break;
      }
    }
    if (!removed) break;
  }
  return {true, average};
}

// The current default is compared in whole milliseconds, and an average within 10% of it keeps
// current_ns unchanged. For example, with 50 ms current and 42.0 measured, the gap of 8 exceeds 5,
// so 42.0 falls in the first band and becomes 41.708333 ms, returned as 41708333 ns.
int64_t CorrectFrameDuration(double average, uint64_t current_ns) {
  const double l = static_cast<double>(current_ns / 1000000);
  if (!(std::fabs(average - l) > 0.1 * l)) return static_cast<int64_t>(current_ns);
  // Averages in [1000/24, 1000/23) ms snap to 1001/24 ms, and those in [1000/30, 1000/29) ms snap
  // to 1001/30 ms.
  if (average >= 41.666666666666664 && average < 43.47826086956522) {
    average = 41.708333333333336;
  } else if (average >= 33.333333333333336 && average < 34.48275862068966) {
    average = 33.36666666666667;
  }
  const double ns = average * 1000000.0;
  // Results that are non-positive, NaN or beyond the int64 range keep the current duration.
  if (!(ns > 0) || ns >= 9.2e18) return static_cast<int64_t>(current_ns);
  return static_cast<int64_t>(ns);
}

// The count is rounded to nearest and then rounded down to a multiple of bits / 8. For example,
// 44100 Hz over 23.2 ms gives 1023.62, which truncates to 1023 and becomes 1022 at 16 bits. A bit
// depth of 0 or less counts as 16, and depths under 8 skip the rounding down.
int32_t AudioSampleCount(uint32_t rate, double duration_ms, int32_t bits) {
  if (bits <= 0) bits = 16;
  const double v = static_cast<double>(rate) * duration_ms / 1000.0 + 0.5;
  if (!(v > 0)) return 0;
  int32_t n = v >= 2147483647.0 ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v);
  const int32_t step = bits / 8;
  if (step > 0) n = (n / step) * step;
  return n;
}

// For example, 48000 Hz over 10 ms gives 480 samples, times 2 bytes and 2 channels is 1920 bytes.
// Non-positive or huge sample counts (over 1e12) give 0.
int64_t SilenceBytes(int32_t rate, int32_t channels, int32_t bits, double ms) {
  const double s = static_cast<double>(rate) * ms / 1000.0;
  if (!(s > 0) || s > 1e12) return 0;
  const int64_t samples = static_cast<int64_t>(s);
  return samples * (bits / 8) * channels;
}

// The header is 18 bytes in little-endian order: 1 at offset 0, channels at 2, rate at 4, byte
// rate at 8, a zero at 12, bits at 14 and a zero at 16.
std::vector<uint8_t> SilenceHeader(int32_t rate, int32_t channels, int32_t bits) {
  std::vector<uint8_t> h(18, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    h[at] = static_cast<uint8_t>(v);
    h[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  put16(0, 1);
  put16(2, static_cast<uint32_t>(channels));
  put32(4, static_cast<uint32_t>(rate));
  // The byte rate of the PCM that follows; the block alignment stays 0 as the reader of it expects.
  put32(8, static_cast<uint32_t>(static_cast<int64_t>(rate) * channels * (bits / 8)));
  put16(12, 0);
  put16(14, static_cast<uint32_t>(bits));
  put16(16, 0);
  return h;
}

// Each chapter runs to the next chapter's start, and the last one runs to video_ms. Starts that
// are not increasing give 0 rather than a negative length.
std::vector<double> ChapterDurations(const std::vector<double>& starts, uint64_t video_ms) {
  std::vector<double> out(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    const double end = i + 1 < starts.size() ? starts[i + 1] : static_cast<double>(video_ms);
    out[i] = end > starts[i] ? end - starts[i] : 0.0;
  }
  return out;
}

namespace {
// The quotes flag decides whether quote and apostrophe characters are escaped; &, < and > are
// always escaped.
void AppendEscaped(std::u16string& out, char16_t c, bool quotes) {
  switch (c) {
    case u'&':
      out += u"&amp;";
      return;
    case u'<':
      out += u"&lt;";
      return;
    case u'>':
      out += u"&gt;";
      return;
    case u'"':
      if (quotes) {
        out += u"&quot;";
        return;
      }
      break;
    case u'\'':
      if (quotes) {
        out += u"&apos;";
        return;
      }
      break;
    default:
      break;
  }
  out += c;
}

// Each byte becomes one UTF-16 unit, so the input is expected to be ASCII, as the numbers and
// base64 passed here are.
std::u16string Ascii(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  return s;
}
}  // namespace

std::u16string EscapeXmlText(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) AppendEscaped(out, c, true);
  return out;
}

// Paths keep their quotes and apostrophes as they are, unlike EscapeXmlText.
std::u16string EscapePath(const std::u16string& path) {
  std::u16string out;
  out.reserve(path.size());
  for (char16_t c : path) AppendEscaped(out, c, false);
  return out;
}

std::u16string BuildSettingsText(int32_t file_type, const std::u16string& path, bool video, int32_t bitrate,
                                 int64_t frame_duration, const std::vector<uint64_t>& clusters) {
  std::u16string x = u"<MediaFileSettingsXML>";
  // The file type element holds 0x36 for any file type other than 2 (WebM), which gets 0x37.
  x += u"<VideoFileType>" + Ascii(std::to_string(0x36 + (file_type == 2 ? 1 : 0))) + u"</VideoFileType>";
  const std::u16string p = EscapePath(path);
  x += p.empty() ? u"<VideoFilePath/>" : u"<VideoFilePath>" + p + u"</VideoFilePath>";
  x += u"<FileSpecific>";
  // Without video, FileSpecific stays empty, and ParseSettingsText then reads a bitrate of 0, a
  // duration of 0 and an empty table.
  if (video) {
    char num[64];
    std::snprintf(num, sizeof num, "%d.000000", bitrate);  // "%lf" of an integer value
    x += u"<VideoBitrate>" + Ascii(num) + u"</VideoBitrate>";
    x += u"<VideoFrameDuration>" + Ascii(std::to_string(frame_duration)) + u"</VideoFrameDuration>";
    x += u"<ClusterTable>";
    if (!clusters.empty()) {
      std::vector<uint8_t> bytes(clusters.size() * 8);
      // Each cluster entry is split into 8 bytes, lowest byte first, before the whole table is
      // base64-encoded into CDATA.
      for (size_t i = 0; i < clusters.size(); ++i)
        for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<uint8_t>(clusters[i] >> (8 * b));
      std::string base64;
      koa::xml::EncodeBase64(bytes.data(), static_cast<int64_t>(bytes.size()), &base64);
      x += u"<![CDATA[" + Ascii(base64) + u"]]>";
    }
    x += u"</ClusterTable>";
  }
  x += u"</FileSpecific></MediaFileSettingsXML>";
  return x;
}

// Returns nullopt for empty text, a parse failure, or a root without FileSpecific. Missing or
// malformed values come back as 0 or an empty table rather than failing.
std::optional<SettingsValues> ParseSettingsText(const std::u16string& text) {
  if (text.empty()) return std::nullopt;
  const std::string utf8 = koa::com::Utf8FromUtf16Strict(text);
  pugi::xml_document doc;
  const pugi::xml_parse_result r =
      doc.load_buffer(utf8.data(), utf8.size(),
                      pugi::parse_default | pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments,
                      pugi::encoding_utf8);
  if (!r) return std::nullopt;
  // The first child of the document is the root: a leading declaration, comment or instruction
  // takes that place and has no FileSpecific below it.
  const pugi::xml_node root = doc.first_child();
  if (!root) return std::nullopt;
  const pugi::xml_node specific = root.child("FileSpecific");
  if (!specific) return std::nullopt;
  // Gathers all text and CDATA under the named child, descending into nested elements, and gives
  // an empty string when the child is absent.
  auto text_of = [&](const char* name) -> std::string {
    std::string s;
    const std::function<void(pugi::xml_node)> walk = [&](pugi::xml_node n) {
      for (pugi::xml_node d = n.first_child(); d; d = d.next_sibling()) {
        if (d.type() == pugi::node_pcdata || d.type() == pugi::node_cdata) s += d.value();
        if (d.type() == pugi::node_element) walk(d);
      }
    };
    if (const pugi::xml_node n = specific.child(name)) walk(n);
    return s;
  };
  SettingsValues v;
  {
    const std::string s = text_of("VideoBitrate");
    const std::string_view t = SkipBlanks(s);
    double d = 0;
    // from_chars reads only the leading number, so "25.9kbps" gives 25.9, which is then truncated
    // toward zero to 25. A failed parse, NaN or a value outside the int32 range gives 0.
    const auto res = std::from_chars(t.data(), t.data() + t.size(), d);
    if (res.ec != std::errc()) d = 0;
    if (!(d > -2147483648.0 && d < 2147483648.0)) d = 0;
    v.bitrate = static_cast<int32_t>(d);
  }
  {
    const std::string s = text_of("VideoFrameDuration");
    std::string_view t = SkipBlanks(s);
    // A single leading '+' is stripped because from_chars does not accept it. An overflowing value
    // reports an error and is stored as 0.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    int64_t n = 0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), n);
    if (res.ec != std::errc()) n = 0;
    v.frame_duration = n;
  }
  // The decoded bytes are the raw table, 8 little-endian bytes per cluster entry, as
  // BuildSettingsText wrote them.
  koa::xml::DecodeBase64(Ascii(text_of("ClusterTable")), &v.cluster_table);
  return v;
}

// Element names of the settings format, 53 of them, including every name that BuildSettingsText
// writes.
const char* const kSettingsVocabulary[53] = {"MediaFileSettingsXML",
                                             "FileSpecific",
                                             "VideoFileType",
                                             "VideoFilePath",
                                             "StreamInfos",
                                             "IndexInfos",
                                             "FormatInfos",
                                             "PIDTable",
                                             "PIDOffset",
                                             "PTSTable",
                                             "PTSOffset",
                                             "VideoBitrate",
                                             "StreamFormats",
                                             "StreamTypeReal",
                                             "StreamTypeIndex",
                                             "StreamFormat",
                                             "StreamTable",
                                             "FramesCount",
                                             "CloseCaptionsExist",
                                             "SamplePTSTable",
                                             "IndexTable",
                                             "AudioSamplePTSTable",
                                             "AudioLengthTable",
                                             "AudioPTSTable",
                                             "VideoTable",
                                             "AudioTable",
                                             "DemuxTable",
                                             "DemuxIndex",
                                             "StreamIndex",
                                             "PTSMin",
                                             "PTSMax",
                                             "Length",
                                             "VideoFrameDuration",
                                             "ClusterTable",
                                             "Duration",
                                             "VideoOffsetTime",
                                             "SeekTable",
                                             "OffsetTable",
                                             "FirstTime",
                                             "StreamsSettings",
                                             "StreamSetting",
                                             "StreamType",
                                             "StreamID",
                                             "AdditionalXML",
                                             "TimeMap",
                                             "NormDiv",
                                             "IndexerSettings",
                                             "DiscoTable",
                                             "DiscoExtTable",
                                             "StreamSubtitles",
                                             "StartTime",
                                             "EndTime",
                                             "Scheme"};

}  // namespace koa::mkvcom
