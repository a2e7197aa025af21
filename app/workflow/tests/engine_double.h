// A scripted squeeze engine for tests of the program's windows: registered in the class table in
// place of KoaCompactor3, it records what the program asks and fires the states a test chooses
// (from any thread) through the same connection point the real engine offers.
//
//   auto reg = ScriptedCompactor3::Register();   // before the component's first use
//   ... the component creates it; reg.Last() is the instance ...
//   reg.Last()->Fire(200);
#pragma once

#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/com/dvd_compactor3.h"
#include "platform/com/com.h"
#include "platform/com/module.h"
#include "platform/win32/system/folder_handoff.h"

class ScriptedCompactor3 final : public IDVDCompactor3,
                                 public IConnectionPointContainer,
                                 public koa::com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL
  ScriptedCompactor3() : events_(this, _IDVDCompactor3Events::iid) { Instances().push_back(this); }
  ~ScriptedCompactor3() override { std::erase(Instances(), this); }

  // What the program did.
  std::vector<LONG> processStates;
  std::string openedFolder, savedFolder;
  // The folder savedFolder stood for when it was handed over: the path of the folder held (empty
  // when it names no folder held).
  std::string handedFolder;
  LONG mode = -1, languageRemoveMode = -1, outputSize = 0, inputSize = 0, regionEnable = 0;
  bool isProtected = false;
  double progress = 0;
  // What the engine answers; onSave runs inside SaveToFolder (e.g. to fire a state there).
  HRESULT openResult = S_OK, saveResult = S_OK;
  std::string openError;  // reported as the thread's error info when an open fails
  std::function<void(ScriptedCompactor3*)> onSave;

  // OnProcessState to every connected sink, on the calling thread.
  void Fire(LONG state) {
    std::vector<IUnknown*> sinks;
    {
      std::lock_guard lock(mutex_);
      for (auto& s : events_.Sinks()) sinks.push_back(s.second);
    }
    for (IUnknown* u : sinks) {
      IDispatch* d = nullptr;
      if (FAILED(u->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)))) continue;
      VARIANT_BOOL cancel = VARIANT_FALSE;
      VARIANT args[2];
      VariantInit(&args[0]);
      VariantInit(&args[1]);
      args[0].vt = VT_BOOL | VT_BYREF;
      args[0].pboolVal = &cancel;
      args[1].vt = VT_I4;
      args[1].lVal = state;
      DISPPARAMS p{args, nullptr, 2, 0};
      d->Invoke(DISPID_OnProcessState, GUID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
      d->Release();
    }
  }

  static std::vector<ScriptedCompactor3*>& Instances() {
    static std::vector<ScriptedCompactor3*> v;
    return v;
  }

  // The double in the class table for as long as the returned object lives.
  struct Registration {
    DWORD cookie = 0;
    ~Registration() {
      if (cookie) CoRevokeClassObject(cookie);
    }
    ScriptedCompactor3* Last() const { return Instances().empty() ? nullptr : Instances().back(); }
  };
  static Registration Register() {
    Registration r;
    koa::com::ComPtr<IClassFactory> f;
    koa::com::ClassFactory<ScriptedCompactor3>::Make(IID_IClassFactory, f.PutVoid());
    CoRegisterClassObject(CLSID_DVDCompactor3, f.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &r.cookie);
    return r;
  }

  HRESULT GetTypeInfoCount(UINT* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT OpenFromFolder(BSTR Folder) override {
    openedFolder = koa::com::Utf8FromBstr(Folder);
    if (FAILED(openResult) && !openError.empty())
      return koa::com::ReportError(CLSID_DVDCompactor3, IDVDCompactor3::iid,
                                   koa::com::Utf16FromUtf8(openError), openResult);
    return openResult;
  }
  HRESULT get_TitlesCount(LONG* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT TitleGetAt(LONG, IDVDTitle3** t) override {
    *t = nullptr;
    return E_INVALIDARG;
  }
  HRESULT get_MovieTitlesCount(LONG* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT MovieTitleIndexGetAt(LONG, LONG* i) override {
    *i = -1;
    return E_INVALIDARG;
  }
  HRESULT get_InputSize(LONG* kb) override {
    *kb = inputSize;
    return S_OK;
  }
  HRESULT get_RegionEnable(LONG* m) override {
    *m = regionEnable;
    return S_OK;
  }
  HRESULT GetAdditionalParam(BSTR, VARIANT* v) override {
    VariantInit(v);
    v->vt = VT_BOOL;
    v->boolVal = isProtected ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT SetMode(LONG m) override {
    mode = m;
    return S_OK;
  }
  HRESULT SetLanguageRemoveMode(LONG m) override {
    languageRemoveMode = m;
    return S_OK;
  }
  HRESULT get_OutputSize(LONG* kb) override {
    *kb = outputSize;
    return S_OK;
  }
  HRESULT put_OutputSize(LONG kb) override {
    outputSize = kb;
    return S_OK;
  }
  HRESULT SaveToFolder(BSTR Folder) override {
    savedFolder = koa::com::Utf8FromBstr(Folder);
    handedFolder.clear();
    if (const int fd = koa::sys::TakeHandedFolder(savedFolder, &handedFolder); fd >= 0) ::close(fd);
    if (onSave) onSave(this);
    return saveResult;
  }
  HRESULT get_ProgressState(double* p) override {
    *p = progress;
    return S_OK;
  }
  HRESULT SetProcessState(LONG s) override {
    processStates.push_back(s);
    return S_OK;
  }
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override {
    return koa::com::EnumerateConnectionPoints({&events_}, out);
  }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    *out = nullptr;
    if (riid != _IDVDCompactor3Events::iid) return CONNECT_E_NOCONNECTION;
    std::lock_guard lock(mutex_);
    *out = &events_;
    events_.AddRef();
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override {
    if (iid == IID_IDispatch || iid == IDVDCompactor3::iid) return static_cast<IDVDCompactor3*>(this);
    if (iid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
    return nullptr;
  }

 private:
  std::mutex mutex_;
  koa::com::ConnectionPoint events_;
};
