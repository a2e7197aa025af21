// IVideoCoreCM3, the interface of KoaRequant's requantiser object, and its class identifier.
#pragma once

#include "platform/com/com.h"

// Dual interface: because it derives from IDispatch, these methods can also be reached through
// Invoke. get_ and put_OutputBitrate share one trailing number, as a property's getter and setter
// do.
struct IVideoCoreCM3 : IDispatch {
  KOA_INTERFACE_ID("2BA577A2-CC48-4B4E-B7A7-C871A00385AE");
  virtual HRESULT Start(double Squeeze, LONG InputBitrate, double Duration, double FrameRate) = 0;  // 1
  virtual HRESULT Transform(IUnknown* pI, IUnknown** ppOut) = 0;                                    // 2
  virtual HRESULT Stop() = 0;                                                                       // 3
  virtual HRESULT get_OutputBitrate(LONG* pVal) = 0;                                                // 4
  virtual HRESULT put_OutputBitrate(LONG newVal) = 0;                                               // 4
  virtual HRESULT SetAdditionalParam(BSTR ParamName, VARIANT ParamValue) = 0;                       // 10
  virtual HRESULT GetAdditionalParam(BSTR ParamName, VARIANT* ParamValue) = 0;                      // 11

 protected:
  // Protected and non-virtual, so code outside cannot delete through this interface; objects are
  // released through IUnknown.
  ~IVideoCoreCM3() = default;
};

// MakeGuid is constexpr, so the class identifier is built at compile time and can be used in
// constant expressions.
inline constexpr CLSID CLSID_CVideoCoreCM3 = MakeGuid("C1709BA3-C6C9-4C07-84A3-4738C5F72831");
inline constexpr const char* kVideoCoreCM3ProgId = "KoaRequant.VideoCoreCM3";
// The versioned ProgID is the plain one with a ".1" suffix.
inline constexpr const char* kVideoCoreCM3VersionedProgId = "KoaRequant.VideoCoreCM3.1";
// Type library and AppID.
inline constexpr const char* kKoaRequantLibId = "{DB4009D2-330A-4B9B-9C36-A1E65B5147A7}";
// The one error the object raises.
inline constexpr HRESULT kVideoCoreInvalidOperation = HRESULT(0x80040307u);
