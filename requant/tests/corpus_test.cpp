// Real streams from ffmpeg and mpeg2enc, requantised at several levels and checked with ffmpeg's
// decoder: clean decode, same frame count, smaller output and lower quality as the level rises.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "requant/slice/slice.h"
#include "requant/tests/test_support.h"

namespace koa::requant::test {
namespace {

class CorpusTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusTest, DecodesCleanlyAndShrinksAsTheLevelRises) {
  const std::string in = Stream(GetParam());
  int inFrames = 0;
  ASSERT_EQ(DecodeErrors(in, &inFrames), "");
  ASSERT_GT(inFrames, 0);
  const std::vector<uint8_t> bytes = ReadFile(in);
  size_t lastSize = bytes.size() + 1;
  double lastPsnr = 101;
  for (int level : {2, 6, 16}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::string out = Scratch(GetParam() + "." + std::to_string(level));
    WriteFile(out, Requantise(bytes, level, true));
    int frames = 0;
    EXPECT_EQ(DecodeErrors(out, &frames), "");
    EXPECT_EQ(frames, inFrames);
    const size_t size = ReadFile(out).size();
    EXPECT_LT(size, lastSize);
    const double psnr = LumaPsnr(in, out);
    EXPECT_GT(psnr, 20);
    EXPECT_LT(psnr, lastPsnr);
    lastSize = size;
    lastPsnr = psnr;
  }
}

// With the quantiser unchanged (level 0, MPEG-2) every level is reproduced.
TEST_P(CorpusTest, LevelZeroKeepsTheDecodedPictures) {
  const std::string in = Stream(GetParam());
  const std::vector<uint8_t> bytes = ReadFile(in);
  if (GetParam().ends_with(".m1v")) GTEST_SKIP() << "MPEG-1 levels are re-rounded";
  const std::string out = Scratch(GetParam() + ".0");
  WriteFile(out, Requantise(bytes, 0, true));
  EXPECT_EQ(FrameHashes(out), FrameHashes(in));
}

// Every byte outside slices reaches the output unchanged and in order.
TEST_P(CorpusTest, NonSliceBytesPassUnchanged) {
  const std::vector<uint8_t> bytes = ReadFile(Stream(GetParam()));
  auto headers = [](const std::vector<uint8_t>& s) {
    std::vector<uint8_t> h;
    bool inSlice = false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (i + 3 < s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
        inSlice = s[i + 3] >= 0x01 && s[i + 3] <= 0xAF;
      if (!inSlice) h.push_back(s[i]);
    }
    return h;
  };
  EXPECT_EQ(headers(Requantise(bytes, 5, true)), headers(bytes));
}

INSTANTIATE_TEST_SUITE_P(Streams, CorpusTest, ::testing::ValuesIn([] {
                           std::vector<std::string> names;
                           for (const auto& e : Corpus()) names.push_back(e.name);
                           return names;
                         }()),
                         [](const auto& info) { return ParamName(info.param); });

// A stream coded at quantiser_scale_code 31 everywhere cannot be squeezed: the pictures stay.
TEST(Identity, QuantiserThirtyOneStreamDecodesToTheSamePictures) {
  const std::string in = Stream("q31.m2v");
  const std::string out = Scratch("q31.out.m2v");
  WriteFile(out, Requantise(ReadFile(in), 7, true));
  EXPECT_EQ(FrameHashes(out), FrameHashes(in));
}

// The same stream in any sample split gives the same bytes.
TEST(SplitInvariance, RandomSplitsGiveIdenticalOutput) {
  for (const char* name : {"progressive.m2v", "mpeg1.m1v", "chroma422.m2v", "fields_ipb.m2v"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = ReadFile(Stream(name));
    const std::vector<uint8_t> whole = Requantise(bytes, 4, false);
    std::mt19937 rng(12345);
    for (int round = 0; round < 3; ++round) {
      std::vector<size_t> sizes;
      for (int i = 0; i < 512; ++i) sizes.push_back(1 + rng() % (round == 0 ? 7 : round == 1 ? 300 : 5000));
      EXPECT_EQ(Requantise(bytes, 4, false, sizes), whole);
    }
  }
}

// The fractional scale factor: 1 hands every slice on as it came; above it the output shrinks
// steadily with the factor, between and beyond the whole levels, and still decodes.
TEST(ScaleFactor, OutputShrinksSteadilyWithTheFactorAndDecodes) {
  for (const char* name : {"progressive.m2v", "mpeg1.m1v", "fields_ipb.m2v"}) {
    SCOPED_TRACE(name);
    const std::string in = Stream(name);
    const std::vector<uint8_t> bytes = ReadFile(in);
    int inFrames = 0;
    ASSERT_EQ(DecodeErrors(in, &inFrames), "");
    auto squeeze = [&](double f) {
      CSlice s;
      s.SetScaleFactor(f);
      const uint8_t* o = nullptr;
      size_t len = 0;
      s.Process(bytes.data(), bytes.size(), &o, &len);
      return std::vector<uint8_t>(o, o + len);
    };
    EXPECT_EQ(squeeze(1.0), bytes);
    size_t last = bytes.size();
    for (double f : {1.05, 1.15, 1.3, 1.6, 2.2, 4.0}) {
      SCOPED_TRACE(f);
      const std::vector<uint8_t> out = squeeze(f);
      EXPECT_LT(out.size(), last);
      last = out.size();
      const std::string path = Scratch(std::string(name) + ".f" + std::to_string(f));
      WriteFile(path, out);
      int frames = 0;
      EXPECT_EQ(DecodeErrors(path, &frames), "");
      EXPECT_EQ(frames, inFrames);
    }
  }
}

// The quantiser scale of every slice, in stream order (MPEG-2, linear scale: 2 x the code).
std::vector<int> SliceScales(const std::vector<uint8_t>& es) {
  std::vector<int> out;
  for (size_t i = 0; i + 4 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] >= 0x01 && es[i + 3] <= 0xAF)
      out.push_back(2 * (es[i + 4] >> 3));
  return out;
}

// Per picture type (I, P, B), the mean growth (log) of the slices' quantiser scales from `in` to
// `out` (the same stream requantised: the same slices in the same order).
std::array<double, 3> ScaleGrowthByType(const std::vector<uint8_t>& in, const std::vector<uint8_t>& out) {
  auto slices = [](const std::vector<uint8_t>& es) {
    std::vector<std::pair<int, int>> v;  // type, quantiser_scale_code
    int type = 0;
    for (size_t i = 0; i + 5 < es.size(); ++i) {
      if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
      if (es[i + 3] == 0x00) type = (es[i + 5] >> 3) & 7;
      if (es[i + 3] >= 0x01 && es[i + 3] <= 0xAF) v.emplace_back(type, es[i + 4] >> 3);
    }
    return v;
  };
  const auto a = slices(in), b = slices(out);
  EXPECT_EQ(a.size(), b.size());
  std::array<double, 3> sum{}, count{};
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const int t = a[i].first;
    if (t < 1 || t > 3 || a[i].second == 0) continue;
    sum[static_cast<size_t>(t - 1)] += std::log(static_cast<double>(b[i].second) / a[i].second);
    ++count[static_cast<size_t>(t - 1)];
  }
  for (size_t t = 0; t < 3; ++t) sum[t] = count[t] ? sum[t] / count[t] : 0;
  return sum;
}

// Picture-type weights share the factor out: I pictures take less of it and B pictures more than
// with one factor for all, and the stream still decodes. Weights of 1 change nothing.
TEST(ScaleFactor, TypeWeightsTakeLessFromIPicturesAndMoreFromB) {
  const std::string in = Stream("progressive.m2v");
  const std::vector<uint8_t> bytes = ReadFile(in);
  auto squeeze = [&](const std::array<double, 3>* weights) {
    CSlice s;
    s.SetScaleFactor(1.8);
    if (weights) s.SetTypeWeights((*weights)[0], (*weights)[1], (*weights)[2]);
    const uint8_t* o = nullptr;
    size_t len = 0;
    s.Process(bytes.data(), bytes.size(), &o, &len);
    return std::vector<uint8_t>(o, o + len);
  };
  const std::array<double, 3> ones{1, 1, 1}, weights{0.4, 0.8, 1.6};
  const std::vector<uint8_t> plain = squeeze(nullptr), weighted = squeeze(&weights);
  EXPECT_EQ(squeeze(&ones), plain);
  const auto a = ScaleGrowthByType(bytes, plain), b = ScaleGrowthByType(bytes, weighted);
  EXPECT_LT(b[0], a[0] - 0.1);  // I
  EXPECT_GT(b[2], a[2] + 0.1);  // B
  const std::string path = Scratch("weighted.m2v");
  WriteFile(path, weighted);
  int inFrames = 0, frames = 0;
  ASSERT_EQ(DecodeErrors(in, &inFrames), "");
  EXPECT_EQ(DecodeErrors(path, &frames), "");
  EXPECT_EQ(frames, inFrames);
}

// The factor weighs more on a stream coded fine than on one coded coarse: the cut goes where it
// costs the least error. Each slice's scale grows by about f^(8 / scale), within 1/4 and 4.
TEST(ScaleFactor, FineScalesTakeMoreOfTheFactorThanCoarseOnes) {
  struct Case {
    const char* name;
    double factor;
    double weight;  // the share of the factor's log its slices take (their scale is 4 or 24)
  };
  for (const Case& c :
       {Case{"q2.m2v", 1.2, 2}, Case{"q12.m2v", 1.2, 1 / 3.0}, Case{"q12.m2v", 2.0, 1 / 3.0}}) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.factor));
    const std::vector<uint8_t> bytes = ReadFile(Stream(c.name));
    CSlice s;
    s.SetScaleFactor(c.factor);
    const uint8_t* o = nullptr;
    size_t len = 0;
    s.Process(bytes.data(), bytes.size(), &o, &len);
    const std::vector<int> before = SliceScales(bytes), after = SliceScales({o, o + len});
    ASSERT_EQ(before.size(), after.size());
    ASSERT_FALSE(before.empty());
    // The codes are whole, so slices mix the two around the wanted scale: the mean of the logs.
    double logRatio = 0;
    for (size_t i = 0; i < before.size(); ++i)
      logRatio += std::log(static_cast<double>(after[i]) / before[i]);
    logRatio /= static_cast<double>(before.size());
    EXPECT_NEAR(logRatio, c.weight * std::log(c.factor), 0.05);
  }
}

// Requantising a sample of the slices tells how large the whole output would be: the saving of
// the sampled slices, scaled up by picture type over the slices passed over, lands within 3 % of
// what requantising every slice gives (these streams are short: a few hundred slices); sampling
// off (1) changes nothing.
TEST(ScaleFactor, ASampleOfTheSlicesForetellsTheOutputSize) {
  struct Case {
    const char* name;
    double factor;
  };
  auto feed = [](CSlice& s, const std::vector<uint8_t>& in) {
    const uint8_t* o = nullptr;
    size_t len = 0;
    s.Process(in.data(), in.size(), &o, &len);
    return std::vector<uint8_t>(o, o + len);
  };
  for (const Case& c : {Case{"progressive.m2v", 1.3}, Case{"interlaced.m2v", 1.6}, Case{"q2.m2v", 1.2},
                        Case{"q12.m2v", 2.0}, Case{"altscan_vlc_nonlinear.m2v", 1.4}}) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.factor));
    const std::vector<uint8_t> bytes = ReadFile(Stream(c.name));
    CSlice whole, off, sampled;
    for (CSlice* s : {&whole, &off, &sampled}) s->SetScaleFactor(c.factor);
    off.SetSliceSampling(1);
    sampled.SetSliceSampling(4, 3);
    const std::vector<uint8_t> all = feed(whole, bytes);
    EXPECT_EQ(feed(off, bytes), all);
    EXPECT_EQ(off.SliceSampling().in, (std::array<uint64_t, 3>{}));
    const double got = static_cast<double>(feed(sampled, bytes).size());
    const CSlice::SliceSample& st = sampled.SliceSampling();
    double estimate = got, sampledIn = 0, skipped = 0;
    for (size_t t = 0; t < 3; ++t) {
      sampledIn += static_cast<double>(st.in[t]);
      skipped += static_cast<double>(st.skipped[t]);
      if (st.in[t])
        estimate -= static_cast<double>(st.skipped[t]) *
                    (1 - static_cast<double>(st.out[t]) / static_cast<double>(st.in[t]));
    }
    // About a quarter of the bytes were requantised.
    EXPECT_NEAR(sampledIn / (sampledIn + skipped), 1 / 4.0, 0.08);
    ASSERT_LT(all.size(), bytes.size());
    EXPECT_NEAR(estimate / static_cast<double>(all.size()), 1, 0.03)
        << "whole " << all.size() << " sampled " << got << " input " << bytes.size();
  }
}

// A stream forgotten between two feeds gives the same bytes as a new requantiser.
TEST(ScaleFactor, ResetStreamStartsAfresh) {
  const std::vector<uint8_t> a = ReadFile(Stream("chroma422.m2v")), b = ReadFile(Stream("progressive.m2v"));
  auto feed = [](CSlice& s, const std::vector<uint8_t>& in) {
    const uint8_t* o = nullptr;
    size_t len = 0;
    s.Process(in.data(), in.size(), &o, &len);
    return std::vector<uint8_t>(o, o + len);
  };
  CSlice fresh, used;
  fresh.SetScaleFactor(1.4);
  used.SetScaleFactor(1.4);
  // Half a stream leaves bytes held and a state behind.
  const std::vector<uint8_t> half(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(a.size() / 2 + 7));
  feed(used, half);
  used.ResetStream();
  EXPECT_EQ(used.HeldBytes(), 0u);
  EXPECT_EQ(feed(used, b), feed(fresh, b));
}

// One sample per picture; with field pictures that is one sample per field.
TEST(SplitInvariance, WholePictureSamplesMatchTheWholeStream) {
  for (const char* name : {"progressive.m2v", "fields_ipb.m2v"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = ReadFile(Stream(name));
    EXPECT_EQ(HasFieldPictures(bytes), std::string(name).starts_with("fields"));
    // Cut before every sequence, GOP or picture header that follows slice data.
    std::vector<size_t> sizes;
    size_t last = 0;
    bool inSlices = false;
    for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
      if (bytes[i] || bytes[i + 1] || bytes[i + 2] != 1) continue;
      const int c = bytes[i + 3];
      if (c >= 1 && c <= 0xAF) {
        inSlices = true;
      } else if (inSlices) {
        sizes.push_back(i - last);
        last = i;
        inSlices = false;
      }
    }
    sizes.push_back(bytes.size() - last);
    ASSERT_GT(sizes.size(), 20u);
    EXPECT_EQ(Requantise(bytes, 3, true, sizes), Requantise(bytes, 3, true));
  }
}

// The stream with every value of its sequence headers' matrices raised by `by` (the matrices
// stay where they are in the headers, so the rest of the stream is untouched).
std::vector<uint8_t> WithOtherMatrices(std::vector<uint8_t> s, int by) {
  auto get = [&](size_t bit) { return (s[bit / 8] >> (7 - bit % 8)) & 1; };
  auto put = [&](size_t bit, int v) {
    const uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    s[bit / 8] = static_cast<uint8_t>(v ? s[bit / 8] | m : s[bit / 8] & ~m);
  };
  int headers = 0;
  for (size_t i = 0; i + 4 + 136 < s.size(); ++i) {
    if (s[i] || s[i + 1] || s[i + 2] != 1 || s[i + 3] != 0xB3) continue;
    ++headers;
    size_t bit = (i + 4) * 8 + 62;  // load_intra_quantiser_matrix
    for (int matrix = 0; matrix < 2; ++matrix) {
      if (!get(bit++)) continue;
      for (int k = 0; k < 64; ++k, bit += 8) {
        int v = 0;
        for (int b = 0; b < 8; ++b) v = v << 1 | get(bit + b);
        v = std::min(255, v + by);
        for (int b = 0; b < 8; ++b) put(bit + b, v >> (7 - b) & 1);
      }
    }
  }
  EXPECT_GT(headers, 0);
  return s;
}

// One requantiser taking stream after stream (as the DVD squeeze does, unit after unit) gives each
// what a fresh one gives it: its tables follow the matrices each sequence header loads, also when
// new values come in the place of the old ones.
TEST(Matrices, EachStreamIsRequantisedWithItsOwnMatrices) {
  const std::vector<uint8_t> a = ReadFile(Stream("matrices.m2v"));
  const std::vector<uint8_t> b = WithOtherMatrices(a, 6), c = ReadFile(Stream("progressive.m2v")),
                             d = ReadFile(Stream("mpeg2enc_progressive_kvcd.m2v"));
  ASSERT_NE(a, b);
  auto run = [](CSlice& s, const std::vector<uint8_t>& in) {
    s.ResetStream();
    s.SetScaleFactor(1.7);
    const uint8_t* o = nullptr;
    size_t n = 0;
    s.Process(in.data(), in.size(), &o, &n);
    return std::vector<uint8_t>(o, o + n);
  };
  CSlice one;
  for (const auto* in : {&a, &b, &c, &b, &d, &a}) {
    CSlice fresh;
    const std::vector<uint8_t> expected = run(fresh, *in);
    EXPECT_EQ(run(one, *in), expected);
    EXPECT_LT(expected.size(), in->size());
  }
}

}  // namespace
}  // namespace koa::requant::test
