/*
 * Tests the KOAUTILS text helpers: placeholder formatting, conversions, padding, quoting, and
 * clipping or wrapping text to a pixel width. MonoMeasure makes every character 10 px wide, so a
 * width in the cases maps directly to a character count.
 */
#include "app/koa_strings.h"

#include <gtest/gtest.h>

namespace KOAUTILS {
namespace {

// 10 px per character ("W" too), counting UTF-8 characters, not bytes.
struct MonoMeasure : TextMeasure {
  int TextWidth(std::string_view t) const override {
    int n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), that is, one per
    // character.
    for (unsigned char c : t) n += (c & 0xC0) != 0x80;
    return 10 * n;
  }
};

TEST(Strings, FormatStringReplacesEachPlaceholderInOnePass) {
  EXPECT_EQ(FormatString("Please free %1 MB", "250", "", ""), "Please free 250 MB");
  EXPECT_EQ(FormatString("%1 and %1", "x", "", ""), "x and x");
  // The passes run %1, then %2, then %3: "[%1]" becomes "[%2]", which then becomes "[B]".
  EXPECT_EQ(FormatString("[%1]", "%2", "B", "C"), "[B]");  // A's %2 is replaced in the second pass
  EXPECT_EQ(FormatString("[%2]", "A", "%3", "C"), "[C]");
  EXPECT_EQ(FormatString("[%3]", "A", "B", "%1"), "[%1]");  // no pass comes back to %1
  EXPECT_EQ(FormatString("%%1%", "5", "", ""), "%5%");
}

TEST(Strings, ConversionTables) {
  EXPECT_EQ(ConvertToInternetSafe("a b\nc"), "a%20b%0d%0ac");
  // Only the "\n" becomes "%0d%0a"; the "\r" before it is kept as it is.
  EXPECT_EQ(ConvertToInternetSafe("x\r\ny"), "x\r%0d%0ay");
  const std::pair<const char*, double> doubles[] = {
      {"3.25", 3.25}, {"3,5", 3.5}, {"12", 12}, {"", 0}, {"0.05", 0.05}};
  for (const auto& [t, v] : doubles) EXPECT_DOUBLE_EQ(StringToDouble(t), v) << t;
  struct LongCase {
    long n, digits;
    const char* suffix;
    const char* expected;
  };
  // Digits of -1 give empty text. Negative numbers are padded to the digit count including the
  // sign, so -5 with 2 digits stays "-5".
  const LongCase longs[] = {{7, 3, " s", "007 s"}, {42, 3, "", "042"}, {0, -1, "x", ""},    {0, 2, "", "00"},
                            {9, 2, "", "09"},      {10, 2, "", "10"},  {100, 3, "", "100"}, {-5, 2, "", "-5"},
                            {-5, 3, "s", "-5s"},   {0, 3, "", "000"}};
  for (const auto& c : longs)
    EXPECT_EQ(LongToString(c.n, c.digits, c.suffix), c.expected) << c.n << "/" << c.digits;
  EXPECT_EQ(LongToStr(5, 3), "005");
  EXPECT_EQ(LongToStr(-5, 4), "00-5");  // the zeros go in front of the sign
  EXPECT_EQ(LongToStr(1234, 2), "1234");
  EXPECT_EQ(LastString("a\nb"), "b");
  // A trailing newline belongs to the last line, so "a\nb\n" gives "b\n" and "\n" alone stays
  // whole.
  EXPECT_EQ(LastString("a\nb\n"), "b\n");
  EXPECT_EQ(LastString("ab"), "ab");
  EXPECT_EQ(LastString("\n"), "\n");
  EXPECT_EQ(MakeQuotedString("abc"), "\"abc\"");
  // Text that is already quoted stays as it is. Inner quotes are doubled, so quoting twice equals
  // quoting once.
  EXPECT_EQ(MakeQuotedString("\"abc\""), "\"abc\"");
  EXPECT_EQ(MakeQuotedString(MakeQuotedString("say \"hi\"")), MakeQuotedString("say \"hi\""));
  EXPECT_EQ(MakeQuotedString("say \"hi\""), "\"say \"\"hi\"\"\"");
}

TEST(Strings, ClipToOneLine) {
  MonoMeasure m;
  // At 69 px the seven characters (70 px) do not fit, so "abc..." is used (6 characters, 60 px).
  // At 39 px "a.." (30 px) is used. At 5 px or less, one character is still kept.
  const std::pair<long, const char*> cases[] = {{70, "abcdefg"}, {69, "abc..."}, {60, "abc..."}, {39, "a.."},
                                                {25, "a."},      {5, "a"},       {-1, "a"}};
  for (const auto& [w, expected] : cases) EXPECT_EQ(ClipString("abcdefg", m, w), expected) << w;
  // At 45 px, "ä..." is 4 characters, 40 px, and the two-byte "ä" is never split.
  EXPECT_EQ(ClipString("\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9Fx", m, 45), "\xC3\xA4...");  // never half a character
  EXPECT_EQ(ClipString("", m, -1), "");
}

TEST(Strings, WordWrapIntoLines) {
  MonoMeasure m;
  struct Case {
    const char* text;
    long width, max_lines;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"aaa bbb ccc", 50, 3, {"aaa", "bbb", "ccc"}},
      {"aaa bbb ccc", 50, 2, {"aaa", "bb..."}},
      {"aaa bbb ccc", 200, 3, {"aaa bbb ccc"}},
      {"abcdefgh", 30, 5, {"abc", "def", "gh"}},
      {"abc", 5, 3, {"a", "b", "c"}},  // narrower than a character: one per line, no empty lines
      {"abc def", 5, 1, {"a"}},        // a single line: the text clipped
      {"abcdefgh", 30, 0, {"a.."}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines{"kept"};
    // Wrapped lines are appended after what the list already holds.
    ClipString(&lines, c.text, m, c.width, c.max_lines);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(lines, expected) << c.text << " " << c.width << " " << c.max_lines;
  }
  ClipString(nullptr, "abc", m, 10, 3);  // no list: nothing happens
}

TEST(Strings, CountWrappedLines) {
  MonoMeasure m;
  EXPECT_EQ(ClipString("abcdefgh", m, 80, 0, 10), 1);
  EXPECT_EQ(ClipString("abcdefgh", m, 30, 0, 10), 3);
  EXPECT_EQ(ClipString("abcdefgh", m, 30, 0, 2), 2);
  // The counting form gives 0 when one character does not fit, unlike the list form, which puts
  // one character per line.
  EXPECT_EQ(ClipString("abcdefgh", m, 9, 0, 10), 0);
  EXPECT_EQ(ClipString("abcdefgh", m, 10, 0, 100), 8);
}

}  // namespace
}  // namespace KOAUTILS
