// The load dispatcher over bytes from memory: the file's metadata, every reader, the outside decoders
// and the deliveries into an image array.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pictureio/pipeline/image_array.h"
#include "pictureio/pipeline/load.h"
#include "platform/com/bstr.h"
#include "platform/com/fuzz/outside_registry.h"
#include "platform/gdiplus/gdiplus.h"

namespace {
// Every reader's structures fit well within this; larger inputs only take longer.
constexpr size_t kMaxInput = 1 << 16;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The outside decoders (camera raw over LibRaw with its TIFF directory lister, JPEG 2000 over
  // OpenJPEG) and the media objects, as a load reaches them in the program.
  koa::com::fuzz::RegisterOutside("koa-picture-fuzz");
  // Pictures up to 4 M pixels: every reader's paths, without the time of decoding huge ones.
  Gdiplus::GdipSetMaxImagePixels(uint64_t{1} << 22);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static const int fd = memfd_create("picture", 0);
  static const std::u16string path = koa::com::Utf16FromUtf8("/proc/self/fd/" + std::to_string(fd));
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  koa::pictureio::PictureState state;
  SAFEARRAY* array = nullptr;
  koa::pictureio::LoadFile(state, path, {&array, nullptr});
  koa::pictureio::DestroyImageArrayOut(&array);
  koa::pictureio::LoadFrame(state, path, 1, {&array, nullptr});
  koa::pictureio::DestroyImageArrayOut(&array);
  return 0;
}
