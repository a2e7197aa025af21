/*
 * Saves a picture, either a client's image array or an outside frame, to a file or to a picture
 * object. SaveByCode and SaveEncoded pick a route: SaveWithEncoder for the picture layer's
 * encoders, SaveTiff, SaveMetafile or SaveOwnFormat. InputToBitmap builds the bitmap, and its
 * pixels live in state.scratch until the save resets it. A multi-page TIFF saved with
 * tiff_multipaged set keeps its first page's bitmap and pixels in state.kept_tiff. Later
 * SaveNextFrame calls add pages to it until the last frame flushes and closes the file, or they
 * continue an animation when multi_frame_mode is 1.
 */
#include "pictureio/pipeline/save.h"

#include <cstring>
#include <optional>
#include <vector>

#include "pictureio/formats/readers.h"
#include "pictureio/pipeline/bitmaps.h"
#include "pictureio/pipeline/image_array.h"
#include "pictureio/pipeline/picture_object.h"
#include "pictureio/pipeline/video_frames.h"
#include "platform/com/bstr.h"

namespace koa::pictureio {

using namespace Gdiplus;

namespace {

bool HasNul(std::u16string_view path) {
  return path.find(u'\0') != std::u16string_view::npos;
}

// A path is refused when it is empty or holds a NUL, because the wide copy passed on as a C string
// would stop at the first NUL.
bool UsablePath(std::u16string_view path) {
  return !path.empty() && !HasNul(path);
}

// Encoder parameters of type long, one value each.
class LongParameters {
 public:
  // Each entry's value pointer points into values_, so the object must not be copied or moved
  // while the pointer from get() is in use. Callers add at most kMaxEncoderParameters entries.
  void Add(const GpGuid& guid, uint32_t value) {
    const uint32_t i = params_.Count++;
    values_[i] = value;
    params_.Parameter[i] = EncoderParameter{guid, 1, EncoderParameterValueTypeLong, &values_[i]};
  }
  // Null when nothing was added, so the encoder is called with no parameters and uses its
  // defaults.
  const EncoderParameters* get() const { return params_.Count != 0 ? &params_ : nullptr; }

 private:
  EncoderParameters params_{};
  uint32_t values_[kMaxEncoderParameters] = {};
};

// Codes outside 1..4, 0 and negatives included, save uncompressed.
uint32_t TiffCompressionValue(int32_t tiff_compression) {
  switch (tiff_compression) {
    case 1:
      return EncoderValueCompressionLZW;
    case 2:
      return EncoderValueCompressionRle;
    case 3:
      return EncoderValueCompressionCCITT3;
    case 4:
      return EncoderValueCompressionCCITT4;
    default:
      return EncoderValueCompressionNone;
  }
}

// Codes 2 to 4 (RLE and the two CCITT schemes) give bitmap type 6, which the TIFF savers pair with
// a colour depth of 1. Every other code gives type 0 and a depth of 32.
int TiffBitmapType(const PictureState& state) {
  return state.tiff_compression >= 2 && state.tiff_compression <= 4 ? 6 : 0;
}

// Makes a bitmap of the picture with its pixels in state.scratch; frames come out with square
// pixels, stretched to width x (width x aspect Y / aspect X).
BitmapPtr InputToBitmap(PictureState& state, const SaveInput& input, int bitmap_type) {
  // Arrays go straight to ArrayToBitmap; only frames get the aspect correction below.
  if (input.is_array) {
    ImageArrayView view;
    if (!view.Open(input.array)) return nullptr;
    return ArrayToBitmap(view.data(), bitmap_type, view.width(), view.height(), view.channels(),
                         state.scratch);
  }
  FramePixels frame;
  if (!FrameToBgraPixels(input.frame, frame)) return nullptr;
  BitmapPtr bitmap = ArrayToBitmap(frame.pixels, bitmap_type, frame.width, frame.height, 4, state.scratch);
  if (!bitmap) return nullptr;
  if (frame.aspect_x <= 0 || frame.aspect_y <= 0) return bitmap;  // no ratio to correct by
  // Worked example: a 720 x 576 frame with aspect 4:3 gives 720 x 3 / 4 = 540 rows. The 64-bit
  // product keeps width x aspect Y from overflowing.
  const int64_t target_height = int64_t{frame.width} * frame.aspect_y / frame.aspect_x;
  if (target_height <= 0 || target_height > INT32_MAX) return bitmap;
  GpBitmap* raw = nullptr;
  if (GdipCreateBitmapFromScan0(frame.width, static_cast<int32_t>(target_height), 0, PixelFormat32bppARGB,
                                nullptr, &raw) != Ok) {
    // If the stretched bitmap cannot be made, the unstretched picture is saved instead. A failure
    // while drawing, by contrast, fails the whole conversion.
    return bitmap;
  }
  BitmapPtr stretched(raw);
  GpGraphics* g = nullptr;
  if (GdipGetImageGraphicsContext(raw, &g) != Ok) return bitmap;
  GraphicsPtr graphics(g);
  // Source copy writes the frame's alpha as it is instead of blending it over the new bitmap's
  // empty pixels.
  GdipSetCompositingMode(g, CompositingModeSourceCopy);
  if (GdipDrawImageRectRectI(g, bitmap.get(), 0, 0, frame.width, static_cast<int32_t>(target_height), 0, 0,
                             frame.width, frame.height, UnitPixel) != Ok) {
    return nullptr;
  }
  return stretched;
}

void SetResolutionAndOrientation(const PictureState& state, GpBitmap* bitmap) {
  // Values that are not positive are refused by the layer; the bitmap then keeps its own.
  GdipBitmapSetResolution(bitmap, static_cast<float>(state.horizontal_resolution),
                          static_cast<float>(state.vertical_resolution));
  // The orientation tag is set to 1. Neither this call nor the resolution call is checked, so the
  // save goes ahead even if either one fails.
  uint16_t orientation = 1;
  const PropertyItem item{PropertyTagOrientation, sizeof(orientation), PropertyTagTypeShort, &orientation};
  GdipSetPropertyItem(bitmap, &item);
}

// Turns the rows of bottom-up BGRA pixels top first for as long as it lives, and back after. A
// 32-bit picture is thus saved through a bitmap over the caller's own pixels, with no copy of them.
class RowsTopFirst {
 public:
  // The rows are turned in the constructor and turned back in the destructor. Turn undoes itself,
  // so the pixels leave in their original order.
  RowsTopFirst(uint8_t* pixels, int width, int height)
      : pixels_(pixels), row_(static_cast<size_t>(width) * 4), height_(height), spare_(row_) {
    Turn();
  }
  RowsTopFirst(const RowsTopFirst&) = delete;
  RowsTopFirst& operator=(const RowsTopFirst&) = delete;
  ~RowsTopFirst() { Turn(); }

 private:
  void Turn() {
    // Rows are swapped from both ends toward the middle. A picture of one row, or of no rows, is
    // left untouched.
    for (int top = 0, bottom = height_ - 1; top < bottom; ++top, --bottom) {
      uint8_t* a = pixels_ + static_cast<size_t>(top) * row_;
      uint8_t* b = pixels_ + static_cast<size_t>(bottom) * row_;
      std::memcpy(spare_.data(), a, row_);
      std::memcpy(a, b, row_);
      std::memcpy(b, spare_.data(), row_);
    }
  }

  uint8_t* pixels_;
  size_t row_;
  int height_;
  std::vector<uint8_t> spare_;
};

// Converts, saves with the encoder of `mime` and keeps the bitmap of a multi-page TIFF file.
bool SaveWithEncoder(PictureState& state, std::u16string_view path, int bitmap_type, std::u16string_view mime,
                     const EncoderParameters* params, const SaveInput& input) {
  // An unusable path fails before any bitmap is made, and state.scratch is not reset on this path.
  if (!UsablePath(path)) return false;
  bool ok = false;
  try {
    // An image array saved as 32-bit pixels by an encoder that only reads them, into a file of its
    // own: a bitmap over the array's rows, turned top first while it is saved.
    ImageArrayView view;
    // These are declared in this order so that, on leaving the scope, the bitmap is released
    // first. The rows are then turned back while the view still holds the array.
    std::optional<RowsTopFirst> turned;
    BitmapPtr bitmap;
    // Borrowing is limited to the JPEG, PNG and BMP encoders and to bitmap type 0. A TIFF bitmap
    // may be kept open in kept_tiff after the save, and it must not point into the caller's array.
    const bool borrow = input.is_array && bitmap_type == 0 &&
                        (mime == u"image/jpeg" || mime == u"image/png" || mime == u"image/bmp");
    if (borrow && view.Open(input.array) && view.channels() == 4 && view.width() > 0 && view.height() > 0 &&
        int64_t{view.width()} * 4 <= INT32_MAX) {
      turned.emplace(view.data(), view.width(), view.height());
      GpBitmap* raw = nullptr;
      if (GdipCreateBitmapFromScan0(view.width(), view.height(), view.width() * 4, PixelFormat32bppARGB,
                                    view.data(), &raw) == Ok) {
        bitmap.reset(raw);
      } else {
        // If the bitmap over the array cannot be made, the rows are turned back at once.
        // InputToBitmap then makes a copy instead.
        turned.reset();
      }
    }
    if (!bitmap) bitmap = InputToBitmap(state, input, bitmap_type);
    GpGuid encoder{};
    if (bitmap && FindEncoder(mime, &encoder)) {
      SetResolutionAndOrientation(state, bitmap.get());
      // PNG gets no property items; SaveEncoded adds its metadata as text after a successful save.
      if (mime != u"image/png") state.metadata.SetPropertyItems(bitmap.get());
      const std::u16string wide(path);
      ok = GdipSaveImageToFile(bitmap.get(), wide.c_str(), &encoder, params) == Ok;
      // The bitmap and scratch are moved into kept_tiff only for a multi-page TIFF; AddTiffPage
      // adds pages to it and its final flush closes the file.
      if (mime == u"image/tiff" && state.tiff_multipaged == VARIANT_TRUE) {
        // The open file keeps its first page's bitmap, and the bitmap keeps its pixels.
        state.kept_tiff.bitmap = std::move(bitmap);
        state.kept_tiff.pixels = std::move(state.scratch);
      }
    }
  } catch (...) {
    ok = false;
  }
  // This releases the conversion pixels, or leaves an empty buffer once they have moved into
  // kept_tiff.
  state.scratch = ScratchPixels{};
  return ok;
}

bool SaveTiff(PictureState& state, std::u16string_view path, const SaveInput& input) {
  // Setting mode 0 and resetting the kept file closes any earlier multi-page TIFF, so
  // SaveNextFrame adds pages only to this one.
  state.multi_frame_mode = 0;
  state.kept_tiff.Reset();
  const int type = TiffBitmapType(state);
  LongParameters params;
  params.Add(EncoderColorDepth, type == 6 ? 1 : 32);
  params.Add(EncoderCompression, TiffCompressionValue(state.tiff_compression));
  // The multi-frame flag leaves the file open for AddTiffPage after this first page.
  if (state.tiff_multipaged == VARIANT_TRUE) params.Add(EncoderSaveFlag, EncoderValueMultiFrame);
  return SaveWithEncoder(state, path, type, u"image/tiff", params.get(), input);
}

// Requires the open file that SaveTiff left in kept_tiff. Each page is converted with the same
// bitmap type, depth and compression as the first.
bool AddTiffPage(PictureState& state, const SaveInput& input, VARIANT_BOOL last_frame) {
  bool ok = false;
  try {
    const int type = TiffBitmapType(state);
    BitmapPtr bitmap = InputToBitmap(state, input, type);
    if (bitmap) {
      SetResolutionAndOrientation(state, bitmap.get());
      LongParameters params;
      params.Add(EncoderColorDepth, type == 6 ? 1 : 32);
      params.Add(EncoderCompression, TiffCompressionValue(state.tiff_compression));
      params.Add(EncoderSaveFlag, EncoderValueFrameDimensionPage);
      ok = GdipSaveAddImage(state.kept_tiff.bitmap.get(), bitmap.get(), params.get()) == Ok;
    }
  } catch (...) {
    ok = false;
  }
  state.scratch = ScratchPixels{};
  // On the last frame the file is flushed even if this page failed. The result is true only when
  // both the page and the flush succeed, and the kept file is closed either way.
  if (last_frame == VARIANT_TRUE) {
    LongParameters flush;
    flush.Add(EncoderSaveFlag, EncoderValueFlush);
    ok = GdipSaveAdd(state.kept_tiff.bitmap.get(), flush.get()) == Ok && ok;
    state.kept_tiff.Reset();
  }
  return ok;
}

// An image array as a new bottom-up frame, for adding it to an animation.
koa::com::ComPtr<IUnknown> ArrayToFrame(SAFEARRAY* array) {
  ImageArrayView view;
  if (!view.Open(array) || view.channels() != 4 || view.width() <= 0 || view.height() <= 0) return nullptr;
  koa::com::ComPtr<IUnknown> frame;
  uint8_t* pixels = nullptr;
  if (!NewBgraFrame(view.width(), view.height(), true, frame.Put(), &pixels)) return nullptr;
  std::memcpy(pixels, view.data(), static_cast<size_t>(view.width()) * view.height() * 4);
  return frame;
}

}  // namespace

bool SaveEncoded(PictureState& state, EncodedFormat format, std::u16string_view path,
                 const SaveInput& input) {
  // A value outside the enum falls through to false.
  switch (format) {
    case EncodedFormat::kBmp:
      return SaveWithEncoder(state, path, state.bitmap_type, u"image/bmp", nullptr, input);
    case EncodedFormat::kGif:
      return SaveWithEncoder(state, path, 0, u"image/gif", nullptr, input);
    case EncodedFormat::kJpeg: {
      LongParameters params;
      params.Add(EncoderQuality, static_cast<uint32_t>(state.jpeg_quality));
      return SaveWithEncoder(state, path, 0, u"image/jpeg", params.get(), input);
    }
    case EncodedFormat::kPng: {
      const bool ok = SaveWithEncoder(state, path, state.bitmap_type, u"image/png", nullptr, input);
      // Only into the file just written: after a failed save the file at the path, if any, is not ours.
      if (ok) state.metadata.AppendPngText(koa::com::Utf8FromUtf16(path));
      return ok;
    }
    case EncodedFormat::kTiff:
      return SaveTiff(state, path, input);
  }
  return false;
}

// The pixels are edited in place: any pixel whose first three bytes are 12, 11 and 13 gets 13 in
// its first byte. This changes the caller's array, or the frame's pixels, before the metafile is
// written.
bool SaveMetafile(PictureState& state, std::u16string_view path, const SaveInput& input, bool enhanced) {
  if (!UsablePath(path)) return false;
  try {
    ImageArrayView view;
    FramePixels frame;
    uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    if (input.is_array) {
      // The metafile's bitmap has 4 bytes a pixel; arrays of another channel count are refused.
      if (!view.Open(input.array) || view.channels() != 4) return false;
      pixels = view.data();
      width = view.width();
      height = view.height();
    } else {
      if (!FrameToBgraPixels(input.frame, frame)) return false;
      pixels = frame.pixels;
      width = frame.width;
      height = frame.height;
    }
    if (pixels == nullptr || width <= 0 || height <= 0) return false;
    // The buffer holds 4 bytes for each of width x height pixels. For example, 3 x 2 pixels give
    // 24 bytes, scanned in 6 steps of 4.
    const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    for (size_t i = 0; i < size; i += 4) {
      if (pixels[i] == 12 && pixels[i + 1] == 11 && pixels[i + 2] == 13) pixels[i] = 13;
    }
    // The path goes to the metafile writer as UTF-8; frame still holds the frame's pixels alive
    // until the write returns.
    const std::string narrow = koa::com::Utf8FromUtf16(path);
    return GdiWriteMetafile(narrow.c_str(), enhanced, width, height, 32, pixels, size) == Ok;
  } catch (...) {
    return false;
  }
}

bool SaveNextFrame(PictureState& state, const SaveInput& input, VARIANT_BOOL last_frame) {
  try {
    // An animation takes the frame as it is; an array becomes a copied frame first.
    if (state.multi_frame_mode == 1 && state.animated_writer) {
      if (input.is_array) {
        koa::com::ComPtr<IUnknown> frame = ArrayToFrame(input.array);
        if (!frame) return false;
        // VARIANT_TRUE is -1, so any nonzero value counts as the last frame.
        return ContinueAnimation(state, frame.Get(), last_frame != 0);
      }
      return ContinueAnimation(state, input.frame, last_frame != 0);
    }
    // With no animation or TIFF open, or in any other mode, the frame is not saved and the call
    // returns false.
    if (state.multi_frame_mode == 0 && state.kept_tiff.open()) return AddTiffPage(state, input, last_frame);
  } catch (...) {
    return false;  // memory ran out making the frame: it is not saved, as any frame that fails
  }
  return false;
}

// Fails on a null out pointer. Otherwise *picture is null unless the picture object was created.
bool SavePictureObject(PictureState& state, const SaveInput& input, IPictureDisp** picture) {
  if (picture == nullptr) return false;
  *picture = nullptr;
  bool ok = false;
  try {
    BitmapPtr bitmap = InputToBitmap(state, input, 0);
    HBITMAP handle = nullptr;
    // The background argument is opaque white in ARGB, so transparent pixels come out white.
    if (bitmap && GdipCreateHBITMAPFromBitmap(bitmap.get(), &handle, 0xFFFFFFFFu) == Ok) {
      ok = CreateBitmapPicture(handle, picture);  // takes the handle
    }
  } catch (...) {
    ok = false;
  }
  state.scratch = ScratchPixels{};
  return ok;
}

// Only 4-channel arrays are taken. The last WriteOwnFormat argument tells the writer whether the
// pixels came from an array or from a frame.
bool SaveOwnFormat(int32_t code, std::u16string_view path, const SaveInput& input, CMetaDataRecord* metadata) {
  if (!UsablePath(path)) return false;
  try {
    const std::string narrow = koa::com::Utf8FromUtf16(path);
    if (input.is_array) {
      ImageArrayView view;
      if (!view.Open(input.array) || view.channels() != 4) return false;
      // The TGA array save carries the metadata as an extension area, written into the new file
      // before it is put in place.
      Pictavo::IO::Trailer trailer;
      // Only code 9 with a metadata record gets a trailer; every other case writes with an empty
      // one.
      if (code == 9 && metadata != nullptr) {
        trailer = [metadata](Pictavo::IO::FileWriter& out) { return metadata->AppendTgaExtension(out); };
      }
      return Pictavo::IO::WriteOwnFormat(code, narrow, view.data(), view.width(), view.height(), true, trailer);
    }
    FramePixels frame;
    if (!FrameToBgraPixels(input.frame, frame)) return false;
    return Pictavo::IO::WriteOwnFormat(code, narrow, frame.pixels, frame.width, frame.height, false);
  } catch (...) {
    return false;
  }
}

// The frame is wrapped as a frame input, never as an array.
bool SaveByCode(PictureState& state, IUnknown* frame, int32_t code, std::u16string_view path) {
  const SaveInput input = SaveInput::FromFrame(frame);
  switch (code) {
    case 1:
      return SaveWithEncoder(state, path, state.bitmap_type, u"image/bmp", nullptr, input);
    case 2:
      // With tiff_multipaged set, GIF and PNG start an animation through the animated writer;
      // further frames then go through SaveNextFrame.
      if (state.tiff_multipaged != 0) return StartAnimation(state, frame, code, path);
      return SaveWithEncoder(state, path, 0, u"image/gif", nullptr, input);
    case 3:
      return SaveEncoded(state, EncodedFormat::kJpeg, path, input);
    case 4:
      if (state.tiff_multipaged != 0) return StartAnimation(state, frame, code, path);
      return SaveWithEncoder(state, path, state.bitmap_type, u"image/png", nullptr, input);
    case 5:
      return SaveTiff(state, path, input);
    case 6:
    case 7:
      return SaveMetafile(state, path, input, code == 7);
    case 8:
    case 9:
    case 10:
      // No metadata record is passed here, so a TGA saved by code has no extension area.
      return SaveOwnFormat(code, path, input);
    default:
      // Codes 1024 and above are taken by the own-format writer. Codes 0, 11 to 1023 and negative
      // codes fail.
      return code >= 1024 && SaveOwnFormat(code, path, input);
  }
}

}  // namespace koa::pictureio
