// Creating objects: by class identifier or ProgID through the registry (HKEY_CLASSES_ROOT), or
// from the in-process class table where tests register doubles.
//
// A class registered with InprocServer32 names a shared object; it is loaded once with dlopen,
// told DllMain(attach), and asked DllGetClassObject. Libraries stay loaded until
// CoFreeUnusedLibraries finds their DllCanUnloadNow answering S_OK.
#pragma once

#include <string>

#include "platform/com/unknown.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;

extern "C" {
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID riid, void** ppv);
// The in-process class table: a registered factory wins over the registry for its class.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags, DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
void CoFreeUnusedLibraries();

// "{...}" text of a class identifier, or a ProgID (version-independent names follow CurVer).
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
// The ProgID registered for a class, in memory from CoTaskMemAlloc.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);

void* CoTaskMemAlloc(size_t bytes);
void* CoTaskMemRealloc(void* p, size_t bytes);
void CoTaskMemFree(void* p);

// Local servers do not exist here; an in-process object is always running.
HRESULT OleRun(IUnknown* object);
}

namespace koa::com {
// An object of the class for interface T, created in process (a shared object or the class table);
// null when it cannot be created.
template <class T>
ComPtr<T> CreateInProcess(REFCLSID clsid) {
  ComPtr<T> object;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, IidOf<T>,
                              object.PutVoid()))) {
    return nullptr;
  }
  return object;
}
// Convenience over CoCreateInstance for a class named by ProgID or "{CLSID}" text.
HRESULT CreateInstanceByName(std::string_view progIdOrClsid, REFIID riid, void** ppv);
// The ProgID registered for clsid in UTF-8; empty when none.
std::string ProgIdOf(REFCLSID clsid);
}  // namespace koa::com
