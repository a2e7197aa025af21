// Frame buffers handed out by the track readers.
#pragma once

#include <matroska/KaxBlock.h>

#include <cstdint>
#include <memory>

namespace koa::mkv {

// A libmatroska data buffer that owns its bytes. Frame handlers return new frames in it; the receiver
// releases it with FreeBuffer() and then deletes the object (see ReleaseDataBuffer).
class KOADataBuffer : public libmatroska::DataBuffer {
 public:
  explicit KOADataBuffer(uint32_t size);

 private:
  static bool FreeArray(const libmatroska::DataBuffer& buffer);
};

// Frees the bytes of a buffer that belongs to the caller and deletes the buffer object.
void ReleaseDataBuffer(libmatroska::DataBuffer* buffer);

struct DataBufferDeleter {
  void operator()(libmatroska::DataBuffer* b) const { ReleaseDataBuffer(b); }
};
using OwnedDataBuffer = std::unique_ptr<libmatroska::DataBuffer, DataBufferDeleter>;

}  // namespace koa::mkv
