// The PNG chunk reader over arbitrary bytes; chunks whose CRC does not match are fixed up first, so
// the walk gets past the CRC check.
#include <cstring>
#include <vector>

#include "pictureio/formats/file_io.h"
#include "pictureio/metadata/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMetaDataRecord record;
  record.OpenedByGdiplus = 1;
  record.ReadPngChunks(data, size);
  // The same bytes behind a PNG signature and IHDR, with every CRC made right.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0, 'I', 'H', 'D', 'R', 0, 0, 0, 0};
  png.insert(png.end(), data, data + size);
  const Pictavo::IO::Bytes f{png.data(), png.size()};
  for (uint64_t at = 20; f.Has(at, 8);) {
    const uint64_t length = f.U32be(at);
    if (!f.Has(at + 4, length + 8)) break;
    const uint32_t crc = PngCrc(0, png.data() + at + 4, 4 + length);
    for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
  CMetaDataRecord second;
  second.OpenedByGdiplus = 1;
  second.ReadPngChunks(png.data(), png.size());
  second.BuildXml();
  return 0;
}
