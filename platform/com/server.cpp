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
constexpr auto kRoot = reg::Root::ClassesRoot;

bool Set(const std::string& path, std::string_view name, std::string_view value) {
  return reg::SetString(kRoot, path, name, value) == reg::Status::Ok;
}
bool Delete(const std::string& path) {
  auto st = reg::DeleteKeyTree(kRoot, path);
  return st == reg::Status::Ok || st == reg::Status::NotFound;
}
std::string FileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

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
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    const ClassEntry& c = classes[i];
    std::string key = "CLSID\\" + GuidToString(*c.clsid);
    std::string clsidText = GuidToString(*c.clsid);
    ok &= Set(key, "", c.description ? c.description : "");
    ok &= Set(key, "AppID", libid);
    ok &= Set(key + "\\InprocServer32", "", path);
    ok &= Set(key + "\\InprocServer32", "ThreadingModel", "apartment");
    ok &= Set(key + "\\Programmable", "", "");
    ok &= Set(key + "\\TypeLib", "", libid);
    if (c.versionedProgId) {
      ok &= Set(key + "\\ProgID", "", c.versionedProgId);
      ok &= Set(c.versionedProgId, "", c.description ? c.description : "");
      ok &= Set(std::string(c.versionedProgId) + "\\CLSID", "", clsidText);
    }
    if (c.progId) {
      ok &= Set(key + "\\VersionIndependentProgID", "", c.progId);
      ok &= Set(c.progId, "", c.description ? c.description : "");
      ok &= Set(std::string(c.progId) + "\\CLSID", "", clsidText);
      if (c.versionedProgId) ok &= Set(std::string(c.progId) + "\\CurVer", "", c.versionedProgId);
    }
  }
  std::string lib = "TypeLib\\" + libid + "\\" + server.version;
  ok &= Set(lib, "", std::string(server.name) + " " + server.version + " Type Library");
  ok &= Set(lib + "\\0\\linux64", "", path);
  ok &= Set(lib + "\\FLAGS", "", "0");
  ok &= Set("AppID\\" + libid, "", server.name);
  ok &= Set("AppID\\" + FileName(path), "AppID", libid);
  return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterServer(const ServerInfo& server, const ClassEntry* classes, size_t count, const char*) {
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    const ClassEntry& c = classes[i];
    ok &= Delete("CLSID\\" + GuidToString(*c.clsid));
    if (c.versionedProgId) ok &= Delete(c.versionedProgId);
    if (c.progId) ok &= Delete(c.progId);
  }
  ok &= Delete(std::string("TypeLib\\") + server.libid);
  // The AppID keys stay: other installations of the same application may share them.
  return ok ? S_OK : SELFREG_E_CLASS;
}

}  // namespace koa::com
