// Enhanced-metafile records: each is read here or by the reader of its family.
#include <string>
#include <utility>
#include <vector>

#include "platform/gdiplus/metafile_records.h"

namespace Gdiplus::detail::metafile {

bool EmfRecord::Points32(size_t count, std::vector<double>& out) {
  if (count > p.left() / 8) return false;
  out.resize(count * 2);
  for (size_t i = 0; i < count * 2; ++i) out[i] = p.S32le();
  return true;
}

bool EmfRecord::Points16(size_t count, std::vector<double>& out) {
  if (count > p.left() / 4) return false;
  out.resize(count * 2);
  for (size_t i = 0; i < count * 2; ++i) out[i] = static_cast<int16_t>(p.U16le());
  return true;
}

void EmfRecord::ReadRect(double v[4]) {
  for (int i = 0; i < 4; ++i) v[i] = p.S32le();
}

DibCheck EmfRecord::DibAt(uint32_t off_bmi, uint32_t cb_bmi, uint32_t off_bits, uint32_t cb_bits, Dib* dib) {
  // Offsets count from the start of the record.
  if (cb_bmi == 0) return DibCheck::kUnsupported;
  if (off_bmi < 8 || off_bmi > size || cb_bmi > size - off_bmi || off_bits > size ||
      cb_bits > size - off_bits)
    return DibCheck::kDamaged;
  return ReadDib(d.data() + at + off_bmi, cb_bmi, d.data() + at + off_bits, cb_bits, dib);
}

bool EmfRecord::Play() {
  switch (type) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:  // POLYBEZIER, POLYGON, POLYLINE, POLYBEZIERTO, POLYLINETO
    case 85:
    case 86:
    case 87:
    case 88:
    case 89:  // the same with 16-bit points
      return Polys();
    case 7:
    case 8:
    case 90:
    case 91:  // POLYPOLYLINE, POLYPOLYGON (32 and 16-bit)
      return PolyPolys();
    case 15:  // SETPIXELV
      return SetPixelV();
    case 27:  // MOVETOEX
      return MoveToEx();
    case 29:
    case 30:  // EXCLUDECLIPRECT, INTERSECTCLIPRECT
      return ClipRect();
    case 42:
    case 43:  // ELLIPSE, RECTANGLE
      return EllipseOrRectangle();
    case 44:  // ROUNDRECT
      return RoundRect();
    case 45:
    case 46:
    case 47:
    case 55:  // ARC, CHORD, PIE, ARCTO
      return ArcChordPie();
    case 54:  // LINETO
      return LineTo();
    case 59:
      pl.BeginPath();
      break;
    case 60:
      pl.EndPath();
      break;
    case 61:
      pl.CloseFigure();
      break;
    case 62:
      pl.PaintPath(true, false), Drew();
      break;
    case 63:
      pl.PaintPath(true, true), Drew();
      break;
    case 64:
      pl.PaintPath(false, true), Drew();
      break;
    case 65:
    case 66:
      break;  // FLATTENPATH, WIDENPATH: the path is drawn as it is
    case 67:
      pl.ClipPath(static_cast<int>(p.U32le()));
      break;
    case 68:
      pl.AbortPath();
      break;
    case 71:
    case 72:
    case 74:  // FILLRGN, FRAMERGN, PAINTRGN
      return PaintRgn();
    case 75:  // EXTSELECTCLIPRGN
      return SelectClipRgn();
    case 76:
    case 77:
    case 114:
    case 116:  // BITBLT, STRETCHBLT, ALPHABLEND, TRANSPARENTBLT
      return Blt();
    case 80:
    case 81:  // SETDIBITSTODEVICE, STRETCHDIBITS
      return StretchDib();
    case 82:  // EXTCREATEFONTINDIRECTW
      return CreateFont();
    case 83:
    case 84:  // EXTTEXTOUTA, EXTTEXTOUTW
      return ExtTextOut();
    case 93:
    case 94:  // CREATEMONOBRUSH, CREATEDIBPATTERNBRUSHPT
      return CreatePatternBrush();
    case 118:  // GRADIENTFILL
      return GradientFill();
    default:
      return SetState();
  }
  return true;
}

void PlayEmfRecords(const Blob& d, size_t header_size, Player& pl, Tally& t) {
  ByteReader r(d.data(), d.size());
  size_t at = header_size;
  for (size_t n = 0; n < kMaxRecords && at + 8 <= d.size() && !pl.over_bound(); ++n) {
    r.Seek(at);
    const uint32_t type = r.U32le(), size = r.U32le();
    if (size < 8 || size % 4 || size > d.size() - at) {
      t.damage = "record " + std::to_string(n + 1) + " runs past the end of the file";
      return;
    }
    if (type == 14) return;  // EOF
    if (std::string damage = EmfCountsDamage(n + 1, type, d.data() + at, size); !damage.empty()) {
      t.damage = std::move(damage);
      return;
    }
    EmfRecord record{{d, at, n, ByteReader(d.data() + at + 8, size - 8), pl, t, pl.dc(), {}}, type, size};
    if (!record.Play()) {
      // A reader that stops without a word still stops the picture: it is not drawn in part.
      if (t.damage.empty())
        t.damage = "record " + std::to_string(n + 1) + " (type " + Hex(type) + ") cannot be read";
      return;
    }
    at += size;
  }
}

}  // namespace Gdiplus::detail::metafile
