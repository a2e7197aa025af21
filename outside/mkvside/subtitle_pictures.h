// Subtitles as pictures: DVD subpicture packets decoded and encoded through libavcodec's dvdsub codec,
// text subtitles drawn with libass, and pictures laid onto BGRA frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace koa::outside {

// A picture with straight (not premultiplied) alpha at its place on the canvas it was made for.
struct SubtitleBitmap {
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<uint8_t> bgra;  // width * height * 4 bytes, rows top-down
  double start_ms = 0;        // display times the packet gives, from its own time
  double stop_ms = -1;        // -1 when the packet does not end its display
};

// The 0xRRGGBB colour of a palette entry as the subtitle reader hands it to the decoder: V, U and Y
// (most significant first) of a VobSub index value whose least significant byte was weighed as red,
// and that value's top byte. The index value is given back, its bytes as the index names them.
uint32_t IndexColourFromPaletteEntry(uint32_t entry);

// DVD subpicture packets (one whole packet each) to pictures.
class DvdSubpictureDecoder {
 public:
  DvdSubpictureDecoder();
  ~DvdSubpictureDecoder();
  DvdSubpictureDecoder(const DvdSubpictureDecoder&) = delete;
  DvdSubpictureDecoder& operator=(const DvdSubpictureDecoder&) = delete;
  // The 16 colours (0xRRGGBB) the packets' colour indices name.
  void SetPalette(const uint32_t (&rgb)[16]);
  // The picture of one packet; nullopt when the packet is damaged or shows nothing.
  std::optional<SubtitleBitmap> Decode(const uint8_t* data, size_t size);

 private:
  struct Codec;
  std::unique_ptr<Codec> c_;
  std::vector<uint32_t> palette_;  // empty: the decoder's own grey levels
};

// Pictures to DVD subpicture packets: every colour is mapped to the nearest of the 16 palette
// colours, at most four per picture, with its alpha as contrast.
class DvdSubpictureEncoder {
 public:
  DvdSubpictureEncoder();
  ~DvdSubpictureEncoder();
  DvdSubpictureEncoder(const DvdSubpictureEncoder&) = delete;
  DvdSubpictureEncoder& operator=(const DvdSubpictureEncoder&) = delete;
  void SetPalette(const uint32_t (&rgb)[16]);
  void SetSize(int width, int height);
  // One packet showing the picture for `duration_ms`; empty on an encoder error.
  std::vector<uint8_t> Encode(const SubtitleBitmap& picture, double duration_ms);

 private:
  struct Codec;
  std::unique_ptr<Codec> c_;
  std::vector<uint32_t> palette_;
  int width_ = 720, height_ = 576;
};

// Lays the picture onto a BGRA frame, its canvas scaled by (sx, sy); what falls outside is cut.
void BlendPicture(uint8_t* frame, int stride, int width, int height, const SubtitleBitmap& picture, double sx,
                  double sy);

// Text subtitles drawn with libass, by default in one style: white DejaVu Sans with a black outline,
// centred near the bottom, the size and margins of a 384 x 288 script scaled to the frame. Override tags in
// the text ({\i1}, {\an8}, {\pos(x,y)}, ...) and the SRT markup <i>, <b>, <u>, <s> and <font color> style it.
class TextSubtitleRenderer {
 public:
  struct Event {
    std::string text;  // UTF-8, lines separated by line feeds
    double start_ms = 0, duration_ms = 0;
  };
  TextSubtitleRenderer();
  ~TextSubtitleRenderer();
  TextSubtitleRenderer(const TextSubtitleRenderer&) = delete;
  TextSubtitleRenderer& operator=(const TextSubtitleRenderer&) = delete;
  // An SSA/ASS script's header: its styles (events name them with {\r<style>}) and PlayRes are used
  // instead of the default style. Empty: the default again.
  void SetHeader(std::string header);
  // A font file (TrueType, OpenType or a collection) that styles may name, beside the system's fonts;
  // used from the next SetEvents on. False when it is empty or beyond the caps (64 MiB a font, 256 MiB
  // and 512 fonts in all).
  bool AddFont(const uint8_t* bytes, size_t size);
  void SetEvents(const std::vector<Event>& events);
  // Draws what is shown at `time_ms`; false when libass is not available.
  bool Draw(double time_ms, uint8_t* bgra, int stride, int width, int height);

 private:
  struct Track;
  std::unique_ptr<Track> t_;
  std::string header_;
  std::vector<std::vector<uint8_t>> fonts_;
  std::vector<std::pair<size_t, size_t>> font_key_;  // each font's size and hash
  size_t font_bytes_ = 0;
};

// The text as an ASS event's text: line feeds as \N, SRT markup as override tags.
std::string AssEventText(const std::string& text);

}  // namespace koa::outside
