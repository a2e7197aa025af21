#include "outside/dvdplayer/subpicture.h"

#include <gtest/gtest.h>

#include "outside/dvdplayer/media_clock.h"

namespace koa::dvdplayer {
namespace {

// Writes run-length coded lines the way authoring tools do.
class RleWriter {
 public:
  void Run(int length, int colour) {
    const int v = (length << 2) | colour;
    if (length < 4) {
      Nibbles(v, 1);
    } else if (length < 16) {
      Nibbles(v, 2);
    } else if (length < 64) {
      Nibbles(v, 3);
    } else {
      Nibbles(v, 4);
    }
  }
  void RestOfLine(int colour) { Nibbles(colour, 4); }  // run 0: to the end of the line
  void EndLine() {
    if (half_) Nibbles(0, 1);
  }
  std::vector<std::uint8_t> bytes;

 private:
  void Nibbles(int v, int count) {
    for (int i = count - 1; i >= 0; --i) {
      const int n = (v >> (4 * i)) & 0x0F;
      if (!half_)
        bytes.push_back(static_cast<std::uint8_t>(n << 4));
      else
        bytes.back() |= static_cast<std::uint8_t>(n);
      half_ = !half_;
    }
  }
  bool half_ = false;
};

void Put16(std::vector<std::uint8_t>& v, std::size_t at, int x) {
  v[at] = static_cast<std::uint8_t>(x >> 8);
  v[at + 1] = static_cast<std::uint8_t>(x & 0xFF);
}

// A unit 100 wide and 4 high at (10, 20): each line holds 3 pixels of colour 1, 70 of colour 2 and
// the rest of colour 3; forced start at once, stop after 2 * 1024 ticks.
std::vector<std::uint8_t> SampleUnit() {
  RleWriter top, bottom;
  for (RleWriter* w : {&top, &bottom})
    for (int line = 0; line < 2; ++line) {
      w->Run(3, 1);
      w->Run(70, 2);
      w->RestOfLine(3);
      w->EndLine();
    }
  std::vector<std::uint8_t> u(4);
  const int top_at = 4;
  u.insert(u.end(), top.bytes.begin(), top.bytes.end());
  const int bottom_at = static_cast<int>(u.size());
  u.insert(u.end(), bottom.bytes.begin(), bottom.bytes.end());
  const int seq1 = static_cast<int>(u.size());
  const int seq2 = seq1 + 4 + 1 + 3 + 3 + 7 + 5 + 1;
  // Sequence 1 at date 0: forced start, colours, contrasts, area, field offsets.
  u.insert(u.end(), {0, 0, 0, 0, 0x00, 0x03, 0xFE, 0x10, 0x04, 0xF8, 0x00});
  Put16(u, seq1 + 2, seq2);
  u.insert(u.end(), {0x05, 0x00, 0xA0, 0x6D, 0x01, 0x40, 0x17});  // x 10..109, y 20..23
  u.insert(u.end(), {0x06, 0, 0, 0, 0});
  Put16(u, u.size() - 4, top_at);
  Put16(u, u.size() - 2, bottom_at);
  u.push_back(0xFF);
  // Sequence 2 at date 2: stop; it points at itself.
  u.insert(u.end(), {0, 2, 0, 0, 0x02, 0xFF});
  Put16(u, seq2 + 2, seq2);
  Put16(u, 0, static_cast<int>(u.size()));
  Put16(u, 2, seq1);
  return u;
}

TEST(Subpicture, DecodesLinesColoursAreaAndTimes) {
  const auto unit = SampleUnit();
  auto spu = DecodeSpu(unit.data(), static_cast<int>(unit.size()));
  ASSERT_TRUE(spu);
  EXPECT_EQ(spu->X, 10);
  EXPECT_EQ(spu->Y, 20);
  EXPECT_EQ(spu->Width, 100);
  EXPECT_EQ(spu->Height, 4);
  EXPECT_TRUE(spu->Forced);
  EXPECT_EQ(spu->Start, 0);
  EXPECT_EQ(spu->Stop, 2 * 1024);
  EXPECT_EQ(spu->Colour[3], 0xF);
  EXPECT_EQ(spu->Colour[2], 0xE);
  EXPECT_EQ(spu->Colour[1], 0x1);
  EXPECT_EQ(spu->Colour[0], 0x0);
  EXPECT_EQ(spu->Contrast[3], 0xF);
  EXPECT_EQ(spu->Contrast[2], 0x8);
  EXPECT_EQ(spu->Contrast[0], 0x0);
  for (int y = 0; y < 4; ++y) {
    const std::uint8_t* row = spu->Pixels.data() + y * 100;
    EXPECT_EQ(row[0], 1);
    EXPECT_EQ(row[2], 1);
    EXPECT_EQ(row[3], 2);
    EXPECT_EQ(row[72], 2);
    EXPECT_EQ(row[73], 3);
    EXPECT_EQ(row[99], 3);
  }
}

TEST(Subpicture, RefusesDamagedUnitsWithoutReadingPastThem) {
  const auto unit = SampleUnit();
  // Cut short, sizes that lie, a control sequence that points outside: all refused.
  for (int cut : {0, 3, 10, static_cast<int>(unit.size()) - 1}) {
    std::vector<std::uint8_t> part(unit.begin(), unit.begin() + cut);
    EXPECT_FALSE(DecodeSpu(part.data(), static_cast<int>(part.size()))) << cut;
  }
  auto bad = unit;
  bad[2] = 0xFF;  // first control sequence far outside
  EXPECT_FALSE(DecodeSpu(bad.data(), static_cast<int>(bad.size())));
  bad = unit;
  bad[bad.size() - 1] = 0x42;  // unknown command
  EXPECT_FALSE(DecodeSpu(bad.data(), static_cast<int>(bad.size())));
}

TEST(Subpicture, AssemblerJoinsPayloadsOfOneUnit) {
  const auto unit = SampleUnit();
  SpuAssembler a;
  const int half = static_cast<int>(unit.size() / 2);
  EXPECT_FALSE(a.Add(unit.data(), half, 9000));
  ASSERT_TRUE(a.Add(unit.data() + half, static_cast<int>(unit.size()) - half, -1));
  EXPECT_EQ(a.Unit(), unit);
  EXPECT_EQ(a.UnitPts(), 9000);
}

TEST(Subpicture, BlendsWithTheClutAndTheHighlightRecoloursItsButton) {
  const auto unit = SampleUnit();
  auto spu = DecodeSpu(unit.data(), static_cast<int>(unit.size()));
  ASSERT_TRUE(spu);
  std::uint32_t clut[16] = {};
  clut[0xE] = 0x00EB8080;  // white
  clut[0xF] = 0x00108080;  // black
  clut[0x5] = 0x00D29210;  // yellow (Y 210, Cr 146, Cb 16)
  const int w = 200, h = 40;
  std::vector<std::uint8_t> rgb(w * h * 4, 0x40);
  // Highlight over x 50..60: colour 2 becomes colour 5 (yellow), opaque.
  Highlight hl{50, 0, 60, 100, (0x5u << 24) | (0x5u << 16) | 0x0F00u};
  BlendSpu(*spu, clut, &hl, rgb.data(), w, h, w * 4, w, h);
  auto px = [&](int x, int y) { return rgb.data() + (y * w + x) * 4; };
  EXPECT_EQ(px(5, 21)[0], 0x40);  // outside the area: untouched
  EXPECT_EQ(px(11, 21)[2], 0x40);  // colour 1 has contrast 0: clear
  // Colour 2 at half contrast (8/15) over grey: lighter.
  EXPECT_GT(px(30, 21)[2], 0x80);
  EXPECT_LT(px(30, 21)[2], 0xC0);
  // Colour 3, opaque black.
  EXPECT_LT(px(100, 22)[2], 0x08);
  // Inside the highlight colour 2 is opaque yellow: red and green high, blue low.
  EXPECT_GT(px(55, 22)[2], 0xF0);
  EXPECT_GT(px(55, 22)[1], 0xF0);
  EXPECT_LT(px(55, 22)[0], 0x20);
}

TEST(MediaClock, RunsOnTheWallClockFollowsTheSoundAndHoldsWhilePaused) {
  auto t = std::chrono::steady_clock::time_point{};
  MediaClock c([&] { return t; });
  EXPECT_FALSE(c.IsSet());
  c.Set(9000);
  c.Resume();
  t += std::chrono::milliseconds(100);
  EXPECT_EQ(c.Now(), 9000 + 9000);
  // The sound output reports that the listener is at 0.15 s: the clock follows it from there.
  c.SetFromAudio(13500);
  t += std::chrono::milliseconds(20);
  EXPECT_EQ(c.Now(), 13500 + 1800);
  c.Pause();
  t += std::chrono::seconds(5);
  c.SetFromAudio(99999);  // what plays out of the buffer while paused does not move it
  EXPECT_EQ(c.Now(), 15300);
  c.Resume();
  t += std::chrono::milliseconds(10);
  EXPECT_EQ(c.Now(), 15300 + 900);
  c.Reset();
  EXPECT_FALSE(c.IsSet());
}

}  // namespace
}  // namespace koa::dvdplayer
