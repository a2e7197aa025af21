// The clock the pictures are shown by, in 90 kHz ticks of the stream's time. It runs on the wall
// clock from the time it was last set; while sound plays, the sound output sets it again after every
// write to the time the listener hears now, so the pictures follow the sound. When the sound stops
// (a still, a gap, no device) the clock simply runs on, and the pictures keep their pace.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace koa::dvdplayer {

class MediaClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using NowFn = std::function<TimePoint()>;

  explicit MediaClock(NowFn now = [] { return std::chrono::steady_clock::now(); }) : now_(std::move(now)) {}

  bool IsSet() const { return set_; }
  // The stream time now; only meaningful when IsSet.
  std::int64_t Now() const {
    if (!set_) return 0;
    if (!running_) return ticks_;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now_() - wall_).count();
    return ticks_ + us * 9 / 100;
  }
  // Sets the time the listener or viewer is at now.
  void Set(std::int64_t ticks) {
    ticks_ = ticks;
    wall_ = now_();
    set_ = true;
  }
  // The sound output's report: ignored while paused (what plays out of the device's buffer then is
  // not the position the pictures stand at).
  void SetFromAudio(std::int64_t ticks) {
    if (running_) Set(ticks);
  }
  void Pause() {
    if (!running_) return;
    ticks_ = Now();
    running_ = false;
  }
  void Resume() {
    if (running_) return;
    wall_ = now_();
    running_ = true;
  }
  bool Running() const { return running_; }
  // Forgets the time (a jump): the next picture or sound sets it again.
  void Reset() { set_ = false; }

 private:
  NowFn now_;
  std::int64_t ticks_ = 0;
  TimePoint wall_{};
  bool set_ = false;
  bool running_ = false;
};

}  // namespace koa::dvdplayer
