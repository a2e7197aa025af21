// The file-information object: the texts, numbers and chapters a written file is to carry.
#include <string>
#include <vector>

#include "outside/mkvside/side_objects.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"

namespace koa::outside::mkvside {
namespace {

// Holds the file's eight texts, three numbers and an ordered chapter list in memory; getters hand
// back copies and setters replace the stored values.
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
  KOA_SLOT_IMPL(36)
  KOA_SLOT_IMPL(37) KOA_SLOT_IMPL(38)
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
    // Chapters stay dense: an index inside the list replaces that chapter, the index equal to its
    // size appends, and anything beyond is refused. With two chapters, index 2 appends and index 5
    // gives E_INVALIDARG, leaving the list unchanged.
    if (index < 0) return E_INVALIDARG;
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
  // Each output pointer is optional; null ones are skipped while the rest are still filled.
  HRESULT GetChapter(LONG index, double* start, double* duration, BSTR* name, BSTR* text) override {
    if (index < 0 || static_cast<size_t>(index) >= chapters_.size()) return E_INVALIDARG;
    const Chapter& c = chapters_[static_cast<size_t>(index)];
    if (start) *start = c.start;
    if (duration) *duration = c.duration;
    if (name) *name = com::BstrFromUtf16(c.name);
    if (text) *text = com::BstrFromUtf16(c.text);
    return S_OK;
  }

 protected:
  // Answers only for IDispatch and IFileInfo, both through the IFileInfo base; any other interface
  // gets nullptr.
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IFileInfo::iid) return static_cast<IFileInfo*>(this);
    return nullptr;
  }

 private:
  struct Chapter {
    double start, duration;
    std::u16string name, text;
  };
  // i comes only from the generated properties, which pass 0 through 7, Title to Comment.
  HRESULT GetText(int i, BSTR* v) {
    if (!v) return E_POINTER;
    *v = com::BstrFromUtf16(texts_[i]);
    return S_OK;
  }
  HRESULT SetText(int i, BSTR v) {
    // The text is copied into the slot, replacing what was there.
    texts_[i] = std::u16string(com::BstrView(v));
    return S_OK;
  }
  std::u16string texts_[8];
  // Year, Track and Duration are stored as given, with no range check.
  LONG year_ = 0, track_ = 0, duration_ = 0;
  std::vector<Chapter> chapters_;
};

}  // namespace

KOA_OBJECT_ENTRY(CLSID_CFileInfo, CFileInfo, "KoaOutside.FileInfo", "KoaOutside.FileInfo.1",
                 "CFileInfo Object")

}  // namespace koa::outside::mkvside
