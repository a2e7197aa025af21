// For fuzz targets that create outside objects through the COM runtime: the build's KoaOutside (or the
// library KOA_FUZZ_OUTSIDE names) registered into a registry folder of this process's own.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/com/com.h"

namespace koa::com::fuzz {

// Registers the library into a new folder under the temporary folder (named `prefix` and the process
// id), removed when the process ends normally, and initialises COM. The folder is also the target's
// place for files of its own. A library that cannot be registered stops the run: a target that never
// reaches the outside objects would fuzz less than it says.
inline std::filesystem::path RegisterOutside(const std::string& prefix) {
  std::filesystem::path lib;
  if (const char* named = std::getenv("KOA_FUZZ_OUTSIDE")) {
    lib = named;
  } else {
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
      lib = std::filesystem::path(self).parent_path().parent_path() / "lib" / "KoaOutside.so";
    }
  }
  static std::filesystem::path dir;
  dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  setenv("KOA_REGISTRY_DIR", dir.c_str(), 1);
  void* h = lib.empty() ? nullptr : dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto reg = h ? reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer")) : nullptr;
  if (reg == nullptr || FAILED(reg())) {
    const char* why = h ? "its registration failed" : dlerror();
    std::fprintf(stderr, "fuzz: cannot register %s (%s); KOA_FUZZ_OUTSIDE names the library\n", lib.c_str(),
                 why ? why : "not found");
    std::exit(2);
  }
  CoInitialize(nullptr);
  return dir;
}

}  // namespace koa::com::fuzz
