#include "outside/dvdplayer/dvd_player.h"

#include <dvdnav/dvd_types.h>
#include <dvdnav/dvdnav_events.h>
#include <dvdread/dvd_reader.h>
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

#include "outside/dvdplayer/audio_decoder.h"
#include "outside/dvdplayer/media_clock.h"
#include "outside/dvdplayer/navigator.h"
#include "outside/dvdplayer/subpicture.h"

namespace koa::dvdplayer {
namespace {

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
      const std::int64_t period =
          ctx_->framerate.num > 0 ? 90000LL * ctx_->framerate.den / ctx_->framerate.num : 3600;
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
        pts = (static_cast<std::int64_t>(q[0] & 0x0E) << 29) | (q[1] << 22) | ((q[2] & 0xFE) << 14) |
              (q[3] << 7) | (q[4] >> 1);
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

// What the reader thread keeps from one step of the navigation to the next.
struct ReaderState {
  VideoDecoder video;
  AudioDecoder audio;
  SpuAssembler spu_asm;
  std::vector<std::uint8_t> payload;  // a video packet with the parser's padding
  std::vector<NavStep> fetched;
  AudioStreamInfo decoding_audio;
  int idle_blocks = 0;
  int steps_without_picture = 0;
  bool read_since_jump = true;
};

// What a block's packets are decoded against, taken under the lock when the block is read.
struct BlockContext {
  int epoch = 0;
  double title_ms = -1;          // the navigation's title time at the block
  double vobu_ms = -1;           // the title time of its VOBU's start
  std::int64_t vobu_start = -1;  // the stream time of its VOBU's start
  int want_spu = -1;             // the subpicture stream shown
  std::int64_t offset = 0;       // added to the packets' time stamps
};

void DefaultLog(const std::string& line) {
  std::fprintf(stderr, "koa dvdplayer: %s\n", line.c_str());
}

class DvdNavPlayer final : public IDVDPlayerCtrl3 {
 public:
  explicit DvdNavPlayer(PlayerOptions options) : options_(std::move(options)) {
    if (!options_.Log) options_.Log = DefaultLog;
    if (!options_.MakeNavigator) options_.MakeNavigator = [] { return StartNavigationServer(); };
    // The navigation of the first open starts now, so that the open does not wait for it.
    spare_ = options_.MakeNavigator();
  }
  ~DvdNavPlayer() override {
    Close(false);
    spare_.reset();
    if (last_frame_) av_frame_free(&last_frame_);
  }

  HRESULT OpenFolder(const std::string& Folder) override {
    CloseFolder();
    // Each disc gets a navigation of its own: the one started for it beforehand, or a new one. It
    // reads the disc's tables while the progress is shown.
    std::unique_ptr<Navigator> nav = std::move(spare_);
    if (!nav || nav->Lost(nullptr)) nav = options_.MakeNavigator();
    if (nav) nav->StartOpen(Folder);
    std::int16_t cancel = 0;
    Progress(0, &cancel);
    Progress(30, &cancel);
    NavDiscInfo info;
    std::string why;
    if (!nav || !nav->Open(Folder, &info, &why)) {
      if (nav && nav->Lost(&why)) nav = options_.MakeNavigator();  // the next open starts afresh
      spare_ = std::move(nav);
      options_.Log("cannot preview " + Folder + ": " + (why.empty() ? "the navigation failed" : why));
      return E_FAIL;
    }
    Progress(60, &cancel);
    std::vector<std::vector<AudioStreamInfo>> streams;
    for (const auto& title : info.AudioStreams) {
      auto& out = streams.emplace_back();
      for (const NavAudioStream& a : title)
        out.push_back(AudioStreamInfo{static_cast<AudioCoding>(a.Coding), a.Physical, a.Usable});
    }
    Progress(100, &cancel);
    Navigator* opened = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      nav_ = std::move(nav);
      folder_ = Folder;
      lost_ = lost_told_ = false;
      menu_flags_ = info.MenuFlags;
      title_count_ = info.TitleCount;
      audio_streams_ = std::move(streams);
      languages_.clear();
      state_ = NavState{};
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
      opened = nav_.get();
    }
    // A navigation that ends while the play waits (paused, or its queues full) is noticed at once,
    // not at the next thing asked of it.
    opened->OnLost([this, opened] {
      std::lock_guard<std::mutex> lock(mu_);
      if (nav_.get() == opened) LostLocked();
    });
    worker_ = std::thread([this] { Run(); });
    presenter_ = std::thread([this] { Present(); });
    audio_thread_ = std::thread([this] { PlayAudio(); });
    return S_OK;
  }

  HRESULT CloseFolder() override {
    Close(true);
    return S_OK;
  }

  HRESULT Play() override { return SetPlaying(true); }
  HRESULT Pause() override { return SetPlaying(false); }

  HRESULT Seek(double Milliseconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!OpenLocked() || title_ < 0) return E_FAIL;
    const double ms = std::max(0.0, Milliseconds);
    NavState state;
    nav_->TimeSearch(static_cast<uint64_t>(ms * 90.0), &state);
    CheckLostLocked();
    if (lost_) return E_FAIL;
    state_ = state;
    position_ms_ = ms;
    JumpLocked();
    return S_OK;
  }

  HRESULT SeekToTitleChapter(LONG Title, LONG Chapter) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!OpenLocked() || Title < 0 || Title >= title_count_) return E_INVALIDARG;
    NavState state;
    if (!nav_->PartPlay(Title + 1, Chapter + 1, &state)) {
      CheckLostLocked();
      return E_FAIL;
    }
    UpdateTitleLocked(state);
    JumpLocked();
    return S_OK;
  }

  HRESULT AudioGetStreams(std::vector<std::int32_t>* Streams) override {
    if (!Streams) return E_POINTER;
    Streams->clear();
    std::lock_guard<std::mutex> lock(mu_);
    if (!OpenLocked()) return E_FAIL;
    // The streams of the current title, in stream order (none in a menu).
    const int count = title_ >= 0 && title_ < static_cast<int>(audio_streams_.size())
                          ? static_cast<int>(audio_streams_[title_].size())
                          : 0;
    for (int s = 0; s < count; ++s) {
      const std::uint16_t lang = LanguageLocked(s);
      Streams->push_back(static_cast<std::int32_t>((lang == 0xFFFF ? 0 : lang) | (1u << 16)));
    }
    return S_OK;
  }

  HRESULT GetAspect(LONG* X, LONG* Y) override {
    if (!X || !Y) return E_POINTER;
    std::lock_guard<std::mutex> lock(mu_);
    const bool wide = OpenLocked() && state_.Aspect == 3;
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

  // A click or a mouse move over a menu takes the button from the highlight information of the
  // picture shown: the navigation may already have read on past it.
  HRESULT MouseActivate(LONG X, LONG Y) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!OpenLocked()) return E_FAIL;
    ToButtonPlaneLocked(&X, &Y);
    const int button = pci_valid_ ? ButtonAt(pci_, X, Y) : 0;
    if (button <= 0) return S_FALSE;
    NavState state;
    if (!nav_->ActivateButton(pci_, button, &state)) {
      CheckLostLocked();
      return S_FALSE;
    }
    state_ = state;
    // The pressed button shows its activation colours until the jump shows what it leads to.
    hl_button_ = button;
    hl_action_ = true;
    recompose_ = true;
    JumpLocked();
    return S_OK;
  }

  HRESULT MouseSelect(LONG X, LONG Y) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!OpenLocked()) return E_FAIL;
    ToButtonPlaneLocked(&X, &Y);
    const int button = pci_valid_ ? ButtonAt(pci_, X, Y) : 0;
    if (button <= 0) return S_FALSE;
    NavState state;
    if (!nav_->SelectButton(pci_, button, &state)) {
      CheckLostLocked();
      return S_FALSE;
    }
    state_.Button = state.Button;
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
      case kDispIdPosition:
        *Value = position_ms_;
        return S_OK;
      case kDispIdDuration:
        *Value = duration_ms_;
        return S_OK;
      case kDispIdOpenReset:
        *Value = open_reset_;
        return S_OK;
      case kDispIdVolume:
        *Value = volume_;
        return S_OK;
      case kDispIdTitleCount:
        *Value = title_count_;
        return S_OK;
      case kDispIdTitle:
        *Value = title_;
        return S_OK;
      case kDispIdChapter:
        *Value = chapter_;
        return S_OK;
      case kDispIdAudioStream:
        *Value = OpenLocked() ? std::max(0, LogicalAudioStreamLocked()) : 0;
        return S_OK;
      case kDispIdMenuFlags:
        *Value = OpenLocked() ? menu_flags_ : 0;
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

  HRESULT PutProperty(int DispId, double Value) override {
    std::lock_guard<std::mutex> lock(mu_);
    switch (DispId) {
      case kDispIdVolume:
        volume_ = std::clamp(static_cast<int>(Value), 0, 65535);
        return S_OK;
      case kDispIdOpenReset:
        open_reset_ = static_cast<int>(Value);
        return S_OK;
      case kDispIdAudioStream: {
        if (!OpenLocked()) return E_FAIL;
        const int logical = static_cast<int>(Value);
        if (title_ < 0 || title_ >= static_cast<int>(audio_streams_.size()) || logical < 0 ||
            logical >= static_cast<int>(audio_streams_[title_].size()) ||
            !audio_streams_[title_][logical].Usable)
          return E_INVALIDARG;
        // The stream plays from now on for this title; its language becomes the preferred one for
        // titles that follow.
        audio_override_ = logical;
        audio_override_title_ = title_;
        const std::uint16_t lang = LanguageLocked(logical);
        if (lang != 0 && lang != 0xFFFF)
          nav_->SelectAudioLanguage(
              std::string{static_cast<char>(lang >> 8), static_cast<char>(lang & 0xFF)});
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
  // Stops the threads and ends the disc's navigation; Again: the player goes on and starts the next
  // disc's navigation at once.
  void Close(bool again) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (presenter_.joinable()) presenter_.join();
    if (audio_thread_.joinable()) audio_thread_.join();
    std::unique_ptr<Navigator> nav;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ResetPipelineLocked();
      nav = std::move(nav_);
      title_count_ = 0;
      menu_flags_ = 0;
    }
    const bool had = nav != nullptr;
    nav.reset();  // ends its server
    if (had && again && !spare_) spare_ = options_.MakeNavigator();
  }

  // The navigation is gone (its server died or hung): the play ends, the reader reports the end once,
  // and every member fails until the next open.
  void LostLocked() {
    if (lost_) return;
    lost_ = true;
    std::string why = "the navigation failed";
    if (nav_) nav_->Lost(&why);
    options_.Log("cannot preview " + folder_ + ": " + why);
    playing_ = false;
    ended_ = true;
    stalled_ = true;
    menu_flags_ = 0;
    title_ = -1;
    chapter_ = 0;
    duration_ms_ = 0;
    pending_.clear();
    clock_.Pause();
    cv_.notify_all();
  }
  bool OpenLocked() const { return nav_ && !lost_; }
  // After a command failed: was it the navigation that went?
  void CheckLostLocked() {
    if (nav_ && !lost_ && nav_->Lost(nullptr)) LostLocked();
  }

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
    if (!OpenLocked()) return E_FAIL;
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
    if (!OpenLocked()) return E_FAIL;
    NavState state;
    if (!nav_->MenuCall(id, &state)) {
      CheckLostLocked();
      return E_FAIL;
    }
    UpdateTitleLocked(state);
    JumpLocked();
    return S_OK;
  }

  // A point of the picture on the plane the menu buttons lie on (720 wide, full height): a
  // half-size picture is scaled up to it.
  void ToButtonPlaneLocked(LONG* x, LONG* y) const {
    if (last_frame_ && last_frame_->width > 0 && last_frame_->width < 704) *x = *x * 720 / last_frame_->width;
    if (last_frame_ && last_frame_->height > 0 && last_frame_->height <= 288) *y *= 2;
  }

  // A stream's language code, asked of the navigation once per title.
  std::uint16_t LanguageLocked(int stream) {
    std::vector<std::uint16_t>& codes = languages_[title_];
    if (codes.empty()) codes.assign(8, 0);
    if (stream < 0 || stream >= 8) return 0xFFFF;
    if (codes[stream] == 0) {
      codes[stream] = nav_->AudioStreamLanguage(stream);
      if (codes[stream] == 0) codes[stream] = 0xFFFF;
      CheckLostLocked();
    }
    return codes[stream];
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
    pending_.clear();  // read from the place left behind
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

  void UpdateTitleLocked(const NavState& state) {
    state_ = state;
    if (state.Title <= 0) {
      title_ = -1;
      chapter_ = 0;
      duration_ms_ = 0;
      return;
    }
    title_ = state.Title - 1;
    chapter_ = std::max(0, state.Part - 1);
    duration_ms_ = state.DurationMs;
  }

  // The logical audio stream that plays: the one chosen through the property for this title, else
  // the one the disc's navigation selects.
  int LogicalAudioStreamLocked() const {
    if (audio_override_ >= 0 && audio_override_title_ == title_) return audio_override_;
    return state_.AudioStream;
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
    ReaderState r;
    for (;;) {
      std::unique_lock<std::mutex> lock(mu_);
      // Paused, the reader still fills the queues: the open shows its first picture and reports
      // that it is ready, a still menu gets its buttons, and playing starts at once.
      cv_.wait(lock, [&] {
        return stop_ || jumped_ || (lost_ && !lost_told_) ||
               (!stalled_ && (playing_ || !first_shown_ ||
                              (!ended_ && static_cast<int>(video_q_.size()) < kMaxQueuedPictures)));
      });
      if (stop_) return;
      if (lost_) {
        TellLostLocked(lock);
        continue;
      }
      if (jumped_) RestartAfterJumpLocked(r);
      if (pending_.empty()) {
        if (!FetchStepsLocked(lock, r)) return;
        continue;
      }
      if (++r.steps_without_picture > kMaxStepsWithoutPicture) {
        StallLocked(lock);
        continue;
      }
      NavStep step = std::move(pending_.front());
      pending_.pop_front();
      TakeStepLocked(lock, r, step);
    }
  }

  // The play ends with the navigation; the frame hears of it as the end of play, once.
  void TellLostLocked(std::unique_lock<std::mutex>& lock) {
    if (lost_told_) return;
    lost_told_ = true;
    lock.unlock();
    SendInitialised();
    Emit(&PlayerEvents::OnPlayStop);
  }

  // After a jump the decoders and the time base start afresh.
  void RestartAfterJumpLocked(ReaderState& r) {
    jumped_ = false;
    r.read_since_jump = false;
    r.steps_without_picture = 0;
    r.video.Flush();
    r.audio.Flush();
    r.spu_asm.Reset();
    ts_offset_ = 0;
    last_vobu_end_ = -1;
    vobu_start_ = -1;
    vobu_title_ms_ = -1;
  }

  // Reads the next steps of the navigation into pending_; false when the player stops meanwhile.
  bool FetchStepsLocked(std::unique_lock<std::mutex>& lock, ReaderState& r) {
    // The steps are fetched without the lock: the frame's calls go on meanwhile, also while a
    // navigation that stopped answering is waited for.
    Navigator* nav = nav_.get();
    r.fetched.clear();
    std::uint64_t at = 0;
    lock.unlock();
    const bool ok = nav->Next(&r.fetched, nullptr, &at);
    lock.lock();
    if (stop_) return false;
    if (!ok) {
      LostLocked();
      return true;
    }
    // Steps read before a jump that came meanwhile belong to the place left behind.
    if (at == nav->Moves())
      for (NavStep& f : r.fetched) pending_.push_back(std::move(f));
    return true;
  }

  // Too many steps without a picture: reading stops until the next jump.
  void StallLocked(std::unique_lock<std::mutex>& lock) {
    options_.Log("no picture in " + std::to_string(kMaxStepsWithoutPicture) +
                 " steps of the disc's navigation: reading stops until the next jump");
    playing_ = false;
    stalled_ = true;
    clock_.Pause();
    lock.unlock();
    SendInitialised();
  }

  // One step of the navigation: a block to decode or an event to follow.
  void TakeStepLocked(std::unique_lock<std::mutex>& lock, ReaderState& r, NavStep& step) {
    const int epoch = epoch_;
    const int event = step.Event;
    const int len = static_cast<int>(step.Data.size());
    // An event's bytes are read as its structure: never past what was given.
    if (step.Data.size() < 256) step.Data.resize(256, 0);
    std::uint8_t* block = step.Data.data();
    state_ = step.State;
    if (event == kNavError) {
      playing_ = false;
      ended_ = true;
      stalled_ = true;  // the same error again and again until something else is asked
      clock_.Pause();
      lock.unlock();
      SendInitialised();
      Emit(&PlayerEvents::OnPlayStop);
      return;
    }
    switch (event) {
      case DVDNAV_BLOCK_OK:
        ReadBlockLocked(lock, r, step, block, len, epoch);
        break;
      case DVDNAV_NAV_PACKET:
        if (step.HasPci) NavPacketLocked(step.Pci, step.State.Button);
        break;
      case DVDNAV_HIGHLIGHT: {
        hl_button_ = step.State.Button;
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
          r.spu_asm.Reset();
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
      case DVDNAV_STILL_FRAME:
        HoldStillLocked(lock, r, reinterpret_cast<dvdnav_still_event_t*>(block)->length, epoch);
        break;
      case DVDNAV_WAIT:
        // The navigation waits until what was read has been shown.
        cv_.wait(lock, [&] { return stop_ || jumped_ || video_q_.empty() || !playing_; });
        nav_->WaitSkip();
        break;
      case DVDNAV_CELL_CHANGE:
        UpdateTitleLocked(step.State);
        lock.unlock();
        Emit(&PlayerEvents::OnChangeCell);
        break;
      case DVDNAV_VTS_CHANGE: {
        aspect_x_ = step.State.Aspect == 3 ? 16 : 4;
        aspect_y_ = aspect_x_ == 16 ? 9 : 3;
        UpdateTitleLocked(step.State);
        lock.unlock();
        Emit(&PlayerEvents::OnChangeSource);
        break;
      }
      case DVDNAV_HOP_CHANNEL:
        lock.unlock();
        r.video.Flush();
        break;
      case DVDNAV_STOP:
        EndPlayLocked(lock, epoch);
        break;
      case DVDNAV_NOP:
        if (++r.idle_blocks > 1000) {  // a disc that never shows anything still reports ready
          lock.unlock();
          SendInitialised();
        }
        break;
      default:
        break;
    }
  }

  // A block of the disc: its packs are demultiplexed and decoded without the lock, against what
  // was wanted when it was read.
  void ReadBlockLocked(std::unique_lock<std::mutex>& lock, ReaderState& r, const NavStep& step,
                       const std::uint8_t* block, int len, int epoch) {
    r.idle_blocks = 0;
    r.read_since_jump = true;
    const int64_t t = step.State.Time;
    BlockContext block_at;
    block_at.epoch = epoch;
    block_at.title_ms = title_ >= 0 && t >= 0 ? static_cast<double>(t) / 90.0 : -1;
    if (first_shown_ == false && block_at.title_ms >= 0) position_ms_ = block_at.title_ms;
    // The navigation's time moves a whole VOBU at a time; a picture's own place in the title
    // follows from its time stamp against the VOBU's start.
    if (vobu_title_ms_ < 0 && block_at.title_ms >= 0) vobu_title_ms_ = block_at.title_ms;
    block_at.vobu_ms = vobu_title_ms_;
    block_at.vobu_start = vobu_start_;
    AudioStreamInfo want_audio = WantedAudioLocked();
    if (audio_state_ == AudioState::kNone) want_audio.Usable = false;
    block_at.want_spu = spu_phys_;
    block_at.offset = ts_offset_;
    lock.unlock();
    if (!(want_audio == r.decoding_audio)) {
      r.audio.Flush();
      r.decoding_audio = want_audio;
    }
    DemuxPack(block, len, [&](int id, const std::uint8_t* d, int n, std::int64_t pts) {
      const std::int64_t at = pts < 0 ? -1 : pts + block_at.offset;
      if (id >= 0xE0 && id <= 0xEF) {
        DecodeVideo(r, block_at, d, n, at);
        return;
      }
      const int sub = id == 0xBD && n > 0 ? d[0] : -1;
      if (id == 0xBD && sub >= 0x20 && sub <= 0x3F) {
        DecodeSubpicture(r, block_at, sub, d, n, at);
        return;
      }
      DecodeAudio(r, block_at, id, sub, d, n, at);
    });
  }

  // A video packet: its pictures join the presenter's queue, each with its place in the title.
  void DecodeVideo(ReaderState& r, const BlockContext& block_at, const std::uint8_t* d, int n,
                   std::int64_t at) {
    // The parser reads a little past the end of what it is given: zeroed padding.
    r.payload.assign(d, d + n);
    r.payload.resize(r.payload.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    r.video.Feed(r.payload.data(), n, at, [&](AVFrame* f, std::int64_t fpts) {
      std::unique_lock<std::mutex> l(mu_);
      if (!WaitForRoom(l, block_at.epoch,
                       [&] { return static_cast<int>(video_q_.size()) >= kMaxQueuedPictures; })) {
        av_frame_free(&f);
        return;
      }
      const double at_ms =
          block_at.vobu_ms < 0 || block_at.vobu_start < 0
              ? block_at.title_ms
              : std::max(0.0, block_at.vobu_ms + static_cast<double>(fpts - block_at.vobu_start) / 90.0);
      video_q_.push_back(VideoItem{f, fpts, at_ms, block_at.epoch});
      r.steps_without_picture = 0;
      cv_.notify_all();
    });
  }

  // A subpicture packet of the wanted stream: a whole unit that shows joins the subpictures.
  void DecodeSubpicture(ReaderState& r, const BlockContext& block_at, int sub, const std::uint8_t* d, int n,
                        std::int64_t at) {
    if (block_at.want_spu < 0 || (block_at.want_spu & 0x1F) != (sub & 0x1F)) return;
    if (!r.spu_asm.Add(d + 1, n - 1, at)) return;
    auto unit = DecodeSpu(r.spu_asm.Unit().data(), static_cast<int>(r.spu_asm.Unit().size()));
    if (!unit || !unit->Shown) return;
    std::lock_guard<std::mutex> l(mu_);
    if (block_at.epoch != epoch_) return;
    const std::int64_t base = r.spu_asm.UnitPts() >= 0 ? r.spu_asm.UnitPts() : last_pts_;
    SpuItem item;
    item.Start = base + unit->Start;
    item.Stop = unit->Stop >= 0 ? base + unit->Stop : -1;
    item.Epoch = block_at.epoch;
    item.Spu = std::make_shared<Subpicture>(std::move(*unit));
    spus_.push_back(std::move(item));
    if (spus_.size() > 16) spus_.pop_front();
    recompose_ = true;  // a still menu's buttons may come after its picture
    cv_.notify_all();
  }

  // An audio packet of the stream being decoded: its samples join the sound thread's queue.
  void DecodeAudio(ReaderState& r, const BlockContext& block_at, int id, int sub, const std::uint8_t* d,
                   int n, std::int64_t at) {
    const AudioCoding coding = AudioCodingOf(id, sub);
    if (coding == AudioCoding::kNone || !r.decoding_audio.Usable ||
        AudioStreamNumberOf(id, sub) != r.decoding_audio.Physical ||
        (r.decoding_audio.Coding != AudioCoding::kNone && r.decoding_audio.Coding != coding))
      return;
    const int skip = id == 0xBD ? 4 : 0;  // substream, frame count, access-unit pointer
    if (n <= skip) return;
    r.audio.Feed(coding, d + skip, n - skip, at, [&](const std::int16_t* s, int frames, std::int64_t apts) {
      std::unique_lock<std::mutex> l(mu_);
      if (audio_state_ == AudioState::kNone) return;
      if (!WaitForRoom(l, block_at.epoch, [&] { return audio_q_frames_ >= kMaxQueuedAudioFrames; })) return;
      AudioChunk c;
      c.Samples.assign(s, s + static_cast<std::size_t>(frames) * AudioDecoder::kChannels);
      c.Pts = apts;
      c.Epoch = block_at.epoch;
      audio_q_frames_ += frames;
      audio_q_.push_back(std::move(c));
      cv_.notify_all();
    });
  }

  // A VOBU's navigation packet: its time base and its buttons.
  void NavPacketLocked(const pci_t& pci, int button) {
    // A VOBU that does not start where the one before ended starts a new time base: the stream
    // time runs on across it, so that the clock never jumps.
    const std::int64_t s = pci.pci_gi.vobu_s_ptm, e = pci.pci_gi.vobu_e_ptm;
    if (last_vobu_end_ >= 0 && s != last_vobu_end_) ts_offset_ += last_vobu_end_ - s;
    last_vobu_end_ = e;
    vobu_start_ = s + ts_offset_;
    vobu_title_ms_ = -1;  // taken from the VOBU's first block
    const bool had_buttons = pci_valid_ && (pci_.hli.hl_gi.hli_ss & 3) != 0;
    pci_ = pci;
    pci_valid_ = true;
    const bool has_buttons = (pci_.hli.hl_gi.hli_ss & 3) != 0;
    if (button != hl_button_ || had_buttons != has_buttons) {
      hl_button_ = button;
      hl_action_ = false;
      recompose_ = true;
      cv_.notify_all();
    }
  }

  // A still: the picture read so far shows, then the reader holds for the still's length (an
  // endless one until the user acts) before the navigation goes on.
  void HoldStillLocked(std::unique_lock<std::mutex>& lock, ReaderState& r, int length, int epoch) {
    if (!r.read_since_jump) {
      // The still of the place left behind, reported once more after a jump: nothing of the
      // new place shows yet, so there is nothing to hold.
      nav_->StillSkip();
      return;
    }
    lock.unlock();
    r.video.Drain([&](AVFrame* f, std::int64_t fpts) {
      std::lock_guard<std::mutex> l(mu_);
      if (epoch != epoch_) {
        av_frame_free(&f);
        return;
      }
      video_q_.push_back(VideoItem{f, fpts, -1, epoch});
      r.steps_without_picture = 0;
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
    nav_->StillSkip();
  }

  // The disc's play ends where the reader is: what is queued is still shown and heard (a pause
  // holds it, a jump or a close drops it) before play stops.
  void EndPlayLocked(std::unique_lock<std::mutex>& lock, int epoch) {
    cv_.wait(lock,
             [&] { return stop_ || jumped_ || epoch != epoch_ || (video_q_.empty() && audio_q_.empty()); });
    if (stop_ || jumped_ || epoch != epoch_) return;
    playing_ = false;
    ended_ = true;
    clock_.Pause();
    lock.unlock();
    SendInitialised();
    Emit(&PlayerEvents::OnPlayStop);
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
        ButtonArea area;
        if (ButtonAreaOf(pci_, hl_button_, hl_action_, &area)) {
          hl = Highlight{area.Sx, area.Sy, area.Ex, area.Ey, area.Palette};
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
        sws = sws_getCachedContext(sws, w, h, static_cast<AVPixelFormat>(show->format), w, h,
                                   AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (sws) {
          // libswscale may store up to 15 pixels past the end of the last row.
          rgb.resize(static_cast<std::size_t>(w) * h * 4 + 64);
          std::uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
          int dst_stride[4] = {w * 4, 0, 0, 0};
          sws_scale(sws, show->data, show->linesize, 0, h, dst, dst_stride);
          if (spu)
            BlendSpu(*spu, clut, has_hl ? &hl : nullptr, rgb.data(), w, h, w * 4, 720, h <= 288 ? h * 2 : h);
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
        return stop_ || sink_epoch != epoch_ || (playing_ && !audio_q_.empty()) ||
               (!playing_ && !recent.empty());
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
        const std::size_t frames =
            std::min(recent.size() / AudioDecoder::kChannels,
                     static_cast<std::size_t>(unheard_us * AudioDecoder::kRate / 1000000));
        if (frames > 0 && sink_epoch == epoch_) {
          AudioChunk back;
          back.Samples.assign(recent.end() - static_cast<std::ptrdiff_t>(frames * AudioDecoder::kChannels),
                              recent.end());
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
      const std::int64_t end_pts =
          c.Pts + static_cast<std::int64_t>(c.Offset + n) * 90000 / AudioDecoder::kRate;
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
  std::unique_ptr<Navigator> nav_;    // the open disc's navigation
  std::unique_ptr<Navigator> spare_;  // started for the next open
  std::string folder_;
  bool lost_ = false;            // the navigation went during the play
  bool lost_told_ = false;       // and the reader reported the end of play
  NavState state_;               // the navigation's state at the step the reader is at
  std::deque<NavStep> pending_;  // steps read ahead
  std::map<int, std::vector<std::uint16_t>> languages_;  // audio stream languages by title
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
  int audio_phys_ = -1;      // the physical stream the navigation selects
  int audio_override_ = -1;  // the logical stream chosen through the property, for audio_override_title_
  int audio_override_title_ = -1;
  int spu_phys_ = -1;  // the subpicture stream; bit 0x80: only forced units show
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

}  // namespace koa::dvdplayer
