// The sample classes of the media framework: a byte buffer with time stamp, duration and flags,
// and the video-frame and audio-buffer kinds built on it. MediaDataImpl is reused by every sample
// class of this library (the subtitle samples among them).
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "common/media.h"
#include "platform/com/com.h"
#include "platform/com/dispatch_table.h"

namespace koa::outside {

// Largest buffer a sample will allocate.
inline constexpr LONG kMaxSampleBytes = std::numeric_limits<LONG>::max() - 64;

// Implements IMediaData for a class Derived that exposes Iface (IMediaData or an interface built
// on it). Derived copies its own fields in CopyFieldsTo.
template <class Derived, class Iface>
class MediaDataImpl : public com::ObjectRoot, public Iface {
 public:
  KOA_IUNKNOWN_IMPL

 private:
  // The scriptable properties. A get answers from the fields; a put goes through the vtable setter,
  // which checks the value.
  using Member = HRESULT (*)(MediaDataImpl& self, WORD flags, const com::DispArgs& args, VARIANT* result);
  // Script DISPIDs: MediaType 7, BufferSize 11, DataSize 12, TimeStampValid 16, TimeStamp 17 and
  // Duration 20. Only DataSize, TimeStamp and Duration accept a put.
  static const auto& Members() {
    static constexpr com::DispEntry<Member> kRows[] = {
        {"MediaType", 7,
         [](MediaDataImpl& self, WORD flags, const com::DispArgs&, VARIANT* result) {
           return GetOnly(flags, [&] { com::DispResultLong(result, self.mediaType_); });
         }},
        {"BufferSize", 11,
         [](MediaDataImpl& self, WORD flags, const com::DispArgs&, VARIANT* result) {
           return GetOnly(flags,
                          [&] { com::DispResultLong(result, static_cast<LONG>(self.buffer_.size())); });
         }},
        {"DataSize", 12,
         [](MediaDataImpl& self, WORD flags, const com::DispArgs& args, VARIANT* result) -> HRESULT {
           // The get branch is checked first, so a call carrying both the get and put flags is
           // treated as a get.
           if (flags & DISPATCH_PROPERTYGET) return com::DispResultLong(result, self.dataSize_), S_OK;
           if (!(flags & DISPATCH_PROPERTYPUT)) return DISP_E_MEMBERNOTFOUND;
           LONG v;
           HRESULT hr = args.Expect(1);
           if (SUCCEEDED(hr)) hr = args.GetLong(0, &v);
           return SUCCEEDED(hr) ? self.put_DataSize(v) : hr;
         }},
        {"TimeStampValid", 16,
         [](MediaDataImpl& self, WORD flags, const com::DispArgs&, VARIANT* result) {
           return GetOnly(flags, [&] {
             com::DispResultBool(result, self.timeStampValid_ ? VARIANT_TRUE : VARIANT_FALSE);
           });
         }},
        {"TimeStamp", 17,
         [](MediaDataImpl& self, WORD flags, const com::DispArgs& args, VARIANT* result) {
           // A put goes through put_TimeStamp, which also marks the time stamp as valid.
           return GetPutDouble(self.timeStamp_, &MediaDataImpl::put_TimeStamp, self, flags, args, result);
         }},
        {"Duration", 20,
         [](MediaDataImpl& self, WORD flags, const com::DispArgs& args, VARIANT* result) {
           return GetPutDouble(self.duration_, &MediaDataImpl::put_Duration, self, flags, args, result);
         }},
    };
    static constexpr com::DispTable kMembers(kRows);
    return kMembers;
  }
  template <class Answer>
  static HRESULT GetOnly(WORD flags, Answer answer) {
    // Any call without the property-get flag is rejected, which makes the member read-only.
    if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
    answer();
    return S_OK;
  }
  // The field is passed by value and used only for a get. A put checks for exactly one argument,
  // converts it to double and calls the setter.
  static HRESULT GetPutDouble(double field, HRESULT (MediaDataImpl::*put)(double), MediaDataImpl& self,
                              WORD flags, const com::DispArgs& args, VARIANT* result) {
    if (flags & DISPATCH_PROPERTYGET) return com::DispResultDouble(result, field), S_OK;
    if (!(flags & DISPATCH_PROPERTYPUT)) return DISP_E_MEMBERNOTFOUND;
    double v;
    HRESULT hr = args.Expect(1);
    if (SUCCEEDED(hr)) hr = args.GetDouble(0, &v);
    if (FAILED(hr)) return hr;
    return (self.*put)(v);
  }

 public:
  // IDispatch: the members are reached through the vtable; scripts get the basic properties.
  KOA_DISPATCH_NO_TYPEINFO
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return Members().GetIDsOfNames(names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT* argErr) override {
    com::DispArgs args(params, argErr);
    // A get that carries arguments is rejected before the lookup. Puts check their own argument
    // count with Expect(1).
    if ((flags & DISPATCH_PROPERTYGET) && args.Count() != 0) return DISP_E_BADPARAMCOUNT;
    const Member* member = Members().Find(id);
    return member ? (*member)(*this, flags, args, result) : DISP_E_MEMBERNOTFOUND;
  }

  HRESULT get_MediaType(LONG* type) override { return Out(type, mediaType_); }
  // Makes a new Derived and copies the base fields into it. The buffer and data size are copied
  // only for kDuplicateAll, so a properties-only duplicate has an empty buffer and a data size of
  // 0. Derived's hook then copies its own fields.
  HRESULT CreateDuplicate(LONG mode, IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (mode != kDuplicateProperties && mode != kDuplicateAll) return E_INVALIDARG;
    com::ComPtr<IUnknown> copy;
    HRESULT hr = com::Create<Derived>(nullptr, IID_IUnknown, copy.PutVoid());
    if (FAILED(hr)) return hr;
    // com::Create hands back an interface pointer. Going through Iface reaches the Derived object,
    // because Derived inherits Iface through this class.
    auto* d = static_cast<Derived*>(static_cast<Iface*>(copy.As<Iface>().Get()));
    d->timeStamp_ = timeStamp_;
    d->duration_ = duration_;
    d->timeStampValid_ = timeStampValid_;
    d->discontinuity_ = discontinuity_;
    d->flags_ = flags_;
    d->mediaType_ = mediaType_;
    if (mode == kDuplicateAll) {
      d->buffer_ = buffer_;
      d->dataSize_ = dataSize_;
    }
    // Runs after the buffer copy, so CUncompressedVideoFrame can move its plane pointers into d's
    // buffer.
    static_cast<const Derived*>(this)->CopyFieldsTo(*d, mode == kDuplicateAll);
    *out = copy.Detach();
    return S_OK;
  }
  // The zeroed new vector is allocated before anything is changed, so on bad_alloc the old buffer
  // and its planes stay intact. BufferReplaced runs while the old block is still alive. The whole
  // buffer counts as data afterwards.
  HRESULT AllocateBuffer(LONG size) override {
    if (size < 0 || size > kMaxSampleBytes) return E_INVALIDARG;
    try {
      std::vector<BYTE> fresh(static_cast<size_t>(size));
      static_cast<Derived*>(this)->BufferReplaced(buffer_.data(), buffer_.size());
      buffer_.swap(fresh);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    dataSize_ = size;
    return S_OK;
  }
  HRESULT get_Buffer(BYTE** data) override {
    if (!data) return E_POINTER;
    *data = buffer_.empty() ? nullptr : buffer_.data();
    return S_OK;
  }
  HRESULT get_BufferSize(LONG* size) override { return Out(size, static_cast<LONG>(buffer_.size())); }
  HRESULT get_DataSize(LONG* size) override { return Out(size, dataSize_); }
  HRESULT put_DataSize(LONG size) override {
    // The data size can never exceed the allocated buffer.
    if (size < 0 || size_t(size) > buffer_.size()) return E_INVALIDARG;
    dataSize_ = size;
    return S_OK;
  }
  HRESULT get_Discontinuity(VARIANT_BOOL* v) override {
    return Out(v, discontinuity_ ? VARIANT_TRUE : VARIANT_FALSE);
  }
  HRESULT put_Discontinuity(LONG v) override {
    discontinuity_ = v != 0;
    return S_OK;
  }
  HRESULT get_TimeStampValid(VARIANT_BOOL* v) override {
    return Out(v, timeStampValid_ ? VARIANT_TRUE : VARIANT_FALSE);
  }
  HRESULT get_TimeStamp(double* ms) override { return Out(ms, timeStamp_); }
  HRESULT put_TimeStamp(double ms) override {
    // Setting a time stamp marks it as valid; put_TimeStampValid can clear that flag again.
    timeStamp_ = ms;
    timeStampValid_ = true;
    return S_OK;
  }
  HRESULT put_TimeStampValid(LONG v) override {
    timeStampValid_ = v != 0;
    return S_OK;
  }
  HRESULT get_Duration(double* ms) override { return Out(ms, duration_); }
  HRESULT put_Duration(double ms) override {
    duration_ = ms;
    return S_OK;
  }
  HRESULT get_Flags(LONG* f) override { return Out(f, flags_); }
  HRESULT put_Flags(LONG f) override {
    flags_ = f;
    return S_OK;
  }
  HRESULT put_MediaType(LONG t) override {
    mediaType_ = t;
    return S_OK;
  }

  // Direct access for this library's own code.
  std::vector<BYTE>& Bytes() { return buffer_; }
  // Makes bytes filled elsewhere the buffer, all of them data: what AllocateBuffer and a copy into
  // it would give, without clearing and copying a picture's worth of memory.
  HRESULT TakeBuffer(std::vector<BYTE>&& bytes) {
    // Uses the same limit and the same BufferReplaced call as AllocateBuffer.
    if (bytes.size() > static_cast<size_t>(kMaxSampleBytes)) return E_INVALIDARG;
    static_cast<Derived*>(this)->BufferReplaced(buffer_.data(), buffer_.size());
    buffer_ = std::move(bytes);
    dataSize_ = static_cast<LONG>(buffer_.size());
    return S_OK;
  }
  LONG DataSizeValue() const { return dataSize_; }

 protected:
  explicit MediaDataImpl(LONG mediaType) : mediaType_(mediaType) {}
  void* QueryInternal(REFIID iid) override {
    // IDispatch and IMediaData both resolve to the IMediaData base; Iface's own IID resolves to
    // Iface.
    if (iid == IID_IDispatch || iid == IID_IMediaData) return static_cast<IMediaData*>(this);
    if (iid == IidOf<Iface>) return static_cast<Iface*>(this);
    return nullptr;
  }
  // Hooks for Derived.
  void CopyFieldsTo(Derived&, bool /*withData*/) const {}
  void BufferReplaced(const BYTE*, size_t) {}

  template <class T, class V>
  static HRESULT Out(T* p, V v) {
    if (!p) return E_POINTER;
    *p = static_cast<T>(v);
    return S_OK;
  }

  std::vector<BYTE> buffer_;
  LONG dataSize_ = 0;
  double timeStamp_ = 0;
  double duration_ = 0;
  bool timeStampValid_ = false;
  bool discontinuity_ = false;
  LONG flags_ = 0;
  // Set by each Derived's constructor and carried over by CreateDuplicate.
  LONG mediaType_;
};

class CCompressedVideoFrame final : public MediaDataImpl<CCompressedVideoFrame, ICompressedVideoFrame> {
 public:
  CCompressedVideoFrame() : MediaDataImpl(kMediaTypeCompressedVideo) {}
  HRESULT put_FourCC(LONG f) override {
    fourcc_ = f;
    return S_OK;
  }
  HRESULT get_IsKeyFrame(VARIANT_BOOL* k) override {
    return Out(k, keyFrame_ ? VARIANT_TRUE : VARIANT_FALSE);
  }
  HRESULT get_FourCC(LONG* f) override { return Out(f, fourcc_); }
  HRESULT put_IsKeyFrame(LONG k) override {
    keyFrame_ = k != 0;
    return S_OK;
  }
  void CopyFieldsTo(CCompressedVideoFrame& d, bool) const {
    d.fourcc_ = fourcc_;
    d.keyFrame_ = keyFrame_;
  }

 private:
  LONG fourcc_ = 0;
  bool keyFrame_ = false;
};

class CUncompressedVideoFrame final : public MediaDataImpl<CUncompressedVideoFrame, IUncompressedVideoFrame> {
 public:
  // The video frame converter fills planes 0 to 2 and sets plane 3 to null.
  static constexpr int kPlanes = 4;
  CUncompressedVideoFrame() : MediaDataImpl(kMediaTypeUncompressedVideo) {}
  // Stores a raw pointer that the frame does not own. It can point into buffer_, where copies and
  // buffer replacement adjust it, or anywhere else.
  HRESULT put_Plane(LONG plane, BYTE* data) override {
    if (plane < 0 || plane >= kPlanes) return E_INVALIDARG;
    planes_[plane] = data;
    return S_OK;
  }
  HRESULT get_Stride(LONG plane, LONG* stride) override {
    if (plane < 0 || plane >= kPlanes) return E_INVALIDARG;
    return Out(stride, strides_[plane]);
  }
  HRESULT put_Stride(LONG plane, LONG stride) override {
    if (plane < 0 || plane >= kPlanes) return E_INVALIDARG;
    strides_[plane] = stride;
    return S_OK;
  }
  HRESULT get_ColorSpace(LONG* s) override { return Out(s, colourSpace_); }
  HRESULT put_ColorSpace(LONG s) override {
    colourSpace_ = s;
    return S_OK;
  }
  HRESULT get_Plane(LONG plane, BYTE** data) override {
    if (plane < 0 || plane >= kPlanes) return E_INVALIDARG;
    return Out(data, planes_[plane]);
  }
  HRESULT get_Width(LONG* v) override { return Out(v, width_); }
  HRESULT put_Width(LONG v) override { return Set(width_, v); }
  HRESULT get_Height(LONG* v) override { return Out(v, height_); }
  HRESULT put_Height(LONG v) override { return Set(height_, v); }
  HRESULT get_AspectX(LONG* v) override { return Out(v, aspectX_); }
  HRESULT put_AspectX(LONG v) override { return Set(aspectX_, v); }
  HRESULT get_AspectY(LONG* v) override { return Out(v, aspectY_); }
  HRESULT put_AspectY(LONG v) override { return Set(aspectY_, v); }
  HRESULT get_FieldMode(LONG* v) override { return Out(v, fieldMode_); }
  HRESULT put_FieldMode(LONG v) override { return Set(fieldMode_, v); }

  void CopyFieldsTo(CUncompressedVideoFrame& d, bool withData) const;
  // Plane pointers into the old buffer would dangle once it is replaced.
  void BufferReplaced(const BYTE* old, size_t size);

 private:
  // Stores any value without checking it, including zero and negative sizes.
  static HRESULT Set(LONG& field, LONG v) {
    field = v;
    return S_OK;
  }
  BYTE* planes_[kPlanes] = {};
  LONG strides_[kPlanes] = {};
  LONG colourSpace_ = 0;
  LONG width_ = 0, height_ = 0, aspectX_ = 0, aspectY_ = 0, fieldMode_ = 0;
};

class CAudioBuffer final : public MediaDataImpl<CAudioBuffer, IAudioBuffer> {
 public:
  CAudioBuffer() : MediaDataImpl(kMediaTypeAudio) {}
  HRESULT get_FormatTag(LONG* v) override;
  HRESULT get_Channels(LONG* v) override;
  HRESULT get_SampleRate(LONG* v) override;
  HRESULT get_BitsPerSample(LONG* v) override;
  HRESULT get_SampleCount(LONG* v) override;
  HRESULT get_SamplePosition(LONG* v) override { return Out(v, position_); }
  HRESULT put_SamplePosition(LONG v) override {
    position_ = v;
    return S_OK;
  }
  // Only the position is copied here; the header lives in the buffer, which is copied only by a
  // full duplicate.
  void CopyFieldsTo(CAudioBuffer& d, bool) const { d.position_ = position_; }
  // The header at the start of the data, when the data holds one.
  bool Header(WAVEFORMATEX* h) const;

 private:
  LONG position_ = 0;
};

}  // namespace koa::outside
