/*
 * Drives combo box, tree view and list view controls both through code calls and through simulated
 * user input, checking which events fire, in what order, and that each control's state matches its
 * Qt widget. Each test builds its own form, and the Tree fixture supplies a three-node expanded
 * tree used by two tests. User input is sent only after ShowAndWait, because clicks need a shown,
 * laid-out window and real display rectangles. The hit tests find pictures by their rendered
 * colours rather than by assumed geometry.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QTest>
#include <QTreeWidget>
#include <memory>

#include "platform/vcl/tests/test_env.h"

namespace koa::vcl {
namespace {

TEST(ComboBox, SettingTheIndexInCodeRaisesClick) {
  TForm f(nullptr);
  auto* c = new TComboBox(&f);
  c->SetParent(&f);
  c->SetStyle(csDropDownList);
  c->Items()->SetCommaText("Drive,Folder,Image");
  std::vector<std::string> log;
  c->OnClick = [&](TObject*) { log.push_back("click " + std::to_string(c->ItemIndex()) + " " + c->Text()); };
  c->OnChange = [&](TObject*) { log.push_back("change"); };
  // Setting the index in code raises OnClick only, never OnChange, as the expected log below
  // shows.
  c->SetItemIndex(1);
  c->SetItemIndex(1);  // the same index again: still a click
  // An index past the three items gives ItemIndex -1 and an empty Text, and still raises OnClick,
  // so the log line is "click -1 " with a trailing space.
  c->SetItemIndex(7);  // out of range: nothing selected
  EXPECT_EQ(log, (std::vector<std::string>{"click 1 Folder", "click 1 Folder", "click -1 "}));
  // A choice by the user: click, then change.
  log.clear();
  auto* qc = static_cast<QComboBox*>(c->Widget());
  // Emitting the Qt activated signal is the path a user's pick takes, so it raises OnClick and
  // then OnChange, unlike SetItemIndex.
  emit qc->activated(2);
  EXPECT_EQ(log, (std::vector<std::string>{"click 2 Image", "change"}));
  EXPECT_EQ(c->ItemIndex(), 2);
}

// Root DVD with children Title 1 and Title 2, expanded in the constructor so that both children
// have display rectangles once the form is shown; the tree view is created with the form as its
// owner.
struct Tree {
  TForm form{nullptr};
  TTreeView* tv = new TTreeView(&form);
  TTreeNode *root, *a, *b;
  Tree() {
    form.SetBounds(0, 0, 300, 300);
    tv->SetParent(&form);
    tv->SetBounds(0, 0, 300, 300);
    root = tv->Items()->Add(nullptr, "DVD");
    a = tv->Items()->AddChild(root, "Title 1");
    b = tv->Items()->AddChild(root, "Title 2");
    root->Expand(false);
  }
};

TEST(TreeView, BeforeChangeCanVetoCodeAndUser) {
  Tree t;
  std::vector<std::string> log;
  bool allow = true;
  // The handler receives the node about to become selected, or null, which is logged as "-"; its
  // ok flag decides whether the move happens.
  t.tv->OnChanging = [&](TObject*, TTreeNode* n, bool& ok) {
    log.push_back("changing " + (n ? n->Text() : std::string("-")));
    ok = allow;
  };
  t.tv->OnChange = [&](TObject*, TTreeNode* n) { log.push_back("change " + n->Text()); };
  t.a->SetSelected(true);
  allow = false;
  t.tv->SetSelected(t.b);
  EXPECT_EQ(t.tv->Selected(), t.a);
  // The refused SetSelected logs only "changing Title 2" with no change event, and Selected stays
  // on Title 1.
  EXPECT_EQ(log, (std::vector<std::string>{"changing Title 1", "change Title 1", "changing Title 2"}));
  // The user clicks the other node: asked, refused, nothing moves.
  testing::ShowAndWait(&t.form);
  // DisplayRect(true) is the text rectangle of Title 2; a point 5 pixels in from its left edge at
  // mid-height lands on the label.
  TRect r = t.b->DisplayRect(true);
  log.clear();
  testing::Click(t.tv, QPoint(r.Left + 5, r.Top + r.Height() / 2));
  EXPECT_EQ(log, (std::vector<std::string>{"changing Title 2"}));
  EXPECT_EQ(t.tv->Selected(), t.a);
  auto* qt = static_cast<QTreeWidget*>(t.tv->Widget());
  // The Qt current item is checked as well, so a refused click must not move the widget's own
  // cursor either.
  EXPECT_EQ(qt->currentItem()->text(0), "Title 1");
  allow = true;
  log.clear();
  testing::Click(t.tv, QPoint(r.Left + 5, r.Top + r.Height() / 2));
  EXPECT_EQ(log, (std::vector<std::string>{"changing Title 2", "change Title 2"}));
  EXPECT_EQ(t.tv->Selected(), t.b);
  // Deleting the selected node leaves no selection behind.
  t.b->Delete();
  EXPECT_EQ(t.tv->Selected(), nullptr);
  // Items counts every node in the tree, root included, so DVD and Title 1 make 2.
  EXPECT_EQ(t.tv->Items()->Count(), 2);
}

TEST(ListView, ReportsSelectionsMadeInCode) {
  TForm f(nullptr);
  auto* lv = new TListView(&f);
  lv->SetParent(&f);
  lv->SetViewStyle(vsReport);
  lv->SetCheckboxes(true);
  lv->Columns()->Add()->SetCaption("Title");
  for (const char* s : {"Menu", "Title 1", "Title 2"}) lv->Items()->Add()->SetCaption(s);
  std::vector<std::string> log;
  // sel is true for an item gaining the selection and false for one losing it; the log prefixes +
  // or - accordingly.
  lv->OnSelectItem = [&](TObject*, TListItem* it, bool sel) {
    log.push_back((sel ? "+" : "-") + it->Caption());
  };
  lv->Items()->Item(1)->SetSelected(true);
  lv->SetItemIndex(2);
  lv->SetSelected(nullptr);
  // Each move reports the old item's deselection before the new item's selection, and
  // SetSelected(nullptr) reports only a deselection.
  EXPECT_EQ(log, (std::vector<std::string>{"+Title 1", "-Title 1", "+Title 2", "-Title 2"}));
  // The user's choice is reported the same way.
  testing::ShowAndWait(&f);
  log.clear();
  TRect r = lv->Items()->Item(0)->DisplayRect();
  // 40 pixels in from the row's left edge passes the check box and lands on the caption.
  testing::Click(lv, QPoint(r.Left + 40, r.Top + r.Height() / 2));
  EXPECT_EQ(log, (std::vector<std::string>{"+Menu"}));
  EXPECT_EQ(lv->Selected(), lv->Items()->Item(0));
  // Check boxes: code and widget agree, and the change is reported.
  int checked_events = 0;
  lv->OnItemChecked = [&](TObject*, TListItem*) { ++checked_events; };
  lv->Items()->Item(2)->SetChecked(true);
  auto* qt = static_cast<QTreeWidget*>(lv->Widget());
  EXPECT_EQ(qt->topLevelItem(2)->checkState(0), Qt::Checked);
  // Changing the check state on the Qt item directly is reflected in the TListItem and fires
  // OnItemChecked, so the count is 2: one from code, one from the widget.
  qt->topLevelItem(1)->setCheckState(0, Qt::Checked);
  EXPECT_TRUE(lv->Items()->Item(1)->Checked());
  EXPECT_EQ(checked_events, 2);
}

}  // namespace
}  // namespace koa::vcl

namespace koa::vcl {
namespace {

TEST(HitTests, StatePictureIconAndLabelOfTreeNodesAndListRows) {
  TForm f(nullptr);
  f.SetBounds(0, 0, 400, 300);
  TImageList checks(nullptr), pics(nullptr);
  // Single-colour 16x16 bitmaps let the test locate each picture by scanning one screen row for
  // pure red and pure blue pixels.
  auto solid = [](TColor c) {
    auto b = std::make_unique<TBitmap>(16, 16);
    b->Canvas()->Brush()->Color = c;
    b->Canvas()->FillRect(Rect(0, 0, 16, 16));
    return b;
  };
  checks.Add(solid(clRed).get());
  pics.Add(solid(clBlue).get());
  auto* tv = new TTreeView(&f);
  tv->SetParent(&f);
  tv->SetBounds(0, 0, 200, 300);
  tv->SetStateImages(&checks);
  tv->SetImages(&pics);
  TTreeNode* root = tv->Items()->Add(nullptr, "Title 1");
  root->SetStateIndex(0);
  root->SetImageIndex(0);
  tv->Items()->AddChild(root, "English");
  auto* lv = new TListView(&f);
  lv->SetParent(&f);
  lv->SetBounds(200, 0, 200, 300);
  lv->SetViewStyle(vsReport);
  lv->SetCheckboxes(true);
  lv->Columns()->Add()->SetCaption("Title");
  lv->Items()->Add()->SetCaption("Menu");
  testing::ShowAndWait(&f);
  TRect r = root->DisplayRect(false);
  const int y = r.Top + r.Height() / 2;
  // Where the pictures really are on screen: the state picture red, the node's picture blue.
  QImage shot = tv->Widget()->grab().toImage();
  // red is the first red column; blue and blue_end bracket the blue icon, so the label can be
  // probed just past it.
  int red = -1, blue = -1, blue_end = -1;
  for (int x = 0; x < shot.width(); ++x) {
    QColor c(shot.pixel(x, y));
    if (c == QColor(Qt::red) && red < 0) red = x;
    if (c == QColor(Qt::blue)) {
      if (blue < 0) blue = x;
      blue_end = x;
    }
  }
  ASSERT_GE(red, 0);
  // The state picture must lie left of the node's own picture.
  ASSERT_GT(blue, red);
  EXPECT_TRUE(tv->GetHitTestInfoAt(red + 2, y).Contains(htOnStateIcon));
  EXPECT_TRUE(tv->GetHitTestInfoAt(red + 2, y).Contains(htOnItem));
  EXPECT_TRUE(tv->GetHitTestInfoAt(blue + 2, y).Contains(htOnIcon));
  // 8 pixels past the icon's last blue column lands on the label text.
  EXPECT_TRUE(tv->GetHitTestInfoAt(blue_end + 8, y).Contains(htOnLabel));
  // x 190 is inside the 200-wide tree but right of the short label; y 280 is below both rows; a
  // negative x is left of the control.
  EXPECT_TRUE(tv->GetHitTestInfoAt(190, y).Contains(htOnRight));
  EXPECT_TRUE(tv->GetHitTestInfoAt(150, 280).Contains(htNowhere));
  EXPECT_TRUE(tv->GetHitTestInfoAt(-5, 10).Contains(htToLeft));
  TRect row = lv->Items()->Item(0)->DisplayRect();
  const int ry = row.Top + row.Height() / 2;
  EXPECT_TRUE(lv->GetHitTestInfoAt(row.Left + 40, ry).Contains(htOnLabel));
  // The check box is left of the text: somewhere before it a point is on the state icon.
  bool found = false;
  // Scans at most 30 pixels from the row's left edge for a point on the check box.
  for (int x = row.Left; x < row.Left + 30 && !found; ++x)
    found = lv->GetHitTestInfoAt(x, ry).Contains(htOnStateIcon);
  EXPECT_TRUE(found);
}

// With state pictures as the boxes only the handlers change a row's check: a real click on the box
// runs the mouse-down handler once and the widget adds no toggle of its own on release.
TEST(ListView, StatePictureBoxesChangeOnlyThroughCode) {
  TForm f(nullptr);
  f.SetBounds(0, 0, 300, 200);
  TImageList checks(nullptr);
  for (TColor c : {clWhite, clGreen}) {
    TBitmap b(16, 16);
    b.Canvas()->Brush()->Color = c;
    b.Canvas()->FillRect(Rect(0, 0, 16, 16));
    checks.Add(&b);
  }
  auto* lv = new TListView(&f);
  lv->SetParent(&f);
  lv->SetBounds(0, 0, 300, 200);
  lv->SetViewStyle(vsReport);
  lv->SetCheckboxes(true);
  lv->SetStateImages(&checks);
  lv->Columns()->Add()->SetCaption("Title");
  TListItem* item = lv->Items()->Add();
  item->SetCaption("Title #1");
  item->SetChecked(true);
  // StateIndex 1 selects the green picture, the second one added, to match the checked state.
  item->StateIndex = 1;
  item->Update();
  int downs = 0;
  lv->OnMouseDown = [&](TObject*, TMouseButton, TShiftState, int x, int y) {
    // Only presses that land on the state picture are counted.
    if (lv->GetHitTestInfoAt(x, y).Contains(htOnStateIcon)) ++downs;
  };
  testing::ShowAndWait(&f);
  TRect row = item->DisplayRect();
  const int ry = row.Top + row.Height() / 2;
  int x = row.Left;
  while (x < row.Left + 40 && !lv->GetHitTestInfoAt(x, ry).Contains(htOnStateIcon)) ++x;
  ASSERT_TRUE(lv->GetHitTestInfoAt(x, ry).Contains(htOnStateIcon));
  testing::Click(lv, QPoint(x + 2, ry));
  EXPECT_EQ(downs, 1);
  // The row is still checked after the click: the widget added no toggle on release, and the
  // handler itself changed nothing.
  EXPECT_TRUE(item->Checked());
  item->SetChecked(false);  // code still can
  EXPECT_FALSE(item->Checked());
}

}  // namespace
}  // namespace koa::vcl

namespace koa::vcl {
namespace {

TEST(TreeView, MultiSelectKeepsTheSelectionOrder) {
  Tree t;
  TTreeNode* c = t.tv->Items()->Add(nullptr, "Title 3");
  t.tv->SetMultiSelect(true);
  int changes = 0;
  bool allow = true;
  // When allow is false only Title 2 is accepted, so the later Select of root and Title 2 keeps
  // Title 2 alone.
  t.tv->OnChanging = [&](TObject*, TTreeNode* n, bool& ok) { ok = allow || n == t.b; };
  t.tv->OnChange = [&](TObject*, TTreeNode*) { ++changes; };
  t.tv->Select({c, t.a});
  ASSERT_EQ(t.tv->SelectionCount(), 2);
  // Selections keeps the order given to Select, not tree order: Title 3 has AbsoluteIndex 3 yet
  // comes first, and Selected is the last node added.
  EXPECT_EQ(t.tv->Selections(0), c);
  EXPECT_EQ(t.tv->Selections(1), t.a);
  EXPECT_EQ(t.tv->Selected(), t.a);
  // One OnChange for each accepted node, two here.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(c->AbsoluteIndex(), 3);
  EXPECT_EQ(t.a->AbsoluteIndex(), 1);
  // Refused nodes are left out.
  allow = false;
  t.tv->Select({t.root, t.b});
  ASSERT_EQ(t.tv->SelectionCount(), 1);
  EXPECT_EQ(t.tv->Selections(0), t.b);
  t.tv->ClearSelection();
  EXPECT_EQ(t.tv->SelectionCount(), 0);
  EXPECT_EQ(t.tv->Selected(), nullptr);
  // Selections with an index equal to or past the count throws EListError.
  EXPECT_THROW(t.tv->Selections(0), EListError);
}

}  // namespace
}  // namespace koa::vcl
