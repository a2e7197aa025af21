// The X3F property reader and the JPEG 2000 bit-depth reader over arbitrary bytes.
#include "pictureio/metadata/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMetaDataRecord record;
  record.ReadX3fProperties(data, size);
  record.BuildXml();
  CMetaDataRecord jp2;
  jp2.ReadJpeg2000BitDepth(data, size);
  return 0;
}
