// Metadata from PNG text chunks, the TGA 2.0 extension area, X3F property lists, and the bit depth of
// PSD, PCX, Sun raster and JPEG 2000 headers.
#include <zlib.h>

#include <cstring>

#include "pictureio/formats/file_io.h"
#include "pictureio/formats/readers.h"
#include "pictureio/metadata/record.h"

using Pictavo::IO::Bytes;

namespace {

// Stops at the first NUL inside the n bytes, or takes all n when there is none, so fixed-width
// fields never read past their width.
std::string Text(const uint8_t* p, size_t n) {
  const void* nul = std::memchr(p, 0, n);
  return std::string(reinterpret_cast<const char*>(p), nul ? static_cast<const uint8_t*>(nul) - p : n);
}

// Matches a substring, not a whole word, so callers' keys also hit longer names that contain them.
bool Contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool LeapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

}  // namespace

// zlib's crc32 takes a uInt length, so long spans go in pieces of 2^30 bytes; the CRC chains
// across pieces, so the result equals one pass. Pass 0 as crc to start a new CRC.
uint32_t PngCrc(uint32_t crc, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const uInt take = static_cast<uInt>(std::min<size_t>(count, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, bytes, take));
    bytes += take;
    count -= take;
  }
  return crc;
}

bool CMetaDataRecord::ReadPngChunks(const uint8_t* data, size_t size) {
  // Unlike the other readers here, this one runs only when OpenedByGdiplus is 1.
  if (OpenedByGdiplus != 1) return false;
  const Bytes f{data, size};
  if (size < 16 || std::memcmp(data, kPngSignature, 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0) return false;
  // Skips the IHDR chunk: 8 signature bytes, then 12 bytes of length, type and CRC plus its body.
  // IHDR's own CRC is not checked.
  uint64_t at = 8 + 12 + uint64_t{f.U32be(8)};
  bool last = false;
  // Both the 12 bytes of framing and the declared body must lie inside the data before any byte of
  // the chunk is read.
  while (!last && at < size && f.Has(at, 12) && f.Has(at + 12, f.U32be(at))) {
    const uint64_t length = f.U32be(at);
    const uint8_t* type = data + at + 4;
    const uint8_t* body = data + at + 8;
    // A bad CRC ends the walk with false, but fields set from earlier chunks are kept.
    if (PngCrc(0, type, 4 + length) != f.U32be(at + 8 + length)) return false;
    if (std::memcmp(type, "tEXt", 4) == 0) {
      const std::string keyword = Text(body, length);
      // The text starts after the keyword's NUL. With no NUL, skip is capped at length and the
      // text is empty.
      const size_t skip = std::min<uint64_t>(keyword.size() + 1, length);
      const std::string text(reinterpret_cast<const char*>(body) + skip, length - skip);
      static const std::pair<const char*, std::string CMetaDataRecord::*> kFields[] = {
          {"Title", &CMetaDataRecord::Title},
          {"Author", &CMetaDataRecord::Author},
          {"Description", &CMetaDataRecord::Description},
          {"Copyright", &CMetaDataRecord::Copyright},
          {"Software", &CMetaDataRecord::SoftwareID},
          {"Disclaimer", &CMetaDataRecord::Disclaimer},
          {"Warning", &CMetaDataRecord::Warning},
          {"Source", &CMetaDataRecord::EquipmentType},
          {"Comment", &CMetaDataRecord::Comment},
          {"Creation Time", &CMetaDataRecord::Summary},
      };
      // The first table entry contained in the keyword wins, so order decides keywords that hold
      // two names. A later chunk with the same keyword overwrites the field.
      for (const auto& [word, field] : kFields) {
        if (Contains(keyword, word)) {
          this->*field = text;
          break;
        }
      }
    } else if (std::memcmp(type, "acTL", 4) == 0 && length >= 4 && f.U32be(at + 8) > 1) {
      MultiPageImage = 1;
    }
    last = std::memcmp(type, "IEND", 4) == 0;
    at += 12 + length;
  }
  return true;
}

bool CMetaDataRecord::ReadTgaExtension(const uint8_t* data, size_t size) {
  // The footer is the last 26 bytes: a 4-byte extension offset, a 4-byte offset this reader skips,
  // then the 18-byte signature read at size - 18.
  if (OpenedByGdiplus != 0 || size < 26) return false;
  const Bytes f{data, size};
  // Byte 16 of the header is the pixel depth. It is taken before the footer is checked, so it
  // stays set even when this returns false.
  if (BitDepth <= 1) BitDepth = data[16];
  const uint64_t area = f.U32le(size - 26);
  // The area must hold the full 495 bytes and start with its own size field of 495, so every fixed
  // offset read below is in range.
  if (area > size || !Contains(Text(data + size - 18, 18), "TRUEVISION-XFILE") || area == 0 || !f.Has(area, 495) ||
      f.U16le(area) != 495) {
    return false;
  }
  const uint8_t* a = data + area;
  auto n16 = [&](int at) { return static_cast<int16_t>(f.U16le(area + static_cast<uint64_t>(at))); };
  Author = Text(a + 2, 41);
  Comment = Text(a + 43, 324);
  Month = n16(367);
  Day = n16(369);
  Year = n16(371);
  Hour = n16(373);
  Minute = n16(375);
  Second = n16(377);
  JobName = Text(a + 379, 41);
  JobHour = n16(420);
  JobMinute = n16(422);
  JobSecond = n16(424);
  SoftwareID = Text(a + 426, 41);
  VersionNumber = n16(467);
  VersionLetter = a[469] != 0 ? std::string(1, static_cast<char>(a[469])) : std::string();
  return true;
}

bool CMetaDataRecord::ReadX3fProperties(const uint8_t* data, size_t size) {
  if (OpenedByGdiplus != 0 || size < 8) return false;
  const Bytes f{data, size};
  if (!Contains(Text(data, 4), "FOVb")) return false;
  // The last four bytes give the directory offset. Entries are 12 bytes each: section offset,
  // length, and a 4-byte type at +8.
  const uint64_t dir = f.U32le(size - 4);
  if (dir > size || !f.Has(dir, 12) || std::memcmp(data + dir, "SECd", 4) != 0) return false;
  const uint64_t entries = f.U32le(dir + 8);
  for (uint64_t i = 0; i < entries; ++i) {
    const uint64_t e = dir + 12 + 12 * i;
    // The entry count comes from the file, but the loop ends at the first entry outside the data.
    if (!f.Has(e, 12)) break;
    if (!Contains(Text(data + e + 8, 4), "PROP")) continue;
    const uint64_t sec = f.U32le(e);
    if (!f.Has(sec, 24) || std::memcmp(data + sec, "SECp", 4) != 0) continue;
    // A SECp header is 24 bytes, with the pair count at +8 and the character count at +20. Then
    // come n pairs of name and value offsets in characters, then 2-byte characters.
    const uint64_t n = f.U32le(sec + 8), chars = f.U32le(sec + 20);
    const uint64_t pairs = sec + 24, text_at = pairs + 8 * n;
    if (!f.Has(pairs, 8 * n) || !f.Has(text_at, 2 * chars)) continue;
    std::string narrow(static_cast<size_t>(chars), '\0');
    // Each 2-byte character is narrowed to its first, low byte.
    for (uint64_t c = 0; c < chars; ++c) narrow[c] = static_cast<char>(data[text_at + 2 * c]);
    auto at = [&](uint64_t offset) {
      // An offset past the text gives an empty string, and each string ends at its NUL.
      if (offset >= chars) return std::string();
      return Text(reinterpret_cast<const uint8_t*>(narrow.data()) + offset, chars - offset);
    };
    for (uint64_t p = 0; p < n; ++p) {
      const std::string name = at(f.U32le(pairs + 8 * p)), value = at(f.U32le(pairs + 8 * p + 4));
      if (Contains(name, "CAMMANUF")) {
        EquipmentType = value;
      } else if (Contains(name, "CAMMODEL")) {
        EquipmentModel = value;
      } else if (Contains(name, "CAMNAME")) {
        Title = value;
      } else if (Contains(name, "CAMSERIAL")) {
        // The serial is appended to the model, and the firmware is appended to the comment, so
        // their order in the list shapes the result.
        EquipmentModel += value;
      } else if (Contains(name, "FIRMVERS")) {
        Comment += "Firmware " + value;
      } else if (name == "TIME") {
        // Seconds since 1970 as a civil date; values that are negative or give a year beyond 16 bits
        // are passed over.
        int64_t s = 0;
        bool fits = true;
        for (char c : value) {
          // Digits are read up to the first non-digit, so an empty value gives 0, which is
          // 1970-01-01 00:00:00.
          if (c < '0' || c > '9') break;
          if (s > (INT64_MAX - 9) / 10) {
            fits = false;
            break;
          }
          s = s * 10 + (c - '0');
        }
        // The bound counts 365-day years, fewer days than the same number of calendar years, so
        // every accepted value gives a year of at most 32767. Example: 2682061 gives 1970-02-01
        // 01:01:01.
        if (!fits || s > int64_t{32767 - 1970} * 365 * 86400) continue;
        Second = static_cast<int16_t>(s % 60);
        const int64_t m = s / 60;
        Minute = static_cast<int16_t>(m % 60);
        int64_t days = m / 1440;
        Hour = static_cast<int16_t>(m / 60 - 24 * days);
        int64_t year = 1970;
        // Whole 400-year cycles (146097 days) first, then year by year.
        year += 400 * (days / 146097);
        // The leap pattern repeats every 400 years, so whole cycles change only the year.
        days %= 146097;
        while (days >= (LeapYear(year) ? 366 : 365)) days -= LeapYear(year++) ? 366 : 365;
        static const int kMonths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int month = 0;
        // December is never left, so its remaining days become the day of the month.
        while (month < 11 && days >= kMonths[month] + (month == 1 && LeapYear(year) ? 1 : 0)) {
          days -= kMonths[month] + (month == 1 && LeapYear(year) ? 1 : 0);
          ++month;
        }
        Year = static_cast<int16_t>(year);
        Month = static_cast<int16_t>(month + 1);
        Day = static_cast<int16_t>(days + 1);
      }
    }
  }
  // Any file with a valid SECd directory reports 24 bits, whether or not any properties were
  // found.
  BitDepth = 24;
  return true;
}

bool CMetaDataRecord::ReadPsdBitDepth(const uint8_t* data, size_t size) {
  if (OpenedByGdiplus != 0 || size < 26) return false;
  const Bytes f{data, size};
  if (std::memcmp(data, "8BPS", 4) != 0 || f.U16be(4) != 1) return false;
  // Channels at byte 12 times bits per channel at byte 22. For example, 3 channels of 8 bits give
  // 24.
  BitDepth = static_cast<int16_t>(uint32_t{f.U16be(12)} * f.U16be(22));
  return true;
}

bool CMetaDataRecord::ReadPcxBitDepth(const uint8_t* data, size_t size) {
  if (OpenedByGdiplus != 0 || size < 128) return false;
  const int version = data[1], encoding = data[2], bits = data[3];
  // Byte 0 must be 10, the version must be 0 or 2 to 5, and the encoding must be 0 or 1.
  if (data[0] != 10 || version == 1 || version > 5 || encoding > 1) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  // Planes at byte 65 times bits per plane. For example, 3 planes of 8 bits give 24.
  BitDepth = static_cast<int16_t>(uint32_t{data[65]} * static_cast<uint32_t>(bits));
  return true;
}

bool CMetaDataRecord::ReadRasBitDepth(const uint8_t* data, size_t size) {
  if (OpenedByGdiplus != 0 || size < 32) return false;
  const Bytes f{data, size};
  const uint32_t width = f.U32be(4), height = f.U32be(8), depth = f.U32be(12);
  if (f.U32be(0) != 0x59A66A95u || width == 0 || height == 0) return false;
  if (depth != 1 && depth != 8 && depth != 24 && depth != 32) return false;
  const uint32_t type = f.U32be(20);
  // The row size from RasRowBytes must be at least 2, the map type at byte 24 at most 1, and the
  // type at most 5.
  if (Pictavo::IO::RasRowBytes(width, height, depth, f.U32be(16), type) < 2 || f.U32be(24) > 1 || type > 5) {
    return false;
  }
  BitDepth = static_cast<int16_t>(depth);
  return true;
}

namespace {

// The SIZ scan of a JPEG 2000 codestream: -1 for a SIZ segment that is too short, else 0, with bits
// and components set when a SIZ marker was found. `end` receives where the scan stopped.
int ScanSiz(const Bytes& f, uint64_t at, uint64_t stop, int* bits, int* components, uint64_t* end) {
  while (at < stop) {
    // Scans byte by byte; runs of 0xFF are fill, and 0xFF 00 is stuffing.
    if (f.data[at++] != 0xFF) continue;
    while (at < stop && f.data[at] == 0xFF) ++at;
    if (at >= stop) break;
    const uint8_t marker = f.data[at++];
    if (marker == 0x00) continue;
    if (marker == 0x51) {
      // The segment's length, then at least 37 bytes of fields.
      if (stop - at < 2 + 37) return -1;
      // Length (2), capabilities (2), eight 32-bit sizes, components (2), then the first precision.
      *components = f.U16be(at + 2 + 2 + 32);
      *bits = (f.data[at + 2 + 2 + 32 + 2] & 0x7F) + 1;
      *end = at;
      return 0;
    }
    // These markers carry no length field.
    if ((marker >= 0x30 && marker <= 0x3F) || marker == 0x4F || marker == 0x92 || marker == 0x93 ||
        marker == 0xD9) {
      continue;
    }
    at += 2;  // the length field; the segment's body is scanned like anything else
  }
  *end = std::min(at, stop);
  return 0;
}

}  // namespace

bool CMetaDataRecord::ReadJpeg2000BitDepth(const uint8_t* data, size_t size) {
  // A first byte of 0xFF means a bare codestream; anything else is read as boxes.
  if (OpenedByGdiplus != 0 || size == 0) return false;
  const Bytes f{data, size};
  int bits = 1, components = 1;
  uint64_t end = 0;
  if (data[0] == 0xFF) {
    if (ScanSiz(f, 0, size, &bits, &components, &end) < 0) return false;
    BitDepth = static_cast<int16_t>(static_cast<uint32_t>(bits) * static_cast<uint32_t>(components));
    return true;
  }
  bool header = false, first = true;
  uint64_t at = 0, stop = size;
  // Boxes; "jp2h" is entered, so the walk keeps a stack of the ends it is inside of.
  std::vector<uint64_t> ends;
  while (true) {
    // Leaving a jp2h box restores the end of the box around it, or the data's end.
    while (!ends.empty() && at >= ends.back()) {
      stop = ends.size() > 1 ? ends[ends.size() - 2] : size;
      ends.pop_back();
    }
    // Written to avoid underflow when a skip has carried at past stop.
    if (stop - std::min(at, stop) < 8) {
      if (first) return false;
      break;
    }
    uint64_t length = f.U32be(at);
    const uint8_t* type = data + at + 4;
    uint64_t content = at + 8;
    // For an extended length, only values with a zero high word and at least 16 are accepted. A
    // zero length is taken as an empty body.
    if (length == 1) {
      if (stop - at < 16) {
        if (first) return false;
        break;
      }
      if (f.U32be(at + 8) != 0) break;
      const uint64_t low = f.U32be(at + 12);
      if (low < 16) break;
      length = low - 16;
      content = at + 16;
    } else if (length == 0) {
      length = 0;
    } else if (length < 8) {
      break;
    } else {
      length -= 8;
    }
    // A failure to read even the first box header gives false; later failures keep what was found.
    first = false;
    if (stop - content < length) break;
    if (std::memcmp(type, "jp2h", 4) == 0) {
      header = true;
      ends.push_back(content + length);
      stop = content + length;
      at = content;
      continue;
    }
    if (std::memcmp(type, "ihdr", 4) == 0) {
      if (length < 14) return false;
      // The byte at offset 10 of ihdr holds bits per component minus one.
      bits = data[content + 10] + 1;
      at = content + 14;
      continue;
    }
    if (std::memcmp(type, "jp2c", 4) == 0) {
      if (ScanSiz(f, content, content + length, &bits, &components, &end) < 0) return false;
      // The walk resumes where the SIZ scan stopped.
      at = end;
      continue;
    }
    at = content + length;
  }
  if (!header) return false;
  // For example, ihdr byte 7 gives 8 bits, and a SIZ with 3 components gives 24.
  BitDepth = static_cast<int16_t>(static_cast<uint32_t>(bits) * static_cast<uint32_t>(components));
  return true;
}
