#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
// Layout: a 32-bit byte count, the characters, two NUL bytes. The BSTR points at the characters.
constexpr size_t kPrefix = sizeof(uint32_t);

BSTR AllocBytes(const void* src, size_t bytes) {
  if (bytes > std::numeric_limits<uint32_t>::max() - 16) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR) + 1));
  if (!block) return nullptr;
  uint32_t n = static_cast<uint32_t>(bytes);
  std::memcpy(block, &n, kPrefix);
  if (src)
    std::memcpy(block + kPrefix, src, bytes);
  else
    std::memset(block + kPrefix, 0, bytes);
  std::memset(block + kPrefix + bytes, 0, sizeof(OLECHAR) + 1);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

uint32_t ByteLen(BSTR b) {
  uint32_t n;
  std::memcpy(&n, reinterpret_cast<unsigned char*>(b) - kPrefix, kPrefix);
  return n;
}
}  // namespace

extern "C" {
BSTR SysAllocString(const OLECHAR* s) {
  if (!s) return nullptr;
  size_t n = 0;
  while (s[n]) ++n;
  return AllocBytes(s, n * sizeof(OLECHAR));
}
BSTR SysAllocStringLen(const OLECHAR* s, UINT len) { return AllocBytes(s, size_t(len) * sizeof(OLECHAR)); }
BSTR SysAllocStringByteLen(const char* s, UINT bytes) { return AllocBytes(s, bytes); }
INT SysReAllocString(BSTR* b, const OLECHAR* s) {
  if (!b) return FALSE;
  BSTR n = SysAllocString(s);
  if (!n && s) return FALSE;
  SysFreeString(*b);
  *b = n;
  return TRUE;
}
INT SysReAllocStringLen(BSTR* b, const OLECHAR* s, UINT len) {
  if (!b) return FALSE;
  BSTR n = SysAllocStringLen(s, len);
  if (!n) return FALSE;
  SysFreeString(*b);
  *b = n;
  return TRUE;
}
void SysFreeString(BSTR b) {
  if (b) std::free(reinterpret_cast<unsigned char*>(b) - kPrefix);
}
UINT SysStringLen(BSTR b) { return b ? ByteLen(b) / sizeof(OLECHAR) : 0; }
UINT SysStringByteLen(BSTR b) { return b ? ByteLen(b) : 0; }
}

namespace koa::com {

namespace {
// Undecodable bytes become U+FFFD, or with keepBytes the lone surrogate U+DC80 + (byte - 0x80).
std::u16string Decode(std::string_view s, bool keepBytes) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      out.push_back(keepBytes ? static_cast<char16_t>(0xDC00 + c) : u'\uFFFD');
      ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (!ok || (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(keepBytes ? static_cast<char16_t>(0xDC00 + c) : u'\uFFFD');
      ++i;
      continue;
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}
}  // namespace

std::u16string Utf16FromUtf8(std::string_view s) { return Decode(s, false); }
std::u16string Utf16FromPath(std::string_view s) { return Decode(s, true); }

std::string Utf8FromUtf16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out.push_back(static_cast<char>(cp - 0xDC00));  // a byte Utf16FromPath could not decode
      continue;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

BSTR BstrFromUtf16(std::u16string_view s) {
  return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}
BSTR BstrFromUtf8(std::string_view s) { return BstrFromUtf16(Utf16FromUtf8(s)); }
std::string Utf8FromBstr(BSTR b) { return Utf8FromUtf16(BstrView(b)); }

namespace {
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
}  // namespace
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}
bool EqualsNoCase(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace koa::com
