// The server side of a library that serves COM classes: its class table, its five exported entry
// points and its registration.
//
// In one source file of the library:
//   KOA_COM_SERVER("KoaRequant", "{DB4009D2-...}", "1.0")
// and for each class, in any source file:
//   KOA_OBJECT_ENTRY(CLSID_CVideoCoreCM3, CVideoCoreCM3, "KoaRequant.VideoCoreCM3",
//                    "KoaRequant.VideoCoreCM3.1", "VideoCoreCM3 Class")
//
// Registration writes under HKEY_CLASSES_ROOT: the class (description, InprocServer32 with the
// library's absolute path and ThreadingModel, ProgID, VersionIndependentProgID, Programmable,
// TypeLib, AppID), both ProgIDs (the version-independent one with CurVer), the type library and
// the AppID (equal to the type library's identifier). Unregistration removes all but the AppID.
#pragma once

#include <string>
#include <vector>

#include "platform/com/object.h"

namespace koa::com {

struct ClassEntry {
  const CLSID* clsid;
  const char* progId;           // version-independent; may be null
  const char* versionedProgId;  // may be null
  const char* description;
  HRESULT (*makeFactory)(REFIID iid, void** ppv);
};

struct ServerInfo {
  const char* name;     // library name, also the type library's name
  const char* libid;    // "{...}": type library identifier and AppID
  const char* version;  // type library version, "1.0"
};

// The classes of the library this header is compiled into.
inline std::vector<ClassEntry>& ModuleClasses() {
  static std::vector<ClassEntry> classes;
  return classes;
}

struct ClassRegistrar {
  explicit ClassRegistrar(const ClassEntry& e) { ModuleClasses().push_back(e); }
};

// Implemented in the runtime.
HRESULT RegisterServer(const ServerInfo& server, const ClassEntry* classes, size_t count,
                       const char* libraryPath);
HRESULT UnregisterServer(const ServerInfo& server, const ClassEntry* classes, size_t count,
                         const char* libraryPath);
// The absolute path of the shared object holding addr.
std::string LibraryPathOf(const void* addr);

inline HRESULT ModuleGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (const ClassEntry& e : ModuleClasses())
    if (*e.clsid == clsid) return e.makeFactory(iid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace koa::com

#define KOA_OBJECT_ENTRY(clsidRef, Class, progId, versionedProgId, description)   \
  static ::koa::com::ClassRegistrar koa_object_entry_##Class{::koa::com::ClassEntry{ \
      &(clsidRef), progId, versionedProgId, description, &::koa::com::ClassFactory<Class>::Make}};

#define KOA_COM_EXPORT extern "C" __attribute__((visibility("default")))

#define KOA_COM_SERVER(name, libid, version)                                                           \
  namespace {                                                                                          \
  const ::koa::com::ServerInfo koa_server_info{name, libid, version};                                  \
  }                                                                                                    \
  KOA_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {                   \
    return ::koa::com::ModuleGetClassObject(clsid, iid, ppv);                                          \
  }                                                                                                    \
  KOA_COM_EXPORT HRESULT DllCanUnloadNow() { return ::koa::com::ModuleLocks() == 0 ? S_OK : S_FALSE; } \
  KOA_COM_EXPORT HRESULT DllRegisterServer() {                                                         \
    auto& c = ::koa::com::ModuleClasses();                                                             \
    std::string path = ::koa::com::LibraryPathOf(reinterpret_cast<const void*>(&DllGetClassObject));   \
    return ::koa::com::RegisterServer(koa_server_info, c.data(), c.size(), path.c_str());              \
  }                                                                                                    \
  KOA_COM_EXPORT HRESULT DllUnregisterServer() {                                                       \
    auto& c = ::koa::com::ModuleClasses();                                                             \
    std::string path = ::koa::com::LibraryPathOf(reinterpret_cast<const void*>(&DllGetClassObject));   \
    return ::koa::com::UnregisterServer(koa_server_info, c.data(), c.size(), path.c_str());            \
  }                                                                                                    \
  KOA_COM_EXPORT BOOL DllMain(void*, DWORD, void*) { return TRUE; }
