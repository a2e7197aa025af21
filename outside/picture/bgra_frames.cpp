/*
 * Makes and reads uncompressed BGRA frames and writes files through a temporary file.
 * MakeBgraFrame allocates a packed frame with stride width x 4 and returns its buffer for the
 * caller to fill. ReadBgraFrame copies either plane 0 or the packed buffer into top-down rows,
 * flipping frames marked bottom-up. PendingFile wraps an OutputFile: Open first discards any
 * earlier file, and Commit writes and commits, abandoning the temporary file on failure.
 * WriteFileInPlace is Open followed by Commit.
 */
#include "outside/picture/bgra_frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "outside/media/media_data.h"

namespace koa::outside::picture {

HRESULT MakeBgraFrame(LONG width, LONG height, LONG space, IUnknown** frame, BYTE** pixels) {
  if (!frame || !pixels) return E_POINTER;
  *frame = nullptr;
  *pixels = nullptr;
  if (width <= 0 || height <= 0) return E_INVALIDARG;
  // The product is taken in 64 bits so large sides cannot wrap before the limit check: 10000x10000
  // gives 400,000,000 bytes, which is compared with kMaxSampleBytes before being narrowed to LONG.
  const uint64_t size = uint64_t(width) * uint64_t(height) * 4;
  if (size > uint64_t(kMaxSampleBytes)) return E_OUTOFMEMORY;
  com::ComPtr<IUncompressedVideoFrame> f;
  HRESULT hr = com::Create<CUncompressedVideoFrame>(nullptr, IID_IUncompressedVideoFrame, f.PutVoid());
  if (FAILED(hr)) return hr;
  if (FAILED(hr = f->AllocateBuffer(LONG(size)))) return hr;
  BYTE* buf = nullptr;
  f->get_Buffer(&buf);
  if (!buf) return E_OUTOFMEMORY;
  f->put_DataSize(LONG(size));
  f->put_Width(width);
  f->put_Height(height);
  f->put_AspectX(width);
  f->put_AspectY(height);
  f->put_FieldMode(0);
  f->put_ColorSpace(space);
  f->put_Stride(0, width * 4);
  f->put_Plane(0, buf);
  *pixels = buf;
  return f->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(frame));
}

HRESULT ReadBgraFrame(IUnknown* frame, BgraPicture* picture) {
  if (!frame || !picture) return E_POINTER;
  com::ComPtr<IUncompressedVideoFrame> f;
  if (FAILED(frame->QueryInterface(IID_IUncompressedVideoFrame, f.PutVoid()))) return E_NOINTERFACE;
  LONG space = 0, w = 0, h = 0, stride = 0, size = 0;
  BYTE* plane = nullptr;
  f->get_ColorSpace(&space);
  f->get_Width(&w);
  f->get_Height(&h);
  f->get_Plane(0, &plane);
  f->get_Stride(0, &stride);
  if ((space & ~kColourSpaceBottomUp) != kColourSpaceBGRA32 || w <= 0 || h <= 0) return E_INVALIDARG;
  // A frame without plane 0 is read from its buffer as packed rows, and DataSize must cover all w
  // x h x 4 bytes.
  if (!plane) {
    // A packed picture in the buffer.
    f->get_Buffer(&plane);
    f->get_DataSize(&size);
    stride = w * 4;
    if (!plane || uint64_t(size) < uint64_t(w) * uint64_t(h) * 4) return E_INVALIDARG;
  }
  // The stride must hold at least one row of pixels, and stride x height must stay under the
  // sample limit.
  if (stride < w * 4 || uint64_t(stride) * uint64_t(h) > uint64_t(kMaxSampleBytes)) return E_INVALIDARG;
  const bool bottom_up = (space & kColourSpaceBottomUp) != 0;
  picture->width = w;
  picture->height = h;
  try {
    picture->pixels.resize(size_t(w) * size_t(h) * 4);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (LONG y = 0; y < h; ++y) {
    // For bottom-up frames, output row y comes from source row h-1-y: with h = 3, row 0 is copied
    // from source row 2.
    const BYTE* src = plane + ptrdiff_t(bottom_up ? h - 1 - y : y) * stride;
    std::memcpy(picture->pixels.data() + size_t(y) * w * 4, src, size_t(w) * 4);
  }
  // Preset to 0 so the duration stays 0 if get_Duration leaves it unwritten.
  picture->duration_ms = 0;
  f->get_Duration(&picture->duration_ms);
  return S_OK;
}

bool WriteFileInPlace(const std::string& path, const std::vector<uint8_t>& data) {
  PendingFile f;
  return f.Open(path) && f.Commit(data);
}

bool PendingFile::Open(const std::string& path) {
  Discard();
  return !path.empty() && out_.Open(path);
}

void PendingFile::Discard() {
  out_.Abandon();
}

bool PendingFile::Commit(const std::vector<uint8_t>& data) {
  if (!IsOpen()) return false;
  const bool ok = out_.Write(data.data(), data.size()) && out_.Commit();
  // A failed write or commit abandons the temporary file, so nothing partial is left beside the
  // path.
  if (!ok) out_.Abandon();
  return ok;
}

}  // namespace koa::outside::picture
