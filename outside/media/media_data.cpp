/*
 * Defines the out-of-line members of the uncompressed video frame and the audio buffer, and
 * registers the three sample classes with the module. The video frame's hooks keep its plane
 * pointers consistent with its own buffer when the frame is duplicated or its buffer is replaced.
 * The audio buffer's getters read the WAVEFORMATEX header that starts its data.
 */
#include "outside/media/media_data.h"

#include "platform/com/module.h"

namespace koa::outside {

// Called by CreateDuplicate after the buffer has been copied, so a plane that pointed into this
// buffer is moved to the same offset in d's buffer. Plane pointers that lie outside the buffer are
// copied unchanged.
void CUncompressedVideoFrame::CopyFieldsTo(CUncompressedVideoFrame& d, bool withData) const {
  d.colourSpace_ = colourSpace_;
  d.width_ = width_;
  d.height_ = height_;
  d.aspectX_ = aspectX_;
  d.aspectY_ = aspectY_;
  d.fieldMode_ = fieldMode_;
  const BYTE* begin = buffer_.data();
  const BYTE* end = begin + buffer_.size();
  for (int i = 0; i < kPlanes; ++i) {
    d.strides_[i] = strides_[i];
    BYTE* p = planes_[i];
    if (p && !buffer_.empty() && p >= begin && p < end) {
      // A plane in our own buffer moves with the data, or is dropped when the data is not copied.
      d.planes_[i] = withData ? d.buffer_.data() + (p - begin) : nullptr;
    } else {
      d.planes_[i] = p;
    }
  }
}

// Nulls every plane pointer that points into the old block.
void CUncompressedVideoFrame::BufferReplaced(const BYTE* old, size_t size) {
  if (!old || size == 0) return;
  for (BYTE*& p : planes_)
    if (p >= old && p < old + size) p = nullptr;
}

bool CAudioBuffer::Header(WAVEFORMATEX* h) const {
  // Both the allocated bytes and the data size must cover the header; otherwise each getter
  // answers E_UNEXPECTED.
  if (buffer_.size() < sizeof(WAVEFORMATEX) || dataSize_ < LONG(sizeof(WAVEFORMATEX))) return false;
  std::memcpy(h, buffer_.data(), sizeof *h);
  return true;
}

HRESULT CAudioBuffer::get_FormatTag(LONG* v) {
  WAVEFORMATEX h;
  return Header(&h) ? Out(v, h.wFormatTag) : E_UNEXPECTED;
}
HRESULT CAudioBuffer::get_Channels(LONG* v) {
  WAVEFORMATEX h;
  return Header(&h) ? Out(v, h.nChannels) : E_UNEXPECTED;
}
HRESULT CAudioBuffer::get_SampleRate(LONG* v) {
  WAVEFORMATEX h;
  return Header(&h) ? Out(v, h.nSamplesPerSec) : E_UNEXPECTED;
}
HRESULT CAudioBuffer::get_BitsPerSample(LONG* v) {
  WAVEFORMATEX h;
  return Header(&h) ? Out(v, h.wBitsPerSample) : E_UNEXPECTED;
}
HRESULT CAudioBuffer::get_SampleCount(LONG* v) {
  WAVEFORMATEX h;
  if (!Header(&h)) return E_UNEXPECTED;
  // Frames are counted after the header and its extension. For example, with the header, no
  // extension and 400 more bytes, 2 channels of 16 bits give 100. A data size smaller than the
  // header gives 0.
  uint64_t frame = uint64_t(h.nChannels) * (h.wBitsPerSample / 8);
  uint64_t skip = sizeof(WAVEFORMATEX) + uint64_t(h.cbSize);
  uint64_t payload = uint64_t(dataSize_) > skip ? uint64_t(dataSize_) - skip : 0;
  return Out(v, frame ? LONG(payload / frame) : 0);
}

KOA_OBJECT_ENTRY(CLSID_CCompressedVideoFrame, CCompressedVideoFrame, "KoaMedia.CompressedVideoFrame",
                 "KoaMedia.CompressedVideoFrame.1", "CompressedVideoFrame Class")
KOA_OBJECT_ENTRY(CLSID_CUncompressedVideoFrame, CUncompressedVideoFrame, "KoaMedia.UncompressedVideoFrame",
                 "KoaMedia.UncompressedVideoFrame.1", "UncompressedVideoFrame Class")
KOA_OBJECT_ENTRY(CLSID_CAudioBuffer, CAudioBuffer, "KoaMedia.AudioBuffer", "KoaMedia.AudioBuffer.1",
                 "AudioBuffer Class")

}  // namespace koa::outside
