// The outside picture components: the animated GIF/PNG writer, the camera-raw decoder (with its
// TIFF-directory lister) and the fallback decoder. Slot numbers count IUnknown (0-2) and
// IDispatch (3-6); positions nobody calls are placeholders.
#pragma once

#include "outside/formats/slots.h"
#include "platform/com/com.h"

// Builds one animated file from the frames added between Open and Finish.
struct IAnimatedImageWriter : IDispatch {
  KOA_INTERFACE_ID("9FB30109-88F2-4E53-87FF-DA0A77A654B4");
  // clang-format off
  KOA_SLOT(7) KOA_SLOT(8)
  virtual HRESULT Open(BSTR path) = 0;  // 9: after the output type and the video format
  virtual HRESULT Finish() = 0;         // 10: writes the file
  KOA_SLOT(11) KOA_SLOT(12) KOA_SLOT(13) KOA_SLOT(14) KOA_SLOT(15) KOA_SLOT(16)
  // 17: an uncompressed BGRA frame (colour space 64, or 64 with the bottom-up bit), shown for its
  // Duration in milliseconds.
  virtual HRESULT AddFrame(IUnknown* frame) = 0;
  KOA_SLOT(18) KOA_SLOT(19) KOA_SLOTS10(2) KOA_SLOT(30) KOA_SLOT(31) KOA_SLOT(32) KOA_SLOT(33)
  // 34: an IKOAVideoFormat: Width and Height of the animation (0 or less: the first frame's);
  // ColorSpace 64 keeps transparency in GIF files, any other (512) makes them opaque.
  virtual HRESULT put_VideoFormat(IUnknown* format) = 0;
  KOA_SLOT(35) KOA_SLOT(36) KOA_SLOT(37) KOA_SLOT(38) KOA_SLOT(39) KOA_SLOTS10(4) KOA_SLOTS10(5)
  KOA_SLOT(60) KOA_SLOT(61) KOA_SLOT(62) KOA_SLOT(63) KOA_SLOT(64) KOA_SLOT(65) KOA_SLOT(66) KOA_SLOT(67)
  KOA_SLOT(68)
  virtual HRESULT put_OutputType(LONG type) = 0;  // 69: 1 = GIF, 2 = PNG
  // clang-format on

 protected:
  ~IAnimatedImageWriter() = default;
};

// Camera-raw files: Open, Decode into a bottom-up BGRA frame (colour space 0x80000040), Close.
struct IRawImageDecoder : IDispatch {
  KOA_INTERFACE_ID("3B76AE12-C20A-47B6-A733-E7B53C4C7E0C");
  virtual HRESULT Open(BSTR path) = 0;  // 7
  virtual HRESULT Close() = 0;          // 8
  KOA_SLOT(9)
  KOA_SLOT(10)
  KOA_SLOT(11)
  KOA_SLOT(12)
  virtual HRESULT Decode(IUnknown** frame) = 0;  // 13

 protected:
  ~IRawImageDecoder() = default;
};

// The TIFF directories of a camera-raw file, for the metadata readers. Kinds: 0 main directory,
// 0x8769 EXIF directory, 0x927C maker note. Offsets count from the file start plus the value base.
struct IRawImageTags : IDispatch {
  KOA_INTERFACE_ID("30E61409-7C4F-49F4-A6AA-603B22AFD18D");
  virtual HRESULT OpenTags(BSTR path) = 0;                            // 7
  virtual HRESULT GetDirectoryCount(LONG reserved, LONG* count) = 0;  // 8
  virtual HRESULT GetDirectoryKind(LONG index, LONG* kind) = 0;       // 9
  virtual HRESULT GetDirectoryOffset(LONG index, LONG* offset) = 0;   // 10
  virtual HRESULT GetValueBase(LONG index, LONG* base) = 0;           // 11
  virtual HRESULT GetByteOrder(LONG reserved, LONG* mark) = 0;        // 12: 0x4949 or 0x4D4D, 0 when none

 protected:
  ~IRawImageTags() = default;
};

// Pictures no other reader takes (JPEG 2000 here): a bottom-up BGRA frame (0x80000040).
struct IFallbackImageDecoder : IDispatch {
  KOA_INTERFACE_ID("D938D2B5-A639-4C55-B0AE-1A51D2DC718C");
  virtual HRESULT Decode(BSTR path, IUnknown** frame, LONG* reserved) = 0;  // 7

 protected:
  ~IFallbackImageDecoder() = default;
};

inline constexpr CLSID CLSID_CAnimatedImageWriter = MakeGuid("27BC9B26-B257-46BE-ADB0-2C98326C4110");
inline constexpr CLSID CLSID_CRawImageDecoder = MakeGuid("858B32D9-7B90-45A6-B461-2FF4949FC1FA");
inline constexpr CLSID CLSID_CFallbackImageDecoder = MakeGuid("1221E292-1767-4F25-BC16-23A5A7E3246F");
