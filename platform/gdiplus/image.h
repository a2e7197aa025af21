// Internal: the bitmap object behind GpImage/GpBitmap, decoders and helpers shared by the codecs.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gdiplus/gdiplus.h"

namespace Gdiplus::detail {

using Bytes = std::vector<uint8_t>;

// Pixel memory. Large blocks come straight from the kernel (already zero, in huge pages where the
// system allows), which saves a clearing pass and most page faults on big pictures.
struct PixelDeleter {
  size_t mapped = 0;  // bytes mapped, 0 for the heap
  void operator()(uint8_t* p) const;
};
using PixelPtr = std::unique_ptr<uint8_t[], PixelDeleter>;
PixelPtr AllocatePixels(size_t size, bool zero);

// Bytes of a picture file or stream, read-only once filled.
class Blob {
 public:
  Blob() = default;
  explicit Blob(Bytes bytes) : vec_(std::move(bytes)), data_(vec_.data()), size_(vec_.size()) {}
  Blob(const uint8_t* data, size_t size) : Blob(Bytes(data, data + size)) {}
  // Room for `size` bytes that the caller fills (not cleared).
  static std::shared_ptr<Blob> Uninitialized(size_t size);
  // The caller's bytes, not copied: they must outlive every user of the blob.
  static std::shared_ptr<Blob> Borrowed(const uint8_t* data, size_t size) {
    auto b = std::make_shared<Blob>();
    b->data_ = data;
    b->size_ = size;
    return b;
  }
  const uint8_t* data() const { return data_; }
  uint8_t* writable_data() { return const_cast<uint8_t*>(data_); }
  size_t size() const { return size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  void Truncate(size_t size) { size_ = size < size_ ? size : size_; }

 private:
  Bytes vec_;
  PixelPtr block_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct Property {
  PROPID id = 0;
  uint16_t type = 0;
  Bytes value;  // native byte order
};
using Properties = std::vector<Property>;
void SetProperty(Properties& props, PROPID id, uint16_t type, const void* value, size_t size);
const Property* FindProperty(const Properties& props, PROPID id);

// What a decoder tells about one frame before decoding it.
struct FrameInfo {
  int32_t width = 0;
  int32_t height = 0;
  PixelFormat format = PixelFormatUndefined;
  float dpi_x = 96.0f;
  float dpi_y = 96.0f;
  Properties properties;
};

class Bitmap;

// A picture file held in memory: frames described on open, decoded on demand.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual GpGuid RawFormat() const = 0;
  virtual GpGuid Dimension() const { return FrameDimensionPage; }
  virtual uint32_t FrameCount() const { return 1; }
  // Header of frame `index` (no pixel memory).
  virtual GpStatus Describe(uint32_t index, FrameInfo* info) = 0;
  // Allocates the bitmap's pixels (through Bitmap::Allocate) and fills them, with the palette.
  virtual GpStatus Decode(uint32_t index, Bitmap& into) = 0;
  // Decodes frame `index` straight into caller rows of `format` (`stride` bytes apart, negative for
  // rows laid out bottom-up), leaving the bitmap undecoded. NotImplemented when this decoder cannot
  // give that format directly; the caller then decodes the usual way.
  virtual GpStatus DecodeInto(uint32_t, PixelFormat, uint8_t*, int64_t) { return NotImplemented; }
};

// Opens the bytes with the first decoder that recognises them; UnknownImageFormat when none does.
// A decoder that refuses a file it recognised may say why with SetLoadProblem ("" clears it); the
// reason is kept for the calling thread, and LastLoadProblem gives that thread's ("" when none).
void SetLoadProblem(std::string why);
const char* LastLoadProblem();
GpStatus OpenDecoder(std::shared_ptr<const Blob> data, std::unique_ptr<Decoder>* decoder);

std::unique_ptr<Decoder> OpenBmp(std::shared_ptr<const Blob> data, GpStatus* status);
std::unique_ptr<Decoder> OpenPng(std::shared_ptr<const Blob> data, GpStatus* status);
std::unique_ptr<Decoder> OpenJpeg(std::shared_ptr<const Blob> data, GpStatus* status);
std::unique_ptr<Decoder> OpenGif(std::shared_ptr<const Blob> data, GpStatus* status);
std::unique_ptr<Decoder> OpenTiff(std::shared_ptr<const Blob> data, GpStatus* status);
std::unique_ptr<Decoder> OpenIcon(std::shared_ptr<const Blob> data, GpStatus* status);
std::unique_ptr<Decoder> OpenMetafile(std::shared_ptr<const Blob> data, GpStatus* status);

class MultiFrameWriter {
 public:
  virtual ~MultiFrameWriter() = default;
  virtual GpStatus AddPage(Bitmap& page, const EncoderParameters* params) = 0;
  virtual GpStatus Finish() = 0;
};

struct LockState {
  bool active = false;
  GpRect rect{};
  uint32_t flags = 0;
  PixelFormat format = 0;
  bool converted = false;
  Bytes buffer;  // the converted pixels
  void* user_scan0 = nullptr;
  int32_t user_stride = 0;
};

class Bitmap final : public GpBitmap {
 public:
  Bitmap() = default;
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  int32_t width = 0;
  int32_t height = 0;
  PixelFormat format = PixelFormat32bppARGB;
  int32_t stride = 0;
  uint8_t* pixels = nullptr;  // null until decoded
  PixelPtr own;               // owned pixels (pixels points here unless borrowed)
  size_t own_size = 0;
  bool borrowed = false;
  ColorPalette palette{};
  float dpi_x = 96.0f;
  float dpi_y = 96.0f;
  GpGuid raw_format = ImageFormatMemoryBMP;
  Properties properties;

  std::unique_ptr<Decoder> decoder;
  uint32_t frame = 0;

  LockState lock;
  std::unique_ptr<MultiFrameWriter> writer;

  // Sets size and format and allocates pixels, refusing sizes over the limit. Without `zero` the
  // caller writes every row; only the padding at the end of each row is cleared.
  GpStatus Allocate(int32_t w, int32_t h, PixelFormat f, bool zero = true);
  void Release() {
    own.reset();
    own_size = 0;
    pixels = nullptr;
  }
  // Decodes the active frame if not done yet.
  GpStatus EnsurePixels();
  uint8_t* Row(int32_t y) const { return pixels + static_cast<ptrdiff_t>(y) * stride; }
  // Loads frame `index` of the decoder: description now, pixels on demand.
  GpStatus LoadFrame(uint32_t index);
};

Bitmap* AsBitmap(GpImage* image);
Bitmap* AsBitmap(GpBitmap* bitmap);

// Limits and sizes.
uint64_t MaxImagePixels();
GpStatus CheckSize(int64_t width, int64_t height);
int64_t StrideFor(int32_t width, PixelFormat format);  // rows padded to 4 bytes
bool IsKnownFormat(PixelFormat format);
void SetGreyPalette(ColorPalette& palette, uint32_t count);
bool IsGreyPalette(const ColorPalette& palette);

// Row conversion through 32-bit ARGB (B, G, R, A in memory). `x0` is the first pixel of the row
// (for formats with less than a byte a pixel).
void RowToArgb(const uint8_t* src, PixelFormat format, const ColorPalette& palette, int32_t x0, int32_t count,
               uint32_t* out);
// Indexed formats are not written by this (callers refuse them).
void RowFromArgb(const uint32_t* in, PixelFormat format, int32_t x0, int32_t count, uint8_t* dst);
// Whole-rectangle conversion between two formats, rows of given strides.
void ConvertRect(const uint8_t* src, int32_t src_stride, PixelFormat src_format, const ColorPalette& palette,
                 int32_t src_x0, uint8_t* dst, int32_t dst_stride, PixelFormat dst_format, int32_t width,
                 int32_t height);

// Makes a new decoded 32bppARGB copy of any bitmap (the source must be decoded).
GpStatus ToArgbBitmap(Bitmap& source, std::unique_ptr<Bitmap>* out);

// Files.
GpStatus ReadWholeFile(const std::string& path, Bytes* out);
GpStatus ReadWholeFile(const std::string& path, std::shared_ptr<Blob>* out);
// Writes under a temporary name beside `path` and renames it into place.
GpStatus WriteFileAtomic(const std::string& path, const uint8_t* data, size_t size);

// Encoders (into memory).
GpStatus EncodeBmp(Bitmap& bitmap, Bytes* out);
GpStatus EncodePng(Bitmap& bitmap, Bytes* out);
GpStatus EncodeJpeg(Bitmap& bitmap, int quality, Bytes* out);
GpStatus EncodeGif(Bitmap& bitmap, Bytes* out);
// Starts a TIFF in memory with the first page; `writer` receives the open multi-frame writer when
// multi_frame is set, else the file is complete in `out`.
struct TiffOptions {
  int color_depth = 0;  // 0: from the pixel format
  uint32_t compression = EncoderValueCompressionNone;
  bool multi_frame = false;
};
GpStatus ParseTiffOptions(const EncoderParameters* params, TiffOptions* options, uint32_t* save_flag);
GpStatus EncodeTiff(Bitmap& bitmap, const TiffOptions& options, const std::string& path, Bytes* out,
                    std::unique_ptr<MultiFrameWriter>* writer);

// EXIF: parses a TIFF structure (into an empty list) (the body of an APP1 "Exif" segment or a TIFF file)
// starting at the directory at `ifd_offset` (0: the first), following the EXIF and GPS pointers.
void ParseExifTiff(const uint8_t* data, size_t size, uint32_t ifd_offset, Properties* props);
// Builds the TIFF structure for an APP1 segment from the items (empty when none can be written).
Bytes BuildExifTiff(const Properties& props);

}  // namespace Gdiplus::detail
