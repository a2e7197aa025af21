// CMatroskaFile3: late-bound calls by DISPID. One table names every member with its DISPID and the
// handler that unpacks its arguments, calls it through the interface and packs its result.
#include "mkvstore/com/matroska_object.h"
#include "platform/com/dispatch_table.h"

namespace koa::mkvcom {

namespace {

using Args = com::DispArgs;
// Unpacks the arguments, calls the member and stores its result; the member's HRESULT, or the
// argument check's.
using Handler = HRESULT (*)(CMatroskaFile3& o, const Args& args, VARIANT* result);

// Handlers by the member's shape. Getters and calls take no argument beyond their own; a put takes
// the value.
template <HRESULT (CMatroskaFile3::*M)(LONG*)>
HRESULT GetLong(CMatroskaFile3& o, const Args& args, VARIANT* result) {
  // Getters take no argument. Expect(0) fails before the member runs, so a put sent to a member
  // that has only this handler comes back with the argument check's HRESULT and the member is
  // never called.
  HRESULT hr = args.Expect(0);
  if (FAILED(hr)) return hr;
  LONG v = 0;
  // The result VARIANT is written only when the member succeeds. On failure the member's HRESULT
  // is returned and result is not touched.
  if (SUCCEEDED(hr = (o.*M)(&v))) com::DispResultLong(result, v);
  return hr;
}

// The count is checked before the value is read, so GetLong(0) runs only when exactly one argument
// came. Either failure returns before the member is called, so the object's state stays as it was.
template <HRESULT (CMatroskaFile3::*M)(LONG)>
HRESULT PutLong(CMatroskaFile3& o, const Args& args, VARIANT*) {
  LONG v = 0;
  HRESULT hr = S_OK;
  if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetLong(0, &v))) return hr;
  return (o.*M)(v);
}

// The USHORT goes through the same DispResultLong as the LONG getters, so a late-bound caller sees
// the language codes as plain numbers.
template <HRESULT (CMatroskaFile3::*M)(USHORT*)>
HRESULT GetUShort(CMatroskaFile3& o, const Args& args, VARIANT* result) {
  HRESULT hr = args.Expect(0);
  if (FAILED(hr)) return hr;
  USHORT v = 0;
  if (SUCCEEDED(hr = (o.*M)(&v))) com::DispResultLong(result, v);
  return hr;
}

// VARIANT_BOOL results have their own packer, so callers get a boolean VARIANT, not a number.
template <HRESULT (CMatroskaFile3::*M)(VARIANT_BOOL*)>
HRESULT GetBool(CMatroskaFile3& o, const Args& args, VARIANT* result) {
  HRESULT hr = args.Expect(0);
  if (FAILED(hr)) return hr;
  VARIANT_BOOL v = 0;
  if (SUCCEEDED(hr = (o.*M)(&v))) com::DispResultBool(result, v);
  return hr;
}

// The argument is converted by GetBool, so the member receives a VARIANT_BOOL whatever form the
// caller passed.
template <HRESULT (CMatroskaFile3::*M)(VARIANT_BOOL)>
HRESULT PutBool(CMatroskaFile3& o, const Args& args, VARIANT*) {
  VARIANT_BOOL v = 0;
  HRESULT hr = S_OK;
  if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetBool(0, &v))) return hr;
  return (o.*M)(v);
}

// v starts at 0, but it is reported only when the member succeeds, so that 0 never reaches the
// caller on failure.
template <HRESULT (CMatroskaFile3::*M)(double*)>
HRESULT GetDouble(CMatroskaFile3& o, const Args& args, VARIANT* result) {
  HRESULT hr = args.Expect(0);
  if (FAILED(hr)) return hr;
  double v = 0;
  if (SUCCEEDED(hr = (o.*M)(&v))) com::DispResultDouble(result, v);
  return hr;
}

// Also the methods that take one double (Seek, Skip...).
template <HRESULT (CMatroskaFile3::*M)(double)>
HRESULT PutDouble(CMatroskaFile3& o, const Args& args, VARIANT*) {
  double v = 0;
  HRESULT hr = S_OK;
  if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetDouble(0, &v))) return hr;
  return (o.*M)(v);
}

// v starts null, so a member that succeeds without setting it hands a null object to
// DispResultUnknown.
template <HRESULT (CMatroskaFile3::*M)(IUnknown**)>
HRESULT GetUnknown(CMatroskaFile3& o, const Args& args, VARIANT* result) {
  HRESULT hr = args.Expect(0);
  if (FAILED(hr)) return hr;
  IUnknown* v = nullptr;
  if (SUCCEEDED(hr = (o.*M)(&v))) com::DispResultUnknown(result, v);
  return hr;
}

// Also the methods that take one object (WriteVideo...).
template <HRESULT (CMatroskaFile3::*M)(IUnknown*)>
HRESULT PutUnknown(CMatroskaFile3& o, const Args& args, VARIANT*) {
  IUnknown* v = nullptr;
  HRESULT hr = S_OK;
  if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetUnknown(0, &v))) return hr;
  return (o.*M)(v);
}

// The indexed getters (availableVideoFormat...).
template <HRESULT (CMatroskaFile3::*M)(LONG, IUnknown**)>
HRESULT GetIndexedUnknown(CMatroskaFile3& o, const Args& args, VARIANT* result) {
  LONG index = 0;
  HRESULT hr = S_OK;
  if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetLong(0, &index))) return hr;
  IUnknown* v = nullptr;
  if (SUCCEEDED(hr = (o.*M)(index, &v))) com::DispResultUnknown(result, v);
  return hr;
}

// The BSTR from GetBstr is freed once the member returns, whatever the member's result, so the
// member must not keep the pointer.
template <HRESULT (CMatroskaFile3::*M)(BSTR)>
HRESULT CallBstr(CMatroskaFile3& o, const Args& args, VARIANT*) {
  BSTR v = nullptr;
  HRESULT hr = S_OK;
  if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetBstr(0, &v))) return hr;
  hr = (o.*M)(v);
  SysFreeString(v);
  return hr;
}

// Members of a shape of their own.
HRESULT CallCloseFile(CMatroskaFile3& o, const Args& args, VARIANT*) {
  // CloseFile takes no argument. Any extra argument fails the call and the file stays open.
  HRESULT hr = args.Expect(0);
  if (SUCCEEDED(hr)) hr = o.CloseFile();
  return hr;
}

// Argument 0 is the name and argument 1 the value. VariantCopyInd follows a by-reference VARIANT,
// so the member gets the value itself, not the caller's reference.
HRESULT CallSetAdditionalParam(CMatroskaFile3& o, const Args& args, VARIANT*) {
  BSTR name = nullptr;
  HRESULT hr = S_OK;
  if (FAILED(hr = args.Expect(2)) || FAILED(hr = args.GetBstr(0, &name))) return hr;
  com::Variant value;
  hr = VariantCopyInd(&value, args.Raw(1));
  if (SUCCEEDED(hr)) hr = o.SetAdditionalParam(name, value);
  SysFreeString(name);
  return hr;
}

// The member writes into a local VARIANT that is then copied into result, so result owns its own
// copy. A null result still runs the member and returns its HRESULT.
HRESULT CallGetAdditionalParam(CMatroskaFile3& o, const Args& args, VARIANT* result) {
  BSTR name = nullptr;
  HRESULT hr = S_OK;
  if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetBstr(0, &name))) return hr;
  com::Variant value;
  hr = o.GetAdditionalParam(name, &value);
  SysFreeString(name);
  if (SUCCEEDED(hr) && result) {
    // VariantCopy clears its destination first. VariantInit makes result an empty VARIANT, so
    // whatever the caller's VARIANT held is not freed.
    VariantInit(result);
    hr = VariantCopy(result, &value);
  }
  return hr;
}

// The reading methods hand their sample back as the result.
HRESULT Read(HRESULT hr, IUnknown* v, VARIANT* result) {
  if (SUCCEEDED(hr)) com::DispResultUnknown(result, v);
  return hr;
}

// ReadVideo takes no argument. The frame's form, compressed or decoded, is set beforehand through
// CompressedVideo.
HRESULT CallReadVideo(CMatroskaFile3& o, const Args& args, VARIANT* result) {
  HRESULT hr = args.Expect(0);
  if (FAILED(hr)) return hr;
  IUnknown* v = nullptr;
  return Read(o.ReadVideo(&v), v, result);
}

// The single argument is a double passed to ReadAudio as its amount. For example, ReadAudio(250)
// asks for 250.
HRESULT CallReadAudio(CMatroskaFile3& o, const Args& args, VARIANT* result) {
  double d = 0;
  HRESULT hr = S_OK;
  if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetDouble(0, &d))) return hr;
  IUnknown* v = nullptr;
  return Read(o.ReadAudio(d, &v), v, result);
}

// ReadAudioSamples takes a LONG count instead of ReadAudio's double.
HRESULT CallReadAudioSamples(CMatroskaFile3& o, const Args& args, VARIANT* result) {
  LONG n = 0;
  HRESULT hr = S_OK;
  if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetLong(0, &n))) return hr;
  IUnknown* v = nullptr;
  return Read(o.ReadAudioSamples(n, &v), v, result);
}

HRESULT CallReadData(CMatroskaFile3& o, const Args& args, VARIANT* result) {
  HRESULT hr = args.Expect(0);
  if (FAILED(hr)) return hr;
  IUnknown* v = nullptr;
  return Read(o.ReadData(&v), v, result);
}

// r starts as VARIANT_FALSE and is reported only when the member succeeds.
HRESULT CallIsMatroskaFile(CMatroskaFile3& o, const Args& args, VARIANT* result) {
  BSTR name = nullptr;
  HRESULT hr = S_OK;
  if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetBstr(0, &name))) return hr;
  VARIANT_BOOL r = VARIANT_FALSE;
  hr = o.IsMatroskaFile(name, &r);
  SysFreeString(name);
  if (SUCCEEDED(hr)) com::DispResultBool(result, r);
  return hr;
}

// A member's handlers: the one of a get or a method call, and the one of a put (none: a put calls
// the first, which then refuses the extra argument).
struct Handlers {
  // This handler serves gets, method calls and, when put is null, puts as well.
  Handler call;
  // The default is null, so a row that names a single handler is read-only or a method.
  Handler put = nullptr;
};

using F = CMatroskaFile3;
// One row a member: its name and DISPID as the type library gives them, and its handlers.
constexpr com::DispEntry<Handlers> kRows[] = {
    {"Status", 300001, {GetLong<&F::get_Status>}},
    {"OpenFile", 300002, {CallBstr<&F::OpenFile>}},
    {"CreateVideoFile", 300003, {CallBstr<&F::CreateVideoFile>}},
    {"CloseFile", 300004, {CallCloseFile}},
    {"SetAdditionalParam", 300005, {CallSetAdditionalParam}},
    {"GetAdditionalParam", 300006, {CallGetAdditionalParam}},
    {"ReadVideo", 300007, {CallReadVideo}},
    {"ReadAudio", 300008, {CallReadAudio}},
    {"ReadAudioSamples", 300009, {CallReadAudioSamples}},
    {"ReadData", 300010, {CallReadData}},
    {"WriteVideo", 300011, {PutUnknown<&F::WriteVideo>}},
    {"WriteAudio", 300012, {PutUnknown<&F::WriteAudio>}},
    {"WriteData", 300013, {PutUnknown<&F::WriteData>}},
    {"SeekEnabled", 300014, {GetBool<&F::get_SeekEnabled>}},
    {"SeekMode", 300015, {GetLong<&F::get_SeekMode>, PutLong<&F::put_SeekMode>}},
    {"Seek", 300016, {PutDouble<&F::Seek>}},
    {"SkipVideo", 300017, {PutDouble<&F::SkipVideo>}},
    {"SkipAudio", 300018, {PutDouble<&F::SkipAudio>}},
    {"SkipData", 300019, {PutDouble<&F::SkipData>}},
    {"CompressedVideo", 300020, {GetBool<&F::get_CompressedVideo>, PutBool<&F::put_CompressedVideo>}},
    {"CompressedAudio", 300021, {GetBool<&F::get_CompressedAudio>, PutBool<&F::put_CompressedAudio>}},
    {"CompressedData", 300022, {GetBool<&F::get_CompressedData>, PutBool<&F::put_CompressedData>}},
    {"videoFormat", 300023, {GetUnknown<&F::get_videoFormat>, PutUnknown<&F::put_videoFormat>}},
    {"audioFormat", 300024, {GetUnknown<&F::get_audioFormat>, PutUnknown<&F::put_audioFormat>}},
    {"dataFormat", 300025, {GetUnknown<&F::get_dataFormat>, PutUnknown<&F::put_dataFormat>}},
    {"videoCurrentTime", 300026, {GetDouble<&F::get_videoCurrentTime>}},
    {"audioCurrentTime", 300027, {GetDouble<&F::get_audioCurrentTime>}},
    {"dataCurrentTime", 300028, {GetDouble<&F::get_dataCurrentTime>}},
    {"videoDuration", 300029, {GetDouble<&F::get_videoDuration>}},
    {"audioDuration", 300030, {GetDouble<&F::get_audioDuration>}},
    {"dataDuration", 300031, {GetDouble<&F::get_dataDuration>}},
    {"videoTracksCount", 300032, {GetLong<&F::get_videoTracksCount>, PutLong<&F::put_videoTracksCount>}},
    {"audioTracksCount", 300033, {GetLong<&F::get_audioTracksCount>, PutLong<&F::put_audioTracksCount>}},
    {"dataTracksCount", 300034, {GetLong<&F::get_dataTracksCount>, PutLong<&F::put_dataTracksCount>}},
    {"videoTrackNumber", 300035, {GetLong<&F::get_videoTrackNumber>, PutLong<&F::put_videoTrackNumber>}},
    {"audioTrackNumber", 300036, {GetLong<&F::get_audioTrackNumber>, PutLong<&F::put_audioTrackNumber>}},
    {"dataTrackNumber", 300037, {GetLong<&F::get_dataTrackNumber>, PutLong<&F::put_dataTrackNumber>}},
    {"availableVideoFormatsCount", 300038, {GetLong<&F::get_availableVideoFormatsCount>}},
    {"availableVideoFormat", 300039, {GetIndexedUnknown<&F::get_availableVideoFormat>}},
    {"availableAudioFormatsCount", 300040, {GetLong<&F::get_availableAudioFormatsCount>}},
    {"availableAudioFormat", 300041, {GetIndexedUnknown<&F::get_availableAudioFormat>}},
    {"availableDataFormatsCount", 300042, {GetLong<&F::get_availableDataFormatsCount>}},
    {"availableDataFormat", 300043, {GetIndexedUnknown<&F::get_availableDataFormat>}},
    {"VideoFrameTrasformFilter", 300044, {GetUnknown<&F::get_VideoFrameTrasformFilter>}},
    {"ExtraData", 300050, {GetUnknown<&F::get_ExtraData>, PutUnknown<&F::put_ExtraData>}},
    {"ExtraDataEnabled", 300051, {GetBool<&F::get_ExtraDataEnabled>, PutBool<&F::put_ExtraDataEnabled>}},
    {"IsMatroskaFile", 309000, {CallIsMatroskaFile}},
    {"audioLanguageCode", 309010, {GetUShort<&F::get_audioLanguageCode>}},
    {"subpictureLanguageCode", 309020, {GetUShort<&F::get_subpictureLanguageCode>}},
    {"FileType", 311003, {GetLong<&F::get_FileType>, PutLong<&F::put_FileType>}},
};
// kMembers wraps kRows once, at compile time. GetIDsOfNames and Invoke both search this one table,
// so a name and its DISPID cannot disagree.
constexpr com::DispTable kMembers(kRows);

// PROPERTYPUTREF counts as a put, so assigning an object by reference, for example videoFormat,
// also reaches PutUnknown.
constexpr bool IsPut(WORD f) {
  return (f & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
}

}  // namespace

// The count is reported as 0, yet GetTypeInfo below still builds a type info on request.
HRESULT CMatroskaFile3::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

// The index and locale are ignored; every request builds the IMatroskaFile4 type info.
HRESULT CMatroskaFile3::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  return com::CreateTypeInfo(IMatroskaFile4::iid, "IMatroskaFile4", info);
}

// The interface id and locale are ignored. Names resolve only through kRows, for example
// "SeekMode" to 300015.
HRESULT CMatroskaFile3::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return kMembers.GetIDsOfNames(names, count, ids);
}

HRESULT CMatroskaFile3::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                               EXCEPINFO* excep, UINT* argErr) {
  // An id that is not in kRows, for example 300045, fails before any argument is looked at.
  const Handlers* m = kMembers.Find(id);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  const com::DispArgs args(params, argErr);
  // A put uses the row's put handler when it has one. A put on "SeekMode" goes to PutLong. A put
  // on "Status" falls to GetLong, whose Expect(0) refuses the value.
  const Handler handler = IsPut(flags) && m->put ? m->put : m->call;
  // The handler's HRESULT goes through DispCompleteInvoke together with excep.
  return com::DispCompleteInvoke(handler(*this, args, result), excep);
}

}  // namespace koa::mkvcom
