#include "pictureio/pipeline/load.h"

#include <memory>
#include <utility>

#include "pictureio/com/interfaces.h"
#include "pictureio/formats/readers.h"
#include "pictureio/pipeline/bitmaps.h"
#include "pictureio/pipeline/image_array.h"
#include "pictureio/pipeline/load_rules.h"
#include "pictureio/pipeline/memory_stream.h"
#include "pictureio/pipeline/outside_decoders.h"
#include "pictureio/pipeline/video_frames.h"
#include "platform/com/bstr.h"

namespace koa::pictureio {

using namespace Gdiplus;

namespace {

// A path as the picture layer takes it: NUL-terminated UTF-16.
std::u16string WidePath(std::u16string_view path) {
  return std::u16string(path);
}

// The path in the 8-bit text of the library, for everything but the picture layer's file loads.
std::string NarrowPath(std::u16string_view path) {
  return koa::com::Utf8FromUtf16(path);
}

bool Deliver(GpBitmap* bitmap, const LoadTarget& target) {
  return target.is_array() ? DeliverArray(bitmap, target.array) : DeliverFrame(bitmap, target.frame);
}

bool DeliverImage(const Pictavo::Core::Image& image, bool bottom_up, const LoadTarget& target) {
  return target.is_array() ? image.ToArray(target.array, bottom_up) : image.ToFrame(target.frame, bottom_up);
}

bool ImageWithinLimit(const Pictavo::Core::Image& image) {
  return image.IsValid() && WithinSizeLimit(image.Width(), image.Height());
}

void StoreResolutions(PictureState& state, GpImage* image) {
  float x = 0, y = 0;
  if (GdipGetImageHorizontalResolution(image, &x) == Ok) state.horizontal_resolution = x;
  if (GdipGetImageVerticalResolution(image, &y) == Ok) state.vertical_resolution = y;
}

// The cursor and icon loader: the first picture of a static or animated cursor or icon file, drawn
// on opaque white.
BitmapPtr LoadCursorPicture(const std::string& path) {
  HCURSOR cursor = nullptr;
  if (GdiLoadCursorFromFile(path.c_str(), &cursor) != Ok) return nullptr;
  std::unique_ptr<GdiCursor, void (*)(GdiCursor*)> owner(cursor, GdiDestroyCursor);
  GdiIconInfo info{};
  if (GdiGetIconInfo(cursor, &info) != Ok || info.mask_width <= 0 || info.mask_height <= 0) return nullptr;
  // A cursor without colour keeps its AND and XOR masks stacked in one bitmap of twice the height; the
  // picture is only the upper half.
  const int width = info.width > 0 ? info.width : info.mask_width;
  const int height = info.height > 0 ? info.height : info.mask_height;
  GpBitmap* raw = nullptr;
  if (GdipCreateBitmapFromScan0(width, height, 0, PixelFormat32bppRGB, nullptr, &raw) != Ok) return nullptr;
  BitmapPtr bitmap(raw);
  GpGraphics* g = nullptr;
  if (GdipGetImageGraphicsContext(raw, &g) != Ok) return nullptr;
  GraphicsPtr graphics(g);
  if (GdipGraphicsClear(g, 0xFFFFFFFFu) != Ok) return nullptr;
  graphics.reset();
  if (GdiDrawIcon(cursor, raw, 0, 0) != Ok) return nullptr;
  return bitmap;
}

enum class Outcome { kDelivered, kFailed, kNotDecoded };

// The picture layer's part of the dispatcher.
Outcome TryLayer(PictureState& state, std::u16string_view path, const LoadTarget& target) {
  const std::u16string wide = WidePath(path);
  GpBitmap* raw = nullptr;
  const GpStatus status = GdipCreateBitmapFromFile(wide.c_str(), &raw);
  // The layer refuses pictures far above the limit before it allocates anything.
  if (status == ValueOverflow) return Outcome::kFailed;
  // A file the layer knows by its header and refuses as damaged, saying why, is that damaged picture:
  // no later reader may take its bytes for another (a damaged metafile padded to a thumbnail's size).
  if (status != Ok && *GdipGetLastLoadProblem() != '\0') return Outcome::kFailed;
  if (status != Ok) return Outcome::kNotDecoded;
  BitmapPtr bitmap(raw);
  // The header is read, the pixels are not: a picture over the limit fails before it is decoded.
  const ImageSize size = SizeOf(raw);
  if (!WithinSizeLimit(size.width, size.height)) return Outcome::kFailed;
  StoreResolutions(state, raw);
  return Deliver(raw, target) ? Outcome::kDelivered : Outcome::kFailed;
}

Outcome DeliverDecoded(const Pictavo::Core::Image& image, bool bottom_up, const LoadTarget& target) {
  if (!ImageWithinLimit(image)) return Outcome::kFailed;
  return DeliverImage(image, bottom_up, target) ? Outcome::kDelivered : Outcome::kFailed;
}

bool Dispatch(PictureState& state, std::u16string_view path, const LoadTarget& target) {
  const std::string narrow = NarrowPath(path);

  if (HasCameraRawExtension(path)) {
    Pictavo::Core::Image image;
    if (DecodeCameraRaw(narrow, image)) return DeliverDecoded(image, true, target) == Outcome::kDelivered;
  }

  switch (TryLayer(state, path, target)) {
    case Outcome::kDelivered:
      return true;
    case Outcome::kFailed:
      return false;
    case Outcome::kNotDecoded:
      break;
  }

  {
    Pictavo::Core::Image image;
    switch (Pictavo::IO::ReadOwnFormats(narrow, image)) {
      case Pictavo::IO::ReadResult::kTaken:
        return DeliverDecoded(image, false, target) == Outcome::kDelivered;
      case Pictavo::IO::ReadResult::kTooLarge:
        return false;
      case Pictavo::IO::ReadResult::kNotThisFormat:
        break;
    }
  }

  {
    Pictavo::Core::Image image;
    if (DecodeCameraRaw(narrow, image) || DecodeWithFallback(narrow, image)) {
      return DeliverDecoded(image, true, target) == Outcome::kDelivered;
    }
  }

  BitmapPtr cursor = LoadCursorPicture(narrow);
  return cursor != nullptr && Deliver(cursor.get(), target);
}

bool HasNul(std::u16string_view path) {
  return path.find(u'\0') != std::u16string_view::npos;
}

}  // namespace

void ReadMetaData(PictureState& state, std::u16string_view path) {
  // Read into a copy and moved in at the end: memory running out part way leaves the record and the
  // text as they were, and the two always describe the same read.
  CMetaDataRecord record = state.metadata;
  record.Reset();
  record.ReadFromFile(NarrowPath(path));
  std::u16string text = koa::com::Utf16FromUtf8(record.BuildXml());
  state.metadata = std::move(record);
  state.metadata_text = std::move(text);
}

bool LoadFile(PictureState& state, std::u16string_view path, const LoadTarget& target) {
  ReadMetaData(state, path);
  if (path.empty() || HasNul(path)) return false;
  try {
    return Dispatch(state, path, target);
  } catch (...) {
    return false;
  }
}

bool LoadFrame(PictureState& state, std::u16string_view path, int32_t frame, const LoadTarget& target) {
  if (frame < 0) return false;
  if (frame == 0) return LoadFile(state, path, target);
  if (path.empty() || HasNul(path)) return false;
  try {
    const std::u16string wide = WidePath(path);
    GpBitmap* raw = nullptr;
    if (GdipCreateBitmapFromFile(wide.c_str(), &raw) != Ok) return false;
    BitmapPtr bitmap(raw);
    GpGuid dimension{};
    const uint32_t count = MultiFrameCount(raw, &dimension);
    if (static_cast<uint32_t>(frame) >= count) return false;
    if (GdipImageSelectActiveFrame(raw, &dimension, static_cast<uint32_t>(frame)) != Ok) return false;
    StoreResolutions(state, raw);
    return Deliver(raw, target);
  } catch (...) {
    return false;
  }
}

int32_t GetFrameCount(PictureState& state, std::u16string_view path) {
  try {
    if (!path.empty() && !HasNul(path)) {
      const std::u16string wide = WidePath(path);
      GpBitmap* raw = nullptr;
      if (GdipCreateBitmapFromFile(wide.c_str(), &raw) == Ok) {
        BitmapPtr bitmap(raw);
        const uint32_t count = MultiFrameCount(raw, nullptr);
        if (count > 0) return static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX));
      }
    }
    SAFEARRAY* array = nullptr;
    const bool loaded = LoadFile(state, path, LoadTarget{&array, nullptr});
    DestroyImageArrayOut(&array);
    return loaded ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

bool LoadPicture(IUnknown* picture, const LoadTarget& target) {
  if (picture == nullptr) return false;
  try {
    koa::com::ComPtr<MemoryStream> stream;
    {
      IStream* s = nullptr;
      if (FAILED(koa::com::Create<MemoryStream>(nullptr, IStream::iid, reinterpret_cast<void**>(&s))))
        return false;
      stream.Attach(static_cast<MemoryStream*>(s));
    }
    koa::com::ComPtr<IPicture> pic;
    if (FAILED(picture->QueryInterface(IPicture::iid, pic.PutVoid())) || !pic) return false;
    LONG size = 0;
    if (FAILED(pic->SaveAsFile(stream.Get(), TRUE, &size))) return false;
    const auto& bytes = stream->bytes();
    GpBitmap* raw = nullptr;
    if (GdipCreateBitmapFromStream(bytes.data(), bytes.size(), &raw) != Ok) return false;
    BitmapPtr bitmap(raw);
    return Deliver(raw, target);
  } catch (...) {
    return false;
  }
}

bool LoadScreenshot(const LoadTarget& target) {
  try {
    GpBitmap* raw = nullptr;
    if (GdiCaptureScreen(&raw) != Ok) return false;
    BitmapPtr bitmap(raw);
    return Deliver(raw, target);
  } catch (...) {
    return false;
  }
}

}  // namespace koa::pictureio
