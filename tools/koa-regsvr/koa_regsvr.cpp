// koa-regsvr [/u] LIBRARY: registers a server library (DllRegisterServer) or, with /u, removes its
// registration (DllUnregisterServer). The registry folder comes from KOA_REGISTRY_DIR.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/types.h"
#include "platform/win32/registry/registry.h"

namespace {
int Usage() {
  std::fprintf(stderr, "usage: koa-regsvr [/u] LIBRARY\n");
  return 2;
}

// A server's registration answers only with a code; when it fails, say in words what the registry
// would refuse.
void Explain() {
  using namespace koa::registry;
  const auto dir = Directory();
  if (!dir) {
    std::fprintf(stderr, "koa-regsvr: no registry folder: set KOA_REGISTRY_DIR or HOME\n");
    return;
  }
  for (Root root : {Root::ClassesRoot, Root::LocalMachine, Root::CurrentUser}) {
    const Status s = CheckWritable(root);
    if (s != Status::Ok)
      std::fprintf(stderr, "koa-regsvr: %s in %s cannot be written: %s\n", RootName(root), dir.value.c_str(),
                   s == Status::AccessDenied ? "the root is read-only" : StatusText(s));
  }
}
}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  const char* library = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/u") == 0 || std::strcmp(argv[i], "-u") == 0) {
      unregister = true;
    } else if (!library) {
      library = argv[i];
    } else {
      return Usage();
    }
  }
  if (!library) return Usage();
  // A library named without a folder would be searched for on the loader's path; take it from here.
  std::string path = library;
  if (path.find('/') == std::string::npos) path = "./" + path;
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) {
    std::fprintf(stderr, "koa-regsvr: %s: %s\n", library, std::strerror(errno));
    return 1;
  }
  void* h = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "koa-regsvr: cannot load %s: %s\n", resolved, dlerror());
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, entry));
  if (!fn) {
    std::fprintf(stderr, "koa-regsvr: %s has no %s\n", resolved, entry);
    return 1;
  }
  HRESULT hr = fn();
  std::printf("%s %s: 0x%08X\n", entry, resolved, static_cast<unsigned>(hr));
  if (FAILED(hr)) Explain();
  return FAILED(hr) ? 1 : 0;
}
