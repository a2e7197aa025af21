// The frame duration of an MPEG-4 part 2 stream: from its video object layer header where that gives
// a fixed rate, else from the times of its first frames.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace koa::tools {

// Reads bits from the highest down.
class Mpeg4Bits {
 public:
  Mpeg4Bits(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  uint32_t Take(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i, ++at_) {
      if (at_ / 8 >= n_) {
        over_ = true;
        return 0;
      }
      v = v << 1 | ((p_[at_ / 8] >> (7 - at_ % 8)) & 1);
    }
    return v;
  }
  bool Over() const { return over_; }

 private:
  const uint8_t* p_;
  size_t n_, at_ = 0;
  bool over_ = false;
};

// The duration (s) of one frame that a video object layer header in `p` gives with a fixed VOP rate;
// 0 when `p` holds no such header or it gives no fixed rate.
inline double Mpeg4VolFrameSeconds(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 4 < n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1 || (p[i + 3] & 0xF0) != 0x20) continue;
    Mpeg4Bits b(p + i + 4, n - i - 4);
    b.Take(1 + 8);  // random_accessible_vol, video_object_type_indication
    uint32_t verid = 1;
    if (b.Take(1)) verid = b.Take(4), b.Take(3);
    if (b.Take(4) == 0xF) b.Take(16);  // extended pixel aspect ratio
    if (b.Take(1)) {                   // vol_control_parameters
      b.Take(3);                       // chroma_format, low_delay
      if (b.Take(1)) b.Take(79);       // vbv_parameters
    }
    const uint32_t shape = b.Take(2);
    if (shape == 3 && verid != 1) b.Take(4);
    if (!b.Take(1)) continue;  // marker
    const uint32_t resolution = b.Take(16);
    if (!b.Take(1) || resolution == 0 || b.Over()) continue;  // marker
    if (!b.Take(1)) return 0;                                 // no fixed VOP rate
    int bits = 1;
    while ((1u << bits) < resolution) ++bits;
    const uint32_t increment = b.Take(bits);
    if (b.Over() || increment == 0) return 0;
    return static_cast<double>(increment) / resolution;
  }
  return 0;
}

// The duration (ns) of one frame by the times (ns) of a stream's first frames: the mean of the steps
// between them in time order that lie within the rounding of block times (`tick`) of their median (a
// frame left out makes a step of two); 0 when they give none.
inline uint64_t FrameStepNs(std::vector<uint64_t> times, uint64_t tick) {
  std::sort(times.begin(), times.end());
  std::vector<uint64_t> steps;
  for (size_t i = 1; i < times.size(); ++i)
    if (times[i] > times[i - 1]) steps.push_back(times[i] - times[i - 1]);
  if (steps.size() < 2) return 0;
  std::vector<uint64_t> sorted = steps;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const uint64_t median = sorted[sorted.size() / 2];
  uint64_t sum = 0, count = 0;
  for (uint64_t s : steps)
    if (s + tick >= median && s <= median + tick) sum += s, ++count;
  return count ? (sum + count / 2) / count : 0;
}

// The frame rate of a stream by the times (ns) of its first frames, `tick` the rounding of block times:
// the time from the first frame to the last over the frames between them (counted in steps of the
// frame duration FrameStepNs gives), which rounding moves by at most two ticks in all. A rate a video
// is made at (24000/1001, 30000/1001, 25 ...) that lies within that is the rate; 0 when the times give
// none.
inline double FrameRateOf(std::vector<uint64_t> times, uint64_t tick) {
  const uint64_t step = FrameStepNs(times, tick);
  if (step == 0) return 0;
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  const uint64_t span = times.back() - times.front();
  const uint64_t frames = (span + step / 2) / step;
  if (frames == 0) return 1e9 / static_cast<double>(step);
  const double frame_ns = static_cast<double>(span) / static_cast<double>(frames);
  const double slack = 2.0 * static_cast<double>(tick) / static_cast<double>(frames);
  static constexpr double kRates[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 48, 50, 60000.0 / 1001, 60,
                                      100, 120000.0 / 1001, 120, 15, 12.5, 10, 12, 20, 8, 5};
  double best = 0, best_off = slack;
  for (double rate : kRates) {
    const double off = std::abs(1e9 / rate - frame_ns);
    if (off <= best_off) best = rate, best_off = off;
  }
  return best > 0 ? best : 1e9 / frame_ns;
}

}  // namespace koa::tools
