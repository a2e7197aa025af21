// A byte stream in memory, as picture objects write their file form into one.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/com/object.h"

// The stream interface cut down to its Read and Write entries; the protected destructor stops
// callers from deleting through this type, so lifetime runs through the IUnknown reference count.
struct IStream : IUnknown {
  KOA_INTERFACE_ID("0000000C-0000-0000-C000-000000000046");
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;

 protected:
  ~IStream() = default;
};

namespace koa::pictureio {

// Reads and writes share one position that only moves forward; bytes() returns the whole buffer
// whatever that position is.
class MemoryStream final : public IStream, public koa::com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL

  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    if (buffer == nullptr && size != 0) return E_POINTER;
    // Copies at most `size` bytes from what lies past the position; asking for 10 bytes with 4
    // left copies 4, sets *read to 4 and returns S_FALSE.
    const size_t n = std::min<size_t>(size, bytes_.size() - position_);
    if (n != 0) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    if (read != nullptr) *read = static_cast<ULONG>(n);
    return n == size ? S_OK : S_FALSE;
  }
  HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
    if (buffer == nullptr && size != 0) return E_POINTER;
    try {
      const auto* p = static_cast<const uint8_t*>(buffer);
      // Writing past the end first grows the buffer; if growing throws, E_OUTOFMEMORY comes back
      // and the position stays where it was.
      if (position_ + size > bytes_.size()) bytes_.resize(position_ + size);
      if (size != 0) std::memcpy(bytes_.data() + position_, p, size);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    position_ += size;
    if (written != nullptr) *written = size;
    return S_OK;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void* QueryInternal(REFIID iid) override {
    return iid == IStream::iid ? static_cast<IStream*>(this) : nullptr;
  }

  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

}  // namespace koa::pictureio
