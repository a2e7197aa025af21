// CVideoCoreCM3: the requantiser object. Start begins a stream, Transform hands back each sample
// either unchanged or requantised, Stop ends the stream.
#pragma once

#include <memory>

#include "requant/com/rate_control.h"
#include "requant/com/video_core_cm3.h"
#include "requant/slice/slice.h"

namespace koa::requant {

// Final COM object: IUnknown comes from KOA_IUNKNOWN_IMPL over com::ObjectRoot, IDispatch comes
// through IVideoCoreCM3, and class information comes through IProvideClassInfo.
class CVideoCoreCM3 final : public IVideoCoreCM3, public IProvideClassInfo, public com::ObjectRoot {
 public:
  KOA_IUNKNOWN_IMPL

  // IDispatch
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excep, UINT* argErr) override;

  // IVideoCoreCM3
  HRESULT Start(double Squeeze, LONG InputBitrate, double Duration, double FrameRate) override;
  // Takes an input sample as IUnknown and hands the result back through ppOut; the transform
  // fuzzer calls it only after Start and before Stop.
  HRESULT Transform(IUnknown* pI, IUnknown** ppOut) override;
  HRESULT Stop() override;
  HRESULT get_OutputBitrate(LONG* pVal) override;
  HRESULT put_OutputBitrate(LONG newVal) override;
  HRESULT SetAdditionalParam(BSTR ParamName, VARIANT ParamValue) override;
  HRESULT GetAdditionalParam(BSTR ParamName, VARIANT* ParamValue) override;

  // IProvideClassInfo
  HRESULT GetClassInfo(ITypeInfo** info) override;

 protected:
  void* QueryInternal(REFIID iid) override;

 private:
  HRESULT InvalidOperation();
  // Private, with the same signature as Transform.
  HRESULT TransformSample(IUnknown* pI, IUnknown** ppOut);

  // Owned exclusively: the CSlice is destroyed with this object or when slice_ is reset.
  std::unique_ptr<CSlice> slice_;
  // With the in-class defaults, a newly created object has active_ false and clock_ at 0 until a
  // method changes them.
  bool active_ = false;
  double clock_ = 0;
  // Held by value, so its lifetime is the object's own.
  RateControl rate_;
};

}  // namespace koa::requant
