/*
 * Turns lists of MPEG variable-length codes, written as strings of 0s and 1s with spaces allowed,
 * into encode arrays and decode lookup tables, all built once in the VlcTables constructor. Encode
 * arrays map a value to its {code, length} pair. Decoding uses a two-level VlcTable, a CoeffTable
 * with the sign bit folded into each entry, a PairTable that can yield two coefficients from one
 * root lookup, and flat arrays indexed by a fixed-width bit window. VlcTable, CoeffTable and the
 * flat fills throw std::logic_error when two codes claim one slot or a code is too long, so a bad
 * list fails at construction rather than decoding wrongly. SharedVlcTables hands out one lazily
 * built instance, and the accessor functions at the end expose the raw code lists.
 */
#include "requant/slice/vlc_tables.h"

#include <deque>
#include <stdexcept>
#include <string>

namespace koa::requant {
namespace {

// Keeps only the '0' and '1' characters, so the spaces grouping the table strings into nibbles
// drop out: "0001 1" becomes "00011".
std::string Clean(const char* bits) {
  std::string s;
  for (const char* p = bits; *p; ++p)
    if (*p == '0' || *p == '1') s.push_back(*p);
  return s;
}

// Reads a cleaned string as a binary number, most significant bit first: "00011" gives 3. An empty
// string gives 0, and strings longer than 32 characters lose their high bits.
uint32_t CodeValue(const std::string& s) {
  uint32_t v = 0;
  for (char c : s) v = (v << 1) | (c == '1');
  return v;
}

// Address increments 1 to 33 by code. The entry with value 65535 lies outside both ranges the
// constructor fills (indices below 34 for encoding, 1 to 33 for the fast decoder), so it never
// lands in those arrays; its bits are written to index 34 by hand.
const std::vector<VlcTable::Code> kAddressIncrement = {
    {"1", 1, 0},
    {"011", 2, 0},
    {"010", 3, 0},
    {"0011", 4, 0},
    {"0010", 5, 0},
    {"0001 1", 6, 0},
    {"0001 0", 7, 0},
    {"0000 111", 8, 0},
    {"0000 110", 9, 0},
    {"0000 1011", 10, 0},
    {"0000 1010", 11, 0},
    {"0000 1001", 12, 0},
    {"0000 1000", 13, 0},
    {"0000 0111", 14, 0},
    {"0000 0110", 15, 0},
    {"0000 0101 11", 16, 0},
    {"0000 0101 10", 17, 0},
    {"0000 0101 01", 18, 0},
    {"0000 0101 00", 19, 0},
    {"0000 0100 11", 20, 0},
    {"0000 0100 10", 21, 0},
    {"0000 0100 011", 22, 0},
    {"0000 0100 010", 23, 0},
    {"0000 0100 001", 24, 0},
    {"0000 0100 000", 25, 0},
    {"0000 0011 111", 26, 0},
    {"0000 0011 110", 27, 0},
    {"0000 0011 101", 28, 0},
    {"0000 0011 100", 29, 0},
    {"0000 0011 011", 30, 0},
    {"0000 0011 010", 31, 0},
    {"0000 0011 001", 32, 0},
    {"0000 0011 000", 33, 0},
    {"0000 0001 000", 65535, 0},
};

// The values are used as indices below 32 in mbTypeCode and stored as they are in mbTypeFast.
const std::vector<VlcTable::Code> kMbTypeI = {{"1", 1, 0}, {"01", 17, 0}};
const std::vector<VlcTable::Code> kMbTypeP = {{"1", 10, 0},      {"01", 2, 0},      {"001", 8, 0},
                                              {"0001 1", 1, 0},  {"0001 0", 26, 0}, {"0000 1", 18, 0},
                                              {"0000 01", 17, 0}};
const std::vector<VlcTable::Code> kMbTypeB = {
    {"10", 12, 0},      {"11", 14, 0},      {"010", 4, 0},      {"011", 6, 0},
    {"0010", 8, 0},     {"0011", 10, 0},    {"0001 1", 1, 0},   {"0001 0", 30, 0},
    {"0000 11", 26, 0}, {"0000 10", 22, 0}, {"0000 01", 17, 0},
};
const std::vector<VlcTable::Code> kMbTypeD = {{"1", 1, 0}};

// Coded block patterns 0 to 63, matching the 64-slot encode array; the longest codes are nine
// bits, the width of cbpFast.
const std::vector<VlcTable::Code> kCodedBlockPattern = {
    {"111", 60, 0},         {"1101", 4, 0},         {"1100", 8, 0},         {"1011", 16, 0},
    {"1010", 32, 0},        {"1001 1", 12, 0},      {"1001 0", 48, 0},      {"1000 1", 20, 0},
    {"1000 0", 40, 0},      {"0111 1", 28, 0},      {"0111 0", 44, 0},      {"0110 1", 52, 0},
    {"0110 0", 56, 0},      {"0101 1", 1, 0},       {"0101 0", 61, 0},      {"0100 1", 2, 0},
    {"0100 0", 62, 0},      {"0011 11", 24, 0},     {"0011 10", 36, 0},     {"0011 01", 3, 0},
    {"0011 00", 63, 0},     {"0010 111", 5, 0},     {"0010 110", 9, 0},     {"0010 101", 17, 0},
    {"0010 100", 33, 0},    {"0010 011", 6, 0},     {"0010 010", 10, 0},    {"0010 001", 18, 0},
    {"0010 000", 34, 0},    {"0001 1111", 7, 0},    {"0001 1110", 11, 0},   {"0001 1101", 19, 0},
    {"0001 1100", 35, 0},   {"0001 1011", 13, 0},   {"0001 1010", 49, 0},   {"0001 1001", 21, 0},
    {"0001 1000", 41, 0},   {"0001 0111", 14, 0},   {"0001 0110", 50, 0},   {"0001 0101", 22, 0},
    {"0001 0100", 42, 0},   {"0001 0011", 15, 0},   {"0001 0010", 51, 0},   {"0001 0001", 23, 0},
    {"0001 0000", 43, 0},   {"0000 1111", 25, 0},   {"0000 1110", 37, 0},   {"0000 1101", 26, 0},
    {"0000 1100", 38, 0},   {"0000 1011", 29, 0},   {"0000 1010", 45, 0},   {"0000 1001", 53, 0},
    {"0000 1000", 57, 0},   {"0000 0111", 30, 0},   {"0000 0110", 46, 0},   {"0000 0101", 54, 0},
    {"0000 0100", 58, 0},   {"0000 0011 1", 31, 0}, {"0000 0011 0", 47, 0}, {"0000 0010 1", 55, 0},
    {"0000 0010 0", 59, 0}, {"0000 0001 1", 27, 0}, {"0000 0001 0", 39, 0}, {"0000 0000 1", 0, 0},
};

// motion_code magnitudes 1..16 without the sign bit.
const char* const kMotionMagnitude[17] = {
    "1",
    "01",
    "001",
    "0001",
    "0000 11",
    "0000 101",
    "0000 100",
    "0000 011",
    "0000 0101 1",
    "0000 0101 0",
    "0000 0100 1",
    "0000 0100 01",
    "0000 0100 00",
    "0000 0011 11",
    "0000 0011 10",
    "0000 0011 01",
    "0000 0011 00",
};

// Luma codes reach 9 bits and chroma codes 10, which is why the VlcTables built from them use root
// widths 9 and 10 and need no subtables.
const std::vector<VlcTable::Code> kDcSizeLuma = {
    {"100", 0, 0},      {"00", 1, 0},        {"01", 2, 0},           {"101", 3, 0},
    {"110", 4, 0},      {"1110", 5, 0},      {"1111 0", 6, 0},       {"1111 10", 7, 0},
    {"1111 110", 8, 0}, {"1111 1110", 9, 0}, {"1111 1111 0", 10, 0}, {"1111 1111 1", 11, 0},
};
const std::vector<VlcTable::Code> kDcSizeChroma = {
    {"00", 0, 0},
    {"01", 1, 0},
    {"10", 2, 0},
    {"110", 3, 0},
    {"1110", 4, 0},
    {"1111 0", 5, 0},
    {"1111 10", 6, 0},
    {"1111 110", 7, 0},
    {"1111 1110", 8, 0},
    {"1111 1111 0", 9, 0},
    {"1111 1111 10", 10, 0},
    {"1111 1111 11", 11, 0},
};

// Codes shared by both coefficient tables (14 bits and longer, and most 12/13-bit codes).
#define KOA_COEFF_LONG_CODES                                                                              \
  {"0000 0001 1100", 3, 3}, {"0000 0001 0010", 4, 3}, {"0000 0001 1110", 6, 2}, {"0000 0001 0101", 7, 2}, \
      {"0000 0001 0001", 8, 2}, {"0000 0001 1111", 17, 1}, {"0000 0001 1010", 18, 1},                     \
      {"0000 0001 1001", 19, 1}, {"0000 0001 0111", 20, 1}, {"0000 0001 0110", 21, 1},                    \
      {"0000 0000 1011 0", 1, 6}, {"0000 0000 1010 1", 1, 7}, {"0000 0000 1010 0", 2, 5},                 \
      {"0000 0000 1001 1", 3, 4}, {"0000 0000 1001 0", 5, 3}, {"0000 0000 1000 1", 9, 2},                 \
      {"0000 0000 1000 0", 10, 2}, {"0000 0000 1111 1", 22, 1}, {"0000 0000 1111 0", 23, 1},              \
      {"0000 0000 1110 1", 24, 1}, {"0000 0000 1110 0", 25, 1}, {"0000 0000 1101 1", 26, 1},              \
      {"0000 0000 0111 11", 0, 16}, {"0000 0000 0111 10", 0, 17}, {"0000 0000 0111 01", 0, 18},           \
      {"0000 0000 0111 00", 0, 19}, {"0000 0000 0110 11", 0, 20}, {"0000 0000 0110 10", 0, 21},           \
      {"0000 0000 0110 01", 0, 22}, {"0000 0000 0110 00", 0, 23}, {"0000 0000 0101 11", 0, 24},           \
      {"0000 0000 0101 10", 0, 25}, {"0000 0000 0101 01", 0, 26}, {"0000 0000 0101 00", 0, 27},           \
      {"0000 0000 0100 11", 0, 28}, {"0000 0000 0100 10", 0, 29}, {"0000 0000 0100 01", 0, 30},           \
      {"0000 0000 0100 00", 0, 31}, {"0000 0000 0011 000", 0, 32}, {"0000 0000 0010 111", 0, 33},         \
      {"0000 0000 0010 110", 0, 34}, {"0000 0000 0010 101", 0, 35}, {"0000 0000 0010 100", 0, 36},        \
      {"0000 0000 0010 011", 0, 37}, {"0000 0000 0010 010", 0, 38}, {"0000 0000 0010 001", 0, 39},        \
      {"0000 0000 0010 000", 0, 40}, {"0000 0000 0011 111", 1, 8}, {"0000 0000 0011 110", 1, 9},          \
      {"0000 0000 0011 101", 1, 10}, {"0000 0000 0011 100", 1, 11}, {"0000 0000 0011 011", 1, 12},        \
      {"0000 0000 0011 010", 1, 13}, {"0000 0000 0011 001", 1, 14}, {"0000 0000 0001 0011", 1, 15},       \
      {"0000 0000 0001 0010", 1, 16}, {"0000 0000 0001 0001", 1, 17}, {"0000 0000 0001 0000", 1, 18},     \
      {"0000 0000 0001 0100", 6, 3}, {"0000 0000 0001 1010", 11, 2}, {"0000 0000 0001 1001", 12, 2},      \
      {"0000 0000 0001 1000", 13, 2}, {"0000 0000 0001 0111", 14, 2}, {"0000 0000 0001 0110", 15, 2},     \
      {"0000 0000 0001 0101", 16, 2}, {"0000 0000 0001 1111", 27, 1}, {"0000 0000 0001 1110", 28, 1},     \
      {"0000 0000 0001 1101", 29, 1}, {"0000 0000 0001 1100", 30, 1}, {                                   \
    "0000 0000 0001 1011", 31, 1                                                                          \
  }

// Table B-14 as used for every coefficient but the first of a non-intra block (sign bit excluded).
const std::vector<VlcTable::Code> kCoeffZero = {
    {"10", kRunEndOfBlock, 0},
    {"11", 0, 1},
    {"011", 1, 1},
    {"0100", 0, 2},
    {"0101", 2, 1},
    {"0010 1", 0, 3},
    {"0011 1", 3, 1},
    {"0011 0", 4, 1},
    {"0001 10", 1, 2},
    {"0001 11", 5, 1},
    {"0001 01", 6, 1},
    {"0001 00", 7, 1},
    {"0000 110", 0, 4},
    {"0000 100", 2, 2},
    {"0000 111", 8, 1},
    {"0000 101", 9, 1},
    {"0000 01", kRunEscape, 0},
    {"0010 0110", 0, 5},
    {"0010 0001", 0, 6},
    {"0010 0101", 1, 3},
    {"0010 0100", 3, 2},
    {"0010 0111", 10, 1},
    {"0010 0011", 11, 1},
    {"0010 0010", 12, 1},
    {"0010 0000", 13, 1},
    {"0000 0010 10", 0, 7},
    {"0000 0011 00", 1, 4},
    {"0000 0010 11", 2, 3},
    {"0000 0011 11", 4, 2},
    {"0000 0010 01", 5, 2},
    {"0000 0011 10", 14, 1},
    {"0000 0011 01", 15, 1},
    {"0000 0010 00", 16, 1},
    {"0000 0001 1101", 0, 8},
    {"0000 0001 1000", 0, 9},
    {"0000 0001 0011", 0, 10},
    {"0000 0001 0000", 0, 11},
    {"0000 0001 1011", 1, 5},
    {"0000 0001 0100", 2, 4},
    {"0000 0000 1101 0", 0, 12},
    {"0000 0000 1100 1", 0, 13},
    {"0000 0000 1100 0", 0, 14},
    {"0000 0000 1011 1", 0, 15},
    KOA_COEFF_LONG_CODES,
};

// Table B-15 (intra blocks with intra_vlc_format 1), sign bit excluded.
const std::vector<VlcTable::Code> kCoeffOne = {
    {"0110", kRunEndOfBlock, 0},
    {"10", 0, 1},
    {"010", 1, 1},
    {"110", 0, 2},
    {"0010 1", 2, 1},
    {"0111", 0, 3},
    {"0011 1", 3, 1},
    {"0001 10", 4, 1},
    {"0011 0", 1, 2},
    {"0001 11", 5, 1},
    {"0000 110", 6, 1},
    {"0000 100", 7, 1},
    {"1110 0", 0, 4},
    {"0000 111", 2, 2},
    {"0000 101", 8, 1},
    {"1111 000", 9, 1},
    {"0000 01", kRunEscape, 0},
    {"1110 1", 0, 5},
    {"0001 01", 0, 6},
    {"1111 001", 1, 3},
    {"0010 0110", 3, 2},
    {"1111 010", 10, 1},
    {"0010 0001", 11, 1},
    {"0010 0101", 12, 1},
    {"0010 0100", 13, 1},
    {"0001 00", 0, 7},
    {"0010 0111", 1, 4},
    {"1111 1100", 2, 3},
    {"1111 1101", 4, 2},
    {"0000 0010 0", 5, 2},
    {"0000 0010 1", 14, 1},
    {"0000 0011 1", 15, 1},
    {"0000 0011 01", 16, 1},
    {"1111 011", 0, 8},
    {"1111 100", 0, 9},
    {"0010 0011", 0, 10},
    {"0010 0010", 0, 11},
    {"0010 0000", 1, 5},
    {"0000 0011 00", 2, 4},
    {"1111 1010", 0, 12},
    {"1111 1011", 0, 13},
    {"1111 1110", 0, 14},
    {"1111 1111", 0, 15},
    KOA_COEFF_LONG_CODES,
};
#undef KOA_COEFF_LONG_CODES

// Motion codes -16 to 16 with the sign bit included: "1" is 0, and each magnitude gets a trailing
// 0 for +m and 1 for -m, so magnitude 1 yields "010" for 1 and "011" for -1.
std::vector<VlcTable::Code> MakeMotionCodes() {
  std::vector<VlcTable::Code> v;
  v.push_back({"1", 0, 0});
  static std::deque<std::string> storage;  // keeps the generated strings alive and in place
  for (int m = 1; m <= 16; ++m) {
    // A deque keeps earlier elements in place on push_back, so the c_str pointers already stored
    // in v stay valid where a vector could reallocate and leave them dangling. Because storage is
    // static, each call would append 32 more strings; MotionCodeList calls this once.
    storage.push_back(std::string(kMotionMagnitude[m]) + "0");
    v.push_back({storage.back().c_str(), m, 0});
    storage.push_back(std::string(kMotionMagnitude[m]) + "1");
    v.push_back({storage.back().c_str(), -m, 0});
  }
  return v;
}

const std::vector<VlcTable::Code>& MotionCodeList() {
  static const std::vector<VlcTable::Code> codes = MakeMotionCodes();
  return codes;
}

// Writes table[a] = {value, bit count} for each code whose a lies in [0, size); other codes are
// skipped, and a later code with the same a overwrites an earlier one.
void FillEncode(EncodeCode* table, int size, const std::vector<VlcTable::Code>& codes) {
  for (const auto& c : codes) {
    if (c.a < 0 || c.a >= size) continue;
    std::string s = Clean(c.bits);
    table[c.a] = {CodeValue(s), static_cast<uint8_t>(s.size())};
  }
}

// Indexed [run][level] for runs below 32 and levels 1 to 40, without the sign bit. End of block
// and escape carry level 0, so the level test skips them.
void FillRunLevel(EncodeCode (*table)[41], const std::vector<VlcTable::Code>& codes) {
  for (const auto& c : codes) {
    if (c.a >= 32 || c.b < 1 || c.b > 40) continue;
    std::string s = Clean(c.bits);
    table[c.a][c.b] = {CodeValue(s), static_cast<uint8_t>(s.size())};
  }
}

}  // namespace

// The first rootBits bits index entries_; an entry with subBits set points at a subtable at
// subOffset, indexed by the next subBits bits. Short codes are copied into every slot that shares
// their prefix, so one lookup per level finds the code without a length search.
VlcTable::VlcTable(int rootBits, const std::vector<Code>& codes) : rootBits_(rootBits) {
  const size_t rootSize = size_t{1} << rootBits;
  entries_.assign(rootSize, VlcEntry{});
  std::vector<std::string> bits;
  bits.reserve(codes.size());
  for (const auto& c : codes) bits.push_back(Clean(c.bits));
  // Size each subtable by the longest code under its root prefix.
  std::vector<int> subBits(rootSize, 0);
  for (const auto& s : bits) {
    if (static_cast<int>(s.size()) <= rootBits) continue;
    uint32_t prefix = CodeValue(s.substr(0, rootBits));
    // For example, with rootBits 10, a 16-bit coefficient code starting with ten zeros gives that
    // prefix a 6-bit subtable.
    subBits[prefix] = std::max<int>(subBits[prefix], static_cast<int>(s.size()) - rootBits);
  }
  // Subtables are appended after the root in prefix order; subOffset is an index, not a pointer,
  // so later resizes of entries_ do not invalidate it.
  for (size_t p = 0; p < rootSize; ++p) {
    if (!subBits[p]) continue;
    entries_[p].subBits = static_cast<uint8_t>(subBits[p]);
    entries_[p].subOffset = static_cast<uint32_t>(entries_.size());
    entries_.resize(entries_.size() + (size_t{1} << subBits[p]));
  }
  for (size_t i = 0; i < codes.size(); ++i) {
    const std::string& s = bits[i];
    const int len = static_cast<int>(s.size());
    if (len == 0 || len > 24) throw std::logic_error("bad code length");
    // A leaf keeps the full code length, also when it sits in a subtable.
    VlcEntry leaf{static_cast<int16_t>(codes[i].a), static_cast<int16_t>(codes[i].b),
                  static_cast<uint8_t>(len), 0, 0};
    if (len <= rootBits) {
      // Example: rootBits 9 and code "100" of length 3 give first = 4 << 6 = 256, filling slots
      // 256 to 319.
      uint32_t first = CodeValue(s) << (rootBits - len);
      for (uint32_t k = 0; k < (1u << (rootBits - len)); ++k) {
        // A short code landing on a slot that is already a leaf or a subtable link means the list
        // is not prefix-free.
        if (entries_[first + k].len || entries_[first + k].subBits) throw std::logic_error("code clash");
        entries_[first + k] = leaf;
      }
    } else {
      uint32_t prefix = CodeValue(s.substr(0, rootBits));
      const int sb = entries_[prefix].subBits;
      const int rest = len - rootBits;
      // A code shorter than its subtable's width is left-aligned and replicated over 2^(sb - rest)
      // slots, the same way as in the root.
      uint32_t first = CodeValue(s.substr(rootBits)) << (sb - rest);
      for (uint32_t k = 0; k < (1u << (sb - rest)); ++k) {
        VlcEntry& e = entries_[entries_[prefix].subOffset + first + k];
        if (e.len) throw std::logic_error("code clash");
        e = leaf;
      }
    }
  }
}

// Every ordinary run/level code is entered twice, with 0 and with 1 appended as the sign, while
// end of block and escape are entered once as written. Codes longer than kRootBits go through a
// link entry in the root to a subtable of fixed size 2^kSubBits.
CoeffTable::CoeffTable(const std::vector<VlcTable::Code>& codes) {
  constexpr uint32_t rootSize = 1u << kRootBits, subSize = 1u << kSubBits;
  entries_.assign(rootSize, CoeffEntry{});
  // fill refuses any slot whose inc is not kCoeffInvalid, so it relies on a default CoeffEntry
  // having that inc, both in the root and in subtables added by resize.
  auto fill = [](CoeffEntry* at, uint32_t count, CoeffEntry e) {
    for (uint32_t k = 0; k < count; ++k) {
      if (at[k].inc != kCoeffInvalid) throw std::logic_error("code clash");
      at[k] = e;
    }
  };
  for (const auto& c : codes) {
    const std::string base = Clean(c.bits);
    const bool special = c.a == kRunEndOfBlock || c.a == kRunEscape;
    for (int sign = 0; sign < (special ? 1 : 2); ++sign) {
      const std::string s = special ? base : base + (sign ? "1" : "0");
      const int len = static_cast<int>(s.size());
      if (len > kRootBits + kSubBits) throw std::logic_error("bad code length");
      CoeffEntry e;
      if (special) {
        e.inc = c.a == kRunEndOfBlock ? kCoeffEndOfBlock : kCoeffEscape;
      } else {
        if (c.a < 0 || c.a > 63 || c.b < 1 || c.b > 255) throw std::logic_error("bad run or level");
        // Level and sign share one number as 2 * level + sign: level 1 gives 2 when positive and 3
        // when negative.
        const unsigned val = 2u * static_cast<unsigned>(c.b) + static_cast<unsigned>(sign);
        // Small values keep run + 1 in inc and val shifted by kCoeffValShift; larger ones move the
        // run into inc as an offset from kCoeffLargeLevel, which limits such runs to 31, and keep
        // val unshifted.
        if (val < kCoeffSmallLevels) {
          e.inc = static_cast<uint8_t>(c.a + 1);
          e.val = static_cast<uint16_t>(val << kCoeffValShift);
        } else {
          if (c.a > 31) throw std::logic_error("bad run");
          e.inc = static_cast<uint8_t>(kCoeffLargeLevel + c.a);
          e.val = static_cast<uint16_t>(val);
        }
      }
      if (len <= kRootBits) {
        e.len = static_cast<uint8_t>(len);
        fill(&entries_[CodeValue(s) << (kRootBits - len)], 1u << (kRootBits - len), e);
        continue;
      }
      // This reference is only read before any resize, which could leave it dangling; after the
      // resize the slot is looked up again by index.
      CoeffEntry& link = entries_[CodeValue(s.substr(0, kRootBits))];
      if (link.inc != kCoeffLink) {
        if (link.inc != kCoeffInvalid) throw std::logic_error("code clash");
        const size_t offset = entries_.size();
        // The link keeps the subtable offset in the 16-bit val, so an offset above 0xFFFF could
        // not be stored.
        if (offset > 0xFFFF) throw std::logic_error("table too large");
        entries_.resize(offset + subSize);
        CoeffEntry& l = entries_[CodeValue(s.substr(0, kRootBits))];
        l.inc = kCoeffLink;
        // The link's len counts the root bits consumed before the subtable lookup.
        l.len = kRootBits;
        l.val = static_cast<uint16_t>(offset);
      }
      const size_t offset = entries_[CodeValue(s.substr(0, kRootBits))].val;
      const int rest = len - kRootBits;
      // Subtable entries record only the bits past the root, unlike VlcTable leaves, which keep
      // the full length.
      e.len = static_cast<uint8_t>(rest);
      fill(&entries_[offset + (CodeValue(s.substr(kRootBits)) << (kSubBits - rest))], 1u << (kSubBits - rest),
           e);
    }
  }
}

// Copies every entry of first and, for root entries holding an ordinary coefficient, tries to
// decode a second coefficient from next inside the same root window; len then covers both codes.
// Subtable entries and special entries are copied without a second code.
PairTable::PairTable(const CoeffTable& first, const CoeffTable& next) {
  constexpr uint32_t kRoot = 1u << CoeffTable::kRootBits;
  const CoeffEntry* a = first.Data();
  const CoeffEntry* b = next.Data();
  entries_.resize(first.Size());
  for (size_t k = 0; k < first.Size(); ++k) {
    PairEntry& e = entries_[k];
    e.first = a[k];
    e.len = a[k].len;
    if (k >= kRoot || a[k].inc >= kCoeffSpecial) continue;
    // The bits after the first code; a second code whose whole length lies among them is known.
    const int rest = CoeffTable::kRootBits - a[k].len;
    // Shifting k left by the first code's length drops those bits, leaving the next rest real bits
    // on top with zeros below, and the mask keeps kRootBits bits. Because c.len must not exceed
    // rest, the zero fill never decides c: after a 3-bit first code, only the following kRootBits
    // - 3 bits choose c.
    const CoeffEntry& c = b[(k << a[k].len) & (kRoot - 1)];
    if (c.inc < kCoeffSpecial && c.len <= rest) {
      e.inc2 = c.inc;
      e.val2 = c.val;
      e.len = static_cast<uint8_t>(a[k].len + c.len);
    }
  }
}

// For each run 0 to 63 and each level in range, stores the code left-aligned in the upper bits and
// its length in the low bits. Example: run 0, level 1 in rlZero is "11" plus sign 0, that is
// "110", giving (6 << 29) | 3 = 0xC0000003; level -1 gives 0xE0000003.
void VlcTables::FillPacked(uint32_t (*packed)[kPackedLevels], const EncodeCode (*rl)[41]) {
  for (int run = 0; run < 64; ++run) {
    for (int level = kPackedLevelMin; level <= kPackedLevelMax; ++level) {
      uint32_t code = 0, len = 0;
      const int a = level < 0 ? -level : level;
      if (level == 0) {
        // Nothing is written.
      } else if (run < 32 && rl[run][a].len) {
        // The sign bit follows the table code: 0 for positive, 1 for negative.
        code = (rl[run][a].code << 1) | (level < 0 ? 1u : 0u);
        len = rl[run][a].len + 1u;
      } else {  // escape, 6-bit run, 12-bit level
        // 24 bits: the prefix 000001 (the 1 << 6 sits just above the run), the 6-bit run, then the
        // level as 12-bit two's complement, so -3 becomes 0xFFD. This covers runs 32 to 63 and
        // levels with no table code.
        code = (((1u << 6) | static_cast<uint32_t>(run)) << 12) | (static_cast<uint32_t>(level) & 0xFFF);
        len = 24;
      }
      if (len > 24) throw std::logic_error("bad code length");
      // A length of at most 24 leaves at least eight low bits free for the length itself; a zero
      // word means nothing is written.
      packed[run][level - kPackedLevelMin] = len ? (code << (32 - len)) | len : 0;
    }
  }
}

// Members are initialized in declaration order, so coeffZeroFast, coeffOneFast and coeffFirstFast
// must be declared before the pair tables that read them. pairFirst pairs the first-coefficient
// table with coeffZeroFast for the coefficient after it.
VlcTables::VlcTables()
    : dcSizeLuma(9, kDcSizeLuma),
      dcSizeChroma(10, kDcSizeChroma),
      coeffZero(10, kCoeffZero),
      coeffOne(10, kCoeffOne),
      coeffZeroFast(kCoeffZero),
      coeffOneFast(kCoeffOne),
      coeffFirstFast(CoeffFirstCodes()),
      pairZero(coeffZeroFast, coeffZeroFast),
      pairOne(coeffOneFast, coeffOneFast),
      pairFirst(coeffFirstFast, coeffZeroFast) {
  FillEncode(addressIncrementCode, 34, kAddressIncrement);
  // Code value 8 in 11 bits is "0000 0001 000", the entry FillEncode skipped because its value
  // 65535 is out of range.
  addressIncrementCode[34] = {8, 11};
  FillEncode(cbpCode, 64, kCodedBlockPattern);
  // Index 0 of mbTypeCode is not filled; indices 1 to 4 take the I, P, B and D lists.
  FillEncode(mbTypeCode[1], 32, kMbTypeI);
  FillEncode(mbTypeCode[2], 32, kMbTypeP);
  FillEncode(mbTypeCode[3], 32, kMbTypeB);
  FillEncode(mbTypeCode[4], 32, kMbTypeD);
  FillEncode(dcLumaCode, 12, kDcSizeLuma);
  FillEncode(dcChromaCode, 12, kDcSizeChroma);
  FillRunLevel(rlZero, kCoeffZero);
  FillRunLevel(rlOne, kCoeffOne);
  // Fills a 2^bits table indexed by the next bits of the stream, storing a * 32 + len in every
  // slot a code covers. A zero slot is unused, and the clash test relies on the arrays starting at
  // zero. For negative motion values an arithmetic shift right by 5 gives a back and the low five
  // bits the length: -1 with "011" stores -29.
  auto flat = [](int16_t* table, int bits, const std::vector<VlcTable::Code>& codes, int low, int high) {
    for (const auto& c : codes) {
      if (c.a < low || c.a > high) continue;  // the address increment escape is read apart
      const std::string code = Clean(c.bits);
      const int len = static_cast<int>(code.size());
      if (len > bits || len > 31) throw std::logic_error("bad code length");
      const uint32_t first = CodeValue(code) << (bits - len);
      for (uint32_t k = 0; k < (1u << (bits - len)); ++k) {
        if (table[first + k]) throw std::logic_error("code clash");
        table[first + k] = static_cast<int16_t>(c.a * 32 + len);
      }
    }
  };
  // Each width holds the longest code in its list: 11 bits for address increments, 11 bits with
  // sign for motion codes in a 12-bit window, 6 for macroblock types and 9 for coded block
  // patterns.
  flat(addressIncrementFast, 11, kAddressIncrement, 1, 33);
  flat(motionCodeFast, 12, MotionCodeList(), -16, 16);
  // Only the I, P and B lists get fast tables.
  flat(mbTypeFast[0], 6, kMbTypeI, 0, 31);
  flat(mbTypeFast[1], 6, kMbTypeP, 0, 31);
  flat(mbTypeFast[2], 6, kMbTypeB, 0, 31);
  flat(cbpFast, 9, kCodedBlockPattern, 0, 63);
  // A 10-bit window with the size in the low four bits and the length above: luma "100" (size 0,
  // length 3) stores 0x30 in the 128 slots from 512.
  for (auto [fast, codes] :
       {std::pair{dcSizeLumaFast, &kDcSizeLuma}, std::pair{dcSizeChromaFast, &kDcSizeChroma}}) {
    for (const auto& c : *codes) {
      const std::string bits = Clean(c.bits);
      const int len = static_cast<int>(bits.size());
      if (len > 10 || c.a < 0 || c.a > 11) throw std::logic_error("bad dct_dc_size code");
      const uint32_t first = CodeValue(bits) << (10 - len);
      for (uint32_t k = 0; k < (1u << (10 - len)); ++k) {
        if (fast[first + k]) throw std::logic_error("code clash");
        fast[first + k] = static_cast<uint8_t>(c.a | (len << 4));
      }
    }
  }
  FillPacked(packedZero, rlZero);
  FillPacked(packedOne, rlOne);
}

// Built on the first call; since C++11 that initialization is thread-safe, and every caller shares
// the one instance.
const VlcTables& SharedVlcTables() {
  static const VlcTables tables;
  return tables;
}

const std::vector<VlcTable::Code>& CoeffZeroCodes() {
  return kCoeffZero;
}
const std::vector<VlcTable::Code>& CoeffFirstCodes() {
  // The first code of a non-intra block: 1s is run 0, level 1, so there is no end of block.
  static const std::vector<VlcTable::Code> codes = [] {
    std::vector<VlcTable::Code> c;
    for (const auto& k : kCoeffZero)
      if (k.a != kRunEndOfBlock && !(k.a == 0 && k.b == 1)) c.push_back(k);
    c.push_back({"1", 0, 1});
    return c;
  }();
  return codes;
}
const std::vector<VlcTable::Code>& CoeffOneCodes() {
  return kCoeffOne;
}
// Any type other than 1 or 2, including 4, gets the B list.
const std::vector<VlcTable::Code>& MacroblockTypeCodes(int pictureCodingType) {
  return pictureCodingType == 1 ? kMbTypeI : pictureCodingType == 2 ? kMbTypeP : kMbTypeB;
}
const std::vector<VlcTable::Code>& CodedBlockPatternCodes() {
  return kCodedBlockPattern;
}
const std::vector<VlcTable::Code>& AddressIncrementCodes() {
  return kAddressIncrement;
}
const std::vector<VlcTable::Code>& MotionCodes() {
  return MotionCodeList();
}

}  // namespace koa::requant
