/*
 * Tests for the file helpers: how KindOf tells files, folders and links apart with and without
 * following links, that WriteFileAtomic leaves the whole new content and no temporary files, when
 * FreeBytes answers, how user-dirs.dirs entries and XDG variables give the special folders, and
 * that the runtime folder must be private. Each test works in its own TempDir; environment
 * variables are shared by the whole process, so the tests unset most of what they set.
 */
#include "platform/win32/system/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace koa::sys {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer.
    std::string t = (fs::temp_directory_path() / "koa_sys_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Files, KindOfTellsLinksFromTheirTargets) {
  TempDir d;
  std::ofstream(d.path / "f") << "x";
  fs::create_directory(d.path / "dir");
  fs::create_symlink(d.path / "dir", d.path / "link");
  fs::create_symlink(d.path / "nowhere", d.path / "dangling");
  // The kind expected when links are followed and when they are not: "dangling" is a symlink when
  // not followed but nothing when followed, since its target is missing.
  const struct {
    const char* name;
    PathKind follow, nofollow;
  } cases[] = {{"f", PathKind::kFile, PathKind::kFile},
               {"dir", PathKind::kDirectory, PathKind::kDirectory},
               {"link", PathKind::kDirectory, PathKind::kSymlink},
               {"dangling", PathKind::kNone, PathKind::kSymlink},
               {"missing", PathKind::kNone, PathKind::kNone}};
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf((d.path / c.name).string(), true), c.follow) << c.name;
    EXPECT_EQ(KindOf((d.path / c.name).string(), false), c.nofollow) << c.name;
  }
}

TEST(Files, AtomicWriteReplacesWholeOrLeavesNothing) {
  TempDir d;
  const auto target = d.path / "settings";
  ASSERT_TRUE(WriteFileAtomic(target.string(), "first"));
  ASSERT_TRUE(WriteFileAtomic(target.string(), "second, longer"));
  std::ifstream in(target);
  std::string s;
  std::getline(in, s);
  EXPECT_EQ(s, "second, longer");
  // The parent folders are missing, so this write fails; the count below shows that neither it nor
  // the writes before left a temporary file.
  EXPECT_FALSE(WriteFileAtomic((d.path / "no" / "such" / "x").string(), "data"));
  // Only the target is left: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
}

TEST(Files, FreeBytesOfExistingPathsOnly) {
  EXPECT_TRUE(FreeBytes("/").has_value());
  EXPECT_FALSE(FreeBytes("").has_value());
  EXPECT_FALSE(FreeBytes("/no/such/folder/here").has_value());
}

TEST(Files, UserDirsFileEntries) {
  const char* text =
      "# comment\n"
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
      "XDG_VIDEOS_DIR=\"$HOME/Filme/\"\n"
      "XDG_DOCUMENTS_DIR=\"/data/docs\"\n"
      "XDG_MUSIC_DIR=\"relative\"\n"
      "XDG_VIDEOS_DIRX=\"/wrong\"\n";
  // $HOME is replaced and the trailing slash dropped, so "$HOME/Filme/" gives "/home/u/Filme"; the
  // longer key XDG_VIDEOS_DIRX does not match.
  EXPECT_EQ(ParseUserDir(text, "XDG_VIDEOS_DIR", "/home/u"), "/home/u/Filme");
  EXPECT_EQ(ParseUserDir(text, "XDG_DOCUMENTS_DIR", "/home/u"), "/data/docs");
  // A relative value gives no path, and so does a key with no line.
  EXPECT_EQ(ParseUserDir(text, "XDG_MUSIC_DIR", "/home/u"), std::nullopt);
  EXPECT_EQ(ParseUserDir(text, "XDG_PICTURES_DIR", "/home/u"), std::nullopt);
}

TEST(Files, SpecialFoldersFollowTheXdgSettings) {
  TempDir d;
  const std::string home = d.path.string();
  fs::create_directories(d.path / "cfg");
  std::ofstream(d.path / "cfg" / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/cfg").c_str(), 1);
  ::unsetenv("XDG_VIDEOS_DIR");
  ::unsetenv("XDG_DOCUMENTS_DIR");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(SpecialFolderPath(SpecialFolder::kVideos), home + "/Filme");
  // The file has no documents entry, so the default under HOME is used.
  EXPECT_EQ(SpecialFolderPath(SpecialFolder::kDocuments), home + "/Documents");
  EXPECT_EQ(SpecialFolderPath(SpecialFolder::kConfig), home + "/cfg");
  EXPECT_EQ(SpecialFolderPath(SpecialFolder::kData), home + "/.local/share");
  ::setenv("XDG_DOCUMENTS_DIR", "/srv/docs/", 1);
  EXPECT_EQ(SpecialFolderPath(SpecialFolder::kDocuments), "/srv/docs");
  ::unsetenv("XDG_DOCUMENTS_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Files, RuntimeDirectoryIsPrivate) {
  TempDir d;
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", d.path.c_str(), 1);
  const std::string dir = UserRuntimeDirectory();
  ASSERT_FALSE(dir.empty());
  // Exactly owner read, write and execute, and nothing for group or others.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // A folder others can write into is refused.
  fs::permissions(dir, fs::perms::all);
  EXPECT_EQ(UserRuntimeDirectory(), "");
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace koa::sys
