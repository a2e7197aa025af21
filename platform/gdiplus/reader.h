// Internal: a bounds-checked reader over bytes held in memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Gdiplus::detail {

// Failure is sticky: a read past the end clears ok_ and moves to the end. All later reads then
// fail and give 0, so a run of reads can be checked once through ok().
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t pos() const { return pos_; }
  size_t size() const { return size_; }
  size_t left() const { return size_ - pos_; }
  bool ok() const { return ok_; }
  const uint8_t* data() const { return data_; }

  // Seeking exactly to the end is allowed and leaves nothing to read.
  bool Seek(size_t pos) {
    if (pos > size_) return Fail();
    pos_ = pos;
    return true;
  }
  bool Skip(size_t n) {
    if (n > left()) return Fail();
    pos_ += n;
    return true;
  }
  // A pointer to the next n bytes, or null (and the reader fails) when they are not all there.
  const uint8_t* Take(size_t n) {
    if (n > left()) {
      Fail();
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  uint8_t U8() {
    const uint8_t* p = Take(1);
    return p ? p[0] : 0;
  }
  // Failed reads give 0; call ok() to tell that apart from a real zero.
  uint16_t U16le() {
    const uint8_t* p = Take(2);
    return p ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
  }
  uint32_t U32le() {
    const uint8_t* p = Take(4);
    return p ? static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24) : 0;
  }
  uint16_t U16be() {
    const uint8_t* p = Take(2);
    return p ? static_cast<uint16_t>(p[0] << 8 | p[1]) : 0;
  }
  uint32_t U32be() {
    const uint8_t* p = Take(4);
    return p ? static_cast<uint32_t>(static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]) : 0;
  }
  // The bits are reinterpreted as signed, so 0xFFFFFFFF gives -1.
  int32_t S32le() { return static_cast<int32_t>(U32le()); }

 private:
  bool Fail() {
    ok_ = false;
    pos_ = size_;
    return false;
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The low byte goes first, and bits above 16 of v are dropped.
inline void PutU16le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace Gdiplus::detail
