// The metadata XML taken into a record and built again; a built text must read back to the same text.
#include <cstdlib>
#include <string>

#include "pictureio/metadata/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMetaDataRecord record;
  record.ParseXml(std::string(reinterpret_cast<const char*>(data), size));
  const std::string built = record.BuildXml();
  CMetaDataRecord again;
  again.ParseXml(built);
  if (again.BuildXml() != built) std::abort();
  return 0;
}
