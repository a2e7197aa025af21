// The PSD reader and the PSD bit-depth reader over arbitrary bytes.
#include "pictureio/formats/readers.h"
#include "pictureio/metadata/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pictavo::Core::Image image;
  Pictavo::IO::ReadPsd({data, size}, image);
  CMetaDataRecord record;
  record.ReadPsdBitDepth(data, size);
  return 0;
}
