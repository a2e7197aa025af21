// UTF-8 <-> UTF-16: the one codec every layer converts text and file names with.
//
// What is not well-formed never stops a conversion, is never dropped and is never read past:
// - UTF-8 to UTF-16: a byte that does not begin a well-formed sequence (a stray continuation byte,
//   a lead byte whose sequence is cut short, an overlong form, an encoded surrogate, a value past
//   U+10FFFF) becomes one U+FFFD, and decoding goes on at the next byte.
// - UTF-16 to UTF-8: an unpaired surrogate becomes U+FFFD.
// U+0000 is a character like any other: the lengths are the views' lengths.
//
// File names are bytes, not text. Utf16FromPath keeps each byte b that does not decode as the lone
// surrogate U+DC00 + b (b is 0x80 or more, so U+DC80..U+DCFF), and Utf8FromUtf16 turns those back
// into the bytes, so a name that is not UTF-8 reaches the file system unchanged. Text that must be
// UTF-8 whatever it came from (an XML document) uses Utf8FromUtf16Strict, where those surrogates are
// unpaired surrogates like the rest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace koa::com {

// Decodes the sequence that starts at s[i] (i < s.size()) into *cp; gives its length in bytes, or 0
// when it is not well-formed (*cp is then unchanged). For callers that treat bad bytes their own way.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp);
// True when every byte of s belongs to a well-formed sequence (the text converts without U+FFFD).
bool IsWellFormedUtf8(std::string_view s);
// Appends one code point (at most U+10FFFF, not a surrogate).
void AppendUtf8(std::string& out, char32_t cp);
void AppendUtf16(std::u16string& out, char32_t cp);

std::u16string Utf16FromUtf8(std::string_view s);
std::u16string Utf16FromPath(std::string_view s);
std::string Utf8FromUtf16(std::u16string_view s);
std::string Utf8FromUtf16Strict(std::u16string_view s);

}  // namespace koa::com
