// The text renderer and its blender: text subtitles drawn into frames (libass), and decoded
// subpictures laid onto frames at their place.
#include <deque>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "outside/mkvside/side_objects.h"
#include "outside/mkvside/subtitle_pictures.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"

namespace koa::outside::mkvside {
namespace {

// Holds the pixels, geometry and timing of a BGRA frame as ViewOf reads them. Draw matches `time`
// against the entries' start and delay.
struct FrameView {
  BYTE* pixels = nullptr;
  LONG stride = 0, width = 0, height = 0;
  double time = 0, duration = 0;
};

// Fills `v` and returns false unless the frame is uncompressed BGRA32 and its plane lies inside
// its buffer. The top bit of the colour space is masked off before the comparison, so flagged
// variants of BGRA32 still pass.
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
  // Counts the bytes the plane spans: full strides for every row but the last, which needs only
  // width * 4. For example, stride 2944 at 720 x 576 gives 2944 * 575 + 2880 = 1695680. The sum is
  // taken in 64 bits so stride times height cannot overflow.
  const int64_t need = int64_t{v.stride} * (v.height - 1) + int64_t{v.width} * 4;
  return v.pixels >= buffer && (v.pixels - buffer) + need <= size;
}

// One object both draws timed text entries through TextSubtitleRenderer and lays decoded
// subpictures onto frames. SetAdditionalParam collects settings and entries, Draw renders what is
// due at a frame's time, and Blend uses no stored state.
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
  KOA_SLOT_IMPL(17)
  KOA_SLOT_IMPL(18) KOA_SLOT_IMPL(19) KOA_SLOTS10_IMPL(2) KOA_SLOT_IMPL(30) KOA_SLOT_IMPL(31)
      KOA_SLOT_IMPL(32) KOA_SLOT_IMPL(33) KOA_SLOT_IMPL(34) KOA_SLOT_IMPL(35) KOA_SLOT_IMPL(36)
          KOA_SLOT_IMPL(37) KOA_SLOT_IMPL(38)

      // "SetText": an empty value clears the text; otherwise a SetText command with Text, Time and Delay.
      HRESULT SetAdditionalParam(BSTR name, VARIANT value) override {
    // "ScriptHeader": an SSA/ASS script's header, whose styles and PlayRes the text is drawn in.
    if (com::BstrView(name) == u"ScriptHeader") {
      // A new header restyles every entry, so drawn_ is cleared and the next Draw hands the
      // entries to the renderer again.
      if (value.vt != VT_BSTR) return E_INVALIDARG;
      text_.SetHeader(com::Utf8FromUtf16(com::BstrView(value.bstrVal)));
      drawn_ = false;
      return S_OK;
    }
    // "AttachedFont": a font file (an array of bytes) that the header's styles may name.
    if (com::BstrView(name) == u"AttachedFont") {
      // Only a one-dimensional array of one-byte elements is accepted, so its element count is its
      // byte size.
      if (value.vt != (VT_ARRAY | VT_UI1) || !value.parray || SafeArrayGetDim(value.parray) != 1 ||
          value.parray->cbElements != 1)
        return E_INVALIDARG;
      void* p = nullptr;
      if (FAILED(SafeArrayAccessData(value.parray, &p))) return E_INVALIDARG;
      // The array stays locked while AddFont reads it and is unlocked whether or not the font is
      // taken.
      const bool taken = text_.AddFont(static_cast<const uint8_t*>(p), value.parray->rgsabound[0].cElements);
      SafeArrayUnaccessData(value.parray);
      drawn_ = false;
      return taken ? S_OK : E_INVALIDARG;
    }
    // Unknown names are ignored with S_OK rather than refused.
    if (com::BstrView(name) != u"SetText") return S_OK;
    if (value.vt != VT_BSTR) return E_INVALIDARG;
    const std::u16string_view text = com::BstrView(value.bstrVal);
    if (text.empty()) {
      entries_.clear();
      drawn_ = false;
      return S_OK;
    }
    const std::string utf8 = com::Utf8FromUtf16(text);
    // The value is an XML document: SetText, then TextSettings, holding Text, Time and Delay. A
    // missing Time or Delay reads as 0, and a Delay of 0 makes the entry never due.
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
    // Only the newest kKeep (64) entries are kept; the 65th push drops the oldest.
    if (entries_.size() > kKeep) entries_.pop_front();
    drawn_ = false;
    return S_OK;
  }
  // Hands out the newest entry's text as given, override blocks included, wrapped in a subpicture
  // holder. With no entries, the sample is empty.
  HRESULT get_Picture(IUnknown** picture) override {
    ComPtr<ISubpictureData> d;
    HRESULT hr = NewSubpictureData(d);
    if (FAILED(hr)) return hr;
    const std::string text = entries_.empty() ? std::string() : entries_.back().text;
    ComPtr<IMediaData> data = NewSubtitleData(text.data(), text.size());
    if (!data) return E_OUTOFMEMORY;
    d->put_Data(data);
    return Give(d, picture);
  }
  // Returns the plain text of the entry due at `time`, stamped with its start and delay. When
  // nothing is due, *sample stays null and the result is still S_OK.
  HRESULT GetSample(double time, IUnknown** sample) override {
    if (!sample) return E_POINTER;
    *sample = nullptr;
    const Entry* e = Due(time);
    if (!e) return S_OK;
    // The text without the override blocks that style it.
    std::string text;
    // An override block runs from '{' to the next '}'. A '{' with no closing brace is kept as
    // text, so "{\i1}Hi{" becomes "Hi{".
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
    // A frame with no due entry is left untouched, and the renderer is not rebuilt.
    if (!Due(v.time)) return S_OK;
    // The renderer receives every kept entry, not only the due one, and only after the entries or
    // settings changed; later frames reuse what it already holds.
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
    if (!ViewOf(frame, v) || !picture || width <= 0 || height <= 0) return E_INVALIDARG;
    CSubtitleData* data = nullptr;
    // The picture must be a CSubtitleData carrying a decoded bitmap. A packet sample or any other
    // object gives E_INVALIDARG.
    ComPtr<IUnknown> held = CSubtitleData::Of(picture, &data);
    std::optional<SubtitleBitmap> b = data ? data->Picture() : std::nullopt;
    if (!b) return E_INVALIDARG;
    // The scale maps the bitmap onto the requested size. For example, a bitmap 720 wide blended at
    // width 1440 gives sx = 2.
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
  // Searches from the newest entry back, so among overlapping entries the latest pushed wins. The
  // end is exclusive: start 1000 with delay 500 is due for 1000 <= t < 1500.
  const Entry* Due(double t) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (t >= it->start && t < it->start + it->delay) return &*it;
    return nullptr;
  }
  std::deque<Entry> entries_;
  TextSubtitleRenderer text_;
  bool drawn_ = false;  // the renderer holds the entries as they are
};

}  // namespace

KOA_OBJECT_ENTRY(CLSID_CTextRenderer, CTextRenderer, "KoaOutside.TextRenderer", "KoaOutside.TextRenderer.1",
                 "CTextRenderer Object")

}  // namespace koa::outside::mkvside
