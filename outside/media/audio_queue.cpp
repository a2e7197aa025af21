// The audio sample queue: PCM from pushed audio buffers, handed out again in buffers of any
// number of sample frames.
#include <deque>

#include "outside/media/media_data.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"

namespace koa::outside {
namespace {

// Holds the PCM bytes of one wave format in a deque. Push appends the payload that follows each
// buffer's WAVEFORMATEX header. Pop cuts whole frames off the front into a new CAudioBuffer that
// begins with a rebuilt header. time_ moves forward by each popped duration, so consecutive pops
// carry consecutive time stamps.
class CAudioSampleQueue final : public com::ObjectRoot, public IAudioSampleQueue {
 public:
  KOA_IUNKNOWN_IMPL

 private:
  // The members scripts reach by name, each with what Invoke does for it.
  using Member = HRESULT (*)(CAudioSampleQueue& self, WORD flags, VARIANT* result);
  // Scripts can reach only Count (DISPID 11, get only) and Clear (DISPID 16, method only); a call
  // with the other kind of flag gets DISP_E_MEMBERNOTFOUND.
  static const auto& Members() {
    static constexpr com::DispEntry<Member> kRows[] = {
        {"Count", 11,
         [](CAudioSampleQueue& self, WORD flags, VARIANT* result) -> HRESULT {
           if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
           LONG n = 0;
           self.get_Count(&n);
           com::DispResultLong(result, n);
           return S_OK;
         }},
        {"Clear", 16,
         [](CAudioSampleQueue& self, WORD flags, VARIANT*) -> HRESULT {
           return (flags & DISPATCH_METHOD) ? self.Clear() : DISP_E_MEMBERNOTFOUND;
         }},
    };
    static constexpr com::DispTable kMembers(kRows);
    return kMembers;
  }

 public:
  // IDispatch: scripts read the count and clear the queue; the rest goes through the vtable.
  KOA_DISPATCH_NO_TYPEINFO
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return Members().GetIDsOfNames(names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT* argErr) override {
    com::DispArgs args(params, argErr);
    if (HRESULT hr = args.Expect(0); FAILED(hr)) return hr;
    const Member* member = Members().Find(id);
    return member ? (*member)(*this, flags, result) : DISP_E_MEMBERNOTFOUND;
  }

  HRESULT get_SampleRate(LONG* v) override { return Out(v, format_.nSamplesPerSec); }
  HRESULT get_Channels(LONG* v) override { return Out(v, format_.nChannels); }
  HRESULT get_BitsPerSample(LONG* v) override { return Out(v, format_.wBitsPerSample); }
  HRESULT get_FormatTag(LONG* v) override { return Out(v, format_.wFormatTag); }
  HRESULT get_Count(LONG* v) override {
    // Count is in sample frames, not bytes: with 2 channels of 16 bits a frame is 4 bytes, so 1000
    // queued bytes count as 250. It is 0 before the first Push sets a format.
    size_t frame = FrameBytes();
    return Out(v, frame ? LONG(bytes_.size() / frame) : 0);
  }
  HRESULT get_ByteCount(LONG* v) override { return Out(v, LONG(bytes_.size())); }
  HRESULT get_TimeStamp(double* ms) override { return Out(ms, time_); }

  HRESULT Push(IUnknown* unknown) override {
    if (!unknown) return E_POINTER;
    com::ComPtr<IAudioBuffer> buffer;
    if (FAILED(unknown->QueryInterface(IID_IAudioBuffer, buffer.PutVoid()))) return E_NOINTERFACE;
    BYTE* data = nullptr;
    LONG size = 0;
    buffer->get_Buffer(&data);
    buffer->get_DataSize(&size);
    if (!data || size < LONG(sizeof(WAVEFORMATEX))) return E_INVALIDARG;
    WAVEFORMATEX h;
    std::memcpy(&h, data, sizeof h);
    // Computed in 64 bits, so the header plus an extension of up to 65535 cbSize bytes cannot
    // wrap; the extension is skipped and never queued.
    uint64_t skip = sizeof(WAVEFORMATEX) + uint64_t(h.cbSize);
    // Bits must be a nonzero multiple of 8 so FrameBytes is a whole byte count. Channels and rate
    // must be nonzero because Count and Pop divide by the frame size and Pop's duration divides by
    // the rate.
    if (skip > uint64_t(size) || h.nChannels == 0 || h.wBitsPerSample % 8 != 0 || h.wBitsPerSample == 0 ||
        h.nSamplesPerSec == 0)
      return E_INVALIDARG;
    // A new format is adopted when none is held yet or the queue has drained, so an empty queue
    // can switch formats. cbSize is zeroed because the extension bytes are not kept and Pop writes
    // only the bare header.
    if (!hasFormat_ || bytes_.empty()) {
      format_ = h;
      format_.cbSize = 0;
      hasFormat_ = true;
      VARIANT_BOOL valid = VARIANT_FALSE;
      buffer->get_TimeStampValid(&valid);
      // A time stamp is taken only when this buffer starts an empty queue; otherwise time_ keeps
      // counting on from earlier pops.
      if (valid && bytes_.empty()) buffer->get_TimeStamp(&time_);
    } else if (h.wFormatTag != format_.wFormatTag || h.nChannels != format_.nChannels ||
               h.nSamplesPerSec != format_.nSamplesPerSec || h.wBitsPerSample != format_.wBitsPerSample) {
      return E_INVALIDARG;  // one queue holds one format
    }
    bytes_.insert(bytes_.end(), data + skip, data + size);
    return S_OK;
  }

  HRESULT Pop(LONG samples, IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    size_t frame = FrameBytes();
    // Non-positive counts, an unknown format, or fewer bytes than one whole frame all return S_OK
    // with *out left null.
    if (samples <= 0 || frame == 0) return S_OK;
    // The request is clipped to the whole frames held. With 4-byte frames, 1002 bytes and a
    // request for 300, n is 250 and the 2 trailing bytes stay queued.
    size_t n = std::min<size_t>(size_t(samples), bytes_.size() / frame);
    if (n == 0) return S_OK;
    size_t payload = n * frame;
    // The header plus the payload must still fit AllocateBuffer's kMaxSampleBytes limit.
    if (payload > size_t(kMaxSampleBytes) - sizeof(WAVEFORMATEX)) return E_INVALIDARG;
    com::ComPtr<IAudioBuffer> buffer;
    HRESULT hr = com::Create<CAudioBuffer>(nullptr, IID_IAudioBuffer, buffer.PutVoid());
    if (FAILED(hr)) return hr;
    hr = buffer->AllocateBuffer(LONG(sizeof(WAVEFORMATEX) + payload));
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    buffer->get_Buffer(&data);
    WAVEFORMATEX h = format_;
    // Derived from the frame size rather than copied from the pushed header. For 2 channels, 16
    // bits and 48000 Hz this gives a block align of 4 and 192000 bytes per second.
    h.nBlockAlign = WORD(frame);
    h.nAvgBytesPerSec = DWORD(frame * h.nSamplesPerSec);
    std::memcpy(data, &h, sizeof h);
    std::copy(bytes_.begin(), bytes_.begin() + payload, data + sizeof h);
    bytes_.erase(bytes_.begin(), bytes_.begin() + payload);
    // Duration in milliseconds: 480 frames at 48000 Hz is 10 ms. The buffer is stamped with the
    // current time_, which then moves to its end.
    double duration = double(n) * 1000.0 / double(format_.nSamplesPerSec);
    buffer->put_TimeStamp(time_);
    buffer->put_Duration(duration);
    time_ += duration;
    *out = buffer.Detach();
    return S_OK;
  }

  // The format is kept; because the queue is now empty, the next Push replaces it anyway.
  HRESULT Clear() override {
    bytes_.clear();
    time_ = 0;
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IID_IAudioSampleQueue) return static_cast<IAudioSampleQueue*>(this);
    return nullptr;
  }

 private:
  template <class T, class V>
  static HRESULT Out(T* p, V v) {
    if (!p) return E_POINTER;
    *p = static_cast<T>(v);
    return S_OK;
  }
  // Zero until the first successful Push, which makes Count and Pop return nothing.
  size_t FrameBytes() const {
    return hasFormat_ ? size_t(format_.nChannels) * (format_.wBitsPerSample / 8) : 0;
  }

  WAVEFORMATEX format_{};
  bool hasFormat_ = false;
  std::deque<BYTE> bytes_;
  double time_ = 0;
};

}  // namespace

KOA_OBJECT_ENTRY(CLSID_CAudioSampleQueue, CAudioSampleQueue, "KoaMedia.AudioSampleQueue",
                 "KoaMedia.AudioSampleQueue.1", "AudioSampleQueue Class")

}  // namespace koa::outside
