/*
 * Allocates each BSTR as one malloc block holding a 32-bit byte count, the characters, and
 * trailing zero bytes, and returns a pointer just past the count. SysStringLen, SysStringByteLen
 * and SysFreeString step back by kPrefix to reach it. UTF-8 conversion and ASCII case-insensitive
 * comparison build on these allocators.
 */
#include "platform/com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
// Layout: a 32-bit byte count, the characters, two NUL bytes. The BSTR points at the characters.
constexpr size_t kPrefix = sizeof(uint32_t);

BSTR AllocBytes(const void* src, size_t bytes) {
  // Lengths within 16 of the 32-bit maximum are refused, so the byte count always fits the prefix.
  if (bytes > std::numeric_limits<uint32_t>::max() - 16) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR) + 1));
  if (!block) return nullptr;
  uint32_t n = static_cast<uint32_t>(bytes);
  std::memcpy(block, &n, kPrefix);
  if (src)
    std::memcpy(block + kPrefix, src, bytes);
  else
    std::memset(block + kPrefix, 0, bytes);
  // Three zero bytes follow the data, so even an odd byte length ends in a whole zero OLECHAR. For
  // bytes=3, data occupies block bytes 4–6, zeros fill 7–9, and the character at bytes 8–9 is
  // zero.
  std::memset(block + kPrefix + bytes, 0, sizeof(OLECHAR) + 1);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

uint32_t ByteLen(BSTR b) {
  uint32_t n;
  // memcpy reads the prefix without relying on alignment.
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
  // A null s frees the old string and stores null. An allocation failure leaves *b untouched.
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
// The character count rounds down when the byte length is odd.
UINT SysStringLen(BSTR b) { return b ? ByteLen(b) / sizeof(OLECHAR) : 0; }
UINT SysStringByteLen(BSTR b) { return b ? ByteLen(b) : 0; }
}

namespace koa::com {

BSTR BstrFromUtf16(std::u16string_view s) {
  return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}
BSTR BstrFromUtf8(std::string_view s) { return BstrFromUtf16(Utf16FromUtf8(s)); }
std::string Utf8FromBstr(BSTR b) { return Utf8FromUtf16(BstrView(b)); }

namespace {
// Only ASCII A–Z are folded; every other code unit must match exactly.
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
