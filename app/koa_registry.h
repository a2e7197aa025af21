// The settings store: one registry root and key path, typed reads with a default, typed writes,
// existence tests, deletion and listing. No key stays open between calls.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win32/registry/winreg.h"

// Raised by the registry class on a value of the wrong type (the message names the value) and on a
// failed write.
class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The class library's registry class: a root, an access mode and at most one open key.
class TRegistry {
 public:
  explicit TRegistry(REGSAM access = KEY_ALL_ACCESS) : Access(access) {}
  ~TRegistry() { CloseKey(); }
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey = HKEY_CURRENT_USER;
  REGSAM Access;

  bool OpenKey(const std::string& key, bool can_create);
  // The system error code of the last OpenKey or write that failed (ERROR_SUCCESS after one that
  // succeeded).
  LONG LastError() const { return last_error_; }
  void CloseKey();
  bool HasKey() const { return current_ != nullptr; }

  bool ValueExists(const std::string& name) const;
  bool KeyExists(const std::string& sub_key) const;
  std::string ReadString(const std::string& name) const;
  int ReadInteger(const std::string& name) const;
  bool ReadBool(const std::string& name) const { return ReadInteger(name) != 0; }
  double ReadFloat(const std::string& name) const;
  void WriteString(const std::string& name, const std::string& value) const;
  void WriteInteger(const std::string& name, int value) const;
  void WriteBool(const std::string& name, bool value) const { WriteInteger(name, value ? 1 : 0); }
  void WriteFloat(const std::string& name, double value) const;
  bool DeleteValue(const std::string& name) const;
  // Deletes the subkey with everything below it.
  bool DeleteKey(const std::string& sub_key) const;
  void GetValueNames(std::vector<std::string>& names) const;
  void GetKeyNames(std::vector<std::string>& names) const;

 private:
  std::vector<unsigned char> Read(const std::string& name, DWORD& type) const;
  void Write(const std::string& name, DWORD type, const void* data, DWORD size) const;
  HKEY current_ = nullptr;
  mutable LONG last_error_ = ERROR_SUCCESS;
};

class KOARegistry {
 public:
  KOARegistry(HKEY root, const std::string& key_path);
  ~KOARegistry() = default;
  KOARegistry(const KOARegistry&) = delete;
  KOARegistry& operator=(const KOARegistry&) = delete;

  // A missing key or value gives Default; a value of another type raises ERegistryException.
  std::string ReadString(const std::string& Name, const std::string& Default);
  int ReadInteger(const std::string& Name, int Default);
  bool ReadBool(const std::string& Name, bool Default);
  double ReadFloat(const std::string& Name, double Default);
  void ReadNames(std::vector<std::string>& List);
  // Writes create the key and answer whether the value was saved. A root the user may not change
  // refuses quietly; any other failure (the settings store busy beyond its bound, damaged, or not
  // writable) also goes to the write-failure handler, so that the program can say so.
  bool WriteString(const std::string& Name, const std::string& Value);
  bool WriteInteger(const std::string& Name, int Value);
  bool WriteBool(const std::string& Name, bool Value);
  bool WriteFloat(const std::string& Name, double Value);
  // Called on the failed write's thread with the value's name and the system error code.
  using WriteFailureHandler = std::function<void(const std::string& Name, LONG Error)>;
  static void SetWriteFailureHandler(WriteFailureHandler Handler);
  bool ValueExists(const std::string& Name);
  bool DeleteValue(const std::string& Name);
  bool DeleteKey(const std::string& SubKey);
  // Creates the key when it is missing.
  void ReadSubKeys(std::vector<std::string>& List);
  bool KeyExists(const std::string& SubKey);

  // The program's reads of its own settings: a value of the wrong type counts as missing, so a bad
  // setting can never stop the program.
  int ReadIntegerOr(const std::string& Name, int Default);
  bool ReadBoolOr(const std::string& Name, bool Default);
  std::string ReadStringOr(const std::string& Name, const std::string& Default);

 private:
  template <typename F>
  auto WithReadKey(bool create, F&& f);
  template <typename F>
  bool WithWriteKey(const std::string& name, F&& f);

  TRegistry registry_;
  std::string key_path_;
};
