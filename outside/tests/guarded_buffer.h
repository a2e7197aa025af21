// A buffer for checks of code that may write past its output: libswscale's own code, which the
// sanitizers do not see.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace koa::outside {

// `size` bytes that end right where an inaccessible page begins: a write past them faults, whoever
// makes it. data() is null when the pages could not be had.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (size + page - 1) / page * page;
    void* m = mmap(nullptr, pages_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(m);
    if (mprotect(base_ + pages_, page, PROT_NONE) == 0) data_ = base_ + pages_ - size;
  }
  ~GuardedBuffer() {
    if (base_) munmap(base_, pages_ + static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  uint8_t* data() const { return data_; }

 private:
  size_t pages_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

}  // namespace koa::outside
