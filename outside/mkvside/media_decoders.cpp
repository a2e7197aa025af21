/*
 * Wraps libavcodec, libswresample, libswscale and libogg behind the module's audio and video
 * decoders, its video encoder and its PCM helpers. Audio decoding turns each packet into
 * interleaved 32-bit samples at the stream's own rate and channel count; the codec opens from the
 * set-up bytes, from Ogg header packets, or from the first packet's content, and Opus pre-skip
 * samples are dropped. Video decoding scales every picture to the stream size as packed BGRA, and
 * video encoding converts BGRA back, maps each packet to its caller time and repacks H.264 as
 * length-prefixed units with an avcC record. Each Create silences library logging, checks its
 * arguments and returns null when opening fails; Reset clears decoder state after a seek.
 */
#include "outside/mkvside/media_decoders.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}
#include <ogg/ogg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "outside/media/padded_frame.h"

namespace koa::outside {

namespace {

// Lowers the library's log level once per process; every Create calls it first.
void Quiet() {
  // Damaged input is reported by what comes out, not by the library's console notes.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_FATAL);
    return true;
  }();
  (void)quiet;
}

// The libav free functions take a pointer to the pointer, so each deleter passes the address of
// its own copy.
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct SwsDeleter {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// An empty set-up succeeds with no extradata, and more than 16 MiB is refused. The buffer is
// zeroed and padded past its end, as libavcodec requires for extradata, and the context then owns
// it.
bool SetExtradata(AVCodecContext* c, const uint8_t* data, size_t size) {
  if (!size) return true;
  if (size > (1u << 24)) return false;
  c->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!c->extradata) return false;
  std::memcpy(c->extradata, data, size);
  c->extradata_size = static_cast<int>(size);
  return true;
}

// Sends one packet (or the end of the stream) and hands every frame that comes out to `take`.
template <class Take>
bool SendAndReceive(AVCodecContext* c, AVPacket* p, AVFrame* f, Take&& take) {
  int r = avcodec_send_packet(c, p);
  // A refused packet (damaged data) is dropped; the decoder stays usable for the next one.
  (void)r;
  // Drains every frame the decoder has ready. EAGAIN means it wants more input, and EOF means a
  // drain is complete.
  for (;;) {
    r = avcodec_receive_frame(c, f);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
    // Invalid data while receiving counts as success, so a damaged stream keeps decoding. Any
    // other error, or a false from take, ends the call with false.
    if (r < 0) return r == AVERROR_INVALIDDATA;
    const bool ok = take(f);
    av_frame_unref(f);
    if (!ok) return false;
  }
}

// ---- Audio ---------------------------------------------------------------------------------------

class AvAudioDecoder final : public AudioDecoder {
 public:
  AvAudioDecoder(uint32_t tag, int rate, int channels, std::vector<uint8_t> setup)
      : tag_(tag), rate_(rate), channels_(channels), setup_(std::move(setup)) {
    av_channel_layout_default(&out_layout_, channels);
  }
  ~AvAudioDecoder() override { av_channel_layout_uninit(&in_layout_); }

  // FLAC opens at once with the set-up bytes as extradata; Opus checks its identification header
  // first.
  bool Init() {
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) return false;
    if (IsFlac()) return Open(AV_CODEC_ID_FLAC, setup_.data(), setup_.size());
    if (tag_ == kOpusTag) {
      // The identification header names the samples the encoder put before the stream's start.
      if (setup_.size() < 19 || std::memcmp(setup_.data(), "OpusHead", 8) != 0) return false;
      // Bytes 10 and 11 hold the pre-skip little-endian: 0x38 then 0x01 give 312.
      pre_skip_ = setup_[10] | setup_[11] << 8;
      skip_ = pre_skip_;
      return Open(AV_CODEC_ID_OPUS, setup_.data(), setup_.size());
    }
    return true;  // the others open on their first frame, which tells what they are
  }

  // Empty input is accepted and produces no output.
  bool Decode(const uint8_t* data, size_t size, std::vector<int32_t>& pcm) override {
    if (!data || !size) return true;
    // This tag's input is Ogg pages, and packets 0 to 2 are the headers. Packet 0 starts a new
    // stream and drops the open decoder, and each header is kept only if it arrives in order. Once
    // the third is kept, the three are Xiph-laced into the decoder's extradata. Audio packets that
    // arrive while no decoder is open are skipped.
    if (tag_ == 0x674F) {
      for (OggPackets::Packet& p : ogg_.Feed(data, size)) {
        if (p.number < 3) {
          if (p.number == 0) {
            headers_.clear();
            ctx_.reset();
          }
          if (headers_.size() == static_cast<size_t>(p.number)) headers_.push_back(std::move(p.data));
          if (headers_.size() == 3) {
            const std::vector<uint8_t> lace = XiphLace(headers_);
            if (!Open(AV_CODEC_ID_VORBIS, lace.data(), lace.size())) return false;
          }
          continue;
        }
        if (ctx_ && !Packet(p.data.data(), p.data.size(), pcm)) return false;
      }
      return true;
    }
    // Other tags open on the first packet whose codec CodecFor can name; earlier packets are
    // dropped.
    if (!ctx_) {
      const AVCodecID id = CodecFor(data, size);
      if (id == AV_CODEC_ID_NONE) return true;  // no frame header yet: nothing to decode
      if (!Open(id, nullptr, 0)) return false;
    }
    return Packet(data, size, pcm);
  }

  // Flushes the decoder, restores the pre-skip, re-initialises the resampler and drops any partial
  // Ogg page held from before.
  void Reset() override {
    if (ctx_) avcodec_flush_buffers(ctx_.get());
    // A block's time is when its samples after the pre-skip are heard, wherever reading starts.
    skip_ = pre_skip_;
    if (swr_) swr_init(swr_.get());
    ogg_.Reset();
  }

 private:
  static constexpr uint32_t kOpusTag = 0x704F;
  bool IsFlac() const { return tag_ == 0x24 || tag_ == 0xF1AC; }

  // Fixed tags map straight to a decoder, whatever the data. Tags 0x50 and 0x55 are not listed
  // here, so they always go to the header scan below.
  AVCodecID CodecFor(const uint8_t* p, size_t n) const {
    switch (tag_) {
      case 0x03:
        return AV_CODEC_ID_PCM_F32LE;
      case 0x92:
      case 0x2000:
        return AV_CODEC_ID_AC3;
      case 0x08:
      case 0x2001:
        return AV_CODEC_ID_DTS;
      case 0xA106:
      case 0xFF:
        return AV_CODEC_ID_AAC;
      default:
        break;
    }
    // MPEG audio: the layer of the first frame header chooses the decoder.
    for (size_t i = 0; i + 1 < n; ++i) {
      // A frame header starts with 0xFF and then a byte whose top three bits are set; bits 2-1 of
      // that byte give the layer. For FF FB they are 1, picking MP3, and FF FD gives 2, picking
      // MP2. The value 0 picks nothing, so the scan moves on.
      if (p[i] != 0xFF || (p[i + 1] & 0xE0) != 0xE0) continue;
      switch ((p[i + 1] >> 1) & 3) {
        case 3:
          return AV_CODEC_ID_MP1;
        case 2:
          return AV_CODEC_ID_MP2;
        case 1:
          return AV_CODEC_ID_MP3;
        default:
          break;
      }
    }
    return AV_CODEC_ID_NONE;
  }

  // Any open decoder is dropped first, so a failure leaves none. The stream's rate and channel
  // count are only hints, and S32 is a request the decoder may ignore, which is why Convert
  // resamples whatever format comes out.
  bool Open(AVCodecID id, const uint8_t* extra, size_t extra_size) {
    ctx_.reset();
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return false;
    ContextPtr c(avcodec_alloc_context3(codec));
    if (!c || !SetExtradata(c.get(), extra, extra_size)) return false;
    c->sample_rate = rate_;
    av_channel_layout_default(&c->ch_layout, channels_);
    c->request_sample_fmt = AV_SAMPLE_FMT_S32;
    if (avcodec_open2(c.get(), codec, nullptr) < 0) return false;
    ctx_ = std::move(c);
    return true;
  }

  bool Packet(const uint8_t* data, size_t size, std::vector<int32_t>& pcm) {
    // The limit keeps size plus padding within an int; the data is copied into a fresh packet
    // buffer that av_new_packet pads with zeros.
    if (size > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
    av_packet_unref(packet_.get());
    if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0) return false;
    std::memcpy(packet_->data, data, size);
    return SendAndReceive(ctx_.get(), packet_.get(), frame_.get(),
                          [&](AVFrame* f) { return Convert(f, pcm); });
  }

  // Brings one decoded frame to 32-bit samples at the stream's rate and channel count.
  bool Convert(AVFrame* f, std::vector<int32_t>& pcm) {
    // With 312 pre-skip samples left and a 960-sample frame, the first 312 are skipped and 648 are
    // converted; a frame no longer than what is left is dropped whole.
    if (f->nb_samples <= 0) return true;
    int skip = 0;
    if (skip_ > 0) {
      // Opus: the pre-skip counts samples at 48 kHz, the rate the decoder gives.
      skip = std::min(skip_, f->nb_samples);
      skip_ -= skip;
      if (skip == f->nb_samples) return true;
    }
    AVChannelLayout layout{};
    // A layout with no channel order, or with no channels, is replaced by the default layout for
    // the frame's channel count, or for the stream's when the frame gives none.
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels <= 0) {
      av_channel_layout_default(&layout, f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : channels_);
    } else if (av_channel_layout_copy(&layout, &f->ch_layout) < 0) {
      return false;
    }
    // The resampler is rebuilt whenever the input rate, format or layout changes; its output is
    // always interleaved S32 at rate_ in out_layout_. in_format_ starts at -1, so the first frame
    // always builds one.
    if (!swr_ || f->sample_rate != in_rate_ || f->format != in_format_ ||
        av_channel_layout_compare(&layout, &in_layout_) != 0) {
      SwrContext* s = nullptr;
      if (swr_alloc_set_opts2(&s, &out_layout_, AV_SAMPLE_FMT_S32, rate_, &layout,
                              static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
          swr_init(s) < 0) {
        swr_free(&s);
        av_channel_layout_uninit(&layout);
        return false;
      }
      swr_.reset(s);
      in_rate_ = f->sample_rate;
      in_format_ = f->format;
      av_channel_layout_uninit(&in_layout_);
      av_channel_layout_copy(&in_layout_, &layout);
    }
    av_channel_layout_uninit(&layout);
    const int count = f->nb_samples - skip;
    // room is an upper bound that includes samples the resampler still holds; pcm grows by that
    // much and is then trimmed to what swr_convert actually wrote.
    const int room = swr_get_out_samples(swr_.get(), count);
    if (room <= 0) return true;
    const size_t at = pcm.size();
    pcm.resize(at + static_cast<size_t>(room) * static_cast<size_t>(channels_));
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pcm.data() + at)};
    const uint8_t* const* in = const_cast<const uint8_t**>(f->extended_data);
    std::vector<const uint8_t*> from;
    // Skipped samples are passed over by moving the input pointers: each plane moves by skip
    // samples when planar, or the single packed plane moves by skip times the channel count.
    // Planar float stereo with a skip of 312 moves each plane 1248 bytes.
    if (skip > 0) {
      const auto format = static_cast<AVSampleFormat>(f->format);
      const int planes = av_sample_fmt_is_planar(format) ? f->ch_layout.nb_channels : 1;
      const int step = av_get_bytes_per_sample(format) * (planes == 1 ? f->ch_layout.nb_channels : 1);
      for (int i = 0; i < planes; ++i) from.push_back(f->extended_data[i] + static_cast<size_t>(skip) * step);
      in = from.data();
    }
    const int got = swr_convert(swr_.get(), out, room, const_cast<const uint8_t**>(in), count);
    pcm.resize(at + static_cast<size_t>(std::max(got, 0)) * static_cast<size_t>(channels_));
    return got >= 0;
  }

  uint32_t tag_;
  int rate_, channels_;
  std::vector<uint8_t> setup_;
  ContextPtr ctx_;
  FramePtr frame_;
  PacketPtr packet_;
  std::unique_ptr<SwrContext, SwrDeleter> swr_;
  // out_layout_ is set once from the channel count; in_layout_ holds a copy of the layout the
  // current resampler was built for.
  AVChannelLayout out_layout_{}, in_layout_{};
  int in_rate_ = 0, in_format_ = -1;
  // pre_skip_ is copied back into skip_ on every Reset, and skip_ counts down as samples are
  // dropped.
  int pre_skip_ = 0, skip_ = 0;
  OggPackets ogg_;
  // The Vorbis header packets collected so far, in packet order.
  std::vector<std::vector<uint8_t>> headers_;
};

// ---- Video ---------------------------------------------------------------------------------------

AVCodecID VideoCodecId(int32_t code) {
  // Maps the module's numeric video codes to libavcodec decoder ids; unmatched codes give
  // AV_CODEC_ID_NONE. Code 1 has a second decoder, chosen in AvVideoDecoder::Decode.
  switch (code) {
    case 21:
      return AV_CODEC_ID_MPEG2VIDEO;  // MPEG-1 too
    case 1:
    case 262:
      return AV_CODEC_ID_MPEG4;
    case 8:
    case 257:
      return AV_CODEC_ID_H264;
    case 277:
      return AV_CODEC_ID_VC1;
    case 305:
      return AV_CODEC_ID_WMV3;
    case 25:
      return AV_CODEC_ID_VP8;
    case 275:
      return AV_CODEC_ID_HUFFYUV;
    case 256:
    case 269:
      return AV_CODEC_ID_H263;
    case 258:
      return AV_CODEC_ID_SVQ1;
    case 259:
      return AV_CODEC_ID_SVQ3;
    case 260:
      return AV_CODEC_ID_DVVIDEO;
    case 261:
      return AV_CODEC_ID_MJPEG;
    case 263:
      return AV_CODEC_ID_MSMPEG4V1;
    case 264:
      return AV_CODEC_ID_MSMPEG4V2;
    case 265:
      return AV_CODEC_ID_MSMPEG4V3;
    case 266:
      return AV_CODEC_ID_CINEPAK;
    case 270:
      return AV_CODEC_ID_FLV1;
    case 283:
      return AV_CODEC_ID_H261;
    case 284:
      return AV_CODEC_ID_ASV1;
    case 285:
      return AV_CODEC_ID_ASV2;
    case 300:
      return AV_CODEC_ID_VP6F;
    case 301:
      return AV_CODEC_ID_VP6;
    case 309:
      return AV_CODEC_ID_RV10;
    case 310:
      return AV_CODEC_ID_RV20;
    case 312:
      return AV_CODEC_ID_RV40;
    default:
      return AV_CODEC_ID_NONE;
  }
}

}  // namespace

// Caches the scaler together with the source size, source format and target size it was made for.
struct BgraScaler::State {
  std::unique_ptr<SwsContext, SwsDeleter> sws;
  PaddedFrame padded;  // the scaled picture (padded_frame.h says why), handed out packed
  int src_w = 0, src_h = 0, src_format = -1, width = 0, height = 0;
};

BgraScaler::BgraScaler() : s_(std::make_unique<State>()) {}
BgraScaler::~BgraScaler() = default;

// Rebuilds the scaler and the padded picture whenever the source or target changes. On failure the
// scaler is dropped, so the next call tries again.
bool BgraScaler::Scale(const AVFrame& f, int width, int height, uint8_t* out) {
  if (!out || f.width <= 0 || f.height <= 0 || width <= 0 || height <= 0) return false;
  State& s = *s_;
  if (!s.sws || f.width != s.src_w || f.height != s.src_h || f.format != s.src_format || width != s.width ||
      height != s.height) {
    s.sws.reset(sws_getContext(f.width, f.height, static_cast<AVPixelFormat>(f.format), width, height,
                               AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!s.sws || !KeepPadded(s.padded, AV_PIX_FMT_BGRA, width, height)) {
      s.sws.reset();
      return false;
    }
    s.src_w = f.width;
    s.src_h = f.height;
    s.src_format = f.format;
    s.width = width;
    s.height = height;
  }
  if (sws_scale(s.sws.get(), f.data, f.linesize, 0, f.height, s.padded->data, s.padded->linesize) <= 0)
    return false;
  // Rows are copied out packed at width times 4 bytes, whatever the padded stride: a picture 640
  // pixels wide gives 2560-byte rows.
  av_image_copy_plane(out, width * 4, s.padded->data[0], s.padded->linesize[0], width * 4, height);
  return true;
}

namespace {

class AvVideoDecoder final : public VideoDecoder {
 public:
  // Each side must be 1 to 16384. The set-up and sizes are kept because code 1 opens its codec
  // only later, on the first packet.
  bool Open(int32_t code, int width, int height, const std::vector<uint8_t>& setup, int bits) {
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return false;
    width_ = width;
    height_ = height;
    setup_ = setup;
    bits_ = bits;
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) return false;
    // MPEG-4 part 2 and Microsoft's MPEG-4 version 3 share a code; the first frame tells them apart.
    if (code == 1)
      return avcodec_find_decoder(AV_CODEC_ID_MPEG4) && avcodec_find_decoder(AV_CODEC_ID_MSMPEG4V3);
    return OpenCodec(VideoCodecId(code));
  }

  bool OpenCodec(AVCodecID id) {
    const std::vector<uint8_t>& setup = setup_;
    const int width = width_, height = height_, bits = bits_;
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return false;
    ContextPtr c(avcodec_alloc_context3(codec));
    if (!c) return false;
    size_t skip = 0;
    // An avcC prefix is cut off so that the record itself becomes extradata. With the RealVideo
    // header, a 40-byte set-up leaves 14 bytes of extradata.
    if (setup.size() >= 4 && std::memcmp(setup.data(), "avcC", 4) == 0) skip = 4;
    // RealVideo's set-up follows the 26 bytes of its "VIDO" header (size, tag, FOURCC, picture size,
    // depth, frame rate).
    if (setup.size() >= 26 && std::memcmp(setup.data() + 4, "VIDO", 4) == 0) skip = 26;
    if (!SetExtradata(c.get(), setup.data() + skip, setup.size() - skip)) return false;
    c->width = width;
    c->height = height;
    c->coded_width = width;
    c->coded_height = height;
    c->bits_per_coded_sample = bits;
    // Packet times go in as microseconds, the unit Decode puts in pts.
    c->pkt_timebase = AVRational{1, 1000000};
    // Uses one to four slice threads; hardware_concurrency gives 0 when the count is unknown, and
    // the clamp turns that into 1.
    c->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    c->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(c.get(), codec, nullptr) < 0) return false;
    ctx_ = std::move(c);
    return true;
  }

  bool Decode(const uint8_t* data, size_t size, int64_t time_us, std::vector<DecodedPicture>& out) override {
    if (!ctx_) {
      // Too little data to choose between the two decoders yet, so this waits for a packet of at
      // least three bytes.
      if (!data || size < 3) return true;
      // A 00 00 01 start code picks MPEG-4 part 2; anything else picks the Microsoft version 3
      // decoder.
      const bool start_code = data[0] == 0 && data[1] == 0 && data[2] == 1;
      if (!OpenCodec(start_code ? AV_CODEC_ID_MPEG4 : AV_CODEC_ID_MSMPEG4V3)) return false;
    }
    AVPacket* p = nullptr;
    // Null or empty data drains the decoder once. Later empty calls return true at once until
    // Reset allows another drain.
    if (data && size) {
      if (size > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
      av_packet_unref(packet_.get());
      if (av_new_packet(packet_.get(), static_cast<int>(size)) < 0) return false;
      std::memcpy(packet_->data, data, size);
      packet_->pts = time_us;
      packet_->dts = AV_NOPTS_VALUE;
      p = packet_.get();
    } else if (drained_) {
      return true;
    } else {
      drained_ = true;
    }
    return SendAndReceive(ctx_.get(), p, frame_.get(), [&](AVFrame* f) { return Picture(f, out); });
  }

  void Reset() override {
    if (ctx_) avcodec_flush_buffers(ctx_.get());
    drained_ = false;
  }

 private:
  // Pictures without a size are skipped. Each picture comes out at the stream's width and height,
  // whatever the frame's size. Its time is the best-effort timestamp, else pts, else the previous
  // picture's time.
  bool Picture(AVFrame* f, std::vector<DecodedPicture>& out) {
    if (f->width <= 0 || f->height <= 0) return true;
    DecodedPicture p;
    p.width = width_;
    p.height = height_;
    p.bgra.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4);
    if (!scaler_.Scale(*f, width_, height_, p.bgra.data())) return false;
    const int64_t t = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
    p.time_us = t != AV_NOPTS_VALUE ? t : last_us_;
    last_us_ = p.time_us;
    out.push_back(std::move(p));
    return true;
  }

  ContextPtr ctx_;
  FramePtr frame_;
  PacketPtr packet_;
  BgraScaler scaler_;
  std::vector<uint8_t> setup_;
  int bits_ = 0;
  int width_ = 0, height_ = 0;
  int64_t last_us_ = 0;
  bool drained_ = false;
};

// Annex B NAL units (start codes) of an H.264 stream.
std::vector<std::pair<const uint8_t*, size_t>> NalUnits(const uint8_t* p, size_t n) {
  std::vector<std::pair<const uint8_t*, size_t>> out;
  size_t i = 0, start = SIZE_MAX;
  while (i + 3 <= n) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if (start != SIZE_MAX) {
        size_t end = i;
        while (end > start && p[end - 1] == 0) --end;
        out.emplace_back(p + start, end - start);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < n) out.emplace_back(p + start, n - start);
  return out;
}

// Writes the low `bytes` bytes of x big-endian: 0x1234 with 2 gives 12 34, and with 4 gives 00 00
// 12 34.
void PutBe(std::vector<uint8_t>& v, uint64_t x, int bytes) {
  for (int b = bytes - 1; b >= 0; --b) v.push_back(static_cast<uint8_t>(x >> (8 * b)));
}

// The AVCDecoderConfigurationRecord of an Annex B parameter-set block.
std::vector<uint8_t> AvcRecord(const uint8_t* p, size_t n) {
  std::vector<std::pair<const uint8_t*, size_t>> sps, pps;
  for (const auto& u : NalUnits(p, n)) {
    if (!u.second) continue;
    // The NAL type is the low five bits of the first byte; types 7 and 8 are the parameter sets.
    const int type = u.first[0] & 0x1F;
    if (type == 7) sps.push_back(u);
    if (type == 8) pps.push_back(u);
  }
  std::vector<uint8_t> r;
  // No SPS, or one shorter than 4 bytes, gives an empty record, which makes the encoder's Open
  // fail.
  if (sps.empty() || sps[0].second < 4) return r;
  // Bytes 1 to 3 of the first SPS are copied into the record's header, and the SPS count goes in
  // the low bits of the sixth byte. Each SPS then follows with a 2-byte length.
  r = {1, sps[0].first[1], sps[0].first[2], sps[0].first[3], 0xFF, static_cast<uint8_t>(0xE0 | sps.size())};
  for (const auto& s : sps) {
    PutBe(r, s.second, 2);
    r.insert(r.end(), s.first, s.first + s.second);
  }
  // The PPS count takes one byte, then each PPS follows with its 2-byte length.
  r.push_back(static_cast<uint8_t>(pps.size()));
  for (const auto& s : pps) {
    PutBe(r, s.second, 2);
    r.insert(r.end(), s.first, s.first + s.second);
  }
  return r;
}

class AvVideoEncoder final : public VideoEncoder {
 public:
  bool Open(int32_t code, int width, int height, double rate, int bitrate) {
    // Only four codes have encoders, and the library must also provide the named one.
    const char* name = code == 1     ? "mpeg4"
                       : code == 8   ? "libx264"
                       : code == 25  ? "libvpx"
                       : code == 275 ? "huffyuv"
                                     : nullptr;
    const AVCodec* codec = name ? avcodec_find_encoder_by_name(name) : nullptr;
    if (!codec || width <= 0 || height <= 0 || width > 16384 || height > 16384 || !(rate > 0)) return false;
    code_ = code;
    width_ = width;
    height_ = height;
    ContextPtr c(avcodec_alloc_context3(codec));
    if (!c) return false;
    c->width = width;
    c->height = height;
    // The frame rate becomes a fraction with terms up to 65536; 25.0 gives 25/1 and a time base of
    // 1/25.
    const AVRational fps = av_d2q(rate, 1 << 16);
    c->time_base = av_inv_q(fps);
    c->framerate = fps;
    c->pix_fmt = code == 275 ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_YUV420P;
    // Frames leave in the order they came, each as it is pushed: no B frames, no look-ahead.
    c->max_b_frames = 0;
    // A key frame comes at least every ten seconds' worth of frames: 250 at 25 fps, and never
    // fewer than 1.
    c->gop_size = std::max(1, static_cast<int>(std::lround(rate * 10)));
    c->thread_count = 1;
    // Huffyuv takes no bitrate and uses RGB24; the other codecs use YUV 4:2:0.
    if (bitrate > 0 && code != 275) c->bit_rate = bitrate;
    AVDictionary* options = nullptr;
    switch (code) {
      case 1:
        // Without a bitrate, MPEG-4 uses a fixed quantiser of 3.
        if (bitrate <= 0) {
          c->flags |= AV_CODEC_FLAG_QSCALE;
          c->global_quality = FF_QP2LAMBDA * 3;
        }
        break;
      case 8:
        // H.264 puts its parameter sets in extradata, which is rebuilt below into an avcC record.
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_dict_set(&options, "preset", "veryfast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        if (bitrate <= 0) av_dict_set(&options, "crf", "20", 0);
        break;
      case 25:
        av_dict_set(&options, "deadline", "realtime", 0);
        av_dict_set(&options, "cpu-used", "8", 0);
        av_dict_set(&options, "lag-in-frames", "0", 0);
        if (bitrate <= 0) {
          // Without a bitrate, VP8 gets four times the pixel count with a floor of 1000000:
          // 1920x1080 gives 8294400, and 320x240 gets the floor.
          c->bit_rate = std::max<int64_t>(1000000, int64_t{width} * height * 4);
          av_dict_set(&options, "crf", "10", 0);
        }
        break;
      default:
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        break;
    }
    const int r = avcodec_open2(c.get(), codec, &options);
    // The options are freed whether or not opening succeeded.
    av_dict_free(&options);
    if (r < 0) return false;
    if (c->extradata && c->extradata_size > 0) {
      if (code == 8) {
        setup_ = AvcRecord(c->extradata, static_cast<size_t>(c->extradata_size));
        if (setup_.empty()) return false;
      } else {
        setup_.assign(c->extradata, c->extradata + c->extradata_size);
      }
    }
    ctx_ = std::move(c);
    // One frame with its own buffers is reused for every Encode.
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) return false;
    frame_->format = ctx_->pix_fmt;
    frame_->width = width;
    frame_->height = height;
    return av_frame_get_buffer(frame_.get(), 0) >= 0;
  }

  const std::vector<uint8_t>& Setup() const override { return setup_; }

  // stride is the byte length of one input row. The frame is made writable first because the
  // encoder may still hold the previous picture's buffers.
  bool Encode(const uint8_t* bgra, int stride, int64_t time_us, std::vector<EncodedVideo>& out) override {
    if (!bgra || flushed_) return false;
    if (av_frame_make_writable(frame_.get()) < 0) return false;
    // The BGRA-to-encoder-format scaler is made on the first frame and kept, since the size never
    // changes.
    if (!sws_) {
      sws_.reset(sws_getContext(width_, height_, AV_PIX_FMT_BGRA, width_, height_, ctx_->pix_fmt, SWS_BICUBIC,
                                nullptr, nullptr, nullptr));
      if (!sws_) return false;
    }
    const uint8_t* src[4] = {bgra, nullptr, nullptr, nullptr};
    const int src_stride[4] = {stride, 0, 0, 0};
    sws_scale(sws_.get(), src, src_stride, 0, height_, frame_->data, frame_->linesize);
    // pts counts frames from 0, and times_ remembers each frame's caller time until its packet
    // comes out.
    frame_->pts = next_pts_++;
    times_[frame_->pts] = time_us;
    if (avcodec_send_frame(ctx_.get(), frame_.get()) < 0) return false;
    return Receive(out);
  }

  // Runs only once; a null frame drains all delayed packets.
  bool Flush(std::vector<EncodedVideo>& out) override {
    if (flushed_) return true;
    flushed_ = true;
    if (avcodec_send_frame(ctx_.get(), nullptr) < 0) return false;
    return Receive(out);
  }

 private:
  bool Receive(std::vector<EncodedVideo>& out) {
    for (;;) {
      const int r = avcodec_receive_packet(ctx_.get(), packet_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      EncodedVideo e;
      e.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      // The packet's pts finds its caller time, and that entry and all older ones are erased.
      auto t = times_.find(packet_->pts);
      if (t != times_.end()) {
        e.time_us = t->second;
        times_.erase(times_.begin(), std::next(t));
      }
      if (code_ == 8) {
        // Length-prefixed NAL units, as Matroska keeps H.264; parameter sets stay in the record.
        for (const auto& u : NalUnits(packet_->data, static_cast<size_t>(packet_->size))) {
          if (!u.second) continue;
          const int type = u.first[0] & 0x1F;
          // Types 7, 8 and 9 are left out; each remaining unit gets a 4-byte big-endian length.
          if (type == 7 || type == 8 || type == 9) continue;
          PutBe(e.data, u.second, 4);
          e.data.insert(e.data.end(), u.first, u.first + u.second);
        }
      } else {
        e.data.assign(packet_->data, packet_->data + packet_->size);
      }
      av_packet_unref(packet_.get());
      // A packet left with no data, such as one holding only parameter sets, is not emitted.
      if (!e.data.empty()) out.push_back(std::move(e));
    }
  }

  int32_t code_ = 0;
  int width_ = 0, height_ = 0;
  ContextPtr ctx_;
  FramePtr frame_;
  PacketPtr packet_;
  std::unique_ptr<SwsContext, SwsDeleter> sws_;
  std::vector<uint8_t> setup_;
  // The pts of frames sent but not yet out, mapped to their caller times.
  std::map<int64_t, int64_t> times_;
  int64_t next_pts_ = 0;
  bool flushed_ = false;
};

}  // namespace

// ---- Ogg -----------------------------------------------------------------------------------------

struct OggPackets::State {
  ogg_sync_state sync{};
  ogg_stream_state stream{};
  // Records whether stream was initialised, so that it is cleared only then.
  bool stream_open = false;
};

OggPackets::OggPackets() : s_(std::make_unique<State>()) {
  ogg_sync_init(&s_->sync);
}

OggPackets::~OggPackets() {
  if (s_->stream_open) ogg_stream_clear(&s_->stream);
  ogg_sync_clear(&s_->sync);
}

// Discards buffered bytes and the stream, so the next page starts a new one.
void OggPackets::Reset() {
  ogg_sync_reset(&s_->sync);
  if (s_->stream_open) ogg_stream_clear(&s_->stream);
  s_->stream_open = false;
}

std::vector<OggPackets::Packet> OggPackets::Feed(const uint8_t* data, size_t size) {
  std::vector<Packet> out;
  // Input above 1 GiB is refused, which keeps the size within a long.
  if (size > (1u << 30)) return out;
  char* buffer = ogg_sync_buffer(&s_->sync, static_cast<long>(size));
  if (!buffer) return out;
  std::memcpy(buffer, data, size);
  ogg_sync_wrote(&s_->sync, static_cast<long>(size));
  ogg_page page;
  while (ogg_sync_pageout(&s_->sync, &page) == 1) {
    // A beginning-of-stream page, or the first page after Reset, starts a stream with that page's
    // serial number. Pages with any other serial are refused by pagein and skipped.
    if (ogg_page_bos(&page) || !s_->stream_open) {
      if (s_->stream_open) ogg_stream_clear(&s_->stream);
      ogg_stream_init(&s_->stream, ogg_page_serialno(&page));
      s_->stream_open = true;
    }
    if (ogg_stream_pagein(&s_->stream, &page) != 0) continue;
    ogg_packet packet;
    int r;
    while ((r = ogg_stream_packetout(&s_->stream, &packet)) != 0) {
      if (r < 0 || packet.bytes < 0) continue;  // a gap: the packets after it still decode
      Packet p;
      p.data.assign(packet.packet, packet.packet + packet.bytes);
      // number is the packet's position in its stream, which AvAudioDecoder uses to spot the three
      // headers.
      p.number = packet.packetno;
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Writes the packet count minus one, then each size except the last as a run of 255s and a
// remainder, then all the data. Sizes 30, 300 and 3000 give 02, 1E, FF 2D, then 3330 data bytes.
std::vector<uint8_t> XiphLace(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> out;
  if (packets.empty()) return out;
  out.push_back(static_cast<uint8_t>(packets.size() - 1));
  for (size_t i = 0; i + 1 < packets.size(); ++i) {
    size_t n = packets[i].size();
    while (n >= 255) {
      out.push_back(255);
      n -= 255;
    }
    out.push_back(static_cast<uint8_t>(n));
  }
  for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct VorbisPacketClock::Parser {
  AVVorbisParseContext* ctx = nullptr;
};

VorbisPacketClock::VorbisPacketClock(const std::vector<uint8_t>& codec_private) {
  // libavcodec takes the three header packets Xiph-laced, as Matroska keeps them.
  if (codec_private.size() < 3 || codec_private[0] != 2 || codec_private.size() > INT32_MAX) return;
  AVVorbisParseContext* c =
      av_vorbis_parse_init(codec_private.data(), static_cast<int>(codec_private.size()));
  if (!c) return;
  parser_ = new Parser{c};
}

VorbisPacketClock::~VorbisPacketClock() {
  if (parser_) av_vorbis_parse_free(&parser_->ctx);
  delete parser_;
}

// Returns the packet's sample count from the parser, or 0 when there is no parser, the input is
// empty or oversized, or parsing fails.
int VorbisPacketClock::Samples(const uint8_t* packet, size_t size) {
  if (!parser_ || !packet || !size || size > INT32_MAX) return 0;
  const int n = av_vorbis_parse_frame(parser_->ctx, packet, static_cast<int>(size));
  return n > 0 ? n : 0;
}

// The tags the audio decoder accepts; 0x50 and 0x55 are decoded through the MPEG header scan.
bool AudioDecoder::Supports(uint32_t tag) {
  switch (tag) {
    case 0x03:
    case 0x50:
    case 0x55:
    case 0x92:
    case 0x2000:
    case 0x08:
    case 0x2001:
    case 0xA106:
    case 0xFF:
    case 0x674F:
    case 0x24:
    case 0xF1AC:
    case 0x704F:
      return true;
    default:
      return false;
  }
}

std::unique_ptr<AudioDecoder> AudioDecoder::Create(uint32_t tag, int rate, int channels,
                                                   const std::vector<uint8_t>& setup) {
  Quiet();
  // The rate must be 1 to 768000 and channels 1 to 16.
  if (!Supports(tag) || rate <= 0 || rate > 768000 || channels <= 0 || channels > 16) return nullptr;
  auto d = std::make_unique<AvAudioDecoder>(tag, rate, channels, setup);
  if (!d->Init()) return nullptr;
  return d;
}

bool VideoDecoder::Supports(int32_t code) {
  // True when the code maps to a decoder present in this libavcodec build.
  return VideoCodecId(code) != AV_CODEC_ID_NONE && avcodec_find_decoder(VideoCodecId(code));
}

std::unique_ptr<VideoDecoder> VideoDecoder::Create(int32_t code, int width, int height,
                                                   const std::vector<uint8_t>& setup, int bits) {
  Quiet();
  auto d = std::make_unique<AvVideoDecoder>();
  if (!d->Open(code, width, height, setup, bits)) return nullptr;
  return d;
}

bool VideoEncoder::Supports(int32_t code) {
  // Only these four codes; Open also checks that the named encoder is present.
  return code == 1 || code == 8 || code == 25 || code == 275;
}

std::unique_ptr<VideoEncoder> VideoEncoder::Create(int32_t code, int width, int height, double frame_rate,
                                                   int bitrate) {
  Quiet();
  auto e = std::make_unique<AvVideoEncoder>();
  if (!e->Open(code, width, height, frame_rate, bitrate)) return nullptr;
  return e;
}

// ---- PCM -----------------------------------------------------------------------------------------

struct PcmResampler::State {
  std::unique_ptr<SwrContext, SwrDeleter> swr;
  int in_rate = 0, in_channels = 0, out_rate = 0, out_channels = 0;
};

PcmResampler::PcmResampler() : s_(std::make_unique<State>()) {}
PcmResampler::~PcmResampler() = default;

bool PcmResampler::Convert(const int32_t* in, size_t frames, int in_rate, int in_channels, int out_rate,
                           int out_channels, std::vector<int32_t>& out) {
  // Both sides are interleaved S32 with default layouts for their channel counts. At most 2^26
  // frames are taken per call, which keeps the count within an int.
  if (in_rate <= 0 || out_rate <= 0 || in_channels <= 0 || out_channels <= 0 || frames > (1u << 26))
    return false;
  State& st = *s_;
  // A change in any rate or channel count builds a new resampler and drops whatever the old one
  // held. A failed build leaves none, so the next call tries again.
  if (!st.swr || st.in_rate != in_rate || st.in_channels != in_channels || st.out_rate != out_rate ||
      st.out_channels != out_channels) {
    AVChannelLayout from{}, to{};
    av_channel_layout_default(&from, in_channels);
    av_channel_layout_default(&to, out_channels);
    SwrContext* c = nullptr;
    const bool ok = swr_alloc_set_opts2(&c, &to, AV_SAMPLE_FMT_S32, out_rate, &from, AV_SAMPLE_FMT_S32,
                                        in_rate, 0, nullptr) >= 0 &&
                    swr_init(c) >= 0;
    av_channel_layout_uninit(&from);
    av_channel_layout_uninit(&to);
    if (!ok) {
      swr_free(&c);
      st.swr.reset();
      return false;
    }
    st.swr.reset(c);
    st.in_rate = in_rate;
    st.in_channels = in_channels;
    st.out_rate = out_rate;
    st.out_channels = out_channels;
  }
  // As in the audio decoder, room bounds the output and out is trimmed to the frames actually
  // written: 4410 frames resampled from 44100 to 48000 Hz give about 4800.
  const int room = swr_get_out_samples(st.swr.get(), static_cast<int>(frames));
  if (room <= 0) return true;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(room) * static_cast<size_t>(out_channels));
  uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.data() + at)};
  const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(in)};
  const int got = swr_convert(st.swr.get(), dst, room, src, static_cast<int>(frames));
  out.resize(at + static_cast<size_t>(std::max(got, 0)) * static_cast<size_t>(out_channels));
  return got >= 0;
}

}  // namespace koa::outside
