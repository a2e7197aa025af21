// The metadata an ImageFile3 object holds: what the last metadata read or the last metadata XML gave.
#pragma once

#include <cstdint>
#include <string>

namespace Gdiplus {
class GpImage;
}
namespace Pictavo::IO {
class FileWriter;
}

class CMetaDataRecord {
 public:
  CMetaDataRecord() = default;

  // The EXIF orientation code; 1 until metadata has been read.
  int16_t Orientation = 1;

  // Reads the metadata of a picture file into the record. The readers for the file kinds are not in
  // this library yet: the record keeps what it holds and the call answers false.
  bool ReadFromFile(const std::string& path) { return false; }
  // The XML text of the record; empty while there are no readers to fill the record.
  const std::string& BuildXml() { return XmlText; }
  // Takes an XML text into the record; not read yet, the record keeps what it holds.
  bool ParseXml(const std::string& xml) { return false; }
  // Writes the record into a bitmap about to be saved, into a written PNG file: nothing to write while
  // the record holds only its defaults.
  void SetPropertyItems(Gdiplus::GpImage* image) {}
  void AppendPngText(const std::string& path) {}
  // The TGA extension area and footer, at the end of a TGA file being written.
  bool AppendTgaExtension(Pictavo::IO::FileWriter& out) { return true; }

  std::string XmlText;
};
