// Registration of server libraries under HKEY_CLASSES_ROOT.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "platform/com/module.h"
#include "platform/win32/registry/registry.h"

namespace koa::com {
namespace {
namespace reg = koa::registry;
// Every key that registration writes or deletes lives under HKEY_CLASSES_ROOT.
constexpr auto kRoot = reg::Root::ClassesRoot;

// A key that is already absent counts as success, so unregistering twice, or after a partial
// registration, still reports S_OK.
bool Delete(const std::string& path) {
  auto st = reg::DeleteKeyTree(kRoot, path);
  return st == reg::Status::Ok || st == reg::Status::NotFound;
}
// The last path component, e.g. "/opt/koa/lib/KoaX.so" gives "KoaX.so". A path without '/' is
// returned whole.
std::string FileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

// dladdr finds the shared object that contains addr, and realpath resolves symbolic links and
// relative parts. When realpath fails, the name dladdr reported is used as it is. When dladdr
// fails, the result is empty, which RegisterServer then refuses.
std::string LibraryPathOf(const void* addr) {
  Dl_info info{};
  if (!dladdr(addr, &info) || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

HRESULT RegisterServer(const ServerInfo& server, const ClassEntry* classes, size_t count,
                       const char* libraryPath) {
  if (!libraryPath || !*libraryPath) return SELFREG_E_CLASS;
  std::string path = libraryPath;
  std::string libid = server.libid;
  // Writes are only collected here, so every key goes to the registry in the single SetStrings
  // call at the end.
  std::vector<reg::StringValue> writes;
  auto Set = [&writes](const std::string& p, std::string_view n, std::string_view v) {
    writes.push_back({p, std::string(n), std::string(v)});
  };
  for (size_t i = 0; i < count; ++i) {
    const ClassEntry& c = classes[i];
    std::string key = "CLSID\\" + GuidToString(*c.clsid);
    std::string clsidText = GuidToString(*c.clsid);
    // A class without a description gets an empty default value.
    Set(key, "", c.description ? c.description : "");
    Set(key, "AppID", libid);
    Set(key + "\\InprocServer32", "", path);
    Set(key + "\\InprocServer32", "ThreadingModel", "apartment");
    Set(key + "\\Programmable", "", "");
    Set(key + "\\TypeLib", "", libid);
    if (c.versionedProgId) {
      Set(key + "\\ProgID", "", c.versionedProgId);
      Set(c.versionedProgId, "", c.description ? c.description : "");
      Set(std::string(c.versionedProgId) + "\\CLSID", "", clsidText);
    }
    if (c.progId) {
      Set(key + "\\VersionIndependentProgID", "", c.progId);
      Set(c.progId, "", c.description ? c.description : "");
      Set(std::string(c.progId) + "\\CLSID", "", clsidText);
      // CurVer links the version-independent ProgID to the versioned one only when the entry names
      // both.
      if (c.versionedProgId) Set(std::string(c.progId) + "\\CurVer", "", c.versionedProgId);
    }
  }
  std::string lib = "TypeLib\\" + libid + "\\" + server.version;
  Set(lib, "", std::string(server.name) + " " + server.version + " Type Library");
  Set(lib + "\\0\\linux64", "", path);
  Set(lib + "\\FLAGS", "", "0");
  Set("AppID\\" + libid, "", server.name);
  // Maps the library's file name, not its full path, to the AppID.
  Set("AppID\\" + FileName(path), "AppID", libid);
  // One transaction: all keys are written or none.
  return reg::SetStrings(kRoot, writes) == reg::Status::Ok ? S_OK : SELFREG_E_CLASS;
}

// The library path is not needed, because keys are found by CLSID, ProgID and type library
// identifier.
HRESULT UnregisterServer(const ServerInfo& server, const ClassEntry* classes, size_t count, const char*) {
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    const ClassEntry& c = classes[i];
    ok &= Delete("CLSID\\" + GuidToString(*c.clsid));
    if (c.versionedProgId) ok &= Delete(c.versionedProgId);
    if (c.progId) ok &= Delete(c.progId);
  }
  // Removes the whole type library key, including every version under it, not only server.version.
  ok &= Delete(std::string("TypeLib\\") + server.libid);
  // The AppID keys stay: other installations of the same application may share them.
  return ok ? S_OK : SELFREG_E_CLASS;
}

}  // namespace koa::com
