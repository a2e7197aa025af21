/*
 * Tests the shell's file operations inside a temporary ShellFixture tree: which typed names are
 * accepted, that creating and renaming never overwrite or move an entry out of its folder, and
 * that tree deletion stays inside the picked folder. Snapshot records a whole subtree as a map
 * from relative path to contents, so an equal snapshot taken before and after a refused or partial
 * operation proves nothing under it changed. The fixture registers its disk folder as a drive
 * root, so the protection rules for drive roots apply there.
 */
#include "platform/win32/shell/file_ops.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <map>

#include "platform/win32/shell/tests/shell_fixture.h"

namespace koa::shell {
namespace {

using testing::ShellFixture;
namespace fs = std::filesystem;

// Every entry under root (relative path -> file contents, "<dir>" or "-> target").
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // The iterator does not follow directory symlinks by default, so a link is recorded by its
  // target text rather than walked, and a change reached through a link shows up only in the
  // snapshot of the link's target.
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Keys are relative to root, so two snapshots of the same folder compare equal no matter where
    // the fixture root was created.
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) out[rel] = "<dir>";
    else {
      std::ifstream in(e.path());
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

TEST(FileOps, NamesTypedByTheUser) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {{"a", true}, {".hidden", true}, {"New Folder1", true}, {"", false}, {".", false},
               {"..", false}, {"../x", false}, {"a/b", false}, {std::string("a\0b", 3), false}};
  // Per the table, an empty name, ".", "..", a name holding a slash and a name holding a NUL byte
  // are refused, while a leading dot or a space is accepted; the string built with length 3 keeps
  // its embedded NUL.
  for (const auto& c : cases) EXPECT_EQ(IsValidEntryName(c.name), c.ok) << c.name;
  // Runs of slashes fold into one, and a trailing slash is kept.
  EXPECT_EQ(CollapseSlashes("//a///b/"), "/a/b/");
}

TEST(FileOps, CreateAndRenameNeverReplace) {
  ShellFixture fx;
  const std::string dir = fx.root + "/disk";
  EXPECT_EQ(CreateFolder(dir + "/New Folder"), OpResult::kOk);
  // Creating the same folder a second time reports kExists instead of succeeding silently.
  EXPECT_EQ(CreateFolder(dir + "/New Folder"), OpResult::kExists);
  fx.Touch(dir + "/keep.txt", "precious");
  fx.Touch(dir + "/other.txt", "other");
  // Taken after setup, so every refused rename below must leave this exact map.
  const auto before = Snapshot(dir);
  const struct {
    std::string from, to;
    OpResult want;
  } refused[] = {
      {dir + "/other.txt", dir + "/keep.txt", OpResult::kExists},
      {dir + "/other.txt", dir + "/New Folder", OpResult::kExists},
      {dir + "/other.txt", dir + "/..", OpResult::kBadName},
      {dir + "/other.txt", dir + "/.", OpResult::kBadName},
      {dir + "/other.txt", dir + "/../x", OpResult::kNotAPath},
      {dir + "/other.txt", fx.root + "/elsewhere.txt", OpResult::kBadName},
      {dir + "/missing", dir + "/new", OpResult::kNotFound},
      {"/other.txt", "/x.txt", OpResult::kNotFound},
      {"", "/x", OpResult::kNotAPath},
  };
  // Per the table: a target that already exists, file or folder, gives kExists; "." and ".." give
  // kBadName; a target outside the source's folder gives kBadName; a ".." component gives
  // kNotAPath; a source that does not exist gives kNotFound; and an empty source gives kNotAPath.
  for (const auto& c : refused) EXPECT_EQ(RenameEntry(c.from, c.to), c.want) << c.from << " -> " << c.to;
  // Equality shows that no refused call moved, created or truncated anything.
  EXPECT_EQ(Snapshot(dir), before);
  EXPECT_EQ(RenameEntry(dir + "/other.txt", dir + "/renamed.txt"), OpResult::kOk);
  EXPECT_TRUE(fs::exists(dir + "/renamed.txt"));
  EXPECT_EQ(RenameEntry(fx.root + "/disk", fx.root + "/disk2"), OpResult::kProtected);  // a drive root
}

TEST(FileOps, DeleteNeverFollowsLinksNorLosesKeptEntries) {
  ShellFixture fx;
  const std::string outside = fx.root + "/outside";
  fs::create_directories(outside + "/inner");
  fx.Touch(outside + "/inner/data", "outside data");
  const auto outside_before = Snapshot(outside);

  const std::string tree = fx.root + "/disk/tree";
  fs::create_directories(tree + "/sub/deeper");
  fx.Touch(tree + "/sub/deeper/f");
  fx.Touch(tree + "/.dotfile");
  fs::create_directory_symlink(outside, tree + "/sub/link-to-outside");
  fs::create_symlink(outside + "/inner/data", tree + "/file-link");
  // The tree holds a directory link and a file link pointing outside; the snapshot check after
  // this shows that only the links went, not what they point to.
  EXPECT_EQ(DeleteFolderTree(tree), OpResult::kOk);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(Snapshot(outside), outside_before);

  // The link itself picked: only the link goes.
  fs::create_directory_symlink(outside, fx.root + "/disk/picked-link");
  EXPECT_EQ(DeleteFolderTree(fx.root + "/disk/picked-link"), OpResult::kOk);
  // symlink_status looks at the link itself; exists on the plain path would follow it to the
  // outside folder, which is still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fx.root + "/disk/picked-link")));
  EXPECT_EQ(Snapshot(outside), outside_before);

  // Dot-folders and read-only files stay, and so does their folder; the rest goes.
  const std::string kept = fx.root + "/disk/kept";
  fs::create_directories(kept + "/.git/objects");
  fx.Touch(kept + "/readonly");
  chmod((kept + "/readonly").c_str(), 0444);
  fx.Touch(kept + "/plain");
  // kIncomplete means a partial delete: the plain file goes, while the dot-folder, the read-only
  // file and therefore the folder itself stay.
  EXPECT_EQ(DeleteFolderTree(kept), OpResult::kIncomplete);
  EXPECT_TRUE(fs::exists(kept + "/.git/objects"));
  EXPECT_TRUE(fs::exists(kept + "/readonly"));
  EXPECT_FALSE(fs::exists(kept + "/plain"));
  // Deleting the read-only file directly is refused with its own code.
  EXPECT_EQ(DeleteEntry(kept + "/readonly"), OpResult::kReadOnly);

  // An empty folder goes; a missing one fails.
  fs::create_directory(fx.root + "/disk/empty");
  EXPECT_EQ(DeleteFolderTree(fx.root + "/disk/empty"), OpResult::kOk);
  // The second call finds nothing left to delete.
  EXPECT_EQ(DeleteFolderTree(fx.root + "/disk/empty"), OpResult::kNotFound);
}

TEST(FileOps, ProtectedFoldersAreNeverDeleted) {
  ShellFixture fx;
  fx.Touch(fx.home + "/Desktop/on-desktop");
  fx.Touch(fx.root + "/disk/on-drive");
  const auto before = Snapshot(fx.root);
  // Home, Desktop, the trash files folder, a drive root, the filesystem root and the empty path
  // must each be refused with some code other than kOk.
  for (const std::string& p : {fx.home, fx.home + "/Desktop", fx.home + "/.local/share/Trash/files",
                              fx.root + "/disk", std::string("/"), std::string("")})
    EXPECT_NE(DeleteFolderTree(p), OpResult::kOk) << p;
  // Comparing the whole fixture root shows that no refused call deleted anything before giving up.
  EXPECT_EQ(Snapshot(fx.root), before);
}

TEST(FileOps, DeleteDoesNotEnterAnotherMount) {
  ShellFixture fx;
  const std::string tree = fx.root + "/disk/tree";
  fs::create_directories(tree + "/mnt");
  // Mounting needs privileges the test process may not have, so the test is skipped instead of
  // failing.
  if (mount("koa-test", (tree + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  fx.Touch(tree + "/mnt/on-other-fs", "keep");
  // A mount point picked directly is refused as a whole.
  EXPECT_EQ(DeleteFolderTree(tree + "/mnt"), OpResult::kProtected);
  // Deleting the parent stops at the mount point, so the parent stays and the call reports
  // kIncomplete.
  EXPECT_EQ(DeleteFolderTree(tree), OpResult::kIncomplete);
  EXPECT_TRUE(fs::exists(tree + "/mnt/on-other-fs"));
  // MNT_DETACH unmounts lazily, so the fixture's destructor can then remove the tree.
  umount2((tree + "/mnt").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace koa::shell
