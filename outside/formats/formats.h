// KoaFormatBook3: the format-settings objects that describe video and audio streams.
// Slot numbers count IUnknown (0-2) and IDispatch (3-6).
#pragma once

#include "outside/formats/slots.h"
#include "platform/com/com.h"

// Base of every format object.
struct IKOAMediaFormat : IDispatch {
  // Each interface ID is what QueryInternal and the QueryMore functions compare against when
  // handing out pointers.
  KOA_INTERFACE_ID("097AB95D-451B-45F7-A8DD-9F8CAA861AF6");
  // Virtual functions take slots in declaration order, so every placeholder here keeps the later
  // numbers right. Adding or removing one shifts all later slots and breaks the DISPIDs in the
  // property tables.
  KOA_SLOT(7)
  virtual HRESULT CreateDuplicate(IUnknown** out) = 0;  // 8: a new object with the same settings
  KOA_SLOT(9)
  KOA_SLOT(10)
  virtual HRESULT SetAdditionalParam(BSTR name, VARIANT value) = 0;   // 11
  // Names are matched exactly, case included, and a name never set gives S_FALSE.
  virtual HRESULT GetAdditionalParam(BSTR name, VARIANT* value) = 0;  // 12

 protected:
  // The protected non-virtual destructor stops code from deleting an object through an interface
  // pointer; lifetime goes through Release.
  ~IKOAMediaFormat() = default;
};

struct IKOAVideoFormat : IKOAMediaFormat {
  KOA_INTERFACE_ID("AC948866-8408-4F7F-85FE-FF6CFD1F1264");
  // Each getter sits at an odd slot with its put at the next one, and the property tables use the
  // getter's slot as the DISPID.
  virtual HRESULT get_fccHandler(LONG* v) = 0;  // 13
  virtual HRESULT put_fccHandler(LONG v) = 0;
  virtual HRESULT get_Bitrate(LONG* v) = 0;  // 15
  virtual HRESULT put_Bitrate(LONG v) = 0;
  virtual HRESULT get_FrameRate(double* v) = 0;  // 17
  virtual HRESULT put_FrameRate(double v) = 0;
  virtual HRESULT get_Width(LONG* v) = 0;  // 19
  virtual HRESULT put_Width(LONG v) = 0;
  virtual HRESULT get_Height(LONG* v) = 0;  // 21
  virtual HRESULT put_Height(LONG v) = 0;
  virtual HRESULT get_ColorSpace(LONG* v) = 0;  // 23
  virtual HRESULT put_ColorSpace(LONG v) = 0;
  virtual HRESULT get_AspectRatioX(LONG* v) = 0;  // 25
  virtual HRESULT put_AspectRatioX(LONG v) = 0;
  virtual HRESULT get_AspectRatioY(LONG* v) = 0;  // 27
  virtual HRESULT put_AspectRatioY(LONG v) = 0;
  // The placeholder at 29 puts InternalCodecType at 30, the id kVideoProps gives it.
  KOA_SLOT(29)
  virtual HRESULT get_InternalCodecType(LONG* v) = 0;  // 30
  virtual HRESULT put_InternalCodecType(LONG v) = 0;

 protected:
  ~IKOAVideoFormat() = default;
};

struct IKOAAudioFormat : IKOAMediaFormat {
  KOA_INTERFACE_ID("67879F80-A4C8-4907-84FB-C79BE09C7D87");
  virtual HRESULT get_FormatTag(LONG* v) = 0;  // 13
  virtual HRESULT put_FormatTag(LONG v) = 0;
  virtual HRESULT get_SampleRate(LONG* v) = 0;  // 15
  virtual HRESULT put_SampleRate(LONG v) = 0;
  // Bitrate has DISPID 17 here but 15 in IKOAVideoFormat, because the two interfaces number their
  // members separately.
  virtual HRESULT get_Bitrate(LONG* v) = 0;  // 17
  virtual HRESULT put_Bitrate(LONG v) = 0;
  virtual HRESULT get_Channels(LONG* v) = 0;  // 19
  virtual HRESULT put_Channels(LONG v) = 0;
  virtual HRESULT get_SampleSize(LONG* v) = 0;  // 21
  virtual HRESULT put_SampleSize(LONG v) = 0;
  virtual HRESULT get_BlockAlign(LONG* v) = 0;  // 23
  virtual HRESULT put_BlockAlign(LONG v) = 0;
  // The placeholder at 25 puts ChannelsMask at 26, matching kAudioProps.
  KOA_SLOT(25)
  virtual HRESULT get_ChannelsMask(LONG* v) = 0;  // 26
  virtual HRESULT put_ChannelsMask(LONG v) = 0;
  KOA_SLOT(28)
  // 29: a WAVEFORMATEX (18 bytes and cbSize more) in a block from CoTaskMemAlloc; the caller frees it.
  virtual HRESULT GetFormatHeader(BYTE** header, LONG* length) = 0;
  // 30: takes the settings from a WAVEFORMATEX.
  virtual HRESULT SetFormatHeader(const BYTE* header, LONG length) = 0;
  // The array is built anew from the stored bytes on each call, and the caller owns it.
  virtual HRESULT get_ExtraData(SAFEARRAY** data) = 0;  // 31: a new copy, or null
  // A null or empty array clears the stored data; arrays of several dimensions or wider elements
  // are refused.
  virtual HRESULT put_ExtraData(SAFEARRAY* data) = 0;   // 32: copied

 protected:
  ~IKOAAudioFormat() = default;
};

struct IKOAH264VideoFormat : IKOAVideoFormat {
  KOA_INTERFACE_ID("AB130AA7-AACE-4FDD-BC44-97455FB77522");
  // The placeholders before get_BVOPMaxFrames must bring it to slot 74, the id that kH264Props
  // gives it.
  KOA_SLOT(32)
  KOA_SLOT(33)
  KOA_SLOTS10(4)
  KOA_SLOTS10(5) KOA_SLOTS10(6) KOA_SLOT(70) KOA_SLOT(71) KOA_SLOT(72) KOA_SLOT(73) virtual HRESULT
      get_BVOPMaxFrames(LONG* v) = 0;             // 74
  virtual HRESULT put_BVOPMaxFrames(LONG v) = 0;  // 75
  // The placeholders after put_BVOPMaxFrames must bring get_AppleCompatible to 122, its id in
  // kH264Props.
  KOA_SLOT(76)
  KOA_SLOT(77) KOA_SLOT(78) KOA_SLOT(79) KOA_SLOTS10(8) KOA_SLOTS10(9) KOA_SLOTS10(10) KOA_SLOTS10(11)
      KOA_SLOT(120) KOA_SLOT(121) virtual HRESULT get_AppleCompatible(VARIANT_BOOL* v) = 0;  // 122
  virtual HRESULT put_AppleCompatible(VARIANT_BOOL v) = 0;                                   // 123
  virtual HRESULT get_ExtraData(SAFEARRAY** data) = 0;  // 124: the decoder configuration, or null
  virtual HRESULT put_ExtraData(SAFEARRAY* data) = 0;   // 125

 protected:
  ~IKOAH264VideoFormat() = default;
};

struct IKOAMPEGsVideoFormat : IKOAVideoFormat {
  KOA_INTERFACE_ID("CE81DD2C-89C0-4156-BB30-1D541E26428C");
  // The placeholders here must bring get_ExtraData to slot 182; no property table lists it.
  KOA_SLOT(32)
  KOA_SLOT(33)
  KOA_SLOTS10(4)
  KOA_SLOTS10(5) KOA_SLOTS10(6) KOA_SLOTS10(7) KOA_SLOTS10(8) KOA_SLOTS10(9) KOA_SLOTS10(10) KOA_SLOTS10(11)
      KOA_SLOTS10(12) KOA_SLOTS10(13) KOA_SLOTS10(14) KOA_SLOTS10(15) KOA_SLOTS10(16) KOA_SLOTS10(17)
          KOA_SLOT(180) KOA_SLOT(181) virtual HRESULT get_ExtraData(SAFEARRAY** data) = 0;  // 182
  virtual HRESULT put_ExtraData(SAFEARRAY* data) = 0;                                       // 183

 protected:
  ~IKOAMPEGsVideoFormat() = default;
};

struct IKOAMPEG3AudioFormat : IKOAAudioFormat {
  KOA_INTERFACE_ID("0BF215D8-5DD3-4EBF-B185-DC90F4FFF824");
  // The getters of VBRCodingMethod, WritingVBRHeader, BitReservoir, BlockTypeControl, ShortBlocks
  // and StrictISOCompliance must stay at the slots kMpeg3Props lists.
  KOA_SLOT(33)
  KOA_SLOT(34) KOA_SLOT(35) KOA_SLOT(36) KOA_SLOT(37) KOA_SLOT(38) KOA_SLOT(39) KOA_SLOT(40) virtual HRESULT
      get_VBRCodingMethod(LONG* v) = 0;             // 41
  virtual HRESULT put_VBRCodingMethod(LONG v) = 0;  // 42
  KOA_SLOT(43)
  KOA_SLOT(44) KOA_SLOT(45) KOA_SLOT(46) KOA_SLOT(47) KOA_SLOT(48) virtual HRESULT
      get_WritingVBRHeader(VARIANT_BOOL* v) = 0;                                           // 49
  virtual HRESULT put_WritingVBRHeader(VARIANT_BOOL v) = 0;                                // 50
  virtual HRESULT get_BitReservoir(VARIANT_BOOL* v) = 0;                                   // 51
  virtual HRESULT put_BitReservoir(VARIANT_BOOL v) = 0;                                    // 52
  virtual HRESULT get_BlockTypeControl(VARIANT_BOOL* v) = 0;                               // 53
  virtual HRESULT put_BlockTypeControl(VARIANT_BOOL v) = 0;                                // 54
  virtual HRESULT get_ShortBlocks(VARIANT_BOOL* v) = 0;                                    // 55
  virtual HRESULT put_ShortBlocks(VARIANT_BOOL v) = 0;                                     // 56
  KOA_SLOT(57) KOA_SLOT(58) virtual HRESULT get_StrictISOCompliance(VARIANT_BOOL* v) = 0;  // 59
  virtual HRESULT put_StrictISOCompliance(VARIANT_BOOL v) = 0;                             // 60

 protected:
  ~IKOAMPEG3AudioFormat() = default;
};

struct IKOAMPEG4AudioFormat : IKOAAudioFormat {
  KOA_INTERFACE_ID("047C86CD-492C-45B3-B65A-3B198C83206D");
  // This layout matches IKOAVorbisAudioFormat, with the getter at 39, the id both property tables
  // use.
  KOA_SLOT(33)
  KOA_SLOT(34) KOA_SLOT(35) KOA_SLOT(36) KOA_SLOT(37) KOA_SLOT(38) virtual HRESULT
      get_ProfileLevel(LONG* v) = 0;             // 39
  virtual HRESULT put_ProfileLevel(LONG v) = 0;  // 40

 protected:
  ~IKOAMPEG4AudioFormat() = default;
};

struct IKOAVorbisAudioFormat : IKOAAudioFormat {
  KOA_INTERFACE_ID("55EBA440-9382-4FCE-8146-8607D9C625CA");
  KOA_SLOT(33)
  KOA_SLOT(34) KOA_SLOT(35) KOA_SLOT(36) KOA_SLOT(37) KOA_SLOT(38) virtual HRESULT
      get_EncodingMode(LONG* v) = 0;             // 39
  virtual HRESULT put_EncodingMode(LONG v) = 0;  // 40

 protected:
  ~IKOAVorbisAudioFormat() = default;
};

// Each CLSID is paired with its class by KOA_OBJECT_ENTRY in format_objects.cpp.
inline constexpr CLSID CLSID_CKOAVideoFormat = MakeGuid("6FA90777-E844-4B62-845D-3849168BF8D4");
inline constexpr CLSID CLSID_CKOAH264VideoFormat = MakeGuid("26CBBFE8-A446-4643-9FA2-42510D5DFFBC");
inline constexpr CLSID CLSID_CKOAMPEG4VideoFormat = MakeGuid("2F7C6CC1-5685-4D96-AF12-39C52017731A");
inline constexpr CLSID CLSID_CKOAMPEGsVideoFormat = MakeGuid("7CB4F1BD-4FA2-498A-ABD2-AA7B0F560718");
inline constexpr CLSID CLSID_CKOAVP8VideoFormat = MakeGuid("68C609AF-BC6B-4247-ACF8-D1083175D5A3");
inline constexpr CLSID CLSID_CKOAAudioFormat = MakeGuid("573912EE-8BC2-4099-B598-971635E2F602");
inline constexpr CLSID CLSID_CKOAMPEG3AudioFormat = MakeGuid("E12FBC48-E7B8-4C0F-ABCC-16198088A1AF");
inline constexpr CLSID CLSID_CKOAMPEG4AudioFormat = MakeGuid("B254AEE5-E2D4-4F89-87D6-C7AEBD43B298");
inline constexpr CLSID CLSID_CKOAVorbisAudioFormat = MakeGuid("49C5B8D7-3EB7-4AFD-AAED-2E18DB705610");
