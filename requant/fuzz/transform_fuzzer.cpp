// Drives CVideoCoreCM3::Transform with arbitrary samples: sizes, time stamps, picture types and
// the FeedFullFrames setting all come from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/media.h"
#include "requant/com/video_core.h"

namespace {

using koa::com::ComPtr;

// A compressed frame that owns its bytes: enough of the media object for the requantiser.
class Frame final : public ICompressedVideoFrame, public koa::com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT get_MediaType(LONG* t) override { return *t = kMediaTypeCompressedVideo, S_OK; }
  // The LONG argument is ignored. The copy takes the time stamp, its validity and the duration,
  // but not the buffer, so the duplicate reports size 0.
  HRESULT CreateDuplicate(LONG, IUnknown** out) override {
    ComPtr<ICompressedVideoFrame> f;
    HRESULT hr = koa::com::Create<Frame>(nullptr, ICompressedVideoFrame::iid, f.PutVoid());
    if (FAILED(hr)) return hr;
    // This downcast holds because f was just created as a Frame.
    static_cast<Frame*>(f.Get())->ts_ = ts_;
    static_cast<Frame*>(f.Get())->valid_ = valid_;
    static_cast<Frame*>(f.Get())->dur_ = dur_;
    return f->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
  }
  // Negative sizes are refused. The buffer is zero-filled, and because put_DataSize is not
  // implemented, the data size always equals the buffer size.
  HRESULT AllocateBuffer(LONG n) override {
    if (n < 0) return E_INVALIDARG;
    buf_.assign(static_cast<size_t>(n), 0);
    return S_OK;
  }
  // For an empty buffer data() may be null; the driver copies into it only when n is non-zero.
  HRESULT get_Buffer(BYTE** b) override { return *b = buf_.data(), S_OK; }
  HRESULT get_BufferSize(LONG* n) override { return *n = static_cast<LONG>(buf_.size()), S_OK; }
  HRESULT get_DataSize(LONG* n) override { return *n = static_cast<LONG>(buf_.size()), S_OK; }
  HRESULT put_DataSize(LONG) override { return E_NOTIMPL; }
  HRESULT get_Discontinuity(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Discontinuity(LONG) override { return E_NOTIMPL; }
  HRESULT get_TimeStampValid(VARIANT_BOOL* v) override { return *v = valid_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT get_TimeStamp(double* t) override { return *t = ts_, S_OK; }
  // Setting a time stamp also marks it valid.
  HRESULT put_TimeStamp(double t) override { return ts_ = t, valid_ = true, S_OK; }
  HRESULT put_TimeStampValid(LONG v) override { return valid_ = v != 0, S_OK; }
  HRESULT get_Duration(double* d) override { return *d = dur_, S_OK; }
  HRESULT put_Duration(double d) override { return dur_ = d, S_OK; }
  HRESULT get_Flags(LONG*) override { return E_NOTIMPL; }
  HRESULT put_Flags(LONG) override { return E_NOTIMPL; }
  HRESULT put_MediaType(LONG) override { return E_NOTIMPL; }
  HRESULT put_FourCC(LONG) override { return S_OK; }
  HRESULT get_IsKeyFrame(VARIANT_BOOL* k) override { return *k = VARIANT_FALSE, S_OK; }
  HRESULT get_FourCC(LONG* f) override { return *f = 0, S_OK; }
  HRESULT put_IsKeyFrame(LONG) override { return S_OK; }

 protected:
  // IMediaData, ICompressedVideoFrame and IDispatch all get the same ICompressedVideoFrame
  // pointer; any other id gets nullptr.
  void* QueryInternal(REFIID iid) override {
    if (iid == IMediaData::iid || iid == ICompressedVideoFrame::iid || iid == IID_IDispatch)
      return static_cast<ICompressedVideoFrame*>(this);
    return nullptr;
  }

 private:
  std::vector<uint8_t> buf_;
  // The duration defaults to 40, the same step the driver adds to ts for each sample.
  double ts_ = 0, dur_ = 40;
  bool valid_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1 << 16)) return 0;  // a few small pictures reach every path
  ComPtr<IVideoCoreCM3> core;
  if (FAILED(koa::com::Create<koa::requant::CVideoCoreCM3>(nullptr, IVideoCoreCM3::iid, core.PutVoid()))) return 0;
  // data[0] % 8 gives 0..7, so the squeeze runs from 0.3 to 1.0 in steps of 0.1; for example, 13
  // gives 5, which gives 0.8.
  const double squeeze = 0.3 + (data[0] % 8) * 0.1;
  // This gives 500 for byte 0 up to 10700 for byte 255.
  const LONG kbps = 500 + data[1] * 40;
  core->Start(squeeze, kbps, 10000, 25);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = (data[2] & 1) ? VARIANT_TRUE : VARIANT_FALSE;
  koa::com::Bstr name("FeedFullFrames");
  core->SetAdditionalParam(name, v);
  // The seed is forced odd.
  uint32_t seed = data[3] | 1u;
  data += 4;
  size -= 4;
  size_t pos = 0;
  double ts = 0;
  while (pos < size) {
    // A linear congruential step that wraps modulo 2^32 in unsigned arithmetic; its high bits pick
    // the size and its low bits pick the time stamp.
    seed = seed * 1103515245u + 12345u;
    // The size is 0 to 2999 bytes and, unlike in the slice fuzzer, can be 0, so Transform also
    // sees empty samples.
    const size_t n = std::min<size_t>(size - pos, (seed >> 16) % 3000);
    ComPtr<ICompressedVideoFrame> in;
    koa::com::Create<Frame>(nullptr, ICompressedVideoFrame::iid, in.PutVoid());
    in->AllocateBuffer(static_cast<LONG>(n));
    BYTE* b = nullptr;
    in->get_Buffer(&b);
    if (n) std::memcpy(b, data + pos, n);
    // When seed bit 3 is clear, the sample has no valid time stamp; ts still advances, so the next
    // stamped sample shows a gap.
    if (seed & 8) in->put_TimeStamp(ts);
    ts += 40;
    ComPtr<IUnknown> out;
    core->Transform(in.Get(), out.Put());
    pos += n;
    // Without this step, a zero-length sample would leave pos unchanged, and the loop would never
    // finish whenever the remaining bytes kept producing n of 0.
    if (n == 0) pos += 1;  // an empty sample also moves on
  }
  core->Stop();
  return 0;
}
