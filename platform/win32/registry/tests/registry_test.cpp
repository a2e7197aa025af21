/*
 * Exercises the koa::registry library, which keeps Windows-style keys and values in one database
 * file per root inside a folder chosen from the environment. Each test runs on the TempRegistry
 * fixture, so it starts with an empty folder and no read-only root. The tests cover path
 * normalising, names that ignore case but keep their first spelling, typed reads, handles that
 * outlive their deleted keys, read-only roots, size limits, damaged or linked database files, the
 * all-or-nothing batch write and how the folder is chosen.
 */
#include "platform/win32/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/win32/registry/tests/temp_registry.h"

namespace koa::registry {
namespace {

using RegistryTest = TempRegistry;

// Creates the key, or opens it if it already exists. A failure is recorded with the path and
// status text, but the test is not stopped, so the returned key may come from a failed result.
Key MustCreate(Root root, std::string_view path) {
  Result<Key> k = Key::Create(root, path);
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // that return void.
  EXPECT_TRUE(k.ok()) << path << ": " << StatusText(k.status);
  return k.value;
}

// Leading, trailing and repeated backslashes collapse, so `\a\` becomes `a` and `a\\b` becomes
// `a\b`. A forward slash is not a separator and stays part of the name.
TEST(RegistryPathTest, SeparatorsAreNormalised) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"\\", ""},
               {"\\\\\\", ""},
               {"a", "a"},
               {"\\a\\", "a"},
               {"a\\\\b", "a\\b"},
               {"\\\\a\\b\\\\c\\", "a\\b\\c"},
               {"a/b", "a/b"}};
  for (const Case& c : cases) EXPECT_EQ(NormalisePath(c.in), c.out) << c.in;
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirCreatedCase) {
  Key k = MustCreate(Root::CurrentUser, "\\Software\\KOAHUB\\\\DiscTwin\\");
  ASSERT_EQ(k.SetString("CurDir", "/home/x"), Status::Ok);
  ASSERT_EQ(k.SetDword("CURDIR", 7), Status::Ok);  // same value, new type and data

  // The key is found even though this path differs in case and has no doubled or outer
  // backslashes.
  Result<Key> again = Key::Open(Root::CurrentUser, "software\\koahub\\disctwin");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.GetDword("curdir").value, 7u);
  auto values = again.value.Values();
  // Writing "CURDIR" replaced the existing value instead of adding a second one, and the name
  // keeps its first spelling, "CurDir".
  ASSERT_EQ(values.value.size(), 1u);
  EXPECT_EQ(values.value[0].name, "CurDir");
  // Each parent key also keeps the spelling it was created with, here "KOAHUB".
  EXPECT_EQ(SubKeyNames(Root::CurrentUser, "SOFTWARE").value, std::vector<std::string>{"KOAHUB"});

  // Beyond ASCII: the same key under another case, distinct keys stay distinct.
  MustCreate(Root::CurrentUser, "Ärger\\Ωmega");
  EXPECT_TRUE(KeyExists(Root::CurrentUser, "äRGER\\ωMEGA"));
  // "Ärger" exists only as the parent of "Ωmega", but "Arger" without the umlaut is still a
  // different name.
  EXPECT_FALSE(KeyExists(Root::CurrentUser, "Arger"));
}

// Each typed getter accepts only its own kind of data: GetString takes both string types, GetDword
// takes only a 4-byte DWORD, and GetBinary takes binary data, even when it has zero bytes. A
// missing name gives NotFound for all three getters.
TEST_F(RegistryTest, TypedReadsReportMismatches) {
  Key k = MustCreate(Root::CurrentUser, "Types");
  ASSERT_EQ(k.SetString("sz", "text"), Status::Ok);
  ASSERT_EQ(k.SetExpandString("expand", "%HOME%\\x"), Status::Ok);
  // A value near the top of the 32-bit range checks that the DWORD comes back unsigned and whole.
  ASSERT_EQ(k.SetDword("dword", 0xFFFFFFFEu), Status::Ok);
  const uint8_t bytes[] = {0, 1, 2, 0xFF, 0, 0, 0, 0};
  ASSERT_EQ(k.SetBinary("bin", bytes), Status::Ok);
  // Zero-length binary data is still stored as a value, and it reads back as Ok and empty.
  ASSERT_EQ(k.SetBinary("empty", {}), Status::Ok);
  const uint8_t three[] = {1, 2, 3};
  ASSERT_EQ(k.SetValue("short", 4, three), Status::Ok);  // a REG_DWORD that is not 4 bytes
  ASSERT_EQ(k.SetValue("odd", 7, three), Status::Ok);    // some other type, kept as bytes

  struct Case {
    const char* name;
    Status asString, asDword, asBinary;
  } cases[] = {
      {"sz", Status::Ok, Status::TypeMismatch, Status::TypeMismatch},
      {"expand", Status::Ok, Status::TypeMismatch, Status::TypeMismatch},
      {"dword", Status::TypeMismatch, Status::Ok, Status::TypeMismatch},
      {"bin", Status::TypeMismatch, Status::TypeMismatch, Status::Ok},
      {"empty", Status::TypeMismatch, Status::TypeMismatch, Status::Ok},
      {"short", Status::TypeMismatch, Status::TypeMismatch, Status::TypeMismatch},
      {"odd", Status::TypeMismatch, Status::TypeMismatch, Status::TypeMismatch},
      {"missing", Status::NotFound, Status::NotFound, Status::NotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(k.GetString(c.name).status, c.asString) << c.name;
    EXPECT_EQ(k.GetDword(c.name).status, c.asDword) << c.name;
    EXPECT_EQ(k.GetBinary(c.name).status, c.asBinary) << c.name;
  }
  EXPECT_EQ(k.GetString("expand").value, "%HOME%\\x");  // never expanded
  EXPECT_EQ(k.GetDword("dword").value, 0xFFFFFFFEu);
  EXPECT_EQ(k.GetBinary("bin").value, std::vector<uint8_t>(bytes, bytes + 8));
  EXPECT_TRUE(k.GetBinary("empty").value.empty());
  // GetValue returns the raw type number and bytes, including for a type that no typed getter
  // accepts.
  Result<Value> odd = k.GetValue("odd");
  EXPECT_EQ(odd.value.type, 7u);
  EXPECT_EQ(odd.value.data.size(), 3u);

  // Text ends at its first NUL; the empty text is a value, not a missing one.
  const uint8_t withNul[] = {'a', 'b', 0, 'c'};
  // The data is four bytes of type 1, which GetString accepts as text, so the byte after the NUL
  // is dropped.
  ASSERT_EQ(k.SetValue("nul", 1, withNul), Status::Ok);
  EXPECT_EQ(k.GetString("nul").value, "ab");
  ASSERT_EQ(k.SetString("blank", ""), Status::Ok);
  Result<std::string> blank = k.GetString("blank");
  EXPECT_TRUE(blank.ok());
  EXPECT_EQ(blank.value, "");
}

// The empty name addresses a key's unnamed value. Values() lists it with an empty name, and it can
// be deleted once; a second delete reports NotFound.
TEST_F(RegistryTest, TheUnnamedValue) {
  // The path-taking SetString creates Koa.Thing and CLSID on the way, because the key can be
  // opened afterwards without having been created first.
  ASSERT_EQ(SetString(Root::ClassesRoot, "Koa.Thing\\CLSID", "", "{1234}"), Status::Ok);
  EXPECT_EQ(GetString(Root::ClassesRoot, "Koa.Thing\\CLSID", "").value, "{1234}");
  Key k = Key::Open(Root::ClassesRoot, "Koa.Thing\\CLSID").value;
  ASSERT_EQ(k.Values().value.size(), 1u);
  EXPECT_EQ(k.Values().value[0].name, "");
  EXPECT_EQ(k.DeleteValue(""), Status::Ok);
  EXPECT_EQ(k.DeleteValue(""), Status::NotFound);
  EXPECT_TRUE(k.Values().value.empty());
}

TEST_F(RegistryTest, ReadsNeverCreate) {
  // Nothing stored yet: reads answer "not found" without making the folder or a database.
  std::string sub = dir_ + "/not-yet";
  // The new folder lies inside dir_, so TearDown's remove_all clears it along with everything
  // else.
  setenv("KOA_REGISTRY_DIR", sub.c_str(), 1);
  EXPECT_EQ(Key::Open(Root::CurrentUser, "Software\\KOAHUB").status, Status::NotFound);
  EXPECT_EQ(GetString(Root::CurrentUser, "Software", "x").status, Status::NotFound);
  // Opening the root path "" succeeds even when no database exists, and it lists no subkeys.
  EXPECT_TRUE(Key::Open(Root::CurrentUser, "").value.SubKeyNames().value.empty());
  struct stat st;
  // stat fails here, which shows that none of the reads above created the folder.
  EXPECT_NE(stat(sub.c_str(), &st), 0);

  // With a database: reading a missing key leaves no key behind.
  MustCreate(Root::CurrentUser, "Software");
  Key software = Key::Open(Root::CurrentUser, "Software").value;
  // A failed OpenSubKey and the SubKeyExists call after it must leave no intermediate "KOAHUB" key
  // behind, and the empty SubKeyNames result confirms this.
  EXPECT_EQ(software.OpenSubKey("KOAHUB\\DiscTwin").status, Status::NotFound);
  EXPECT_FALSE(software.SubKeyExists("KOAHUB"));
  EXPECT_TRUE(software.SubKeyNames().value.empty());
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelowAndHandlesSeeIt) {
  Key a = MustCreate(Root::CurrentUser, "App\\PathsInput");
  MustCreate(Root::CurrentUser, "App\\PathsInput\\One\\Deep");
  Key deep = Key::Open(Root::CurrentUser, "App\\PathsInput\\One\\Deep").value;
  ASSERT_EQ(deep.SetString("v", "x"), Status::Ok);
  ASSERT_EQ(a.SetDword("Count", 2), Status::Ok);
  Key sibling = MustCreate(Root::CurrentUser, "App\\PathsOutput");
  ASSERT_EQ(sibling.SetString("keep", "me"), Status::Ok);
  Key app = Key::Open(Root::CurrentUser, "App").value;

  EXPECT_EQ(app.DeleteSubKey("PathsInput"), Status::AccessDenied);  // it has subkeys
  // The name is matched without regard to case, and the whole subtree goes, including One, Deep
  // and the value stored under Deep.
  EXPECT_EQ(app.DeleteTree("pathsinput"), Status::Ok);
  EXPECT_EQ(app.DeleteTree("PathsInput"), Status::NotFound);
  EXPECT_FALSE(KeyExists(Root::CurrentUser, "App\\PathsInput"));
  // The sibling key and its value survive the tree delete.
  EXPECT_EQ(app.SubKeyNames().value, std::vector<std::string>{"PathsOutput"});
  EXPECT_EQ(sibling.GetString("keep").value, "me");

  // A handle names its key, not its path: recreating the path does not revive it.
  EXPECT_EQ(deep.GetString("v").status, Status::KeyDeleted);
  MustCreate(Root::CurrentUser, "App\\PathsInput\\One\\Deep");
  // A new key now exists at the same path, but the old handle still refuses writes and subkeys, so
  // the new key never receives "v".
  EXPECT_EQ(deep.SetString("v", "y"), Status::KeyDeleted);
  EXPECT_EQ(deep.CreateSubKey("x").status, Status::KeyDeleted);
  EXPECT_FALSE(Key::Open(Root::CurrentUser, "App\\PathsInput\\One\\Deep").value.ValueExists("v"));

  // An empty path empties the key and keeps it; a root is never deleted.
  EXPECT_EQ(app.DeleteTree(""), Status::Ok);
  EXPECT_TRUE(KeyExists(Root::CurrentUser, "App"));
  EXPECT_TRUE(app.SubKeyNames().value.empty());
  // A lone backslash normalises to the empty path, so this asks to delete the root itself.
  EXPECT_EQ(DeleteKeyTree(Root::CurrentUser, "\\"), Status::AccessDenied);
  EXPECT_EQ(Key::Open(Root::CurrentUser, "").value.DeleteSubKey(""), Status::AccessDenied);
  // Deleting App by its path from the root succeeds and removes the key itself, unlike
  // DeleteTree("") above.
  EXPECT_EQ(DeleteKeyTree(Root::CurrentUser, "App"), Status::Ok);
  EXPECT_FALSE(KeyExists(Root::CurrentUser, "App"));
}

// Subkeys are listed in alphabetical order without regard to case: "Alpha" comes before "ALPHA2"
// because "alpha" is a prefix of "alpha2". Values are listed in the order they were first written.
TEST_F(RegistryTest, EnumerationOrder) {
  Key k = MustCreate(Root::LocalMachine, "Enum");
  for (const char* name : {"beta", "Alpha", "gamma", "ALPHA2"})
    MustCreate(Root::LocalMachine, std::string("Enum\\") + name);
  EXPECT_EQ(k.SubKeyNames().value, (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma"}));

  for (const char* name : {"z", "a", "m"}) ASSERT_EQ(k.SetString(name, name), Status::Ok);
  ASSERT_EQ(k.SetDword("Z", 1), Status::Ok);  // overwriting keeps the place
  std::vector<std::string> names;
  for (const ValueInfo& v : k.Values().value) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "m"}));
  // SetDword on "Z" replaced "z" in its first place, so entry 0 now reports type 4 and 4 bytes
  // while keeping the name "z".
  EXPECT_EQ(k.Values().value[0].type, 4u);
  EXPECT_EQ(k.Values().value[0].size, 4u);
}

// Each root has its own database, so the same path in two roots holds different values, and a
// third root sees neither.
TEST_F(RegistryTest, RootsAreSeparate) {
  ASSERT_EQ(SetString(Root::CurrentUser, "Software\\KOAHUB", "HelpPath", "user"), Status::Ok);
  ASSERT_EQ(SetString(Root::LocalMachine, "Software\\KOAHUB", "HelpPath", "machine"), Status::Ok);
  EXPECT_EQ(GetString(Root::CurrentUser, "Software\\KOAHUB", "HelpPath").value, "user");
  EXPECT_EQ(GetString(Root::LocalMachine, "Software\\KOAHUB", "HelpPath").value, "machine");
  EXPECT_FALSE(KeyExists(Root::ClassesRoot, "Software"));
}

// A root becomes read-only through SetReadOnly, or through KOA_REGISTRY_READONLY listing roots by
// short or long name in any case. Names in that list may be separated by commas or semicolons and
// padded with spaces, and unknown names are ignored. The variable is changed between cases without
// any reload, so IsReadOnly reflects its current value.
TEST_F(RegistryTest, ReadOnlyRoots) {
  Key existing = MustCreate(Root::LocalMachine, "Software\\KOAHUB");
  ASSERT_EQ(existing.SetString("HelpPath", "/h"), Status::Ok);
  MustCreate(Root::ClassesRoot, "CLSID");

  struct Case {
    const char* env;  // KOA_REGISTRY_READONLY, or null
    bool byApi;       // LocalMachine set read-only by the program
    bool hklm, hkcr, hkcu;
  } cases[] = {
      {nullptr, true, true, false, false},
      {"HKLM,hkcr", false, true, true, false},
      {" HKEY_LOCAL_MACHINE ; HKEY_CURRENT_USER", false, true, false, true},
      {"nonsense", false, false, false, false},
  };
  for (const Case& c : cases) {
    if (c.env)
      setenv("KOA_REGISTRY_READONLY", c.env, 1);
    else
      unsetenv("KOA_REGISTRY_READONLY");
    // In the later cases this clears the API flag set by the first case, leaving the variable
    // alone to decide.
    SetReadOnly(Root::LocalMachine, c.byApi);
    SCOPED_TRACE(c.env ? c.env : "by API");
    EXPECT_EQ(IsReadOnly(Root::LocalMachine), c.hklm);
    EXPECT_EQ(IsReadOnly(Root::ClassesRoot), c.hkcr);
    EXPECT_EQ(IsReadOnly(Root::CurrentUser), c.hkcu);
    Status denied = c.hklm ? Status::AccessDenied : Status::Ok;
    if (c.hklm) {
      EXPECT_EQ(existing.SetString("HelpPath", "/other"), Status::AccessDenied);
      EXPECT_EQ(existing.DeleteValue("HelpPath"), Status::AccessDenied);
      EXPECT_EQ(Key::Create(Root::LocalMachine, "Software\\New").status, Status::AccessDenied);
      EXPECT_EQ(DeleteKeyTree(Root::LocalMachine, "Software"), Status::AccessDenied);
      // Create on an existing key only opens it, so it is allowed on a read-only root.
      EXPECT_TRUE(Key::Create(Root::LocalMachine, "software\\koahub").ok());  // opening is fine
      EXPECT_EQ(GetString(Root::LocalMachine, "Software\\KOAHUB", "HelpPath").value, "/h");
    } else {
      // In this branch the expected status is always Ok, and writing "/h" keeps the stored value
      // that the next case checks.
      EXPECT_EQ(existing.SetString("HelpPath", "/h"), denied);
    }
    EXPECT_EQ(SetString(Root::ClassesRoot, "CLSID", "x", "y"), c.hkcr ? Status::AccessDenied : Status::Ok);
    EXPECT_EQ(SetString(Root::CurrentUser, "S", "x", "y"), c.hkcu ? Status::AccessDenied : Status::Ok);
  }
  // None of the refused Create calls left a key behind.
  EXPECT_FALSE(KeyExists(Root::LocalMachine, "Software\\New"));
}

TEST_F(RegistryTest, NameLimits) {
  Key k = MustCreate(Root::CurrentUser, "Limits");
  std::string longest(kMaxKeyNameChars, 'k');
  std::string longestWide;
  // "é" takes two bytes in UTF-8, so this name has twice kMaxKeyNameChars bytes but only
  // kMaxKeyNameChars characters, and it is accepted.
  for (size_t i = 0; i < kMaxKeyNameChars; ++i) longestWide += "é";  // counted in characters
  EXPECT_TRUE(k.CreateSubKey(longest).ok());
  EXPECT_TRUE(k.CreateSubKey(longestWide).ok());
  EXPECT_EQ(k.CreateSubKey(longest + "k").status, Status::InvalidName);
  // The length 3 keeps the embedded NUL inside the string, and a name containing a NUL is refused.
  EXPECT_EQ(k.CreateSubKey(std::string("a\0b", 3)).status, Status::InvalidName);
  EXPECT_EQ(k.SetString(std::string("a\0b", 3), "x"), Status::InvalidName);
  EXPECT_EQ(k.SetString(std::string(kMaxValueNameChars + 1, 'v'), "x"), Status::InvalidName);
  EXPECT_EQ(k.SetString(std::string(kMaxValueNameChars, 'v'), "x"), Status::Ok);

  std::string deep;
  // This builds kMaxKeyDepth levels of "d". The trailing backslash is removed by normalising, so
  // one more level goes past the limit.
  for (size_t i = 0; i < kMaxKeyDepth; ++i) deep += "d\\";
  EXPECT_EQ(Key::Create(Root::CurrentUser, deep).status, Status::Ok);
  EXPECT_EQ(Key::Create(Root::CurrentUser, deep + "one-more").status, Status::InvalidName);
  // Deleting the top "d" removes every level below it.
  EXPECT_EQ(DeleteKeyTree(Root::CurrentUser, "d"), Status::Ok);
  EXPECT_FALSE(KeyExists(Root::CurrentUser, "d"));

  // One byte over kMaxValueBytes is refused with TooLarge.
  std::vector<uint8_t> big(kMaxValueBytes + 1);
  EXPECT_EQ(k.SetBinary("big", big), Status::TooLarge);
}

// A 4096-byte file of 'x' in the database's place makes both reads and writes on that root report
// Corrupt. The other roots keep working.
TEST_F(RegistryTest, DamagedDatabaseIsReportedNotUsed) {
  {
    std::ofstream f(dir_ + "/HKEY_CURRENT_USER.db", std::ios::binary);
    f << std::string(4096, 'x');
  }
  EXPECT_EQ(Key::Open(Root::CurrentUser, "Software").status, Status::Corrupt);
  EXPECT_EQ(SetString(Root::CurrentUser, "Software", "a", "b"), Status::Corrupt);
  EXPECT_EQ(SetString(Root::LocalMachine, "Software", "a", "b"), Status::Ok);  // other roots unharmed
}

TEST_F(RegistryTest, FoldersReachedThroughLinksWorkButALinkedDatabaseDoesNot) {
  namespace fs = std::filesystem;
  // A linked folder on the way (as a linked ~/.config) is followed, also before it holds anything.
  fs::create_directories(dir_ + "/real");
  // "config" is a link to "real", and the registry folder under it does not exist yet, so the
  // library must create koa/registry through the link.
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/config");
  setenv("KOA_REGISTRY_DIR", (dir_ + "/config/koa/registry").c_str(), 1);
  ASSERT_EQ(SetString(Root::ClassesRoot, "CLSID", "", "x"), Status::Ok);
  EXPECT_EQ(GetString(Root::ClassesRoot, "CLSID", "").value, "x");
  // The database ends up inside the link's target folder.
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/real/koa/registry/HKEY_CLASSES_ROOT.db"));
  // The database file itself may not be a link.
  fs::rename(dir_ + "/real/koa/registry/HKEY_CLASSES_ROOT.db", dir_ + "/elsewhere.db");
  // The database is replaced by a link that points to a file outside the folder.
  fs::create_symlink(dir_ + "/elsewhere.db", dir_ + "/real/koa/registry/HKEY_CLASSES_ROOT.db");
  // The test only requires that the write does not succeed; the exact status is left open.
  EXPECT_NE(SetString(Root::ClassesRoot, "CLSID", "", "y"), Status::Ok);
}

TEST_F(RegistryTest, ADamagedDatabaseIsNotWrittenTo) {
  const std::string file = dir_ + "/HKEY_CLASSES_ROOT.db";
  // The second time: in place of a database that was checked (written twice) and then removed,
  // whose inode number the new file may well be given.
  for (bool made_anew : {false, true}) {
    SCOPED_TRACE(made_anew ? "made anew" : "new");
    std::filesystem::remove(file);
    if (made_anew) {
      // Two writes to a fresh database come first; after that, the file is removed.
      ASSERT_EQ(SetString(Root::ClassesRoot, "Old", "v", "w"), Status::Ok);
      ASSERT_EQ(SetString(Root::ClassesRoot, "Old", "v", "x"), Status::Ok);
      std::filesystem::remove(file);
    }
    std::vector<StringValue> many;
    // 200 keys with 40-character data make the file larger than three 4096-byte pages.
    for (int i = 0; i < 200; ++i) many.push_back({"K" + std::to_string(i), "v", std::string(40, 'a')});
    ASSERT_EQ(SetStrings(Root::ClassesRoot, many), Status::Ok);
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 3 * 4096u);
    // The cells of the second page are overwritten; its header stays, so writes would not notice.
    for (size_t i = 4096 + 2048; i < 2 * 4096; ++i) bytes[i] = static_cast<char>(i * 7);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The write must find the damage and refuse with Corrupt, rather than use the damaged
    // database.
    EXPECT_EQ(SetString(Root::ClassesRoot, "New", "v", "w"), Status::Corrupt);
    std::ifstream in(file, std::ios::binary);
    // The file is byte-for-byte the same as before, so nothing was written to it.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == bytes);  // untouched
  }
  // The text for Corrupt contains the word "corrupt".
  EXPECT_NE(std::string(StatusText(Status::Corrupt)).find("corrupt"), std::string::npos);
}

TEST_F(RegistryTest, SetStringsWritesAllOrNothing) {
  // Each StringValue holds a key path, a value name and the string data. The keys on the way are
  // created as needed.
  std::vector<StringValue> good = {{"A\\B", "", "one"}, {"A\\C", "x", "two"}};
  ASSERT_EQ(SetStrings(Root::ClassesRoot, good), Status::Ok);
  EXPECT_EQ(GetString(Root::ClassesRoot, "a\\b", "").value, "one");
  EXPECT_EQ(GetString(Root::ClassesRoot, "A\\C", "X").value, "two");
  // A bad name anywhere in the batch leaves the registry as it was.
  std::vector<StringValue> bad = {{"D", "", "new"}, {"E", std::string("a\0b", 3), "bad"}};
  EXPECT_NE(SetStrings(Root::ClassesRoot, bad), Status::Ok);
  EXPECT_FALSE(KeyExists(Root::ClassesRoot, "D"));
}

// KOA_REGISTRY_DIR wins if set, with its trailing slash removed. Otherwise an absolute
// XDG_CONFIG_HOME gets "/koa/registry" appended. A relative or missing XDG_CONFIG_HOME falls back
// to HOME plus "/.config/koa/registry".
TEST_F(RegistryTest, FolderFromTheEnvironment) {
  const char* saved[] = {"KOA_REGISTRY_DIR", "XDG_CONFIG_HOME", "HOME"};
  std::string keep[3];
  // The original values are saved, so the environment can be put back after the cases change it.
  for (int i = 0; i < 3; ++i) keep[i] = getenv(saved[i]) ? getenv(saved[i]) : "";
  struct Case {
    const char *dir, *xdg, *home, *want;
  } cases[] = {
      {"/r/", "/x", "/h", "/r"},
      {nullptr, "/x", "/h", "/x/koa/registry"},
      {nullptr, "relative", "/h", "/h/.config/koa/registry"},
      {nullptr, nullptr, "/h", "/h/.config/koa/registry"},
  };
  for (const Case& c : cases) {
    const char* values[] = {c.dir, c.xdg, c.home};
    for (int i = 0; i < 3; ++i) values[i] ? setenv(saved[i], values[i], 1) : unsetenv(saved[i]);
    EXPECT_EQ(Directory().value, c.want);
  }
  for (int i = 0; i < 3; ++i) setenv(saved[i], keep[i].c_str(), 1);
  // XDG_CONFIG_HOME is removed again if it had no value, because the loop above left it set to an
  // empty string.
  if (keep[1].empty()) unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace koa::registry
