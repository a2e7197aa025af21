// Where the player's sound goes. The player writes 16-bit interleaved samples from its own sound
// thread; the system output is PulseAudio (served by PipeWire's pulse server on newer desktops).
// Tests put a sink of their own in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace koa::dvdplayer {

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Opens the output for 16-bit interleaved samples; false, with the reason in *Why, when there is no
  // output to play on.
  virtual bool Open(int Rate, int Channels, std::string* Why) = 0;
  // Plays Frames frames (one sample per channel each); blocks while the output's buffer is full.
  // False when the output failed.
  virtual bool Write(const std::int16_t* Samples, int Frames) = 0;
  // How long what was written so far still takes until it is heard, in microseconds.
  virtual std::int64_t LatencyUs() = 0;
  // Drops what was written and not heard yet.
  virtual void Flush() = 0;
};

// The system's sound output (PulseAudio). It connects on Open.
std::unique_ptr<AudioSink> CreateSystemAudioSink();

}  // namespace koa::dvdplayer
