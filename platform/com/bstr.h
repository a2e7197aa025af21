// BSTR: length-prefixed UTF-16 strings, converted to and from UTF-8 by the codec in utf.h.
#pragma once

#include <string>
#include <utility>
#include <string_view>

#include "platform/com/types.h"
#include "platform/com/utf.h"

extern "C" {
BSTR SysAllocString(const OLECHAR* s);
BSTR SysAllocStringLen(const OLECHAR* s, UINT len);  // s may be null: len uninitialised-zeroed chars
BSTR SysAllocStringByteLen(const char* s, UINT bytes);
INT SysReAllocString(BSTR* b, const OLECHAR* s);
INT SysReAllocStringLen(BSTR* b, const OLECHAR* s, UINT len);
void SysFreeString(BSTR b);
UINT SysStringLen(BSTR b);      // characters; 0 for null
UINT SysStringByteLen(BSTR b);  // bytes; 0 for null
}

namespace koa::com {

// Null counts as the empty string.
inline std::u16string_view BstrView(BSTR b) { return b ? std::u16string_view(b, SysStringLen(b)) : std::u16string_view(); }
BSTR BstrFromUtf8(std::string_view s);
BSTR BstrFromUtf16(std::u16string_view s);
std::string Utf8FromBstr(BSTR b);
// ASCII case-insensitive comparison, as member and parameter names are matched.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::u16string_view a, std::string_view asciiB);

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::string_view utf8) : b_(BstrFromUtf8(utf8)) {}
  explicit Bstr(std::u16string_view s) : b_(BstrFromUtf16(s)) {}
  Bstr(const Bstr& o) : b_(o.b_ ? SysAllocStringLen(o.b_, SysStringLen(o.b_)) : nullptr) {}
  Bstr(Bstr&& o) noexcept : b_(o.Detach()) {}
  Bstr& operator=(Bstr o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~Bstr() { SysFreeString(b_); }

  BSTR Get() const { return b_; }
  operator BSTR() const { return b_; }
  BSTR* Put() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  void Attach(BSTR b) {
    SysFreeString(b_);
    b_ = b;
  }
  BSTR Detach() { return std::exchange(b_, nullptr); }
  BSTR Copy() const { return b_ ? SysAllocStringLen(b_, SysStringLen(b_)) : nullptr; }
  std::u16string_view View() const { return BstrView(b_); }
  std::string Utf8() const { return Utf8FromBstr(b_); }
  UINT Length() const { return SysStringLen(b_); }

 private:
  BSTR b_ = nullptr;
};

}  // namespace koa::com
