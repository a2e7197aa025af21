// The IDispatch of IImageFile3: names to DISPIDs, and Invoke by DISPID onto the vtable members.
#include "pictureio/com/image_file.h"
#include "platform/com/bstr.h"

namespace koa::pictureio {

namespace {

constexpr koa::com::DispMember kMembers[] = {
    {"LoadImageA", 11},
    {"LoadPicture", 12},
    {"LoadScreenshot", 13},
    {"LoadFrame", 14},
    {"GetFrameCount", 20},
    {"SaveAsBmp", 50},
    {"SaveAsGif", 51},
    {"SaveAsJpeg", 52},
    {"SaveAsPng", 53},
    {"SaveAsTiff", 54},
    {"SaveAsWmf", 55},
    {"SaveAsEmf", 56},
    {"SaveAsPcx", 57},
    {"SaveAsTga", 58},
    {"SaveAsRas", 59},
    {"SaveAsJ2k", 60},
    {"SavePicture", 80},
    {"SaveFrame", 81},
    {"JpegQuality", 101},
    {"TiffCompression", 102},
    {"TiffMultipaged", 103},
    {"BitmapType", 104},
    {"InfoTitle", 1000},
    {"InfoDescription", 1001},
    {"InfoDateTime", 1002},
    {"InfoAuthor", 1003},
    {"InfoCopyright", 1004},
    {"InfoEquipmentType", 1005},
    {"InfoEquipmentModel", 1006},
    {"InfoVerticalResolution", 1007},
    {"InfoHorizontalResolution", 1008},
    {"LoadImage2", 10011},
    {"LoadPicture2", 10012},
    {"LoadScreenshot2", 10013},
    {"LoadFrame2", 10014},
    {"SaveImage2", 10050},
    {"SavePicture2", 10080},
    {"SaveFrame2", 10081},
};

constexpr VARTYPE kByteArray = VT_ARRAY | VT_UI1;

// The out-parameter slots behind by-reference arguments. A by-reference variant is cleared and given
// the slot's type; an argument of another type is refused with DISP_E_TYPEMISMATCH.
class OutArgs {
 public:
  OutArgs(const koa::com::DispArgs& args, UINT* arg_err) : args_(args), arg_err_(arg_err) {}

  HRESULT Bool(UINT i, VARIANT_BOOL** out) { return Slot(i, VT_BOOL, reinterpret_cast<void**>(out)); }
  HRESULT Long(UINT i, LONG** out) { return Slot(i, VT_I4, reinterpret_cast<void**>(out)); }
  HRESULT Unknown(UINT i, IUnknown*** out) { return Slot(i, VT_UNKNOWN, reinterpret_cast<void**>(out)); }
  HRESULT Dispatch(UINT i, IDispatch*** out) { return Slot(i, VT_DISPATCH, reinterpret_cast<void**>(out)); }

  // An image array argument: by reference (in and out), or by value for saves.
  HRESULT Array(UINT i, bool by_value_ok, SAFEARRAY*** out) {
    VARIANT* v = args_.Raw(i);
    if (v == nullptr) return Mismatch(i);
    if (v->vt == (VT_BYREF | kByteArray) && v->pparray != nullptr) {
      *out = v->pparray;
      return S_OK;
    }
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) {
      VARIANT* inner = v->pvarVal;
      if (inner->vt == kByteArray) {
        *out = &inner->parray;
        return S_OK;
      }
      if (inner->vt == (VT_BYREF | kByteArray) && inner->pparray != nullptr) {
        *out = inner->pparray;
        return S_OK;
      }
      if (inner->vt != VT_EMPTY && inner->vt != VT_NULL) return Mismatch(i);
      inner->vt = kByteArray;
      inner->parray = nullptr;
      *out = &inner->parray;
      empty_array_variants_[count_++ % 2] = inner;
      return S_OK;
    }
    if (by_value_ok && v->vt == kByteArray) {
      by_value_ = v->parray;
      *out = &by_value_;
      return S_OK;
    }
    return Mismatch(i);
  }

  // Variants that were given an array slot and still hold none go back to empty.
  void Finish() {
    for (VARIANT* v : empty_array_variants_) {
      if (v != nullptr && v->vt == kByteArray && v->parray == nullptr) v->vt = VT_EMPTY;
    }
  }

 private:
  HRESULT Slot(UINT i, VARTYPE vt, void** out) {
    VARIANT* v = args_.Raw(i);
    if (v == nullptr) return Mismatch(i);
    if (v->vt == (VT_BYREF | vt) && v->byref != nullptr) {
      *out = v->byref;
      return S_OK;
    }
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) {
      VariantClear(v->pvarVal);
      v->pvarVal->vt = vt;
      v->pvarVal->llVal = 0;
      *out = &v->pvarVal->llVal;
      return S_OK;
    }
    return Mismatch(i);
  }
  HRESULT Mismatch(UINT i) {
    if (arg_err_ != nullptr) *arg_err_ = args_.Count() - 1 - i;
    return DISP_E_TYPEMISMATCH;
  }

  const koa::com::DispArgs& args_;
  UINT* arg_err_;
  SAFEARRAY* by_value_ = nullptr;
  VARIANT* empty_array_variants_[2] = {};
  unsigned count_ = 0;
};

}  // namespace

HRESULT ImageFile3::FileGetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT ImageFile3::FileGetTypeInfo(UINT index, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  return koa::com::CreateTypeInfo(IID_IImageFile3, "IImageFile3", info);
}

HRESULT ImageFile3::FileGetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) {
  return koa::com::DispGetIDsOfNames(kMembers, names, count, ids);
}

HRESULT ImageFile3::FileInvoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                               UINT* arg_err) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  koa::com::DispArgs args(params != nullptr ? params : &none, arg_err);
  OutArgs out(args, arg_err);
  const bool get = (flags & DISPATCH_PROPERTYGET) != 0;
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  const bool method = (flags & DISPATCH_METHOD) != 0;
  HRESULT hr = S_OK;

  // Properties: 101 to 104 and 1000 to 1008.
  if ((id >= 101 && id <= 104) || (id >= 1000 && id <= 1008)) {
    if (get && !put) {
      if (FAILED(hr = args.Expect(0))) return hr;
      if (id == 103) {
        VARIANT_BOOL v = 0;
        get_TiffMultipaged(&v);
        koa::com::DispResultBool(result, v);
      } else if (id >= 101 && id <= 104) {
        LONG v = 0;
        hr = id == 101 ? get_JpegQuality(&v) : id == 102 ? get_TiffCompression(&v) : get_BitmapType(&v);
        koa::com::DispResultLong(result, v);
      } else if (id >= 1007) {
        double v = 0;
        hr = id == 1007 ? get_InfoVerticalResolution(&v) : get_InfoHorizontalResolution(&v);
        koa::com::DispResultDouble(result, v);
      } else {
        BSTR v = nullptr;
        hr = GetInfo(id - 1000, &v);
        if (SUCCEEDED(hr)) koa::com::DispResultBstr(result, v);
      }
      return koa::com::DispCompleteInvoke(hr, excep);
    }
    if (!put) return DISP_E_MEMBERNOTFOUND;
    if (FAILED(hr = args.Expect(1))) return hr;
    if (id == 103) {
      VARIANT_BOOL v = 0;
      if (FAILED(hr = args.GetBool(0, &v))) return hr;
      hr = put_TiffMultipaged(v);
    } else if (id >= 101 && id <= 104) {
      LONG v = 0;
      if (FAILED(hr = args.GetLong(0, &v))) return hr;
      hr = id == 101 ? put_JpegQuality(v) : id == 102 ? put_TiffCompression(v) : put_BitmapType(v);
    } else if (id >= 1007) {
      double v = 0;
      if (FAILED(hr = args.GetDouble(0, &v))) return hr;
      hr = id == 1007 ? put_InfoVerticalResolution(v) : put_InfoHorizontalResolution(v);
    } else {
      koa::com::Bstr v;
      if (FAILED(hr = args.GetBstr(0, v.Put()))) return hr;
      hr = PutInfo(id - 1000, v);
    }
    return koa::com::DispCompleteInvoke(hr, excep);
  }

  if (!method) return DISP_E_MEMBERNOTFOUND;
  if (result != nullptr) VariantInit(result);
  koa::com::Bstr path;
  VARIANT_BOOL* success = nullptr;
  SAFEARRAY** array = nullptr;
  IUnknown** frame_out = nullptr;
  IUnknown* frame_in = nullptr;
  IDispatch** picture_out = nullptr;
  LONG number = 0;
  VARIANT_BOOL last = 0;

  switch (id) {
    case 11:     // LoadImageA(Path, Image, Success)
    case 10011:  // LoadImage2(Path, Image, Success)
      if (FAILED(hr = args.Expect(3)) || FAILED(hr = args.GetBstr(0, path.Put())) ||
          FAILED(hr = out.Bool(2, &success))) {
        return hr;
      }
      if (id == 11) {
        if (FAILED(hr = out.Array(1, false, &array))) return hr;
        hr = LoadImageA(path, array, success);
      } else {
        if (FAILED(hr = out.Unknown(1, &frame_out))) return hr;
        hr = LoadImage2(path, frame_out, success);
      }
      break;
    case 12:     // LoadPicture(Picture, Image, Success)
    case 10012:  // LoadPicture2(Picture, Image, Success)
      if (FAILED(hr = args.Expect(3)) || FAILED(hr = args.GetUnknown(0, &frame_in)) ||
          FAILED(hr = out.Bool(2, &success))) {
        return hr;
      }
      if (id == 12) {
        if (FAILED(hr = out.Array(1, false, &array))) return hr;
        hr = LoadPicture(frame_in, array, success);
      } else {
        if (FAILED(hr = out.Unknown(1, &frame_out))) return hr;
        hr = LoadPicture2(frame_in, frame_out, success);
      }
      break;
    case 13:     // LoadScreenshot(Image, Success)
    case 10013:  // LoadScreenshot2(Image, Success)
      if (FAILED(hr = args.Expect(2)) || FAILED(hr = out.Bool(1, &success))) return hr;
      if (id == 13) {
        if (FAILED(hr = out.Array(0, false, &array))) return hr;
        hr = LoadScreenshot(array, success);
      } else {
        if (FAILED(hr = out.Unknown(0, &frame_out))) return hr;
        hr = LoadScreenshot2(frame_out, success);
      }
      break;
    case 14:     // LoadFrame(Path, Frame, Image, Success)
    case 10014:  // LoadFrame2(Path, Frame, Image, Success)
      if (FAILED(hr = args.Expect(4)) || FAILED(hr = args.GetBstr(0, path.Put())) ||
          FAILED(hr = args.GetLong(1, &number)) || FAILED(hr = out.Bool(3, &success))) {
        return hr;
      }
      if (id == 14) {
        if (FAILED(hr = out.Array(2, false, &array))) return hr;
        hr = LoadFrame(path, number, array, success);
      } else {
        if (FAILED(hr = out.Unknown(2, &frame_out))) return hr;
        hr = LoadFrame2(path, number, frame_out, success);
      }
      break;
    case 20: {  // GetFrameCount(Path, Count)
      LONG* count = nullptr;
      if (FAILED(hr = args.Expect(2)) || FAILED(hr = args.GetBstr(0, path.Put())) ||
          FAILED(hr = out.Long(1, &count))) {
        return hr;
      }
      hr = GetFrameCount(path, count);
      break;
    }
    case 50:
    case 51:
    case 52:
    case 53:
    case 54:
    case 55:
    case 56:
    case 57:
    case 58:
    case 59:
    case 60: {  // SaveAs...(Image, Path, Success)
      if (FAILED(hr = args.Expect(3)) || FAILED(hr = out.Array(0, true, &array)) ||
          FAILED(hr = args.GetBstr(1, path.Put())) || FAILED(hr = out.Bool(2, &success))) {
        return hr;
      }
      switch (id) {
        case 50:
          hr = SaveAsBmp(array, path, success);
          break;
        case 51:
          hr = SaveAsGif(array, path, success);
          break;
        case 52:
          hr = SaveAsJpeg(array, path, success);
          break;
        case 53:
          hr = SaveAsPng(array, path, success);
          break;
        case 54:
          hr = SaveAsTiff(array, path, success);
          break;
        case 55:
          hr = SaveAsWmf(array, path, success);
          break;
        case 56:
          hr = SaveAsEmf(array, path, success);
          break;
        case 57:
          hr = SaveAsPcx(array, path, success);
          break;
        case 58:
          hr = SaveAsTga(array, path, success);
          break;
        case 59:
          hr = SaveAsRas(array, path, success);
          break;
        default:
          hr = SaveAsJ2k(array, path, success);
          break;
      }
      break;
    }
    case 80:     // SavePicture(Image, Picture, Success)
    case 10080:  // SavePicture2(Image, Picture, Success)
      if (FAILED(hr = args.Expect(3)) || FAILED(hr = out.Dispatch(1, &picture_out)) ||
          FAILED(hr = out.Bool(2, &success))) {
        return hr;
      }
      if (id == 80) {
        if (FAILED(hr = out.Array(0, true, &array))) return hr;
        hr = SavePicture(array, reinterpret_cast<IPictureDisp**>(picture_out), success);
      } else {
        if (FAILED(hr = args.GetUnknown(0, &frame_in))) return hr;
        hr = SavePicture2(frame_in, reinterpret_cast<IPictureDisp**>(picture_out), success);
      }
      break;
    case 81:     // SaveFrame(Image, LastFrame, Success)
    case 10081:  // SaveFrame2(Image, LastFrame, Success)
      if (FAILED(hr = args.Expect(3)) || FAILED(hr = args.GetBool(1, &last)) ||
          FAILED(hr = out.Bool(2, &success))) {
        return hr;
      }
      if (id == 81) {
        if (FAILED(hr = out.Array(0, true, &array))) return hr;
        hr = SaveFrame(array, last, success);
      } else {
        if (FAILED(hr = args.GetUnknown(0, &frame_in))) return hr;
        hr = SaveFrame2(frame_in, last, success);
      }
      break;
    case 10050:  // SaveImage2(Image, Format, Path, Success)
      if (FAILED(hr = args.Expect(4)) || FAILED(hr = args.GetUnknown(0, &frame_in)) ||
          FAILED(hr = args.GetLong(1, &number)) || FAILED(hr = args.GetBstr(2, path.Put())) ||
          FAILED(hr = out.Bool(3, &success))) {
        return hr;
      }
      hr = SaveImage2(frame_in, number, path, success);
      break;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  out.Finish();
  return koa::com::DispCompleteInvoke(hr, excep);
}

}  // namespace koa::pictureio
