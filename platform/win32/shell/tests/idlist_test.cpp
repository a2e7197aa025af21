/*
 * Tests the item-id list helpers on lists built byte by byte, where each item starts with a
 * two-byte size that counts itself and the list ends with two zero bytes. ListOf builds such a
 * list from item sizes so the size, count, concatenation, prefix and last-item helpers can be
 * checked against plain arithmetic.
 */
#include "platform/win32/shell/idlist.h"

#include <gtest/gtest.h>

#include <cstring>

namespace koa::shell {
namespace {

// A list of items with these byte counts (filler contents).
IDListPtr ListOf(std::initializer_list<std::uint16_t> counts) {
  // Starts at 2 for the terminator; for example {20, 14} gives 20 + 14 + 2 = 36 bytes.
  size_t total = 2;
  for (auto c : counts) total += c;
  IDListPtr p(AllocIDList(total));
  auto* b = reinterpret_cast<std::uint8_t*>(p.get());
  size_t at = 0;
  for (auto c : counts) {
    // Each item begins with its 16-bit count in host byte order; the remaining c - 2 bytes are
    // filler, so every count must be at least 2.
    std::memcpy(b + at, &c, 2);
    std::memset(b + at + 2, 0x41, c - 2);
    at += c;
  }
  // Two zero bytes end the list, as an item whose size is zero.
  b[at] = b[at + 1] = 0;
  return p;
}

TEST(IDList, SizesCountsAndLastItems) {
  EXPECT_EQ(IDListSize(nullptr), 0u);
  EXPECT_EQ(IDListSize(ListOf({}).get()), 2u);
  EXPECT_EQ(IDListSize(ListOf({20, 14}).get()), 36u);
  auto a = ListOf({20}), b = ListOf({14});
  IDListPtr c(ConcatIDList(ListOf({20}).get(), ListOf({14}).get()));
  EXPECT_EQ(IDListSize(c.get()), 36u);  // 22 + 16 - 2
  EXPECT_EQ(IDListCount(c.get()), 2);
  // With a null first list the result is a copy of the second: 14 + 2 = 16 bytes.
  IDListPtr only_second(ConcatIDList(nullptr, b.get()));
  EXPECT_EQ(IDListSize(only_second.get()), 16u);
  EXPECT_EQ(LastItem(a.get()), a.get());  // one item: the list itself
  auto empty = ListOf({});
  EXPECT_EQ(LastItem(empty.get()), empty.get());
  EXPECT_EQ(LastItem(nullptr), nullptr);
  // In the concatenation, the last item begins right after the 20-byte first item.
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(LastItem(c.get())),
            reinterpret_cast<const std::uint8_t*>(c.get()) + 20);
  IDListPtr prefix(CopyIDListPrefix(c.get(), 1));
  // A prefix of one item keeps the first item and adds a terminator: 20 + 2 = 22.
  EXPECT_EQ(IDListSize(prefix.get()), 22u);
}

TEST(IDList, SmallBlocksAreZeroedOnlyWithinThemselves) {
  // Under the address sanitizer a write past the 2-byte block would stop the test.
  IDListPtr p(AllocIDList(2));
  ASSERT_TRUE(p);
  EXPECT_EQ(IDListSize(p.get()), 2u);
  // A zero-byte request yields null rather than a block.
  EXPECT_EQ(AllocIDList(0), nullptr);
}

TEST(IDList, ItemsKeepRawNamesAndRejectForeignShapes) {
  IDListPtr p(MakeItem(ItemKind::kEntry, kFlagDirectory, "Na\xffme"));
  ItemKind kind;
  std::uint8_t flags;
  std::string_view name;
  ASSERT_TRUE(ReadItem(&p.get()->mkid, kind, flags, name));
  EXPECT_EQ(kind, ItemKind::kEntry);
  EXPECT_EQ(flags, kFlagDirectory);
  // The non-UTF-8 byte comes back unchanged, so names are stored as raw bytes.
  EXPECT_EQ(name, "Na\xffme");
  // An embedded NUL is refused, since the name must be readable back up to a terminating zero byte
  // inside the item.
  EXPECT_EQ(MakeItem(ItemKind::kEntry, 0, std::string_view("a\0b", 3)), nullptr);
  auto foreign = ListOf({6});  // no terminating zero byte inside the item
  EXPECT_FALSE(ReadItem(&foreign.get()->mkid, kind, flags, name));
}

}  // namespace
}  // namespace koa::shell
