// The file viewer: construction, child controls and layout, view styles, properties.
#include "components/viewer/file_viewer.h"

#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStyle>
#include <QWidget>
#include <algorithm>
#include <variant>

namespace koa::components {

using namespace koa::vcl;
using namespace koa::skin;

namespace {

// The combo is 8 pixels lower than this panel, and each button is a square as high as the combo.
constexpr int kTopPanelHeight = 32;
constexpr int kSplitterWidth = 5;

// A 16-pixel picture of a themed icon (or the style's own, or a transparent one) as a bitmap.
void AddIcon(TImageList* list, const char* theme_name, QStyle::StandardPixmap fallback) {
  QIcon icon = QIcon::fromTheme(QString::fromLatin1(theme_name));
  if (icon.isNull() && QApplication::instance()) icon = QApplication::style()->standardIcon(fallback);
  // When neither the theme nor the style gives an icon the transparent picture is added, so each
  // call adds one entry and the indexes 0 to 3 the buttons use keep their places.
  QImage image(list->Width(), list->Height(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  if (!icon.isNull()) image = icon.pixmap(list->Width(), list->Height()).toImage();
  TBitmap bmp;
  // The pixmap may come back in another size than asked for, so it is scaled to the list's size.
  bmp.Assign(image.scaled(list->Width(), list->Height()));
  list->Add(&bmp);
}

}  // namespace

TspZUTFileViewer::TspZUTFileViewer(TComponent* AOwner) : TWinControl(AOwner) {
  // Only the size is set here. The panes and their controls are made in CreateWnd once the window
  // exists.
  SetBounds(Left(), Top(), 250, 180);
  TabStop = true;
  small_images_ = new TImageList(this);
  small_images_->SetSize(16, 16);
  large_images_ = new TImageList(this);
  large_images_->SetSize(32, 32);
  std_btn_images_ = new TImageList(this);
  std_btn_images_->SetSize(16, 16);
  LoadStandardButtonImages();
  messenger_ = new TZUTspFWMessenger(this, this);
  view_menu_ = new TspSkinPopupMenu(this);
  view_menu_->Alignment = TspSkinPopupMenu::paLeft;
  // Tag holds the view style that PopupMenuItemClick hands to SetListViewStyle. SetListViewStyle
  // checks items by position (Icons 1, List 2, Details 3), so this order must stay. List starts
  // checked to match the list's first style, vsList.
  const struct {
    const char* caption;
    int tag;
    bool checked, visible;
  } items[] = {{"Thumbnails", vsSmallIcon, false, false},
               {"Icons", vsIcon, false, true},
               {"List", vsList, true, true},
               {"Details", vsReport, false, true}};
  for (const auto& it : items) {
    auto* mi = new TMenuItem(view_menu_);
    mi->SetCaption(it.caption);
    mi->Tag = it.tag;
    mi->AutoCheck = true;
    mi->RadioItem = true;
    mi->GroupIndex = 3;
    mi->SetChecked(it.checked);
    mi->SetVisible(it.visible);
    mi->OnClick = [this](TObject* s) { PopupMenuItemClick(s); };
    view_menu_->Items()->Add(mi);
  }
  // The buttons and read-only mode are off by default, since spfvsBtnsVisible and spfvsReadOnly
  // are not in this set.
  view_style_ = {spfvsTreeVisible, spfvsListVisible, spfvsComboVisible,     spfvsShowRemovable,
                 spfvsShowCD,      spfvsShowRAM,     spfvsAllowMultiSelect, spfvsViewStylePopup};
  // A host may replace this handler. By default the text is shown in a warning box over the
  // viewer's widget.
  ShowError = [this](const std::string& text) {
    QMessageBox::warning(Widget(), QStringLiteral("File viewer"), QString::fromUtf8(text.c_str()));
  };
}

TspZUTFileViewer::~TspZUTFileViewer() {
  // The watchers stop first; their messages are dropped from here on.
  if (handle_) handle_->Detach();
  delete mount_notifier_;
  mount_notifier_ = nullptr;
  if (mount_fd_ >= 0) close(mount_fd_);
  while (!tree_watchers_.empty()) StopTreeWatcher(static_cast<int>(tree_watchers_.size()) - 1);
  StopListWatcher();
  // The handlers are cleared before the children are deleted, so destroying nodes and items does
  // not run viewer code on a half-destroyed viewer.
  if (tree_) {
    tree_->OnDeletion = nullptr;
    tree_->OnChange = nullptr;
    tree_->OnChanging = nullptr;
  }
  if (list_) {
    list_->OnSelectItem = nullptr;
    list_->OnData = nullptr;
    list_->OnDragFiles = nullptr;
    list_->OnEditEnd = nullptr;
  }
  delete messenger_;
  messenger_ = nullptr;
  delete view_menu_;
  view_menu_ = nullptr;
  // Children go in the stated order; the tree's node lists are owned here and freed with the map.
  for (TControl* c :
       std::initializer_list<TControl*>{list_, right_splitter_, tree_splitter_, tree_, combo_, btn_up_,
                                        btn_new_, btn_delete_, btn_views_, top_panel_, right_panel_})
    delete c;
  // The pointers are nulled so that any later call finds the children absent, which the null
  // checks in the setters and in Dispatch already expect.
  list_ = nullptr;
  tree_ = nullptr;
  combo_ = nullptr;
  btn_up_ = btn_new_ = btn_delete_ = btn_views_ = nullptr;
  top_panel_ = right_panel_ = nullptr;
  right_splitter_ = tree_splitter_ = nullptr;
  items_.clear();
  node_ids_.clear();
}

// The order sets the image indexes FillTopPanel gives its buttons: 0 Up, 1 New folder, 2 Delete, 3
// Views.
void TspZUTFileViewer::LoadStandardButtonImages() {
  AddIcon(std_btn_images_, "go-up", QStyle::SP_FileDialogToParent);
  AddIcon(std_btn_images_, "folder-new", QStyle::SP_FileDialogNewFolder);
  AddIcon(std_btn_images_, "edit-delete", QStyle::SP_TrashIcon);
  AddIcon(std_btn_images_, "view-list-icons", QStyle::SP_FileDialogListView);
}

void TspZUTFileViewer::CreateWnd() {
  TWinControl::CreateWnd();
  if (top_panel_) return;  // the children are made once
  // The handle is kept so the destructor can Detach it before anything else is torn down.
  handle_ = TWindowHandle::Of(this);
  // The viewer's panes in the order they are made and aligned: a pane aligned to a side goes inside
  // the panes made before it on that side. A panel is filled with its controls as soon as it is made;
  // a splitter stands at the inner edge of the pane made before it.
  struct Panel {
    // A pointer to member lets the one loop below store each new panel in its own field.
    TspSkinPanel* TspZUTFileViewer::*field;
    const char* name;
    TAlign align;
    TBevelCut bevel;
    int size;  // the height of a pane at the top, the width of one at a side
    void (TspZUTFileViewer::*fill)();
  };
  struct Splitter {
    TspSkinSplitter* TspZUTFileViewer::*field;
    TAlign align;
    TResizeStyle resize;
    bool auto_snap;
    int min_size;
    bool hidden_with_pane;  // hidden while the pane before it has no width
  };
  // The array is built before the loop runs, while right_panel_ is still null, so
  // AppliedTreeWidth(true) measures against non_client_width_. For example, a tree width of -30
  // with Width 250 and non_client_width_ 50 gives 30 * 200 / 100 = 60.
  const std::variant<Panel, Splitter> panes[] = {
      Panel{&TspZUTFileViewer::top_panel_, "TopPanel", alTop, bvNone, kTopPanelHeight,
            &TspZUTFileViewer::FillTopPanel},
      Panel{&TspZUTFileViewer::right_panel_, nullptr, alRight, bvRaised, non_client_width_, nullptr},
      Splitter{&TspZUTFileViewer::right_splitter_, alRight, rsPattern, true, 10, true},
      Panel{&TspZUTFileViewer::tree_panel_, nullptr, alLeft, bvRaised, AppliedTreeWidth(true),
            &TspZUTFileViewer::FillTreePanel},
      Splitter{&TspZUTFileViewer::tree_splitter_, alLeft, rsUpdate, false, 75, false},
      Panel{&TspZUTFileViewer::list_panel_, nullptr, alClient, bvRaised, 0, &TspZUTFileViewer::FillListPanel},
  };
  TControl* before = nullptr;
  for (const auto& row : panes) {
    if (const auto* p = std::get_if<Panel>(&row)) {
      // The new panel is stored both in its field and in the local pointer.
      auto* panel = this->*p->field = new TspSkinPanel(this);
      if (p->name) panel->SetName(p->name);
      panel->SetParent(this);
      panel->Skin.SetSkinData(skin_data_);
      panel->SetCaption("");
      panel->BevelOuter = p->bevel;
      panel->SetAlign(p->align);
      // A top pane takes its height and a side pane its width. The client pane is sized by its
      // alignment alone.
      if (p->align == alTop)
        panel->SetHeight(p->size);
      else if (p->align != alClient)
        panel->SetWidth(p->size);
      if (p->fill) (this->*p->fill)();
      before = panel;
    } else {
      const auto& s = std::get<Splitter>(row);
      auto* splitter = this->*s.field = new TspSkinSplitter(this);
      splitter->SetParent(this);
      splitter->SetAlign(s.align);
      splitter->SetWidth(kSplitterWidth);
      // With a tree panel at Left 0 and Width 60, the left splitter goes to 60. A right splitter
      // goes 5 pixels left of the right panel's Left.
      splitter->SetLeft(s.align == alRight ? before->Left() - kSplitterWidth
                                           : before->Left() + before->Width());
      splitter->ResizeStyle = s.resize;
      splitter->AutoSnap = s.auto_snap;
      splitter->MinSize = s.min_size;
      // The right panel's width comes from non_client_width_, so with 0 the right splitter starts
      // hidden.
      if (s.hidden_with_pane) splitter->SetVisible(before->Width() != 0);
      before = splitter;
    }
  }
  // UpdateViewStyle just below sets the final visibility from view_style_, and may hide these
  // again.
  top_panel_->SetVisible(true);
  tree_splitter_->SetVisible(true);
  // These flags are read from view_style_ here, once, when the window is made.
  show_removable_ = view_style_.Contains(spfvsShowRemovable);
  show_cd_ = view_style_.Contains(spfvsShowCD);
  show_ram_ = view_style_.Contains(spfvsShowRAM);
  UpdateViewStyle(true);
  // The shell's items, the root, the list's style.
  InitRootData();
  StartMountMonitor();
  // The list was made in vsList. A stored vsList therefore returns early in SetListViewStyle, and
  // any other style is applied, checked in the view menu and reported by OnChange.
  const TViewStyle style = list_view_style_;
  list_view_style_ = vsList;
  SetListViewStyle(style);
  if (OnCreateWindow) OnCreateWindow(this);
}

// The path combo across the top, and the buttons at its right: made right to left, each as square as
// the combo is high.
void TspZUTFileViewer::FillTopPanel() {
  combo_ = new TspSkinComboBox(this);
  combo_->SetParent(top_panel_);
  combo_->Skin.SetSkinData(skin_data_);
  combo_->SetStyle(csOwnerDrawFixed);
  // The combo spans the whole panel at first, and ApplyComboWidth below narrows it when the
  // buttons are shown.
  combo_->SetBounds(0, 0, top_panel_->Width(), kTopPanelHeight - 8);
  combo_->SetAnchors({akLeft, akTop, akRight});
  combo_->SetCursor(Cursor());
  combo_->SetEnabled(enabled_);
  combo_->OnComboBoxDrawItem = [this](TCanvas* c, int i, TRect r, TOwnerDrawState s) {
    DrawComboItem(c, i, r, s, false);
  };
  combo_->OnListBoxDrawItem = [this](TCanvas* c, int i, TRect r, TOwnerDrawState s) {
    DrawComboItem(c, i, r, s, true);
  };
  combo_->OnClick = [this](TObject* s) { ComboBoxClick(s); };
  const struct {
    TspSkinSpeedButton* TspZUTFileViewer::*field;
    int image;
    const char* hint;
    void (TspZUTFileViewer::*click)(TObject*);
  } buttons[] = {{&TspZUTFileViewer::btn_views_, 3, "Views", &TspZUTFileViewer::BtnViewStyleClick},
                 {&TspZUTFileViewer::btn_delete_, 2, "Delete", &TspZUTFileViewer::BtnDeleteFolderClick},
                 {&TspZUTFileViewer::btn_new_, 1, "Folder", &TspZUTFileViewer::BtnNewFolderClick},
                 {&TspZUTFileViewer::btn_up_, 0, "Up", &TspZUTFileViewer::BtnLevelUpClick}};
  const int h = combo_->Height();
  for (const auto& row : buttons) {
    auto* b = this->*row.field = new TspSkinSpeedButton(this);
    b->SetParent(top_panel_);
    // Left 0 is only a start: PositionButtons sets each button's real place from the panel width.
    b->SetBounds(0, combo_->Top(), h, h);
    b->SetAnchors({akTop, akRight});
    b->Flat = true;
    b->SetHint(row.hint);
    b->SetShowHint(true);
    b->SetImageIndex(row.image);
    b->SetEnabled(enabled_);
    b->SetCursor(Cursor());
    // The member pointer is captured by value, so each button calls its own handler.
    b->OnClick = [this, click = row.click](TObject* s) { (this->*click)(s); };
  }
  PositionButtons();
  // With the buttons shown the combo ends left of them (their style may be set before the window
  // exists), so that its arrow is not covered.
  ApplyComboWidth();
}

// A panel's scroll bars: the horizontal one along its bottom, the vertical one (the skin's
// "vscrollbar") along its right edge, as wide as the horizontal one is high.
void TspZUTFileViewer::MakeScrollBars(TspSkinPanel* panel, TspSkinScrollBar*& horizontal,
                                      TspSkinScrollBar*& vertical) {
  horizontal = new TspSkinScrollBar(this);
  horizontal->SetParent(panel);
  horizontal->Skin.SetSkinData(skin_data_);
  horizontal->SetAlign(alBottom);
  vertical = new TspSkinScrollBar(this);
  vertical->Skin.SetSkinDataName("vscrollbar");
  vertical->SetParent(panel);
  vertical->Skin.SetSkinData(skin_data_);
  vertical->SetKind(sbVertical);
  // The vertical bar is made as wide as the horizontal one is high, so both bars have the same
  // thickness.
  vertical->SetWidth(horizontal->Height());
  vertical->SetAlign(alRight);
  for (TspSkinScrollBar* bar : {horizontal, vertical}) {
    bar->TabStop = false;
    bar->SetCursor(Cursor());
    bar->SetEnabled(enabled_);
    bar->SetVisible(false);  // shown while there is something to scroll
  }
}

void TspZUTFileViewer::FillTreePanel() {
  MakeScrollBars(tree_panel_, tree_hbar_, tree_vbar_);
  tree_ = new TspSkinTreeView(this);
  tree_->SetParent(tree_panel_);
  tree_->Skin.SetSkinData(skin_data_);
  tree_->SetAlign(alClient);
  tree_->ShowLines = false;
  tree_->ShowRoot = false;
  tree_->HideSelection = false;
  tree_->SetScrollBars(tree_hbar_, tree_vbar_);
  // Scrolled by pixels, so that a refresh can keep a row exactly where it is on the screen.
  static_cast<QAbstractItemView*>(tree_->Widget())->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  tree_->SetImages(small_images_);
  tree_->SetPopupMenu(tree_popup_);
  tree_->SetEnabled(enabled_);
  tree_->OnClick = [this](TObject*) {
    if (OnTreeViewClick) OnTreeViewClick(tree_);
  };
  tree_->OnDblClick = [this](TObject*) {
    if (OnTreeViewDblClick) OnTreeViewDblClick(tree_);
  };
  tree_->OnExpanding = [this](TObject* s, TTreeNode* n, bool& a) { TreeNodeExpanding(s, n, a); };
  tree_->OnCollapsing = [this](TObject* s, TTreeNode* n, bool& a) { TreeNodeCollapsing(s, n, a); };
  tree_->OnChange = [this](TObject* s, TTreeNode* n) { TreeNodeChange(s, n); };
  tree_->OnCompare = [this](TObject* s, TTreeNode* a, TTreeNode* b, int d, int& c) {
    TreeNodeCompare(s, a, b, d, c);
  };
  tree_->OnEdited = [this](TObject* s, TTreeNode* n, std::string& t) { TreeNodeEdited(s, n, t); };
  tree_->OnEditEnd = [this](TObject*) { TreeViewEditEnded(); };
  tree_->OnKeyDown = [this](TObject* s, WORD& k, TShiftState sh) { TreeViewKeyDown(s, k, sh); };
  tree_->OnDeletion = [this](TObject* s, TTreeNode* n) { TreeNodeDeletion(s, n); };
}

void TspZUTFileViewer::FillListPanel() {
  MakeScrollBars(list_panel_, list_hbar_, list_vbar_);
  // An owner-data list holds no items itself. Its rows are filled on demand through OnData
  // (ListViewData).
  list_ = new TOwnerDataListView(this);
  list_->SetParent(list_panel_);
  list_->SetAlign(alClient);
  list_->SetScrollBars(list_hbar_, list_vbar_);
  list_->SetViewStyle(vsList);
  list_->SetPopupMenu(list_popup_);
  list_->SetMultiSelect(view_style_.Contains(spfvsAllowMultiSelect));
  for (auto [caption, width] :
       {std::pair{"Name", 175}, {"Size", 50}, {"Type", 100}, {"Modified", 75}, {"Attributes", 75}})
    list_->AddColumn(caption, width);
  list_->SetSmallImages(small_images_);
  list_->SetLargeImages(large_images_);
  list_->SetEnabled(enabled_);
  list_->SetDragMode(drag_files_ ? dmAutomatic : dmManual);
  // Rows with no shell item or no file system path are skipped, so the result can be shorter than
  // rows.
  list_->OnDragFiles = [this](const std::vector<int>& rows) {
    std::vector<std::string> paths;
    for (int row : rows)
      if (const TspFVShellItem* item = GetShellItem(row))
        if (auto path = koa::shell::PathOfIDList(item->AbsoluteID.get())) paths.push_back(*path);
    return paths;
  };
  list_->OnClick = [this](TObject*) {
    if (OnListViewClick) OnListViewClick(list_);
  };
  list_->OnDblClick = [this](TObject* s) { ListViewDblClick(s); };
  list_->OnKeyDown = [this](TObject* s, WORD& k, TShiftState sh) { ListViewKeyDown(s, k, sh); };
  list_->OnEdited = [this](TObject* s, int row, std::string& t) { ListViewEndEdit(s, row, t); };
  list_->OnEditEnd = [this](TObject*) { ListViewEditEnded(); };
  list_->OnCustomDrawItem = [this](TObject* s, int row, TColor& c) { ListViewCustomDrawItem(s, row, c); };
  list_->OnSelectItem = [this](TObject* s, int row, bool sel) { ListViewSelectItem(s, row, sel); };
  list_->OnData = [this](TObject* s, TDataListItem& it) { ListViewData(s, it); };
  list_->OnContextPopup = [this](TObject* s, TPoint p, bool& handled) {
    ListViewContextPopup(s, p, handled);
  };
}

void TspZUTFileViewer::PositionButtons() {
  // Nothing is placed before FillTopPanel has made the buttons. Checking btn_up_ alone works
  // because all four are made in the same loop.
  if (!btn_up_) return;
  const int w = top_panel_->Width(), h = combo_->Height();
  // With a panel width of 250 and a height of 24, Views goes to 226, Delete to 202 and New folder
  // to 178. Up goes to 154, or to 202 when read-only.
  btn_views_->SetLeft(w - h);
  btn_delete_->SetLeft(w - 2 * h);
  btn_new_->SetLeft(w - 3 * h);
  // Up sits left of the visible buttons: directly left of Views when New folder and Delete are hidden.
  btn_up_->SetLeft(w - (view_style_.Contains(spfvsReadOnly) ? 2 : 4) * h);
}

int TspZUTFileViewer::AppliedTreeWidth(bool creating) const {
  // A non-negative tree_width_ is in pixels. In percent mode it holds minus the percentage of the
  // width left beside the right panel.
  if (!tree_width_percent_) return tree_width_;
  // While creating, the right panel may not exist yet or not have its width, so the requested
  // non_client_width_ is used instead.
  const int right = creating ? non_client_width_ : (right_panel_ ? right_panel_->Width() : 0);
  if (right > 0) return (-tree_width_) * (Width() - right) / 100;
  return Width() * (-tree_width_) / 100;
}

void TspZUTFileViewer::UpdateViewStyle(bool creating) {
  const bool read_only = view_style_.Contains(spfvsReadOnly);
  const bool tree_visible = view_style_.Contains(spfvsTreeVisible);
  // When the tree is hidden the list is always shown, so at least one pane stays visible.
  const bool list_visible = !tree_visible || view_style_.Contains(spfvsListVisible);
  // The changes below are applied together, with a single realignment at EnableAlign.
  DisableAlign();
  if (tree_panel_) {
    tree_panel_->SetVisible(tree_visible);
    if (tree_visible) {
      // A tree shown alone is aligned to the client area at the line below. It goes back to the
      // left side once the list is shown again, or when the window is being made.
      if (creating || list_visible) tree_panel_->SetAlign(alLeft);
      tree_panel_->SetWidth(AppliedTreeWidth(creating));
    }
  }
  if (tree_splitter_) {
    tree_splitter_->SetVisible(tree_visible && list_visible);
    // The splitter is moved to the tree panel's right edge after the width change, so the two stay
    // joined.
    if (tree_panel_) tree_splitter_->SetLeft(tree_panel_->Left() + tree_panel_->Width());
  }
  if (list_panel_) list_panel_->SetVisible(list_visible);
  if (tree_visible && !list_visible && tree_panel_) tree_panel_->SetAlign(alClient);
  if (combo_) combo_->SetVisible(view_style_.Contains(spfvsComboVisible));
  const bool buttons = view_style_.Contains(spfvsBtnsVisible);
  if (btn_up_) {
    btn_up_->SetVisible(buttons);
    btn_views_->SetVisible(buttons);
    btn_new_->SetVisible(buttons && !read_only);
    btn_delete_->SetVisible(buttons && !read_only);
    PositionButtons();
  }
  // The top panel is hidden only when both the combo and the buttons are off.
  if (top_panel_) top_panel_->SetVisible(view_style_.Contains(spfvsComboVisible) || buttons);
  if (list_) list_->SetMultiSelect(view_style_.Contains(spfvsAllowMultiSelect));
  if (list_) list_->SetReadOnly(read_only);
  if (tree_) tree_->ReadOnly = read_only;
  ApplyButtonImages();
  EnableAlign();
}

void TspZUTFileViewer::ApplyButtonImages() {
  // The host's image list comes first. The standard images are used only with
  // spfvsShowStdBtnImages, and otherwise the buttons get no images.
  TImageList* images =
      btn_images_ ? btn_images_ : (view_style_.Contains(spfvsShowStdBtnImages) ? std_btn_images_ : nullptr);
  for (auto* b : {btn_up_, btn_new_, btn_delete_, btn_views_})
    if (b) {
      b->SetImages(images);
      b->Repaint();
    }
}

void TspZUTFileViewer::ApplyComboWidth() {
  if (!combo_ || !btn_up_) return;
  // Up is the leftmost visible button (PositionButtons), so the combo stops 3 pixels before it.
  if (view_style_.Contains(spfvsBtnsVisible))
    combo_->SetWidth(btn_up_->Left() - 3);
  else
    combo_->SetWidth(combo_->Parent()->Width());
}

void TspZUTFileViewer::SetViewStyle(TspZUTFileViewerStyleSet v) {
  if (v == view_style_) return;
  view_style_ = v;
  UpdateViewStyle(false);
  // UpdateViewStyle may have moved the Up button, so the combo width is worked out again after it.
  ApplyComboWidth();
}

void TspZUTFileViewer::SetBtnImages(TImageList* v) {
  // The free notification is moved to the new list, so Notification can drop the link when that
  // list is destroyed.
  if (btn_images_) btn_images_->RemoveFreeNotification(this);
  btn_images_ = v;
  if (v) v->FreeNotification(this);
  ApplyButtonImages();
}

void TspZUTFileViewer::SetListPopupMenu(TPopupMenu* v) {
  if (list_popup_) list_popup_->RemoveFreeNotification(this);
  list_popup_ = v;
  if (v) v->FreeNotification(this);
  if (list_) list_->SetPopupMenu(v);
}

void TspZUTFileViewer::SetTreePopupMenu(TPopupMenu* v) {
  if (tree_popup_) tree_popup_->RemoveFreeNotification(this);
  tree_popup_ = v;
  if (v) v->FreeNotification(this);
  if (tree_) tree_->SetPopupMenu(v);
}

void TspZUTFileViewer::Notification(TComponent* AComponent, TOperation Operation) {
  TWinControl::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  // Each setter is called with null, so the child control also loses its reference, not just the
  // field. For skin data only the field is cleared, and the children keep their own links.
  if (AComponent == btn_images_) SetBtnImages(nullptr);
  if (AComponent == list_popup_) SetListPopupMenu(nullptr);
  if (AComponent == tree_popup_) SetTreePopupMenu(nullptr);
  if (AComponent == skin_data_) skin_data_ = nullptr;
}

void TspZUTFileViewer::SetSkinData(TspSkinData* v) {
  if (v == skin_data_) return;
  skin_data_ = v;
  // Every owned control with a skin link takes the new skin.
  for (int i = 0; i < ComponentCount(); ++i) {
    TComponent* c = Components(i);
    if (auto* p = dynamic_cast<TspSkinPanel*>(c))
      p->Skin.SetSkinData(v);
    else if (auto* b = dynamic_cast<TspSkinSpeedButton*>(c))
      b->Skin.SetSkinData(v);
    else if (auto* s = dynamic_cast<TspSkinSplitter*>(c))
      s->Skin.SetSkinData(v);
    else if (auto* t = dynamic_cast<TspSkinTreeView*>(c))
      t->Skin.SetSkinData(v);
    else if (auto* cb = dynamic_cast<TspSkinComboBox*>(c))
      cb->Skin.SetSkinData(v);
    else if (auto* sb = dynamic_cast<TspSkinScrollBar*>(c))
      sb->Skin.SetSkinData(v);
    else if (auto* m = dynamic_cast<TspSkinPopupMenu*>(c))
      m->SkinData = v;
  }
}

void TspZUTFileViewer::SetCursor(TCursor c) {
  TWinControl::SetCursor(c);
  // Every part of the viewer shows the same cursor; the splitters keep their resize cursor when
  // the default is asked for, which is what they show by default.
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* control = dynamic_cast<TControl*>(Components(i));
    if (!control) continue;
    if (dynamic_cast<TspSkinSplitter*>(control) && c == crDefault)
      control->SetCursor(crSizeWE);
    else
      control->SetCursor(c);
  }
}

void TspZUTFileViewer::SetEnabled(bool v) {
  // enabled_ is also read when the children are made, so controls created later start in this
  // state.
  if (v == enabled_) return;
  enabled_ = v;
  // The viewer's own window stays enabled; its parts follow.
  for (TControl* c : std::initializer_list<TControl*>{top_panel_, tree_splitter_, right_splitter_,
                                                      right_panel_, list_panel_, list_hbar_, list_vbar_,
                                                      tree_panel_, tree_hbar_, tree_vbar_, combo_, btn_up_,
                                                      btn_new_, btn_delete_, btn_views_, list_, tree_})
    if (c) c->SetEnabled(v);
}

int TspZUTFileViewer::TreeWidth() {
  if (!tree_) return tree_width_;
  // The value is read back from the panel, so a splitter drag is reflected. In percent mode a
  // panel of 60 with Width 250 and non_client_width_ 50 gives -(6000) / 200 = -30.
  const int panel = tree_panel_->Width();
  if (tree_width_percent_) {
    const int base = non_client_width_ > 0 ? Width() - non_client_width_ : Width();
    if (base == 0) return tree_width_;  // nothing to measure against: the stored value
    tree_width_ = -(panel * 100) / base;
  } else {
    tree_width_ = panel;
  }
  return tree_width_;
}

void TspZUTFileViewer::SetTreeWidth(int v) {
  // The comparison is made with the measured width, not the stored field, so setting the width the
  // user dragged to does nothing.
  if (v == TreeWidth()) return;
  tree_width_ = v;
  if (v >= 0) {
    tree_width_percent_ = false;
    // A pixel width is limited to the viewer's width.
    if (tree_) tree_panel_->SetWidth(std::min(v, Width()));
  } else {
    tree_width_percent_ = true;
    // Percentages beyond 100 are limited to 100. For example, -40 with Width 250 and no right pane
    // gives a 100-pixel panel.
    const int pct = std::max(v, -100);
    if (tree_) {
      const int base = non_client_width_ > 0 ? Width() - non_client_width_ : Width();
      tree_panel_->SetWidth((-pct) * base / 100);
    }
  }
  if (tree_splitter_) tree_splitter_->SetLeft(tree_panel_->Left() + tree_panel_->Width());
}

void TspZUTFileViewer::SetNonClientWidth(int v) {
  // Negative widths count as 0. The requested value is stored even when less is applied below.
  v = std::max(v, 0);
  if (v == non_client_width_) return;
  non_client_width_ = v;
  if (!right_panel_) return;
  // The list keeps at least the splitter's width and its minimum size.
  const int d = Width() - (list_panel_ ? list_panel_->Left() : 0);
  const int s = right_splitter_ ? right_splitter_->Width() + right_splitter_->MinSize : 0;
  const int applied = std::max(0, std::min(v, d - s));
  right_panel_->SetWidth(applied);
  right_splitter_->SetVisible(non_client_width_ != 0);
  right_splitter_->SetLeft(right_panel_->Left() - right_splitter_->Width());
}

void TspZUTFileViewer::SetFilters(const std::string& v) {
  // Setting the same text again keeps the current filter index. New text starts again at the first
  // filter and refreshes the list.
  if (v == filters_text_) return;
  filters_text_ = v;
  filters_.Parse(v);
  filter_index_ = 1;
  Refresh();
}

void TspZUTFileViewer::SetFilterIndex(int v) {
  // The list is refreshed even when the clamped index equals the current one.
  filter_index_ = ClampFilterIndex(v, filters_.Count());
  Refresh();
}

void TspZUTFileViewer::SetDragFiles(bool v) {
  drag_files_ = v;
  if (list_) list_->SetDragMode(v ? dmAutomatic : dmManual);
}

void TspZUTFileViewer::SetListViewStyle(TViewStyle v) {
  list_view_style_ = v;
  if (!list_ || list_->ViewStyle() == v) return;
  // The selection and focused row are saved here and put back after the style changes. The
  // viewer's own lists of selected files and folders are emptied.
  const std::vector<int> rows = list_->SelectedRows();
  const int index = list_->ItemIndex();
  selected_files_.clear();
  selected_folders_.clear();
  list_->SetViewStyle(v);
  // Thumbnails (vsSmallIcon, menu item 0) is never checked from here.
  const int item = v == vsIcon ? 1 : v == vsList ? 2 : v == vsReport ? 3 : -1;
  if (item >= 0) view_menu_->Items()->Items(item)->SetChecked(true);
  for (int r : rows) list_->SetSelected(r, true);
  if (index >= 0) list_->SetItemFocused(index);
  // When the list has rows but none is current, the first row is made current and scrolled into
  // view.
  if (list_->ItemCount() > 0 && list_->ItemIndex() < 0) {
    list_->SetItemIndex(0);
    list_->MakeVisible(0);
  }
  if (OnChange) OnChange(this);
}

void TspZUTFileViewer::BtnViewStyleClick(TObject*) {
  if (view_style_.Contains(spfvsViewStylePopup)) {
    // The menu opens at the button's bottom-left corner, in screen coordinates.
    const TPoint at = btn_views_->ClientToScreen(TPoint{0, btn_views_->Height()});
    view_menu_->Popup(at.X, at.Y);
    // A mouse-leave is sent to the flat button, so it drops its hover look once the menu has taken
    // the mouse.
    btn_views_->Perform(CM_MOUSELEAVE, 0, 0);
    return;
  }
  // Without the popup, clicks cycle Icons, List, Details and back to Icons. Thumbnails is left as
  // it is.
  switch (list_view_style_) {
    case vsIcon:
      SetListViewStyle(vsList);
      break;
    case vsList:
      SetListViewStyle(vsReport);
      break;
    case vsReport:
      SetListViewStyle(vsIcon);
      break;
    case vsSmallIcon:
      break;
  }
}

void TspZUTFileViewer::PopupMenuItemClick(TObject* Sender) {
  auto* item = dynamic_cast<TMenuItem*>(Sender);
  if (!item) return;
  item->SetChecked(true);
  // Tag holds the view style set for the item in the constructor.
  SetListViewStyle(static_cast<TViewStyle>(item->Tag));
}

void TspZUTFileViewer::SetParent(TWinControl* parent) {
  TWinControl::SetParent(parent);
  // The window (and with it the children and the root set-up) comes with a parent that has one.
  if (parent && parent->HandleAllocated()) HandleNeeded();
}

void TspZUTFileViewer::Dispatch(TMessage& Message) {
  switch (Message.Msg) {
    case WM_SHOWWINDOW:
      // Being shown makes the window, and with it the panes, when no parent made it before.
      if (Message.WParam) HandleNeeded();
      TWinControl::Dispatch(Message);
      return;
    case WM_SIZE:
      TWinControl::Dispatch(Message);
      // After the base class has applied the new size, the combo width is set again so it still
      // ends before the buttons.
      ApplyComboWidth();
      return;
    case 0x0014:  // erase background: nothing to erase here
      Message.Result = 1;
      return;
    case kMsgDeleteNode:
      MSGDeleteNode(Message);
      return;
    case kMsgFolderWatcher:
      MSGFolderWatcher(Message);
      return;
    case kMsgRefreshBkgrnd:
      // The background refresh is passed on to the controls that draw their own background,
      // skipping any that do not exist yet.
      for (TControl* c :
           std::initializer_list<TControl*>{list_, tree_, combo_, btn_up_, btn_new_, btn_delete_, btn_views_})
        if (c) c->Perform(kMsgRefreshBkgrnd, 0, 0);
      return;
    default:
      TWinControl::Dispatch(Message);
  }
}

}  // namespace koa::components
