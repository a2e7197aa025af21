/*
 * Tests the owner-data list view, which keeps no rows of its own and asks its OnData handler for
 * each row's caption and sub-items whenever it needs them. A Host builds a form holding a
 * two-column list that fills rows on demand and records every OnSelectItem call. Each test then
 * drives that list through view styles, selection, per-row text colour and in-place caption
 * editing. Between steps the tests pump the Qt event loop so that redraws and editors take effect
 * before the results are checked.
 */
#include "platform/vcl/datalist.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QTest>

#include "platform/vcl/tests/test_env.h"

namespace koa::vcl {
namespace {

// Host owns the form through a raw pointer and deletes it in its destructor; the list gets the
// form as its owner and is never deleted on its own.
struct Host {
  TForm* form = new TForm(nullptr);
  TOwnerDataListView* list = new TOwnerDataListView(form);
  std::vector<std::pair<int, bool>> selections;
  Host(int rows) {
    form->SetBounds(0, 0, 400, 300);
    list->SetParent(form);
    list->SetAlign(alClient);
    list->AddColumn("Name", 175);
    list->AddColumn("Size", 50);
    // Row text comes only from the index, so row 7 reads "file7" with the sub-item "7KB", and the
    // tests compare against exactly these strings.
    list->OnData = [](TObject*, TDataListItem& it) {
      it.Caption = "file" + std::to_string(it.Index);
      it.SubItems = {std::to_string(it.Index) + "KB"};
    };
    // The handler captures this, so a Host must stay where it was built; a copy would still record
    // into the original.
    list->OnSelectItem = [this](TObject*, int row, bool on) { selections.emplace_back(row, on); };
    // The count is set last, after both handlers are installed.
    list->SetItemCount(rows);
  }
  ~Host() { delete form; }
};

TEST(OwnerDataList, OnlyDrawnRowsAreAskedForInEveryLayout) {
  Host h(100000);
  testing::ShowAndWait(h.form);
  for (TViewStyle s : {vsReport, vsList, vsSmallIcon, vsIcon}) {
    h.list->SetViewStyle(s);
    // DataRequests is a running total, so each style is measured by its difference from the value
    // taken here.
    const long long before = h.list->DataRequests();
    // Invalidating all 100000 rows and scrolling to the last one would pull every row if the view
    // asked eagerly; fewer than 400 requests proves it asks only for drawn rows, and at least 1
    // proves it drew something.
    h.list->UpdateItems(0, 99999);
    h.list->MakeVisible(99999);
    QApplication::processEvents();
    h.list->Repaint();
    QApplication::processEvents();
    EXPECT_LT(h.list->DataRequests() - before, 400) << "style " << s;
    EXPECT_GE(h.list->DataRequests() - before, 1) << "style " << s;
  }
}

TEST(OwnerDataList, SelectionByRowSurvivesAStyleChange) {
  Host h(50);
  testing::ShowAndWait(h.form);
  h.list->SetItemIndex(5);
  // Selecting row 5 from code fires OnSelectItem once, with (5, true).
  EXPECT_EQ(h.selections, (std::vector<std::pair<int, bool>>{{5, true}}));
  EXPECT_EQ(h.list->ItemIndex(), 5);
  EXPECT_EQ(h.list->ItemFocused(), 5);
  h.list->SetViewStyle(vsReport);
  EXPECT_TRUE(h.list->IsSelected(5));
  h.list->SetViewStyle(vsIcon);
  EXPECT_TRUE(h.list->IsSelected(5));
  // A non-zero width shows that row 5 still has a laid-out rectangle after the switch to the icon
  // layout.
  EXPECT_FALSE(h.list->DisplayRect(5).Width() == 0);
  h.list->SelectAll();  // single selection: the first row only
  EXPECT_EQ(h.list->SelectedRows(), std::vector<int>{0});
  h.list->SetMultiSelect(true);
  h.list->SelectAll();
  EXPECT_EQ(h.list->SelCount(), 50);
  h.list->SetItemCount(3);  // a new count drops the selection
  EXPECT_EQ(h.list->SelCount(), 0);
  EXPECT_EQ(h.list->ItemIndex(), -1);
}

TEST(OwnerDataList, RowsGetTheirTextColour) {
  Host h(10);
  // Odd rows turn grey and even rows keep the colour they are given.
  h.list->OnCustomDrawItem = [](TObject*, int row, TColor& c) {
    if (row % 2) c = clGrayText;
  };
  h.list->SetViewStyle(vsReport);
  testing::ShowAndWait(h.form);
  auto* model = h.list->CurrentView()->model();
  // An untouched row yields no foreground value at all, rather than a default colour.
  EXPECT_FALSE(model->data(model->index(0, 0), Qt::ForegroundRole).isValid());
  const QColor grey = model->data(model->index(1, 0), Qt::ForegroundRole).value<QColor>();
  const unsigned rgb = ColorToRGB(clGrayText);
  // The expected colour is rebuilt by taking red from the low byte of the packed value, green from
  // the next byte and blue from the third.
  EXPECT_EQ(grey, QColor::fromRgb(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF));
  EXPECT_EQ(model->data(model->index(1, 1), Qt::DisplayRole).toString(), QStringLiteral("1KB"));
}

TEST(OwnerDataList, CaptionsAreEditedInPlace) {
  Host h(10);
  std::vector<std::pair<int, std::string>> edits;
  h.list->OnEdited = [&](TObject*, int row, std::string& s) { edits.emplace_back(row, s); };
  testing::ShowAndWait(h.form);
  h.list->EditCaption(2);  // read-only: nothing opens
  EXPECT_FALSE(h.list->IsEditing());
  h.list->SetReadOnly(false);
  for (TViewStyle s : {vsList, vsReport}) {
    h.list->SetViewStyle(s);
    h.list->EditCaption(2);
    QApplication::processEvents();
    ASSERT_TRUE(h.list->IsEditing());
    QWidget* editor = QApplication::focusWidget();
    ASSERT_TRUE(editor);
    // Ctrl+A selects the editor's current text, so the typed word replaces the caption.
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, "renamed");
    // Return commits the edit, and OnEdited receives the row and the new text once per style,
    // which gives two identical entries.
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_FALSE(h.list->IsEditing());
  }
  EXPECT_EQ(edits, (std::vector<std::pair<int, std::string>>{{2, "renamed"}, {2, "renamed"}}));
  // Escape leaves the caption as it was.
  h.list->EditCaption(3);
  QApplication::processEvents();
  // Escape cancels the edit, so OnEdited is not called and the count stays at 2.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_EQ(edits.size(), 2u);
}

}  // namespace
}  // namespace koa::vcl
