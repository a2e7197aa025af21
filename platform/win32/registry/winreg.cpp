/*
 * Implements the Win32 registry calls from the header on top of koa::registry. Every call first
 * resolves its HKEY through Lookup. Lookup accepts the three predefined roots, opened afresh on
 * each call with full access, or a pointer found in the live-handle set. Open and create wrap the
 * resulting key and the requested access in a heap HKEY__, which NewHandle registers and
 * RegCloseKey unregisters and frees. Value and enumeration calls test the handle's stored access
 * bits, hand results out through CopyOut and CopyName, and map each library status to a Win32 code
 * through ToError.
 */
#include "platform/win32/registry/winreg.h"

#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/win32/registry/registry.h"

namespace reg = koa::registry;

// The object behind each non-root HKEY: the opened key and the access mask requested at open,
// which later calls test bit by bit.
struct HKEY__ {
  reg::Key key;
  REGSAM access;
};

namespace {

// Guards g_handles. Lookup also reads a handle's fields under this lock, and RegCloseKey erases
// the handle under the same lock before deleting it, so that read never meets a freed handle.
std::mutex g_handlesMutex;
std::unordered_set<HKEY> g_handles;  // every handle handed out and not yet closed

struct Resolved {
  reg::Key key;
  REGSAM access;
};

// A predefined root or a live handle; nothing for anything else.
std::optional<Resolved> Lookup(HKEY h) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  // These are the values of the HKEY_* root macros in the header; they are never allocated, so
  // they are never in g_handles.
  if (v == 0x80000000u || v == 0x80000001u || v == 0x80000002u) {
    reg::Root root = v == 0x80000000u   ? reg::Root::ClassesRoot
                     : v == 0x80000001u ? reg::Root::CurrentUser
                                        : reg::Root::LocalMachine;
    // An empty subkey name opens the root itself; if that fails, the caller sees an invalid handle
    // rather than the library's status.
    reg::Result<reg::Key> key = reg::Key::Open(root, "");
    if (!key) return std::nullopt;
    return Resolved{key.value, KEY_ALL_ACCESS};
  }
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  if (!g_handles.count(h)) return std::nullopt;
  return Resolved{h->key, h->access};
}

LONG ToError(reg::Status s, bool writing) {
  switch (s) {
    case reg::Status::Ok:
      return ERROR_SUCCESS;
    case reg::Status::NotFound:
      return ERROR_FILE_NOT_FOUND;
    case reg::Status::AccessDenied:
      return ERROR_ACCESS_DENIED;
    case reg::Status::InvalidName:
    case reg::Status::TooLarge:
    case reg::Status::TypeMismatch:
      return ERROR_INVALID_PARAMETER;
    case reg::Status::KeyDeleted:
      return ERROR_KEY_DELETED;
    case reg::Status::Busy:
      return ERROR_LOCK_VIOLATION;
    case reg::Status::Corrupt:
      return ERROR_BADDB;
    case reg::Status::IoError:
      // The writing flag only matters here: the same I/O failure reads as ERROR_CANTWRITE from set
      // and delete calls, and as ERROR_CANTREAD from queries and enumeration.
      return writing ? ERROR_CANTWRITE : ERROR_CANTREAD;
  }
  // Reached only for a status value outside the enumerators listed above.
  return ERROR_INVALID_PARAMETER;
}

LONG NewHandle(const reg::Key& key, REGSAM access, PHKEY out) {
  try {
    // The handle goes into the set before it reaches the caller, so Lookup accepts it on the
    // caller's first use; on allocation failure *out keeps what the caller set.
    HKEY h = new HKEY__{key, access};
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    g_handles.insert(h);
    *out = h;
    return ERROR_SUCCESS;
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
}

bool IsText(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ;
}

// Hands a value's bytes out under the caller's buffer rules; texts get their terminator.
LONG CopyOut(const reg::Value& v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  if (lpType) *lpType = v.type;
  // Text values are stored without their terminator, so one byte is added: a REG_SZ holding "abc"
  // (3 bytes) needs 4.
  const uint64_t needed = v.data.size() + (IsText(v.type) ? 1 : 0);
  // With no size pointer only the type can be returned, and asking for data without one is
  // refused.
  if (!lpcbData) return lpData ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  if (lpData) {
    // Continuing the example, a 3-byte buffer gets *lpcbData = 4 and ERROR_MORE_DATA with nothing
    // copied; a null lpData is a size query and succeeds with the same 4.
    if (*lpcbData < needed) {
      *lpcbData = static_cast<DWORD>(needed);
      return ERROR_MORE_DATA;
    }
    if (!v.data.empty()) std::memcpy(lpData, v.data.data(), v.data.size());
    if (IsText(v.type)) lpData[v.data.size()] = 0;
  }
  *lpcbData = static_cast<DWORD>(needed);
  return ERROR_SUCCESS;
}

// Copies a name into a character buffer whose size (terminator included) is *lpcch.
LONG CopyName(const std::string& name, LPSTR buf, LPDWORD lpcch) {
  if (!buf || !lpcch) return ERROR_INVALID_PARAMETER;
  // The buffer must hold the name plus its terminator: "Run" needs *lpcch of at least 4, and the
  // count written back never includes the terminator.
  if (*lpcch < name.size() + 1) {
    *lpcch = static_cast<DWORD>(name.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(buf, name.data(), name.size());
  buf[name.size()] = 0;
  *lpcch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  auto base = Lookup(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  // A null subkey opens the base key itself as a new handle; samDesired is stored as given and
  // checked by later calls.
  reg::Result<reg::Key> key = base->key.OpenSubKey(lpSubKey ? lpSubKey : "");
  if (!key) return ToError(key.status, false);
  return NewHandle(key.value, samDesired, phkResult);
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  auto base = Lookup(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  reg::Result<reg::Key> existing = base->key.OpenSubKey(lpSubKey);
  bool created = false;
  // Only a missing key is created, and only if the base handle holds KEY_CREATE_SUB_KEY; any other
  // open failure falls through to the error below and is reported as a write failure.
  if (existing.status == reg::Status::NotFound) {
    if (!(base->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    existing = base->key.CreateSubKey(lpSubKey, &created);
  }
  if (!existing) return ToError(existing.status, true);
  // Only CreateSubKey sets created, so a key that already existed reports REG_OPENED_EXISTING_KEY.
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return NewHandle(existing.value, samDesired, phkResult);
}

LONG RegCloseKey(HKEY hKey) {
  const auto v = reinterpret_cast<uintptr_t>(hKey);
  // Roots own nothing, so closing one succeeds and leaves it usable.
  if (v == 0x80000000u || v == 0x80000001u || v == 0x80000002u) return ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    // A handle not in the set, whether never issued or already closed, is refused before delete,
    // so a second close returns ERROR_INVALID_HANDLE.
    if (!g_handles.erase(hKey)) return ERROR_INVALID_HANDLE;
  }
  delete hKey;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  auto base = Lookup(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  if (!(base->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  // Checked before the value is read, so a bad buffer pair fails without touching the store; a
  // null name is passed as "".
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  reg::Result<reg::Value> v = base->key.GetValue(lpValueName ? lpValueName : "");
  if (!v) return ToError(v.status, false);
  return CopyOut(v.value, lpType, lpData, lpcbData);
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  auto base = Lookup(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  if (!(base->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  // A REG_DWORD must be exactly 4 bytes.
  if (dwType == REG_DWORD && cbData != 4) return ERROR_INVALID_PARAMETER;
  // Example: "ab\0" with cbData 3 stores 2 bytes, and reading it back through CopyOut reports 3.
  size_t size = cbData;
  if (IsText(dwType) && size > 0 && lpData[size - 1] == 0) --size;  // the terminator is not stored
  return ToError(base->key.SetValue(lpValueName ? lpValueName : "", dwType, {lpData, size}), true);
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  auto base = Lookup(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  if (!(base->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return ToError(base->key.DeleteValue(lpValueName ? lpValueName : ""), true);
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  // lpSubKey is required here, while RegDeleteTreeA takes null as "".
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  auto base = Lookup(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  return ToError(base->key.DeleteSubKey(lpSubKey), true);
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  auto base = Lookup(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  return ToError(base->key.DeleteTree(lpSubKey ? lpSubKey : ""), true);
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  auto base = Lookup(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  if (!(base->access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  // Each call reads the full list of subkey names and picks one by index, so keys added or removed
  // between calls shift the positions a caller walks.
  auto names = base->key.SubKeyNames();
  if (!names) return ToError(names.status, false);
  if (dwIndex >= names.value.size()) return ERROR_NO_MORE_ITEMS;
  LONG rc = CopyName(names.value[dwIndex], lpName, lpcchName);
  if (rc == ERROR_SUCCESS && lpClass) {  // keys carry no class text
    // Keys carry no class, so an empty string is written; a class buffer without room for its
    // terminator gets ERROR_MORE_DATA even though the name was already copied.
    if (!lpcchClass || *lpcchClass < 1) return ERROR_MORE_DATA;
    lpClass[0] = 0;
    *lpcchClass = 0;
  }
  return rc;
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  auto base = Lookup(hKey);
  if (!base) return ERROR_INVALID_HANDLE;
  if (!(base->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  auto values = base->key.Values();
  if (!values) return ToError(values.status, false);
  if (dwIndex >= values.value.size()) return ERROR_NO_MORE_ITEMS;
  const reg::ValueInfo& info = values.value[dwIndex];
  LONG rc = CopyName(info.name, lpValueName, lpcchValueName);
  if (rc != ERROR_SUCCESS) return rc;
  // Only the name was asked for, so the value itself is not read.
  if (!lpType && !lpcbData) return ERROR_SUCCESS;
  // The value is read again by name, so it may have been removed since Values() listed it.
  reg::Result<reg::Value> v = base->key.GetValue(info.name);
  if (v.status == reg::Status::NotFound) return ERROR_NO_MORE_ITEMS;  // deleted meanwhile
  if (!v) return ToError(v.status, false);
  return CopyOut(v.value, lpType, lpData, lpcbData);
}
