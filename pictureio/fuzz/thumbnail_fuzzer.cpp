// The headerless thumbnail reader, and the whole reader chain, over arbitrary bytes.
#include "pictureio/formats/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pictavo::Core::Image image;
  int recognised = 0;
  Pictavo::IO::ReadThumbnail({data, size}, &recognised, image);
  image.Clear();
  Pictavo::IO::ReadOwnFormats(Pictavo::IO::Bytes{data, size}, image);
  return 0;
}
