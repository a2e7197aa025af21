// TIFF directories, EXIF directories and maker notes over arbitrary bytes. The first bytes choose the
// directory kind, byte order, offsets and the camera make the maker-note rules test.
#include <string>

#include "pictureio/formats/file_io.h"
#include "pictureio/metadata/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const Pictavo::IO::Bytes f{data, size};
  static const char* const kMakes[] = {"", "Canon", "OLYMPUS", "FUJIFILM", "NIKON", "Kodak", "Sigma", "Casio"};
  static const int32_t kKinds[] = {0, 0x8769, 0x927C, 7};
  const uint8_t choice = data[0];
  const bool big_endian = (choice & 1) != 0;
  CMetaDataRecord record;
  record.EquipmentType = kMakes[choice >> 1 & 7];
  const uint64_t offset = f.U16le(2), value_base = data[4] < 128 ? data[4] : uint64_t{0xFFFFFF00u} + data[4];
  record.ReadIfd(data, size, kKinds[choice >> 4 & 3], offset, big_endian, value_base);
  record.ReadMakerNote(data, size, offset, big_endian, value_base);
  record.OpenedByGdiplus = 1;
  record.ReadTiffHeader(data, size);
  record.BuildXml();
  return 0;
}
