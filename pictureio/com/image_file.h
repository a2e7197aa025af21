// ImageFile3: loads pictures into image arrays or frames, saves them, and holds picture metadata.
#pragma once

#include "pictureio/com/interfaces.h"
#include "pictureio/pipeline/picture_state.h"
#include "platform/com/object.h"

namespace koa::pictureio {

// The two dual interfaces each have their own IDispatch; these give each one its own names.
struct ImageFileDispatch : IImageFile3 {
  // IImageFile3 and IImageMetaData inherit IDispatch's methods under the same names, so one class
  // could give only one body for both. This base marks them final and forwards them to
  // File-prefixed virtuals that ImageFile3 overrides on their own.
  HRESULT GetTypeInfoCount(UINT* count) final { return FileGetTypeInfoCount(count); }
  // The LCID is dropped, so every locale gets the same type info.
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) final { return FileGetTypeInfo(index, info); }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) final {
    return FileGetIDsOfNames(names, count, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* arg_err) final {
    return FileInvoke(id, flags, params, result, excep, arg_err);
  }
  // Pure virtuals implemented by ImageFile3, reached only through the final IDispatch methods
  // above.
  virtual HRESULT FileGetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT FileGetTypeInfo(UINT index, ITypeInfo** info) = 0;
  virtual HRESULT FileGetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) = 0;
  virtual HRESULT FileInvoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                             UINT* arg_err) = 0;

 protected:
  // Protected so the object cannot be deleted through a pointer to this base.
  ~ImageFileDispatch() = default;
};

// Same scheme for IImageMetaData: type info goes to Meta-prefixed virtuals, while GetIDsOfNames
// and Invoke are defined out of line against the shared metadata tables rather than overridden by
// ImageFile3.
struct MetaDataDispatch : IImageMetaData {
  HRESULT GetTypeInfoCount(UINT* count) final { return MetaGetTypeInfoCount(count); }
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) final { return MetaGetTypeInfo(index, info); }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) final;
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* arg_err) final;
  virtual HRESULT MetaGetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT MetaGetTypeInfo(UINT index, ITypeInfo** info) = 0;

 protected:
  ~MetaDataDispatch() = default;
};

// Joins both dispatch bases, IProvideClassInfo and the object root; each interface pointer handed
// out is the matching base, cast so that it carries that base's own vtable.
class ImageFile3 final : public ImageFileDispatch,
                         public MetaDataDispatch,
                         public IProvideClassInfo,
                         public koa::com::ObjectRoot {
 public:
  ImageFile3();
  ~ImageFile3() override;

  KOA_IUNKNOWN_IMPL

  // IDispatch of IImageFile3 and of IImageMetaData
  HRESULT FileGetTypeInfoCount(UINT* count) override;
  HRESULT FileGetTypeInfo(UINT index, ITypeInfo** info) override;
  HRESULT FileGetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) override;
  HRESULT FileInvoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                     UINT* arg_err) override;
  HRESULT MetaGetTypeInfoCount(UINT* count) override;
  HRESULT MetaGetTypeInfo(UINT index, ITypeInfo** info) override;

  // IImageFile3
  HRESULT LoadImageA(BSTR Path, SAFEARRAY** Image, VARIANT_BOOL* Success) override;
  HRESULT LoadPicture(IUnknown* Picture, SAFEARRAY** Image, VARIANT_BOOL* Success) override;
  HRESULT LoadScreenshot(SAFEARRAY** Image, VARIANT_BOOL* Success) override;
  HRESULT LoadFrame(BSTR Path, LONG Frame, SAFEARRAY** Image, VARIANT_BOOL* Success) override;
  HRESULT GetFrameCount(BSTR Path, LONG* Count) override;
  HRESULT SaveAsBmp(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) override;
  HRESULT SaveAsGif(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) override;
  HRESULT SaveAsJpeg(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) override;
  HRESULT SaveAsPng(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) override;
  HRESULT SaveAsTiff(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) override;
  HRESULT SaveAsWmf(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) override;
  HRESULT SaveAsEmf(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) override;
  HRESULT SaveAsPcx(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) override;
  HRESULT SaveAsTga(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) override;
  HRESULT SaveAsRas(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) override;
  HRESULT SaveAsJ2k(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) override;
  HRESULT SavePicture(SAFEARRAY** Image, IPictureDisp** Picture, VARIANT_BOOL* Success) override;
  HRESULT SaveFrame(SAFEARRAY** Image, VARIANT_BOOL LastFrame, VARIANT_BOOL* Success) override;
  HRESULT get_JpegQuality(LONG* value) override;
  HRESULT put_JpegQuality(LONG value) override;
  HRESULT get_TiffCompression(LONG* value) override;
  HRESULT put_TiffCompression(LONG value) override;
  HRESULT get_TiffMultipaged(VARIANT_BOOL* value) override;
  HRESULT put_TiffMultipaged(VARIANT_BOOL value) override;
  HRESULT get_BitmapType(LONG* value) override;
  HRESULT put_BitmapType(LONG value) override;
  HRESULT get_InfoTitle(BSTR* value) override;
  HRESULT put_InfoTitle(BSTR value) override;
  HRESULT get_InfoDescription(BSTR* value) override;
  HRESULT put_InfoDescription(BSTR value) override;
  HRESULT get_InfoDateTime(BSTR* value) override;
  HRESULT put_InfoDateTime(BSTR value) override;
  HRESULT get_InfoAuthor(BSTR* value) override;
  HRESULT put_InfoAuthor(BSTR value) override;
  HRESULT get_InfoCopyright(BSTR* value) override;
  HRESULT put_InfoCopyright(BSTR value) override;
  HRESULT get_InfoEquipmentType(BSTR* value) override;
  HRESULT put_InfoEquipmentType(BSTR value) override;
  HRESULT get_InfoEquipmentModel(BSTR* value) override;
  HRESULT put_InfoEquipmentModel(BSTR value) override;
  HRESULT get_InfoVerticalResolution(double* value) override;
  HRESULT put_InfoVerticalResolution(double value) override;
  HRESULT get_InfoHorizontalResolution(double* value) override;
  HRESULT put_InfoHorizontalResolution(double value) override;
  HRESULT LoadImage2(BSTR Path, IUnknown** Image, VARIANT_BOOL* Success) override;
  HRESULT LoadPicture2(IUnknown* Picture, IUnknown** Image, VARIANT_BOOL* Success) override;
  HRESULT LoadScreenshot2(IUnknown** Image, VARIANT_BOOL* Success) override;
  HRESULT LoadFrame2(BSTR Path, LONG Frame, IUnknown** Image, VARIANT_BOOL* Success) override;
  HRESULT SaveImage2(IUnknown* Image, LONG Format, BSTR Path, VARIANT_BOOL* Success) override;
  HRESULT SavePicture2(IUnknown* Image, IPictureDisp** Picture, VARIANT_BOOL* Success) override;
  HRESULT SaveFrame2(IUnknown* Image, VARIANT_BOOL LastFrame, VARIANT_BOOL* Success) override;

  // IImageMetaData
  HRESULT SetMetaData(BSTR bsMetaDataXML) override;
  HRESULT GetMetaData(BSTR* bsMetaDataXML) override;
  HRESULT MetaDataFromFile(BSTR Path) override;
  HRESULT SetAdditionalParam(BSTR ParamName, VARIANT ParamValue) override;
  HRESULT GetAdditionalParam(BSTR ParamName, VARIANT* ParamValue) override;

  // IProvideClassInfo
  HRESULT GetClassInfo(ITypeInfo** info) override;

 private:
  // Returns the base pointer matching iid, or null for any IID it does not list.
  void* QueryInternal(REFIID iid) override;
  // Shared by the seven text-info properties, with the index picking a slot in state_.info.
  HRESULT GetInfo(int index, BSTR* value);
  HRESULT PutInfo(int index, BSTR value);

  // Shared by every member: settings from the property puts, the metadata record and text, and the
  // animated and TIFF writers kept between calls.
  PictureState state_;
  // Filled by GdiplusStartup in the constructor and handed back to GdiplusShutdown in the
  // destructor.
  uintptr_t gdiplus_token_ = 0;
};

}  // namespace koa::pictureio
