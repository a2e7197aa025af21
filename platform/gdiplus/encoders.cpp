// The encoder list and the save calls.
#include "platform/com/utf.h"
#include "platform/gdiplus/image.h"

namespace Gdiplus {

using detail::AsBitmap;
using detail::Bitmap;
using detail::Bytes;

namespace {

// Encoder table returned by GdipGetImageEncoders, in the order BMP, JPEG, GIF, TIFF, PNG. Encode
// below picks its encoder by class id on its own and never reads this table, so a new entry here
// also needs a branch there.
const ImageCodecInfo kEncoders[] = {
    {CLSID_BmpEncoder, ImageFormatBMP, u"Built-in BMP Codec", nullptr, u"BMP", u"*.BMP;*.DIB;*.RLE",
     u"image/bmp", 0x10007, 1},
    {CLSID_JpegEncoder, ImageFormatJPEG, u"Built-in JPEG Codec", nullptr, u"JPEG",
     u"*.JPG;*.JPEG;*.JPE;*.JFIF", u"image/jpeg", 0x10007, 1},
    {CLSID_GifEncoder, ImageFormatGIF, u"Built-in GIF Codec", nullptr, u"GIF", u"*.GIF", u"image/gif",
     0x10007, 1},
    {CLSID_TiffEncoder, ImageFormatTIFF, u"Built-in TIFF Codec", nullptr, u"TIFF", u"*.TIF;*.TIFF",
     u"image/tiff", 0x10007, 1},
    {CLSID_PngEncoder, ImageFormatPNG, u"Built-in PNG Codec", nullptr, u"PNG", u"*.PNG", u"image/png",
     0x10007, 1},
};
// Entry count taken from the array itself (5), so the size and list calls always agree with the
// table.
constexpr uint32_t kEncoderCount = sizeof kEncoders / sizeof kEncoders[0];

// Starts from 75 so that null params, or params without a quality entry, give the default. The
// loop does not stop at the first match, so a later quality entry overrides an earlier one; only
// the first value of each entry is read.
GpStatus QualityOf(const EncoderParameters* params, int* quality) {
  *quality = 75;
  if (!params) return Ok;
  // A Count above the fixed array length would index past Parameter, so it is rejected rather than
  // clamped.
  if (params->Count > kMaxEncoderParameters) return InvalidParameter;
  for (uint32_t i = 0; i < params->Count; ++i) {
    const EncoderParameter& p = params->Parameter[i];
    if (!(p.Guid == EncoderQuality)) continue;
    // A quality entry of the wrong shape is an error, not ignored: for example Type Short or
    // NumberOfValues 0 gives InvalidParameter.
    if (p.NumberOfValues < 1 || !p.Value || p.Type != EncoderParameterValueTypeLong) return InvalidParameter;
    uint32_t v = *static_cast<const uint32_t*>(p.Value);
    // 100 is accepted and 101 is refused; there is no lower bound to check because the value is
    // unsigned.
    if (v > 100) return InvalidParameter;
    *quality = static_cast<int>(v);
  }
  return Ok;
}

// Encodes into `out`; for a multi-frame TIFF into a file the writer is kept on the image instead.
GpStatus Encode(Bitmap* b, const GpGuid& clsid, const EncoderParameters* params, const std::string* path,
                Bytes* out, bool* kept) {
  *kept = false;
  // Refused while the caller holds a LockBits lock on this bitmap, so the encoder never reads
  // pixels the caller may be writing.
  if (b->lock.active) return WrongState;
  // Allocation failure in any encoder becomes OutOfMemory; other exceptions pass through to the
  // caller.
  try {
    if (clsid == CLSID_BmpEncoder) return detail::EncodeBmp(*b, out);
    if (clsid == CLSID_PngEncoder) return detail::EncodePng(*b, out);
    if (clsid == CLSID_GifEncoder) return detail::EncodeGif(*b, out);
    if (clsid == CLSID_JpegEncoder) {
      int quality;
      // Only the JPEG path reads params; the BMP, PNG and GIF branches ignore them.
      if (GpStatus s = QualityOf(params, &quality); s != Ok) return s;
      return detail::EncodeJpeg(*b, quality, out);
    }
    if (clsid == CLSID_TiffEncoder) {
      detail::TiffOptions options;
      uint32_t flag = 0;
      if (GpStatus s = detail::ParseTiffOptions(params, &options, &flag); s != Ok) return s;
      // A multi-frame save must keep a file open for later pages, so without a path (a stream
      // save) it is refused.
      if (options.multi_frame && !path) return NotImplemented;
      std::unique_ptr<detail::MultiFrameWriter> writer;
      GpStatus s = detail::EncodeTiff(*b, options, path ? *path : std::string(), out, &writer);
      // A returned writer means EncodeTiff opened a multi-frame file. Any earlier unfinished
      // writer on this image is finished first, so each image holds at most one open multi-frame
      // file.
      if (s == Ok && writer) {
        if (b->writer) b->writer->Finish();
        b->writer = std::move(writer);
        *kept = true;
      }
      return s;
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  // Reached only for a class id no branch matched.
  return FileNotFound;  // no such encoder
}

// Returns the first well-formed save-flag value. Malformed entries are skipped, not rejected. With
// no such entry it returns 0, which matches none of the flags GdipSaveAddImage or GdipSaveAdd
// accept.
uint32_t SaveFlagOf(const EncoderParameters* params) {
  if (!params || params->Count > kMaxEncoderParameters) return 0;
  for (uint32_t i = 0; i < params->Count; ++i) {
    const EncoderParameter& p = params->Parameter[i];
    if (p.Guid == EncoderSaveFlag && p.NumberOfValues >= 1 && p.Value &&
        p.Type == EncoderParameterValueTypeLong)
      return *static_cast<const uint32_t*>(p.Value);
  }
  return 0;
}

}  // namespace

// Size is the byte size of the struct array only; the strings stay in static storage.
GpStatus GdipGetImageEncodersSize(uint32_t* count, uint32_t* size) {
  if (!count || !size) return InvalidParameter;
  *count = kEncoderCount;
  *size = static_cast<uint32_t>(sizeof kEncoders);
  return Ok;
}

GpStatus GdipGetImageEncoders(uint32_t count, uint32_t size, ImageCodecInfo* encoders) {
  // Count must match exactly, while size may be larger than needed.
  if (!encoders || count != kEncoderCount || size < sizeof kEncoders) return InvalidParameter;
  for (uint32_t i = 0; i < kEncoderCount; ++i) encoders[i] = kEncoders[i];
  return Ok;
}

GpStatus GdipSaveImageToFile(GpImage* image, const char16_t* path, const GpGuid* encoder,
                             const EncoderParameters* params) {
  if (!image || !path || !encoder || !*path) return InvalidParameter;
  Bitmap* b = AsBitmap(image);
  // The UTF-16 path is converted to UTF-8 for the file layer and also passed to Encode for
  // multi-frame TIFF.
  std::string file = koa::com::Utf8FromUtf16(path);
  Bytes out;
  bool kept = false;
  GpStatus s = Encode(b, *encoder, params, &file, &out, &kept);
  // When the writer was kept, it owns the open file and completes it later through GdipSaveAdd or
  // disposal, so nothing is written here.
  if (s != Ok || kept) return s;
  return detail::WriteFileAtomic(file, out.data(), out.size());
}

GpStatus GdipSaveImageToStream(GpImage* image, std::vector<uint8_t>* out, const GpGuid* encoder,
                               const EncoderParameters* params) {
  if (!image || !out || !encoder) return InvalidParameter;
  bool kept = false;
  Bytes bytes;
  // A null path makes a multi-frame request fail with NotImplemented, so kept stays false here.
  GpStatus s = Encode(AsBitmap(image), *encoder, params, nullptr, &bytes, &kept);
  // Swapping leaves the caller's vector untouched on failure and avoids copying the encoded bytes
  // on success.
  if (s == Ok) out->swap(bytes);
  return s;
}

GpStatus GdipSaveAddImage(GpImage* image, GpImage* new_image, const EncoderParameters* params) {
  if (!image || !new_image) return InvalidParameter;
  Bitmap* b = AsBitmap(image);
  // A writer exists only after a multi-frame GdipSaveImageToFile on this same image.
  if (!b->writer) return WrongState;
  if (SaveFlagOf(params) != EncoderValueFrameDimensionPage) return InvalidParameter;
  Bitmap* page = AsBitmap(new_image);
  if (page->lock.active) return WrongState;
  try {
    // params go on to AddPage, which may read per-page colour depth and compression.
    return b->writer->AddPage(*page, params);
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
}

GpStatus GdipSaveAdd(GpImage* image, const EncoderParameters* params) {
  if (!image) return InvalidParameter;
  Bitmap* b = AsBitmap(image);
  if (!b->writer) return WrongState;
  const uint32_t flag = SaveFlagOf(params);
  if (flag != EncoderValueFlush && flag != EncoderValueLastFrame) return InvalidParameter;
  GpStatus s = b->writer->Finish();
  // The writer is dropped even when Finish fails, so any later GdipSaveAdd or GdipSaveAddImage on
  // this image returns WrongState.
  b->writer.reset();
  return s;
}

}  // namespace Gdiplus
