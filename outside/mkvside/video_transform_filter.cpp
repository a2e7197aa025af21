// The video transform filter: compressed frames decoded to BGRA pictures, and BGRA pictures encoded,
// through libavcodec.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "outside/formats/formats.h"
#include "outside/mkvside/media_decoders.h"
#include "outside/mkvside/side_objects.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"

namespace koa::outside::mkvside {
namespace {

// Builds a zero-based byte SAFEARRAY holding `prefix` followed by `bytes`. The caller owns the
// result and destroys it.
SAFEARRAY* NewByteArray(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& bytes) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(prefix.size() + bytes.size()));
  void* p = nullptr;
  if (!sa || FAILED(SafeArrayAccessData(sa, &p))) return sa;
  if (!prefix.empty()) std::memcpy(p, prefix.data(), prefix.size());
  if (!bytes.empty()) std::memcpy(static_cast<uint8_t*>(p) + prefix.size(), bytes.data(), bytes.size());
  SafeArrayUnaccessData(sa);
  return sa;
}

// Packs four characters with the first in the lowest byte, so "AVC1" gives 0x31435641.
uint32_t Fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Upper-cases each of the four bytes so FOURCC comparisons ignore case: "avc1" matches "AVC1".
// Bytes outside a-z pass through unchanged.
uint32_t UpperFourcc(uint32_t v) {
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t c = static_cast<uint8_t>(v >> (8 * i));
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    out |= uint32_t{c} << (8 * i);
  }
  return out;
}

// Decodes compressed frames to BGRA pictures of the input format's size through libavcodec, handed
// out in time-stamp order; encodes BGRA pictures into the codec set with SetCodec when writing.
class CVideoTransformFilter final : public IVideoTransformFilter, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(8)
  KOA_SLOT_IMPL(11)
  KOA_SLOT_IMPL(12)
  KOA_SLOT_IMPL(15)
  KOA_SLOT_IMPL(22)
  KOA_SLOT_IMPL(23)
  KOA_SLOT_IMPL(24)
  KOA_SLOT_IMPL(25)

  HRESULT get_State(LONG* state) override {
    if (!state) return E_POINTER;
    *state = running_ ? 1 : 0;
    return S_OK;
  }
  // Accepts the codes it can decode or encode.
  HRESULT SetCodec(LONG code) override {
    // A code that neither the decoder nor the encoder supports gives S_FALSE and leaves the
    // current codec, decoder, encoder and format as they were.
    if (code <= 0 || (!VideoDecoder::Supports(code) && !VideoEncoder::Supports(code))) return S_FALSE;
    codec_ = code;
    // A new codec drops the old decoder, encoder and format object, so Start or StartEncoding must
    // run again to rebuild them.
    decoder_.reset();
    encoder_.reset();
    format_.Reset();
    ComPtr<IKOAVideoFormat> f;
    // MPEG-1/2 and MPEG-4 part 2 keep their sequence headers in the codec private data too.
    const CLSID& clsid = code == 8                               ? CLSID_CKOAH264VideoFormat
                         : code > 255 || code == 1 || code == 21 ? CLSID_CKOAMPEGsVideoFormat
                                                                 : CLSID_CKOAVideoFormat;
    // Code 8 gets the H.264 format class; codes 1, 21 and above 255 get the MPEG one; any other
    // code gets the plain one. If creation fails, format_ stays empty and Start then returns
    // E_FAIL.
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IKOAVideoFormat::iid, f.PutVoid())) ||
        !f)
      return E_FAIL;
    format_ = f;
    return S_OK;
  }
  HRESULT get_ColorSpace(LONG* space) override {
    if (!space) return E_POINTER;
    *space = kColourSpaceBGRA32;
    return S_OK;
  }
  // Without a codec (type 0) there is nothing to compress: encoding starts and nothing comes out. A
  // format whose FOURCC names another codec than the one set is carried, not encoded.
  HRESULT StartEncoding() override {
    // Queued output is dropped, and from here on Push sends every frame to Encode. encoding_ is
    // set before the early return, so without an encoder frames are still accepted.
    encoder_.reset();
    ready_.clear();
    encoding_ = true;
    if (codec_ == 0 || !format_ || !WritesOwnCodec()) return S_OK;
    // Pictures of 4:2:0 codecs have even sides; an odd last column or row is left out.
    const LONG even = codec_ == 275 ? 1 : 2;
    encode_w_ = std::clamp<LONG>(width_, 0, kMaxSide) / even * even;
    encode_h_ = std::clamp<LONG>(height_, 0, kMaxSide) / even * even;
    // A frame rate of 0 or less falls back to 25.
    encoder_ = VideoEncoder::Create(codec_, encode_w_, encode_h_, rate_ > 0 ? rate_ : 25.0, bitrate_);
    if (!encoder_) {
      encoding_ = false;
      return E_FAIL;
    }
    // If the encoder has setup bytes, they are written into the output format's extra data. The
    // H.264 format gets them behind an "avcC" tag, the MPEG format gets them unchanged, and a
    // plain format gets none.
    if (!encoder_->Setup().empty()) {
      static const std::vector<uint8_t> kAvcC = {'a', 'v', 'c', 'C'};
      SAFEARRAY* sa = nullptr;
      if (ComPtr<IKOAH264VideoFormat> h264 = format_.As<IKOAH264VideoFormat>()) {
        sa = NewByteArray(kAvcC, encoder_->Setup());
        if (sa) h264->put_ExtraData(sa);
      } else if (ComPtr<IKOAMPEGsVideoFormat> m = format_.As<IKOAMPEGsVideoFormat>()) {
        sa = NewByteArray({}, encoder_->Setup());
        if (sa) m->put_ExtraData(sa);
      }
      // The array is freed here whichever format received it.
      if (sa) SafeArrayDestroy(sa);
    }
    return S_OK;
  }
  HRESULT StopEncoding() override {
    // Packets the encoder still holds are drained into ready_ before it is dropped, so Pull can
    // hand them out after StopEncoding.
    if (encoder_) {
      std::vector<EncodedVideo> rest;
      encoder_->Flush(rest);
      for (EncodedVideo& e : rest) Queue(std::move(e));
    }
    encoder_.reset();
    // running_ and encoding_ are both cleared, so a later Push fails until Start or StartEncoding
    // runs.
    running_ = false;
    encoding_ = false;
    return S_OK;
  }
  HRESULT Start() override {
    if (!format_) return E_FAIL;
    // The decoder is built from the last put_Format's size (clamped to 1..kMaxSide), extra data
    // and bit depth. SetCodec and put_Format must therefore come before Start.
    decoder_ = VideoDecoder::Create(codec_, std::clamp<LONG>(width_, 1, kMaxSide),
                                    std::clamp<LONG>(height_, 1, kMaxSide), extra_, bits_);
    if (!decoder_) return E_FAIL;
    // Output left over from an earlier run is dropped.
    pending_.clear();
    ready_.clear();
    running_ = true;
    return S_OK;
  }
  HRESULT Stop() override {
    running_ = false;
    decoder_.reset();
    pending_.clear();
    ready_.clear();
    return S_OK;
  }
  HRESULT Push(LONG end_of_stream, IUnknown* frame) override {
    // While encoding, every Push goes to Encode and end_of_stream is ignored; the rest of this
    // method is the decoding path.
    if (encoding_) return Encode(frame);
    if (!running_ || !decoder_) return E_FAIL;
    ComPtr<IMediaData> in = ComPtr<IUnknown>(frame).As<IMediaData>();
    std::vector<DecodedPicture> pictures;
    if (in) {
      VARIANT_BOOL disc = VARIANT_FALSE;
      in->get_Discontinuity(&disc);
      if (disc) {  // pictures from before a seek are not shown
        decoder_->Reset();
        pending_.clear();
      }
      BYTE* data = nullptr;
      LONG size = 0;
      double t = 0, d = 0;
      in->get_Buffer(&data);
      in->get_DataSize(&size);
      in->get_TimeStamp(&t);
      in->get_Duration(&d);
      // The last input's duration is what Picture stamps on every picture decoded from now on.
      duration_ = d;
      // Times go to the decoder in microseconds, so 40.0 becomes 40000. An empty buffer decodes
      // nothing but still lets pending pictures move on below.
      if (data && size > 0 &&
          !decoder_->Decode(data, static_cast<size_t>(size), std::llround(t * 1000.0), pictures))
        return E_FAIL;
    } else if (end_of_stream) {
      if (!decoder_->Decode(nullptr, 0, 0, pictures)) return E_FAIL;
    }
    for (DecodedPicture& p : pictures) {
      ComPtr<IMediaData> out = Picture(p);
      if (!out) return E_OUTOFMEMORY;
      double t = 0;
      out->get_TimeStamp(&t);
      // Each picture is inserted before the first pending one with a later time, so pending_ stays
      // sorted and equal times keep decode order. For example, times 80, 40, 120 end up as 40, 80,
      // 120.
      auto at = std::find_if(pending_.begin(), pending_.end(), [&](const ComPtr<IMediaData>& q) {
        double u = 0;
        q->get_TimeStamp(&u);
        return u > t;
      });
      pending_.insert(at, out);
    }
    // Up to kReorderDelay (2) pictures are held back so that a picture decoded later with an
    // earlier time can still be placed in front. At end of stream or on a null frame, all of them
    // are released. With 3 pending, one moves to ready_.
    const size_t keep = end_of_stream || !in ? 0 : kReorderDelay;
    while (pending_.size() > keep) {
      ready_.push_back(pending_.front());
      pending_.pop_front();
    }
    return S_OK;
  }
  HRESULT Pull(IUnknown** frame) override {
    if (!frame) return E_POINTER;
    *frame = nullptr;
    // An empty queue is no error: *frame stays null and the result is S_OK.
    if (ready_.empty()) return S_OK;
    ComPtr<IMediaData> f = ready_.front();
    ready_.pop_front();
    return Give(f, frame);
  }
  HRESULT get_Format(IUnknown** format) override { return Give(format_, format); }
  HRESULT put_Format(IUnknown* format) override {
    ComPtr<IKOAVideoFormat> f = ComPtr<IUnknown>(format).As<IKOAVideoFormat>();
    if (!f) return E_INVALIDARG;
    // Size, rate, bitrate and FOURCC are taken from the given format even when it is the filter's
    // own.
    f->get_Width(&width_);
    f->get_Height(&height_);
    f->get_FrameRate(&rate_);
    f->get_Bitrate(&bitrate_);
    LONG fcc = 0;
    f->get_fccHandler(&fcc);
    fourcc_ = static_cast<uint32_t>(fcc);
    SAFEARRAY* extra = nullptr;
    ComPtr<IKOAMPEGsVideoFormat> own_m = format_.As<IKOAMPEGsVideoFormat>();
    ComPtr<IKOAH264VideoFormat> own_h = format_.As<IKOAH264VideoFormat>();
    // Extra data is copied into the filter's format only when both formats are the same kind and
    // are different objects. In every case it is also kept in extra_ for the next Start.
    if (ComPtr<IKOAH264VideoFormat> in = f.As<IKOAH264VideoFormat>()) {
      in->get_ExtraData(&extra);
      if (own_h && extra && in != own_h) own_h->put_ExtraData(extra);
    } else if (ComPtr<IKOAMPEGsVideoFormat> in2 = f.As<IKOAMPEGsVideoFormat>()) {
      in2->get_ExtraData(&extra);
      if (own_m && extra && in2 != own_m) own_m->put_ExtraData(extra);
    }
    extra_ = ArrayBytes(extra);
    // The array is treated as this call's own and destroyed once extra_ holds its bytes.
    if (extra) SafeArrayDestroy(extra);
    // A client's format may carry settings the output format keeps.
    if (format_ && f != format_) {
      format_->put_Width(width_);
      format_->put_Height(height_);
      format_->put_FrameRate(rate_);
      format_->put_Bitrate(bitrate_);
      format_->put_fccHandler(fcc);
      LONG ax = 0, ay = 0;
      f->get_AspectRatioX(&ax);
      f->get_AspectRatioY(&ay);
      format_->put_AspectRatioX(ax);
      format_->put_AspectRatioY(ay);
      format_->put_InternalCodecType(codec_);
    }
    com::Variant bits;
    com::Bstr name("BitsPerSample");
    // BitsPerSample is used only when the format answers S_OK and the value converts to a 32-bit
    // integer. Otherwise the previous bits_ stays.
    if (f->GetAdditionalParam(name, &bits) == S_OK && SUCCEEDED(VariantChangeType(&bits, &bits, 0, VT_I4)))
      bits_ = bits.lVal;
    return S_OK;
  }
  HRESULT get_Converter(IUnknown** converter) override {
    // The converter is created on first request and kept. If creation fails, a later call tries
    // again.
    if (!converter_)
      CoCreateInstance(CLSID_CVideoFrameConverter, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                       converter_.PutVoid());
    return Give(converter_, converter);
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IVideoTransformFilter::iid)
      return static_cast<IVideoTransformFilter*>(this);
    return nullptr;
  }

 private:
  static constexpr size_t kReorderDelay = 2;
  // This is the largest side accepted for decoding and encoding; larger sizes from the format are
  // clamped to it.
  static constexpr LONG kMaxSide = 8192;

  // Returns false when the format's FOURCC names another codec than the one set, and StartEncoding
  // then makes no encoder. A FOURCC of 0 counts as the codec's own, and codes other than 8 and 275
  // always match.
  bool WritesOwnCodec() const {
    const uint32_t f = UpperFourcc(fourcc_);
    switch (codec_) {
      case 8:
        return f == 0 || f == Fourcc("AVC1") || f == Fourcc("H264") || f == Fourcc("X264");
      case 275:
        return f == 0 || f == Fourcc("HFYU");
      default:
        return true;
    }
  }

  // One uncompressed BGRA frame into the encoder. The picture is taken at the encoder's size: a larger
  // frame is cut at the right and bottom, a smaller one is padded with black.
  HRESULT Encode(IUnknown* frame) {
    // A null frame is no error while encoding, but anything that is not an uncompressed frame is.
    ComPtr<IUncompressedVideoFrame> f = ComPtr<IUnknown>(frame).As<IUncompressedVideoFrame>();
    if (!frame) return S_OK;
    if (!f) return E_INVALIDARG;
    // Without an encoder, codec 0 drops frames with S_OK and any other codec reports E_FAIL.
    if (!encoder_) return codec_ == 0 ? S_OK : E_FAIL;
    LONG space = 0, w = 0, h = 0, stride = 0, size = 0;
    BYTE* plane = nullptr;
    BYTE* buffer = nullptr;
    f->get_ColorSpace(&space);
    f->get_Width(&w);
    f->get_Height(&h);
    f->get_Plane(0, &plane);
    f->get_Stride(0, &stride);
    f->get_Buffer(&buffer);
    f->get_BufferSize(&size);
    if ((space & 0x7FFFFFFF) != kColourSpaceBGRA32 || w <= 0 || h <= 0) return E_INVALIDARG;
    // A frame with no separate plane is read from the start of its buffer. A zero stride means
    // packed rows of w * 4 bytes.
    if (!plane) plane = buffer;
    if (stride == 0) stride = w * 4;
    if (!plane || !buffer || stride < w * 4) return E_INVALIDARG;
    // The rows must lie inside the frame's own buffer.
    const int64_t need = int64_t{stride} * (h - 1) + int64_t{w} * 4;
    if (plane < buffer || (plane - buffer) + need > size) return E_INVALIDARG;
    const LONG ew = encode_w_, eh = encode_h_;
    const bool bottom_up = (space & kColourSpaceBottomUp) != 0;
    // The picture is zeroed each time, so a smaller frame leaves black, zero-alpha borders. For
    // example, a 700 x 576 frame fed to a 720 x 576 encoder copies 2800 bytes a row and leaves 80
    // zero bytes.
    picture_.assign(static_cast<size_t>(ew) * static_cast<size_t>(eh) * 4, 0);
    for (LONG y = 0; y < std::min(h, eh); ++y) {
      // Bottom-up frames are read from their last row first, so the encoder always receives rows
      // top-down.
      const BYTE* row = plane + int64_t{stride} * (bottom_up ? h - 1 - y : y);
      std::memcpy(picture_.data() + static_cast<size_t>(y) * static_cast<size_t>(ew) * 4, row,
                  static_cast<size_t>(std::min(w, ew)) * 4);
    }
    double t = 0;
    f->get_TimeStamp(&t);
    std::vector<EncodedVideo> coded;
    // The stride is ew * 4 because picture_ is packed at the encoder's size.
    if (!encoder_->Encode(picture_.data(), ew * 4, std::llround(t * 1000.0), coded)) return E_FAIL;
    for (EncodedVideo& e : coded)
      if (!Queue(std::move(e))) return E_OUTOFMEMORY;
    return S_OK;
  }

  // Wraps one encoded packet as a compressed frame carrying the filter's FOURCC and its time back
  // in milliseconds, with a duration of 0. Returns false when the object or buffer cannot be made
  // or the packet exceeds kMaxSampleBytes.
  bool Queue(EncodedVideo e) {
    ComPtr<ICompressedVideoFrame> c;
    if (FAILED(com::Create<CCompressedVideoFrame>(nullptr, ICompressedVideoFrame::iid, c.PutVoid())) || !c ||
        e.data.size() > static_cast<size_t>(kMaxSampleBytes) ||
        FAILED(c->AllocateBuffer(static_cast<LONG>(e.data.size()))))
      return false;
    BYTE* p = nullptr;
    c->get_Buffer(&p);
    std::memcpy(p, e.data.data(), e.data.size());
    c->put_DataSize(static_cast<LONG>(e.data.size()));
    c->put_IsKeyFrame(e.key ? 1 : 0);
    c->put_FourCC(static_cast<LONG>(fourcc_));
    c->put_TimeStamp(static_cast<double>(e.time_us) / 1000.0);
    c->put_Duration(0);
    ready_.push_back(c.As<IMediaData>());
    return true;
  }

  ComPtr<IMediaData> Picture(DecodedPicture& p) {
    ComPtr<IUncompressedVideoFrame> f;
    if (FAILED(com::Create<CUncompressedVideoFrame>(nullptr, IID_IUncompressedVideoFrame, f.PutVoid())) || !f)
      return nullptr;
    const LONG w = p.width, h = p.height;
    // The picture must be exactly w * h * 4 bytes. Its buffer is moved into the frame, and the
    // plane points at its start with a packed stride.
    if (p.bgra.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4 ||
        FAILED(static_cast<CUncompressedVideoFrame*>(f.Get())->TakeBuffer(std::move(p.bgra))))
      return nullptr;
    BYTE* b = nullptr;
    f->get_Buffer(&b);
    f->put_Plane(0, b);
    f->put_Stride(0, w * 4);
    f->put_ColorSpace(kColourSpaceBGRA32);
    f->put_Width(w);
    f->put_Height(h);
    f->put_FieldMode(0);
    f->put_TimeStamp(static_cast<double>(p.time_us) / 1000.0);
    f->put_Duration(duration_);
    return f.As<IMediaData>();
  }

  bool running_ = false, encoding_ = false;
  // width_ and height_ come from put_Format; encode_w_ and encode_h_ are the size StartEncoding
  // chose from them.
  LONG codec_ = 0, width_ = 0, height_ = 0, bitrate_ = 0, bits_ = 0, encode_w_ = 0, encode_h_ = 0;
  double rate_ = 0, duration_ = 0;
  uint32_t fourcc_ = 0;
  // extra_ is the codec private data for the next decoder; picture_ is the encoder input buffer,
  // reused across frames.
  std::vector<uint8_t> extra_, picture_;
  ComPtr<IKOAVideoFormat> format_;
  ComPtr<IUnknown> converter_;
  std::unique_ptr<VideoDecoder> decoder_;
  std::unique_ptr<VideoEncoder> encoder_;
  // pending_ holds decoded pictures, sorted by time, that are not yet released. ready_ holds what
  // Pull hands out, whether pictures or encoded packets, in order.
  std::deque<ComPtr<IMediaData>> pending_, ready_;
};

}  // namespace

KOA_OBJECT_ENTRY(CLSID_CVideoTransformFilter, CVideoTransformFilter, "KoaOutside.VideoTransformFilter",
                 "KoaOutside.VideoTransformFilter.1", "Video transform filter")

}  // namespace koa::outside::mkvside
