/*
 * Tests the skinned combo box as a child of a form. Each wheel case sends a WM_MOUSEWHEEL through
 * Perform and records which of OnMouseWheel, OnMouseWheelUp and OnMouseWheelDown fire and in what
 * order. It then checks whether the control's own wheel step still moves the item index. The alpha
 * test checks the starting list alpha and how out-of-range values are clamped. The click test
 * opens the list, clicks a row with QTest and checks that OnClickBeforeChange decides whether the
 * selection changes and the list closes.
 */
#include "components/skin_combo_box.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QAbstractItemView>
#include <QComboBox>
#include <QTest>
#include <string>
#include <vector>

#include "platform/vcl/tests/test_env.h"

using namespace koa::vcl;

namespace koa::components {
namespace {

// One wheel scenario: the wheel delta, whether each handler sets Handled, and the events and item
// index the test expects afterwards.
struct WheelCase {
  const char* name;
  int delta;
  bool handle_in_wheel;     // OnMouseWheel sets Handled
  bool handle_in_up_down;   // OnMouseWheelUp/Down set Handled
  bool assign_events;
  std::vector<std::string> events;
  // Item 1 ("b") is selected before the message, so 2 means the wheel stepped down to "c", 0 means
  // it stepped up to "a", and 1 means nothing moved.
  int index_after;          // starting at 1 of a, b, c
};

TEST(ZUTSkinComboBox, WheelEventsComeBeforeThePacksWheel) {
  // Delta 0 counts as down, like a negative delta. Setting Handled in OnMouseWheel stops both the
  // direction event and the move. Setting it in OnMouseWheelUp still logs "up" but keeps the index
  // at 1. With no handlers assigned, the index moves as the wheel alone would move it.
  const std::vector<WheelCase> cases = {
      {"delta 0 is down", 0, false, false, true, {"wheel 0", "down"}, 2},
      {"negative is down", -120, false, false, true, {"wheel -120", "down"}, 2},
      {"positive is up", 120, false, false, true, {"wheel 120", "up"}, 0},
      {"handled in OnMouseWheel", -120, true, false, true, {"wheel -120"}, 1},
      {"handled in OnMouseWheelUp", 120, false, true, true, {"wheel 120", "up"}, 1},
      {"no events: as the pack", -120, false, false, false, {}, 2},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    TForm f(nullptr);
    auto* c = new TspZUTSkinComboBox(&f);
    c->SetParent(&f);
    c->SetStyle(csDropDownList);
    c->Items()->SetCommaText("a,b,c");
    c->SetItemIndex(1);
    std::vector<std::string> events;
    TPoint seen_pos{};
    if (t.assign_events) {
      c->OnMouseWheel = [&](TObject* s, TShiftState, int d, const TPoint& p, bool& h) {
        EXPECT_EQ(s, c);
        // Handled must arrive false, so a handler that leaves it alone lets the wheel step go
        // ahead.
        EXPECT_FALSE(h);
        seen_pos = p;
        events.push_back("wheel " + std::to_string(d));
        h = t.handle_in_wheel;
      };
      c->OnMouseWheelUp = [&](TObject*, TShiftState, const TPoint&, bool& h) {
        events.push_back("up");
        h = t.handle_in_up_down;
      };
      c->OnMouseWheelDown = [&](TObject*, TShiftState, const TPoint&, bool& h) {
        events.push_back("down");
        h = t.handle_in_up_down;
      };
    }
    // Screen position (-3, 700) travels unchanged as signed 16-bit words.
    const LRESULT r = c->Perform(WM_MOUSEWHEEL, MakeWParam(0, t.delta), MakeLParam(-3, 700));
    // Perform returns 0 in every case, whether or not a handler claimed the message.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(events, t.events);
    EXPECT_EQ(c->ItemIndex(), t.index_after);
    // seen_pos is only written by OnMouseWheel, so it is compared only when the handlers are
    // assigned.
    if (t.assign_events) {
      EXPECT_EQ(seen_pos, (TPoint{-3, 700}));
    }
  }
}

// A new box starts at alpha 200. The setter clamps into 0..255, so 300 becomes 255 and -5 becomes
// 0, while 0, 17 and 255 stay as they are.
TEST(ZUTSkinComboBox, ListAlphaIsClamped) {
  TspZUTSkinComboBox c(nullptr);
  EXPECT_EQ(c.ListBoxAlphaBlendValue(), 200);
  EXPECT_FALSE(c.OnClickBeforeChange);
  for (auto [in, out] : std::vector<std::pair<int, int>>{{300, 255}, {-5, 0}, {0, 0}, {255, 255}, {17, 17}}) {
    c.SetListBoxAlphaBlendValue(in);
    EXPECT_EQ(c.ListBoxAlphaBlendValue(), out) << in;
  }
}

// A click in the open list asks first; a refusal keeps the list open and changes nothing, and
// the next click asks again.
TEST(ZUTSkinComboBox, RefusedClickKeepsTheListOpen) {
  TForm f(nullptr);
  f.SetBounds(0, 0, 300, 300);
  auto* c = new TspZUTSkinComboBox(&f);
  c->SetParent(&f);
  c->SetBounds(10, 10, 200, 21);
  c->SetStyle(csDropDownList);
  c->Items()->SetCommaText("a,b,c,d");
  c->SetItemIndex(0);
  std::vector<std::string> events;
  std::vector<int> asked;
  bool refuse = true;
  c->OnClick = [&](TObject*) { events.push_back("click"); };
  c->OnChange = [&](TObject*) { events.push_back("change"); };
  c->OnCloseUp = [&](TObject*) { events.push_back("closeup"); };
  c->OnClickBeforeChange = [&](TObject* s, int index, bool& allow) {
    EXPECT_EQ(s, c);
    EXPECT_TRUE(allow);
    asked.push_back(index);
    allow = !refuse;
  };
  // The form must be shown before SetDroppedDown can open a real popup list.
  vcl::testing::ShowAndWait(&f);
  c->SetDroppedDown(true);
  Application->ProcessMessages();
  ASSERT_TRUE(c->DroppedDown());
  auto* qc = static_cast<QComboBox*>(c->Widget());
  QAbstractItemView* view = qc->view();
  // The click point is the centre of row 2 ("c"), in the view's viewport coordinates.
  const QPoint row2 = view->visualRect(qc->model()->index(2, 0)).center();
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, row2);
  Application->ProcessMessages();
  // After the refusal the list stays open, the selection and text stay at "a", and no click,
  // change or close-up event fires.
  EXPECT_TRUE(c->DroppedDown());
  EXPECT_EQ(c->ItemIndex(), 0);
  EXPECT_EQ(c->Text(), "a");
  EXPECT_TRUE(events.empty());
  refuse = false;
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, row2);
  Application->ProcessMessages();
  EXPECT_FALSE(c->DroppedDown());
  EXPECT_EQ(c->ItemIndex(), 2);
  // Both clicks ask with index 2, which shows the refused click left no remembered state behind.
  EXPECT_EQ(asked, (std::vector<int>{2, 2}));
  // Only the order of click before change is checked; close-up is allowed anywhere.
  auto click = std::find(events.begin(), events.end(), "click");
  EXPECT_NE(click, events.end());
  EXPECT_NE(std::find(click, events.end(), "change"), events.end());
}

}  // namespace
}  // namespace koa::components
