// The main window's copy modes and what the user picks to copy: the mode list and the mode strip,
// the checks of the title list, the language list and the tree, and the actions that check them.
#include <QTimer>
#include <QTreeView>

#include "app/workflow/message_pump.h"
#include "app/workflow/windows/main_form.h"

using namespace koa::vcl;
using namespace koa::engine;

void TfrmMain::LoadModeCaptions() {
  const std::string* names[] = {&msgEntireDVD, &msgWithoutExtras, &msgOnlyMovie, &msgUserDefined};
  const std::string* infos[] = {&msgEntireDVDInfo, &msgWithoutExtrasInfo, &msgOnlyMovieInfo,
                                &msgUserDefinedInfo};
  const std::string* tips[] = {&msgEntireDVDTip, &msgWithoutExtrasTip, &msgOnlyMovieTip, &msgUserDefinedTip};
  TLabel* labels[] = {lblEntireDVD, lblWithoutExtras, lblOnlyMovie, lblUserDefined};
  TImage* pictures[] = {imgEntireDVD, imgWithoutExtras, imgOnlyMovie, imgUserDefined};
  // The index is read before the list is cleared, because clearing drops the selection; -1 means
  // no mode was selected and none is restored at the end.
  const int keep = cmbMode->ItemIndex();
  cmbMode->Items()->Clear();
  for (int m = 0; m < 4; ++m) {
    labels[m]->SetCaption(UpperCase(*names[m]) + "\n" + *infos[m]);
    labels[m]->SetHint(*tips[m]);
    pictures[m]->SetHint(*tips[m]);
    cmbMode->Items()->Add(labels[m]->Caption());
  }
  // Each mode is read out by its name, not by the two lines drawn for it.
  cmbMode->SetItemAccessibleNames({msgEntireDVD, msgWithoutExtras, msgOnlyMovie, msgUserDefined});
  if (keep >= 0) cmbMode->SetItemIndex(keep);
}

void TfrmMain::SelectCopyModeItem(int N) {
  // An index outside the list's range leaves the current mode selected.
  if (N >= 0 && N < cmbMode->Items()->Count()) cmbMode->SetItemIndex(N);
}

void TfrmMain::cmbModeClick(TObject*) {
  if (cmbMode->ItemIndex() >= 0) SetCopyMode(cmbMode->ItemIndex());
}

bool TfrmMain::DiscHasMenus() {
  return Selection.HasMenus();
}

void TfrmMain::ResetTitleCheck(int Row) {
  if (Row < 0 || Row >= lvTitles->Items()->Count()) return;
  // The stored check is reset first and the row is then redrawn from it, so the check box shows
  // what Selection holds.
  Selection.ResetRowCheck(Row);
  ShowRowCheck(Row);
}

void TfrmMain::SetCopyMode(int Mode) {
  // Choosing the mode already in force changes nothing, so the title checks a user has set are not
  // reset again.
  if (Mode == CurrentCopyMode) return;
  const int old = CurrentCopyMode;
  CurrentCopyMode = Mode;
  const std::string* tips[] = {&msgEntireDVDTip, &msgWithoutExtrasTip, &msgOnlyMovieTip};
  // Only the modes from kCopyEntire to kCopyMovieOnly have a tip in this table; any other mode
  // shows the user-defined tip.
  cmbMode->SetHint(Mode >= kCopyEntire && Mode <= kCopyMovieOnly ? *tips[Mode] : msgUserDefinedTip);
  // Every mode except the custom one resets each title row's check through ResetTitleCheck.
  if (Mode != kCopyCustom)
    for (int r = 0; r < lvTitles->Items()->Count(); ++r) ResetTitleCheck(r);
  ShowTitleTree(Mode == kCopyCustom);
  // On entering the custom mode, the tree node that matches the focused title row is selected. Row
  // 0 matches node 0, and any other row matches the node with the same title index. If a language
  // row is focused and that node has a child at the same index, the child is selected instead.
  if (Mode == kCopyCustom) {
    TListItem* f = lvTitles->ItemFocused();
    if (f) {
      for (TTreeNode* n = tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling()) {
        const bool same = f->Index() == 0 ? n->Index() == 0 : NodeTitleIndex(n) == RowTitleIndex(f->Index());
        if (!same) continue;
        TTreeNode* target = n;
        if (f->Index() != 0 && lvLang->ItemFocused() && lvLang->ItemFocused()->Index() < n->Count())
          target = n->Item(lvLang->ItemFocused()->Index());
        SelectTreeNode(target);
        break;
      }
    }
  } else if (old == 3) {
    FitListColumns(lvTitles);
    FitListColumns(lvLang);
    int lang_row = -1;
    bool title_done = false;
    for (int i = 0; i < tvTitlesLang->SelectionCount(); ++i) {
      TTreeNode* n = tvTitlesLang->Selections(i);
      if (!n->Parent() && !title_done) {
        title_done = true;
        for (int r = 0; r < lvTitles->Items()->Count(); ++r)
          if ((n->Index() == 0 && r == 0) || (r > 0 && RowTitleIndex(r) == NodeTitleIndex(n))) {
            // With TitleSelectEnabled off, lvTitlesSelectItem returns at once, so this selection
            // neither tells the player to play the title nor refills the language list.
            TitleSelectEnabled = false;
            lvTitles->Items()->Item(r)->SetSelected(true);
            lvTitles->SetItemFocused(lvTitles->Items()->Item(r));
            TitleSelectEnabled = true;
          }
      } else if (n->Parent() && lang_row < 0) {
        lang_row = n->Index();
      }
    }
    // lang_row stays -1 when no child node was selected.
    FillLanguageList(lang_row);
  } else {
    FillLanguageList(-2);
  }
}

void TfrmMain::ShowTitleTree(bool On) {
  if (On) {
    lblTitles->SetCaption(cptTitleLang);
    lblLanguages->SetVisible(false);
    pnlTitlesLang->SetVisible(true);
    // The tree is shown and given the focus before the lists are hidden, so the focus does not
    // stay on a hidden list.
    if (ActiveControl() == lvTitles || ActiveControl() == lvLang) SetActiveControl(tvTitlesLang);
    lvTitles->SetVisible(false);
    lvLang->SetVisible(false);
    pnlLVTitles->SetVisible(false);
    pnlLVLang->SetVisible(false);
  } else {
    lblTitles->SetCaption(cptTitles);
    lblLanguages->SetVisible(true);
    pnlLVTitles->SetVisible(true);
    pnlLVLang->SetVisible(true);
    lvTitles->SetVisible(true);
    lvLang->SetVisible(true);
    // The lists are made visible before the focus moves to lvTitles, and the tree is hidden last.
    if (ActiveControl() == tvTitlesLang) SetActiveControl(lvTitles);
    pnlTitlesLang->SetVisible(false);
  }
}

void TfrmMain::lvTitlesSelectItem(TObject*, TListItem* Item, bool Selected) {
  if (!Item || !Selected || !TitleSelectEnabled) return;
  // Row 0 is played only when the tree is empty or the disc has menus. Otherwise the else branch
  // moves the selection back to the row of the title that is playing.
  if (Item->Index() != 0 || tvTitlesLang->Items()->Count() == 0 || DiscHasMenus()) {
    const int row = Item->Index();
    // LanguageReselect makes lvLangSelectItem ignore the selection changes that clearing the list
    // sends.
    LanguageReselect = true;
    lvLang->Items()->Clear();
    LanguageReselect = false;
    Pump();
    // The messages just run may have emptied or refilled the list (a drive chosen, another DVD
    // opened): the row is played only if the item is still there.
    if (row >= lvTitles->Items()->Count() || lvTitles->Items()->Item(row) != Item) return;
    // Player titles are counted from 1, with 0 kept for row 0. For example, a row whose title
    // index is 2 plays title 3.
    frameDVDPlayer->SelectTitle(row == 0 ? 0 : RowTitleIndex(row) + 1);
    FillLanguageList(-1);
  } else {
    // A player title of 0 selects no row, and row 0 stays selected.
    const int t = frameDVDPlayer->CurrentTitle();
    for (int r = 1; t > 0 && r < lvTitles->Items()->Count(); ++r)
      if (RowTitleIndex(r) + 1 == t) {
        lvTitles->Items()->Item(r)->SetSelected(true);
        lvTitles->SetItemFocused(lvTitles->Items()->Item(r));
        break;
      }
  }
}

void TfrmMain::lvTitlesMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  if (Button != mbLeft && Button != mbRight) return;
  // Only a press on a row's check picture resets its check; a press anywhere else in the row just
  // selects it.
  if (!lvTitles->GetHitTestInfoAt(X, Y).Contains(htOnStateIcon)) return;
  if (TListItem* it = lvTitles->GetItemAt(X, Y)) ResetTitleCheck(it->Index());
}

void TfrmMain::ToggleLanguageCheck(int Row) {
  TListItem* t = lvTitles->ItemFocused();
  if (!t || Row < 0 || Row >= lvLang->Items()->Count()) return;
  TListItem* lang = lvLang->Items()->Item(Row);
  // ToggleLanguage returns the new state, which both the check mark and the state picture then
  // show (1 for checked, 0 for unchecked).
  const bool on = Selection.ToggleLanguage(t->Index(), Row);
  lang->SetChecked(on);
  lang->StateIndex = on ? 1 : 0;
  lang->Update();
}

void TfrmMain::lvLangMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  if (Button != mbLeft && Button != mbRight) return;
  if (!lvLang->GetHitTestInfoAt(X, Y).Contains(htOnStateIcon)) return;
  if (TListItem* it = lvLang->GetItemAt(X, Y)) ToggleLanguageCheck(it->Index());
}

void TfrmMain::lvLangSelectItem(TObject*, TListItem* Item, bool Selected) {
  if (LanguageReselect || !Item || !Selected) return;
  // A row with a subitem is an audio language, with its code held in the low 16 bits of the
  // subitem's object pointer. A row without a subitem carries a menu kind in Data.
  if (Item->SubItems()->Count() > 0) {
    const auto code =
        static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(Item->SubItems()->Objects(0)));
    // If the player cannot take this language, the selection is moved to the row that matches the
    // stream the player is actually on.
    if (frameDVDPlayer->SelectAudioStreamByLanguage(code, Item->Index())) return;
    if (frameDVDPlayer->AudioStreamCount() > 0) {
      const int s = frameDVDPlayer->CurrentAudioStream();
      if (s >= 0 && s < frameDVDPlayer->AudioStreamCount()) {
        const auto scode = static_cast<std::uint16_t>(
            reinterpret_cast<std::uintptr_t>(frameDVDPlayer->AudioStreams.Objects(s)));
        // A row matches only when both its code and its text equal those of the current stream;
        // the search runs from the last row upward.
        for (int r = lvLang->Items()->Count() - 1; r >= 0; --r) {
          TListItem* it = lvLang->Items()->Item(r);
          if (it->SubItems()->Count() == 0) continue;
          if (static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(it->SubItems()->Objects(0))) ==
                  scode &&
              it->SubItems()->Strings(0) == frameDVDPlayer->AudioStreams.Strings(s)) {
            // These selections are made by the code, so LanguageReselect keeps them from coming
            // back into this handler.
            LanguageReselect = true;
            it->SetSelected(true);
            lvLang->SetItemFocused(it);
            LanguageReselect = false;
            return;
          }
        }
      }
    }
    // If no row matches the player's stream, the list is left with nothing selected.
    LanguageReselect = true;
    lvLang->ClearSelection();
    lvLang->SetItemFocused(nullptr);
    LanguageReselect = false;
  } else if (const int kind = static_cast<int>(reinterpret_cast<std::intptr_t>(Item->Data)); kind != 0) {
    frameDVDPlayer->ShowMenu(kind);
  }
}

void TfrmMain::SelectTreeNode(TTreeNode* Node) {
  // TreeChangeAllowed stays true for the whole call, and the destructor of clear sets it back to
  // false on every return, the early ones included.
  TreeChangeAllowed = true;
  struct Clear {
    bool& f;
    ~Clear() { f = false; }
  } clear{TreeChangeAllowed};
  if (!Node) {
    tvTitlesLang->ClearSelection();
    return;
  }
  TTreeNode* p = Node->Parent() ? Node->Parent() : Node;
  const bool title = p->Index() != 0;
  std::vector<TTreeNode*> sel;
  // A title node is always selected itself. The menus node (node 0) is selected only when it has
  // children.
  if (title || p->HasChildren()) sel.push_back(p);
  // A child node that was clicked is selected together with its parent. A title that was clicked
  // takes its first child along with it, so sel holds at most two nodes.
  if (Node != p)
    sel.push_back(Node);
  else if (title && p->HasChildren())
    sel.push_back(p->GetFirstChild());
  // A menus node without children selects nothing and sends nothing to the player.
  if (sel.empty()) return;
  tvTitlesLang->Select(sel);
  sel.front()->MakeVisible();
  // The messages are pumped before the player is told anything. If the selection came from the
  // player, it is not sent back to it.
  Pump();
  if (SelectionFromPlayer) return;
  if (title) {
    // The player counts titles from 1. When a child node was selected as well, its index picks the
    // audio stream.
    frameDVDPlayer->SelectTitle(NodeTitleIndex(p) + 1);
    if (sel.size() == 2) frameDVDPlayer->SelectAudioStream(sel[1]->Index());
  } else if (Node == p) {
    // The menus node itself plays title 0, and a menu child opens the menu kind held in its Data.
    frameDVDPlayer->SelectTitle(0);
  } else {
    frameDVDPlayer->ShowMenu(static_cast<int>(reinterpret_cast<std::intptr_t>(Node->Data)));
  }
}

TTreeNode* TfrmMain::NextTreeNode() {
  TTreeNodes* nodes = tvTitlesLang->Items();
  if (nodes->Count() == 0) return nullptr;
  // With nothing selected, the Down key starts at the first node.
  if (tvTitlesLang->SelectionCount() == 0) return nodes->GetFirstNode();
  TTreeNode* last_top = nullptr;
  TTreeNode* highest = nullptr;
  for (int i = 0; i < tvTitlesLang->SelectionCount(); ++i) {
    TTreeNode* n = tvTitlesLang->Selections(i);
    // last_top is the last top-level node in the order the selection lists them, and highest is
    // the selected node lowest down the tree.
    if (!n->Parent()) last_top = n;
    if (!highest || n->AbsoluteIndex() > highest->AbsoluteIndex()) highest = n;
  }
  // A collapsed title skips its hidden children and goes to the next title. The last title stays
  // where it is.
  if (last_top && !last_top->Expanded())
    return last_top->GetNextSibling() ? last_top->GetNextSibling() : last_top;
  // The node after the lowest selected node in tree order. At the last node the selection stays
  // put.
  return highest->GetNext() ? highest->GetNext() : highest;
}

TTreeNode* TfrmMain::PrevTreeNode() {
  TTreeNodes* nodes = tvTitlesLang->Items();
  if (nodes->Count() == 0) return nullptr;
  // With nothing selected, the Up key starts at the last node.
  if (tvTitlesLang->SelectionCount() == 0) return nodes->Item(nodes->Count() - 1);
  TTreeNode* m = nullptr;
  for (int i = 0; i < tvTitlesLang->SelectionCount(); ++i) {
    TTreeNode* n = tvTitlesLang->Selections(i);
    if (!m || n->AbsoluteIndex() > m->AbsoluteIndex()) m = n;
  }
  // A first child is selected together with its title, so the step up starts from the title. For
  // example, with title 4 and child 5 selected, the result is node 3.
  if (m->Parent() && m->Index() == 0) m = m->Parent();
  if (m->AbsoluteIndex() > 0) m = nodes->Item(m->AbsoluteIndex() - 1);
  // A node that lies inside a collapsed parent gives way to that parent.
  if (m->Parent() && !m->Parent()->Expanded()) m = m->Parent();
  return m;
}

void TfrmMain::ToggleTreeCheck(TTreeNode* Node) {
  if (CurrentCopyMode != kCopyCustom || !Node) return;
  TTreeNode* top = Node->Parent() ? Node->Parent() : Node;
  // A title node is checked or unchecked as a whole, while a child of a title toggles a single
  // track. The children of node 0 toggle nothing, and the ticks of the whole top node are redrawn
  // in every case.
  if (Node == top)
    Selection.ToggleNode(Node->Index());
  else if (top->Index() != 0)  // the menus go as a whole, never one by one
    Selection.ToggleTrack(top->Index(), Node->Index());
  ShowNodeTicks(top);
}

void TfrmMain::tvTitlesLangMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  if (Button != mbLeft && Button != mbRight) return;
  TTreeNode* n = tvTitlesLang->GetNodeAt(X, Y);
  if (!n) return;
  const THitTests h = tvTitlesLang->GetHitTestInfoAt(X, Y);
  // A press on the label selects the node, and a press on its picture only toggles its check,
  // leaving the selection as it was.
  if (h.Contains(htOnLabel))
    SelectTreeNode(n);
  else if (h.Contains(htOnIcon))
    ToggleTreeCheck(n);
}

// A double click on a node's picture is the two clicks it is made of: its press reaches
// tvTitlesLangMouseDown as a second press and toggles the picture again, and the tree leaves the node
// expanded or collapsed as it was (a double click elsewhere on a node expands or collapses it).
void TfrmMain::tvTitlesLangDblClick(TObject*) {
  const TPoint p = tvTitlesLang->MessagePos();  // where the click was, not where the pointer is now
  if (!tvTitlesLang->GetNodeAt(p.X, p.Y) || !tvTitlesLang->GetHitTestInfoAt(p.X, p.Y).Contains(htOnIcon))
    return;
  auto* tree = qobject_cast<QTreeView*>(tvTitlesLang->Widget());
  // Nothing is done when the widget is not a QTreeView, or when expanding on double click is
  // already off.
  if (!tree || !tree->expandsOnDoubleClick()) return;
  // The single-shot timer with 0 delay turns expanding back on only once control is back in the
  // event loop, so the tree handles this double click with expanding off.
  tree->setExpandsOnDoubleClick(false);
  QTimer::singleShot(0, tree, [tree] { tree->setExpandsOnDoubleClick(true); });
}

void TfrmMain::tvTitlesLangKeyDown(TObject*, WORD& Key, TShiftState) {
  if (Key == VK_UP) {
    // Up and Down go through SelectTreeNode, so the player follows the new node in the same way as
    // it does for a click.
    if (TTreeNode* n = PrevTreeNode()) SelectTreeNode(n);
  } else if (Key == VK_DOWN) {
    if (TTreeNode* n = NextTreeNode()) SelectTreeNode(n);
  }
  Key = 0;  // the tree handles no key itself
}

void TfrmMain::acCheckMainExecute(TObject*) {
  // The check actions for titles change Selection and then redraw every tick in the tree.
  Selection.CheckMainTitlesOnly();
  ShowTreeTicks();
}

void TfrmMain::acCheckMainLangExecute(TObject*) {
  Selection.CheckMainTrackOnly();
  ShowTreeTicks();
}

void TfrmMain::acCheckAllExecute(TObject*) {
  Selection.CheckAll();
  ShowTreeTicks();
}

void TfrmMain::acCheckLangMainExecute(TObject*) {
  // The check actions for languages change Selection and then refill the language list, which
  // shows the new checks.
  Selection.CheckMainLanguageOnly();
  FillLanguageList(-2);
}

void TfrmMain::acCheckLangAllExecute(TObject*) {
  Selection.CheckAllLanguages();
  FillLanguageList(-2);
}
