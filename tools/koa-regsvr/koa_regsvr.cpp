// koa-regsvr [/u] LIBRARY: registers a server library (DllRegisterServer) or, with /u, removes its
// registration (DllUnregisterServer). The registry folder comes from KOA_REGISTRY_DIR.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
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

// Why the registry folder (or the nearest folder above it that exists) takes no writing, as far as
// the file system tells.
std::string FolderProblem(std::string dir) {
  struct statvfs fs;
  while (statvfs(dir.c_str(), &fs) != 0) {
    const size_t slash = dir.find_last_of('/');
    if (errno != ENOENT || slash == std::string::npos || dir == "/") return "";
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  if (fs.f_flag & ST_RDONLY) return "the file system holding it is read-only";
  if (access(dir.c_str(), W_OK) != 0) return "the folder is read-only";
  if (fs.f_bavail == 0) return "the disk is full";
  return "";
}

// A server's registration answers only with a code; when it fails, say in words what the registry
// refuses. Servers register under HKEY_CLASSES_ROOT only.
void Explain() {
  using namespace koa::registry;
  const auto dir = Directory();
  if (!dir) {
    std::fprintf(stderr, "koa-regsvr: no registry folder: set KOA_REGISTRY_DIR or HOME\n");
    return;
  }
  const Root root = Root::ClassesRoot;
  // A check that writes nothing may pass on a full disk where the registration failed.
  const Status s = CheckWritable(root);
  std::string why;
  if (s == Status::AccessDenied) {
    why = "the root is read-only";
  } else if (s != Status::Ok && s != Status::IoError) {
    why = StatusText(s);
  } else if (const std::string folder = FolderProblem(dir.value); !folder.empty()) {
    why = std::string(StatusText(Status::IoError)) + ": " + folder;
  } else if (s == Status::IoError) {
    why = StatusText(s);
  } else {
    return;
  }
  std::fprintf(stderr, "koa-regsvr: %s in %s cannot be written: %s\n", RootName(root), dir.value.c_str(),
               why.c_str());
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
