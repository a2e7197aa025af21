// The media objects that cross every server boundary: samples, compressed and uncompressed video
// frames, audio buffers, the audio sample queue and the video frame converter. Members keep their
// slot order (slots 0-6 are IUnknown and IDispatch); times are milliseconds.
#pragma once

#include "platform/com/dispatch.h"

// The 18-byte audio format header, packed as stored in audio buffers and files.
#pragma pack(push, 1)
struct WAVEFORMATEX {
  // nBlockAlign is the bytes of one sample frame across all channels, so 16-bit stereo has 4.
  // nAvgBytesPerSec is the rate times the block align: 44100 × 4 = 176400.
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  // Counts extra format bytes that may follow the 18-byte header; plain PCM has 0.
  WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
constexpr WORD WAVE_FORMAT_PCM = 1;

// Media type of a compressed video frame.
constexpr LONG kMediaTypeCompressedVideo = 202;
// Further media type values, reported by get_MediaType and set by put_MediaType.
constexpr LONG kMediaTypeUncompressedVideo = 201;
constexpr LONG kMediaTypeAudio = 301;
constexpr LONG kMediaTypeData = 401;

// Colour spaces of uncompressed frames. Bit 31 marks rows stored bottom-up.
constexpr LONG kColourSpaceBGRA32 = 64;
// Built from an unsigned literal so that the top bit fits a signed LONG. It is ORed with a colour
// space: kColourSpaceBGRA32 | kColourSpaceBottomUp marks BGRA rows stored with the first row at
// the bottom.
constexpr LONG kColourSpaceBottomUp = LONG(0x80000000u);
// Planar: a full-size Y plane and quarter-size U and V planes. A 720×576 frame needs 414720 + 2 ×
// 103680 = 622080 bytes.
constexpr LONG kColourSpaceI420 = 512;

// CreateDuplicate modes.
constexpr LONG kDuplicateProperties = 1;
// Modes passed to IMediaData::CreateDuplicate.
constexpr LONG kDuplicateAll = 2;

// The base of every sample: a buffer whose allocated size (BufferSize) can exceed the bytes in use
// (DataSize), plus timing and flags. The trailing numbers are vtable slots, so methods may be
// added only after the last slot and never reordered.
struct IMediaData : IDispatch {
  KOA_INTERFACE_ID("C04D2557-D06D-406C-BA7D-27657B1F788C");
  virtual HRESULT get_MediaType(LONG* type) = 0;                  // 7
  virtual HRESULT CreateDuplicate(LONG mode, IUnknown** out) = 0;  // 8
  virtual HRESULT AllocateBuffer(LONG size) = 0;                   // 9
  virtual HRESULT get_Buffer(BYTE** data) = 0;                     // 10
  virtual HRESULT get_BufferSize(LONG* size) = 0;                  // 11
  virtual HRESULT get_DataSize(LONG* size) = 0;                    // 12
  virtual HRESULT put_DataSize(LONG size) = 0;                     // 13
  // The getters answer in VARIANT_BOOL, where true is -1, while the setters take a LONG. Test a
  // getter's result for nonzero rather than comparing it to 1.
  virtual HRESULT get_Discontinuity(VARIANT_BOOL* value) = 0;      // 14
  virtual HRESULT put_Discontinuity(LONG value) = 0;               // 15
  virtual HRESULT get_TimeStampValid(VARIANT_BOOL* valid) = 0;     // 16
  virtual HRESULT get_TimeStamp(double* ms) = 0;                   // 17
  virtual HRESULT put_TimeStamp(double ms) = 0;                    // 18: also marks it valid
  virtual HRESULT put_TimeStampValid(LONG valid) = 0;              // 19
  virtual HRESULT get_Duration(double* ms) = 0;                    // 20
  virtual HRESULT put_Duration(double ms) = 0;                     // 21
  virtual HRESULT get_Flags(LONG* flags) = 0;                      // 22
  virtual HRESULT put_Flags(LONG flags) = 0;                       // 23
  virtual HRESULT put_MediaType(LONG type) = 0;                    // 24

 protected:
  // Protected so that no one deletes an object through an interface pointer; lifetime goes through
  // IUnknown's Release.
  ~IMediaData() = default;
};

// Adds the codec's four-character code, packed into a LONG, and the key-frame flag to a sample.
struct ICompressedVideoFrame : IMediaData {
  KOA_INTERFACE_ID("D1AB8643-9E1E-4037-A4C1-D166CCF47467");
  virtual HRESULT put_FourCC(LONG fourcc) = 0;              // 25
  virtual HRESULT get_IsKeyFrame(VARIANT_BOOL* key) = 0;    // 26
  virtual HRESULT get_FourCC(LONG* fourcc) = 0;             // 27
  virtual HRESULT put_IsKeyFrame(LONG key) = 0;             // 28

 protected:
  ~ICompressedVideoFrame() = default;
};

// The colour space, plane pointers and per-plane strides describe the layout. A packed BGRA32
// frame has one plane whose rows are at least width × 4 bytes; an I420 frame has three planes.
struct IUncompressedVideoFrame : IMediaData {
  KOA_INTERFACE_ID("B78DE084-9D29-431C-B76B-B996D02F5F02");
  // A plane pointer may lie in the frame's own buffer or in memory the caller keeps alive.
  virtual HRESULT put_Plane(LONG plane, BYTE* data) = 0;      // 25
  virtual HRESULT get_Stride(LONG plane, LONG* stride) = 0;   // 26
  virtual HRESULT put_Stride(LONG plane, LONG stride) = 0;    // 27
  virtual HRESULT get_ColorSpace(LONG* space) = 0;            // 28
  virtual HRESULT put_ColorSpace(LONG space) = 0;             // 29
  virtual HRESULT get_Plane(LONG plane, BYTE** data) = 0;     // 30
  virtual HRESULT get_Width(LONG* width) = 0;                 // 31
  virtual HRESULT put_Width(LONG width) = 0;                  // 32
  virtual HRESULT get_Height(LONG* height) = 0;               // 33
  virtual HRESULT put_Height(LONG height) = 0;                // 34
  virtual HRESULT get_AspectX(LONG* x) = 0;                   // 35
  virtual HRESULT put_AspectX(LONG x) = 0;                    // 36
  virtual HRESULT get_AspectY(LONG* y) = 0;                   // 37
  virtual HRESULT put_AspectY(LONG y) = 0;                    // 38
  virtual HRESULT get_FieldMode(LONG* mode) = 0;              // 39
  virtual HRESULT put_FieldMode(LONG mode) = 0;               // 40: 0 = progressive frame

 protected:
  ~IUncompressedVideoFrame() = default;
};

// For example, 4096 PCM bytes of 16-bit stereo after the header give get_SampleCount 4096 / 4 =
// 1024 sample frames.
struct IAudioBuffer : IMediaData {
  KOA_INTERFACE_ID("31858644-1101-4825-A7FE-3AA261BA74AC");
  // Read from the WAVEFORMATEX at the start of the data.
  virtual HRESULT get_FormatTag(LONG* tag) = 0;            // 25
  virtual HRESULT get_Channels(LONG* channels) = 0;        // 26
  virtual HRESULT get_SampleRate(LONG* rate) = 0;          // 27
  virtual HRESULT get_BitsPerSample(LONG* bits) = 0;       // 28
  virtual HRESULT get_SampleCount(LONG* samples) = 0;      // 29: PCM sample frames after the header
  virtual HRESULT get_SamplePosition(LONG* position) = 0;  // 30
  virtual HRESULT put_SamplePosition(LONG position) = 0;   // 31

 protected:
  ~IAudioBuffer() = default;
};

// Audio buffers go in with Push and come out with Pop, which names a sample count. The format
// getters describe the audio that is queued.
struct IAudioSampleQueue : IDispatch {
  KOA_INTERFACE_ID("1CB6CE9F-0E75-4B17-8512-668FF3B10745");
  virtual HRESULT get_SampleRate(LONG* rate) = 0;             // 7
  virtual HRESULT get_Channels(LONG* channels) = 0;           // 8
  virtual HRESULT get_BitsPerSample(LONG* bits) = 0;          // 9
  virtual HRESULT get_FormatTag(LONG* tag) = 0;               // 10
  virtual HRESULT get_Count(LONG* samples) = 0;               // 11
  virtual HRESULT get_ByteCount(LONG* bytes) = 0;             // 12
  virtual HRESULT get_TimeStamp(double* ms) = 0;              // 13: of the first queued sample
  virtual HRESULT Push(IUnknown* audioBuffer) = 0;            // 14
  virtual HRESULT Pop(LONG samples, IUnknown** buffer) = 0;   // 15
  virtual HRESULT Clear() = 0;                                // 16

 protected:
  ~IAudioSampleQueue() = default;
};

struct IVideoFrameConverter : IDispatch {
  KOA_INTERFACE_ID("DEA8B89A-6350-49E0-890A-84377006633C");
  virtual HRESULT put_OutputFormat(IUnknown* videoFormat) = 0;  // 7
  virtual HRESULT get_OutputFormat(IUnknown** videoFormat) = 0;  // 8
  // These placeholders hold slots 9 to 19 so that Convert stays in slot 20. Removing any of them
  // would shift Convert for every caller of the fixed layout.
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT Reserved12() = 0;
  virtual HRESULT Reserved13() = 0;
  virtual HRESULT Reserved14() = 0;
  virtual HRESULT Reserved15() = 0;
  virtual HRESULT Reserved16() = 0;
  virtual HRESULT Reserved17() = 0;
  virtual HRESULT Reserved18() = 0;
  virtual HRESULT Reserved19() = 0;
  // The out frame may be the input itself when it already has the output format.
  virtual HRESULT Convert(IUnknown* in, IUnknown** out) = 0;  // 20

 protected:
  ~IVideoFrameConverter() = default;
};

// Aliases of each interface's iid under the IID_ names.
inline constexpr const IID& IID_IMediaData = IMediaData::iid;
inline constexpr const IID& IID_ICompressedVideoFrame = ICompressedVideoFrame::iid;
inline constexpr const IID& IID_IUncompressedVideoFrame = IUncompressedVideoFrame::iid;
inline constexpr const IID& IID_IAudioBuffer = IAudioBuffer::iid;
inline constexpr const IID& IID_IAudioSampleQueue = IAudioSampleQueue::iid;
inline constexpr const IID& IID_IVideoFrameConverter = IVideoFrameConverter::iid;

// Class ids of the concrete objects, one for each interface above with the same base name.
inline constexpr CLSID CLSID_CCompressedVideoFrame = MakeGuid("B1775B10-FD1E-448D-A5AB-68F1BCDDF4EB");
inline constexpr CLSID CLSID_CUncompressedVideoFrame = MakeGuid("AA742621-AE1E-41BA-B577-4A1F3D1B3417");
inline constexpr CLSID CLSID_CAudioBuffer = MakeGuid("3AC2E3B2-9B92-4006-AC78-A1A376F1A212");
inline constexpr CLSID CLSID_CAudioSampleQueue = MakeGuid("7F8D7AC7-C05E-4986-9C31-DFEF2B7298CC");
inline constexpr CLSID CLSID_CVideoFrameConverter = MakeGuid("E093D454-88E3-44B2-84DC-F4270861298D");
