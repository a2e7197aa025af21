/*
 * Wraps the Win32 registry calls in two layers. TRegistry holds a root, an access mode and at most
 * one open key: OpenKey must succeed before its value calls do anything. Each typed read goes
 * through Read, which fetches the raw bytes and the type; the caller then checks the type and
 * decodes the bytes lowest byte first. KOARegistry opens its one key path on every call and closes
 * it before returning, through WithReadKey for reads and tests and WithWriteKey for writes. Failed
 * writes other than refused access go to a single handler shared by every instance.
 */
#include "app/koa_registry.h"

#include <cstring>

namespace {
// Shared by the typed reads, so each wrong-type failure names the value in the same words.
std::string TypeError(const std::string& name) {
  return "Invalid data type for '" + name + "'";
}
}  // namespace

// Any key already open is closed first, so one TRegistry never holds two handles. With can_create
// a missing key is made (non-volatile, so it is kept across restarts); without it a missing key
// fails. The result code is kept for LastError either way, so a success clears an earlier failure.
bool TRegistry::OpenKey(const std::string& key, bool can_create) {
  CloseKey();
  HKEY h = nullptr;
  const LONG rc = can_create ? RegCreateKeyExA(RootKey, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                               Access, nullptr, &h, nullptr)
                             : RegOpenKeyExA(RootKey, key.c_str(), 0, Access, &h);
  last_error_ = rc;
  if (rc != ERROR_SUCCESS) return false;
  current_ = h;
  return true;
}

// With no key open this does nothing; current_ is reset so later value calls see that no key is
// open.
void TRegistry::CloseKey() {
  if (current_) RegCloseKey(current_);
  current_ = nullptr;
}

// Asks only for the type and size, so the value's bytes are never read; the answer is false when
// no key is open.
bool TRegistry::ValueExists(const std::string& name) const {
  DWORD type = 0, size = 0;
  return current_ &&
         RegQueryValueExA(current_, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
}

// Opens relative to the open key, or to the root when none is open, and closes the handle at once,
// so the test leaves current_ as it was.
bool TRegistry::KeyExists(const std::string& sub_key) const {
  HKEY h = nullptr;
  if (RegOpenKeyExA(current_ ? current_ : RootKey, sub_key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return false;
  RegCloseKey(h);
  return true;
}

// The first query learns the size, and the loop then reads into a buffer of that size.
// ERROR_MORE_DATA means the value grew between the calls: got then holds the new size and the read
// is tried again. On success got is the number of bytes written, and the buffer is cut to that.
std::vector<unsigned char> TRegistry::Read(const std::string& name, DWORD& type) const {
  DWORD size = 0;
  if (!current_ || RegQueryValueExA(current_, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    throw ERegistryException("Invalid data type for '" + name + "'");
  std::vector<unsigned char> data(size);
  for (;;) {
    DWORD got = static_cast<DWORD>(data.size());
    const LONG rc = RegQueryValueExA(current_, name.c_str(), nullptr, &type, data.data(), &got);
    if (rc == ERROR_MORE_DATA) {
      data.resize(got);
      continue;
    }
    if (rc != ERROR_SUCCESS) throw ERegistryException(TypeError(name));
    data.resize(got);
    return data;
  }
}

std::string TRegistry::ReadString(const std::string& name) const {
  DWORD type = 0;
  const auto data = Read(name, type);
  if (type != REG_SZ && type != REG_EXPAND_SZ) throw ERegistryException(TypeError(name));
  // A stored "abc" with its terminator is 4 bytes and gives "abc"; a value saved without a
  // terminator is taken whole.
  const auto* p = reinterpret_cast<const char*>(data.data());
  return std::string(p, ::strnlen(p, data.size()));  // up to the first zero character
}

int TRegistry::ReadInteger(const std::string& name) const {
  DWORD type = 0;
  const auto data = Read(name, type);
  if (type != REG_DWORD || data.size() != 4) throw ERegistryException(TypeError(name));
  std::uint32_t v = 0;
  // The four bytes are lowest first, so the loop starts at the highest: {0x2A,0,0,0} gives 42, and
  // {0xFF,0xFF,0xFF,0xFF} gives 0xFFFFFFFF, which the cast returns as -1.
  for (int i = 3; i >= 0; --i) v = (v << 8) | data[static_cast<std::size_t>(i)];
  return static_cast<int>(v);
}

// A float is kept as REG_BINARY holding the double's 8 bytes, lowest first, as WriteFloat stores
// them; memcpy turns the rebuilt bits back into a double.
double TRegistry::ReadFloat(const std::string& name) const {
  DWORD type = 0;
  const auto data = Read(name, type);
  if (type != REG_BINARY || data.size() != sizeof(double)) throw ERegistryException(TypeError(name));
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | data[static_cast<std::size_t>(i)];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// No open key counts as ERROR_INVALID_HANDLE, so that case is recorded in last_error_ and thrown
// like a refused write.
void TRegistry::Write(const std::string& name, DWORD type, const void* data, DWORD size) const {
  last_error_ = current_
                    ? RegSetValueExA(current_, name.c_str(), 0, type, static_cast<const BYTE*>(data), size)
                    : ERROR_INVALID_HANDLE;
  if (last_error_ != ERROR_SUCCESS) throw ERegistryException("Failed to set data for '" + name + "'");
}

void TRegistry::WriteString(const std::string& name, const std::string& value) const {
  // The size counts the terminating zero, so "abc" is saved as 4 bytes.
  Write(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

void TRegistry::WriteInteger(const std::string& name, int value) const {
  const auto v = static_cast<std::uint32_t>(value);
  // Lowest byte first, the layout ReadInteger decodes; -1 is stored as four 0xFF bytes.
  const unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                               static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  Write(name, REG_DWORD, le, 4);
}

void TRegistry::WriteFloat(const std::string& name, double value) const {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  unsigned char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(bits >> (8 * i));
  Write(name, REG_BINARY, le, 8);
}

bool TRegistry::DeleteValue(const std::string& name) const {
  return current_ && RegDeleteValueA(current_, name.c_str()) == ERROR_SUCCESS;
}

bool TRegistry::DeleteKey(const std::string& sub_key) const {
  // An empty name would empty the open key itself rather than delete a subkey.
  if (!current_ || sub_key.find_first_not_of('\\') == std::string::npos) return false;
  HKEY h = nullptr;
  // Opening the subkey first makes a missing subkey answer false before the tree delete runs.
  if (RegOpenKeyExA(current_, sub_key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return RegDeleteTreeA(current_, sub_key.c_str()) == ERROR_SUCCESS;
}

void TRegistry::GetValueNames(std::vector<std::string>& names) const {
  names.clear();
  if (!current_) return;
  for (DWORD i = 0;; ++i) {
    // Each name is read into a 16384-character buffer, and len comes back as the name's length
    // without its terminator. The first failing call, including ERROR_NO_MORE_ITEMS past the last
    // value, ends the list.
    std::vector<char> buf(16384);
    DWORD len = static_cast<DWORD>(buf.size());
    if (RegEnumValueA(current_, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.emplace_back(buf.data(), len);
  }
}

void TRegistry::GetKeyNames(std::vector<std::string>& names) const {
  names.clear();
  if (!current_) return;
  for (DWORD i = 0;; ++i) {
    // Key names are read into a 256-byte buffer; as with value names, the first failing call ends
    // the list.
    char buf[256];
    DWORD len = sizeof buf;
    if (RegEnumKeyExA(current_, i, buf, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(buf, len);
  }
}

// registry_ keeps its default access mode (KEY_ALL_ACCESS), which writes and deletes use; reads
// switch it to KEY_READ for their call only.
KOARegistry::KOARegistry(HKEY root, const std::string& key_path) : key_path_(key_path) {
  registry_.RootKey = root;
}

// Opens the key for reading, runs f, and closes the key and restores the access mode whatever happens.
template <typename F>
auto KOARegistry::WithReadKey(bool create, F&& f) {
  // The guard's destructor also runs when f throws, such as on a read of a value of the wrong
  // type. No key stays open then, and the next write does not inherit read-only access.
  struct Restore {
    TRegistry& r;
    REGSAM access;
    ~Restore() {
      r.CloseKey();
      r.Access = access;
    }
  } restore{registry_, registry_.Access};
  registry_.Access = KEY_READ;
  const bool opened = registry_.OpenKey(key_path_, create);
  return f(opened);
}

namespace {
// One handler for the whole process, kept in a function-local static so that it exists before any
// instance's first write.
KOARegistry::WriteFailureHandler& FailureHandler() {
  static KOARegistry::WriteFailureHandler handler;
  return handler;
}
}  // namespace

// An empty function turns the reporting off, since WithWriteKey calls the handler only when it
// holds a target.
void KOARegistry::SetWriteFailureHandler(WriteFailureHandler Handler) {
  FailureHandler() = std::move(Handler);
}

template <typename F>
bool KOARegistry::WithWriteKey(const std::string& name, F&& f) {
  // saved becomes true only when the key opened and f returned without throwing.
  bool saved = false;
  try {
    if (registry_.OpenKey(key_path_, true)) {
      f();
      saved = true;
    }
  } catch (const ERegistryException&) {
    // A refused key or value leaves saved false: the failure is reported below with the store's error.
  }
  registry_.CloseKey();
  // CloseKey does not touch the recorded code, so this is the one left by the failed OpenKey or
  // Write. ERROR_ACCESS_DENIED is left unreported, which makes a root the user may not change
  // refuse quietly.
  const LONG error = registry_.LastError();
  if (!saved && error != ERROR_ACCESS_DENIED && FailureHandler()) FailureHandler()(name, error);
  return saved;
}

std::string KOARegistry::ReadString(const std::string& Name, const std::string& Default) {
  // A value of another type throws out of here after the guard has closed the key; ReadStringOr
  // turns that into Default.
  return WithReadKey(false, [&](bool opened) {
    return opened && registry_.ValueExists(Name) ? registry_.ReadString(Name) : Default;
  });
}

int KOARegistry::ReadInteger(const std::string& Name, int Default) {
  return WithReadKey(false, [&](bool opened) {
    return opened && registry_.ValueExists(Name) ? registry_.ReadInteger(Name) : Default;
  });
}

bool KOARegistry::ReadBool(const std::string& Name, bool Default) {
  return WithReadKey(false, [&](bool opened) {
    return opened && registry_.ValueExists(Name) ? registry_.ReadBool(Name) : Default;
  });
}

double KOARegistry::ReadFloat(const std::string& Name, double Default) {
  return WithReadKey(false, [&](bool opened) {
    return opened && registry_.ValueExists(Name) ? registry_.ReadFloat(Name) : Default;
  });
}

void KOARegistry::ReadNames(std::vector<std::string>& List) {
  // Emptied here so that a key that cannot be opened leaves the list empty rather than holding an
  // earlier listing.
  List.clear();
  WithReadKey(false, [&](bool opened) {
    if (opened) registry_.GetValueNames(List);
    return 0;
  });
}

bool KOARegistry::WriteString(const std::string& Name, const std::string& Value) {
  return WithWriteKey(Name, [&] { registry_.WriteString(Name, Value); });
}
bool KOARegistry::WriteInteger(const std::string& Name, int Value) {
  return WithWriteKey(Name, [&] { registry_.WriteInteger(Name, Value); });
}
bool KOARegistry::WriteBool(const std::string& Name, bool Value) {
  return WithWriteKey(Name, [&] { registry_.WriteBool(Name, Value); });
}
bool KOARegistry::WriteFloat(const std::string& Name, double Value) {
  return WithWriteKey(Name, [&] { registry_.WriteFloat(Name, Value); });
}

bool KOARegistry::ValueExists(const std::string& Name) {
  return WithReadKey(false, [&](bool opened) { return opened && registry_.ValueExists(Name); });
}

bool KOARegistry::KeyExists(const std::string& SubKey) {
  return WithReadKey(false, [&](bool opened) { return opened && registry_.KeyExists(SubKey); });
}

bool KOARegistry::DeleteValue(const std::string& Name) {
  // Opens with the store's full access mode and without creating, so deleting from a missing key
  // just answers false.
  const bool ok = registry_.OpenKey(key_path_, false) && registry_.DeleteValue(Name);
  registry_.CloseKey();
  return ok;
}

bool KOARegistry::DeleteKey(const std::string& SubKey) {
  const bool ok = registry_.OpenKey(key_path_, false) && registry_.DeleteKey(SubKey);
  registry_.CloseKey();
  return ok;
}

void KOARegistry::ReadSubKeys(std::vector<std::string>& List) {
  List.clear();
  // Passes create as true, so listing a missing key makes it and answers an empty list.
  WithReadKey(true, [&](bool opened) {
    if (opened) registry_.GetKeyNames(List);
    return 0;
  });
}

// Only the wrong-type exception is caught here, because a missing key or value already yields
// Default inside ReadInteger.
int KOARegistry::ReadIntegerOr(const std::string& Name, int Default) {
  try {
    return ReadInteger(Name, Default);
  } catch (const ERegistryException&) {
    return Default;
  }
}

bool KOARegistry::ReadBoolOr(const std::string& Name, bool Default) {
  try {
    return ReadBool(Name, Default);
  } catch (const ERegistryException&) {
    return Default;
  }
}

std::string KOARegistry::ReadStringOr(const std::string& Name, const std::string& Default) {
  try {
    return ReadString(Name, Default);
  } catch (const ERegistryException&) {
    return Default;
  }
}
