#include "platform/com/variant.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <variant>

#include "platform/com/dispatch.h"

namespace {
using koa::com::BstrFromUtf8;
using koa::com::BstrView;
using koa::com::Utf8FromUtf16;

// These types hold an interface pointer counted by reference, which clearing releases and copying
// AddRefs.
bool IsInterface(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

// Gives the byte width of one element of type vt. It sizes SAFEARRAY cells and sets how many bytes
// VariantCopyInd reads through a by-reference pointer. A result of 0 marks a type neither
// supports, and callers reject it.
size_t ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(void*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

// A SAFEARRAY block keeps its element type just before the descriptor.
struct ArrayBlock {
  // Element type read back by SafeArrayGetVartype, and by destroy, copy and element access to
  // decide how each cell is freed or duplicated.
  VARTYPE vt;
  SAFEARRAY sa;  // followed by cDims-1 further bounds
};

// Steps back from the descriptor to its enclosing block. psa must come from SafeArrayCreate,
// because only that layout has the VARTYPE in front.
ArrayBlock* BlockOf(SAFEARRAY* psa) {
  return reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(psa) - offsetof(ArrayBlock, sa));
}

// Product of all dimension sizes, so any zero-length dimension makes it 0.
uint64_t ElementCount(const SAFEARRAY* psa) {
  uint64_t n = 1;
  for (USHORT i = 0; i < psa->cDims; ++i) n *= psa->rgsabound[i].cElements;
  return n;
}

// Frees what each cell owns according to vt: BSTRs are freed, non-null interfaces released and
// nested VARIANTs cleared. Other types own nothing, and the buffer itself is freed by the caller.
void ClearElements(SAFEARRAY* psa, VARTYPE vt) {
  uint64_t n = ElementCount(psa);
  if (!psa->pvData) return;
  if (vt == VT_BSTR) {
    auto* p = static_cast<BSTR*>(psa->pvData);
    for (uint64_t i = 0; i < n; ++i) SysFreeString(p[i]);
  } else if (IsInterface(vt)) {
    auto* p = static_cast<IUnknown**>(psa->pvData);
    for (uint64_t i = 0; i < n; ++i)
      if (p[i]) p[i]->Release();
  } else if (vt == VT_VARIANT) {
    auto* p = static_cast<VARIANT*>(psa->pvData);
    for (uint64_t i = 0; i < n; ++i) VariantClear(&p[i]);
  }
}

// A value taken out of a VARIANT for conversion.
using Scalar = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::u16string, IUnknown*>;

// Reads v into *out without taking ownership: a string is copied, but an interface pointer is
// borrowed, not AddRef'd. Signed and narrower types widen to int64_t. VT_UI8 stays uint64_t, so
// values above INT64_MAX keep their magnitude. VT_R4, VT_R8 and VT_DATE become double, and
// VT_ERROR reads as its 32-bit code.
HRESULT ReadScalar(const VARIANT* v, Scalar* out) {
  VARTYPE vt = v->vt;
  bool ref = (vt & VT_BYREF) != 0;
  // Arrays have no scalar value.
  if (vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;
  vt &= VT_TYPEMASK;
  // A by-reference variant with a null pointer fails before anything is dereferenced.
  if (ref && !v->byref) return E_POINTER;
  switch (vt) {
    case VT_EMPTY:
      *out = std::monostate{};
      return S_OK;
    case VT_I1:
      *out = int64_t(ref ? *v->pcVal : v->cVal);
      return S_OK;
    case VT_UI1:
      *out = int64_t(ref ? *v->pbVal : v->bVal);
      return S_OK;
    case VT_I2:
      *out = int64_t(ref ? *v->piVal : v->iVal);
      return S_OK;
    case VT_UI2:
      *out = int64_t(ref ? *v->puiVal : v->uiVal);
      return S_OK;
    case VT_I4:
    case VT_ERROR:
      *out = int64_t(ref ? *v->plVal : v->lVal);
      return S_OK;
    case VT_INT:
      *out = int64_t(ref ? *v->pintVal : v->intVal);
      return S_OK;
    case VT_UI4:
      *out = int64_t(ref ? *v->pulVal : v->ulVal);
      return S_OK;
    case VT_UINT:
      *out = int64_t(ref ? *v->puintVal : v->uintVal);
      return S_OK;
    case VT_I8:
      *out = int64_t(ref ? *v->pllVal : v->llVal);
      return S_OK;
    case VT_UI8:
      *out = uint64_t(ref ? *v->pullVal : v->ullVal);
      return S_OK;
    case VT_R4:
      *out = double(ref ? *v->pfltVal : v->fltVal);
      return S_OK;
    case VT_R8:
    case VT_DATE:
      *out = double(ref ? *v->pdblVal : v->dblVal);
      return S_OK;
    case VT_BOOL:
      *out = (ref ? *v->pboolVal : v->boolVal) != VARIANT_FALSE;
      return S_OK;
    case VT_BSTR:
      *out = std::u16string(BstrView(ref ? *v->pbstrVal : v->bstrVal));
      return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      *out = static_cast<IUnknown*>(ref ? *v->ppunkVal : v->punkVal);
      return S_OK;
    case VT_VARIANT:
      // VT_BYREF|VT_VARIANT follows one pointer to the inner variant, which may itself be
      // by-reference. A plain VT_VARIANT tag has no payload to read.
      if (ref) return ReadScalar(v->pvarVal, out);
      return DISP_E_BADVARTYPE;
    default:
      return DISP_E_BADVARTYPE;
  }
}

// Round half to even, as the system's conversions do.
double RoundEven(double d) { return d - std::remainder(d, 1.0); }

// Parses trimmed text as a literal, trying in order: the words True/False (three casings, or
// #TRUE#/#FALSE#) give a bool; &H plus hex digits gives int64_t; then a decimal integer; then a
// double. A decimal integer too large for int64_t falls through to double, so
// "9223372036854775808" yields about 9.223372036854776e18 rather than an error. A double beyond
// range gives DISP_E_OVERFLOW.
HRESULT ParseNumber(const std::u16string& s, Scalar* out) {
  std::string a = Utf8FromUtf16(s);
  size_t b = a.find_first_not_of(" \t");
  size_t e = a.find_last_not_of(" \t");
  // Empty or all-blank text has no number.
  if (b == std::string::npos) return DISP_E_TYPEMISMATCH;
  a = a.substr(b, e - b + 1);
  if (a == "True" || a == "true" || a == "TRUE" || a == "#TRUE#") {
    *out = true;
    return S_OK;
  }
  if (a == "False" || a == "false" || a == "FALSE" || a == "#FALSE#") {
    *out = false;
    return S_OK;
  }
  const char* first = a.data();
  const char* last = a.data() + a.size();
  // from_chars accepts a leading minus but not a plus, so a single plus is skipped here.
  if (*first == '+') ++first;
  // Requires at least one digit after &H. The digits are read as unsigned and stored as int64_t
  // bits, so &HFFFFFFFFFFFFFFFF becomes -1.
  if (last - first > 2 && first[0] == '&' && (first[1] == 'H' || first[1] == 'h')) {
    uint64_t v = 0;
    auto r = std::from_chars(first + 2, last, v, 16);
    if (r.ec != std::errc() || r.ptr != last) return DISP_E_TYPEMISMATCH;
    *out = int64_t(v);
    return S_OK;
  }
  int64_t iv = 0;
  auto r = std::from_chars(first, last, iv);
  if (r.ec == std::errc() && r.ptr == last) {
    *out = iv;
    return S_OK;
  }
  double dv = 0;
  auto rd = std::from_chars(first, last, dv);
  if (rd.ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  // Any text left after the number, such as "12abc", is a mismatch rather than a partial value.
  if (rd.ec != std::errc() || rd.ptr != last) return DISP_E_TYPEMISMATCH;
  *out = dv;
  return S_OK;
}

// Converts to integer type T, giving DISP_E_OVERFLOW outside T's range. Empty becomes 0, and true
// becomes all bits set: -1 for signed types, or the maximum for unsigned ones (255 for BYTE).
template <class T>
HRESULT ToInteger(const Scalar& s, T* out) {
  if (std::holds_alternative<std::monostate>(s)) {
    *out = 0;
    return S_OK;
  }
  if (auto* b = std::get_if<bool>(&s)) {
    if constexpr (std::is_signed_v<T>) {
      *out = *b ? T(-1) : T(0);
      return S_OK;
    } else {
      *out = *b ? std::numeric_limits<T>::max() : T(0);
      return S_OK;
    }
  }
  if (auto* i = std::get_if<int64_t>(&s)) {
    if constexpr (std::is_signed_v<T>) {
      if (*i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) return DISP_E_OVERFLOW;
    } else {
      // Unsigned targets reject negatives first, because casting a negative int64_t to uint64_t
      // would pass the upper-bound test.
      if (*i < 0 || uint64_t(*i) > std::numeric_limits<T>::max()) return DISP_E_OVERFLOW;
    }
    *out = static_cast<T>(*i);
    return S_OK;
  }
  if (auto* u = std::get_if<uint64_t>(&s)) {
    if (*u > uint64_t(std::numeric_limits<T>::max())) return DISP_E_OVERFLOW;
    *out = static_cast<T>(*u);
    return S_OK;
  }
  // Doubles round half to even before the range test: 2.5 gives 2, 3.5 gives 4, and -0.5 gives 0.
  if (auto* d = std::get_if<double>(&s)) {
    if (!std::isfinite(*d)) return DISP_E_OVERFLOW;
    double r = RoundEven(*d);
    // The upper limit 2^digits is exact as a double. For LONG it is 2^31, so 2147483647.4 rounds
    // to 2147483647 and passes, while 2147483647.5 rounds to 2^31 and overflows. For BYTE the
    // accepted rounded range is 0..255.
    if (r < double(std::numeric_limits<T>::min()) || r >= std::ldexp(1.0, std::numeric_limits<T>::digits) ||
        (std::is_signed_v<T> && r < -std::ldexp(1.0, std::numeric_limits<T>::digits)))
      return DISP_E_OVERFLOW;
    *out = static_cast<T>(r);
    return S_OK;
  }
  // Strings are parsed, then converted by the same rules, so " 3.5 " gives 4 and "True" gives -1.
  if (auto* str = std::get_if<std::u16string>(&s)) {
    Scalar n;
    HRESULT hr = ParseNumber(*str, &n);
    if (FAILED(hr)) return hr;
    return ToInteger(n, out);
  }
  // Interface pointers cannot become numbers.
  return DISP_E_TYPEMISMATCH;
}

// Follows the same order as ToInteger but with no range limits. True maps to -1.0 to match
// VARIANT_TRUE's integer form. A uint64_t above 2^53 rounds to the nearest double.
HRESULT ToDouble(const Scalar& s, double* out) {
  if (std::holds_alternative<std::monostate>(s)) return *out = 0, S_OK;
  if (auto* b = std::get_if<bool>(&s)) return *out = *b ? -1.0 : 0.0, S_OK;
  if (auto* i = std::get_if<int64_t>(&s)) return *out = double(*i), S_OK;
  if (auto* u = std::get_if<uint64_t>(&s)) return *out = double(*u), S_OK;
  if (auto* d = std::get_if<double>(&s)) return *out = *d, S_OK;
  if (auto* str = std::get_if<std::u16string>(&s)) {
    Scalar n;
    HRESULT hr = ParseNumber(*str, &n);
    if (FAILED(hr)) return hr;
    return ToDouble(n, out);
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT ToBool(const Scalar& s, VARIANT_BOOL* out) {
  if (auto* b = std::get_if<bool>(&s)) return *out = *b ? VARIANT_TRUE : VARIANT_FALSE, S_OK;
  if (auto* str = std::get_if<std::u16string>(&s)) {
    Scalar n;
    HRESULT hr = ParseNumber(*str, &n);
    if (FAILED(hr)) return hr;
    return ToBool(n, out);
  }
  double d = 0;
  HRESULT hr = ToDouble(s, &d);
  if (FAILED(hr)) return hr;
  *out = d != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

std::string FormatDouble(double d) {
  // Up to 15 significant digits, locale-independent, like the system's text form of a double.
  char buf[64];
  // General form with precision 15 gives 0.1 as "0.1", 1.0/3 as "0.333333333333333" and 1e20 as
  // "1e+20".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 15);
  std::string s(buf, r.ptr);
  return s;
}

// Produces a new BSTR in *out. Booleans become "True"/"False" only when flags has
// VARIANT_ALPHABOOL, otherwise "-1"/"0". Empty becomes empty text.
HRESULT ToString(const Scalar& s, USHORT flags, BSTR* out) {
  std::string text;
  if (std::holds_alternative<std::monostate>(s)) {
    text.clear();
  } else if (auto* b = std::get_if<bool>(&s)) {
    text = (flags & VARIANT_ALPHABOOL) ? (*b ? "True" : "False") : (*b ? "-1" : "0");
  } else if (auto* i = std::get_if<int64_t>(&s)) {
    text = std::to_string(*i);
  } else if (auto* u = std::get_if<uint64_t>(&s)) {
    text = std::to_string(*u);
  } else if (auto* d = std::get_if<double>(&s)) {
    text = FormatDouble(*d);
  } else if (auto* str = std::get_if<std::u16string>(&s)) {
    *out = koa::com::BstrFromUtf16(*str);
    // A null result is accepted for an empty string; otherwise null means allocation failed.
    return *out || str->empty() ? S_OK : E_OUTOFMEMORY;
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  *out = BstrFromUtf8(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}
}  // namespace

extern "C" {

// Null is ignored. Zeroing the whole union leaves no stale pointer for a later VariantClear to
// free.
void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

// Frees what v owns, then resets it to VT_EMPTY. By-reference variants own nothing and are only
// reset. If the array is locked, SafeArrayDestroy fails and v is returned unchanged, still holding
// the array.
HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      if (v->parray) {
        HRESULT hr = SafeArrayDestroy(v->parray);
        if (FAILED(hr)) return hr;
      }
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if (IsInterface(v->vt)) {
      if (v->punkVal) v->punkVal->Release();
    }
  }
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
  return S_OK;
}

// Makes a deep copy: the new BSTR, array copy or AddRef goes into tmp before dest is cleared, so a
// failed allocation leaves dest as it was. By-reference sources are copied as the same pointer.
// Copying a variant onto itself does nothing.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARIANT tmp;
  // The bitwise copy carries the tag and any scalar; owned payloads are replaced below.
  std::memcpy(&tmp, src, sizeof tmp);
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      // Nulled first so that a null source array gives a null copy instead of sharing the source
      // pointer.
      tmp.parray = nullptr;
      if (src->parray) {
        HRESULT hr = SafeArrayCopy(src->parray, &tmp.parray);
        if (FAILED(hr)) return hr;
      }
    } else if (src->vt == VT_BSTR) {
      if (src->bstrVal) {
        tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!tmp.bstrVal) return E_OUTOFMEMORY;
      }
    } else if (IsInterface(src->vt)) {
      if (src->punkVal) src->punkVal->AddRef();
    }
  }
  // dest's old contents are released only now. If that fails, tmp's fresh copies are released so
  // nothing leaks.
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&tmp);
    return hr;
  }
  std::memcpy(dest, &tmp, sizeof tmp);
  return S_OK;
}

// Copies the value a by-reference source points at, so dest owns its own payload. Non-reference
// sources go straight to VariantCopy, and VT_BYREF|VT_VARIANT recurses into the pointed-at
// variant.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
  if (!src->byref) return E_INVALIDARG;
  VARTYPE base = src->vt & ~VT_BYREF;
  if (base == VT_VARIANT) return VariantCopyInd(dest, src->pvarVal);
  VARIANT v;
  VariantInit(&v);
  v.vt = base;
  if (base & VT_ARRAY) {
    v.parray = *src->pparray;
  } else {
    // For scalars, BSTRs and interface pointers, ElementSize bytes are read into the start of the
    // union, e.g. 2 for VT_BOOL. For VT_BSTR this copies the pointer, and VariantCopy then
    // duplicates the string.
    size_t n = ElementSize(base);
    if (n == 0) return DISP_E_BADVARTYPE;
    std::memcpy(&v.llVal, src->byref, n);
  }
  return VariantCopy(dest, &v);  // v itself borrows; VariantCopy takes its own copies
}

// Array and by-reference targets are reached only as an exact copy, and a source whose base type
// already is vt is dereferenced and copied. Otherwise the value goes through a Scalar into r, and
// only then is dest cleared and overwritten. This is what lets dest equal src: the Scalar holds
// its own string copy, and an interface gains its reference in r before the clear.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  if (vt & (VT_BYREF | VT_ARRAY)) {
    if (src->vt == vt) return VariantCopy(dest, src);
    return DISP_E_TYPEMISMATCH;
  }
  if ((src->vt & ~VT_BYREF) == vt && !(src->vt & VT_ARRAY)) return VariantCopyInd(dest, src);
  // Arrays never convert element by element.
  if ((src->vt & VT_ARRAY) != 0) return DISP_E_TYPEMISMATCH;
  Scalar s;
  HRESULT hr = ReadScalar(src, &s);
  if (FAILED(hr)) return hr;
  VARIANT r;
  VariantInit(&r);
  r.vt = vt;
  switch (vt) {
    case VT_EMPTY:
      break;
    case VT_I1:
      hr = ToInteger<CHAR>(s, &r.cVal);
      break;
    case VT_UI1:
      hr = ToInteger<BYTE>(s, &r.bVal);
      break;
    case VT_I2:
      hr = ToInteger<SHORT>(s, &r.iVal);
      break;
    case VT_UI2:
      hr = ToInteger<USHORT>(s, &r.uiVal);
      break;
    case VT_I4:
      hr = ToInteger<LONG>(s, &r.lVal);
      break;
    case VT_INT:
      hr = ToInteger<INT>(s, &r.intVal);
      break;
    case VT_UI4:
      hr = ToInteger<ULONG>(s, &r.ulVal);
      break;
    case VT_UINT:
      hr = ToInteger<UINT>(s, &r.uintVal);
      break;
    case VT_I8:
      hr = ToInteger<LONGLONG>(s, &r.llVal);
      break;
    case VT_UI8:
      hr = ToInteger<ULONGLONG>(s, &r.ullVal);
      break;
    // Finite values beyond float's range overflow, while infinities and NaN pass through
    // unchanged.
    case VT_R4: {
      double d = 0;
      hr = ToDouble(s, &d);
      if (SUCCEEDED(hr)) {
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) hr = DISP_E_OVERFLOW;
        r.fltVal = static_cast<float>(d);
      }
      break;
    }
    case VT_R8:
    case VT_DATE:
      hr = ToDouble(s, &r.dblVal);
      break;
    case VT_BOOL:
      hr = ToBool(s, &r.boolVal);
      break;
    case VT_BSTR:
      hr = ToString(s, flags, &r.bstrVal);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      auto* p = std::get_if<IUnknown*>(&s);
      if (!p) {
        hr = DISP_E_TYPEMISMATCH;
        break;
      }
      // A null interface converts to a null of either kind.
      if (!*p) {
        r.punkVal = nullptr;
      } else if (vt == VT_UNKNOWN) {
        r.punkVal = *p;
        (*p)->AddRef();
      } else {
        // An object without IDispatch gives DISP_E_TYPEMISMATCH rather than QueryInterface's own
        // error.
        hr = (*p)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&r.pdispVal));
        if (FAILED(hr)) hr = DISP_E_TYPEMISMATCH;
      }
      break;
    }
    // Targets without a case, such as VT_NULL, VT_CY, VT_DECIMAL and VT_ERROR, end here.
    default:
      hr = DISP_E_BADVARTYPE;
  }
  // On any failure dest is left untouched.
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&r);
    return hr;
  }
  std::memcpy(dest, &r, sizeof r);
  return S_OK;
}

// Allocates the descriptor block and a zeroed data buffer. Zeroed cells are null BSTRs, null
// interfaces or VT_EMPTY variants. Element count and byte size are each capped at 2^40, and a
// zero-sized dimension leaves pvData null. The FADF flags record which cells own resources.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds) {
  size_t elem = ElementSize(vt);
  // 64 dimensions is the most that SafeArrayCopy's fixed bound buffer holds.
  if (cDims == 0 || cDims > 64 || !bounds || elem == 0) return nullptr;
  uint64_t count = 1;
  for (UINT i = 0; i < cDims; ++i) {
    count *= bounds[i].cElements;
    if (count > (uint64_t(1) << 40)) return nullptr;
  }
  uint64_t bytes = count * elem;
  if (bytes > (uint64_t(1) << 40)) return nullptr;
  // ArrayBlock already holds one bound, so only cDims-1 more are added.
  size_t blockSize = sizeof(ArrayBlock) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
  auto* block = static_cast<ArrayBlock*>(std::calloc(1, blockSize));
  if (!block) return nullptr;
  block->vt = vt;
  SAFEARRAY* psa = &block->sa;
  psa->cDims = static_cast<USHORT>(cDims);
  psa->cbElements = static_cast<ULONG>(elem);
  psa->fFeatures = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) psa->fFeatures |= FADF_BSTR;
  if (vt == VT_UNKNOWN) psa->fFeatures |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) psa->fFeatures |= FADF_DISPATCH;
  if (vt == VT_VARIANT) psa->fFeatures |= FADF_VARIANT;
  // Bounds arrive first dimension first and are stored reversed. For bounds {2,0},{3,0},
  // rgsabound[0] holds the 3-element dimension and rgsabound[1] the 2-element one.
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = bounds[i];
  if (bytes) {
    psa->pvData = std::calloc(1, static_cast<size_t>(bytes));
    if (!psa->pvData) {
      std::free(block);
      return nullptr;
    }
  }
  return psa;
}

// Builds a one-dimensional array of elements cells starting at index lowerBound.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  SAFEARRAYBOUND b{elements, lowerBound};
  return SafeArrayCreate(vt, 1, &b);
}

// Null is a no-op and a locked array is refused intact. Otherwise each cell's resources are
// released, then the data buffer, then the block.
HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  ClearElements(psa, BlockOf(psa)->vt);
  std::free(psa->pvData);
  std::free(BlockOf(psa));
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

// dim counts from 1 in caller order, so it reads the reversed storage: dim 1 of a 2-D array is
// rgsabound[1].
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lower) {
  if (!psa || !lower) return E_INVALIDARG;
  if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
  *lower = psa->rgsabound[psa->cDims - dim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* upper) {
  if (!psa || !upper) return E_INVALIDARG;
  if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - dim];
  *upper = static_cast<LONG>(int64_t(b.lLbound) + int64_t(b.cElements) - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (!psa || !vt) return E_INVALIDARG;
  *vt = BlockOf(psa)->vt;
  return S_OK;
}

// Locks nest as a count that stops at 65535, and SafeArrayDestroy refuses while the count is
// nonzero.
HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 65535) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  // Unlocking an unlocked array is an error rather than a wrap to the maximum.
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

// Locks the array while the caller uses the pointer. Each call must be matched by
// SafeArrayUnaccessData, or the array can no longer be destroyed.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (!psa || !data) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *data = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// indices holds one index per dimension in caller order, with the first varying fastest. For a 2x3
// array with lower bounds 0, indices {1, 2} give offset 1 + 2*2 = 5 cells.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* indices, void** element) {
  if (!psa || !indices || !element) return E_INVALIDARG;
  uint64_t offset = 0;
  uint64_t stride = 1;
  for (UINT d = 0; d < psa->cDims; ++d) {
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - d];
    int64_t i = int64_t(indices[d]) - b.lLbound;
    if (i < 0 || uint64_t(i) >= b.cElements) return DISP_E_BADINDEX;
    offset += uint64_t(i) * stride;
    stride *= b.cElements;
  }
  *element = static_cast<char*>(psa->pvData) + offset * psa->cbElements;
  return S_OK;
}

// Copies one cell into caller memory, which then owns the copy: a new BSTR, an AddRef'd interface
// or a deep-copied VARIANT. value must be a BSTR*, IUnknown** or VARIANT* matching the element
// type.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* indices, void* value) {
  void* p = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(psa, indices, &p);
  if (FAILED(hr)) return hr;
  if (!value) return E_INVALIDARG;
  VARTYPE vt = BlockOf(psa)->vt;
  if (vt == VT_BSTR) {
    BSTR s = *static_cast<BSTR*>(p);
    *static_cast<BSTR*>(value) = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
  } else if (IsInterface(vt)) {
    IUnknown* u = *static_cast<IUnknown**>(p);
    if (u) u->AddRef();
    *static_cast<IUnknown**>(value) = u;
  } else if (vt == VT_VARIANT) {
    // Initialised first so VariantCopy does not try to free whatever the caller's memory held.
    VariantInit(static_cast<VARIANT*>(value));
    return VariantCopy(static_cast<VARIANT*>(value), static_cast<VARIANT*>(p));
  } else {
    std::memcpy(value, p, psa->cbElements);
  }
  return S_OK;
}

// Replaces one cell with the array's own copy. For BSTR and interface arrays, value is the BSTR or
// interface pointer itself and may be null. For other types it points at the value.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* indices, const void* value) {
  void* p = nullptr;
  HRESULT hr = SafeArrayPtrOfIndex(psa, indices, &p);
  if (FAILED(hr)) return hr;
  VARTYPE vt = BlockOf(psa)->vt;
  if (vt == VT_BSTR) {
    BSTR s = static_cast<BSTR>(const_cast<void*>(value));
    // Copying before freeing keeps it correct to put a cell's own BSTR back into it.
    BSTR copy = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
    SysFreeString(*static_cast<BSTR*>(p));
    *static_cast<BSTR*>(p) = copy;
  } else if (IsInterface(vt)) {
    auto* u = static_cast<IUnknown*>(const_cast<void*>(value));
    // AddRef comes before releasing the old pointer, so storing the same object again never drops
    // it to zero.
    if (u) u->AddRef();
    if (IUnknown* old = *static_cast<IUnknown**>(p)) old->Release();
    *static_cast<IUnknown**>(p) = u;
  } else if (vt == VT_VARIANT) {
    // VariantCopy clears the cell's old contents itself.
    return VariantCopy(static_cast<VARIANT*>(p), static_cast<const VARIANT*>(value));
  } else {
    if (!value) return E_INVALIDARG;
    std::memcpy(p, value, psa->cbElements);
  }
  return S_OK;
}

// Creates an array with the same type and bounds, then deep-copies every cell: strings are
// duplicated, interfaces AddRef'd and variants copied.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
  if (!psa || !out) return E_INVALIDARG;
  *out = nullptr;
  UINT dims = psa->cDims;
  SAFEARRAYBOUND bounds[64];
  // Put back into caller order, because SafeArrayCreate reverses them again.
  for (UINT i = 0; i < dims; ++i) bounds[i] = psa->rgsabound[dims - 1 - i];
  VARTYPE vt = BlockOf(psa)->vt;
  SAFEARRAY* copy = SafeArrayCreate(vt, dims, bounds);
  if (!copy) return E_OUTOFMEMORY;
  uint64_t n = ElementCount(psa);
  if (vt == VT_BSTR) {
    auto* s = static_cast<BSTR*>(psa->pvData);
    auto* d = static_cast<BSTR*>(copy->pvData);
    for (uint64_t i = 0; i < n; ++i) d[i] = s[i] ? SysAllocStringLen(s[i], SysStringLen(s[i])) : nullptr;
  } else if (IsInterface(vt)) {
    auto* s = static_cast<IUnknown**>(psa->pvData);
    auto* d = static_cast<IUnknown**>(copy->pvData);
    for (uint64_t i = 0; i < n; ++i)
      if ((d[i] = s[i])) d[i]->AddRef();
  } else if (vt == VT_VARIANT) {
    auto* s = static_cast<VARIANT*>(psa->pvData);
    auto* d = static_cast<VARIANT*>(copy->pvData);
    // New cells are zeroed, i.e. VT_EMPTY, so VariantCopy's clear of each destination has nothing
    // to free.
    for (uint64_t i = 0; i < n; ++i) VariantCopy(&d[i], &s[i]);
  } else if (n) {
    std::memcpy(copy->pvData, psa->pvData, static_cast<size_t>(n * psa->cbElements));
  }
  *out = copy;
  return S_OK;
}
}
