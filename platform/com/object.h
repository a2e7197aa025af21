// Building blocks for COM objects: reference counting, aggregation and class factories.
//
// An object class derives from its interfaces and from ObjectRoot, answers its interfaces in
// QueryInternal and puts KOA_IUNKNOWN_IMPL in its body. Create<T> makes one: alone, or as the
// inner part of an aggregate when given an outer unknown (which may then only ask for IUnknown).
//
// This header is compiled into each server library with hidden visibility, so the lock count
// kept by ModuleLocks belongs to that library.
#pragma once

#include <atomic>
#include <new>
#include <utility>

#include "platform/com/unknown.h"

namespace koa::com {

// Counts the live objects and server locks of the library this header is compiled into.
inline std::atomic<long>& ModuleLocks() {
  static std::atomic<long> locks{0};
  return locks;
}

class ObjectRoot {
 public:
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;

  // The controlling unknown: the outer object when aggregated, else this object's own.
  IUnknown* ControllingUnknown() { return controlling_; }
  // The non-delegating unknown that owns the object's life.
  IUnknown* InnerUnknown() { return &inner_; }
  bool IsAggregated() const { return controlling_ != &inner_; }

 protected:
  ObjectRoot() : inner_(this) { ++ModuleLocks(); }
  virtual ~ObjectRoot() { --ModuleLocks(); }

  // The interface pointer for iid, without AddRef, or null. IUnknown is answered before this.
  virtual void* QueryInternal(REFIID iid) = 0;
  // Runs once after construction, with a reference held; a failure destroys the object.
  virtual HRESULT FinalConstruct() { return S_OK; }

  HRESULT OuterQueryInterface(REFIID iid, void** ppv) { return controlling_->QueryInterface(iid, ppv); }
  ULONG OuterAddRef() { return controlling_->AddRef(); }
  ULONG OuterRelease() { return controlling_->Release(); }

 private:
  template <class T>
  friend HRESULT Create(IUnknown* outer, REFIID iid, void** ppv);

  struct Inner final : IUnknown {
    explicit Inner(ObjectRoot* o) : owner(o) {}
    HRESULT QueryInterface(REFIID iid, void** ppv) override {
      if (!ppv) return E_POINTER;
      *ppv = nullptr;
      void* p = (iid == IID_IUnknown) ? static_cast<IUnknown*>(this) : owner->QueryInternal(iid);
      if (!p) return E_NOINTERFACE;
      static_cast<IUnknown*>(p)->AddRef();
      *ppv = p;
      return S_OK;
    }
    ULONG AddRef() override { return ++owner->refs_; }
    ULONG Release() override {
      ULONG n = --owner->refs_;
      if (n == 0) {
        owner->refs_ = 1;  // guard against re-entry while destroying
        delete owner;
      }
      return n;
    }
    ObjectRoot* owner;
  };
  Inner inner_;
  IUnknown* controlling_ = &inner_;
  std::atomic<ULONG> refs_{0};
};

// The three IUnknown members of every interface of an ObjectRoot-derived class.
#define KOA_IUNKNOWN_IMPL                                                                      \
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return OuterQueryInterface(iid, ppv); } \
  ULONG AddRef() override { return OuterAddRef(); }                                            \
  ULONG Release() override { return OuterRelease(); }

// Makes a T. With an outer unknown the object is aggregated: iid must be IID_IUnknown and the
// inner (non-delegating) unknown is returned. T needs a default constructor.
template <class T>
HRESULT Create(IUnknown* outer, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  T* obj = new (std::nothrow) T();
  if (!obj) return E_OUTOFMEMORY;
  ObjectRoot* root = obj;
  if (outer) root->controlling_ = outer;
  root->inner_.AddRef();
  HRESULT hr = root->FinalConstruct();
  if (SUCCEEDED(hr)) hr = root->inner_.QueryInterface(iid, ppv);
  root->inner_.Release();
  return hr;
}

// Makes a T and returns it as the interface I (not aggregated).
template <class T, class I>
HRESULT CreateAs(ComPtr<I>* out) {
  return Create<T>(nullptr, IidOf<I>, out->PutVoid());
}

// The class factory of T; it keeps the module locked while it lives.
template <class T>
class ClassFactory final : public IClassFactory {
 public:
  ClassFactory() { ++ModuleLocks(); }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
    return Create<T>(outer, iid, ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock)
      ++ModuleLocks();
    else
      --ModuleLocks();
    return S_OK;
  }
  static HRESULT Make(REFIID iid, void** ppv) {
    auto* f = new (std::nothrow) ClassFactory<T>();
    if (!f) return E_OUTOFMEMORY;
    f->AddRef();
    HRESULT hr = f->QueryInterface(iid, ppv);
    f->Release();
    return hr;
  }

 private:
  ~ClassFactory() { --ModuleLocks(); }
  std::atomic<ULONG> refs_{0};
};

}  // namespace koa::com
