// CVideoCoreCM3 through the COM runtime: registered with koa-regsvr into a private registry,
// created by ProgID, fed samples of the outside library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/media.h"
#include "platform/com/com.h"
#include "platform/win32/registry/registry.h"
#include "requant/com/video_core_cm3.h"
#include "requant/slice/slice.h"
#include "requant/tests/test_support.h"

namespace koa::requant::test {
namespace {

namespace fs = std::filesystem;
namespace reg = koa::registry;
using com::ComPtr;

std::string BuildDir() {
  const char* b = std::getenv("KOA_BUILD_DIR");
  return b ? b : ".";
}

class VideoCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("koa-requant-reg-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    setenv("KOA_REGISTRY_DIR", dir_.c_str(), 1);
    for (const char* lib : {"KoaOutside.so", "KoaRequant.so"})
      ASSERT_EQ(test::Run({BuildDir() + "/bin/koa-regsvr", BuildDir() + "/lib/" + lib}).status, 0) << lib;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    ASSERT_EQ(S_OK, com::CreateInstanceByName(kVideoCoreCM3ProgId, IVideoCoreCM3::iid, core_.PutVoid()));
  }

  static ComPtr<ICompressedVideoFrame> Sample(const std::vector<uint8_t>& bytes, double ts = -1,
                                              double dur = 40) {
    ComPtr<ICompressedVideoFrame> s;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_CCompressedVideoFrame, nullptr, CLSCTX_INPROC_SERVER,
                                     ICompressedVideoFrame::iid, s.PutVoid()));
    s->AllocateBuffer(static_cast<LONG>(bytes.size()));
    BYTE* b = nullptr;
    s->get_Buffer(&b);
    if (!bytes.empty()) std::memcpy(b, bytes.data(), bytes.size());
    if (ts >= 0) s->put_TimeStamp(ts);
    s->put_Duration(dur);
    return s;
  }

  static std::vector<uint8_t> Bytes(IUnknown* u) {
    ComPtr<IMediaData> md;
    if (!u || FAILED(u->QueryInterface(IMediaData::iid, md.PutVoid()))) return {};
    BYTE* b = nullptr;
    LONG n = 0;
    md->get_Buffer(&b);
    md->get_DataSize(&n);
    return std::vector<uint8_t>(b, b + n);
  }

  HRESULT SetFeedFullFrames(const char* name, VARTYPE vt, LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.lVal = value;
    return core_->SetAdditionalParam(com::Bstr(name), v);
  }

  // Pictures of a stream as whole-picture samples.
  static std::vector<std::vector<uint8_t>> Pictures(const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> out;
    size_t last = 0;
    bool inSlices = false;
    for (size_t i = 0; i + 4 <= s.size(); ++i) {
      if (s[i] || s[i + 1] || s[i + 2] != 1) continue;
      const int c = s[i + 3];
      if (c >= 1 && c <= 0xAF) {
        inSlices = true;
      } else if (inSlices && c != 0xB7) {
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(last),
                         s.begin() + static_cast<std::ptrdiff_t>(i));
        last = i;
        inSlices = false;
      }
    }
    out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(last), s.end());
    return out;
  }

  static inline fs::path dir_;
  ComPtr<IVideoCoreCM3> core_;
};

TEST_F(VideoCore, RegistrationAndInterfaces) {
  ComPtr<IUnknown> versioned;
  EXPECT_EQ(S_OK, com::CreateInstanceByName(kVideoCoreCM3VersionedProgId, IID_IUnknown, versioned.PutVoid()));
  const std::string clsid = GuidToString(CLSID_CVideoCoreCM3);
  EXPECT_EQ(reg::GetString(reg::Root::ClassesRoot, "CLSID\\" + clsid, "").value,
            std::string("VideoCoreCM3 Class"));
  EXPECT_EQ(reg::GetString(reg::Root::ClassesRoot, std::string("AppID\\") + kKoaRequantLibId, "").value,
            std::string("KoaRequant"));
  EXPECT_EQ(reg::GetString(reg::Root::ClassesRoot, std::string(kVideoCoreCM3ProgId) + "\\CurVer", "").value,
            std::string(kVideoCoreCM3VersionedProgId));

  ComPtr<IUnknown> p;
  EXPECT_EQ(S_OK, core_->QueryInterface(IID_IDispatch, p.PutVoid()));
  EXPECT_EQ(S_OK, core_->QueryInterface(IID_IProvideClassInfo, p.PutVoid()));
  EXPECT_EQ(core_->QueryInterface(IID_ISupportErrorInfo, p.PutVoid()), E_NOINTERFACE);

  // Aggregatable, but an outer object may only ask for IUnknown.
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(S_OK, CoGetClassObject(CLSID_CVideoCoreCM3, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   factory.PutVoid()));
  ComPtr<IUnknown> inner;
  EXPECT_EQ(factory->CreateInstance(core_.Get(), IVideoCoreCM3::iid, inner.PutVoid()), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(core_.Get(), IID_IUnknown, inner.PutVoid()), S_OK);
  EXPECT_EQ(factory->CreateInstance(nullptr, IVideoCoreCM3::iid, nullptr), E_POINTER);
}

TEST_F(VideoCore, LifecycleAndErrors) {
  const auto stream = ReadFile(Stream("progressive.m2v"));
  auto sample = Sample(Pictures(stream)[0]);
  ComPtr<IUnknown> out;
  // Not started: nothing comes back.
  EXPECT_EQ(core_->Transform(sample.Get(), out.Put()), S_OK);
  EXPECT_FALSE(out);
  // A missing sample is an invalid operation, reported with error info.
  EXPECT_EQ(core_->Transform(nullptr, out.Put()), kVideoCoreInvalidOperation);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
  GUID iid{};
  info->GetGUID(&iid);
  EXPECT_EQ(iid, IVideoCoreCM3::iid);
  com::Bstr source, text;
  info->GetSource(source.Put());
  info->GetDescription(text.Put());
  EXPECT_EQ(source.Utf8(), kVideoCoreCM3VersionedProgId);
  EXPECT_EQ(text.Utf8(), "Invalid operation.");
  // OutputBitrate put before Start activates the object but there is no requantiser.
  EXPECT_EQ(core_->put_OutputBitrate(5000), S_OK);
  EXPECT_EQ(core_->Transform(sample.Get(), out.Put()), S_OK);
  EXPECT_FALSE(out);
  // Out-parameters the object does not fill stay as they were.
  LONG bitrate = 1234;
  EXPECT_EQ(core_->get_OutputBitrate(&bitrate), S_OK);
  EXPECT_EQ(bitrate, 1234);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = 77;
  EXPECT_EQ(core_->GetAdditionalParam(com::Bstr("FeedFullFrames"), &v), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 77);

  ASSERT_EQ(core_->Start(0.7, 6000, 1000, 25), S_OK);
  EXPECT_EQ(core_->Transform(sample.Get(), out.Put()), S_OK);
  ASSERT_TRUE(out);
  EXPECT_NE(out.Get(), static_cast<IUnknown*>(sample.Get()));
  EXPECT_LT(Bytes(out.Get()).size(), Pictures(stream)[0].size());
  // The output keeps the sample's properties.
  ComPtr<IMediaData> md;
  ASSERT_EQ(S_OK, out->QueryInterface(IMediaData::iid, md.PutVoid()));
  double duration = 0;
  md->get_Duration(&duration);
  EXPECT_EQ(duration, 40);
  ASSERT_EQ(core_->Stop(), S_OK);
  EXPECT_EQ(core_->Transform(sample.Get(), out.Put()), S_OK);
  EXPECT_FALSE(out);
  EXPECT_EQ(core_->Stop(), S_OK);
}

TEST_F(VideoCore, ZeroSizeSampleComesBackItself) {
  ASSERT_EQ(core_->Start(0.7, 6000, 1000, 25), S_OK);
  auto empty = Sample({});
  ComPtr<IUnknown> out;
  ASSERT_EQ(core_->Transform(empty.Get(), out.Put()), S_OK);
  ComPtr<IUnknown> id;
  empty->QueryInterface(IID_IUnknown, id.PutVoid());
  EXPECT_EQ(out.Get(), id.Get());
}

TEST_F(VideoCore, FeedFullFramesParameter) {
  const auto pictures = Pictures(ReadFile(Stream("progressive.m2v")));
  ASSERT_GT(pictures.size(), 3u);
  // Before Start the call has no effect: Start makes a requantiser that feeds whole frames.
  EXPECT_EQ(SetFeedFullFrames("FeedFullFrames", VT_BOOL, 0), S_OK);
  EXPECT_EQ(SetFeedFullFrames("", VT_BOOL, VARIANT_TRUE), kVideoCoreInvalidOperation);
  EXPECT_EQ(SetFeedFullFrames("Squeeze", VT_BOOL, VARIANT_TRUE), kVideoCoreInvalidOperation);

  auto lastSliceHeld = [&](bool expectHeld) {
    ComPtr<IUnknown> out;
    ASSERT_EQ(core_->Transform(Sample(pictures[0]).Get(), out.Put()), S_OK);
    const auto bytes = Bytes(out.Get());
    // A whole picture comes back whole (ending in slice data) unless its last slice is held.
    const std::vector<uint8_t> lastSlice = {0, 0, 1, pictures[0][pictures[0].size() - 1]};
    size_t slices = 0;
    for (size_t i = 0; i + 3 < bytes.size(); ++i)
      slices += bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] >= 1 &&
                bytes[i + 3] <= 0xAF;
    size_t inSlices = 0;
    for (size_t i = 0; i + 3 < pictures[0].size(); ++i)
      inSlices += pictures[0][i] == 0 && pictures[0][i + 1] == 0 && pictures[0][i + 2] == 1 &&
                  pictures[0][i + 3] >= 1 && pictures[0][i + 3] <= 0xAF;
    EXPECT_EQ(slices, expectHeld ? inSlices - 1 : inSlices);
  };
  ASSERT_EQ(core_->Start(0.7, 6000, 1000, 25), S_OK);
  lastSliceHeld(false);
  ASSERT_EQ(core_->Start(0.7, 6000, 1000, 25), S_OK);
  EXPECT_EQ(SetFeedFullFrames("feedfullframes", VT_I4, 65536), S_OK);  // low 16 bits zero: off
  lastSliceHeld(true);
  ASSERT_EQ(core_->Start(0.7, 6000, 1000, 25), S_OK);  // a new requantiser feeds whole frames again
  EXPECT_EQ(SetFeedFullFrames("FEEDFULLFRAMES", VT_BOOL, VARIANT_TRUE), S_OK);
  lastSliceHeld(false);
}

// Samples pass through only when the requantiser holds nothing, so the stream keeps its order.
TEST_F(VideoCore, PassThroughNeverReordersTheStream) {
  const std::string in = Stream("progressive.m2v");
  const auto pictures = Pictures(ReadFile(in));
  for (bool fullFrames : {true, false}) {
    SCOPED_TRACE(fullFrames ? "whole frames" : "last slice held");
    // A high target at a high bit rate: the level falls to 0 at the second I picture.
    ASSERT_EQ(core_->Start(0.99, 8000, 1000.0 * static_cast<double>(pictures.size()) / 25, 25), S_OK);
    ASSERT_EQ(SetFeedFullFrames("FeedFullFrames", VT_BOOL, fullFrames ? VARIANT_TRUE : 0), S_OK);
    std::vector<uint8_t> out;
    int passed = 0;
    for (size_t i = 0; i <= pictures.size(); ++i) {
      const auto bytes = i < pictures.size() ? pictures[i] : std::vector<uint8_t>{0, 0, 1, 0xB7};
      auto s = Sample(bytes, 40.0 * static_cast<double>(i));
      ComPtr<IUnknown> o;
      ASSERT_EQ(core_->Transform(s.Get(), o.Put()), S_OK);
      ComPtr<IUnknown> id;
      s->QueryInterface(IID_IUnknown, id.PutVoid());
      passed += o.Get() == id.Get();
      const auto b = Bytes(o.Get());
      out.insert(out.end(), b.begin(), b.end());
    }
    if (fullFrames) {
      EXPECT_GT(passed, 0);
    }
    const std::string path = Scratch(fullFrames ? "pass-full.m2v" : "pass-held.m2v");
    WriteFile(path, out);
    int frames = 0, inFrames = 0;
    DecodeErrors(in, &inFrames);
    EXPECT_EQ(DecodeErrors(path, &frames), "");
    EXPECT_EQ(frames, inFrames);
  }
}

// Samples handed on unchanged still inform the parser: a sequence with its own matrices.
TEST(ObserveHeaders, PassedThroughHeadersUpdateTheState) {
  const auto bytes = ReadFile(Stream("matrices.m2v"));
  CSlice s;
  s.ObserveHeaders(bytes.data(), 4096);
  EXPECT_EQ(s.HeldBytes(), 0u);
  EXPECT_EQ(s.MpegVersion(), 2);
  EXPECT_EQ(s.IntraMatrix()[1], 9);
  EXPECT_EQ(s.NonIntraMatrix()[0], 20);
}

// koa-requant on `in` toward `ratio` (extra arguments after it); the ratio it reached, which must
// be that of the file it wrote, or -1 after a failure.
double RequantiseWithTool(const std::string& in, const std::string& out, double ratio,
                          const std::vector<std::string>& extra, std::string* err = nullptr) {
  std::vector<std::string> argv = {BuildDir() + "/bin/koa-requant", in, out, "--ratio",
                                   std::to_string(ratio)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const RunResult r = test::Run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  if (err) *err = r.err;
  const auto at = r.out.rfind("in=");
  unsigned long long inBytes = 0, outBytes = 0;
  double reached = 0, seconds = 0;
  if (r.status != 0 || at == std::string::npos ||
      std::sscanf(r.out.c_str() + at, "in=%llu out=%llu ratio=%lf seconds=%lf", &inBytes, &outBytes, &reached,
                  &seconds) != 4) {
    ADD_FAILURE() << "no summary line: " << r.out;
    return -1;
  }
  EXPECT_EQ(outBytes, ReadFile(out).size());
  return reached;
}

// The driver over a 60-second PAL stream at DVD bit rate, fed whole pictures: the rate control
// brings the output/input ratio to within 3% of the request.
class RatioTest : public VideoCore, public ::testing::WithParamInterface<double> {};

TEST_P(RatioTest, SixtySecondStreamLandsNearTheRequest) {
  const std::string in = Stream("dvd_pal_60s.m2v");
  const std::string out = Scratch("ratio.m2v");
  EXPECT_NEAR(RequantiseWithTool(in, out, GetParam(), {"--full-frames"}), GetParam(), 0.03 * GetParam());
  int frames = 0;
  EXPECT_EQ(DecodeErrors(out, &frames), "");
  EXPECT_EQ(frames, 1500);
}

INSTANTIATE_TEST_SUITE_P(Requests, RatioTest, ::testing::Values(0.5, 0.7, 0.9));

// How a stream is fed to the tool.
std::vector<std::string> Feed(int piece) {
  if (piece == 0) return {"--full-frames"};
  return {"--sample-size", std::to_string(piece)};
}

// Short streams of the kinds the rate control must land on from the first pictures, each asked
// near 1 and well below, fed as whole pictures and in pieces from 188 bytes (a transport packet)
// to 64 KB, most of which end inside a slice the requantiser must hold: every cell lands within
// 5 % of the ask and decodes cleanly with the source's frame count. Each stream takes its asks
// with different feedings, so that the table covers every feeding without repeating itself.
struct RateCase {
  const char* stream;
  std::vector<std::pair<double, int>> cells;  // ask, piece size (0: whole pictures)
};
void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.stream;
}

class RateTableTest : public VideoCore, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateTableTest, LandsOnTheAskInEveryFeeding) {
  const std::string in = Stream(GetParam().stream);
  int inFrames = 0;
  ASSERT_EQ(DecodeErrors(in, &inFrames), "");
  for (const auto& [asked, piece] : GetParam().cells) {
    SCOPED_TRACE("asked " + std::to_string(asked) + " in pieces of " + std::to_string(piece));
    const std::string out = Scratch("table.out");
    std::string err;
    EXPECT_NEAR(RequantiseWithTool(in, out, asked, Feed(piece), &err), asked, 0.05 * asked);
    EXPECT_EQ(err, "");  // nothing to tell: the ask was met
    int frames = 0;
    EXPECT_EQ(DecodeErrors(out, &frames), "");
    EXPECT_EQ(frames, inFrames);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RateTableTest,
    ::testing::Values(RateCase{"vcd_mpeg1_gop15.m1v", {{0.99, 0}, {0.8, 188}, {0.6, 2048}}},
                      RateCase{"pal_6m_gop12.m2v", {{0.99, 2048}, {0.8, 0}, {0.6, 65536}}},
                      RateCase{"long_gop.m2v", {{0.99, 188}, {0.7, 0}, {0.6, 65536}}},
                      RateCase{"closed_gop6.m2v", {{0.99, 65536}, {0.8, 2048}, {0.6, 0}}},
                      RateCase{"mpeg1_noise_9m_4s.m1v", {{0.99, 65536}, {0.7, 512}}},
                      RateCase{"dvd_interlaced_8m_4s.m2v", {{0.99, 188}, {0.7, 8192}}},
                      RateCase{"mpeg2enc_dvd_9m_4s.m2v", {{0.99, 2048}, {0.7, 0}}}),
    [](const auto& info) { return ParamName(info.param.stream); });

// Asks a stream can reach are reached within 2 %, whole pictures or pieces, on a stream whose
// response lies well off the usual curve, without a word on stderr; a lower ask reaching below each
// shows that it can be reached.
TEST_F(VideoCore, EveryAskTheStreamCanReachIsReachedWithinTwoPercent) {
  const std::string in = Stream("mandel_noise_7m_8s.m2v");
  int inFrames = 0;
  ASSERT_EQ(DecodeErrors(in, &inFrames), "");
  double lowest = 1;
  for (const auto& [asked, piece] : std::vector<std::pair<double, int>>{{0.5, 0}, {0.45, 2048}, {0.3, 0}}) {
    SCOPED_TRACE("asked " + std::to_string(asked) + " in pieces of " + std::to_string(piece));
    const std::string out = Scratch("reach.out");
    std::string err;
    const double reached = RequantiseWithTool(in, out, asked, Feed(piece), &err);
    EXPECT_NEAR(reached, asked, 0.02 * asked);
    EXPECT_EQ(err, "");
    lowest = std::min(lowest, reached);
    int frames = 0;
    EXPECT_EQ(DecodeErrors(out, &frames), "");
    EXPECT_EQ(frames, inFrames);
  }
  EXPECT_LT(lowest, 0.5 * 0.98);
}

// Even content comes out at even quality: fed whole or in pieces, the GOPs lie within 3 dB of
// each other (the first ones included: the cut is not taken early and given back later), and no
// picture is left as it came while the others are squeezed.
TEST_F(VideoCore, EvenContentComesOutAtEvenQuality) {
  const std::string in = Stream("even_noise.m2v");
  for (int piece : {0, 2048}) {
    SCOPED_TRACE("in pieces of " + std::to_string(piece));
    const std::string out = Scratch("even.out");
    EXPECT_NEAR(RequantiseWithTool(in, out, 0.6, Feed(piece)), 0.6, 0.03);
    const std::vector<double> mse = LumaMsePerFrame(in, out);
    ASSERT_EQ(mse.size(), 100u);
    std::vector<double> gop;
    for (size_t i = 0; i + 12 <= mse.size(); i += 12) {
      double sum = 0;
      for (size_t k = i; k < i + 12; ++k) sum += mse[k];
      gop.push_back(10 * std::log10(255.0 * 255.0 / (sum / 12)));
    }
    const auto [lo, hi] = std::minmax_element(gop.begin(), gop.end());
    EXPECT_LE(*hi - *lo, 3.0) << "GOP " << (lo - gop.begin()) << " at " << *lo << " dB, GOP "
                              << (hi - gop.begin()) << " at " << *hi << " dB";
    EXPECT_EQ(std::count(mse.begin(), mse.end(), 0.0), 0);
  }
}

// Asks the stream cannot meet: below what the coarsest quantisers give, the output is the
// smallest the requantiser makes and the tool says so; above 1, the stream is copied unchanged,
// and the tool says so too.
TEST_F(VideoCore, AnAskThatCannotBeMetLandsAsNearAsItCanAndIsTold) {
  const std::string in = Stream("closed_gop6.m2v");
  int inFrames = 0;
  ASSERT_EQ(DecodeErrors(in, &inFrames), "");
  for (int piece : {0, 2048}) {
    SCOPED_TRACE("in pieces of " + std::to_string(piece));
    const std::string out = Scratch("far.out");
    std::string err;
    const double reached = RequantiseWithTool(in, out, 0.02, Feed(piece), &err);
    EXPECT_GT(reached, 0.05);
    EXPECT_LT(reached, 0.4);
    EXPECT_NE(err.find("cannot be reached"), std::string::npos) << err;
    int frames = 0;
    EXPECT_EQ(DecodeErrors(out, &frames), "");
    EXPECT_EQ(frames, inFrames);
    // Near the smallest there is: every quantiser at its top (with the squeeze level's full dead
    // zone, which drops a few more small levels) is not much smaller, and ten codes up, the most
    // the squeeze level was ever given, is larger.
    const double size = static_cast<double>(ReadFile(out).size());
    EXPECT_LE(size, 1.06 * static_cast<double>(Requantise(ReadFile(in), 31, true).size()));
    EXPECT_LT(size, static_cast<double>(Requantise(ReadFile(in), 10, true).size()));
  }
  const std::string out = Scratch("above.out");
  std::string err;
  EXPECT_DOUBLE_EQ(RequantiseWithTool(in, out, 1.5, Feed(2048), &err), 1.0);
  EXPECT_NE(err.find("cannot be reached"), std::string::npos) << err;
  EXPECT_EQ(ReadFile(out), ReadFile(in));
}

}  // namespace
}  // namespace koa::requant::test
