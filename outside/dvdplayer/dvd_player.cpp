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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/win32/system/clock.h"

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

// An MPEG-2 video decoder fed from the program stream of the DVD's blocks.
class VideoDecoder {
 public:
  VideoDecoder() {
    av_log_set_level(AV_LOG_QUIET);  // a damaged slice is the disc's matter, not the console's
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    if (!codec) return;
    ctx_ = avcodec_alloc_context3(codec);
    parser_ = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
    if (!ctx_ || !parser_ || avcodec_open2(ctx_, codec, nullptr) < 0) Release();
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~VideoDecoder() {
    Release();
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    if (sws_) sws_freeContext(sws_);
  }
  void Flush() {
    if (ctx_) avcodec_flush_buffers(ctx_);
  }
  // Feeds elementary-stream bytes; each finished picture goes to emit.
  template <class Emit>
  void Feed(const std::uint8_t* data, int size, Emit&& emit) {
    if (!ctx_ || !parser_) return;
    while (size > 0) {
      std::uint8_t* out = nullptr;
      int out_size = 0;
      const int used = av_parser_parse2(parser_, ctx_, &out, &out_size, data, size, AV_NOPTS_VALUE,
                                        AV_NOPTS_VALUE, 0);
      if (used < 0) return;
      data += used;
      size -= used;
      if (out_size > 0) Decode(out, out_size, emit);
    }
  }
  // Sends what the parser still holds (the last picture of a still menu).
  template <class Emit>
  void Drain(Emit&& emit) {
    if (!ctx_ || !parser_) return;
    std::uint8_t* out = nullptr;
    int out_size = 0;
    av_parser_parse2(parser_, ctx_, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (out_size > 0) Decode(out, out_size, emit);
  }

 private:
  template <class Emit>
  void Decode(std::uint8_t* data, int size, Emit&& emit) {
    packet_->data = data;
    packet_->size = size;
    if (avcodec_send_packet(ctx_, packet_) < 0) return;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      const int w = frame_->width, h = frame_->height;
      if (w <= 0 || h <= 0 || w > 4096 || h > 4096) continue;
      sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(frame_->format), w, h, AV_PIX_FMT_RGB32,
                                  SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!sws_) continue;
      rgb_.resize(static_cast<std::size_t>(w) * h * 4);
      std::uint8_t* dst[4] = {rgb_.data(), nullptr, nullptr, nullptr};
      int dst_stride[4] = {w * 4, 0, 0, 0};
      sws_scale(sws_, frame_->data, frame_->linesize, 0, h, dst, dst_stride);
      emit(rgb_.data(), w, h, w * 4);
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
  SwsContext* sws_ = nullptr;
  std::vector<std::uint8_t> rgb_;
};

// Walks the PES packets of one 2048-byte pack and hands the MPEG video payload to sink.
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
    if (id >= 0xE0 && id <= 0xEF && i + 9 <= end) {
      const int hdr = p[i + 8];
      const int start = i + 9 + hdr;
      if (start < end) sink(p + start, end - start);
    }
    i = i + 6 + plen;
  }
}

class DvdNavPlayer final : public IDVDPlayerCtrl3 {
 public:
  ~DvdNavPlayer() override { CloseFolder(); }

  HRESULT OpenFolder(const std::string& Folder) override {
    CloseFolder();
    std::int16_t cancel = 0;
    Progress(0, &cancel);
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
    menu_flags_ = ReadMenuFlags(Folder);
    std::vector<int> audio_counts = ReadAudioCounts(Folder);
    Progress(100, &cancel);
    {
      std::lock_guard<std::mutex> lock(mu_);
      nav_ = nav;
      title_count_ = titles;
      audio_counts_ = std::move(audio_counts);
      title_ = -1;
      chapter_ = 0;
      playing_ = false;
      stop_ = false;
      initialised_sent_ = false;
      position_ms_ = duration_ms_ = 0;
    }
    worker_ = std::thread([this] { Run(); });
    return S_OK;
  }

  HRESULT CloseFolder() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> lock(mu_);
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
    jumped_ = true;
    cv_.notify_all();
    return S_OK;
  }

  HRESULT SeekToTitleChapter(LONG Title, LONG Chapter) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!nav_ || Title < 0 || Title >= title_count_) return E_INVALIDARG;
    if (dvdnav_part_play(nav_, Title + 1, Chapter + 1) != DVDNAV_STATUS_OK) return E_FAIL;
    UpdateTitleLocked();
    jumped_ = true;
    cv_.notify_all();
    return S_OK;
  }

  HRESULT AudioGetStreams(std::vector<std::int32_t>* Streams) override {
    if (!Streams) return E_POINTER;
    Streams->clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (!nav_) return E_FAIL;
    // The streams of the current title, in stream order (none in a menu).
    const int count = title_ >= 0 && title_ < static_cast<int>(audio_counts_.size()) ? audio_counts_[title_] : 0;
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
    pci_t* pci = dvdnav_get_current_nav_pci(nav_);
    if (!pci || dvdnav_mouse_activate(nav_, pci, X, Y) != DVDNAV_STATUS_OK) return S_FALSE;
    jumped_ = true;
    cv_.notify_all();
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
      case kDispIdAudioStream: *Value = nav_ ? std::max<int>(0, dvdnav_get_active_audio_stream(nav_)) : 0; return S_OK;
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
        // The logical stream becomes the preferred one through its language.
        const std::uint16_t lang = dvdnav_audio_stream_to_lang(nav_, static_cast<std::uint8_t>(Value));
        if (lang == 0xFFFF) return E_INVALIDARG;
        char code[3] = {static_cast<char>(lang >> 8), static_cast<char>(lang & 0xFF), 0};
        dvdnav_audio_language_select(nav_, code);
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
    jumped_ = true;
    cv_.notify_all();
    return S_OK;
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

  void Emit(std::function<void()> PlayerEvents::*which) {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> lock(mu_);
      f = events_.*which;
    }
    if (f) f();
  }

  // The worker: reads blocks while playing, decodes the picture and paces it.
  void Run() {
    VideoDecoder video;
    std::uint8_t buf[DVD_VIDEO_LB_LEN];
    auto last = koa::CurrentClock().Now();
    bool first_frame = true;
    int aspect_x = 4, aspect_y = 3;
    auto emit_frame = [&](const std::uint8_t* rgb, int w, int h, int stride) {
      std::function<void(const std::uint8_t*, int, int, int, int, int)> cb;
      {
        std::lock_guard<std::mutex> lock(mu_);
        cb = events_.OnFrame;
      }
      if (cb) cb(rgb, w, h, stride, aspect_x, aspect_y);
      if (first_frame) {
        first_frame = false;
        SendInitialised();
      }
      // About one picture per frame period while playing.
      const auto period = std::chrono::milliseconds(40);
      const auto now = koa::CurrentClock().Now();
      if (now - last < period) koa::CurrentClock().Sleep(period - (now - last));
      last = koa::CurrentClock().Now();
    };
    int idle_blocks = 0;
    for (;;) {
      std::unique_lock<std::mutex> lock(mu_);
      // Before the first picture the control reads on even when paused, so that the open reports
      // that it is ready and shows its first picture.
      cv_.wait(lock, [&] { return stop_ || playing_ || !initialised_sent_ || jumped_; });
      if (stop_) return;
      if (jumped_) {
        jumped_ = false;
        video.Flush();
      }
      int event = 0, len = 0;
      std::uint8_t* block = buf;
      if (dvdnav_get_next_block(nav_, block, &event, &len) != DVDNAV_STATUS_OK) {
        lock.unlock();
        SendInitialised();
        Emit(&PlayerEvents::OnPlayStop);
        std::lock_guard<std::mutex> relock(mu_);
        playing_ = false;
        continue;
      }
      switch (event) {
        case DVDNAV_BLOCK_OK: {
          idle_blocks = 0;
          const int64_t t = dvdnav_get_current_time(nav_);
          if (title_ >= 0 && t >= 0) position_ms_ = static_cast<double>(t) / 90.0;
          const bool paint = playing_ || !initialised_sent_;
          std::vector<std::uint8_t> payload;
          DemuxPack(block, len, [&](const std::uint8_t* d, int n) { payload.insert(payload.end(), d, d + n); });
          lock.unlock();
          if (paint && !payload.empty()) {
            // The parser reads a little past the end of what it is given: zeroed padding.
            const int n = static_cast<int>(payload.size());
            payload.resize(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            video.Feed(payload.data(), n, emit_frame);
          }
          break;
        }
        case DVDNAV_STILL_FRAME: {
          auto* still = reinterpret_cast<dvdnav_still_event_t*>(block);
          lock.unlock();
          video.Drain(emit_frame);
          lock.lock();
          if (still->length < 0xFF) {
            cv_.wait_for(lock, std::chrono::seconds(still->length), [&] { return stop_ || jumped_; });
            if (!jumped_) dvdnav_still_skip(nav_);
          } else {
            // An endless still (a menu) waits for the user.
            cv_.wait(lock, [&] { return stop_ || jumped_; });
          }
          // A jump away from a still leaves the still behind.
          if (jumped_) dvdnav_still_skip(nav_);
          break;
        }
        case DVDNAV_WAIT:
          dvdnav_wait_skip(nav_);
          break;
        case DVDNAV_CELL_CHANGE:
          UpdateTitleLocked();
          lock.unlock();
          Emit(&PlayerEvents::OnChangeCell);
          break;
        case DVDNAV_VTS_CHANGE: {
          aspect_x = dvdnav_get_video_aspect(nav_) == 3 ? 16 : 4;
          aspect_y = aspect_x == 16 ? 9 : 3;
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
          playing_ = false;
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

  void SendInitialised() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (initialised_sent_) return;
      initialised_sent_ = true;
    }
    Emit(&PlayerEvents::OnPlayerInitialized);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread worker_;
  PlayerEvents events_;
  dvdnav_t* nav_ = nullptr;
  int title_count_ = 0;
  std::vector<int> audio_counts_;  // per title, from its title set
  int title_ = -1;
  int chapter_ = 0;
  int menu_flags_ = 0;
  int volume_ = 50;
  int open_reset_ = 0;
  double position_ms_ = 0, duration_ms_ = 0;
  bool playing_ = false;
  bool stop_ = false;
  bool jumped_ = false;
  bool initialised_sent_ = false;
};

}  // namespace

std::vector<int> ReadAudioCounts(const std::string& VideoTsFolder) {
  std::vector<int> counts;
  dvd_logger_cb log{QuietReadLog};
  dvd_reader_t* dvd = DVDOpen2(nullptr, &log, VideoTsFolder.c_str());
  if (!dvd) return counts;
  if (ifo_handle_t* vmg = ifoOpen(dvd, 0)) {
    if (vmg->tt_srpt && vmg->tt_srpt->title) {
      std::vector<int> per_vts(static_cast<std::size_t>(vmg->vmgi_mat ? vmg->vmgi_mat->vmg_nr_of_title_sets : 0) + 1, -1);
      for (int t = 0; t < vmg->tt_srpt->nr_of_srpts; ++t) {
        const int vts = vmg->tt_srpt->title[t].title_set_nr;
        int n = 0;
        if (vts >= 1 && vts < static_cast<int>(per_vts.size())) {
          if (per_vts[vts] < 0) {
            per_vts[vts] = 0;
            if (ifo_handle_t* h = ifoOpen(dvd, vts)) {
              if (h->vtsi_mat) per_vts[vts] = std::min<int>(8, h->vtsi_mat->nr_of_vts_audio_streams);
              ifoClose(h);
            }
          }
          n = per_vts[vts];
        }
        counts.push_back(n);
      }
    }
    ifoClose(vmg);
  }
  DVDClose(dvd);
  return counts;
}

std::unique_ptr<IDVDPlayerCtrl3> CreateDvdNavPlayer() { return std::make_unique<DvdNavPlayer>(); }

int ReadMenuFlags(const std::string& VideoTsFolder) {
  dvd_logger_cb log{QuietReadLog};
  dvd_reader_t* dvd = DVDOpen2(nullptr, &log, VideoTsFolder.c_str());
  if (!dvd) return 0;
  int flags = 0;
  bool title_menu = false;
  if (ifo_handle_t* vmg = ifoOpen(dvd, 0)) {
    title_menu = HasTitleMenu(vmg->pgci_ut);
    if (vmg->vmgi_mat && vmg->vmgi_mat->vmg_nr_of_title_sets >= 1) {
      if (ifo_handle_t* vts = ifoOpen(dvd, 1)) {
        flags = MenuBitsOf(vts->pgci_ut);
        ifoClose(vts);
      }
    }
    ifoClose(vmg);
  }
  // The title menu of a disc without a root menu is what users know as its main menu.
  if (title_menu && !(flags & 0x80)) flags |= 0x80;
  DVDClose(dvd);
  return flags;
}

}  // namespace koa::dvdplayer
