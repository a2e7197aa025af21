// Reading a picture file's metadata into the record: camera-raw directories, the picture layer's
// property items, the TIFF structure and maker notes.
#include <cstring>
#include <set>
#include <vector>

#include "outside/picture/picture.h"
#include "outside/picture/tiff_lister.h"
#include "pictureio/formats/file_io.h"
#include "pictureio/metadata/record.h"
#include "pictureio/pipeline/gdiplus_util.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/gdiplus/gdiplus.h"

using namespace Gdiplus;

namespace {

// Texts end at their first NUL or at the end of their field.
std::string Text(const uint8_t* p, size_t n) {
  // memchr looks only within the n bytes, so a field without a NUL is taken whole; for example the
  // bytes "ab", NUL, "c" with n of 4 give "ab".
  const void* nul = std::memchr(p, 0, n);
  return std::string(reinterpret_cast<const char*>(p), nul ? static_cast<const uint8_t*>(nul) - p : n);
}

// The word may lie anywhere in the text, not only at its start; the byte-order checks and the
// camera-make tests below both rely on that.
bool Contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// The decimal number at the start of `s`, up to the first non-digit.
int Number(std::string_view s) {
  // Digits are taken until the first non-digit, so an empty text or one starting with a letter
  // gives 0. Once the value passes 99999999 the loop stops; one more digit makes at most
  // 999999999, so int never overflows.
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > 99999999) break;
  }
  return v;
}

// The decimal number of exactly `n` characters at `p` (non-digits end it).
int Digits(const uint8_t* p, size_t n) {
  // Only the first n characters are looked at, so with n of 2 the text "07:" gives 7, and "7:"
  // also gives 7.
  return Number(std::string_view(reinterpret_cast<const char*>(p), n));
}

// PageNumber: the page and the number of pages, TIFF's two SHORTs. A single SHORT carries the page in
// its low byte and the count in its high byte.
void SetPages(CMetaDataRecord& r, uint16_t page, uint16_t count) {
  // Values above 32767 wrap to negatives in the 16-bit fields.
  r.PageNumber = static_cast<int16_t>(page);
  r.PagesCount = static_cast<int16_t>(count);
}

// From a property item: its values are SHORTs in the machine's order.
void ReadPageNumber(CMetaDataRecord& r, const PropertyItem* item) {
  // A missing item, one without a value, or one shorter than a SHORT sets both numbers to 0.
  if (item == nullptr || item->value == nullptr || item->length < 2) return SetPages(r, 0, 0);
  uint16_t v[2] = {0, 0};
  // Four bytes are copied only when the item holds both SHORTs, so the copy stays within the
  // item's value.
  std::memcpy(v, item->value, item->length >= 4 ? 4 : 2);
  if (item->length >= 4) return SetPages(r, v[0], v[1]);
  // For example the single SHORT 0x0302 gives page 2 of 3.
  SetPages(r, v[0] & 0xFF, v[0] >> 8);
}

// From a TIFF entry at `e` with `count` SHORTs in its value field.
void ReadPageNumber(CMetaDataRecord& r, const Pictavo::IO::Bytes& f, uint64_t e, uint64_t count, bool be) {
  // Two SHORTs sit in the entry's 4-byte value field at offsets 8 and 10, read in the file's byte
  // order; with one SHORT the byte at offset 8 is the page and the byte at offset 9 the count.
  if (count >= 2) return SetPages(r, f.U16(e + 8, be), f.U16(e + 10, be));
  // One SHORT: its two bytes as they lie, in either byte order.
  SetPages(r, f.data[e + 8], f.data[e + 9]);
}

// The most entries a directory may declare before ReadIfd or ReadMakerNote ignore it; it bounds
// both the loops and the size checks on counts taken from the file.
constexpr int kMaxEntries = 1000;
// ReadIfd follows an EXIF pointer only while its depth is below this.
constexpr int kMaxExifDepth = 2;

}  // namespace

void CMetaDataRecord::Reset() {
  // Only these two flags survive; every other field, Orientation and BitDepth included, goes back
  // to the class defaults, which are 1 for both of those.
  const int32_t multi = MultiPageImage, opened = OpenedByGdiplus;
  *this = CMetaDataRecord{};
  MultiPageImage = multi;
  OpenedByGdiplus = opened;
}

// ---- ReadFromFile -------------------------------------------------------------------------------------

bool CMetaDataRecord::ReadFromFile(const std::string& path) {
  // Only the two flags are cleared here; other fields keep their values until a reader below sets
  // them, and the directory readers set only the tags they find.
  MultiPageImage = 0;
  OpenedByGdiplus = 0;
  // An empty path or one with an embedded NUL is refused before any file is opened.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  // The file is mapped once; every reader below works on the same bytes.
  Pictavo::IO::MappedFile file;
  // When the mapping fails, the picture layer is still asked to open the path itself, and whatever
  // it reads lands in the record, yet the result stays false.
  if (!file.Open(path, Pictavo::IO::Reading::kScattered)) {
    // Not a regular file with bytes in it: the picture layer still answers for what it opens.
    const std::u16string wide = koa::com::Utf16FromUtf8(path);
    GpBitmap* raw = nullptr;
    if (GdipCreateBitmapFromFile(wide.c_str(), &raw) == Ok) {
      koa::pictureio::BitmapPtr bitmap(raw);
      ReadGdiplusProperties(raw);
      // Marks that the picture layer could open the file; ReadTiffHeader reads nothing unless this
      // is 1.
      OpenedByGdiplus = 1;
    }
    return false;
  }
  // When the camera-raw decoder lists the directories, its reading is all there is: the picture
  // layer and the header readers are skipped.
  if (ReadRawDecoderIfds(path, file.data(), file.size())) return true;
  {
    GpBitmap* raw = nullptr;
    // The picture layer reads the same mapped bytes before the header readers run, so its BitDepth
    // wins over theirs, since they change BitDepth only while it is still at most 1.
    if (GdipCreateBitmapFromMemory(file.data(), file.size(), &raw) == Ok) {
      koa::pictureio::BitmapPtr bitmap(raw);
      ReadGdiplusProperties(raw);
      OpenedByGdiplus = 1;
    }
  }
  ReadHeaders(file.data(), file.size());
  return true;
}

void CMetaDataRecord::ReadHeaders(const uint8_t* d, size_t n) {
  // The || chain stops at the first reader that returns true, so this order decides which format's
  // header is read; a file matching none keeps what the picture layer gave.
  ReadTiffHeader(d, n) || ReadPngChunks(d, n) || ReadTgaExtension(d, n) || ReadX3fProperties(d, n) ||
      ReadPsdBitDepth(d, n) || ReadPcxBitDepth(d, n) || ReadRasBitDepth(d, n) || ReadJpeg2000BitDepth(d, n);
}

// ---- Picture layer property items -----------------------------------------------------------------

bool CMetaDataRecord::ReadGdiplusProperties(GpImage* image) {
  // Set by any call that fails for a reason other than the property being absent.
  bool failed = false;
  // Shared by every item call: the pointer one call returns is good only until the next, which is
  // why each helper below finishes with it before asking for another.
  std::vector<uint8_t> buffer;
  // The value of an item, or nothing when the image has no such item.
  auto item = [&](PROPID id) -> const PropertyItem* {
    uint32_t size = 0;
    const GpStatus s = GdipGetPropertyItemSize(image, id, &size);
    if (s != Ok) {
      // A property the image lacks is not counted as a failure.
      failed |= s != PropertyNotFound;
      return nullptr;
    }
    // An answer too small to hold even the item header is taken as no item.
    if (size < sizeof(PropertyItem)) return nullptr;
    buffer.assign(size, 0);
    // GdipGetPropertyItem fills the header at the start of the buffer and puts the value after it,
    // with value pointing there.
    auto* p = reinterpret_cast<PropertyItem*>(buffer.data());
    if (GdipGetPropertyItem(image, id, size, p) != Ok) {
      failed = true;
      return nullptr;
    }
    return p;
  };
  auto text = [&](PROPID id) {
    const PropertyItem* p = item(id);
    // Text stops at the item's first NUL, so the terminating NUL counted in length is dropped.
    if (p == nullptr || p->value == nullptr) return std::string();
    return Text(static_cast<const uint8_t*>(p->value), p->length);
  };
  auto number = [&](PROPID id) -> int16_t {
    const PropertyItem* p = item(id);
    // The first SHORT, in the machine's order; a missing or shorter item gives 0.
    if (p == nullptr || p->value == nullptr || p->length < 2) return 0;
    uint16_t v;
    std::memcpy(&v, p->value, 2);
    return static_cast<int16_t>(v);
  };
  auto rational = [&](PROPID id) {
    const PropertyItem* p = item(id);
    // A missing or short item gives 0/1 rather than 0/0.
    MetaRational r{0, 1};
    if (p == nullptr || p->value == nullptr || p->length < 8) return r;
    std::memcpy(&r.Numerator, p->value, 4);
    std::memcpy(&r.Denominator, static_cast<const uint8_t*>(p->value) + 4, 4);
    return r;
  };

  Title = text(0x0320);
  Author = text(0x013B);
  Description = text(0x010E);
  // A 19-character date has the layout "YYYY:MM:DD hh:mm:ss".
  const std::string date = text(0x0132);
  // Each substring starts at a number and Number stops at the next ':' or ' ', so substr(5) yields
  // only the two month digits; a date text of any other length is not split but kept whole in
  // Summary.
  if (date.size() == 19) {
    Year = static_cast<int16_t>(Number(std::string_view(date).substr(0)));
    Month = static_cast<int16_t>(Number(std::string_view(date).substr(5)));
    Day = static_cast<int16_t>(Number(std::string_view(date).substr(8)));
    Hour = static_cast<int16_t>(Number(std::string_view(date).substr(11)));
    Minute = static_cast<int16_t>(Number(std::string_view(date).substr(14)));
    Second = static_cast<int16_t>(Number(std::string_view(date).substr(17)));
  } else {
    Summary = date;
  }
  Copyright = text(0x8298);
  HostComputer = text(0x013C);
  EquipmentType = text(0x010F);
  EquipmentModel = text(0x0110);
  SoftwareID = text(0x0131);
  DocumentName = text(0x010D);
  PageName = text(0x011D);
  // Tag 0x0129 holds the page and the number of pages.
  ReadPageNumber(*this, item(0x0129));
  ExposureProgram = number(0x8822);
  ExposureTime = rational(0x829A);
  ExposureCompensation = rational(0x9204);
  ShutterSpeed = rational(0x9201);
  LensAperture = rational(0x9202);
  FocalLength = rational(0x920A);
  FNumber = rational(0x829D);
  ISOSpeed = number(0x8827);
  MeteringMode = number(0x9207);
  FlashMode = number(0x9209);
  ColorSpace = number(0xA001);
  // A missing item gives 0 here; nothing keeps this value within 1 to 8 as ReadIfd does.
  Orientation = number(0x0112);

  // Only when no earlier reading has set a depth above 1. Bits 8 to 15 of a GDI+ pixel format hold
  // its bits per pixel: PixelFormat24bppRGB, 0x21808, gives 0x18, that is 24.
  if (BitDepth <= 1) {
    PixelFormat format = 0;
    if (GdipGetImagePixelFormat(image, &format) == Ok) {
      BitDepth = static_cast<int16_t>(format >> 8 & 0xFF);
    } else {
      failed = true;
    }
  }
  // Only ever set here, never cleared; ReadFromFile clears it beforehand.
  if (koa::pictureio::MultiFrameCount(image, nullptr) > 1) MultiPageImage = 1;
  // True when every call either succeeded or found its property absent.
  return !failed;
}

// ---- TIFF ---------------------------------------------------------------------------------------------

namespace {

// The text fields of ASCII entries shared by the TIFF header and directory readers.
std::string* AsciiField(CMetaDataRecord& r, uint16_t tag) {
  // Tag 306, the date, has its own parsing and is not listed; any other tag gives null and is
  // skipped by the callers.
  switch (tag) {
    case 269:
      return &r.DocumentName;
    case 270:
      return &r.Description;
    case 271:
      return &r.EquipmentType;
    case 272:
      return &r.EquipmentModel;
    case 305:
      return &r.SoftwareID;
    case 315:
      return &r.Author;
    case 316:
      return &r.HostComputer;
    case 800:
      return &r.Title;
    default:
      return nullptr;
  }
}

// An ASCII value: in the entry's value field when it has at most 4 bytes, else at the offset it holds
// from `origin`. Null when it does not lie in the file.
const uint8_t* AsciiValue(const Pictavo::IO::Bytes& f, uint64_t entry, uint64_t count, uint64_t origin,
                          bool be) {
  // Up to 4 bytes fit in the entry's value field at entry+8, which callers have already checked
  // lies in the file; longer values are at a 32-bit offset read from that field and are checked
  // for all count bytes.
  if (count <= 4) return f.data + entry + 8;
  const uint64_t at = origin + f.U32(entry + 8, be);
  return f.Has(at, count) ? f.data + at : nullptr;
}

void SetDate(CMetaDataRecord& r, const uint8_t* p) {
  // The caller has checked that the value holds at least 19 bytes, so every position read, up to
  // p+18, is inside it.
  r.Year = static_cast<int16_t>(Digits(p, 4));
  r.Month = static_cast<int16_t>(Digits(p + 5, 2));
  r.Day = static_cast<int16_t>(Digits(p + 8, 2));
  r.Hour = static_cast<int16_t>(Digits(p + 11, 2));
  r.Minute = static_cast<int16_t>(Digits(p + 14, 2));
  r.Second = static_cast<int16_t>(Digits(p + 17, 2));
}

}  // namespace

bool CMetaDataRecord::ReadTiffHeader(const uint8_t* data, size_t size) {
  // Read only when the picture layer opened the file; 8 bytes are the least that hold the byte
  // order, the 42 and the first directory's offset.
  if (OpenedByGdiplus != 1 || size < 8) return false;
  const Pictavo::IO::Bytes f{data, size};
  // lead runs to the file's first NUL, and "II" anywhere in it counts before "MM" is tried; a
  // usual little-endian header, "II*" then a NUL, gives lead "II*".
  const std::string lead = Text(data, size);
  bool be;
  if (Contains(lead, "II")) {
    be = false;
  } else if (Contains(lead, "MM")) {
    be = true;
  } else {
    return false;
  }
  // A TIFF header holds 42 in bytes 2 and 3.
  if (f.U16(2, be) != 42) return false;
  const uint64_t dir = f.U32(4, be);
  if (!f.Has(dir, 2)) return false;
  // The count comes from the file, up to 65535 entries, each checked as it is reached.
  const int count = f.U16(dir, be);
  int bits = 1, samples = 1;
  for (int i = 0; i < count; ++i) {
    const uint64_t e = dir + 2 + 12 * static_cast<uint64_t>(i);
    // An entry past the end stops the reading with false, so ReadHeaders tries the next format;
    // fields set from earlier entries keep their new values.
    if (!f.Has(e, 12)) return false;
    const uint16_t tag = f.U16(e, be), type = f.U16(e + 2, be);
    const uint64_t n = f.U32(e + 4, be);
    if (type == 2) {
      // In a plain TIFF file value offsets count from the start of the file, hence an origin of 0.
      const uint8_t* v = AsciiValue(f, e, n, 0, be);
      if (v == nullptr) continue;
      if (tag == 306) {
        // A date shorter than 19 characters is ignored.
        if (n >= 19) SetDate(*this, v);
      } else if (std::string* field = AsciiField(*this, tag)) {
        *field = Text(v, n);
      }
    } else if (type == 3) {
      // Only the first SHORT of the value field is taken.
      if (tag == 258) bits = f.U16(e + 8, be);
      if (tag == 277) samples = f.U16(e + 8, be);
      if (tag == 297) ReadPageNumber(*this, f, e, n, be);
    }
  }
  // For example 8 bits per sample with 3 samples gives 24. The product is taken in uint32, where
  // even 65535 × 65535 fits, then cut to 16 bits.
  if (BitDepth <= 1)
    BitDepth = static_cast<int16_t>(static_cast<uint32_t>(bits) * static_cast<uint32_t>(samples));
  return true;
}

void CMetaDataRecord::ReadIfd(const uint8_t* base, size_t size, int32_t kind, uint64_t offset, bool be,
                              uint64_t value_base, int depth) {
  const Pictavo::IO::Bytes f{base, size};
  // A directory of the maker-note kind is not read as a TIFF directory: offset is where the note
  // starts.
  if (kind == 0x927C) {
    ReadMakerNote(base, size, offset, be, value_base);
    return;
  }
  // Directories of any other kind are skipped.
  if (kind != 0 && kind != 0x8769) return;
  if (!f.Has(offset, 2)) return;
  const int count = f.U16(offset, be);
  // Once the whole directory is known to lie in the file, the entries below need no further range
  // check.
  if (count > kMaxEntries || !f.Has(offset + 2, 12 * static_cast<uint64_t>(count))) return;
  int bits = 1, samples = 1;
  for (int i = 0; i < count; ++i) {
    const uint64_t e = offset + 2 + 12 * static_cast<uint64_t>(i);
    const uint16_t tag = f.U16(e, be), type = f.U16(e + 2, be);
    const uint64_t n = f.U32(e + 4, be);
    // For RATIONALs and the EXIF pointer this is an offset counted from value_base.
    const uint32_t value = f.U32(e + 8, be);
    // The EXIF directory is followed from the main directory only, and a directory is never read twice.
    if (tag == 0x8769 && kind == 0 && depth < kMaxExifDepth) {
      // The EXIF directory's offset counts from value_base like every other offset here; one
      // pointing back at this same directory is not followed.
      const uint64_t target = uint64_t{value} + value_base;
      if (target != offset) ReadIfd(base, size, 0x8769, target, be, value_base, depth + 1);
    }
    if (type == 2) {
      // ASCII offsets count from value_base.
      const uint8_t* v = AsciiValue(f, e, n, value_base, be);
      if (v == nullptr) continue;
      if (tag == 306) {
        if (n >= 19) SetDate(*this, v);
      } else if (std::string* field = AsciiField(*this, tag)) {
        *field = Text(v, n);
      }
    } else if (type == 3) {
      // The first SHORT of the value field, in the file's byte order.
      const uint16_t v = f.U16(e + 8, be);
      switch (tag) {
        case 258:
          bits = v;
          break;
        case 277:
          samples = v;
          break;
        case 297:
          ReadPageNumber(*this, f, e, n, be);
          break;
        case 274: {
          const int16_t o = static_cast<int16_t>(v);
          // Out-of-range codes are pulled to the nearest end: 0 becomes 1, 9 becomes 8.
          Orientation = o < 1 ? 1 : o > 8 ? 8 : o;
          break;
        }
        case 34850:
          ExposureProgram = static_cast<int16_t>(v);
          break;
        case 34855:
          ISOSpeed = static_cast<int16_t>(v);
          break;
        case 37383:
          MeteringMode = static_cast<int16_t>(v);
          break;
        case 37385:
          FlashMode = static_cast<int16_t>(v);
          break;
        case 40961:
          ColorSpace = static_cast<int16_t>(v);
          break;
        default:
          break;
      }
    } else if (type == 5 || type == 10) {
      // A RATIONAL's 8 bytes never fit in the value field, so they are always at an offset; one
      // outside the file skips the entry. Both type 5 and type 10 are stored as signed 32-bit
      // pairs.
      const uint64_t at = value_base + value;
      if (!f.Has(at, 8)) continue;
      const MetaRational r{static_cast<int32_t>(f.U32(at, be)), static_cast<int32_t>(f.U32(at + 4, be))};
      switch (tag) {
        case 33434:
          ExposureTime = r;
          break;
        case 37380:
          ExposureCompensation = r;
          break;
        case 37377:
          ShutterSpeed = r;
          break;
        case 37378:
          LensAperture = r;
          break;
        case 37386:
          FocalLength = r;
          break;
        case 33437:
          FNumber = r;
          break;
        default:
          break;
      }
    }
  }
  // Same rule as the header reader: only a depth still at most 1 is replaced.
  if (BitDepth <= 1)
    BitDepth = static_cast<int16_t>(static_cast<uint32_t>(bits) * static_cast<uint32_t>(samples));
}

void CMetaDataRecord::ReadMakerNote(const uint8_t* base, size_t size, uint64_t note, bool be,
                                    uint64_t value_base) {
  const Pictavo::IO::Bytes f{base, size};
  // At least the note's first byte must lie in the file.
  if (!f.Has(note, 1)) return;
  // Compares all n bytes, the NULs in the literals included, so "Nikon" must be followed by a NUL
  // to match.
  auto starts = [&](const char* lead, size_t n) {
    return f.Has(note, n) && std::memcmp(base + note, lead, n) == 0;
  };
  // Finds the byte order of a note's own header the way ReadTiffHeader does for the file, and sets
  // *out only when it finds one.
  auto order_at = [&](uint64_t at, bool* out) {
    if (!f.Has(at, 1)) return false;
    const std::string lead = Text(base + at, size - at);
    if (Contains(lead, "II")) return *out = false, true;
    if (Contains(lead, "MM")) return *out = true, true;
    return false;
  };
  // Notes with no known prefix have their directory at their first byte.
  uint64_t start = 0;
  // Notes starting with these prefixes are not read at all.
  if (starts("KDK", 3) || starts("VER", 3) || starts("IIII", 4) || starts("MMMM", 4) || starts("KC", 2) ||
      starts("MLY", 3)) {
    return;
  } else if (starts("Nikon\0", 6)) {
    // The note carries its own TIFF header at note+10: its byte order replaces the file's, its 42
    // is checked, and its directory offset counts from that header. For example an offset of 8
    // gives start 18.
    if (!order_at(note + 10, &be) || f.U16(note + 12, be) != 42 || !f.Has(note + 14, 4)) return;
    start = uint64_t{f.U32(note + 14, be)} + 10;
  } else if (starts("OLYMPUS\0", 8)) {
    // The byte order found at note+8 replaces the file's; the directory starts 12 bytes in.
    if (!order_at(note + 8, &be)) return;
    start = 12;
  } else if (starts("FUJIFILM", 8) || starts("SONY", 4) || starts("Panasonic\0", 10)) {
    // These notes are always read little-endian.
    start = 12;
    be = false;
  } else if (starts("OLYMP\0", 6) || starts("LEICA\0", 6) || starts("Ricoh\0", 6) || starts("EPSON\0", 6)) {
    // These keep the file's byte order.
    start = 8;
  } else if (starts("AOC\0", 4) || starts("QVC\0", 4)) {
    start = 6;
  }
  const uint64_t dir = note + start;
  if (!f.Has(dir, 2)) return;
  const int count = f.U16(dir, be);
  // An empty note, or one declaring more than kMaxEntries entries, is read no further.
  if (count < 1 || count > kMaxEntries || !f.Has(dir + 2, 12 * static_cast<uint64_t>(count))) return;
  for (int i = 0; i < count; ++i) {
    const uint64_t e = dir + 2 + 12 * static_cast<uint64_t>(i);
    // Only ASCII entries are read.
    if (f.U16(e + 2, be) != 2) continue;
    const uint16_t tag = f.U16(e, be);
    const uint64_t n = f.U32(e + 4, be);
    // Where a long value's offset counts from depends on the make already in EquipmentType: from
    // the note's start for FUJIFILM, from 8 bytes before the directory for NIKON, else from
    // value_base; with Nikon's start of 18 that is note+10+value_base.
    uint64_t origin = value_base;
    if (Contains(EquipmentType, "FUJIFILM")) {
      origin = note + value_base;
    } else if (Contains(EquipmentType, "NIKON")) {
      // Keeps the subtraction below from going under zero.
      if (note + start < 8) continue;
      origin = note + start - 8 + value_base;
    }
    const uint8_t* v = AsciiValue(f, e, n, origin, be);
    if (v == nullptr) continue;
    const std::string value = Text(v, n);
    const std::string& make = EquipmentType;
    if (Contains(make, "OLYMP") || Contains(make, "EPSON") || Contains(make, "Agfa")) {
      // Comment gathers one line per matching entry, each ending in a newline, and is never
      // cleared here.
      if (tag == 0x0207) Comment += value + "\n";
      if (tag == 0x0208) Comment += "Picture Info: " + value + "\n";
      if (tag == 0x0209) Comment += "Camera ID: " + value + "\n";
      if (tag == 0x002D) Comment += "Original Manufacturer Model: " + value + "\n";
    }
    if (Contains(make, "Canon")) {
      if (tag == 0x0006) Comment += "CanonImageType: " + value + "\n";
      if (tag == 0x0007) Comment += value + "\n";
      if (tag == 0x0009) Author = value;
    }
    if (Contains(make, "Casio") && tag == 0x3006) Comment += "HometownCity: " + value + "\n";
    if (Contains(make, "FUJIFILM") && tag == 0x8000) DocumentName = value;
    // A model already read from the main directory is kept.
    if (Contains(make, "Kodak") && tag == 0x0028 && EquipmentModel.empty()) EquipmentModel = value;
    if (Contains(make, "Sigma") || Contains(make, "Foevon")) {
      if (tag == 0x0017) Comment += value + "\n";
      if (tag == 0x0018) SoftwareID = value;
    }
  }
}

// ---- Camera-raw directories -------------------------------------------------------------------------

bool CMetaDataRecord::ReadRawDecoderIfds(const std::string& path, const uint8_t* d, size_t size) {
  // The decoder lists the directories of TIFF-structured camera files only: other files are not
  // handed to it, which spares loading the outside components for every picture.
  if (size < 2 || !((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M'))) return false;
  // The decoder lists a file only when its own lister finds camera raw in these same bytes; a plain
  // TIFF is told apart here, from its header and directories alone, without loading the outside
  // library with its codecs for every file.
  {
    // Only whether the lister succeeds matters; the directories and mark it fills are thrown away.
    std::vector<koa::outside::picture::TiffDirectory> dirs;
    int32_t mark = 0;
    if (!koa::outside::picture::ListTiffDirectories(d, size, &dirs, &mark)) return false;
  }
  using namespace koa::com;
  const auto decoder = CreateInProcess<IRawImageDecoder>(CLSID_CRawImageDecoder);
  // With no decoder available the file is read the ordinary way.
  if (!decoder) return false;
  koa::com::ComPtr<IRawImageTags> tags;
  if (FAILED(decoder->QueryInterface(IidOf<IRawImageTags>, tags.PutVoid())) || !tags) return false;
  koa::com::Bstr bstr(path);
  // The decoder opens the file by its path, while ReadIfd reads the directories it reports from
  // the mapped bytes.
  const HRESULT opened = tags->OpenTags(bstr);
  decoder->Close();
  // Any answer but S_OK, S_FALSE included, counts as not camera raw.
  if (opened != S_OK) return false;
  LONG count = 0, mark = 0;
  if (FAILED(tags->GetDirectoryCount(0, &count)) || count <= 0) return false;
  // 0x4D4D is "MM", big-endian; any other mark, including a 0 left by a failed call, reads
  // little-endian.
  tags->GetByteOrder(0, &mark);
  const bool be = mark == 0x4D4D;
  for (LONG i = 0; i < count; ++i) {
    LONG offset = 0, base = 0, kind = 0;
    tags->GetDirectoryOffset(i, &offset);
    tags->GetValueBase(i, &base);
    tags->GetDirectoryKind(i, &kind);
    // The LONGs go through uint32_t, so a negative offset becomes a large one that the range
    // checks in ReadIfd reject.
    ReadIfd(d, size, kind, static_cast<uint32_t>(offset), be, static_cast<uint32_t>(base));
  }
  // A camera-raw file gets 24 when no directory gave a depth above 1; the result is true even when
  // the directories held nothing.
  if (BitDepth <= 1) BitDepth = 24;
  return true;
}
