#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QHeaderView>
#include <QScrollBar>
#include <QTreeWidget>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/vcl/tests/test_env.h"

namespace koa::vcl {
namespace {

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct LazyTree {
  TForm form{nullptr};
  TTreeView* tv = new TTreeView(&form);
  TTreeNode* root;
  TTreeNode* other;
  std::vector<std::string> log;
  bool allow_expand = true, allow_collapse = true;
  LazyTree() {
    form.SetBounds(0, 0, 300, 300);
    tv->SetParent(&form);
    tv->SetAlign(alClient);
    root = tv->Items()->Add(nullptr, "root");
    other = tv->Items()->Add(nullptr, "other");
    root->SetHasChildren(true);
    other->SetHasChildren(true);
    tv->OnExpanding = [this](TObject*, TTreeNode* n, bool& ok) {
      log.push_back("expanding " + n->Text() + (n->Expanded() ? " (expanded)" : ""));
      ok = allow_expand;
      if (ok && n->Count() == 0) {
        tv->Items()->AddChild(n, "b");
        tv->Items()->AddChild(n, "a");
      }
    };
    tv->OnExpanded = [this](TObject*, TTreeNode* n) { log.push_back("expanded " + n->Text()); };
    tv->OnCollapsing = [this](TObject*, TTreeNode* n, bool& ok) {
      log.push_back("collapsing " + n->Text());
      ok = allow_collapse;
    };
  }
  QTreeWidget* Qt() const { return static_cast<QTreeWidget*>(tv->Widget()); }
};

TEST(LazyTree, TheUsersExpansionIsAskedFirstAndFillsTheNode) {
  LazyTree t;
  EXPECT_TRUE(t.root->HasChildren());
  EXPECT_EQ(t.root->Count(), 0);
  testing::ShowAndWait(&t.form);
  t.root->SetSelected(true);
  t.tv->SetFocus();
  testing::SendKey(&t.form, Qt::Key_Right);
  EXPECT_EQ(t.log, (std::vector<std::string>{"expanding root", "expanded root"}));
  EXPECT_TRUE(t.root->Expanded());
  EXPECT_EQ(t.root->Count(), 2);
  EXPECT_TRUE(t.Qt()->topLevelItem(0)->isExpanded());
  EXPECT_EQ(t.Qt()->topLevelItem(0)->childCount(), 2);

  // Refused collapse: the node stays open, on screen too.
  t.allow_collapse = false;
  t.log.clear();
  testing::SendKey(&t.form, Qt::Key_Left);
  EXPECT_EQ(t.log, std::vector<std::string>{"collapsing root"});
  EXPECT_TRUE(t.root->Expanded());
  EXPECT_TRUE(t.Qt()->topLevelItem(0)->isExpanded());

  // Refused expansion of the other node.
  t.allow_expand = false;
  t.other->SetSelected(true);
  testing::SendKey(&t.form, Qt::Key_Right);
  EXPECT_FALSE(t.other->Expanded());
  EXPECT_FALSE(t.Qt()->topLevelItem(1)->isExpanded());
  EXPECT_EQ(t.other->Count(), 0);

  // Deleting the children clears the mark; it can be set again.
  t.root->DeleteChildren();
  EXPECT_FALSE(t.root->HasChildren());
  EXPECT_EQ(t.Qt()->topLevelItem(0)->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicatorWhenChildless);
  t.root->SetHasChildren(true);
  EXPECT_EQ(t.Qt()->topLevelItem(0)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
}

TEST(LazyTree, SortsOnceThroughTheCompareEvent) {
  LazyTree t;
  t.root->Expand(false);
  EXPECT_EQ(t.root->Item(0)->Text(), "b");
  t.root->Item(0)->SetSelected(true);
  t.root->AlphaSort();  // by text
  EXPECT_EQ(t.root->Item(0)->Text(), "a");
  EXPECT_EQ(t.Qt()->topLevelItem(0)->child(0)->text(0), "a");
  EXPECT_EQ(t.tv->Selected()->Text(), "b");
  t.tv->OnCompare = [](TObject*, TTreeNode* x, TTreeNode* y, int, int& c) { c = y->Text().compare(x->Text()); };
  t.root->AlphaSort();  // reversed by the event
  EXPECT_EQ(t.root->Item(0)->Text(), "b");
  EXPECT_EQ(t.Qt()->topLevelItem(0)->child(0)->text(0), "b");
  t.tv->Items()->AddChild(t.root, "c");  // a later node is not sorted in
  EXPECT_EQ(t.root->Item(2)->Text(), "c");
}

TEST(LazyTree, TextsAreEditedThroughTheEvents) {
  LazyTree t;
  std::vector<std::string> edits;
  bool allow_edit = true;
  t.tv->OnEditing = [&](TObject*, TTreeNode*, bool& ok) { ok = allow_edit; };
  t.tv->OnEdited = [&](TObject*, TTreeNode* n, std::string& s) {
    edits.push_back(s);
    if (s == "refused") s = n->Text();  // the handler puts the old text back
  };
  testing::ShowAndWait(&t.form);
  t.other->EditText();  // read-only tree: nothing opens
  EXPECT_FALSE(t.tv->IsEditing());
  t.tv->ReadOnly = false;
  allow_edit = false;
  t.other->EditText();
  EXPECT_FALSE(t.tv->IsEditing());
  allow_edit = true;
  for (const char* text : {"renamed", "refused"}) {
    t.other->EditText();
    QApplication::processEvents();
    ASSERT_TRUE(t.tv->IsEditing());
    QWidget* editor = QApplication::focusWidget();
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_FALSE(t.tv->IsEditing());
  }
  EXPECT_EQ(edits, (std::vector<std::string>{"renamed", "refused"}));
  EXPECT_EQ(t.other->Text(), "renamed");
  EXPECT_EQ(t.Qt()->topLevelItem(1)->text(0), "renamed");
}

// How a user opens a label: F2 or a second, slow click on the selected node; a double click only
// expands or collapses the node; a read-only tree opens nothing. What is typed becomes the text.
TEST(LazyTree, TheUserOpensALabelWithF2OrASlowSecondClick) {
  struct Case {
    const char* how;
    bool read_only;
    bool opens;
  };
  for (const Case& c :
       {Case{"F2", false, true}, Case{"second click", false, true}, Case{"double click", false, false},
        Case{"F2", true, false}, Case{"second click", true, false}}) {
    SCOPED_TRACE(std::string(c.how) + (c.read_only ? " (read-only)" : ""));
    LazyTree t;
    t.tv->ReadOnly = c.read_only;
    std::vector<std::string> edits;
    int double_clicks = 0;
    t.tv->OnEdited = [&](TObject*, TTreeNode*, std::string& s) { edits.push_back(s); };
    t.tv->OnDblClick = [&](TObject*) { ++double_clicks; };
    bool ended = false;
    t.tv->OnEditEnd = [&](TObject*) { ended = true; };
    testing::ShowAndWait(&t.form);
    t.root->Expand(false);
    const QPoint at = t.Qt()->visualItemRect(t.Qt()->topLevelItem(0)).center();
    testing::Click(t.tv, t.Qt()->viewport()->mapTo(t.Qt(), at));
    ASSERT_EQ(t.tv->Selected(), t.root);
    const std::string how = c.how;
    if (how == "F2") {
      testing::SendKey(&t.form, Qt::Key_F2);
    } else if (how == "second click") {
      // Past the double-click time, so that this click is a second one, not half of a double.
      std::this_thread::sleep_for(std::chrono::milliseconds(QApplication::doubleClickInterval() + 50));
      testing::Click(t.tv, t.Qt()->viewport()->mapTo(t.Qt(), at));
    } else {
      // As the window system delivers one: press, release, a second press as a double click, release.
      QTest::mousePress(t.Qt()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
      QTest::mouseRelease(t.Qt()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
      QTest::mouseDClick(t.Qt()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
      QTest::mouseRelease(t.Qt()->viewport(), Qt::LeftButton, Qt::NoModifier, at);
      EXPECT_EQ(double_clicks, 1);
      EXPECT_FALSE(t.root->Expanded());  // the double click folded the node
    }
    // A label opens at once on F2 and after the double-click time on a click; a double click
    // must still show nothing once that time has passed.
    const bool opened = PumpUntil([&] { return t.tv->IsEditing(); },
                                  std::chrono::milliseconds(QApplication::doubleClickInterval() + 1500));
    ASSERT_EQ(opened, c.opens);
    if (!opened) {
      testing::SendKey(&t.form, Qt::Key_Z);  // type-ahead, not a label
      EXPECT_EQ(t.root->Text(), "root");
      continue;
    }
    QWidget* editor = QApplication::focusWidget();
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, "typed");
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_TRUE(PumpUntil([&] { return ended; }, std::chrono::seconds(5)));
    EXPECT_EQ(edits, std::vector<std::string>{"typed"});
    EXPECT_EQ(t.root->Text(), "typed");
  }
}

// Sorting the children of a node keeps a label being typed open, on the same node, and keeps the
// expanded branches and the selection.
TEST(LazyTree, SortingKeepsAnOpenLabelAndTheBranches) {
  LazyTree t;
  t.tv->ReadOnly = false;
  TTreeNode* edited = nullptr;
  std::string typed;
  t.tv->OnEdited = [&](TObject*, TTreeNode* n, std::string& s) {
    edited = n;
    typed = s;
  };
  testing::ShowAndWait(&t.form);
  t.root->Expand(false);  // b, a
  TTreeNode* b = t.root->Item(0);
  TTreeNode* a = t.root->Item(1);
  b->SetHasChildren(true);
  b->Expand(false);  // b's own b, a
  a->SetSelected(true);
  b->EditText();
  ASSERT_TRUE(t.tv->IsEditing());
  t.tv->Items()->AddChild(t.root, "0 new");
  t.root->AlphaSort();
  EXPECT_TRUE(t.tv->IsEditing());
  EXPECT_EQ(t.Qt()->topLevelItem(0)->child(0)->text(0), "0 new");
  EXPECT_EQ(t.Qt()->topLevelItem(0)->child(2)->text(0), "b");
  EXPECT_TRUE(t.Qt()->topLevelItem(0)->child(2)->isExpanded());
  EXPECT_EQ(t.tv->Selected(), a);
  EXPECT_EQ(t.Qt()->currentItem()->text(0), "a");
  QWidget* editor = QApplication::focusWidget();
  QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(editor, "kept");
  QTest::keyClick(editor, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(edited, b);
  EXPECT_EQ(typed, "kept");
  EXPECT_EQ(t.Qt()->topLevelItem(0)->child(2)->text(0), "kept");
}

// A deep or long label scrolls sideways instead of being cut short, and the selected node's label
// is brought into sight; a narrow tree with short labels has no horizontal scroll bar.
TEST(LazyTree, DeepLabelsScrollSidewaysWithTheSelectedNodeInSight) {
  TForm form{nullptr};
  form.SetBounds(0, 0, 160, 300);
  auto* tv = new TTreeView(&form);
  tv->SetParent(&form);
  tv->SetAlign(alClient);
  auto* qt = static_cast<QTreeWidget*>(tv->Widget());
  TTreeNode* top = tv->Items()->Add(nullptr, "top");
  testing::ShowAndWait(&form);
  top->SetSelected(true);
  QApplication::processEvents();
  EXPECT_FALSE(qt->horizontalScrollBar()->isVisible());
  TTreeNode* n = top;
  for (int level = 1; level <= 11; ++level)
    n = tv->Items()->AddChild(n, "folder at level " + std::to_string(level));
  n->SetSelected(true);
  n->MakeVisible();
  ASSERT_TRUE(PumpUntil([&] { return qt->horizontalScrollBar()->isVisible(); }, std::chrono::seconds(5)));
  const QRect shown = qt->viewport()->rect();
  const QRect label = qt->visualItemRect(qt->currentItem());
  const int text = qt->fontMetrics().horizontalAdvance("folder at level 11");
  EXPECT_GE(label.left(), 0);
  EXPECT_LE(label.left(), shown.width() / 2);  // the text starts in sight, not off to either side
  EXPECT_GE(qt->header()->sectionSize(0), qt->horizontalScrollBar()->value() + label.left() + text);
  // Home goes back to the top node, at the left edge.
  tv->SetFocus();
  testing::SendKey(&form, Qt::Key_Home);
  EXPECT_EQ(tv->Selected(), top);
  EXPECT_EQ(qt->horizontalScrollBar()->value(), 0);
  // A label made longer widens the column: it is not cut short either.
  const std::string longer = "folder at level 11 with a much longer name than before";
  n->SetText(longer);
  EXPECT_TRUE(PumpUntil(
      [&] {
        return qt->header()->sectionSize(0) >=
               qt->indentation() * 12 + qt->fontMetrics().horizontalAdvance(QString::fromStdString(longer));
      },
      std::chrono::seconds(5)));
}

}  // namespace
}  // namespace koa::vcl
