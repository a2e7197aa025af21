/*
 * Creates COM objects for callers. CoGetClassObject first searches the in-process class table,
 * newest registration first. If the class is not there, it reads the class's InprocServer32 path
 * from the classes-root registry, loads that shared object once, and calls its DllGetClassObject.
 * One process-wide State, guarded by a single mutex, holds the loaded libraries, the class table
 * with its cookie counter, and a cache of class-to-path lookups that is dropped whenever the
 * registry database file's stat identity changes. CoCreateInstance asks CoGetClassObject for
 * IClassFactory, and the ProgID helpers read the same registry root.
 */
#include "platform/com/activation.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/win32/registry/registry.h"

namespace {
using koa::com::ComPtr;
namespace reg = koa::registry;

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadFn = HRESULT (*)();
using DllMainFn = BOOL (*)(void*, DWORD, void*);

// One loaded shared object and its exports. Only getClassObject is required; canUnload and main
// may be null. Copies are handed out by value, but the handle belongs to State::libraries, and
// CoFreeUnusedLibraries closes it.
struct Library {
  void* handle = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  CanUnloadFn canUnload = nullptr;
  DllMainFn main = nullptr;
};

// One CoRegisterClassObject registration. factory holds the reference taken at registration, which
// CoRevokeClassObject drops.
struct TableEntry {
  DWORD cookie;
  CLSID clsid;
  IUnknown* factory;
};

// What identifies one state of the classes-root database: a write changes it.
struct DatabaseStamp {
  // Device and inode detect a replaced file, while size and nanosecond mtime detect writes in
  // place.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const DatabaseStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

struct State {
  std::mutex mutex;
  std::map<std::string, Library> libraries;  // by path
  std::vector<TableEntry> table;
  // Cookies count up from 1 across all registrations.
  DWORD nextCookie = 1;
  // Class -> server path, valid while the classes-root database is unchanged: creating a sample
  // per frame must not cost a registry transaction each time.
  std::map<CLSID, std::string> paths;
  // Names the directory the paths cache was filled from. A change in either this or pathsStamp
  // clears the cache.
  std::string pathsDirectory;
  DatabaseStamp pathsStamp;
};

State& state() {
  static State* s = new State();  // lives to the end of the process, after every static object
  return *s;
}

std::string ClsidKey(REFCLSID clsid) { return "CLSID\\" + GuidToString(clsid); }

// Returns false when the database file cannot be stat'ed, and ServerPath then skips the cache
// entirely.
bool StampOf(const std::string& dir, DatabaseStamp* stamp) {
  struct stat st;
  if (::stat((dir + "/HKEY_CLASSES_ROOT.db").c_str(), &st) != 0) return false;
  stamp->dev = st.st_dev;
  stamp->ino = st.st_ino;
  stamp->size = st.st_size;
  stamp->mtime = st.st_mtim;
  return true;
}

// The registered server library of a class, or empty.
std::string ServerPath(REFCLSID clsid) {
  auto dir = reg::Directory();
  DatabaseStamp stamp;
  // When the directory or stamp is unavailable, stamped is false and every call reads the registry
  // with nothing cached.
  bool stamped = dir.ok() && StampOf(dir.value, &stamp);
  State& s = state();
  if (stamped) {
    std::lock_guard lock(s.mutex);
    if (s.pathsDirectory != dir.value || !(s.pathsStamp == stamp)) {
      s.paths.clear();
      s.pathsDirectory = dir.value;
      s.pathsStamp = stamp;
    }
    auto it = s.paths.find(clsid);
    if (it != s.paths.end()) return it->second;
  }
  // The registry read runs outside the mutex, so concurrent callers may each read the same class.
  auto path = reg::GetString(reg::Root::ClassesRoot, ClsidKey(clsid) + "\\InprocServer32", "");
  // Failed or empty lookups are never cached, so a class registered later is found on the next
  // call.
  if (!path.ok() || path.value.empty()) return {};
  DatabaseStamp after;
  // The file is stamped again after the read. The value is stored only if the file did not change
  // during the read and the cache still belongs to that same stamp (another thread may have reset
  // it). A value read across a concurrent write is therefore never cached.
  if (stamped && StampOf(dir.value, &after) && after == stamp) {
    std::lock_guard lock(s.mutex);
    if (s.pathsDirectory == dir.value && s.pathsStamp == stamp) s.paths[clsid] = path.value;
  }
  return path.value;
}

// Runs entirely under the mutex, so two threads asking for one path load it once, and
// DllMain(attach) also runs under the lock. RTLD_NOW resolves symbols at load time. On any failure
// the handle is closed and nothing is recorded, so a later call retries.
HRESULT LoadLibraryFor(const std::string& path, Library* out) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.libraries.find(path);
  if (it != s.libraries.end()) {
    *out = it->second;
    return S_OK;
  }
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return CO_E_DLLNOTFOUND;
  Library lib;
  lib.handle = h;
  lib.getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(h, "DllGetClassObject"));
  lib.canUnload = reinterpret_cast<CanUnloadFn>(dlsym(h, "DllCanUnloadNow"));
  lib.main = reinterpret_cast<DllMainFn>(dlsym(h, "DllMain"));
  if (!lib.getClassObject) {
    dlclose(h);
    return CO_E_ERRORINDLL;
  }
  if (lib.main && !lib.main(h, DLL_PROCESS_ATTACH, nullptr)) {
    dlclose(h);
    return CO_E_ERRORINDLL;
  }
  s.libraries.emplace(path, lib);
  *out = lib;
  return S_OK;
}

// Per-thread nesting count. The first CoInitializeEx on a thread returns S_OK and later ones
// S_FALSE, whatever the flags. CoUninitialize stops at zero.
thread_local int t_initCount = 0;
}  // namespace

extern "C" {

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }
HRESULT CoInitializeEx(void*, DWORD) { return t_initCount++ == 0 ? S_OK : S_FALSE; }
void CoUninitialize() {
  if (t_initCount > 0) --t_initCount;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Searched newest first, so the latest registration for a class wins. The context is not
    // checked here, and QueryInterface runs while the mutex is held.
    for (auto it = s.table.rbegin(); it != s.table.rend(); ++it)
      if (it->clsid == clsid) return it->factory->QueryInterface(riid, ppv);
  }
  // Only in-process contexts reach the registry. For example, CLSCTX_LOCAL_SERVER alone (0x4)
  // masks to 0 and yields REGDB_E_CLASSNOTREG.
  if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
  std::string path = ServerPath(clsid);
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  Library lib;
  HRESULT hr = LoadLibraryFor(path, &lib);
  if (FAILED(hr)) return hr;
  // Called after the mutex is released, so the library may call back into this code.
  return lib.getClassObject(clsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Aggregation requires asking for IUnknown.
  if (outer && riid != IID_IUnknown) return E_INVALIDARG;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.PutVoid());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, riid, ppv);
}

// Context and flags are ignored. Each call appends a new entry even if the class is already
// registered, so the newest entry shadows the older ones until it is revoked.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD, DWORD, DWORD* cookie) {
  if (!factory || !cookie) return E_INVALIDARG;
  State& s = state();
  std::lock_guard lock(s.mutex);
  factory->AddRef();
  *cookie = s.nextCookie++;
  s.table.push_back({*cookie, clsid, factory});
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  IUnknown* factory = nullptr;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto it = s.table.begin(); it != s.table.end(); ++it) {
      if (it->cookie == cookie) {
        factory = it->factory;
        s.table.erase(it);
        break;
      }
    }
  }
  // An unknown cookie finds nothing. The release happens after the lock is dropped, so a factory
  // destructor does not run under the mutex.
  if (!factory) return E_INVALIDARG;
  factory->Release();
  return S_OK;
}

// Asks every loaded library's DllCanUnloadNow. Those answering S_OK receive DllMain(detach), are
// closed, and are forgotten. Libraries without that export stay loaded.
void CoFreeUnusedLibraries() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (auto it = s.libraries.begin(); it != s.libraries.end();) {
    Library& lib = it->second;
    if (lib.canUnload && lib.canUnload() == S_OK) {
      if (lib.main) lib.main(lib.handle, DLL_PROCESS_DETACH, nullptr);
      dlclose(lib.handle);
      it = s.libraries.erase(it);
    } else {
      ++it;
    }
  }
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (!text || !clsid) return E_INVALIDARG;
  auto g = GuidFromString(koa::com::Utf8FromUtf16(text));
  if (!g) return CO_E_CLASSSTRING;
  *clsid = *g;
  return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  std::string name = koa::com::Utf8FromUtf16(progId);
  // A backslash would let the name reach a nested key path, so it is refused.
  if (name.empty() || name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  // A version-independent ProgID names its class directly or through CurVer.
  for (int hop = 0; hop < 2; ++hop) {
    auto id = reg::GetString(reg::Root::ClassesRoot, name + "\\CLSID", "");
    if (id.ok()) {
      auto g = GuidFromString(id.value);
      if (!g) return CO_E_CLASSSTRING;
      *clsid = *g;
      return S_OK;
    }
    auto cur = reg::GetString(reg::Root::ClassesRoot, name + "\\CurVer", "");
    if (!cur.ok() || cur.value.empty() || cur.value.find('\\') != std::string::npos) break;
    name = cur.value;
  }
  return CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
  if (!progId) return E_INVALIDARG;
  *progId = nullptr;
  auto id = reg::GetString(reg::Root::ClassesRoot, ClsidKey(clsid) + "\\ProgID", "");
  if (!id.ok() || id.value.empty()) return REGDB_E_CLASSNOTREG;
  std::u16string w = koa::com::Utf16FromUtf8(id.value);
  // The extra character is the terminating NUL. The caller frees the string with CoTaskMemFree.
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(OLECHAR)));
  if (!out) return E_OUTOFMEMORY;
  std::copy(w.begin(), w.end(), out);
  out[w.size()] = 0;
  *progId = out;
  return S_OK;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  std::u16string w = koa::com::Utf16FromUtf8(GuidToString(clsid));
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(OLECHAR)));
  if (!out) return E_OUTOFMEMORY;
  std::copy(w.begin(), w.end(), out);
  out[w.size()] = 0;
  *text = out;
  return S_OK;
}

// A zero-byte request becomes 1 byte, so success always yields a distinct non-null block, and
// realloc to 0 keeps a block instead of freeing it.
void* CoTaskMemAlloc(size_t bytes) { return std::malloc(bytes ? bytes : 1); }
void* CoTaskMemRealloc(void* p, size_t bytes) { return std::realloc(p, bytes ? bytes : 1); }
void CoTaskMemFree(void* p) { std::free(p); }

HRESULT OleRun(IUnknown* object) { return object ? S_OK : E_INVALIDARG; }
}

namespace koa::com {
// Text that parses as a GUID is used directly; anything else is looked up as a ProgID.
HRESULT CreateInstanceByName(std::string_view name, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  CLSID clsid;
  if (auto g = GuidFromString(name)) {
    clsid = *g;
  } else {
    std::u16string w = Utf16FromUtf8(name);
    HRESULT hr = CLSIDFromProgID(w.c_str(), &clsid);
    if (FAILED(hr)) return hr;
  }
  return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, riid, ppv);
}

// A failed lookup and an empty value both yield an empty string.
std::string ProgIdOf(REFCLSID clsid) {
  auto id = reg::GetString(reg::Root::ClassesRoot, ClsidKey(clsid) + "\\ProgID", "");
  return id.ok() ? id.value : std::string();
}
}  // namespace koa::com
