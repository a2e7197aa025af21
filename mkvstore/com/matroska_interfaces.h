// The interfaces of the Matroska file object. Slot numbers count IUnknown (0-2) and IDispatch (3-6).
#pragma once

#include "platform/com/com.h"

// Each method returns an HRESULT, and the order of the declarations is the binary layout that a
// client calls by slot. Inserting, removing or reordering a method moves every later slot, and the
// trailing numbers count those slots.
struct IKOAVideoFileTemplate : IDispatch {
  // The identifier becomes the type's iid, which QueryInternal compares against when it hands out
  // this interface.
  KOA_INTERFACE_ID("E3C3ABBC-B5B3-4054-8715-AC8F2A60D4F0");
  // The get_ and put_ methods are the read and write halves of one dispatch property; some
  // properties, such as get_Status or get_SeekEnabled, have only a get_ half.
  virtual HRESULT get_Status(LONG* status) = 0;  // 7
  virtual HRESULT OpenFile(BSTR fileName) = 0;
  virtual HRESULT CreateVideoFile(BSTR fileName) = 0;
  virtual HRESULT CloseFile() = 0;  // 10
  virtual HRESULT SetAdditionalParam(BSTR ParamName, VARIANT ParamValue) = 0;
  virtual HRESULT GetAdditionalParam(BSTR ParamName, VARIANT* ParamValue) = 0;
  virtual HRESULT ReadVideo(IUnknown** pVideo) = 0;
  virtual HRESULT ReadAudio(double Duration, IUnknown** pAudio) = 0;
  virtual HRESULT ReadAudioSamples(LONG nSamples, IUnknown** pAudio) = 0;  // 15
  virtual HRESULT ReadData(IUnknown** pData) = 0;
  virtual HRESULT WriteVideo(IUnknown* pVideo) = 0;
  virtual HRESULT WriteAudio(IUnknown* pAudio) = 0;
  virtual HRESULT WriteData(IUnknown* pData) = 0;
  virtual HRESULT get_SeekEnabled(VARIANT_BOOL* v) = 0;  // 20
  virtual HRESULT get_SeekMode(LONG* v) = 0;
  virtual HRESULT put_SeekMode(LONG v) = 0;
  virtual HRESULT Seek(double nVal) = 0;
  virtual HRESULT SkipVideo(double nVal) = 0;
  virtual HRESULT SkipAudio(double nVal) = 0;  // 25
  virtual HRESULT SkipData(double nVal) = 0;
  virtual HRESULT get_CompressedVideo(VARIANT_BOOL* v) = 0;
  virtual HRESULT put_CompressedVideo(VARIANT_BOOL v) = 0;
  virtual HRESULT get_CompressedAudio(VARIANT_BOOL* v) = 0;
  virtual HRESULT put_CompressedAudio(VARIANT_BOOL v) = 0;  // 30
  virtual HRESULT get_CompressedData(VARIANT_BOOL* v) = 0;
  virtual HRESULT put_CompressedData(VARIANT_BOOL v) = 0;
  virtual HRESULT get_videoFormat(IUnknown** v) = 0;
  virtual HRESULT put_videoFormat(IUnknown* v) = 0;
  virtual HRESULT get_audioFormat(IUnknown** v) = 0;  // 35
  virtual HRESULT put_audioFormat(IUnknown* v) = 0;
  virtual HRESULT get_dataFormat(IUnknown** v) = 0;
  virtual HRESULT put_dataFormat(IUnknown* v) = 0;
  virtual HRESULT get_videoCurrentTime(double* v) = 0;
  virtual HRESULT get_audioCurrentTime(double* v) = 0;  // 40
  virtual HRESULT get_dataCurrentTime(double* v) = 0;
  virtual HRESULT get_videoDuration(double* v) = 0;
  virtual HRESULT get_audioDuration(double* v) = 0;
  virtual HRESULT get_dataDuration(double* v) = 0;
  virtual HRESULT get_videoTracksCount(LONG* v) = 0;  // 45
  virtual HRESULT put_videoTracksCount(LONG v) = 0;
  virtual HRESULT get_audioTracksCount(LONG* v) = 0;
  virtual HRESULT put_audioTracksCount(LONG v) = 0;
  virtual HRESULT get_dataTracksCount(LONG* v) = 0;
  virtual HRESULT put_dataTracksCount(LONG v) = 0;  // 50
  virtual HRESULT get_videoTrackNumber(LONG* v) = 0;
  virtual HRESULT put_videoTrackNumber(LONG v) = 0;
  virtual HRESULT get_audioTrackNumber(LONG* v) = 0;
  virtual HRESULT put_audioTrackNumber(LONG v) = 0;
  virtual HRESULT get_dataTrackNumber(LONG* v) = 0;  // 55
  virtual HRESULT put_dataTrackNumber(LONG v) = 0;
  virtual HRESULT get_availableVideoFormatsCount(LONG* v) = 0;
  virtual HRESULT get_availableVideoFormat(LONG Index, IUnknown** v) = 0;
  virtual HRESULT get_availableAudioFormatsCount(LONG* v) = 0;
  virtual HRESULT get_availableAudioFormat(LONG Index, IUnknown** v) = 0;  // 60
  virtual HRESULT get_availableDataFormatsCount(LONG* v) = 0;
  virtual HRESULT get_availableDataFormat(LONG Index, IUnknown** v) = 0;
  virtual HRESULT get_VideoFrameTrasformFilter(IUnknown** v) = 0;
  virtual HRESULT get_ExtraData(IUnknown** v) = 0;
  virtual HRESULT put_ExtraData(IUnknown* v) = 0;  // 65
  virtual HRESULT get_ExtraDataEnabled(VARIANT_BOOL* v) = 0;
  virtual HRESULT put_ExtraDataEnabled(VARIANT_BOOL v) = 0;

 protected:
  // The destructor is protected and non-virtual, so no client can delete an object through this
  // pointer; the object's lifetime is managed through Release instead.
  ~IKOAVideoFileTemplate() = default;
};

// Extends the template after its last slot, 67, so a client built against the template still finds
// every older method where it was.
struct IMatroskaFile3 : IKOAVideoFileTemplate {
  KOA_INTERFACE_ID("D89422F1-5EE1-4E64-B15F-9DEDBC982350");
  virtual HRESULT IsMatroskaFile(BSTR fileName, VARIANT_BOOL* Result) = 0;  // 68
  virtual HRESULT get_audioLanguageCode(USHORT* v) = 0;
  virtual HRESULT get_subpictureLanguageCode(USHORT* v) = 0;  // 70

 protected:
  ~IMatroskaFile3() = default;
};

// Adds slots 71 and 72 after IMatroskaFile3's three. QueryInternal returns this interface's
// pointer for IDispatch and for all three iids of the chain.
struct IMatroskaFile4 : IMatroskaFile3 {
  KOA_INTERFACE_ID("E7F64A31-3905-409B-A02D-4397BC06201E");
  virtual HRESULT get_FileType(LONG* v) = 0;  // 71
  virtual HRESULT put_FileType(LONG v) = 0;

 protected:
  ~IMatroskaFile4() = default;
};

// Events offered to connected clients (dispatch only; the methods are called through Invoke).
struct _IMatroskaFile3Events : IDispatch {
  // FindConnectionPoint accepts this iid, and GetGUID reports it as the default source interface.
  KOA_INTERFACE_ID("FF51468B-1C79-4B49-B62D-2B3C2378B4BB");

 protected:
  ~_IMatroskaFile3Events() = default;
};
// Passed to Invoke as the member id when the object raises this event on connected clients.
inline constexpr DISPID DISPID_ProcessVideoFile = 1;  // ProcessVideoFile(ID, Percent, Cancel)

// The class id that the object entry registers at the end of the object file and that the error
// base class is constructed with.
inline constexpr CLSID CLSID_CMatroskaFile3 = MakeGuid("C27A74BD-C371-419C-B2A1-0A86872F5BB0");
// Same GUID as the type library string given to KOA_COM_SERVER; the two must change together.
inline constexpr GUID LIBID_KoaMkvStore = MakeGuid("399A8DBE-4286-4EEA-8F06-3DD74E413FDC");
