/*
 * Finds, registers and checks the COM-style server libraries that ship with the program. It
 * searches three folders relative to the executable. RegisterMissingServers goes through the fixed
 * server list and skips any class whose registry entry already matches. For each other class it
 * loads the library from the first folder that holds it, runs its DllRegisterServer, and checks
 * the registry again. ServerLoadProblem explains in one sentence why a registered server cannot be
 * loaded.
 */
#include "app/bundled_servers.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/com/dvd_compactor3.h"
#include "outside/writer/data_writer.h"
#include "platform/win32/registry/registry.h"
#include "requant/com/video_core_cm3.h"

namespace fs = std::filesystem;
namespace reg = koa::registry;

const std::vector<BundledServer>& BundledServers() {
  // This is built once, on the first call, and shared by every caller afterwards.
  static const std::vector<BundledServer> servers = {
      {"KoaCompactor3", "the squeeze engine", CLSID_DVDCompactor3, kDVDCompactor3VersionedProgId},
      {"KoaRequant", "the requantiser of the squeeze engine", CLSID_CVideoCoreCM3,
       kVideoCoreCM3VersionedProgId},
      {"KoaOutside", "the disc writer", CLSID_DataWriter4, kDataWriter4VersionedProgId},
  };
  return servers;
}

std::vector<std::string> BundledServerFolders(const std::string& programPath) {
  std::error_code ec;
  // canonical resolves symlinks but fails for a missing path; absolute is the fallback then. For
  // example, "/opt/x/bin/prog" gives "/opt/x/lib", "/opt/x/lib/koadisctwin" and "/opt/x/bin".
  fs::path exe = fs::canonical(programPath, ec);
  if (ec) exe = fs::absolute(programPath, ec);
  const fs::path dir = exe.parent_path();
  return {(dir / ".." / "lib").lexically_normal().string(),
          (dir / ".." / "lib" / "koadisctwin").lexically_normal().string(), dir.string()};
}

std::string BundledProgram(const std::string& name, const std::string& programPath) {
  for (const std::string& folder : BundledServerFolders(programPath)) {
    const std::string candidate = folder + "/" + name;
    std::error_code ec;
    // A candidate counts only if it is a regular file the process may execute; otherwise the
    // search moves to the next folder.
    if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

namespace {

std::string RegisteredPath(const CLSID& clsid) {
  auto path =
      reg::GetString(reg::Root::ClassesRoot, "CLSID\\" + GuidToString(clsid) + "\\InprocServer32", "");
  // A failed read gives "", which IsFile treats as not registered.
  return path.ok() ? path.value : std::string();
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Whether the class is registered as the library registers it now: its library file is there and
// its ProgID is the one the library gives (an older build may have registered it under another).
bool IsCurrent(const BundledServer& s) {
  auto progId = reg::GetString(reg::Root::ClassesRoot, "CLSID\\" + GuidToString(s.clsid) + "\\ProgID", "");
  return IsFile(RegisteredPath(s.clsid)) && progId.ok() && progId.value == s.progId;
}

std::string Name(const BundledServer& s) {
  return std::string(s.library) + " (" + s.role + ")";
}

// Loads the library and runs its own registration. The library stays loaded: the program creates
// its objects soon after.
std::string Register(const BundledServer& s, const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return Name(s) + " cannot be loaded from " + path + ": " + (why ? why : "unknown error") + ".";
  }
  auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
  if (!fn) return Name(s) + " in " + path + " has no registration entry.";
  // The machine-wide roots are read-only for the running program; registering its own servers
  // for the user is the one write it makes there.
  const bool readOnly = reg::IsReadOnly(reg::Root::ClassesRoot);
  // The previous read-only state is restored after the call whether the registration succeeded or
  // failed.
  reg::SetReadOnly(reg::Root::ClassesRoot, false);
  const HRESULT hr = fn();
  reg::SetReadOnly(reg::Root::ClassesRoot, readOnly);
  if (FAILED(hr)) {
    // If the root is writable, the failure is blamed on the library itself; otherwise the
    // registry's own status text is reported.
    const reg::Status st = reg::CheckWritable(reg::Root::ClassesRoot);
    auto dir = reg::Directory();
    return Name(s) + " cannot be registered from " + path + ": the registry" +
           (dir.ok() ? " in " + dir.value : std::string()) + " refuses it (" +
           (st == reg::Status::Ok ? std::string("the library's registration failed") : reg::StatusText(st)) +
           ").";
  }
  return {};
}

}  // namespace

std::vector<std::string> RegisterMissingServers(const std::string& programPath) {
  std::vector<std::string> problems;
  const std::vector<std::string> folders = BundledServerFolders(programPath);
  for (const BundledServer& s : BundledServers()) {
    if (IsCurrent(s)) continue;
    std::string found;
    for (const std::string& folder : folders) {
      const std::string candidate = folder + "/" + s.library + ".so";
      if (IsFile(candidate)) {
        found = candidate;
        break;
      }
    }
    if (found.empty()) {
      // folders always has three entries, so folders[0] exists.
      problems.push_back(Name(s) + " is not registered, and " + s.library + ".so is not in " + folders[0] +
                         " nor beside the program.");
      continue;
    }
    std::string problem = Register(s, found);
    // A successful return code is not trusted on its own; the entry is read back with the same
    // test that decided to register.
    if (problem.empty() && !IsCurrent(s))
      problem = Name(s) + " was registered from " + found + ", but the registry does not hold it.";
    if (!problem.empty()) problems.push_back(problem);
  }
  return problems;
}

std::string ServerLoadProblem(const BundledServer& s) {
  const std::string path = RegisteredPath(s.clsid);
  if (path.empty()) return Name(s) + " is not registered.";
  if (!IsFile(path)) return Name(s) + " is registered as " + path + ", which does not exist.";
  // RTLD_NOLOAD returns a handle only when the library is already in the process.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (h) return {};  // loaded already: it loads
  // The library stays loaded on success.
  h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return Name(s) + " cannot be loaded from " + path + ": " + (why ? why : "unknown error") + ".";
  }
  // A library that loads but lacks DllGetClassObject cannot serve classes.
  if (!dlsym(h, "DllGetClassObject")) return Name(s) + " in " + path + " is not a server library.";
  return {};
}

std::string ServerLoadProblem(REFCLSID clsid) {
  for (const BundledServer& s : BundledServers())
    if (s.clsid == clsid) return ServerLoadProblem(s);
  return {};
}
