// The subtitle samples: a packet or a decoded picture (CSubtitleData), and the subpicture that holds
// one (CSubpictureData).
#include <cstring>
#include <mutex>

#include "outside/mkvside/side_objects.h"
#include "platform/com/module.h"

namespace koa::outside::mkvside {

// Returns a sample holding a copy of `size` bytes. It gives nullptr when the object cannot be
// created, when `size` is above kMaxSampleBytes, or when the buffer cannot be allocated. The cap
// is checked before the size is narrowed to LONG for AllocateBuffer.
ComPtr<IMediaData> NewSubtitleData(const void* bytes, size_t size) {
  ComPtr<IMediaData> s;
  if (FAILED(com::Create<CSubtitleData>(nullptr, IID_IMediaData, s.PutVoid())) || !s) return nullptr;
  if (size > static_cast<size_t>(kMaxSampleBytes) || FAILED(s->AllocateBuffer(static_cast<LONG>(size))))
    return nullptr;
  BYTE* p = nullptr;
  // A zero size skips the copy, so `bytes` may be null for an empty sample.
  if (size && SUCCEEDED(s->get_Buffer(&p)) && p) std::memcpy(p, bytes, size);
  return s;
}

// A sample holding a decoded picture.
ComPtr<IMediaData> NewSubtitlePicture(SubtitleBitmap&& b) {
  ComPtr<IMediaData> s;
  if (FAILED(com::Create<CSubtitleData>(nullptr, IID_IMediaData, s.PutVoid())) || !s) return nullptr;
  CSubtitleData* self = nullptr;
  // `held` stays alive to the end of the function, so `self` can be used while SetPicture runs.
  ComPtr<IUnknown> held = CSubtitleData::Of(s.Get(), &self);
  if (!self) return nullptr;
  self->SetPicture(std::move(b));
  return s;
}

namespace {

class CSubpictureData final : public ISubpictureData, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(7)
  KOA_SLOT_IMPL(8)
  KOA_SLOT_IMPL(9)
  KOA_SLOT_IMPL(10) KOA_SLOT_IMPL(11) KOA_SLOT_IMPL(12) HRESULT get_Data(IUnknown** data) override {
    // get_Data and put_Data take the same mutex, so a reader never sees data_ in the middle of
    // being replaced.
    std::lock_guard<std::mutex> l(m_);
    return Give(data_, data);
  }
  HRESULT put_Data(IUnknown* data) override {
    std::lock_guard<std::mutex> l(m_);
    // A null `data` is accepted and clears the held object.
    data_ = data;
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == ISubpictureData::iid) return static_cast<ISubpictureData*>(this);
    return nullptr;
  }

 private:
  std::mutex m_;
  ComPtr<IUnknown> data_;
};

}  // namespace

// The holder is created with no outer object. `out` receives the ISubpictureData pointer, and the
// HRESULT says whether creation succeeded.
HRESULT NewSubpictureData(ComPtr<ISubpictureData>& out) {
  return com::Create<CSubpictureData>(nullptr, ISubpictureData::iid, out.PutVoid());
}

KOA_OBJECT_ENTRY(CLSID_CSubtitleData, CSubtitleData, "KoaOutside.SubtitleData", "KoaOutside.SubtitleData.1",
                 "CSubtitleData Object")
KOA_OBJECT_ENTRY(CLSID_CSubpictureData, CSubpictureData, "KoaOutside.SubpictureData",
                 "KoaOutside.SubpictureData.1", "CSubpictureData Object")

}  // namespace koa::outside::mkvside
