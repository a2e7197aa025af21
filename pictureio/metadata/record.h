// The metadata an ImageFile3 object holds: what the last metadata read or the last metadata XML gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace Gdiplus {
class GpImage;
class GpBitmap;
}  // namespace Gdiplus
namespace Pictavo::IO {
class FileWriter;
}

struct MetaRational {
  int32_t Numerator = 0;
  int32_t Denominator = 0;
};

class CMetaDataRecord {
 public:
  CMetaDataRecord() = default;

  // Texts hold the bytes taken from files unchanged; numbers are 16-bit.
  std::string Author, Title, Description;
  int16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  std::string Summary, Copyright, Disclaimer, Comment, EquipmentType, EquipmentModel;
  int16_t JobHour = 0, JobMinute = 0, JobSecond = 0;
  std::string JobName, SoftwareID;
  int16_t VersionNumber = 0;
  std::string VersionLetter, HostComputer, Warning, DocumentName, PageName;
  int16_t PageNumber = 0, PagesCount = 0, ExposureProgram = 0;
  MetaRational ExposureTime, ExposureCompensation, ShutterSpeed, LensAperture, FocalLength, FNumber;
  int16_t ISOSpeed = 0, MeteringMode = 0, FlashMode = 0, ColorSpace = 0;
  // The EXIF orientation code; 1 until metadata has been read.
  int16_t Orientation = 1;
  int16_t BitDepth = 1;
  int32_t MultiPageImage = 0;  // not changed by Reset
  std::string XmlText;
  int32_t OpenedByGdiplus = 0;  // not changed by Reset

  void Reset();

  // Reading (the camera-raw directories, the picture layer's property items, then the header readers),
  // all from one mapping of the file. False when the file could not be mapped.
  bool ReadFromFile(const std::string& path);
  bool ReadRawDecoderIfds(const std::string& path, const uint8_t* data, size_t size);
  bool ReadGdiplusProperties(Gdiplus::GpImage* image);
  bool ReadTiffHeader(const uint8_t* data, size_t size);
  // One TIFF directory of a mapped file; `depth` counts EXIF directories followed to get here.
  void ReadIfd(const uint8_t* base, size_t size, int32_t kind, uint64_t offset, bool big_endian,
               uint64_t value_base, int depth = 0);
  void ReadMakerNote(const uint8_t* base, size_t size, uint64_t note, bool big_endian, uint64_t value_base);
  // The header readers of other formats, each on the mapped file.
  bool ReadPngChunks(const uint8_t* data, size_t size);
  bool ReadTgaExtension(const uint8_t* data, size_t size);
  bool ReadX3fProperties(const uint8_t* data, size_t size);
  bool ReadPsdBitDepth(const uint8_t* data, size_t size);
  bool ReadPcxBitDepth(const uint8_t* data, size_t size);
  bool ReadRasBitDepth(const uint8_t* data, size_t size);
  bool ReadJpeg2000BitDepth(const uint8_t* data, size_t size);
  // The header readers of ReadFromFile's step on the mapped file, in their order.
  void ReadHeaders(const uint8_t* data, size_t size);

  // The XML form. Both throw std::bad_alloc when memory runs out, and then leave the record as it
  // was: a text with fields missing is never built or taken.
  const std::string& BuildXml();
  void ParseXml(const std::string& xml);

  // Writing: property items on a bitmap about to be encoded, text chunks into a written PNG file, the
  // TGA extension area and footer at the end of a TGA file being written.
  void SetPropertyItems(Gdiplus::GpImage* image);
  void AppendPngText(const std::string& path);
  bool AppendTgaExtension(Pictavo::IO::FileWriter& out);
  // "YYYY:MM:DD hh:mm:ss", each number kept within its field.
  std::string DateTimeText() const;
};
// A record read or parsed into a copy is moved into place without a chance to fail.
static_assert(std::is_nothrow_move_assignable_v<CMetaDataRecord>);

// The CRC-32 of PNG chunks: `crc` is the finished CRC of the bytes so far (0 for none).
uint32_t PngCrc(uint32_t crc, const uint8_t* bytes, size_t count);
