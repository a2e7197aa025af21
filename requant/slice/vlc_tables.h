// Variable-length code tables of MPEG-1/MPEG-2 video (ISO/IEC 13818-2 Annex B, ISO/IEC 11172-2
// Annex B): two-level lookup tables for decoding and (code, length) arrays for encoding. Built
// once per process from the code lists in vlc_tables.cpp and shared read-only by every requantiser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace koa::requant {

// Special symbols of the coefficient tables.
inline constexpr int16_t kRunEndOfBlock = 254;
inline constexpr int16_t kRunEscape = 255;
// Value a decode yields for a bit pattern that matches no code.
inline constexpr int kInvalidCode = 0xF0F1;

// Macroblock flags as the macroblock_type tables yield them.
enum MacroblockFlags : int {
  kMbIntra = 1,
  kMbPattern = 2,
  kMbBackward = 4,
  kMbForward = 8,
  kMbQuant = 16,
};

struct VlcEntry {
  int16_t a = 0;        // value, or run for coefficient tables
  int16_t b = 0;        // level for coefficient tables
  uint8_t len = 0;      // total code length in bits; 0 = no code (or a subtable link)
  uint8_t subBits = 0;  // > 0: link to a subtable indexed by the next subBits bits
  uint32_t subOffset = 0;
};

// Two-level lookup: the first rootBits bits index the root; longer codes go through one subtable.
class VlcTable {
 public:
  struct Code {
    const char* bits;  // '0'/'1', spaces ignored
    int a;
    int b;
  };
  VlcTable(int rootBits, const std::vector<Code>& codes);

  // bits32: the next 32 bits of the stream, first bit most significant.
  const VlcEntry& Lookup(uint32_t bits32) const {
    const VlcEntry* e = &entries_[bits32 >> (32 - rootBits_)];
    if (e->subBits) e = &entries_[e->subOffset + ((bits32 << rootBits_) >> (32 - e->subBits))];
    return *e;
  }

 private:
  int rootBits_;
  std::vector<VlcEntry> entries_;
};

// A DCT coefficient table for the block loops: 4-byte entries, the sign bit taken into the code.
// The first kRootBits bits index the root; a code longer than that goes through a link to a
// subtable of kSubBits bits read after the root bits. An entry that is not a run-level code with a
// small level has inc >= kCoeffSpecial, so that adding inc to the scan position takes it past 63
// and one position test in the loop catches both.
inline constexpr uint8_t kCoeffSpecial = 128;
inline constexpr uint8_t kCoeffEndOfBlock = kCoeffSpecial;
inline constexpr uint8_t kCoeffEscape = kCoeffSpecial + 1;
inline constexpr uint8_t kCoeffLink = kCoeffSpecial + 2;
inline constexpr uint8_t kCoeffInvalid = kCoeffSpecial + 3;
// A run-level code whose |level| x 2 + sign is kCoeffSmallLevels or more: inc is kCoeffLargeLevel
// + run.
inline constexpr uint8_t kCoeffLargeLevel = kCoeffSpecial + 32;
inline constexpr unsigned kCoeffSmallLevels = 16;
// The val of a small level is |level| x 2 + sign shifted by this, ready to index a table by value
// and scan position.
inline constexpr int kCoeffValShift = 6;

struct CoeffEntry {
  uint8_t inc = kCoeffInvalid;  // run + 1, or one of the kinds above
  uint8_t len = 0;              // bits to skip: the whole code with its sign (a link: the root bits)
  uint16_t val = 0;             // (|level| x 2 + sign) << kCoeffValShift for a small level,
                                // |level| x 2 + sign for a large one; a link: the subtable offset
};

// The run and |level| x 2 + sign of a run-level entry; false for the other kinds.
inline bool CoeffRunLevel(const CoeffEntry& e, int* run, unsigned* val) {
  if (e.inc < kCoeffSpecial) {
    *run = e.inc - 1;
    *val = e.val >> kCoeffValShift;
    return true;
  }
  if (e.inc >= kCoeffLargeLevel) {
    *run = e.inc - kCoeffLargeLevel;
    *val = e.val;
    return true;
  }
  return false;
}

class CoeffTable {
 public:
  // 11 root bits take every code of up to 10 bits with its sign in one lookup, which covers all
  // but the rarest run-level pairs, while the root stays 8 KB.
  static constexpr int kRootBits = 11;
  static constexpr int kSubBits = 6;  // the longest code with its sign is 17 bits
  // codes: a coefficient code list without sign bits (EOB and escape as special runs).
  explicit CoeffTable(const std::vector<VlcTable::Code>& codes);
  const CoeffEntry* Data() const { return entries_.data(); }
  size_t Size() const { return entries_.size(); }

 private:
  std::vector<CoeffEntry> entries_;
};

// A root entry that also carries the code after it when both fit in the root bits: the first
// code as in a CoeffTable, and a second run-level code with a small level (inc2 = 0: none).
struct PairEntry {
  CoeffEntry first;
  uint8_t inc2 = 0;   // run + 1 of the second code
  uint8_t len = 0;    // bits of both codes (of the first alone when there is no second)
  uint16_t val2 = 0;  // as CoeffEntry::val
};

// A coefficient table whose root entries take two short codes at once: the first read with
// `first`, the second with `next`. Subtables follow the root at the offsets of `first`, their
// entries holding one code.
class PairTable {
 public:
  PairTable(const CoeffTable& first, const CoeffTable& next);
  const PairEntry* Data() const { return entries_.data(); }

 private:
  std::vector<PairEntry> entries_;
};

struct EncodeCode {
  uint32_t code = 0;
  uint8_t len = 0;  // 0 = no code
};

struct VlcTables {
  VlcTable dcSizeLuma, dcSizeChroma;  // 0..11
  // macroblock_address_increment (without the escape) by the next 11 bits and motion_code by
  // the next 12, the longest of each: value << 5 | code length, 0 where there is no code.
  int16_t addressIncrementFast[1 << 11] = {}, motionCodeFast[1 << 12] = {};
  // macroblock_type of I, P and B pictures by the next 6 bits, coded_block_pattern by the next 9,
  // in the same form.
  int16_t mbTypeFast[3][1 << 6] = {}, cbpFast[1 << 9] = {};
  // The same by the next 10 bits (no dct_dc_size code is longer): size | code length << 4, 0 where
  // there is no code.
  uint8_t dcSizeLumaFast[1024] = {}, dcSizeChromaFast[1024] = {};
  VlcTable coeffZero;  // B-14 (next coefficient); EOB and escape as special runs
  VlcTable coeffOne;   // B-15
  // The same two tables for the block loops, the sign bit taken into the code.
  CoeffTable coeffZeroFast, coeffOneFast;
  // B-14 for the first code of a non-intra block.
  CoeffTable coeffFirstFast;
  // The same with two codes per root entry: B-14, B-15, and the first code of a non-intra block
  // followed by B-14.
  PairTable pairZero, pairOne, pairFirst;
  // Encoding.
  EncodeCode addressIncrementCode[35];  // 1..33; 34 = escape
  EncodeCode cbpCode[64];
  EncodeCode mbTypeCode[5][32];  // [picture_coding_type][flags]
  EncodeCode dcLumaCode[12], dcChromaCode[12];
  EncodeCode rlZero[32][41], rlOne[32][41];  // [run][|level|], sign bit not included
  // The MPEG-2 codes of the block loops by run and signed level, escapes included: entry
  // [run][level - kPackedLevelMin] holds the code with its sign left-aligned in the upper 24 bits
  // and its length in the low 8 bits; level 0 is the empty code.
  static constexpr int kPackedLevelMin = -16, kPackedLevelMax = 15;
  static constexpr int kPackedLevels = kPackedLevelMax - kPackedLevelMin + 1;
  uint32_t packedZero[64][kPackedLevels], packedOne[64][kPackedLevels];

  VlcTables();

 private:
  static void FillPacked(uint32_t (*packed)[kPackedLevels], const EncodeCode (*rl)[41]);
};

// The process-wide tables, built on first use.
const VlcTables& SharedVlcTables();

// Code lists, exposed for table checks.
const std::vector<VlcTable::Code>& CoeffZeroCodes();
const std::vector<VlcTable::Code>& CoeffOneCodes();
const std::vector<VlcTable::Code>& CoeffFirstCodes();
const std::vector<VlcTable::Code>& CodedBlockPatternCodes();
const std::vector<VlcTable::Code>& MacroblockTypeCodes(int pictureCodingType);  // 1..3
const std::vector<VlcTable::Code>& AddressIncrementCodes();
const std::vector<VlcTable::Code>& MotionCodes();

}  // namespace koa::requant
