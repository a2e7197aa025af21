// Internal: the records of enhanced and Windows metafiles, read and played one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/gdiplus/image.h"
#include "platform/gdiplus/metafile_bitmaps.h"
#include "platform/gdiplus/metafile_state.h"
#include "platform/gdiplus/reader.h"

namespace Gdiplus::detail::metafile {

constexpr size_t kMaxRecords = size_t{1} << 20;

struct Tally {
  uint64_t drawn = 0, skipped = 0;
  std::set<uint32_t> unknown;
  std::string damage;
  void Skip(uint32_t type) {
    ++skipped;
    if (unknown.size() < 6) unknown.insert(type);
  }
  // Record `n` (from 1) counts more than its own bytes hold: "counts <counted> <what> in <bytes> bytes".
  void Damaged(size_t n, uint32_t type, const char* name, uint64_t counted, const char* what, uint64_t bytes);
};

// What a record being played reads from and draws to.
struct RecordPlay {
  const Blob& d;
  size_t at, n;  // where the record starts in the file, its number from 0
  ByteReader p;  // the record's parameters
  Player& pl;
  Tally& t;
  DcState& dc;
  std::vector<double> pts;

  void Drew() { ++t.drawn; }
};

// One enhanced-metafile record as it is played: each reader returns false when playing stops.
struct EmfRecord : RecordPlay {
  uint32_t type, size;

  // Plays the record: false when playing stops (damage, or the end).
  bool Play();
  // A record of the device context or its objects, or one that changes no pixel.
  bool SetState();

  bool Points32(size_t count, std::vector<double>& out);
  bool Points16(size_t count, std::vector<double>& out);
  void ReadRect(double v[4]);
  // A bitmap whose header and rows lie at offsets from the start of the record.
  DibCheck DibAt(uint32_t off_bmi, uint32_t cb_bmi, uint32_t off_bits, uint32_t cb_bits, Dib* dib);

  // The readers of records, each in the file of its family (metafile_shapes.cpp, _clip, _state, _text,
  // _bitmaps): false when playing stops.
  bool Polys();
  bool PolyPolys();
  bool SetPixelV();
  bool MoveToEx();
  bool ClipRect();
  bool ScaleExtent();
  bool WorldTransform();
  bool CreatePen();
  bool CreateBrush();
  bool EllipseOrRectangle();
  bool RoundRect();
  bool ArcChordPie();
  bool LineTo();
  bool MiterLimit();
  bool PaintRgn();
  bool SelectClipRgn();
  bool Blt();
  bool StretchDib();
  bool CreateFont();
  bool ExtTextOut();
  bool CreatePatternBrush();
  bool ExtCreatePen();
  bool GradientFill();
};

// One Windows-metafile record as it is played: each reader returns false when playing stops.
struct WmfRecord : RecordPlay {
  uint32_t words;
  uint16_t fn;

  // Plays the record: false when playing stops (damage, or the end).
  bool Play();
  // A record of the device context or its objects, or one that changes no pixel.
  bool SetState();

  double S16() { return static_cast<double>(static_cast<int16_t>(p.U16le())); }
  bool Points(size_t count, std::vector<double>& out);

  // The readers of records, each in the file of its family (metafile_shapes.cpp, _clip, _state, _text,
  // _bitmaps): false when playing stops.
  bool OffsetWindowOrg();
  bool OffsetViewportOrg();
  bool ScaleExtent();
  bool LineTo();
  bool MoveTo();
  bool ClipRect();
  bool ArcPieChord();
  bool EllipseOrRectangle();
  bool RoundRect();
  bool PatBlt();
  bool SetPixel();
  bool Poly();
  bool PolyPolygon();
  bool TextOut();
  bool ExtTextOut();
  bool CreatePen();
  bool CreateBrush();
  bool CreateFont();
  bool CreatePatternBrush();
  bool HoldSlot();
  bool CreateRegion();
  bool PaintRegion();
  bool SelectClipRegion();
  bool StretchDib();
};

std::u32string FromUtf16(const uint8_t* p, size_t n);
// Windows-1252 bytes (the code page of Western texts in metafiles) as characters.
std::u32string FromAnsi(const uint8_t* p, size_t n);
std::string Hex(uint32_t v);
double F32(uint32_t bits);
// A region's rectangles; false when its count of them (`*counted`) runs past its `size` bytes. A
// header of another form gives an empty region.
bool ReadRgnData(ByteReader& r, size_t size, Region* region, uint64_t* counted);
Font ReadLogFontW(ByteReader& p);

// Whether a record's counts fit its own bytes: "" when they do, else the damage in words. `record`
// points at the record's header, whose size has been checked against the file.
std::string EmfCountsDamage(size_t n, uint32_t type, const uint8_t* record, uint32_t size);
std::string WmfCountsDamage(size_t n, uint16_t fn, const uint8_t* record, uint32_t words);

void PlayEmfRecords(const Blob& d, size_t header_size, Player& pl, Tally& t);
void PlayWmfRecords(const Blob& d, size_t start, Player& pl, Tally& t);

}  // namespace Gdiplus::detail::metafile
