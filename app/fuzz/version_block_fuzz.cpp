/*
 * Fuzz entry point that runs the ELF section finder and the version block parser over the same
 * input bytes.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "app/version_block.h"

// The ELF section finder and the block parser both read outside files.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto section = koa::version::FindElfSection(
      [&](std::uint64_t off, void* out, std::size_t n) {
        // The bounds test is written so it cannot overflow. For example, off 10 with size 8 fails
        // at once, before size - off is computed.
        if (off > size || n > size - off) return false;
        std::memcpy(out, data + off, n);
        return true;
      },
      size, koa::version::kSectionName);
  // A found section larger than the limit is treated as a crash.
  if (section && section->size() > koa::version::kMaxSectionBytes) __builtin_trap();
  const auto block =
      koa::version::ParseVersionBlock(std::string_view(reinterpret_cast<const char*>(data), size));
  if (block) (void)block->Query("\\StringFileInfo\\040904b0", "FileVersion");
  return 0;
}
