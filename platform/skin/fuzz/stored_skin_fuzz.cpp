// Stored-skin unpacking on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "platform/skin/skin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto archive = koa::skin::TspSkinArchive::Unpack(data, size);
    (void)archive;
  } catch (const koa::skin::ESkinError&) {
  }
  return 0;
}
