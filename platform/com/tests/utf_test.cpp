// The UTF-8/UTF-16 codec: well-formed text both ways, what becomes of every kind of malformed input,
// and file names that keep their bytes.
#include "platform/com/utf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace koa::com;

namespace {

using namespace std::string_literals;

// The bytes in a block of exactly their size, so a read past the end is a sanitizer error.
class Exact {
 public:
  explicit Exact(const std::string& s) : size_(s.size()), data_(new char[s.size() ? s.size() : 1]) {
    std::memcpy(data_.get(), s.data(), s.size());
  }
  std::string_view View() const { return {data_.get(), size_}; }

 private:
  size_t size_;
  std::unique_ptr<char[]> data_;
};

TEST(Utf, DecodingTable) {
  struct Case {
    std::string utf8;
    std::u16string text;  // Utf16FromUtf8
    std::u16string path;  // Utf16FromPath
  };
  const Case cases[] = {
      {"", u"", u""},
      {"a\0b"s, u"a\0b"s, u"a\0b"s},  // NUL is a character, not the end
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x98\x80",
       u"Grüße 😀", u"Grüße 😀"},
      // The edges of each sequence length.
      {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", u"\x7F\x80\x7FF\x800\xFFFF",
       u"\x7F\x80\x7FF\x800\xFFFF"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF", u"\U00010000\U0010FFFF"},
      // A stray continuation byte and leads no code point uses.
      {"a\x80z", u"a\xFFFDz", u"a\xDC80z"},
      {"a\xFE\xFF.png", u"a\xFFFD\xFFFD.png", u"a\xDCFE\xDCFF.png"},
      {"Gr\xC3\xBC\xDF\xE9.png", u"Grü\xFFFD\xFFFD.png", u"Grü\xDCDF\xDCE9.png"},  // Latin-1 after UTF-8
      // Cut short at the end: every byte is kept, none read past.
      {"\xE2\x82", u"\xFFFD\xFFFD", u"\xDCE2\xDC82"},
      {"x\xF0\x9F\x98", u"x\xFFFD\xFFFD\xFFFD", u"x\xDCF0\xDC9F\xDC98"},
      // A bad continuation byte does not take the next character with it.
      {"\xC3(", u"\xFFFD(", u"\xDCC3("},
      {"\xE2\x82z", u"\xFFFD\xFFFDz", u"\xDCE2\xDC82z"},
      // Overlong forms, an encoded surrogate, a value past U+10FFFF.
      {"\xC0\x80", u"\xFFFD\xFFFD", u"\xDCC0\xDC80"},
      {"\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD", u"\xDCE0\xDC80\xDCAF"},
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD", u"\xDCED\xDCA0\xDC80"},
      {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD", u"\xDCF4\xDC90\xDC80\xDC80"},
  };
  for (const Case& c : cases) {
    const Exact in(c.utf8);
    EXPECT_EQ(Utf16FromUtf8(in.View()), c.text) << testing::PrintToString(c.utf8);
    EXPECT_EQ(Utf16FromPath(in.View()), c.path) << testing::PrintToString(c.utf8);
    EXPECT_EQ(IsWellFormedUtf8(in.View()), c.text.find(u'\xFFFD') == std::u16string::npos)
        << testing::PrintToString(c.utf8);
    // A file name comes back byte for byte, valid UTF-8 or not.
    EXPECT_EQ(Utf8FromUtf16(c.path), c.utf8) << testing::PrintToString(c.utf8);
  }
}

TEST(Utf, EncodingTable) {
  struct Case {
    std::u16string in;
    std::string utf8;    // Utf8FromUtf16
    std::string strict;  // Utf8FromUtf16Strict
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {u"", "", ""},
      {u"a\0b"s, "a\0b"s, "a\0b"s},
      {u"\x7F\x80\x7FF\x800\xFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {u"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // Unpaired surrogates: a high one at the end or before a non-surrogate, a low one alone, a
      // pair in the wrong order.
      {u"a\xD800", "a" + fffd, "a" + fffd},
      {u"\xD83D"
       u"b",
       fffd + "b", fffd + "b"},
      {u"\xDC00", fffd, fffd},
      {u"\xDE00\xD83D", fffd + fffd, fffd + fffd},
      // The surrogates that stand for a file name's bytes give the bytes back, except as strict text.
      {u"\xDC80\xDCFF", "\x80\xFF", fffd + fffd},
      {u"\xD83D\xDC80", "\xF0\x9F\x92\x80", "\xF0\x9F\x92\x80"},  // a pair, not an escaped byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8FromUtf16(c.in), c.utf8) << testing::PrintToString(c.utf8);
    EXPECT_EQ(Utf8FromUtf16Strict(c.in), c.strict) << testing::PrintToString(c.strict);
  }
}

TEST(Utf, DecodeOneSequenceGivesItsLengthOrZero) {
  const Exact in("a\xC3\xBC\xE2\x82"s);
  char32_t cp = 0;
  EXPECT_EQ(DecodeUtf8(in.View(), 1, &cp), 2u);
  EXPECT_EQ(cp, U'ü');
  EXPECT_EQ(DecodeUtf8(in.View(), 3, &cp), 0u);  // cut short at the end
  EXPECT_EQ(cp, U'ü');                           // and left as it was
  EXPECT_EQ(DecodeUtf8(in.View(), 2, &cp), 0u);  // a continuation byte
}

}  // namespace
