#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/i18n/sil_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = koa::i18n::ParseSil(std::string_view(reinterpret_cast<const char*>(data), size));
  // Every stored key is non-empty and every property names a component and a property.
  for (const auto& [form, texts] : file.forms) {
    for (const auto& [key, t] : texts.strings)
      if (key.empty()) __builtin_trap();
    for (const auto& [key, t] : texts.properties)
      if (key.find('.') == 0 || key.find('.') == std::string_view::npos) __builtin_trap();
  }
  return 0;
}
