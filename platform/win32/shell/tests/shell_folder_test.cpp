/*
 * Tests the shell namespace end to end through its COM-style interfaces on a ShellFixture home and
 * drives: desktop contents, the Computer folder and its drives, parsing paths into item-id lists
 * and back, ordering, display names, attributes, desktop links and drive discovery from a mount
 * table. Folder holds one IShellFolder reference and releases it when it goes out of scope.
 * Desktop, Bind, Name and List wrap the calls each test repeats and turn failures into values a
 * check can compare ("0", "<failed>", a null folder), so a failure shows up in an expectation
 * rather than a crash.
 */
#include "platform/win32/shell/shell_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "platform/win32/shell/desktop_link.h"
#include "platform/win32/shell/tests/shell_fixture.h"
#include "platform/win32/system/drives.h"

namespace koa::shell {
namespace {

using testing::ShellFixture;
namespace fs = std::filesystem;

struct Folder {
  IShellFolder* f = nullptr;
  ~Folder() {
    if (f) f->Release();
  }
};

Folder Desktop() {
  Folder d;
  EXPECT_EQ(SHGetDesktopFolder(&d.f), S_OK);
  return d;
}

Folder Bind(IShellFolder* from, LPCITEMIDLIST pidl) {
  Folder out;
  // The HRESULT is ignored; callers check out.f before using the folder.
  from->BindToObject(pidl, IID_IShellFolder, reinterpret_cast<void**>(&out.f));
  return out;
}

std::string Name(IShellFolder* f, LPCITEMIDLIST pidl, DWORD flags) {
  STRRET s;
  // "0" marks a failure, so a mismatch prints readably in EXPECT_EQ.
  if (FAILED(f->GetDisplayNameOf(pidl, flags, &s))) return "0";
  std::string out;
  // The item is passed along because an offset-type result points into that item's bytes.
  return StrRetToString(s, pidl, out) ? out : "0";
}

std::vector<std::string> List(IShellFolder* f, DWORD flags) {
  IEnumIDList* e = nullptr;
  std::vector<std::string> names;
  if (FAILED(f->EnumObjects(nullptr, flags, &e))) return {"<failed>"};
  LPITEMIDLIST p;
  // Items are fetched one at a time until Next stops returning S_OK; each returned list belongs to
  // this loop and is freed once its name has been read.
  while (e->Next(1, &p, nullptr) == S_OK) {
    names.push_back(Name(f, p, SHGDN_INFOLDER));
    FreeIDList(p);
  }
  e->Release();
  return names;
}

TEST(ShellFolder, DesktopShowsTheVirtualFoldersThenTheDesktopEntries) {
  ShellFixture fx;
  fs::create_directory(fx.home + "/Desktop/Projects");
  fx.Touch(fx.home + "/Desktop/notes.txt");
  fx.Touch(fx.home + "/Desktop/.hidden");
  auto d = Desktop();
  // The virtual folders come first in fixed order, then the desktop's own folders; with only
  // SHCONTF_FOLDERS, the plain file and the hidden entry are left out.
  EXPECT_EQ(List(d.f, SHCONTF_FOLDERS),
            (std::vector<std::string>{"Home", "Computer", "Network", "Trash", "Settings", "Projects"}));
  auto all = List(d.f, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN);
  // Five virtual folders plus Projects, notes.txt and .hidden make 8.
  EXPECT_EQ(all.size(), 8u);
  // Special folders exist even where their places do not.
  fs::remove_all(fx.home + "/Desktop");
  for (int csidl :
       {CSIDL_DESKTOP, CSIDL_DRIVES, CSIDL_NETWORK, CSIDL_CONTROLS, CSIDL_BITBUCKET, CSIDL_PERSONAL}) {
    LPITEMIDLIST p = nullptr;
    EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, csidl, &p), S_OK) << csidl;
    FreeIDList(p);
  }
  // Only the five virtual folders remain.
  EXPECT_EQ(List(d.f, SHCONTF_FOLDERS).size(), 5u);
}

TEST(ShellFolder, ComputerListsTheDrivesAndPathsParseThroughTheirDrive) {
  ShellFixture fx;
  fs::create_directories(fx.root + "/disk/a/b");
  LPITEMIDLIST computer = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &computer), S_OK);
  IDListPtr cp(computer);
  auto d = Desktop();
  auto c = Bind(d.f, computer);
  ASSERT_TRUE(c.f);
  // The fixture's drives in source order, with the filesystem root shown as "File System" and the
  // others under their last path component.
  EXPECT_EQ(List(c.f, SHCONTF_FOLDERS), (std::vector<std::string>{"File System", "disk", "cd"}));

  const std::string deep = fx.root + "/disk/a/b";
  IDListPtr p(ParseAbsolute(deep));
  ASSERT_TRUE(p);
  // Computer, the drive (the longest root holding the path), a, b.
  EXPECT_EQ(IDListCount(p.get()), 4);
  EXPECT_EQ(ParsingNameOf(p.get()), deep);
  IDListPtr again(ParseAbsolute(fx.root + "//disk/a/b/"));
  // CompareCode takes the comparison result out of the HRESULT; doubled and trailing slashes parse
  // to the same item.
  EXPECT_EQ(CompareCode(d.f->CompareIDs(0, p.get(), again.get())), 0);
  char buf[MAX_PATH];
  EXPECT_TRUE(SHGetPathFromIDList(p.get(), buf));
  EXPECT_EQ(std::string(buf), deep);
  // Computer has no filesystem path, so the conversion fails.
  EXPECT_FALSE(SHGetPathFromIDList(computer, buf));

  // A path that does not exist, a ".." component, a relative path and the empty string each fail
  // to parse.
  for (const std::string& bad :
       {fx.root + "/disk/a/missing", fx.root + "/disk/a/../a", std::string("relative"), std::string("")})
    EXPECT_EQ(ParseAbsolute(bad), nullptr) << bad;
  // Each virtual folder's URI parses and comes back unchanged as its parsing name.
  for (const char* uri : {"computer:///", "network:///", "trash:///", "settings:///"}) {
    IDListPtr v(ParseAbsolute(uri));
    ASSERT_TRUE(v) << uri;
    EXPECT_EQ(ParsingNameOf(v.get()), std::string(uri));
  }
  EXPECT_EQ(SHGetFileInfo((fx.root + "/cd").c_str(), 0, nullptr, 0, SHGFI_ATTRIBUTES) != 0, true);
  EXPECT_EQ(GetDriveType(fx.root + "/cd/x"), DRIVE_CDROM);
  // Drive lookup matches whole path components, so cdx is not under cd and falls back to the fixed
  // root drive.
  EXPECT_EQ(GetDriveType(fx.root + "/cdx"), DRIVE_FIXED);  // whole components only
}

// Folders deep under long names, as a user's DVD collection can be: the path is handed out whole
// however long it is, up to what the system opens, and the item keeps its parsing name.
TEST(ShellFolder, LongPathsAreHandedOutWhole) {
  ShellFixture fx;
  const std::string base = fx.root + "/disk";
  // The lengths sit just below, at and well above 260 and reach PATH_MAX - 1.
  for (const size_t length : {size_t{259}, size_t{260}, size_t{900}, size_t{PATH_MAX - 1}}) {
    std::string path = base;
    // Each step appends a slash and up to 200 copies of the next letter, taking one byte off for
    // the slash, so the last component fills the remaining space and the path ends at exactly
    // length.
    for (char c = 'a'; path.size() < length; ++c)
      path += "/" + std::string(std::min<size_t>(200, length - path.size() - 1), c);
    ASSERT_EQ(path.size(), length);
    ASSERT_TRUE(fs::create_directories(path)) << length;
    IDListPtr p(ParseAbsolute(path));
    ASSERT_TRUE(p) << length;
    char buf[MAX_PATH];
    EXPECT_TRUE(SHGetPathFromIDList(p.get(), buf)) << length;
    EXPECT_EQ(std::string(buf), path) << length;
    auto d = Desktop();
    EXPECT_EQ(Name(d.f, p.get(), SHGDN_FORPARSING), path) << length;
    SHFILEINFO info{};
    EXPECT_NE(SHGetFileInfo(path.c_str(), 0, &info, sizeof info, SHGFI_ATTRIBUTES), 0u) << length;
    EXPECT_TRUE(info.dwAttributes & SFGAO_FOLDER) << length;
    // Every chain begins with an "a" component, so removing base/a clears the way for the next
    // length.
    fs::remove_all(base + "/a");
  }
}

TEST(ShellFolder, ComparisonIsExactAndOrdersFoldersFirst) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk";
  fx.Touch(dir + "/a");
  fx.Touch(dir + "/A");
  fx.Touch(dir + "/b");
  fs::create_directory(dir + "/z");
  auto d = Desktop();
  auto at = [&](const char* n) { return IDListPtr(ParseAbsolute(dir + "/" + n)); };
  auto a = at("a"), A = at("A"), b = at("b"), z = at("z"), a2 = at("a");
  const struct {
    LPCITEMIDLIST x, y;
    int sign;
  } cases[] = {{a.get(), a2.get(), 0}, {A.get(), a.get(), -1}, {a.get(), A.get(), 1},
               {a.get(), b.get(), -1}, {z.get(), a.get(), -1}, {b.get(), z.get(), 1}};
  // Expected order: "A" sorts before "a", "a" before "b", and the folder z before both files.
  for (const auto& c : cases) {
    const short code = CompareCode(d.f->CompareIDs(0, c.x, c.y));
    // Only the sign of the code is checked, not its size.
    EXPECT_EQ((code > 0) - (code < 0), c.sign) << ParsingNameOf(c.x) << " vs " << ParsingNameOf(c.y);
  }
  auto folder = Bind(d.f, IDListPtr(ParseAbsolute(dir)).get());
  ASSERT_TRUE(folder.f);
  // a, A, b and z are four distinct entries, so names differing only in case are not merged.
  EXPECT_EQ(List(folder.f, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS).size(), 4u);
}

TEST(ShellFolder, NamesOfEachKindAndCheckedOffsets) {
  ShellFixture fx;
  fx.Touch(fx.root + "/disk/file.txt");
  auto d = Desktop();
  IDListPtr abs(ParseAbsolute(fx.root + "/disk/file.txt"));
  auto parent = Bind(d.f, IDListPtr(ParseAbsolute(fx.root + "/disk")).get());
  ASSERT_TRUE(parent.f);
  LPCITEMIDLIST last = LastItem(abs.get());
  STRRET s;
  ASSERT_EQ(parent.f->GetDisplayNameOf(last, SHGDN_INFOLDER, &s), S_OK);
  // The name inside the folder comes back as an offset into the item rather than as a copy.
  EXPECT_EQ(s.uType, STRRET_OFFSET);
  std::string out;
  ASSERT_TRUE(StrRetToString(s, last, out));
  EXPECT_EQ(out, "file.txt");
  EXPECT_EQ(Name(parent.f, last, SHGDN_FORPARSING), fx.root + "/disk/file.txt");
  EXPECT_EQ(Name(d.f, abs.get(), SHGDN_FORPARSING), fx.root + "/disk/file.txt");
  // An offset past the list is refused rather than read.
  STRRET bad;
  bad.uType = STRRET_OFFSET;
  // 400 lies beyond the item's bytes, so StrRetToString must refuse it instead of reading past the
  // list.
  bad.uOffset = 400;
  EXPECT_FALSE(StrRetToString(bad, last, out));
  // A path comes back exactly, as 8-bit text when short and as wide text when long, also with bytes
  // that are not UTF-8 in it; and the name parses back to the same item.
  std::string long_dir = fx.root + "/disk";
  // Six components of one slash and 50 letters add 306 bytes, which makes these paths come back as
  // wide text in the table below.
  for (int i = 0; i < 6; ++i)
    fs::create_directory(long_dir += "/" + std::string(50, static_cast<char>('a' + i)));
  const struct {
    std::string path;
    UINT kind;
  } paths[] = {{long_dir, STRRET_WSTR},
               {fx.root + "/disk/bad\xFF\xC3name", STRRET_CSTR},
               {long_dir + "/bad\xFF\xC3name\xED\xA0\x80", STRRET_WSTR}};
  // For each path the result type must match the table, the text must convert back to the exact
  // bytes, and that text must parse to an item with the same name.
  for (const auto& p : paths) {
    SCOPED_TRACE(p.path);
    fs::create_directories(p.path);
    IDListPtr item(ParseAbsolute(p.path));
    ASSERT_TRUE(item);
    ASSERT_EQ(d.f->GetDisplayNameOf(item.get(), SHGDN_FORPARSING, &s), S_OK);
    EXPECT_EQ(s.uType, p.kind);
    ASSERT_TRUE(StrRetToString(s, item.get(), out));
    EXPECT_EQ(out, p.path);
    IDListPtr again(ParseAbsolute(out));
    ASSERT_TRUE(again);
    EXPECT_EQ(Name(d.f, again.get(), SHGDN_FORPARSING), p.path);
  }
  // SHGDN_NORMAL gives the display name, not the URI.
  EXPECT_EQ(Name(d.f, IDListPtr(ParseAbsolute("trash:///")).get(), SHGDN_NORMAL), "Trash");
}

TEST(ShellFolder, AttributesTable) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk";
  fs::create_directories(dir + "/withsub/sub");
  fs::create_directory(dir + "/empty");
  fx.Touch(dir + "/ro");
  chmod((dir + "/ro").c_str(), 0444);
  fs::create_directory_symlink(dir + "/withsub", dir + "/dirlink");
  fx.Touch(dir + "/web.desktop", "[Desktop Entry]\nType=Link\nURL=file:///tmp\n");
  fx.Touch(dir + "/app.desktop", "[Desktop Entry]\nType=Application\nExec=true\n");
  const struct {
    std::string path;
    ULONG set, clear;
  } cases[] = {
      {dir + "/withsub", SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_FILESYSTEM, SFGAO_LINK},
      {dir + "/empty", SFGAO_FOLDER, SFGAO_HASSUBFOLDER | SFGAO_READONLY},
      {dir + "/ro", SFGAO_READONLY, SFGAO_FOLDER},
      {dir + "/dirlink", SFGAO_FOLDER | SFGAO_LINK, 0},
      {dir + "/web.desktop", SFGAO_LINK, SFGAO_FOLDER},
      {dir + "/app.desktop", 0, SFGAO_LINK},
      {fx.root + "/cd", SFGAO_FOLDER | SFGAO_READONLY, 0},  // a read-only drive
      {"settings:///", SFGAO_FOLDER, SFGAO_HASSUBFOLDER | SFGAO_FILESYSTEM},
  };
  // For each entry every bit in set must be present and every bit in clear absent; a zero mask
  // checks nothing.
  for (const auto& c : cases) {
    SHFILEINFO info{};
    ASSERT_NE(SHGetFileInfo(c.path.c_str(), 0, &info, sizeof info, SHGFI_ATTRIBUTES), 0u) << c.path;
    EXPECT_EQ(info.dwAttributes & c.set, c.set) << c.path;
    EXPECT_EQ(info.dwAttributes & c.clear, 0u) << c.path;
  }
  SHFILEINFO closed{}, open{};
  // The same empty folder asked for twice, the second time with SHGFI_OPENICON, must map to the
  // closed and the open folder icon.
  SHGetFileInfo((dir + "/empty").c_str(), 0, &closed, sizeof closed, SHGFI_SYSICONINDEX);
  SHGetFileInfo((dir + "/empty").c_str(), 0, &open, sizeof open, SHGFI_SYSICONINDEX | SHGFI_OPENICON);
  EXPECT_EQ(SystemIconName(closed.iIcon), "folder");
  EXPECT_EQ(SystemIconName(open.iIcon), "folder-open");
}

// What the file viewer opens from a .desktop link: the folder of a file URL in its entry group.
TEST(ShellFolder, DesktopLinks) {
  const struct {
    const char* text;
    bool link;
    const char* path;
  } cases[] = {
      {"[Desktop Entry]\nType=Link\nURL=file:///media/dvd\n", true, "/media/dvd"},
      {"[Desktop Entry]\r\nURL=/home/a b\r\nType=Link\r\n", true, "/home/a b"},
      {"[Desktop Entry]\nType=Link\nURL=https://example.org/\n", true, ""},
      {"[Desktop Entry]\nType=Link\nURL=file:videos\n", true, ""},
      {"[Desktop Entry]\nType=Link\n[Other]\nURL=file:///etc\n", true, ""},
      {"[Other]\nType=Link\nURL=file:///etc\n", false, ""},
      {"[Desktop Entry]\nType=Application\nURL=file:///etc\n", false, ""},
      {"", false, ""},
  };
  // Per the table: a file URL or bare absolute path in the [Desktop Entry] group gives its path,
  // CRLF endings and key order aside; another URL scheme or a relative file URL gives an empty
  // path while still being a link; a key in another group is ignored; a non-Link type or empty
  // text is not a link.
  for (const auto& c : cases) {
    const DesktopLink link = ParseDesktopLink(c.text);
    EXPECT_EQ(link.is_link, c.link) << c.text;
    EXPECT_EQ(DesktopLinkPath(link), c.path) << c.text;
  }
  // Files: only regular ones named .desktop, never through a symbolic link.
  ShellFixture fx;
  // The same text is written under two names so the extension decides, and the .desktop file is
  // also reached through a symbolic link.
  fx.Touch(fx.root + "/dvd.desktop", cases[0].text);
  fx.Touch(fx.root + "/dvd.txt", cases[0].text);
  fs::create_symlink(fx.root + "/dvd.desktop", fx.root + "/via.desktop");
  EXPECT_EQ(DesktopLinkPath(ReadDesktopLink(fx.root + "/dvd.desktop")), "/media/dvd");
  EXPECT_FALSE(ReadDesktopLink(fx.root + "/dvd.txt").is_link);
  // Reading through the symbolic link is refused even though its target is a valid link file.
  EXPECT_FALSE(ReadDesktopLink(fx.root + "/via.desktop").is_link);
  EXPECT_FALSE(ReadDesktopLink(fx.root + "/missing.desktop").is_link);
}

}  // namespace
}  // namespace koa::shell

namespace koa::shell {
namespace {

TEST(ShellDrives, MountsUsersThinkOfAsDrives) {
  testing::ShellFixture fx;
  // Null restores the real drive source, which ScopedDriveSources then points at this test's
  // mountinfo, sys and dev paths.
  SetDriveSource(nullptr);  // the real source, over a mount table of our own
  const std::string info = fx.root + "/mountinfo";
  fx.Touch(info,
           "21 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
           "22 21 0:5 / /proc rw - proc proc rw\n"
           "23 21 0:6 / /run rw - tmpfs tmpfs rw\n"
           "24 21 8:17 / /media/u/USB\\040STICK rw - vfat /dev/sdb1 rw\n"
           "25 21 0:40 / /mnt/share rw - nfs4 server:/export rw\n"
           "26 21 8:1 /srv/data /mnt/bound rw - ext4 /dev/sda1 rw\n"
           "27 21 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n");
  sys::ScopedDriveSources sources({info, fx.root + "/sys", fx.root + "/dev"});
  std::vector<std::pair<std::string, unsigned>> got;
  // Only the share's type is compared; the other entries record 0 so just their roots are checked.
  for (const auto& d : Drives()) got.emplace_back(d.root, d.root == "/mnt/share" ? d.type : 0);
  // The mountinfo escape in the USB entry becomes a space; the proc, tmpfs, bind-mounted subfolder
  // and read-only squashfs entries are not listed, and the nfs4 share is a remote drive.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, unsigned>>{
                     {"/", 0}, {"/media/u/USB STICK", 0}, {"/mnt/share", DRIVE_REMOTE}}));
}

// Every optical drive the system reports is a drive: one without a disc is known by its device node
// and opens empty; one with a disc by the disc's mount point, wherever that is.
TEST(ShellDrives, EveryOpticalDriveWithOrWithoutADisc) {
  testing::ShellFixture fx;
  SetDriveSource(nullptr);
  const std::string info = fx.root + "/mountinfo";
  fx.Touch(info,
           "21 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
           "24 21 11:1 / /media/u/FILM ro - udf /dev/sr1 ro\n"
           "25 21 11:2 / /cdrom ro - iso9660 /dev/sr2 ro\n");
  // A fake sysfs tree: each block device gets a dev file with its major:minor number and a
  // device/type file, "5" for the sr devices and "0" for sda.
  for (const auto& [name, dev] :
       {std::pair{"sr0", "11:0"}, {"sr1", "11:1"}, {"sr2", "11:2"}, {"sda", "8:0"}}) {
    const std::string d = fx.root + "/sys/class/block/" + name;
    fs::create_directories(d + "/device");
    fx.Touch(d + "/dev", std::string(dev) + "\n");
    fx.Touch(d + "/device/type", std::string(name[1] == 'r' ? "5" : "0") + "\n");
  }
  sys::ScopedDriveSources sources({info, fx.root + "/sys", fx.root + "/dev"});
  const std::string sr0 = fx.root + "/dev/sr0";
  std::vector<std::tuple<std::string, unsigned, std::string>> got;
  for (const auto& d : Drives()) got.emplace_back(d.root, d.type, d.device);
  // sr1 and sr2 have discs and are listed by their mount points with their device nodes, while sr0
  // has none and is listed by its device node as its root; sda never appears.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, unsigned, std::string>>{
                     {"/", DRIVE_FIXED, ""},
                     {"/media/u/FILM", DRIVE_CDROM, fx.root + "/dev/sr1"},
                     {sr0, DRIVE_CDROM, sr0},
                     {"/cdrom", DRIVE_CDROM, fx.root + "/dev/sr2"}}));
  EXPECT_TRUE(IsEmptyDriveRoot(sr0));
  EXPECT_FALSE(IsEmptyDriveRoot("/media/u/FILM"));
  EXPECT_EQ(GetDriveType(sr0), DRIVE_CDROM);
  // Under Computer: the empty drive by name, a folder that opens empty, parsed back to itself.
  Folder desk = Desktop();
  LPITEMIDLIST computer = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &computer), S_OK);
  IDListPtr computer_id(computer);
  Folder drives = Bind(desk.f, computer);
  ASSERT_TRUE(drives.f);
  const auto names = List(drives.f, SHCONTF_FOLDERS);
  // The empty drive appears in Computer under a name built from its device name.
  EXPECT_NE(std::find(names.begin(), names.end(), "CD/DVD Drive (sr0)"), names.end());
  LPITEMIDLIST parsed = nullptr;
  ASSERT_EQ(desk.f->ParseDisplayName(nullptr, sr0.c_str(), &parsed), S_OK);
  IDListPtr empty_drive(parsed);
  EXPECT_EQ(ParsingNameOf(empty_drive.get()), sr0);
  // The empty drive has no filesystem path, yet it still binds below as a folder.
  EXPECT_FALSE(PathOfIDList(empty_drive.get()));
  Folder opened = Bind(desk.f, empty_drive.get());
  ASSERT_TRUE(opened.f);
  // The empty drive's folder lists nothing.
  EXPECT_TRUE(List(opened.f, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS).empty());
}

}  // namespace
}  // namespace koa::shell
