// The animated picture writer: frames collected between Open and Finish become one animated GIF or
// PNG file, each frame shown for its duration.
#include <memory>

#include "outside/formats/formats.h"
#include "outside/picture/bgra_frames.h"
#include "outside/picture/picture.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"
#include "platform/gdiplus/animation.h"

namespace koa::outside::picture {
namespace {

// Holds one animation job across calls: put_OutputType and put_VideoFormat set type_, the size and
// alpha_ before Open; Open makes the pending file; the first AddFrame creates encoder_; Finish
// encodes everything into memory, commits it to the file, and then drops the encoder.
class CAnimatedImageWriter final : public com::ObjectRoot, public IAnimatedImageWriter {
 public:
  KOA_IUNKNOWN_IMPL

  KOA_DISPATCH_NO_MEMBERS

  HRESULT put_OutputType(LONG type) override {
    // Only 1 (GIF) and 2 (PNG) are accepted. type_ stays 0 until one is set, and Open refuses 0.
    if (type != 1 && type != 2) return E_INVALIDARG;
    type_ = type;
    return S_OK;
  }

  HRESULT put_VideoFormat(IUnknown* format) override {
    if (!format) return E_POINTER;
    com::ComPtr<IKOAVideoFormat> vf;
    if (FAILED(format->QueryInterface(IidOf<IKOAVideoFormat>, vf.PutVoid()))) return E_NOINTERFACE;
    LONG w = 0, h = 0, space = 0;
    vf->get_Width(&w);
    vf->get_Height(&h);
    vf->get_ColorSpace(&space);
    width_ = w;
    height_ = h;
    // The bottom-up bit is masked off first, so BGRA32 in either row order keeps transparency and
    // every other colour space gives an opaque encoder.
    alpha_ = (space & ~kColourSpaceBottomUp) == kColourSpaceBGRA32;
    return S_OK;
  }

  HRESULT Open(BSTR path) override {
    std::string p = com::Utf8FromBstr(path);
    if (p.empty() || type_ == 0) return E_INVALIDARG;
    // Drops any encoder left by an earlier Open that was never finished, so its frames cannot leak
    // into the new file.
    encoder_.reset();
    // The file is made beside its path now, so a place that cannot be written fails here.
    return file_.Open(p) ? S_OK : E_ACCESSDENIED;
  }

  HRESULT AddFrame(IUnknown* frame) override {
    if (!file_.IsOpen()) return E_UNEXPECTED;
    BgraPicture pic;
    HRESULT hr = ReadBgraFrame(frame, &pic);
    if (FAILED(hr)) return hr;
    // The encoder waits for the first frame so that a width or height of 0 or less can take that
    // frame's size: with width_ 0 and a first frame of 320x240, the animation is 320 wide.
    if (!encoder_) {
      LONG w = width_ > 0 ? width_ : pic.width, h = height_ > 0 ? height_ : pic.height;
      auto kind = type_ == 1 ? Gdiplus::AnimationEncoder::Kind::Gif : Gdiplus::AnimationEncoder::Kind::Png;
      encoder_ = Gdiplus::AnimationEncoder::Create(kind, w, h, alpha_);
      if (!encoder_) return E_INVALIDARG;
    }
    try {
      // The row stride is width x 4 because ReadBgraFrame always yields packed top-down rows.
      return encoder_->AddFrame(pic.pixels.data(), pic.width, pic.height, pic.width * 4, pic.duration_ms)
                 ? S_OK
                 : E_FAIL;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  HRESULT Finish() override {
    if (!encoder_ || !file_.IsOpen()) return E_UNEXPECTED;
    std::vector<uint8_t> data;
    bool ok = false;
    try {
      ok = encoder_->Finish(&data) && file_.Commit(data);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    // Runs whether or not the commit succeeded, and the encoder is reset after it, so a second
    // Finish returns E_UNEXPECTED until the writer is opened again.
    file_.Discard();
    encoder_.reset();
    return ok ? S_OK : E_FAIL;
  }

  // clang-format off
  KOA_SLOT_IMPL(7) KOA_SLOT_IMPL(8)
  KOA_SLOT_IMPL(11) KOA_SLOT_IMPL(12) KOA_SLOT_IMPL(13) KOA_SLOT_IMPL(14) KOA_SLOT_IMPL(15) KOA_SLOT_IMPL(16)
  KOA_SLOT_IMPL(18) KOA_SLOT_IMPL(19) KOA_SLOTS10_IMPL(2)
  KOA_SLOT_IMPL(30) KOA_SLOT_IMPL(31) KOA_SLOT_IMPL(32) KOA_SLOT_IMPL(33)
  KOA_SLOT_IMPL(35) KOA_SLOT_IMPL(36) KOA_SLOT_IMPL(37) KOA_SLOT_IMPL(38) KOA_SLOT_IMPL(39)
  KOA_SLOTS10_IMPL(4) KOA_SLOTS10_IMPL(5)
  KOA_SLOT_IMPL(60) KOA_SLOT_IMPL(61) KOA_SLOT_IMPL(62) KOA_SLOT_IMPL(63) KOA_SLOT_IMPL(64)
  KOA_SLOT_IMPL(65) KOA_SLOT_IMPL(66) KOA_SLOT_IMPL(67) KOA_SLOT_IMPL(68)
      // clang-format on

      protected : void* QueryInternal(REFIID iid) override {
    // IDispatch resolves to the same pointer as the writer's own interface.
    if (iid == IID_IDispatch || iid == IidOf<IAnimatedImageWriter>)
      return static_cast<IAnimatedImageWriter*>(this);
    return nullptr;
  }

 private:
  LONG type_ = 0;
  LONG width_ = 0, height_ = 0;
  bool alpha_ = false;
  PendingFile file_;
  std::unique_ptr<Gdiplus::AnimationEncoder> encoder_;
};

}  // namespace

KOA_OBJECT_ENTRY(CLSID_CAnimatedImageWriter, CAnimatedImageWriter, "KoaPicture.AnimatedImageWriter",
                 "KoaPicture.AnimatedImageWriter.1", "AnimatedImageWriter Class")

}  // namespace koa::outside::picture
