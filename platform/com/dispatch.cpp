/*
 * Supports IDispatch implementations. It supplies a minimal ITypeInfo carrying only a GUID and
 * name, and looks up names against a static member table. DispArgs accessors coerce positional
 * arguments, which DISPPARAMS stores in reverse, and record the failing argument's index.
 * DispCompleteInvoke turns a failing HRESULT plus the thread's error info into EXCEPINFO.
 * DispResult setters clear the result VARIANT before storing into it.
 */
#include "platform/com/dispatch.h"

#include <cstring>

#include "platform/com/errorinfo.h"
#include "platform/com/object.h"

namespace koa::com {

namespace {
class TypeInfo final : public ObjectRoot, public ITypeInfo {
 public:
  KOA_IUNKNOWN_IMPL
  HRESULT GetGuid(GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = guid_;
    return S_OK;
  }
  HRESULT GetName(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = name_.Copy();
    return S_OK;
  }
  // Called by CreateTypeInfo right after Create, before the pointer is handed out.
  void Init(const GUID& g, std::string_view n) {
    guid_ = g;
    name_ = Bstr(n);
  }

 protected:
  void* QueryInternal(REFIID iid) override { return iid == IID_ITypeInfo ? static_cast<ITypeInfo*>(this) : nullptr; }

 private:
  GUID guid_{};
  Bstr name_;
};
}  // namespace

HRESULT CreateTypeInfo(const GUID& guid, std::string_view name, ITypeInfo** out) {
  if (!out) return E_POINTER;
  ComPtr<ITypeInfo> info;
  HRESULT hr = Create<TypeInfo>(nullptr, IID_ITypeInfo, info.PutVoid());
  if (FAILED(hr)) return hr;
  static_cast<TypeInfo*>(info.Get())->Init(guid, name);
  *out = info.Detach();
  return S_OK;
}

// Only the first name is resolved, and every ids slot is written. For example, names {"Move","x"}
// give ids[0] the id of Move, ids[1] DISPID_UNKNOWN, and return DISP_E_UNKNOWNNAME. A null name is
// treated as empty.
HRESULT DispGetIDsOfNames(std::span<const DispMember> table, LPOLESTR* names, UINT count, DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  HRESULT hr = S_OK;
  for (UINT i = 0; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    if (i > 0) {  // names after the first are parameter names, which are not published
      hr = DISP_E_UNKNOWNNAME;
      continue;
    }
    std::u16string_view n = names[i] ? std::u16string_view(names[i]) : std::u16string_view();
    bool found = false;
    for (const DispMember& m : table) {
      if (EqualsNoCase(n, std::string_view(m.name))) {
        ids[i] = m.id;
        found = true;
        break;
      }
    }
    if (!found) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT DispArgs::Expect(UINT n) const {
  if (Count() != n) return DISP_E_BADPARAMCOUNT;
  // The only named argument accepted is a single DISPID_PROPERTYPUT, as a property put passes.
  if (params_ && params_->cNamedArgs > 0) {
    if (params_->cNamedArgs > 1 || !params_->rgdispidNamedArgs ||
        params_->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_NONAMEDARGS;
  }
  return S_OK;
}

VARIANT* DispArgs::Raw(UINT i) const {
  if (!params_ || i >= params_->cArgs || !params_->rgvarg) return nullptr;
  // rgvarg holds arguments last-first. For example, with cArgs 3, position 0 reads rgvarg[2].
  return &params_->rgvarg[params_->cArgs - 1 - i];
}

HRESULT DispArgs::Fail(UINT i, HRESULT hr) const {
  // The index is reported in the same reversed rgvarg order, and only for argument-specific
  // errors.
  if (argErr_ && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW || hr == DISP_E_PARAMNOTFOUND))
    *argErr_ = params_ ? params_->cArgs - 1 - i : 0;
  return hr;
}

HRESULT DispArgs::Coerce(UINT i, VARTYPE vt, VARIANT* out) const {
  VARIANT* a = Raw(i);
  if (!a) return Fail(i, DISP_E_PARAMNOTFOUND);
  VariantInit(out);
  HRESULT hr = VariantChangeType(out, a, 0, vt);
  if (FAILED(hr)) {
    // Overflow and out-of-memory are kept; any other conversion failure is reported as a type
    // mismatch.
    if (hr != DISP_E_OVERFLOW && hr != E_OUTOFMEMORY) hr = DISP_E_TYPEMISMATCH;
    return Fail(i, hr);
  }
  return S_OK;
}

HRESULT DispArgs::GetLong(UINT i, LONG* out) const {
  Variant v;
  HRESULT hr = Coerce(i, VT_I4, &v);
  if (SUCCEEDED(hr)) *out = v.lVal;
  return hr;
}
HRESULT DispArgs::GetShort(UINT i, SHORT* out) const {
  Variant v;
  HRESULT hr = Coerce(i, VT_I2, &v);
  if (SUCCEEDED(hr)) *out = v.iVal;
  return hr;
}
HRESULT DispArgs::GetDouble(UINT i, double* out) const {
  Variant v;
  HRESULT hr = Coerce(i, VT_R8, &v);
  if (SUCCEEDED(hr)) *out = v.dblVal;
  return hr;
}
HRESULT DispArgs::GetBool(UINT i, VARIANT_BOOL* out) const {
  Variant v;
  HRESULT hr = Coerce(i, VT_BOOL, &v);
  if (SUCCEEDED(hr)) *out = v.boolVal;
  return hr;
}
HRESULT DispArgs::GetBstr(UINT i, BSTR* out) const {
  Variant v;
  HRESULT hr = Coerce(i, VT_BSTR, &v);
  if (SUCCEEDED(hr)) {
    *out = v.bstrVal;
    v.vt = VT_EMPTY;  // ownership moves to the caller
  }
  return hr;
}
// The returned pointer is borrowed, with no AddRef. Empty or null arguments yield null with
// success, and by-reference forms are unwrapped one level.
HRESULT DispArgs::GetUnknown(UINT i, IUnknown** out) const {
  VARIANT* a = Raw(i);
  if (!a) return Fail(i, DISP_E_PARAMNOTFOUND);
  VARTYPE vt = a->vt;
  if (vt == VT_EMPTY || vt == VT_NULL) {
    *out = nullptr;
    return S_OK;
  }
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    *out = a->punkVal;
    return S_OK;
  }
  if ((vt == (VT_BYREF | VT_UNKNOWN) || vt == (VT_BYREF | VT_DISPATCH)) && a->ppunkVal) {
    *out = *a->ppunkVal;
    return S_OK;
  }
  if (vt == (VT_BYREF | VT_VARIANT) && a->pvarVal &&
      (a->pvarVal->vt == VT_UNKNOWN || a->pvarVal->vt == VT_DISPATCH)) {
    *out = a->pvarVal->punkVal;
    return S_OK;
  }
  return Fail(i, DISP_E_TYPEMISMATCH);
}
HRESULT DispArgs::GetRef(UINT i, VARTYPE vt, void** out) const {
  VARIANT* a = Raw(i);
  if (!a) return Fail(i, DISP_E_PARAMNOTFOUND);
  // Requires exactly VT_BYREF combined with vt and a non-null pointer.
  if (a->vt != (VT_BYREF | vt) || !a->byref) return Fail(i, DISP_E_TYPEMISMATCH);
  *out = a->byref;
  return S_OK;
}

HRESULT DispCompleteInvoke(HRESULT hr, EXCEPINFO* excep) {
  if (SUCCEEDED(hr)) return hr;
  // Argument and member errors of the dispatch layer itself pass through unchanged.
  if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80020000u) return hr;
  ComPtr<IErrorInfo> info;
  // Without thread error info, hr is returned unchanged.
  if (GetErrorInfo(0, info.Put()) != S_OK || !info) return hr;
  if (!excep) {
    SetErrorInfo(0, info);  // leave it for the caller
    return hr;
  }
  std::memset(excep, 0, sizeof *excep);
  info->GetSource(&excep->bstrSource);
  info->GetDescription(&excep->bstrDescription);
  info->GetHelpFile(&excep->bstrHelpFile);
  info->GetHelpContext(&excep->dwHelpContext);
  // The original code goes into scode, and DISP_E_EXCEPTION tells the Invoke caller that excep is
  // filled.
  excep->scode = hr;
  return DISP_E_EXCEPTION;
}

void DispResultLong(VARIANT* r, LONG v) {
  if (!r) return;
  // VariantClear frees the slot's previous contents, so r must hold an initialised VARIANT.
  VariantClear(r);
  r->vt = VT_I4;
  r->lVal = v;
}
void DispResultDouble(VARIANT* r, double v) {
  if (!r) return;
  VariantClear(r);
  r->vt = VT_R8;
  r->dblVal = v;
}
void DispResultBool(VARIANT* r, VARIANT_BOOL v) {
  if (!r) return;
  VariantClear(r);
  r->vt = VT_BOOL;
  r->boolVal = v;
}
// Takes ownership of v and frees it when there is no result slot. DispResultUnknown likewise
// releases its reference.
void DispResultBstr(VARIANT* r, BSTR v) {
  if (!r) {
    SysFreeString(v);
    return;
  }
  VariantClear(r);
  r->vt = VT_BSTR;
  r->bstrVal = v;
}
void DispResultUnknown(VARIANT* r, IUnknown* v) {
  if (!r) {
    if (v) v->Release();
    return;
  }
  VariantClear(r);
  r->vt = VT_UNKNOWN;
  r->punkVal = v;
}

}  // namespace koa::com
