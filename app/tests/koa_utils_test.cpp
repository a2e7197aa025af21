/*
 * Exercises the file, disk, naming, version and shutdown helpers of KOAUTILS against real files
 * made under a fresh temporary folder for each test. Each test builds its tree with Write and
 * symbolic links, calls the helpers, and checks the results against literal values or against
 * system tools such as diff, df and objcopy. Two progress callbacks share globals with their test:
 * Record logs each (total, done) pair, and CancelLater raises the cancel flag the test points it
 * at. The shutdown test installs a runner hook and clears it afterwards, because the hook outlives
 * the test.
 */
#include "app/koa_utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/version_block.h"

namespace KOAUTILS {
namespace {

namespace fs = std::filesystem;

// Owns a unique folder for one test and removes it with all its contents when the test ends, so
// tests never see each other's files.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the trailing six X characters in place, so the template must be a writable
    // buffer; string::data gives one.
    std::string t = (fs::temp_directory_path() / "koa_utils_XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing if the tree is already gone or
    // cannot be fully removed.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Returns a string rather than a path, so a case can be concatenated and compared directly with
  // what the helpers return.
  std::string operator/(const std::string& s) const { return (path / s).string(); }
};

void Write(const std::string& p, const std::string& data) {
  // Creates any missing parent folders first, so a case can name a nested file such as
  // "t/sub/deeper/c" in one call.
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Utils, FileExistsWithTrailingSlashAndWildcards) {
  TempDir d;
  Write(d / "dir/a.txt", "1");
  Write(d / "dir/[a].txt", "22");
  fs::create_directory(d / "dir/sub");
  fs::create_symlink(d / "nowhere", d / "dir/dangling");
  // FileExists answers 0 for nothing, 1 for a file and 2 for a folder. Trailing or doubled slashes
  // still name the folder, and a link to nothing counts as absent. "*", "?" and "[...]" act as
  // patterns, so "dir/s*" finds the folder "sub", while "[b].txt" finds nothing either as a name
  // or as a pattern.
  const std::pair<std::string, int> cases[] = {
      {d / "dir/a.txt", 1},
      {d / "dir", 2},
      {d / "dir/", 2},
      {d / "dir//", 2},
      {d / "missing", 0},
      {d / "dir/*.txt", 1},
      {d / "dir/[a].txt", 1},
      {d / "dir/?.txt", 1},
      {d / "dir/s*", 2},
      {d / "dir/*.doc", 0},
      {d / "dir/dangling", 0},
      {"/", 2},
      {"", 0},
      {d / "dir/[b].txt", 0},
  };
  for (const auto& [p, expected] : cases) EXPECT_EQ(FileExists(p), expected) << p;
  EXPECT_TRUE(DirectoryExists(d / "dir/"));
  EXPECT_FALSE(DirectoryExists(d / "dir/a.txt"));
  // FileSize reads the literal name "[a].txt", which holds two bytes; a pattern that matches
  // nothing gives 0.
  EXPECT_EQ(FileSize(d / "dir/[a].txt"), 2u);
  EXPECT_EQ(FileSize(d / "dir/*.doc"), 0u);
}

// IsFile and DirectoryExists take the path as it stands: no pattern, no link to nothing.
TEST(Utils, IsFileAndDirectoryExistsTakeThePathAsItStands) {
  TempDir d;
  Write(d / "f", "x");
  Write(d / "[f]", "x");
  fs::create_symlink(d / "nowhere", d / "dangling");
  // "?" would match "f" as a pattern, yet both helpers answer false for it, so neither one expands
  // patterns.
  const struct {
    std::string path;
    bool file, folder;
  } cases[] = {
      {d / "f", true, false},        {d / "[f]", true, false},       {d.path.string(), false, true},
      {d / "missing", false, false}, {d / "dangling", false, false}, {d / "?", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFile(c.path), c.file) << c.path;
    EXPECT_EQ(DirectoryExists(c.path), c.folder) << c.path;
  }
}

TEST(Utils, SizesAndCountsIncludeHiddenFoldersButNotLinks) {
  TempDir d;
  Write(d / "t/a", std::string(100, 'a'));
  Write(d / "t/.hidden/b", std::string(20, 'b'));
  Write(d / "t/sub/deeper/c", std::string(3, 'c'));
  Write(d / "outside/big", std::string(5000, 'x'));
  fs::create_symlink(d / "outside", d / "t/link");
  // 100 + 20 + 3 = 123: the hidden folder counts, while the 5000 bytes behind the link do not.
  EXPECT_EQ(DirectorySize(d / "t"), 123u);
  EXPECT_EQ(FileCount(d / "t", false), 2);  // "a" and the link
  // With recursion the count is 4: "a", the link, ".hidden/b" and "sub/deeper/c". The link counts
  // as one entry and is not entered.
  EXPECT_EQ(FileCount(d / "t", true), 4);
  EXPECT_FALSE(IsDirectoryEmpty(d / "t"));
  fs::create_directory(d / "empty");
  EXPECT_TRUE(IsDirectoryEmpty(d / "empty"));
  // A folder that does not exist counts as empty.
  EXPECT_TRUE(IsDirectoryEmpty(d / "missing"));
}

// Every (total, done) pair the copy reports, in order; it is global, so the test clears it before
// use.
std::vector<std::pair<std::int64_t, std::int64_t>> g_progress;
// Matches the progress routine's parameter list. Only the byte total and the bytes done so far are
// kept, and the copy is always told to continue.
std::uint32_t Record(std::int64_t total, std::int64_t done, std::int64_t, std::int64_t, std::uint32_t,
                     std::uint32_t, int, int, void*) {
  g_progress.emplace_back(total, done);
  return PROGRESS_CONTINUE;
}
// Points at the same flag the test hands to CopyDirectory, so setting it here cancels the running
// copy.
int* g_cancel_flag = nullptr;
std::uint32_t CancelLater(std::int64_t, std::int64_t done, std::int64_t, std::int64_t, std::uint32_t,
                          std::uint32_t, int, int, void*) {
  // Raises the flag only once some bytes are done, so the cancel lands during the copy rather than
  // before it starts.
  if (done > 0) *g_cancel_flag = 1;
  return PROGRESS_CONTINUE;
}

TEST(Utils, CopyDirectoryCopiesEverythingAndNeverFollowsLinks) {
  TempDir d;
  Write(d / "src/a", std::string(1100000, 'a'));  // more than one chunk
  Write(d / "src/.hidden/b", "bb");
  Write(d / "src/x/y/z/c", "ccc");
  Write(d / "outside/secret", "s");
  fs::create_symlink(d / "outside", d / "src/x/link");
  // A relative link must be recreated with its text "a" as written, not resolved to an absolute
  // path.
  fs::create_symlink("a", d / "src/rel");
  g_progress.clear();
  // Neither "dst" nor "dst/new" exists yet; CopyDirectory creates both.
  ASSERT_TRUE(CopyDirectory(d / "src", d / "dst/new", Record, nullptr, 0));
  EXPECT_EQ(Read(d / "dst/new/a"), Read(d / "src/a"));
  EXPECT_EQ(Read(d / "dst/new/.hidden/b"), "bb");
  EXPECT_EQ(Read(d / "dst/new/x/y/z/c"), "ccc");
  EXPECT_TRUE(fs::is_symlink(d / "dst/new/x/link"));
  EXPECT_EQ(fs::read_symlink(d / "dst/new/rel"), "a");
  EXPECT_FALSE(fs::exists(d / "dst/new/x/link/secret.copy"));
  // The tree matches file for file (diff -r, links compared as links).
  const std::string diff = "diff -r --no-dereference " + (d / "src") + " " + (d / "dst/new") + " >/dev/null";
  EXPECT_EQ(std::system(diff.c_str()), 0);
  // Progress rises to the tree's total, which counts every file.
  ASSERT_FALSE(g_progress.empty());
  // 1100000 + 2 + 3 = 1100005. The two links add nothing, so the reported total equals
  // DirectorySize of the source.
  const std::int64_t total = static_cast<std::int64_t>(DirectorySize(d / "src"));
  EXPECT_EQ(total, 1100005);
  // Every report carries the same total, and the bytes done never fall from one report to the
  // next.
  for (std::size_t i = 0; i < g_progress.size(); ++i) {
    EXPECT_EQ(g_progress[i].first, total);
    if (i) {
      EXPECT_GE(g_progress[i].second, g_progress[i - 1].second);
    }
  }
  EXPECT_EQ(g_progress.back().second, total);
  // A source that is no folder is a failure, and nothing is created for it.
  EXPECT_FALSE(CopyDirectory(d / "missing", d / "dst2", nullptr, nullptr, 0));
  EXPECT_FALSE(fs::exists(d / "dst2"));
  // A regular file given as the source fails the same way.
  EXPECT_FALSE(CopyDirectory(d / "src/a", d / "dst3", nullptr, nullptr, 0));
  // Fail-if-exists on a second run reports the failure.
  EXPECT_FALSE(CopyDirectory(d / "src", d / "dst/new", nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS));
  // Cancelling midway answers false and leaves no partial file.
  int cancel = 0;
  g_cancel_flag = &cancel;
  EXPECT_FALSE(CopyDirectory(d / "src", d / "dst4", CancelLater, &cancel, 0));
  // No file "a" may remain under dst4, and the loop below checks that no name containing ".part"
  // is left anywhere in it.
  EXPECT_FALSE(fs::exists(d / "dst4/a"));
  for (const auto& e : fs::recursive_directory_iterator(d / "dst4"))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

TEST(Utils, DeleteDirectoryNeverReachesThroughLinks) {
  // Both modes run: keep=true empties the folder but leaves it in place, and keep=false removes
  // the folder too.
  for (bool keep : {true, false}) {
    TempDir d;
    Write(d / "t/a", "a");
    Write(d / "t/.hidden/b", "b");
    Write(d / "t/s/u/c", "c");
    Write(d / "keepme/precious", "p");
    fs::create_symlink(d / "keepme", d / "t/s/link");
    fs::create_symlink(d / "keepme", d / "topLink");
    // A link given as the folder itself is refused, even though it points at a real folder.
    EXPECT_FALSE(DeleteDirectory(d / "topLink", keep));
    // A trailing slash is accepted. The link inside t goes as a link, so "keepme/precious"
    // survives.
    EXPECT_TRUE(DeleteDirectory(d / "t/", keep));
    EXPECT_EQ(fs::exists(d / "t"), keep);
    if (keep) {
      EXPECT_TRUE(fs::is_empty(d / "t"));
    }
    EXPECT_EQ(Read(d / "keepme/precious"), "p");
    // A folder that is already absent counts as deleted.
    EXPECT_TRUE(DeleteDirectory(d / "missing", keep));
    // A link another user planted in a shared sticky folder, on the way to the folder, is not
    // followed (the rule of every output of the program).
    if (geteuid() == 0) {
      Write(d / "theirs/VIDEO_TS/v", "v");
      fs::create_directories(d / "shared");
      // 01777 makes the folder writable by everyone and sets the sticky bit, as on a shared
      // temporary folder.
      ASSERT_EQ(chmod((d / "shared").c_str(), 01777), 0);
      fs::create_symlink(d / "theirs", d / "shared/planted");
      // Gives the link an owner other than root, the running user.
      ASSERT_EQ(lchown((d / "shared/planted").c_str(), 4242, 4242), 0);
      // A path that passes through that link is refused, and the file behind it stays untouched.
      EXPECT_FALSE(DeleteDirectory(d / "shared/planted/VIDEO_TS", keep));
      EXPECT_EQ(Read(d / "theirs/VIDEO_TS/v"), "v");
    }
  }
}

TEST(Utils, PureTables) {
  // The expected texts show truncation, not rounding. 1048575 / 1024 is 1023.999 and reads "1023
  // kb"; 1101004800 / 1073741824 is about 1.0254 and reads "1.02 Gb". 1572864 is exactly 1.5 ×
  // 1048576 and is printed with two decimals. Sizes below 1024, negatives included, stay in bytes.
  const std::pair<std::int64_t, const char*> sizes[] = {
      {1023, "1023 bytes"},    {1024, "1 kb"},   {1048575, "1023 kb"}, {1572864, "1.50 Mb"},
      {1101004800, "1.02 Gb"}, {-5, "-5 bytes"}, {0, "0 bytes"},       {1048576 + 52429, "1.05 Mb"}};
  for (const auto& [n, t] : sizes) EXPECT_EQ(MinimizeFileSize(n), t) << n;
  EXPECT_EQ(VersionParts("3.1.0.27", 1), "3");
  EXPECT_EQ(VersionParts("3.1.0.27", 2), "3.1");
  EXPECT_EQ(VersionParts("3.1.0.27", 3), "3.1.0");
  EXPECT_EQ(VersionParts("3.1.0.27", 4), "3.1.0.27");
  EXPECT_EQ(VersionParts("abc", 2), "abc");
  EXPECT_EQ(VersionParts("1, 2, 3, 4", 2), "1.0");
  // An empty name passes, and each of the nine characters listed below fails on its own.
  EXPECT_TRUE(CheckFileName(""));
  EXPECT_TRUE(CheckFileName("movie.mpg"));
  for (const char* bad : {"a?b", "a/b", "a\\b", "a:b", "a*b", "a\"b", "a<b", "a>b", "a|b"})
    EXPECT_FALSE(CheckFileName(bad)) << bad;
  // Bit n stands for 'A' + n, and the lowest set bit wins. 0x8 has only bit 3, giving 'D'; 0x9 has
  // bit 0, giving 'A'. With no bit set among the low 26, the answer is '[', the character after
  // 'Z'.
  EXPECT_EQ(FirstDriveFromMask(0x8), 'D');
  EXPECT_EQ(FirstDriveFromMask(0x9), 'A');
  EXPECT_EQ(FirstDriveFromMask(0), '[');
  EXPECT_EQ(FirstDriveFromMask(1u << 26), '[');
  EXPECT_EQ(ExtractDrive("C:\\x"), "C");
  EXPECT_EQ(ExcludeDrive("C:\\x"), "\\x");
  // A UNC path has the drive "\" and keeps only "\x" once server and share are dropped. A POSIX
  // path has no drive and comes back whole.
  EXPECT_EQ(ExtractDrive("\\\\srv\\share\\x"), "\\");
  EXPECT_EQ(ExcludeDrive("\\\\srv\\share\\x"), "\\x");
  EXPECT_EQ(ExtractDrive("/home/x"), "");
  EXPECT_EQ(ExcludeDrive("/home/x"), "/home/x");
  // A file time counts as valid when either of its two halves is nonzero.
  EXPECT_FALSE(ValidFileTime({0, 0}));
  EXPECT_TRUE(ValidFileTime({0, 1}));
  EXPECT_TRUE(ValidFileTime({1, 0}));
}

TEST(Utils, GeneratedNamesAndTemporaryFiles) {
  TempDir d;
  // Numbering starts at _001 with three digits. In the next call the folder may end in a slash,
  // and with 001 to 003 taken the first free number is 004.
  EXPECT_EQ(GenerateFileName(d.path.string(), "clip", ".mpg"), d / "clip_001.mpg");
  for (const char* taken : {"clip_001.mpg", "clip_002.mpg", "clip_003.mpg"}) Write(d / taken, "");
  EXPECT_EQ(GenerateFileName(d.path.string() + "/", "clip", ".mpg"), d / "clip_004.mpg");
  // A dotted base name keeps its dots; every candidate differs.
  Write(d / "clip.v2_001.mpg", "");
  // Only the exact dotted name counts as taken: "clip.v2_001.mpg" exists, so the next name is
  // _002.
  EXPECT_EQ(GenerateFileName(d.path.string(), "clip.v2", ".mpg"), d / "clip.v2_002.mpg");
  for (int n = 1; n <= 99; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "full_%03d.x", n);
    Write(d / name, "");
  }
  // With 001 through 099 all taken, no name is returned, so candidates stop at 99.
  EXPECT_EQ(GenerateFileName(d.path.string(), "full", ".x"), "");

  ::setenv("TMPDIR", d.path.c_str(), 1);
  std::string tmp;
  // GetTempPathA follows TMPDIR and adds a trailing slash. GetTempFileNameA then creates the file
  // itself in that folder, with a name starting "KOA".
  ASSERT_TRUE(GetTempPathA(tmp));
  EXPECT_EQ(tmp, d.path.string() + "/");
  std::string name;
  ASSERT_TRUE(GetTempFileNameA(name));
  EXPECT_EQ(fs::path(name).parent_path(), d.path);
  EXPECT_EQ(fs::path(name).filename().string().rfind("KOA", 0), 0u);
  EXPECT_TRUE(fs::is_regular_file(name));
  ::unsetenv("TMPDIR");
}

TEST(Utils, DiskFreeAgreesWithDf) {
  // An empty path gives 0, and a UNC share path gives a fixed figure.
  EXPECT_EQ(DiskFree(""), 0);
  EXPECT_EQ(DiskFree("\\\\server\\share"), 209715200);
  TempDir d;
  std::int64_t free = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA(d.path.string(), free));
  // df -B1 prints the available bytes of the file system holding the folder; tail drops df's
  // header line.
  FILE* df = ::popen(("df -B1 --output=avail " + d.path.string() + " | tail -1").c_str(), "r");
  ASSERT_NE(df, nullptr);
  long long avail = 0;
  ASSERT_EQ(std::fscanf(df, "%lld", &avail), 1);
  ::pclose(df);
  // Other programs write meanwhile: allow 64 MiB of drift.
  EXPECT_NEAR(static_cast<double>(free), static_cast<double>(avail), 64.0 * 1024 * 1024);
  // A path not created yet still gets a figure, close to that of the folder it would be made in.
  EXPECT_NEAR(static_cast<double>(DiskFree(d / "not/yet/there")), static_cast<double>(free),
              64.0 * 1024 * 1024);
  // GetDiskFreeSpaceA, by contrast, fails on a missing path.
  EXPECT_FALSE(GetDiskFreeSpaceA(d / "missing", free));
}

TEST(Utils, VersionInfoFromTheElfSection) {
  TempDir d;
  // Builds the block as the program embeds it, for the given language and code-page pair, with
  // five string entries.
  const std::string block = koa::version::MakeVersionBlock(0x0409, 0x04b0,
                                                           {{"ProductName", "KOA Disc Twin"},
                                                            {"FileVersion", "1.2.3.4"},
                                                            {"CompanyName", "KOAHUB"},
                                                            {"LegalCopyright", "(c) KOAHUB"},
                                                            {"Comments", "a=b"}});
  Write(d / "block.txt", block);
  // A fixture ELF file: a copy of a system binary with the section added by objcopy.
  const std::string add = "objcopy --add-section .koa_version=" + (d / "block.txt") + " /bin/true " +
                          (d / "prog") + " 2>/dev/null";
  ASSERT_EQ(std::system(add.c_str()), 0);
  const std::string prog = d / "prog";
  const std::pair<const char*, const char*> keys[] = {
      {"ProductName", "KOA Disc Twin"}, {"FileVersion", "1.2.3.4"}, {"CompanyName", "KOAHUB"},
      {"LegalCopyright", "(c) KOAHUB"}, {"Comments", "a=b"},        {"Language", "English"},
      {"InternalName", "0.0.0.0"},      {"productname", "0.0.0.0"}, {"Unknown", "0.0.0.0"}};
  for (const auto& [k, v] : keys) EXPECT_EQ(GetVersionInfo(prog, k), v) << k;
  EXPECT_EQ(FileVersion(prog), "1.2.3.4");
  // FileVersion with a count keeps only that many leading dotted parts.
  EXPECT_EQ(FileVersion(prog, 2), "1.2");
  EXPECT_EQ(GetVersionInfo("/bin/true", "FileVersion"), "0.0.0.0");
  EXPECT_EQ(GetVersionInfo(d / "missing", "FileVersion"), "0.0.0.0");
  EXPECT_EQ(GetVersionInfo(d / "block.txt", "FileVersion"), "0.0.0.0");
  // What readelf sees is what we read.
  const auto section = koa::version::ReadElfSection(prog, ".koa_version");
  ASSERT_TRUE(section);
  EXPECT_EQ(*section, block);
}

TEST(Utils, ShutdownAsksTheSystemThroughTheRunner) {
  std::vector<std::vector<std::string>> calls;
  // The runner receives the argument list instead of a command being run. It reports success only
  // for the first call, so the second ShutdownWindows must return false.
  SetShutdownRunner([&](const std::vector<std::string>& argv) {
    calls.push_back(argv);
    return calls.size() == 1;
  });
  EXPECT_TRUE(ShutdownWindows(true, false));
  EXPECT_FALSE(ShutdownWindows(false, true));
  // As the two calls show, the first flag picks reboot over poweroff, and the second adds
  // --ignore-inhibitors.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"systemctl", "reboot"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"systemctl", "poweroff", "--ignore-inhibitors"}));
  // Clears the hook so it does not reach later tests.
  SetShutdownRunner(nullptr);
}

}  // namespace
}  // namespace KOAUTILS
