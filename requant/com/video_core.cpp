/*
 * A COM object that requantises compressed video samples toward a target size. Start makes a fresh
 * CSlice and starts RateControl; Transform then takes each sample and either hands it on as it is,
 * while the factor is 1 and the slice holds nothing, or runs it through the slice and returns a
 * duplicate frame holding the slice's output. Both paths report input and output bytes to
 * RateControl, which moves the factor for later samples. Scripting clients reach the same methods
 * through Invoke, by the dispatch ids in kMembers.
 */
#include "requant/com/video_core.h"

#include <cstring>
#include <limits>
#include <new>

#include "common/media.h"
#include "platform/com/module.h"

namespace koa::requant {

using com::ComPtr;

namespace {

// GetIDsOfNames maps names to these ids, and Invoke's switch uses the same numbers, so both must
// change together.
constexpr com::DispMember kMembers[] = {
    {"Start", 1},         {"Transform", 2},           {"Stop", 3},
    {"OutputBitrate", 4}, {"SetAdditionalParam", 10}, {"GetAdditionalParam", 11},
};

// The comparison ignores ASCII case, so "feedfullframes" matches; SysStringLen counts UTF-16 units
// without the terminator, hence the literal's length minus one, and a name such as
// "FeedFullFramesX" fails on length alone.
bool IsFeedFullFrames(BSTR name) {
  static constexpr char16_t kName[] = u"FeedFullFrames";
  if (!name) return false;
  const UINT n = SysStringLen(name);
  if (n != sizeof kName / sizeof kName[0] - 1) return false;
  for (UINT i = 0; i < n; ++i) {
    char16_t a = name[i], b = kName[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

void* CVideoCoreCM3::QueryInternal(REFIID iid) {
  if (iid == IID_IDispatch || iid == IVideoCoreCM3::iid) return static_cast<IVideoCoreCM3*>(this);
  if (iid == IID_IProvideClassInfo) return static_cast<IProvideClassInfo*>(this);
  return nullptr;
}

HRESULT CVideoCoreCM3::InvalidOperation() {
  return com::ReportError(CLSID_CVideoCoreCM3, IVideoCoreCM3::iid, u"Invalid operation.",
                          kVideoCoreInvalidOperation);
}

HRESULT CVideoCoreCM3::Start(double Squeeze, LONG InputBitrate, double Duration, double FrameRate) {
  // A new Start ends the old stream first, dropping the slice and any bytes it still held.
  if (active_) Stop();
  // With nothrow new, a failed allocation becomes E_OUTOFMEMORY instead of an exception leaving
  // the COM call.
  auto slice = std::unique_ptr<CSlice>(new (std::nothrow) CSlice());
  if (!slice) return E_OUTOFMEMORY;
  slice_ = std::move(slice);
  rate_.Start(Squeeze, InputBitrate, Duration, FrameRate);
  slice_->SetScaleFactor(1.0);
  slice_->SetTypeWeights(RateControl::kTypeWeight[0], RateControl::kTypeWeight[1],
                         RateControl::kTypeWeight[2]);
  clock_ = 0;
  active_ = true;
  return S_OK;
}

// Once stopped, Transform gives no output: either active_ is false or slice_ is null.
HRESULT CVideoCoreCM3::Stop() {
  slice_.reset();
  active_ = false;
  return S_OK;
}

HRESULT CVideoCoreCM3::get_OutputBitrate(LONG*) {
  return S_OK;
}

HRESULT CVideoCoreCM3::put_OutputBitrate(LONG) {
  active_ = true;
  return S_OK;
}

HRESULT CVideoCoreCM3::SetAdditionalParam(BSTR ParamName, VARIANT ParamValue) {
  if (!IsFeedFullFrames(ParamName)) return InvalidOperation();
  // Any nonzero uiVal switches the setting on; before Start there is no slice, and the value is
  // dropped.
  if (slice_) slice_->SetFeedFullFrames(ParamValue.uiVal != 0);
  return S_OK;
}

HRESULT CVideoCoreCM3::GetAdditionalParam(BSTR, VARIANT*) {
  return S_OK;
}

HRESULT CVideoCoreCM3::Transform(IUnknown* pI, IUnknown** ppOut) {
  if (!ppOut) return E_POINTER;
  *ppOut = nullptr;
  // *ppOut is already null and no exception may leave a COM method, so running out of memory maps
  // to E_OUTOFMEMORY and anything else to E_UNEXPECTED.
  try {
    return TransformSample(pI, ppOut);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT CVideoCoreCM3::TransformSample(IUnknown* pI, IUnknown** ppOut) {
  if (!pI) return InvalidOperation();
  if (!active_) return S_OK;
  ComPtr<IMediaData> sample;
  if (FAILED(pI->QueryInterface(IMediaData::iid, sample.PutVoid())) || !sample) return InvalidOperation();
  if (!slice_) return S_OK;

  BYTE* data = nullptr;
  LONG size = 0;
  VARIANT_BOOL valid = VARIANT_FALSE;
  double duration = 0;
  if (FAILED(sample->get_Buffer(&data)) || FAILED(sample->get_DataSize(&size)) || size < 0 ||
      (size > 0 && !data))
    return InvalidOperation();
  // The clock jumps to a valid timestamp; otherwise it runs on by the samples' durations, and a
  // missing duration counts as 0.
  if (SUCCEEDED(sample->get_TimeStampValid(&valid)) && valid) {
    double ts = 0;
    if (SUCCEEDED(sample->get_TimeStamp(&ts))) clock_ = ts;
  }
  if (FAILED(sample->get_Duration(&duration))) duration = 0;

  // An empty sample goes back as its own output and is not counted, so it cannot end a window.
  if (size == 0) {
    clock_ += duration;
    return pI->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(ppOut));
  }

  // A sample is handed on unchanged only when the requantiser holds nothing, or the stream would
  // come out reordered; its headers still go through the parser. While the requantiser holds
  // bytes (samples cut inside pictures nearly always leave a slice unfinished) it takes the sample
  // and hands every slice on as it came instead, so that samples of any size pass as whole
  // pictures do.
  const bool passOn = rate_.PassThrough();
  // Input and output are counted as equal here, a ratio of 1 for these bytes.
  if (passOn && slice_->HeldBytes() == 0) {
    try {
      slice_->ObserveHeaders(data, static_cast<size_t>(size));
    } catch (const BitstreamError&) {
      // The sample goes on unchanged in any case.
    }
    HRESULT hr = pI->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(ppOut));
    if (FAILED(hr)) return hr;
    clock_ += duration;
    rate_.Count(size, size, clock_);
    return S_OK;
  }

  ComPtr<ICompressedVideoFrame> frame;
  if (FAILED(pI->QueryInterface(ICompressedVideoFrame::iid, frame.PutVoid())) || !frame)
    return InvalidOperation();

  const uint8_t* out = nullptr;
  size_t outLen = 0;
  // The requantiser holds what it cannot finish yet (a slice cut by the sample's end) and hands it
  // on with a later sample's output: input is counted when its output comes out, whichever sample
  // brought it.
  const size_t heldBefore = slice_->HeldBytes();
  slice_->SetScaleFactor(passOn ? 1.0 : rate_.Factor());  // 1 keeps every slice's quantiser
  try {
    slice_->Process(data, static_cast<size_t>(size), &out, &outLen);
  } catch (const BitstreamError&) {
    clock_ += duration;
    return S_FALSE;
  }
  clock_ += duration;
  // AllocateBuffer takes a LONG, so output longer than LONG's maximum cannot be handed on.
  if (outLen > static_cast<size_t>(std::numeric_limits<LONG>::max())) return E_OUTOFMEMORY;

  ComPtr<IUnknown> dupUnknown;
  // The output goes into a duplicate of the input frame made with kDuplicateProperties, not into
  // the sample itself.
  HRESULT hr = frame->CreateDuplicate(kDuplicateProperties, dupUnknown.Put());
  if (FAILED(hr)) return hr;
  ComPtr<IMediaData> dup;
  if (!dupUnknown || FAILED(hr = dupUnknown->QueryInterface(IMediaData::iid, dup.PutVoid()))) return E_FAIL;
  if (FAILED(hr = dup->AllocateBuffer(static_cast<LONG>(outLen)))) return hr;
  if (outLen) {
    BYTE* dst = nullptr;
    if (FAILED(hr = dup->get_Buffer(&dst)) || !dst) return FAILED(hr) ? hr : E_FAIL;
    std::memcpy(dst, out, outLen);
  }
  // Input is counted when its output leaves. With 1000 bytes held before, a 5000-byte sample and
  // 1500 held after, 1000 + 5000 - 1500 = 4500 input bytes are counted against outLen.
  const auto inHandedOn = static_cast<int64_t>(heldBefore + static_cast<size_t>(size) - slice_->HeldBytes());
  rate_.Count(inHandedOn, static_cast<int64_t>(outLen), clock_);
  *ppOut = dupUnknown.Detach();
  return S_OK;
}

HRESULT CVideoCoreCM3::GetClassInfo(ITypeInfo** info) {
  if (!info) return E_POINTER;
  return com::CreateTypeInfo(CLSID_CVideoCoreCM3, "CVideoCoreCM3", info);
}

HRESULT CVideoCoreCM3::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CVideoCoreCM3::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  return com::CreateTypeInfo(IVideoCoreCM3::iid, "IVideoCoreCM3", info);
}

HRESULT CVideoCoreCM3::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return com::DispGetIDsOfNames(kMembers, names, count, ids);
}

HRESULT CVideoCoreCM3::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO* excep, UINT* argErr) {
  com::DispArgs args(params, argErr);
  HRESULT hr = S_OK;
  const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  switch (id) {
    case 1: {
      double squeeze = 0, duration = 0, rate = 0;
      LONG bitrate = 0;
      // The arguments are squeeze, bitrate, duration and frame rate, in that order; the HRESULT of
      // the first failing step is the result.
      if (SUCCEEDED(hr = args.Expect(4)) && SUCCEEDED(hr = args.GetDouble(0, &squeeze)) &&
          SUCCEEDED(hr = args.GetLong(1, &bitrate)) && SUCCEEDED(hr = args.GetDouble(2, &duration)) &&
          SUCCEEDED(hr = args.GetDouble(3, &rate)))
        hr = Start(squeeze, bitrate, duration, rate);
      break;
    }
    case 2: {
      IUnknown* in = nullptr;
      if (SUCCEEDED(hr = args.Expect(1)) && SUCCEEDED(hr = args.GetUnknown(0, &in))) {
        IUnknown* out = nullptr;
        hr = Transform(in, &out);
        // The output, which may be null, is stored in result only when Transform succeeded.
        if (SUCCEEDED(hr)) com::DispResultUnknown(result, out);
      }
      break;
    }
    case 3:
      if (SUCCEEDED(hr = args.Expect(0))) hr = Stop();
      break;
    case 4:
      if (put) {
        LONG v = 0;
        if (SUCCEEDED(hr = args.Expect(1)) && SUCCEEDED(hr = args.GetLong(0, &v))) hr = put_OutputBitrate(v);
      } else if (SUCCEEDED(hr = args.Expect(0))) {
        hr = get_OutputBitrate(nullptr);
      }
      break;
    case 10: {
      BSTR name = nullptr;
      if (SUCCEEDED(hr = args.Expect(2)) && SUCCEEDED(hr = args.GetBstr(0, &name))) {
        VARIANT* raw = args.Raw(1);
        VARIANT value;
        VariantInit(&value);
        // A by-reference 16- or 32-bit integer or bool is copied by value, so SetAdditionalParam
        // sees a plain variant; any other referenced type becomes VT_EMPTY.
        if (raw && (raw->vt & VT_BYREF)) {
          // By reference: the value behind the pointer counts.
          const VARTYPE base = raw->vt & ~VT_BYREF;
          value.vt = base;
          if ((base == VT_BOOL || base == VT_I2 || base == VT_UI2) && raw->piVal)
            value.iVal = *raw->piVal;
          else if ((base == VT_I4 || base == VT_UI4) && raw->plVal)
            value.lVal = *raw->plVal;
          else
            value.vt = VT_EMPTY;
        } else if (raw) {
          // The copy, not the caller's variant, is what VariantClear frees below.
          hr = VariantCopy(&value, raw);
        }
        if (SUCCEEDED(hr)) hr = SetAdditionalParam(name, value);
        VariantClear(&value);
        SysFreeString(name);
      }
      break;
    }
    case 11: {
      BSTR name = nullptr;
      if (SUCCEEDED(hr = args.Expect(2)) && SUCCEEDED(hr = args.GetBstr(0, &name))) {
        hr = GetAdditionalParam(name, nullptr);
        SysFreeString(name);
      }
      break;
    }
    default:
      hr = DISP_E_MEMBERNOTFOUND;
  }
  return com::DispCompleteInvoke(hr, excep);
}

}  // namespace koa::requant

KOA_COM_SERVER("KoaRequant", kKoaRequantLibId, "1.0")
using koa::requant::CVideoCoreCM3;
KOA_OBJECT_ENTRY(CLSID_CVideoCoreCM3, CVideoCoreCM3, kVideoCoreCM3ProgId, kVideoCoreCM3VersionedProgId,
                 "VideoCoreCM3 Class")
