// Stored-skin loading on arbitrary bytes: unpacking, the ini, the pictures and the records.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/skin/skin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto archive = koa::skin::TspSkinArchive::Unpack(data, size);
    (void)archive;
  } catch (const koa::skin::ESkinError&) {
  }
  koa::skin::TspCompressedStoredSkin stored(nullptr);
  stored.SetCompressedData(std::string(reinterpret_cast<const char*>(data), size));
  koa::skin::TspSkinData skin(nullptr);
  try {
    skin.LoadCompressedStoredSkin(&stored);
  } catch (const koa::skin::ESkinError&) {
  } catch (const std::length_error&) {
  }
  return 0;
}
