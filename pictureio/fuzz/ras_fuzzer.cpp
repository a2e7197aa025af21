// The Sun raster reader and the Sun raster bit-depth reader over arbitrary bytes.
#include "pictureio/formats/readers.h"
#include "pictureio/metadata/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pictavo::Core::Image image;
  Pictavo::IO::ReadRas({data, size}, image);
  CMetaDataRecord record;
  record.ReadRasBitDepth(data, size);
  return 0;
}
