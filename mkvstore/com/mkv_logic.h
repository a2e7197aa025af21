// Pure calculations behind the Matroska COM object: timing, rates, offered formats and the
// settings text. Kept free of COM so they are tested on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace koa::mkvcom {

// FOURCC as the little-endian value of its four characters ("AVC1" -> 0x31435641).
constexpr int32_t FourCC(const char (&s)[5]) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
                              static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}

// ---- Offered formats for writing -------------------------------------------------------------
enum class FormatClass {
  Video,       // CKOAVideoFormat
  H264Video,   // CKOAH264VideoFormat
  Mpeg4Video,  // CKOAMPEG4VideoFormat
  MpegsVideo,  // CKOAMPEGsVideoFormat
  Vp8Video,    // CKOAVP8VideoFormat
  Audio,       // CKOAAudioFormat
  Mpeg3Audio,  // CKOAMPEG3AudioFormat
  Mpeg4Audio,  // CKOAMPEG4AudioFormat
  VorbisAudio  // CKOAVorbisAudioFormat
};

const std::vector<int32_t>& OfferedVideoList(int32_t file_type);  // empty for an unknown type
const std::vector<int32_t>& OfferedAudioList(int32_t file_type);
FormatClass VideoClassFor(int32_t fourcc);
FormatClass AudioClassFor(int32_t tag);
int32_t InternalCodecTypeFor(int32_t fourcc);  // XVID 1, AVC1 8, HFYU 275, VP8 25, others 0

// ---- Reading: timing -------------------------------------------------------------------------
// Frame rate from a frame duration in ns: 1e6 / trunc(ns * 1000 / 1e6). A duration under 1 us
// would divide by zero; it gives 0 (unknown) instead of infinity.
double FrameRateFromDuration(uint64_t duration_ns);

// Greatest common divisor reduction of the display size; {0,0} stays {0,0}.
struct Ratio {
  int32_t x = 0, y = 0;
};
Ratio AspectRatio(uint32_t display_width, uint32_t display_height);

// Bitrate estimate over up to 301 compressed frames (size, time stamp in ms).
struct FrameInfo {
  uint32_t size = 0;
  double time_ms = 0;
};
int32_t EstimateBitrate(const std::vector<FrameInfo>& frames);
constexpr int kBitrateFrames = 301;

// Frame-duration measurement. `next` returns the next decoded frame's duration, std::nullopt
// when there is no frame, or NaN for a frame that is not a decoded picture.
struct Measurement {
  bool ok = false;  // false: ran out of frames
  double average = 0;
};
Measurement MeasureFrameDuration(const std::function<std::optional<double>()>& next);
// Replaces the frame duration by the measured average when they differ by more than 10 %, snapping
// film and NTSC rates; returns the new duration in ns.
int64_t CorrectFrameDuration(double average_ms, uint64_t current_ns);

// Audio: samples for a duration, rounded down to a multiple of the bytes per sample.
int32_t AudioSampleCount(uint32_t rate, double duration_ms, int32_t bits);
// Silence: the byte count for x ms, and the 18-byte header that precedes it.
int64_t SilenceBytes(int32_t rate, int32_t channels, int32_t bits, double ms);
std::vector<uint8_t> SilenceHeader(int32_t rate, int32_t channels, int32_t bits);

// Chapter durations: next start minus this start; the last one reaches the video end. Never negative.
std::vector<double> ChapterDurations(const std::vector<double>& starts_ms, uint64_t video_duration_ms);

// ---- Settings text ---------------------------------------------------------------------------
std::u16string EscapeXmlText(const std::u16string& text);  // & < > " '
std::u16string EscapePath(const std::u16string& path);     // & < > only

struct SettingsValues {
  int32_t bitrate = 0;
  int64_t frame_duration = 0;
  std::vector<uint8_t> cluster_table;  // raw bytes as decoded
};
// Builds the settings text. `video` false writes an empty FileSpecific element.
std::u16string BuildSettingsText(int32_t file_type, const std::u16string& path, bool video, int32_t bitrate,
                                 int64_t frame_duration, const std::vector<uint64_t>& clusters);
// Reads the text back; std::nullopt when it is not XML or lacks its root or FileSpecific.
std::optional<SettingsValues> ParseSettingsText(const std::u16string& text);

// The shared vocabulary of settings element names.
extern const char* const kSettingsVocabulary[53];

// ISO 639-1 letters packed as a 16-bit code ("en" -> 0x656E).
constexpr uint16_t LanguageCode(char a, char b) {
  return static_cast<uint16_t>(static_cast<uint8_t>(a) << 8 | static_cast<uint8_t>(b));
}

}  // namespace koa::mkvcom
