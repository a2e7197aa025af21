// The subpicture decoder and encoder: DVD subpictures to pictures and back, in the colours of a palette.
#include <deque>
#include <optional>
#include <vector>

#include "outside/mkvside/side_objects.h"
#include "outside/mkvside/stream_probe.h"
#include "outside/mkvside/subtitle_pictures.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"

namespace koa::outside::mkvside {
namespace {

// ---- Subpicture decoder --------------------------------------------------------------------------

// The 16 little-endian 32-bit values of a 64-byte palette array.
HRESULT PaletteValues(SAFEARRAY* palette, uint32_t (&values)[16]) {
  // The array must hold 1-byte elements, 64 in all across every dimension, so a 4 by 16 array
  // passes as well as a flat one. The bytes are read as 16 four-byte entries.
  if (!palette || palette->cbElements != 1) return E_INVALIDARG;
  uint64_t count = 1;
  for (UINT i = 0; i < SafeArrayGetDim(palette); ++i) count *= palette->rgsabound[i].cElements;
  if (count != 64) return E_INVALIDARG;
  void* p = nullptr;
  // The data stays locked until the matching unaccess call below. A failed lock returns E_FAIL
  // before any entry is read.
  if (FAILED(SafeArrayAccessData(palette, &p))) return E_FAIL;
  for (int i = 0; i < 16; ++i) values[i] = Le(static_cast<const BYTE*>(p) + 4 * i, 4);
  SafeArrayUnaccessData(palette);
  return S_OK;
}

// Decodes each pushed DVD subpicture packet into a picture and queues it, and Pull hands the
// queued pictures out oldest first. Call SetPalette before the first Push to fix the colours; a
// later call makes the decoder reopen on its next packet.
class CSubpictureDecoder final : public ISubpictureDecoder, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(7)
  KOA_SLOT_IMPL(10)

  HRESULT Push(IUnknown* sample) override {
    ComPtr<IMediaData> in = ComPtr<IUnknown>(sample).As<IMediaData>();
    if (!in) return E_INVALIDARG;
    BYTE* data = nullptr;
    LONG size = 0;
    in->get_Buffer(&data);
    in->get_DataSize(&size);
    // An empty sample, or a packet with nothing to show, returns S_FALSE and queues nothing, so
    // only S_OK means a picture was added.
    if (!data || size <= 0) return S_FALSE;
    std::optional<SubtitleBitmap> picture = decoder_.Decode(data, static_cast<size_t>(size));
    if (!picture) return S_FALSE;  // damaged, or nothing to show
    const double start = picture->start_ms, stop = picture->stop_ms;
    ComPtr<IMediaData> out = NewSubtitlePicture(std::move(*picture));
    if (!out) return E_OUTOFMEMORY;
    double t = 0;
    in->get_TimeStamp(&t);
    // Start and stop are delays within the packet, so the picture is placed relative to the
    // sample's time. Example: a sample at 5000 ms with start 0 and stop 2000 gives time 5000 and
    // duration 2000. With no stop (-1), the duration is 0.
    out->put_TimeStamp(t + start);
    out->put_Duration(stop > start ? stop - start : 0);
    out_.push_back(out);
    return S_OK;
  }
  HRESULT Pull(IUnknown** picture) override {
    if (!picture) return E_POINTER;
    *picture = nullptr;
    // An empty queue is not an error: the caller gets S_OK with a null picture.
    if (out_.empty()) return S_OK;
    ComPtr<IMediaData> f = out_.front();
    out_.pop_front();
    return Give(f, picture);
  }
  HRESULT SetPalette(SAFEARRAY* palette) override {
    uint32_t rgb[16];
    if (HRESULT hr = PaletteValues(palette, rgb); hr != S_OK) return hr;
    // Entries become 24-bit colours before the codec sees them. A rejected array returns early and
    // leaves the current palette in place.
    for (uint32_t& v : rgb) v = IndexColourFromPaletteEntry(v);
    decoder_.SetPalette(rgb);
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    // IDispatch is answered by the ISubpictureDecoder base.
    if (iid == IID_IDispatch || iid == ISubpictureDecoder::iid) return static_cast<ISubpictureDecoder*>(this);
    return nullptr;
  }

 private:
  DvdSubpictureDecoder decoder_;
  std::deque<ComPtr<IMediaData>> out_;
};

// ---- Subpicture encoder --------------------------------------------------------------------------

// Writes subpicture packets: a decoded picture (as the subpicture decoder hands them out) is encoded
// as a DVD subpicture in the colours of the palette; a sample that already holds a DVD subpicture
// packet passes unchanged; anything else is refused.
class CSubpictureEncoder final : public ISubpictureEncoder,
                                 public ISubpictureEncoderSize,
                                 public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(7)
  KOA_SLOT_IMPL(8)
  KOA_SLOT_IMPL(9)
  KOA_SLOT_IMPL(10)
  KOA_SLOT_IMPL(11)
  KOA_SLOT_IMPL(12)

  HRESULT Encode(IUnknown* sample, IUnknown** packet) override {
    if (!packet) return E_POINTER;
    *packet = nullptr;
    ComPtr<IMediaData> in = ComPtr<IUnknown>(sample).As<IMediaData>();
    if (!in) return E_INVALIDARG;
    BYTE* data = nullptr;
    LONG size = 0;
    double t = 0, d = 0;
    in->get_TimeStamp(&t);
    in->get_Duration(&d);
    ComPtr<IMediaData> out;
    CSubtitleData* own = nullptr;
    ComPtr<IUnknown> held = CSubtitleData::Of(sample, &own);
    // A sample that yields a picture is encoded with the encoder's palette and size. Any other
    // sample's bytes must parse as a subpicture packet, and they are then copied out unchanged.
    if (std::optional<SubtitleBitmap> picture = own ? own->Picture() : std::nullopt) {
      // The duration becomes the packet's end display time, clamped by the encoder to 0 to 600000
      // ms. An empty result means the picture failed the encoder's bounds checks or the codec
      // refused it.
      const std::vector<uint8_t> packet = encoder_.Encode(*picture, d);
      if (packet.empty()) return E_FAIL;
      out = NewSubtitleData(packet.data(), packet.size());
    } else {
      in->get_Buffer(&data);
      in->get_DataSize(&size);
      if (!data || size <= 0 || !ParseSubpicture(data, static_cast<size_t>(size))) return E_INVALIDARG;
      out = NewSubtitleData(data, static_cast<size_t>(size));
    }
    if (!out) return E_OUTOFMEMORY;
    // Both paths keep the input's time and duration on the output packet.
    out->put_TimeStamp(t);
    out->put_Duration(d);
    return Give(out, packet);
  }
  // The 16 palette entries as the subtitle data format carries them (V, U, Y), as the decoder takes them.
  HRESULT SetPalette(SAFEARRAY* palette) override {
    uint32_t rgb[16];
    if (HRESULT hr = PaletteValues(palette, rgb); hr != S_OK) return hr;
    for (uint32_t& v : rgb) v = IndexColourFromPaletteEntry(v);
    encoder_.SetPalette(rgb);
    return S_OK;
  }
  HRESULT SetSize(LONG height, LONG width) override {
    // The 4096 cap matches the bound Encode applies to a picture's right and bottom edges. Height
    // comes first here but the encoder takes width first, and a new size makes the codec reopen on
    // the next Encode.
    if (height <= 0 || width <= 0 || height > 4096 || width > 4096) return E_INVALIDARG;
    encoder_.SetSize(width, height);
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == ISubpictureEncoder::iid) return static_cast<ISubpictureEncoder*>(this);
    // IDispatch is answered through ISubpictureEncoder, while the size interface is reached only
    // by its own id.
    if (iid == ISubpictureEncoderSize::iid) return static_cast<ISubpictureEncoderSize*>(this);
    return nullptr;
  }

 private:
  DvdSubpictureEncoder encoder_;
};

}  // namespace

KOA_OBJECT_ENTRY(CLSID_CSubpictureEncoder, CSubpictureEncoder, "KoaOutside.SubpictureEncoder",
                 "KoaOutside.SubpictureEncoder.1", "CSubpictureEncoder Object")
KOA_OBJECT_ENTRY(CLSID_CSubpictureDecoder, CSubpictureDecoder, "KoaOutside.SubpictureDecoder",
                 "KoaOutside.SubpictureDecoder.1", "CSubpictureDecoder Object")

}  // namespace koa::outside::mkvside
