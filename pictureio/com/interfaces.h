// The interfaces of KoaPictureIO's ImageFile3 object.
#pragma once

#include "platform/com/dispatch.h"

// An OLE picture object, as far as the picture library uses one: its bitmap handle, type and size, and
// its file form.
struct IStream;
struct IPicture : IUnknown {
  KOA_INTERFACE_ID("7BF80980-BF32-101A-8BBB-00AA00300CAB");
  virtual HRESULT get_Handle(uint64_t* handle) = 0;
  // Reports PICTYPE_BITMAP for a picture that holds a bitmap; no other type value is named here.
  virtual HRESULT get_Type(SHORT* type) = 0;
  virtual HRESULT get_Width(LONG* width) = 0;
  virtual HRESULT get_Height(LONG* height) = 0;
  // Writes the picture's file form (a BMP file for bitmaps) to the stream.
  virtual HRESULT SaveAsFile(IStream* stream, BOOL save_mem_copy, LONG* size) = 0;

 protected:
  // The destructor is protected and non-virtual, so no caller can delete an object through an
  // interface pointer; lifetime is left to the IUnknown reference count, as for every interface
  // declared here.
  ~IPicture() = default;
};

// IPictureDisp declares no members beyond IDispatch; SavePicture and SavePicture2 hand their
// pictures out as this type.
struct IPictureDisp : IDispatch {
  KOA_INTERFACE_ID("7BF80981-BF32-101A-8BBB-00AA00300CAB");

 protected:
  ~IPictureDisp() = default;
};

constexpr SHORT PICTYPE_BITMAP = 1;

// Declaration order is the vtable order that clients bind to, so no member may be moved, removed
// or inserted before another.
struct IImageFile3 : IDispatch {
  KOA_INTERFACE_ID("7879A2A8-02D0-48A7-929D-1316FC6C97AA");
  // Each loader writes the picture through its out parameter and sets Success. These members pass
  // the pixels as a SAFEARRAY; the counterparts ending in 2 pass an IUnknown image object instead.
  virtual HRESULT LoadImageA(BSTR Path, SAFEARRAY** Image, VARIANT_BOOL* Success) = 0;
  virtual HRESULT LoadPicture(IUnknown* Picture, SAFEARRAY** Image, VARIANT_BOOL* Success) = 0;
  virtual HRESULT LoadScreenshot(SAFEARRAY** Image, VARIANT_BOOL* Success) = 0;
  virtual HRESULT LoadFrame(BSTR Path, LONG Frame, SAFEARRAY** Image, VARIANT_BOOL* Success) = 0;
  virtual HRESULT GetFrameCount(BSTR Path, LONG* Count) = 0;
  // Each SaveAs member writes the array to Path in one format, one member a format. SaveImage2
  // takes the format as a LONG instead.
  virtual HRESULT SaveAsBmp(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SaveAsGif(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SaveAsJpeg(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SaveAsPng(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SaveAsTiff(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SaveAsWmf(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SaveAsEmf(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SaveAsPcx(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SaveAsTga(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SaveAsRas(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SaveAsJ2k(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SavePicture(SAFEARRAY** Image, IPictureDisp** Picture, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SaveFrame(SAFEARRAY** Image, VARIANT_BOOL LastFrame, VARIANT_BOOL* Success) = 0;
  // Each get_/put_ pair below is one property of the object: the getter writes through its pointer
  // and the setter takes the value.
  virtual HRESULT get_JpegQuality(LONG* value) = 0;
  virtual HRESULT put_JpegQuality(LONG value) = 0;
  virtual HRESULT get_TiffCompression(LONG* value) = 0;
  virtual HRESULT put_TiffCompression(LONG value) = 0;
  virtual HRESULT get_TiffMultipaged(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_TiffMultipaged(VARIANT_BOOL value) = 0;
  virtual HRESULT get_BitmapType(LONG* value) = 0;
  virtual HRESULT put_BitmapType(LONG value) = 0;
  // The Info properties are strings, apart from the two resolutions, which are doubles.
  virtual HRESULT get_InfoTitle(BSTR* value) = 0;
  virtual HRESULT put_InfoTitle(BSTR value) = 0;
  virtual HRESULT get_InfoDescription(BSTR* value) = 0;
  virtual HRESULT put_InfoDescription(BSTR value) = 0;
  virtual HRESULT get_InfoDateTime(BSTR* value) = 0;
  virtual HRESULT put_InfoDateTime(BSTR value) = 0;
  virtual HRESULT get_InfoAuthor(BSTR* value) = 0;
  virtual HRESULT put_InfoAuthor(BSTR value) = 0;
  virtual HRESULT get_InfoCopyright(BSTR* value) = 0;
  virtual HRESULT put_InfoCopyright(BSTR value) = 0;
  virtual HRESULT get_InfoEquipmentType(BSTR* value) = 0;
  virtual HRESULT put_InfoEquipmentType(BSTR value) = 0;
  virtual HRESULT get_InfoEquipmentModel(BSTR* value) = 0;
  virtual HRESULT put_InfoEquipmentModel(BSTR value) = 0;
  virtual HRESULT get_InfoVerticalResolution(double* value) = 0;
  virtual HRESULT put_InfoVerticalResolution(double value) = 0;
  virtual HRESULT get_InfoHorizontalResolution(double* value) = 0;
  virtual HRESULT put_InfoHorizontalResolution(double value) = 0;
  virtual HRESULT LoadImage2(BSTR Path, IUnknown** Image, VARIANT_BOOL* Success) = 0;
  virtual HRESULT LoadPicture2(IUnknown* Picture, IUnknown** Image, VARIANT_BOOL* Success) = 0;
  virtual HRESULT LoadScreenshot2(IUnknown** Image, VARIANT_BOOL* Success) = 0;
  virtual HRESULT LoadFrame2(BSTR Path, LONG Frame, IUnknown** Image, VARIANT_BOOL* Success) = 0;
  // A single member covers every format here, picked by Format; its values are not named in this
  // header.
  virtual HRESULT SaveImage2(IUnknown* Image, LONG Format, BSTR Path, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SavePicture2(IUnknown* Image, IPictureDisp** Picture, VARIANT_BOOL* Success) = 0;
  virtual HRESULT SaveFrame2(IUnknown* Image, VARIANT_BOOL LastFrame, VARIANT_BOOL* Success) = 0;

 protected:
  ~IImageFile3() = default;
};

// Metadata goes in and out as one string or is taken from a file, and named extra parameters carry
// a VARIANT of any type. MetaDataInvoke calls these members for dispids 1, 2, 3, 101 and 102, in
// declaration order.
struct IImageMetaData : IDispatch {
  KOA_INTERFACE_ID("B67C0F8F-C9F5-4398-B10D-3A7AB31A9BC6");
  virtual HRESULT SetMetaData(BSTR bsMetaDataXML) = 0;
  virtual HRESULT GetMetaData(BSTR* bsMetaDataXML) = 0;
  virtual HRESULT MetaDataFromFile(BSTR Path) = 0;
  virtual HRESULT SetAdditionalParam(BSTR ParamName, VARIANT ParamValue) = 0;
  virtual HRESULT GetAdditionalParam(BSTR ParamName, VARIANT* ParamValue) = 0;

 protected:
  ~IImageMetaData() = default;
};

// LIBID_KoaPictureIO is the same GUID that pictureio_server.cpp registers, so the two must change
// together.
inline constexpr CLSID CLSID_ImageFile3 = MakeGuid("837801EA-28BC-4777-8484-C57A3BE57BAC");
inline constexpr GUID LIBID_KoaPictureIO = MakeGuid("E3305D24-A207-4431-BC43-2C09A53CB9B6");
// These alias the iid that KOA_INTERFACE_ID gives each interface, so each id is written only once.
inline constexpr const IID& IID_IImageFile3 = IImageFile3::iid;
inline constexpr const IID& IID_IImageMetaData = IImageMetaData::iid;
