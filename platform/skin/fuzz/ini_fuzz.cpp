// Ini text and skin-record reading on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/skin/inifiles.h"
#include "platform/skin/records.h"

// Parses arbitrary bytes as ini text, loads a combo-box skin record from it, saves that record
// into a second ini, then reparses the ini's own serialized text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  koa::skin::TMemIniFile ini;
  ini.SetText(std::string(reinterpret_cast<const char*>(data), size));
  koa::skin::TspDataSkinComboBox combo("combobox");
  combo.LoadFromFile(&ini);
  koa::skin::TMemIniFile out;
  combo.SaveToFile(&out);
  ini.SetText(ini.Text());
  return 0;
}
