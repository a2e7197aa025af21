// Plays Windows metafiles (WMF) and enhanced metafiles (EMF) as GDI would: one player of GDI
// operations (pens, brushes, fonts, map modes, world transforms, paths, clipping, shapes, text and
// bitmaps) drawn with cairo, fed by a record reader for each format.
//
// Metafile bytes are untrusted: every record is read through bounds-checked readers, sizes are
// worked in 64 bits, and the cost is bounded by the picture: a bitmap is read only where it lands
// on the canvas (and no finer than the canvas shows it), every drawing operation is charged the
// canvas area it can touch, and a file whose total passes the bound for its picture is refused.
//
// This file opens and surveys a metafile and plays it whole; the records are read by
// metafile_emf.cpp and metafile_wmf.cpp and by the file of each family they belong to (state,
// shapes, clip, text, bitmaps), and the cost account is kept in metafile_cost.cpp.
#include "platform/gdiplus/metafile_player.h"

#include <algorithm>
#include <string>

#include "platform/gdiplus/metafile_records.h"
#include "platform/gdiplus/reader.h"

namespace Gdiplus::detail {

using metafile::Hex;
using metafile::kMaxRecords;
using metafile::PlayEmfRecords;
using metafile::Player;
using metafile::PlayWmfRecords;
using metafile::Tally;

namespace {

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7u;
constexpr uint32_t kEmfSignature = 0x464D4520u;

}  // namespace

uint64_t MetafileWorkBound(uint64_t pixels) {
  // Room for some hundreds of layers over the whole picture, and ample room for a small one.
  return std::min<uint64_t>(uint64_t{1} << 31, (uint64_t{1} << 24) + pixels * 256);
}

GpStatus ProbeMetafile(const Blob& d, MetafileKind* kind) {
  ByteReader r(d.data(), d.size());
  if (d.size() < 40) return UnknownImageFormat;
  uint32_t type = r.U32le(), header_size = r.U32le();
  r.Skip(32);
  if (type == 1 && r.U32le() == kEmfSignature && header_size >= 88) {
    *kind = MetafileKind::kEnhanced;
    return Ok;
  }
  r.Seek(0);
  size_t start = r.U32le() == kPlaceableKey ? 22 : 0;
  r.Seek(start);
  uint16_t t = r.U16le(), header_words = r.U16le(), version = r.U16le();
  if (r.ok() && (t == 1 || t == 2) && header_words == 9 && (version == 0x0300 || version == 0x0100)) {
    *kind = MetafileKind::kWindows;
    return Ok;
  }
  return UnknownImageFormat;
}

namespace {

// The enhanced metafile header: the frame (hundredths of a millimetre) at 96 dots an inch is the
// picture; its pixels map onto the frame as the reference device lays it out.
void EmfLayout(const Blob& d, MetafileLayout* l) {
  ByteReader r(d.data(), d.size());
  r.Skip(8);
  int32_t bl = r.S32le(), bt = r.S32le(), br = r.S32le(), bb = r.S32le();
  int32_t fl = r.S32le(), ft = r.S32le(), fr = r.S32le(), fb = r.S32le();
  r.Seek(4);
  l->start = r.U32le();
  r.Seek(72);
  double dev_x = r.S32le(), dev_y = r.S32le(), mm_x = r.S32le(), mm_y = r.S32le();
  if (l->start >= 108) {
    r.Seek(100);
    double um_x = r.S32le(), um_y = r.S32le();
    if (r.ok() && um_x > 0 && um_y > 0) mm_x = um_x / 1000, mm_y = um_y / 1000;
  }
  double* dev_mm = l->dev_per_mm;
  if (dev_x > 0 && dev_y > 0 && mm_x > 0 && mm_y > 0) dev_mm[0] = dev_x / mm_x, dev_mm[1] = dev_y / mm_y;
  double* base = l->base;
  const double fw = (static_cast<double>(fr) - fl) / 100, fh = (static_cast<double>(fb) - ft) / 100;
  if (fw > 0 && fh > 0) {
    l->width = std::llround(fw * 96 / 25.4), l->height = std::llround(fh * 96 / 25.4);
    const double dw = std::max(1.0, std::round(fw * dev_mm[0])),
                 dh = std::max(1.0, std::round(fh * dev_mm[1]));
    const double ox = std::round(fl / 100.0 * dev_mm[0]), oy = std::round(ft / 100.0 * dev_mm[1]);
    base[0] = l->width / dw, base[1] = l->height / dh;
    base[2] = -ox * base[0], base[3] = -oy * base[1];
  } else {
    // No frame: the bounds in device pixels, at the device's resolution.
    const double bw = static_cast<double>(br) - bl + 1, bh = static_cast<double>(bb) - bt + 1;
    l->width = std::llround(bw / dev_mm[0] * 96 / 25.4), l->height = std::llround(bh / dev_mm[1] * 96 / 25.4);
    base[0] = l->width / bw, base[1] = l->height / bh;
    base[2] = -bl * base[0], base[3] = -bt * base[1];
  }
}

// The Windows metafile header: the placeable box, or else the first window, a pixel a unit.
void WmfLayout(const Blob& d, MetafileLayout* l) {
  ByteReader r(d.data(), d.size());
  double* box = l->box;
  if (r.U32le() == kPlaceableKey) {
    r.U16le();
    double left = static_cast<int16_t>(r.U16le()), top = static_cast<int16_t>(r.U16le());
    double right = static_cast<int16_t>(r.U16le()), bottom = static_cast<int16_t>(r.U16le());
    double inch = r.U16le();
    if (inch <= 0) inch = 1440;
    l->width = std::llround(std::fabs(right - left) * 96 / inch);
    l->height = std::llround(std::fabs(bottom - top) * 96 / inch);
    l->placeable = true;
    box[0] = left, box[1] = top, box[2] = right - left, box[3] = bottom - top;
    l->start = 22;
  } else {
    ByteReader w(d.data(), d.size());
    size_t at = 18;
    double org[2] = {0, 0};
    for (size_t n = 0; n < kMaxRecords && at + 6 <= d.size(); ++n) {
      w.Seek(at);
      uint32_t words = w.U32le();
      uint16_t fn = w.U16le();
      if (fn == 0 || words < 3 || static_cast<uint64_t>(words) * 2 > d.size() - at) break;
      if (fn == 0x020B && words >= 5) {
        org[1] = static_cast<int16_t>(w.U16le()), org[0] = static_cast<int16_t>(w.U16le());
      } else if (fn == 0x020C && words >= 5) {
        double h = static_cast<int16_t>(w.U16le()), ww = static_cast<int16_t>(w.U16le());
        l->width = std::llround(std::fabs(ww)), l->height = std::llround(std::fabs(h));
        box[0] = org[0], box[1] = org[1], box[2] = ww, box[3] = h;
        l->placeable = true;
        break;
      }
      at += words * size_t{2};
    }
  }
  double* base = l->base;
  if (box[2] != 0 && box[3] != 0) {
    base[0] = l->width / box[2], base[1] = l->height / box[3];
    base[2] = -box[0] * base[0], base[3] = -box[1] * base[1];
  }
  l->start += 18;
}

// What a chain walk gives for a file of more records than a metafile is played with.
const char kTooManyRecords[] = "too many records";

std::string CutShort(uint64_t said, uint64_t held, const char* unit) {
  return "the file is cut short (its header gives " + std::to_string(said) + " " + unit +
         ", the file holds " + std::to_string(held) + ")";
}

// Walks the enhanced metafile's records by their sizes: "" when the chain is whole.
std::string EmfChainDamage(const Blob& d, size_t start) {
  ByteReader h(d.data(), d.size());
  h.Seek(48);
  const uint32_t said_bytes = h.U32le(), said_records = h.U32le();
  if (start > d.size())
    return "the file is cut short inside its header (of " + std::to_string(start) +
           " bytes, the file holds " + std::to_string(d.size()) + ")";
  ByteReader r(d.data(), d.size());
  size_t at = start;
  uint64_t records = 1;  // the header is one
  for (; at + 8 <= d.size(); ++records) {
    if (records > kMaxRecords) return kTooManyRecords;
    r.Seek(at);
    const uint32_t type = r.U32le(), size = r.U32le();
    if (size < 8 || size % 4 || size > d.size() - at) {
      if (said_bytes > d.size()) return CutShort(said_bytes, d.size(), "bytes");
      return "record " + std::to_string(records) + " runs past the end of the file";
    }
    if (type == 14) {
      // The end record closes what the header counts: one before that leaves the rest undrawn.
      // (`records` numbers them from the first after the header; the header counts itself too).
      if (said_records > records + 1 || said_bytes > at + size)
        return "the end record comes as record " + std::to_string(records + 1) + " of the file, at byte " +
               std::to_string(at) + ", where the header counts " + std::to_string(said_records) +
               " records and " + std::to_string(said_bytes) + " bytes";
      return "";
    }
    at += size;
  }
  // No end record: cut, when the header counts more than there is.
  if (said_bytes > d.size()) return CutShort(said_bytes, d.size(), "bytes");
  if (said_records > records) return CutShort(said_records, records, "records");
  return "";
}

// Walks the Windows metafile's records by their sizes: "" when the chain is whole.
std::string WmfChainDamage(const Blob& d, size_t start) {
  ByteReader h(d.data(), d.size());
  h.Seek(start - 18 + 6);
  const uint64_t said_bytes = uint64_t{h.U32le()} * 2;
  const uint64_t held = d.size() - (start - 18);
  ByteReader r(d.data(), d.size());
  size_t at = start;
  for (uint64_t n = 1; at + 6 <= d.size(); ++n) {
    if (n > kMaxRecords) return kTooManyRecords;
    r.Seek(at);
    const uint32_t words = r.U32le();
    const uint16_t fn = r.U16le();
    if (fn == 0) {
      // The end record is three words and closes what the header counts. A record a word short
      // leaves the next record's high size word here, read as an end record too early.
      const uint64_t end = at + 6 - (start - 18);
      if (words != 3 || said_bytes > end)
        return "the end record comes at record " + std::to_string(n) + ", byte " + std::to_string(end - 6) +
               (words != 3 ? ", with a size of " + std::to_string(words) + " words" : std::string()) +
               ", where the header counts " + std::to_string(said_bytes) + " bytes";
      return "";
    }
    if (words < 3 || static_cast<uint64_t>(words) * 2 > d.size() - at) {
      if (said_bytes > held) return CutShort(said_bytes, held, "bytes");
      return "record " + std::to_string(n) + " runs past the end of the file";
    }
    at += words * size_t{2};
  }
  if (said_bytes > held) return CutShort(said_bytes, held, "bytes");
  return "";
}

}  // namespace

GpStatus SurveyMetafile(const Blob& d, MetafileKind kind, MetafileLayout* layout, std::string* why) {
  MetafileLayout& l = *layout;
  l = MetafileLayout{};
  l.kind = kind;
  if (kind == MetafileKind::kEnhanced)
    EmfLayout(d, &l);
  else
    WmfLayout(d, &l);
  if (l.width <= 0 || l.height <= 0) {
    *why = "damaged metafile: the picture has no size";
    return GenericError;
  }
  if (GpStatus s = CheckSize(l.width, l.height); s != Ok) {
    *why = "the picture is " + std::to_string(l.width) + " x " + std::to_string(l.height) +
           " pixels, larger than the most this program loads";
    return s;
  }
  const std::string damage =
      kind == MetafileKind::kEnhanced ? EmfChainDamage(d, l.start) : WmfChainDamage(d, l.start);
  if (damage == kTooManyRecords) {
    *why = "the metafile has more than " + std::to_string(kMaxRecords) +
           " records, more than this program plays";
    return ValueOverflow;
  }
  if (!damage.empty()) {
    *why = "damaged metafile: " + damage;
    return GenericError;
  }
  return Ok;
}

namespace {

// cairo keeps premultiplied colours; the picture has them straight.
void Unpremultiply(Bitmap* canvas) {
  for (int32_t y = 0; y < canvas->height; ++y) {
    uint8_t* row = canvas->Row(y);
    for (int32_t x = 0; x < canvas->width; ++x) {
      uint8_t* px = row + 4 * static_cast<size_t>(x);
      uint32_t a = px[3];
      if (a == 0 || a == 255) continue;
      for (int c = 0; c < 3; ++c) px[c] = static_cast<uint8_t>(std::min(255u, (px[c] * 255u + a / 2) / a));
    }
  }
}

std::string SkippedTypes(const Tally& tally) {
  std::string types;
  for (uint32_t v : tally.unknown) types += (types.empty() ? "" : ", ") + Hex(v);
  return "none of its drawing records is one this program draws (" + std::to_string(tally.skipped) +
         " passed over, of types " + types + ")";
}

}  // namespace

GpStatus PlayMetafile(const Blob& d, const MetafileLayout& l, Bitmap* canvas, MetafilePlayResult* result,
                      std::string* why) {
  const int32_t width = static_cast<int32_t>(l.width), height = static_cast<int32_t>(l.height);
  if (GpStatus s = canvas->Allocate(width, height, PixelFormat32bppARGB); s != Ok) return s;
  Tally tally;
  const uint64_t bound = MetafileWorkBound(static_cast<uint64_t>(width) * static_cast<uint64_t>(height));
  {
    Player pl(canvas, bound);
    pl.SetBase(l.base[0], l.base[1], l.base[2], l.base[3]);
    pl.SetDevicePerMillimetre(l.dev_per_mm[0], l.dev_per_mm[1]);
    if (l.kind == MetafileKind::kWindows)
      pl.SetWindowsMetafile(l.placeable, l.box[0], l.box[1], l.box[2], l.box[3]);
    if (l.kind == MetafileKind::kEnhanced)
      PlayEmfRecords(d, l.start, pl, tally);
    else
      PlayWmfRecords(d, l.start, pl, tally);
    pl.Finish();
    result->work = pl.work();
    if (pl.over_bound()) {
      canvas->Release();
      *why = "the metafile asks for more drawing than its picture warrants (over " + std::to_string(bound) +
             " pixels and points of work for a " + std::to_string(width) + " x " + std::to_string(height) +
             " picture)";
      return ValueOverflow;
    }
    if (pl.failed()) {
      canvas->Release();
      *why = "damaged metafile: its drawing could not be played";
      return GenericError;
    }
  }
  if (!tally.damage.empty()) {
    canvas->Release();
    *why = "damaged metafile: " + tally.damage;
    return GenericError;
  }
  result->width = width;
  result->height = height;
  result->records_drawn = tally.drawn;
  result->records_skipped = tally.skipped;
  if (tally.drawn == 0 && tally.skipped > 0) {
    canvas->Release();
    *why = SkippedTypes(tally);
    return GenericError;
  }
  Unpremultiply(canvas);
  return Ok;
}

}  // namespace Gdiplus::detail
