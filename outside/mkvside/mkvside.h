// Outside objects that the Matroska library works with: the video transform filter, the audio
// converter and codec, the text-subtitle renderer with its blender, the subpicture decoder, the
// subtitle and subpicture samples and the file-information object.
// Slot numbers count IUnknown (0-2) and IDispatch (3-6).
#pragma once

#include "common/media.h"
#include "outside/formats/slots.h"
#include "platform/com/com.h"

// Video decoder (reading) and encoder (writing).
struct IVideoTransformFilter : IDispatch {
  KOA_INTERFACE_ID("AA9091C0-CA86-428B-933B-5D28758AF853");
  virtual HRESULT get_State(LONG* state) = 0;  // 7: 0 stopped, 1 running
  KOA_SLOT(8)
  virtual HRESULT SetCodec(LONG internal_codec) = 0;  // 9: S_OK when the codec is accepted
  virtual HRESULT get_ColorSpace(LONG* space) = 0;    // 10
  KOA_SLOT(11)
  KOA_SLOT(12)
  virtual HRESULT StartEncoding() = 0;  // 13: negative on failure
  virtual HRESULT StopEncoding() = 0;   // 14: flushes and finishes
  KOA_SLOT(15)
  virtual HRESULT Start() = 0;  // 16: S_OK when started
  virtual HRESULT Stop() = 0;   // 17
  // 18: one compressed (decoding) or uncompressed (encoding) frame; end_of_stream 1 with no frame
  // flushes. S_OK when accepted; output may then be pulled.
  virtual HRESULT Push(LONG end_of_stream, IUnknown* frame) = 0;
  virtual HRESULT Pull(IUnknown** frame) = 0;         // 19: null when nothing is ready
  virtual HRESULT get_Format(IUnknown** format) = 0;  // 20: the video format object
  virtual HRESULT put_Format(IUnknown* format) = 0;   // 21: the input format
  KOA_SLOT(22)
  KOA_SLOT(23)
  KOA_SLOT(24)
  KOA_SLOT(25)
  virtual HRESULT get_Converter(IUnknown** converter) = 0;  // 26: the inner frame converter

 protected:
  ~IVideoTransformFilter() = default;
};

// Position of an audio converter: where its output stands.
struct IAudioConverterPosition : IDispatch {
  KOA_INTERFACE_ID("F4EC94CF-C11B-439F-82B9-D5CC8FF6F60A");
  KOA_SLOT(7)
  KOA_SLOT(8)
  virtual HRESULT get_Position(double* ms) = 0;  // 9: output so far in ms
  KOA_SLOT(10)
  KOA_SLOT(11)
  virtual HRESULT get_Samples(LONG* samples) = 0;  // 12: samples of the last output

 protected:
  ~IAudioConverterPosition() = default;
};

// Information about the stream an audio converter has seen.
struct IAudioConverterInfo : IDispatch {
  KOA_INTERFACE_ID("6C89B442-95C7-4757-BBAB-A3D3EAA8633F");
  KOA_SLOT(7)
  virtual HRESULT get_Bitrate(LONG* bits_per_second) = 0;  // 8: of the compressed input

 protected:
  ~IAudioConverterInfo() = default;
};

struct IAudioConverter : IDispatch {
  KOA_INTERFACE_ID("D59056F1-595F-45BE-9FF5-A3A4219146EA");
  virtual HRESULT Prepare(LONG buffer_ms) = 0;  // 7: S_OK when ready
  KOA_SLOT(8)
  // 9: one input buffer (a WAVEFORMATEX followed by the frame) to a PCM audio buffer.
  virtual HRESULT Convert(IUnknown* input, IUnknown** output) = 0;
  virtual HRESULT SetInputFormat(LONG rate, LONG channels, LONG bits, LONG channel_mask) = 0;  // 10
  KOA_SLOTS10(1)
  KOA_SLOT(20)
  KOA_SLOT(21)
  KOA_SLOT(22) KOA_SLOT(23) KOA_SLOT(24) KOA_SLOT(25) KOA_SLOT(26) KOA_SLOT(27) virtual HRESULT
      put_OutputFormat(IUnknown* format) = 0;             // 28
  virtual HRESULT get_Position(IUnknown** position) = 0;  // 29: IAudioConverterPosition
  virtual HRESULT get_Information(IUnknown** info) = 0;   // 30: IAudioConverterInfo
  KOA_SLOT(31)
  virtual HRESULT GetParameter(BSTR name, VARIANT* value) = 0;  // 32

 protected:
  ~IAudioConverter() = default;
};

// Audio decoder and encoder driven sample by sample (FLAC decoding, Vorbis encoding).
struct IAudioCodec : IDispatch {
  KOA_INTERFACE_ID("4E3FE8E5-4A72-4531-BF48-51ACE6FC8CC9");
  virtual HRESULT get_State(LONG* state) = 0;  // 7: 0 closed, 1 opened, 2 running
  KOA_SLOT(8)
  virtual HRESULT SetCodec(LONG format_tag) = 0;  // 9
  KOA_SLOT(10)
  virtual HRESULT StartEncoding() = 0;  // 11
  virtual HRESULT Close() = 0;          // 12
  KOA_SLOT(13)
  virtual HRESULT Start() = 0;                  // 14
  virtual HRESULT Stop() = 0;                   // 15
  virtual HRESULT Push(IUnknown* input) = 0;    // 16
  virtual HRESULT Pull(IUnknown** output) = 0;  // 17: S_OK with an output, S_FALSE without
  KOA_SLOT(18)
  virtual HRESULT put_Format(IUnknown* format) = 0;  // 19

 protected:
  ~IAudioCodec() = default;
};

// A picture of subtitle data, or the container of a data object.
struct ISubpictureData : IDispatch {
  KOA_INTERFACE_ID("1145BF83-7F69-4B44-8A31-3679C17B3DFD");
  KOA_SLOT(7)
  KOA_SLOT(8)
  KOA_SLOT(9) KOA_SLOT(10) KOA_SLOT(11) KOA_SLOT(12) virtual HRESULT get_Data(IUnknown** data) = 0;  // 13
  virtual HRESULT put_Data(IUnknown* data) = 0;                                                      // 14

 protected:
  ~ISubpictureData() = default;
};

// A decoded subtitle picture with its place in time.
struct ISubtitleSample : IMediaData {
  KOA_INTERFACE_ID("BEE83C44-5BE4-4545-9657-6A47184ACB4F");
  virtual HRESULT get_Width(LONG* width) = 0;    // 25
  virtual HRESULT get_Height(LONG* height) = 0;  // 26
  virtual HRESULT put_Width(LONG width) = 0;     // 27
  virtual HRESULT put_Height(LONG height) = 0;   // 28

 protected:
  ~ISubtitleSample() = default;
};

struct ITextRenderer : IDispatch {
  KOA_INTERFACE_ID("E87A491F-2082-47B9-A827-3220B7F46BCA");
  KOA_SLOT(7)
  KOA_SLOT(8)
  KOA_SLOT(9) virtual HRESULT
      GetSample(double time_ms, IUnknown** sample) = 0;  // 10: the subtitle due, or null
  KOA_SLOT(11)
  virtual HRESULT Draw(IUnknown* frame) = 0;  // 12: draws the current subtitle onto the frame
  KOA_SLOT(13)
  KOA_SLOT(14)
  virtual HRESULT get_Picture(IUnknown** picture) = 0;  // 15: the rendered picture (ISubpictureData)
  KOA_SLOT(16)
  KOA_SLOT(17)
  KOA_SLOT(18) KOA_SLOT(19) KOA_SLOTS10(2) KOA_SLOT(30) KOA_SLOT(31) KOA_SLOT(32) KOA_SLOT(33) KOA_SLOT(34)
      KOA_SLOT(35) KOA_SLOT(36) KOA_SLOT(37) KOA_SLOT(38) virtual HRESULT
      SetAdditionalParam(BSTR name, VARIANT value) = 0;  // 39: "SetText"

 protected:
  ~ITextRenderer() = default;
};

struct ISubpictureBlender : IDispatch {
  KOA_INTERFACE_ID("EE0FEC4B-F040-4313-9967-75C32C808BA4");
  // 7: lays the picture onto the frame at the given size; mode 1 centres it at the bottom.
  virtual HRESULT Blend(IUnknown* frame, IUnknown* picture, LONG width, LONG height, LONG mode) = 0;

 protected:
  ~ISubpictureBlender() = default;
};

struct ISubpictureDecoder : IDispatch {
  KOA_INTERFACE_ID("2D26BC18-2703-47AD-B28A-61CB54B2ADAB");
  KOA_SLOT(7)
  virtual HRESULT Push(IUnknown* sample) = 0;    // 8: one subpicture packet
  virtual HRESULT Pull(IUnknown** picture) = 0;  // 9: ISubtitleSample, or null
  KOA_SLOT(10)
  virtual HRESULT SetPalette(SAFEARRAY* palette) = 0;  // 11: 16 entries of 4 bytes

 protected:
  ~ISubpictureDecoder() = default;
};

// File information with chapters.
struct IFileInfo : IDispatch {
  KOA_INTERFACE_ID("F04698FD-7956-4BCF-B579-512CBC1ECB0F");
  virtual HRESULT get_Title(BSTR* v) = 0;  // 7
  virtual HRESULT put_Title(BSTR v) = 0;
  virtual HRESULT get_Author(BSTR* v) = 0;  // 9
  virtual HRESULT put_Author(BSTR v) = 0;
  virtual HRESULT get_Copyright(BSTR* v) = 0;  // 11
  virtual HRESULT put_Copyright(BSTR v) = 0;
  virtual HRESULT get_Description(BSTR* v) = 0;  // 13
  virtual HRESULT put_Description(BSTR v) = 0;
  virtual HRESULT get_Rating(BSTR* v) = 0;  // 15
  virtual HRESULT put_Rating(BSTR v) = 0;
  virtual HRESULT get_Year(LONG* v) = 0;  // 17
  virtual HRESULT put_Year(LONG v) = 0;
  KOA_SLOT(19)
  KOA_SLOT(20)
  virtual HRESULT get_Track(LONG* v) = 0;  // 21
  virtual HRESULT put_Track(LONG v) = 0;
  KOA_SLOT(23)
  KOA_SLOT(24)
  virtual HRESULT get_Album(BSTR* v) = 0;  // 25
  virtual HRESULT put_Album(BSTR v) = 0;
  virtual HRESULT get_Genre(BSTR* v) = 0;  // 27
  virtual HRESULT put_Genre(BSTR v) = 0;
  virtual HRESULT get_Comment(BSTR* v) = 0;  // 29
  virtual HRESULT put_Comment(BSTR v) = 0;
  virtual HRESULT get_Duration(LONG* v) = 0;  // 31
  virtual HRESULT put_Duration(LONG v) = 0;
  KOA_SLOT(33)
  KOA_SLOT(34)
  KOA_SLOT(35) KOA_SLOT(36) KOA_SLOT(37) KOA_SLOT(38)
      // 39: one chapter, start and duration in ms.
      virtual HRESULT AddChapter(LONG index, double start_ms, double duration_ms, BSTR name, BSTR text) = 0;
  virtual HRESULT get_ChapterCount(LONG* count) = 0;  // 40
  virtual HRESULT GetChapter(LONG index, double* start_ms, double* duration_ms, BSTR* name, BSTR* text) = 0;

 protected:
  ~IFileInfo() = default;
};

// The header packets of an encoding audio codec (Vorbis: the Xiph-laced CodecPrivate).
struct IAudioCodecHeader : IDispatch {
  KOA_INTERFACE_ID("F1C1D0E7-BCE2-4940-9DFF-E010CBF2B7EB");
  virtual HRESULT get_Header(IUnknown** data) = 0;  // 7: an IMediaData holding the bytes

 protected:
  ~IAudioCodecHeader() = default;
};

// Turns subtitle pictures into subpicture packets for writing.
struct ISubpictureEncoder : IDispatch {
  KOA_INTERFACE_ID("46E4A8AE-474A-4F10-9BAC-488391170A6E");
  virtual HRESULT Encode(IUnknown* sample, IUnknown** packet) = 0;  // 7: packet as IMediaData, or null
  virtual HRESULT SetPalette(SAFEARRAY* palette) = 0;                // 8: 16 entries of 4 bytes

 protected:
  ~ISubpictureEncoder() = default;
};

struct ISubpictureEncoderSize : IDispatch {
  KOA_INTERFACE_ID("B86B4BFA-5029-4DA1-9AC8-4075D9CC1479");
  KOA_SLOT(7)
  KOA_SLOT(8)
  KOA_SLOT(9) KOA_SLOT(10) KOA_SLOT(11) KOA_SLOT(12) virtual HRESULT SetSize(LONG height, LONG width) = 0;  // 13

 protected:
  ~ISubpictureEncoderSize() = default;
};

inline constexpr CLSID CLSID_CVideoTransformFilter = MakeGuid("8B3FF096-DE58-41F0-A727-B3D8F321442F");
inline constexpr CLSID CLSID_CAudioConverter = MakeGuid("75724698-0312-4AE4-AB60-DC23333527F2");
inline constexpr CLSID CLSID_CAudioCodec = MakeGuid("4B680B34-5538-449D-8DBA-D4116E8181BF");
inline constexpr CLSID CLSID_CTextRenderer = MakeGuid("1F4177DD-021B-44F8-A1C6-7EC2C0864001");
inline constexpr CLSID CLSID_CSubpictureDecoder = MakeGuid("0EB6B1F8-E170-45B0-882B-E1D833B15F63");
inline constexpr CLSID CLSID_CSubtitleData = MakeGuid("142B5713-0AA8-4D89-87CC-0AE636F381E9");
inline constexpr CLSID CLSID_CSubpictureData = MakeGuid("1C6B1185-E32A-4E66-9D78-624FD99A07B4");
inline constexpr CLSID CLSID_CFileInfo = MakeGuid("174EA295-730D-4132-A830-9C71ED225496");
inline constexpr CLSID CLSID_CSubpictureEncoder = MakeGuid("E9439891-6DD1-4B10-9B22-C921AB0BDCF5");
