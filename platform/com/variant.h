// VARIANT and SAFEARRAY.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

// Base types occupy the low 12 bits, extracted with VT_TYPEMASK. VT_ARRAY and VT_BYREF are flag
// bits OR'd onto a base, so VT_BYREF|VT_I4 is 0x4003 and means the variant holds a pointer to a
// LONG.
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct IDispatch;
struct SAFEARRAY;
struct VARIANT;

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// rgsabound holds cDims entries, the last dimension first (as the system stores them); the
// first dimension's index varies fastest in memory.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  // Raised by SafeArrayLock and SafeArrayAccessData; the array cannot be destroyed while this is
  // nonzero.
  ULONG cLocks;
  void* pvData;
  // Declared with one entry; SafeArrayCreate allocates room for cDims of them.
  SAFEARRAYBOUND rgsabound[1];
};

// SafeArrayCreate sets these from the element type. FADF_HAVEVARTYPE marks that the VARTYPE is
// stored before the descriptor.
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

// vt selects the live union member. With VT_BYREF the pointer members are used and the variant
// owns nothing; with VT_ARRAY, parray is used.
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    SHORT iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    float* pfltVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    void* byref;
    CHAR cVal;
    USHORT uiVal;
    ULONG ulVal;
    ULONGLONG ullVal;
    INT intVal;
    UINT uintVal;
    CHAR* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    ULONGLONG* pullVal;
    INT* pintVal;
    UINT* puintVal;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } record;
  };
};
using VARIANTARG = VARIANT;

constexpr USHORT VARIANT_NOVALUEPROP = 0x1;
// With this flag, converting a bool to VT_BSTR gives "True"/"False" instead of "-1"/"0".
constexpr USHORT VARIANT_ALPHABOOL = 0x2;

extern "C" {
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Copies and dereferences a by-reference source.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src);
// Converts src (by-reference allowed) to vt. dest may equal src. Out-of-range numbers give
// DISP_E_OVERFLOW, unconvertible values DISP_E_TYPEMISMATCH; floats round half to even.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* lower);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* upper);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* indices, void** element);
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* indices, void* value);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* indices, const void* value);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);
}

namespace koa::com {

// Owns one VARIANT.
class Variant : public VARIANT {
 public:
  // Deriving from VARIANT lets this be passed directly to the C calls.
  Variant() { VariantInit(this); }
  // Makes a deep copy: a new BSTR, a copied array or an extra interface reference.
  Variant(const Variant& o) {
    VariantInit(this);
    VariantCopy(this, &o);
  }
  // VariantCopy releases this object's old value before taking the new one.
  Variant& operator=(const Variant& o) {
    if (this != &o) VariantCopy(this, &o);
    return *this;
  }
  // Releases the owned BSTR, array or interface reference.
  ~Variant() { VariantClear(this); }
  static Variant FromLong(LONG v) {
    Variant r;
    r.vt = VT_I4;
    r.lVal = v;
    return r;
  }
  static Variant FromDouble(double v) {
    Variant r;
    r.vt = VT_R8;
    r.dblVal = v;
    return r;
  }
  static Variant FromBool(bool v) {
    Variant r;
    r.vt = VT_BOOL;
    r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    return r;
  }
  // The BSTR converted from UTF-8 is owned and freed by the Variant.
  static Variant FromUtf8(std::string_view s) {
    Variant r;
    r.vt = VT_BSTR;
    r.bstrVal = BstrFromUtf8(s);
    return r;
  }
  // Takes a new reference.
  static Variant FromUnknown(IUnknown* p) {
    Variant r;
    r.vt = VT_UNKNOWN;
    r.punkVal = p;
    if (p) p->AddRef();
    return r;
  }
};

}  // namespace koa::com
