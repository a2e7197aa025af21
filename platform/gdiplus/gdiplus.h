// The picture layer: a flat, GDI+-style API over libjpeg-turbo, libpng, libtiff and giflib, plus the
// few GDI services the picture library needs (metafile writers, screen capture, cursor files,
// bitmap handles).
//
// Conventions
// - Every call returns a GpStatus; out-parameters are written only on Ok (except where noted).
// - Images from files and memory are decoded lazily: width, height, pixel format, resolution, raw
//   format, frame counts and property items are known after the create call, pixels are decoded
//   on first use (LockBits, RotateFlip, GetPixel, drawing, saving, thumbnails). A caller can thus
//   check the size of a picture before any pixel memory is allocated. Independently, the layer
//   refuses any picture above GdipSetMaxImagePixels (default 1 << 28 pixels, 1 << 20 per side)
//   with ValueOverflow before allocating.
// - File paths for loads and GDI+ saves are UTF-16 (char16_t); GDI paths are UTF-8.
// - Pixel buffers: rows of `stride` bytes, first row is the top row. Formats store pixels in
//   little-endian words: 32bppARGB is B, G, R, A in memory; 24bppRGB is B, G, R.
// - A bitmap made over caller memory (GdipCreateBitmapFromScan0 with scan0) borrows it: the caller
//   keeps it alive until the bitmap is disposed; flips and same-size rotations work in place on
//   it; 90/270 degree rotations move the bitmap to memory of its own.
// - Objects are not thread-safe; different objects may be used on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Gdiplus {

enum GpStatus : int {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
};
using Status = GpStatus;

// A 128-bit identifier with the usual field layout.
struct GpGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
  friend bool operator==(const GpGuid&, const GpGuid&) = default;
};

using ARGB = uint32_t;  // 0xAARRGGBB
using PROPID = uint32_t;

// ---- Pixel formats: bits 8-15 hold the bits per pixel ---------------------------------------------
using PixelFormat = int32_t;
inline constexpr PixelFormat PixelFormatIndexed = 0x00010000;
inline constexpr PixelFormat PixelFormatGDI = 0x00020000;
inline constexpr PixelFormat PixelFormatAlpha = 0x00040000;
inline constexpr PixelFormat PixelFormatPAlpha = 0x00080000;
inline constexpr PixelFormat PixelFormatExtended = 0x00100000;
inline constexpr PixelFormat PixelFormatCanonical = 0x00200000;
inline constexpr PixelFormat PixelFormatUndefined = 0;
inline constexpr PixelFormat PixelFormatDontCare = 0;
inline constexpr PixelFormat PixelFormat1bppIndexed = 0x00030101;
inline constexpr PixelFormat PixelFormat4bppIndexed = 0x00030402;
inline constexpr PixelFormat PixelFormat8bppIndexed = 0x00030803;
inline constexpr PixelFormat PixelFormat16bppGrayScale = 0x00101004;
inline constexpr PixelFormat PixelFormat16bppRGB555 = 0x00021005;
inline constexpr PixelFormat PixelFormat16bppRGB565 = 0x00021006;
inline constexpr PixelFormat PixelFormat16bppARGB1555 = 0x00061007;
inline constexpr PixelFormat PixelFormat24bppRGB = 0x00021808;
inline constexpr PixelFormat PixelFormat32bppRGB = 0x00022009;
inline constexpr PixelFormat PixelFormat32bppARGB = 0x0026200A;
inline constexpr PixelFormat PixelFormat32bppPARGB = 0x000E200B;
inline constexpr PixelFormat PixelFormat48bppRGB = 0x0010300C;
inline constexpr PixelFormat PixelFormat64bppARGB = 0x0034400D;
inline constexpr PixelFormat PixelFormat64bppPARGB = 0x001A400E;

inline constexpr uint32_t GetPixelFormatSize(PixelFormat f) {
  return (static_cast<uint32_t>(f) >> 8) & 0xFF;
}
inline constexpr bool IsIndexedPixelFormat(PixelFormat f) {
  return (f & PixelFormatIndexed) != 0;
}
inline constexpr bool IsAlphaPixelFormat(PixelFormat f) {
  return (f & PixelFormatAlpha) != 0;
}

// ---- Palettes -------------------------------------------------------------------------------------
enum PaletteFlags : uint32_t {
  PaletteFlagsHasAlpha = 1,
  PaletteFlagsGrayScale = 2,
  PaletteFlagsHalftone = 4
};

// 8-byte header and room for 256 entries; Count says how many are used.
struct ColorPalette {
  uint32_t Flags;
  uint32_t Count;
  ARGB Entries[256];
};

// ---- Geometry, locking --------------------------------------------------------------------------
struct GpRect {
  int32_t X, Y, Width, Height;
};

enum ImageLockMode : uint32_t {
  ImageLockModeRead = 1,
  ImageLockModeWrite = 2,
  ImageLockModeUserInputBuf = 4
};

struct BitmapData {
  uint32_t Width;
  uint32_t Height;
  int32_t Stride;  // bytes from one row to the next (top row first)
  Gdiplus::PixelFormat PixelFormat;
  void* Scan0;
  uintptr_t Reserved;
};

enum RotateFlipType : int {
  RotateNoneFlipNone = 0,
  Rotate90FlipNone = 1,
  Rotate180FlipNone = 2,
  Rotate270FlipNone = 3,
  RotateNoneFlipX = 4,
  Rotate90FlipX = 5,
  Rotate180FlipX = 6,  // the same as a vertical flip
  Rotate270FlipX = 7,
  RotateNoneFlipY = Rotate180FlipX,
  Rotate90FlipY = Rotate270FlipX,
  Rotate180FlipY = RotateNoneFlipX,
  Rotate270FlipY = Rotate90FlipX,
  RotateNoneFlipXY = Rotate180FlipNone,
};

enum GpUnit : int { UnitWorld = 0, UnitDisplay = 1, UnitPixel = 2, UnitPoint = 3, UnitInch = 4 };

enum InterpolationMode : int {
  InterpolationModeDefault = 0,  // bilinear
  InterpolationModeLowQuality = 1,
  InterpolationModeHighQuality = 2,
  InterpolationModeBilinear = 3,
  InterpolationModeBicubic = 4,
  InterpolationModeNearestNeighbor = 5,
  InterpolationModeHighQualityBilinear = 6,
  InterpolationModeHighQualityBicubic = 7,
};

enum CompositingMode : int { CompositingModeSourceOver = 0, CompositingModeSourceCopy = 1 };

// ---- Identifiers ----------------------------------------------------------------------------------
// Raw formats (GdipGetImageRawFormat).
inline constexpr GpGuid ImageFormatUndefined = {
    0xb96b3ca9, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid ImageFormatMemoryBMP = {
    0xb96b3caa, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid ImageFormatBMP = {
    0xb96b3cab, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid ImageFormatEMF = {
    0xb96b3cac, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid ImageFormatWMF = {
    0xb96b3cad, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid ImageFormatJPEG = {
    0xb96b3cae, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid ImageFormatPNG = {
    0xb96b3caf, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid ImageFormatGIF = {
    0xb96b3cb0, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid ImageFormatTIFF = {
    0xb96b3cb1, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid ImageFormatEXIF = {
    0xb96b3cb2, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid ImageFormatIcon = {
    0xb96b3cb5, 0x0728, 0x11d3, {0x9d, 0x7b, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};

// Frame dimensions.
inline constexpr GpGuid FrameDimensionTime = {
    0x6aedbd6d, 0x3fb5, 0x418a, {0x83, 0xa6, 0x7f, 0x45, 0x22, 0x9d, 0xc8, 0x72}};
inline constexpr GpGuid FrameDimensionResolution = {
    0x84236f7b, 0x3bd3, 0x428f, {0x8d, 0xab, 0x4e, 0xa1, 0x43, 0x9c, 0xa3, 0x15}};
inline constexpr GpGuid FrameDimensionPage = {
    0x7462dc86, 0x6180, 0x4c7e, {0x8e, 0x3f, 0xee, 0x73, 0x33, 0xa7, 0xa4, 0x83}};

// Encoder parameter categories.
inline constexpr GpGuid EncoderCompression = {
    0xe09d739d, 0xccd4, 0x44ee, {0x8e, 0xba, 0x3f, 0xbf, 0x8b, 0xe4, 0xfc, 0x58}};
inline constexpr GpGuid EncoderColorDepth = {
    0x66087055, 0xad66, 0x4c7c, {0x9a, 0x18, 0x38, 0xa2, 0x31, 0x0b, 0x83, 0x37}};
inline constexpr GpGuid EncoderQuality = {
    0x1d5be4b5, 0xfa4a, 0x452d, {0x9c, 0xdd, 0x5d, 0xb3, 0x51, 0x05, 0xe7, 0xeb}};
inline constexpr GpGuid EncoderSaveFlag = {
    0x292266fc, 0xac40, 0x47bf, {0x8c, 0xfc, 0xa8, 0x5b, 0x89, 0xa6, 0x55, 0xde}};

// Encoder class identifiers (also listed by GdipGetImageEncoders).
inline constexpr GpGuid CLSID_BmpEncoder = {
    0x557cf400, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid CLSID_JpegEncoder = {
    0x557cf401, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid CLSID_GifEncoder = {
    0x557cf402, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid CLSID_TiffEncoder = {
    0x557cf405, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
inline constexpr GpGuid CLSID_PngEncoder = {
    0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};

// ---- Encoders -------------------------------------------------------------------------------------
enum EncoderParameterValueType : uint32_t {
  EncoderParameterValueTypeByte = 1,
  EncoderParameterValueTypeASCII = 2,
  EncoderParameterValueTypeShort = 3,
  EncoderParameterValueTypeLong = 4,
  EncoderParameterValueTypeRational = 5,
  EncoderParameterValueTypeLongRange = 6,
  EncoderParameterValueTypeUndefined = 7,
  EncoderParameterValueTypeRationalRange = 8,
};

// Values of the compression and save-flag parameters.
enum EncoderValue : uint32_t {
  EncoderValueColorTypeCMYK = 0,
  EncoderValueColorTypeYCCK = 1,
  EncoderValueCompressionLZW = 2,
  EncoderValueCompressionCCITT3 = 3,
  EncoderValueCompressionCCITT4 = 4,
  EncoderValueCompressionRle = 5,
  EncoderValueCompressionNone = 6,
  EncoderValueMultiFrame = 18,
  EncoderValueLastFrame = 19,
  EncoderValueFlush = 20,
  EncoderValueFrameDimensionTime = 21,
  EncoderValueFrameDimensionResolution = 22,
  EncoderValueFrameDimensionPage = 23,
};

struct EncoderParameter {
  GpGuid Guid;
  uint32_t NumberOfValues;
  uint32_t Type;  // EncoderParameterValueType
  void* Value;    // for Long: NumberOfValues uint32_t values
};

// Fixed room for the parameters; Count says how many are used.
inline constexpr uint32_t kMaxEncoderParameters = 8;
struct EncoderParameters {
  uint32_t Count;
  EncoderParameter Parameter[kMaxEncoderParameters];
};

// One encoder. The strings point into static storage of the layer.
struct ImageCodecInfo {
  GpGuid Clsid;
  GpGuid FormatID;
  const char16_t* CodecName;
  const char16_t* DllName;
  const char16_t* FormatDescription;
  const char16_t* FilenameExtension;
  const char16_t* MimeType;
  uint32_t Flags;
  uint32_t Version;
};

// ---- Property items (EXIF and TIFF tags) ------------------------------------------------------------
enum PropertyTagType : uint16_t {
  PropertyTagTypeByte = 1,
  PropertyTagTypeASCII = 2,
  PropertyTagTypeShort = 3,
  PropertyTagTypeLong = 4,
  PropertyTagTypeRational = 5,
  PropertyTagTypeUndefined = 7,
  PropertyTagTypeSLONG = 9,
  PropertyTagTypeSRational = 10,
};

// Values are in native (little-endian) byte order, as for any item read or to be written.
struct PropertyItem {
  PROPID id;
  uint32_t length;  // bytes of value
  uint16_t type;    // PropertyTagType
  void* value;
};

inline constexpr PROPID PropertyTagImageWidth = 0x0100;
inline constexpr PROPID PropertyTagOrientation = 0x0112;
inline constexpr PROPID PropertyTagFrameDelay = 0x5100;  // LONG per frame, 1/100 s (GIF)
inline constexpr PROPID PropertyTagLoopCount = 0x5101;   // SHORT (GIF)

// ---- Objects --------------------------------------------------------------------------------------
// Opaque: made and destroyed only by the calls below.
class GpImage {
 protected:
  GpImage() = default;
  ~GpImage() = default;
};
class GpBitmap : public GpImage {
 protected:
  GpBitmap() = default;
  ~GpBitmap() = default;
};
class GpGraphics {
 protected:
  GpGraphics() = default;
  ~GpGraphics() = default;
};

// ---- Start-up ------------------------------------------------------------------------------------
struct GdiplusStartupInput {
  uint32_t GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  int SuppressBackgroundThread = 0;
  int SuppressExternalCodecs = 0;
};
// Reference-counted; the layer works without it too.
GpStatus GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input, void* output);
void GdiplusShutdown(uintptr_t token);

// Largest picture any decoder or create call accepts (pixels; each side also at most 1 << 20).
// Returns the previous value. For tests and fuzzing.
uint64_t GdipSetMaxImagePixels(uint64_t max_pixels);

// Why the last file this thread opened was refused, where the status alone does not say it (a damaged
// metafile, one past its drawing bound, one with nothing this layer draws); "" otherwise. The text
// stays valid until this thread opens another file.
const char* GdipGetLastLoadProblem();

// ---- Creating and disposing ----------------------------------------------------------------------
// BMP, GIF, JPEG, PNG, TIFF, ICO/CUR, WMF and EMF (metafiles are played whole when opened, onto a
// transparent picture). FileNotFound, AccessDenied, UnknownImageFormat, OutOfMemory or ValueOverflow
// on failure.
GpStatus GdipCreateBitmapFromFile(const char16_t* path, GpBitmap** bitmap);
GpStatus GdipLoadImageFromFile(const char16_t* path, GpImage** image);
// The bytes are copied.
GpStatus GdipCreateBitmapFromStream(const void* data, size_t size, GpBitmap** bitmap);
// The bytes are not copied: they must stay in place, unchanged, until the bitmap is disposed.
GpStatus GdipCreateBitmapFromMemory(const void* data, size_t size, GpBitmap** bitmap);
// scan0 null: the layer allocates zeroed pixels (stride is then computed and the argument ignored).
// scan0 given: the bitmap borrows it (height rows of `stride` bytes; the stride must be positive and
// cover a row, padding is not required). Indexed bitmaps start with a grey palette.
GpStatus GdipCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride, PixelFormat format,
                                   uint8_t* scan0, GpBitmap** bitmap);
// A deep copy (pixels decoded, properties and palette copied, one frame).
GpStatus GdipCloneImage(GpImage* image, GpImage** clone);
GpStatus GdipDisposeImage(GpImage* image);

// ---- Describing ----------------------------------------------------------------------------------
GpStatus GdipGetImageWidth(GpImage* image, uint32_t* width);
GpStatus GdipGetImageHeight(GpImage* image, uint32_t* height);
GpStatus GdipGetImagePixelFormat(GpImage* image, PixelFormat* format);
GpStatus GdipGetImageRawFormat(GpImage* image, GpGuid* format);
// Dots per inch; 96 unless the file says otherwise.
GpStatus GdipGetImageHorizontalResolution(GpImage* image, float* dpi);
GpStatus GdipGetImageVerticalResolution(GpImage* image, float* dpi);
// InvalidParameter for values that are not above 0.
GpStatus GdipBitmapSetResolution(GpBitmap* bitmap, float xdpi, float ydpi);

// Frames: TIFF pages (FrameDimensionPage), GIF frames (FrameDimensionTime); every other picture has
// one page. Selecting a frame replaces the pixels with that frame's (locks must be released).
GpStatus GdipImageGetFrameDimensionsCount(GpImage* image, uint32_t* count);
GpStatus GdipImageGetFrameDimensionsList(GpImage* image, GpGuid* dimensions, uint32_t count);
GpStatus GdipImageGetFrameCount(GpImage* image, const GpGuid* dimension, uint32_t* count);
GpStatus GdipImageSelectActiveFrame(GpImage* image, const GpGuid* dimension, uint32_t index);

// ---- Palettes ------------------------------------------------------------------------------------
GpStatus GdipGetImagePaletteSize(GpImage* image, int32_t* size);  // bytes: 8 + 4 x Count
GpStatus GdipGetImagePalette(GpImage* image, ColorPalette* palette, int32_t size);
GpStatus GdipSetImagePalette(GpImage* image, const ColorPalette* palette);

// ---- Pixels --------------------------------------------------------------------------------------
// rect null = the whole bitmap. Any of the pixel formats above may be asked for, with conversion
// (indexed targets only from the same format). Without conversion Scan0 points into the bitmap.
// With ImageLockModeUserInputBuf, data->Scan0 and data->Stride name the caller's buffer.
// Write locks are stored back on unlock. One lock at a time (WrongState otherwise).
GpStatus GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, uint32_t flags, PixelFormat format,
                            BitmapData* data);
GpStatus GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* data);
GpStatus GdipBitmapGetPixel(GpBitmap* bitmap, int32_t x, int32_t y, ARGB* color);
GpStatus GdipBitmapSetPixel(GpBitmap* bitmap, int32_t x, int32_t y, ARGB color);
GpStatus GdipImageRotateFlip(GpImage* image, RotateFlipType type);

// ---- Property items ------------------------------------------------------------------------------
GpStatus GdipGetPropertyCount(GpImage* image, uint32_t* count);
GpStatus GdipGetPropertyIdList(GpImage* image, uint32_t count, PROPID* list);
// Size of the item plus its value (PropertyNotFound when absent).
GpStatus GdipGetPropertyItemSize(GpImage* image, PROPID id, uint32_t* size);
// Writes the item and, right after it in the same buffer, its value.
GpStatus GdipGetPropertyItem(GpImage* image, PROPID id, uint32_t size, PropertyItem* buffer);
// Copies the item (replacing one with the same id). Saved into JPEG (EXIF) and TIFF files.
GpStatus GdipSetPropertyItem(GpImage* image, const PropertyItem* item);
GpStatus GdipRemovePropertyItem(GpImage* image, PROPID id);

// ---- Encoders and saving -------------------------------------------------------------------------
// BMP, JPEG, GIF, TIFF, PNG, in that order.
GpStatus GdipGetImageEncodersSize(uint32_t* count, uint32_t* size);
GpStatus GdipGetImageEncoders(uint32_t count, uint32_t size, ImageCodecInfo* encoders);

// Parameters understood:
//   JPEG: EncoderQuality (0-100, default 75).
//   TIFF: EncoderColorDepth (1, 4, 8, 24, 32; default: from the pixel format), EncoderCompression
//         (LZW, CCITT3, CCITT4, Rle, None; the CCITT and Rle kinds need 1 bit a pixel, reached by a
//         1bpp bitmap or colour depth 1), EncoderSaveFlag MultiFrame (the file stays open for
//         GdipSaveAddImage; it is completed by GdipSaveAdd with Flush, or when the image is
//         disposed with the pages written so far).
// The file is written under a temporary name and renamed into place when complete.
GpStatus GdipSaveImageToFile(GpImage* image, const char16_t* path, const GpGuid* encoder,
                             const EncoderParameters* params);
// The same into memory (a multi-frame save is not possible here).
GpStatus GdipSaveImageToStream(GpImage* image, std::vector<uint8_t>* out, const GpGuid* encoder,
                               const EncoderParameters* params);
// Adds a page to the multi-frame file that `image` started: params hold EncoderSaveFlag
// FrameDimensionPage and optionally colour depth and compression as above.
GpStatus GdipSaveAddImage(GpImage* image, GpImage* new_image, const EncoderParameters* params);
// params hold EncoderSaveFlag Flush (or LastFrame): the file is completed and closed.
GpStatus GdipSaveAdd(GpImage* image, const EncoderParameters* params);

// ---- Graphics over a bitmap ----------------------------------------------------------------------
// The target must have a non-indexed format. Drawing blends source-over (alpha formats) by default.
GpStatus GdipGetImageGraphicsContext(GpImage* image, GpGraphics** graphics);
GpStatus GdipDeleteGraphics(GpGraphics* graphics);
GpStatus GdipGraphicsClear(GpGraphics* graphics, ARGB color);
GpStatus GdipSetInterpolationMode(GpGraphics* graphics, InterpolationMode mode);
GpStatus GdipSetCompositingMode(GpGraphics* graphics, CompositingMode mode);
GpStatus GdipDrawImageI(GpGraphics* graphics, GpImage* image, int32_t x, int32_t y);
GpStatus GdipDrawImageRectI(GpGraphics* graphics, GpImage* image, int32_t x, int32_t y, int32_t width,
                            int32_t height);
// Stretches the source rectangle onto the destination rectangle (bilinear by default; area
// averaging when shrinking with a high-quality mode). Only UnitPixel.
GpStatus GdipDrawImageRectRectI(GpGraphics* graphics, GpImage* image, int32_t dst_x, int32_t dst_y,
                                int32_t dst_width, int32_t dst_height, int32_t src_x, int32_t src_y,
                                int32_t src_width, int32_t src_height, GpUnit src_unit);
// A new 32bppARGB image of the given size, scaled with area averaging (good quality).
GpStatus GdipGetImageThumbnail(GpImage* image, uint32_t width, uint32_t height, GpImage** thumbnail);

// ---- GDI: bitmap handles ---------------------------------------------------------------------------
// A device-independent 32-bit bitmap (B, G, R, X; rows top-down, stride width x 4).
struct GdiBitmap;
using HBITMAP = GdiBitmap*;
// Composites the bitmap over `background` (opaque result when the background is opaque).
GpStatus GdipCreateHBITMAPFromBitmap(GpBitmap* bitmap, HBITMAP* hbitmap, ARGB background);
// A 32bppRGB bitmap with a copy of the handle's pixels; palette is ignored (may be null).
GpStatus GdipCreateBitmapFromHBITMAP(HBITMAP hbitmap, void* palette, GpBitmap** bitmap);
GpStatus GdiGetBitmapBits(HBITMAP hbitmap, int32_t* width, int32_t* height, const uint8_t** bits);
void GdiDeleteBitmap(HBITMAP hbitmap);

// ---- GDI: metafiles --------------------------------------------------------------------------------
// Writes a Windows metafile (enhanced = false; with a placeable header) or an enhanced metafile whose
// only drawing is the DIB stretched to its full size at (0, 0). `pixels` are `bits_per_pixel` (24
// or 32) BI_RGB rows, bottom-up, each padded to 4 bytes; `size` must cover them.
GpStatus GdiWriteMetafile(const char* path, bool enhanced, int32_t width, int32_t height,
                          uint16_t bits_per_pixel, const uint8_t* pixels, size_t size);

// ---- GDI: screen capture ---------------------------------------------------------------------------
// The whole primary screen as a 32bppRGB bitmap. Win32Error when there is no display (or the layer
// was built without X11).
GpStatus GdiCaptureScreen(GpBitmap** bitmap);

// ---- GDI: cursors and icons ------------------------------------------------------------------------
// Static cursors and icons (.cur, .ico: BMP or PNG entries) and animated cursors (.ani: the first
// frame). The entry closest to 32 x 32 at the highest colour depth is taken.
struct GdiCursor;
using HCURSOR = GdiCursor*;
GpStatus GdiLoadCursorFromFile(const char* path, HCURSOR* cursor);
struct GdiIconInfo {
  int32_t width, height;            // the picture
  int32_t mask_width, mask_height;  // the mask bitmap: twice the height for a cursor without colour
  bool has_color;                   // a colour bitmap (or alpha) is present
  int32_t hotspot_x, hotspot_y;
};
GpStatus GdiGetIconInfo(HCURSOR cursor, GdiIconInfo* info);
// Draws the cursor at (x, y) on a non-indexed bitmap: AND mask, then XOR colours, alpha-blended for
// entries with alpha.
GpStatus GdiDrawIcon(HCURSOR cursor, GpBitmap* target, int32_t x, int32_t y);
void GdiDestroyCursor(HCURSOR cursor);

}  // namespace Gdiplus
