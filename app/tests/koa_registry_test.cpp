/*
 * Tests the settings store KOARegistry against a registry kept in a fresh temporary folder for
 * each test. Reads must give the default when a value is missing, convert stored types, and throw
 * ERegistryException naming the value on a type they cannot read; the "Or" reads fall back to the
 * default instead. Writes must create the key and find it again under any spelling of its path. A
 * read-only root must refuse quietly, while a damaged database must be reported to the
 * write-failure handler. Key deletion, listing, and two processes writing at once are covered too.
 */
#include "app/koa_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/win32/registry/registry.h"

namespace {

namespace fs = std::filesystem;
namespace reg = koa::registry;

// The trailing backslash is optional: the write test reopens this key as
// "software\\koahub\\disctwin" and expects the same values.
const char* const kProgramKey = "Software\\KOAHUB\\DiscTwin\\";

// Each test works on a fresh registry folder.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the buffer must be writable. KOA_REGISTRY_DIR then
    // points the store at that folder, and the read-only variable is cleared so a leftover setting
    // cannot make writes fail.
    std::string t = (fs::temp_directory_path() / "koa_settings_XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    ::setenv("KOA_REGISTRY_DIR", dir_.c_str(), 1);
    ::unsetenv("KOA_REGISTRY_READONLY");
  }
  void TearDown() override {
    // Undoes the read-only machine root that the write test sets, so it does not carry into the
    // next test.
    reg::SetReadOnly(reg::Root::LocalMachine, false);
    fs::remove_all(dir_);
  }
  // Creates the program key under the current user and returns it, ignoring the status of the
  // call.
  static reg::Key Seed() { return reg::Key::Create(reg::Root::CurrentUser, kProgramKey).value; }
  fs::path dir_;
};

TEST_F(SettingsStore, ReadsGiveDefaultsTypedValuesOrTheError) {
  KOARegistry missing(HKEY_CURRENT_USER, "Software\\KOAHUB\\Nowhere\\");
  EXPECT_EQ(missing.ReadInteger("CurLang", 0), 0);
  EXPECT_EQ(missing.ReadString("x", "dflt"), "dflt");
  EXPECT_FALSE(missing.ValueExists("CurLang"));
  EXPECT_FALSE(
      reg::KeyExists(reg::Root::CurrentUser, "Software\\KOAHUB\\Nowhere"));  // a read creates nothing

  const reg::Key k = Seed();
  k.SetString("Empty", "");
  k.SetDword("Five", 5);
  // Stored as a DWORD, this must come back from ReadInteger as -1.
  k.SetDword("Minus", 0xFFFFFFFFu);
  k.SetExpandString("Expand", "%HOME%\\x");
  // A REG_SZ with a nul inside: ReadString stops at the first nul, giving "ab".
  k.SetValue("Nul", REG_SZ, std::vector<uint8_t>{'a', 'b', 0, 'c'});
  double d = 2.5;
  std::vector<uint8_t> eight(8);
  // The eight bytes of a double, stored as binary, must read back as 2.5, while the four-byte
  // binary "Four" must throw.
  std::memcpy(eight.data(), &d, 8);
  k.SetBinary("Float", eight);
  k.SetBinary("Four", std::vector<uint8_t>{1, 2, 3, 4});
  k.SetString("Text", "2");

  KOARegistry s(HKEY_CURRENT_USER, kProgramKey);
  EXPECT_EQ(s.ReadString("Empty", "dflt"), "");
  EXPECT_EQ(s.ReadString("Missing", "dflt"), "dflt");
  EXPECT_TRUE(s.ReadBool("Five", false));
  EXPECT_EQ(s.ReadInteger("Minus", 0), -1);
  EXPECT_EQ(s.ReadString("Expand", ""), "%HOME%\\x");
  EXPECT_EQ(s.ReadString("Nul", ""), "ab");
  EXPECT_DOUBLE_EQ(s.ReadFloat("Float", 0), 2.5);
  EXPECT_THROW(s.ReadFloat("Four", 0), ERegistryException);
  EXPECT_THROW(s.ReadString("Five", ""), ERegistryException);
  // The exception text must name the value that failed, here "Text".
  try {
    s.ReadInteger("Text", 0);
    ADD_FAILURE() << "no error";
  } catch (const ERegistryException& e) {
    EXPECT_NE(std::string(e.what()).find("Text"), std::string::npos);
  }
  // The store still works after the error, and the program's own reads fall back to the default.
  s.WriteInteger("After", 7);
  EXPECT_EQ(s.ReadInteger("After", 0), 7);
  // A text value read as an integer or a bool, or a DWORD read as a string, gives the default. A
  // DWORD read with ReadIntegerOr still gives its number, 5.
  EXPECT_EQ(s.ReadIntegerOr("Text", 0), 0);
  EXPECT_EQ(s.ReadBoolOr("Text", true), true);
  EXPECT_EQ(s.ReadStringOr("Five", "d"), "d");
  EXPECT_EQ(s.ReadIntegerOr("Five", 0), 5);
}

TEST_F(SettingsStore, WritesCreateTheKeyPersistAndFailSilentlyWhereReadOnly) {
  {
    KOARegistry s(HKEY_CURRENT_USER, kProgramKey);
    s.WriteBool("DelTemp", true);
    s.WriteString("Folder", "/media/dvd");
    s.WriteFloat("Ratio", -0.125);
    s.WriteInteger("CopyType", -3);
  }
  const reg::Key k = reg::Key::Open(reg::Root::CurrentUser, kProgramKey).value;
  ASSERT_TRUE(k.GetDword("DelTemp").ok());
  EXPECT_EQ(k.GetDword("DelTemp").value, 1u);
  KOARegistry again(HKEY_CURRENT_USER, "software\\koahub\\disctwin");  // same key, other spelling
  EXPECT_TRUE(again.ReadBool("deltemp", false));
  EXPECT_EQ(again.ReadString("Folder", ""), "/media/dvd");
  EXPECT_DOUBLE_EQ(again.ReadFloat("Ratio", 0), -0.125);
  EXPECT_EQ(again.ReadInteger("CopyType", 0), -3);
  std::vector<std::string> names;
  again.ReadNames(names);
  // Names come back in the order they were written.
  EXPECT_EQ(names, (std::vector<std::string>{"DelTemp", "Folder", "Ratio", "CopyType"}));

  // With the machine root read-only, the write returns false and stores nothing, and the failure
  // handler is not called.
  reg::SetReadOnly(reg::Root::LocalMachine, true);
  KOARegistry machine(HKEY_LOCAL_MACHINE, "Software\\KOAHUB\\");
  std::vector<std::string> failed;
  KOARegistry::SetWriteFailureHandler([&](const std::string& name, LONG) { failed.push_back(name); });
  EXPECT_FALSE(machine.WriteString("HelpPath", "/x"));
  EXPECT_EQ(machine.ReadString("HelpPath", "none"), "none");
  EXPECT_TRUE(failed.empty());  // a root the user may not change refuses quietly
  KOARegistry::SetWriteFailureHandler(nullptr);
}

// A settings store that cannot take the value (here a damaged database) answers false and tells the
// failure handler which value was lost; the database is left as it was.
TEST_F(SettingsStore, AWriteThatFailsIsReported) {
  // A first write makes the database file exist, so its opening bytes can then be overwritten.
  ASSERT_EQ(reg::SetString(reg::Root::CurrentUser, "Other", "x", "y"), reg::Status::Ok);
  const fs::path db = dir_ / "HKEY_CURRENT_USER.db";
  ASSERT_TRUE(fs::exists(db));
  {
    FILE* f = std::fopen(db.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_SET);
    std::fputs("not a database at all, nothing SQLite can read", f);
    std::fclose(f);
  }
  std::vector<std::pair<std::string, LONG>> failed;
  KOARegistry::SetWriteFailureHandler(
      [&](const std::string& name, LONG error) { failed.emplace_back(name, error); });
  KOARegistry s(HKEY_CURRENT_USER, kProgramKey);
  EXPECT_FALSE(s.WriteInteger("CopyType", 2));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, "CopyType");
  EXPECT_NE(failed[0].second, ERROR_SUCCESS);
  KOARegistry::SetWriteFailureHandler(nullptr);
}

// DeleteKey refuses an empty name and a key that is already gone, and removes nested subkeys with
// their parent. DeleteValue matches names without regard to case. ReadSubKeys clears the list
// first and creates a missing key.
TEST_F(SettingsStore, KeysDeleteRecursivelyAndListingCreates) {
  const reg::Key k = Seed();
  k.CreateSubKey("PathsInput\\0\\deeper").value.SetString("Path", "/a");
  k.CreateSubKey("PathsInput\\1").value.SetString("Path", "/b");
  k.CreateSubKey("Other").value.SetString("Path", "/c");
  KOARegistry s(HKEY_CURRENT_USER, kProgramKey);
  EXPECT_TRUE(s.KeyExists("PathsInput\\0"));
  EXPECT_FALSE(s.DeleteKey(""));
  EXPECT_TRUE(s.DeleteKey("PathsInput"));
  EXPECT_FALSE(s.DeleteKey("PathsInput"));
  EXPECT_FALSE(s.KeyExists("PathsInput"));
  EXPECT_TRUE(s.KeyExists("Other"));
  s.WriteInteger("v", 1);
  EXPECT_TRUE(s.DeleteValue("V"));
  EXPECT_FALSE(s.DeleteValue("v"));

  KOARegistry fresh(HKEY_CURRENT_USER, "Software\\KOAHUB\\Fresh");
  std::vector<std::string> list{"stale"};
  fresh.ReadSubKeys(list);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(reg::KeyExists(reg::Root::CurrentUser, "Software\\KOAHUB\\Fresh"));
  s.ReadSubKeys(list);
  EXPECT_EQ(list, std::vector<std::string>{"Other"});
}

TEST_F(SettingsStore, TwoProcessesWritingAtOnceLoseNothing) {
  // Each child makes 200 writes of its own names, so the parent must see all 400. The children
  // leave through _exit so they skip the test framework's exit handling.
  pid_t kids[2];
  for (int p = 0; p < 2; ++p) {
    kids[p] = ::fork();
    if (kids[p] == 0) {
      KOARegistry s(HKEY_CURRENT_USER, kProgramKey);
      for (int i = 0; i < 200; ++i) s.WriteInteger("p" + std::to_string(p) + "_" + std::to_string(i), i);
      ::_exit(0);
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  KOARegistry s(HKEY_CURRENT_USER, kProgramKey);
  std::vector<std::string> names;
  s.ReadNames(names);
  EXPECT_EQ(names.size(), 400u);
  EXPECT_EQ(s.ReadInteger("p1_199", -1), 199);
}

}  // namespace
