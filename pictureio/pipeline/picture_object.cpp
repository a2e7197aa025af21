/*
 * Wraps a GDI+ bitmap handle in a reference-counted object that answers as both IPicture and
 * IPictureDisp. CreateBitmapPicture makes the object and attaches the bitmap, and the object
 * deletes the bitmap when it is destroyed. Width and height are not stored: each read, whether
 * through an IPicture call or an IDispatch name, asks the bitmap again. SaveAsFile writes the
 * bitmap into a stream as a 24-bit BMP file.
 */
#include "pictureio/pipeline/picture_object.h"

#include <cstring>
#include <limits>
#include <vector>

#include "pictureio/pipeline/memory_stream.h"
#include "pictureio/pipeline/pixel_convert.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/object.h"

namespace koa::pictureio {
namespace {

// Appends the low `bytes` bytes of v, least significant first, which is the order BMP fields use;
// 54 with 4 bytes gives 36 00 00 00.
void PutLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Dispatch ids of the four properties; name lookups and Invoke both go through the Members table
// keyed by them.
constexpr DISPID kDispHandle = 0;
constexpr DISPID kDispType = 3;
constexpr DISPID kDispWidth = 4;
constexpr DISPID kDispHeight = 5;

class BitmapPicture final : public IPictureDisp, public IPicture, public koa::com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL

  ~BitmapPicture() override {
    if (bitmap_ != nullptr) Gdiplus::GdiDeleteBitmap(bitmap_);
  }
  void Attach(Gdiplus::HBITMAP bitmap) { bitmap_ = bitmap; }

  // IPicture
  HRESULT get_Handle(uint64_t* handle) override {
    if (handle == nullptr) return E_POINTER;
    *handle = reinterpret_cast<uintptr_t>(bitmap_);
    return S_OK;
  }
  HRESULT get_Type(SHORT* type) override {
    if (type == nullptr) return E_POINTER;
    *type = PICTYPE_BITMAP;
    return S_OK;
  }
  HRESULT get_Width(LONG* width) override { return Size(width, nullptr); }
  HRESULT get_Height(LONG* height) override { return Size(nullptr, height); }

  // A 24-bit BMP file of the bitmap.
  HRESULT SaveAsFile(IStream* stream, BOOL, LONG* size) override {
    if (stream == nullptr) return E_POINTER;
    int32_t width = 0, height = 0;
    const uint8_t* bits = nullptr;
    if (Gdiplus::GdiGetBitmapBits(bitmap_, &width, &height, &bits) != Gdiplus::Ok || width <= 0 ||
        height <= 0) {
      return E_FAIL;
    }
    // Rows are padded to four bytes: a width of 5 gives 15 bytes of pixels and a stride of 16.
    const int64_t stride = RowStride(int64_t{width} * 24);
    const int64_t image = stride * height;
    // 54 is the 14-byte file header plus the 40-byte info header; the file size field holds 32
    // bits, so larger pictures are refused.
    if (image + 54 > std::numeric_limits<int32_t>::max()) return E_OUTOFMEMORY;
    std::vector<uint8_t> file;
    try {
      file.reserve(static_cast<size_t>(image + 54));
      file.push_back('B');
      file.push_back('M');
      PutLe(file, static_cast<uint32_t>(image + 54), 4);
      PutLe(file, 0, 4);
      PutLe(file, 54, 4);
      PutLe(file, 40, 4);
      PutLe(file, static_cast<uint32_t>(width), 4);
      PutLe(file, static_cast<uint32_t>(height), 4);  // bottom-up
      PutLe(file, 1, 2);
      PutLe(file, 24, 2);
      PutLe(file, 0, 4);
      PutLe(file, static_cast<uint32_t>(image), 4);
      // The two resolution fields, in pixels per metre, followed by two zero colour counts.
      PutLe(file, 2835, 4);
      PutLe(file, 2835, 4);
      PutLe(file, 0, 4);
      PutLe(file, 0, 4);
      // A positive height means bottom-up rows, so source rows are taken last to first; each
      // 4-byte source pixel gives its first three bytes, and zeros pad each row to the stride.
      for (int32_t y = height - 1; y >= 0; --y) {
        const uint8_t* row = bits + static_cast<size_t>(y) * width * 4;
        for (int32_t x = 0; x < width; ++x) file.insert(file.end(), row + 4 * x, row + 4 * x + 3);
        file.resize(file.size() + static_cast<size_t>(stride - int64_t{width} * 3), 0);
      }
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    ULONG written = 0;
    // The whole file goes out in one Write; *size reports how much the stream accepted.
    const HRESULT hr = stream->Write(file.data(), static_cast<ULONG>(file.size()), &written);
    if (FAILED(hr)) return hr;
    if (size != nullptr) *size = static_cast<LONG>(written);
    return S_OK;
  }

 private:
  // Every property is a read-only LONG.
  using Member = LONG (*)(BitmapPicture& self);
  // Built once. Each row pairs a name and dispatch id with a getter, so adding a property means
  // adding a row here.
  static const auto& Members() {
    static constexpr koa::com::DispEntry<Member> kRows[] = {
        {"Handle", kDispHandle,
         [](BitmapPicture& self) { return static_cast<LONG>(reinterpret_cast<uintptr_t>(self.bitmap_)); }},
        {"Type", kDispType, [](BitmapPicture&) -> LONG { return PICTYPE_BITMAP; }},
        {"Width", kDispWidth,
         [](BitmapPicture& self) {
           LONG width = 0;
           self.Size(&width, nullptr);
           return width;
         }},
        {"Height", kDispHeight,
         [](BitmapPicture& self) {
           LONG height = 0;
           self.Size(nullptr, &height);
           return height;
         }},
    };
    static constexpr koa::com::DispTable kMembers(kRows);
    return kMembers;
  }

 public:
  // IDispatch: the picture's properties by name.
  KOA_DISPATCH_NO_TYPEINFO
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return Members().GetIDsOfNames(names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    // Only argument-free property reads are served; if the bitmap cannot be read, Width and Height
    // return 0 rather than an error.
    if ((flags & DISPATCH_PROPERTYGET) == 0) return DISP_E_MEMBERNOTFOUND;
    if (params != nullptr && params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    const Member* member = Members().Find(id);
    if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
    koa::com::DispResultLong(result, (*member)(*this));
    return S_OK;
  }

 private:
  void* QueryInternal(REFIID iid) override {
    // IDispatch and IPictureDisp share one base, so both hand out the same pointer.
    if (iid == IID_IDispatch || iid == IPictureDisp::iid) return static_cast<IPictureDisp*>(this);
    if (iid == IPicture::iid) return static_cast<IPicture*>(this);
    return nullptr;
  }

  // Either out pointer may be null when only one side is wanted.
  HRESULT Size(LONG* width, LONG* height) {
    int32_t w = 0, h = 0;
    const uint8_t* bits = nullptr;
    if (Gdiplus::GdiGetBitmapBits(bitmap_, &w, &h, &bits) != Gdiplus::Ok) return E_FAIL;
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    return S_OK;
  }

  Gdiplus::HBITMAP bitmap_ = nullptr;
};

}  // namespace

// The bitmap is deleted on each failure path, so the caller never deletes it after this call; on
// success the object owns it and the caller receives the reference.
bool CreateBitmapPicture(Gdiplus::HBITMAP bitmap, IPictureDisp** out) {
  if (out == nullptr) {
    Gdiplus::GdiDeleteBitmap(bitmap);
    return false;
  }
  *out = nullptr;
  koa::com::ComPtr<IPictureDisp> picture;
  if (FAILED(koa::com::Create<BitmapPicture>(nullptr, IPictureDisp::iid, picture.PutVoid())) || !picture) {
    Gdiplus::GdiDeleteBitmap(bitmap);
    return false;
  }
  // The object was created here as a BitmapPicture, so the cast from the interface pointer holds
  // and Attach can hand it the bitmap.
  static_cast<BitmapPicture*>(picture.Get())->Attach(bitmap);
  *out = picture.Detach();
  return true;
}

}  // namespace koa::pictureio
