// Every record's own counts judged against its own bytes, before it is played: the fixed parameters a
// record of its type carries, and the points, figures, dash entries, vertices, shapes and scan lines
// it counts. A record that fails is named here, once for each format, and playing stops.
#include <cstdint>
#include <string>

#include "platform/gdiplus/metafile_records.h"

namespace Gdiplus::detail::metafile {
namespace {

// What a record of one type is, and the bytes of parameters it cannot be without.
struct Fixed {
  uint32_t type;
  const char* name;
  uint32_t bytes;
};

// Parameter bytes after the 8-byte record header.
constexpr Fixed kEmfFixed[] = {
    {2, "a polygon or line", 20},
    {3, "a polygon or line", 20},
    {4, "a polygon or line", 20},
    {5, "a polygon or line", 20},
    {6, "a polygon or line", 20},
    {7, "a poly-polygon", 24},
    {8, "a poly-polygon", 24},
    {15, "a pixel", 12},
    {27, "a move", 8},
    {29, "a clip rectangle", 16},
    {30, "a clip rectangle", 16},
    {42, "an ellipse", 16},
    {43, "a rectangle", 16},
    {44, "a rounded rectangle", 24},
    {45, "an arc", 32},
    {46, "a chord", 32},
    {47, "a pie", 32},
    {54, "a line", 8},
    {55, "an arc", 32},
    {56, "a drawn path", 20},
    {76, "a bitmap", 92},
    {77, "a bitmap", 100},
    {80, "a bitmap", 68},
    {81, "a bitmap", 72},
    {82, "a font", 96},
    {85, "a polygon or line", 20},
    {86, "a polygon or line", 20},
    {87, "a polygon or line", 20},
    {88, "a polygon or line", 20},
    {89, "a polygon or line", 20},
    {90, "a poly-polygon", 24},
    {91, "a poly-polygon", 24},
    {92, "a drawn path", 20},
    {93, "a pattern brush", 24},
    {94, "a pattern brush", 24},
    {95, "a pen", 44},
    {118, "a gradient", 28},
};

// Parameter words after the 3-word record header.
constexpr Fixed kWmfFixed[] = {
    {0x0213, "a line", 2},
    {0x0214, "a move", 2},
    {0x0415, "a clip rectangle", 4},
    {0x0416, "a clip rectangle", 4},
    {0x0817, "an arc", 8},
    {0x081A, "a pie", 8},
    {0x0830, "a chord", 8},
    {0x0418, "an ellipse", 4},
    {0x041B, "a rectangle", 4},
    {0x061C, "a rounded rectangle", 6},
    {0x061D, "a pattern fill", 6},
    {0x041F, "a pixel", 4},
    {0x0324, "a polygon or line", 1},
    {0x0325, "a polygon or line", 1},
    {0x0538, "a poly-polygon", 1},
    {0x0521, "a text", 1},
    {0x0A32, "a text", 4},
    {0x02FB, "a font", 9},
    {0x0142, "a pattern brush", 2},
    {0x02FA, "a pen", 5},
    {0x02FC, "a brush", 4},
};

template <size_t N>
const Fixed* Find(const Fixed (&table)[N], uint32_t type) {
  for (const Fixed& f : table)
    if (f.type == type) return &f;
  return nullptr;
}

std::string Named(size_t n, uint32_t type, const char* name) {
  return "record " + std::to_string(n) + " (" + name + ", type " + Hex(type) + ")";
}

std::string Counts(size_t n, uint32_t type, const char* name, uint64_t counted, const char* what,
                   uint64_t bytes) {
  return Named(n, type, name) + " counts " + std::to_string(counted) + " " + what + " in " +
         std::to_string(bytes) + " bytes";
}

// The bytes a bottom-up row of a bitmap takes, from its header, or 0 for a header of another form or
// compressed rows.
uint64_t DibRowBytes(ByteReader bmi) {
  const uint32_t header = bmi.U32le();
  if (header < 40) return 0;
  const int32_t width = bmi.S32le();
  bmi.S32le();
  bmi.U16le();
  const uint16_t bits = bmi.U16le();
  const uint32_t compression = bmi.U32le();
  if (!bmi.ok() || width <= 0 || bits == 0 || (compression != 0 && compression != 3)) return 0;
  return (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
}

}  // namespace

std::string EmfCountsDamage(size_t n, uint32_t type, const uint8_t* record, uint32_t size) {
  const Fixed* f = Find(kEmfFixed, type);
  if (f == nullptr) return "";
  const uint64_t params = size - 8;
  if (params < f->bytes)
    return Named(n, type, f->name) + " holds " + std::to_string(params) +
           " bytes of parameters, fewer than the " + std::to_string(f->bytes) + " it needs";
  ByteReader p(record + 8, params);
  const auto counted = [&](uint64_t count, uint64_t each, const char* what) -> std::string {
    return count > (params - p.pos()) / each ? Counts(n, type, f->name, count, what, size) : "";
  };
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 85:
    case 86:
    case 87:
    case 88:
    case 89: {
      p.Skip(16);
      return counted(p.U32le(), type < 85 ? 8 : 4, "points");
    }
    case 56:
    case 92: {  // POLYDRAW: the points, then a kind byte for each
      p.Skip(16);
      return counted(p.U32le(), type == 56 ? 9 : 5, "points");
    }
    case 7:
    case 8:
    case 90:
    case 91: {
      p.Skip(16);
      const uint32_t polys = p.U32le(), total = p.U32le();
      if (std::string d = counted(polys, 4, "figures"); !d.empty()) return d;
      uint64_t sum = 0;
      for (uint32_t i = 0; i < polys; ++i) sum += p.U32le();
      if (sum != total)
        return Named(n, type, f->name) + " counts " + std::to_string(total) + " points, its figures " +
               std::to_string(sum);
      return counted(total, type < 90 ? 8 : 4, "points");
    }
    case 95: {  // EXTCREATEPEN: its dash entries close the record
      p.Skip(40);
      return counted(p.U32le(), 4, "dash entries");
    }
    case 118: {
      p.Skip(16);
      const uint32_t nv = p.U32le(), nt = p.U32le(), mode = p.U32le();
      if (std::string d = counted(nv, 16, "vertices"); !d.empty()) return d;
      const uint32_t per = mode == 2 ? 3 : 2;
      p.Skip(uint64_t{nv} * 16);
      if (std::string d = counted(nt, 4 * per, "shapes"); !d.empty()) return d;
      if (mode > 2) return "";
      for (uint64_t i = 0; i < uint64_t{nt} * per; ++i)
        if (const uint32_t v = p.U32le(); v >= nv)
          return Named(n, type, f->name) + " names vertex " + std::to_string(v) + " of " + std::to_string(nv);
      return "";
    }
    case 80: {  // SETDIBITSTODEVICE: its scan lines lie in the bytes of its bitmap
      p.Skip(40);
      const uint32_t off_bmi = p.U32le(), cb_bmi = p.U32le();
      p.U32le();
      const uint32_t cb_bits = p.U32le();
      p.U32le();
      p.U32le();  // first scan line
      const uint32_t scans = p.U32le();
      if (off_bmi < 8 || off_bmi > size || cb_bmi > size - off_bmi) return "";  // the bitmap's reader says
      const uint64_t row = DibRowBytes(ByteReader(record + off_bmi, cb_bmi));
      if (row != 0 && scans > cb_bits / row) return Counts(n, type, f->name, scans, "scan lines", cb_bits);
      return "";
    }
    default:
      return "";
  }
}

std::string WmfCountsDamage(size_t n, uint16_t fn, const uint8_t* record, uint32_t words) {
  const Fixed* f = Find(kWmfFixed, fn);
  if (f == nullptr) return "";
  const uint64_t params = (uint64_t{words} - 3) * 2, size = uint64_t{words} * 2;
  if (params < uint64_t{f->bytes} * 2)
    return Named(n, fn, f->name) + " holds " + std::to_string(params) +
           " bytes of parameters, fewer than the " + std::to_string(f->bytes * 2) + " it needs";
  ByteReader p(record + 6, params);
  switch (fn) {
    case 0x0324:
    case 0x0325: {
      const uint32_t count = p.U16le();
      return count > p.left() / 4 ? Counts(n, fn, f->name, count, "points", size) : "";
    }
    case 0x0538: {
      const uint32_t polys = p.U16le();
      if (polys > p.left() / 2) return Counts(n, fn, f->name, polys, "figures", size);
      uint64_t total = 0;
      for (uint32_t i = 0; i < polys; ++i) total += p.U16le();
      return total > p.left() / 4 ? Counts(n, fn, f->name, total, "points", size) : "";
    }
    default:
      return "";
  }
}

}  // namespace Gdiplus::detail::metafile
