// IDispatch and the member-table helpers a dual interface uses to implement it.
#pragma once

#include <span>

#include "platform/com/variant.h"

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr LCID LOCALE_USER_DEFAULT = 0x400;

struct DISPPARAMS {
  VARIANTARG* rgvarg;  // arguments in reverse order: the last argument first
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

// The little the servers publish about a class or interface.
struct ITypeInfo : IUnknown {
  KOA_INTERFACE_ID("00020401-0000-0000-C000-000000000046");
  virtual HRESULT GetGuid(GUID* guid) = 0;
  virtual HRESULT GetName(BSTR* name) = 0;

 protected:
  ~ITypeInfo() = default;
};

struct IDispatch : IUnknown {
  KOA_INTERFACE_ID("00020400-0000-0000-C000-000000000046");
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excep, UINT* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

struct IProvideClassInfo : IUnknown {
  KOA_INTERFACE_ID("B196B283-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;

 protected:
  ~IProvideClassInfo() = default;
};

constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;
struct IProvideClassInfo2 : IProvideClassInfo {
  KOA_INTERFACE_ID("A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851");
  virtual HRESULT GetGUID(DWORD kind, GUID* guid) = 0;

 protected:
  ~IProvideClassInfo2() = default;
};

inline constexpr const IID& IID_IDispatch = IDispatch::iid;
inline constexpr const IID& IID_ITypeInfo = ITypeInfo::iid;
inline constexpr const IID& IID_IProvideClassInfo = IProvideClassInfo::iid;
inline constexpr const IID& IID_IProvideClassInfo2 = IProvideClassInfo2::iid;

namespace koa::com {

// A type-information object naming a class or interface.
HRESULT CreateTypeInfo(const GUID& guid, std::string_view name, ITypeInfo** out);

// One named member of a dispatch interface.
struct DispMember {
  const char* name;
  DISPID id;
};

// GetIDsOfNames over a member table: names match without regard to ASCII case; every unknown
// name gets DISPID_UNKNOWN and the call returns DISP_E_UNKNOWNNAME.
HRESULT DispGetIDsOfNames(std::span<const DispMember> table, LPOLESTR* names, UINT count, DISPID* ids);

// The arguments of one Invoke in call order (index 0 = first argument). A property put's value
// is the last argument. Getters coerce with VariantChangeType; on failure they record the
// argument's position for Invoke's argErr and return DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW.
class DispArgs {
 public:
  DispArgs(DISPPARAMS* params, UINT* argErr) : params_(params), argErr_(argErr) {}
  UINT Count() const { return params_ ? params_->cArgs : 0; }
  // DISP_E_BADPARAMCOUNT unless there are exactly n arguments; named arguments other than the
  // property-put value give DISP_E_NONAMEDARGS.
  HRESULT Expect(UINT n) const;
  VARIANT* Raw(UINT i) const;  // the argument as passed (may be by-reference)

  HRESULT GetLong(UINT i, LONG* out) const;
  HRESULT GetShort(UINT i, SHORT* out) const;
  HRESULT GetDouble(UINT i, double* out) const;
  HRESULT GetBool(UINT i, VARIANT_BOOL* out) const;
  // A new BSTR the caller frees.
  HRESULT GetBstr(UINT i, BSTR* out) const;
  // Borrowed: the argument keeps its reference. VT_EMPTY/VT_NULL give null.
  HRESULT GetUnknown(UINT i, IUnknown** out) const;
  // For [in, out] and [out] parameters: the address behind a by-reference argument of exactly
  // VT_BYREF|vt; anything else gives DISP_E_TYPEMISMATCH.
  HRESULT GetRef(UINT i, VARTYPE vt, void** out) const;

 private:
  HRESULT Fail(UINT i, HRESULT hr) const;
  HRESULT Coerce(UINT i, VARTYPE vt, VARIANT* out) const;
  DISPPARAMS* params_;
  UINT* argErr_;
};

// Finishes an Invoke: a failed member whose error info is set becomes DISP_E_EXCEPTION with
// EXCEPINFO filled from that error info (when excep is given).
HRESULT DispCompleteInvoke(HRESULT hr, EXCEPINFO* excep);

// Result setters for Invoke's result VARIANT (which may be null).
void DispResultLong(VARIANT* result, LONG v);
void DispResultDouble(VARIANT* result, double v);
void DispResultBool(VARIANT* result, VARIANT_BOOL v);
void DispResultBstr(VARIANT* result, BSTR v);         // takes ownership
void DispResultUnknown(VARIANT* result, IUnknown* v);  // takes the reference

}  // namespace koa::com
