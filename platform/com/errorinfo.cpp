/*
 * Keeps a per-thread error object and the object itself. ErrorInfo stores a GUID, source,
 * description, help file and help context. A failing member fills it through ICreateErrorInfo, and
 * its caller reads it through IErrorInfo on the same object. SetErrorInfo puts it in a
 * thread-local slot, and GetErrorInfo hands the slot over and empties it, so each error is read at
 * most once. ReportError builds and sets one, and TakeErrorText takes one and converts its
 * description to UTF-8.
 */
#include "platform/com/errorinfo.h"

#include "platform/com/activation.h"
#include "platform/com/object.h"

namespace {
using koa::com::Bstr;
using koa::com::ComPtr;

class ErrorInfo final : public koa::com::ObjectRoot, public IErrorInfo, public ICreateErrorInfo {
 public:
  KOA_IUNKNOWN_IMPL

  HRESULT GetGUID(GUID* guid) override {
    if (!guid) return E_INVALIDARG;
    *guid = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* s) override { return Out(source_, s); }
  HRESULT GetDescription(BSTR* s) override { return Out(description_, s); }
  HRESULT GetHelpFile(BSTR* s) override { return Out(helpFile_, s); }
  HRESULT GetHelpContext(DWORD* c) override {
    if (!c) return E_INVALIDARG;
    *c = helpContext_;
    return S_OK;
  }
  HRESULT SetGUID(REFGUID guid) override {
    guid_ = guid;
    return S_OK;
  }
  HRESULT SetSource(LPOLESTR s) override { return In(source_, s); }
  HRESULT SetDescription(LPOLESTR s) override { return In(description_, s); }
  HRESULT SetHelpFile(LPOLESTR s) override { return In(helpFile_, s); }
  HRESULT SetHelpContext(DWORD c) override {
    helpContext_ = c;
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IErrorInfo) return static_cast<IErrorInfo*>(this);
    if (iid == IID_ICreateErrorInfo) return static_cast<ICreateErrorInfo*>(this);
    return nullptr;
  }

 private:
  // Gives the caller its own copy of the field, which the caller frees; the stored string stays
  // with the object.
  static HRESULT Out(const Bstr& v, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = v.Copy();
    return S_OK;
  }
  // Copies the caller's string rather than keeping its pointer; a null string clears the field.
  // Returns S_OK in every case.
  static HRESULT In(Bstr& v, LPOLESTR s) {
    v.Attach(s ? SysAllocString(s) : nullptr);
    return S_OK;
  }
  GUID guid_{};
  Bstr source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

// Thread-local, so an error set on one thread never reaches GetErrorInfo on another.
thread_local ComPtr<IErrorInfo> t_current;
}  // namespace

extern "C" {
HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
  if (!out) return E_INVALIDARG;
  return koa::com::Create<ErrorInfo>(nullptr, IID_ICreateErrorInfo, reinterpret_cast<void**>(out));
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
  t_current = info;
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = t_current.Detach();
  return *info ? S_OK : S_FALSE;
}
}

namespace koa::com {
HRESULT ReportError(REFCLSID clsid, REFIID iid, std::u16string_view text, HRESULT hr) {
  ComPtr<ICreateErrorInfo> create;
  if (FAILED(CreateErrorInfo(create.Put()))) return hr;
  create->SetGUID(iid);
  LPOLESTR progId = nullptr;
  if (SUCCEEDED(ProgIDFromCLSID(clsid, &progId))) {
    create->SetSource(progId);
    CoTaskMemFree(progId);
  }
  Bstr d(text);
  create->SetDescription(d);
  ComPtr<IErrorInfo> info = create.As<IErrorInfo>();
  SetErrorInfo(0, info);
  return hr;
}

std::string TakeErrorText() {
  ComPtr<IErrorInfo> info;
  // S_FALSE from GetErrorInfo means no error is set, and it also gives an empty string.
  if (GetErrorInfo(0, info.Put()) != S_OK || !info) return {};
  BSTR d = nullptr;
  std::string text;
  if (SUCCEEDED(info->GetDescription(&d)) && d) text = Utf8FromBstr(d);
  SysFreeString(d);
  return text;
}
}  // namespace koa::com
