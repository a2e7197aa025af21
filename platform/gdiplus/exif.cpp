// EXIF and TIFF directories <-> property items.
#include <algorithm>
#include <set>

#include "platform/gdiplus/image.h"
#include "platform/gdiplus/reader.h"

namespace Gdiplus::detail {
namespace {

// Tag numbers of the entries that point to the EXIF, GPS and interoperability sub-directories in
// the TIFF/EXIF numbering.
constexpr uint16_t kExifPointer = 0x8769;
constexpr uint16_t kGpsPointer = 0x8825;
constexpr uint16_t kInteropPointer = 0xA005;

// Byte size of one element of each TIFF field type. It returns 0 for any other type, and callers
// skip entries of those types.
uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

// Reads IFD entries from a TIFF-structured buffer in its stated byte order, follows sub-directory
// pointers, and appends each tag once to props_.
class TiffWalker {
 public:
  TiffWalker(const uint8_t* data, size_t size, bool big_endian, Properties* props)
      : data_(data), size_(size), be_(big_endian), props_(props) {}

  // Reads past the end give 0 instead of failing; for example, a directory offset whose count
  // falls beyond the buffer yields zero entries.
  uint16_t U16(size_t at) const {
    if (at + 2 > size_) return 0;
    return be_ ? static_cast<uint16_t>(data_[at] << 8 | data_[at + 1])
               : static_cast<uint16_t>(data_[at] | data_[at + 1] << 8);
  }
  uint32_t U32(size_t at) const {
    if (at + 4 > size_) return 0;
    const uint8_t* p = data_ + at;
    return be_ ? static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]
               : static_cast<uint32_t>(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
  }

  void Walk(uint32_t offset, int depth) {
    // Depth above 2 stops IFD0 -> EXIF -> interop from nesting further. Offsets below 8 would land
    // in the header. visited_ stops pointer loops and directories reached twice.
    if (depth > 2 || offset < 8 || offset >= size_ || !visited_.insert(offset).second) return;
    uint32_t count = U16(offset);
    size_t at = offset + size_t{2};
    // Each entry is 12 bytes: tag, type, count, and either the value or its offset.
    for (uint32_t i = 0; i < count; ++i, at += 12) {
      if (at + 12 > size_) return;
      uint16_t tag = U16(at), type = U16(at + 2);
      uint32_t n = U32(at + 4);
      uint32_t unit = TypeSize(type);
      if (unit == 0) continue;
      // Computed in 64 bits because unit 8 times a count of 0xFFFFFFFF would overflow 32 bits.
      uint64_t bytes = uint64_t{unit} * n;
      size_t value_at = at + 8;
      // Values of up to 4 bytes sit inline in the entry; larger ones sit at the offset stored
      // there.
      if (bytes > 4) {
        uint32_t off = U32(at + 8);
        // Written as bytes > size_ - off so the check itself cannot overflow. An out-of-range
        // value drops only that entry.
        if (off > size_ || bytes > size_ - off) continue;
        value_at = off;
      }
      // A pointer entry is kept as a 4-byte LONG item, and its target directory is walked one
      // level deeper.
      if ((tag == kExifPointer || tag == kGpsPointer || tag == kInteropPointer) && n >= 1 &&
          (type == 4 || type == 13)) {
        Add(tag, 4, data_ + value_at, 4, 4);
        Walk(U32(value_at), depth + 1);
        continue;
      }
      Add(tag, type, data_ + value_at, static_cast<size_t>(bytes), unit);
    }
  }

 private:
  void Add(uint16_t tag, uint16_t type, const uint8_t* value, size_t bytes, uint32_t unit) {
    // added_ spans the whole walk, so a tag repeated in a later directory is ignored.
    if (!added_.insert(tag).second) return;  // the first directory wins
    Bytes v(value, value + bytes);
    // Native order: swap each 2- or 4-byte element (rationals are two 4-byte words).
    uint32_t elem = unit == 8 ? 4 : unit;
    if (be_ && elem > 1) {
      for (size_t i = 0; i + elem <= v.size(); i += elem) std::reverse(v.begin() + i, v.begin() + i + elem);
    }
    if (type > 10) type = 7;  // float and double are kept as raw bytes
    props_->push_back(Property{tag, type, std::move(v)});
  }

  // Borrowed; the buffer must outlive the walker.
  const uint8_t* data_;
  size_t size_;
  bool be_;
  Properties* props_;
  std::set<uint32_t> visited_;
  std::set<uint16_t> added_;
};

// Tags that BuildExifTiff moves into the EXIF sub-directory instead of IFD0. The interoperability
// pointer is excluded because it is never written.
bool InExifDirectory(PROPID id) {
  return id == 0x829A || id == 0x829D || id == 0x8822 || id == 0x8824 || id == 0x8827 || id == 0x8828 ||
         (id >= 0x8830 && id <= 0x8835) || (id >= 0x9000 && id <= 0x92FF) ||
         (id >= 0xA000 && id <= 0xA4FF && id != kInteropPointer);
}
bool InGpsDirectory(PROPID id) {
  return id <= 0x001F;
}
// Ids that cannot be 16-bit tags, the 0x5000-0x5FFF range, the sub-directory pointers (rebuilt by
// BuildExifTiff), and strip, tile and JPEG offset and length tags, whose values point into the
// source file.
bool Skipped(PROPID id) {
  return id > 0xFFFF || (id >= 0x5000 && id <= 0x5FFF) || id == kExifPointer || id == kGpsPointer ||
         id == kInteropPointer || id == 0x0111 || id == 0x0117 || id == 0x0201 || id == 0x0202 ||
         id == 0x0144 || id == 0x0145;
}

// Lays out one directory at `at`, its large values right after it; returns the end.
size_t PutDirectory(Bytes& out, size_t at, std::vector<const Property*>& items,
                    const std::vector<std::pair<uint16_t, uint32_t>>& pointers) {
  // Property items and pointer placeholders are merged and sorted by tag, since TIFF directories
  // list tags in ascending order.
  std::vector<std::pair<uint16_t, const Property*>> entries;
  for (const Property* p : items) entries.push_back({static_cast<uint16_t>(p->id), p});
  for (const auto& [tag, _] : pointers) entries.push_back({tag, nullptr});
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t n = entries.size();
  // Layout: 2-byte count, 12 bytes per entry, 4-byte next-directory offset. For example, 3 entries
  // at offset 8 put the first value at 8 + 2 + 36 + 4 = 50.
  size_t values = at + 2 + 12 * n + 4;
  out.resize(values);
  PutU16le(out.data() + at, static_cast<uint32_t>(n));
  size_t e = at + 2;
  for (const auto& [tag, p] : entries) {
    uint8_t* d = out.data() + e;
    PutU16le(d, tag);
    if (!p) {
      // Taken from pointers; BuildExifTiff passes 0 and patches the real offset later.
      uint32_t target = 0;
      for (const auto& [t, off] : pointers)
        if (t == tag) target = off;
      PutU16le(d + 2, 4);
      PutU32le(d + 4, 1);
      PutU32le(d + 8, target);
    } else {
      uint32_t unit = TypeSize(p->type);
      uint32_t count = static_cast<uint32_t>(p->value.size() / unit);
      PutU16le(d + 2, p->type);
      PutU32le(d + 4, count);
      size_t bytes = static_cast<size_t>(count) * unit;
      // resize zero-filled the entry, so a value shorter than 4 bytes leaves zero padding.
      if (bytes <= 4) {
        std::copy(p->value.begin(), p->value.begin() + bytes, d + 8);
      } else {
        // Large values start on an even offset, so an odd position gets one pad byte first.
        if (values % 2) out.push_back(0), ++values;
        // Offsets count from the start of out, where the TIFF header sits.
        PutU32le(out.data() + e + 8, static_cast<uint32_t>(values));
        out.insert(out.end(), p->value.begin(), p->value.begin() + bytes);
        values += bytes;
      }
    }
    e += 12;
  }
  // A zero next-directory offset ends the chain after this directory.
  PutU32le(out.data() + at + 2 + 12 * n, 0);
  return out.size();
}

}  // namespace

// data must start with a TIFF header. A nonzero ifd_offset overrides the first-directory offset
// stored in the header.
void ParseExifTiff(const uint8_t* data, size_t size, uint32_t ifd_offset, Properties* props) {
  if (!data || size < 8) return;
  bool be;
  if (data[0] == 'I' && data[1] == 'I') {
    be = false;
  } else if (data[0] == 'M' && data[1] == 'M') {
    be = true;
  } else {
    return;
  }
  TiffWalker w(data, size, be, props);
  // The TIFF identifier 42, read in the byte order the header states.
  if (w.U16(2) != 42) return;
  w.Walk(ifd_offset ? ifd_offset : w.U32(4), 0);
}

// Always writes little-endian output. Returns empty when no property survives the filter.
Bytes BuildExifTiff(const Properties& props) {
  std::vector<const Property*> ifd0, exif, gps;
  for (const auto& p : props) {
    uint32_t unit = TypeSize(p.type);
    // Unknown types, empty values, or sizes that are not a whole number of elements are dropped,
    // so PutDirectory can divide exactly.
    if (Skipped(p.id) || unit == 0 || p.value.empty() || p.value.size() % unit) continue;
    (InGpsDirectory(p.id) ? gps : InExifDirectory(p.id) ? exif : ifd0).push_back(&p);
  }
  if (ifd0.empty() && exif.empty() && gps.empty()) return {};
  Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Sizes of the sub-directories are not known before they are laid out: lay out IFD0 with
  // placeholder pointers, then the sub-directories, then patch the pointers.
  std::vector<std::pair<uint16_t, uint32_t>> pointers;
  if (!exif.empty()) pointers.push_back({kExifPointer, 0});
  if (!gps.empty()) pointers.push_back({kGpsPointer, 0});
  size_t end = PutDirectory(out, 8, ifd0, pointers);
  // Finds the placeholder by scanning IFD0's entries, which start at 10 + 12 * i after the count
  // stored at bytes 8-9.
  auto patch = [&](uint16_t tag, uint32_t offset) {
    uint32_t n = static_cast<uint32_t>(out[8] | out[9] << 8);
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t* d = out.data() + 10 + 12 * i;
      if ((d[0] | d[1] << 8) == tag) PutU32le(d + 8, offset);
    }
  };
  if (!exif.empty()) {
    // Sub-directories also start on an even offset.
    if (end % 2) out.push_back(0), ++end;
    patch(kExifPointer, static_cast<uint32_t>(end));
    end = PutDirectory(out, end, exif, {});
  }
  if (!gps.empty()) {
    if (end % 2) out.push_back(0), ++end;
    patch(kGpsPointer, static_cast<uint32_t>(end));
    end = PutDirectory(out, end, gps, {});
  }
  return out;
}

}  // namespace Gdiplus::detail
