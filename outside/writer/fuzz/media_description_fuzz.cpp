// The pseudo-drive's media description over arbitrary text: a description that loads is written back
// as the same description, so what the writer saves is what it reads.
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

std::optional<MediaDescription> LoadText(const uint8_t* data, size_t size) {
  return MediaDescription::Parse(std::string(reinterpret_cast<const char*>(data), size));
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
