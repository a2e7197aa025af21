// The PCX reader and the PCX bit-depth reader over arbitrary bytes.
#include "pictureio/formats/readers.h"
#include "pictureio/metadata/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pictavo::Core::Image image;
  Pictavo::IO::ReadPcx({data, size}, image);
  CMetaDataRecord record;
  record.ReadPcxBitDepth(data, size);
  return 0;
}
