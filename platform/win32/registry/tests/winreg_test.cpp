/*
 * Tests the Win32-style API (RegCreateKeyExA, RegQueryValueExA and the rest) over the same
 * registry as koa::registry, so SetReadOnly and the TempRegistry fixture apply here too. The tests
 * check the Windows return codes, how handles behave, case-insensitive names, the buffer-size
 * rules for reading names and data, access rights, enumeration and the deletion of keys.
 */
#include "platform/win32/registry/winreg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32/registry/tests/temp_registry.h"

namespace {

using WinRegTest = TempRegistry;

// Creates or opens the key with full access and returns the handle. A failure is recorded without
// stopping the test.
HKEY MustCreate(HKEY parent, const char* path, DWORD* disposition = nullptr) {
  HKEY h = nullptr;
  EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, disposition),
            ERROR_SUCCESS);
  return h;
}

TEST_F(WinRegTest, OpenCreateAndClose) {
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\KOAHUB\\DiscTwin", 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);
  // A failed open leaves the output handle null.
  EXPECT_EQ(h, nullptr);
  DWORD disposition = 0;
  // The trailing backslash is accepted, and the disposition reports that a new key was made.
  h = MustCreate(HKEY_CURRENT_USER, "Software\\KOAHUB\\DiscTwin\\", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);  // closed handles are recognised, not used
  // Only the case differs from the earlier path, so the existing key is opened.
  h = MustCreate(HKEY_CURRENT_USER, "SOFTWARE\\koahub\\disctwin", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  HKEY same = nullptr;
  // A null subkey name opens the handle's own key again, as an independent handle.
  EXPECT_EQ(RegOpenKeyExA(h, nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);  // a second handle
  EXPECT_EQ(RegCloseKey(same), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  // Closing a predefined root handle succeeds.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // A value that was never returned by the API is refused as a handle.
  EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(uintptr_t{0x1234}), "x", 0, KEY_READ, &h),
            ERROR_INVALID_HANDLE);
}

TEST_F(WinRegTest, QueryFollowsTheBufferRules) {
  HKEY h = MustCreate(HKEY_CURRENT_USER, "Q");
  // Six bytes, so the terminator is included.
  ASSERT_EQ(RegSetValueExA(h, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>("hello"), 6), ERROR_SUCCESS);
  DWORD v = 42;
  ASSERT_EQ(RegSetValueExA(h, "Num", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
  // A DWORD given fewer than 4 bytes is refused.
  EXPECT_EQ(RegSetValueExA(h, "Bad", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 2),
            ERROR_INVALID_PARAMETER);
  // A null name writes the unnamed value, here as 3 bytes without a terminator.
  ASSERT_EQ(RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("def"), 3), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  // A null data pointer asks only for the type and size.
  EXPECT_EQ(RegQueryValueExA(h, "text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 6u);  // with the terminator
  char buf[16];
  // A 5-byte buffer is one byte short, so the call gives ERROR_MORE_DATA and writes the needed
  // size, 6, back.
  size = 5;
  EXPECT_EQ(RegQueryValueExA(h, "Text", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExA(h, "Text", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(buf, "hello");
  size = sizeof buf;
  // The empty name reads the value that was written with a null name.
  EXPECT_EQ(RegQueryValueExA(h, "", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "def");  // stored without a terminator, read with one
  DWORD out = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExA(h, "NUM", nullptr, &type, reinterpret_cast<BYTE*>(&out), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(out, 42u);
  // A data buffer without a size pointer is refused.
  EXPECT_EQ(RegQueryValueExA(h, "Num", nullptr, nullptr, reinterpret_cast<BYTE*>(&out), nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExA(h, "none", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueA(h, "Num"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(h, "Num"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(h);
}

// A handle opened with KEY_READ refuses value writes and subkey creation. A root made read-only
// refuses them even for a KEY_ALL_ACCESS request.
TEST_F(WinRegTest, AccessRightsOfAHandle) {
  HKEY w = MustCreate(HKEY_CURRENT_USER, "A");
  RegCloseKey(w);
  HKEY r = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_READ, &r), ERROR_SUCCESS);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExA(r, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExA(r, "New", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
  RegCloseKey(r);

  koa::registry::SetReadOnly(koa::registry::Root::LocalMachine, true);
  EXPECT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
      ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            ERROR_ACCESS_DENIED);
}

TEST_F(WinRegTest, EnumerationAndDeletion) {
  HKEY h = MustCreate(HKEY_CLASSES_ROOT, "CLSID\\{X}");
  for (const char* sub : {"ProgID", "InprocServer32", "Programmable"}) RegCloseKey(MustCreate(h, sub));
  const char* text = "a-rather-long-value";
  // The unnamed value is 20 bytes: 19 characters plus the terminator.
  RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), strlen(text) + 1);
  RegSetValueExA(h, "AppID", 0, REG_SZ, reinterpret_cast<const BYTE*>("{A}"), 4);

  std::string keys;
  char name[32];
  DWORD n = sizeof name;
  // n is reset before every call because each call writes the name length back. Subkeys come out
  // in case-insensitive alphabetical order.
  for (DWORD i = 0;
       (n = sizeof name, RegEnumKeyExA(h, i, name, &n, nullptr, nullptr, nullptr, nullptr)) == ERROR_SUCCESS;
       ++i) {
    // On success, the length written back excludes the terminator.
    EXPECT_EQ(n, strlen(name));
    keys += name + std::string(";");
  }
  EXPECT_EQ(keys, "InprocServer32;ProgID;Programmable;");
  n = 6;  // "ProgID" needs 7 with its terminator
  EXPECT_EQ(RegEnumKeyExA(h, 1, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  DWORD type = 0, size = 4;
  n = sizeof name;
  BYTE data[64];
  // A 4-byte data buffer cannot hold the 20-byte unnamed value, so the call gives ERROR_MORE_DATA
  // and the size is set to 20.
  EXPECT_EQ(RegEnumValueA(h, 0, name, &n, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, strlen(text) + 1);
  n = sizeof name;
  size = sizeof data;
  // Index 0 is the unnamed value, which was written first, so its name is empty and has length 0.
  EXPECT_EQ(RegEnumValueA(h, 0, name, &n, nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(n, 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(data), text);
  n = sizeof name;
  // Type and data pointers may be null when only the name is wanted.
  EXPECT_EQ(RegEnumValueA(h, 1, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "AppID");
  n = sizeof name;
  EXPECT_EQ(RegEnumValueA(h, 2, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  // The subkey is matched without regard to case, and a second delete finds nothing.
  EXPECT_EQ(RegDeleteKeyA(h, "progid"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(h, "ProgID"), ERROR_FILE_NOT_FOUND);
  HKEY clsid = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_ALL_ACCESS, &clsid), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(clsid, "{X}"), ERROR_ACCESS_DENIED);  // it has subkeys
  // The tree delete matches "{x}" without regard to case.
  EXPECT_EQ(RegDeleteTreeA(clsid, "{x}"), ERROR_SUCCESS);
  // Handle h still refers to the deleted key, so it now gets ERROR_KEY_DELETED.
  EXPECT_EQ(RegQueryValueExA(h, "AppID", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  n = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(clsid, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // Handles to deleted keys are still closed, to release them.
  RegCloseKey(h);
  RegCloseKey(clsid);
}

}  // namespace
