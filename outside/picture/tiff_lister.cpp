/*
 * Lists the TIFF directories found in an in-memory copy of a camera-raw file. Run checks the
 * byte-order mark and the magic, then follows the chain of main directories. For each directory,
 * Walk records it and then descends depth-first into the sub-directory and EXIF pointers found in
 * its entries; maker notes are recorded but not descended into. A set of offsets already visited
 * and a cap of 64 entries stop loops and runaway output. After the walk, a file judged not to be
 * raw has its list cleared.
 */
#include "outside/picture/tiff_lister.h"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

namespace koa::outside::picture {
namespace {

// The same cap is checked by the chain loop, by Walk and by the maker-note push, so the output
// never exceeds it.
constexpr size_t kMaxDirectories = 64;

// Walks the TIFF structure: the chain of main directories, their sub-directories, the EXIF
// directory and the maker note.
class TiffLister {
 public:
  TiffLister(const uint8_t* d, size_t size, std::vector<TiffDirectory>* out) : d_(d, size), out_(out) {}
  // Returns true only when a raw file yielded at least one directory. `mark` is set once the
  // header passes, even for a file that is later judged not raw.
  bool Run(int32_t* mark) {
    if (d_.size() < 8) return false;
    if (d_[0] == 'I' && d_[1] == 'I') {
      be_ = false;
    } else if (d_[0] == 'M' && d_[1] == 'M') {
      be_ = true;
    } else {
      return false;
    }
    uint16_t magic = U16(2);
    if (magic != 42 && magic != 0x4F52 && magic != 0x5352 && magic != 0x55) return false;  // TIFF, ORF, RW2
    *mark = be_ ? 0x4D4D : 0x4949;
    uint32_t next = U32(4);
    // The chain ends at a zero next-offset, at an offset Walk rejects, or at the cap.
    while (next && out_->size() < kMaxDirectories) {
      uint32_t after = 0;
      if (!Walk(next, 0, &after)) break;
      next = after;
    }
    // Plain TIFF files are not camera raw: a raw file has its own magic (ORF, RW2), Canon's "CR"
    // after the header, a DNG version, or a maker note.
    const bool raw =
        magic != 42 || (d_.size() > 9 && d_[8] == 'C' && d_[9] == 'R') || dng_ ||
        std::any_of(out_->begin(), out_->end(), [](const TiffDirectory& d) { return d.kind == 0x927C; });
    if (!raw) out_->clear();
    return !out_->empty();
  }

 private:
  // Past the end, this reads as 0 instead of out of bounds, so a truncated table gives a zero
  // count or a zero link.
  uint16_t U16(size_t at) const {
    if (at + 2 > d_.size()) return 0;
    return be_ ? uint16_t(d_[at] << 8 | d_[at + 1]) : uint16_t(d_[at] | d_[at + 1] << 8);
  }
  uint32_t U32(size_t at) const {
    if (at + 4 > d_.size()) return 0;
    const uint8_t* p = d_.data() + at;
    return be_ ? uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]
               : uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
  }
  // Records the directory before checking that its table fits. A directory whose entries run past
  // the end is still listed, but with no children, and it leaves *next untouched, so a caller's
  // zero ends the chain.
  bool Walk(uint32_t offset, int32_t kind, uint32_t* next) {
    if (offset < 8 || offset >= d_.size() || offset > 0x7FFFFFFF || !seen_.insert(offset).second)
      return false;
    if (out_->size() >= kMaxDirectories) return false;
    out_->push_back({kind, int32_t(offset), 0});
    uint32_t count = U16(offset);
    size_t at = offset + 2;
    // Needs 2 bytes of count, 12 per entry and a 4-byte link; one entry at offset 8 therefore
    // needs 26 bytes. The sum is taken in 64 bits so a large count cannot wrap.
    if (at + uint64_t(count) * 12 + 4 > d_.size()) return true;
    std::vector<std::pair<int32_t, uint32_t>> children;
    for (uint32_t i = 0; i < count; ++i, at += 12) {
      uint16_t tag = U16(at), type = U16(at + 2);
      uint32_t n = U32(at + 4), value = U32(at + 8);
      // The EXIF pointer is followed only when stored as a 32-bit value type (4 or 13).
      if (tag == 0x8769 && (type == 4 || type == 13)) children.push_back({0x8769, value});
      if (tag == 0xC612) dng_ = true;
      if (tag == 0x014A && (type == 4 || type == 13)) {
        if (n == 1) {
          children.push_back({0, value});
        } else {
          // For more than one sub-directory, `value` points to an array of offsets, of which at
          // most 8 are read.
          for (uint32_t k = 0; k < n && k < 8; ++k) children.push_back({0, U32(size_t(value) + 4 * k)});
        }
      }
      // A maker note is listed only when it is longer than 4 bytes and lies wholly inside the
      // file; it is recorded at its offset and never walked.
      if (tag == 0x927C && n > 4 && value < d_.size() && uint64_t(value) + n <= d_.size() &&
          out_->size() < kMaxDirectories)
        out_->push_back({0x927C, int32_t(value), 0});
    }
    // The link to the next directory follows the last entry.
    if (next) *next = U32(at);
    // Children are walked after all entries are read. Their own next links are discarded, so only
    // the top-level chain is followed.
    for (const auto& [k, off] : children) {
      uint32_t ignored = 0;
      Walk(off, k, &ignored);
    }
    return true;
  }

  std::span<const uint8_t> d_;
  std::vector<TiffDirectory>* out_;
  bool be_ = false;
  bool dng_ = false;
  std::set<uint32_t> seen_;
};

}  // namespace

// Clearing `out` and `mark` first means a header that fails the checks leaves them empty and zero.
bool ListTiffDirectories(const uint8_t* file, size_t size, std::vector<TiffDirectory>* out, int32_t* mark) {
  out->clear();
  *mark = 0;
  return TiffLister(file, size, out).Run(mark);
}

}  // namespace koa::outside::picture
