// The fallback picture decoder: JPEG 2000 files and code streams through OpenJPEG.
#include <openjpeg.h>

#include <cstdio>
#include <cstring>

#include "outside/picture/bgra_frames.h"
#include "outside/picture/picture.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"

namespace koa::outside::picture {
namespace {

// 200 << 20 is 209,715,200 pixels, checked against the header's width x height before any
// decoding.
constexpr uint64_t kMaxPixels = uint64_t{200} << 20;

// Passed as OpenJPEG's info, warning and error handler, so the library's messages are dropped.
void Quiet(const char*, void*) {}

// Which codec the file's first bytes name, or -1.
int CodecOf(const std::string& path) {
  // Reads at most 12 bytes. Only the 12-byte JP2 signature box or the 4-byte start of a bare code
  // stream are recognised; a shorter or other start gives -1, and Decode returns E_FAIL.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return -1;
  unsigned char head[12] = {};
  size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  static const unsigned char kJp2[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if (n >= 12 && std::memcmp(head, kJp2, 12) == 0) return OPJ_CODEC_JP2;
  if (n >= 4 && head[0] == 0xFF && head[1] == 0x4F && head[2] == 0xFF && head[3] == 0x51)
    return OPJ_CODEC_J2K;
  return -1;
}

// A component's sample at (x, y) of the picture grid, scaled to 8 bits.
inline uint8_t Sample(const opj_image_comp_t& c, uint32_t x, uint32_t y) {
  // Maps the picture grid onto the component's subsampled grid and clamps to its last column and
  // row: with dx = 2, x = 5 reads column 2.
  uint32_t cx = c.dx ? x / c.dx : x, cy = c.dy ? y / c.dy : y;
  if (cx >= c.w) cx = c.w - 1;
  if (cy >= c.h) cy = c.h - 1;
  int v = c.data[size_t(cy) * c.w + cx];
  // Signed samples are shifted up by half their range; precision is then scaled to 8 bits. For
  // 12-bit data, 4095 >> 4 = 255. For 1-bit data, 1 << 7 = 128.
  if (c.sgnd) v += 1 << (c.prec - 1);
  if (c.prec > 8) v >>= (c.prec - 8);
  if (c.prec < 8) v <<= (8 - c.prec);
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Owns the three OpenJPEG objects for one Decode call, so every early return frees image, codec
// and stream in that order.
struct Codec {
  opj_stream_t* stream = nullptr;
  opj_codec_t* codec = nullptr;
  opj_image_t* image = nullptr;
  ~Codec() {
    if (image) opj_image_destroy(image);
    if (codec) opj_destroy_codec(codec);
    if (stream) opj_stream_destroy(stream);
  }
};

class CFallbackImageDecoder final : public com::ObjectRoot, public IFallbackImageDecoder {
 public:
  KOA_IUNKNOWN_IMPL

  KOA_DISPATCH_NO_MEMBERS

  HRESULT Decode(BSTR path, IUnknown** frame, LONG*) override {
    if (!frame) return E_POINTER;
    *frame = nullptr;
    std::string p = com::Utf8FromBstr(path);
    int kind = CodecOf(p);
    if (kind < 0) return E_FAIL;
    Codec c;
    c.stream = opj_stream_create_default_file_stream(p.c_str(), OPJ_TRUE);
    c.codec = opj_create_decompress(static_cast<OPJ_CODEC_FORMAT>(kind));
    // If either creation fails, the other object is still freed by Codec's destructor.
    if (!c.stream || !c.codec) return E_OUTOFMEMORY;
    opj_set_info_handler(c.codec, Quiet, nullptr);
    opj_set_warning_handler(c.codec, Quiet, nullptr);
    opj_set_error_handler(c.codec, Quiet, nullptr);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    if (!opj_setup_decoder(c.codec, &params) || !opj_read_header(c.stream, c.codec, &c.image) || !c.image)
      return E_FAIL;
    // The size is known from the header: refuse pictures too large before decoding them.
    const uint64_t w = uint64_t(c.image->x1) - c.image->x0, h = uint64_t(c.image->y1) - c.image->y0;
    // Rejects empty or reversed extents, pictures over the pixel cap, and sides that would not fit
    // the LONG that MakeBgraFrame takes.
    if (c.image->x1 <= c.image->x0 || c.image->y1 <= c.image->y0 || w * h > kMaxPixels || w > 0x7FFFFFFF ||
        h > 0x7FFFFFFF)
      return E_FAIL;
    // One to four components are accepted: grey, grey plus alpha, RGB, or RGBA.
    if (c.image->numcomps < 1 || c.image->numcomps > 4) return E_FAIL;
    if (!opj_decode(c.codec, c.stream, c.image) || !opj_end_decompress(c.codec, c.stream)) return E_FAIL;
    for (uint32_t i = 0; i < c.image->numcomps; ++i) {
      const opj_image_comp_t& comp = c.image->comps[i];
      // Checked after decoding because Sample indexes data and uses w-1 and h-1; precision 1 to 31
      // keeps its shifts defined.
      if (!comp.data || comp.w == 0 || comp.h == 0 || comp.prec < 1 || comp.prec > 31) return E_FAIL;
    }
    BYTE* px = nullptr;
    HRESULT hr = MakeBgraFrame(LONG(w), LONG(h), kColourSpaceBGRA32 | kColourSpaceBottomUp, frame, &px);
    if (FAILED(hr)) return hr;
    const opj_image_comp_t* comps = c.image->comps;
    const uint32_t n = c.image->numcomps;
    // With one or two components, grey is copied into red, green and blue. Alpha comes from the
    // last component when there are two or four, and is 255 otherwise.
    const bool colour = n >= 3;
    for (uint32_t y = 0; y < h; ++y) {
      // Picture row y is stored at buffer row h-1-y because the frame is declared bottom-up.
      uint8_t* dst = px + size_t(h - 1 - y) * w * 4;  // bottom-up
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t r = Sample(comps[0], x, y);
        uint8_t g = colour ? Sample(comps[1], x, y) : r;
        uint8_t b = colour ? Sample(comps[2], x, y) : r;
        uint8_t a = (n == 2 || n == 4) ? Sample(comps[n - 1], x, y) : 255;
        dst[4 * x] = b;
        dst[4 * x + 1] = g;
        dst[4 * x + 2] = r;
        dst[4 * x + 3] = a;
      }
    }
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IidOf<IFallbackImageDecoder>)
      return static_cast<IFallbackImageDecoder*>(this);
    return nullptr;
  }
};

}  // namespace

KOA_OBJECT_ENTRY(CLSID_CFallbackImageDecoder, CFallbackImageDecoder, "KoaPicture.FallbackImageDecoder",
                 "KoaPicture.FallbackImageDecoder.1", "FallbackImageDecoder Class")

}  // namespace koa::outside::picture
