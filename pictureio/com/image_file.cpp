/*
 * Implements the ImageFile3 COM object by forwarding each load, save and property call to the
 * picture pipeline with one shared PictureState. Quality, compression, the info fields, the
 * metadata and any animated or multi-page writer in progress therefore carry over from call to
 * call. Load and save members go through Run, which turns any exception into Success false and
 * still returns S_OK. Callers learn the outcome from Success and, for file loads, the reason from
 * the thread's error info set by LoadSaying. The GDI+ session opens in the constructor and closes
 * in the destructor after the state's library objects are released.
 */
#include "pictureio/com/image_file.h"

#include <functional>
#include <new>

#include "pictureio/com/metadata_dispatch.h"
#include "pictureio/pipeline/load.h"
#include "pictureio/pipeline/save.h"
#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"
#include "platform/com/module.h"

namespace koa::pictureio {

namespace {

// Every member reports its outcome in Success and returns S_OK; only a missing Success pointer is
// refused.
template <class Work>
HRESULT Run(VARIANT_BOOL* success, Work&& work) {
  // Checked before work runs, so a null Success means nothing is loaded or saved.
  if (success == nullptr) return E_POINTER;
  bool ok = false;
  // Any exception, bad_alloc included, becomes Success false rather than a failing HRESULT, so COM
  // callers see a single failure path.
  try {
    ok = work();
  } catch (...) {
    ok = false;
  }
  *success = ok ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// T is deduced from both arguments, so a state field must have exactly the out pointer's type; a
// LONG field read through a double pointer would not compile.
template <class T>
HRESULT Get(T* out, T value) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

// A file load: one that fails leaves the picture layer's reason, when it gave one (a damaged
// metafile, or one asking for more drawing than its picture warrants), as the thread's error info,
// so that a caller can say why without loading the file again.
bool LoadSaying(const std::function<bool()>& load) {
  // Cleared first so that a reason left by an earlier call is not read as this load's; a load that
  // succeeds therefore leaves no error info behind.
  SetErrorInfo(0, nullptr);
  const bool loaded = load();
  // Only a failed load with a non-empty reason is reported; a load that throws skips this and
  // reaches Run's catch with no reason set.
  if (!loaded)
    if (const char* why = Gdiplus::GdipGetLastLoadProblem(); *why != '\0')
      koa::com::ReportError(CLSID_ImageFile3, IID_IImageFile3, koa::com::Utf16FromUtf8(why), S_OK);
  return loaded;
}

// A null Image reaches the save as a null array, whereas the loads refuse a null Image before
// calling the pipeline.
SAFEARRAY* InputArray(SAFEARRAY** image) {
  return image != nullptr ? *image : nullptr;
}

}  // namespace

// Every ImageFile3 opens its own GDI+ session, and the token is kept for the shutdown in the
// destructor.
ImageFile3::ImageFile3() {
  Gdiplus::GdiplusStartupInput input;
  Gdiplus::GdiplusStartup(&gdiplus_token_, &input, nullptr);
}

ImageFile3::~ImageFile3() {
  // An animation or multi-page file that was never finished is let go as it stands.
  state_.animated_writer.Reset();
  state_.kept_tiff.Reset();
  state_.scratch = ScratchPixels{};
  // Comes last so that the writers and scratch pixels released above are gone before the GDI+
  // session they were made in ends.
  Gdiplus::GdiplusShutdown(gdiplus_token_);
}

// IID_IDispatch resolves to the IImageFile3 side, so late-bound callers reach the file members;
// the metadata members are reached only through IImageMetaData's own dispatch.
void* ImageFile3::QueryInternal(REFIID iid) {
  if (iid == IID_IImageFile3 || iid == IID_IDispatch) return static_cast<IImageFile3*>(this);
  if (iid == IID_IImageMetaData) return static_cast<IImageMetaData*>(this);
  if (iid == IID_IProvideClassInfo) return static_cast<IProvideClassInfo*>(this);
  return nullptr;
}

// Type info is built for the class id, and a null out pointer is refused before any is made.
HRESULT ImageFile3::GetClassInfo(ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  return koa::com::CreateTypeInfo(CLSID_ImageFile3, "ImageFile3", info);
}

// ---- Loads ----------------------------------------------------------------------------------------

HRESULT ImageFile3::LoadImageA(BSTR Path, SAFEARRAY** Image, VARIANT_BOOL* Success) {
  // The pair picks the output kind: here the array slot is filled and the frame slot is null, and
  // LoadImage2 swaps them.
  return Run(Success, [&] {
    // Image is checked before the load, so a null one gives Success false without opening the file
    // or touching the error info.
    return Image != nullptr && LoadSaying([&] {
             return LoadFile(state_, koa::com::BstrView(Path), {Image, nullptr});
           });
  });
}

HRESULT ImageFile3::LoadImage2(BSTR Path, IUnknown** Image, VARIANT_BOOL* Success) {
  return Run(Success, [&] {
    return Image != nullptr && LoadSaying([&] {
             return LoadFile(state_, koa::com::BstrView(Path), {nullptr, Image});
           });
  });
}

// Picture and screenshot loads do not go through LoadSaying, so they neither clear nor set the
// thread's error info.
HRESULT ImageFile3::LoadPicture(IUnknown* Picture, SAFEARRAY** Image, VARIANT_BOOL* Success) {
  return Run(Success, [&] { return Image != nullptr && pictureio::LoadPicture(Picture, {Image, nullptr}); });
}

HRESULT ImageFile3::LoadPicture2(IUnknown* Picture, IUnknown** Image, VARIANT_BOOL* Success) {
  return Run(Success, [&] { return Image != nullptr && pictureio::LoadPicture(Picture, {nullptr, Image}); });
}

HRESULT ImageFile3::LoadScreenshot(SAFEARRAY** Image, VARIANT_BOOL* Success) {
  return Run(Success, [&] { return Image != nullptr && pictureio::LoadScreenshot({Image, nullptr}); });
}

HRESULT ImageFile3::LoadScreenshot2(IUnknown** Image, VARIANT_BOOL* Success) {
  return Run(Success, [&] { return Image != nullptr && pictureio::LoadScreenshot({nullptr, Image}); });
}

// Frame is passed on as given, with no range check at this layer.
HRESULT ImageFile3::LoadFrame(BSTR Path, LONG Frame, SAFEARRAY** Image, VARIANT_BOOL* Success) {
  return Run(Success, [&] {
    return Image != nullptr && LoadSaying([&] {
             return pictureio::LoadFrame(state_, koa::com::BstrView(Path), Frame, {Image, nullptr});
           });
  });
}

HRESULT ImageFile3::LoadFrame2(BSTR Path, LONG Frame, IUnknown** Image, VARIANT_BOOL* Success) {
  return Run(Success, [&] {
    return Image != nullptr && LoadSaying([&] {
             return pictureio::LoadFrame(state_, koa::com::BstrView(Path), Frame, {nullptr, Image});
           });
  });
}

// Count is set to 0 before the call and again on any exception, so a failure reads as a file with
// no frames while the call still returns S_OK.
HRESULT ImageFile3::GetFrameCount(BSTR Path, LONG* Count) {
  if (Count == nullptr) return E_POINTER;
  *Count = 0;
  try {
    *Count = pictureio::GetFrameCount(state_, koa::com::BstrView(Path));
  } catch (...) {
    *Count = 0;
  }
  return S_OK;
}

// ---- Saves ----------------------------------------------------------------------------------------

HRESULT ImageFile3::SaveAsBmp(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) {
  // The five encoded saves differ only in the EncodedFormat tag, and each passes the shared state
  // that also holds the values set through JpegQuality, TiffCompression and TiffMultipaged.
  return Run(Success, [&] {
    return SaveEncoded(state_, EncodedFormat::kBmp, koa::com::BstrView(Path),
                       SaveInput::FromArray(InputArray(Image)));
  });
}

HRESULT ImageFile3::SaveAsGif(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) {
  return Run(Success, [&] {
    return SaveEncoded(state_, EncodedFormat::kGif, koa::com::BstrView(Path),
                       SaveInput::FromArray(InputArray(Image)));
  });
}

HRESULT ImageFile3::SaveAsJpeg(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) {
  return Run(Success, [&] {
    return SaveEncoded(state_, EncodedFormat::kJpeg, koa::com::BstrView(Path),
                       SaveInput::FromArray(InputArray(Image)));
  });
}

HRESULT ImageFile3::SaveAsPng(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) {
  return Run(Success, [&] {
    return SaveEncoded(state_, EncodedFormat::kPng, koa::com::BstrView(Path),
                       SaveInput::FromArray(InputArray(Image)));
  });
}

HRESULT ImageFile3::SaveAsTiff(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) {
  return Run(Success, [&] {
    return SaveEncoded(state_, EncodedFormat::kTiff, koa::com::BstrView(Path),
                       SaveInput::FromArray(InputArray(Image)));
  });
}

// The last argument picks the metafile kind: false here for WMF, true in SaveAsEmf.
HRESULT ImageFile3::SaveAsWmf(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) {
  return Run(Success, [&] {
    return SaveMetafile(state_, koa::com::BstrView(Path), SaveInput::FromArray(InputArray(Image)), false);
  });
}

HRESULT ImageFile3::SaveAsEmf(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) {
  return Run(Success, [&] {
    return SaveMetafile(state_, koa::com::BstrView(Path), SaveInput::FromArray(InputArray(Image)), true);
  });
}

// These three formats go through SaveOwnFormat with a numeric format code instead of the state,
// and of the three only the TGA save also receives the metadata record.
HRESULT ImageFile3::SaveAsPcx(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) {
  return Run(Success, [&] {
    return SaveOwnFormat(8, koa::com::BstrView(Path), SaveInput::FromArray(InputArray(Image)));
  });
}

HRESULT ImageFile3::SaveAsTga(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) {
  return Run(Success, [&] {
    return SaveOwnFormat(9, koa::com::BstrView(Path), SaveInput::FromArray(InputArray(Image)),
                         &state_.metadata);
  });
}

HRESULT ImageFile3::SaveAsRas(SAFEARRAY** Image, BSTR Path, VARIANT_BOOL* Success) {
  return Run(Success, [&] {
    return SaveOwnFormat(10, koa::com::BstrView(Path), SaveInput::FromArray(InputArray(Image)));
  });
}

HRESULT ImageFile3::SaveAsJ2k(SAFEARRAY**, BSTR, VARIANT_BOOL* Success) {
  return Run(Success, [] { return false; });
}

// Builds an IPictureDisp from the array; SavePicture2 does the same from a frame object through
// SaveInput::FromFrame.
HRESULT ImageFile3::SavePicture(SAFEARRAY** Image, IPictureDisp** Picture, VARIANT_BOOL* Success) {
  return Run(Success,
             [&] { return SavePictureObject(state_, SaveInput::FromArray(InputArray(Image)), Picture); });
}

HRESULT ImageFile3::SavePicture2(IUnknown* Image, IPictureDisp** Picture, VARIANT_BOOL* Success) {
  return Run(Success, [&] { return SavePictureObject(state_, SaveInput::FromFrame(Image), Picture); });
}

// LastFrame is passed on as the raw VARIANT_BOOL, unconverted, together with the state that holds
// the writer between calls.
HRESULT ImageFile3::SaveFrame(SAFEARRAY** Image, VARIANT_BOOL LastFrame, VARIANT_BOOL* Success) {
  return Run(Success,
             [&] { return SaveNextFrame(state_, SaveInput::FromArray(InputArray(Image)), LastFrame); });
}

HRESULT ImageFile3::SaveFrame2(IUnknown* Image, VARIANT_BOOL LastFrame, VARIANT_BOOL* Success) {
  return Run(Success, [&] { return SaveNextFrame(state_, SaveInput::FromFrame(Image), LastFrame); });
}

// Format is a numeric code that SaveByCode interprets, and Image is a frame object passed on as
// is.
HRESULT ImageFile3::SaveImage2(IUnknown* Image, LONG Format, BSTR Path, VARIANT_BOOL* Success) {
  return Run(Success, [&] { return SaveByCode(state_, Image, Format, koa::com::BstrView(Path)); });
}

// ---- Properties -----------------------------------------------------------------------------------

HRESULT ImageFile3::get_JpegQuality(LONG* value) {
  return Get(value, state_.jpeg_quality);
}
// Stored as given, with no range check at this layer.
HRESULT ImageFile3::put_JpegQuality(LONG value) {
  state_.jpeg_quality = value;
  return S_OK;
}
HRESULT ImageFile3::get_TiffCompression(LONG* value) {
  return Get(value, state_.tiff_compression);
}
HRESULT ImageFile3::put_TiffCompression(LONG value) {
  state_.tiff_compression = value;
  return S_OK;
}
HRESULT ImageFile3::get_TiffMultipaged(VARIANT_BOOL* value) {
  return Get(value, state_.tiff_multipaged);
}
// Kept as the raw VARIANT_BOOL, so a non-zero value other than VARIANT_TRUE reads back unchanged.
HRESULT ImageFile3::put_TiffMultipaged(VARIANT_BOOL value) {
  state_.tiff_multipaged = value;
  return S_OK;
}
HRESULT ImageFile3::get_BitmapType(LONG* value) {
  return Get(value, state_.bitmap_type);
}
HRESULT ImageFile3::put_BitmapType(LONG value) {
  state_.bitmap_type = value;
  return S_OK;
}

// The index comes only from the seven text properties below, from 0 for Title through 6 for
// EquipmentModel.
HRESULT ImageFile3::GetInfo(int index, BSTR* value) {
  if (value == nullptr) return E_POINTER;
  *value = koa::com::BstrFromUtf8(state_.info[index]);
  // A null result from the conversion is taken as an allocation failure.
  return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT ImageFile3::PutInfo(int index, BSTR value) {
  try {
    // Kept in the library's 8-bit text: what it cannot hold does not come back.
    state_.info[index] = koa::com::Utf8FromBstr(value);
  } catch (...) {
    // Any exception, not only bad_alloc, is reported as E_OUTOFMEMORY.
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ImageFile3::get_InfoTitle(BSTR* value) {
  return GetInfo(0, value);
}
HRESULT ImageFile3::put_InfoTitle(BSTR value) {
  return PutInfo(0, value);
}
HRESULT ImageFile3::get_InfoDescription(BSTR* value) {
  return GetInfo(1, value);
}
HRESULT ImageFile3::put_InfoDescription(BSTR value) {
  return PutInfo(1, value);
}
HRESULT ImageFile3::get_InfoDateTime(BSTR* value) {
  return GetInfo(2, value);
}
HRESULT ImageFile3::put_InfoDateTime(BSTR value) {
  return PutInfo(2, value);
}
HRESULT ImageFile3::get_InfoAuthor(BSTR* value) {
  return GetInfo(3, value);
}
HRESULT ImageFile3::put_InfoAuthor(BSTR value) {
  return PutInfo(3, value);
}
HRESULT ImageFile3::get_InfoCopyright(BSTR* value) {
  return GetInfo(4, value);
}
HRESULT ImageFile3::put_InfoCopyright(BSTR value) {
  return PutInfo(4, value);
}
HRESULT ImageFile3::get_InfoEquipmentType(BSTR* value) {
  return GetInfo(5, value);
}
HRESULT ImageFile3::put_InfoEquipmentType(BSTR value) {
  return PutInfo(5, value);
}
HRESULT ImageFile3::get_InfoEquipmentModel(BSTR* value) {
  return GetInfo(6, value);
}
HRESULT ImageFile3::put_InfoEquipmentModel(BSTR value) {
  return PutInfo(6, value);
}

HRESULT ImageFile3::get_InfoVerticalResolution(double* value) {
  return Get(value, state_.vertical_resolution);
}
HRESULT ImageFile3::put_InfoVerticalResolution(double value) {
  state_.vertical_resolution = value;
  return S_OK;
}
HRESULT ImageFile3::get_InfoHorizontalResolution(double* value) {
  return Get(value, state_.horizontal_resolution);
}
HRESULT ImageFile3::put_InfoHorizontalResolution(double value) {
  state_.horizontal_resolution = value;
  return S_OK;
}

// ---- IImageMetaData -------------------------------------------------------------------------------

HRESULT ImageFile3::SetMetaData(BSTR bsMetaDataXML) {
  // Any text is taken (one that is not the metadata XML empties the fields); only memory running out
  // fails the call, and then the record is as it was.
  try {
    state_.metadata.ParseXml(koa::com::Utf8FromBstr(bsMetaDataXML));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;  // no reader is known to throw anything else
  }
  return S_OK;
}

HRESULT ImageFile3::GetMetaData(BSTR* bsMetaDataXML) {
  if (bsMetaDataXML == nullptr) return E_POINTER;
  *bsMetaDataXML = koa::com::BstrFromUtf16(state_.metadata_text);
  return *bsMetaDataXML != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT ImageFile3::MetaDataFromFile(BSTR Path) {
  // A file that cannot be read gives the reset record; only memory running out fails the call, and
  // then the record and the text are those of the read before.
  try {
    ReadMetaData(state_, koa::com::BstrView(Path));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;  // no reader is known to throw anything else
  }
  return S_OK;
}

// Unknown names and values of the wrong VARIANT type are ignored and still return S_OK; for
// example, AnimationDuration given the integer 2 as VT_I4 is dropped, since only VT_R8 is read.
HRESULT ImageFile3::SetAdditionalParam(BSTR ParamName, VARIANT ParamValue) {
  const std::u16string_view name = koa::com::BstrView(ParamName);
  if (name == u"AnimationDuration") {
    if (ParamValue.vt == VT_R8) state_.animation_duration = ParamValue.dblVal;
  } else if (name == u"AnimationWidth") {
    if (ParamValue.vt == VT_I4) {
      state_.animation_width = ParamValue.lVal;
      // An explicit width or height turns off taking the animation size from the frame, and
      // nothing here turns it back on.
      state_.animation_size_from_frame = false;
    }
  } else if (name == u"AnimationHeight") {
    if (ParamValue.vt == VT_I4) {
      state_.animation_height = ParamValue.lVal;
      state_.animation_size_from_frame = false;
    }
  } else if (name == u"AnimationAlpha") {
    // Any non-zero boolVal counts as true, not only VARIANT_TRUE.
    if (ParamValue.vt == VT_BOOL) state_.animation_alpha = ParamValue.boolVal != VARIANT_FALSE;
  }
  return S_OK;
}

HRESULT ImageFile3::GetAdditionalParam(BSTR ParamName, VARIANT* ParamValue) {
  // Only Orientation is answered; any other name returns S_OK and leaves ParamValue as it was.
  if (koa::com::BstrView(ParamName) != u"Orientation") return S_OK;
  if (ParamValue == nullptr) return E_POINTER;
  // Frees whatever the caller's VARIANT held before the short is written into it.
  VariantClear(ParamValue);
  ParamValue->vt = VT_I2;
  ParamValue->iVal = state_.metadata.Orientation;
  return S_OK;
}

// IImageMetaData has one type info, so 0 is the only index MetaGetTypeInfo accepts.
HRESULT ImageFile3::MetaGetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT ImageFile3::MetaGetTypeInfo(UINT index, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  return koa::com::CreateTypeInfo(IID_IImageMetaData, "IImageMetaData", info);
}

// Names are looked up in the metadata tables, and the IID and locale are ignored.
HRESULT MetaDataDispatch::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return MetaDataGetIDsOfNames(names, count, ids);
}

// Passes this, the IImageMetaData side of the object, to the shared invoker along with the call's
// arguments.
HRESULT MetaDataDispatch::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO* excep, UINT* arg_err) {
  return MetaDataInvoke(this, id, flags, params, result, excep, arg_err);
}

// Registers ImageFile3 under its class id with a ProgID, a versioned ProgID and a display name.
KOA_OBJECT_ENTRY(CLSID_ImageFile3, ImageFile3, "KoaPictureIO.ImageFile3", "KoaPictureIO.ImageFile3.1",
                 "ImageFile3 Object")

}  // namespace koa::pictureio
