/*
 * Converts between UTF-8 and UTF-16. Decode walks the input with DecodeUtf8 and, whenever that
 * returns zero, consumes a single byte and writes either U+FFFD or, for paths, the lone surrogate
 * 0xDC00 plus the byte. Since bytes below 0x80 always decode, those escapes land in U+DC80 to
 * U+DCFF. Encode reverses this: it joins surrogate pairs, turns those escapes back into raw bytes
 * when asked, and writes U+FFFD for any other lone surrogate. The four public converters only
 * choose Decode's or Encode's flag.
 */
#include "platform/com/utf.h"

namespace koa::com {

namespace {

constexpr char16_t kReplacement = u'\uFFFD';

bool IsHighSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}
bool IsSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}
// The lone surrogates Utf16FromPath writes for bytes that do not decode.
bool IsEscapedByte(char32_t c) {
  return c >= 0xDC80 && c <= 0xDCFF;
}

std::u16string Decode(std::string_view s, bool keep_bytes) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (size_t n = DecodeUtf8(s, i, &cp)) {
      AppendUtf16(out, cp);
      i += n;
      continue;
    }
    // Only one byte is skipped, so a bad continuation byte is not swallowed: "\xC3(" gives U+FFFD
    // then '('.
    const auto b = static_cast<unsigned char>(s[i++]);
    out.push_back(keep_bytes ? static_cast<char16_t>(0xDC00 + b) : kReplacement);
  }
  return out;
}

std::string Encode(std::u16string_view s, bool give_bytes_back) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (IsHighSurrogate(cp) && i + 1 < s.size() && IsLowSurrogate(s[i + 1])) {
      // Worked pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the low unit is
      // consumed too.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (give_bytes_back && IsEscapedByte(cp)) {
      out.push_back(static_cast<char>(cp - 0xDC00));
      continue;
    } else if (IsSurrogate(cp)) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace

size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t len;
  char32_t v, min;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, v = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, v = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, v = lead & 0x07, min = 0x10000;
  } else {
    return 0;  // a continuation byte, or a lead no code point uses
  }
  // Checked before any continuation byte is read, so a sequence cut short at the end returns 0
  // without reading past the view.
  if (len > s.size() - i) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), encoded surrogates (ED A0 80 is
  // U+D800) and values past U+10FFFF (F4 90 80 80), leaving *cp untouched.
  if (v < min || v > 0x10FFFF || IsSurrogate(v)) return 0;
  *cp = v;
  return len;
}

bool IsWellFormedUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0, n; i < s.size(); i += n)
    if ((n = DecodeUtf8(s, i, &cp)) == 0) return false;
  return true;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
    return;
  }
  cp -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (cp >> 10));
  out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
}

std::u16string Utf16FromUtf8(std::string_view s) {
  return Decode(s, false);
}
std::u16string Utf16FromPath(std::string_view s) {
  return Decode(s, true);
}
std::string Utf8FromUtf16(std::u16string_view s) {
  return Encode(s, true);
}
std::string Utf8FromUtf16Strict(std::u16string_view s) {
  return Encode(s, false);
}

}  // namespace koa::com
