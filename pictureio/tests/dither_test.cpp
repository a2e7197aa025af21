/*
 * Checks DitherToBlackAndWhite on flat pictures at the grey threshold, on how much of a mid grey
 * comes out white, and on exact agreement with a plain error-diffusion reference. A last test runs
 * several threads at once to show that runs share no state.
 */
#include "pictureio/pipeline/dither.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

namespace koa::pictureio {
namespace {

// Pixels are stored in B, G, R, A byte order.
std::vector<uint8_t> Uniform(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = a;
  }
  return px;
}

// Each of the four bytes, alpha included, is drawn on its own, so the pixels are not strictly
// grey.
std::vector<uint8_t> RandomGreys(int w, int h, int lo, int hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = static_cast<uint8_t>(d(rng));
    px[i + 1] = static_cast<uint8_t>(d(rng));
    px[i + 2] = static_cast<uint8_t>(d(rng));
    px[i + 3] = static_cast<uint8_t>(d(rng));
  }
  return px;
}

// Plain Floyd-Steinberg to the levels 0 and 255 with the same grey weights and truncated shares. The
// quantiser's palette order and nearest-entry cells must not change its outcome.
std::vector<uint8_t> ReferenceDither(const std::vector<uint8_t>& in, int w, int h) {
  std::vector<int> r(w * h), g(w * h), b(w * h);
  for (int i = 0; i < w * h; ++i) {
    b[i] = in[4 * i];
    g[i] = in[4 * i + 1];
    r[i] = in[4 * i + 2];
  }
  std::vector<uint8_t> out(in.size());
  // Errors are added without clamping, so a pixel can run past 0..255 before its grey is clamped.
  auto add = [&](int i, int e) { r[i] += e, g[i] += e, b[i] += e; };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int i = y * w + x;
      // Weighted grey with rounding. For example, 127 in each channel gives (1000 x 127 + 500) /
      // 1000 = 127, which becomes black; 128 becomes white.
      const int grey = std::clamp((299 * r[i] + 587 * g[i] + 114 * b[i] + 500) / 1000, 0, 255);
      const int level = grey >= 128 ? 255 : 0;
      const int e = grey - level;
      // Shares are truncated toward zero. With e = 100 the right neighbour gets 43 (7 x 100 / 16 =
      // 43.75); with e = -55 it gets -24.
      if (x + 1 < w) add(i + 1, 7 * e / 16);
      if (y + 1 < h) {
        if (x > 0) add(i + w - 1, 3 * e / 16);
        add(i + w, 5 * e / 16);
        if (x + 1 < w) add(i + w + 1, e / 16);
      }
      out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = static_cast<uint8_t>(level);
      // The reference writes alpha 0, as the ditherer does.
      out[4 * i + 3] = 0;
    }
  }
  return out;
}

double WhiteShare(const std::vector<uint8_t>& px) {
  size_t white = 0;
  // Only the blue byte is counted, since every output pixel has three equal colour bytes.
  for (size_t i = 0; i < px.size(); i += 4) white += px[i] == 255;
  return static_cast<double>(white) / (px.size() / 4);
}

TEST(DitherTest, SinglePixelThresholdAndFlatPictures) {
  struct Case {
    int w, h;
    uint8_t grey;
    uint8_t expected;
  } cases[] = {{1, 1, 127, 0}, {1, 1, 128, 255}, {7, 5, 0, 0}, {7, 5, 255, 255}};
  for (const Case& c : cases) {
    // The input alpha of 200 checks that the output alpha becomes 0 whatever the input held.
    auto px = Uniform(c.w, c.h, c.grey, c.grey, c.grey, 200);
    DitherToBlackAndWhite(px.data(), c.w, c.h);
    for (size_t i = 0; i < px.size(); i += 4) {
      ASSERT_EQ(px[i], c.expected) << int(c.grey);
      ASSERT_EQ(px[i + 1], c.expected);
      ASSERT_EQ(px[i + 2], c.expected);
      ASSERT_EQ(px[i + 3], 0) << "alpha is cleared";
    }
  }
}

TEST(DitherTest, UniformGreyKeepsItsToneAsAShareOfWhite) {
  auto px = Uniform(64, 48, 100, 100, 100);
  DitherToBlackAndWhite(px.data(), 64, 48);
  // About 39 percent of the pixels should be white (100 / 255), within 2 percentage points.
  EXPECT_NEAR(WhiteShare(px), 100.0 / 255.0, 0.02);
}

TEST(DitherTest, MatchesPlainErrorDiffusionForLightAndDarkPictures) {
  // Mostly light pictures put white first in the palette, mostly dark ones black; odd sizes catch row
  // and bit edges.
  struct Case {
    int w, h, lo, hi;
  } cases[] = {{33, 17, 100, 255}, {33, 17, 0, 160}, {1, 9, 0, 255}, {9, 1, 0, 255}, {64, 64, 0, 255}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    auto px = RandomGreys(c.w, c.h, c.lo, c.hi, seed++);
    const auto expected = ReferenceDither(px, c.w, c.h);
    DitherToBlackAndWhite(px.data(), c.w, c.h);
    ASSERT_EQ(px, expected) << c.w << "x" << c.h << " " << c.lo << ".." << c.hi;
  }
}

TEST(DitherTest, RunsOnSeveralThreadsDoNotShareState) {
  std::vector<std::vector<uint8_t>> pictures, expected;
  for (unsigned i = 0; i < 4; ++i) {
    // Odd pictures are dark (0..170) and even ones light (90..255), so both palette orders run at
    // once.
    pictures.push_back(RandomGreys(200, 150, i & 1 ? 0 : 90, i & 1 ? 170 : 255, 40 + i));
    expected.push_back(ReferenceDither(pictures.back(), 200, 150));
  }
  std::vector<std::thread> threads;
  for (auto& p : pictures) {
    // Each thread writes only its own picture, and the vector is not resized while the threads
    // run. Three dithers of fresh copies must all agree with the single-threaded reference.
    threads.emplace_back([&p] {
      for (int round = 0; round < 3; ++round) {
        auto copy = p;
        DitherToBlackAndWhite(copy.data(), 200, 150);
        if (round == 2) p = copy;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < pictures.size(); ++i) EXPECT_EQ(pictures[i], expected[i]) << i;
}

}  // namespace
}  // namespace koa::pictureio
