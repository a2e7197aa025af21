// CMatroskaFile3: late-bound calls by DISPID.
#include <array>

#include "mkvstore/com/matroska_file.h"

namespace koa::mkvcom {

namespace {

constexpr com::DispMember kMembers[] = {
    {"Status", 300001},
    {"OpenFile", 300002},
    {"CreateVideoFile", 300003},
    {"CloseFile", 300004},
    {"SetAdditionalParam", 300005},
    {"GetAdditionalParam", 300006},
    {"ReadVideo", 300007},
    {"ReadAudio", 300008},
    {"ReadAudioSamples", 300009},
    {"ReadData", 300010},
    {"WriteVideo", 300011},
    {"WriteAudio", 300012},
    {"WriteData", 300013},
    {"SeekEnabled", 300014},
    {"SeekMode", 300015},
    {"Seek", 300016},
    {"SkipVideo", 300017},
    {"SkipAudio", 300018},
    {"SkipData", 300019},
    {"CompressedVideo", 300020},
    {"CompressedAudio", 300021},
    {"CompressedData", 300022},
    {"videoFormat", 300023},
    {"audioFormat", 300024},
    {"dataFormat", 300025},
    {"videoCurrentTime", 300026},
    {"audioCurrentTime", 300027},
    {"dataCurrentTime", 300028},
    {"videoDuration", 300029},
    {"audioDuration", 300030},
    {"dataDuration", 300031},
    {"videoTracksCount", 300032},
    {"audioTracksCount", 300033},
    {"dataTracksCount", 300034},
    {"videoTrackNumber", 300035},
    {"audioTrackNumber", 300036},
    {"dataTrackNumber", 300037},
    {"availableVideoFormatsCount", 300038},
    {"availableVideoFormat", 300039},
    {"availableAudioFormatsCount", 300040},
    {"availableAudioFormat", 300041},
    {"availableDataFormatsCount", 300042},
    {"availableDataFormat", 300043},
    {"VideoFrameTrasformFilter", 300044},
    {"ExtraData", 300050},
    {"ExtraDataEnabled", 300051},
    {"IsMatroskaFile", 309000},
    {"audioLanguageCode", 309010},
    {"subpictureLanguageCode", 309020},
    {"FileType", 311003},
};

constexpr bool IsPut(WORD f) {
  return (f & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
}

}  // namespace

HRESULT CMatroskaFile3::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CMatroskaFile3::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  return com::CreateTypeInfo(IMatroskaFile4::iid, "IMatroskaFile4", info);
}

HRESULT CMatroskaFile3::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return com::DispGetIDsOfNames(kMembers, names, count, ids);
}

HRESULT CMatroskaFile3::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                               EXCEPINFO* excep, UINT* argErr) {
  com::DispArgs args(params, argErr);
  HRESULT hr = S_OK;
  // Property getters and methods without arguments that return one value.
  auto get_long = [&](HRESULT (CMatroskaFile3::*m)(LONG*)) {
    if (FAILED(hr = args.Expect(0))) return;
    LONG v = 0;
    if (SUCCEEDED(hr = (this->*m)(&v))) com::DispResultLong(result, v);
  };
  auto put_long = [&](HRESULT (CMatroskaFile3::*m)(LONG)) {
    LONG v = 0;
    if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetLong(0, &v))) return;
    hr = (this->*m)(v);
  };
  auto get_bool = [&](HRESULT (CMatroskaFile3::*m)(VARIANT_BOOL*)) {
    if (FAILED(hr = args.Expect(0))) return;
    VARIANT_BOOL v = 0;
    if (SUCCEEDED(hr = (this->*m)(&v))) com::DispResultBool(result, v);
  };
  auto put_bool = [&](HRESULT (CMatroskaFile3::*m)(VARIANT_BOOL)) {
    VARIANT_BOOL v = 0;
    if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetBool(0, &v))) return;
    hr = (this->*m)(v);
  };
  auto get_double = [&](HRESULT (CMatroskaFile3::*m)(double*)) {
    if (FAILED(hr = args.Expect(0))) return;
    double v = 0;
    if (SUCCEEDED(hr = (this->*m)(&v))) com::DispResultDouble(result, v);
  };
  auto get_unknown = [&](HRESULT (CMatroskaFile3::*m)(IUnknown**)) {
    if (FAILED(hr = args.Expect(0))) return;
    IUnknown* v = nullptr;
    if (SUCCEEDED(hr = (this->*m)(&v))) com::DispResultUnknown(result, v);
  };
  auto put_unknown = [&](HRESULT (CMatroskaFile3::*m)(IUnknown*)) {
    IUnknown* v = nullptr;
    if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetUnknown(0, &v))) return;
    hr = (this->*m)(v);
  };
  auto call_double = [&](HRESULT (CMatroskaFile3::*m)(double)) {
    double v = 0;
    if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetDouble(0, &v))) return;
    hr = (this->*m)(v);
  };
  auto call_bstr = [&](HRESULT (CMatroskaFile3::*m)(BSTR)) {
    BSTR v = nullptr;
    if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetBstr(0, &v))) return;
    hr = (this->*m)(v);
    SysFreeString(v);
  };
  auto indexed_unknown = [&](HRESULT (CMatroskaFile3::*m)(LONG, IUnknown**)) {
    LONG index = 0;
    if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetLong(0, &index))) return;
    IUnknown* v = nullptr;
    if (SUCCEEDED(hr = (this->*m)(index, &v))) com::DispResultUnknown(result, v);
  };
  auto read_into = [&](auto call) {  // methods with an [out] IUnknown as last argument
    IUnknown* v = nullptr;
    if (SUCCEEDED(hr = call(&v))) com::DispResultUnknown(result, v);
  };
  const bool put = IsPut(flags);
  switch (id) {
    case 300001:
      get_long(&CMatroskaFile3::get_Status);
      break;
    case 300002:
      call_bstr(&CMatroskaFile3::OpenFile);
      break;
    case 300003:
      call_bstr(&CMatroskaFile3::CreateVideoFile);
      break;
    case 300004:
      if (SUCCEEDED(hr = args.Expect(0))) hr = CloseFile();
      break;
    case 300005: {
      BSTR name = nullptr;
      if (FAILED(hr = args.Expect(2)) || FAILED(hr = args.GetBstr(0, &name))) break;
      com::Variant value;
      hr = VariantCopyInd(&value, args.Raw(1));
      if (SUCCEEDED(hr)) hr = SetAdditionalParam(name, value);
      SysFreeString(name);
      break;
    }
    case 300006: {
      BSTR name = nullptr;
      if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetBstr(0, &name))) break;
      com::Variant value;
      hr = GetAdditionalParam(name, &value);
      SysFreeString(name);
      if (SUCCEEDED(hr) && result) {
        VariantInit(result);
        hr = VariantCopy(result, &value);
      }
      break;
    }
    case 300007:
      if (SUCCEEDED(hr = args.Expect(0))) read_into([&](IUnknown** v) { return ReadVideo(v); });
      break;
    case 300008: {
      double d = 0;
      if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetDouble(0, &d))) break;
      read_into([&](IUnknown** v) { return ReadAudio(d, v); });
      break;
    }
    case 300009: {
      LONG n = 0;
      if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetLong(0, &n))) break;
      read_into([&](IUnknown** v) { return ReadAudioSamples(n, v); });
      break;
    }
    case 300010:
      if (SUCCEEDED(hr = args.Expect(0))) read_into([&](IUnknown** v) { return ReadData(v); });
      break;
    case 300011:
      put_unknown(&CMatroskaFile3::WriteVideo);
      break;
    case 300012:
      put_unknown(&CMatroskaFile3::WriteAudio);
      break;
    case 300013:
      put_unknown(&CMatroskaFile3::WriteData);
      break;
    case 300014:
      get_bool(&CMatroskaFile3::get_SeekEnabled);
      break;
    case 300015:
      put ? put_long(&CMatroskaFile3::put_SeekMode) : get_long(&CMatroskaFile3::get_SeekMode);
      break;
    case 300016:
      call_double(&CMatroskaFile3::Seek);
      break;
    case 300017:
      call_double(&CMatroskaFile3::SkipVideo);
      break;
    case 300018:
      call_double(&CMatroskaFile3::SkipAudio);
      break;
    case 300019:
      call_double(&CMatroskaFile3::SkipData);
      break;
    case 300020:
      put ? put_bool(&CMatroskaFile3::put_CompressedVideo) : get_bool(&CMatroskaFile3::get_CompressedVideo);
      break;
    case 300021:
      put ? put_bool(&CMatroskaFile3::put_CompressedAudio) : get_bool(&CMatroskaFile3::get_CompressedAudio);
      break;
    case 300022:
      put ? put_bool(&CMatroskaFile3::put_CompressedData) : get_bool(&CMatroskaFile3::get_CompressedData);
      break;
    case 300023:
      put ? put_unknown(&CMatroskaFile3::put_videoFormat) : get_unknown(&CMatroskaFile3::get_videoFormat);
      break;
    case 300024:
      put ? put_unknown(&CMatroskaFile3::put_audioFormat) : get_unknown(&CMatroskaFile3::get_audioFormat);
      break;
    case 300025:
      put ? put_unknown(&CMatroskaFile3::put_dataFormat) : get_unknown(&CMatroskaFile3::get_dataFormat);
      break;
    case 300026:
      get_double(&CMatroskaFile3::get_videoCurrentTime);
      break;
    case 300027:
      get_double(&CMatroskaFile3::get_audioCurrentTime);
      break;
    case 300028:
      get_double(&CMatroskaFile3::get_dataCurrentTime);
      break;
    case 300029:
      get_double(&CMatroskaFile3::get_videoDuration);
      break;
    case 300030:
      get_double(&CMatroskaFile3::get_audioDuration);
      break;
    case 300031:
      get_double(&CMatroskaFile3::get_dataDuration);
      break;
    case 300032:
      put ? put_long(&CMatroskaFile3::put_videoTracksCount) : get_long(&CMatroskaFile3::get_videoTracksCount);
      break;
    case 300033:
      put ? put_long(&CMatroskaFile3::put_audioTracksCount) : get_long(&CMatroskaFile3::get_audioTracksCount);
      break;
    case 300034:
      put ? put_long(&CMatroskaFile3::put_dataTracksCount) : get_long(&CMatroskaFile3::get_dataTracksCount);
      break;
    case 300035:
      put ? put_long(&CMatroskaFile3::put_videoTrackNumber) : get_long(&CMatroskaFile3::get_videoTrackNumber);
      break;
    case 300036:
      put ? put_long(&CMatroskaFile3::put_audioTrackNumber) : get_long(&CMatroskaFile3::get_audioTrackNumber);
      break;
    case 300037:
      put ? put_long(&CMatroskaFile3::put_dataTrackNumber) : get_long(&CMatroskaFile3::get_dataTrackNumber);
      break;
    case 300038:
      get_long(&CMatroskaFile3::get_availableVideoFormatsCount);
      break;
    case 300039:
      indexed_unknown(&CMatroskaFile3::get_availableVideoFormat);
      break;
    case 300040:
      get_long(&CMatroskaFile3::get_availableAudioFormatsCount);
      break;
    case 300041:
      indexed_unknown(&CMatroskaFile3::get_availableAudioFormat);
      break;
    case 300042:
      get_long(&CMatroskaFile3::get_availableDataFormatsCount);
      break;
    case 300043:
      indexed_unknown(&CMatroskaFile3::get_availableDataFormat);
      break;
    case 300044:
      get_unknown(&CMatroskaFile3::get_VideoFrameTrasformFilter);
      break;
    case 300050:
      put ? put_unknown(&CMatroskaFile3::put_ExtraData) : get_unknown(&CMatroskaFile3::get_ExtraData);
      break;
    case 300051:
      put ? put_bool(&CMatroskaFile3::put_ExtraDataEnabled) : get_bool(&CMatroskaFile3::get_ExtraDataEnabled);
      break;
    case 309000: {
      BSTR name = nullptr;
      if (FAILED(hr = args.Expect(1)) || FAILED(hr = args.GetBstr(0, &name))) break;
      VARIANT_BOOL r = VARIANT_FALSE;
      hr = IsMatroskaFile(name, &r);
      SysFreeString(name);
      if (SUCCEEDED(hr)) com::DispResultBool(result, r);
      break;
    }
    case 309010:
    case 309020: {
      if (FAILED(hr = args.Expect(0))) break;
      USHORT v = 0;
      hr = id == 309010 ? get_audioLanguageCode(&v) : get_subpictureLanguageCode(&v);
      if (SUCCEEDED(hr)) com::DispResultLong(result, v);
      break;
    }
    case 311003:
      put ? put_long(&CMatroskaFile3::put_FileType) : get_long(&CMatroskaFile3::get_FileType);
      break;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  return com::DispCompleteInvoke(hr, excep);
}

}  // namespace koa::mkvcom
