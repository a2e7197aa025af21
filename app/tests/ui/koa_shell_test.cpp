/*
 * Covers the item-list helpers, display names, the browse callback and SelectDirectory of the
 * folder dialog. ListOf builds item lists by hand: a run of items, each led by a two-byte size
 * that counts itself, closed by two zero bytes. NameFolder and RecordingWindow stand in for the
 * shell folder and the dialog window, so each reply can be set and each message read back. The
 * file-system tests use ShellFixture for a root folder and replace the drive list and the browse
 * call with hooks, and the last test clears its hook again.
 */
#include "app/koa_shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/com/activation.h"
#include "platform/win32/shell/tests/shell_fixture.h"

namespace KOAUTILS {
namespace {

namespace fs = std::filesystem;
using koa::shell::IDListPtr;
using koa::shell::testing::ShellFixture;

// A list of items with these byte counts.
IDListPtr ListOf(std::initializer_list<std::uint16_t> counts) {
  // Two bytes for the terminating zero count, so {20, 14} gives 36.
  size_t total = 2;
  for (auto c : counts) total += c;
  IDListPtr p(CreatePIDL(static_cast<int>(total)));
  auto* b = reinterpret_cast<std::uint8_t*>(p.get());
  size_t at = 0;
  for (auto c : counts) {
    // Writes each count in host byte order as the first two bytes of its item. Each count must be
    // at least 2, to cover the count itself.
    std::memcpy(b + at, &c, 2);
    // Fills the rest of each item with one fixed nonzero byte.
    std::memset(b + at + 2, 0x5A, c - 2);
    at += c;
  }
  b[at] = b[at + 1] = 0;
  return p;
}

TEST(KoaShell, ItemListHelpers) {
  EXPECT_EQ(PIDLSize(ListOf({20, 14}).get()), 36);
  EXPECT_EQ(PIDLSize(ListOf({}).get()), 2);
  EXPECT_EQ(PIDLSize(nullptr), 0);
  IDListPtr both(ConcatPIDLs(ListOf({20}).get(), ListOf({14}).get()));
  EXPECT_EQ(PIDLSize(both.get()), 36);
  auto one = ListOf({20});
  // With one item, stripping the last one works in place and returns the list it was given.
  EXPECT_EQ(StripLastID(one.get()), one.get());
  EXPECT_EQ(StripLastID(nullptr), nullptr);
  // NextPIDL steps forward by the first item's own count, 20 bytes.
  EXPECT_EQ(NextPIDL(one.get()),
            reinterpret_cast<LPCITEMIDLIST>(reinterpret_cast<std::uint8_t*>(one.get()) + 20));
  IDListPtr copy(CopyPIDL(both.get()));
  EXPECT_EQ(std::memcmp(copy.get(), both.get(), 36), 0);
  // Copying the first of two items gives a one-item list, not the first item plus the second's count.
  IMalloc* m = nullptr;
  ASSERT_EQ(SHGetMalloc(&m), S_OK);
  // 20 bytes for the first item plus 2 for a new terminator gives 22.
  IDListPtr first(CopyITEMID(m, both.get()));
  m->Release();
  EXPECT_EQ(PIDLSize(first.get()), 22);
  IDListPtr tiny(CreatePIDL(2));  // a 2-byte block is zeroed within itself (the sanitizer checks)
  EXPECT_EQ(PIDLSize(tiny.get()), 2);
  // A size of zero yields no block, and DisposePIDL accepts null.
  EXPECT_EQ(CreatePIDL(0), nullptr);
  DisposePIDL(nullptr);
}

// A folder that answers display names in a chosen form.
struct NameFolder final : IShellFolder {
  // kind picks the STRRET form GetDisplayNameOf answers in, fail makes both the attribute and the
  // name queries fail, and offset is the byte offset returned for STRRET_OFFSET.
  UINT kind = STRRET_CSTR;
  bool fail = false;
  UINT offset = 4;
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // Counts are fixed because the folder lives on the stack and is never freed through Release.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT ParseDisplayName(void*, const char*, LPITEMIDLIST*) override { return E_NOTIMPL; }
  HRESULT EnumObjects(void*, DWORD, IEnumIDList**) override { return E_NOTIMPL; }
  HRESULT BindToObject(LPCITEMIDLIST, REFIID, void**) override { return E_FAIL; }
  HRESULT CompareIDs(std::intptr_t, LPCITEMIDLIST, LPCITEMIDLIST) override { return E_NOTIMPL; }
  HRESULT GetAttributesOf(UINT, LPCITEMIDLIST*, ULONG* inout) override {
    if (fail) return E_FAIL;
    *inout &= SFGAO_FOLDER;
    return S_OK;
  }
  HRESULT GetDisplayNameOf(LPCITEMIDLIST, DWORD flags, STRRET* out) override {
    if (fail) return E_FAIL;
    out->uType = kind;
    const char* text = (flags & SHGDN_FORPARSING) ? "/parsing/Name" : "Name";
    if (kind == STRRET_CSTR) std::strcpy(out->cStr, text);
    if (kind == STRRET_OFFSET) out->uOffset = offset;
    if (kind == STRRET_WSTR) {
      // The caller frees this with the task allocator. 32 bytes hold the longer name: 14 UTF-16
      // units, terminator included.
      out->pOleStr = static_cast<char16_t*>(CoTaskMemAlloc(32));
      std::u16string w = (flags & SHGDN_FORPARSING) ? u"/parsing/Nämé" : u"Nämé";
      std::memcpy(out->pOleStr, w.c_str(), (w.size() + 1) * 2);
    }
    return S_OK;
  }
};

TEST(KoaShell, DisplayNameOfEachKind) {
  // The text "inside" sits at byte 4 of this item, so the STRRET_OFFSET row reads it from the
  // item's own bytes.
  IDListPtr item(koa::shell::MakeItem(koa::shell::ItemKind::kEntry, 0, "inside"));
  NameFolder f;
  // UTF-16 names come back as UTF-8. A failed call and an offset beyond the item both give "0".
  const struct {
    UINT kind;
    bool fail;
    UINT offset;
    bool parsing;
    std::string want;
  } cases[] = {
      {STRRET_CSTR, false, 0, false, "Name"},
      {STRRET_CSTR, false, 0, true, "/parsing/Name"},
      {STRRET_WSTR, false, 0, false, "N\xC3\xA4m\xC3\xA9"},
      {STRRET_WSTR, false, 0, true, "/parsing/N\xC3\xA4m\xC3\xA9"},
      {STRRET_OFFSET, false, 4, false, "inside"},
      {STRRET_OFFSET, false, 4000, false, "0"},  // an offset outside the list is not read
      {STRRET_CSTR, true, 0, false, "0"},
  };
  for (const auto& c : cases) {
    f.kind = c.kind;
    f.fail = c.fail;
    f.offset = c.offset;
    EXPECT_EQ(DisplayName(&f, item.get(), c.parsing), c.want) << c.kind << " " << c.offset;
  }
  f.fail = false;
  EXPECT_TRUE(IsFolder(&f, item.get()));
  EXPECT_FALSE(HasChildrenFolders(&f, item.get()));
  f.fail = true;
  EXPECT_FALSE(IsFolder(&f, item.get()));
  // The parent cannot be bound: the folder is asked for the whole list.
  f.fail = false;
  f.kind = STRRET_CSTR;
  // BindToObject fails in NameFolder, so DisplayNameABS asks this folder itself about the whole
  // list.
  EXPECT_EQ(DisplayNameABS(&f, item.get(), false), "Name");
}

TEST(KoaShell, AbsoluteNamesGoThroughTheParent) {
  ShellFixture fx;
  fs::create_directories(fx.root + "/disk/Data");
  IShellFolder* desktop = nullptr;
  ASSERT_EQ(SHGetDesktopFolder(&desktop), S_OK);
  IDListPtr abs(koa::shell::ParseAbsolute(fx.root + "/disk/Data"));
  // The size before the call proves the absolute list is not shortened while its parent is split
  // off.
  const size_t before = koa::shell::IDListSize(abs.get());
  EXPECT_EQ(DisplayNameABS(desktop, abs.get(), false), "Data");
  EXPECT_EQ(DisplayNameABS(desktop, abs.get(), true), fx.root + "/disk/Data");
  EXPECT_EQ(koa::shell::IDListSize(abs.get()), before);  // the caller's list is untouched
  EXPECT_GE(ImageIndex(abs.get(), false, false), 0);
  // The third flag gives a different icon index from the plain call.
  EXPECT_NE(ImageIndex(abs.get(), false, true), ImageIndex(abs.get(), false, false));
  desktop->Release();
}

// Records what the callback sends to the dialog.
struct RecordingWindow final : BrowseWindow {
  bool top_most = false;
  // Stays -1 unless BFFM_ENABLEOK arrives, which tells "never disabled" apart from "disabled".
  int enable_ok = -1;  // -1: never sent
  std::string status, selection;
  std::intptr_t SendMessage(UINT msg, std::uintptr_t, std::intptr_t lParam) override {
    if (msg == BFFM_ENABLEOK) enable_ok = lParam != 0;
    if (msg == BFFM_SETSTATUSTEXTA) status = reinterpret_cast<const char*>(lParam);
    if (msg == BFFM_SETSELECTIONA) selection = reinterpret_cast<const char*>(lParam);
    return 0;
  }
  void MakeTopMost() override { top_most = true; }
};

TEST(KoaShell, OptionsDisableOkTable) {
  ShellFixture fx;
  for (const char* d : {"usb", "ram", "net", "disk/Data", "disk/ro"})
    fs::create_directories(fx.root + "/" + d);
  // The directory read-only case rests on this mode, while the cd drive is read-only through its
  // drive entry instead.
  chmod((fx.root + "/disk/ro").c_str(), 0555);
  fs::create_directory_symlink(fx.root + "/disk/Data", fx.root + "/disk/link");
  const std::string r = fx.root;
  // Replaces the system drive list so each root has a known drive type. The third field marks a
  // drive read-only.
  koa::shell::SetDriveSource([r] {
    using namespace koa::shell;
    return std::vector<ShellDrive>{{"/", DRIVE_FIXED, false},          {r + "/disk", DRIVE_FIXED, false},
                                   {r + "/cd", DRIVE_CDROM, true},     {r + "/usb", DRIVE_REMOVABLE, false},
                                   {r + "/ram", DRIVE_RAMDISK, false}, {r + "/net", DRIVE_REMOTE, false}};
  });
  const struct {
    KOASelDirParams options;
    std::string path;
    bool disabled;
  } cases[] = {
      {{NoDriveRoot}, "/", true},
      {{NoDriveRoot}, r + "/disk/Data", false},
      {{NoDriveRoot}, r + "/disk", true},
      {{}, r + "/disk", false},
      {{NoCdRom}, r + "/cd", true},
      {{NoRemovable, NoRamDisk, NoNetwork}, r + "/cd", false},
      {{NoRemovable}, r + "/usb", true},
      {{NoRamDisk}, r + "/ram", true},
      {{NoNetwork}, r + "/net", true},
      {{NoCdRom, NoRemovable, NoRamDisk}, r + "/net", false},
      {{NoShortcut}, r + "/disk/link", true},
      {{NoShortcut}, r + "/disk/Data", false},
      {{NoReadOnly}, r + "/disk/ro", true},
      {{NoReadOnly}, r + "/cd", true},  // a read-only drive
      {{NoReadOnly}, r + "/disk/Data", false},
  };
  for (const auto& c : cases) {
    TKOABrowseRecord record;
    record.Options = &c.options;
    IDListPtr pidl(koa::shell::ParseAbsolute(c.path));
    ASSERT_TRUE(pidl) << c.path;
    RecordingWindow w;
    EXPECT_EQ(BrowseCallback(&w, BFFM_SELCHANGED, reinterpret_cast<std::intptr_t>(pidl.get()),
                             reinterpret_cast<std::intptr_t>(&record)),
              0);
    // A disabled choice sends ENABLEOK with 0 and leaves the status empty. An allowed one sends
    // nothing about OK and shows the path as status.
    EXPECT_EQ(w.enable_ok, c.disabled ? 0 : -1) << c.path << " options " << int(c.options.bits);
    EXPECT_EQ(w.status, c.disabled ? "" : c.path) << c.path;
  }
  // No record, or a virtual folder without a path: OK is disabled.
  RecordingWindow w;
  IDListPtr data(koa::shell::ParseAbsolute(r + "/disk/Data"));
  BrowseCallback(&w, BFFM_SELCHANGED, reinterpret_cast<std::intptr_t>(data.get()), 0);
  EXPECT_EQ(w.enable_ok, 0);
  RecordingWindow v;
  TKOABrowseRecord record;
  IDListPtr computer(koa::shell::ParseAbsolute("computer:///"));
  BrowseCallback(&v, BFFM_SELCHANGED, reinterpret_cast<std::intptr_t>(computer.get()),
                 reinterpret_cast<std::intptr_t>(&record));
  EXPECT_EQ(v.enable_ok, 0);
}

TEST(KoaShell, SelectDirectoryThroughTheHook) {
  ShellFixture fx;
  fs::create_directories(fx.root + "/disk/Start");
  fs::create_directories(fx.root + "/disk/Chosen");
  std::string chosen = fx.root + "/disk/Chosen";
  RecordingWindow seen;
  std::string title;
  // Plays the dialog. It checks the title and flags, sends BFFM_INITIALIZED and then one selection
  // change to the callback, and hands back the chosen list, whose ownership passes to
  // SelectDirectory.
  koa::shell::SetBrowseForFolderHook([&](BROWSEINFO& bi) -> LPITEMIDLIST {
    title = bi.lpszTitle;
    EXPECT_EQ(bi.ulFlags, BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT | BIF_NEWDIALOGSTYLE);
    bi.lpfn(&seen, BFFM_INITIALIZED, 0, bi.lParam);
    IDListPtr pidl(koa::shell::ParseAbsolute(chosen));
    bi.lpfn(&seen, BFFM_SELCHANGED, reinterpret_cast<std::intptr_t>(pidl.get()), bi.lParam);
    return chosen.empty() ? nullptr : pidl.release();
  });
  std::string dir = fx.root + "/disk/Start";
  EXPECT_TRUE(SelectDirectory("Pick a folder", dir, {NoCdRom}, nullptr));
  EXPECT_EQ(dir, fx.root + "/disk/Chosen");
  EXPECT_EQ(title, "Pick a folder");
  // Initialisation made the window top-most and preselected the start folder, and the status shows
  // the new selection.
  EXPECT_TRUE(seen.top_most);
  EXPECT_EQ(seen.selection, fx.root + "/disk/Start");
  EXPECT_EQ(seen.status, fx.root + "/disk/Chosen");

  // Cancel leaves the folder as it was; a start folder longer than the system takes is not preselected.
  chosen.clear();
  seen = RecordingWindow{};
  // PATH_MAX characters plus the leading slash exceed the longest path the system takes.
  std::string too_long = "/" + std::string(PATH_MAX, 'x');
  EXPECT_FALSE(SelectDirectory("Pick", too_long, {}, nullptr));
  EXPECT_EQ(too_long, "/" + std::string(PATH_MAX, 'x'));
  // seen was reset above, so an empty selection proves no BFFM_SETSELECTIONA was sent for the long
  // path.
  EXPECT_EQ(seen.selection, "");
  // Clears the hook so later tests reach the normal browse call.
  koa::shell::SetBrowseForFolderHook(nullptr);
}

}  // namespace
}  // namespace KOAUTILS
