/*
 * Plays 16-bit interleaved samples through PulseAudio's blocking simple API, with one playback
 * connection per sink made on Open and freed on destruction. Write, LatencyUs and Flush do nothing
 * useful until Open succeeds.
 */
#include "outside/dvdplayer/audio_output.h"

#include <pulse/error.h>
#include <pulse/simple.h>

namespace koa::dvdplayer {
namespace {

class PulseSink final : public AudioSink {
 public:
  ~PulseSink() override {
    if (pa_) pa_simple_free(pa_);
  }

  bool Open(int rate, int channels, std::string* why) override {
    // A second Open keeps the first connection and its rate and channels.
    if (pa_) return true;
    pa_sample_spec sample_format{};
    sample_format.format = PA_SAMPLE_S16NE;
    sample_format.rate = static_cast<uint32_t>(rate);
    sample_format.channels = static_cast<uint8_t>(channels);
    // Two bytes per 16-bit sample per channel: stereo gives 4.
    frame_bytes_ = 2 * channels;
    // A short buffer (about 100 ms) keeps pausing and jumping prompt.
    pa_buffer_attr attr{};
    // The -1 fields leave those sizes to the server.
    attr.maxlength = static_cast<uint32_t>(-1);
    // Rate/10 frames in bytes: 48000 / 10 * 4 = 19200 bytes for 48 kHz stereo.
    attr.tlength = static_cast<uint32_t>(rate / 10 * frame_bytes_);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_ = pa_simple_new(nullptr, "KoaDiscTwin", PA_STREAM_PLAYBACK, nullptr, "DVD preview", &sample_format,
                        nullptr, &attr, &error);
    if (!pa_) {
      if (why) *why = std::string("PulseAudio: ") + pa_strerror(error);
      return false;
    }
    return true;
  }

  bool Write(const std::int16_t* samples, int frames) override {
    if (!pa_) return false;
    int error = 0;
    // Frames are turned into bytes with the width set by Open.
    return pa_simple_write(pa_, samples, static_cast<size_t>(frames) * frame_bytes_, &error) == 0;
  }

  std::int64_t LatencyUs() override {
    if (!pa_) return 0;
    int error = 0;
    const pa_usec_t us = pa_simple_get_latency(pa_, &error);
    // The library returns -1 on failure, reported here as no latency.
    return us == static_cast<pa_usec_t>(-1) ? 0 : static_cast<std::int64_t>(us);
  }

  void Flush() override {
    int error = 0;
    if (pa_) pa_simple_flush(pa_, &error);
  }

 private:
  pa_simple* pa_ = nullptr;
  int frame_bytes_ = 4;
};

}  // namespace

std::unique_ptr<AudioSink> CreateSystemAudioSink() {
  return std::make_unique<PulseSink>();
}

}  // namespace koa::dvdplayer
