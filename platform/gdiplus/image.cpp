// The bitmap object: creation, description, frames, palettes, locking, rotation and properties.
#include "platform/gdiplus/image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/com/utf.h"
#include "platform/win32/system/output_file.h"

namespace Gdiplus {
namespace detail {
namespace {

// Default pixel limit of 1 << 28, which is 268,435,456 pixels (1 GiB at 32 bits per pixel). It is
// atomic so GdipSetMaxImagePixels on one thread and CheckSize on another read and write whole
// values.
std::atomic<uint64_t> g_max_pixels{uint64_t{1} << 28};
// Largest width or height, 1,048,576. With both sides capped, width times height stays under 2^40,
// so the unsigned 64-bit product in CheckSize cannot overflow.
constexpr int64_t kMaxSide = int64_t{1} << 20;

}  // namespace

uint64_t MaxImagePixels() {
  return g_max_pixels.load();
}

// The mapped field holds the length of an mmap block, which is unmapped with that length; zero
// means the block came from new[]. A null pointer is ignored.
void PixelDeleter::operator()(uint8_t* p) const {
  if (!p) return;
  if (mapped) {
    munmap(p, mapped);
  } else {
    delete[] p;
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define KOA_GDIPLUS_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOA_GDIPLUS_HEAP_ONLY 1
#endif
#endif

// Blocks of 1 MiB and up are first tried as anonymous private mappings, which come zero-filled, so
// the zero flag needs no work there. If mmap fails the heap is used instead. Nothrow new makes
// heap failure return a null PixelPtr, and a zero size still gets a one-byte block so success is
// never null.
PixelPtr AllocatePixels(size_t size, bool zero) {
#ifdef KOA_GDIPLUS_HEAP_ONLY
  // Under the address sanitizer every block comes from the heap, where overruns are caught.
  constexpr size_t kMapFrom = SIZE_MAX;
#else
  constexpr size_t kMapFrom = size_t{1} << 20;
#endif
  if (size >= kMapFrom) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      // Only a hint: its result is ignored and the block is used either way.
      madvise(p, size, MADV_HUGEPAGE);
      return PixelPtr(static_cast<uint8_t*>(p), PixelDeleter{size});
    }
  }
  // The trailing () value-initialises the bytes to zero; without it they are left as found.
  uint8_t* p =
      zero ? new (std::nothrow) uint8_t[size ? size : 1]() : new (std::nothrow) uint8_t[size ? size : 1];
  return PixelPtr(p, PixelDeleter{0});
}

// Non-positive sides fail with InvalidParameter before any limit is checked. Example: 70,000 by
// 5,000 has both sides under the cap, but 350,000,000 pixels exceeds the default limit, so
// ValueOverflow.
GpStatus CheckSize(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return InvalidParameter;
  if (width > kMaxSide || height > kMaxSide) return ValueOverflow;
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > MaxImagePixels()) return ValueOverflow;
  return Ok;
}

// Accepts fourteen formats; any other value, including zero, gives false.
bool IsKnownFormat(PixelFormat f) {
  switch (f) {
    case PixelFormat1bppIndexed:
    case PixelFormat4bppIndexed:
    case PixelFormat8bppIndexed:
    case PixelFormat16bppGrayScale:
    case PixelFormat16bppRGB555:
    case PixelFormat16bppRGB565:
    case PixelFormat16bppARGB1555:
    case PixelFormat24bppRGB:
    case PixelFormat32bppRGB:
    case PixelFormat32bppARGB:
    case PixelFormat32bppPARGB:
    case PixelFormat48bppRGB:
    case PixelFormat64bppARGB:
    case PixelFormat64bppPARGB:
      return true;
    default:
      return false;
  }
}

// Rounds the row's bit count up to a multiple of 32 and gives bytes. Example: width 10 at 24 bpp
// is 240 bits, (240 + 31) / 32 = 8 words, 32 bytes; width 3 at 1 bpp is 3 bits, 1 word, 4 bytes.
// The 64-bit product keeps wide rows from overflowing.
int64_t StrideFor(int32_t width, PixelFormat format) {
  int64_t bits = static_cast<int64_t>(width) * GetPixelFormatSize(format);
  return (bits + 31) / 32 * 4;
}

// Spreads count opaque greys evenly from black to white: for 16 entries, entry i is i * 17; for 2,
// black and white; a single entry is black. count must not exceed the Entries array.
void SetGreyPalette(ColorPalette& palette, uint32_t count) {
  palette.Flags = PaletteFlagsGrayScale;
  palette.Count = count;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = count > 1 ? i * 255 / (count - 1) : 0;
    palette.Entries[i] = 0xFF000000u | v << 16 | v << 8 | v;
  }
}

// True only when every entry is opaque with equal red, green and blue; at most 256 entries are
// examined, and an empty palette gives false.
bool IsGreyPalette(const ColorPalette& palette) {
  for (uint32_t i = 0; i < palette.Count && i < 256; ++i) {
    ARGB c = palette.Entries[i];
    if ((c >> 24) != 0xFF || (c & 0xFF) != ((c >> 8) & 0xFF) || (c & 0xFF) != ((c >> 16) & 0xFF))
      return false;
  }
  return palette.Count > 0;
}

// An existing entry with the same id is replaced in place, keeping its position; otherwise the
// entry is appended. With size 0 the value stays empty and value is not read. Allocation failure
// throws, which GdipSetPropertyItem turns into OutOfMemory.
void SetProperty(Properties& props, PROPID id, uint16_t type, const void* value, size_t size) {
  Property p;
  p.id = id;
  p.type = type;
  if (size) p.value.assign(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + size);
  for (auto& q : props) {
    if (q.id == id) {
      q = std::move(p);
      return;
    }
  }
  props.push_back(std::move(p));
}

// Linear search returning the first entry with the id, or null.
const Property* FindProperty(const Properties& props, PROPID id) {
  for (const auto& p : props)
    if (p.id == id) return &p;
  return nullptr;
}

// The writer, if any, is finished before the members are destroyed.
Bitmap::~Bitmap() {
  if (writer) writer->Finish();
}

// Every check and the allocation happen before own is replaced, so any failure leaves the bitmap
// as it was. The stride is stored as int32_t, hence the INT32_MAX check.
GpStatus Bitmap::Allocate(int32_t w, int32_t h, PixelFormat f, bool zero) {
  if (!IsKnownFormat(f)) return InvalidParameter;
  if (GpStatus s = CheckSize(w, h); s != Ok) return s;
  int64_t row = StrideFor(w, f);
  if (row > INT32_MAX) return ValueOverflow;
  const size_t size = static_cast<size_t>(row) * static_cast<size_t>(h);
  PixelPtr block = AllocatePixels(size, zero);
  if (!block) return OutOfMemory;
  uint8_t* fresh = block.get();
  own = std::move(block);
  own_size = size;
  // Without zeroing, the padding after each row's last byte is cleared. Example: width 10 at 24
  // bpp uses 30 bytes of a 32-byte row, so 2 bytes per row are cleared; at 1 bpp width 3 uses 1
  // byte of 4, so 3 are cleared.
  if (!zero) {
    const size_t used = static_cast<size_t>((static_cast<int64_t>(w) * GetPixelFormatSize(f) + 7) / 8);
    if (used < static_cast<size_t>(row))
      for (int32_t y = 0; y < h; ++y) std::memset(fresh + static_cast<size_t>(y) * row + used, 0, row - used);
  }
  width = w;
  height = h;
  format = f;
  stride = static_cast<int32_t>(row);
  // pixels points into the owned block; borrowed false marks the memory as the bitmap's own.
  pixels = own.get();
  borrowed = false;
  return Ok;
}

// Decodes the current frame on first need; a bitmap that has pixels returns at once. With neither
// pixels nor a decoder it returns WrongState. A failed decode is followed by Release so no partly
// filled state remains.
GpStatus Bitmap::EnsurePixels() {
  if (pixels) return Ok;
  if (!decoder) return WrongState;
  GpStatus s = decoder->Decode(frame, *this);
  if (s != Ok) Release();
  return s;
}

// Needs a decoder. The frame is described and its size and format are checked before Release, so a
// refused frame leaves the current one intact. Only the description is loaded; the palette is
// reset and pixels come later through EnsurePixels. Resolutions that are zero or negative become
// 96.
GpStatus Bitmap::LoadFrame(uint32_t index) {
  FrameInfo info;
  GpStatus s = decoder->Describe(index, &info);
  if (s != Ok) return s;
  if (s = CheckSize(info.width, info.height); s != Ok) return s;
  if (!IsKnownFormat(info.format)) return UnknownImageFormat;
  Release();
  borrowed = false;
  frame = index;
  width = info.width;
  height = info.height;
  format = info.format;
  stride = static_cast<int32_t>(StrideFor(width, format));
  dpi_x = info.dpi_x > 0 ? info.dpi_x : 96.0f;
  dpi_y = info.dpi_y > 0 ? info.dpi_y : 96.0f;
  properties = std::move(info.properties);
  palette = ColorPalette{};
  raw_format = decoder->RawFormat();
  return Ok;
}

// Unchecked static casts: every handle passed in must be a Bitmap made by this code.
Bitmap* AsBitmap(GpImage* image) {
  return static_cast<Bitmap*>(static_cast<GpBitmap*>(image));
}
Bitmap* AsBitmap(GpBitmap* bitmap) {
  return static_cast<Bitmap*>(bitmap);
}

namespace {
// Why the last file this thread opened was refused.
thread_local std::string g_load_problem;
}  // namespace

void SetLoadProblem(std::string why) {
  g_load_problem = std::move(why);
}

// The pointer stays valid until the next SetLoadProblem on the same thread.
const char* LastLoadProblem() {
  return g_load_problem.c_str();
}

// Openers are tried in a fixed order and the first to return a decoder wins. One that leaves the
// status at UnknownImageFormat means "not mine" and the next is tried. Any other status ends the
// search, so a damaged file reports its own error rather than falling through to later decoders.
// The load problem is cleared first.
GpStatus OpenDecoder(std::shared_ptr<const Blob> data, std::unique_ptr<Decoder>* decoder) {
  SetLoadProblem("");
  using Opener = std::unique_ptr<Decoder> (*)(std::shared_ptr<const Blob>, GpStatus*);
  static const Opener kOpeners[] = {OpenPng, OpenJpeg, OpenBmp, OpenGif, OpenTiff, OpenIcon, OpenMetafile};
  for (Opener open : kOpeners) {
    GpStatus s = UnknownImageFormat;
    std::unique_ptr<Decoder> d = open(data, &s);
    if (d) {
      *decoder = std::move(d);
      return Ok;
    }
    if (s != UnknownImageFormat) return s;  // recognised but broken or too large
  }
  return UnknownImageFormat;
}

// Contents are left uninitialised and callers must fill them. Null is returned on allocation
// failure; a size of 0 still gets a one-byte block.
std::shared_ptr<Blob> Blob::Uninitialized(size_t size) {
  auto b = std::make_shared<Blob>();
  b->block_ = AllocatePixels(size, false);
  if (!b->block_) return nullptr;
  b->data_ = b->block_.get();
  b->size_ = size;
  return b;
}

namespace {

// Opens a regular file for reading and gives its size, refusing files no picture needs.
GpStatus OpenForReading(const std::string& path, int* fd, size_t* size) {
  // On Ok the caller owns fd and must close it; on every failure it is already closed or was never
  // opened. EACCES maps to AccessDenied and every other open error to FileNotFound. Directories,
  // devices and FIFOs fail the regular-file test.
  if (path.empty()) return InvalidParameter;
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (*fd < 0) return errno == EACCES ? AccessDenied : FileNotFound;
  struct stat st {};
  if (fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(*fd);
    return FileNotFound;
  }
  // 2 << 30 is 2 GiB; larger files fail with ValueOverflow before anything is allocated.
  constexpr uint64_t kMaxFile = uint64_t{2} << 30;
  if (static_cast<uint64_t>(st.st_size) > kMaxFile) {
    ::close(*fd);
    return ValueOverflow;
  }
  *size = static_cast<size_t>(st.st_size);
  return Ok;
}

// Loops because read may return fewer bytes than asked; EINTR is retried. End of file or any other
// error stops the loop and the count so far is returned, so a file that shrank after fstat yields
// a short result, not a failure.
size_t ReadAll(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

// resize can throw, so the descriptor is closed before OutOfMemory is returned. A short read
// shrinks the buffer and still returns Ok.
GpStatus ReadWholeFile(const std::string& path, Bytes* out) {
  int fd = -1;
  size_t size = 0;
  if (GpStatus s = OpenForReading(path, &fd, &size); s != Ok) return s;
  try {
    out->resize(size);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return OutOfMemory;
  }
  out->resize(ReadAll(fd, out->data(), size));
  ::close(fd);
  return Ok;
}

// Blob::Uninitialized reports failure as null instead of throwing; the blob is truncated to the
// bytes actually read.
GpStatus ReadWholeFile(const std::string& path, std::shared_ptr<Blob>* out) {
  int fd = -1;
  size_t size = 0;
  if (GpStatus s = OpenForReading(path, &fd, &size); s != Ok) return s;
  std::shared_ptr<Blob> blob = Blob::Uninitialized(size);
  if (!blob) {
    ::close(fd);
    return OutOfMemory;
  }
  blob->Truncate(ReadAll(fd, blob->writable_data(), size));
  ::close(fd);
  *out = std::move(blob);
  return Ok;
}

// errno left by the failed write picks AccessDenied, otherwise Win32Error; the text in why is not
// passed on.
GpStatus WriteFileAtomic(const std::string& path, const uint8_t* data, size_t size) {
  if (path.empty()) return InvalidParameter;
  // A device, FIFO or folder under the name is refused, an existing file keeps its rights, and a
  // symbolic link has the file it names replaced.
  std::string why;
  if (!koa::sys::WriteWholeFile(path, data, size, &why)) return errno == EACCES ? AccessDenied : Win32Error;
  return Ok;
}

// Decodes the source if needed and converts it whole into a new 32 bpp ARGB bitmap of the same
// size through the source palette. Resolution and properties are copied; raw format and palette
// are not. *out is written only on success.
GpStatus ToArgbBitmap(Bitmap& source, std::unique_ptr<Bitmap>* out) {
  if (GpStatus s = source.EnsurePixels(); s != Ok) return s;
  auto b = std::make_unique<Bitmap>();
  if (GpStatus s = b->Allocate(source.width, source.height, PixelFormat32bppARGB); s != Ok) return s;
  ConvertRect(source.pixels, source.stride, source.format, source.palette, 0, b->pixels, b->stride,
              PixelFormat32bppARGB, source.width, source.height);
  b->dpi_x = source.dpi_x;
  b->dpi_y = source.dpi_y;
  b->properties = source.properties;
  *out = std::move(b);
  return Ok;
}

}  // namespace detail

using detail::AsBitmap;
using detail::Bitmap;

// ---- Start-up ----------------------------------------------------------------------------------------
namespace {
// Tokens start at 1; GdiplusShutdown ignores a zero token.
std::atomic<uintptr_t> g_next_token{1};
std::atomic<int> g_started{0};
}  // namespace

// Only version 1 is accepted and the third argument is ignored. Each success hands out the next
// token and raises the start count; tokens are not recorded.
GpStatus GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input, void*) {
  if (!token || !input) return InvalidParameter;
  if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  *token = g_next_token++;
  ++g_started;
  return Ok;
}

// The count is never taken below zero; which token is given does not matter beyond being nonzero.
void GdiplusShutdown(uintptr_t token) {
  if (token && g_started.load() > 0) --g_started;
}

const char* GdipGetLastLoadProblem() {
  return detail::LastLoadProblem();
}

// Returns the previous limit. Only later CheckSize calls see the new value; existing bitmaps keep
// their pixels. A limit of 0 makes every later size fail with ValueOverflow.
uint64_t GdipSetMaxImagePixels(uint64_t max_pixels) {
  return detail::g_max_pixels.exchange(max_pixels);
}

// ---- Creating ----------------------------------------------------------------------------------------
static GpStatus CreateFromBytes(std::shared_ptr<const detail::Blob> data, GpBitmap** bitmap) {
  // Only frame 0's description is loaded here; pixels are decoded on first use. On failure the
  // unique_ptr frees the bitmap and its decoder, and *bitmap is left untouched.
  std::unique_ptr<detail::Decoder> decoder;
  GpStatus s = detail::OpenDecoder(std::move(data), &decoder);
  if (s != Ok) return s;
  auto b = std::make_unique<Bitmap>();
  b->decoder = std::move(decoder);
  if (s = b->LoadFrame(0); s != Ok) return s;
  *bitmap = b.release();
  return Ok;
}

namespace {

// Whether the first bytes of a file could start a picture of one of the decoders: a file that cannot
// is refused without being read whole.
bool MayBePicture(const uint8_t* d, size_t n) {
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // Little-endian readers. Each use sits behind a length test, so no read goes past n bytes.
  auto u16 = [d](size_t at) { return static_cast<uint32_t>(d[at] | d[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (n >= 8 && std::memcmp(d, kPng, 8) == 0) return true;
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return true;
  if (n >= 2 && d[0] == 'B' && d[1] == 'M') return true;
  if (n >= 4 && std::memcmp(d, "GIF8", 4) == 0) return true;
  if (n >= 4 && ((d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
                 (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43)))) {
    return true;
  }
  if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1 && d[3] == 0) return true;  // icons
  // Forty bytes are required before the metafile tests so that every u16 and u32 read stays in
  // range. Passing here only lets the file reach the openers, which may still refuse it.
  if (n >= 40) {
    if (u32(0) == 1) return true;                                  // an enhanced metafile's header record
    if (u32(0) == 0x9AC6CDD7u) return true;                        // a placeable Windows metafile
    if ((u16(0) == 1 || u16(0) == 2) && u16(2) == 9) return true;  // a plain Windows metafile
  }
  return false;
}

}  // namespace

// The load problem is cleared first so a reason left by an earlier call on this thread is not
// reported. The file is opened once to read up to 64 leading bytes and closed; only if they pass
// MayBePicture is it opened again and read whole. An empty file gives zero bytes and is refused.
GpStatus GdipCreateBitmapFromFile(const char16_t* path, GpBitmap** bitmap) {
  detail::SetLoadProblem("");
  if (!path || !bitmap) return InvalidParameter;
  const std::string narrow = koa::com::Utf8FromUtf16(path);
  {
    int fd = -1;
    size_t size = 0;
    if (GpStatus s = detail::OpenForReading(narrow, &fd, &size); s != Ok) return s;
    uint8_t head[64];
    // A file shorter than 64 bytes supplies all it has.
    const size_t got = detail::ReadAll(fd, head, std::min(size, sizeof head));
    ::close(fd);
    if (!MayBePicture(head, got)) return UnknownImageFormat;
  }
  std::shared_ptr<detail::Blob> data;
  if (GpStatus s = detail::ReadWholeFile(narrow, &data); s != Ok) return s;
  return CreateFromBytes(std::move(data), bitmap);
}

// *image is written only on success.
GpStatus GdipLoadImageFromFile(const char16_t* path, GpImage** image) {
  if (!image) return InvalidParameter;
  GpBitmap* b = nullptr;
  GpStatus s = GdipCreateBitmapFromFile(path, &b);
  if (s == Ok) *image = b;
  return s;
}

// The caller's bytes are copied into a new blob, so they are not needed after return. A size of 0
// still allocates and skips the copy.
GpStatus GdipCreateBitmapFromStream(const void* data, size_t size, GpBitmap** bitmap) {
  if (!data || !bitmap) return InvalidParameter;
  std::shared_ptr<detail::Blob> copy = detail::Blob::Uninitialized(size);
  if (!copy) return OutOfMemory;
  if (size) std::memcpy(copy->writable_data(), data, size);
  return CreateFromBytes(std::move(copy), bitmap);
}

// The leading bytes are tested before any decoder is tried, as for files.
GpStatus GdipCreateBitmapFromMemory(const void* data, size_t size, GpBitmap** bitmap) {
  detail::SetLoadProblem("");
  if (!data || !bitmap) return InvalidParameter;
  if (!MayBePicture(static_cast<const uint8_t*>(data), size)) return UnknownImageFormat;
  return CreateFromBytes(detail::Blob::Borrowed(static_cast<const uint8_t*>(data), size), bitmap);
}

// Without scan0 the bitmap allocates its own rows. With scan0 it wraps caller memory, marked
// borrowed, which must stay valid for the bitmap's life. Indexed formats get a grey palette of 2,
// 16 or 256 entries.
GpStatus GdipCreateBitmapFromScan0(int32_t width, int32_t height, int32_t stride, PixelFormat format,
                                   uint8_t* scan0, GpBitmap** bitmap) {
  if (!bitmap || !detail::IsKnownFormat(format)) return InvalidParameter;
  auto b = std::make_unique<Bitmap>();
  if (!scan0) {
    if (GpStatus s = b->Allocate(width, height, format); s != Ok) return s;
  } else {
    // Example: width 10 at 24 bpp needs a stride of at least 30, since 240 bits must fit in stride
    // * 8. Zero or negative strides are refused.
    if (GpStatus s = detail::CheckSize(width, height); s != Ok) return s;
    // The rows of caller memory need not be padded, but each must hold its pixels.
    if (stride <= 0 ||
        static_cast<int64_t>(stride) * 8 < static_cast<int64_t>(width) * GetPixelFormatSize(format))
      return InvalidParameter;
    b->width = width;
    b->height = height;
    b->format = format;
    b->stride = stride;
    b->pixels = scan0;
    b->borrowed = true;
  }
  if (IsIndexedPixelFormat(format)) detail::SetGreyPalette(b->palette, 1u << GetPixelFormatSize(format));
  *bitmap = b.release();
  return Ok;
}

// Decodes the source and copies its rows into a new bitmap of the same size and format. Each row
// copies the smaller of the two strides: borrowed source rows may be unpadded, for instance 30
// bytes against the new 32, and the new padding was already cleared by Allocate. The decoder and
// lock state are not carried over.
GpStatus GdipCloneImage(GpImage* image, GpImage** clone) {
  if (!image || !clone) return InvalidParameter;
  Bitmap* src = AsBitmap(image);
  if (GpStatus s = src->EnsurePixels(); s != Ok) return s;
  auto b = std::make_unique<Bitmap>();
  if (GpStatus s = b->Allocate(src->width, src->height, src->format); s != Ok) return s;
  size_t row = std::min<size_t>(b->stride, src->stride);
  for (int32_t y = 0; y < src->height; ++y) std::memcpy(b->Row(y), src->Row(y), row);
  b->palette = src->palette;
  b->dpi_x = src->dpi_x;
  b->dpi_y = src->dpi_y;
  b->raw_format = src->raw_format;
  b->properties = src->properties;
  *clone = b.release();
  return Ok;
}

// Deleting runs the destructor, which finishes any writer.
GpStatus GdipDisposeImage(GpImage* image) {
  if (!image) return InvalidParameter;
  delete AsBitmap(image);
  return Ok;
}

// ---- Describing --------------------------------------------------------------------------------------
GpStatus GdipGetImageWidth(GpImage* image, uint32_t* width) {
  // The stored width is returned without decoding; after LoadFrame it comes from the frame
  // description.
  if (!image || !width) return InvalidParameter;
  *width = static_cast<uint32_t>(AsBitmap(image)->width);
  return Ok;
}

GpStatus GdipGetImageHeight(GpImage* image, uint32_t* height) {
  if (!image || !height) return InvalidParameter;
  *height = static_cast<uint32_t>(AsBitmap(image)->height);
  return Ok;
}

GpStatus GdipGetImagePixelFormat(GpImage* image, PixelFormat* format) {
  if (!image || !format) return InvalidParameter;
  *format = AsBitmap(image)->format;
  return Ok;
}

GpStatus GdipGetImageRawFormat(GpImage* image, GpGuid* format) {
  if (!image || !format) return InvalidParameter;
  *format = AsBitmap(image)->raw_format;
  return Ok;
}

GpStatus GdipGetImageHorizontalResolution(GpImage* image, float* dpi) {
  if (!image || !dpi) return InvalidParameter;
  *dpi = AsBitmap(image)->dpi_x;
  return Ok;
}

GpStatus GdipGetImageVerticalResolution(GpImage* image, float* dpi) {
  if (!image || !dpi) return InvalidParameter;
  *dpi = AsBitmap(image)->dpi_y;
  return Ok;
}

GpStatus GdipBitmapSetResolution(GpBitmap* bitmap, float xdpi, float ydpi) {
  // The negated tests also refuse NaN.
  if (!bitmap || !(xdpi > 0) || !(ydpi > 0)) return InvalidParameter;
  AsBitmap(bitmap)->dpi_x = xdpi;
  AsBitmap(bitmap)->dpi_y = ydpi;
  return Ok;
}

// ---- Frames ------------------------------------------------------------------------------------------
static GpGuid DimensionOf(Bitmap* b) {
  // Without a decoder every bitmap reports the page dimension.
  return b->decoder ? b->decoder->Dimension() : FrameDimensionPage;
}

GpStatus GdipImageGetFrameDimensionsCount(GpImage* image, uint32_t* count) {
  // One dimension is always reported.
  if (!image || !count) return InvalidParameter;
  *count = 1;
  return Ok;
}

GpStatus GdipImageGetFrameDimensionsList(GpImage* image, GpGuid* dimensions, uint32_t count) {
  // count must be exactly 1, matching GdipImageGetFrameDimensionsCount.
  if (!image || !dimensions || count != 1) return InvalidParameter;
  dimensions[0] = DimensionOf(AsBitmap(image));
  return Ok;
}

GpStatus GdipImageGetFrameCount(GpImage* image, const GpGuid* dimension, uint32_t* count) {
  if (!image || !dimension || !count) return InvalidParameter;
  Bitmap* b = AsBitmap(image);
  // The dimension must match the one reported; a bitmap without a decoder has one frame.
  if (!(*dimension == DimensionOf(b))) return InvalidParameter;
  *count = b->decoder ? b->decoder->FrameCount() : 1;
  return Ok;
}

GpStatus GdipImageSelectActiveFrame(GpImage* image, const GpGuid* dimension, uint32_t index) {
  if (!image || !dimension) return InvalidParameter;
  Bitmap* b = AsBitmap(image);
  if (!(*dimension == DimensionOf(b))) return InvalidParameter;
  // Refused while a lock is active, since LoadFrame would replace the locked frame. The current
  // frame with pixels present returns Ok without reloading.
  if (b->lock.active) return WrongState;
  if (!b->decoder) return index == 0 ? Ok : InvalidParameter;
  if (index >= b->decoder->FrameCount()) return InvalidParameter;
  if (index == b->frame && b->pixels) return Ok;
  return b->LoadFrame(index);
}

// ---- Palettes ----------------------------------------------------------------------------------------
GpStatus GdipGetImagePaletteSize(GpImage* image, int32_t* size) {
  if (!image || !size) return InvalidParameter;
  Bitmap* b = AsBitmap(image);
  // LoadFrame empties the palette, so an undecoded indexed frame is decoded first to obtain it.
  // Size is an 8-byte header plus 4 bytes per entry: 256 entries give 1032, an empty palette 8.
  if (IsIndexedPixelFormat(b->format) && b->decoder && !b->pixels) {
    if (GpStatus s = b->EnsurePixels(); s != Ok) return s;
  }
  *size = static_cast<int32_t>(8 + 4 * b->palette.Count);
  return Ok;
}

GpStatus GdipGetImagePalette(GpImage* image, ColorPalette* palette, int32_t size) {
  if (!image || !palette) return InvalidParameter;
  Bitmap* b = AsBitmap(image);
  if (IsIndexedPixelFormat(b->format) && b->decoder && !b->pixels) {
    if (GpStatus s = b->EnsurePixels(); s != Ok) return s;
  }
  // The same size formula as GdipGetImagePaletteSize; a smaller buffer fails and nothing is
  // written.
  if (size < static_cast<int32_t>(8 + 4 * b->palette.Count)) return InsufficientBuffer;
  palette->Flags = b->palette.Flags;
  palette->Count = b->palette.Count;
  std::memcpy(palette->Entries, b->palette.Entries, 4 * b->palette.Count);
  return Ok;
}

GpStatus GdipSetImagePalette(GpImage* image, const ColorPalette* palette) {
  // Between 1 and 256 entries are accepted. The pixels are decoded before the new palette is
  // stored.
  if (!image || !palette || palette->Count == 0 || palette->Count > 256) return InvalidParameter;
  Bitmap* b = AsBitmap(image);
  if (GpStatus s = b->EnsurePixels(); s != Ok) return s;
  b->palette.Flags = palette->Flags;
  b->palette.Count = palette->Count;
  std::memcpy(b->palette.Entries, palette->Entries, 4 * palette->Count);
  return Ok;
}

// ---- Locking -----------------------------------------------------------------------------------------
GpStatus GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, uint32_t flags, PixelFormat format,
                            BitmapData* data) {
  // One lock at a time per bitmap; a null rect means the whole picture. At least one of read or
  // write must be requested.
  if (!bitmap || !data || !detail::IsKnownFormat(format)) return InvalidParameter;
  if (!(flags & (ImageLockModeRead | ImageLockModeWrite))) return InvalidParameter;
  Bitmap* b = AsBitmap(bitmap);
  if (b->lock.active) return WrongState;
  const bool user = (flags & ImageLockModeUserInputBuf) != 0;
  const GpRect whole{0, 0, b->width, b->height};
  GpRect r = rect ? *rect : whole;
  // A read of the whole picture into caller rows of an undecoded bitmap: the decoder may write them
  // itself, and the bitmap stays undecoded.
  const bool direct = user && !(flags & ImageLockModeWrite) && !b->pixels && b->decoder && r.X == 0 &&
                      r.Y == 0 && r.Width == b->width && r.Height == b->height && data->Scan0 &&
                      std::abs(static_cast<int64_t>(data->Stride)) >= detail::StrideFor(r.Width, format);
  // NotImplemented here means "not decoded directly". A decoder that returns it falls back to the
  // normal path; any other failure is returned.
  GpStatus decoded = NotImplemented;
  if (direct) {
    decoded = b->decoder->DecodeInto(b->frame, format, static_cast<uint8_t*>(data->Scan0), data->Stride);
    if (decoded != Ok && decoded != NotImplemented) return decoded;
  }
  if (decoded != Ok) {
    if (GpStatus s = b->EnsurePixels(); s != Ok) return s;
  }
  // Written as X > width - Width so no sum can overflow. Example: width 100, X 90, Width 20 gives
  // 90 > 80, refused.
  if (r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 || r.X > b->width - r.Width ||
      r.Y > b->height - r.Height)
    return InvalidParameter;
  // Indexed layouts can't be converted, so an indexed lock must match the stored format, and
  // writing into an indexed bitmap requires the same format because unlock copies bits.
  if (IsIndexedPixelFormat(format) && format != b->format) return InvalidParameter;
  if ((flags & ImageLockModeWrite) && IsIndexedPixelFormat(b->format) && format != b->format)
    return InvalidParameter;

  detail::LockState& lk = b->lock;
  // The state is reset only after all checks, so an earlier failure leaves no lock.
  lk = detail::LockState{};
  lk.rect = r;
  lk.flags = flags;
  lk.format = format;
  const uint32_t bpp = GetPixelFormatSize(format);
  // A direct decode is read-only, so unlock has nothing to write back.
  if (decoded == Ok) {
    lk.converted = true;
    lk.user_scan0 = data->Scan0;
    lk.user_stride = data->Stride;
  } else if (format == b->format && (static_cast<int64_t>(r.X) * bpp) % 8 == 0 && !user) {
    data->Scan0 = b->Row(r.Y) + static_cast<int64_t>(r.X) * bpp / 8;
    data->Stride = b->stride;
  } else {
    // Copy path: rows go to the caller's buffer or to an internal buffer of stride * Height bytes.
    int64_t dst_stride = detail::StrideFor(r.Width, format);
    uint8_t* dst = nullptr;
    if (user) {
      // A negative stride lays the rows out bottom-up.
      if (!data->Scan0 || std::abs(static_cast<int64_t>(data->Stride)) < dst_stride) return InvalidParameter;
      dst = static_cast<uint8_t*>(data->Scan0);
      dst_stride = data->Stride;
      lk.user_scan0 = data->Scan0;
      lk.user_stride = data->Stride;
    } else {
      try {
        lk.buffer.resize(static_cast<size_t>(dst_stride) * static_cast<size_t>(r.Height));
      } catch (const std::bad_alloc&) {
        return OutOfMemory;
      }
      dst = lk.buffer.data();
    }
    lk.converted = true;
    // Only read locks fill the buffer with current pixels; a write-only lock does not.
    if (flags & ImageLockModeRead) {
      detail::ConvertRect(b->Row(r.Y) + static_cast<int64_t>(r.X) * GetPixelFormatSize(b->format) / 8,
                          b->stride, b->format, b->palette, r.X, dst, static_cast<int32_t>(dst_stride),
                          format, r.Width, r.Height);
    }
    data->Scan0 = dst;
    data->Stride = static_cast<int32_t>(dst_stride);
  }
  data->Width = static_cast<uint32_t>(r.Width);
  data->Height = static_cast<uint32_t>(r.Height);
  data->PixelFormat = format;
  data->Reserved = 0;
  // Set last, so any failing return leaves no lock active.
  lk.active = true;
  return Ok;
}

// Writes back only when the lock copied rows and included write; zero-copy locks already wrote in
// place. The data argument is only checked for null.
GpStatus GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* data) {
  if (!bitmap || !data) return InvalidParameter;
  Bitmap* b = AsBitmap(bitmap);
  detail::LockState& lk = b->lock;
  if (!lk.active) return WrongState;
  if (lk.converted && (lk.flags & ImageLockModeWrite)) {
    const uint8_t* src = lk.user_scan0 ? static_cast<const uint8_t*>(lk.user_scan0) : lk.buffer.data();
    int32_t src_stride =
        lk.user_scan0 ? lk.user_stride : static_cast<int32_t>(detail::StrideFor(lk.rect.Width, lk.format));
    // 8 bpp gives mask 255 and shift 0. At 1 bpp a target pixel at 10 is byte 1 with shift 8 - 1 -
    // 2 = 5; at 4 bpp even pixels use shift 4 and odd pixels shift 0.
    if (IsIndexedPixelFormat(b->format)) {
      // Same format (checked on lock): copy the bits back in place.
      const uint32_t bpp = GetPixelFormatSize(b->format);
      for (int32_t y = 0; y < lk.rect.Height; ++y) {
        uint8_t* dst = b->Row(lk.rect.Y + y);
        const uint8_t* s = src + static_cast<ptrdiff_t>(y) * src_stride;
        for (int32_t x = 0; x < lk.rect.Width; ++x) {
          uint32_t sx = static_cast<uint32_t>(x) * bpp, dx = static_cast<uint32_t>(lk.rect.X + x) * bpp;
          uint32_t mask = (1u << bpp) - 1;
          uint32_t v = (s[sx / 8] >> (8 - bpp - sx % 8)) & mask;
          uint8_t& d = dst[dx / 8];
          int shift = static_cast<int>(8 - bpp - dx % 8);
          d = static_cast<uint8_t>((d & ~(mask << shift)) | v << shift);
        }
      }
    } else {
      // Each row goes through ARGB with the bitmap palette, then into the stored format at the
      // rect's horizontal offset.
      std::vector<uint32_t> argb(static_cast<size_t>(lk.rect.Width));
      const uint32_t bpp = GetPixelFormatSize(b->format);
      for (int32_t y = 0; y < lk.rect.Height; ++y) {
        detail::RowToArgb(src + static_cast<ptrdiff_t>(y) * src_stride, lk.format, b->palette, 0,
                          lk.rect.Width, argb.data());
        detail::RowFromArgb(argb.data(), b->format, lk.rect.X, lk.rect.Width,
                            b->Row(lk.rect.Y + y) + static_cast<int64_t>(lk.rect.X) * bpp / 8);
      }
    }
  }
  // Clearing the state frees the internal buffer's contents and allows the next lock.
  lk = detail::LockState{};
  return Ok;
}

// Decodes if needed; the pixel's byte offset is x * bpp / 8 and x itself is also passed to
// RowToArgb.
GpStatus GdipBitmapGetPixel(GpBitmap* bitmap, int32_t x, int32_t y, ARGB* color) {
  if (!bitmap || !color) return InvalidParameter;
  Bitmap* b = AsBitmap(bitmap);
  if (GpStatus s = b->EnsurePixels(); s != Ok) return s;
  if (x < 0 || y < 0 || x >= b->width || y >= b->height) return InvalidParameter;
  uint32_t v;
  detail::RowToArgb(b->Row(y) + static_cast<int64_t>(x) * GetPixelFormatSize(b->format) / 8, b->format,
                    b->palette, x, 1, &v);
  *color = v;
  return Ok;
}

GpStatus GdipBitmapSetPixel(GpBitmap* bitmap, int32_t x, int32_t y, ARGB color) {
  if (!bitmap) return InvalidParameter;
  Bitmap* b = AsBitmap(bitmap);
  if (GpStatus s = b->EnsurePixels(); s != Ok) return s;
  if (x < 0 || y < 0 || x >= b->width || y >= b->height) return InvalidParameter;
  // Indexed bitmaps are refused; their pixels can be changed through a write lock in the same
  // format.
  if (IsIndexedPixelFormat(b->format)) return InvalidParameter;
  detail::RowFromArgb(&color, b->format, x, 1,
                      b->Row(y) + static_cast<int64_t>(x) * GetPixelFormatSize(b->format) / 8);
  return Ok;
}

// ---- Rotation ----------------------------------------------------------------------------------------
namespace {

void FlipRows(Bitmap* b) {
  // Swapped through a small buffer that stays in the cache.
  constexpr size_t kChunk = 4096;
  uint8_t tmp[kChunk];
  const size_t n = static_cast<size_t>(b->stride);
  // Row y swaps with height-1-y, moving inwards; the middle row of an odd height stays put. Whole
  // strides move, padding included. A 10,000-byte row goes in pieces of 4096, 4096 and 1808.
  for (int32_t y = 0, z = b->height - 1; y < z; ++y, --z) {
    uint8_t* p = b->Row(y);
    uint8_t* q = b->Row(z);
    for (size_t at = 0; at < n; at += kChunk) {
      size_t k = std::min(kChunk, n - at);
      std::memcpy(tmp, p + at, k);
      std::memcpy(p + at, q + at, k);
      std::memcpy(q + at, tmp, k);
    }
  }
}

// Pixels are packed from the high bit down; at 4 bpp an even x is the high nibble. Widths other
// than 1 and 4 give 0.
uint32_t GetBits(const uint8_t* row, uint32_t x, uint32_t bpp) {
  switch (bpp) {
    case 1:
      return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4:
      return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
    default:
      return 0;
  }
}

// Any width other than 1 is written as 4 bpp. At 1 bpp any nonzero v sets the bit.
void PutBits(uint8_t* row, uint32_t x, uint32_t bpp, uint32_t v) {
  if (bpp == 1) {
    uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
    row[x >> 3] = static_cast<uint8_t>(v ? row[x >> 3] | m : row[x >> 3] & ~m);
  } else {
    int shift = (x & 1) ? 0 : 4;
    row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & ~(15 << shift)) | (v & 15) << shift);
  }
}

// Mirrors every row left to right.
void FlipColumns(Bitmap* b) {
  // Byte-sized pixels swap as whole groups of bpp / 8 bytes; packed pixels swap through GetBits
  // and PutBits. Row padding is not touched.
  const uint32_t bpp = GetPixelFormatSize(b->format);
  const int32_t w = b->width;
  for (int32_t y = 0; y < b->height; ++y) {
    uint8_t* row = b->Row(y);
    if (bpp >= 8) {
      const uint32_t n = bpp / 8;
      for (int32_t x = 0, z = w - 1; x < z; ++x, --z)
        std::swap_ranges(row + x * n, row + x * n + n, row + z * n);
    } else {
      for (int32_t x = 0, z = w - 1; x < z; ++x, --z) {
        uint32_t a = GetBits(row, x, bpp), c = GetBits(row, z, bpp);
        PutBits(row, x, bpp, c);
        PutBits(row, z, bpp, a);
      }
    }
  }
}

// Transposes into fresh memory (x, y) -> (y, x).
GpStatus Transpose(Bitmap* b) {
  // The new stride comes from the old height. Example: 10 by 3 at 24 bpp makes 72-bit rows, padded
  // to 12 bytes, ten of them, 120 bytes. The block is zero-filled so packed padding starts clean.
  // On failure the bitmap is unchanged; on success borrowed memory is no longer used.
  const uint32_t bpp = GetPixelFormatSize(b->format);
  int64_t new_stride = detail::StrideFor(b->height, b->format);
  const size_t out_size = static_cast<size_t>(new_stride) * static_cast<size_t>(b->width);
  detail::PixelPtr out = detail::AllocatePixels(out_size, true);
  if (!out) return OutOfMemory;
  for (int32_t y = 0; y < b->height; ++y) {
    const uint8_t* row = b->Row(y);
    for (int32_t x = 0; x < b->width; ++x) {
      uint8_t* dst = out.get() + static_cast<ptrdiff_t>(x) * new_stride;
      if (bpp >= 8) {
        std::memcpy(dst + static_cast<ptrdiff_t>(y) * (bpp / 8), row + static_cast<ptrdiff_t>(x) * (bpp / 8),
                    bpp / 8);
      } else {
        PutBits(dst, y, bpp, GetBits(row, x, bpp));
      }
    }
  }
  std::swap(b->width, b->height);
  b->own = std::move(out);
  b->own_size = out_size;
  b->pixels = b->own.get();
  b->stride = static_cast<int32_t>(new_stride);
  b->borrowed = false;
  return Ok;
}

}  // namespace

// Refused while locked. The pixels are decoded before any step, and a failed transpose leaves the
// bitmap unchanged. For 90, 3-wide by 2-high, pixel (0,0) stays at (0,0) after transposing, then
// flipping columns of the new 2-wide picture moves it to (1,0), the top-right corner.
GpStatus GdipImageRotateFlip(GpImage* image, RotateFlipType type) {
  if (!image || type < 0 || type > 7) return InvalidParameter;
  Bitmap* b = AsBitmap(image);
  if (b->lock.active) return WrongState;
  if (GpStatus s = b->EnsurePixels(); s != Ok) return s;
  // Each type as: optional transpose, then horizontal and vertical flips.
  // 90 clockwise = transpose + flip X; 270 = transpose + flip Y.
  struct Steps {
    bool transpose, flip_x, flip_y;
  };
  // Indexed by RotateFlipType 0 to 7, already range-checked.
  static const Steps kSteps[8] = {
      {false, false, false},  // none
      {true, true, false},    // 90
      {false, true, true},    // 180
      {true, false, true},    // 270
      {false, true, false},   // flip X
      {true, false, false},   // 90 + flip X
      {false, false, true},   // 180 + flip X = flip Y
      {true, true, true},     // 270 + flip X
  };
  const Steps& st = kSteps[type];
  if (st.transpose) {
    if (GpStatus s = Transpose(b); s != Ok) return s;
    // Rows and columns trade places, so the two resolutions are swapped as well.
    std::swap(b->dpi_x, b->dpi_y);
  }
  if (st.flip_x) FlipColumns(b);
  if (st.flip_y) FlipRows(b);
  return Ok;
}

// ---- Property items ----------------------------------------------------------------------------------
static GpStatus PropsReady(GpImage* image) {
  // Only a null handle is refused; properties come from LoadFrame, so no decoding is needed.
  if (!image) return InvalidParameter;
  return Ok;
}

GpStatus GdipGetPropertyCount(GpImage* image, uint32_t* count) {
  if (PropsReady(image) != Ok || !count) return InvalidParameter;
  *count = static_cast<uint32_t>(AsBitmap(image)->properties.size());
  return Ok;
}

GpStatus GdipGetPropertyIdList(GpImage* image, uint32_t count, PROPID* list) {
  if (PropsReady(image) != Ok || !list) return InvalidParameter;
  const auto& props = AsBitmap(image)->properties;
  // The caller's count must equal the number of properties exactly.
  if (count != props.size()) return InvalidParameter;
  for (size_t i = 0; i < props.size(); ++i) list[i] = props[i].id;
  return Ok;
}

GpStatus GdipGetPropertyItemSize(GpImage* image, PROPID id, uint32_t* size) {
  if (PropsReady(image) != Ok || !size) return InvalidParameter;
  const detail::Property* p = detail::FindProperty(AsBitmap(image)->properties, id);
  if (!p) return PropertyNotFound;
  *size = static_cast<uint32_t>(sizeof(PropertyItem) + p->value.size());
  return Ok;
}

GpStatus GdipGetPropertyItem(GpImage* image, PROPID id, uint32_t size, PropertyItem* buffer) {
  if (PropsReady(image) != Ok || !buffer) return InvalidParameter;
  const detail::Property* p = detail::FindProperty(AsBitmap(image)->properties, id);
  if (!p) return PropertyNotFound;
  if (size < sizeof(PropertyItem) + p->value.size()) return InvalidParameter;
  // The value is copied into the caller's buffer just past the header, and buffer->value points
  // there, so the item needs no separate allocation.
  uint8_t* value = reinterpret_cast<uint8_t*>(buffer + 1);
  if (!p->value.empty()) std::memcpy(value, p->value.data(), p->value.size());
  buffer->id = p->id;
  buffer->length = static_cast<uint32_t>(p->value.size());
  buffer->type = p->type;
  buffer->value = value;
  return Ok;
}

GpStatus GdipSetPropertyItem(GpImage* image, const PropertyItem* item) {
  // A nonzero length requires a value pointer; types outside 1 to 10 are refused.
  if (PropsReady(image) != Ok || !item || (item->length && !item->value)) return InvalidParameter;
  if (item->type < 1 || item->type > 10) return InvalidParameter;
  try {
    detail::SetProperty(AsBitmap(image)->properties, item->id, item->type, item->value, item->length);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  return Ok;
}

GpStatus GdipRemovePropertyItem(GpImage* image, PROPID id) {
  if (PropsReady(image) != Ok) return InvalidParameter;
  auto& props = AsBitmap(image)->properties;
  // Removes the first entry with the id; the remaining entries keep their order.
  auto it = std::find_if(props.begin(), props.end(), [id](const detail::Property& p) { return p.id == id; });
  if (it == props.end()) return PropertyNotFound;
  props.erase(it);
  return Ok;
}

}  // namespace Gdiplus
