// DVD subpictures: the run-length coded overlays that carry subtitles and the graphics of menu
// buttons. SpuAssembler joins the PES payloads of one subpicture unit, DecodeSpu reads its picture and
// control sequences, and BlendSpu draws it over an xRGB picture with the disc's colour table, recolouring
// the area of the highlighted menu button with that button's own colours.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace koa::dvdplayer {

// A decoded subpicture unit. Pixels hold the 2-bit colour numbers (0 background, 1 pattern,
// 2 emphasis 1, 3 emphasis 2) of the display area; colours index the disc's 16-entry colour table,
// contrasts are 0 (clear) to 15 (opaque).
struct Subpicture {
  int X = 0, Y = 0, Width = 0, Height = 0;
  std::vector<std::uint8_t> Pixels;
  std::uint8_t Colour[4] = {0, 0, 0, 0};
  std::uint8_t Contrast[4] = {0, 0, 0, 0};
  // Display times in 90 kHz ticks relative to the unit's own time stamp; Stop < 0 shows until replaced.
  std::int64_t Start = 0, Stop = -1;
  bool Forced = false;  // shown even when subtitles are off (menus, forced captions)
  bool Shown = false;   // the unit has a start command at all
};

// Decodes one whole subpicture unit (its first two bytes give its size); nullopt when it is damaged.
std::optional<Subpicture> DecodeSpu(const std::uint8_t* Data, int Size);

// Joins payloads of one subpicture stream until a unit is complete.
class SpuAssembler {
 public:
  // Data is the payload after the substream byte; Pts is the PES time stamp or -1.
  // Returns true when a unit is complete: Unit() and UnitPts() then hold it until the next Add.
  bool Add(const std::uint8_t* Data, int Size, std::int64_t Pts);
  void Reset();
  const std::vector<std::uint8_t>& Unit() const { return unit_; }
  std::int64_t UnitPts() const { return unit_pts_; }

 private:
  std::vector<std::uint8_t> buf_, unit_;
  std::int64_t pts_ = -1, unit_pts_ = -1;
};

// A button highlight: its rectangle (inclusive, picture pixels of the subpicture's plane) and its
// colour word as the navigation packet gives it (high 16 bits four colours, low 16 bits four
// contrasts, one nibble per colour number, colour number 3 in the top nibble).
struct Highlight {
  int X0 = 0, Y0 = 0, X1 = -1, Y1 = -1;
  std::uint32_t Palette = 0;
};

// Draws the subpicture over a 32-bit xRGB picture (PlaneWidth x PlaneHeight is the coordinate plane
// of the subpicture, normally 720 x 576 or 720 x 480; the picture may be smaller, e.g. half width).
// Clut holds the disc's 16 colours as 0x00YYCrCb. The highlight, when given, replaces colours and
// contrasts inside its rectangle.
void BlendSpu(const Subpicture& Spu, const std::uint32_t Clut[16], const Highlight* Hl, std::uint8_t* Rgb,
              int Width, int Height, int Stride, int PlaneWidth, int PlaneHeight);

}  // namespace koa::dvdplayer
