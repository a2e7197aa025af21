// The pseudo-drive's media description over arbitrary text: a description that loads is written back
// as the same description, so what the writer saves is what it reads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "outside/writer/disc_writer.h"

namespace {

using koa::writer::MediaDescription;

bool Same(const MediaDescription& a, const MediaDescription& b) {
  return a.profile == b.profile && a.state == b.state && a.capacitySectors == b.capacitySectors &&
         a.rateKBps == b.rateKBps;
}

// One in-memory file for the whole run, rewritten for each text.
std::optional<MediaDescription> LoadText(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("media", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
  if (size != 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  return MediaDescription::Load(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A description is a few short lines; larger inputs only take longer.
  if (size > (1 << 14)) return 0;
  const auto loaded = LoadText(data, size);
  if (!loaded) return 0;
  const std::string text = loaded->Text();
  const auto again = LoadText(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!again || !Same(*loaded, *again)) std::abort();
  return 0;
}
