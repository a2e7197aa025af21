// The outside library registered through koa-regsvr into a private registry, its media objects
// created by class identifier and ProgID, and its registration removed again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/media.h"
#include "outside/formats/formats.h"
#include "outside/tests/guarded_buffer.h"
#include "platform/com/com.h"
#include "platform/com/dispatch_table.h"
#include "platform/win32/registry/registry.h"

using namespace koa::com;
using koa::outside::GuardedBuffer;
namespace fs = std::filesystem;
namespace reg = koa::registry;

namespace {

// KOA_BUILD_DIR selects where the tool and library are; unset means the current directory.
std::string BuildDir() {
  const char* b = std::getenv("KOA_BUILD_DIR");
  return b ? b : ".";
}

// Forks and runs koa-regsvr, with "/u" to unregister. The result is the tool's exit code: 127 when
// exec itself failed, -1 for an abnormal exit. _exit keeps the child from running the test
// process's exit handlers.
int RunRegsvr(bool unregister, const std::string& lib) {
  std::string tool = BuildDir() + "/bin/koa-regsvr";
  pid_t pid = fork();
  if (pid == 0) {
    if (unregister)
      execl(tool.c_str(), tool.c_str(), "/u", lib.c_str(), nullptr);
    else
      execl(tool.c_str(), tool.c_str(), lib.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Registers the library once for the whole suite, into a registry directory under the temporary
// path, and deletes that directory at the end. Every test relies on this registration, and the
// last test removes it.
class Outside : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("koa-outside-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Set before koa-regsvr is forked, so the child inherits it and writes its keys into this
    // suite's directory.
    setenv("KOA_REGISTRY_DIR", dir_.c_str(), 1);
    lib_ = BuildDir() + "/lib/KoaOutside.so";
    ASSERT_EQ(RunRegsvr(false, lib_), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static inline fs::path dir_;
  static inline std::string lib_;
};

TEST_F(Outside, RegistrationKeys) {
  std::string clsid = GuidToString(CLSID_CCompressedVideoFrame);
  auto path = reg::GetString(reg::Root::ClassesRoot, "CLSID\\" + clsid + "\\InprocServer32", "");
  ASSERT_TRUE(path.ok());
  // The registered server path must be the canonical path of the library that was registered.
  EXPECT_EQ(fs::path(path.value), fs::canonical(lib_));
  EXPECT_EQ(reg::GetString(reg::Root::ClassesRoot, "CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel").value,
            "apartment");
  EXPECT_TRUE(reg::KeyExists(reg::Root::ClassesRoot, "CLSID\\" + clsid + "\\Programmable"));
  // CurVer maps the version-independent ProgID to the versioned one.
  EXPECT_EQ(reg::GetString(reg::Root::ClassesRoot, "KoaMedia.CompressedVideoFrame\\CurVer", "").value,
            "KoaMedia.CompressedVideoFrame.1");
}

// Creates a frame through the registry, duplicates it in both modes, and then creates several
// objects by ProgID.
TEST_F(Outside, CreateByClsidAndProgIdAndDuplicate) {
  ComPtr<ICompressedVideoFrame> frame;
  ASSERT_EQ(CoCreateInstance(CLSID_CCompressedVideoFrame, nullptr, CLSCTX_INPROC_SERVER, IID_ICompressedVideoFrame,
                             frame.PutVoid()),
            S_OK);
  ASSERT_EQ(frame->AllocateBuffer(5), S_OK);
  BYTE* data = nullptr;
  frame->get_Buffer(&data);
  std::memcpy(data, "hello", 5);
  frame->put_TimeStamp(40);
  frame->put_Duration(20);
  frame->put_FourCC(0x3247504D);
  frame->put_IsKeyFrame(1);
  LONG type = 0;
  frame->get_MediaType(&type);
  EXPECT_EQ(type, kMediaTypeCompressedVideo);

  // Mode 1: the properties without the data; AllocateBuffer then makes it a complete sample.
  ComPtr<IUnknown> dup;
  // The kDuplicateProperties copy has a data size of 0 but keeps timing, key-frame and FourCC.
  // Once AllocateBuffer(3) runs, the data size follows the buffer size of 3.
  ASSERT_EQ(frame->CreateDuplicate(kDuplicateProperties, dup.Put()), S_OK);
  auto d1 = dup.As<ICompressedVideoFrame>();
  ASSERT_TRUE(d1);
  LONG size = -1;
  d1->get_DataSize(&size);
  EXPECT_EQ(size, 0);
  ASSERT_EQ(d1->AllocateBuffer(3), S_OK);
  LONG bufSize = 0;
  d1->get_BufferSize(&bufSize);
  d1->get_DataSize(&size);
  EXPECT_EQ(bufSize, 3);
  EXPECT_EQ(size, 3);
  double ts = 0, dur = 0;
  VARIANT_BOOL valid = 0, key = 0;
  LONG fourcc = 0;
  d1->get_TimeStamp(&ts);
  d1->get_Duration(&dur);
  d1->get_TimeStampValid(&valid);
  d1->get_IsKeyFrame(&key);
  d1->get_FourCC(&fourcc);
  EXPECT_EQ(ts, 40);
  EXPECT_EQ(dur, 20);
  // The copy reports a valid time stamp, although the original only had put_TimeStamp called on
  // it.
  EXPECT_EQ(valid, VARIANT_TRUE);
  EXPECT_EQ(key, VARIANT_TRUE);
  EXPECT_EQ(fourcc, 0x3247504D);

  // Mode 2 copies the bytes too, into a buffer of its own.
  ComPtr<IUnknown> dup2;
  ASSERT_EQ(frame->CreateDuplicate(kDuplicateAll, dup2.Put()), S_OK);
  auto d2 = dup2.As<IMediaData>();
  BYTE* data2 = nullptr;
  d2->get_Buffer(&data2);
  d2->get_DataSize(&size);
  ASSERT_EQ(size, 5);
  // kDuplicateAll gives a separate buffer holding the same five bytes.
  EXPECT_NE(data2, data);
  EXPECT_EQ(std::memcmp(data2, "hello", 5), 0);
  // Duplicate modes other than the two above are rejected with E_INVALIDARG.
  EXPECT_EQ(frame->CreateDuplicate(3, dup2.Put()), E_INVALIDARG);

  // Marking the time stamp invalid keeps its value but flags it unusable.
  frame->put_TimeStampValid(0);
  frame->get_TimeStampValid(&valid);
  frame->get_TimeStamp(&ts);
  EXPECT_EQ(valid, VARIANT_FALSE);
  EXPECT_EQ(ts, 40);

  // Both versioned and version-independent ProgIDs must resolve, and each object must answer
  // IDispatch.
  for (const char* progId : {"KoaMedia.CompressedVideoFrame", "KoaMedia.UncompressedVideoFrame.1",
                             "KoaMedia.AudioBuffer", "KoaMedia.AudioSampleQueue", "KoaMedia.VideoFrameConverter"}) {
    ComPtr<IDispatch> obj;
    EXPECT_EQ(CreateInstanceByName(progId, IID_IDispatch, obj.PutVoid()), S_OK) << progId;
  }
}

// Builds an audio buffer: an 18-byte WAVEFORMATEX header for 16-bit PCM, followed by
// samples*channels*2 bytes of `fill`. For 300 stereo samples that is 1200 payload bytes in a
// 1218-byte buffer. A negative ts leaves the time stamp unset.
ComPtr<IAudioBuffer> Pcm(int samples, int channels, int rate, BYTE fill, double ts = -1) {
  ComPtr<IAudioBuffer> b;
  CoCreateInstance(CLSID_CAudioBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioBuffer, b.PutVoid());
  int payload = samples * channels * 2;
  b->AllocateBuffer(18 + payload);
  BYTE* p = nullptr;
  b->get_Buffer(&p);
  WAVEFORMATEX h{WAVE_FORMAT_PCM, WORD(channels), DWORD(rate), DWORD(rate * channels * 2), 0, 16, 0};
  std::memcpy(p, &h, 18);
  std::memset(p + 18, fill, payload);
  if (ts >= 0) b->put_TimeStamp(ts);
  return b;
}

TEST_F(Outside, AudioQueueHandsOutSampleCountsWithTimes) {
  ComPtr<IAudioSampleQueue> q;
  ASSERT_EQ(CoCreateInstance(CLSID_CAudioSampleQueue, nullptr, CLSCTX_ALL, IID_IAudioSampleQueue, q.PutVoid()), S_OK);
  // 300 stereo samples at 1000 Hz stamped at 500, then 200 more without a stamp; 300 + 200 makes
  // the count of 500 below.
  ASSERT_EQ(q->Push(Pcm(300, 2, 1000, 1, 500)), S_OK);
  ASSERT_EQ(q->Push(Pcm(200, 2, 1000, 2)), S_OK);
  // A mono buffer differs from the queued stereo format and is refused.
  EXPECT_EQ(q->Push(Pcm(10, 1, 1000, 3)), E_INVALIDARG);  // another format
  LONG count = 0;
  q->get_Count(&count);
  EXPECT_EQ(count, 500);
  ComPtr<IUnknown> out;
  ASSERT_EQ(q->Pop(400, out.Put()), S_OK);
  auto a = out.As<IAudioBuffer>();
  LONG samples = 0;
  double ts = 0, dur = 0;
  a->get_SampleCount(&samples);
  a->get_TimeStamp(&ts);
  a->get_Duration(&dur);
  EXPECT_EQ(samples, 400);
  EXPECT_EQ(ts, 500);
  // The 400 samples at 1000 Hz last 400 ms, and the time stamp is the first buffer's 500.
  EXPECT_EQ(dur, 400);
  BYTE* p = nullptr;
  a->get_Buffer(&p);
  // After the 18-byte header, each stereo 16-bit sample takes 4 bytes. Sample 299 is the last one
  // from the first push (fill 1) and sample 300 the first from the second (fill 2), so the pop
  // joins both buffers.
  EXPECT_EQ(p[18 + 299 * 4], 1);
  EXPECT_EQ(p[18 + 300 * 4], 2);
  // Asking for more than is left gives the rest; an empty queue gives nothing.
  ASSERT_EQ(q->Pop(1000, out.Put()), S_OK);
  out.As<IAudioBuffer>()->get_SampleCount(&samples);
  // 500 - 400 leaves 100 samples, which is all that a larger request returns.
  EXPECT_EQ(samples, 100);
  ASSERT_EQ(q->Pop(1, out.Put()), S_OK);
  // Popping from an empty queue still returns S_OK, but with a null object.
  EXPECT_FALSE(out);
}

TEST_F(Outside, ConverterScalesAndFlipsOrPassesThrough) {
  ComPtr<IUncompressedVideoFrame> f;
  ASSERT_EQ(CoCreateInstance(CLSID_CUncompressedVideoFrame, nullptr, CLSCTX_INPROC_SERVER, IID_IUncompressedVideoFrame,
                             f.PutVoid()),
            S_OK);
  const LONG w = 4, h = 2;
  f->AllocateBuffer(w * h * 4);
  BYTE* p = nullptr;
  f->get_Buffer(&p);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      BYTE* px = p + (y * w + x) * 4;
      // The top row is grey 10 and the bottom row grey 200, so a flip shows as 200 coming first.
      px[0] = px[1] = px[2] = y == 0 ? 10 : 200;
      px[3] = 255;
    }
  f->put_Width(w);
  f->put_Height(h);
  f->put_ColorSpace(kColourSpaceBGRA32);

  ComPtr<IVideoFrameConverter> conv;
  ASSERT_EQ(CoCreateInstance(CLSID_CVideoFrameConverter, nullptr, CLSCTX_ALL, IID_IVideoFrameConverter,
                             conv.PutVoid()),
            S_OK);
  ComPtr<IKOAVideoFormat> fmt;
  ASSERT_EQ(koa::com::CreateInstanceByName(GuidToString(CLSID_CKOAVideoFormat), IidOf<IKOAVideoFormat>, fmt.PutVoid()),
            S_OK);
  fmt->put_Width(w);
  fmt->put_Height(h);
  fmt->put_ColorSpace(kColourSpaceBGRA32);
  ASSERT_EQ(conv->put_OutputFormat(fmt), S_OK);
  ComPtr<IUnknown> out;
  ASSERT_EQ(conv->Convert(f, out.Put()), S_OK);
  // When the frame already matches the output format, the converter hands back the same object
  // rather than a copy.
  EXPECT_EQ(out.As<IUnknown>().Get(), f.As<IUnknown>().Get());  // already in the output format

  fmt->put_ColorSpace(kColourSpaceBGRA32 | kColourSpaceBottomUp);
  ASSERT_EQ(conv->put_OutputFormat(fmt), S_OK);
  ASSERT_EQ(conv->Convert(f, out.Put()), S_OK);
  auto g = out.As<IUncompressedVideoFrame>();
  ASSERT_TRUE(g);
  BYTE* q = nullptr;
  g->get_Plane(0, &q);
  ASSERT_NE(q, nullptr);
  // The tolerance of 2 allows for rounding in the conversion path.
  EXPECT_NEAR(q[0], 200, 2);          // the bottom row comes first
  EXPECT_NEAR(q[w * 4], 10, 2);
}

// An uncompressed frame whose buffer, and its duplicates' buffers, end at a guard page.
class GuardedFrame final : public ObjectRoot, public IUncompressedVideoFrame {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  GuardedFrame() = default;

  // Only the buffer, its size, the plane pointers, the strides, the dimensions and the colour
  // space are backed; most other properties return E_NOTIMPL.
  HRESULT get_MediaType(LONG* type) override { return *type = kMediaTypeUncompressedVideo, S_OK; }
  // Ignores the duplicate mode and returns a new, empty GuardedFrame, so any buffer allocated on
  // the copy also ends at a guard page.
  HRESULT CreateDuplicate(LONG, IUnknown** out) override {
    return Create<GuardedFrame>(nullptr, IID_IUnknown, reinterpret_cast<void**>(out));
  }
  // Each call replaces and unmaps the previous guarded buffer. When no pages could be mapped, it
  // returns E_OUTOFMEMORY and size_ keeps its old value.
  HRESULT AllocateBuffer(LONG size) override {
    buffer_ = std::make_unique<GuardedBuffer>(size_t(size));
    if (!buffer_->data()) return E_OUTOFMEMORY;
    size_ = size;
    return S_OK;
  }
  // Before any allocation, the buffer pointer is null.
  HRESULT get_Buffer(BYTE** data) override { return *data = buffer_ ? buffer_->data() : nullptr, S_OK; }
  HRESULT get_BufferSize(LONG* size) override { return *size = size_, S_OK; }
  // The data size always equals the buffer size, since put_DataSize is not supported.
  HRESULT get_DataSize(LONG* size) override { return *size = size_, S_OK; }
  HRESULT put_DataSize(LONG) override { return E_NOTIMPL; }
  HRESULT get_Discontinuity(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Discontinuity(LONG) override { return E_NOTIMPL; }
  HRESULT get_TimeStampValid(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT get_TimeStamp(double*) override { return E_NOTIMPL; }
  HRESULT put_TimeStamp(double) override { return E_NOTIMPL; }
  HRESULT put_TimeStampValid(LONG) override { return E_NOTIMPL; }
  HRESULT get_Duration(double*) override { return E_NOTIMPL; }
  HRESULT put_Duration(double) override { return E_NOTIMPL; }
  HRESULT get_Flags(LONG*) override { return E_NOTIMPL; }
  HRESULT put_Flags(LONG) override { return E_NOTIMPL; }
  HRESULT put_MediaType(LONG) override { return E_NOTIMPL; }
  // The plane index is used unchecked; only 0 to 3 exist.
  HRESULT put_Plane(LONG plane, BYTE* data) override { return planes_[plane] = data, S_OK; }
  HRESULT get_Stride(LONG plane, LONG* stride) override { return *stride = strides_[plane], S_OK; }
  HRESULT put_Stride(LONG plane, LONG stride) override { return strides_[plane] = stride, S_OK; }
  HRESULT get_ColorSpace(LONG* space) override { return *space = space_, S_OK; }
  HRESULT put_ColorSpace(LONG space) override { return space_ = space, S_OK; }
  HRESULT get_Plane(LONG plane, BYTE** data) override { return *data = planes_[plane], S_OK; }
  HRESULT get_Width(LONG* width) override { return *width = width_, S_OK; }
  HRESULT put_Width(LONG width) override { return width_ = width, S_OK; }
  HRESULT get_Height(LONG* height) override { return *height = height_, S_OK; }
  HRESULT put_Height(LONG height) override { return height_ = height, S_OK; }
  HRESULT get_AspectX(LONG*) override { return E_NOTIMPL; }
  HRESULT put_AspectX(LONG) override { return E_NOTIMPL; }
  HRESULT get_AspectY(LONG*) override { return E_NOTIMPL; }
  HRESULT put_AspectY(LONG) override { return E_NOTIMPL; }
  HRESULT get_FieldMode(LONG*) override { return E_NOTIMPL; }
  HRESULT put_FieldMode(LONG) override { return E_NOTIMPL; }

 protected:
  // The three interfaces share one pointer; any other interface id gets null.
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IID_IMediaData || iid == IID_IUncompressedVideoFrame)
      return static_cast<IUncompressedVideoFrame*>(this);
    return nullptr;
  }

 private:
  std::unique_ptr<GuardedBuffer> buffer_;
  LONG size_ = 0, width_ = 0, height_ = 0, space_ = 0;
  // Plane pointers and strides are only what callers stored; nothing here ties them to the buffer.
  BYTE* planes_[4] = {};
  LONG strides_[4] = {};
};

// Packed grey frames of odd sizes, converted between the colour spaces both ways: the converter
// writes the packed picture it hands out and nothing past it, and reads nothing past the input.
TEST_F(Outside, ConverterWritesOnlyThePackedPicture) {
  struct Case {
    LONG space, w, h, outSpace, outW, outH;
  };
  const LONG up = kColourSpaceBottomUp;
  const Case cases[] = {
      {kColourSpaceI420, 360, 288, kColourSpaceBGRA32, 360, 288},
      {kColourSpaceI420, 720, 576, kColourSpaceBGRA32 | up, 362, 288},
      {kColourSpaceI420, 352, 288, kColourSpaceI420, 362, 290},
      {kColourSpaceBGRA32, 360, 288, kColourSpaceBGRA32 | up, 360, 288},
      {kColourSpaceBGRA32 | up, 362, 288, kColourSpaceI420, 362, 288},
      {kColourSpaceBGRA32, 66, 34, kColourSpaceI420, 33, 17},
      {kColourSpaceI420, 33, 17, kColourSpaceBGRA32, 33, 17},
      {kColourSpaceI420, 33, 17, kColourSpaceI420 | up, 721, 577},
  };
  ComPtr<IVideoFrameConverter> conv;
  ASSERT_EQ(CoCreateInstance(CLSID_CVideoFrameConverter, nullptr, CLSCTX_ALL, IID_IVideoFrameConverter,
                             conv.PutVoid()),
            S_OK);
  ComPtr<IKOAVideoFormat> fmt;
  ASSERT_EQ(koa::com::CreateInstanceByName(GuidToString(CLSID_CKOAVideoFormat), IidOf<IKOAVideoFormat>,
                                           fmt.PutVoid()),
            S_OK);
  // A BGRA picture takes w*h*4 bytes. I420 takes w*h bytes of luma plus two chroma planes of
  // ceil(w/2)*ceil(h/2) each, so 33x17 gives 561 + 2*17*9 = 867 bytes.
  auto packed = [](LONG space, LONG w, LONG h) {
    if ((space & ~kColourSpaceBottomUp) == kColourSpaceBGRA32) return w * h * 4;
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " space " << c.space << " to " << c.outW << "x"
                                    << c.outH << " space " << c.outSpace);
    ComPtr<IUncompressedVideoFrame> f;
    ASSERT_EQ(Create<GuardedFrame>(nullptr, IID_IUncompressedVideoFrame, f.PutVoid()), S_OK);
    const LONG inSize = packed(c.space, c.w, c.h);
    ASSERT_EQ(f->AllocateBuffer(inSize), S_OK);
    BYTE* p = nullptr;
    f->get_Buffer(&p);
    // Value 128 makes the picture grey in both spaces: neutral chroma for I420, with opaque alpha
    // set for BGRA just below.
    std::memset(p, 128, size_t(inSize));
    if ((c.space & ~kColourSpaceBottomUp) == kColourSpaceBGRA32)
      for (LONG i = 0; i < c.w * c.h; ++i) p[i * 4 + 3] = 255;
    f->put_Width(c.w);
    f->put_Height(c.h);
    f->put_ColorSpace(c.space);
    fmt->put_Width(c.outW);
    fmt->put_Height(c.outH);
    fmt->put_ColorSpace(c.outSpace);
    ASSERT_EQ(conv->put_OutputFormat(fmt), S_OK);
    for (int round = 0; round < 2; ++round) {  // the kept scaler too
      ComPtr<IUnknown> out;
      ASSERT_EQ(conv->Convert(f, out.Put()), S_OK);
      auto g = out.As<IUncompressedVideoFrame>();
      ASSERT_TRUE(g);
      BYTE* q = nullptr;
      // The whole buffer is checked, not just plane 0. A write past its end would hit the guard
      // page and fault.
      g->get_Buffer(&q);
      ASSERT_NE(q, nullptr);
      // The whole packed picture is grey: the first and last bytes of every plane included.
      const LONG size = packed(c.outSpace, c.outW, c.outH);
      const bool bgra = (c.outSpace & ~kColourSpaceBottomUp) == kColourSpaceBGRA32;
      const LONG luma = c.outW * c.outH, chroma = ((c.outW + 1) / 2) * ((c.outH + 1) / 2);
      // Checks the first and last bytes and both sides of each I420 plane boundary. For BGRA these
      // offsets are simply bytes inside the one plane, because luma + chroma is less than w*h*4.
      for (LONG at : {LONG(0), size - 1, luma - 1, luma, luma + chroma - 1, luma + chroma}) {
        // Every fourth byte of BGRA is alpha and must stay fully opaque.
        if (bgra && at % 4 == 3) {
          EXPECT_EQ(q[at], 255) << "byte " << at;
        } else
          EXPECT_NEAR(q[at], 128, 3) << "byte " << at;
      }
    }
  }
}

TEST_F(Outside, UnregistrationKeepsTheAppId) {
  // Runs last in this suite (gtest keeps declaration order). The class is created once first, so
  // the runtime has it cached: unregistration must still take effect.
  ComPtr<IUnknown> before;
  // Creating the class first leaves it cached in the runtime before unregistration.
  ASSERT_EQ(CoCreateInstance(CLSID_CCompressedVideoFrame, nullptr, CLSCTX_ALL, IID_IUnknown, before.PutVoid()), S_OK);
  // Unregistration runs while that cached class object still exists.
  ASSERT_EQ(RunRegsvr(true, lib_), 0);
  ComPtr<IUnknown> after;
  EXPECT_EQ(CoCreateInstance(CLSID_CCompressedVideoFrame, nullptr, CLSCTX_ALL, IID_IUnknown, after.PutVoid()),
            REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(reg::KeyExists(reg::Root::ClassesRoot, "CLSID\\" + GuidToString(CLSID_CCompressedVideoFrame)));
  EXPECT_FALSE(reg::KeyExists(reg::Root::ClassesRoot, "KoaMedia.CompressedVideoFrame"));
  // Unregistration removes the class and ProgID keys but keeps the AppID key.
  EXPECT_TRUE(reg::KeyExists(reg::Root::ClassesRoot, "AppID\\KoaOutside.so"));
  ComPtr<IUnknown> none;
  // With the ProgID key gone, lookup by name fails with CO_E_CLASSSTRING rather than a
  // class-not-registered error.
  EXPECT_EQ(CreateInstanceByName("KoaMedia.CompressedVideoFrame", IID_IUnknown, none.PutVoid()), CO_E_CLASSSTRING);
  // Registering a library that does not exist must make koa-regsvr exit with a nonzero code.
  EXPECT_NE(RunRegsvr(false, "/nonexistent/KoaNothing.so"), 0);
}

}  // namespace
