// DVD subpictures through libavcodec's dvdsub decoder and encoder, text through libass, and the
// blending of both onto BGRA frames.
#include "outside/mkvside/subtitle_pictures.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include "mkvstore/common/vobsub_palette.h"

extern "C" {
#include <ass/ass.h>
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace koa::outside {

// ---- Palette -------------------------------------------------------------------------------------

uint32_t IndexColourFromPaletteEntry(uint32_t entry) {
  return mkv::ColourFromPaletteEntry(entry) & 0xFFFFFF;
}

namespace {

std::string PaletteText(const std::vector<uint32_t>& rgb) {
  std::string s;
  char item[16];
  for (size_t i = 0; i < rgb.size(); ++i) {
    std::snprintf(item, sizeof item, "%s%06x", i ? "," : "", static_cast<unsigned>(rgb[i] & 0xFFFFFF));
    s += item;
  }
  return s;
}

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Context = std::unique_ptr<AVCodecContext, ContextFree>;

Context OpenDvdsub(bool encoder, const std::vector<uint32_t>& palette, int width, int height) {
  const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE)
                                 : avcodec_find_decoder(AV_CODEC_ID_DVD_SUBTITLE);
  if (!codec) return nullptr;
  Context c(avcodec_alloc_context3(codec));
  if (!c) return nullptr;
  c->width = width;
  c->height = height;
  c->time_base = AVRational{1, 1000};
  AVDictionary* options = nullptr;
  if (!palette.empty()) av_dict_set(&options, "palette", PaletteText(palette).c_str(), 0);
  const int rc = avcodec_open2(c.get(), codec, &options);
  av_dict_free(&options);
  if (rc < 0) return nullptr;
  return c;
}

}  // namespace

// ---- Decoder -------------------------------------------------------------------------------------

struct DvdSubpictureDecoder::Codec {
  Context c;
};

DvdSubpictureDecoder::DvdSubpictureDecoder() : c_(std::make_unique<Codec>()) {}
DvdSubpictureDecoder::~DvdSubpictureDecoder() = default;

void DvdSubpictureDecoder::SetPalette(const uint32_t (&rgb)[16]) {
  palette_.assign(rgb, rgb + 16);
  c_->c.reset();  // opened again with the new colours
}

std::optional<SubtitleBitmap> DvdSubpictureDecoder::Decode(const uint8_t* data, size_t size) {
  // Packets of large pictures give their length in 32 bits.
  if (!data || size < 4 || size > (size_t{1} << 24)) return std::nullopt;
  if (!c_->c) c_->c = OpenDvdsub(false, palette_, 720, 576);
  if (!c_->c) return std::nullopt;
  AVPacket* pkt = av_packet_alloc();
  if (!pkt || av_new_packet(pkt, static_cast<int>(size)) < 0) {
    av_packet_free(&pkt);
    return std::nullopt;
  }
  std::memcpy(pkt->data, data, size);
  AVSubtitle sub{};
  int got = 0;
  const int rc = avcodec_decode_subtitle2(c_->c.get(), &sub, &got, pkt);
  av_packet_free(&pkt);
  // A packet shorter than its own length field would be held to join the next one: every block
  // is a whole packet, so nothing is carried over.
  avcodec_flush_buffers(c_->c.get());
  if (rc < 0 || !got) return std::nullopt;
  std::optional<SubtitleBitmap> out;
  if (sub.num_rects >= 1 && sub.rects[0]->type == SUBTITLE_BITMAP && sub.rects[0]->w > 0 &&
      sub.rects[0]->h > 0) {
    const AVSubtitleRect& r = *sub.rects[0];
    SubtitleBitmap b;
    b.x = r.x;
    b.y = r.y;
    b.width = r.w;
    b.height = r.h;
    b.bgra.resize(size_t(r.w) * r.h * 4);
    uint32_t colours[256] = {};
    std::memcpy(colours, r.data[1], sizeof(uint32_t) * std::clamp(r.nb_colors, 0, 256));
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) {
        const uint32_t argb = colours[r.data[0][size_t(y) * r.linesize[0] + x]];
        uint8_t* px = &b.bgra[(size_t(y) * r.w + x) * 4];
        px[0] = argb & 0xFF;
        px[1] = (argb >> 8) & 0xFF;
        px[2] = (argb >> 16) & 0xFF;
        px[3] = argb >> 24;
      }
    b.start_ms = sub.start_display_time;
    b.stop_ms = sub.end_display_time > sub.start_display_time && sub.end_display_time != UINT32_MAX
                    ? static_cast<double>(sub.end_display_time)
                    : -1;
    out = std::move(b);
  }
  avsubtitle_free(&sub);
  return out;
}

// ---- Encoder -------------------------------------------------------------------------------------

struct DvdSubpictureEncoder::Codec {
  Context c;
};

DvdSubpictureEncoder::DvdSubpictureEncoder() : c_(std::make_unique<Codec>()) {}
DvdSubpictureEncoder::~DvdSubpictureEncoder() = default;

void DvdSubpictureEncoder::SetPalette(const uint32_t (&rgb)[16]) {
  palette_.assign(rgb, rgb + 16);
  c_->c.reset();
}

void DvdSubpictureEncoder::SetSize(int width, int height) {
  width_ = width;
  height_ = height;
  c_->c.reset();
}

std::vector<uint8_t> DvdSubpictureEncoder::Encode(const SubtitleBitmap& p, double duration_ms) {
  if (p.width <= 0 || p.height <= 0 || p.x < 0 || p.y < 0 || p.x + p.width > 4096 || p.y + p.height > 4096 ||
      p.bgra.size() != size_t(p.width) * p.height * 4)
    return {};
  if (!c_->c) c_->c = OpenDvdsub(true, palette_, width_, height_);
  if (!c_->c) return {};
  // The picture as indices into its own colours (a decoded subpicture has at most four); past 256
  // colours the rest take the nearest one already listed.
  std::vector<uint8_t> index(size_t(p.width) * p.height);
  std::vector<uint32_t> colours;
  std::map<uint32_t, uint8_t> seen;
  for (size_t i = 0; i < index.size(); ++i) {
    const uint8_t* px = &p.bgra[i * 4];
    const uint32_t argb = uint32_t{px[3]} << 24 | uint32_t{px[2]} << 16 | uint32_t{px[1]} << 8 | px[0];
    auto it = seen.find(argb);
    if (it == seen.end()) {
      if (colours.size() < 256) {
        it = seen.emplace(argb, static_cast<uint8_t>(colours.size())).first;
        colours.push_back(argb);
      } else {
        size_t best = 0;
        long best_d = -1;
        for (size_t k = 0; k < colours.size(); ++k) {
          long d = 0;
          for (int s = 0; s < 32; s += 8) {
            const long e = long((colours[k] >> s) & 0xFF) - long((argb >> s) & 0xFF);
            d += e * e;
          }
          if (best_d < 0 || d < best_d) best_d = d, best = k;
        }
        it = seen.emplace(argb, static_cast<uint8_t>(best)).first;
      }
    }
    index[i] = it->second;
  }
  colours.resize(std::max<size_t>(colours.size(), 4), 0);
  AVSubtitleRect rect{};
  rect.type = SUBTITLE_BITMAP;
  rect.x = p.x;
  rect.y = p.y;
  rect.w = p.width;
  rect.h = p.height;
  rect.nb_colors = static_cast<int>(colours.size());
  rect.data[0] = index.data();
  rect.linesize[0] = p.width;
  rect.data[1] = reinterpret_cast<uint8_t*>(colours.data());
  AVSubtitleRect* rects[1] = {&rect};
  AVSubtitle sub{};
  sub.num_rects = 1;
  sub.rects = rects;
  sub.start_display_time = 0;
  sub.end_display_time = static_cast<uint32_t>(std::clamp(duration_ms, 0.0, 600000.0));
  // Two bits a pixel in run lengths: at worst a little over one byte a pixel, plus the commands.
  std::vector<uint8_t> out(index.size() * 2 + 1024);
  const int n = avcodec_encode_subtitle(c_->c.get(), out.data(), static_cast<int>(out.size()), &sub);
  if (n <= 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---- Blending ------------------------------------------------------------------------------------

void BlendPicture(uint8_t* frame, int stride, int width, int height, const SubtitleBitmap& p, double sx,
                  double sy) {
  if (!frame || p.width <= 0 || p.height <= 0 || !(sx > 0) || !(sy > 0) ||
      p.bgra.size() != size_t(p.width) * p.height * 4)
    return;
  // The picture's area on the frame. Each frame pixel takes the mean of the picture pixels it covers
  // (colours weighed by their alpha), so that a picture made smaller keeps its thin strokes.
  const long x0 = std::lround(p.x * sx), y0 = std::lround(p.y * sy);
  const long x1 = std::lround((p.x + p.width) * sx), y1 = std::lround((p.y + p.height) * sy);
  auto span = [](long at, double scale, int origin, int size) {
    long from = static_cast<long>(std::floor(at / scale)) - origin;
    long to = static_cast<long>(std::ceil((at + 1) / scale)) - origin;
    from = std::clamp<long>(from, 0, size - 1);
    return std::pair<long, long>(from, std::clamp<long>(to, from + 1, size));
  };
  for (long y = std::max(0L, y0); y < std::min<long>(y1, height); ++y) {
    const auto [py0, py1] = span(y, sy, p.y, p.height);
    uint8_t* row = frame + size_t(y) * stride;
    for (long x = std::max(0L, x0); x < std::min<long>(x1, width); ++x) {
      const auto [px0, px1] = span(x, sx, p.x, p.width);
      unsigned long sum[4] = {0, 0, 0, 0};
      for (long py = py0; py < py1; ++py)
        for (long px = px0; px < px1; ++px) {
          const uint8_t* s = &p.bgra[(size_t(py) * p.width + px) * 4];
          for (int k = 0; k < 3; ++k) sum[k] += s[k] * s[3];
          sum[3] += s[3];
        }
      if (!sum[3]) continue;
      const unsigned long count = static_cast<unsigned long>((py1 - py0) * (px1 - px0));
      const unsigned a = static_cast<unsigned>((sum[3] + count / 2) / count);
      uint8_t* d = row + x * 4;
      for (int k = 0; k < 3; ++k) {
        const unsigned colour = static_cast<unsigned>((sum[k] + sum[3] / 2) / sum[3]);
        d[k] = static_cast<uint8_t>((colour * a + d[k] * (255 - a) + 127) / 255);
      }
    }
  }
}

// ---- Text ----------------------------------------------------------------------------------------

namespace {

// The script every text track is drawn in: the size, colours, outline and margins of ffmpeg's and
// most players' default for subtitles without styles of their own.
constexpr const char* kScriptHeader =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 384\n"
    "PlayResY: 288\n"
    "ScaledBorderAndShadow: yes\n"
    "YCbCr Matrix: None\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
    "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
    "Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

void Quiet(int, const char*, va_list, void*) {}

// A libass library with its renderer. Fonts added to a library stay in it, so each set of fonts
// (a file's attachments) has a library of its own: another file's font of the same name never stands in.
struct AssContext {
  ASS_Library* library = nullptr;
  ASS_Renderer* renderer = nullptr;
  std::vector<std::pair<size_t, size_t>> key;  // each font's size and hash
  AssContext() = default;
  AssContext(const AssContext&) = delete;
  AssContext& operator=(const AssContext&) = delete;
  ~AssContext() {
    if (renderer) ass_renderer_done(renderer);
    if (library) ass_library_done(library);
  }
};

std::shared_ptr<AssContext> NewContext(const std::vector<std::vector<uint8_t>>& fonts,
                                       const std::vector<std::pair<size_t, size_t>>& key) {
  auto c = std::make_shared<AssContext>();
  c->library = ass_library_init();
  if (!c->library) return nullptr;
  ass_set_message_cb(c->library, Quiet, nullptr);
  // Memory fonts are taken in when the renderer's fonts are set up.
  for (const auto& f : fonts)
    ass_add_font(c->library, "attachment", reinterpret_cast<const char*>(f.data()),
                 static_cast<int>(f.size()));
  c->renderer = ass_renderer_init(c->library);
  if (!c->renderer) return nullptr;
  ass_set_fonts(c->renderer, nullptr, "DejaVu Sans", ASS_FONTPROVIDER_AUTODETECT, nullptr, 1);
  c->key = key;
  return c;
}

// The libass contexts of the process. Finding the system's fonts is the slow part: text without fonts
// of its own shares one context for the whole process, and a set of fonts keeps its context while a
// renderer uses it, and the last one made also after (a seek makes new renderers for the same file).
// libass objects are not safe for concurrent use, so every use holds the lock.
struct AssShared {
  std::mutex m;
  std::shared_ptr<AssContext> plain;
  bool tried = false;
  std::vector<std::weak_ptr<AssContext>> with_fonts;
  std::shared_ptr<AssContext> last_with_fonts;

  std::shared_ptr<AssContext> For(const std::vector<std::vector<uint8_t>>& fonts,
                                  const std::vector<std::pair<size_t, size_t>>& key) {
    if (fonts.empty()) {
      if (!tried) plain = NewContext(fonts, key);
      tried = true;
      return plain;
    }
    std::erase_if(with_fonts, [](const std::weak_ptr<AssContext>& w) { return w.expired(); });
    std::shared_ptr<AssContext> c;
    for (const auto& w : with_fonts)
      if (auto held = w.lock(); held && held->key == key) c = std::move(held);
    if (!c) {
      c = NewContext(fonts, key);
      if (!c) return nullptr;
      with_fonts.push_back(c);
    }
    last_with_fonts = c;
    return c;
  }
};

AssShared& Ass() {
  static AssShared* shared = new AssShared;  // lives to the process's end: frames may draw late
  return *shared;
}

// "<font color=...>" and friends to override tags; anything else between < and > stays text.
bool MarkupTag(const std::string& s, size_t at, std::string& out, size_t& length) {
  const size_t end = s.find('>', at);
  if (end == std::string::npos || end - at > 64) return false;
  std::string tag = s.substr(at + 1, end - at - 1);
  for (char& ch : tag) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  length = end - at + 1;
  static const std::pair<const char*, const char*> kSimple[] = {
      {"i", "{\\i1}"},  {"/i", "{\\i0}"}, {"b", "{\\b1}"},  {"/b", "{\\b0}"},  {"u", "{\\u1}"},
      {"/u", "{\\u0}"}, {"s", "{\\s1}"},  {"/s", "{\\s0}"}, {"/font", "{\\c}"}};
  for (const auto& [name, tags] : kSimple)
    if (tag == name) {
      out += tags;
      return true;
    }
  if (tag.rfind("font ", 0) == 0) {
    const size_t c = tag.find("color=");
    if (c == std::string::npos) return true;  // a face or size only: dropped
    size_t v = c + 6;
    while (v < tag.size() && (tag[v] == '"' || tag[v] == '\'' || tag[v] == '#')) ++v;
    int digits = 0;
    while (v + digits < tag.size() && digits < 6 &&
           std::isxdigit(static_cast<unsigned char>(tag[v + digits])))
      ++digits;
    if (digits == 6) {
      const unsigned rgb = static_cast<unsigned>(std::stoul(tag.substr(v, 6), nullptr, 16));
      char t[24];
      std::snprintf(t, sizeof t, "{\\c&H%02X%02X%02X&}", rgb & 0xFF, (rgb >> 8) & 0xFF, rgb >> 16);
      out += t;
    }
    return true;
  }
  return false;
}

}  // namespace

std::string AssEventText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    size_t length = 0;
    if (ch == '\r') continue;
    if (ch == '\n') {
      out += "\\N";
    } else if (ch == '<' && MarkupTag(text, i, out, length)) {
      i += length - 1;
    } else {
      out += ch;
    }
  }
  return out;
}

struct TextSubtitleRenderer::Track {
  ASS_Track* track = nullptr;
  std::shared_ptr<AssContext> ass;  // the library the track belongs to, freed after it
  void FreeTrack() {
    if (track) ass_free_track(track);
    track = nullptr;
  }
};

TextSubtitleRenderer::TextSubtitleRenderer() : t_(std::make_unique<Track>()) {}

TextSubtitleRenderer::~TextSubtitleRenderer() {
  std::lock_guard<std::mutex> l(Ass().m);
  t_->FreeTrack();
  t_->ass.reset();
}

void TextSubtitleRenderer::SetHeader(std::string header) {
  // The events are given as Matroska keeps them; a header without its events' format gets the usual one.
  if (!header.empty() && header.find("[Events]") == std::string::npos)
    header += "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  header_ = std::move(header);
}

bool TextSubtitleRenderer::AddFont(const uint8_t* bytes, size_t size) {
  constexpr size_t kMaxFont = size_t{64} << 20, kMaxAll = size_t{256} << 20, kMaxFonts = 512;
  if (!bytes || size == 0 || size > kMaxFont || size > kMaxAll - font_bytes_ || fonts_.size() == kMaxFonts)
    return false;
  fonts_.emplace_back(bytes, bytes + size);
  font_bytes_ += size;
  font_key_.emplace_back(
      size, std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes), size)));
  return true;
}

void TextSubtitleRenderer::SetEvents(const std::vector<Event>& events) {
  AssShared& ass = Ass();
  std::lock_guard<std::mutex> l(ass.m);
  t_->FreeTrack();
  if (!t_->ass || t_->ass->key != font_key_) {
    t_->ass.reset();
    t_->ass = ass.For(fonts_, font_key_);
  }
  if (!t_->ass) return;
  t_->track = ass_new_track(t_->ass->library);
  if (!t_->track) return;
  std::string header = header_.empty() ? std::string(kScriptHeader) : header_;
  ass_process_codec_private(t_->track, header.data(), static_cast<int>(header.size()));
  long order = 0;
  for (const Event& e : events) {
    // A Matroska-style event: read order, layer, style, name, margins, effect, text. Text that starts
    // by selecting a style of the script ({\rSign}) is an event in that style: its place and margins
    // are the style's too, which the tag alone does not change.
    std::string style = "Default", text = e.text;
    if (!header_.empty() && text.rfind("{\\r", 0) == 0) {
      const size_t close = text.find('}');
      if (close != std::string::npos && close > 3 && text.find('\\', 3) > close) {
        style = text.substr(3, close - 3);
        text.erase(0, close + 1);
      }
    }
    std::string chunk = std::to_string(order++) + ",0," + style + ",,0,0,0,," + AssEventText(text);
    ass_process_chunk(t_->track, chunk.data(), static_cast<int>(chunk.size()),
                      static_cast<long long>(std::llround(e.start_ms)),
                      static_cast<long long>(std::llround(e.duration_ms)));
  }
}

bool TextSubtitleRenderer::Draw(double time_ms, uint8_t* bgra, int stride, int width, int height) {
  AssShared& ass = Ass();
  std::lock_guard<std::mutex> l(ass.m);
  if (!t_->ass || !t_->track) return false;
  ASS_Renderer* renderer = t_->ass->renderer;
  ass_set_frame_size(renderer, width, height);
  int changed = 0;
  for (ASS_Image* im =
           ass_render_frame(renderer, t_->track, static_cast<long long>(std::floor(time_ms)), &changed);
       im; im = im->next) {
    const unsigned r = im->color >> 24, g = (im->color >> 16) & 0xFF, b = (im->color >> 8) & 0xFF;
    const unsigned opacity = 255 - (im->color & 0xFF);
    for (int y = 0; y < im->h; ++y) {
      const int fy = im->dst_y + y;
      if (fy < 0 || fy >= height) continue;
      const unsigned char* mask = im->bitmap + size_t(y) * im->stride;
      uint8_t* row = bgra + size_t(fy) * stride;
      for (int x = 0; x < im->w; ++x) {
        const int fx = im->dst_x + x;
        if (fx < 0 || fx >= width || !mask[x]) continue;
        const unsigned a = (mask[x] * opacity + 127) / 255;
        uint8_t* d = row + fx * 4;
        d[0] = static_cast<uint8_t>((b * a + d[0] * (255 - a) + 127) / 255);
        d[1] = static_cast<uint8_t>((g * a + d[1] * (255 - a) + 127) / 255);
        d[2] = static_cast<uint8_t>((r * a + d[2] * (255 - a) + 127) / 255);
      }
    }
  }
  return true;
}

}  // namespace koa::outside
