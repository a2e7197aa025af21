// The .desktop link reader over arbitrary text: whatever the text, a link's path is absolute or empty,
// and what is not a link carries no URL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/win32/shell/desktop_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes the first 64 KiB of a file.
  if (size > 64 * 1024) return 0;
  const koa::shell::DesktopLink link =
      koa::shell::ParseDesktopLink(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!link.is_link && !link.url.empty()) std::abort();
  const std::string path = koa::shell::DesktopLinkPath(link);
  if (!path.empty() && path[0] != '/') std::abort();
  if (link.url.size() > size) std::abort();
  return 0;
}
