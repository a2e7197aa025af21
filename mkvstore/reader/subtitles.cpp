/*
 * Turns Matroska subtitle packets into commands and pictures for outside renderers, decoders and
 * blenders that a SubtitleHost creates. Text tracks (SRT, SSA) send one XML SetText command per
 * block to a text renderer made in Init, which first gets the attached fonts and, for SSA, the
 * script header. Collected samples can be written back out as SRT or SSA text. VobSub tracks read
 * a palette and a size from the index text in the codec private, push each block through a
 * subpicture decoder, queue the pictures in arrival order and blend the current one onto frames.
 * Init must run before ProcessBlock and DrawOnFrame, or those calls do nothing.
 */
#include "mkvstore/reader/subtitles.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "mkvstore/common/matroska_ids.h"
#include "mkvstore/common/vobsub_palette.h"

namespace koa::mkv {

namespace {

// Searching resumes just past each inserted `to`, so replacement text is never matched again;
// "a\Nb\N" gets two replacements. An empty `from` would match at every position, so it returns at
// once.
void ReplaceAll(std::u16string& s, const std::u16string& from, const std::u16string& to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::u16string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Each byte becomes one char16_t, read as unsigned, so only ASCII input keeps its meaning; used
// for numbers and printf output.
std::u16string Ascii(const char* s) {
  std::u16string out;
  for (; *s != '\0'; ++s) out.push_back(static_cast<unsigned char>(*s));
  return out;
}

// ASCII-only lowering; every other byte is left as it is.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Null or empty input gives an empty string without calling the converter.
std::u16string DecodeSubtitleUtf8(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr || size == 0) return {};
  return Utf16FromUtf8(std::string(reinterpret_cast<const char*>(bytes), size));
}

// All five XML special characters are replaced, so subtitle text cannot open or close tags in the
// SetText command; "a<b" becomes "a&lt;b".
std::u16string EscapeXml(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&':
        out += u"&amp;";
        break;
      case u'<':
        out += u"&lt;";
        break;
      case u'>':
        out += u"&gt;";
        break;
      case u'"':
        out += u"&quot;";
        break;
      case u'\'':
        out += u"&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Text "Hi" at 1000 for 2500 gives
// <SetText><TextSettings><Text>Hi</Text><Time>1000</Time><Delay>2500</Delay></TextSettings></SetText>;
// Delay carries the duration.
std::u16string SetTextCommand(const std::u16string& text, int32_t start_ms, int32_t duration_ms) {
  std::u16string s = u"<SetText><TextSettings><Text>";
  s += EscapeXml(text);
  s += u"</Text><Time>" + Ascii(std::to_string(start_ms).c_str()) + u"</Time><Delay>" +
       Ascii(std::to_string(duration_ms).c_str()) + u"</Delay></TextSettings></SetText>";
  return s;
}

namespace {

std::u16string LowerText(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

bool EndsWith(const std::u16string& s, std::u16string_view end) {
  return s.size() >= end.size() && std::u16string_view(s).substr(s.size() - end.size()) == end;
}

// What players load as fonts: the font mime types, and a font file name under a mime type that says
// nothing of the content.
bool IsFont(const std::u16string& mime_type, const std::u16string& file_name) {
  static constexpr std::u16string_view kFontTypes[] = {u"application/x-truetype-font",
                                                       u"application/vnd.ms-opentype",
                                                       u"font/ttf",
                                                       u"font/otf",
                                                       u"font/sfnt",
                                                       u"application/font-sfnt",
                                                       u"font/collection",
                                                       u"application/x-font-ttf",
                                                       u"application/x-font-otf"};
  // Mime types are compared after ASCII lowering, so "Font/TTF" matches.
  const std::u16string mime = LowerText(mime_type);
  for (std::u16string_view t : kFontTypes)
    if (mime == t) return true;
  // Only an empty or generic binary mime type falls back to the file extension:
  // "application/octet-stream" with "Arial.TTF" is a font, but "text/plain" with "x.ttf" is not.
  if (!mime.empty() && mime != u"application/octet-stream" && mime != u"binary/octet-stream") return false;
  const std::u16string name = LowerText(file_name);
  return EndsWith(name, u".ttf") || EndsWith(name, u".otf") || EndsWith(name, u".ttc");
}

}  // namespace

AttachedFonts FontAttachments(const ElementContainer& root) {
  auto fonts = std::make_shared<std::vector<Bytes>>();
  size_t total = 0;
  // Only Attachments elements directly under the root are searched, and only their AttachedFile
  // children.
  for (const auto& attachments : root.Children()) {
    if (attachments->Id() != ElementId(ids::kAttachments)) continue;
    for (const auto& file : attachments->Children()) {
      if (file->Id() != ElementId(ids::kAttachedFile)) continue;
      const Bytes* data = GetBytes(file.get(), ids::kFileData);
      if (data == nullptr || data->empty() ||
          !IsFont(GetText(file.get(), ids::kFileMimeType).value_or(u""),
                  GetText(file.get(), ids::kFileName).value_or(u"")))
        continue;
      // A font that passes no cap is skipped, not the end of the search, so a smaller one after it
      // may still fit. With 250 MiB taken, a 10 MiB font is skipped and a 4 MiB one after it is
      // kept. The subtraction form cannot overflow.
      if (data->size() > kMaxAttachedFontBytes || data->size() > kMaxAttachedFontsBytes - total ||
          fonts->size() == kMaxAttachedFonts)
        continue;
      total += data->size();
      fonts->push_back(*data);
    }
  }
  // Null rather than an empty vector, so callers test only the pointer.
  if (fonts->empty()) return nullptr;
  return fonts;
}

uint32_t PaletteEntry(uint32_t v) {
  return PaletteEntryFromColour(v);
}

// With no format sample, the result is 0 and `out` is left null; only a failed wrap gives 1.
int32_t CMatroskaSubtitle::GetDataFormat(OutsideRef& out) {
  out.reset();
  if (!format_sample_) return 0;
  OutsideRef wrapped = host_.WrapDataFormat(format_sample_);
  if (!wrapped) return 1;
  out = std::move(wrapped);
  return 0;
}

// ---- text tracks ----

bool CSRTSubtitle::Init() {
  // State is reset first, so a repeated Init drops the old renderer and format sample.
  last_start_ = -1;
  renderer_.reset();
  format_sample_.reset();
  renderer_ = host_.CreateTextRenderer();
  if (!renderer_) return false;
  // The fonts go in before the first SetText parameter, so text can be styled in them.
  if (fonts_)
    for (const Bytes& font : *fonts_) renderer_->AddFont(font.data(), font.size());
  // The format sample is the renderer's picture duplicated after an empty SetText. When there is
  // none, the renderer is dropped and Init fails.
  renderer_->SetAdditionalParam(u"SetText", u"");
  format_sample_ = renderer_->DuplicateRenderedData();
  if (!format_sample_) {
    renderer_.reset();
    return false;
  }
  return true;
}

void CSRTSubtitle::SendText(std::u16string text, int32_t start_ms, int32_t duration_ms) {
  // "\N" is the hard line break of SSA text; it becomes a newline before the XML escaping.
  ReplaceAll(text, u"\\N", u"\n");
  // Without a renderer (Init failed or never ran), the text is dropped.
  if (renderer_) renderer_->SetAdditionalParam(u"SetText", SetTextCommand(text, start_ms, duration_ms));
}

void CSRTSubtitle::ProcessBlock(const uint8_t* bytes, size_t size, int32_t start_ms, int32_t duration_ms) {
  last_start_ = start_ms;
  SendText(DecodeSubtitleUtf8(bytes, size), start_ms, duration_ms);
}

// The sample is copied for GetText; null is ignored, and the result is always 1.
int32_t CSRTSubtitle::AddSample(const SubtitleSample* sample) {
  if (sample != nullptr) samples_.push_back(*sample);
  return 1;
}

int32_t CSRTSubtitle::DrawOnFrame(SubtitleFrame* frame) {
  // A negative HRESULT from Draw becomes an OutsideCallError carrying that code; otherwise the
  // result is 1.
  if (!renderer_ || frame == nullptr) return 1;
  const int32_t hr = renderer_->Draw(*frame);
  if (hr < 0) throw OutsideCallError(hr, "text renderer failed to draw");
  return 1;
}

OutsideRef CSRTSubtitle::GetSample(double time_ms) {
  if (!renderer_) return nullptr;
  return renderer_->SampleAt(time_ms);
}

namespace {

struct Span {
  int32_t s, e;
};

Span Times(const SubtitleSample& sample) {
  auto trunc = [](double v) -> int32_t {
    // The negated test also catches NaN. Out-of-range or NaN values become 0, and the rest are
    // truncated toward zero: time 1500.7 with duration 2000 gives 1500 and 3500.
    if (!(v > -2147483648.0 && v < 2147483648.0)) return 0;
    return static_cast<int32_t>(v);
  };
  return {trunc(sample.time_ms), trunc(sample.time_ms + sample.duration_ms)};
}

}  // namespace

std::u16string CSRTSubtitle::GetText() const {
  std::u16string out;
  char line[128];
  for (size_t i = 0; i < samples_.size(); ++i) {
    const SubtitleSample& sample = samples_[i];
    const Span t = Times(sample);
    // Numbering starts at 1. For 3723004 ms, hours 1, minutes 62%60=2, seconds 3723%60=3 and ms 4
    // give 01:02:03,004.
    std::snprintf(line, sizeof line, "%d\n%.2d:%.2d:%.2d,%.3d --> %.2d:%.2d:%.2d,%.3d\n",
                  static_cast<int>(i + 1), t.s / 3600000, t.s / 60000 % 60, t.s / 1000 % 60, t.s % 1000,
                  t.e / 3600000, t.e / 60000 % 60, t.e / 1000 % 60, t.e % 1000);
    out += Ascii(line);
    out += DecodeSubtitleUtf8(sample.bytes.data(), sample.bytes.size());
    out += u"\n\n";
  }
  return out;
}

bool CSSASubtitle::Init() {
  // The header is sent after the base Init, so the renderer exists and already has the fonts.
  if (!CSRTSubtitle::Init()) return false;
  if (!codec_private_.empty())
    renderer_->SetAdditionalParam(u"ScriptHeader",
                                  DecodeSubtitleUtf8(codec_private_.data(), codec_private_.size()));
  return true;
}

void CSSASubtitle::ProcessBlock(const uint8_t* bytes, size_t size, int32_t start_ms, int32_t duration_ms) {
  last_start_ = start_ms;
  std::u16string text = DecodeSubtitleUtf8(bytes, size);
  // ReadOrder, Layer, Style, Name, MarginL, MarginR, MarginV, Effect, Text.
  std::u16string style;
  size_t from = 0;
  // Walks the first eight commas, keeping the third field (Style). "0,0,Sign,,0,0,0,,Hello" gives
  // style "Sign" and text "{\rSign}Hello". With fewer than eight commas the loop stops early and
  // the whole line is sent.
  for (int commas = 0; commas < 8; ++commas) {
    const size_t pos = text.find(u',', from);
    if (pos == std::u16string::npos) break;
    if (commas == 2) style = text.substr(from, pos - from);
    from = pos + 1;
    // A style holding '}' would close the override block early, so no style block is added for it.
    if (commas == 7) {
      text = text.substr(from);
      // An event in a named style of the script's header is drawn in it: {\r<style>} selects it.
      if (!style.empty() && style != u"Default" && style.find(u'}') == std::u16string::npos)
        text = u"{\\r" + style + u"}" + text;
    }
  }
  // Override blocks ({\b1}, {\an8}, ...) stay: the renderer styles and places the text by them
  // and hands the text out without them.
  SendText(std::move(text), start_ms, duration_ms);
}

std::u16string CSSASubtitle::GetText() const {
  std::u16string header = DecodeSubtitleUtf8(codec_private_.data(), codec_private_.size());
  const size_t k = header.find(u"[Events]");
  // The header is cut one character before "[Events]", dropping the line break there. With no
  // "[Events]", or with it at position 0, the header is kept whole.
  if (k != std::u16string::npos && k >= 1) header = header.substr(0, k - 1);
  std::u16string out = header + u"\n[Events]\n";
  out += u"Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  char prefix[96];
  for (size_t i = 0; i < samples_.size(); ++i) {
    const SubtitleSample& sample = samples_[i];
    std::u16string line = DecodeSubtitleUtf8(sample.bytes.data(), sample.bytes.size());
    const size_t first = line.find(u',');
    const size_t second = first == std::u16string::npos ? first : line.find(u',', first + 1);
    // Packet lines begin with ReadOrder and Layer. The text after the second comma gets a new
    // Start,End pair in centiseconds: 1500 ms gives 00:00:01.50. Lines with fewer than two commas
    // are written unchanged.
    if (second != std::u16string::npos) {
      const Span t = Times(sample);
      std::snprintf(prefix, sizeof prefix, "%.2d:%.2d:%.2d.%.2d,%.2d:%.2d:%.2d.%.2d,", t.s / 3600000,
                    t.s / 60000 % 60, t.s / 1000 % 60, t.s % 1000 / 10, t.e / 3600000, t.e / 60000 % 60,
                    t.e / 1000 % 60, t.e % 1000 / 10);
      line = Ascii(prefix) + line.substr(second + 1);
    }
    // Marked= takes the 0-based sample index.
    out += u"Dialogue: Marked=" + Ascii(std::to_string(i).c_str()) + u"," + line + u"\n";
  }
  return out;
}

// ---- VobSub ----

bool CVobSubtitle::Init() {
  // Init succeeds whenever a decoder was made. Without a blender the index text is not read and
  // DrawOnFrame returns 0.
  last_start_ = -1;
  index_width_ = index_height_ = 0;
  pictures_.clear();
  decoder_.reset();
  format_sample_.reset();
  blender_.reset();
  decoder_ = host_.CreateSubpictureDecoder();
  blender_ = host_.CreateBlender();
  // The palette sample is made when the index text gives a palette.
  if (decoder_ && blender_) ReadIndexText();
  return decoder_ != nullptr;
}

void CVobSubtitle::ReadIndexText() {
  const std::u16string text16 = DecodeSubtitleUtf8(codec_private_.data(), codec_private_.size());
  std::string text;
  text.reserve(text16.size());
  // Non-ASCII characters become '?', and each line is lowered, so "Palette:" and "SIZE:" match.
  for (char16_t c : text16) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // An empty line is skipped.
    if (end == pos) {
      ++pos;
      continue;
    }
    const std::string line = Lower(text.substr(pos, end - pos));
    pos = end + 1;
    // Up to 16 hex fields separated by spaces or commas. After a bad field the remaining entries
    // stay zero, yet the palette is still set. Entry n is stored little-endian at bytes 4n to
    // 4n+3. On a later palette line, its palette replaces the earlier one.
    if (size_t p = line.find("palette:"); p != std::string::npos) {
      uint8_t palette[64] = {};
      size_t i = p + 8;
      for (int n = 0; n < 16; ++n) {
        i = line.find_first_not_of(" ,", i);
        if (i == std::string::npos) break;
        size_t fe = line.find_first_of(" ,", i);
        if (fe == std::string::npos) fe = line.size();
        const std::string field = line.substr(i, fe - i);
        i = fe;
        unsigned int value = 0;
        if (std::sscanf(field.c_str(), "%x", &value) != 1) break;
        const uint32_t entry = PaletteEntry(value);
        for (int b = 0; b < 4; ++b) palette[n * 4 + b] = static_cast<uint8_t>(entry >> (8 * b));
      }
      format_sample_ = host_.CreateDataSample(palette, sizeof palette);
      decoder_->SetPalette(palette);
    } else if (size_t s = line.find("size:"); s != std::string::npos) {
      size_t i = line.find_first_not_of(" ,", s + 5);
      std::string field;
      if (i != std::string::npos) field = line.substr(i, line.find_first_of(" ,", i) - i);
      int w = 0, h = 0;
      const int got = std::sscanf(field.c_str(), "%dx%d", &w, &h);
      if (got < 1) return;
      index_width_ = w;
      if (got == 2) index_height_ = h;
    }
  }
}

void CVobSubtitle::ProcessBlock(const uint8_t* bytes, size_t size, int32_t start_ms, int32_t duration_ms) {
  last_start_ = start_ms;
  if (!decoder_) return;
  // One Pull follows each accepted Push.
  if (!decoder_->Push(bytes, size)) return;
  std::shared_ptr<SubtitlePicture> picture = decoder_->Pull();
  if (!picture) return;
  // The times pass through uint32_t, so a negative start such as -1 becomes 4294967295.
  picture->SetTimes(static_cast<double>(static_cast<uint32_t>(start_ms)),
                    static_cast<double>(static_cast<uint32_t>(duration_ms)));
  pictures_.push_back(std::move(picture));
}

int32_t CVobSubtitle::DrawOnFrame(SubtitleFrame* frame) {
  if (!blender_) return 0;
  if (frame == nullptr) return 1;
  const double ft = frame->TimeStamp(), fd = frame->Duration();
  // Pictures that ended before the frame's time are dropped from the front.
  while (!pictures_.empty() && ft > pictures_.front()->Start() + pictures_.front()->Duration())
    pictures_.erase(pictures_.begin());
  if (pictures_.empty()) return 1;
  SubtitlePicture& head = *pictures_.front();
  // The head is drawn only when the whole frame lies inside it. A picture at 1000 lasting 2000 is
  // not drawn on a frame at 2960 lasting 40, since 3000 is not below 3000.
  if (!(head.Start() <= ft && ft + fd < head.Start() + head.Duration())) return 1;
  const int32_t fw = frame->Width(), fh = frame->Height(), pw = head.Width(), ph = head.Height();
  if (fw == 0 || fh == 0 || pw == 0 || ph == 0) return 0;
  int32_t width = pw, height = ph;
  // With both index sizes known, the picture is scaled by the frame-to-index ratio. Frame
  // 1920x1080, index 720x576 and picture 720x576 give 1920x1080.
  if (index_width_ != 0 && index_height_ != 0) {
    width = static_cast<int32_t>(static_cast<double>(fw) / index_width_ * pw);
    height = static_cast<int32_t>(static_cast<double>(fh) / index_height_ * ph);
  }
  const int32_t hr = blender_->Blend(*frame, head, width, height);
  if (hr < 0) throw OutsideCallError(hr, "subpicture blender failed");
  return 1;
}

// Once the time reaches the head's start, the head is handed out and removed, so DrawOnFrame will
// not draw it again.
OutsideRef CVobSubtitle::GetSample(double time_ms) {
  if (pictures_.empty()) return nullptr;
  if (time_ms < pictures_.front()->Start()) return nullptr;
  OutsideRef out = pictures_.front();
  pictures_.erase(pictures_.begin());
  return out;
}

}  // namespace koa::mkv
