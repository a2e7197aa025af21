// The video frame converter: brings uncompressed frames to the size and colour space of a video
// format (32-bit BGRA top-down or bottom-up, or I420), scaling with libswscale.
extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "outside/formats/formats.h"
#include "outside/media/media_data.h"
#include "outside/media/padded_frame.h"
#include "platform/com/dispatch_table.h"
#include "platform/com/module.h"

namespace koa::outside {
namespace {

// Limit on width and height, applied to both the input frames and the output format.
constexpr LONG kMaxDimension = 32768;

// A picture as its plane pointers and strides. For BGRA only index 0 is used; I420 uses Y, U and
// V.
struct Layout {
  LONG space = 0;  // without the bottom-up bit
  bool bottomUp = false;
  LONG width = 0, height = 0;
  BYTE* planes[3] = {};
  LONG strides[3] = {};
};

bool Supported(LONG space) {
  return space == kColourSpaceBGRA32 || space == kColourSpaceI420;
}

// Bytes of a packed frame of this layout.
uint64_t PackedSize(LONG space, LONG w, LONG h) {
  if (space == kColourSpaceBGRA32) return uint64_t(w) * h * 4;
  uint64_t cw = (uint64_t(w) + 1) / 2, ch = (uint64_t(h) + 1) / 2;
  return uint64_t(w) * h + 2 * cw * ch;
}

// Plane pointers and strides of a packed frame in buf.
void PackedPlanes(LONG space, LONG w, LONG h, BYTE* buf, Layout* l) {
  if (space == kColourSpaceBGRA32) {
    l->planes[0] = buf;
    l->strides[0] = w * 4;
    return;
  }
  LONG cw = (w + 1) / 2, ch = (h + 1) / 2;
  l->planes[0] = buf;
  l->strides[0] = w;
  l->planes[1] = buf + size_t(w) * h;
  l->strides[1] = cw;
  l->planes[2] = l->planes[1] + size_t(cw) * ch;
  l->strides[2] = cw;
}

// Reads the frame's colour space, size and planes, and rejects unsupported spaces and out-of-range
// sizes. When plane 0 is null the packed layout of the buffer replaces whatever plane and stride
// values were read. Every plane the space needs must end up with a non-null pointer and a nonzero
// stride.
HRESULT ReadLayout(IUncompressedVideoFrame* f, Layout* l) {
  LONG space = 0;
  f->get_ColorSpace(&space);
  f->get_Width(&l->width);
  f->get_Height(&l->height);
  l->bottomUp = (space & kColourSpaceBottomUp) != 0;
  l->space = space & ~kColourSpaceBottomUp;
  if (!Supported(l->space) || l->width <= 0 || l->height <= 0 || l->width > kMaxDimension ||
      l->height > kMaxDimension)
    return E_INVALIDARG;
  int planes = l->space == kColourSpaceI420 ? 3 : 1;
  for (int i = 0; i < planes; ++i) {
    f->get_Plane(i, &l->planes[i]);
    f->get_Stride(i, &l->strides[i]);
  }
  if (!l->planes[0]) {
    // No planes set: the frame's buffer holds a packed picture.
    BYTE* buf = nullptr;
    LONG size = 0;
    f->get_Buffer(&buf);
    f->get_DataSize(&size);
    // The buffer must hold at least one packed picture of the stated size.
    if (!buf || uint64_t(size) < PackedSize(l->space, l->width, l->height)) return E_INVALIDARG;
    PackedPlanes(l->space, l->width, l->height, buf, l);
  }
  for (int i = 0; i < planes; ++i)
    if (!l->planes[i] || l->strides[i] == 0) return E_INVALIDARG;
  return S_OK;
}

// Keeps an optional target format. Convert returns a matching or unconverted frame as is;
// otherwise it duplicates the frame's properties, gives the copy a packed buffer in the target
// layout, and scales into it. The libswscale context and both padded frames persist across calls
// and are reused while sizes and formats stay the same.
class CVideoFrameConverter final : public com::ObjectRoot, public IVideoFrameConverter {
 public:
  KOA_IUNKNOWN_IMPL
  ~CVideoFrameConverter() override { sws_freeContext(sws_); }

  KOA_DISPATCH_NO_MEMBERS

  HRESULT put_OutputFormat(IUnknown* format) override {
    // A null format turns conversion off, so later frames pass through unchanged.
    if (!format) {
      hasOutput_ = false;
      return S_OK;
    }
    com::ComPtr<IKOAVideoFormat> vf;
    if (FAILED(format->QueryInterface(IidOf<IKOAVideoFormat>, vf.PutVoid()))) return E_NOINTERFACE;
    LONG w = 0, h = 0, space = 0;
    vf->get_Width(&w);
    vf->get_Height(&h);
    vf->get_ColorSpace(&space);
    // These are the same checks ReadLayout applies, so Convert's target is always one Scale can
    // handle.
    if (!Supported(space & ~kColourSpaceBottomUp) || w <= 0 || h <= 0 || w > kMaxDimension ||
        h > kMaxDimension)
      return E_INVALIDARG;
    outWidth_ = w;
    outHeight_ = h;
    outSpace_ = space;
    // Kept only so that get_OutputFormat can hand back the same object.
    format_ = format;
    hasOutput_ = true;
    return S_OK;
  }
  HRESULT get_OutputFormat(IUnknown** format) override {
    if (!format) return E_POINTER;
    return format_.CopyTo(format);
  }
  // Positions 9 to 19 of the interface, which are never used, answer E_NOTIMPL.
  HRESULT Reserved9() override { return E_NOTIMPL; }
  HRESULT Reserved10() override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT Reserved13() override { return E_NOTIMPL; }
  HRESULT Reserved14() override { return E_NOTIMPL; }
  HRESULT Reserved15() override { return E_NOTIMPL; }
  HRESULT Reserved16() override { return E_NOTIMPL; }
  HRESULT Reserved17() override { return E_NOTIMPL; }
  HRESULT Reserved18() override { return E_NOTIMPL; }
  HRESULT Reserved19() override { return E_NOTIMPL; }

  HRESULT Convert(IUnknown* in, IUnknown** out) override {
    if (!in || !out) return E_POINTER;
    *out = nullptr;
    com::ComPtr<IUncompressedVideoFrame> src;
    if (FAILED(in->QueryInterface(IID_IUncompressedVideoFrame, src.PutVoid()))) return E_NOINTERFACE;
    Layout from;
    if (HRESULT hr = ReadLayout(src, &from); FAILED(hr)) return hr;
    // The bottom-up bit is put back so the comparison is made against outSpace_, which keeps it.
    LONG fullSpace = from.space | (from.bottomUp ? kColourSpaceBottomUp : 0);
    // With no target, or a target the frame already matches, the caller gets the input object
    // itself with one more reference, not a copy.
    if (!hasOutput_ || (fullSpace == outSpace_ && from.width == outWidth_ && from.height == outHeight_)) {
      in->AddRef();
      *out = in;
      return S_OK;
    }
    Layout to;
    to.space = outSpace_ & ~kColourSpaceBottomUp;
    to.bottomUp = (outSpace_ & kColourSpaceBottomUp) != 0;
    to.width = outWidth_;
    to.height = outHeight_;
    com::ComPtr<IUnknown> dupUnknown;
    // Only the properties are duplicated. Plane pointers into the source's own buffer come across
    // as null, but pointers elsewhere come across unchanged, which is why every plane is rewritten
    // below.
    HRESULT hr = src->CreateDuplicate(kDuplicateProperties, dupUnknown.Put());
    if (FAILED(hr)) return hr;
    auto dst = dupUnknown.As<IUncompressedVideoFrame>();
    if (!dst) return E_NOINTERFACE;
    hr = dst->AllocateBuffer(LONG(PackedSize(to.space, to.width, to.height)));
    if (FAILED(hr)) return hr;
    BYTE* buf = nullptr;
    dst->get_Buffer(&buf);
    PackedPlanes(to.space, to.width, to.height, buf, &to);
    // All three planes are written. For a BGRA target, planes 1 and 2 stay null with stride 0 from
    // Layout's defaults, which clears anything carried over.
    for (int i = 0; i < 3; ++i) {
      dst->put_Plane(i, to.planes[i]);
      dst->put_Stride(i, to.strides[i]);
    }
    dst->put_Plane(3, nullptr);
    dst->put_Width(to.width);
    dst->put_Height(to.height);
    dst->put_ColorSpace(outSpace_);
    // On failure, dupUnknown releases the half-filled duplicate.
    if (!Scale(from, to)) return E_FAIL;
    *out = dupUnknown.Detach();
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IID_IVideoFrameConverter)
      return static_cast<IVideoFrameConverter*>(this);
    return nullptr;
  }

 private:
  // Only the two supported spaces reach here, so anything other than BGRA is I420.
  static AVPixelFormat PixelFormat(LONG space) {
    return space == kColourSpaceBGRA32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_YUV420P;
  }
  // Bottom-up pictures are read or written through a pointer to their last row and a negative stride.
  static void Orient(const Layout& l, const uint8_t* planes[3], int strides[3]) {
    int count = l.space == kColourSpaceI420 ? 3 : 1;
    for (int i = 0; i < 3; ++i) {
      planes[i] = nullptr;
      strides[i] = 0;
    }
    for (int i = 0; i < count; ++i) {
      // Chroma planes have half the rows, rounded up: a height of 5 gives 3.
      LONG rows = i == 0 ? l.height : (l.height + 1) / 2;
      planes[i] = l.planes[i];
      strides[i] = l.strides[i];
      if (l.bottomUp) {
        // Starts at the last row and steps backwards: the pointer moves forward (rows - 1) strides
        // and the stride is negated.
        planes[i] = l.planes[i] + ptrdiff_t(rows - 1) * l.strides[i];
        strides[i] = -l.strides[i];
      }
    }
  }
  // Copies between a picture of layout l, oriented as l says, and a padded top-down frame.
  static void CopyPlanes(const Layout& l, AVFrame& padded, bool toPadded) {
    const uint8_t* planes[3];
    int strides[3];
    Orient(l, planes, strides);
    int count = l.space == kColourSpaceI420 ? 3 : 1;
    for (int i = 0; i < count; ++i) {
      // Bytes per row to copy: width * 4 for BGRA; for I420, the width for luma and (width + 1) /
      // 2 for chroma.
      int bytes = l.space == kColourSpaceBGRA32 ? l.width * 4 : i == 0 ? l.width : (l.width + 1) / 2;
      int rows = i == 0 ? l.height : (l.height + 1) / 2;
      if (toPadded)
        av_image_copy_plane(padded.data[i], padded.linesize[i], planes[i], strides[i], bytes, rows);
      else
        av_image_copy_plane(const_cast<uint8_t*>(planes[i]), strides[i], padded.data[i], padded.linesize[i],
                            bytes, rows);
    }
  }
  // Scales between padded frames (padded_frame.h says why), the pictures copied in and out.
  bool Scale(const Layout& from, const Layout& to) {
    // sws_getCachedContext returns the same context when the parameters are unchanged, and
    // otherwise frees it and makes a new one.
    sws_ = sws_getCachedContext(sws_, from.width, from.height, PixelFormat(from.space), to.width, to.height,
                                PixelFormat(to.space), SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws_ || !KeepPadded(paddedIn_, PixelFormat(from.space), from.width, from.height) ||
        !KeepPadded(paddedOut_, PixelFormat(to.space), to.width, to.height))
      return false;
    CopyPlanes(from, *paddedIn_, true);
    // sws_scale returns the number of output rows written; anything short of the full target
    // height counts as failure.
    if (sws_scale(sws_, paddedIn_->data, paddedIn_->linesize, 0, from.height, paddedOut_->data,
                  paddedOut_->linesize) != to.height)
      return false;
    // Copies the result into the duplicate's packed buffer, flipping it when the target is
    // bottom-up.
    CopyPlanes(to, *paddedOut_, false);
    return true;
  }

  bool hasOutput_ = false;
  LONG outWidth_ = 0, outHeight_ = 0, outSpace_ = 0;
  com::ComPtr<IUnknown> format_;
  SwsContext* sws_ = nullptr;
  PaddedFrame paddedIn_, paddedOut_;
};

}  // namespace

KOA_OBJECT_ENTRY(CLSID_CVideoFrameConverter, CVideoFrameConverter, "KoaMedia.VideoFrameConverter",
                 "KoaMedia.VideoFrameConverter.1", "VideoFrameConverter Class")

}  // namespace koa::outside
