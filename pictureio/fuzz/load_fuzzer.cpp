// The load dispatcher over bytes from memory: every reader and the deliveries into an image array.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "pictureio/pipeline/image_array.h"
#include "pictureio/pipeline/load.h"
#include "platform/com/bstr.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No outside decoders: an empty registry of our own.
  char dir[] = "/tmp/koa-pictureio-fuzz-XXXXXX";
  if (mkdtemp(dir) != nullptr) setenv("KOA_REGISTRY_DIR", dir, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("picture", 0);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const std::u16string path = koa::com::Utf16FromUtf8("/proc/self/fd/" + std::to_string(fd));

  koa::pictureio::PictureState state;
  SAFEARRAY* array = nullptr;
  koa::pictureio::LoadFile(state, path, {&array, nullptr});
  koa::pictureio::DestroyImageArrayOut(&array);
  koa::pictureio::LoadFrame(state, path, 1, {&array, nullptr});
  koa::pictureio::DestroyImageArrayOut(&array);
  return 0;
}
