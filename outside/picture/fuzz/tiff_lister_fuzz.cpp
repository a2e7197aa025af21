// The camera-raw decoder's TIFF directory lister over arbitrary bytes. Every directory it lists lies
// inside the file after the header and is listed once, every maker note lies inside the file, and the
// list stays short.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "outside/picture/tiff_lister.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Directories and their entries fit well within this; larger inputs only take longer.
  if (size > (1 << 16)) return 0;
  const std::vector<uint8_t> file(data, data + size);
  std::vector<koa::outside::picture::TiffDirectory> dirs;
  int32_t mark = 0;
  const bool listed = koa::outside::picture::ListTiffDirectories(file.data(), file.size(), &dirs, &mark);
  if (listed != !dirs.empty() || dirs.size() > 64) std::abort();
  if (listed && mark != 0x4949 && mark != 0x4D4D) std::abort();
  std::set<int32_t> directories;
  for (const auto& d : dirs) {
    if (d.kind != 0 && d.kind != 0x8769 && d.kind != 0x927C) std::abort();
    if (d.offset < 0 || static_cast<size_t>(d.offset) >= size || d.base != 0) std::abort();
    if (d.kind != 0x927C && (d.offset < 8 || !directories.insert(d.offset).second)) std::abort();
  }
  return 0;
}
