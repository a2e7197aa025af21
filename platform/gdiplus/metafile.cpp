// Windows metafiles and enhanced metafiles: our own writer (one stretched DIB) and the decoder that
// plays them (metafile_player.cpp).
#include <cstring>

#include "platform/gdiplus/image.h"
#include "platform/gdiplus/metafile_player.h"
#include "platform/gdiplus/reader.h"

namespace Gdiplus {
namespace detail {
namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr uint32_t kSrcCopy = 0x00CC0020u;
constexpr uint32_t kEmfSignature = 0x464D4520u;
// The WMF function numbers are 16-bit values; the EMF record types below are 32-bit, matching the
// width each format's writer gives them.
constexpr uint16_t kMetaStretchDib = 0x0F43, kMetaSetWindowOrg = 0x020B, kMetaSetWindowExt = 0x020C;
constexpr uint32_t kEmrHeader = 1, kEmrEof = 14, kEmrStretchDibits = 81;

// Writes the low byte first, so every field in both formats comes out little-endian; Put32 builds
// on it by writing the low half, then the high half.
void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// Emits a 40-byte DIB info header: size, width, height, one plane, depth, no compression, image
// size, then four zero fields. A positive height is read by the DIB format as rows stored
// bottom-up, so the caller's pixels must already be in that order.
void PutInfoHeader(Bytes& b, int32_t w, int32_t h, uint16_t bpp, uint32_t image_size) {
  Put32(b, 40);
  Put32(b, static_cast<uint32_t>(w));
  Put32(b, static_cast<uint32_t>(h));
  Put16(b, 1);
  Put16(b, bpp);
  Put32(b, 0);  // BI_RGB
  Put32(b, image_size);
  for (int i = 0; i < 4; ++i) Put32(b, 0);
}

// Opening a metafile reads its header and the chain of its records, so that its size and any damage
// there are known before anything is drawn; the records are played when the pixels are first asked
// for, once a decode.
class MetafileDecoder final : public Decoder {
 public:
  MetafileDecoder(std::shared_ptr<const Blob> data, const MetafileLayout& layout)
      : data_(std::move(data)), layout_(layout) {}
  GpGuid RawFormat() const override {
    return layout_.kind == MetafileKind::kEnhanced ? ImageFormatEMF : ImageFormatWMF;
  }
  GpStatus Describe(uint32_t index, FrameInfo* info) override {
    if (index != 0) return InvalidParameter;
    info->width = static_cast<int32_t>(layout_.width);
    info->height = static_cast<int32_t>(layout_.height);
    info->format = PixelFormat32bppARGB;
    return Ok;
  }
  // The frame index is ignored because Describe accepts only frame 0. Any failure reason from the
  // player is recorded even when empty, and an empty reason clears an earlier one for this thread.
  GpStatus Decode(uint32_t, Bitmap& into) override {
    Bitmap picture;
    MetafilePlayResult result;
    std::string why;
    if (GpStatus s = PlayMetafile(*data_, layout_, &picture, &result, &why); s != Ok) {
      SetLoadProblem(why);
      return s;
    }
    // Ownership of the played pixels moves into the caller's bitmap. Nulling picture.pixels leaves
    // the local bitmap pointing at nothing it has handed over.
    into.own = std::move(picture.own);
    into.own_size = picture.own_size;
    into.pixels = picture.pixels;
    into.width = picture.width;
    into.height = picture.height;
    into.stride = picture.stride;
    into.format = PixelFormat32bppARGB;
    into.borrowed = false;
    picture.pixels = nullptr;
    return Ok;
  }

 private:
  std::shared_ptr<const Blob> data_;
  MetafileLayout layout_;
};

}  // namespace

// Probing only classifies the bytes, and its failure leaves the load problem untouched. Surveying
// walks the record chain, so a damaged file is refused here rather than at first draw.
std::unique_ptr<Decoder> OpenMetafile(std::shared_ptr<const Blob> data, GpStatus* status) {
  MetafileKind kind;
  *status = ProbeMetafile(*data, &kind);
  if (*status != Ok) return nullptr;
  MetafileLayout layout;
  std::string why;
  *status = SurveyMetafile(*data, kind, &layout, &why);
  if (*status != Ok) {
    if (!why.empty()) SetLoadProblem(why);
    return nullptr;
  }
  return std::make_unique<MetafileDecoder>(std::move(data), layout);
}

}  // namespace detail

GpStatus GdiWriteMetafile(const char* path, bool enhanced, int32_t width, int32_t height,
                          uint16_t bits_per_pixel, const uint8_t* pixels, size_t size) {
  using detail::Put16;
  using detail::Put32;
  if (!path || !*path || !pixels || width <= 0 || height <= 0) return InvalidParameter;
  if (bits_per_pixel != 24 && bits_per_pixel != 32) return InvalidParameter;
  // Rows are padded to whole 32-bit words. For example, width 3 at 24 bpp gives (72 + 31) / 32 * 4
  // = 12 bytes, so height 2 gives an image of 24 bytes.
  const uint64_t stride = (static_cast<uint64_t>(width) * bits_per_pixel + 31) / 32 * 4;
  const uint64_t image = stride * static_cast<uint64_t>(height);
  // Extra bytes beyond the padded image are ignored. Fewer bytes are refused.
  if (image > size) return InvalidParameter;
  // Keeps the image plus headers inside the signed 32-bit size fields of both formats.
  if (image > 0x7FFFFFF0u - 256) return ValueOverflow;
  detail::Bytes out;
  try {
    out.reserve(static_cast<size_t>(image) + 256);
    if (!enhanced) {
      // WMF coordinates and extents are written as 16-bit fields, so larger sides are refused.
      if (width > 32767 || height > 32767) return ValueOverflow;
      // Placeable header: bounding box in logical units at 96 units an inch.
      detail::Bytes ph;
      Put32(ph, detail::kPlaceableKey);
      Put16(ph, 0);
      Put16(ph, 0), Put16(ph, 0), Put16(ph, static_cast<uint32_t>(width)),
          Put16(ph, static_cast<uint32_t>(height));
      Put16(ph, 96);
      Put32(ph, 0);
      uint16_t sum = 0;
      // The checksum is the XOR of the ten 16-bit words before it, covering the key, the zero
      // field, the bounding box, the 96 units an inch and the zero 32-bit field.
      for (size_t i = 0; i < 20; i += 2) sum ^= static_cast<uint16_t>(ph[i] | ph[i + 1] << 8);
      Put16(ph, sum);
      out = ph;
      // The image size is a multiple of 4, so the DIB header plus bits is always a whole number of
      // words. With the 24-byte example, (40 + 24) / 2 = 32.
      const uint32_t dib_words = static_cast<uint32_t>((40 + image) / 2);
      // Counts the stretch record in words: 3 for size and function, 2 for the raster operation, 1
      // for the colour usage, 8 for the four coordinate pairs, then the DIB. The example gives 14
      // + 32 = 46.
      const uint32_t stretch_words = 3 + 2 + 1 + 8 + dib_words;
      // Adds the 9-word header, the two 5-word window records and the 3-word end record. The
      // example gives 68 words in all.
      const uint32_t total_words = 9 + 5 + 5 + stretch_words + 3;
      Put16(out, 1);  // in memory
      Put16(out, 9);
      Put16(out, 0x0300);
      Put32(out, total_words);
      Put16(out, 0);
      Put32(out, stretch_words);
      Put16(out, 0);
      Put32(out, 5), Put16(out, detail::kMetaSetWindowOrg), Put16(out, 0), Put16(out, 0);
      Put32(out, 5), Put16(out, detail::kMetaSetWindowExt), Put16(out, static_cast<uint32_t>(height)),
          Put16(out, static_cast<uint32_t>(width));
      Put32(out, stretch_words);
      Put16(out, detail::kMetaStretchDib);
      Put32(out, detail::kSrcCopy);
      Put16(out, 0);  // DIB_RGB_COLORS
      Put16(out, static_cast<uint32_t>(height)), Put16(out, static_cast<uint32_t>(width));
      Put16(out, 0), Put16(out, 0);
      Put16(out, static_cast<uint32_t>(height)), Put16(out, static_cast<uint32_t>(width));
      Put16(out, 0), Put16(out, 0);
      detail::PutInfoHeader(out, width, height, bits_per_pixel, static_cast<uint32_t>(image));
      out.insert(out.end(), pixels, pixels + image);
      Put32(out, 3), Put16(out, 0);
    } else {
      // The 108-byte header and the 80-byte fixed part of the stretch record are counted from the
      // fields written below. The bitmap header sits at offset 80 and the bits at 120, as the
      // offsets record.
      const uint32_t header = 108, stretch = static_cast<uint32_t>(80 + 40 + image), eof = 20;
      const uint32_t total = header + stretch + eof;
      Put32(out, detail::kEmrHeader);
      Put32(out, header);
      // Bounds are inclusive pixel coordinates, hence the minus one.
      Put32(out, 0), Put32(out, 0), Put32(out, static_cast<uint32_t>(width - 1)),
          Put32(out, static_cast<uint32_t>(height - 1));
      // Frame in hundredths of a millimetre at 96 dots an inch.
      Put32(out, 0), Put32(out, 0);
      // For example, a width of 96 pixels gives 96 * 2540 / 96 = 2540, which is 25.4 mm.
      Put32(out, static_cast<uint32_t>(static_cast<int64_t>(width) * 2540 / 96));
      Put32(out, static_cast<uint32_t>(static_cast<int64_t>(height) * 2540 / 96));
      Put32(out, detail::kEmfSignature);
      Put32(out, 0x10000);
      Put32(out, total);
      Put32(out, 3);  // records
      Put16(out, 1), Put16(out, 0);
      Put32(out, 0), Put32(out, 0), Put32(out, 0);  // description, palette
      Put32(out, 1920), Put32(out, 1080);           // reference device, pixels
      Put32(out, 508), Put32(out, 286);             // and millimetres
      Put32(out, 0), Put32(out, 0), Put32(out, 0);  // pixel format, OpenGL
      Put32(out, 508000), Put32(out, 286000);       // micrometres
      Put32(out, detail::kEmrStretchDibits);
      Put32(out, stretch);
      Put32(out, 0), Put32(out, 0), Put32(out, static_cast<uint32_t>(width - 1)),
          Put32(out, static_cast<uint32_t>(height - 1));
      Put32(out, 0), Put32(out, 0);  // destination
      Put32(out, 0), Put32(out, 0), Put32(out, static_cast<uint32_t>(width)),
          Put32(out, static_cast<uint32_t>(height));
      Put32(out, 80), Put32(out, 40), Put32(out, 120), Put32(out, static_cast<uint32_t>(image));
      Put32(out, 0);  // DIB_RGB_COLORS
      Put32(out, detail::kSrcCopy);
      Put32(out, static_cast<uint32_t>(width)), Put32(out, static_cast<uint32_t>(height));
      detail::PutInfoHeader(out, width, height, bits_per_pixel, static_cast<uint32_t>(image));
      out.insert(out.end(), pixels, pixels + image);
      // The end record has no palette entries, gives 16 as the palette offset, and repeats its own
      // 20-byte size as its last field.
      Put32(out, detail::kEmrEof), Put32(out, eof), Put32(out, 0), Put32(out, 16), Put32(out, eof);
    }
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  }
  // Nothing reaches the path until the whole file is built in memory.
  return detail::WriteFileAtomic(path, out.data(), out.size());
}

}  // namespace Gdiplus
