// What the user has chosen to copy: the copy mode, the titles and their audio tracks, the DVD menus
// and the output size. The main window's title list, language list and title/language tree show it
// and change it through the operations below; the start of a copy reads it. It holds no widget.
//
// Two choices are kept side by side, as the window shows them: the list's (modes 0 to 2), whose
// title ticks follow the mode and whose audio tracks are a mask per title, and the tree's (mode 3),
// where every title, track and the DVD menus are ticked by the user. A mode change keeps both.
//
// Rows and nodes: row or top node 0 stands for the DVD menus, row or top node r (from 1) for
// Titles[r - 1].
#pragma once

#include <cstdint>
#include <vector>

struct SelectionTitle {
  int TitleIndex = -1;  // the engine's title index
  int TrackCount = 0;   // audio tracks of the title
  // The list: ticked (follows the mode) and the audio tracks that go into the copy (bit j: track j).
  bool Checked = false;
  std::uint32_t AudioTrackMask = 0;
  // The tree: the title's tick and each track's.
  bool TreeTicked = true;
  std::vector<bool> TreeTracks;
};

// What the engine is told of one title when a copy starts.
struct TitleChoice {
  int TitleIndex = -1;
  bool SetUsed = false;  // user-defined mode: Used (and with the menus kept, ShrinkMode) are set
  bool Used = false;
  int ShrinkMode = -1;  // -1: left to the engine
  // Audio tracks: by the list's mask for as many tracks as the engine names (modes 0 to 2), or one
  // per track of the tree (TrackCount >= 0).
  int TrackCount = -1;
  std::uint32_t Mask = 0;
  std::vector<bool> Tracks;
  bool TrackUsed(int j) const;
};

class CopySelection {
 public:
  int Mode = 0;                    // a koa::engine::CopyMode
  std::vector<int> MainTitleRows;  // the main-movie titles (engine index + 1), the engine's order first
  int OutputSizeMB = 0;
  std::vector<SelectionTitle> Titles;
  bool MenuChecked = false;  // the list's menu row
  // The tree: filled (a DVD is open), the DVD menu node's tick and the menus under it (MenuKind bits).
  bool TreeFilled = false;
  bool MenuTicked = false;
  int MenuKinds = 0;

  // A newly opened DVD's titles (engine index and audio track count) in the list, ticked as the
  // mode has them, with all their audio tracks; Clear empties the list.
  void Fill(const std::vector<std::pair<int, int>>& TitlesAndTracks);
  void Clear();
  // The tree of the same titles, everything ticked; its menus are not known yet (SetMenus).
  void FillTree();
  void ClearTree();
  // The menus found on the disc: no menus unticks the menu row and the menu node.
  void SetMenus(int Kinds);
  // The disc has DVD menus; before the tree is filled it counts as having them.
  bool HasMenus() const { return !TreeFilled || MenuKinds != 0; }
  bool IsMainTitle(int TitleIndex) const;

  // The list (modes 0 to 2). Row 0 is the menu row.
  bool RowChecked(int Row) const;
  bool DefaultRowCheck(int Row) const;  // what the mode ticks
  void ResetRowCheck(int Row);
  void ApplyModeDefaults();
  // The language row's tick: the title row ticked and the track's bit set; on the menu row, the
  // menu row's tick.
  bool LanguageChecked(int Row, int Track) const;
  // A click on language row Track under row Row: flips the track's bit of a ticked title; returns
  // the row's new tick.
  bool ToggleLanguage(int Row, int Track);
  void CheckMainLanguageOnly();  // every title keeps its first track only
  void CheckAllLanguages();

  // The tree (mode 3): node pictures 0 unticked, 1 ticked, 2 and 3 the same greyed (the menus).
  int NodePicture(int Node) const;
  int TrackPicture(int Node, int Track) const;
  int MenuChildPicture() const { return NodePicture(0) + 2; }
  void ToggleNode(int Node);
  void ToggleTrack(int Node, int Track);
  void CheckMainTitlesOnly();
  void CheckMainTrackOnly();  // every title keeps its first track, as ticked as the title
  void CheckAll();
  bool AnyTitleTicked() const;

  // What the engine is told: its mode (a user-defined choice without the menus is copied as the
  // movie-only mode copies), and per title the use, shrink mode and audio tracks.
  int EngineMode() const;
  bool MenuKept() const { return !TreeFilled || MenuTicked; }
  std::vector<TitleChoice> EngineChoices() const;

 private:
  SelectionTitle* TitleAtRow(int Row);
  const SelectionTitle* TitleAtRow(int Row) const;
};
