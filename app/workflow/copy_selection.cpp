/*
 * Keeps the list's and the tree's copy choices in one CopySelection and turns them into the
 * engine's mode and per-title choices. Fill and FillTree build entries from the opened disc, and
 * SetMenus narrows the menus once they are known. List operations work on Checked and
 * AudioTrackMask, tree operations on TreeTicked and TreeTracks. TitleAtRow returns null outside
 * rows 1 to Titles.size(), so every row-taking method ignores unknown rows. EngineMode and
 * EngineChoices read whichever half the mode uses.
 */
#include "app/workflow/copy_selection.h"

#include <algorithm>

#include "engine/com/dvd_compactor3.h"

using namespace koa::engine;

namespace {

// The menus a disc can have (MenuKind: root, subpicture, audio, angle and chapter menu).
constexpr int kMenuKindBits = 128 | 64 | 32 | 16 | 8;

// Sets the low count bits: 3 tracks give 0b111 = 7. Counts of 32 or more would overflow the shift,
// so they get every bit; zero or negative counts give 0.
std::uint32_t AllTracks(int count) {
  if (count <= 0) return 0;
  if (count >= 32) return 0xFFFFFFFFu;  // a DVD has at most 8; the engine is outside input
  return (1u << count) - 1;
}

}  // namespace

bool TitleChoice::TrackUsed(int j) const {
  // A tree choice answers from its per-track vector, a list choice from the mask; indices outside
  // either give false.
  if (TrackCount >= 0) return j >= 0 && j < static_cast<int>(Tracks.size()) && Tracks[static_cast<size_t>(j)];
  return j >= 0 && j < 32 && (Mask >> j & 1u) != 0;
}

void CopySelection::Fill(const std::vector<std::pair<int, int>>& TitlesAndTracks) {
  Titles.clear();
  for (const auto& [index, tracks] : TitlesAndTracks) {
    SelectionTitle t;
    t.TitleIndex = index;
    t.TrackCount = tracks;
    t.AudioTrackMask = AllTracks(tracks);
    // In entire and custom modes every title starts ticked; in the other modes only the main
    // titles do.
    t.Checked = Mode == kCopyEntire || Mode == kCopyCustom || IsMainTitle(index);
    // A negative track count gives an empty vector instead of a huge size from the cast.
    t.TreeTracks.assign(static_cast<size_t>(std::max(0, tracks)), true);
    Titles.push_back(std::move(t));
  }
  // The menu row is ticked unless the mode is movie-only; whether the disc has menus is only known
  // after SetMenus.
  MenuChecked = Mode != kCopyMovieOnly;
}

void CopySelection::Clear() {
  Titles.clear();
  MenuChecked = false;
}

void CopySelection::FillTree() {
  TreeFilled = true;
  // MenuKinds is 0 until SetMenus reports the disc's menus, so HasMenus is false from here until
  // then.
  MenuTicked = true;
  MenuKinds = 0;
  for (SelectionTitle& t : Titles) {
    t.TreeTicked = true;
    t.TreeTracks.assign(static_cast<size_t>(std::max(0, t.TrackCount)), true);
  }
}

void CopySelection::ClearTree() {
  TreeFilled = false;
  MenuTicked = false;
  MenuKinds = 0;
}

void CopySelection::SetMenus(int Kinds) {
  // Only the five menu-kind bits are kept: Kinds 0x85 stores 0x80.
  MenuKinds = Kinds & kMenuKindBits;
  if (Kinds == 0) {
    MenuTicked = false;
    MenuChecked = false;
  }
}

bool CopySelection::IsMainTitle(int TitleIndex) const {
  // MainTitleRows holds engine index + 1, so title index 2 matches the entry 3.
  return TitleIndex >= 0 &&
         std::find(MainTitleRows.begin(), MainTitleRows.end(), TitleIndex + 1) != MainTitleRows.end();
}

SelectionTitle* CopySelection::TitleAtRow(int Row) {
  return Row >= 1 && Row <= static_cast<int>(Titles.size()) ? &Titles[static_cast<size_t>(Row - 1)] : nullptr;
}
const SelectionTitle* CopySelection::TitleAtRow(int Row) const {
  return Row >= 1 && Row <= static_cast<int>(Titles.size()) ? &Titles[static_cast<size_t>(Row - 1)] : nullptr;
}

// ---- The list ---------------------------------------------------------------------------------

bool CopySelection::RowChecked(int Row) const {
  if (Row == 0) return MenuChecked;
  const SelectionTitle* t = TitleAtRow(Row);
  return t && t->Checked;
}

bool CopySelection::DefaultRowCheck(int Row) const {
  const SelectionTitle* t = TitleAtRow(Row);
  const bool main = t && IsMainTitle(t->TitleIndex);
  // Entire mode takes every row, no-extras mode the menu row, and every mode takes the main
  // titles. The menu row also needs a mode other than movie-only and a disc with menus. Example:
  // no-extras on a filled tree that found no menus leaves row 0 unticked.
  return (Mode == kCopyEntire || (Mode == kCopyNoExtras && Row == 0) || main) &&
         (Row >= 1 || (Mode != kCopyMovieOnly && HasMenus()));
}

void CopySelection::ResetRowCheck(int Row) {
  if (Row == 0) {
    MenuChecked = DefaultRowCheck(0);
  } else if (SelectionTitle* t = TitleAtRow(Row)) {
    t->Checked = DefaultRowCheck(Row);
  }
}

void CopySelection::ApplyModeDefaults() {
  // Runs from row 0 (the menus) to Titles.size() inclusive, because title rows are offset by one.
  for (int r = 0; r <= static_cast<int>(Titles.size()); ++r) ResetRowCheck(r);
}

bool CopySelection::LanguageChecked(int Row, int Track) const {
  if (Row == 0) return MenuChecked;
  const SelectionTitle* t = TitleAtRow(Row);
  // Track is limited to 0..31 by the mask's width; an unticked title shows every language
  // unticked, whatever its mask.
  return t && t->Checked && Track >= 0 && Track < 32 && (t->AudioTrackMask >> Track & 1u) != 0;
}

bool CopySelection::ToggleLanguage(int Row, int Track) {
  // The menu row has no tracks; its language rows only mirror its tick.
  if (Row == 0) return MenuChecked;
  SelectionTitle* t = TitleAtRow(Row);
  if (!t) return false;
  if (t->Checked && Track >= 0 && Track < 32) {
    // Flips bit Track: mask 0b101 with Track 1 becomes 0b111, and the call returns true.
    t->AudioTrackMask ^= 1u << Track;
    return (t->AudioTrackMask >> Track & 1u) != 0;
  }
  return false;
}

void CopySelection::CheckMainLanguageOnly() {
  // Mask 1 keeps only bit 0, the first track.
  for (SelectionTitle& t : Titles) t.AudioTrackMask = 1;
}

void CopySelection::CheckAllLanguages() {
  for (SelectionTitle& t : Titles) t.AudioTrackMask = 0xFFFFFFFFu;
}

// ---- The tree ---------------------------------------------------------------------------------

int CopySelection::NodePicture(int Node) const {
  if (Node == 0) return MenuTicked ? 1 : 0;
  const SelectionTitle* t = TitleAtRow(Node);
  return t && t->TreeTicked ? 1 : 0;
}

int CopySelection::TrackPicture(int Node, int Track) const {
  const SelectionTitle* t = TitleAtRow(Node);
  return t && Track >= 0 && Track < static_cast<int>(t->TreeTracks.size()) &&
                 t->TreeTracks[static_cast<size_t>(Track)]
             ? 1
             : 0;
}

void CopySelection::ToggleNode(int Node) {
  if (Node == 0) {
    // The menus go into the copy as a whole, and only when the disc has some.
    MenuTicked = !MenuTicked && MenuKinds != 0;
  } else if (SelectionTitle* t = TitleAtRow(Node)) {
    t->TreeTicked = !t->TreeTicked;
    // Ticking or unticking a title sets all its tracks the same way.
    t->TreeTracks.assign(t->TreeTracks.size(), t->TreeTicked);
  }
}

void CopySelection::ToggleTrack(int Node, int Track) {
  SelectionTitle* t = TitleAtRow(Node);
  // Tracks of an unticked title cannot be changed; a click there does nothing.
  if (!t || !t->TreeTicked || Track < 0 || Track >= static_cast<int>(t->TreeTracks.size())) return;
  t->TreeTracks[static_cast<size_t>(Track)] = !t->TreeTracks[static_cast<size_t>(Track)];
}

void CopySelection::CheckMainTitlesOnly() {
  for (SelectionTitle& t : Titles) {
    t.TreeTicked = IsMainTitle(t.TitleIndex);
    t.TreeTracks.assign(t.TreeTracks.size(), t.TreeTicked);
  }
}

void CopySelection::CheckMainTrackOnly() {
  // Track 0 follows its title's tick, and every later track goes off.
  for (SelectionTitle& t : Titles)
    for (size_t j = 0; j < t.TreeTracks.size(); ++j) t.TreeTracks[j] = j == 0 && t.TreeTicked;
}

void CopySelection::CheckAll() {
  MenuTicked = true;
  for (SelectionTitle& t : Titles) {
    t.TreeTicked = true;
    t.TreeTracks.assign(t.TreeTracks.size(), true);
  }
}

bool CopySelection::AnyTitleTicked() const {
  return std::any_of(Titles.begin(), Titles.end(), [](const SelectionTitle& t) { return t.TreeTicked; });
}

// ---- The copy ---------------------------------------------------------------------------------

int CopySelection::EngineMode() const {
  // A custom choice that drops the menus is sent as movie-only.
  return Mode == kCopyCustom && !MenuKept() ? static_cast<int>(kCopyMovieOnly) : Mode;
}

std::vector<TitleChoice> CopySelection::EngineChoices() const {
  std::vector<TitleChoice> out;
  for (const SelectionTitle& t : Titles) {
    TitleChoice c;
    c.TitleIndex = t.TitleIndex;
    if (Mode == kCopyCustom) {
      // Before a DVD tree exists, a custom copy sends no titles at all.
      if (!TreeFilled) continue;
      c.SetUsed = true;
      if (MenuKept()) {
        // Every title stays; the unticked ones as stubs.
        c.Used = true;
        // With the menus kept, unticked titles still go in, as stubs.
        c.ShrinkMode = t.TreeTicked ? kShrinkNone : kShrinkStub;
      } else {
        c.Used = t.TreeTicked;
      }
      // TrackCount is set to 0 or more here, so TrackUsed reads Tracks rather than Mask.
      c.TrackCount = static_cast<int>(t.TreeTracks.size());
      c.Tracks = t.TreeTracks;
    } else {
      // Titles not ticked, and the menus, are left to the engine's mode.
      if (!t.Checked) continue;
      // TrackCount stays -1, so TrackUsed reads this mask.
      c.Mask = t.AudioTrackMask;
    }
    out.push_back(std::move(c));
  }
  return out;
}
