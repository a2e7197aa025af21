// Windows-metafile records: each is read here or by the reader of its family.
#include <string>
#include <utility>
#include <vector>

#include "platform/gdiplus/metafile_records.h"

namespace Gdiplus::detail::metafile {

bool WmfRecord::Points(size_t count, std::vector<double>& out) {
  if (count > p.left() / 4) return false;
  out.resize(count * 2);
  for (double& v : out) v = S16();
  return true;
}

bool WmfRecord::Play() {
  switch (fn) {
    case 0x0213:  // LINETO
      return LineTo();
    case 0x0214:  // MOVETO
      return MoveTo();
    case 0x0415:
    case 0x0416:  // EXCLUDECLIPRECT, INTERSECTCLIPRECT
      return ClipRect();
    case 0x0817:
    case 0x081A:
    case 0x0830:  // ARC, PIE, CHORD
      return ArcPieChord();
    case 0x0418:
    case 0x041B:  // ELLIPSE, RECTANGLE
      return EllipseOrRectangle();
    case 0x061C:  // ROUNDRECT
      return RoundRect();
    case 0x061D:  // PATBLT
      return PatBlt();
    case 0x041F:  // SETPIXEL
      return SetPixel();
    case 0x0324:
    case 0x0325:  // POLYGON, POLYLINE
      return Poly();
    case 0x0538:  // POLYPOLYGON
      return PolyPolygon();
    case 0x0521:  // TEXTOUT
      return TextOut();
    case 0x0A32:  // EXTTEXTOUT
      return ExtTextOut();
    case 0x02FB:  // CREATEFONTINDIRECT
      return CreateFont();
    case 0x0142:  // DIBCREATEPATTERNBRUSH
      return CreatePatternBrush();
    case 0x06FF:  // CREATEREGION
      return CreateRegion();
    case 0x0228:
    case 0x012B:
    case 0x0429:  // FILLREGION, PAINTREGION, FRAMEREGION
      return PaintRegion();
    case 0x012C:  // SELECTCLIPREGION
      return SelectClipRegion();
    case 0x0F43:
    case 0x0B41:
    case 0x0940:
    case 0x0D33:  // STRETCHDIB, DIBSTRETCHBLT, DIBBITBLT, SETDIBTODEV
      return StretchDib();
    default:
      return SetState();
  }
  return true;
}

void PlayWmfRecords(const Blob& d, size_t start, Player& pl, Tally& t) {
  ByteReader r(d.data(), d.size());
  size_t at = start;
  for (size_t n = 0; n < kMaxRecords && at + 6 <= d.size() && !pl.over_bound(); ++n) {
    r.Seek(at);
    const uint32_t words = r.U32le();
    const uint16_t fn = r.U16le();
    if (fn == 0) return;
    if (words < 3 || static_cast<uint64_t>(words) * 2 > d.size() - at) {
      t.damage = "record " + std::to_string(n + 1) + " runs past the end of the file";
      return;
    }
    if (std::string damage = WmfCountsDamage(n + 1, fn, d.data() + at, words); !damage.empty()) {
      t.damage = std::move(damage);
      return;
    }
    ByteReader p(d.data() + at + 6, words * size_t{2} - 6);
    WmfRecord record{{d, at, n, p, pl, t, pl.dc(), {}}, words, fn};
    if (!record.Play()) {
      // A reader that stops without a word still stops the picture: it is not drawn in part.
      if (t.damage.empty())
        t.damage = "record " + std::to_string(n + 1) + " (type " + Hex(fn) + ") cannot be read";
      return;
    }
    at += words * size_t{2};
  }
}

}  // namespace Gdiplus::detail::metafile
