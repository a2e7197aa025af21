// The copy selection and the disc kinds, without a window: what the lists show and the start of a
// copy reads, and what the main window and the copy job make of each kind of disc.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/workflow/copy_selection.h"
#include "app/workflow/disc_kinds.h"
#include "app/workflow/main_texts.h"
#include "engine/com/dvd_compactor3.h"

using namespace koa::engine;
namespace writer = koa::writer;

namespace {

// ---- Disc kinds ----------------------------------------------------------------------------------

// The copy a main window lets through is at most the output size's largest, whatever the disc.
constexpr double kLargestOutputMB = 16304;

TEST(DiscKinds, TheWindowAndTheJobJudgeEveryKindAsTheWriterDoes) {
  TMainWindowTexts t;
  LoadMainTexts(nullptr, t);
  struct Row {
    int type;
    const char* name;
    bool writable, once, dl;
    int jobMB;  // the copy job's capacity when the disc does not say
  } rows[] = {
      {0, "No Disc", false, false, false, -1},
      {2, "CD-ROM", false, false, false, -1},
      {4, "CD-R", true, true, false, 702},
      {8, "CD-RW", true, false, false, 702},
      {16, "DVD-ROM", false, false, false, -1},
      {32, "DVD-RAM", true, false, false, 4482},
      {64, "DVD+R", true, true, false, 4482},
      {99, "Unknown", false, false, false, -1},
      {128, "DVD+RW", true, false, false, 4482},
      {256, "DVD-R", true, true, false, 4482},
      {512, "DVD-RW", true, false, false, 4482},
      {1024, "DVD Double Layer", true, true, true, 8148},
      {2048, "BD-ROM", false, false, false, -1},
      {4096, "BD-R", true, true, false, 23866},
      {8192, "BD-RE", true, false, false, 23866},
      {16384, "BD DoubleLayer-R", true, true, true, 47732},
      {32768, "BD DoubleLayer-RE", true, false, true, 47732},
      // libburn does not write DVD+RW DL: named, and written by neither window.
      {65536, "DVD+RW Double Layer", false, false, false, -1},
      {5, "Refresh needed...", false, false, false, -1},
      {1 << 17, "Refresh needed...", false, false, false, -1},
  };
  // Every kind of the writer's table is in the rows above.
  for (const writer::DiscKind& k : writer::kDiscKinds)
    EXPECT_TRUE(std::any_of(std::begin(rows), std::end(rows), [&](const Row& r) { return r.type == k.type; }))
        << k.type;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    const writer::DiscKind* kind = writer::DiscKindOf(r.type);
    const bool writerWrites = kind && writer::IsWritable(*kind);
    const DiscKindRule rule = DiscKindRuleOf(r.type);
    const int jobMB = CopyDiscCapacityMB(r.type, false, 0);
    EXPECT_EQ(DiscKindName(r.type, t), r.name);
    // The main window calls the disc writable exactly when the copy job writes it, and both as the
    // writer's table says.
    EXPECT_EQ(rule.Family != DiscFamily::None, r.writable);
    EXPECT_EQ(writerWrites, r.writable);
    EXPECT_EQ(jobMB >= 0, r.writable);
    EXPECT_EQ(jobMB, r.jobMB);
    EXPECT_EQ(rule.WriteOnce, r.once);
    EXPECT_EQ(rule.DoubleLayer, r.dl);
    if (kind) {
      EXPECT_EQ(kind->writeOnce, r.once);
    }
    // No copy the main window lets through on its default capacity is refused by the job's.
    if (r.writable) {
      EXPECT_LE(std::min(DiscCapacityMB(rule.Family, rule.DoubleLayer, false, 0, 0), kLargestOutputMB),
                jobMB);
    }
  }
  // The disc's own figure wins; a CD's outside 150 to 800 MB is a misreading.
  EXPECT_EQ(CopyDiscCapacityMB(writer::kDiscCdR, true, 1000), 702);
  EXPECT_EQ(CopyDiscCapacityMB(writer::kDiscCdR, true, 700), 700);
  EXPECT_EQ(CopyDiscCapacityMB(writer::kDiscDvdR, true, 4489), 4489);
  EXPECT_EQ(CopyDiscCapacityMB(writer::kDiscBdR, true, 100), 100);
  EXPECT_EQ(CopyDiscCapacityMB(writer::kDiscUnknown, true, 100), -1);
}

TEST(DiscKinds, StateNamesAndTheMainWindowsCapacities) {
  TMainWindowTexts t;
  LoadMainTexts(nullptr, t);
  const std::pair<int, const char*> states[] = {
      {0, "Disc Empty"},   {1, "Disc Open"},    {2, "Disc Closed"},  {3, "DVDBD Formattable"},
      {4, "Disc Unknown"}, {5, "Unrecognized"}, {-1, "Unrecognized"}};
  for (const auto& [state, name] : states) EXPECT_EQ(DiscStateText(state, t), name);
  // Defaults when the writer knows no capacity; its figure, rounded half away from zero, when it does.
  using F = DiscFamily;
  EXPECT_EQ(DiscCapacityMB(F::Cd, false, false, 0, 0), 702);
  EXPECT_EQ(DiscCapacityMB(F::Dvd, false, false, 0, 0), 4474.88);
  EXPECT_EQ(DiscCapacityMB(F::Dvd, true, false, 0, 0), 8089.6);
  EXPECT_EQ(DiscCapacityMB(F::Bd, false, false, 0, 0), 22732.8);
  EXPECT_EQ(DiscCapacityMB(F::Bd, true, false, 0, 0), 51200);
  EXPECT_EQ(DiscCapacityMB(F::Dvd, false, true, 2295104, 2048), 4483);  // 4482.625
  EXPECT_EQ(DiscCapacityMB(F::Dvd, false, true, 768, 2048), 2);         // 1.5
  EXPECT_EQ(DiscCapacityMB(F::Bd, true, true, 24438784, 2048), 47732);  // 64-bit product
  EXPECT_EQ(DiscCapacityMB(F::Cd, false, true, 359847, 2048), 703);     // 702.826...
}

// ---- The selection -------------------------------------------------------------------------------

// Four titles, the second and fourth the main movie (engine titles 1 and 3), two or three tracks.
CopySelection Opened(int mode, int menus = 128 | 8) {
  CopySelection s;
  s.Mode = mode;
  s.MainTitleRows = {2, 4};
  s.Fill({{0, 2}, {1, 3}, {2, 1}, {3, 2}});
  s.FillTree();
  s.SetMenus(menus);
  return s;
}

std::vector<bool> ListChecks(const CopySelection& s) {
  std::vector<bool> v;
  for (int r = 0; r <= static_cast<int>(s.Titles.size()); ++r) v.push_back(s.RowChecked(r));
  return v;
}

TEST(CopySelection, TheModeTicksTheListAndTheMenusOnlyWhenTheDiscHasThem) {
  EXPECT_EQ(ListChecks(Opened(kCopyEntire)), (std::vector<bool>{true, true, true, true, true}));
  EXPECT_EQ(ListChecks(Opened(kCopyNoExtras)), (std::vector<bool>{true, false, true, false, true}));
  EXPECT_EQ(ListChecks(Opened(kCopyMovieOnly)), (std::vector<bool>{false, false, true, false, true}));
  EXPECT_EQ(ListChecks(Opened(kCopyEntire, 0)), (std::vector<bool>{false, true, true, true, true}));
  // A mode change applies its defaults; the audio choices stay.
  CopySelection s = Opened(kCopyEntire);
  s.ToggleLanguage(2, 1);
  s.Mode = kCopyMovieOnly;
  s.ApplyModeDefaults();
  EXPECT_EQ(ListChecks(s), (std::vector<bool>{false, false, true, false, true}));
  EXPECT_EQ(s.Titles[1].AudioTrackMask, 0b101u);
  s.Mode = kCopyNoExtras;
  s.ApplyModeDefaults();
  EXPECT_TRUE(s.RowChecked(0));
  // Before the tree knows the disc, it counts as having menus; a disc with none unticks them.
  CopySelection none;
  none.Mode = kCopyNoExtras;
  EXPECT_TRUE(none.HasMenus());
  EXPECT_TRUE(none.DefaultRowCheck(0));
  EXPECT_FALSE(Opened(kCopyNoExtras, 0).DefaultRowCheck(0));
  EXPECT_FALSE(Opened(kCopyNoExtras, 1).HasMenus());  // a bit that names no menu
}

TEST(CopySelection, LanguagesOfATickedTitleToggleAndAnUntickedOneStaysOff) {
  CopySelection s = Opened(kCopyNoExtras);
  EXPECT_TRUE(s.LanguageChecked(2, 2));
  EXPECT_FALSE(s.ToggleLanguage(2, 2));
  EXPECT_FALSE(s.LanguageChecked(2, 2));
  EXPECT_TRUE(s.ToggleLanguage(2, 2));
  // Title row 1 is not the main movie: unticked in this mode, its tracks stay off and keep their bits.
  EXPECT_FALSE(s.ToggleLanguage(1, 0));
  EXPECT_EQ(s.Titles[0].AudioTrackMask, 0b11u);
  EXPECT_FALSE(s.LanguageChecked(1, 0));
  // The menu row's languages are the menus, as ticked as the row.
  EXPECT_TRUE(s.LanguageChecked(0, 3));
  s.CheckMainLanguageOnly();
  EXPECT_TRUE(s.LanguageChecked(2, 0));
  EXPECT_FALSE(s.LanguageChecked(2, 1));
  s.CheckAllLanguages();
  EXPECT_TRUE(s.LanguageChecked(4, 1));
}

TEST(CopySelection, TheTreeTicksTitlesWithTheirTracksAndTheMenusAsAWhole) {
  CopySelection s = Opened(kCopyCustom);
  EXPECT_EQ(s.NodePicture(0), 1);
  EXPECT_EQ(s.MenuChildPicture(), 3);
  s.ToggleNode(2);
  EXPECT_EQ(s.NodePicture(2), 0);
  EXPECT_EQ(s.TrackPicture(2, 1), 0);
  s.ToggleTrack(2, 1);  // the tracks of an unticked title do not toggle
  EXPECT_EQ(s.TrackPicture(2, 1), 0);
  s.ToggleNode(2);  // ticked again: all its tracks with it
  EXPECT_EQ(s.TrackPicture(2, 0) + s.TrackPicture(2, 1) + s.TrackPicture(2, 2), 3);
  s.ToggleTrack(2, 1);
  EXPECT_EQ(s.TrackPicture(2, 1), 0);
  s.ToggleNode(0);
  EXPECT_EQ(s.NodePicture(0), 0);
  EXPECT_EQ(s.MenuChildPicture(), 2);
  s.CheckMainTitlesOnly();
  EXPECT_EQ(s.NodePicture(1) + s.NodePicture(3), 0);
  EXPECT_EQ(s.NodePicture(2) + s.NodePicture(4), 2);
  s.CheckMainTrackOnly();
  EXPECT_EQ(s.TrackPicture(2, 0), 1);
  EXPECT_EQ(s.TrackPicture(2, 1), 0);
  EXPECT_EQ(s.TrackPicture(1, 0), 0);
  // Without menus the menu node cannot be ticked by a click, but "Check All" ticks it.
  CopySelection bare = Opened(kCopyCustom, 0);
  EXPECT_EQ(bare.NodePicture(0), 0);
  bare.ToggleNode(0);
  EXPECT_EQ(bare.NodePicture(0), 0);
  bare.CheckAll();
  EXPECT_EQ(bare.NodePicture(0), 1);
  for (int n = 1; n <= 4; ++n) bare.ToggleNode(n);
  EXPECT_FALSE(bare.AnyTitleTicked());
}

TEST(CopySelection, TheEngineIsToldTheTicksOfTheModeInForce) {
  // Modes 0 to 2: the ticked titles, by their own engine index, with their audio masks.
  CopySelection s = Opened(kCopyNoExtras);
  s.Titles[1].TitleIndex = 5;  // the engine skipped titles: the row keeps its own title
  s.ToggleLanguage(2, 0);
  std::vector<TitleChoice> c = s.EngineChoices();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].TitleIndex, 5);
  EXPECT_FALSE(c[0].SetUsed);
  EXPECT_EQ(c[0].ShrinkMode, -1);
  EXPECT_FALSE(c[0].TrackUsed(0));
  EXPECT_TRUE(c[0].TrackUsed(2));
  EXPECT_FALSE(c[0].TrackUsed(32));
  EXPECT_EQ(c[1].TitleIndex, 3);
  EXPECT_EQ(s.EngineMode(), kCopyNoExtras);

  // User defined with the menus: every title used, the unticked ones as stubs.
  CopySelection u = Opened(kCopyCustom);
  u.ToggleNode(1);
  u.ToggleTrack(2, 0);
  c = u.EngineChoices();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(u.EngineMode(), kCopyCustom);
  EXPECT_TRUE(c[0].SetUsed && c[0].Used);
  EXPECT_EQ(c[0].ShrinkMode, kShrinkStub);
  EXPECT_EQ(c[1].ShrinkMode, kShrinkNone);
  EXPECT_EQ(c[1].TrackCount, 3);
  EXPECT_FALSE(c[1].TrackUsed(0));
  EXPECT_TRUE(c[1].TrackUsed(1));
  EXPECT_FALSE(c[1].TrackUsed(3));

  // Without the menus: copied as the movie-only mode, Used follows each tick, no shrink mode.
  u.ToggleNode(0);
  c = u.EngineChoices();
  EXPECT_EQ(u.EngineMode(), kCopyMovieOnly);
  EXPECT_FALSE(c[0].Used);
  EXPECT_TRUE(c[1].Used);
  EXPECT_EQ(c[1].ShrinkMode, -1);

  // No DVD: nothing to tell, and the menus count as kept.
  CopySelection empty;
  empty.Mode = kCopyCustom;
  EXPECT_TRUE(empty.EngineChoices().empty());
  EXPECT_TRUE(empty.MenuKept());
}

}  // namespace
