/*
 * Reduces BGRA pixels in place to two grey levels with Floyd-Steinberg error diffusion.
 * DitherToBlackAndWhite runs one DitherRun, and Run fixes the order of its steps: a grey
 * histogram, a two-level palette, a grey-to-index table for the greys present, then diffusion row
 * by row. table_ is reused across these steps, holding histogram counts first and palette indexes
 * or -1 afterwards, so the steps cannot be reordered. Nearest finds the closest level through
 * per-cell candidate lists, and each list is built the first time a grey in that 64-level cell is
 * met.
 */
#include "pictureio/pipeline/dither.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace koa::pictureio {
namespace {

// Grey of an R, G, B triple as the quantiser weighs it.
inline int GreyOf(int r, int g, int b) {
  // The weights are in thousandths, with +500 for rounding; white (255, 255, 255) gives (255000 +
  // 500) / 1000 = 255.
  return (299 * r + 587 * g + 114 * b + 500) / 1000;
}

// The working state of one run: a general grey quantiser (palette of up to 256 levels, colour cells of
// 64 grey levels each) run here with two levels and one output bit a pixel.
class DitherRun {
 public:
  // The pixels are borrowed and changed in place; DitherToBlackAndWhite has already refused null
  // pixels and sizes below 1.
  DitherRun(uint8_t* pixels, int width, int height) : pixels_(pixels), width_(width), height_(height) {}

  void Run() {
    BuildHistogram();
    ChoosePalette(2);
    MapOccurringGreys();
    Diffuse();
  }

 private:
  // A candidate pairs a palette index with a bound that Nearest compares against its best squared
  // distance; levels inside the cell get bound 0.
  struct Candidate {
    int index;
    int bound;
  };
  struct Cell {
    bool built = false;
    std::vector<Candidate> candidates;
  };

  // The 256 greys split into 4 cells of 64, and grey >> 6 picks the cell.
  static constexpr int kCellCount = 4;
  static constexpr int kCellShift = 6;  // 64 grey levels a cell
  // Both start values exceed any squared grey distance, which is at most 255 * 255 = 65025.
  static constexpr int kNoEntryReach = 99999999;
  static constexpr int kNoBest = 9999999;

  const uint8_t* PixelAt(size_t i) const { return pixels_ + i * 4; }

  // The pixel count is computed in size_t, so width * height cannot overflow int.
  void BuildHistogram() {
    table_.fill(0);
    const size_t count = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p = PixelAt(i);
      ++table_[GreyOf(p[2], p[1], p[0])];
    }
  }

  // The n levels are spread evenly over 0..255, so n = 2 gives 0 and 255. The bucket of greys
  // holding the most pixels wins, with ties going to the lower index; if it holds at least a third
  // of the pixels, its level is swapped into index 0. For a mostly white picture with n = 2,
  // bucket 1 (greys 128..255) wins and levels_ becomes {255, 0}.
  void ChoosePalette(int n) {
    levels_.assign(n, 0);
    for (int i = 0; i < n; ++i) levels_[i] = n > 1 ? 255 * i / (n - 1) : 0;
    int winner = 0;
    int64_t winner_count = -1;
    for (int i = 0; i < n; ++i) {
      int64_t in_bucket = 0;
      for (int g = 256 * i / n; g <= 256 * (i + 1) / n - 1; ++g) in_bucket += table_[g];
      if (in_bucket > winner_count) {
        winner = i;
        winner_count = in_bucket;
      }
    }
    const int64_t third = static_cast<int64_t>(width_) * height_ / 3;
    if (winner_count >= third) std::swap(levels_[winner], levels_[0]);
  }

  void MapOccurringGreys() {
    // Only greys that occur get an index here; the rest stay -1 and are resolved in Diffuse,
    // because diffused error produces greys that are not in the histogram.
    for (int g = 0; g < 256; ++g) table_[g] = table_[g] != 0 ? Nearest(g) : -1;
  }

  // Levels in g's cell are taken with bound 0. Reach is the smallest t * t over them, where t = v
  // - g is raised to 63 - t when it is below 32. A level outside the cell gets (g - v)^2 below g,
  // (v - g - 63)^2 above g + 63, or else 0, and is kept only if that bound is below reach. For
  // example, with levels {0, 255} and g = 200, 255 gives t = 55 and reach 3025, and 0 gets bound
  // 40000, so it is dropped.
  void BuildCell(int g) {
    Cell& cell = cells_[g >> kCellShift];
    cell.built = true;
    const int n = static_cast<int>(levels_.size());
    int reach = kNoEntryReach;
    for (int i = 0; i < n; ++i) {
      const int v = levels_[i];
      if ((v >> kCellShift) != (g >> kCellShift)) continue;
      cell.candidates.push_back({i, 0});
      int t = v - g;
      if (t < 32) t = 63 - t;
      reach = std::min(reach, t * t);
    }
    for (int i = 0; i < n; ++i) {
      const int v = levels_[i];
      if ((v >> kCellShift) == (g >> kCellShift)) continue;
      int bound = 0;
      if (v < g) {
        bound = (g - v) * (g - v);
      } else if (v > g + 63) {
        bound = (v - g - 63) * (v - g - 63);
      }
      if (bound < reach) cell.candidates.push_back({i, bound});
    }
    // Exchange neighbours strictly out of order: equal bounds keep their order.
    auto& c = cell.candidates;
    // The list is sorted by ascending bound so that Nearest can stop early.
    for (size_t pass = 0; pass + 1 < c.size(); ++pass) {
      for (size_t j = 0; j + 1 < c.size() - pass; ++j) {
        if (c[j].bound > c[j + 1].bound) std::swap(c[j], c[j + 1]);
      }
    }
  }

  // Candidates are walked in bound order, and the walk stops at the first bound not below the best
  // squared distance found so far; an empty list answers index 0.
  int Nearest(int g) {
    if (!cells_[g >> kCellShift].built) BuildCell(g);
    int best = kNoBest;
    int best_index = 0;
    for (const Candidate& c : cells_[g >> kCellShift].candidates) {
      if (c.bound >= best) break;
      const int d = (levels_[c.index] - g) * (levels_[c.index] - g);
      if (d < best) {
        best = d;
        best_index = c.index;
      }
    }
    return best_index;
  }

  // The row is loaded as R, G, B int16 triples, swapped from memory's B, G, R order; int16 leaves
  // room for error that pushes values outside 0..255.
  void LoadRow(int y, int16_t* acc) const {
    const uint8_t* p = pixels_ + static_cast<size_t>(y) * width_ * 4;
    for (int x = 0; x < width_; ++x, p += 4) {
      acc[3 * x] = p[2];
      acc[3 * x + 1] = p[1];
      acc[3 * x + 2] = p[0];
    }
  }

  // The error is a grey difference, so each channel receives the same share.
  static void AddError(int16_t* acc, int share) {
    acc[0] = static_cast<int16_t>(acc[0] + share);
    acc[1] = static_cast<int16_t>(acc[1] + share);
    acc[2] = static_cast<int16_t>(acc[2] + share);
  }

  // cur holds the row being quantised with its error already added, and next holds the row below,
  // which collects error. Row y + 1 is loaded before row y spreads error into it, and the two
  // buffers swap after each row.
  void Diffuse() {
    const size_t w = static_cast<size_t>(width_);
    std::vector<int16_t> line_a(3 * w), line_b(3 * w);
    // Each pixel takes one bit, so a width of 10 needs (10 + 7) / 8 = 2 bytes.
    std::vector<uint8_t> out_row((w + 7) / 8);
    int16_t* cur = line_a.data();
    int16_t* next = line_b.data();
    LoadRow(0, cur);
    for (int y = 0; y < height_; ++y) {
      const bool has_next = y + 1 < height_;
      if (has_next) LoadRow(y + 1, next);
      std::fill(out_row.begin(), out_row.end(), 0);
      for (int x = 0; x < width_; ++x) {
        int16_t* a = cur + 3 * x;
        int grey = GreyOf(a[0], a[1], a[2]);
        grey = std::clamp(grey, 0, 255);
        int index = table_[grey];
        // A grey reached only through diffused error is resolved now and stored, so later hits
        // reuse it.
        if (index < 0) index = table_[grey] = Nearest(grey);
        // Bits are filled most significant first, so x = 0 is 0x80 of byte 0 and x = 9 is 0x40 of
        // byte 1.
        if (index != 0) out_row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        // With grey 100 and level 0, e = 100, which sends 43 to the right, 18 below-left, 31 below
        // and 6 below-right; the integer remainder of 2 is lost.
        const int e = grey - levels_[index];
        if (x + 1 < width_) AddError(a + 3, 7 * e / 16);
        if (has_next) {
          int16_t* below = next + 3 * x;
          if (x > 0) AddError(below - 3, 3 * e / 16);
          AddError(below, 5 * e / 16);
          if (x + 1 < width_) AddError(below + 3, e / 16);
        }
      }
      // Row y can be overwritten now because row y + 1 is already in next and row y is never read
      // again.
      uint8_t* p = pixels_ + static_cast<size_t>(y) * w * 4;
      for (int x = 0; x < width_; ++x, p += 4) {
        const int index = (out_row[x >> 3] >> (7 - (x & 7))) & 1;
        const uint8_t level = static_cast<uint8_t>(levels_[index]);
        p[0] = p[1] = p[2] = level;
        p[3] = 0;
      }
      std::swap(cur, next);
    }
  }

  uint8_t* pixels_;
  int width_;
  int height_;
  std::array<int32_t, 256> table_{};  // histogram first, then grey level -> palette index
  std::vector<int> levels_;
  std::array<Cell, kCellCount> cells_{};
};

}  // namespace

// Null pixels or non-positive sizes leave the buffer untouched.
void DitherToBlackAndWhite(uint8_t* pixels, int width, int height) {
  if (pixels == nullptr || width <= 0 || height <= 0) return;
  DitherRun(pixels, width, height).Run();
}

}  // namespace koa::pictureio
