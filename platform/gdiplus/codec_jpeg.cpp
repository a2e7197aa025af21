// JPEG through libjpeg-turbo: decoded straight into B, G, R rows; EXIF kept as property items.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "platform/gdiplus/image.h"
#include "platform/gdiplus/reader.h"

namespace Gdiplus::detail {
namespace {

// libjpeg hands callbacks only the jpeg_error_mgr pointer, so pub must stay the first member for
// ErrorExit to reach jump through it.
struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// Never returns: jumps to the setjmp in ReadHeader, DecodePixels or Compress, whose branch
// destroys the libjpeg object and reports failure.
void ErrorExit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}
// Messages are dropped rather than printed.
void OutputMessage(j_common_ptr) {}
// Negative levels are warnings; trace levels pass silently. The count is tested before it grows,
// so the abort comes on the 10002nd warning.
void EmitMessage(j_common_ptr cinfo, int level) {
  // Corrupt data warnings are not fatal; a flood of them is (a crafted file could spin forever).
  if (level < 0 && cinfo->err->num_warnings++ > 10000) ErrorExit(cinfo);
}

// Progressive files with thousands of tiny scans take very long to decode; real ones have a few.
void ProgressMonitor(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  // The cast is only meaningful for a decompressor, hence the is_decompressor test.
  if (d->is_decompressor && d->input_scan_number > 1000) ErrorExit(cinfo);
}

// What OpenJpeg learns from the header pass and keeps for every later decode.
struct Header {
  int32_t width = 0, height = 0;
  int components = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;
  bool adobe = false;
  float dpi_x = 96.0f, dpi_y = 96.0f;
  Properties properties;
};

// Reads the header only. Objects with destructors are made outside the setjmp frame.
bool ReadHeader(const Blob& data, Header* h, Bytes* exif) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.output_message = OutputMessage;
  err.pub.emit_message = EmitMessage;
  // Nonzero only when ErrorExit jumps back here from inside a libjpeg call.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  // Keeps APP1 markers up to the segment maximum so the EXIF block is still readable after
  // jpeg_read_header.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  h->width = static_cast<int32_t>(cinfo.image_width);
  h->height = static_cast<int32_t>(cinfo.image_height);
  h->components = cinfo.num_components;
  h->space = cinfo.jpeg_color_space;
  h->adobe = cinfo.saw_Adobe_marker;
  if (cinfo.saw_JFIF_marker && cinfo.X_density > 0 && cinfo.Y_density > 0) {
    // Unit 1 is dots per inch, 2 dots per centimetre; e.g. 118 per cm × 2.54 = 299.72 dpi. Unit 0
    // only gives an aspect ratio, so 96 stays.
    if (cinfo.density_unit == 1) {
      h->dpi_x = cinfo.X_density;
      h->dpi_y = cinfo.Y_density;
    } else if (cinfo.density_unit == 2) {
      h->dpi_x = static_cast<float>(cinfo.X_density * 2.54);
      h->dpi_y = static_cast<float>(cinfo.Y_density * 2.54);
    }
  }
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    // Only the first APP1 starting "Exif\0\0" is kept, minus that prefix, so exif begins at the
    // TIFF header.
    if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      exif->assign(m->data + 6, m->data + m->data_length);
      break;
    }
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Decodes into `width` x `height` rows starting at `base`, `stride` bytes apart; three-component
// pictures come out in `rgb_space`.
bool DecodePixels(const Blob& data, const Header& h, int32_t width, int32_t height, uint8_t* base,
                  int64_t stride, J_COLOR_SPACE rgb_space, JSAMPROW* rows, uint8_t* cmyk_row) {
  // A fresh decompressor each call parses the blob's header again; the caller supplies rows and
  // cmyk_row so nothing with a destructor lives across the longjmp.
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.output_message = OutputMessage;
  err.pub.emit_message = EmitMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_progress_mgr progress{};
  progress.progress_monitor = ProgressMonitor;
  cinfo.progress = &progress;
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = h.components == 4;
  if (h.components == 1) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (cmyk) {
    cinfo.out_color_space = JCS_CMYK;
  } else {
    // A libjpeg-turbo extended space (BGR or BGRA), so samples land in the bitmap's byte order
    // directly.
    cinfo.out_color_space = rgb_space;
  }
  jpeg_start_decompress(&cinfo);
  // The output size must match what the caller allocated; a mismatch aborts through the error
  // path.
  if (static_cast<int32_t>(cinfo.output_width) != width ||
      static_cast<int32_t>(cinfo.output_height) != height)
    ErrorExit(reinterpret_cast<j_common_ptr>(&cinfo));
  for (int32_t y = 0; y < height; ++y) rows[y] = base + y * stride;
  while (cinfo.output_scanline < cinfo.output_height) {
    uint32_t y = cinfo.output_scanline;
    // CMYK is read one row at a time into cmyk_row (4 × width bytes) and converted to BGR here.
    if (cmyk) {
      JSAMPROW row = cmyk_row;
      jpeg_read_scanlines(&cinfo, &row, 1);
      uint8_t* d = rows[y];
      for (int32_t x = 0; x < width; ++x) {
        uint32_t c = cmyk_row[4 * x], m = cmyk_row[4 * x + 1], ye = cmyk_row[4 * x + 2],
                 k = cmyk_row[4 * x + 3];
        // Afterwards all four values are 255 minus ink: Adobe files already store them inverted,
        // others are inverted here. Each channel is then its complement scaled by black's; e.g. c
        // = k = 255 (no cyan, no black) gives red 255.
        if (!h.adobe) {
          c = 255 - c;
          m = 255 - m;
          ye = 255 - ye;
          k = 255 - k;
        }
        d[3 * x] = static_cast<uint8_t>(ye * k / 255);
        d[3 * x + 1] = static_cast<uint8_t>(m * k / 255);
        d[3 * x + 2] = static_cast<uint8_t>(c * k / 255);
      }
    } else {
      // libjpeg may return fewer rows than asked; the loop resumes at output_scanline.
      jpeg_read_scanlines(&cinfo, rows + y, cinfo.output_height - y);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Holds the blob and the parsed header; pixels are decoded afresh by each Decode or DecodeInto.
class JpegDecoder final : public Decoder {
 public:
  JpegDecoder(std::shared_ptr<const Blob> data, Header h) : data_(std::move(data)), header_(std::move(h)) {}
  GpGuid RawFormat() const override { return ImageFormatJPEG; }
  GpStatus Describe(uint32_t index, FrameInfo* info) override {
    if (index != 0) return InvalidParameter;
    info->width = header_.width;
    info->height = header_.height;
    // Grey JPEGs become 8-bit indexed; colour and CMYK both come out as 24-bit.
    info->format = header_.components == 1 ? PixelFormat8bppIndexed : PixelFormat24bppRGB;
    info->dpi_x = header_.dpi_x;
    info->dpi_y = header_.dpi_y;
    info->properties = header_.properties;
    return Ok;
  }
  GpStatus Decode(uint32_t index, Bitmap& into) override {
    FrameInfo fi;
    Describe(index, &fi);
    if (GpStatus s = into.Allocate(fi.width, fi.height, fi.format, false); s != Ok) return s;
    // Decoded grey bytes serve as palette indices, so the palette is filled with 256 grey entries.
    if (fi.format == PixelFormat8bppIndexed) SetGreyPalette(into.palette, 256);
    std::vector<JSAMPROW> rows(static_cast<size_t>(fi.height));
    // Scratch for one CMYK row; empty for other pictures, where DecodePixels never reads it.
    Bytes cmyk(header_.components == 4 ? static_cast<size_t>(fi.width) * 4 : 0);
    return DecodePixels(*data_, header_, into.width, into.height, into.pixels, into.stride, JCS_EXT_BGR,
                        rows.data(), cmyk.data())
               ? Ok
               : GenericError;
  }
  // Colour pictures as 24-bit or 32-bit rows (alpha 255), the values the 24-bit decode gives.
  GpStatus DecodeInto(uint32_t index, PixelFormat format, uint8_t* scan0, int64_t stride) override {
    // Grey, CMYK, other frames and other formats get NotImplemented; only three-component pictures
    // decode straight into caller memory.
    if (index != 0 || header_.components != 3 || scan0 == nullptr) return NotImplemented;
    J_COLOR_SPACE space = JCS_EXT_BGR;
    if (format == PixelFormat32bppARGB) {
      space = JCS_EXT_BGRA;
    } else if (format != PixelFormat24bppRGB) {
      return NotImplemented;
    }
    std::vector<JSAMPROW> rows(static_cast<size_t>(header_.height));
    return DecodePixels(*data_, header_, header_.width, header_.height, scan0, stride, space, rows.data(),
                        nullptr)
               ? Ok
               : GenericError;
  }

 private:
  std::shared_ptr<const Blob> data_;
  Header header_;
};

// Encodes the rows at base into a buffer libjpeg allocates through jpeg_mem_dest; the caller frees
// *out with free.
bool Compress(Bitmap& b, int quality, J_COLOR_SPACE space, int components, const uint8_t* base,
              int64_t stride, const Bytes& exif, unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrorExit;
  err.pub.output_message = OutputMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = static_cast<JDIMENSION>(b.width);
  cinfo.image_height = static_cast<JDIMENSION>(b.height);
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.density_unit = 1;
  // Density goes out in dots per inch, rounded; e.g. 299.72 becomes 300. Values outside 0..65535
  // fall back to 96.
  cinfo.X_density = static_cast<UINT16>(b.dpi_x > 0 && b.dpi_x < 65535 ? b.dpi_x + 0.5f : 96);
  cinfo.Y_density = static_cast<UINT16>(b.dpi_y > 0 && b.dpi_y < 65535 ? b.dpi_y + 0.5f : 96);
  jpeg_start_compress(&cinfo, TRUE);
  // The marker has to follow jpeg_start_compress and precede the first scanline.
  if (!exif.empty())
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[16];
    unsigned n = 0;
    // Rows go in batches of up to 16 pointers computed from stride.
    for (; n < 16 && cinfo.next_scanline + n < cinfo.image_height; ++n)
      rows[n] = const_cast<uint8_t*>(base) + static_cast<int64_t>(cinfo.next_scanline + n) * stride;
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::unique_ptr<Decoder> OpenJpeg(std::shared_ptr<const Blob> data, GpStatus* status) {
  *status = UnknownImageFormat;
  // SOI (FF D8) followed by the next marker's FF.
  if (data->size() < 3 || (*data)[0] != 0xFF || (*data)[1] != 0xD8 || (*data)[2] != 0xFF) return nullptr;
  Header h;
  Bytes exif;
  // Past the signature, failures report GenericError unless CheckSize names another status.
  if (!ReadHeader(*data, &h, &exif) || h.width <= 0 || h.height <= 0 ||
      (h.components != 1 && h.components != 3 && h.components != 4)) {
    *status = GenericError;
    return nullptr;
  }
  if (GpStatus s = CheckSize(h.width, h.height); s != Ok) {
    *status = s;
    return nullptr;
  }
  if (!exif.empty()) ParseExifTiff(exif.data(), exif.size(), 0, &h.properties);
  *status = Ok;
  return std::make_unique<JpegDecoder>(std::move(data), std::move(h));
}

GpStatus EncodeJpeg(Bitmap& b, int quality, Bytes* out) {
  if (GpStatus s = b.EnsurePixels(); s != Ok) return s;
  // Clamped because jpeg_set_quality takes a 0..100 scale.
  if (quality < 0) quality = 0;
  if (quality > 100) quality = 100;
  J_COLOR_SPACE space = JCS_EXT_BGR;
  int components = 3;
  const uint8_t* base = b.pixels;
  int64_t stride = b.stride;
  Bytes converted;
  // 24-bit rows are already BGR and pass through unchanged; 32-bit rows use BGRX, which skips the
  // fourth byte, so alpha is dropped.
  if (b.format == PixelFormat24bppRGB) {
  } else if (b.format == PixelFormat32bppRGB || b.format == PixelFormat32bppARGB) {
    space = JCS_EXT_BGRX;
    components = 4;
  } else if (b.format == PixelFormat8bppIndexed && IsGreyPalette(b.palette) && b.palette.Count == 256) {
    bool identity = true;
    for (uint32_t i = 0; identity && i < 256; ++i) identity = (b.palette.Entries[i] & 0xFF) == i;
    if (identity) {
      space = JCS_GRAYSCALE;
      components = 1;
    }
  }
  // Every format not matched above is converted into a temporary 24-bit buffer.
  if (space == JCS_EXT_BGR && b.format != PixelFormat24bppRGB) {
    stride = StrideFor(b.width, PixelFormat24bppRGB);
    try {
      converted.resize(static_cast<size_t>(stride) * static_cast<size_t>(b.height));
    } catch (const std::bad_alloc&) {
      return OutOfMemory;
    }
    ConvertRect(b.pixels, b.stride, b.format, b.palette, 0, converted.data(), static_cast<int32_t>(stride),
                PixelFormat24bppRGB, b.width, b.height);
    base = converted.data();
  }
  Bytes exif;
  Bytes tiff = BuildExifTiff(b.properties);
  // A JPEG segment holds at most 65535 bytes including its 2-byte length, so the prefix plus TIFF
  // must stay within 65533; a larger block is dropped, not split.
  if (!tiff.empty() && tiff.size() + 6 <= 65533) {
    exif.assign({'E', 'x', 'i', 'f', 0, 0});
    exif.insert(exif.end(), tiff.begin(), tiff.end());
  }
  unsigned char* mem = nullptr;
  unsigned long mem_size = 0;
  bool ok = Compress(b, quality, space, components, base, stride, exif, &mem, &mem_size);
  // The libjpeg buffer is copied out and then released whether or not compression succeeded.
  if (ok && mem) out->assign(mem, mem + mem_size);
  std::free(mem);
  return ok ? Ok : GenericError;
}

}  // namespace Gdiplus::detail
