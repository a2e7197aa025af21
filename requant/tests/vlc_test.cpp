// The decoding tables against the code lists they are built from: every pattern decodes as the one
// code it begins with, or as no code.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "requant/slice/vlc_tables.h"

namespace koa::requant {
namespace {

struct Code {
  uint32_t value;
  int len;
  int run;
  int level;
};

std::vector<Code> Parse(const std::vector<VlcTable::Code>& list) {
  std::vector<Code> codes;
  for (const auto& c : list) {
    Code k{0, 0, c.a, c.b};
    for (const char* p = c.bits; *p; ++p)
      if (*p == '0' || *p == '1') k.value = (k.value << 1) | (*p == '1'), ++k.len;
    codes.push_back(k);
  }
  return codes;
}

void CheckTable(const CoeffTable& table, const std::vector<VlcTable::Code>& list) {
  constexpr int kBits = CoeffTable::kRootBits + CoeffTable::kSubBits;
  const std::vector<Code> codes = Parse(list);
  const CoeffEntry* tab = table.Data();
  for (uint32_t pattern = 0; pattern < (1u << kBits); ++pattern) {
    const uint32_t bits = pattern << (32 - kBits);
    CoeffEntry e = tab[bits >> (32 - CoeffTable::kRootBits)];
    int len = e.len;
    if (e.inc == kCoeffLink) {
      ASSERT_EQ(e.len, CoeffTable::kRootBits);
      e = tab[e.val + ((bits << CoeffTable::kRootBits) >> (32 - CoeffTable::kSubBits))];
      ASSERT_NE(e.inc, kCoeffLink);
      len += e.len;
    }
    const Code* match = nullptr;
    for (const Code& c : codes)
      if ((pattern >> (kBits - c.len)) == c.value) match = &c;
    SCOPED_TRACE("pattern " + std::to_string(pattern));
    if (!match) {
      EXPECT_EQ(e.inc, kCoeffInvalid);
      continue;
    }
    if (match->run == kRunEndOfBlock || match->run == kRunEscape) {
      EXPECT_EQ(e.inc, match->run == kRunEndOfBlock ? kCoeffEndOfBlock : kCoeffEscape);
      EXPECT_EQ(len, match->len);
      continue;
    }
    const unsigned sign = (pattern >> (kBits - match->len - 1)) & 1;
    int run = -1;
    unsigned val = 0;
    ASSERT_TRUE(CoeffRunLevel(e, &run, &val));
    EXPECT_EQ(run, match->run);
    EXPECT_EQ(len, match->len + 1);
    EXPECT_EQ(val, 2u * static_cast<unsigned>(match->level) + sign);
    // Small levels pass the loop's position test; large ones leave it like the special kinds.
    EXPECT_EQ(e.inc < kCoeffSpecial, val < kCoeffSmallLevels);
  }
}

// A pair entry gives the same first two codes as reading them one by one, for every bit pattern
// of the root, and gives a second code only when its whole length is among those bits.
void CheckPairs(const PairTable& pairs, const CoeffTable& first, const CoeffTable& next) {
  constexpr uint32_t kRoot = 1u << CoeffTable::kRootBits;
  for (uint32_t k = 0; k < kRoot; ++k) {
    SCOPED_TRACE("index " + std::to_string(k));
    const PairEntry& p = pairs.Data()[k];
    const CoeffEntry& a = first.Data()[k];
    ASSERT_EQ(p.first.inc, a.inc);
    ASSERT_EQ(p.first.len, a.len);
    ASSERT_EQ(p.first.val, a.val);
    if (a.inc >= kCoeffSpecial || p.inc2 == 0) {
      EXPECT_EQ(p.len, a.len);
      continue;
    }
    const CoeffEntry& b = next.Data()[(k << a.len) & (kRoot - 1)];
    EXPECT_LT(b.inc, kCoeffSpecial);
    EXPECT_EQ(p.inc2, b.inc);
    EXPECT_EQ(p.val2, b.val);
    EXPECT_EQ(p.len, a.len + b.len);
    EXPECT_LE(p.len, CoeffTable::kRootBits);
  }
}

TEST(DcSizeTables, TenBitTablesDecodeLikeTheCodeTables) {
  const VlcTables& t = SharedVlcTables();
  for (auto [fast, table] :
       {std::pair{t.dcSizeLumaFast, &t.dcSizeLuma}, std::pair{t.dcSizeChromaFast, &t.dcSizeChroma}}) {
    for (uint32_t k = 0; k < 1024; ++k) {
      SCOPED_TRACE("pattern " + std::to_string(k));
      const VlcEntry& e = table->Lookup(k << 22);
      EXPECT_EQ(fast[k] >> 4, e.len);
      if (e.len) {
        EXPECT_EQ(fast[k] & 15, e.a);
      }
    }
  }
}

// Every pattern of a flat table's width decodes as the one code of its list it begins with, or as
// no code (the address increment escape, read apart, counts as none).
TEST(FlatTables, DecodeLikeTheCodeLists) {
  const VlcTables& t = SharedVlcTables();
  for (auto [fast, bits, list] : {std::tuple{t.addressIncrementFast, 11, &AddressIncrementCodes()},
                                  std::tuple{t.motionCodeFast, 12, &MotionCodes()},
                                  std::tuple{t.mbTypeFast[0], 6, &MacroblockTypeCodes(1)},
                                  std::tuple{t.mbTypeFast[1], 6, &MacroblockTypeCodes(2)},
                                  std::tuple{t.mbTypeFast[2], 6, &MacroblockTypeCodes(3)},
                                  std::tuple{t.cbpFast, 9, &CodedBlockPatternCodes()}}) {
    const std::vector<Code> codes = Parse(*list);
    for (uint32_t k = 0; k < (1u << bits); ++k) {
      SCOPED_TRACE("pattern " + std::to_string(k));
      const Code* match = nullptr;
      for (const Code& c : codes)
        if (c.len <= bits && (k >> (bits - c.len)) == c.value) match = &c;
      if (!match || match->run == 65535) {
        EXPECT_EQ(fast[k], 0);
        continue;
      }
      EXPECT_EQ(fast[k] & 31, match->len);
      EXPECT_EQ(fast[k] >> 5, match->run);
    }
  }
}

TEST(CoeffTables, PairEntriesReadTwoCodesLikeOneByOne) {
  const VlcTables& t = SharedVlcTables();
  CheckPairs(t.pairZero, t.coeffZeroFast, t.coeffZeroFast);
  CheckPairs(t.pairOne, t.coeffOneFast, t.coeffOneFast);
  CheckPairs(t.pairFirst, t.coeffFirstFast, t.coeffZeroFast);
}

TEST(CoeffTables, EveryPatternDecodesAsItsCode) {
  const VlcTables& t = SharedVlcTables();
  CheckTable(t.coeffZeroFast, CoeffZeroCodes());
  CheckTable(t.coeffOneFast, CoeffOneCodes());
  CheckTable(t.coeffFirstFast, CoeffFirstCodes());
}

}  // namespace
}  // namespace koa::requant
