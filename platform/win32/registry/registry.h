// The registry: three roots (current user, local machine, classes root), each kept in its own SQLite
// database in the registry folder. Keys are separated by '\'; key and value names compare without
// regard to case and keep the case they were created with. Every operation is one transaction, so
// processes sharing the folder never lose each other's writes. No exception leaves this interface.
//
// The folder is $KOA_REGISTRY_DIR, else $XDG_CONFIG_HOME/koa/registry, else ~/.config/koa/registry.
// $KOA_REGISTRY_READONLY lists roots that refuse every change, e.g. "HKLM,HKCR".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace koa::registry {

enum class Root { CurrentUser, LocalMachine, ClassesRoot };

// Value types carry the numeric codes of the system's registry; other codes are kept as raw bytes.
enum class ValueType : uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ, stored and read back unexpanded
  Binary = 3,        // REG_BINARY
  Dword = 4,         // REG_DWORD, little-endian
};

enum class Status {
  Ok,
  NotFound,      // key or value missing
  TypeMismatch,  // the value exists with another type (or a DWORD that is not 4 bytes)
  AccessDenied,  // read-only root, deleting a root, deleting a key that has subkeys
  InvalidName,   // empty/over-long name component, NUL inside a name, too deep
  KeyDeleted,    // the key behind this handle was deleted
  TooLarge,      // value data over the size limit
  Busy,          // another process held the database longer than the busy timeout
  Corrupt,       // the database file is not a registry database
  IoError,       // the folder or file cannot be opened or created
};

const char* StatusText(Status status);

inline constexpr size_t kMaxKeyNameChars = 255;      // one component of a key path
inline constexpr size_t kMaxValueNameChars = 16383;  // a value name
inline constexpr size_t kMaxKeyDepth = 512;
inline constexpr size_t kMaxValueBytes = 16u << 20;

template <typename T>
struct Result {
  Status status = Status::Ok;
  T value{};

  Result(Status s) : status(s) {}  // NOLINT: an error converts implicitly
  Result(T v) : value(std::move(v)) {}
  bool ok() const { return status == Status::Ok; }
  explicit operator bool() const { return ok(); }
};

struct Value {
  uint32_t type = 0;
  std::vector<uint8_t> data;  // strings: UTF-8 text without terminator
};

struct ValueInfo {
  std::string name;  // as created; empty for the unnamed value
  uint32_t type = 0;
  uint64_t size = 0;
};

// A handle to an open key. It names the key by identity: a key deleted by anyone makes the handle
// answer KeyDeleted; a new key created later at the same path is a different key.
class Key {
 public:
  Key() = default;

  static Result<Key> Open(Root root, std::string_view path);    // never creates
  static Result<Key> Create(Root root, std::string_view path);  // creates every missing key
  // Create that also tells whether the key was new.
  static Result<Key> Create(Root root, std::string_view path, bool* created);

  Result<Key> OpenSubKey(std::string_view path) const;
  Result<Key> CreateSubKey(std::string_view path, bool* created = nullptr) const;
  bool SubKeyExists(std::string_view path) const;

  // Typed reads: NotFound when the value is missing, TypeMismatch when it has another type.
  Result<std::string> GetString(std::string_view name) const;  // REG_SZ or REG_EXPAND_SZ, to first NUL
  Result<uint32_t> GetDword(std::string_view name) const;
  Result<std::vector<uint8_t>> GetBinary(std::string_view name) const;
  Result<Value> GetValue(std::string_view name) const;  // any type, raw bytes
  bool ValueExists(std::string_view name) const;

  Status SetString(std::string_view name, std::string_view text) const;
  Status SetExpandString(std::string_view name, std::string_view text) const;
  Status SetDword(std::string_view name, uint32_t value) const;
  Status SetBinary(std::string_view name, std::span<const uint8_t> bytes) const;
  Status SetValue(std::string_view name, uint32_t type, std::span<const uint8_t> bytes) const;
  Status DeleteValue(std::string_view name) const;

  // Deletes the subkey at path when it has no subkeys of its own (its values go with it).
  // An empty path deletes this key itself.
  Status DeleteSubKey(std::string_view path) const;
  // Deletes the subkey at path with everything below it. An empty path empties this key: all its
  // subkeys and values go, the key itself stays.
  Status DeleteTree(std::string_view path) const;

  // Subkey names in case-insensitive order; values in the order they were first set.
  Result<std::vector<std::string>> SubKeyNames() const;
  Result<std::vector<ValueInfo>> Values() const;

  Root root() const { return root_; }
  const std::string& path() const { return path_; }  // as normalised, in the case it was asked for

 private:
  Key(Root root, int64_t id, std::string path) : root_(root), id_(id), path_(std::move(path)) {}
  friend struct KeyAccess;

  Root root_ = Root::CurrentUser;
  int64_t id_ = 0;  // 0: no key
  std::string path_;
};

// Path helpers: the components of a path without empty ones ("\a\\b\" gives a, b); the joined form.
std::vector<std::string_view> SplitPath(std::string_view path);
std::string NormalisePath(std::string_view path);
// The case-insensitive comparison form of a name (Unicode upper case of UTF-8 text; other bytes kept).
std::string FoldName(std::string_view name);

// Read-only roots: set by the program, or listed in $KOA_REGISTRY_READONLY. A root is read-only
// when either says so.
void SetReadOnly(Root root, bool readOnly);
bool IsReadOnly(Root root);

// The registry folder currently in use (from the environment at each call).
Result<std::string> Directory();
const char* RootName(Root root);  // "HKEY_CURRENT_USER", ...
// Opens root's database for writing and writes nothing: why a write into it would fail, if it would.
Status CheckWritable(Root root);

// One-call helpers for callers that touch a single value (class registration, settings).
Status SetString(Root root, std::string_view path, std::string_view name, std::string_view text);
Result<std::string> GetString(Root root, std::string_view path, std::string_view name);
// Several string values, creating their keys, in one transaction: all are written or none.
struct StringValue {
  std::string path;
  std::string name;
  std::string text;
};
Status SetStrings(Root root, std::span<const StringValue> values);
bool KeyExists(Root root, std::string_view path);
// Deletes the key at path and everything below it. The root itself cannot be deleted.
Status DeleteKeyTree(Root root, std::string_view path);
Result<std::vector<std::string>> SubKeyNames(Root root, std::string_view path);

}  // namespace koa::registry
