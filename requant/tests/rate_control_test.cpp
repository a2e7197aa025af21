// Rate control and picture-type sniffing, driven by scripted samples.
#include "requant/com/rate_control.h"

#include <gtest/gtest.h>

#include <vector>

namespace koa::requant {
namespace {

TEST(SniffPictureType, Table) {
  struct Case {
    std::vector<uint8_t> bytes;
    int type;
  };
  const Case cases[] = {
      {{}, 0},
      {{0, 0, 1, 0x00, 0x00, 0x08, 0xFF, 0xF8}, 1},
      {{0, 0, 1, 0x00, 0x00, 0x10, 0xFF, 0xF8, 0x00}, 2},
      {{0x47, 0, 0, 1, 0xB3, 1, 2, 3, 0, 0, 1, 0xB8, 9, 0, 0, 1, 0x00, 0x40, 0x18, 0xFF, 0xF8}, 3},
      {{0, 0, 1, 0x00, 0x00, 0x08, 0xFF}, 0},                       // fewer than 8 bytes from the start code
      {{0, 0, 1, 0x01, 0, 0, 1, 0x00, 0x00, 0x08, 0xFF, 0xF8}, 0},  // a slice comes first
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {{0, 1, 0x00, 0x00, 0x08, 0xFF, 0xF8, 0xFF}, 0},  // a start code split off the sample's front
  };
  for (const Case& c : cases) EXPECT_EQ(SniffPictureType(c.bytes.data(), c.bytes.size()), c.type);
}

TEST(RateControl, StartingLevelAndBytesPerFrame) {
  struct Case {
    long kbps;
    int level;
  };
  for (const Case c :
       {Case{20000, 1}, {9000, 1}, {8000, 1}, {6000, 3}, {4500, 4}, {500, 8}, {-1000, 10}, {-5000, 10}}) {
    RateControl rc;
    rc.Start(0.7, c.kbps, 1000, 25);
    EXPECT_EQ(rc.Level(), c.level) << c.kbps;
  }
  RateControl rc;
  rc.Start(0.7, 6000, 1000, 25);
  EXPECT_DOUBLE_EQ(rc.Accumulator(), 3.0);
  EXPECT_EQ(rc.BytesPerFrame(), 30000);
  EXPECT_EQ(rc.Ratio(), 10000000.0);
  rc.Start(0.7, 6000, 1000, 0);  // no usable frame rate: the size test never holds
  EXPECT_EQ(rc.BytesPerFrame(), -1);
  EXPECT_FALSE(rc.PassThrough(2, 1));
}

// One scripted stream: each step feeds counts or an update and states what must follow.
TEST(RateControl, Trajectory) {
  enum Op { kProcessed, kPassed, kUpdate };
  struct Step {
    Op op;
    double a, b;  // sizes (processed/passed) or type and clock (update)
    double accumulator;
    double ratio;  // expected ratio after the step (10,000,000 until first computed)
  };
  RateControl rc;
  rc.Start(0.5, 8000, 100.0, 25);  // accumulator 1, 40,000 bytes per frame
  const Step steps[] = {
      {kProcessed, 1000, 800, 1, 1e7},       // processing does not recompute the ratio
      {kUpdate, 2, 50, 1, 1e7},              // not an I picture
      {kUpdate, 1, 0.2, 1, 1e7},             // clock exactly 0.2: no update
      {kUpdate, 1, 10, 1.125, 0.8},          // up by 0.125 while clock <= 0.2 x duration
      {kProcessed, 1000, 900, 1.125, 0.8},   //
      {kUpdate, 1, 20, 1.25, 0.85},          // exactly 0.2 x duration: still 0.125
      {kProcessed, 1000, 900, 1.25, 0.85},   //
      {kUpdate, 1, 90, 1.5, 2600.0 / 3000},  // exactly 0.9 x duration: 0.25
      {kProcessed, 1000, 900, 1.5, 2600.0 / 3000},
      {kUpdate, 1, 90.5, 2.0, 3500.0 / 4000},  // beyond 0.9 x duration: 0.5
      {kUpdate, 1, 91, 2.0, 3500.0 / 4000},    // no GOP bytes since the last update: no change
      {kProcessed, 100000, 10000, 2.0, 3500.0 / 4000},
      {kUpdate, 1, 92, 1.9375, 13500.0 / 104000},       // well below target: down by 0.0625
      {kProcessed, 0, 0, 1.9375, 13500.0 / 104000},     // a sample held whole hands nothing on
      {kUpdate, 1, 93, 1.9375, 13500.0 / 104000},       // ... so the GOP is still empty
      {kPassed, 1000, 1000, 1.9375, 14500.0 / 105000},  // a pass-through recomputes the ratio
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    if (s.op == kProcessed) rc.CountProcessed(static_cast<int64_t>(s.a), static_cast<int64_t>(s.b));
    if (s.op == kPassed) rc.CountPassThrough(static_cast<int64_t>(s.a), static_cast<int64_t>(s.b));
    if (s.op == kUpdate) rc.Update(static_cast<int>(s.a), s.b);
    EXPECT_DOUBLE_EQ(rc.Accumulator(), s.accumulator);
    EXPECT_DOUBLE_EQ(rc.Ratio(), s.ratio);
  }
  EXPECT_EQ(rc.Level(), 1);
}

TEST(RateControl, FloorAtZeroAndPassThroughBoundaries) {
  RateControl rc;
  rc.Start(0.5, 8000, 100.0, 25);
  for (int i = 0; i < 20; ++i) {
    rc.CountProcessed(1000, 100);
    rc.Update(1, 1 + i);
  }
  EXPECT_EQ(rc.Accumulator(), 0.0);
  EXPECT_EQ(rc.Level(), 0);
  EXPECT_TRUE(rc.PassThrough(1, 1 << 30));  // level 0 passes everything

  // Level 1, 2 and 3 at a ratio just below and just at 0.97 x target.
  auto at = [](double accumulator, double ratio) {
    RateControl r;
    // Start half a level up: the update below (ratio and GOP ratio under target) takes 0.0625 off.
    r.Start(0.5, 8500 - static_cast<long>(accumulator * 1000), 100.0, 25);
    r.CountProcessed(1000000, static_cast<int64_t>(ratio * 1000000));
    r.Update(1, 1);
    return r;
  };
  const RateControl below = at(1, 0.4849);
  EXPECT_EQ(below.Level(), 1);
  const int64_t bpf = below.BytesPerFrame();
  EXPECT_TRUE(below.PassThrough(2, bpf - 1));
  EXPECT_TRUE(below.PassThrough(0, bpf - 1));  // no type counts as not I
  EXPECT_FALSE(below.PassThrough(1, bpf - 1));
  EXPECT_FALSE(below.PassThrough(2, bpf));
  EXPECT_FALSE(at(1, 0.485).PassThrough(2, 1));  // 0.97 x 0.5 exactly
  EXPECT_TRUE(at(2, 0.4849).PassThrough(3, 1));
  EXPECT_FALSE(at(3, 0.4849).PassThrough(3, 1));
}

}  // namespace
}  // namespace koa::requant
