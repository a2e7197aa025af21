// The program's skin records on any skin text: the container reads the record list, writes it and
// every record back, and reading what was written gives the same list again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "components/skin_records.h"
#include "platform/skin/skin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  koa::components::RegisterSkinRecordTypes();
  koa::skin::TMemIniFile ini;
  try {
    ini.SetText(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::length_error&) {
    return 0;
  }
  koa::skin::TspSkinData first(nullptr);
  first.ReadCtrls(&ini);
  koa::skin::TMemIniFile out;
  first.WriteCtrls(&out);
  koa::skin::TspSkinData second(nullptr);
  second.ReadCtrls(&out);
  if (second.ControlCount() != first.ControlCount()) std::abort();
  for (int i = 0; i < first.ControlCount(); ++i) {
    const auto* a = first.Controls(i);
    const auto* b = second.Controls(i);
    if (typeid(*a) != typeid(*b)) std::abort();
  }
  return 0;
}
