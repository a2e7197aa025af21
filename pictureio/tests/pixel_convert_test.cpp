#include "pictureio/pipeline/pixel_convert.h"

#include <gtest/gtest.h>

#include <vector>

namespace koa::pictureio {
namespace {

struct Bgra {
  uint8_t b, g, r, a;
};

// An image array's data: row 0 is the bottom row.
std::vector<uint8_t> Pixels(const std::vector<Bgra>& bottom_up) {
  std::vector<uint8_t> px;
  for (const Bgra& p : bottom_up) px.insert(px.end(), {p.b, p.g, p.r, p.a});
  return px;
}

TEST(PixelConvertTest, BitmapTypesOnOnePixel) {
  struct Case {
    int type;
    ScratchFormat format;
    std::vector<uint8_t> first_bytes;
  } cases[] = {
      {0, ScratchFormat::kArgb32, {10, 200, 30, 0}},
      {1, ScratchFormat::kRgb24, {10, 200, 30, 0}},  // alpha dropped, fill byte 0
      {2, ScratchFormat::kGrey8, {105}},             // (max + min) / 2
      {3, ScratchFormat::kGrey8, {128}},             // 0.30 R + 0.59 G + 0.11 B, truncated
      {4, ScratchFormat::kGrey8, {200}},             // max
      {5, ScratchFormat::kMono1, {0x00}},            // 105 < 127: black
      {9, ScratchFormat::kMono1, {0x00}},            // unknown types behave as 5
  };
  for (const Case& c : cases) {
    auto px = Pixels({{10, 200, 30, 0}});
    ScratchPixels out;
    ASSERT_TRUE(ConvertForBitmapType(px.data(), 1, 1, 4, c.type, out)) << c.type;
    EXPECT_EQ(out.format, c.format) << c.type;
    EXPECT_EQ(out.stride, 4) << c.type;
    ASSERT_GE(out.size, c.first_bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(out.data.get(), out.data.get() + c.first_bytes.size()), c.first_bytes)
        << c.type;
  }
}

TEST(PixelConvertTest, BlackAndWhiteThresholdAndBitOrder) {
  const Bgra dark{0, 0, 126, 255}, light{0, 0, 254, 255};  // (max + min) / 2 = 63 and 127
  // (max + min) / 2 = 126 is black and 127 white.
  std::vector<Bgra> row = {{126, 126, 126, 255}, {127, 127, 127, 255}};
  // 16 pixels: dark, light x 6, dark, then light, dark x 6, light.
  for (int i = 0; i < 8; ++i) row.push_back(i == 0 || i == 7 ? dark : light);
  for (int i = 0; i < 8; ++i) row.push_back(i == 0 || i == 7 ? light : dark);
  auto px = Pixels(row);
  ScratchPixels out;
  ASSERT_TRUE(ConvertForBitmapType(px.data(), 18, 1, 4, 5, out));
  EXPECT_EQ(out.stride, 4);
  // Bits: 0 1 | 0 1 1 1 1 1 1 0 | 1 0 0 0 0 0 0 1, most significant first.
  EXPECT_EQ(out.data[0], 0b01011111);
  EXPECT_EQ(out.data[1], 0b10100000);
  EXPECT_EQ(out.data[2], 0b01000000);
  EXPECT_EQ(out.data[3], 0) << "fill bits stay clear";
}

TEST(PixelConvertTest, StridesAndRowOrder) {
  struct Case {
    int type, width, stride;
  } cases[] = {{0, 3, 12}, {1, 3, 12}, {1, 5, 16}, {2, 5, 8}, {5, 32, 4}, {5, 33, 8}, {6, 1, 4}};
  for (const Case& c : cases) {
    // Two rows: the bottom row light, the top row dark.
    std::vector<Bgra> rows(2 * c.width, Bgra{250, 250, 250, 255});
    for (int x = 0; x < c.width; ++x) rows[c.width + x] = Bgra{1, 1, 1, 255};
    auto px = Pixels(rows);
    ScratchPixels out;
    ASSERT_TRUE(ConvertForBitmapType(px.data(), c.width, 2, 4, c.type, out)) << c.type;
    EXPECT_EQ(out.stride, c.stride) << c.type << " " << c.width;
    EXPECT_EQ(out.size, static_cast<size_t>(c.stride) * 2);
    // The bitmap's first row is the top of the picture: dark.
    auto first_pixel = [&](int row) {
      const uint8_t b = out.data[static_cast<size_t>(row) * out.stride];
      return out.format == ScratchFormat::kMono1 ? (b & 0x80 ? 255 : 0) : int{b};
    };
    EXPECT_LT(first_pixel(0), 128) << c.type;
    EXPECT_GT(first_pixel(1), 128) << c.type;
  }
}

TEST(PixelConvertTest, DitheredTypeChangesTheCallersPixels) {
  auto px = Pixels({{10, 20, 30, 99}, {250, 250, 250, 7}});
  ScratchPixels out;
  ASSERT_TRUE(ConvertForBitmapType(px.data(), 2, 1, 4, 6, out));
  EXPECT_EQ(px, (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}));
  EXPECT_EQ(out.format, ScratchFormat::kMono1);
  EXPECT_EQ(out.data[0], 0b01000000);
}

TEST(PixelConvertTest, RefusesBadShapes) {
  auto px = Pixels({{1, 2, 3, 4}});
  ScratchPixels out;
  EXPECT_FALSE(ConvertForBitmapType(px.data(), 1, 1, 3, 0, out));
  EXPECT_FALSE(ConvertForBitmapType(px.data(), 0, 1, 4, 0, out));
  EXPECT_FALSE(ConvertForBitmapType(px.data(), 1, -1, 4, 0, out));
  EXPECT_FALSE(ConvertForBitmapType(nullptr, 1, 1, 4, 0, out));
  EXPECT_EQ(out.data, nullptr);
}

TEST(PixelConvertTest, LockedRowsBecomeBottomUpBgra) {
  // Two rows of two 3-byte pixels with a 2-byte fill at the end of each row.
  const uint8_t rgb[] = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
  std::vector<uint8_t> dst(16);
  CopyRowsToBottomUpBgra(rgb, 8, 3, 2, 2, dst.data());
  EXPECT_EQ(dst, (std::vector<uint8_t>{7, 8, 9, 255, 10, 11, 12, 255, 1, 2, 3, 255, 4, 5, 6, 255}));
  const uint8_t argb[] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> dst32(8);
  CopyRowsToBottomUpBgra(argb, 4, 4, 1, 2, dst32.data());
  EXPECT_EQ(dst32, (std::vector<uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace koa::pictureio
