// Stream parsing and slice handling on hand-made and real streams: header checks, matrices, what
// is held between samples, sequence ends, damaged slices and the bound on held bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "requant/slice/slice.h"
#include "requant/slice/start_code.h"
#include "requant/tests/test_support.h"

namespace koa::requant::test {
namespace {

// Writes bit fields most significant bit first; Bytes() pads the last byte with zeros.
class Bits {
 public:
  Bits& Put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
    return *this;
  }
  Bits& Put(const char* pattern) {
    for (const char* p = pattern; *p; ++p)
      if (*p == '0' || *p == '1') bits_.push_back(*p == '1');
    return *this;
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b((bits_.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i]) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return b;
  }

 private:
  std::vector<bool> bits_;
};

std::vector<uint8_t> StartCode(int code, const std::vector<uint8_t>& payload = {}) {
  std::vector<uint8_t> v = {0, 0, 1, static_cast<uint8_t>(code)};
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// A sequence header; `intra` (64 values in zig-zag order) is loaded when given.
std::vector<uint8_t> SequenceHeader(int w, int h, const std::vector<int>& intra = {}) {
  Bits b;
  b.Put(w, 12).Put(h, 12).Put(1, 4).Put(3, 4).Put(0x3FFFF, 18).Put(1, 1).Put(112, 10).Put(0, 1);
  b.Put(!intra.empty(), 1);
  for (int v : intra) b.Put(v, 8);
  b.Put(0, 1);
  return StartCode(0xB3, b.Bytes());
}

std::vector<uint8_t> SequenceExtension(int id = 1, int chroma = 1) {
  Bits b;
  b.Put(id, 4).Put(0x48, 8).Put(1, 1).Put(chroma, 2).Put(0, 2).Put(0, 2).Put(0, 12).Put(1, 1).Put(0, 8);
  b.Put(0, 1).Put(0, 2).Put(0, 5);
  return StartCode(0xB5, b.Bytes());
}

std::vector<uint8_t> PictureHeader(int type, int fcode = 7) {
  Bits b;
  b.Put(0, 10).Put(type, 3).Put(0xFFFF, 16);
  if (type == 2 || type == 3) b.Put(0, 1).Put(fcode, 3);
  if (type == 3) b.Put(0, 1).Put(fcode, 3);
  b.Put(0, 1);
  return StartCode(0x00, b.Bytes());
}

struct Pce {
  int f00 = 15, f01 = 15, f10 = 15, f11 = 15;
  int dcPrecision = 0, structure = 3, fpfd = 1, qst = 0, ivf = 0, alt = 0, rff = 0;
};

std::vector<uint8_t> PictureCodingExtension(const Pce& p) {
  Bits b;
  b.Put(8, 4)
      .Put(p.f00, 4)
      .Put(p.f01, 4)
      .Put(p.f10, 4)
      .Put(p.f11, 4)
      .Put(p.dcPrecision, 2)
      .Put(p.structure, 2);
  b.Put(0, 1).Put(p.fpfd, 1).Put(0, 1).Put(p.qst, 1).Put(p.ivf, 1).Put(p.alt, 1).Put(p.rff, 1).Put(0, 1);
  b.Put(1, 1).Put(0, 1);
  return StartCode(0xB5, b.Bytes());
}

std::vector<uint8_t> QuantMatrixExtension(int intraValue) {
  Bits b;
  b.Put(3, 4).Put(1, 1);
  for (int i = 0; i < 64; ++i) b.Put(intraValue, 8);
  b.Put(0, 3);
  return StartCode(0xB5, b.Bytes());
}

const std::vector<uint8_t> kUserData = StartCode(0xB2, {'k', 'o', 'a'});

struct ProcessResult {
  bool threw = false;
  std::vector<uint8_t> out;
};

ProcessResult Feed(CSlice& s, const std::vector<uint8_t>& in) {
  ProcessResult r;
  const uint8_t* o = nullptr;
  size_t n = 0;
  try {
    s.Process(in.data(), in.size(), &o, &n);
    r.out.assign(o, o + n);
  } catch (const BitstreamError&) {
    r.threw = true;
  }
  return r;
}

// The start code finder against a byte-by-byte search: codes planted around the 16-byte steps of
// the vector search and at the very end, near misses (00 01, 00 00 00 01, 01 00 00), and ranges that
// end inside a code.
TEST(StartCodes, FinderAgreesWithAPlainSearch) {
  auto plain = [](const uint8_t* p, const uint8_t* end) {
    for (; end - p >= 3; ++p)
      if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
    return end;
  };
  std::mt19937 rng(7);
  for (size_t size :
       {size_t{0}, size_t{2}, size_t{3}, size_t{17}, size_t{18}, size_t{19}, size_t{33}, size_t{64}}) {
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<uint8_t> b(size);
      for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 2 : rng());  // many 00 and 01
      if (size >= 3 && trial % 2) {
        const size_t at = rng() % (size - 2);
        b[at] = 0, b[at + 1] = 0, b[at + 2] = 1;
      }
      for (size_t from = 0; from <= size; from += 1 + trial % 5) {
        for (size_t end : {size, size ? size - 1 : 0}) {
          if (end < from) continue;
          SCOPED_TRACE("size " + std::to_string(size) + " from " + std::to_string(from) + " end " +
                       std::to_string(end));
          ASSERT_EQ(FindStartCode(b.data() + from, b.data() + end), plain(b.data() + from, b.data() + end));
        }
      }
    }
  }
}

TEST(Headers, PictureCodingExtensionChecks) {
  struct Case {
    Pce pce;
    bool error;
  };
  auto with = [](auto change) {
    Pce p;
    change(p);
    return p;
  };
  const Case cases[] = {
      {with([](Pce&) {}), false},
      {with([](Pce& p) { p.f00 = 0; }), true},
      {with([](Pce& p) { p.f01 = 10; }), true},
      {with([](Pce& p) { p.f10 = 14; }), true},
      {with([](Pce& p) { p.f11 = 9; }), false},
      {with([](Pce& p) { p.f00 = 15; }), false},
      {with([](Pce& p) { p.structure = 0; }), true},
      {with([](Pce& p) { p.structure = 1, p.fpfd = 1; }), true},
      {with([](Pce& p) { p.structure = 2, p.fpfd = 0, p.rff = 1; }), true},
      {with([](Pce& p) { p.structure = 2, p.fpfd = 0; }), false},
      {with([](Pce& p) { p.structure = 3, p.rff = 1; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "f_code " << c.pce.f00 << c.pce.f01 << c.pce.f10 << c.pce.f11 << " structure "
                 << c.pce.structure << " fpfd " << c.pce.fpfd << " rff " << c.pce.rff);
    CSlice s;
    const auto r = Feed(s, Cat({SequenceHeader(320, 240), SequenceExtension(), PictureHeader(1),
                                PictureCodingExtension(c.pce), kUserData}));
    EXPECT_EQ(r.threw, c.error);
    // The slices of a picture that failed its checks are handed on as they are.
    EXPECT_EQ(s.PictureCodingType(), c.error ? 0 : 1);
  }
}

TEST(Headers, SequenceHeaderFollowedByAnotherExtensionIsAnError) {
  CSlice s;
  EXPECT_TRUE(Feed(s, Cat({SequenceHeader(320, 240), SequenceExtension(2), kUserData})).threw);
  EXPECT_EQ(s.MpegVersion(), 0);
  CSlice t;
  EXPECT_FALSE(Feed(t, Cat({SequenceHeader(320, 240), SequenceExtension(1, 2), kUserData})).threw);
  EXPECT_EQ(t.MpegVersion(), 2);
  EXPECT_EQ(t.ChromaBlockCount(), 4);
  CSlice m1;
  EXPECT_FALSE(Feed(m1, Cat({SequenceHeader(320, 240), kUserData, PictureHeader(1)})).threw);
  EXPECT_EQ(m1.MpegVersion(), 1);
}

TEST(Headers, LoadedMatrices) {
  std::vector<int> intra(64, 20);
  intra[0] = 8;
  {
    CSlice s;
    Feed(s, Cat({SequenceHeader(320, 240, intra), SequenceExtension(), kUserData}));
    EXPECT_EQ(s.IntraMatrix()[0], 8);
    EXPECT_EQ(s.IntraMatrix()[63], 20);
    EXPECT_EQ(s.ChromaIntraMatrix()[63], 20);
  }
  intra[17] = 0;  // a zero value keeps the default matrix
  {
    CSlice s;
    Feed(s, Cat({SequenceHeader(320, 240, intra), SequenceExtension(), kUserData}));
    EXPECT_TRUE(std::equal(s.IntraMatrix(), s.IntraMatrix() + 64, CSlice::kDefaultIntraMatrix));
  }
  // A quant matrix extension counts only right after the picture coding extension.
  const auto head =
      Cat({SequenceHeader(320, 240), SequenceExtension(), PictureHeader(1), PictureCodingExtension({})});
  {
    CSlice s;
    Feed(s, Cat({head, QuantMatrixExtension(30), kUserData}));
    EXPECT_EQ(s.IntraMatrix()[5], 30);
    EXPECT_EQ(s.ChromaIntraMatrix()[5], 30);
  }
  {
    CSlice s;
    Feed(s, Cat({head, kUserData, QuantMatrixExtension(30), kUserData}));
    EXPECT_EQ(s.IntraMatrix()[5], CSlice::kDefaultIntraMatrix[5]);
  }
}

// A P picture of 20 x 2 macroblocks with one slice of three macroblocks in the middle of row 0,
// each coding one luminance coefficient of level 1 at quantiser_scale_code 2.
std::vector<uint8_t> ThreeMacroblockPStream(bool mpeg1, const char* macroblockType = "01") {
  std::vector<uint8_t> head;
  if (mpeg1)
    head = Cat({SequenceHeader(320, 32), kUserData, PictureHeader(2, 1)});
  else
    head = Cat({SequenceHeader(320, 32), SequenceExtension(), PictureHeader(2),
                PictureCodingExtension({.f00 = 1, .f01 = 1})});
  Bits slice;
  slice.Put(2, 5).Put(0, 1);
  for (const char* increment : {"00011", "1", "1"})                            // columns 5, 6, 7
    slice.Put(increment).Put(macroblockType).Put("1010").Put("10").Put("10");  // cbp 32, +1, EOB
  return Cat({head, StartCode(0x01, slice.Bytes()), StartCode(0xB7)});
}

TEST(Macroblocks, FirstAndLastOfASliceStayWhenTheirBlocksVanish) {
  for (bool mpeg1 : {false, true}) {
    SCOPED_TRACE(mpeg1 ? "MPEG-1" : "MPEG-2");
    const std::vector<uint8_t> in = ThreeMacroblockPStream(mpeg1);
    // Level 10 turns every coefficient into 0: the middle macroblock becomes a skipped one, the
    // first and last keep one coefficient of level +1.
    Bits expected;
    expected.Put(12, 5).Put(0, 1);
    expected.Put("00011").Put("01").Put("1010").Put("10").Put("10");
    expected.Put("011").Put("01").Put("1010").Put("10").Put("10");
    const std::vector<uint8_t> slice = StartCode(0x01, expected.Bytes());
    const std::vector<uint8_t> out = Requantise(in, 10, true);
    auto at = std::search(out.begin(), out.end(), slice.begin(), slice.end());
    ASSERT_NE(at, out.end());
    EXPECT_EQ(out.end() - at, static_cast<std::ptrdiff_t>(slice.size() + 4)) << "slice then sequence end";
  }
}

TEST(Macroblocks, InvalidMacroblockTypeHandsTheSliceOnUnchanged) {
  for (bool mpeg1 : {false, true}) {
    SCOPED_TRACE(mpeg1 ? "MPEG-1" : "MPEG-2");
    const std::vector<uint8_t> in = ThreeMacroblockPStream(mpeg1, "000000");
    EXPECT_EQ(Requantise(in, 10, true), in);
  }
}

TEST(Slices, DamagedSliceIsHandedOnUnchangedAndTheRestGoesOn) {
  for (const char* name : {"progressive.m2v", "mpeg1.m1v"})
    for (bool zeroRun : {false, true}) {
      SCOPED_TRACE(::testing::Message() << name << (zeroRun ? " zero run" : " invalid codes"));
      std::vector<uint8_t> bytes = ReadFile(Stream(name));
      // Find the 40th slice and fill the middle of it with a pattern that matches no code.
      size_t count = 0, at = 0;
      for (size_t i = 0; i + 4 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] >= 1 &&
            bytes[i + 3] <= 0xAF && ++count == 40) {
          at = i;
          break;
        }
      ASSERT_GT(at, 0u);
      size_t end = at + 4;
      while (!(bytes[end] == 0 && bytes[end + 1] == 0 && bytes[end + 2] == 1)) ++end;
      ASSERT_GT(end - at, 40u);
      // 15 zero bits then a one bit, over and over: no start code, but no code of any table either.
      for (size_t i = at + 12; i < at + 30; ++i) bytes[i] = (i & 1) ? 0x01 : 0x00;
      // Or: 31 zero bits inside the slice data, which looks like the slice's end to the walker.
      if (zeroRun) {
        bytes[at + 12] = 0x80;
        bytes[at + 13] = bytes[at + 14] = bytes[at + 15] = 0x00;
        bytes[at + 16] = 0x01 << 0 | 0x80;
      }
      const std::vector<uint8_t> damaged(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(end));
      CSlice s;
      s.SetSqueezeLevel(6);
      const auto r = Feed(s, bytes);
      ASSERT_FALSE(r.threw);
      EXPECT_NE(std::search(r.out.begin(), r.out.end(), damaged.begin(), damaged.end()), r.out.end());
      EXPECT_LT(r.out.size(), bytes.size() * 3 / 4);
    }
}

TEST(Samples, WhatIsHeldAndWhenItComesOut) {
  const std::vector<uint8_t> bytes = ReadFile(Stream("progressive.m2v"));
  size_t firstPicture = 0;
  while (!(bytes[firstPicture] == 0 && bytes[firstPicture + 1] == 0 && bytes[firstPicture + 2] == 1 &&
           bytes[firstPicture + 3] == 0))
    ++firstPicture;
  const std::vector<uint8_t> headers(bytes.begin(),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(firstPicture));
  const std::vector<uint8_t> rest(bytes.begin() + static_cast<std::ptrdiff_t>(firstPicture), bytes.end());
  const std::vector<uint8_t> whole = Requantise(bytes, 3, true);
  {
    // Sequence and GOP headers alone: nothing yet; they lead the next output.
    CSlice s;
    s.SetSqueezeLevel(3);
    EXPECT_TRUE(Feed(s, headers).out.empty());
    EXPECT_EQ(s.HeldBytes(), headers.size());
    const auto r = Feed(s, rest);
    EXPECT_EQ(r.out, whole);
    EXPECT_EQ(s.HeldBytes(), 0u);
  }
  {
    // Without a sequence header nothing comes out; everything held goes ahead of the first slice
    // after the first sequence header, unchanged.
    CSlice s;
    s.SetSqueezeLevel(3);
    std::vector<uint8_t> out;
    for (size_t p = 0; p < rest.size(); p += 4096) {
      const auto r = Feed(
          s,
          std::vector<uint8_t>(rest.begin() + static_cast<std::ptrdiff_t>(p),
                               rest.begin() + static_cast<std::ptrdiff_t>(std::min(p + 4096, rest.size()))));
      ASSERT_FALSE(r.threw);
      if (out.empty() && !r.out.empty()) {
        // The first output holds the whole stream up to the next sequence header's first picture.
        const std::vector<uint8_t> seq = {0, 0, 1, 0xB3};
        const auto next = std::search(rest.begin(), rest.end(), seq.begin(), seq.end());
        ASSERT_NE(next, rest.end());
        const size_t prefix = static_cast<size_t>(next - rest.begin());
        ASSERT_GE(r.out.size(), prefix);
        EXPECT_TRUE(std::equal(rest.begin(), next, r.out.begin()));
        EXPECT_GT(p + 4096, prefix);
      }
      out.insert(out.end(), r.out.begin(), r.out.end());
    }
    EXPECT_FALSE(out.empty());
  }
  {
    // A sequence end code right after a slice comes out in the same call, with the last slice.
    CSlice s;
    s.SetSqueezeLevel(3);
    s.SetFeedFullFrames(0);
    const auto r = Feed(s, Cat({bytes, StartCode(0xB7)}));
    EXPECT_EQ(r.out, Cat({whole, StartCode(0xB7)}));
    EXPECT_EQ(s.HeldBytes(), 0u);
  }
  {
    // So does one after trailing user data.
    CSlice s;
    s.SetSqueezeLevel(3);
    const auto r = Feed(s, Cat({bytes, kUserData, StartCode(0xB7)}));
    EXPECT_EQ(r.out, Cat({whole, kUserData, StartCode(0xB7)}));
    EXPECT_EQ(s.HeldBytes(), 0u);
  }
}

TEST(Samples, HeldBytesAreBounded) {
  CSlice s;
  std::vector<uint8_t> junk(1 << 16, 0xA5);
  size_t in = 0, out = 0;
  for (int i = 0; i < 160; ++i) {
    const auto r = Feed(s, junk);
    ASSERT_FALSE(r.threw);
    in += junk.size();
    out += r.out.size();
    ASSERT_LE(s.HeldBytes(), CSlice::kMaxHeldBytes + junk.size());
  }
  EXPECT_GT(out, 0u);
  EXPECT_EQ(out + s.HeldBytes(), in) << "nothing is lost";
}

TEST(Samples, MissingOutPointersDoNothing) {
  CSlice s;
  const uint8_t b[4] = {0, 0, 1, 0xB3};
  size_t n = 0;
  const uint8_t* o = nullptr;
  EXPECT_EQ(s.Process(b, 4, nullptr, &n), 0);
  EXPECT_EQ(s.Process(b, 4, &o, nullptr), 0);
  EXPECT_EQ(s.HeldBytes(), 0u);
}

}  // namespace
}  // namespace koa::requant::test
