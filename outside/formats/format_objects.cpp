// The KoaFormatBook3 format objects: property holders describing a video or audio stream, with
// duplication and the WAVEFORMATEX form of an audio format.
#include <algorithm>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "outside/formats/formats.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"

namespace koa::outside {
namespace {

using com::ComPtr;
using Bytes = std::vector<uint8_t>;

// Header values beyond this are refused: a WAVEFORMATEX extension is at most 64 KiB.
constexpr LONG kMaxHeader = 18 + 0xFFFF;

// Copies b into a new one-dimensional VT_UI1 SAFEARRAY that the caller then owns. An empty vector
// yields a null array with S_OK rather than a zero-length one, and that null is how get_ExtraData
// reports that no data is set.
HRESULT BytesToArray(const Bytes& b, SAFEARRAY** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (b.empty()) return S_OK;
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(b.size()));
  if (!sa) return E_OUTOFMEMORY;
  void* p = nullptr;
  // If locking fails, the new array is destroyed here so nothing leaks, and *out stays null.
  if (FAILED(SafeArrayAccessData(sa, &p))) {
    SafeArrayDestroy(sa);
    return E_FAIL;
  }
  std::memcpy(p, b.data(), b.size());
  SafeArrayUnaccessData(sa);
  *out = sa;
  return S_OK;
}

// Replaces *out with the bytes of a one-dimensional array of one-byte elements. A null array, or
// one whose upper bound is below its lower bound, leaves *out empty and succeeds, so
// put_ExtraData(null) clears the stored data.
HRESULT ArrayToBytes(SAFEARRAY* sa, Bytes* out) {
  // The clear comes before any check, so a rejected array also leaves *out empty.
  out->clear();
  if (!sa) return S_OK;
  // Arrays of several dimensions or wider elements are refused; a VT_I4 vector has element size 4
  // and gets E_INVALIDARG.
  if (SafeArrayGetDim(sa) != 1 || SafeArrayGetElemsize(sa) != 1) return E_INVALIDARG;
  LONG lo = 0, hi = -1;
  if (FAILED(SafeArrayGetLBound(sa, 1, &lo)) || FAILED(SafeArrayGetUBound(sa, 1, &hi))) return E_INVALIDARG;
  if (hi < lo) return S_OK;
  void* p = nullptr;
  if (FAILED(SafeArrayAccessData(sa, &p))) return E_FAIL;
  const auto* b = static_cast<const uint8_t*>(p);
  // The count is taken in 64 bits so hi - lo + 1 cannot overflow a LONG. With lower bound 1 and
  // upper bound 4 the vector receives 4 bytes, because bounds need not start at 0.
  out->assign(b, b + (static_cast<int64_t>(hi) - lo + 1));
  SafeArrayUnaccessData(sa);
  return S_OK;
}

// Reads n bytes at p as a little-endian unsigned value, starting from the last byte and shifting
// left. Bytes 0x34 0x12 with n 2 give 0x1234; n must be at most 4 to fit the result.
uint32_t Le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Everything any format object holds; each class exposes its part.
struct Settings {
  // video
  LONG fcc = 0, video_bitrate = 0, width = 0, height = 0, color_space = 0, aspect_x = 0, aspect_y = 0,
       codec_type = 0;
  double frame_rate = 0;
  // audio
  LONG tag = 0, rate = 0, audio_bitrate = 0, channels = 0, sample_size = 0, block_align = 0, mask = 0;
  Bytes header_extension;  // the bytes after the 18-byte WAVEFORMATEX
  Bytes extra;             // ExtraData of the audio, H.264 and MPEGs formats
  // codec specific
  LONG bvop_max_frames = 0, vbr_method = 0, profile_level = 0, vorbis_mode = 0;
  VARIANT_BOOL apple = VARIANT_FALSE, vbr_header = VARIANT_FALSE, reservoir = VARIANT_FALSE,
               block_type = VARIANT_FALSE, short_blocks = VARIANT_FALSE, strict_iso = VARIANT_FALSE;
  // Additional parameters are keyed by the exact name given, so "Mode" and "mode" are separate
  // entries, unlike property names, which PropertyDispatch matches without regard to case.
  std::map<std::u16string, com::Variant> params;
};

// A property reachable by name through IDispatch; its DISPID is the slot of its getter.
struct Prop {
  const char* name;
  // The DISPID equals the vtable slot of the getter in formats.h, and a put reaches the same id
  // through DISPATCH_PROPERTYPUT.
  DISPID id;
  // kind says which of the three member pointers is set; the other two stay null, and Invoke reads
  // only the one that matches kind.
  enum Kind { Long, Double, Bool } kind;
  LONG Settings::*l = nullptr;
  double Settings::*d = nullptr;
  VARIANT_BOOL Settings::*b = nullptr;
};

// L and B build Long and Bool entries; the single Double entry, FrameRate, is written out in full
// in kVideoProps.
constexpr Prop L(const char* n, DISPID id, LONG Settings::*f) {
  return {n, id, Prop::Long, f, nullptr, nullptr};
}
constexpr Prop B(const char* n, DISPID id, VARIANT_BOOL Settings::*f) {
  return {n, id, Prop::Bool, nullptr, nullptr, f};
}

// InternalCodecType is 30 rather than 29 because slot 29 is taken by a KOA_SLOT entry in
// IKOAVideoFormat.
const Prop kVideoProps[] = {L("fccHandler", 13, &Settings::fcc),
                            L("Bitrate", 15, &Settings::video_bitrate),
                            {"FrameRate", 17, Prop::Double, nullptr, &Settings::frame_rate, nullptr},
                            L("Width", 19, &Settings::width),
                            L("Height", 21, &Settings::height),
                            L("ColorSpace", 23, &Settings::color_space),
                            L("AspectRatioX", 25, &Settings::aspect_x),
                            L("AspectRatioY", 27, &Settings::aspect_y),
                            L("InternalCodecType", 30, &Settings::codec_type)};
// ChannelsMask is 26 because slot 25 is a KOA_SLOT entry, and Bitrate is 17 here but 15 for video
// because SampleRate comes first.
const Prop kAudioProps[] = {
    L("FormatTag", 13, &Settings::tag),          L("SampleRate", 15, &Settings::rate),
    L("Bitrate", 17, &Settings::audio_bitrate),  L("Channels", 19, &Settings::channels),
    L("SampleSize", 21, &Settings::sample_size), L("BlockAlign", 23, &Settings::block_align),
    L("ChannelsMask", 26, &Settings::mask)};
// Each extra table is appended after a base table by the Dispatch() of its class, and its ids
// continue the slot numbering of the derived interface.
const Prop kH264Props[] = {L("BVOPMaxFrames", 74, &Settings::bvop_max_frames),
                           B("AppleCompatible", 122, &Settings::apple)};
const Prop kMpeg3Props[] = {
    L("VBRCodingMethod", 41, &Settings::vbr_method), B("WritingVBRHeader", 49, &Settings::vbr_header),
    B("BitReservoir", 51, &Settings::reservoir),     B("BlockTypeControl", 53, &Settings::block_type),
    B("ShortBlocks", 55, &Settings::short_blocks),   B("StrictISOCompliance", 59, &Settings::strict_iso)};
// ProfileLevel and EncodingMode both use 39 because they sit at the same slot of two separate
// interfaces derived from IKOAAudioFormat; no Dispatch() puts both tables together.
const Prop kMpeg4AudioProps[] = {L("ProfileLevel", 39, &Settings::profile_level)};
const Prop kVorbisProps[] = {L("EncodingMode", 39, &Settings::vorbis_mode)};

// Late binding over the property tables of a class: property get and put by name.
class PropertyDispatch {
 public:
  // Holds only spans, so the tables must outlive this object; every Dispatch() builds one over the
  // static file-level arrays.
  PropertyDispatch(std::span<const Prop> base, std::span<const Prop> extra) : base_(base), extra_(extra) {}
  // Searches base_ before extra_ and returns the first entry with a matching id, or null.
  const Prop* Find(DISPID id) const {
    for (auto t : {base_, extra_})
      for (const Prop& p : t)
        if (p.id == id) return &p;
    return nullptr;
  }
  // Only names[0] is resolved. Later names would be argument names, which these properties do not
  // take, so each gets DISPID_UNKNOWN and the call returns DISP_E_UNKNOWNNAME, while ids[0] is
  // still filled if it matched.
  HRESULT Names(LPOLESTR* names, UINT count, DISPID* ids) const {
    if (!names || !ids) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      ids[i] = DISPID_UNKNOWN;
      if (i > 0) {
        hr = DISP_E_UNKNOWNNAME;  // properties take no named arguments
        continue;
      }
      // The scan does not stop at a match, so a name listed twice would resolve to its later
      // entry.
      for (auto t : {base_, extra_})
        for (const Prop& p : t)
          if (names[i] && com::EqualsNoCase(std::u16string_view(names[i]), std::string_view(p.name)))
            ids[i] = p.id;
      if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  // Reads or writes the Settings field named by the entry for id, through its member pointer.
  HRESULT Invoke(Settings& s, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                 UINT* argErr) const {
    const Prop* p = Find(id);
    if (!p) return DISP_E_MEMBERNOTFOUND;
    com::DispArgs args(params, argErr);
    // Put is tested first, so flags that hold both put and get act as a put.
    if (flags & DISPATCH_PROPERTYPUT) {
      // The argument count is checked against one before argument 0 is read into the field.
      HRESULT hr = args.Expect(1);
      if (FAILED(hr)) return hr;
      switch (p->kind) {
        case Prop::Long:
          return args.GetLong(0, &(s.*(p->l)));
        case Prop::Double:
          return args.GetDouble(0, &(s.*(p->d)));
        case Prop::Bool:
          return args.GetBool(0, &(s.*(p->b)));
      }
    }
    // DISPATCH_METHOD is accepted alongside get, so calling a property like a method with no
    // arguments returns its value.
    if (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) {
      HRESULT hr = args.Expect(0);
      if (FAILED(hr)) return hr;
      switch (p->kind) {
        case Prop::Long:
          com::DispResultLong(result, s.*(p->l));
          break;
        case Prop::Double:
          com::DispResultDouble(result, s.*(p->d));
          break;
        case Prop::Bool:
          com::DispResultBool(result, s.*(p->b));
          break;
      }
      return S_OK;
    }
    // Flags that name neither put, get nor method report the member as not found.
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::span<const Prop> base_, extra_;
};

// Defines the vtable getter and put for one Settings field. The getter rejects a null out pointer,
// and the put stores the value with no range check.
#define KOA_PROP(Type, Name, field)      \
  HRESULT get_##Name(Type* v) override { \
    if (!v) return E_POINTER;            \
    *v = s_.field;                       \
    return S_OK;                         \
  }                                      \
  HRESULT put_##Name(Type v) override {  \
    s_.field = v;                        \
    return S_OK;                         \
  }

// Members of IKOAMediaFormat, shared by every class.
template <class Derived, class Base>
class MediaFormat : public Base, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  KOA_DISPATCH_NO_TYPEINFO
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    // Each concrete class supplies a static Dispatch(), so name lookup and Invoke use that class's
    // tables while working on this object's s_.
    return Derived::Dispatch().Names(names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT* argErr) override {
    return Derived::Dispatch().Invoke(s_, id, flags, params, result, argErr);
  }
  KOA_SLOT_IMPL(7)
  KOA_SLOT_IMPL(9)
  KOA_SLOT_IMPL(10)

  HRESULT CreateDuplicate(IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<IUnknown> copy;
    // The duplicate is made through com::Create, like any other object of the class, and starts
    // with one reference held by copy.
    HRESULT hr = com::Create<Derived>(nullptr, IID_IUnknown, copy.PutVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IKOAMediaFormat> f = copy.template As<IKOAMediaFormat>();
    // The cast back to Derived matches how copy was created. Assigning s_ replaces all of the new
    // object's settings, so the tag set by the Vorbis constructor is also overwritten with the
    // source's tag.
    static_cast<Derived*>(static_cast<IKOAMediaFormat*>(f.Get()))->s_ = s_;
    *out = copy.Detach();
    return S_OK;
  }
  HRESULT SetAdditionalParam(BSTR name, VARIANT value) override {
    com::Variant v;
    // VariantCopyInd copies a by-reference VARIANT as the value it points to, so the stored entry
    // does not depend on the caller's storage after the call returns.
    const HRESULT hr = VariantCopyInd(&v, &value);
    if (FAILED(hr)) return hr;
    // An existing entry with the same exact name is replaced.
    s_.params[std::u16string(com::BstrView(name))] = v;
    return S_OK;
  }
  HRESULT GetAdditionalParam(BSTR name, VARIANT* value) override {
    if (!value) return E_POINTER;
    const auto it = s_.params.find(std::u16string(com::BstrView(name)));
    // A name that was never set gives S_FALSE and leaves *value as the caller passed it.
    if (it == s_.params.end()) return S_FALSE;
    // VariantCopy clears its destination first, so the destination is initialised before the copy.
    VariantInit(value);
    return VariantCopy(value, &it->second);
  }

  // Every setting of the object lives here; CreateDuplicate copies it wholesale between objects of
  // the same class.
  Settings s_;

 protected:
  void* QueryInternal(REFIID iid) override {
    // Base derives from IKOAMediaFormat and so from IDispatch, so both resolve to the same Base
    // pointer; any other IID goes to Derived::QueryMore, which returns null for interfaces it does
    // not know.
    if (iid == IID_IDispatch || iid == IKOAMediaFormat::iid) return static_cast<Base*>(this);
    return static_cast<Derived*>(this)->QueryMore(iid);
  }
};

// Base is IKOAVideoFormat or an interface derived from it; the concrete class supplies whatever
// that derived interface adds.
template <class Derived, class Base>
class VideoFormat : public MediaFormat<Derived, Base> {
 public:
  KOA_SLOT_IMPL(29)
  KOA_PROP(LONG, fccHandler, fcc)
  KOA_PROP(LONG, Bitrate, video_bitrate)
  KOA_PROP(double, FrameRate, frame_rate)
  KOA_PROP(LONG, Width, width)
  KOA_PROP(LONG, Height, height)
  KOA_PROP(LONG, ColorSpace, color_space)
  KOA_PROP(LONG, AspectRatioX, aspect_x)
  KOA_PROP(LONG, AspectRatioY, aspect_y)
  KOA_PROP(LONG, InternalCodecType, codec_type)

  void* QueryMore(REFIID iid) {
    if (iid == IKOAVideoFormat::iid) return static_cast<IKOAVideoFormat*>(this);
    // For CKOAVideoFormat, Base is IKOAVideoFormat, so both tests hand out the same pointer.
    if (iid == Base::iid) return static_cast<Base*>(this);
    return nullptr;
  }

 public:
  using MediaFormat<Derived, Base>::s_;
};

// Base is IKOAAudioFormat or an interface derived from it; the concrete class supplies the
// codec-specific members.
template <class Derived, class Base>
class AudioFormat : public MediaFormat<Derived, Base> {
 public:
  KOA_SLOT_IMPL(25)
  KOA_SLOT_IMPL(28)
  KOA_PROP(LONG, FormatTag, tag)
  KOA_PROP(LONG, SampleRate, rate)
  KOA_PROP(LONG, Bitrate, audio_bitrate)
  KOA_PROP(LONG, Channels, channels)
  KOA_PROP(LONG, SampleSize, sample_size)
  KOA_PROP(LONG, BlockAlign, block_align)
  KOA_PROP(LONG, ChannelsMask, mask)

  HRESULT GetFormatHeader(BYTE** header, LONG* length) override {
    if (!header || !length) return E_POINTER;
    // The block holds the 18 fixed bytes plus the stored extension, so a 22-byte extension gives n
    // = 40.
    const size_t n = 18 + s_.header_extension.size();
    auto* p = static_cast<BYTE*>(CoTaskMemAlloc(n));
    if (!p) return E_OUTOFMEMORY;
    // Writes v little-endian into the given number of bytes, dropping higher bits, so a tag above
    // 0xFFFF keeps only its low 16 bits.
    auto put = [&](size_t at, uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) p[at + i] = static_cast<BYTE>(v >> (8 * i));
    };
    put(0, static_cast<uint32_t>(s_.tag), 2);
    put(2, static_cast<uint32_t>(s_.channels), 2);
    put(4, static_cast<uint32_t>(s_.rate), 4);
    // The bitrate is divided by 8 here and multiplied by 8 in SetFormatHeader, so 128000 is
    // written as 16000 and read back as 128000.
    put(8, static_cast<uint32_t>(s_.audio_bitrate) / 8, 4);
    put(12, static_cast<uint32_t>(s_.block_align), 2);
    put(14, static_cast<uint32_t>(s_.sample_size), 2);
    // The size field is taken from the stored extension's length, so it matches the bytes copied
    // after it.
    put(16, static_cast<uint32_t>(s_.header_extension.size()), 2);
    if (!s_.header_extension.empty())
      std::memcpy(p + 18, s_.header_extension.data(), s_.header_extension.size());
    *header = p;
    *length = static_cast<LONG>(n);
    return S_OK;
  }
  HRESULT SetFormatHeader(const BYTE* h, LONG length) override {
    if (!h) return E_POINTER;
    // The block must hold the 18 fixed bytes and be no larger than kMaxHeader; a 16-byte block is
    // refused before any field is read.
    if (length < 18 || length > kMaxHeader) return E_INVALIDARG;
    // The extension is the smaller of the header's size field and the bytes actually supplied.
    // With length 22 and a size field of 22, only 4 bytes are kept.
    const size_t ext = std::min<size_t>(Le(h + 16, 2), static_cast<size_t>(length) - 18);
    s_.tag = static_cast<LONG>(Le(h, 2));
    s_.channels = static_cast<LONG>(Le(h + 2, 2));
    s_.rate = static_cast<LONG>(Le(h + 4, 4));
    // Widened to 64 bits before the multiply and capped so the result fits a LONG. A field of
    // 16000 gives 128000, and one of 0x20000000 gives 0x7FFFFFFF.
    s_.audio_bitrate = static_cast<LONG>(std::min<uint64_t>(uint64_t{Le(h + 8, 4)} * 8, 0x7FFFFFFF));
    s_.block_align = static_cast<LONG>(Le(h + 12, 2));
    s_.sample_size = static_cast<LONG>(Le(h + 14, 2));
    // Replaces any earlier extension, so a header whose extension length is zero clears it.
    s_.header_extension.assign(h + 18, h + 18 + ext);
    // The channel layout where the extension carries one.
    size_t mask_at = 0;
    // Only these three tags have a mask offset; 0x674F is the tag CKOAVorbisAudioFormat sets in
    // its constructor.
    if (s_.tag == 0xFFFE) mask_at = 20;
    if (s_.tag == 0xA106) mask_at = 18;
    if (s_.tag == 0x674F) mask_at = 26;
    // The mask is read only when the kept bytes reach four past its offset. Tag 0xFFFE with a
    // 6-byte extension gives 24 >= 24, so bytes 20 to 23 are read; with a 4-byte extension, or for
    // any other tag, the previous mask stays.
    if (mask_at && 18 + ext >= mask_at + 4) s_.mask = static_cast<LONG>(Le(h + mask_at, 4));
    return S_OK;
  }
  // ExtraData is stored apart from the header extension, and neither one changes the other.
  HRESULT get_ExtraData(SAFEARRAY** data) override { return BytesToArray(s_.extra, data); }
  HRESULT put_ExtraData(SAFEARRAY* data) override { return ArrayToBytes(data, &s_.extra); }

  void* QueryMore(REFIID iid) {
    // For CKOAAudioFormat, Base is IKOAAudioFormat, so both tests hand out the same pointer.
    if (iid == IKOAAudioFormat::iid) return static_cast<IKOAAudioFormat*>(this);
    if (iid == Base::iid) return static_cast<Base*>(this);
    return nullptr;
  }

 public:
  using MediaFormat<Derived, Base>::s_;
};

class CKOAVideoFormat final : public VideoFormat<CKOAVideoFormat, IKOAVideoFormat> {
 public:
  // A function-local static is built once, on the first call, and shared by every object of the
  // class.
  static const PropertyDispatch& Dispatch() {
    static const PropertyDispatch d(kVideoProps, std::span<const Prop>());
    return d;
  }
};
class CKOAMPEG4VideoFormat final : public VideoFormat<CKOAMPEG4VideoFormat, IKOAVideoFormat> {
 public:
  static const PropertyDispatch& Dispatch() {
    static const PropertyDispatch d(kVideoProps, std::span<const Prop>());
    return d;
  }
};
class CKOAVP8VideoFormat final : public VideoFormat<CKOAVP8VideoFormat, IKOAVideoFormat> {
 public:
  static const PropertyDispatch& Dispatch() {
    static const PropertyDispatch d(kVideoProps, std::span<const Prop>());
    return d;
  }
};

// ExtraData here uses the same Settings::extra field as the audio classes, but only BVOPMaxFrames
// and AppleCompatible join the name table; ExtraData is reachable only through the vtable.
class CKOAH264VideoFormat final : public VideoFormat<CKOAH264VideoFormat, IKOAH264VideoFormat> {
 public:
  static const PropertyDispatch& Dispatch() {
    static const PropertyDispatch d(kVideoProps, kH264Props);
    return d;
  }
  KOA_SLOT_IMPL(32)
  KOA_SLOT_IMPL(33)
  KOA_SLOTS10_IMPL(4)
  KOA_SLOTS10_IMPL(5)
  KOA_SLOTS10_IMPL(6) KOA_SLOT_IMPL(70) KOA_SLOT_IMPL(71) KOA_SLOT_IMPL(72) KOA_SLOT_IMPL(73)
      KOA_SLOT_IMPL(76) KOA_SLOT_IMPL(77) KOA_SLOT_IMPL(78) KOA_SLOT_IMPL(79) KOA_SLOTS10_IMPL(8)
          KOA_SLOTS10_IMPL(9) KOA_SLOTS10_IMPL(10) KOA_SLOTS10_IMPL(11) KOA_SLOT_IMPL(120) KOA_SLOT_IMPL(121)
              KOA_PROP(LONG, BVOPMaxFrames, bvop_max_frames)
                  KOA_PROP(VARIANT_BOOL, AppleCompatible, apple) HRESULT
      get_ExtraData(SAFEARRAY** data) override {
    return BytesToArray(s_.extra, data);
  }
  HRESULT put_ExtraData(SAFEARRAY* data) override { return ArrayToBytes(data, &s_.extra); }
};

// Name lookup uses only the common video table, so ExtraData and the placeholder slots are
// reachable only through the vtable.
class CKOAMPEGsVideoFormat final : public VideoFormat<CKOAMPEGsVideoFormat, IKOAMPEGsVideoFormat> {
 public:
  static const PropertyDispatch& Dispatch() {
    static const PropertyDispatch d(kVideoProps, std::span<const Prop>());
    return d;
  }
  KOA_SLOT_IMPL(32)
  KOA_SLOT_IMPL(33)
  KOA_SLOTS10_IMPL(4)
  KOA_SLOTS10_IMPL(5)
  KOA_SLOTS10_IMPL(6) KOA_SLOTS10_IMPL(7) KOA_SLOTS10_IMPL(8) KOA_SLOTS10_IMPL(9) KOA_SLOTS10_IMPL(10)
      KOA_SLOTS10_IMPL(11) KOA_SLOTS10_IMPL(12) KOA_SLOTS10_IMPL(13) KOA_SLOTS10_IMPL(14) KOA_SLOTS10_IMPL(15)
          KOA_SLOTS10_IMPL(16) KOA_SLOTS10_IMPL(17) KOA_SLOT_IMPL(180) KOA_SLOT_IMPL(181) HRESULT
      get_ExtraData(SAFEARRAY** data) override {
    return BytesToArray(s_.extra, data);
  }
  HRESULT put_ExtraData(SAFEARRAY* data) override { return ArrayToBytes(data, &s_.extra); }
};

class CKOAAudioFormat final : public AudioFormat<CKOAAudioFormat, IKOAAudioFormat> {
 public:
  static const PropertyDispatch& Dispatch() {
    static const PropertyDispatch d(kAudioProps, std::span<const Prop>());
    return d;
  }
};

// Name lookup covers the audio table plus the six MPEG-3 entries, whose ids must match the getter
// slots of IKOAMPEG3AudioFormat.
class CKOAMPEG3AudioFormat final : public AudioFormat<CKOAMPEG3AudioFormat, IKOAMPEG3AudioFormat> {
 public:
  static const PropertyDispatch& Dispatch() {
    static const PropertyDispatch d(kAudioProps, kMpeg3Props);
    return d;
  }
  KOA_SLOT_IMPL(33)
  KOA_SLOT_IMPL(34)
  KOA_SLOT_IMPL(35) KOA_SLOT_IMPL(36) KOA_SLOT_IMPL(37) KOA_SLOT_IMPL(38) KOA_SLOT_IMPL(39) KOA_SLOT_IMPL(40)
      KOA_SLOT_IMPL(43) KOA_SLOT_IMPL(44) KOA_SLOT_IMPL(45) KOA_SLOT_IMPL(46) KOA_SLOT_IMPL(47)
          KOA_SLOT_IMPL(48) KOA_SLOT_IMPL(57) KOA_SLOT_IMPL(58) KOA_PROP(LONG, VBRCodingMethod, vbr_method)
              KOA_PROP(VARIANT_BOOL, WritingVBRHeader, vbr_header)
                  KOA_PROP(VARIANT_BOOL, BitReservoir, reservoir)
                      KOA_PROP(VARIANT_BOOL, BlockTypeControl, block_type)
                          KOA_PROP(VARIANT_BOOL, ShortBlocks, short_blocks)
                              KOA_PROP(VARIANT_BOOL, StrictISOCompliance, strict_iso)
};

// ProfileLevel is the only property added to the audio table for name lookup.
class CKOAMPEG4AudioFormat final : public AudioFormat<CKOAMPEG4AudioFormat, IKOAMPEG4AudioFormat> {
 public:
  static const PropertyDispatch& Dispatch() {
    static const PropertyDispatch d(kAudioProps, kMpeg4AudioProps);
    return d;
  }
  KOA_SLOT_IMPL(33)
  KOA_SLOT_IMPL(34)
  KOA_SLOT_IMPL(35) KOA_SLOT_IMPL(36) KOA_SLOT_IMPL(37) KOA_SLOT_IMPL(38)
      KOA_PROP(LONG, ProfileLevel, profile_level)
};

class CKOAVorbisAudioFormat final : public AudioFormat<CKOAVorbisAudioFormat, IKOAVorbisAudioFormat> {
 public:
  // A Vorbis format says so from the start: a writer reading the tag of a fresh one makes a Vorbis track.
  CKOAVorbisAudioFormat() { s_.tag = 0x674F; }
  // The Vorbis table adds EncodingMode under DISPID 39, the same id ProfileLevel has in the MPEG-4
  // class.
  static const PropertyDispatch& Dispatch() {
    static const PropertyDispatch d(kAudioProps, kVorbisProps);
    return d;
  }
  KOA_SLOT_IMPL(33)
  KOA_SLOT_IMPL(34)
  KOA_SLOT_IMPL(35) KOA_SLOT_IMPL(36) KOA_SLOT_IMPL(37) KOA_SLOT_IMPL(38)
      KOA_PROP(LONG, EncodingMode, vorbis_mode)
};

}  // namespace

// Pairs each class with its CLSID from formats.h and its name strings; all nine concrete classes
// are listed.
KOA_OBJECT_ENTRY(CLSID_CKOAVideoFormat, CKOAVideoFormat, "KoaFormatBook3.VideoFormat",
                 "KoaFormatBook3.VideoFormat.1", "CKOAVideoFormat Object")
KOA_OBJECT_ENTRY(CLSID_CKOAH264VideoFormat, CKOAH264VideoFormat, "KoaFormatBook3.H264VideoFormat",
                 "KoaFormatBook3.H264VideoFormat.1", "CKOAH264VideoFormat Object")
KOA_OBJECT_ENTRY(CLSID_CKOAMPEG4VideoFormat, CKOAMPEG4VideoFormat, "KoaFormatBook3.MPEG4VideoFormat",
                 "KoaFormatBook3.MPEG4VideoFormat.1", "CKOAMPEG4VideoFormat Object")
KOA_OBJECT_ENTRY(CLSID_CKOAMPEGsVideoFormat, CKOAMPEGsVideoFormat, "KoaFormatBook3.MPEGsVideoFormat",
                 "KoaFormatBook3.MPEGsVideoFormat.1", "CKOAMPEGsVideoFormat Object")
KOA_OBJECT_ENTRY(CLSID_CKOAVP8VideoFormat, CKOAVP8VideoFormat, "KoaFormatBook3.VP8VideoFormat",
                 "KoaFormatBook3.VP8VideoFormat.1", "CKOAVP8VideoFormat Object")
KOA_OBJECT_ENTRY(CLSID_CKOAAudioFormat, CKOAAudioFormat, "KoaFormatBook3.AudioFormat",
                 "KoaFormatBook3.AudioFormat.1", "CKOAAudioFormat Object")
KOA_OBJECT_ENTRY(CLSID_CKOAMPEG3AudioFormat, CKOAMPEG3AudioFormat, "KoaFormatBook3.MPEG3AudioFormat",
                 "KoaFormatBook3.MPEG3AudioFormat.1", "CKOAMPEG3AudioFormat Object")
KOA_OBJECT_ENTRY(CLSID_CKOAMPEG4AudioFormat, CKOAMPEG4AudioFormat, "KoaFormatBook3.MPEG4AudioFormat",
                 "KoaFormatBook3.MPEG4AudioFormat.1", "CKOAMPEG4AudioFormat Object")
KOA_OBJECT_ENTRY(CLSID_CKOAVorbisAudioFormat, CKOAVorbisAudioFormat, "KoaFormatBook3.VorbisAudioFormat",
                 "KoaFormatBook3.VorbisAudioFormat.1", "CKOAVorbisAudioFormat Object")

}  // namespace koa::outside
