/*
 * Turns interleaved 16-bit PCM into compressed packets through a libavcodec encoder chosen by a
 * format tag. Create opens an AvEncoder once. Encode then strips the encoder's start-up delay from
 * the input, queues samples and sends them one full codec frame at a time. Flush pads the
 * remainder, drains the encoder and ends the stream. Each packet the encoder returns is copied out
 * with its duration, and AAC packets get a 7-byte ADTS header built by AdtsHeader from the
 * stream's rate and channel count. Header exposes the codec set-up bytes captured when the encoder
 * opened.
 */
#include "outside/mkvside/audio_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>

namespace koa::outside {

namespace {

// Returns the index of the table rate nearest to rate, using the midpoint to the next lower rate
// as each boundary. For example, 46000 is below 48000's boundary of 46050, so it gets index 4
// (44100), while 46100 gets index 3.
int SamplingIndex(int rate) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  for (int i = 0; i < 13; ++i)
    if (rate >= kRates[i] - (i < 12 ? (kRates[i] - kRates[i + 1]) / 2 : 0)) return i;
  // Rates under 7350 fall through to index 11, the 8000 entry.
  return 11;
}

class AvEncoder final : public AudioEncoder {
 public:
  // Frees whatever Open managed to allocate; these libavcodec free calls take a pointer to the
  // pointer and leave it null.
  ~AvEncoder() override {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  // Only the listed tags open, and 0x2000 and 0x0092 both select AC-3. The rate must be positive
  // and channels 1 to 8; this is checked after the tag and settings are stored.
  bool Open(uint16_t tag, int rate, int channels, int bitrate) {
    const char* name = nullptr;
    switch (tag) {
      case 0xA106:
        name = "aac";
        break;
      case 0x0050:
        name = "mp2";
        break;
      case 0x0055:
        name = "libmp3lame";
        break;
      case 0x2000:
      case 0x0092:
        name = "ac3";
        break;
      case 0x674F:
        name = "libvorbis";
        break;
      default:
        return false;
    }
    tag_ = tag;
    rate_ = rate;
    channels_ = channels;
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec || rate <= 0 || channels <= 0 || channels > 8) return false;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return false;
    ctx_->sample_rate = rate;
    av_channel_layout_default(&ctx_->ch_layout, channels);
    // Without a requested bitrate, each channel gets 64000, counting at most two channels. So mono
    // gets 64000, and both stereo and 5.1 get 128000.
    ctx_->bit_rate = bitrate > 0 ? bitrate : 64000 * std::min(channels, 2);
    // The first sample format the encoder takes among those we can fill.
    ctx_->sample_fmt = AV_SAMPLE_FMT_NONE;
    // The codec's list ends with AV_SAMPLE_FMT_NONE; a codec that lists none of the four formats
    // Send can fill is refused.
    for (const AVSampleFormat* f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f) {
      if (*f == AV_SAMPLE_FMT_S16 || *f == AV_SAMPLE_FMT_S16P || *f == AV_SAMPLE_FMT_FLTP ||
          *f == AV_SAMPLE_FMT_FLT) {
        ctx_->sample_fmt = *f;
        break;
      }
    }
    if (ctx_->sample_fmt == AV_SAMPLE_FMT_NONE) return false;
    // Vorbis is asked to put its headers in extradata rather than in the stream, which is where
    // they are copied into header_ below.
    if (tag == 0x674F) ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return false;
    if (ctx_->extradata && ctx_->extradata_size > 0)
      header_.assign(ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
    // A frame size of 0 lets the encoder take frames of any length; 1024 samples per channel are
    // then sent at a time.
    frame_size_ = ctx_->frame_size > 0 ? ctx_->frame_size : 1024;
    // The encoder's start-up delay: its first output stands for that much time before the first sample
    // given. Those first samples are taken off the input, so the decoded track keeps the source's times
    // (otherwise everything lands that much late: 21 ms for AAC at 48 kHz).
    skip_ = static_cast<size_t>(std::max(ctx_->initial_padding, 0)) * static_cast<size_t>(channels_);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    return frame_ && packet_;
  }

  // Input is refused once Flush has run. With 1024-sample frames in stereo, need is 2048, so 5000
  // queued values send two frames and keep 904 for the next call or for Flush.
  bool Encode(const int16_t* pcm, size_t frames, std::vector<EncodedPacket>& out) override {
    if (flushed_) return false;
    size_t given = frames * static_cast<size_t>(channels_);
    const size_t dropped = std::min(skip_, given);
    // The delay can span several calls; each call takes what it can until skip_ reaches 0.
    skip_ -= dropped;
    pcm += dropped;
    given -= dropped;
    fifo_.insert(fifo_.end(), pcm, pcm + given);
    const size_t need = static_cast<size_t>(frame_size_) * static_cast<size_t>(channels_);
    size_t at = 0;
    while (fifo_.size() - at >= need) {
      // On an encoder error this returns false at once.
      if (!Send(fifo_.data() + at, frame_size_, out)) return false;
      at += need;
    }
    // Consumed values are erased in one step after the loop, not once per frame.
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<ptrdiff_t>(at));
    return true;
  }

  // A second call does nothing and returns true. Leftover samples are zero-padded to one whole
  // frame, then a null frame tells the encoder to emit everything it still holds.
  bool Flush(std::vector<EncodedPacket>& out) override {
    if (flushed_) return true;
    flushed_ = true;
    if (!fifo_.empty()) {
      fifo_.resize(static_cast<size_t>(frame_size_) * static_cast<size_t>(channels_), 0);
      if (!Send(fifo_.data(), frame_size_, out)) return false;
      fifo_.clear();
    }
    if (avcodec_send_frame(ctx_, nullptr) < 0) return false;
    return Receive(out);
  }

  const std::vector<uint8_t>& Header() const override { return header_; }

 private:
  bool Send(const int16_t* pcm, int n, std::vector<EncodedPacket>& out) {
    // The previous frame's buffers are released, and fresh ones are allocated for each send.
    av_frame_unref(frame_);
    frame_->nb_samples = n;
    frame_->format = ctx_->sample_fmt;
    frame_->sample_rate = rate_;
    if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0) return false;
    if (av_frame_get_buffer(frame_, 0) < 0) return false;
    const int c = channels_;
    // The float formats scale by 1/32768, so -32768 maps to -1.0 and 32767 to just under 1.0. The
    // planar formats pull each channel out of the interleaved input.
    switch (ctx_->sample_fmt) {
      case AV_SAMPLE_FMT_S16:
        std::memcpy(frame_->data[0], pcm, static_cast<size_t>(n) * c * 2);
        break;
      case AV_SAMPLE_FMT_S16P:
        for (int ch = 0; ch < c; ++ch) {
          auto* d = reinterpret_cast<int16_t*>(frame_->extended_data[ch]);
          for (int i = 0; i < n; ++i) d[i] = pcm[i * c + ch];
        }
        break;
      case AV_SAMPLE_FMT_FLTP:
        for (int ch = 0; ch < c; ++ch) {
          auto* d = reinterpret_cast<float*>(frame_->extended_data[ch]);
          for (int i = 0; i < n; ++i) d[i] = pcm[i * c + ch] / 32768.0f;
        }
        break;
      default: {  // FLT
        auto* d = reinterpret_cast<float*>(frame_->data[0]);
        for (int i = 0; i < n * c; ++i) d[i] = pcm[i] / 32768.0f;
      }
    }
    // Timestamps count samples per channel, so the third 1024-sample frame has pts 2048.
    frame_->pts = pts_;
    pts_ += n;
    if (avcodec_send_frame(ctx_, frame_) < 0) return false;
    return Receive(out);
  }

  // Collects every packet that is ready now. EAGAIN means more input is needed and EOF follows the
  // drain; both end the loop without error.
  bool Receive(std::vector<EncodedPacket>& out) {
    for (;;) {
      const int r = avcodec_receive_packet(ctx_, packet_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) return false;
      EncodedPacket p;
      // Only the AAC tag gets the ADTS header, sized from this packet's payload.
      if (tag_ == 0xA106) {
        uint8_t h[7];
        AdtsHeader(h, rate_, channels_, static_cast<size_t>(packet_->size));
        p.data.assign(h, h + 7);
      }
      p.data.insert(p.data.end(), packet_->data, packet_->data + packet_->size);
      // When the encoder gives no duration, a full frame is assumed.
      p.samples = packet_->duration > 0 ? packet_->duration : frame_size_;
      out.push_back(std::move(p));
      av_packet_unref(packet_);
    }
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  uint16_t tag_ = 0;
  int rate_ = 0, channels_ = 0, frame_size_ = 0;
  int64_t pts_ = 0;
  bool flushed_ = false;
  // Interleaved samples waiting to fill a whole codec frame.
  std::vector<int16_t> fifo_;
  size_t skip_ = 0;  // input samples (all channels) still to be taken off for the start-up delay
  std::vector<uint8_t> header_;
};

}  // namespace

// len counts the 7 header bytes plus the payload and is split across three bytes: bits 12-11 go in
// h[3], bits 10-3 in h[4], and bits 2-0 in the top of h[5]. For a 371-byte payload, len is 378, so
// h[4] is 47 and h[5] is 0x5F.
void AdtsHeader(uint8_t (&h)[7], int rate, int channels, size_t payload) {
  const size_t len = payload + 7;
  const int index = SamplingIndex(rate);
  h[0] = 0xFF;
  h[1] = 0xF1;                                                             // MPEG-4, no CRC
  // Bit 2 of the channel count goes here; its low two bits go into h[3].
  h[2] = static_cast<uint8_t>(1 << 6 | index << 2 | (channels >> 2 & 1));  // AAC LC
  h[3] = static_cast<uint8_t>((channels & 3) << 6 | (len >> 11 & 3));
  h[4] = static_cast<uint8_t>(len >> 3);
  h[5] = static_cast<uint8_t>((len & 7) << 5 | 0x1F);
  h[6] = 0xFC;
}

// The log level is lowered once per process through a function-local static, whose first use runs
// the lambda. Returns null when Open fails, and the partly opened encoder is freed with it.
std::unique_ptr<AudioEncoder> AudioEncoder::Create(uint16_t tag, int rate, int channels, int bitrate) {
  // The encoders' notes on closing ("frames left in the queue") are not errors of ours.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)quiet;
  auto e = std::make_unique<AvEncoder>();
  if (!e->Open(tag, rate, channels, bitrate)) return nullptr;
  return e;
}

}  // namespace koa::outside
