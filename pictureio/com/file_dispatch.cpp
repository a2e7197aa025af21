// The IDispatch of IImageFile3: one table of its members, each with its DISPID and the step that reads
// its arguments and calls the vtable member.
#include <type_traits>

#include "pictureio/com/image_file.h"
#include "platform/com/bstr.h"
#include "platform/com/dispatch_table.h"

namespace koa::pictureio {

namespace {

// The only array type an image argument takes: a SAFEARRAY of bytes, with no limit on its
// dimensions. It is accepted by reference, inside a by-reference VARIANT, or by value where saves
// allow it.
constexpr VARTYPE kByteArray = VT_ARRAY | VT_UI1;

// The out-parameter slots behind by-reference arguments. A by-reference variant is cleared and given
// the slot's type; an argument of another type is refused with DISP_E_TYPEMISMATCH.
class OutArgs {
 public:
  // Keeps a reference to args, so an OutArgs must not outlive the DispArgs it reads. FileInvoke
  // builds both on its own stack for a single call.
  OutArgs(const koa::com::DispArgs& args, UINT* arg_err) : args_(args), arg_err_(arg_err) {}

  // Each typed accessor sends its pointer through the untyped Slot. This works because the exact
  // by-reference type or the VARIANT's union member is already of the requested type.
  HRESULT Bool(UINT i, VARIANT_BOOL** out) { return Slot(i, VT_BOOL, reinterpret_cast<void**>(out)); }
  HRESULT Long(UINT i, LONG** out) { return Slot(i, VT_I4, reinterpret_cast<void**>(out)); }
  HRESULT Unknown(UINT i, IUnknown*** out) { return Slot(i, VT_UNKNOWN, reinterpret_cast<void**>(out)); }
  HRESULT Dispatch(UINT i, IDispatch*** out) { return Slot(i, VT_DISPATCH, reinterpret_cast<void**>(out)); }

  // An image array argument: by reference (in and out), or by value for saves.
  HRESULT Array(UINT i, bool by_value_ok, SAFEARRAY*** out) {
    // Argument i counts from the first declared argument. Mismatch turns it into a DISPPARAMS
    // position.
    VARIANT* v = args_.Raw(i);
    if (v == nullptr) return Mismatch(i);
    // A direct by-reference byte array lets the member replace the caller's SAFEARRAY pointer
    // itself.
    if (v->vt == (VT_BYREF | kByteArray) && v->pparray != nullptr) {
      *out = v->pparray;
      return S_OK;
    }
    // A reference to a VARIANT can hold the array by value, by reference, or nothing yet.
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) {
      VARIANT* inner = v->pvarVal;
      // An array stored by value inside the referenced VARIANT is handed out as the address of its
      // parray field. Whatever the member stores there stays in the caller's VARIANT.
      if (inner->vt == kByteArray) {
        *out = &inner->parray;
        return S_OK;
      }
      if (inner->vt == (VT_BYREF | kByteArray) && inner->pparray != nullptr) {
        *out = inner->pparray;
        return S_OK;
      }
      // Only an empty or null VARIANT may be turned into an array slot; any other content is
      // refused. The VARIANT is made a byte-array type with a null pointer so the member has a
      // place to write.
      if (inner->vt != VT_EMPTY && inner->vt != VT_NULL) return Mismatch(i);
      inner->vt = kByteArray;
      inner->parray = nullptr;
      *out = &inner->parray;
      // Remembers the converted VARIANT so Finish can restore it. There are two slots, used in
      // turn.
      empty_array_variants_[count_++ % 2] = inner;
      return S_OK;
    }
    // A by-value array is copied into by_value_, and the member gets that field's address. The
    // member can read the caller's array, but a pointer it writes back changes only the copy.
    // by_value_ lives in this OutArgs until FileInvoke returns.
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
  // Out-parameters take only by-reference arguments; a by-value argument of any type is refused.
  HRESULT Slot(UINT i, VARTYPE vt, void** out) {
    VARIANT* v = args_.Raw(i);
    if (v == nullptr) return Mismatch(i);
    // The caller's own typed storage is used when the reference has exactly the wanted type and is
    // non-null.
    if (v->vt == (VT_BYREF | vt) && v->byref != nullptr) {
      *out = v->byref;
      return S_OK;
    }
    // A referenced VARIANT is cleared first, so whatever it held before is released, and then it
    // is retyped.
    if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) {
      VariantClear(v->pvarVal);
      v->pvarVal->vt = vt;
      // Zeroing the 8-byte llVal also zeroes any smaller union member that shares its address. The
      // member therefore starts from 0, VARIANT_FALSE or a null pointer, whichever type vt names.
      v->pvarVal->llVal = 0;
      *out = &v->pvarVal->llVal;
      return S_OK;
    }
    return Mismatch(i);
  }
  HRESULT Mismatch(UINT i) {
    // DISPPARAMS keeps arguments in reverse order, so the position is flipped. With three
    // arguments, argument 0 is reported as 2 and argument 2 as 0. arg_err may be null.
    if (arg_err_ != nullptr) *arg_err_ = args_.Count() - 1 - i;
    return DISP_E_TYPEMISMATCH;
  }

  const koa::com::DispArgs& args_;
  UINT* arg_err_;
  SAFEARRAY* by_value_ = nullptr;
  // VARIANTs converted by Array, so Finish can return them to VT_EMPTY.
  VARIANT* empty_array_variants_[2] = {};
  unsigned count_ = 0;
};

// One call through the dispatch interface: the object, its arguments and where its results go.
struct FileCall {
  ImageFile3& file;
  const koa::com::DispArgs& args;
  OutArgs& out;
  WORD flags;
  VARIANT* result;
  EXCEPINFO* excep;

  // A method is only called as one; its result starts empty.
  bool StartMethod() const {
    // A flag set that includes DISPATCH_METHOD passes even if it also has property bits. Without
    // it, the caller gets DISP_E_MEMBERNOTFOUND before any argument is read.
    if ((flags & DISPATCH_METHOD) == 0) return false;
    if (result != nullptr) VariantInit(result);
    return true;
  }
  // The member ran: arrays it did not fill go back to empty, and a failure with error info is
  // reported through EXCEPINFO.
  HRESULT Done(HRESULT hr) const {
    // Finish runs before the result is completed, on success and on failure alike.
    out.Finish();
    return koa::com::DispCompleteInvoke(hr, excep);
  }
};

// What Invoke does for a member. An argument the member cannot take fails the call before it runs.
using FileMember = HRESULT (*)(const FileCall& call);

// Non-string answers are passed on even when the getter failed; the value is then whatever the
// getter left in v.
void Answer(VARIANT* result, HRESULT, LONG v) {
  koa::com::DispResultLong(result, v);
}
void Answer(VARIANT* result, HRESULT, VARIANT_BOOL v) {
  koa::com::DispResultBool(result, v);
}
void Answer(VARIANT* result, HRESULT, double v) {
  koa::com::DispResultDouble(result, v);
}
// A string is handed on only after a successful get.
void Answer(VARIANT* result, HRESULT hr, BSTR v) {
  if (SUCCEEDED(hr)) koa::com::DispResultBstr(result, v);
}

// A put carries exactly one value, so it is always read from argument 0.
HRESULT PutValue(const koa::com::DispArgs& args, LONG* v) {
  return args.GetLong(0, v);
}
HRESULT PutValue(const koa::com::DispArgs& args, VARIANT_BOOL* v) {
  return args.GetBool(0, v);
}
HRESULT PutValue(const koa::com::DispArgs& args, double* v) {
  return args.GetDouble(0, v);
}
HRESULT PutValue(const koa::com::DispArgs& args, koa::com::Bstr* v) {
  return args.GetBstr(0, v->Put());
}

// A property: a get (without a put) answers through the getter; a put hands its one value to the
// setter.
template <class T, HRESULT (ImageFile3::*Get)(T*), HRESULT (ImageFile3::*Put)(T)>
HRESULT Property(const FileCall& c) {
  // The put and putref flags are treated alike.
  const bool get = (c.flags & DISPATCH_PROPERTYGET) != 0;
  const bool put = (c.flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  HRESULT hr = S_OK;
  // A call that carries both get and put flags takes the put path below.
  if (get && !put) {
    if (FAILED(hr = c.args.Expect(0))) return hr;
    // v starts zero-initialised, so a getter that fails without writing still gives a defined
    // value to Answer.
    T v{};
    hr = (c.file.*Get)(&v);
    Answer(c.result, hr, v);
    return koa::com::DispCompleteInvoke(hr, c.excep);
  }
  // A property called only as a method, with no get or put flag, is not found.
  if (!put) return DISP_E_MEMBERNOTFOUND;
  if (FAILED(hr = c.args.Expect(1))) return hr;
  // For BSTR properties the incoming string is held in koa::com::Bstr, filled through its Put
  // slot, rather than in a bare BSTR. Other types are kept as they are.
  std::conditional_t<std::is_same_v<T, BSTR>, koa::com::Bstr, T> v{};
  if (FAILED(hr = PutValue(c.args, &v))) return hr;
  // Property calls do not go through FileCall::Done, because they use no array slots.
  return koa::com::DispCompleteInvoke((c.file.*Put)(v), c.excep);
}

// LoadImageA(Path, Image, Success) and LoadImage2 with a frame object for the image.
template <bool kFrame>
HRESULT LoadImageMember(const FileCall& c) {
  if (!c.StartMethod()) return DISP_E_MEMBERNOTFOUND;
  koa::com::Bstr path;
  VARIANT_BOOL* success = nullptr;
  HRESULT hr = S_OK;
  // The count and every shared argument are checked before the image slot. A bad argument fails
  // the call before the member runs, and its position is reported through arg_err.
  if (FAILED(hr = c.args.Expect(3)) || FAILED(hr = c.args.GetBstr(0, path.Put())) ||
      FAILED(hr = c.out.Bool(2, &success))) {
    return hr;
  }
  // The frame form takes the image slot as an IUnknown out-reference. The array form takes a byte
  // array that must be passed by reference, never by value, since the load fills it.
  if constexpr (kFrame) {
    IUnknown** frame_out = nullptr;
    if (FAILED(hr = c.out.Unknown(1, &frame_out))) return hr;
    return c.Done(c.file.LoadImage2(path, frame_out, success));
  } else {
    SAFEARRAY** array = nullptr;
    if (FAILED(hr = c.out.Array(1, false, &array))) return hr;
    return c.Done(c.file.LoadImageA(path, array, success));
  }
}

// LoadPicture(Picture, Image, Success) and LoadPicture2.
template <bool kFrame>
HRESULT LoadPictureMember(const FileCall& c) {
  if (!c.StartMethod()) return DISP_E_MEMBERNOTFOUND;
  IUnknown* picture = nullptr;
  VARIANT_BOOL* success = nullptr;
  HRESULT hr = S_OK;
  if (FAILED(hr = c.args.Expect(3)) || FAILED(hr = c.args.GetUnknown(0, &picture)) ||
      FAILED(hr = c.out.Bool(2, &success))) {
    return hr;
  }
  if constexpr (kFrame) {
    IUnknown** frame_out = nullptr;
    if (FAILED(hr = c.out.Unknown(1, &frame_out))) return hr;
    return c.Done(c.file.LoadPicture2(picture, frame_out, success));
  } else {
    SAFEARRAY** array = nullptr;
    if (FAILED(hr = c.out.Array(1, false, &array))) return hr;
    return c.Done(c.file.LoadPicture(picture, array, success));
  }
}

// LoadScreenshot(Image, Success) and LoadScreenshot2.
template <bool kFrame>
HRESULT LoadScreenshotMember(const FileCall& c) {
  if (!c.StartMethod()) return DISP_E_MEMBERNOTFOUND;
  VARIANT_BOOL* success = nullptr;
  HRESULT hr = S_OK;
  // Here the image is argument 0 and success is argument 1, because there is no path.
  if (FAILED(hr = c.args.Expect(2)) || FAILED(hr = c.out.Bool(1, &success))) return hr;
  if constexpr (kFrame) {
    IUnknown** frame_out = nullptr;
    if (FAILED(hr = c.out.Unknown(0, &frame_out))) return hr;
    return c.Done(c.file.LoadScreenshot2(frame_out, success));
  } else {
    SAFEARRAY** array = nullptr;
    if (FAILED(hr = c.out.Array(0, false, &array))) return hr;
    return c.Done(c.file.LoadScreenshot(array, success));
  }
}

// LoadFrame(Path, Frame, Image, Success) and LoadFrame2.
template <bool kFrame>
HRESULT LoadFrameMember(const FileCall& c) {
  if (!c.StartMethod()) return DISP_E_MEMBERNOTFOUND;
  koa::com::Bstr path;
  // Argument 1 gives the frame number and is read by value as a long.
  LONG number = 0;
  VARIANT_BOOL* success = nullptr;
  HRESULT hr = S_OK;
  if (FAILED(hr = c.args.Expect(4)) || FAILED(hr = c.args.GetBstr(0, path.Put())) ||
      FAILED(hr = c.args.GetLong(1, &number)) || FAILED(hr = c.out.Bool(3, &success))) {
    return hr;
  }
  if constexpr (kFrame) {
    IUnknown** frame_out = nullptr;
    if (FAILED(hr = c.out.Unknown(2, &frame_out))) return hr;
    return c.Done(c.file.LoadFrame2(path, number, frame_out, success));
  } else {
    SAFEARRAY** array = nullptr;
    if (FAILED(hr = c.out.Array(2, false, &array))) return hr;
    return c.Done(c.file.LoadFrame(path, number, array, success));
  }
}

// GetFrameCount(Path, Count)
HRESULT GetFrameCountMember(const FileCall& c) {
  if (!c.StartMethod()) return DISP_E_MEMBERNOTFOUND;
  koa::com::Bstr path;
  LONG* count = nullptr;
  HRESULT hr = S_OK;
  if (FAILED(hr = c.args.Expect(2)) || FAILED(hr = c.args.GetBstr(0, path.Put())) ||
      FAILED(hr = c.out.Long(1, &count))) {
    return hr;
  }
  // The count is written through the caller's long reference or its retyped VARIANT.
  return c.Done(c.file.GetFrameCount(path, count));
}

// SaveAs...(Image, Path, Success), one per file format.
template <HRESULT (ImageFile3::*Save)(SAFEARRAY**, BSTR, VARIANT_BOOL*)>
HRESULT SaveAsMember(const FileCall& c) {
  if (!c.StartMethod()) return DISP_E_MEMBERNOTFOUND;
  SAFEARRAY** array = nullptr;
  koa::com::Bstr path;
  VARIANT_BOOL* success = nullptr;
  HRESULT hr = S_OK;
  // Saves accept the image array by value too, because they only read it.
  if (FAILED(hr = c.args.Expect(3)) || FAILED(hr = c.out.Array(0, true, &array)) ||
      FAILED(hr = c.args.GetBstr(1, path.Put())) || FAILED(hr = c.out.Bool(2, &success))) {
    return hr;
  }
  return c.Done((c.file.*Save)(array, path, success));
}

// SavePicture(Image, Picture, Success) and SavePicture2 with a frame object for the image.
template <bool kFrame>
HRESULT SavePictureMember(const FileCall& c) {
  if (!c.StartMethod()) return DISP_E_MEMBERNOTFOUND;
  IDispatch** picture_out = nullptr;
  VARIANT_BOOL* success = nullptr;
  HRESULT hr = S_OK;
  if (FAILED(hr = c.args.Expect(3)) || FAILED(hr = c.out.Dispatch(1, &picture_out)) ||
      FAILED(hr = c.out.Bool(2, &success))) {
    return hr;
  }
  // The IDispatch slot is handed to the member as an IPictureDisp pointer slot. A referenced
  // VARIANT was already retyped to VT_DISPATCH by Slot.
  auto* picture = reinterpret_cast<IPictureDisp**>(picture_out);
  if constexpr (kFrame) {
    IUnknown* frame_in = nullptr;
    if (FAILED(hr = c.args.GetUnknown(0, &frame_in))) return hr;
    return c.Done(c.file.SavePicture2(frame_in, picture, success));
  } else {
    SAFEARRAY** array = nullptr;
    if (FAILED(hr = c.out.Array(0, true, &array))) return hr;
    return c.Done(c.file.SavePicture(array, picture, success));
  }
}

// SaveFrame(Image, LastFrame, Success) and SaveFrame2.
template <bool kFrame>
HRESULT SaveFrameMember(const FileCall& c) {
  if (!c.StartMethod()) return DISP_E_MEMBERNOTFOUND;
  VARIANT_BOOL last = 0;
  VARIANT_BOOL* success = nullptr;
  HRESULT hr = S_OK;
  // Argument 1 is read by value as a bool.
  if (FAILED(hr = c.args.Expect(3)) || FAILED(hr = c.args.GetBool(1, &last)) ||
      FAILED(hr = c.out.Bool(2, &success))) {
    return hr;
  }
  if constexpr (kFrame) {
    IUnknown* frame_in = nullptr;
    if (FAILED(hr = c.args.GetUnknown(0, &frame_in))) return hr;
    return c.Done(c.file.SaveFrame2(frame_in, last, success));
  } else {
    SAFEARRAY** array = nullptr;
    if (FAILED(hr = c.out.Array(0, true, &array))) return hr;
    return c.Done(c.file.SaveFrame(array, last, success));
  }
}

// SaveImage2(Image, Format, Path, Success)
HRESULT SaveImage2Member(const FileCall& c) {
  if (!c.StartMethod()) return DISP_E_MEMBERNOTFOUND;
  IUnknown* frame_in = nullptr;
  LONG format = 0;
  koa::com::Bstr path;
  VARIANT_BOOL* success = nullptr;
  HRESULT hr = S_OK;
  // The format number is argument 1 and is read by value as a long.
  if (FAILED(hr = c.args.Expect(4)) || FAILED(hr = c.args.GetUnknown(0, &frame_in)) ||
      FAILED(hr = c.args.GetLong(1, &format)) || FAILED(hr = c.args.GetBstr(2, path.Put())) ||
      FAILED(hr = c.out.Bool(3, &success))) {
    return hr;
  }
  return c.Done(c.file.SaveImage2(frame_in, format, path, success));
}

using F = ImageFile3;
// Each row holds a member's name, its DISPID and its handler. The frame-object forms use 10000
// plus the DISPID of the matching array form; for example, LoadImage2 is 10011 and LoadImageA is
// 11. SaveImage2 takes 10050, next to SaveAsBmp's 50.
constexpr koa::com::DispEntry<FileMember> kRows[] = {
    {"LoadImageA", 11, LoadImageMember<false>},
    {"LoadPicture", 12, LoadPictureMember<false>},
    {"LoadScreenshot", 13, LoadScreenshotMember<false>},
    {"LoadFrame", 14, LoadFrameMember<false>},
    {"GetFrameCount", 20, GetFrameCountMember},
    {"SaveAsBmp", 50, SaveAsMember<&F::SaveAsBmp>},
    {"SaveAsGif", 51, SaveAsMember<&F::SaveAsGif>},
    {"SaveAsJpeg", 52, SaveAsMember<&F::SaveAsJpeg>},
    {"SaveAsPng", 53, SaveAsMember<&F::SaveAsPng>},
    {"SaveAsTiff", 54, SaveAsMember<&F::SaveAsTiff>},
    {"SaveAsWmf", 55, SaveAsMember<&F::SaveAsWmf>},
    {"SaveAsEmf", 56, SaveAsMember<&F::SaveAsEmf>},
    {"SaveAsPcx", 57, SaveAsMember<&F::SaveAsPcx>},
    {"SaveAsTga", 58, SaveAsMember<&F::SaveAsTga>},
    {"SaveAsRas", 59, SaveAsMember<&F::SaveAsRas>},
    {"SaveAsJ2k", 60, SaveAsMember<&F::SaveAsJ2k>},
    {"SavePicture", 80, SavePictureMember<false>},
    {"SaveFrame", 81, SaveFrameMember<false>},
    {"JpegQuality", 101, Property<LONG, &F::get_JpegQuality, &F::put_JpegQuality>},
    {"TiffCompression", 102, Property<LONG, &F::get_TiffCompression, &F::put_TiffCompression>},
    {"TiffMultipaged", 103, Property<VARIANT_BOOL, &F::get_TiffMultipaged, &F::put_TiffMultipaged>},
    {"BitmapType", 104, Property<LONG, &F::get_BitmapType, &F::put_BitmapType>},
    {"InfoTitle", 1000, Property<BSTR, &F::get_InfoTitle, &F::put_InfoTitle>},
    {"InfoDescription", 1001, Property<BSTR, &F::get_InfoDescription, &F::put_InfoDescription>},
    {"InfoDateTime", 1002, Property<BSTR, &F::get_InfoDateTime, &F::put_InfoDateTime>},
    {"InfoAuthor", 1003, Property<BSTR, &F::get_InfoAuthor, &F::put_InfoAuthor>},
    {"InfoCopyright", 1004, Property<BSTR, &F::get_InfoCopyright, &F::put_InfoCopyright>},
    {"InfoEquipmentType", 1005, Property<BSTR, &F::get_InfoEquipmentType, &F::put_InfoEquipmentType>},
    {"InfoEquipmentModel", 1006, Property<BSTR, &F::get_InfoEquipmentModel, &F::put_InfoEquipmentModel>},
    {"InfoVerticalResolution", 1007,
     Property<double, &F::get_InfoVerticalResolution, &F::put_InfoVerticalResolution>},
    {"InfoHorizontalResolution", 1008,
     Property<double, &F::get_InfoHorizontalResolution, &F::put_InfoHorizontalResolution>},
    {"LoadImage2", 10011, LoadImageMember<true>},
    {"LoadPicture2", 10012, LoadPictureMember<true>},
    {"LoadScreenshot2", 10013, LoadScreenshotMember<true>},
    {"LoadFrame2", 10014, LoadFrameMember<true>},
    {"SaveImage2", 10050, SaveImage2Member},
    {"SavePicture2", 10080, SavePictureMember<true>},
    {"SaveFrame2", 10081, SaveFrameMember<true>},
};
// GetIDsOfNames and Find both look up members in this single table.
constexpr koa::com::DispTable kMembers(kRows);

}  // namespace

HRESULT ImageFile3::FileGetTypeInfoCount(UINT* count) {
  // The object reports exactly one type info.
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT ImageFile3::FileGetTypeInfo(UINT index, ITypeInfo** info) {
  // The out pointer is cleared before the index check, so a DISP_E_BADINDEX return leaves it null.
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  return koa::com::CreateTypeInfo(IID_IImageFile3, "IImageFile3", info);
}

HRESULT ImageFile3::FileGetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) {
  // Name lookup goes through the same table that Invoke dispatches from.
  return kMembers.GetIDsOfNames(names, count, ids);
}

HRESULT ImageFile3::FileInvoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                               UINT* arg_err) {
  // A null params is replaced by an empty argument list, so handlers read a count of zero rather
  // than a null pointer.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  koa::com::DispArgs args(params != nullptr ? params : &none, arg_err);
  // A fresh OutArgs for each call, so converted VARIANTs and by_value_ never carry over from one
  // call to the next.
  OutArgs out(args, arg_err);
  const FileMember* member = kMembers.Find(id);
  if (member == nullptr) {
    // Called as a method, even an unknown member leaves an empty result.
    if ((flags & DISPATCH_METHOD) != 0 && result != nullptr) VariantInit(result);
    return DISP_E_MEMBERNOTFOUND;
  }
  // The handler checks the call flags and arguments, calls the member, and completes the result
  // and EXCEPINFO.
  return (*member)(FileCall{*this, args, out, flags, result, excep});
}

}  // namespace koa::pictureio
