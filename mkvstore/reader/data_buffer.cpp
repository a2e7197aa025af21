/*
 * Gives libmatroska data buffers that own a new[] array and free it through their own callback.
 */
#include "mkvstore/reader/data_buffer.h"

#include <new>

namespace koa::mkv {

KOADataBuffer::KOADataBuffer(uint32_t size)
    : libmatroska::DataBuffer(new (std::nothrow) binary[size == 0 ? 1 : size], size, &FreeArray) {
  // A zero size still allocates one byte. A failed nothrow allocation leaves a null buffer, whose
  // size is set to 0.
  if (myBuffer == nullptr) mySize = 0;
}

bool KOADataBuffer::FreeArray(const libmatroska::DataBuffer& buffer) {
  delete[] static_cast<const KOADataBuffer&>(buffer).myBuffer;
  return true;
}

void ReleaseDataBuffer(libmatroska::DataBuffer* buffer) {
  if (buffer == nullptr) return;
  buffer->FreeBuffer(*buffer);
  delete buffer;
}

}  // namespace koa::mkv
