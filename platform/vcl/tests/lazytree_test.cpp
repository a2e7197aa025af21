#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTreeWidget>

#include "platform/vcl/tests/test_env.h"

namespace koa::vcl {
namespace {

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

}  // namespace
}  // namespace koa::vcl
