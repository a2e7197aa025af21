/*
 * Exercises the main window's logic without a window. It covers loading the text table with and
 * without a German section, cutting UTF-8 strings by whole characters, and the source list's
 * entries and recent folders. It also covers finding a DVD's IFO file, the checks run before a
 * copy, and the copy plan. The checks reach the system only through CopyCheckServices callbacks,
 * so each test sets free space, answers, drive types and deletion itself. Scratch folders come
 * from mkdtemp and are removed when the test ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app/workflow/copy_checks.h"
#include "app/workflow/copy_plan.h"
#include "app/workflow/main_texts.h"
#include "app/workflow/source_info.h"
#include "engine/com/dvd_compactor3.h"
#include "platform/i18n/lang.h"

using namespace koa::vcl;
using koa::engine::kCopyCustom;
using koa::engine::kCopyNoExtras;
namespace fs = std::filesystem;

namespace {

// A fresh, uniquely named folder under the system temporary directory, removed with its contents
// on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "koa_workflow_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the writable buffer with a unique name and creates the
    // folder.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Creates the parent folders, then writes a file of size bytes of 'x'. A size of 0 leaves an empty
// file.
void Touch(const fs::path& p, std::size_t size = 0) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(size, 'x');
}

TEST(MainTexts, EveryIdentifierHasItsDefaultOrItsTranslation) {
  int count = 0;
  const TMainTextEntry* table = MainTextTable(count);
  // 91 entries for 90 identifiers, because one identifier fills two fields.
  ASSERT_EQ(count, 91);  // 90 identifiers, one of them with two fields; the player texts load apart
  // Without a language file: the English defaults.
  koa::i18n::TsiLangDispatcher d;
  koa::i18n::TsiLang lang("TfrmMain", &d);
  TMainWindowTexts texts;
  LoadMainTexts(&lang, texts);
  std::set<std::string> ids;
  for (int i = 0; i < count; ++i) {
    // Field is a pointer to a member of TMainWindowTexts, so each entry checks its own text field
    // against its default.
    EXPECT_EQ(texts.*table[i].Field, table[i].Default) << table[i].Id;
    ids.insert(table[i].Id);
  }
  // The set drops the repeated identifier, so it holds one fewer than the table.
  EXPECT_EQ(static_cast<int>(ids.size()), count - 1);  // "msgOpenError" serves two fields
  EXPECT_EQ(texts.msgOpenError, "DVD opening error.");
  EXPECT_EQ(texts.msgOpenErrorPlay, "Cannot play DVD.");
  EXPECT_EQ(texts.msgErrDVDContentProtect.find("content.\n\nIf"), 38u);
  // A German section translating every identifier ("msgCancel" left empty) gives the marker, or the
  // default where the text is empty.
  std::string sil = "[TfrmMain German]\n";
  // Every identifier gets "DE " plus its name, except msgCancel, whose empty value must fall back
  // to the English default.
  for (const auto& id : ids) sil += id + "=" + (id == "msgCancel" ? "" : "DE " + id) + "\n";
  d.SetTexts(koa::i18n::ParseSil(sil));
  // Switches the dispatcher to the language whose texts the German section supplies, as the
  // expectations below confirm.
  d.SetActiveLanguage(3);
  LoadMainTexts(&lang, texts);
  for (int i = 0; i < count; ++i) {
    const std::string want =
        std::string(table[i].Id) == "msgCancel" ? "Cancel" : "DE " + std::string(table[i].Id);
    EXPECT_EQ(texts.*table[i].Field, want) << table[i].Id;
  }
  // msgOpenErrorPlay shares the msgOpenError identifier, so it takes that identifier's
  // translation.
  EXPECT_EQ(texts.msgOpenErrorPlay, "DE msgOpenError");
}

TEST(MainTexts, CharactersAreCutWhole) {
  EXPECT_EQ(DropLastCharacter("Set output size (MB):"), "Set output size (MB)");
  // Each Cyrillic letter takes two bytes in UTF-8, so removing a byte instead of a character would
  // leave half a letter.
  EXPECT_EQ(DropLastCharacter("Размер:"), "Размер");
  EXPECT_EQ(DropLastCharacter("Размер"), "Разме");
  EXPECT_EQ(DropLastCharacter(""), "");
  // Counts characters, not bytes: 4 gives the three two-byte umlauts plus 'a'. A count above the
  // length returns the whole string.
  EXPECT_EQ(FirstCharacters("ÄÖÜabc", 4), "ÄÖÜa");
  EXPECT_EQ(FirstCharacters("abc", 32), "abc");
}

TEST(SourceList, AddRecentPathKeepsThreeNewestAboveTheHardDiskGroup) {
  TStringList items;
  AppendEntry(items, CaptionEntry, "Drives:");
  AppendEntry(items, DriveEntry, "/dev/sr0 (V M)", "/dev/sr0");
  AppendEntry(items, CaptionEntry, "HDD Folders:");
  AppendEntry(items, BrowseEntry, "Open DVD from folder...");
  auto texts = [&] {
    std::vector<std::string> v;
    for (int i = 0; i < items.Count(); ++i) v.push_back(items[i]);
    return v;
  };
  // The first recent path adds the "Recent:" caption at index 2 and the path at 3. A trailing
  // VIDEO_TS, in any case, is dropped, and the path ends with one slash.
  EXPECT_EQ(AddRecentPath(items, "/films/a/VIDEO_TS/", "Recent:"), 3);
  EXPECT_EQ(AddRecentPath(items, "/films/b", "Recent:"), 3);
  EXPECT_EQ(AddRecentPath(items, "/films/c/video_ts", "Recent:"), 3);
  // After b and c were inserted above it, a sits at index 5. Adding it again only returns that
  // index and moves nothing.
  EXPECT_EQ(AddRecentPath(items, "/films/a/", "Recent:"), 5);  // already there: only its index
  // At most three recent paths are kept: the new one goes to index 3 and the oldest, a, is
  // removed.
  EXPECT_EQ(AddRecentPath(items, "/films/d", "Recent:"), 3);   // the oldest (a) goes
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"Drives:", "/dev/sr0 (V M)", "Recent:", "/films/d/", "/films/c/",
                                      "/films/b/", "HDD Folders:", "Open DVD from folder..."}));
  // Each item carries an entry whose Text matches the item's string, and captions keep the caption
  // kind.
  for (int i = 0; i < items.Count(); ++i) EXPECT_EQ(EntryAt(items, i)->Text, items[i]);
  EXPECT_EQ(EntryAt(items, 2)->Kind, CaptionEntry);
  // Caption rows are skipped. -1 means there is nothing selectable in that direction.
  EXPECT_EQ(NextSelectable(items, 1, 1), 3);    // over the caption
  EXPECT_EQ(NextSelectable(items, 1, -1), -1);  // nothing above the first drive
  // From index 5 forward, the "HDD Folders:" caption at 6 is skipped, giving the browse entry at
  // 7.
  EXPECT_EQ(NextSelectable(items, 5, 1), 7);
  // Releases the entries attached to the items and empties the list.
  FreeEntries(items);
  EXPECT_EQ(items.Count(), 0);
}

TEST(SourceList, DvdIfoIsFoundWithoutCaseInTheFolderOrItsVideoTs) {
  TempDir t;
  Touch(t.path / "a" / "VIDEO_TS" / "VIDEO_TS.IFO");
  Touch(t.path / "b" / "video_ts" / "video_ts.ifo");
  Touch(t.path / "c" / "VIDEO_TS.IFO");
  // A VIDEO_TS folder with no IFO in it counts as no DVD, and so does a missing folder.
  fs::create_directories(t.path / "d" / "VIDEO_TS");
  const auto p = t.path.string();
  EXPECT_EQ(FindDvdIfo(p + "/a"), p + "/a/VIDEO_TS/VIDEO_TS.IFO");
  EXPECT_EQ(FindDvdIfo(p + "/a/"), p + "/a/VIDEO_TS/VIDEO_TS.IFO");
  EXPECT_EQ(FindDvdIfo(p + "/a/VIDEO_TS"), p + "/a/VIDEO_TS/VIDEO_TS.IFO");
  EXPECT_EQ(FindDvdIfo(p + "/b"), p + "/b/video_ts/video_ts.ifo");
  EXPECT_EQ(FindDvdIfo(p + "/c"), p + "/c/VIDEO_TS.IFO");
  EXPECT_EQ(FindDvdIfo(p + "/d"), "");
  EXPECT_EQ(FindDvdIfo(p + "/missing"), "");
  // Drops a trailing VIDEO_TS and the extra slashes, leaving the parent with a single trailing
  // slash.
  EXPECT_EQ(NormaliseDvdFolder("/x/VIDEO_TS//"), "/x/");
  EXPECT_EQ(NormaliseDvdFolder("/x"), "/x/");
}

// One fixture per row; each fails at exactly one step with its exact message.
TEST(CopyChecks, FixedOrderFirstFailureWins) {
  TempDir t;
  const std::string root = t.path.string();
  Touch(t.path / "dvd" / "VIDEO_TS" / "VIDEO_TS.IFO");
  fs::create_directories(t.path / "out");
  // The alias points at the source, so a target or temp folder named through it must be recognised
  // as the same folder.
  fs::create_symlink(t.path / "dvd", t.path / "alias");
  TMainWindowTexts T;
  koa::i18n::TsiLang lang("TfrmMain");
  LoadMainTexts(&lang, T);
  SourceInfo folder_src(FolderEntry, root + "/dvd/");
  SourceInfo drive_src(DriveEntry, "/dev/sr0", "/dev/sr0");
  SourceInfo drive_dst(DriveEntry, "/dev/sr1", "/dev/sr1");
  SourceInfo same_drive(DriveEntry, "/dev/sr0", "/dev/sr0");
  SourceInfo out_dst(FolderEntry, root + "/out/");
  SourceInfo alias_dst(FolderEntry, root + "/alias/");
  SourceInfo browse(BrowseEntry, "Copy DVD to folder...");
  // This path runs through a file, so the output folder can never be created.
  SourceInfo file_dst(FolderEntry, root + "/dvd/VIDEO_TS/VIDEO_TS.IFO/");
  const std::uint64_t MB = 1024 * 1024;
  struct Row {
    const char* name;
    std::function<void(CopyCheckState&)> set;
    bool protect;
    std::uint64_t free_mb;
    std::string want;
  };
  // A state that passes every check: a folder source and target, 3500 MB of input, a 4370 MB
  // output size and the default DVD capacity.
  auto base = [&](CopyCheckState& s) {
    s.NoDvdOpened = false;
    s.Source = &folder_src;
    s.Target = &out_dst;
    s.DvdFolderPath = root + "/dvd/VIDEO_TS";
    s.TempFolder = root + "/tmp";
    s.OutputSizeMB = 4370;
    s.InputSizeKB = 3500.0 * 1024;
    s.DiscCapacity = 4474.88;
  };
  const Row rows[] = {
      {"passes", base, false, 5000, ""},
      {"no dvd",
       [&](CopyCheckState& s) {
         base(s);
         s.NoDvdOpened = true;
       },
       false, 5000, "No DVD for copying!\n\nInsert disc or select DVD on HDD."},
      {"browse source",
       [&](CopyCheckState& s) {
         base(s);
         // A browse entry as source reports "No DVD" before the empty title selection is looked
         // at.
         s.Source = &browse;
         s.CopyMode = kCopyCustom;
         s.AnyTitleTicked = false;
       },
       false, 5000, "No DVD for copying!\n\nInsert disc or select DVD on HDD."},
      {"protected before titles",
       [&](CopyCheckState& s) {
         // A protected DVD stops the copy with the notice alone: no warning text, and the check
         // returns false.
         base(s);
         s.CopyMode = kCopyCustom;
         s.AnyTitleTicked = false;
       },
       true, 5000, ""},
      {"no titles",
       [&](CopyCheckState& s) {
         base(s);
         s.CopyMode = kCopyCustom;
         s.AnyTitleTicked = false;
       },
       false, 5000, "There are no selected titles for copying."},
      {"titles only in the custom mode",
       [&](CopyCheckState& s) {
         base(s);
         // An empty title selection is refused only in the custom mode.
         s.CopyMode = kCopyNoExtras;
         s.AnyTitleTicked = false;
       },
       false, 5000, ""},
      {"target browse entry",
       [&](CopyCheckState& s) {
         base(s);
         s.Target = &browse;
       },
       false, 5000, "Output folder does not exist!\n\nSelect another folder."},
      {"target cannot be made",
       [&](CopyCheckState& s) {
         base(s);
         s.Target = &file_dst;
       },
       false, 5000, "Output folder does not exist!\n\nSelect another folder."},
      {"same folder through a link",
       [&](CopyCheckState& s) {
         base(s);
         s.Target = &alias_dst;
       },
       false, 5000, "Source DVD folder coincides with target folder!\n\nSelect another folder."},
      {"temp is the source",
       [&](CopyCheckState& s) {
         base(s);
         s.Target = &drive_dst;
         // The temp path goes through the alias with doubled slashes, yet it still resolves to the
         // source folder.
         s.TempFolder = root + "/alias//";
       },
       false, 5000,
       "The source DVD folder coincides with the temporary folder.!\n\nSelect another temporary folder."},
      {"no disc in other drive",
       [&](CopyCheckState& s) {
         base(s);
         s.Source = &drive_src;
         s.Target = &drive_dst;
         // The destination problem text decides the message. "No disc" and "Disc is not writable"
         // each have one, while any other text passes.
         s.DestinationProblem = "No disc";
       },
       false, 5000, "No disc in destination drive!\n\nInsert disc."},
      {"not writable",
       [&](CopyCheckState& s) {
         base(s);
         s.Source = &drive_src;
         s.Target = &drive_dst;
         s.DestinationProblem = "Disc is not writable";
       },
       false, 5000, "Destination disc is not writable!\n\nInsert another disc."},
      {"other problem passes",
       [&](CopyCheckState& s) {
         base(s);
         s.Source = &drive_src;
         s.Target = &drive_dst;
         s.DestinationProblem = "Erase needed";
       },
       false, 5000, ""},
      {"small disc, input larger",
       [&](CopyCheckState& s) {
         base(s);
         s.Source = &drive_src;
         s.Target = &drive_dst;
         // Capacity 3000 MB is below the 3500 MB input, so the disc is too small. The next row's
         // 3600 MB fits.
         s.DiscCapacity = 3000;
       },
       false, 5000, T.msgSmallDestDisc},
      {"small disc, input fits",
       [&](CopyCheckState& s) {
         base(s);
         s.Source = &drive_src;
         s.Target = &drive_dst;
         s.DiscCapacity = 3600;
       },
       false, 5000, ""},
      {"same drive skips disc checks",
       [&](CopyCheckState& s) {
         base(s);
         s.Source = &drive_src;
         // With the destination the same drive as the source, the destination disc checks are
         // skipped, so even "No disc" passes.
         s.Target = &same_drive;
         s.DestinationProblem = "No disc";
       },
       false, 5000, ""},
      {"temp empty",
       [&](CopyCheckState& s) {
         base(s);
         s.Target = &drive_dst;
         // The stub reports kNoRoot for an empty path, and the temp folder is refused.
         s.TempFolder.clear();
       },
       false, 5000, "Temporary folder doesn't exist!\n\nSet temporary folder on HDD."},
      // A drive root is a folder like any other: its trailing delimiters go, but not the root.
      {"temp a drive root",
       [&](CopyCheckState& s) {
         base(s);
         s.Target = &drive_dst;
         // Reduced to "/", not to an empty string; the loop checks this after running the row.
         s.TempFolder = "//";
       },
       false, 5000, ""},
      {"temp relative",
       [&](CopyCheckState& s) {
         base(s);
         s.Target = &drive_dst;
         // A relative temp path is refused even though the drive type stub reports it as fixed.
         s.TempFolder = "tmp";
       },
       false, 5000, "Temporary folder doesn't exist!\n\nSet temporary folder on HDD."},
      // 3500 MB of input copied whole need a tenth more: 3850 MB.
      {"temp short of space",
       [&](CopyCheckState& s) {
         // 3500 MB × 1.1 = 3850 MB needed against 3000 free, so the message asks for 850 MB.
         base(s);
         s.Target = &drive_dst;
       },
       false, 3000,
       "No free space on HDD for temporary files.\nPlease free 850 MB of disk space or select a folder on "
       "another disk."},
      {"temp holds the copy",
       [&](CopyCheckState& s) {
         base(s);
         s.Target = &drive_dst;
       },
       false, 3850, ""},
      // An input above the output size is squeezed to it: 4370 MB.
      {"output short of space",
       [&](CopyCheckState& s) {
         base(s);
         // 6000 MB of input is above the 4370 MB output size, so 4370 MB is needed against 3000
         // free, a shortfall of 1370.
         s.InputSizeKB = 6000.0 * 1024;
       },
       false, 3000,
       "No free space on HDD for output files.\nPlease free 1370 MB of disk space or select a folder on "
       "another disk."},
      // A disc image written on the work folder's file system lies beside the finished copy:
      // 3500 + 3535 MB.
      {"image beside the copy",
       [&](CopyCheckState& s) {
         base(s);
         s.Target = &drive_dst;
         // The stub puts paths under "/same/" on the work folder's file system, so 3500 + 3535 =
         // 7035 MB against 5000 free, a shortfall of 2035.
         s.TargetImageFile = "/same/disc.iso";
       },
       false, 5000,
       "No free space on HDD for temporary files.\nPlease free 2035 MB of disk space or select a folder on "
       "another disk."},
      {"image elsewhere",
       [&](CopyCheckState& s) {
         base(s);
         s.Target = &drive_dst;
         s.TargetImageFile = "/other/disc.iso";
       },
       false, 5000, ""},
  };
  // Each row gets a fresh state and fresh services. FreeBytes reports the row's figure for every
  // path.
  for (const auto& r : rows) {
    CopyCheckState s;
    r.set(s);
    std::string warned;
    bool notice = false;
    CopyCheckServices svc;
    svc.IsProtected = [&] { return r.protect; };
    svc.ShowProtectedNotice = [&] { notice = true; };
    svc.AskYesNo = [](const std::string&) { return true; };
    svc.Warn = [&](const std::string& m) { warned = m; };
    svc.FreeBytes = [&](const std::string&) { return std::optional<std::uint64_t>(r.free_mb * MB); };
    svc.DriveTypeOf = [&](const std::string& p) {
      return p.empty() ? koa::sys::DriveType::kNoRoot : koa::sys::DriveType::kFixed;
    };
    svc.DeleteContents = [](const std::string&, const std::vector<std::string>&) { return true; };
    // True only when the first path starts with "/same/"; the second path is ignored.
    svc.SameFileSystem = [](const std::string& a, const std::string&) { return a.rfind("/same/", 0) == 0; };
    // The check succeeds only when the row expects no warning and the DVD is not protected.
    EXPECT_EQ(CheckBeforeCopy(T, s, svc), r.want.empty() && !r.protect) << r.name;
    if (std::string(r.name) == "temp a drive root") {
      EXPECT_EQ(s.TempFolder, "/");
    }
    EXPECT_EQ(warned, r.want) << r.name;
    EXPECT_EQ(notice, r.protect) << r.name;
  }
}

// The output folder and the temporary folder follow the rule of every output: neither is made or
// used through a symbolic link another user made in a shared folder; the message says which link,
// and nothing is made where it points. The user's own link is followed.
TEST(CopyChecks, FoldersThroughALinkAnotherUserPlantedAreRefused) {
  // Only root can hand a symbolic link to another owner with lchown.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  TempDir t;
  const std::string root = t.path.string();
  Touch(t.path / "dvd" / "VIDEO_TS" / "VIDEO_TS.IFO");
  fs::create_directories(t.path / "shared");
  fs::create_directories(t.path / "elsewhere");
  // Mode 01777, with the sticky bit, makes the folder shared: anyone may create entries in it.
  ASSERT_EQ(::chmod((t.path / "shared").c_str(), 01777), 0);
  TMainWindowTexts T;
  koa::i18n::TsiLang lang("TfrmMain");
  LoadMainTexts(&lang, T);
  SourceInfo folder_src(FolderEntry, root + "/dvd/");
  SourceInfo drive_dst(DriveEntry, "/dev/sr1", "/dev/sr1");
  const std::string way = root + "/shared/way";
  const std::string refused =
      " leads through " + way +
      ", which is a symbolic link another user made in a shared folder: not followed!\n\n";
  SourceInfo planted_dst(FolderEntry, way + "/copy");
  // Each row gives the link an owner, the target and temp folders, the folder name that a followed
  // link would create, and the expected warning.
  const struct {
    const char* name;
    uid_t owner;
    const SourceInfo* target;
    std::string temp, made, want;
  } rows[] = {
      {"output folder", 4242, &planted_dst, root + "/tmp", "copy",
       way + "/copy" + refused + "Select another folder."},
      {"temporary folder", 4242, &drive_dst, way + "/tmp", "tmp",
       way + "/tmp" + refused + "Set temporary folder on HDD."},
      {"the user's own link", 0, &planted_dst, root + "/tmp", "copy", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Removes the link and whatever an earlier row made at its destination, so the directory check
    // sees only this row's work.
    fs::remove(way);
    fs::remove_all(t.path / "elsewhere" / r.made);
    ASSERT_EQ(::symlink((t.path / "elsewhere").c_str(), way.c_str()), 0);
    // lchown changes the link itself, not the folder it points to.
    ASSERT_EQ(::lchown(way.c_str(), r.owner, r.owner), 0);
    CopyCheckState s;
    s.NoDvdOpened = false;
    s.Source = &folder_src;
    s.Target = r.target;
    s.DvdFolderPath = root + "/dvd/VIDEO_TS";
    s.TempFolder = r.temp;
    s.OutputSizeMB = 4370;
    s.InputSizeKB = 3500.0 * 1024;
    s.DiscCapacity = 4474.88;
    std::string warned;
    CopyCheckServices svc;
    svc.AskYesNo = [](const std::string&) { return true; };
    svc.Warn = [&](const std::string& m) { warned = m; };
    // 2^40 bytes free, so the space checks never fail here.
    svc.FreeBytes = [](const std::string&) { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); };
    svc.DriveTypeOf = [](const std::string&) { return koa::sys::DriveType::kFixed; };
    svc.DeleteContents = [](const std::string&, const std::vector<std::string>&) { return true; };
    svc.SameFileSystem = [](const std::string&, const std::string&) { return false; };
    EXPECT_EQ(CheckBeforeCopy(T, s, svc), r.want.empty());
    EXPECT_EQ(warned, r.want);
    // A folder appears where the link points only when the check accepted the link.
    EXPECT_EQ(fs::is_directory(t.path / "elsewhere" / r.made), r.want.empty());
  }
}

TEST(CopyChecks, OverwriteIsAskedLastAndNeverEmptiesTheSource) {
  TempDir t;
  const std::string root = t.path.string();
  Touch(t.path / "dvd" / "VIDEO_TS" / "VIDEO_TS.IFO");
  // A 4096-byte file in the old output's VIDEO_TS, counted as space freed if the overwrite is
  // accepted.
  Touch(t.path / "out" / "VIDEO_TS" / "VTS_01_1.VOB", 4096);
  fs::create_directories(t.path / "out" / "audio_ts");
  fs::create_directories(t.path / "tmp");
  // The temp folder's VIDEO_TS points at the open DVD, so emptying it would delete the source.
  fs::create_symlink(t.path / "dvd" / "VIDEO_TS", t.path / "tmp" / "VIDEO_TS");  // a link to the source
  TMainWindowTexts T;
  koa::i18n::TsiLang lang("TfrmMain");
  LoadMainTexts(&lang, T);
  SourceInfo src(FolderEntry, root + "/dvd/");
  SourceInfo out(FolderEntry, root + "/out/");
  SourceInfo drive(DriveEntry, "/dev/sr1", "/dev/sr1");
  struct Row {
    const char* name;
    const SourceInfo* target;
    bool answer;
    std::uint64_t free_bytes;
    int asked;
    std::vector<std::string> deleted;
    bool ok;
    bool warned;
  };
  const std::uint64_t MB = 1024 * 1024;
  // In "old output counts", free space plus the 4096 freeable bytes comes to 3850 MB + 1, just
  // enough for the 3850 MB needed.
  const Row rows[] = {
      // Too little space: no question, nothing deleted.
      {"space first", &out, true, 100 * MB, 0, {}, false, true},
      // What the old folders hold counts as free: 3850 MB needed, 3850 MB - 4 KB free + 4 KB freeable.
      {"old output counts",
       &out,
       true,
       3850 * MB + 1 - 4096,
       1,
       {root + "/out/VIDEO_TS", root + "/out/audio_ts"},
       true,
       false},
      {"no keeps everything", &out, false, 5000 * MB, 1, {}, false, false},
      // The temp folder's VIDEO_TS is a link to the open DVD: refused, never asked, never deleted.
      {"link to the source", &drive, true, 5000 * MB, 0, {}, false, true},
  };
  for (const auto& r : rows) {
    CopyCheckState s;
    s.NoDvdOpened = false;
    s.Source = &src;
    s.Target = r.target;
    s.DvdFolderPath = root + "/dvd/VIDEO_TS";
    s.TempFolder = root + "/tmp";
    s.OutputSizeMB = 4370;
    s.InputSizeKB = 3500.0 * 1024;
    int asked = 0;
    std::vector<std::string> deleted;
    bool warned = false;
    // The services not replaced below come from the system, SameFileSystem among them.
    CopyCheckServices svc = SystemCopyCheckServices();
    svc.IsProtected = [] { return false; };
    svc.AskYesNo = [&](const std::string& q) {
      ++asked;
      // A folder target asks about the old AUDIO_TS and VIDEO_TS folders, and a drive target about
      // VIDEO_TS in the temp folder.
      EXPECT_EQ(q, r.target == &out ? T.msgAudioVideoTSExist : T.msgVideotsExists);
      return r.answer;
    };
    svc.Warn = [&](const std::string&) { warned = true; };
    svc.FreeBytes = [&](const std::string&) { return std::optional<std::uint64_t>(r.free_bytes); };
    svc.DriveTypeOf = [](const std::string&) { return koa::sys::DriveType::kFixed; };
    // Records the paths it would delete without touching the disk.
    svc.DeleteContents = [&](const std::string& parent, const std::vector<std::string>& names) {
      for (const std::string& n : names) deleted.push_back(parent + "/" + n);
      return true;
    };
    EXPECT_EQ(CheckBeforeCopy(T, s, svc), r.ok) << r.name;
    EXPECT_EQ(asked, r.asked) << r.name;
    // The order of deletion is not fixed, so both lists are sorted before comparing.
    std::sort(deleted.begin(), deleted.end());
    auto want = r.deleted;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(deleted, want) << r.name;
    EXPECT_EQ(warned, r.warned) << r.name;
  }
  // After every row the source DVD's IFO still exists.
  EXPECT_TRUE(fs::exists(t.path / "dvd" / "VIDEO_TS" / "VIDEO_TS.IFO"));
}

}  // namespace

TEST(CopyPlan, ScenarioWorkFolderLabelAndDeletionFromTheTwoEntries) {
  const SourceInfo sr0(DriveEntry, "/dev/sr0 : A B 1", "/dev/sr0"),
      sr1(DriveEntry, "/dev/sr1 : A B 1", "/dev/sr1");
  const SourceInfo sr0again(DriveEntry, "/dev/sr0 : A B 1", "/dev/sr0");
  // The folder name is longer than 32 characters, so the label takes its first 32.
  const SourceInfo folder(FolderEntry, "/films/A_VERY_LONG_FOLDER_NAME_OF_FORTY_CHARS/");
  const SourceInfo out(FolderEntry, "/out/copy/");
  struct Row {
    const SourceInfo *source, *target;
    std::string label;  // the source disc's label
    int scenario;
    std::string work, volume;
    bool del;
  };
  // Drive to drive keeps the disc label, or uses DVD_VIDEO when the label is empty. A folder
  // source takes its label from the folder name. A folder target becomes the work folder, gets no
  // label and is never deleted.
  const Row rows[] = {
      {&sr0, &sr1, "MY_MOVIE", 0, "/tmp/work", "MY_MOVIE", true},
      {&sr0, &sr0again, "", 1, "/tmp/work", "DVD_VIDEO", true},
      {&folder, &sr1, "ignored", 3, "/tmp/work", "A_VERY_LONG_FOLDER_NAME_OF_FORTY", true},
      {&sr0, &out, "MY_MOVIE", 2, "/out/copy/", "", false},
      {&folder, &out, "", 4, "/out/copy/", "", false},
  };
  for (const Row& r : rows) {
    // The box ticked: a folder target still never loses the user's folder.
    const CopyJobPlan p = PlanCopyJob(*r.source, *r.target, "/tmp/work", r.label, true);
    EXPECT_EQ(p.Scenario, r.scenario);
    EXPECT_EQ(p.WorkFolder, r.work) << r.scenario;
    EXPECT_EQ(p.VolumeLabel, r.volume) << r.scenario;
    EXPECT_EQ(p.DeleteTemp, r.del) << r.scenario;
  }
  // With the box unticked, the temp folder is kept even for a drive target.
  EXPECT_FALSE(PlanCopyJob(folder, sr1, "/tmp/work", "", false).DeleteTemp);
  // A folder name of 40 characters gives its first 32, cut by whole characters.
  std::string forty, thirtyTwo;
  // Each Ä takes two bytes, so cutting by bytes would give 16 characters, not 32.
  for (int i = 0; i < 40; ++i) forty += "\u00c4";
  for (int i = 0; i < 32; ++i) thirtyTwo += "\u00c4";
  EXPECT_EQ(PlanCopyJob(SourceInfo(FolderEntry, "/x/" + forty + "/"), sr1, "/t", "", true).VolumeLabel,
            thirtyTwo);
}
