// The reader engine seen by the Matroska file object, and the outside subtitle objects the engine uses,
// made through COM.
#include "mkvstore/com/media_source.h"

#include <cstring>

#include "common/media.h"
#include "mkvstore/reader/matroska_reader.h"
#include "outside/mkvside/mkvside.h"

namespace koa::mkvcom {

namespace {

using com::ComPtr;

// An outside COM object carried through the engine.
class ComOutside : public mkv::OutsideObject {
 public:
  // Keeps a COM reference alive for as long as any shared OutsideRef to it exists, so the engine
  // can hold and pass COM objects without seeing COM types.
  explicit ComOutside(ComPtr<IUnknown> p) : p_(std::move(p)) {}
  IUnknown* Get() const { return p_.Get(); }

 private:
  ComPtr<IUnknown> p_;
};

// A null pointer gives an empty reference rather than a wrapper around null.
mkv::OutsideRef Wrap(IUnknown* p) {
  if (!p) return nullptr;
  return std::make_shared<ComOutside>(ComPtr<IUnknown>(p));
}

// Returns a borrowed pointer with no AddRef, and null for anything that is not a ComOutside,
// including ComPicture references, which UnwrapAny handles.
IUnknown* Unwrap(const mkv::OutsideRef& r) {
  auto* c = dynamic_cast<ComOutside*>(r.get());
  return c ? c->Get() : nullptr;
}

// Holds a raw, non-owning IMediaData pointer, so a ComFrame must not outlive the frame it was
// built from. Width and Height read 0 when the frame lacks IUncompressedVideoFrame, and every
// getter ignores the HRESULT, so a failed call reads as 0.
class ComFrame : public mkv::SubtitleFrame {
 public:
  explicit ComFrame(IMediaData* frame)
      : media_(frame), picture_(ComPtr<IUnknown>(frame).As<IUncompressedVideoFrame>()) {}
  double TimeStamp() const override {
    double v = 0;
    media_->get_TimeStamp(&v);
    return v;
  }
  double Duration() const override {
    double v = 0;
    media_->get_Duration(&v);
    return v;
  }
  int32_t Width() const override {
    LONG v = 0;
    if (picture_) picture_->get_Width(&v);
    return v;
  }
  int32_t Height() const override {
    LONG v = 0;
    if (picture_) picture_->get_Height(&v);
    return v;
  }
  IUnknown* Unknown() const { return media_; }

 private:
  IMediaData* media_;
  ComPtr<IUncompressedVideoFrame> picture_;
};

// The size cap keeps the byte count inside LONG. A size of 0 allocates an empty buffer and skips
// the copy, and the copy is also skipped when no buffer pointer comes back, leaving the sample
// allocated but unfilled.
ComPtr<IMediaData> MakeDataSample(const uint8_t* bytes, size_t size) {
  ComPtr<IMediaData> s;
  if (size > 0x7FFFFF00u) return nullptr;
  if (FAILED(CoCreateInstance(CLSID_CSubtitleData, nullptr, CLSCTX_ALL, IID_IMediaData, s.PutVoid())) || !s)
    return nullptr;
  if (FAILED(s->AllocateBuffer(static_cast<LONG>(size)))) return nullptr;
  BYTE* p = nullptr;
  if (size && SUCCEEDED(s->get_Buffer(&p)) && p) std::memcpy(p, bytes, size);
  return s;
}

class ComTextRenderer : public mkv::TextRenderer {
 public:
  explicit ComTextRenderer(ComPtr<ITextRenderer> r) : r_(std::move(r)) {}
  // The value travels as a BSTR variant, and VariantClear frees that BSTR once the renderer call
  // returns.
  void SetAdditionalParam(const std::u16string& name, const std::u16string& value) override {
    com::Bstr n(name);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = com::BstrFromUtf16(value);
    r_->SetAdditionalParam(n, v);
    VariantClear(&v);
  }
  // "AttachedFont": the font file's bytes as an array of bytes.
  void AddFont(const uint8_t* bytes, size_t size) override {
    // Empty or oversized fonts are dropped without notice. The array is destroyed after the call
    // whether or not the copy succeeded.
    if (size == 0 || size > 0x7FFFFF00u) return;
    SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(size));
    if (!sa) return;
    void* p = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(sa, &p))) {
      std::memcpy(p, bytes, size);
      SafeArrayUnaccessData(sa);
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_ARRAY | VT_UI1;
      v.parray = sa;
      r_->SetAdditionalParam(com::Bstr(std::u16string_view(u"AttachedFont")), v);
    }
    SafeArrayDestroy(sa);
  }
  // Walks the picture to its subpicture data and then to the inner media data, and returns a full
  // duplicate of it. Any step that lacks the expected interface gives a null reference, as does a
  // failed duplicate, because Wrap turns null into an empty ref.
  mkv::OutsideRef DuplicateRenderedData() override {
    ComPtr<IUnknown> picture;
    r_->get_Picture(picture.Put());
    ComPtr<ISubpictureData> data = picture.As<ISubpictureData>();
    if (!data) return nullptr;
    ComPtr<IUnknown> inner;
    data->get_Data(inner.Put());
    ComPtr<IMediaData> media = inner.As<IMediaData>();
    if (!media) return nullptr;
    ComPtr<IUnknown> copy;
    media->CreateDuplicate(kDuplicateAll, copy.Put());
    return Wrap(copy);
  }
  // The static_cast requires a ComFrame; the only SubtitleFrame made in this file is the temporary
  // one in EngineSource::DrawSubtitle.
  int32_t Draw(mkv::SubtitleFrame& frame) override {
    return r_->Draw(static_cast<ComFrame&>(frame).Unknown());
  }
  // An empty reference comes back when the renderer yields no sample at that time.
  mkv::OutsideRef SampleAt(double time_ms) override {
    ComPtr<IUnknown> s;
    r_->GetSample(time_ms, s.Put());
    return Wrap(s);
  }

 private:
  ComPtr<ITextRenderer> r_;
};

class ComPicture : public mkv::SubtitlePicture {
 public:
  // Every getter ignores the HRESULT, so a failed read returns 0.
  explicit ComPicture(ComPtr<ISubtitleSample> s) : s_(std::move(s)) {}
  void SetTimes(double start, double duration) override {
    s_->put_TimeStamp(start);
    s_->put_Duration(duration);
  }
  double Start() const override {
    double v = 0;
    s_->get_TimeStamp(&v);
    return v;
  }
  double Duration() const override {
    double v = 0;
    s_->get_Duration(&v);
    return v;
  }
  int32_t Width() const override {
    LONG v = 0;
    s_->get_Width(&v);
    return v;
  }
  int32_t Height() const override {
    LONG v = 0;
    s_->get_Height(&v);
    return v;
  }
  IUnknown* Unknown() const { return s_.Get(); }

 private:
  ComPtr<ISubtitleSample> s_;
};

// The engine hands pictures back as OutsideRef; this finds the COM object inside either form.
IUnknown* UnwrapAny(const mkv::OutsideRef& r) {
  if (auto* p = dynamic_cast<ComPicture*>(r.get())) return p->Unknown();
  return Unwrap(r);
}

class ComSubpictureDecoder : public mkv::SubpictureDecoder {
 public:
  explicit ComSubpictureDecoder(ComPtr<ISubpictureDecoder> d) : d_(std::move(d)) {}
  // Each chunk gets a fresh data sample. The result is false only when that sample cannot be made,
  // since the decoder's own Push result is not checked.
  bool Push(const uint8_t* bytes, size_t size) override {
    ComPtr<IMediaData> s = MakeDataSample(bytes, size);
    if (!s) return false;
    d_->Push(s);
    return true;
  }
  // Returns null when the decoder gives nothing that exposes ISubtitleSample.
  std::shared_ptr<mkv::SubtitlePicture> Pull() override {
    ComPtr<IUnknown> out;
    d_->Pull(out.Put());
    ComPtr<ISubtitleSample> s = out.As<ISubtitleSample>();
    if (!s) return nullptr;
    return std::make_shared<ComPicture>(s);
  }
  void SetPalette(const uint8_t (&palette)[64]) override {
    // The 64 palette bytes are laid out as a two-dimensional VT_I1 array with bounds of 4 and 16
    // elements, each starting at index 0. The array is destroyed after SetPalette returns.
    SAFEARRAYBOUND bounds[2] = {{4, 0}, {16, 0}};
    SAFEARRAY* sa = SafeArrayCreate(VT_I1, 2, bounds);
    if (!sa) return;
    void* p = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(sa, &p))) {
      std::memcpy(p, palette, 64);
      SafeArrayUnaccessData(sa);
      d_->SetPalette(sa);
    }
    SafeArrayDestroy(sa);
  }

 private:
  ComPtr<ISubpictureDecoder> d_;
};

class ComBlender : public mkv::SubpictureBlender {
 public:
  explicit ComBlender(ComPtr<ISubpictureBlender> b) : b_(std::move(b)) {}
  // Both casts require objects made in this file: a ComFrame and a ComPicture from
  // ComSubpictureDecoder::Pull.
  int32_t Blend(mkv::SubtitleFrame& frame, mkv::SubtitlePicture& picture, int32_t width,
                int32_t height) override {
    return b_->Blend(static_cast<ComFrame&>(frame).Unknown(), static_cast<ComPicture&>(picture).Unknown(),
                     width, height, 1);
  }

 private:
  ComPtr<ISubpictureBlender> b_;
};

// The factory handed to the reader engine. Each Create method returns null when the COM object
// cannot be created or lacks the interface.
class ComSubtitleHost : public mkv::SubtitleHost {
 public:
  std::unique_ptr<mkv::TextRenderer> CreateTextRenderer() override {
    ComPtr<ITextRenderer> r;
    if (FAILED(CoCreateInstance(CLSID_CTextRenderer, nullptr, CLSCTX_ALL, ITextRenderer::iid, r.PutVoid())) ||
        !r)
      return nullptr;
    return std::make_unique<ComTextRenderer>(r);
  }
  std::unique_ptr<mkv::SubpictureDecoder> CreateSubpictureDecoder() override {
    ComPtr<ISubpictureDecoder> d;
    if (FAILED(CoCreateInstance(CLSID_CSubpictureDecoder, nullptr, CLSCTX_ALL, ISubpictureDecoder::iid,
                                d.PutVoid())) ||
        !d)
      return nullptr;
    return std::make_unique<ComSubpictureDecoder>(d);
  }
  std::unique_ptr<mkv::SubpictureBlender> CreateBlender() override {
    // The blender is obtained from the text renderer class, queried for ISubpictureBlender.
    ComPtr<ISubpictureBlender> b;
    if (FAILED(CoCreateInstance(CLSID_CTextRenderer, nullptr, CLSCTX_ALL, ISubpictureBlender::iid,
                                b.PutVoid())) ||
        !b)
      return nullptr;
    return std::make_unique<ComBlender>(b);
  }
  mkv::OutsideRef CreateDataSample(const uint8_t* bytes, size_t size) override {
    ComPtr<IMediaData> s = MakeDataSample(bytes, size);
    return s ? Wrap(s.As<IUnknown>()) : nullptr;
  }
  // Accepts either a decoder picture or a plain wrapped object and nests it inside a new
  // subpicture data object. A null or unknown sample, or a failed put_Data, gives an empty
  // reference.
  mkv::OutsideRef WrapDataFormat(const mkv::OutsideRef& sample) override {
    IUnknown* inner = UnwrapAny(sample);
    if (!inner) return nullptr;
    ComPtr<ISubpictureData> d;
    if (FAILED(CoCreateInstance(CLSID_CSubpictureData, nullptr, CLSCTX_ALL, ISubpictureData::iid,
                                d.PutVoid())) ||
        !d)
      return nullptr;
    if (FAILED(d->put_Data(inner))) return nullptr;
    return Wrap(d.As<IUnknown>());
  }
};

// host_ must stay declared before r_: members are built in declaration order, so the host exists
// before the reader receives host_.get(), and it is destroyed after the reader. An empty cluster
// table reaches the reader as a null pointer with size 0.
class EngineSource final : public MediaSource {
 public:
  EngineSource(libebml::EbmlStream& stream, libebml::EbmlElement* segment, libebml::IOCallback& file,
               void* owner, const std::vector<uint8_t>& table)
      : host_(std::make_unique<ComSubtitleHost>()),
        r_(std::make_unique<mkv::CMatroskaReader>(stream, segment, file, owner,
                                                  table.empty() ? nullptr : table.data(), table.size(),
                                                  host_.get())) {}

  bool HasVideoTrack() const override { return r_->HasVideoTrack(); }
  bool HasVideo() const override { return r_->HasVideo(); }
  int32_t VideoCodecCode() const override { return r_->VideoCodecCode(); }
  uint32_t VideoFourCC() const override { return r_->VideoFourCC(); }
  uint32_t VideoPixelWidth() const override { return r_->VideoPixelWidth(); }
  uint32_t VideoPixelHeight() const override { return r_->VideoPixelHeight(); }
  uint32_t VideoDisplayWidth() const override { return r_->VideoDisplayWidth(); }
  uint32_t VideoDisplayHeight() const override { return r_->VideoDisplayHeight(); }
  uint64_t VideoFrameDuration() const override { return r_->VideoFrameDuration(); }
  uint16_t VideoBitCount() const override { return r_->VideoBitCount(); }
  std::vector<uint8_t> VideoCodecPrivate() const override {
    mkv::Bytes b;
    r_->VideoCodecPrivate(b, false);
    return b;
  }
  // Only the pointer is copied, so frame.data points into the reader's buffer and stays valid only
  // until the track is read again.
  bool NextVideoFrame(Frame& frame) override {
    mkv::FrameView v;
    if (!r_->ReadVideoFrame(v)) return false;
    frame.data = v.data;
    frame.size = v.size;
    frame.has_data = v.has_data;
    frame.time_ns = v.time_ns;
    frame.key = v.key;
    return true;
  }
  bool ReadVideoFrameInfo(uint32_t& size, double& time_ms) override {
    int32_t s = 0;
    const bool ok = r_->ReadVideoFrameInfo(s, time_ms);
    // A negative size from the reader is reported as 0, while the ok flag passes through
    // unchanged.
    size = s > 0 ? static_cast<uint32_t>(s) : 0;
    return ok;
  }
  uint64_t VideoFrameTime() override { return r_->VideoFrameTime(); }
  uint64_t VideoEndTime() override { return r_->VideoEndTime(); }
  bool SeekVideoKeyFrame(uint64_t t) override { return r_->SeekVideoKeyFrame(t); }
  bool SeekVideoNextKeyFrame(uint64_t t) override { return r_->SeekVideoNextKeyFrame(t); }

  bool HasAudio() const override { return r_->HasAudio(); }
  int32_t AudioTrackCount() const override { return static_cast<int32_t>(r_->AudioTrackCount()); }
  void SelectAudioTrack(int64_t index) override { r_->SelectAudioTrack(index); }
  int32_t CurrentAudioTrackIndex() const override {
    return static_cast<int32_t>(r_->CurrentAudioTrackIndex());
  }
  std::vector<uint8_t> AudioFormatHeader() const override {
    const mkv::Bytes* h = r_->AudioFormatHeader();
    return h ? *h : std::vector<uint8_t>();
  }
  uint16_t AudioLanguage() const override { return r_->AudioLanguage(); }
  uint16_t AudioChannels() const override { return r_->AudioChannels(); }
  uint32_t AudioSampleRate() const override { return r_->AudioSampleRate(); }
  uint32_t AudioChannelMask() const override { return r_->AudioChannelMask(); }
  uint16_t AudioBitDepth() const override { return r_->AudioBitDepth(); }
  std::vector<uint8_t> AudioCodecPrivate() const override {
    const mkv::Bytes* p = r_->AudioCodecPrivate();
    return p ? *p : std::vector<uint8_t>();
  }
  bool SeekAudio(uint64_t t) override { return r_->SeekAudio(t); }
  uint64_t AudioFrameTime() override { return r_->AudioFrameTime(); }
  uint64_t AudioEndTime() override { return r_->AudioEndTime(); }
  // Returns false only at the end of the track. A frame without data, one over the size cap, or
  // one whose buffer cannot be made still returns true with a null frame, so callers keep reading.
  bool ReadCompressedAudioFrame(IUnknown** frame) override {
    *frame = nullptr;
    mkv::AudioFrame f;
    if (!r_->ReadCompressedAudioFrame(f)) return false;
    if (!f.has_data || f.data.size() > static_cast<size_t>(0x7FFFFF00)) return true;
    ComPtr<IAudioBuffer> b;
    if (FAILED(CoCreateInstance(CLSID_CAudioBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioBuffer,
                                b.PutVoid())) ||
        !b)
      return true;
    const LONG n = static_cast<LONG>(f.data.size());
    if (FAILED(b->AllocateBuffer(n))) return true;
    b->put_DataSize(n);
    // Nanoseconds become milliseconds, for example 33,000,000 ns gives a timestamp of 33.0.
    b->put_TimeStamp(static_cast<double>(f.time_ns) / 1e6);
    BYTE* p = nullptr;
    if (n && SUCCEEDED(b->get_Buffer(&p)) && p) std::memcpy(p, f.data.data(), f.data.size());
    *frame = b.As<IUnknown>().Detach();
    return true;
  }

  int32_t SubtitleTrackCount() const override { return static_cast<int32_t>(r_->SubtitleTrackCount()); }
  void SelectSubtitleTrack(int32_t index) override { r_->SelectSubtitleTrack(index); }
  bool SeekSubtitle(uint64_t t) override { return r_->SeekSubtitle(t); }
  void DrawSubtitle(IMediaData* frame) override {
    // The ComFrame lives on the stack only for this call, which matches its non-owning pointer.
    ComFrame f(frame);
    r_->DrawSubtitle(f);
  }
  void GetSubtitleAt(IUnknown** sample, double time_ms) override {
    *sample = nullptr;
    mkv::OutsideRef out;
    r_->GetSubtitleAt(out, time_ms);
    // UnwrapAny borrows, so the AddRef gives the caller its own reference to release. With nothing
    // at that time, *sample stays null.
    if (IUnknown* p = UnwrapAny(out)) {
      p->AddRef();
      *sample = p;
    }
  }
  void GetSubtitleDataFormat(IUnknown** format) override {
    *format = nullptr;
    mkv::OutsideRef out;
    r_->GetSubtitleDataFormat(out);
    if (IUnknown* p = UnwrapAny(out)) {
      p->AddRef();
      *format = p;
    }
  }
  std::u16string BuildSubtitleXml() override { return r_->BuildSubtitleXml(); }

  // Names pair with starts by index, and a start without a matching name gets an empty name.
  std::vector<Chapter> Chapters() const override {
    std::vector<Chapter> out;
    const auto& starts = r_->ChapterStarts();
    const auto& names = r_->ChapterNames();
    for (size_t i = 0; i < starts.size(); ++i) out.push_back({starts[i], i < names.size() ? names[i] : u""});
    return out;
  }
  std::vector<uint64_t> ClusterIndex() const override { return r_->ClusterIndex(); }

 private:
  std::unique_ptr<ComSubtitleHost> host_;
  std::unique_ptr<mkv::CMatroskaReader> r_;
};

}  // namespace

// The owner is passed on to the reader engine as an untyped pointer together with a copy-free view
// of the cluster table.
std::unique_ptr<MediaSource> OpenMediaSource(libebml::EbmlStream& stream, libebml::EbmlElement* segment,
                                             libebml::IOCallback& file, IUnknown* owner,
                                             const std::vector<uint8_t>& cluster_table) {
  return std::make_unique<EngineSource>(stream, segment, file, owner, cluster_table);
}

}  // namespace koa::mkvcom
