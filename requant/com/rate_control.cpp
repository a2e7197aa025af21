#include "requant/com/rate_control.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

namespace koa::requant {

namespace {

// The usual curve, (factor, ratio) with the picture types weighted as kTypeWeight: the median of
// MPEG-1 and MPEG-2 streams from 1 to 8 Mbit/s (4:2:0 and 4:2:2, two encoders, GOPs of 6 to 15)
// through the requantiser; falls on along the last segment beyond it.
struct Knot {
  double logFactor, logRatio;
};
const std::array<Knot, 18>& Knots() {
  static const std::array<Knot, 18> k = [] {
    constexpr std::array<std::array<double, 2>, 18> points{{{1.0, 1.0},
                                                            {1.03, 0.994},
                                                            {1.06, 0.988},
                                                            {1.1, 0.983},
                                                            {1.15, 0.972},
                                                            {1.2, 0.945},
                                                            {1.3, 0.879},
                                                            {1.5, 0.641},
                                                            {1.8, 0.561},
                                                            {2.2, 0.455},
                                                            {3.0, 0.385},
                                                            {4.0, 0.336},
                                                            {6.0, 0.284},
                                                            {10.0, 0.261},
                                                            {20.0, 0.221},
                                                            {40.0, 0.208},
                                                            {100.0, 0.201},
                                                            {1000.0, 0.185}}};
    std::array<Knot, 18> out{};
    for (size_t i = 0; i < points.size(); ++i) out[i] = {std::log(points[i][0]), std::log(points[i][1])};
    return out;
  }();
  return k;
}

// Steps of the curve's two coordinates, extended beyond its ends along the end segments.
double Interpolate(double x, bool byFactor) {
  const auto& k = Knots();
  auto xOf = [&](size_t i) { return byFactor ? k[i].logFactor : -k[i].logRatio; };
  auto yOf = [&](size_t i) { return byFactor ? k[i].logRatio : k[i].logFactor; };
  size_t i = 0;
  while (i + 2 < k.size() && x > xOf(i + 1)) ++i;
  const double t = (x - xOf(i)) / (xOf(i + 1) - xOf(i));
  return yOf(i) + t * (yOf(i + 1) - yOf(i));
}

// How many windows' bytes the curve weighs as at the start: one, so that the stream's own bytes
// decide from its first pictures (a stream far off the curve had its first GOP cut hard).
constexpr double kPriorWindows = 1;
// How far the factor may move at one window's end, in its log.
constexpr double kMaxStep = 0.25;
// How far the ratio still needed may lie from the target: the part of a miss made up at once.
constexpr double kNeedBelow = 0.7, kNeedAbove = 1.25;

}  // namespace

double RateControl::CurveLogRatio(double logFactor) {
  return Interpolate(logFactor, true);
}

double RateControl::CurveLogFactor(double logRatio) {
  return Interpolate(-logRatio, false);
}

void RateControl::Start(double squeeze, long inputKbps, double duration, double frameRate) {
  squeeze_ = squeeze;
  duration_ = std::isfinite(duration) && duration > 0 ? duration : 0;
  const double bytesPerSecond = static_cast<double>(inputKbps) * 125.0;
  bytesPerSecond_ = std::isfinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
  const double bytesPerFrame = bytesPerSecond_ / frameRate;
  // About a picture's bytes: a window holds an I picture, or a few smaller ones.
  windowBytes_ = std::isfinite(bytesPerFrame) && bytesPerFrame > 0
                     ? static_cast<int64_t>(std::clamp(bytesPerFrame, 4096.0, 1048576.0))
                     : 32768;
  const double perFrame = static_cast<double>(windowBytes_);
  // A second or so: long enough to take in two GOPs' mix of picture types, short enough to follow
  // the stream where its content changes.
  memoryBytes_ = 24 * perFrame;
  totalIn_ = totalOut_ = windowIn_ = windowOut_ = 0;
  offset_ = 0;
  // The curve counts as a window's bytes at the start.
  sumOut_ = sumExpected_ = kPriorWindows * perFrame;
  if (std::isnan(squeeze) || squeeze >= 1)
    factor_ = 1;
  else if (!(squeeze > 0))
    factor_ = kMaxFactor;
  else
    factor_ = std::clamp(std::exp(CurveLogFactor(std::log(squeeze))), 1.0, kMaxFactor);
}

double RateControl::Ratio() const {
  return totalIn_ ? static_cast<double>(totalOut_) / static_cast<double>(totalIn_) : 10000000.0;
}

void RateControl::Count(int64_t in, int64_t out, double clock) {
  totalIn_ += in;
  totalOut_ += out;
  windowIn_ += in;
  windowOut_ += out;
  if (windowIn_ >= windowBytes_) Steer(clock);
}

void RateControl::Steer(double clock) {
  // The offset is that of the bytes: the output of the windows over the span against what the curve
  // gave for them at the factors they were made with, summed before the log is taken (a mean of the
  // windows' logs lies below the log of the stream's ratio when windows of different picture types
  // squeeze differently, and the stream came out larger than asked). The sums fade over the span,
  // so each window moves the offset by its share of the span's bytes. A window at factor 1 tells
  // no more than that nothing was taken away: it counts as the curve's own (out as expected), so
  // that an offset learnt on a steep stretch of the curve, which would keep the factor at 1 while
  // the stream runs over its ask, fades back toward the curve.
  if (windowIn_ > 0) {
    const double w = static_cast<double>(windowIn_);
    const double fade = std::max(0.0, 1 - w / memoryBytes_);
    const double expected = factor_ > 1 ? w * std::exp(CurveLogRatio(std::log(factor_))) : w;
    sumOut_ = sumOut_ * fade + (factor_ > 1 ? static_cast<double>(windowOut_) : w);
    sumExpected_ = sumExpected_ * fade + expected;
    offset_ = std::log(std::max(sumOut_, 1.0) / std::max(sumExpected_, 1.0));
  }
  const double logFactor = std::log(factor_);
  windowIn_ = windowOut_ = 0;
  if (!(squeeze_ > 0 && squeeze_ < 1)) return;  // the factor set at the start stays

  // The bytes still to come: from how much of the play time is left, but never less than a
  // second (or a tenth of what came so far), so that a miss is spread, not dumped on the last
  // pictures, and still made up before the end.
  const double in = static_cast<double>(totalIn_);
  double rest = 0;
  if (duration_ > 0 && clock > 0 && clock < duration_) rest = in * (duration_ - clock) / clock;
  rest = std::max({rest, bytesPerSecond_, 0.1 * in, 4.0 * static_cast<double>(windowBytes_)});
  double need = squeeze_ - (static_cast<double>(totalOut_) - squeeze_ * in) / rest;
  need = std::clamp(need, kNeedBelow * squeeze_, std::min(kNeedAbove * squeeze_, 1.0));

  double next = std::clamp(CurveLogFactor(std::log(need) - offset_), 0.0, std::log(kMaxFactor));
  next = std::clamp(next, logFactor - kMaxStep, logFactor + kMaxStep);
  factor_ = std::exp(next);
}

}  // namespace koa::requant
