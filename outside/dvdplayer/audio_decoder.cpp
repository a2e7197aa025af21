/*
 * Decodes DVD audio packets of four codings with libavcodec and hands them on as stereo 16-bit
 * samples at kRate. Feed reopens the decoder when the coding changes and cuts non-LPCM input into
 * frames with a parser. Impl::Decode resamples each decoded frame and stamps it with a 90 kHz
 * time: an anchor taken from a decoder time stamp plus the samples emitted since. Flush drops
 * decoder, parser and resampler state and the anchor, so output resumes only after the next
 * time-stamped frame.
 */
#include "outside/dvdplayer/audio_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <vector>

namespace koa::dvdplayer {

AudioCoding AudioCodingOf(int stream_id, int sub_id) {
  // Private stream 0xBD is told apart by its sub-stream ID; any other ID or sub-ID gives kNone.
  if (stream_id >= 0xC0 && stream_id <= 0xC7) return AudioCoding::kMpeg;
  if (stream_id != 0xBD) return AudioCoding::kNone;
  if (sub_id >= 0x80 && sub_id <= 0x87) return AudioCoding::kAc3;
  if (sub_id >= 0x88 && sub_id <= 0x8F) return AudioCoding::kDts;
  if (sub_id >= 0xA0 && sub_id <= 0xA7) return AudioCoding::kLpcm;
  return AudioCoding::kNone;
}

int AudioStreamNumberOf(int stream_id, int sub_id) {
  // The low three bits number the stream: 0xC3 gives 3, and 0xBD with sub-ID 0x82 gives 2.
  return (stream_id == 0xBD ? sub_id : stream_id) & 0x07;
}

struct AudioDecoder::Impl {
  AudioCoding coding = AudioCoding::kNone;
  AVCodecContext* ctx = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwrContext* swr = nullptr;
  AVChannelLayout swr_in_layout{};
  int swr_in_rate = 0, swr_in_format = -1;
  std::vector<std::uint8_t> padded;
  std::vector<std::int16_t> out;
  // -1 means no anchor yet, so decoded samples are dropped until a time stamp arrives.
  std::int64_t anchor_pts = -1, samples_since_anchor = 0;

  ~Impl() {
    Close();
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
  // Setting coding to kNone makes the next Feed reopen whatever coding it gets.
  void Close() {
    if (parser) av_parser_close(parser);
    parser = nullptr;
    if (ctx) avcodec_free_context(&ctx);
    if (swr) swr_free(&swr);
    av_channel_layout_uninit(&swr_in_layout);
    swr_in_rate = 0;
    swr_in_format = -1;
    coding = AudioCoding::kNone;
  }
  bool Open(AudioCoding c) {
    Close();
    AVCodecID id = AV_CODEC_ID_NONE;
    switch (c) {
      case AudioCoding::kAc3:
        id = AV_CODEC_ID_AC3;
        break;
      case AudioCoding::kDts:
        id = AV_CODEC_ID_DTS;
        break;
      case AudioCoding::kLpcm:
        id = AV_CODEC_ID_PCM_DVD;
        break;
      case AudioCoding::kMpeg:
        id = AV_CODEC_ID_MP2;
        break;
      case AudioCoding::kNone:
        return false;
    }
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return false;
    ctx = avcodec_alloc_context3(codec);
    if (!ctx) return false;
    // Packet time stamps are counted in 90 kHz ticks.
    ctx->pkt_timebase = AVRational{1, 90000};
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
      avcodec_free_context(&ctx);
      return false;
    }
    // LPCM packets hold whole sample groups with their own header; the others need framing.
    if (c != AudioCoding::kLpcm) parser = av_parser_init(id);
    coding = c;
    return true;
  }
  bool EnsureResampler() {
    // The resampler is rebuilt only when a frame's rate, sample format or channel layout changes.
    const bool same = swr && swr_in_rate == frame->sample_rate && swr_in_format == frame->format &&
                      av_channel_layout_compare(&swr_in_layout, &frame->ch_layout) == 0;
    if (same) return true;
    if (swr) swr_free(&swr);
    av_channel_layout_uninit(&swr_in_layout);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout in{};
    // A frame without a usable layout gets the default layout for its channel count, at least one.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0)
      av_channel_layout_default(&in, std::max(1, frame->ch_layout.nb_channels));
    else
      av_channel_layout_copy(&in, &frame->ch_layout);
    if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, kRate, &in,
                            static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr) < 0 ||
        swr_init(swr) < 0) {
      if (swr) swr_free(&swr);
      av_channel_layout_uninit(&in);
      return false;
    }
    // The frame's own layout is stored, not the substitute, so the next frame with that layout
    // compares equal.
    av_channel_layout_copy(&swr_in_layout, &frame->ch_layout);
    av_channel_layout_uninit(&in);
    swr_in_rate = frame->sample_rate;
    swr_in_format = frame->format;
    return true;
  }
  void Decode(const Emit& emit) {
    if (avcodec_send_packet(ctx, packet) < 0) return;
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (frame->sample_rate <= 0 || frame->nb_samples <= 0) continue;
      const std::int64_t pts = frame->best_effort_timestamp;
      if (pts != AV_NOPTS_VALUE) {
        // A time stamp a little off what the samples so far say is jitter; a larger step is a new start.
        const std::int64_t expected = anchor_pts < 0 ? -1 : anchor_pts + samples_since_anchor * 90000 / kRate;
        // 90 × 20 ticks is 20 ms: with 92880 expected, a stamp of 94000 keeps the anchor and 95000
        // starts a new one.
        if (expected < 0 || std::llabs(pts - expected) > 90 * 20) {
          anchor_pts = pts;
          samples_since_anchor = 0;
        }
      }
      if (anchor_pts < 0) continue;  // nothing to place it by yet
      if (!EnsureResampler()) continue;
      // The bound includes samples the resampler still holds; swr_convert may write fewer.
      const int room = swr_get_out_samples(swr, frame->nb_samples);
      if (room <= 0) continue;
      out.resize(static_cast<std::size_t>(room) * kChannels);
      std::uint8_t* dst[1] = {reinterpret_cast<std::uint8_t*>(out.data())};
      const int n = swr_convert(swr, dst, room, const_cast<const std::uint8_t**>(frame->extended_data),
                                frame->nb_samples);
      if (n <= 0) continue;
      // This is the time of the run's first sample, computed before the count grows; out is reused
      // for the next frame, so emit must copy what it keeps.
      const std::int64_t at = anchor_pts + samples_since_anchor * 90000 / kRate;
      samples_since_anchor += n;
      emit(out.data(), n, at);
    }
  }
};

AudioDecoder::AudioDecoder() : impl_(std::make_unique<Impl>()) {}
AudioDecoder::~AudioDecoder() = default;

void AudioDecoder::Flush() {
  if (impl_->ctx) avcodec_flush_buffers(impl_->ctx);
  const AudioCoding c = impl_->coding;
  if (impl_->parser && c != AudioCoding::kNone) impl_->Open(c);  // a parser cannot be flushed: start anew
  // Freeing the resampler discards the samples it buffers, and clearing the anchor makes output
  // wait for the next time stamp.
  if (impl_->swr) swr_free(&impl_->swr);
  av_channel_layout_uninit(&impl_->swr_in_layout);
  impl_->swr_in_rate = 0;
  impl_->anchor_pts = -1;
  impl_->samples_since_anchor = 0;
}

void AudioDecoder::Feed(AudioCoding coding, const std::uint8_t* data, int size, std::int64_t pts,
                        const Emit& emit) {
  Impl& d = *impl_;
  if (size <= 0 || coding == AudioCoding::kNone) return;
  if (coding != d.coding) {
    // A failed open leaves coding at kNone, so the next call tries again; the old anchor belongs
    // to the previous stream.
    if (!d.Open(coding)) return;
    d.anchor_pts = -1;
    d.samples_since_anchor = 0;
  }
  // The parser and the decoders read a little past what they are given: zeroed padding.
  d.padded.assign(data, data + size);
  d.padded.resize(static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const std::int64_t ts = pts < 0 ? AV_NOPTS_VALUE : pts;
  // LPCM has no parser, so the whole buffer becomes one packet.
  if (!d.parser) {
    d.packet->data = d.padded.data();
    d.packet->size = size;
    d.packet->pts = ts;
    d.packet->dts = AV_NOPTS_VALUE;
    d.Decode(emit);
    return;
  }
  const std::uint8_t* p = d.padded.data();
  int left = size;
  std::int64_t next_pts = ts;
  while (left > 0) {
    std::uint8_t* frame_data = nullptr;
    int frame_size = 0;
    const int used =
        av_parser_parse2(d.parser, d.ctx, &frame_data, &frame_size, p, left, next_pts, AV_NOPTS_VALUE, 0);
    // A parser error drops the rest of the buffer.
    if (used < 0) return;
    next_pts = AV_NOPTS_VALUE;  // the time stamp belongs to the first frame that starts here
    p += used;
    left -= used;
    if (frame_size > 0) {
      d.packet->data = frame_data;
      d.packet->size = frame_size;
      // This is the stamp the parser gave the frame it just completed, which may have begun in an
      // earlier buffer.
      d.packet->pts = d.parser->pts;
      d.packet->dts = AV_NOPTS_VALUE;
      d.Decode(emit);
    }
  }
}

}  // namespace koa::dvdplayer
