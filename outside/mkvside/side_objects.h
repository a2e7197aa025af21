// What the Matroska-side objects share: handing out an object, little-endian numbers, the bytes of a
// byte array, and the subtitle sample that the text renderer and the subpicture decoder and encoder
// pass between them.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "outside/media/media_data.h"
#include "outside/mkvside/mkvside.h"
#include "outside/mkvside/subtitle_pictures.h"
#include "platform/com/com.h"

namespace koa::outside::mkvside {

using com::ComPtr;

template <class T>
HRESULT Give(const ComPtr<T>& p, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (p) p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
  return S_OK;
}

inline uint32_t Le(const BYTE* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The bytes of a byte SAFEARRAY.
inline std::vector<uint8_t> ArrayBytes(SAFEARRAY* sa) {
  std::vector<uint8_t> out;
  if (!sa || sa->cbElements != 1) return out;
  uint64_t count = 1;
  for (UINT i = 0; i < SafeArrayGetDim(sa); ++i) count *= sa->rgsabound[i].cElements;
  void* p = nullptr;
  if (count == 0 || count > (1u << 26) || FAILED(SafeArrayAccessData(sa, &p))) return out;
  out.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + count);
  SafeArrayUnaccessData(sa);
  return out;
}

// ---- Samples -------------------------------------------------------------------------------------

// The frames and buffers these objects hand out are this server's own classes, made directly: a
// registry lookup for every audio frame of a long file would cost more than the frame itself.

// A subtitle packet, text or picture, with the size of the picture it stands for. A picture that
// the subpicture decoder made holds BGRA pixels (straight alpha, rows top-down) and knows its place
// on the canvas; one that holds a packet does not.
class CSubtitleData final : public MediaDataImpl<CSubtitleData, ISubtitleSample> {
 public:
  // Answered only by this class: the object itself, so that this library's objects can read a
  // picture's place.
  struct Self {
    KOA_INTERFACE_ID("90C59CFF-5293-41BD-958B-74BD1732B42C");
  };

  CSubtitleData() : MediaDataImpl(kMediaTypeData) {}
  HRESULT get_Width(LONG* v) override { return Out(v, width_); }
  HRESULT get_Height(LONG* v) override { return Out(v, height_); }
  HRESULT put_Width(LONG v) override {
    width_ = v;
    return S_OK;
  }
  HRESULT put_Height(LONG v) override {
    height_ = v;
    return S_OK;
  }
  void CopyFieldsTo(CSubtitleData& d, bool with_data) const {
    d.width_ = width_;
    d.height_ = height_;
    d.picture_ = with_data && picture_;
    d.x_ = x_;
    d.y_ = y_;
  }
  void BufferReplaced(const BYTE*, size_t) { picture_ = false; }

  // The picture it holds, or nullopt for a packet (or pixels that do not fill its size).
  std::optional<SubtitleBitmap> Picture() {
    const std::vector<BYTE>& px = Bytes();
    if (!picture_ || width_ <= 0 || height_ <= 0 || px.size() != size_t(width_) * size_t(height_) * 4)
      return std::nullopt;
    SubtitleBitmap b;
    b.x = x_;
    b.y = y_;
    b.width = width_;
    b.height = height_;
    b.bgra = px;
    return b;
  }
  void SetPicture(SubtitleBitmap&& b) {
    Bytes() = std::move(b.bgra);
    put_DataSize(static_cast<LONG>(Bytes().size()));
    width_ = b.width;
    height_ = b.height;
    x_ = b.x;
    y_ = b.y;
    picture_ = true;
  }

  // The sample as this class, or null when it is another.
  static ComPtr<IUnknown> Of(IUnknown* sample, CSubtitleData** self) {
    *self = nullptr;
    ComPtr<IUnknown> held;
    void* p = nullptr;
    if (sample && SUCCEEDED(sample->QueryInterface(Self::iid, &p)) && p) {
      held.Attach(static_cast<IUnknown*>(static_cast<ISubtitleSample*>(p)));
      *self = static_cast<CSubtitleData*>(static_cast<ISubtitleSample*>(p));
    }
    return held;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == Self::iid) return static_cast<ISubtitleSample*>(this);
    return MediaDataImpl::QueryInternal(iid);
  }

 private:
  LONG width_ = 0, height_ = 0;
  bool picture_ = false;
  LONG x_ = 0, y_ = 0;
};

// A sample holding a packet's bytes.
ComPtr<IMediaData> NewSubtitleData(const void* bytes, size_t size);
// A sample holding a decoded picture.
ComPtr<IMediaData> NewSubtitlePicture(SubtitleBitmap&& b);
// An empty subpicture: the holder of one subtitle sample.
HRESULT NewSubpictureData(ComPtr<ISubpictureData>& out);

}  // namespace koa::outside::mkvside
