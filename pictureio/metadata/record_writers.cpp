// Writing the record into saved pictures: property items, PNG text chunks, the TGA extension area.
#include <algorithm>
#include <cstring>
#include <vector>

#include "pictureio/formats/file_io.h"
#include "pictureio/metadata/record.h"
#include "platform/gdiplus/gdiplus.h"

using namespace Gdiplus;

std::string CMetaDataRecord::DateTimeText() const {
  // Each number kept within its field, so the text is always 19 characters.
  auto clamp = [](int v, int top) { return std::clamp(v, 0, top); };
  char text[32];
  // Negative numbers become 0 and larger ones the field's top, so each number fills exactly its
  // width: Year 5 gives "0005", Month -3 gives "00". The 19 characters and NUL fit the 32-byte
  // buffer.
  std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", clamp(Year, 9999), clamp(Month, 99),
                clamp(Day, 99), clamp(Hour, 99), clamp(Minute, 99), clamp(Second, 99));
  return text;
}

void CMetaDataRecord::SetPropertyItems(GpImage* image) {
  // Without an image nothing is written.
  if (image == nullptr) return;
  auto text = [image](PROPID id, const std::string& value) {
    const std::string v(value.c_str());  // up to the first NUL
    // Empty texts are not written at all.
    if (v.empty()) return;
    // The length counts the terminating NUL: "abc" gives 4.
    const PropertyItem item{id, static_cast<uint32_t>(v.size() + 1), PropertyTagTypeASCII, const_cast<char*>(v.c_str())};
    GdipSetPropertyItem(image, &item);
  };
  text(0x0320, Title);
  text(0x013B, Author);
  text(0x010E, Description);
  {
    std::string date = DateTimeText();
    // The date is always written, even when all its numbers are 0; 19 characters plus the NUL make
    // the 20.
    const PropertyItem item{0x0132, 20, PropertyTagTypeASCII, date.data()};
    GdipSetPropertyItem(image, &item);
  }
  text(0x8298, Copyright);
  text(0x013C, HostComputer);
  text(0x010F, EquipmentType);
  text(0x0110, EquipmentModel);
  text(0x0131, SoftwareID);
  text(0x010D, DocumentName);
  text(0x011D, PageName);
  // The page and the number of pages, the two SHORTs of the TIFF tag.
  uint16_t page[2] = {static_cast<uint16_t>(PageNumber), static_cast<uint16_t>(PagesCount)};
  // Written even when both are 0: two SHORTs, 4 bytes, in the machine's order.
  const PropertyItem item{0x0129, sizeof page, PropertyTagTypeShort, page};
  GdipSetPropertyItem(image, &item);
}

void CMetaDataRecord::AppendPngText(const std::string& path) {
  std::vector<uint8_t> file;
  uint64_t insert = 0;
  {
    Pictavo::IO::MappedFile mapped;
    // A file that cannot be opened is left as it is.
    if (!mapped.Open(path)) return;
    const Pictavo::IO::Bytes f{mapped.data(), mapped.size()};
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // 16 bytes hold the 8-byte signature and the first chunk's length and type, which must be
    // IHDR; any other file is not touched.
    if (f.size < 16 || std::memcmp(f.data, kSignature, 8) != 0 || std::memcmp(f.data + 12, "IHDR", 4) != 0) return;
    insert = 8;
    // Each chunk takes 12 bytes besides its data: length, type and CRC. For example an IHDR of
    // length 13 at 8 puts the next chunk at 33. The walk stops at IEND or at the end of the file.
    while (insert < f.size) {
      if (f.Has(insert, 8) && std::memcmp(f.data + insert + 4, "IEND", 4) == 0) break;
      insert += 12 + uint64_t{f.U32be(insert)};
    }
    // A chunk length that runs past the end of the file puts the text at the end, not beyond it.
    insert = std::min<uint64_t>(insert, f.size);
    // Copied out before the mapping closes, so the same file can then be rewritten.
    file.assign(f.data, f.data + f.size);
  }
  std::vector<uint8_t> chunks;
  auto chunk = [&chunks](const char* type, const std::string& keyword, const std::string& text) {
    const size_t start = chunks.size();
    // An empty keyword makes a chunk with no data, as IEND needs; keyword "Title" with text "Hi"
    // gives length 5 + 1 + 2 = 8.
    const uint32_t length = static_cast<uint32_t>(keyword.empty() ? 0 : keyword.size() + 1 + text.size());
    for (int s = 24; s >= 0; s -= 8) chunks.push_back(static_cast<uint8_t>(length >> s));
    chunks.insert(chunks.end(), type, type + 4);
    if (!keyword.empty()) {
      chunks.insert(chunks.end(), keyword.begin(), keyword.end());
      chunks.push_back(0);
      chunks.insert(chunks.end(), text.begin(), text.end());
    }
    // The CRC covers the type and the data but not the length, hence the 4 bytes skipped.
    const uint32_t crc = PngCrc(0, chunks.data() + start + 4, chunks.size() - start - 4);
    for (int s = 24; s >= 0; s -= 8) chunks.push_back(static_cast<uint8_t>(crc >> s));
  };
  const std::pair<const char*, const std::string*> fields[] = {
      {"Title", &Title},           {"Author", &Author},       {"Description", &Description},
      {"Copyright", &Copyright},   {"Creation Time", &Summary}, {"Software", &SoftwareID},
      {"Disclaimer", &Disclaimer}, {"Warning", &Warning},     {"Source", &EquipmentType},
      {"Comment", &Comment}};
  for (const auto& [keyword, value] : fields) {
    const std::string v(value->c_str());
    if (!v.empty()) chunk("tEXt", keyword, v);
  }
  // A new IEND closes the added chunks.
  chunk("IEND", "", "");
  // The chunks overwrite the old IEND and whatever follows it, as far as they reach.
  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<ptrdiff_t>(insert));
  out.insert(out.end(), chunks.begin(), chunks.end());
  // Bytes of the old file beyond the new text are kept: with 100 bytes, IEND at 88 and 40 bytes of
  // chunks, out already has 128 and nothing is added.
  if (file.size() > out.size()) out.insert(out.end(), file.begin() + static_cast<ptrdiff_t>(out.size()), file.end());
  Pictavo::IO::WriteWholeFile(path, out);
}

bool CMetaDataRecord::AppendTgaExtension(Pictavo::IO::FileWriter& out) {
  // Zero-filled, so text fields shorter than their room end in NULs.
  uint8_t area[495] = {};
  // Little-endian 16-bit values.
  auto put16 = [&area](int at, int v) {
    area[at] = static_cast<uint8_t>(v);
    area[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto text = [&area](int at, size_t field, const std::string& value) {
    const std::string v(value.c_str());
    // Texts stop at their first NUL and are cut to their field; one that fills the field has no
    // NUL after it.
    std::memcpy(area + at, v.data(), std::min(field, v.size()));
  };
  // The area's first field is its own size.
  put16(0, 495);
  text(2, 41, Author);
  text(43, 324, Comment);
  put16(367, Month);
  put16(369, Day);
  put16(371, Year);
  put16(373, Hour);
  put16(375, Minute);
  put16(377, Second);
  text(379, 41, JobName);
  put16(420, JobHour);
  put16(422, JobMinute);
  put16(424, JobSecond);
  text(426, 41, SoftwareID);
  put16(467, VersionNumber);
  area[469] = VersionLetter.empty() ? 0 : static_cast<uint8_t>(VersionLetter[0]);
  if (!out.Write(area, sizeof area)) return false;
  // Where the area starts in the file, for the footer.
  const uint64_t offset = out.Size() - sizeof area;
  static const char kSignature[18] = "TRUEVISION-XFILE.";
  // The footer holds the area's offset, 0 for the developer directory, then the 18-byte signature
  // with its NUL; an offset beyond 32 bits fails the write.
  return offset <= UINT32_MAX && out.Put32le(static_cast<uint32_t>(offset)) && out.Put32le(0) &&
         out.Write(kSignature, sizeof kSignature);
}
