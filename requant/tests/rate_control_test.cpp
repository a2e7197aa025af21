// The rate control driven by simulated streams: each picture's output follows a curve of the
// factor that is not the control's own, different for I, P and B pictures, fed whole or in pieces.
#include "requant/com/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace koa::requant {
namespace {

TEST(RateControl, CurveFallsAndInvertsOntoItself) {
  double last = 1e9;
  for (double lf = 0; lf <= std::log(RateControl::kMaxFactor) + 0.5; lf += 0.01) {
    const double lr = RateControl::CurveLogRatio(lf);
    EXPECT_LT(lr, last) << lf;
    last = lr;
    EXPECT_NEAR(RateControl::CurveLogFactor(lr), lf, 1e-9) << lf;
  }
  EXPECT_DOUBLE_EQ(RateControl::CurveLogRatio(0), 0);
}

TEST(RateControl, TheStartFollowsTheAsk) {
  struct Case {
    double ask;
    double lo, hi;  // where the first factor lies
  };
  const Case cases[] = {
      {1.0, 1, 1},  // nothing to take away: samples go on unchanged
      {1.5, 1, 1},
      {std::nan(""), 1, 1},
      {0.99, 1.0, 1.1},  // an ask near 1 starts by changing little
      {0.8, 1.3, 1.6},
      {0.5, 1.6, 2.2},
      {0.0, RateControl::kMaxFactor, RateControl::kMaxFactor},  // everything away: the most there is
      {-1.0, RateControl::kMaxFactor, RateControl::kMaxFactor},
  };
  for (const Case& c : cases) {
    RateControl rc;
    rc.Start(c.ask, 6000, 10000, 25);
    EXPECT_GE(rc.Factor(), c.lo) << c.ask;
    EXPECT_LE(rc.Factor(), c.hi) << c.ask;
    EXPECT_EQ(rc.PassThrough(), c.hi == 1) << c.ask;
    EXPECT_EQ(rc.Ratio(), 10000000.0);
  }
  // The bit rate and frame rate only size the windows; nonsense leaves a default.
  for (double fps : {0.0, -25.0, std::nan(""), HUGE_VAL}) {
    RateControl rc;
    rc.Start(0.7, 6000, 10000, fps);
    EXPECT_EQ(rc.WindowBytes(), 32768) << fps;
  }
  RateControl rc;
  rc.Start(0.7, 6000, 10000, 25);
  EXPECT_EQ(rc.WindowBytes(), 30000);
}

// A simulated stream: GOPs of `gop` pictures (I, then B B P ...), I pictures `iSize` bytes and the
// others smaller; each picture type gives out = in x exp(curve(log f x slope) + offset) (within
// 0 .. 1), at the factor in force when its bytes are counted.
struct Stream {
  int pictures = 250;
  int gop = 12;
  double fps = 25;
  double slope[3] = {1, 1, 1};  // I, P, B: how much steeper than the control's curve
  double offset[3] = {0, 0, 0};
  double floor = 0;  // the least ratio any factor gives
  int64_t size[3] = {90000, 40000, 20000};
};

struct Outcome {
  double ratio = 0;
  std::vector<double> factors;  // the factor each picture was squeezed with
};

int TypeOf(const Stream& s, int i) {
  const int k = i % s.gop;
  return k == 0 ? 0 : k % 3 == 0 ? 1 : 2;
}

// Feeds the stream whole (piece 0) or in pieces of `piece` bytes; the bytes of a picture are
// counted as its pieces come, at the factor in force then.
Outcome Simulate(const Stream& s, double ask, int64_t piece) {
  int64_t total = 0;
  for (int i = 0; i < s.pictures; ++i) total += s.size[TypeOf(s, i)];
  const double msPerPicture = 1000 / s.fps;
  const double kbps = static_cast<double>(total) * 8 / (s.pictures / s.fps) / 1000;
  RateControl rc;
  rc.Start(ask, static_cast<long>(kbps), s.pictures * msPerPicture, s.fps);
  Outcome run;
  double carry = 0;  // fractional output bytes, so that small pieces are not rounded away
  for (int i = 0; i < s.pictures; ++i) {
    const int t = TypeOf(s, i);
    const int64_t bytes = s.size[t];
    run.factors.push_back(rc.Factor());
    for (int64_t done = 0; done < bytes;) {
      const int64_t n = piece > 0 ? std::min(piece, bytes - done) : bytes;
      const double f = rc.Factor();
      const double r =
          std::clamp(std::exp(RateControl::CurveLogRatio(std::log(f) * s.slope[t]) + s.offset[t]),
                     std::min(s.floor, 1.0), 1.0);
      const double out = static_cast<double>(n) * (f <= 1 ? 1 : r) + carry;
      const auto whole = static_cast<int64_t>(out);
      carry = out - static_cast<double>(whole);
      done += n;
      rc.Count(n, whole, (i + static_cast<double>(done) / static_cast<double>(bytes)) * msPerPicture);
    }
  }
  run.ratio = rc.Ratio();
  return run;
}

// Streams whose pictures lie off the control's curve each their own way, every ask and feeding:
// the ratio lands within 3 % of the ask, and after the first second the factor stays within a
// narrow band (the cut is spread evenly, not taken early and given back later).
TEST(RateControl, SimulatedStreamsLandOnTheAskAtAnEvenFactor) {
  std::vector<std::pair<std::string, Stream>> streams;
  streams.push_back({"on the curve", Stream{}});
  Stream steep;
  steep.slope[0] = 1.6;
  steep.slope[1] = steep.slope[2] = 2.5;
  streams.push_back({"steep, I pictures less", steep});
  Stream flat;
  flat.slope[0] = flat.slope[1] = flat.slope[2] = 0.6;
  flat.offset[2] = -0.1;
  streams.push_back({"flat", flat});
  Stream longGop;
  longGop.gop = 300;
  longGop.offset[0] = 0.1;
  longGop.size[0] = 200000;
  streams.push_back({"one I picture", longGop});
  Stream closed;
  closed.gop = 6;
  closed.slope[0] = 3;  // the I pictures collapse at once
  streams.push_back({"short GOPs", closed});
  for (const auto& [name, stream] : streams) {
    for (double ask : {0.99, 0.9, 0.7, 0.5}) {
      for (int64_t piece : {0, 188, 2048, 65536}) {
        SCOPED_TRACE(name + " asked " + std::to_string(ask) + " piece " + std::to_string(piece));
        const Outcome run = Simulate(stream, ask, piece);
        EXPECT_NEAR(run.ratio, ask, 0.03 * ask);
        const auto settled = run.factors.begin() + static_cast<std::ptrdiff_t>(stream.fps);
        const double lo = *std::min_element(settled, run.factors.end());
        const double hi = *std::max_element(settled, run.factors.end());
        EXPECT_LE(std::log(hi / lo), 0.35) << lo << " .. " << hi;
      }
    }
  }
}

// An ask beyond what the largest factor gives ends at that factor, as near the ask as the stream
// allows; an ask of 1 or more hands everything on unchanged.
TEST(RateControl, UnreachableAsksLandAsNearAsTheyCan) {
  Stream s;
  s.floor = 0.3;
  for (int64_t piece : {0, 2048}) {
    const Outcome low = Simulate(s, 0.1, piece);
    EXPECT_NEAR(low.ratio, 0.3, 0.01);
    EXPECT_DOUBLE_EQ(low.factors.back(), RateControl::kMaxFactor);
    const Outcome high = Simulate(s, 1.2, piece);
    EXPECT_DOUBLE_EQ(high.ratio, 1.0);
    EXPECT_EQ(*std::max_element(high.factors.begin(), high.factors.end()), 1.0);
  }
}

}  // namespace
}  // namespace koa::requant
