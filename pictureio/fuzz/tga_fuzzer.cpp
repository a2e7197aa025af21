// The TGA reader and the TGA extension-area reader over arbitrary bytes.
#include "pictureio/formats/readers.h"
#include "pictureio/metadata/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pictavo::Core::Image image;
  Pictavo::IO::ReadTga({data, size}, image);
  CMetaDataRecord record;
  record.ReadTgaExtension(data, size);
  record.BuildXml();
  return 0;
}
