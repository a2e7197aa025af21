// The outside objects around the Matroska library: subtitle and subpicture samples, file information,
// the video transform filter (libavcodec decoding and encoding), the audio converter and codec
// (libavcodec decoding and encoding, compressed audio of the output's codec carried unchanged), the
// text renderer with its blender (libass; pictures laid on at their place) and the subpicture decoder
// and encoder (libavcodec's DVD subtitle codec).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "outside/formats/formats.h"
#include "outside/media/media_data.h"
#include "outside/mkvside/audio_encoder.h"
#include "outside/mkvside/media_decoders.h"
#include "outside/mkvside/mkvside.h"
#include "outside/mkvside/stream_probe.h"
#include "outside/mkvside/subtitle_pictures.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"

namespace koa::outside {
namespace {

using com::ComPtr;

// Hands p out through out with a reference added by QueryInterface. A null p leaves *out null and
// still returns S_OK, so every Pull built on Give reports "nothing" as success with a null result.
// Only a null out pointer fails, with E_POINTER.
template <class T>
HRESULT Give(const ComPtr<T>& p, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (p) p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
  return S_OK;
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

  // A new sample is a packet: picture_ is false and the size is zero, so Picture yields nullopt
  // until SetPicture runs.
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
  // The size and place always carry over to d. The picture flag follows the bytes: when with_data
  // is false d is marked a packet, so its Picture() yields nullopt rather than pairing this
  // geometry with bytes it does not hold.
  void CopyFieldsTo(CSubtitleData& d, bool with_data) const {
    d.width_ = width_;
    d.height_ = height_;
    d.picture_ = with_data && picture_;
    d.x_ = x_;
    d.y_ = y_;
  }
  // Any replaced buffer turns the sample back into a packet. SetPicture sets picture_ only after
  // it has written the bytes and the size.
  void BufferReplaced(const BYTE*, size_t) { picture_ = false; }

  // The picture it holds, or nullopt for a packet (or pixels that do not fill its size).
  std::optional<SubtitleBitmap> Picture() {
    // The byte count must be exactly width*height*4. For example, a 720x576 picture needs
    // 1,658,880 bytes. Any other count yields nullopt, as does a packet whose sides were set
    // through put_Width/put_Height.
    const std::vector<BYTE>& px = Bytes();
    if (!picture_ || width_ <= 0 || height_ <= 0 || px.size() != size_t(width_) * size_t(height_) * 4)
      return std::nullopt;
    SubtitleBitmap b;
    b.x = x_;
    b.y = y_;
    b.width = width_;
    b.height = height_;
    // b.bgra is a copy of the sample's bytes, so the sample keeps its own pixels and Picture can
    // be called again.
    b.bgra = px;
    return b;
  }
  // Moves the pixels into the sample's storage, leaving b.bgra empty, and sets the data size to
  // match before recording the sides and place.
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
  // Answers Self with the ISubtitleSample base, so the pair of static_casts in Of leads back to
  // this object; every other identifier goes to the base class.
  void* QueryInternal(REFIID iid) override {
    if (iid == Self::iid) return static_cast<ISubtitleSample*>(this);
    return MediaDataImpl::QueryInternal(iid);
  }

 private:
  LONG width_ = 0, height_ = 0;
  bool picture_ = false;
  LONG x_ = 0, y_ = 0;
};

// Makes a packet sample holding a copy of size bytes. Sizes over kMaxSampleBytes are refused
// before the LONG cast, so they cannot wrap. A zero size gives an empty buffer and bytes is not
// read.
ComPtr<IMediaData> NewSubtitleData(const void* bytes, size_t size) {
  ComPtr<IMediaData> s;
  if (FAILED(com::Create<CSubtitleData>(nullptr, IID_IMediaData, s.PutVoid())) || !s) return nullptr;
  if (size > static_cast<size_t>(kMaxSampleBytes) || FAILED(s->AllocateBuffer(static_cast<LONG>(size))))
    return nullptr;
  BYTE* p = nullptr;
  if (size && SUCCEEDED(s->get_Buffer(&p)) && p) std::memcpy(p, bytes, size);
  return s;
}

// A sample holding a decoded picture.
ComPtr<IMediaData> NewSubtitlePicture(SubtitleBitmap&& b) {
  ComPtr<IMediaData> s;
  if (FAILED(com::Create<CSubtitleData>(nullptr, IID_IMediaData, s.PutVoid())) || !s) return nullptr;
  // Of reaches the concrete class so that SetPicture can be called. held drops its extra reference
  // on return, while s keeps the sample alive for the caller.
  CSubtitleData* self = nullptr;
  ComPtr<IUnknown> held = CSubtitleData::Of(s.Get(), &self);
  if (!self) return nullptr;
  self->SetPicture(std::move(b));
  return s;
}

// Holds one object reference under a mutex. CTextRenderer::get_Picture puts the current text
// sample into a new one of these.
class CSubpictureData final : public ISubpictureData, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(7)
  KOA_SLOT_IMPL(8)
  KOA_SLOT_IMPL(9)
  KOA_SLOT_IMPL(10) KOA_SLOT_IMPL(11) KOA_SLOT_IMPL(12) HRESULT get_Data(IUnknown** data) override {
    // The lock makes get_Data and put_Data on different threads see a whole reference. After
    // put_Data(null), get_Data hands out null with S_OK.
    std::lock_guard<std::mutex> l(m_);
    return Give(data_, data);
  }
  HRESULT put_Data(IUnknown* data) override {
    std::lock_guard<std::mutex> l(m_);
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

// ---- File information ----------------------------------------------------------------------------

class CFileInfo final : public IFileInfo, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(19)
  KOA_SLOT_IMPL(20)
  KOA_SLOT_IMPL(23)
  KOA_SLOT_IMPL(24)
  KOA_SLOT_IMPL(33)
  KOA_SLOT_IMPL(34)
  KOA_SLOT_IMPL(35)
  KOA_SLOT_IMPL(36) KOA_SLOT_IMPL(37) KOA_SLOT_IMPL(38)
#define KOA_TEXT_PROP(Name, i)           \
  HRESULT get_##Name(BSTR* v) override { \
    return GetText(i, v);                \
  }                                      \
  HRESULT put_##Name(BSTR v) override {  \
    return SetText(i, v);                \
  }
#define KOA_LONG_PROP(Name, field)       \
  HRESULT get_##Name(LONG* v) override { \
    if (!v) return E_POINTER;            \
    *v = field;                          \
    return S_OK;                         \
  }                                      \
  HRESULT put_##Name(LONG v) override {  \
    field = v;                           \
    return S_OK;                         \
  }
      KOA_TEXT_PROP(Title, 0) KOA_TEXT_PROP(Author, 1) KOA_TEXT_PROP(Copyright, 2)
          KOA_TEXT_PROP(Description, 3) KOA_TEXT_PROP(Rating, 4) KOA_TEXT_PROP(Album, 5)
              KOA_TEXT_PROP(Genre, 6) KOA_TEXT_PROP(Comment, 7) KOA_LONG_PROP(Year, year_)
                  KOA_LONG_PROP(Track, track_) KOA_LONG_PROP(Duration, duration_)
#undef KOA_TEXT_PROP
#undef KOA_LONG_PROP

                      HRESULT
      AddChapter(LONG index, double start, double duration, BSTR name, BSTR text) override {
    // Chapters are set by index. An index inside the list replaces that chapter, the index just
    // past the end appends, and a gap is refused, so the list never has holes. For example, with 2
    // chapters index 1 replaces, 2 appends and 3 fails with E_INVALIDARG.
    if (index < 0) return E_INVALIDARG;
    // Name and text are copied into owned UTF-16 strings, so the caller may free its BSTRs after
    // the call.
    Chapter c{start, duration, std::u16string(com::BstrView(name)), std::u16string(com::BstrView(text))};
    const size_t i = static_cast<size_t>(index);
    if (i < chapters_.size()) {
      chapters_[i] = std::move(c);
    } else if (i == chapters_.size()) {
      chapters_.push_back(std::move(c));
    } else {
      return E_INVALIDARG;
    }
    return S_OK;
  }
  HRESULT get_ChapterCount(LONG* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<LONG>(chapters_.size());
    return S_OK;
  }
  HRESULT GetChapter(LONG index, double* start, double* duration, BSTR* name, BSTR* text) override {
    // Indexes outside 0..count-1 are refused. Any out pointer may be null to skip that value, and
    // the BSTRs handed out belong to the caller.
    if (index < 0 || static_cast<size_t>(index) >= chapters_.size()) return E_INVALIDARG;
    const Chapter& c = chapters_[static_cast<size_t>(index)];
    if (start) *start = c.start;
    if (duration) *duration = c.duration;
    if (name) *name = com::BstrFromUtf16(c.name);
    if (text) *text = com::BstrFromUtf16(c.text);
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IFileInfo::iid) return static_cast<IFileInfo*>(this);
    return nullptr;
  }

 private:
  struct Chapter {
    double start, duration;
    std::u16string name, text;
  };
  // i comes only from the property macros, 0 to 7, which matches the eight slots of texts_.
  HRESULT GetText(int i, BSTR* v) {
    if (!v) return E_POINTER;
    *v = com::BstrFromUtf16(texts_[i]);
    return S_OK;
  }
  HRESULT SetText(int i, BSTR v) {
    texts_[i] = std::u16string(com::BstrView(v));
    return S_OK;
  }
  std::u16string texts_[8];
  LONG year_ = 0, track_ = 0, duration_ = 0;
  std::vector<Chapter> chapters_;
};

// ---- Video transform filter ----------------------------------------------------------------------

// The bytes of a byte SAFEARRAY.
std::vector<uint8_t> ArrayBytes(SAFEARRAY* sa) {
  // Copies the elements of all dimensions flat. Arrays whose elements are not one byte, empty
  // arrays, arrays over 2^26 bytes and arrays that cannot be locked all yield an empty vector,
  // which callers treat as no extra data.
  std::vector<uint8_t> out;
  if (!sa || sa->cbElements != 1) return out;
  // count is 64-bit so that the product of several dimension bounds cannot wrap before the cap is
  // checked.
  uint64_t count = 1;
  for (UINT i = 0; i < SafeArrayGetDim(sa); ++i) count *= sa->rgsabound[i].cElements;
  void* p = nullptr;
  if (count == 0 || count > (1u << 26) || FAILED(SafeArrayAccessData(sa, &p))) return out;
  out.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + count);
  SafeArrayUnaccessData(sa);
  return out;
}

// Builds a one-dimensional VT_UI1 array of prefix followed by bytes, which the caller must
// SafeArrayDestroy. If locking fails the array is still returned, unfilled.
SAFEARRAY* NewByteArray(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& bytes) {
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(prefix.size() + bytes.size()));
  void* p = nullptr;
  if (!sa || FAILED(SafeArrayAccessData(sa, &p))) return sa;
  if (!prefix.empty()) std::memcpy(p, prefix.data(), prefix.size());
  if (!bytes.empty()) std::memcpy(static_cast<uint8_t*>(p) + prefix.size(), bytes.data(), bytes.size());
  SafeArrayUnaccessData(sa);
  return sa;
}

// Packs four characters with the first in the low byte, as FourCC codes are stored; for example,
// "H264" gives 0x34363248.
uint32_t Fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Upper-cases each ASCII letter byte on its own and passes other bytes unchanged, so "avc1" and
// "AVC1" compare equal in WritesOwnCodec.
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
    // State is 1 only between a successful Start and a Stop or StopEncoding; StartEncoding alone
    // does not set it.
    if (!state) return E_POINTER;
    *state = running_ ? 1 : 0;
    return S_OK;
  }
  // Accepts the codes it can decode or encode.
  HRESULT SetCodec(LONG code) override {
    // A non-positive or unsupported code returns S_FALSE and leaves the earlier codec, coders and
    // format untouched. A supported code drops any decoder, encoder and output format, so settings
    // that put_Format copied into the old format are gone, and put_Format and Start or
    // StartEncoding must follow.
    if (code <= 0 || (!VideoDecoder::Supports(code) && !VideoEncoder::Supports(code))) return S_FALSE;
    codec_ = code;
    decoder_.reset();
    encoder_.reset();
    format_.Reset();
    ComPtr<IKOAVideoFormat> f;
    // MPEG-1/2 and MPEG-4 part 2 keep their sequence headers in the codec private data too.
    const CLSID& clsid = code == 8                               ? CLSID_CKOAH264VideoFormat
                         : code > 255 || code == 1 || code == 21 ? CLSID_CKOAMPEGsVideoFormat
                                                                 : CLSID_CKOAVideoFormat;
    // The kind of format object made here decides which ExtraData interface StartEncoding and
    // put_Format reach through As<>. If creation fails format_ stays empty after the Reset above,
    // so Start fails until a SetCodec succeeds.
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
    // Push goes to Encode from here on, even when no encoder is made. With codec 0, later frames
    // are taken and nothing comes out.
    encoder_.reset();
    ready_.clear();
    encoding_ = true;
    if (codec_ == 0 || !format_ || !WritesOwnCodec()) return S_OK;
    // Pictures of 4:2:0 codecs have even sides; an odd last column or row is left out.
    const LONG even = codec_ == 275 ? 1 : 2;
    encode_w_ = std::clamp<LONG>(width_, 0, kMaxSide) / even * even;
    encode_h_ = std::clamp<LONG>(height_, 0, kMaxSide) / even * even;
    // A frame rate of 0 or less falls back to 25 per second. If the encoder cannot be made,
    // encoding_ is turned back off, so Push returns to the decoder path.
    encoder_ = VideoEncoder::Create(codec_, encode_w_, encode_h_, rate_ > 0 ? rate_ : 25.0, bitrate_);
    if (!encoder_) {
      encoding_ = false;
      return E_FAIL;
    }
    // The encoder's setup bytes go into the output format's ExtraData: behind an "avcC" tag for
    // the H.264 format, bare for the sequence-header format. The array is destroyed right after
    // put_ExtraData.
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
      if (sa) SafeArrayDestroy(sa);
    }
    return S_OK;
  }
  HRESULT StopEncoding() override {
    // Frames the encoder still holds are flushed into ready_ before it is dropped, so the caller
    // keeps calling Pull after StopEncoding to collect the tail.
    if (encoder_) {
      std::vector<EncodedVideo> rest;
      encoder_->Flush(rest);
      for (EncodedVideo& e : rest) Queue(std::move(e));
    }
    encoder_.reset();
    running_ = false;
    encoding_ = false;
    return S_OK;
  }
  HRESULT Start() override {
    // A format from SetCodec is needed. Sides are clamped to 1..8192, so a format without a size
    // still makes a decoder. extra_ and bits_ come from the last put_Format, so put_Format comes
    // before Start.
    if (!format_) return E_FAIL;
    decoder_ = VideoDecoder::Create(codec_, std::clamp<LONG>(width_, 1, kMaxSide),
                                    std::clamp<LONG>(height_, 1, kMaxSide), extra_, bits_);
    if (!decoder_) return E_FAIL;
    pending_.clear();
    ready_.clear();
    running_ = true;
    return S_OK;
  }
  HRESULT Stop() override {
    // Drops the decoder and both queues; pictures not yet pulled are lost.
    running_ = false;
    decoder_.reset();
    pending_.clear();
    ready_.clear();
    return S_OK;
  }
  HRESULT Push(LONG end_of_stream, IUnknown* frame) override {
    // After StartEncoding every Push goes to Encode until StopEncoding, whatever end_of_stream
    // says.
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
      // The input's duration is given to every picture made from now on, including pictures the
      // decoder held back from earlier input.
      duration_ = d;
      // Time stamps go to the decoder in microseconds, and t is in milliseconds, so t = 40.0
      // becomes 40000. An empty or null buffer decodes nothing.
      if (data && size > 0 &&
          !decoder_->Decode(data, static_cast<size_t>(size), std::llround(t * 1000.0), pictures))
        return E_FAIL;
    } else if (end_of_stream) {
      // The decoder is drained with null data only when no frame is given together with
      // end_of_stream. A frame that comes with end_of_stream set is decoded normally, and only
      // pending_ is emptied.
      if (!decoder_->Decode(nullptr, 0, 0, pictures)) return E_FAIL;
    }
    for (DecodedPicture& p : pictures) {
      ComPtr<IMediaData> out = Picture(p);
      if (!out) return E_OUTOFMEMORY;
      double t = 0;
      out->get_TimeStamp(&t);
      // Insertion by time stamp: each picture goes before the first pending one with a later time,
      // so equal times keep their arrival order. For example, pending 40 and 120 plus a new 80
      // gives 40, 80, 120.
      auto at = std::find_if(pending_.begin(), pending_.end(), [&](const ComPtr<IMediaData>& q) {
        double u = 0;
        q->get_TimeStamp(&u);
        return u > t;
      });
      pending_.insert(at, out);
    }
    // While input flows, up to kReorderDelay pictures stay pending, so a picture that is decoded
    // later but has an earlier time can still be placed before them. At end of stream, or when no
    // media frame is given, all are released.
    const size_t keep = end_of_stream || !in ? 0 : kReorderDelay;
    while (pending_.size() > keep) {
      ready_.push_back(pending_.front());
      pending_.pop_front();
    }
    return S_OK;
  }
  // An empty queue returns S_OK with null, so callers test the pointer rather than the result.
  HRESULT Pull(IUnknown** frame) override {
    if (!frame) return E_POINTER;
    *frame = nullptr;
    if (ready_.empty()) return S_OK;
    ComPtr<IMediaData> f = ready_.front();
    ready_.pop_front();
    return Give(f, frame);
  }
  HRESULT get_Format(IUnknown** format) override { return Give(format_, format); }
  // Size, rate, bitrate and FourCC from the client's format set the decoder's size at Start and
  // the encoder's at StartEncoding. SetCodec replaces format_, so it must come first if these
  // settings are to reach the output format.
  HRESULT put_Format(IUnknown* format) override {
    ComPtr<IKOAVideoFormat> f = ComPtr<IUnknown>(format).As<IKOAVideoFormat>();
    if (!f) return E_INVALIDARG;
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
    // Extra data of a format of the same kind is also copied into the output format, unless the
    // client passed the output format itself. A format of neither kind leaves extra null, and
    // extra_ becomes empty.
    if (ComPtr<IKOAH264VideoFormat> in = f.As<IKOAH264VideoFormat>()) {
      in->get_ExtraData(&extra);
      if (own_h && extra && in != own_h) own_h->put_ExtraData(extra);
    } else if (ComPtr<IKOAMPEGsVideoFormat> in2 = f.As<IKOAMPEGsVideoFormat>()) {
      in2->get_ExtraData(&extra);
      if (own_m && extra && in2 != own_m) own_m->put_ExtraData(extra);
    }
    // extra_ is replaced on every call, so a format without extra data clears what an earlier one
    // gave the next decoder.
    extra_ = ArrayBytes(extra);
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
      // The output format records the codec chosen by SetCodec alongside the copied settings.
      format_->put_InternalCodecType(codec_);
    }
    com::Variant bits;
    com::Bstr name("BitsPerSample");
    // BitsPerSample is optional. It is taken only when the parameter exists (S_OK) and converts to
    // a 32-bit integer; otherwise bits_ keeps its earlier value.
    if (f->GetAdditionalParam(name, &bits) == S_OK && SUCCEEDED(VariantChangeType(&bits, &bits, 0, VT_I4)))
      bits_ = bits.lVal;
    return S_OK;
  }
  HRESULT get_Converter(IUnknown** converter) override {
    // The converter is made on first request and kept. If creation fails, converter_ stays null,
    // Give hands out null with S_OK, and the next call tries again.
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
  // How many decoded pictures stay in pending_ while input continues.
  static constexpr size_t kReorderDelay = 2;
  // Upper bound on each side of decode and encode pictures.
  static constexpr LONG kMaxSide = 8192;

  // For codecs 8 and 275, only an empty FourCC or one naming that codec (in any letter case) is
  // encoded; every other codec returns true. For example, codec 8 with "avc1" encodes, and with
  // "XVID" it does not.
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
    // A null frame is accepted and does nothing; flushing is left to StopEncoding.
    ComPtr<IUncompressedVideoFrame> f = ComPtr<IUnknown>(frame).As<IUncompressedVideoFrame>();
    if (!frame) return S_OK;
    if (!f) return E_INVALIDARG;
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
    // The top bit of the colour space is ignored for the type check. The bottom-up flag is read
    // separately below.
    if ((space & 0x7FFFFFFF) != kColourSpaceBGRA32 || w <= 0 || h <= 0) return E_INVALIDARG;
    // A frame without a plane pointer is read from the start of its buffer, and a zero stride
    // means tightly packed rows of w*4 bytes.
    if (!plane) plane = buffer;
    if (stride == 0) stride = w * 4;
    if (!plane || !buffer || stride < w * 4) return E_INVALIDARG;
    // The rows must lie inside the frame's own buffer.
    const int64_t need = int64_t{stride} * (h - 1) + int64_t{w} * 4;
    if (plane < buffer || (plane - buffer) + need > size) return E_INVALIDARG;
    const LONG ew = encode_w_, eh = encode_h_;
    const bool bottom_up = (space & kColourSpaceBottomUp) != 0;
    // picture_ is refilled with zeros on every call, so the area outside a smaller source stays
    // zero BGRA pixels.
    picture_.assign(static_cast<size_t>(ew) * static_cast<size_t>(eh) * 4, 0);
    for (LONG y = 0; y < std::min(h, eh); ++y) {
      // For bottom-up frames, output row y is read from source row h-1-y, so the encoder always
      // gets top-down rows of ew*4 bytes.
      const BYTE* row = plane + int64_t{stride} * (bottom_up ? h - 1 - y : y);
      std::memcpy(picture_.data() + static_cast<size_t>(y) * static_cast<size_t>(ew) * 4, row,
                  static_cast<size_t>(std::min(w, ew)) * 4);
    }
    double t = 0;
    f->get_TimeStamp(&t);
    std::vector<EncodedVideo> coded;
    // Time goes in as microseconds, as on the decode path. Every packet the encoder returns is
    // queued in order, and the first that cannot be wrapped stops the call.
    if (!encoder_->Encode(picture_.data(), ew * 4, std::llround(t * 1000.0), coded)) return E_FAIL;
    for (EncodedVideo& e : coded)
      if (!Queue(std::move(e))) return E_OUTOFMEMORY;
    return S_OK;
  }

  // Wraps one coded frame with its key flag, the format's FourCC and its time converted back to
  // milliseconds; duration is left at 0. Frames over kMaxSampleBytes or without a buffer give
  // false.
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

  // TakeBuffer moves the decoded pixels into the frame without a copy. A pixel count that does not
  // match width*height*4 gives null, which Push reports as E_OUTOFMEMORY.
  ComPtr<IMediaData> Picture(DecodedPicture& p) {
    ComPtr<IUncompressedVideoFrame> f;
    if (FAILED(com::Create<CUncompressedVideoFrame>(nullptr, IID_IUncompressedVideoFrame, f.PutVoid())) || !f)
      return nullptr;
    const LONG w = p.width, h = p.height;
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

  // These pick Push's path: encoding_ wins, running_ allows decoding, and with neither Push fails.
  bool running_ = false, encoding_ = false;
  // width_ and height_ are the format's sides; encode_w_ and encode_h_ are the trimmed sides fixed
  // at StartEncoding.
  LONG codec_ = 0, width_ = 0, height_ = 0, bitrate_ = 0, bits_ = 0, encode_w_ = 0, encode_h_ = 0;
  double rate_ = 0, duration_ = 0;
  uint32_t fourcc_ = 0;
  std::vector<uint8_t> extra_, picture_;
  ComPtr<IKOAVideoFormat> format_;
  ComPtr<IUnknown> converter_;
  std::unique_ptr<VideoDecoder> decoder_;
  std::unique_ptr<VideoEncoder> encoder_;
  // pending_ holds decoded pictures sorted by time inside the reorder window. ready_ is what Pull
  // hands out: decoded pictures or coded frames.
  std::deque<ComPtr<IMediaData>> pending_, ready_;
};

// ---- Audio converter -----------------------------------------------------------------------------

struct ConverterState {
  // Shared through shared_ptr between a converter and the position and information objects it
  // hands out, so those read live values and stay valid after the converter is released. bits is
  // 16 unless the input names a size.
  LONG rate = 0, channels = 0, bits = 16, mask = 0;
  double position_ms = 0;
  LONG last_samples = 0;
  // Payload bytes after the WAVEFORMATEX header, counted since Prepare, for the bit rate.
  uint64_t input_bytes = 0;
  int64_t ogg_granule = -1;
};

class CAudioConverterPosition final : public IAudioConverterPosition, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(7)
  KOA_SLOT_IMPL(8) KOA_SLOT_IMPL(10) KOA_SLOT_IMPL(11) void Attach(std::shared_ptr<ConverterState> s) {
    s_ = std::move(s);
  }
  HRESULT get_Position(double* ms) override {
    if (!ms) return E_POINTER;
    *ms = s_ ? s_->position_ms : 0;
    return S_OK;
  }
  // Samples per channel in the most recent Convert output.
  HRESULT get_Samples(LONG* samples) override {
    if (!samples) return E_POINTER;
    *samples = s_ ? s_->last_samples : 0;
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IAudioConverterPosition::iid)
      return static_cast<IAudioConverterPosition*>(this);
    return nullptr;
  }

 private:
  std::shared_ptr<ConverterState> s_;
};

class CAudioConverterInfo final : public IAudioConverterInfo, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(7)
  void Attach(std::shared_ptr<ConverterState> s) { s_ = std::move(s); }
  HRESULT get_Bitrate(LONG* bps) override {
    if (!bps) return E_POINTER;
    *bps = 0;
    // Average input bit rate since Prepare, capped at 2e9 to fit a LONG. For example, 176,400
    // bytes over 1000 ms gives 1,411,200 bits per second. Before any audio the result is 0.
    if (s_ && s_->position_ms > 0)
      *bps =
          static_cast<LONG>(std::min(2e9, static_cast<double>(s_->input_bytes) * 8000.0 / s_->position_ms));
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IAudioConverterInfo::iid)
      return static_cast<IAudioConverterInfo*>(this);
    return nullptr;
  }

 private:
  std::shared_ptr<ConverterState> s_;
};

// Reads n bytes (up to 4) little-endian from p; for example, 44 AC 00 00 with n = 4 gives 44100.
uint32_t Le(const BYTE* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// An audio buffer: the 18-byte header of 16-bit (or the input's) PCM, then the samples.
ComPtr<IMediaData> NewPcmBuffer(LONG rate, LONG channels, LONG bits, const BYTE* pcm, size_t bytes) {
  // Payloads that would not fit beside the 18-byte header under kMaxSampleBytes are refused. The
  // header is written with cbSize 0, so the samples begin right after it. A null pcm fills the
  // payload with zero bytes.
  if (bytes > static_cast<size_t>(kMaxSampleBytes) - 18) return nullptr;
  ComPtr<IMediaData> b;
  if (FAILED(com::Create<CAudioBuffer>(nullptr, IID_IMediaData, b.PutVoid())) || !b) return nullptr;
  if (FAILED(b->AllocateBuffer(static_cast<LONG>(18 + bytes)))) return nullptr;
  BYTE* p = nullptr;
  b->get_Buffer(&p);
  WAVEFORMATEX h{};
  h.wFormatTag = WAVE_FORMAT_PCM;
  h.nChannels = static_cast<WORD>(channels);
  h.nSamplesPerSec = static_cast<DWORD>(rate);
  // For example, 2 channels at 16 bits give a block align of 4, and at 44100 Hz that is 176,400
  // bytes per second.
  h.nBlockAlign = static_cast<WORD>(channels * (bits / 8));
  h.nAvgBytesPerSec = h.nBlockAlign * h.nSamplesPerSec;
  h.wBitsPerSample = static_cast<WORD>(bits);
  std::memcpy(p, &h, 18);
  if (pcm) {
    std::memcpy(p + 18, pcm, bytes);
  } else {
    std::memset(p + 18, 0, bytes);
  }
  return b;
}

// An audio buffer of coded audio: a WAVEFORMATEX of the tag (MPEG layer 3 with its 12-byte
// extension) followed by the packets, lasting as long as their samples.
ComPtr<IMediaData> NewCodedBuffer(LONG tag, LONG rate, LONG channels,
                                  const std::vector<EncodedPacket>& packets) {
  // Sums the packets' bytes and samples. The duration is the sample total over the rate; for
  // example, three packets of 1152 samples at 48000 Hz last 72 ms. A rate of 0 or less is refused
  // before it can divide.
  size_t payload = 0;
  int64_t samples = 0;
  for (const EncodedPacket& p : packets) {
    payload += p.data.size();
    samples += p.samples;
  }
  const size_t extension = tag == 0x55 ? 12 : 0;
  if (payload > static_cast<size_t>(kMaxSampleBytes) - 18 - extension || rate <= 0) return nullptr;
  ComPtr<IMediaData> b;
  if (FAILED(com::Create<CAudioBuffer>(nullptr, IID_IMediaData, b.PutVoid())) || !b) return nullptr;
  const LONG size = static_cast<LONG>(18 + extension + payload);
  if (FAILED(b->AllocateBuffer(size))) return nullptr;
  BYTE* p = nullptr;
  b->get_Buffer(&p);
  WAVEFORMATEX h{};
  h.wFormatTag = static_cast<WORD>(tag);
  h.nChannels = static_cast<WORD>(channels);
  h.nSamplesPerSec = static_cast<DWORD>(rate);
  // Coded buffers give block align 1 and leave the average byte rate at 0.
  h.nBlockAlign = 1;
  h.cbSize = static_cast<WORD>(extension);
  std::memcpy(p, &h, 18);
  if (extension) {
    // wID 1, fdwFlags 2, nBlockSize (the first frame's size), nFramesPerBlock 1, nCodecDelay 0.
    const uint16_t block = static_cast<uint16_t>(packets.empty() ? 0 : packets[0].data.size());
    const BYTE ext[12] = {1, 0, 2, 0, 0, 0, static_cast<BYTE>(block), static_cast<BYTE>(block >> 8),
                          1, 0, 0, 0};
    std::memcpy(p + 18, ext, 12);
  }
  // Packets are joined in order with no framing between them, so their boundaries are not recorded
  // in the buffer.
  size_t at = 18 + extension;
  for (const EncodedPacket& e : packets) {
    if (!e.data.empty()) std::memcpy(p + at, e.data.data(), e.data.size());
    at += e.data.size();
  }
  b->put_DataSize(size);
  b->put_Duration(static_cast<double>(samples) * 1000.0 / rate);
  return b;
}

// Decoded samples (full scale in 32 bits) at the sample size the stream is read with (8, 16, 24 or 32
// bits, as the silence the reader puts between them has), rounded to the nearest step.
std::vector<BYTE> AtSampleSize(const std::vector<int32_t>& pcm, LONG bits) {
  // Any other size is written as 16 bits. Each value is rounded by adding half a step before the
  // arithmetic shift, then clipped at the top. For 16 bits the shift is 16 and half is 32768, so
  // 0x7FFF8000 rounds to 0x8000 and is clipped to 0x7FFF.
  const size_t bytes = bits == 8 || bits == 24 || bits == 32 ? static_cast<size_t>(bits / 8) : 2;
  const int shift = 32 - 8 * static_cast<int>(bytes);
  const int64_t half = shift > 0 ? int64_t{1} << (shift - 1) : 0;
  const int64_t top = (int64_t{1} << (8 * bytes - 1)) - 1;
  std::vector<BYTE> out(pcm.size() * bytes);
  BYTE* p = out.data();
  for (const int32_t v : pcm) {
    // Only the top needs clipping: adding half to the most negative value cannot pass the bottom
    // of the smaller range.
    const int64_t r = std::min((static_cast<int64_t>(v) + half) >> shift, top);
    auto u = static_cast<uint32_t>(r);
    if (bytes == 1) u ^= 0x80;  // 8-bit PCM is unsigned
    // Bytes are written little-endian, lowest first.
    for (size_t i = 0; i < bytes; ++i) *p++ = static_cast<BYTE>(u >> (8 * i));
  }
  return out;
}

// PCM of 8, 16, 24 or 32 bits as 16-bit samples (the high bits).
bool To16Bit(const BYTE* p, size_t bytes, LONG bits, std::vector<int16_t>& out) {
  const size_t width = static_cast<size_t>(bits / 8);
  // The size is checked before the division below, so bits of 0 cannot divide by zero. Each sample
  // keeps its two most significant bytes. 8-bit samples are made signed and moved to the high
  // byte, so 0x80 becomes 0 and 0xFF becomes 0x7F00. A trailing partial sample is dropped.
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  out.resize(bytes / width);
  for (size_t i = 0; i < out.size(); ++i, p += width) {
    if (width == 1) {
      out[i] = static_cast<int16_t>((p[0] ^ 0x80) << 8);
    } else {
      out[i] = static_cast<int16_t>(p[width - 2] | p[width - 1] << 8);
    }
  }
  return true;
}

// Encodes one PCM buffer (a WAVEFORMATEX of PCM and the samples); the encoder is made on first use for
// the buffer's rate and channels.
// No input is the end of the stream: what the encoder still holds comes out.
HRESULT EncodePcm(IUnknown* input, LONG tag, LONG bitrate, std::unique_ptr<AudioEncoder>& encoder,
                  std::vector<EncodedPacket>& packets, LONG& rate, LONG& channels) {
  // A null input flushes; with no encoder yet there is nothing held, and the call succeeds. The
  // first buffer fixes rate and channels for the encoder's life, and a later buffer that differs
  // is refused.
  if (!input) return !encoder || encoder->Flush(packets) ? S_OK : E_FAIL;
  ComPtr<IMediaData> in = ComPtr<IUnknown>(input).As<IMediaData>();
  if (!in) return E_INVALIDARG;
  BYTE* data = nullptr;
  LONG size = 0;
  in->get_Buffer(&data);
  in->get_DataSize(&size);
  if (!data || size < 18) return E_INVALIDARG;
  // WAVEFORMATEX layout: tag at 0, channels at 2, rate at 4, bits at 14, cbSize at 16. The samples
  // start 18 + cbSize bytes in.
  const size_t header = 18 + static_cast<size_t>(Le(data + 16, 2));
  if (Le(data, 2) != WAVE_FORMAT_PCM || header > static_cast<size_t>(size)) return E_INVALIDARG;
  std::vector<int16_t> pcm;
  if (!To16Bit(data + header, static_cast<size_t>(size) - header, static_cast<LONG>(Le(data + 14, 2)), pcm))
    return E_INVALIDARG;
  const LONG r = static_cast<LONG>(Le(data + 4, 4)), c = static_cast<LONG>(Le(data + 2, 2));
  if (!encoder) {
    encoder = AudioEncoder::Create(static_cast<uint16_t>(tag), r, c, bitrate);
    if (!encoder) return E_FAIL;
    rate = r;
    channels = c;
  }
  if (r != rate || c != channels) return E_INVALIDARG;  // no resampling here
  // Interleaved values over channels; for example, 4096 values in stereo are 2048 frames.
  const size_t frames = pcm.size() / static_cast<size_t>(c);
  if (!encoder->Encode(pcm.data(), frames, packets)) return E_FAIL;
  return S_OK;
}

class CAudioConverter final : public IAudioConverter, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(8)
  KOA_SLOTS10_IMPL(1)
  KOA_SLOT_IMPL(20)
  KOA_SLOT_IMPL(21)
  KOA_SLOT_IMPL(22)
  KOA_SLOT_IMPL(23)
  KOA_SLOT_IMPL(24)
  KOA_SLOT_IMPL(25) KOA_SLOT_IMPL(26) KOA_SLOT_IMPL(27) KOA_SLOT_IMPL(31)

      HRESULT Prepare(LONG) override {
    // Needs a rate and channel count from SetInputFormat or the output format. Position, sample
    // and byte counts restart from zero, so Position and Bitrate measure from here.
    if (s_->rate <= 0 || s_->channels <= 0) return E_FAIL;
    if (decoder_) decoder_->Reset();  // a seek: what the decoder held is not shown
    s_->position_ms = 0;
    s_->last_samples = 0;
    s_->input_bytes = 0;
    s_->ogg_granule = -1;
    return S_OK;
  }
  HRESULT SetInputFormat(LONG rate, LONG channels, LONG bits, LONG mask) override {
    // A size of 0 or less means 16 bits.
    if (rate <= 0 || rate > 1000000 || channels <= 0 || channels > 64) return E_INVALIDARG;
    s_->rate = rate;
    s_->channels = channels;
    s_->bits = bits > 0 ? bits : 16;
    s_->mask = mask;
    return S_OK;
  }
  HRESULT Convert(IUnknown* input, IUnknown** output) override {
    if (!output) return E_POINTER;
    *output = nullptr;
    // Three cases. A coded output tag encodes PCM, or carries buffers already in that tag. A PCM
    // output converts PCM and decodes coded input. With no output format set (tag 0), PCM passes
    // as it is and coded input is decoded.
    if (output_tag_ > 0 && output_tag_ != WAVE_FORMAT_PCM) {
      if (ComPtr<IMediaData> in = ComPtr<IUnknown>(input).As<IMediaData>()) {
        BYTE* data = nullptr;
        LONG size = 0;
        in->get_Buffer(&data);
        in->get_DataSize(&size);
        // Frames already in the output's codec are carried unchanged.
        if (data && size >= 18 && static_cast<LONG>(Le(data, 2)) == output_tag_)
          return Carry(in.Get(), output);
      }
      std::vector<EncodedPacket> packets;
      LONG rate = out_rate_, channels = out_channels_;
      // The encoder is made on the first PCM buffer. Packets it holds back give no output (S_OK
      // with null), and each call's packets go into one buffer.
      const HRESULT hr = EncodePcm(input, output_tag_, output_bitrate_, encoder_, packets, rate, channels);
      if (FAILED(hr)) return hr;
      if (packets.empty()) return S_OK;
      ComPtr<IMediaData> out = NewCodedBuffer(output_tag_, rate, channels, packets);
      if (!out) return E_OUTOFMEMORY;
      return Give(out, output);
    }
    ComPtr<IMediaData> in = ComPtr<IUnknown>(input).As<IMediaData>();
    if (!in) return E_INVALIDARG;
    BYTE* data = nullptr;
    LONG size = 0;
    in->get_Buffer(&data);
    in->get_DataSize(&size);
    if (!data || size < 18) return E_INVALIDARG;
    const uint32_t tag = Le(data, 2);
    const size_t header = 18 + static_cast<size_t>(Le(data + 16, 2));
    if (header > static_cast<size_t>(size)) return E_INVALIDARG;
    const BYTE* payload = data + header;
    const size_t bytes = static_cast<size_t>(size) - header;
    // Every payload handed in on these paths is counted, whether or not it yields audio.
    s_->input_bytes += bytes;
    ComPtr<IMediaData> out;
    uint64_t samples = 0;
    if (tag == WAVE_FORMAT_PCM && output_tag_ == WAVE_FORMAT_PCM && out_rate_ > 0 && out_channels_ > 0) {
      // Written as PCM: the samples are brought to the track's sample size, rate and channels.
      const HRESULT hr = ToOutputPcm(data, payload, bytes, out, samples);
      if (FAILED(hr)) return hr;
    } else if (tag == WAVE_FORMAT_PCM) {
      // Without a PCM output format, PCM passes through at its own rate, channels and size,
      // trimmed to whole frames. For example, 1001 bytes of 16-bit stereo keep 1000 bytes, which
      // is 250 samples.
      const LONG channels = static_cast<LONG>(Le(data + 2, 2)), bits = static_cast<LONG>(Le(data + 14, 2));
      const size_t frame = static_cast<size_t>(std::max<LONG>(1, channels * (bits / 8)));
      samples = bytes / frame;
      out = NewPcmBuffer(static_cast<LONG>(Le(data + 4, 4)), channels, bits, payload, samples * frame);
    } else {
      // Decoding needs the stream's rate and channels from SetInputFormat or the output format.
      if (s_->rate <= 0) return E_INVALIDARG;
      // A decoder is made on first use and made again whenever the input tag changes.
      if (!decoder_ || decoder_tag_ != tag) {
        // Opus needs its identification header, which the reader puts in the format's extension.
        std::vector<uint8_t> setup;
        if (tag == 0x704F) setup.assign(data + 18, data + header);
        decoder_ = AudioDecoder::Create(tag, s_->rate, s_->channels, setup);
        decoder_tag_ = tag;
        if (!decoder_) return E_FAIL;
      }
      pcm_.clear();
      if (!decoder_->Decode(payload, bytes, pcm_)) return E_FAIL;
      // pcm_ holds interleaved 32-bit values, so this is samples per channel.
      samples = pcm_.size() / static_cast<size_t>(s_->channels);
      if (samples == 0) return S_OK;  // stream headers, or a frame the decoder holds back
      // The 32-bit values must fit kMaxSampleBytes even before they are narrowed.
      if (pcm_.size() * 4 > static_cast<uint64_t>(kMaxSampleBytes)) return E_FAIL;
      // A PCM output that names a sample size decides the size of decoded audio; otherwise the
      // size the input format was read with does.
      const bool written = output_tag_ == WAVE_FORMAT_PCM && out_bits_ > 0;
      const std::vector<BYTE> bytes = AtSampleSize(pcm_, written ? out_bits_ : s_->bits);
      // Bits are derived back from the bytes per value, so a size that AtSampleSize wrote as 16
      // bits is labelled 16. For example, 4 values asked at 20 bits give 8 bytes, and 8/4*8 = 16.
      out = NewPcmBuffer(s_->rate, s_->channels, static_cast<LONG>(bytes.size() / pcm_.size() * 8),
                         bytes.data(), bytes.size());
    }
    if (!out) return E_OUTOFMEMORY;
    s_->last_samples = static_cast<LONG>(samples);
    // Decoded audio is timed at the stream rate, PCM converted to the output at the output rate,
    // and passed-through PCM at the rate in its own header.
    const LONG rate = tag != WAVE_FORMAT_PCM                                          ? s_->rate
                      : output_tag_ == WAVE_FORMAT_PCM && out_rate_ > 0 ? out_rate_
                                                                                      : static_cast<LONG>(Le(data + 4, 4));
    if (rate > 0) {
      // For example, 1152 samples at 48000 Hz advance the position by 24 ms. A rate of 0 or less
      // leaves the position and duration alone.
      s_->position_ms += static_cast<double>(samples) * 1000.0 / rate;
      out->put_Duration(static_cast<double>(samples) * 1000.0 / rate);
    }
    return Give(out, output);
  }
  // Writing: the format the converted audio is to have. PCM passes through.
  HRESULT put_OutputFormat(IUnknown* format) override {
    // Reads the output's tag, bitrate, rate, channels and size. A rate together with a channel
    // count also becomes the stream's, overriding SetInputFormat. The resampler and encoder are
    // dropped so the next Convert builds them for these settings, and ExtraData is kept for
    // GetParameter.
    ComPtr<IKOAAudioFormat> f = ComPtr<IUnknown>(format).As<IKOAAudioFormat>();
    if (!f) return E_INVALIDARG;
    f->get_FormatTag(&output_tag_);
    f->get_Bitrate(&output_bitrate_);
    f->get_SampleRate(&out_rate_);
    f->get_Channels(&out_channels_);
    f->get_SampleSize(&out_bits_);
    resampler_.reset();
    SAFEARRAY* extra = nullptr;
    f->get_ExtraData(&extra);
    asc_ = ArrayBytes(extra);
    if (extra) SafeArrayDestroy(extra);
    if (out_rate_ > 0 && out_channels_ > 0) {
      s_->rate = out_rate_;
      s_->channels = out_channels_;
    }
    encoder_.reset();
    return S_OK;
  }
  HRESULT get_Position(IUnknown** position) override {
    // Every call makes a new object attached to the same shared state, so all of them read the
    // same live values.
    ComPtr<IAudioConverterPosition> p;
    HRESULT hr = com::Create<CAudioConverterPosition>(nullptr, IAudioConverterPosition::iid, p.PutVoid());
    if (FAILED(hr)) return hr;
    static_cast<CAudioConverterPosition*>(p.Get())->Attach(s_);
    return Give(p, position);
  }
  HRESULT get_Information(IUnknown** info) override {
    ComPtr<IAudioConverterInfo> p;
    HRESULT hr = com::Create<CAudioConverterInfo>(nullptr, IAudioConverterInfo::iid, p.PutVoid());
    if (FAILED(hr)) return hr;
    static_cast<CAudioConverterInfo*>(p.Get())->Attach(s_);
    return Give(p, info);
  }
  // "GetFormatAudio" (AAC): a format whose header carries the AudioSpecificConfig at offset 26.
  HRESULT GetParameter(BSTR name, VARIANT* value) override {
    if (!value) return E_POINTER;
    // Only "GetFormatAudio" with output tag 0xA106 is answered. The rate must be one of the twelve
    // in the table, whose position is the index written into the config, and channels must be
    // 1..7. 15 stays as the not-found mark.
    if (com::BstrView(name) != u"GetFormatAudio" || output_tag_ != 0xA106) return E_INVALIDARG;
    ComPtr<IKOAAudioFormat> f;
    if (FAILED(CoCreateInstance(CLSID_CKOAAudioFormat, nullptr, CLSCTX_INPROC_SERVER, IKOAAudioFormat::iid,
                                f.PutVoid())) ||
        !f)
      return E_FAIL;
    int index = 15;
    static const LONG kRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                  24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < 12; ++i)
      if (kRates[i] == out_rate_) index = i;
    if (index == 15 || out_channels_ <= 0 || out_channels_ > 7) return E_INVALIDARG;
    // The configuration of carried AAC is the source's own; encoded AAC is LC.
    std::vector<BYTE> config = {static_cast<BYTE>(2 << 3 | index >> 1),
                                static_cast<BYTE>((index & 1) << 7 | out_channels_ << 3)};
    // A config of 2 to 64 bytes taken from the output format replaces the built one.
    if (asc_.size() >= 2 && asc_.size() <= 64) config = asc_;
    // The 26-byte header gets the tag bytes at 0, channels at 2 and the rate little-endian at 4,
    // and the config follows at offset 26. A two-byte config gives a 28-byte header with h[16] =
    // 10.
    std::vector<BYTE> h(26, 0);
    h[0] = 0x06;
    h[1] = 0xA1;
    h[2] = static_cast<BYTE>(out_channels_);
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<BYTE>(out_rate_ >> (8 * i));
    h[16] = static_cast<BYTE>(8 + config.size());  // 8 bytes, then the AudioSpecificConfig
    h.insert(h.end(), config.begin(), config.end());
    f->SetFormatHeader(h.data(), static_cast<LONG>(h.size()));
    VariantInit(value);
    value->vt = VT_UNKNOWN;
    // value takes the reference that QueryInterface adds, and the caller releases it with
    // VariantClear.
    return f->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&value->punkVal));
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IAudioConverter::iid) return static_cast<IAudioConverter*>(this);
    return nullptr;
  }

 private:
  // A buffer of coded audio in the output's codec passes as it is, lasting its own duration or, without
  // one, the samples its frame headers give.
  HRESULT Carry(IMediaData* in, IUnknown** output) {
    // Called only from Convert, which has already checked data and size >= 18.
    BYTE* data = nullptr;
    LONG size = 0;
    double ms = 0;
    in->get_Buffer(&data);
    in->get_DataSize(&size);
    in->get_Duration(&ms);
    const size_t header = 18 + static_cast<size_t>(Le(data + 16, 2));
    if (header > static_cast<size_t>(size)) return E_INVALIDARG;
    const LONG rate = static_cast<LONG>(Le(data + 4, 4)), channels = static_cast<LONG>(Le(data + 2, 2));
    if (rate <= 0 || channels <= 0) return E_INVALIDARG;
    // A buffer that already reads as the one made below (no header extension, lasting whole samples)
    // passes itself: the caller reads it before it hands in the next.
    if (header == 18 && output_tag_ != 0x55 && ms > 0) {
      const double whole = static_cast<double>(std::llround(ms * rate / 1000.0)) * 1000.0 / rate;
      if (whole == ms) {
        s_->input_bytes += static_cast<size_t>(size) - header;
        return Give(ComPtr<IMediaData>(in), output);
      }
    }
    EncodedPacket p;
    p.data.assign(data + header, data + size);
    if (ms > 0) {
      p.samples = std::llround(ms * rate / 1000.0);
    } else if (output_tag_ == 0xA106) {
      // The ADTS frame length is the 13-bit field across bytes 3 to 5. Counting stops at the first
      // bytes without a sync word or with a length under 7, so trailing data adds nothing. Two
      // 371-byte frames give 2048 samples.
      for (size_t i = 0; i + 7 <= p.data.size();) {  // ADTS frames of 1024 samples
        const size_t len =
            (size_t{p.data[i + 3]} & 3) << 11 | size_t{p.data[i + 4]} << 3 | p.data[i + 5] >> 5;
        if (p.data[i] != 0xFF || (p.data[i + 1] & 0xF0) != 0xF0 || len < 7) break;
        p.samples += 1024;
        i += len;
      }
    } else {
      // Otherwise the MPEG audio frame header decides; when it gives no answer, 1152 samples are
      // assumed.
      p.samples = MpegAudioFrameSamples(p.data.data(), p.data.size()).value_or(1152);
    }
    s_->input_bytes += p.data.size();
    ComPtr<IMediaData> out = NewCodedBuffer(output_tag_, rate, channels, {p});
    if (!out) return E_OUTOFMEMORY;
    return Give(out, output);
  }

  // PCM in any of the sizes read (8, 16, 24, 32 bits) as the output format's: its sample size (16 when
  // it names none), rate and channels. A size the output cannot have is refused.
  HRESULT ToOutputPcm(const BYTE* format, const BYTE* payload, size_t bytes, ComPtr<IMediaData>& out,
                      uint64_t& samples) {
    const LONG in_channels = static_cast<LONG>(Le(format + 2, 2)), in_bits = static_cast<LONG>(Le(format + 14, 2));
    const LONG in_rate = static_cast<LONG>(Le(format + 4, 4));
    const LONG bits = out_bits_ > 0 ? out_bits_ : 16;
    if (in_channels <= 0 || in_rate <= 0 || (in_bits != 8 && in_bits != 16 && in_bits != 24 && in_bits != 32) ||
        (bits != 8 && bits != 16 && bits != 24 && bits != 32))
      return E_INVALIDARG;
    const size_t width = static_cast<size_t>(in_bits / 8);
    // Bytes short of a whole frame at the end are dropped.
    const size_t frames = bytes / (width * static_cast<size_t>(in_channels));
    std::vector<int32_t> wide(frames * static_cast<size_t>(in_channels));
    for (size_t i = 0; i < wide.size(); ++i) {
      const BYTE* p = payload + i * width;
      uint32_t v = 0;
      // Each sample is left-aligned into 32 bits, so all sizes share one scale. A 16-bit 0x1234
      // (bytes 34 12) becomes 0x12340000.
      for (size_t b = 0; b < width; ++b) v |= uint32_t{p[b]} << (8 * (4 - width + b));
      if (width == 1) v ^= 0x80000000u;  // 8-bit PCM is unsigned
      wide[i] = static_cast<int32_t>(v);
    }
    if (in_rate != out_rate_ || in_channels != out_channels_) {
      // The resampler is made on first need and kept until put_OutputFormat. One call converts
      // both the rate and the channel count.
      if (!resampler_) resampler_ = std::make_unique<PcmResampler>();
      pcm_.clear();
      if (!resampler_->Convert(wide.data(), frames, in_rate, in_channels, out_rate_, out_channels_, pcm_))
        return E_INVALIDARG;
      // The swap leaves the input values in pcm_; the next use clears them first.
      wide.swap(pcm_);
    }
    samples = wide.size() / static_cast<size_t>(out_channels_);
    const std::vector<BYTE> coded = AtSampleSize(wide, bits);
    out = NewPcmBuffer(out_rate_, out_channels_, bits, coded.data(), coded.size());
    return out ? S_OK : E_OUTOFMEMORY;
  }

  // Exists from construction, so Prepare, Convert and the attached objects always have state to
  // read.
  std::shared_ptr<ConverterState> s_ = std::make_shared<ConverterState>();
  LONG output_tag_ = 0, output_bitrate_ = 0, out_rate_ = 0, out_channels_ = 0, out_bits_ = 0;
  std::unique_ptr<PcmResampler> resampler_;
  std::unique_ptr<AudioEncoder> encoder_;
  std::unique_ptr<AudioDecoder> decoder_;
  uint32_t decoder_tag_ = 0;
  std::vector<int32_t> pcm_;
  std::vector<uint8_t> asc_;  // the AudioSpecificConfig of carried AAC, from the output format
};

// ---- Audio codec ---------------------------------------------------------------------------------

// Decodes FLAC frames to PCM, timed from the samples decoded so far; encodes (or carries) Vorbis.
class CAudioCodec final : public IAudioCodec, public IAudioCodecHeader, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(8)
  KOA_SLOT_IMPL(10)
  KOA_SLOT_IMPL(13)
  KOA_SLOT_IMPL(18)

  HRESULT get_State(LONG* state) override {
    // 0 after creation or Close, 1 once a codec is set or after Stop, 2 while decoding or
    // encoding; Push works only in state 2.
    if (!state) return E_POINTER;
    *state = state_;
    return S_OK;
  }
  // Never fails, and keeps state 2 if already started. The tag matters only at the next Start or
  // StartEncoding.
  HRESULT SetCodec(LONG tag) override {
    tag_ = tag;
    if (state_ == 0) state_ = 1;
    return S_OK;
  }
  // Vorbis encoding: PCM buffers pushed, one packet per pulled buffer. A format that carries the
  // stream's three header packets (Xiph-laced) makes a codec that carries Vorbis packets unchanged.
  HRESULT StartEncoding() override {
    // Encoding is refused for any tag but 0x674F.
    if (tag_ != 0x674F) return E_FAIL;
    encoder_.reset();
    encoding_ = true;
    out_.clear();
    carry_.reset();
    ogg_.Reset();
    // With codec private data from put_Format, packets are carried rather than encoded, and that
    // data must make a valid VorbisPacketClock or encoding is refused. Rate and channels for the
    // output buffers come from put_Format in either case.
    if (!setup_.empty()) {
      carry_ = std::make_unique<VorbisPacketClock>(setup_);
      if (!carry_->Valid()) {
        carry_.reset();
        return E_INVALIDARG;
      }
      enc_rate_ = rate_;
      enc_channels_ = channels_;
      state_ = 2;
      return S_OK;
    }
    // The header is known once the encoder exists: make it now from the format's settings.
    encoder_ = AudioEncoder::Create(0x674F, rate_, channels_, bitrate_);
    if (!encoder_) return E_FAIL;
    enc_rate_ = rate_;
    enc_channels_ = channels_;
    state_ = 2;
    return S_OK;
  }
  HRESULT get_Header(IUnknown** data) override {
    if (!data) return E_POINTER;
    *data = nullptr;
    // Before StartEncoding there is no header: null with S_OK. When carrying, the header is setup_
    // exactly as put_Format gave it.
    if (!encoder_ && !carry_) return S_OK;
    const std::vector<uint8_t>& h = carry_ ? setup_ : encoder_->Header();
    ComPtr<IMediaData> m;
    if (FAILED(com::Create<CAudioBuffer>(nullptr, IID_IMediaData, m.PutVoid())) || !m ||
        FAILED(m->AllocateBuffer(static_cast<LONG>(h.size()))))
      return E_OUTOFMEMORY;
    BYTE* p = nullptr;
    m->get_Buffer(&p);
    if (!h.empty()) std::memcpy(p, h.data(), h.size());
    m->put_DataSize(static_cast<LONG>(h.size()));
    return Give(m, data);
  }
  HRESULT Close() override {
    // Returns to state 0 and drops every coder and queued buffer; a later Start or StartEncoding
    // builds them again.
    state_ = 0;
    encoding_ = false;
    encoder_.reset();
    carry_.reset();
    decoder_.reset();
    out_.clear();
    return S_OK;
  }
  HRESULT Start() override {
    if (tag_ != 0x24) return E_FAIL;  // only FLAC decoding is done here
    decoder_ = AudioDecoder::Create(static_cast<uint32_t>(tag_), rate_, channels_, setup_);
    if (!decoder_) return E_FAIL;
    state_ = 2;
    // Output time starts at zero; a discontinuity moves it to the input's time.
    samples_ = 0;
    return S_OK;
  }
  HRESULT Stop() override {
    // Only queued output is dropped. Coders stay until Close or the next Start or StartEncoding
    // replaces them.
    if (state_ == 2) state_ = 1;
    out_.clear();
    return S_OK;
  }
  HRESULT Push(IUnknown* input) override {
    if (state_ != 2) return E_FAIL;
    // encoding_ stays set until Close, so after StartEncoding every Push goes to carrying (when a
    // header was given) or to the encoder.
    if (encoding_ && carry_) return CarryVorbis(input);
    if (encoding_) {
      std::vector<EncodedPacket> packets;
      // Each coded packet becomes its own buffer, so one Pull gives one packet. A null input
      // flushes the encoder.
      const HRESULT hr = EncodePcm(input, 0x674F, bitrate_, encoder_, packets, enc_rate_, enc_channels_);
      if (FAILED(hr)) return hr;
      for (const EncodedPacket& p : packets) {
        ComPtr<IMediaData> out = NewCodedBuffer(0x674F, enc_rate_, enc_channels_, {p});
        if (!out) return E_OUTOFMEMORY;
        out_.push_back(out);
      }
      return S_OK;
    }
    ComPtr<IMediaData> in = ComPtr<IUnknown>(input).As<IMediaData>();
    if (!in) return E_INVALIDARG;
    BYTE* data = nullptr;
    LONG size = 0;
    in->get_Buffer(&data);
    in->get_DataSize(&size);
    VARIANT_BOOL disc = VARIANT_FALSE;
    in->get_Discontinuity(&disc);
    double t = 0;
    in->get_TimeStamp(&t);
    if (disc) {
      // For example, a discontinuity at 1500 ms at 44100 Hz restarts the count at 66,150 samples,
      // so the next buffer is stamped 1500 ms.
      samples_ = static_cast<uint64_t>(std::max(0.0, t) * rate_ / 1000.0);
      if (decoder_) decoder_->Reset();
    }
    // A buffer without data still applies its discontinuity.
    if (!data || size <= 0 || !decoder_) return S_OK;
    pcm_.clear();
    if (!decoder_->Decode(data, static_cast<size_t>(size), pcm_)) return E_FAIL;
    // channels_ is at least 1: put_Format refuses zero, and the default is 2.
    const size_t n = pcm_.size() / static_cast<size_t>(channels_);
    if (n == 0) return S_OK;  // stream headers and damaged frames give no audio
    const std::vector<BYTE> bytes = AtSampleSize(pcm_, bits_);
    ComPtr<IMediaData> out = NewPcmBuffer(rate_, channels_, static_cast<LONG>(bytes.size() / pcm_.size() * 8),
                                          bytes.data(), bytes.size());
    if (!out) return E_OUTOFMEMORY;
    // Time stamps come from the running sample count rather than the input's stamps, so they
    // advance by exactly each buffer's duration until the next discontinuity.
    out->put_TimeStamp(static_cast<double>(samples_) * 1000.0 / rate_);
    out->put_Duration(static_cast<double>(n) * 1000.0 / rate_);
    samples_ += n;
    out_.push_back(out);
    return S_OK;
  }
  HRESULT Pull(IUnknown** output) override {
    if (!output) return E_POINTER;
    *output = nullptr;
    // Here an empty queue gives S_FALSE, while the other Pull methods in this file give S_OK.
    if (out_.empty()) return S_FALSE;
    ComPtr<IMediaData> f = out_.front();
    out_.pop_front();
    return Give(f, output);
  }
  HRESULT put_Format(IUnknown* format) override {
    ComPtr<IKOAAudioFormat> f = ComPtr<IUnknown>(format).As<IKOAAudioFormat>();
    if (!f) return E_INVALIDARG;
    LONG r = 0, c = 0, b = 0;
    f->get_SampleRate(&r);
    f->get_Channels(&c);
    f->get_SampleSize(&b);
    // A refused format leaves every setting as it was; bitrate, size and extra data are read only
    // after this check.
    if (r <= 0 || r > 1000000 || c <= 0 || c > 64) return E_INVALIDARG;
    rate_ = r;
    channels_ = c;
    f->get_Bitrate(&bitrate_);
    // Sizes other than 8, 16, 24 or 32 bits become 16.
    bits_ = (b == 8 || b == 16 || b == 24 || b == 32) ? b : 16;
    SAFEARRAY* extra = nullptr;
    f->get_ExtraData(&extra);
    setup_ = ArrayBytes(extra);
    if (extra) SafeArrayDestroy(extra);
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IAudioCodec::iid) return static_cast<IAudioCodec*>(this);
    if (iid == IAudioCodecHeader::iid) return static_cast<IAudioCodecHeader*>(this);
    return nullptr;
  }

 private:
  // Vorbis packets carried unchanged: from Ogg pages (as the reader hands Vorbis out) or one raw
  // packet per buffer; each lasts the samples its block sizes give.
  HRESULT CarryVorbis(IUnknown* input) {
    ComPtr<IMediaData> in = ComPtr<IUnknown>(input).As<IMediaData>();
    // A null input does nothing: carried packets leave nothing to flush.
    if (!input) return S_OK;
    if (!in) return E_INVALIDARG;
    BYTE* data = nullptr;
    LONG size = 0;
    in->get_Buffer(&data);
    in->get_DataSize(&size);
    if (!data || size < 18) return E_INVALIDARG;
    const size_t header = 18 + static_cast<size_t>(Le(data + 16, 2));
    if (Le(data, 2) != 0x674F || header > static_cast<size_t>(size)) return E_INVALIDARG;
    const BYTE* payload = data + header;
    const size_t bytes = static_cast<size_t>(size) - header;
    std::vector<std::vector<uint8_t>> packets;
    // ogg_ joins packets across pages and calls, and StartEncoding resets it. Packets numbered 0
    // to 2 are skipped, and the rest are carried.
    if (bytes >= 4 && std::memcmp(payload, "OggS", 4) == 0) {
      for (OggPackets::Packet& p : ogg_.Feed(payload, bytes))
        if (p.number >= 3) packets.push_back(std::move(p.data));
    } else if (bytes) {
      packets.emplace_back(payload, payload + bytes);
    }
    for (std::vector<uint8_t>& p : packets) {
      EncodedPacket e;
      // carry_ gives each packet's samples from its block sizes, and NewCodedBuffer turns them
      // into the buffer's duration.
      e.samples = carry_->Samples(p.data(), p.size());
      e.data = std::move(p);
      ComPtr<IMediaData> out = NewCodedBuffer(0x674F, enc_rate_, enc_channels_, {e});
      if (!out) return E_OUTOFMEMORY;
      out_.push_back(out);
    }
    return S_OK;
  }

  // 44100 Hz, 2 channels and 16 bits apply until put_Format.
  LONG state_ = 0, tag_ = 0, rate_ = 44100, channels_ = 2, bits_ = 16, bitrate_ = 0;
  bool encoding_ = false;
  std::vector<uint8_t> setup_;  // the format's codec private data
  std::unique_ptr<VorbisPacketClock> carry_;
  std::unique_ptr<AudioDecoder> decoder_;
  std::vector<int32_t> pcm_;
  OggPackets ogg_;
  std::unique_ptr<AudioEncoder> encoder_;
  LONG enc_rate_ = 0, enc_channels_ = 0;
  uint64_t samples_ = 0;
  std::deque<ComPtr<IMediaData>> out_;
};

// ---- Text renderer and blender -------------------------------------------------------------------

struct FrameView {
  BYTE* pixels = nullptr;
  LONG stride = 0, width = 0, height = 0;
  double time = 0, duration = 0;
};

// Fills v from a BGRA frame and succeeds only when its rows lie wholly inside the frame's buffer.
// Unlike Encode, a null plane or a zero stride is refused rather than filled in.
bool ViewOf(IUnknown* frame, FrameView& v) {
  ComPtr<IUncompressedVideoFrame> f = ComPtr<IUnknown>(frame).As<IUncompressedVideoFrame>();
  if (!f) return false;
  LONG space = 0;
  f->get_ColorSpace(&space);
  if ((space & 0x7FFFFFFF) != kColourSpaceBGRA32) return false;
  f->get_Plane(0, &v.pixels);
  f->get_Stride(0, &v.stride);
  f->get_Width(&v.width);
  f->get_Height(&v.height);
  f->get_TimeStamp(&v.time);
  f->get_Duration(&v.duration);
  LONG size = 0;
  f->get_BufferSize(&size);
  BYTE* buffer = nullptr;
  f->get_Buffer(&buffer);
  // Only draw into a plane that lies inside the frame's own buffer.
  if (!v.pixels || !buffer || v.width <= 0 || v.height <= 0 || v.stride < v.width * 4) return false;
  const int64_t need = int64_t{v.stride} * (v.height - 1) + int64_t{v.width} * 4;
  return v.pixels >= buffer && (v.pixels - buffer) + need <= size;
}

class CTextRenderer final : public ITextRenderer, public ISubpictureBlender, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_MEMBERS
  KOA_SLOT_IMPL(7)
  KOA_SLOT_IMPL(8)
  KOA_SLOT_IMPL(9)
  KOA_SLOT_IMPL(11)
  KOA_SLOT_IMPL(13)
  KOA_SLOT_IMPL(14)
  KOA_SLOT_IMPL(16)
  KOA_SLOT_IMPL(17) KOA_SLOT_IMPL(18) KOA_SLOT_IMPL(19) KOA_SLOTS10_IMPL(2) KOA_SLOT_IMPL(30)
      KOA_SLOT_IMPL(31) KOA_SLOT_IMPL(32) KOA_SLOT_IMPL(33) KOA_SLOT_IMPL(34) KOA_SLOT_IMPL(35)
          KOA_SLOT_IMPL(36) KOA_SLOT_IMPL(37) KOA_SLOT_IMPL(38)

      // "SetText": an empty value clears the text; otherwise a SetText command with Text, Time and Delay.
      HRESULT SetAdditionalParam(BSTR name, VARIANT value) override {
    // "ScriptHeader": an SSA/ASS script's header, whose styles and PlayRes the text is drawn in.
    if (com::BstrView(name) == u"ScriptHeader") {
      if (value.vt != VT_BSTR) return E_INVALIDARG;
      text_.SetHeader(com::Utf8FromUtf16(com::BstrView(value.bstrVal)));
      // Every change to the header, fonts or entries clears drawn_, so the next Draw hands the
      // renderer the current entries again.
      drawn_ = false;
      return S_OK;
    }
    // "AttachedFont": a font file (an array of bytes) that the header's styles may name.
    if (com::BstrView(name) == u"AttachedFont") {
      if (value.vt != (VT_ARRAY | VT_UI1) || !value.parray || SafeArrayGetDim(value.parray) != 1 ||
          value.parray->cbElements != 1)
        return E_INVALIDARG;
      void* p = nullptr;
      if (FAILED(SafeArrayAccessData(value.parray, &p))) return E_INVALIDARG;
      // The font bytes are read while the array is locked, and the count of its one dimension is
      // the font's size.
      const bool taken = text_.AddFont(static_cast<const uint8_t*>(p), value.parray->rgsabound[0].cElements);
      SafeArrayUnaccessData(value.parray);
      drawn_ = false;
      return taken ? S_OK : E_INVALIDARG;
    }
    // Names other than these three are ignored with S_OK.
    if (com::BstrView(name) != u"SetText") return S_OK;
    if (value.vt != VT_BSTR) return E_INVALIDARG;
    const std::u16string_view text = com::BstrView(value.bstrVal);
    if (text.empty()) {
      entries_.clear();
      drawn_ = false;
      return S_OK;
    }
    const std::string utf8 = com::Utf8FromUtf16(text);
    // Expected shape is SetText, then TextSettings holding Text, Time and Delay. A missing Delay
    // reads as 0, and such an entry is never due.
    pugi::xml_document doc;
    if (!doc.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8))
      return E_INVALIDARG;
    const pugi::xml_node s = doc.child("SetText").child("TextSettings");
    if (!s) return E_INVALIDARG;
    Entry e;
    e.text = s.child("Text").child_value();
    e.start = s.child("Time").text().as_double();
    e.delay = s.child("Delay").text().as_double();
    entries_.push_back(std::move(e));
    // Only the latest kKeep entries are kept, oldest dropped first.
    if (entries_.size() > kKeep) entries_.pop_front();
    drawn_ = false;
    return S_OK;
  }
  HRESULT get_Picture(IUnknown** picture) override {
    ComPtr<ISubpictureData> d;
    HRESULT hr = com::Create<CSubpictureData>(nullptr, ISubpictureData::iid, d.PutVoid());
    if (FAILED(hr)) return hr;
    // The latest entry's raw text, override blocks included, goes into the holder. No entries give
    // an empty sample.
    const std::string text = entries_.empty() ? std::string() : entries_.back().text;
    ComPtr<IMediaData> data = NewSubtitleData(text.data(), text.size());
    if (!data) return E_OUTOFMEMORY;
    d->put_Data(data);
    return Give(d, picture);
  }
  HRESULT GetSample(double time, IUnknown** sample) override {
    if (!sample) return E_POINTER;
    *sample = nullptr;
    // Nothing due at time gives null with S_OK.
    const Entry* e = Due(time);
    if (!e) return S_OK;
    // The text without the override blocks that style it.
    std::string text;
    // Strips override blocks; for example, "{\b1}Hi{\b0}!" gives "Hi!". A "{" with no closing "}"
    // is kept as text.
    for (size_t i = 0; i < e->text.size(); ++i) {
      const size_t close = e->text[i] == '{' ? e->text.find('}', i + 1) : std::string::npos;
      if (close != std::string::npos)
        i = close;
      else
        text += e->text[i];
    }
    ComPtr<IMediaData> s = NewSubtitleData(text.data(), text.size());
    if (!s) return E_OUTOFMEMORY;
    s->put_TimeStamp(e->start);
    s->put_Duration(e->delay);
    return Give(s, sample);
  }
  HRESULT Draw(IUnknown* frame) override {
    FrameView v;
    if (!ViewOf(frame, v)) return E_INVALIDARG;
    // Draws only when an entry is due at the frame's time. The renderer is handed all kept entries
    // only when they changed since the last Draw.
    if (!Due(v.time)) return S_OK;
    if (!drawn_) {
      std::vector<TextSubtitleRenderer::Event> events;
      for (const Entry& e : entries_) events.push_back({e.text, e.start, e.delay});
      text_.SetEvents(events);
      drawn_ = true;
    }
    return text_.Draw(v.time, v.pixels, v.stride, v.width, v.height) ? S_OK : E_FAIL;
  }
  // Lays a decoded subpicture onto the frame at its place, its canvas scaled so that the picture
  // takes width x height pixels (mode 1, the only one).
  HRESULT Blend(IUnknown* frame, IUnknown* picture, LONG width, LONG height, LONG) override {
    FrameView v;
    // Only samples made by this library that hold a picture can be blended; packets and foreign
    // samples are refused.
    if (!ViewOf(frame, v) || !picture || width <= 0 || height <= 0) return E_INVALIDARG;
    CSubtitleData* data = nullptr;
    ComPtr<IUnknown> held = CSubtitleData::Of(picture, &data);
    std::optional<SubtitleBitmap> b = data ? data->Picture() : std::nullopt;
    if (!b) return E_INVALIDARG;
    // The scale is the requested size over the picture's size. For example, a 720x576 picture
    // asked at 1920x1080 scales by 2.667 across and 1.875 down.
    BlendPicture(v.pixels, v.stride, v.width, v.height, *b, static_cast<double>(width) / b->width,
                 static_cast<double>(height) / b->height);
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == ITextRenderer::iid) return static_cast<ITextRenderer*>(this);
    if (iid == ISubpictureBlender::iid) return static_cast<ISubpictureBlender*>(this);
    return nullptr;
  }

 private:
  struct Entry {
    std::string text;
    double start = 0, delay = 0;
  };
  static constexpr size_t kKeep = 64;
  // Searches newest first, so when entries overlap the one added last wins. Start is inclusive and
  // end exclusive.
  const Entry* Due(double t) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (t >= it->start && t < it->start + it->delay) return &*it;
    return nullptr;
  }
  std::deque<Entry> entries_;
  TextSubtitleRenderer text_;
  bool drawn_ = false;  // the renderer holds the entries as they are
};

// ---- Subpicture decoder --------------------------------------------------------------------------

// The 16 little-endian 32-bit values of a 64-byte palette array.
HRESULT PaletteValues(SAFEARRAY* palette, uint32_t (&values)[16]) {
  // The array must hold exactly 64 one-byte elements in all. Each 4-byte group is read
  // little-endian, so bytes 10 20 30 00 give 0x00302010.
  if (!palette || palette->cbElements != 1) return E_INVALIDARG;
  uint64_t count = 1;
  for (UINT i = 0; i < SafeArrayGetDim(palette); ++i) count *= palette->rgsabound[i].cElements;
  if (count != 64) return E_INVALIDARG;
  void* p = nullptr;
  if (FAILED(SafeArrayAccessData(palette, &p))) return E_FAIL;
  for (int i = 0; i < 16; ++i) values[i] = Le(static_cast<const BYTE*>(p) + 4 * i, 4);
  SafeArrayUnaccessData(palette);
  return S_OK;
}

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
    // An empty packet is not an error: S_FALSE, and nothing is queued.
    if (!data || size <= 0) return S_FALSE;
    std::optional<SubtitleBitmap> picture = decoder_.Decode(data, static_cast<size_t>(size));
    if (!picture) return S_FALSE;  // damaged, or nothing to show
    // Start and stop are read before the picture is moved out. They are offsets from the packet's
    // time, so a packet at 5000 ms with start 100 and stop 2100 gives a picture at 5100 lasting
    // 2000 ms.
    const double start = picture->start_ms, stop = picture->stop_ms;
    ComPtr<IMediaData> out = NewSubtitlePicture(std::move(*picture));
    if (!out) return E_OUTOFMEMORY;
    double t = 0;
    in->get_TimeStamp(&t);
    out->put_TimeStamp(t + start);
    // A stop that is not after start gives a duration of 0.
    out->put_Duration(stop > start ? stop - start : 0);
    out_.push_back(out);
    return S_OK;
  }
  HRESULT Pull(IUnknown** picture) override {
    if (!picture) return E_POINTER;
    *picture = nullptr;
    if (out_.empty()) return S_OK;
    ComPtr<IMediaData> f = out_.front();
    out_.pop_front();
    return Give(f, picture);
  }
  HRESULT SetPalette(SAFEARRAY* palette) override {
    uint32_t rgb[16];
    // A refused array leaves the decoder's earlier palette in place, and each entry is converted
    // once here.
    if (HRESULT hr = PaletteValues(palette, rgb); hr != S_OK) return hr;
    for (uint32_t& v : rgb) v = IndexColourFromPaletteEntry(v);
    decoder_.SetPalette(rgb);
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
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
    // Pictures this library decoded are encoded with the input's duration. Any other sample must
    // parse as a subpicture packet and is copied unchanged. Either way, the output takes the
    // input's time and duration.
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
    if (std::optional<SubtitleBitmap> picture = own ? own->Picture() : std::nullopt) {
      // An empty result from the encoder fails the call.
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
    out->put_TimeStamp(t);
    out->put_Duration(d);
    return Give(out, packet);
  }
  // The 16 palette entries as the subtitle data format carries them (V, U, Y), as the decoder takes them.
  HRESULT SetPalette(SAFEARRAY* palette) override {
    uint32_t rgb[16];
    // The same conversion as the decoder's SetPalette; a refused array leaves the earlier palette.
    if (HRESULT hr = PaletteValues(palette, rgb); hr != S_OK) return hr;
    for (uint32_t& v : rgb) v = IndexColourFromPaletteEntry(v);
    encoder_.SetPalette(rgb);
    return S_OK;
  }
  HRESULT SetSize(LONG height, LONG width) override {
    // Height comes first in and width first out to the encoder. Sides above 4096 are refused.
    if (height <= 0 || width <= 0 || height > 4096 || width > 4096) return E_INVALIDARG;
    encoder_.SetSize(width, height);
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == ISubpictureEncoder::iid) return static_cast<ISubpictureEncoder*>(this);
    if (iid == ISubpictureEncoderSize::iid) return static_cast<ISubpictureEncoderSize*>(this);
    return nullptr;
  }

 private:
  DvdSubpictureEncoder encoder_;
};

}  // namespace

// Registers each creatable class with its class id and names. CAudioConverterPosition and
// CAudioConverterInfo are not listed; they are reached only through the converter.
KOA_OBJECT_ENTRY(CLSID_CSubtitleData, CSubtitleData, "KoaOutside.SubtitleData", "KoaOutside.SubtitleData.1",
                 "CSubtitleData Object")
KOA_OBJECT_ENTRY(CLSID_CSubpictureData, CSubpictureData, "KoaOutside.SubpictureData",
                 "KoaOutside.SubpictureData.1", "CSubpictureData Object")
KOA_OBJECT_ENTRY(CLSID_CFileInfo, CFileInfo, "KoaOutside.FileInfo", "KoaOutside.FileInfo.1",
                 "CFileInfo Object")
KOA_OBJECT_ENTRY(CLSID_CVideoTransformFilter, CVideoTransformFilter, "KoaOutside.VideoTransformFilter",
                 "KoaOutside.VideoTransformFilter.1", "Video transform filter")
KOA_OBJECT_ENTRY(CLSID_CAudioConverter, CAudioConverter, "KoaOutside.AudioConverter",
                 "KoaOutside.AudioConverter.1", "Audio converter")
KOA_OBJECT_ENTRY(CLSID_CAudioCodec, CAudioCodec, "KoaOutside.AudioCodec", "KoaOutside.AudioCodec.1",
                 "Audio codec")
KOA_OBJECT_ENTRY(CLSID_CTextRenderer, CTextRenderer, "KoaOutside.TextRenderer", "KoaOutside.TextRenderer.1",
                 "CTextRenderer Object")
KOA_OBJECT_ENTRY(CLSID_CSubpictureEncoder, CSubpictureEncoder, "KoaOutside.SubpictureEncoder",
                 "KoaOutside.SubpictureEncoder.1", "CSubpictureEncoder Object")
KOA_OBJECT_ENTRY(CLSID_CSubpictureDecoder, CSubpictureDecoder, "KoaOutside.SubpictureDecoder",
                 "KoaOutside.SubpictureDecoder.1", "CSubpictureDecoder Object")

}  // namespace koa::outside
