#include "outside/dvdplayer/dvd_player.h"

#include <dvdnav/dvdnav.h>
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/dvd/ifo_check.h"
#include "outside/dvdplayer/audio_decoder.h"
#include "outside/dvdplayer/media_clock.h"
#include "outside/dvdplayer/subpicture.h"

namespace koa::dvdplayer {
namespace {

void QuietLog(void*, dvdnav_logger_level_t, const char*, va_list) {}
void QuietReadLog(void*, dvd_logger_level_t, const char*, va_list) {}

int MenuBit(std::uint8_t entry_id) {
  switch (entry_id & 0x0F) {
    case 3: return 0x80;  // root
    case 4: return 0x40;  // subpicture
    case 5: return 0x20;  // audio
    case 6: return 0x10;  // angle
    case 7: return 0x08;  // chapter (part of title)
    default: return 0;
  }
}

int MenuBitsOf(const pgci_ut_t* ut) {
  int bits = 0;
  if (!ut || !ut->lu) return 0;
  for (int l = 0; l < ut->nr_of_lus; ++l) {
    const pgcit_t* it = ut->lu[l].pgcit;
    if (!it || !it->pgci_srp) continue;
    for (int i = 0; i < it->nr_of_pgci_srp; ++i)
      if (it->pgci_srp[i].entry_id & 0x80) bits |= MenuBit(it->pgci_srp[i].entry_id);
  }
  return bits;
}

bool HasTitleMenu(const pgci_ut_t* ut) {
  if (!ut || !ut->lu) return false;
  for (int l = 0; l < ut->nr_of_lus; ++l) {
    const pgcit_t* it = ut->lu[l].pgcit;
    if (!it || !it->pgci_srp) continue;
    for (int i = 0; i < it->nr_of_pgci_srp; ++i)
      if ((it->pgci_srp[i].entry_id & 0x8F) == 0x82) return true;
  }
  return false;
}

// An MPEG-2 video decoder fed from the program stream of the DVD's blocks; hands out decoded
// pictures with their 90 kHz time stamps.
class VideoDecoder {
 public:
  VideoDecoder() {
    av_log_set_level(AV_LOG_QUIET);  // a damaged slice is the disc's matter, not the console's
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    if (!codec) return;
    ctx_ = avcodec_alloc_context3(codec);
    parser_ = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
    if (ctx_) ctx_->pkt_timebase = AVRational{1, 90000};
    if (!ctx_ || !parser_ || avcodec_open2(ctx_, codec, nullptr) < 0) Release();
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~VideoDecoder() {
    Release();
    av_packet_free(&packet_);
    av_frame_free(&frame_);
  }
  // Forgets everything of the place left behind: the decoder's pictures and the parser's partial
  // picture (which would otherwise come out first, with a time stamp of the old place).
  void Flush() {
    if (ctx_) avcodec_flush_buffers(ctx_);
    if (parser_) {
      av_parser_close(parser_);
      parser_ = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
    }
    last_pts_ = -1;
  }
  // Feeds elementary-stream bytes (with zeroed padding after Size) stamped Pts (-1 none); each
  // finished picture goes to emit(frame, pts), which takes over the frame.
  template <class Emit>
  void Feed(const std::uint8_t* data, int size, std::int64_t pts, Emit&& emit) {
    if (!ctx_ || !parser_) return;
    std::int64_t ts = pts < 0 ? AV_NOPTS_VALUE : pts;
    while (size > 0) {
      std::uint8_t* out = nullptr;
      int out_size = 0;
      const int used = av_parser_parse2(parser_, ctx_, &out, &out_size, data, size, ts, AV_NOPTS_VALUE, 0);
      if (used < 0) return;
      ts = AV_NOPTS_VALUE;
      data += used;
      size -= used;
      if (out_size > 0) Decode(out, out_size, parser_->pts, emit);
    }
  }
  // Sends what the parser still holds (the last picture of a still menu).
  template <class Emit>
  void Drain(Emit&& emit) {
    if (!ctx_ || !parser_) return;
    std::uint8_t* out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser_, ctx_, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (out_size > 0) Decode(out, out_size, parser_->pts, emit);
  }

 private:
  template <class Emit>
  void Decode(std::uint8_t* data, int size, std::int64_t pts, Emit&& emit) {
    packet_->data = data;
    packet_->size = size;
    packet_->pts = pts;
    packet_->dts = AV_NOPTS_VALUE;
    if (avcodec_send_packet(ctx_, packet_) < 0) return;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      const int w = frame_->width, h = frame_->height;
      if (w <= 0 || h <= 0 || w > 4096 || h > 4096) {
        av_frame_unref(frame_);
        continue;
      }
      // Pictures without a stamp follow the one before by a frame period.
      std::int64_t t = frame_->best_effort_timestamp;
      const std::int64_t period = ctx_->framerate.num > 0 ? 90000LL * ctx_->framerate.den / ctx_->framerate.num : 3600;
      if (t == AV_NOPTS_VALUE) t = last_pts_ >= 0 ? last_pts_ + period : 0;
      last_pts_ = t;
      AVFrame* f = av_frame_clone(frame_);
      av_frame_unref(frame_);
      if (f) emit(f, t);
    }
  }
  void Release() {
    if (parser_) av_parser_close(parser_);
    parser_ = nullptr;
    if (ctx_) avcodec_free_context(&ctx_);
  }
  AVCodecContext* ctx_ = nullptr;
  AVCodecParserContext* parser_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::int64_t last_pts_ = -1;
};

// Walks the PES packets of one 2048-byte pack: sink(stream id, payload, size, pts or -1).
template <class Sink>
void DemuxPack(const std::uint8_t* p, int len, Sink&& sink) {
  int i = 0;
  if (len >= 14 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA) {
    i = (p[4] & 0xC0) == 0x40 ? 14 + (p[13] & 7) : 12;  // MPEG-2 or MPEG-1 pack header
  }
  while (i + 6 <= len) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) return;
    const int id = p[i + 3];
    const int plen = (p[i + 4] << 8) | p[i + 5];
    const int end = std::min(len, i + 6 + plen);
    const bool media = (id >= 0xE0 && id <= 0xEF) || id == 0xBD || (id >= 0xC0 && id <= 0xDF);
    if (media && i + 9 <= end && (p[i + 6] & 0xC0) == 0x80) {  // MPEG-2 PES header
      const int hdr = p[i + 8];
      const int start = i + 9 + hdr;
      std::int64_t pts = -1;
      if ((p[i + 7] & 0x80) && i + 14 <= end) {
        const std::uint8_t* q = p + i + 9;
        pts = (static_cast<std::int64_t>(q[0] & 0x0E) << 29) | (q[1] << 22) | ((q[2] & 0xFE) << 14) | (q[3] << 7) |
              (q[4] >> 1);
      }
      if (start < end) sink(id, p + start, end - start, pts);
    }
    i = i + 6 + plen;
  }
}

// Loudness from the volume scale (0..65535): a cube, as sound mixers do, so that the lower half of
// the scale is still useful; 0 is silence.
double VolumeGain(int volume) {
  const double v = std::clamp(volume, 0, 65535) / 65535.0;
  return v * v * v;
}

// A title's logical audio stream: its coding and its physical stream number in the packets.
struct AudioStreamInfo {
  AudioCoding Coding = AudioCoding::kNone;
  int Physical = -1;
  bool Usable = false;
  bool operator==(const AudioStreamInfo&) const = default;
};

AudioCoding CodingOfFormat(int format) {
  switch (format) {
    case 0: return AudioCoding::kAc3;
    case 2:
    case 3: return AudioCoding::kMpeg;
    case 4: return AudioCoding::kLpcm;
    case 6: return AudioCoding::kDts;
    default: return AudioCoding::kNone;
  }
}

// What the control takes from the disc's tables at an open, read in one pass over the IFOs (each
// opened once).
struct DiscTables {
  // The menus the disc has: the first title set's, as reported right after an open.
  int MenuFlags = 0;
  // Each title's audio streams: the attributes of its title set and the audio control of the
  // title's first program chain, in title-table order.
  std::vector<std::vector<AudioStreamInfo>> AudioStreams;
};

std::vector<AudioStreamInfo> AudioStreamsOf(const ifo_handle_t* h, const title_info_t& ti) {
  std::vector<AudioStreamInfo> streams;
  const int count = h->vtsi_mat ? std::min<int>(8, h->vtsi_mat->nr_of_vts_audio_streams) : 0;
  const pgc_t* pgc = nullptr;
  if (h->vts_ptt_srpt && ti.vts_ttn >= 1 && ti.vts_ttn <= h->vts_ptt_srpt->nr_of_srpts && h->vts_pgcit) {
    const ttu_t& ttu = h->vts_ptt_srpt->title[ti.vts_ttn - 1];
    if (ttu.nr_of_ptts > 0 && ttu.ptt) {
      const int pgcn = ttu.ptt[0].pgcn;
      if (pgcn >= 1 && pgcn <= h->vts_pgcit->nr_of_pgci_srp) pgc = h->vts_pgcit->pgci_srp[pgcn - 1].pgc;
    }
  }
  for (int i = 0; i < count; ++i) {
    AudioStreamInfo info;
    info.Coding = CodingOfFormat(h->vtsi_mat->vts_audio_attr[i].audio_format);
    const std::uint16_t control = pgc ? pgc->audio_control[i] : 0;
    info.Usable = (control & 0x8000) != 0;
    info.Physical = info.Usable ? (control >> 8) & 0x07 : i;
    streams.push_back(info);
  }
  return streams;
}

// The structure checks a disc passes before the navigator gets it: libdvdnav trusts the IFOs' tables
// and leaves the process on one that points outside them. Empty when the disc passes, else why not.
std::string CheckBeforePlay(const std::string& folder) {
  dvd_logger_cb log{QuietReadLog};
  dvd_reader_t* dvd = DVDOpen2(nullptr, &log, folder.c_str());
  if (!dvd) return "no DVD-Video structure";
  std::string why;
  try {
    koa::dvd::CheckDiscForPlayback(dvd);
  } catch (const koa::dvd::DiscError& e) {
    why = e.what();
  }
  DVDClose(dvd);
  return why;
}

DiscTables ReadDiscTables(const std::string& folder) {
  DiscTables tables;
  dvd_logger_cb log{QuietReadLog};
  dvd_reader_t* dvd = DVDOpen2(nullptr, &log, folder.c_str());
  if (!dvd) return tables;
  if (ifo_handle_t* vmg = ifoOpen(dvd, 0)) {
    std::map<int, ifo_handle_t*> sets;  // title sets by number, each opened on first need
    auto set = [&](int n) -> ifo_handle_t* {
      if (n < 1) return nullptr;
      auto it = sets.find(n);
      if (it == sets.end()) it = sets.emplace(n, ifoOpen(dvd, n)).first;
      return it->second;
    };
    if (vmg->vmgi_mat && vmg->vmgi_mat->vmg_nr_of_title_sets >= 1)
      if (const ifo_handle_t* first = set(1)) tables.MenuFlags = MenuBitsOf(first->pgci_ut);
    // The title menu of a disc without a root menu is what users know as its main menu.
    if (HasTitleMenu(vmg->pgci_ut)) tables.MenuFlags |= 0x80;
    if (vmg->tt_srpt && vmg->tt_srpt->title) {
      for (int t = 0; t < vmg->tt_srpt->nr_of_srpts; ++t) {
        const title_info_t& ti = vmg->tt_srpt->title[t];
        const ifo_handle_t* h = set(ti.title_set_nr);
        tables.AudioStreams.push_back(h ? AudioStreamsOf(h, ti) : std::vector<AudioStreamInfo>{});
      }
    }
    for (auto& [n, h] : sets)
      if (h) ifoClose(h);
    ifoClose(vmg);
  }
  DVDClose(dvd);
  return tables;
}

// Navigation steps without a picture after which the reader gives up on a place until the next jump:
// a damaged disc that shows nothing does not keep a core busy.
constexpr int kMaxStepsWithoutPicture = 4096;

constexpr int kMaxQueuedPictures = 24;
constexpr int kMaxQueuedAudioFrames = AudioDecoder::kRate * 3 / 2;  // 1.5 s
constexpr int kAudioWriteFrames = AudioDecoder::kRate / 50;         // 20 ms per write

struct VideoItem {
  AVFrame* Frame = nullptr;
  std::int64_t Pts = 0;
  double TitleMs = -1;
  int Epoch = 0;
};

struct AudioChunk {
  std::vector<std::int16_t> Samples;
  std::int64_t Pts = 0;
  int Offset = 0;  // frames already played
  int Epoch = 0;
};

struct SpuItem {
  std::shared_ptr<const Subpicture> Spu;
  std::int64_t Start = 0, Stop = -1;  // stream time
  int Epoch = 0;
};

void DefaultLog(const std::string& line) { std::fprintf(stderr, "koa dvdplayer: %s\n", line.c_str()); }

class DvdNavPlayer final : public IDVDPlayerCtrl3 {
 public:
  explicit DvdNavPlayer(PlayerOptions options) : options_(std::move(options)) {
    if (!options_.Log) options_.Log = DefaultLog;
  }
  ~DvdNavPlayer() override {
    CloseFolder();
    if (last_frame_) av_frame_free(&last_frame_);
  }

  HRESULT OpenFolder(const std::string& Folder) override {
    CloseFolder();
    std::int16_t cancel = 0;
    Progress(0, &cancel);
    if (const std::string why = CheckBeforePlay(Folder); !why.empty()) {
      options_.Log("cannot preview " + Folder + ": " + why);
      return E_FAIL;
    }
    dvdnav_logger_cb log{QuietLog};
    dvdnav_t* nav = nullptr;
    if (dvdnav_open2(&nav, nullptr, &log, Folder.c_str()) != DVDNAV_STATUS_OK || !nav) return E_FAIL;
    Progress(30, &cancel);
    dvdnav_set_readahead_flag(nav, 1);
    dvdnav_set_PGC_positioning_flag(nav, 1);
    dvdnav_menu_language_select(nav, const_cast<char*>("en"));
    dvdnav_audio_language_select(nav, const_cast<char*>("en"));
    int32_t titles = 0;
    if (dvdnav_get_number_of_titles(nav, &titles) != DVDNAV_STATUS_OK) {
      dvdnav_close(nav);
      return E_FAIL;
    }
    Progress(60, &cancel);
    DiscTables tables = ReadDiscTables(Folder);
    menu_flags_ = tables.MenuFlags;
    Progress(100, &cancel);
    {
      std::lock_guard<std::mutex> lock(mu_);
      nav_ = nav;
      title_count_ = titles;
      audio_streams_ = std::move(tables.AudioStreams);
      title_ = -1;
      chapter_ = 0;
      playing_ = false;
      stop_ = false;
      jumped_ = false;
      ended_ = false;
      stalled_ = false;
      initialised_sent_ = false;
      first_shown_ = false;
      position_ms_ = duration_ms_ = 0;
      ResetPipelineLocked();
      if (audio_state_ == AudioState::kNone) audio_state_ = AudioState::kUnknown;  // a device may have come
    }
    worker_ = std::thread([this] { Run(); });
    presenter_ = std::thread([this] { Present(); });
    audio_thread_ = std::thread([this] { PlayAudio(); });
    return S_OK;
  }

  HRESULT CloseFolder() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (presenter_.joinable()) presenter_.join();
    if (audio_thread_.joinable()) audio_thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    ResetPipelineLocked();
    if (nav_) dvdnav_close(nav_);
    nav_ = nullptr;
    title_count_ = 0;
    menu_flags_ = 0;
    return S_OK;
  }

  HRESULT Play() override { return SetPlaying(true); }
  HRESULT Pause() override { return SetPlaying(false); }

  HRESULT Seek(double Milliseconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!nav_ || title_ < 0) return E_FAIL;
    const double ms = std::max(0.0, Milliseconds);
    dvdnav_time_search(nav_, static_cast<uint64_t>(ms * 90.0));
    position_ms_ = ms;
    JumpLocked();
    return S_OK;
  }

  HRESULT SeekToTitleChapter(LONG Title, LONG Chapter) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!nav_ || Title < 0 || Title >= title_count_) return E_INVALIDARG;
    if (dvdnav_part_play(nav_, Title + 1, Chapter + 1) != DVDNAV_STATUS_OK) return E_FAIL;
    UpdateTitleLocked();
    JumpLocked();
    return S_OK;
  }

  HRESULT AudioGetStreams(std::vector<std::int32_t>* Streams) override {
    if (!Streams) return E_POINTER;
    Streams->clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (!nav_) return E_FAIL;
    // The streams of the current title, in stream order (none in a menu).
    const int count = title_ >= 0 && title_ < static_cast<int>(audio_streams_.size())
                          ? static_cast<int>(audio_streams_[title_].size())
                          : 0;
    for (int s = 0; s < count; ++s) {
      const std::uint16_t lang = dvdnav_audio_stream_to_lang(nav_, static_cast<std::uint8_t>(s));
      Streams->push_back(static_cast<std::int32_t>((lang == 0xFFFF ? 0 : lang) | (1u << 16)));
    }
    return S_OK;
  }

  HRESULT GetAspect(LONG* X, LONG* Y) override {
    if (!X || !Y) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    const bool wide = nav_ && dvdnav_get_video_aspect(nav_) == 3;
    *X = wide ? 16 : 4;
    *Y = wide ? 9 : 3;
    return S_OK;
  }
  HRESULT SetAspect(LONG, LONG) override { return S_OK; }  // the picture always keeps the disc's aspect

  HRESULT MenuRoot() override { return CallMenu(DVD_MENU_Root); }
  HRESULT MenuChapter() override { return CallMenu(DVD_MENU_Part); }
  HRESULT MenuAudio() override { return CallMenu(DVD_MENU_Audio); }
  HRESULT MenuSubPicture() override { return CallMenu(DVD_MENU_Subpicture); }
  HRESULT MenuAngle() override { return CallMenu(DVD_MENU_Angle); }

  HRESULT MouseActivate(LONG X, LONG Y) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!nav_) return E_FAIL;
    pci_t* pci = nullptr;
    const int button = SelectButtonAtLocked(X, Y, &pci);
    if (button <= 0) return S_FALSE;
    // The pressed button shows its activation colours until the jump shows what it leads to.
    hl_button_ = button;
    hl_action_ = true;
    recompose_ = true;
    if (dvdnav_button_activate(nav_, pci) != DVDNAV_STATUS_OK) return S_FALSE;
    JumpLocked();
    return S_OK;
  }

  HRESULT MouseSelect(LONG X, LONG Y) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!nav_) return E_FAIL;
    pci_t* pci = nullptr;
    const int button = SelectButtonAtLocked(X, Y, &pci);
    if (button <= 0) return S_FALSE;
    if (button != hl_button_ || hl_action_) {
      hl_button_ = button;
      hl_action_ = false;
      recompose_ = true;
      cv_.notify_all();
    }
    return S_OK;
  }

  HRESULT GetProperty(int DispId, double* Value) override {
    if (!Value) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    switch (DispId) {
      case kDispIdPosition: *Value = position_ms_; return S_OK;
      case kDispIdDuration: *Value = duration_ms_; return S_OK;
      case kDispIdOpenReset: *Value = open_reset_; return S_OK;
      case kDispIdVolume: *Value = volume_; return S_OK;
      case kDispIdTitleCount: *Value = title_count_; return S_OK;
      case kDispIdTitle: *Value = title_; return S_OK;
      case kDispIdChapter: *Value = chapter_; return S_OK;
      case kDispIdAudioStream: *Value = nav_ ? std::max(0, LogicalAudioStreamLocked()) : 0; return S_OK;
      case kDispIdMenuFlags: *Value = nav_ ? menu_flags_ : 0; return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

  HRESULT PutProperty(int DispId, double Value) override {
    std::lock_guard<std::mutex> lock(mu_);
    switch (DispId) {
      case kDispIdVolume: volume_ = std::clamp(static_cast<int>(Value), 0, 65535); return S_OK;
      case kDispIdOpenReset: open_reset_ = static_cast<int>(Value); return S_OK;
      case kDispIdAudioStream: {
        if (!nav_) return E_FAIL;
        const int logical = static_cast<int>(Value);
        if (title_ < 0 || title_ >= static_cast<int>(audio_streams_.size()) || logical < 0 ||
            logical >= static_cast<int>(audio_streams_[title_].size()) || !audio_streams_[title_][logical].Usable)
          return E_INVALIDARG;
        // The stream plays from now on for this title; its language becomes the preferred one for
        // titles that follow.
        audio_override_ = logical;
        audio_override_title_ = title_;
        const std::uint16_t lang = dvdnav_audio_stream_to_lang(nav_, static_cast<std::uint8_t>(logical));
        char code[3] = {static_cast<char>(lang >> 8), static_cast<char>(lang & 0xFF), 0};
        if (lang != 0 && lang != 0xFFFF) dvdnav_audio_language_select(nav_, code);
        audio_q_.clear();  // the sound of the stream before
        audio_q_frames_ = 0;
        cv_.notify_all();
        return S_OK;
      }
    }
    return DISP_E_MEMBERNOTFOUND;
  }

  void SetEvents(PlayerEvents Events) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_ = std::move(Events);
  }

 private:
  void Progress(int percent, std::int16_t* cancel) {
    PlayerEvents ev;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ev = events_;
    }
    if (ev.OnParsingFile) ev.OnParsingFile(percent, cancel);
  }

  HRESULT SetPlaying(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!nav_) return E_FAIL;
    playing_ = on;
    if (on) ended_ = false;
    if (on)
      clock_.Resume();
    else
      clock_.Pause();
    cv_.notify_all();
    return S_OK;
  }

  HRESULT CallMenu(DVDMenuID_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!nav_) return E_FAIL;
    dvdnav_status_t st = dvdnav_menu_call(nav_, id);
    // A disc whose only menu is the title menu shows that one as its root menu.
    if (st != DVDNAV_STATUS_OK && id == DVD_MENU_Root) st = dvdnav_menu_call(nav_, DVD_MENU_Title);
    if (st != DVDNAV_STATUS_OK) return E_FAIL;
    UpdateTitleLocked();
    JumpLocked();
    return S_OK;
  }

  // Selects the menu button under a point of the picture: its number, or 0 when there is none.
  // Button areas lie on the full-size plane (720 wide); a half-size picture is scaled up to it.
  int SelectButtonAtLocked(LONG x, LONG y, pci_t** pci) {
    if (last_frame_ && last_frame_->width > 0 && last_frame_->width < 704) x = x * 720 / last_frame_->width;
    if (last_frame_ && last_frame_->height > 0 && last_frame_->height <= 288) y *= 2;
    *pci = dvdnav_get_current_nav_pci(nav_);
    if (!*pci || dvdnav_mouse_select(nav_, *pci, x, y) != DVDNAV_STATUS_OK) return 0;
    int32_t button = 0;
    dvdnav_get_current_highlight(nav_, &button);
    return button;
  }

  // A jump: what is queued belongs to the old place; the worker starts reading the new one. The new
  // place's first picture shows even while paused (a seek while paused moves the picture too).
  void JumpLocked() {
    jumped_ = true;
    ended_ = false;
    stalled_ = false;
    first_shown_ = false;
    ++epoch_;
    ClearQueuesLocked();
    clock_.Reset();
    cv_.notify_all();
  }

  void ClearQueuesLocked() {
    for (VideoItem& v : video_q_) av_frame_free(&v.Frame);
    video_q_.clear();
    audio_q_.clear();
    audio_q_frames_ = 0;
    spus_.clear();
  }

  void ResetPipelineLocked() {
    ++epoch_;
    ClearQueuesLocked();
    clock_.Reset();
    clock_.Pause();
    shown_spu_.reset();
    audio_phys_ = -1;
    audio_override_ = -1;
    spu_phys_ = -1;
    hl_button_ = 0;
    hl_action_ = false;
    pci_valid_ = false;
    recompose_ = false;
    ts_offset_ = 0;
    last_vobu_end_ = -1;
    vobu_start_ = -1;
    vobu_title_ms_ = -1;
    if (last_frame_) av_frame_free(&last_frame_);
  }

  void UpdateTitleLocked() {
    int32_t t = 0, part = 0;
    if (dvdnav_current_title_info(nav_, &t, &part) != DVDNAV_STATUS_OK || t <= 0) {
      title_ = -1;
      chapter_ = 0;
      duration_ms_ = 0;
      return;
    }
    if (t - 1 != title_) {
      uint64_t* times = nullptr;
      uint64_t duration = 0;
      dvdnav_describe_title_chapters(nav_, t, &times, &duration);
      free(times);
      duration_ms_ = static_cast<double>(duration) / 90.0;
    }
    title_ = t - 1;
    chapter_ = std::max(0, part - 1);
  }

  // The logical audio stream that plays: the one chosen through the property for this title, else
  // the one the disc's navigation selects.
  int LogicalAudioStreamLocked() const {
    if (audio_override_ >= 0 && audio_override_title_ == title_) return audio_override_;
    return dvdnav_get_active_audio_stream(nav_);
  }
  // The packets to decode: coding and physical stream number. In a title from the title's stream
  // table; in a menu the navigation's physical stream, of any coding.
  AudioStreamInfo WantedAudioLocked() const {
    if (title_ >= 0 && title_ < static_cast<int>(audio_streams_.size())) {
      const int l = LogicalAudioStreamLocked();
      if (l >= 0 && l < static_cast<int>(audio_streams_[title_].size())) return audio_streams_[title_][l];
      return AudioStreamInfo{};
    }
    return AudioStreamInfo{AudioCoding::kNone, audio_phys_, audio_phys_ >= 0};
  }

  void Emit(std::function<void()> PlayerEvents::*which) {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lock(mu_);
      f = events_.*which;
    }
    if (f) f();
  }

  // Waits (lock held) until a queue has room; false when a jump or the end came first.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock, int epoch, const std::function<bool()>& full) {
    cv_.wait(lock, [&] { return stop_ || epoch != epoch_ || !full(); });
    return !stop_ && epoch == epoch_;
  }

  // The reader: reads blocks, demultiplexes them and decodes picture, sound and subpictures into the
  // queues the presenter and the sound thread take from.
  void Run() {
    VideoDecoder video;
    AudioDecoder audio;
    SpuAssembler spu_asm;
    std::uint8_t buf[DVD_VIDEO_LB_LEN];
    std::vector<std::uint8_t> payload;
    AudioStreamInfo decoding_audio;
    int idle_blocks = 0;
    int steps_without_picture = 0;
    bool read_since_jump = true;
    for (;;) {
      std::unique_lock<std::mutex> lock(mu_);
      // Paused, the reader still fills the queues: the open shows its first picture and reports
      // that it is ready, a still menu gets its buttons, and playing starts at once.
      cv_.wait(lock, [&] {
        return stop_ || jumped_ ||
               (!stalled_ && (playing_ || !first_shown_ ||
                              (!ended_ && static_cast<int>(video_q_.size()) < kMaxQueuedPictures)));
      });
      if (stop_) return;
      if (jumped_) {
        jumped_ = false;
        read_since_jump = false;
        steps_without_picture = 0;
        video.Flush();
        audio.Flush();
        spu_asm.Reset();
        ts_offset_ = 0;
        last_vobu_end_ = -1;
        vobu_start_ = -1;
        vobu_title_ms_ = -1;
      }
      const int epoch = epoch_;
      int event = 0, len = 0;
      std::uint8_t* block = buf;
      if (++steps_without_picture > kMaxStepsWithoutPicture) {
        options_.Log("no picture in " + std::to_string(kMaxStepsWithoutPicture) +
                     " steps of the disc's navigation: reading stops until the next jump");
        playing_ = false;
        stalled_ = true;
        clock_.Pause();
        lock.unlock();
        SendInitialised();
        continue;
      }
      if (dvdnav_get_next_block(nav_, block, &event, &len) != DVDNAV_STATUS_OK) {
        playing_ = false;
        ended_ = true;
        stalled_ = true;  // the same error again and again until something else is asked
        clock_.Pause();
        lock.unlock();
        SendInitialised();
        Emit(&PlayerEvents::OnPlayStop);
        continue;
      }
      switch (event) {
        case DVDNAV_BLOCK_OK: {
          idle_blocks = 0;
          read_since_jump = true;
          const int64_t t = dvdnav_get_current_time(nav_);
          const double title_ms = title_ >= 0 && t >= 0 ? static_cast<double>(t) / 90.0 : -1;
          if (first_shown_ == false && title_ms >= 0) position_ms_ = title_ms;
          // The navigation's time moves a whole VOBU at a time; a picture's own place in the title
          // follows from its time stamp against the VOBU's start.
          if (vobu_title_ms_ < 0 && title_ms >= 0) vobu_title_ms_ = title_ms;
          const double vobu_ms = vobu_title_ms_;
          const std::int64_t vobu_start = vobu_start_;
          AudioStreamInfo want_audio = WantedAudioLocked();
          if (audio_state_ == AudioState::kNone) want_audio.Usable = false;
          const int want_spu = spu_phys_;
          const std::int64_t offset = ts_offset_;
          lock.unlock();
          if (!(want_audio == decoding_audio)) {
            audio.Flush();
            decoding_audio = want_audio;
          }
          DemuxPack(block, len, [&](int id, const std::uint8_t* d, int n, std::int64_t pts) {
            const std::int64_t at = pts < 0 ? -1 : pts + offset;
            if (id >= 0xE0 && id <= 0xEF) {
              // The parser reads a little past the end of what it is given: zeroed padding.
              payload.assign(d, d + n);
              payload.resize(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
              video.Feed(payload.data(), n, at, [&](AVFrame* f, std::int64_t fpts) {
                std::unique_lock<std::mutex> l(mu_);
                if (!WaitForRoom(l, epoch, [&] { return static_cast<int>(video_q_.size()) >= kMaxQueuedPictures; })) {
                  av_frame_free(&f);
                  return;
                }
                const double at_ms = vobu_ms < 0 || vobu_start < 0
                                         ? title_ms
                                         : std::max(0.0, vobu_ms + static_cast<double>(fpts - vobu_start) / 90.0);
                video_q_.push_back(VideoItem{f, fpts, at_ms, epoch});
                steps_without_picture = 0;
                cv_.notify_all();
              });
              return;
            }
            const int sub = id == 0xBD && n > 0 ? d[0] : -1;
            if (id == 0xBD && sub >= 0x20 && sub <= 0x3F) {
              if (want_spu < 0 || (want_spu & 0x1F) != (sub & 0x1F)) return;
              if (!spu_asm.Add(d + 1, n - 1, at)) return;
              auto unit = DecodeSpu(spu_asm.Unit().data(), static_cast<int>(spu_asm.Unit().size()));
              if (!unit || !unit->Shown) return;
              std::lock_guard<std::mutex> l(mu_);
              if (epoch != epoch_) return;
              const std::int64_t base = spu_asm.UnitPts() >= 0 ? spu_asm.UnitPts() : last_pts_;
              SpuItem item;
              item.Start = base + unit->Start;
              item.Stop = unit->Stop >= 0 ? base + unit->Stop : -1;
              item.Epoch = epoch;
              item.Spu = std::make_shared<Subpicture>(std::move(*unit));
              spus_.push_back(std::move(item));
              if (spus_.size() > 16) spus_.pop_front();
              recompose_ = true;  // a still menu's buttons may come after its picture
              cv_.notify_all();
              return;
            }
            const AudioCoding coding = AudioCodingOf(id, sub);
            if (coding == AudioCoding::kNone || !decoding_audio.Usable ||
                AudioStreamNumberOf(id, sub) != decoding_audio.Physical ||
                (decoding_audio.Coding != AudioCoding::kNone && decoding_audio.Coding != coding))
              return;
            const int skip = id == 0xBD ? 4 : 0;  // substream, frame count, access-unit pointer
            if (n <= skip) return;
            audio.Feed(coding, d + skip, n - skip, at, [&](const std::int16_t* s, int frames, std::int64_t apts) {
              std::unique_lock<std::mutex> l(mu_);
              if (audio_state_ == AudioState::kNone) return;
              if (!WaitForRoom(l, epoch, [&] { return audio_q_frames_ >= kMaxQueuedAudioFrames; })) return;
              AudioChunk c;
              c.Samples.assign(s, s + static_cast<std::size_t>(frames) * AudioDecoder::kChannels);
              c.Pts = apts;
              c.Epoch = epoch;
              audio_q_frames_ += frames;
              audio_q_.push_back(std::move(c));
              cv_.notify_all();
            });
          });
          break;
        }
        case DVDNAV_NAV_PACKET: {
          if (pci_t* pci = dvdnav_get_current_nav_pci(nav_)) {
            // A VOBU that does not start where the one before ended starts a new time base: the
            // stream time runs on across it, so that the clock never jumps.
            const std::int64_t s = pci->pci_gi.vobu_s_ptm, e = pci->pci_gi.vobu_e_ptm;
            if (last_vobu_end_ >= 0 && s != last_vobu_end_) ts_offset_ += last_vobu_end_ - s;
            last_vobu_end_ = e;
            vobu_start_ = s + ts_offset_;
            vobu_title_ms_ = -1;  // taken from the VOBU's first block
            const bool had_buttons = pci_valid_ && (pci_.hli.hl_gi.hli_ss & 3) != 0;
            pci_ = *pci;
            pci_valid_ = true;
            int32_t button = 0;
            dvdnav_get_current_highlight(nav_, &button);
            const bool has_buttons = (pci_.hli.hl_gi.hli_ss & 3) != 0;
            if (button != hl_button_ || had_buttons != has_buttons) {
              hl_button_ = button;
              hl_action_ = false;
              recompose_ = true;
              cv_.notify_all();
            }
          }
          break;
        }
        case DVDNAV_HIGHLIGHT: {
          int32_t button = 0;
          dvdnav_get_current_highlight(nav_, &button);
          hl_button_ = button;
          hl_action_ = false;
          recompose_ = true;
          cv_.notify_all();
          break;
        }
        case DVDNAV_SPU_CLUT_CHANGE:
          std::memcpy(clut_, block, sizeof(clut_));
          recompose_ = true;
          cv_.notify_all();
          break;
        case DVDNAV_SPU_STREAM_CHANGE: {
          const auto* ev = reinterpret_cast<const dvdnav_spu_stream_change_event_t*>(block);
          const int wanted = ev->physical_wide;
          if (wanted != spu_phys_) {
            spu_phys_ = wanted;
            spus_.clear();
            shown_spu_.reset();
            spu_asm.Reset();
            recompose_ = true;
            cv_.notify_all();
          }
          break;
        }
        case DVDNAV_AUDIO_STREAM_CHANGE: {
          const auto* ev = reinterpret_cast<const dvdnav_audio_stream_change_event_t*>(block);
          audio_phys_ = ev->physical;
          break;
        }
        case DVDNAV_STILL_FRAME: {
          auto* still = reinterpret_cast<dvdnav_still_event_t*>(block);
          const int length = still->length;
          if (!read_since_jump) {
            // The still of the place left behind, reported once more after a jump: nothing of the
            // new place shows yet, so there is nothing to hold.
            dvdnav_still_skip(nav_);
            break;
          }
          lock.unlock();
          video.Drain([&](AVFrame* f, std::int64_t fpts) {
            std::lock_guard<std::mutex> l(mu_);
            if (epoch != epoch_) {
              av_frame_free(&f);
              return;
            }
            video_q_.push_back(VideoItem{f, fpts, -1, epoch});
            steps_without_picture = 0;
            cv_.notify_all();
          });
          lock.lock();
          // The still counts from when its picture shows.
          cv_.wait(lock, [&] { return stop_ || jumped_ || video_q_.empty(); });
          if (length < 0xFF) {
            cv_.wait_for(lock, std::chrono::seconds(length), [&] { return stop_ || jumped_; });
          } else {
            // An endless still (a menu) waits for the user.
            cv_.wait(lock, [&] { return stop_ || jumped_; });
          }
          dvdnav_still_skip(nav_);
          break;
        }
        case DVDNAV_WAIT:
          // The navigation waits until what was read has been shown.
          cv_.wait(lock, [&] { return stop_ || jumped_ || video_q_.empty() || !playing_; });
          dvdnav_wait_skip(nav_);
          break;
        case DVDNAV_CELL_CHANGE:
          UpdateTitleLocked();
          lock.unlock();
          Emit(&PlayerEvents::OnChangeCell);
          break;
        case DVDNAV_VTS_CHANGE: {
          aspect_x_ = dvdnav_get_video_aspect(nav_) == 3 ? 16 : 4;
          aspect_y_ = aspect_x_ == 16 ? 9 : 3;
          UpdateTitleLocked();
          lock.unlock();
          Emit(&PlayerEvents::OnChangeSource);
          break;
        }
        case DVDNAV_HOP_CHANNEL:
          lock.unlock();
          video.Flush();
          break;
        case DVDNAV_STOP:
          // The disc's play ends where the reader is: what is queued is still shown and heard (a
          // pause holds it, a jump or a close drops it) before play stops.
          cv_.wait(lock, [&] { return stop_ || jumped_ || epoch != epoch_ || (video_q_.empty() && audio_q_.empty()); });
          if (stop_ || jumped_ || epoch != epoch_) break;
          playing_ = false;
          ended_ = true;
          clock_.Pause();
          lock.unlock();
          SendInitialised();
          Emit(&PlayerEvents::OnPlayStop);
          break;
        case DVDNAV_NOP:
          if (++idle_blocks > 1000) {  // a disc that never shows anything still reports ready
            lock.unlock();
            SendInitialised();
          }
          break;
        default:
          break;
      }
    }
  }

  // The presenter: shows each picture when the clock reaches its time, with the subpicture and the
  // highlighted button drawn over it.
  void Present() {
    SwsContext* sws = nullptr;
    std::vector<std::uint8_t> rgb;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] {
        return stop_ || (recompose_ && last_frame_) || (!video_q_.empty() && (playing_ || !first_shown_));
      });
      if (stop_) break;
      AVFrame* show = nullptr;
      std::int64_t pts = last_pts_;
      bool fresh = false;  // a new picture, not the last one again
      if (!video_q_.empty() && (playing_ || !first_shown_)) {
        VideoItem& it = video_q_.front();
        if (it.Epoch != epoch_) {
          av_frame_free(&it.Frame);
          video_q_.pop_front();
          cv_.notify_all();
          continue;
        }
        if (!clock_.IsSet()) clock_.Set(it.Pts);
        if (playing_ && first_shown_) {
          const std::int64_t ahead = it.Pts - clock_.Now();
          if (ahead > 90 * 1000) {
            clock_.Set(it.Pts);  // a gap in the stream's time: start the clock there
          } else if (ahead > 90) {
            cv_.wait_for(lock, std::chrono::microseconds(ahead * 100 / 9));
            continue;
          } else if (ahead < -90 * 100 && video_q_.size() > 1 && video_q_[1].Pts - clock_.Now() < 0) {
            // Late by more than 100 ms with a later picture also due: skip this one to catch up.
            av_frame_free(&it.Frame);
            video_q_.pop_front();
            cv_.notify_all();
            continue;
          }
        }
        VideoItem item = it;
        video_q_.pop_front();
        if (last_frame_) av_frame_free(&last_frame_);
        last_frame_ = item.Frame;
        last_pts_ = pts = item.Pts;
        fresh = true;
        if (item.TitleMs >= 0 && title_ >= 0) position_ms_ = item.TitleMs;
        first_shown_ = true;
        cv_.notify_all();
      }
      recompose_ = false;
      if (!last_frame_) continue;
      show = av_frame_clone(last_frame_);
      // What to draw over it.
      // A menu shows the latest buttons it has; subtitles show from their start to their stop.
      std::shared_ptr<const Subpicture> spu;
      const bool menu = title_ < 0;
      while (spus_.size() > 1 && (menu || spus_[1].Start <= pts)) spus_.pop_front();
      if (!spus_.empty()) {
        const SpuItem& s = spus_.front();
        const bool timely = s.Epoch == epoch_ && (menu || (s.Start <= pts && (s.Stop < 0 || pts < s.Stop)));
        const bool wanted = menu || (spu_phys_ >= 0 && (!(spu_phys_ & 0x80) || s.Spu->Forced));
        if (timely && wanted) spu = s.Spu;
      } else if (!fresh && menu) {
        spu = shown_spu_;  // a pressed button over the menu that is being left
      }
      shown_spu_ = spu;
      Highlight hl;
      bool has_hl = false;
      if (spu && pci_valid_ && (pci_.hli.hl_gi.hli_ss & 3) && hl_button_ > 0) {
        dvdnav_highlight_area_t area{};
        if (dvdnav_get_highlight_area(&pci_, hl_button_, hl_action_ ? 1 : 0, &area) == DVDNAV_STATUS_OK) {
          hl = Highlight{static_cast<int>(area.sx), static_cast<int>(area.sy), static_cast<int>(area.ex),
                         static_cast<int>(area.ey), area.palette};
          has_hl = true;
        }
      }
      std::uint32_t clut[16];
      std::memcpy(clut, clut_, sizeof(clut));
      const int ax = aspect_x_, ay = aspect_y_;
      std::function<void(const std::uint8_t*, int, int, int, int, int)> cb = events_.OnFrame;
      lock.unlock();
      if (show) {
        const int w = show->width, h = show->height;
        sws = sws_getCachedContext(sws, w, h, static_cast<AVPixelFormat>(show->format), w, h, AV_PIX_FMT_RGB32,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (sws) {
          rgb.resize(static_cast<std::size_t>(w) * h * 4);
          std::uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
          int dst_stride[4] = {w * 4, 0, 0, 0};
          sws_scale(sws, show->data, show->linesize, 0, h, dst, dst_stride);
          if (spu) BlendSpu(*spu, clut, has_hl ? &hl : nullptr, rgb.data(), w, h, w * 4, 720, h <= 288 ? h * 2 : h);
          if (cb) cb(rgb.data(), w, h, w * 4, ax, ay);
        }
        av_frame_free(&show);
      }
      SendInitialised();
      lock.lock();
    }
    lock.unlock();
    if (sws) sws_freeContext(sws);
  }

  // The sound thread: writes the queued sound to the output and sets the clock from what is heard.
  void PlayAudio() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (audio_state_ == AudioState::kUnknown) {
        lock.unlock();
        std::unique_ptr<AudioSink> sink = options_.MakeAudioSink ? options_.MakeAudioSink() : nullptr;
        std::string why = "no sound output was given";
        const bool ok = sink && sink->Open(AudioDecoder::kRate, AudioDecoder::kChannels, &why);
        if (!ok) options_.Log("no sound output (" + why + "); the preview plays its pictures without sound");
        lock.lock();
        sink_ = ok ? std::move(sink) : nullptr;
        audio_state_ = ok ? AudioState::kOpen : AudioState::kNone;
        if (!ok) {
          audio_q_.clear();
          audio_q_frames_ = 0;
        }
        cv_.notify_all();
      }
    }
    if (!sink_) return;
    std::vector<std::int16_t> out;
    std::deque<std::int16_t> recent;
    const std::size_t kRecentSamples = AudioDecoder::kRate / 2 * AudioDecoder::kChannels;  // 0.5 s
    std::int64_t recent_end_pts = 0;
    std::unique_lock<std::mutex> lock(mu_);
    int sink_epoch = epoch_;
    for (;;) {
      cv_.wait(lock, [&] {
        return stop_ || sink_epoch != epoch_ || (playing_ && !audio_q_.empty()) || (!playing_ && !recent.empty());
      });
      if (stop_) return;
      if (sink_epoch != epoch_) {
        sink_epoch = epoch_;
        recent.clear();
        lock.unlock();
        sink_->Flush();
        lock.lock();
        continue;
      }
      if (!playing_ && !recent.empty()) {
        // Paused: silence at once. What the output still held goes back to the front of the queue,
        // so that playing on starts where the listener stopped.
        lock.unlock();
        const std::int64_t unheard_us = sink_->LatencyUs();
        sink_->Flush();
        lock.lock();
        const std::size_t frames = std::min(recent.size() / AudioDecoder::kChannels,
                                            static_cast<std::size_t>(unheard_us * AudioDecoder::kRate / 1000000));
        if (frames > 0 && sink_epoch == epoch_) {
          AudioChunk back;
          back.Samples.assign(recent.end() - static_cast<std::ptrdiff_t>(frames * AudioDecoder::kChannels), recent.end());
          back.Pts = recent_end_pts - static_cast<std::int64_t>(frames) * 90000 / AudioDecoder::kRate;
          back.Epoch = epoch_;
          audio_q_frames_ += static_cast<int>(frames);
          audio_q_.push_front(std::move(back));
        }
        recent.clear();
        continue;
      }
      AudioChunk& c = audio_q_.front();
      if (c.Epoch != epoch_) {
        audio_q_frames_ -= static_cast<int>(c.Samples.size() / AudioDecoder::kChannels) - c.Offset;
        audio_q_.pop_front();
        cv_.notify_all();
        continue;
      }
      const int total = static_cast<int>(c.Samples.size() / AudioDecoder::kChannels);
      const int n = std::min(kAudioWriteFrames, total - c.Offset);
      const std::int64_t end_pts = c.Pts + static_cast<std::int64_t>(c.Offset + n) * 90000 / AudioDecoder::kRate;
      out.assign(c.Samples.begin() + static_cast<std::ptrdiff_t>(c.Offset) * AudioDecoder::kChannels,
                 c.Samples.begin() + static_cast<std::ptrdiff_t>(c.Offset + n) * AudioDecoder::kChannels);
      c.Offset += n;
      audio_q_frames_ -= n;
      if (c.Offset >= total) audio_q_.pop_front();
      cv_.notify_all();
      const double gain = VolumeGain(volume_);
      const int epoch = epoch_;
      // The samples written lately, before the volume: what a pause takes back from the output.
      recent.insert(recent.end(), out.begin(), out.end());
      if (recent.size() > kRecentSamples) recent.erase(recent.begin(), recent.end() - kRecentSamples);
      recent_end_pts = end_pts;
      lock.unlock();
      if (gain < 1.0)
        for (std::int16_t& s : out) s = static_cast<std::int16_t>(std::lround(s * gain));
      const bool written = sink_->Write(out.data(), n);
      const std::int64_t latency_us = written ? sink_->LatencyUs() : 0;
      lock.lock();
      if (!written) {
        options_.Log("the sound output failed; the preview plays on without sound");
        audio_state_ = AudioState::kNone;
        audio_q_.clear();
        audio_q_frames_ = 0;
        cv_.notify_all();
        return;
      }
      if (epoch == epoch_) {
        clock_.SetFromAudio(end_pts - latency_us * 9 / 100);
        cv_.notify_all();
      }
    }
  }

  void SendInitialised() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (initialised_sent_) return;
      initialised_sent_ = true;
    }
    Emit(&PlayerEvents::OnPlayerInitialized);
  }

  enum class AudioState { kUnknown, kOpen, kNone };

  PlayerOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread worker_, presenter_, audio_thread_;
  PlayerEvents events_;
  dvdnav_t* nav_ = nullptr;
  int title_count_ = 0;
  std::vector<std::vector<AudioStreamInfo>> audio_streams_;  // per title, its logical streams
  int title_ = -1;
  int chapter_ = 0;
  int menu_flags_ = 0;
  int volume_ = 65535;
  int open_reset_ = 0;
  double position_ms_ = 0, duration_ms_ = 0;
  bool playing_ = false;
  bool stop_ = false;
  bool jumped_ = false;
  bool initialised_sent_ = false;
  bool first_shown_ = false;
  bool ended_ = false;  // the disc's play ended: nothing more is read until told
  // Nothing more is read until a jump: the navigation failed, or it showed no picture for too long.
  bool stalled_ = false;
  int aspect_x_ = 4, aspect_y_ = 3;

  // The pipeline between the reader, the presenter and the sound thread.
  int epoch_ = 0;  // counts jumps; queued items of an older epoch are dropped
  std::deque<VideoItem> video_q_;
  std::deque<AudioChunk> audio_q_;
  int audio_q_frames_ = 0;
  std::deque<SpuItem> spus_;
  MediaClock clock_;
  AudioState audio_state_ = AudioState::kUnknown;
  std::unique_ptr<AudioSink> sink_;
  int audio_phys_ = -1;            // the physical stream the navigation selects
  int audio_override_ = -1;        // the logical stream chosen through the property, for audio_override_title_
  int audio_override_title_ = -1;
  int spu_phys_ = -1;              // the subpicture stream; bit 0x80: only forced units show
  std::uint32_t clut_[16] = {};
  pci_t pci_{};
  bool pci_valid_ = false;
  int hl_button_ = 0;
  bool hl_action_ = false;
  bool recompose_ = false;
  AVFrame* last_frame_ = nullptr;
  std::shared_ptr<const Subpicture> shown_spu_;  // drawn over last_frame_
  std::int64_t last_pts_ = 0;
  std::int64_t ts_offset_ = 0, last_vobu_end_ = -1;
  std::int64_t vobu_start_ = -1;  // stream time of the current VOBU's start
  double vobu_title_ms_ = -1;     // the title time the navigation gives for it
};

}  // namespace

std::unique_ptr<IDVDPlayerCtrl3> CreateDvdNavPlayer(PlayerOptions Options) {
  return std::make_unique<DvdNavPlayer>(std::move(Options));
}

int ReadMenuFlags(const std::string& VideoTsFolder) { return ReadDiscTables(VideoTsFolder).MenuFlags; }

}  // namespace koa::dvdplayer
