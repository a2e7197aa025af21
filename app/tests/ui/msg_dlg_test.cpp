/*
 * Tests the message dialog functions (ShowMessageBox, ShowCountdownBox, the choice boxes and the
 * check variant) by driving each shown dialog from a hook. Each test arms the global OnMsgDlgShown
 * hook, usually through WhenShown, and then calls a show function. That function returns only once
 * the hook's action has ended the dialog, so locals captured by reference stay valid while it
 * runs. A fixed text measure replaces real fonts, so button positions and heights can be compared
 * as exact numbers. The global MsgBoxOpen flag is reset before each test, and the hook and measure
 * are cleared after it.
 */
#include "app/msg_dlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>
#include <QWidget>
#include <cstdlib>
#include <filesystem>

#include "app/common_data.h"
#include "platform/win32/system/clock.h"

using namespace koa::vcl;

namespace {

namespace fs = std::filesystem;

// A fixed text measure: 7 px per byte, lines of 15 px, so layouts are the same everywhere.
struct FixedMetrics : TTextMetrics {
  // Width counts bytes, not glyphs: a 30-byte line is 210 px whatever its characters.
  int TextWidth(const TFont&, const std::string& text) override { return 7 * static_cast<int>(text.size()); }
  int LineHeight(const TFont&) override { return 15; }
};

class MsgDlg : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the application and data module are created, so every layout made in the
    // test already uses the fixed measure.
    SetTextMetrics(&metrics_);
    app_ = std::make_unique<TApplication>("test");
    app_->CreateForm(dmCommon);
    // The flag is global, so each test starts from a known closed state.
    MsgBoxOpen = false;
  }
  void TearDown() override {
    // Cleared first, since hooks capture locals of the test body and must not fire after that body
    // has returned.
    OnMsgDlgShown = nullptr;
    app_.reset();
    // Undone last, after the application and its forms are gone.
    SetTextMetrics(nullptr);
  }
  // Runs action on the shown dialog once its modal loop runs.
  static void WhenShown(std::function<void(TfrmMsgDlg&)> action) {
    // The hook is called with the dialog before its loop runs. Deferring through a zero-delay
    // timer makes the action run from the event loop, so clicks and modal results end the dialog
    // rather than being set before it starts waiting.
    OnMsgDlgShown = [action](TfrmMsgDlg& d) {
      TfrmMsgDlg* dlg = &d;
      QTimer::singleShot(0, [dlg, action] { action(*dlg); });
    };
  }
  // A key pressed in the dialog, as its focused control (the first visible button) receives it.
  static void SendKey(TfrmMsgDlg& d, WORD key) {
    // Mirrors which button holds focus: the first visible of the three. For kind 5, where only the
    // third shows, the key goes to MyButton3.
    TButton* target = d.MyButton1->Visible()   ? d.MyButton1
                      : d.MyButton2->Visible() ? d.MyButton2
                                               : d.MyButton3;
    // The key reaches the button as a window message, not through Qt input; the real key path is
    // covered by EscapeFromTheKeyboardCancels.
    target->Perform(WM_KEYDOWN, key);
  }
  FixedMetrics metrics_;
  std::unique_ptr<TApplication> app_;
};

// Expected state of one button; caption and left are compared only when visible is true, so the
// values given for hidden buttons are never checked.
struct ButtonView {
  bool visible;
  std::string caption;
  int left;
};

TEST_F(MsgDlg, EveryKindShowsItsButtonsAndGivesItsResults) {
  struct Kind {
    int kind;
    ButtonView b[3];
    int results[3];  // result of clicking button 1, 2, 3 (0: not visible)
  };
  // The lefts follow the client width of 353: three buttons sit at 20, 127 and 235, two at 73 and
  // 179, and a lone button is centred at 126, as for kind 4's OK and kind 5's Continue.
  const Kind kinds[] = {
      {1, {{true, "OK", 73}, {true, "Cancel", 179}, {false, "", 235}}, {1, 2, 0}},
      {2, {{true, "Yes", 73}, {true, "No", 179}, {false, "", 235}}, {6, 7, 0}},
      {3, {{true, "Yes", 20}, {true, "No", 127}, {true, "Cancel", 235}}, {6, 7, 2}},
      {4, {{true, "OK", 126}, {false, "", 127}, {false, "", 235}}, {1, 0, 0}},
      {5, {{false, "", 20}, {false, "", 127}, {true, "Continue", 126}}, {0, 0, 2}},
      {6, {{true, "Retry", 73}, {true, "Cancel", 179}, {false, "", 235}}, {1, 2, 0}},
      {7, {{true, "Skip", 20}, {true, "Skip all", 127}, {true, "Cancel", 235}}, {6, 10, 2}},
      {8, {{true, "Continue", 73}, {true, "Cancel", 179}, {false, "", 235}}, {1, 2, 0}},
      {9, {{true, "OK", 73}, {true, "Help", 179}, {false, "", 235}}, {1, 4, 0}},
      {10, {{true, "OK", 73}, {true, "Skip all", 179}, {false, "", 235}}, {1, 5, 0}},
  };
  // Pictures go under the build folder when KOA_BUILD_DIR is set, else under the working folder.
  const char* out = std::getenv("KOA_BUILD_DIR");
  const fs::path shots = fs::path(out ? out : ".") / "test-output" / "message-dialogs";
  fs::create_directories(shots);
  for (const auto& k : kinds) {
    SCOPED_TRACE("kind " + std::to_string(k.kind));
    // Layout and captions, and a picture of the dialog for review.
    WhenShown([&](TfrmMsgDlg& d) {
      // Runs on the first show of each kind: it checks each button, the fixed 353 by 158 client
      // area with buttons on row 124 for this one-line text, and the title. It then saves a grab
      // and cancels.
      TButton* b[] = {d.MyButton1, d.MyButton2, d.MyButton3};
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b[i]->Visible(), k.b[i].visible) << i;
        if (k.b[i].visible) {
          EXPECT_EQ(b[i]->Caption(), k.b[i].caption) << i;
          EXPECT_EQ(b[i]->Left(), k.b[i].left) << i;
          EXPECT_EQ(b[i]->Top(), 124) << i;
        }
      }
      EXPECT_EQ(d.ClientWidth(), 353);
      EXPECT_EQ(d.ClientHeight(), 158);
      EXPECT_EQ(d.Caption(), "Kind " + std::to_string(k.kind));
      d.Widget()->grab().save(
          QString::fromStdString((shots / ("kind" + std::to_string(k.kind) + ".png")).string()));
      d.SetModalResult(mrCancel);
    });
    // The third argument cycles through 1 to 5 with the kind, so the layout checks also meet
    // several icons; the icon loop below passes icon kinds in the same place.
    ShowMessageBox("Kind " + std::to_string(k.kind), "The disc is ready. Do you want to go on?",
                   1 + k.kind % 5, k.kind);
    // One more show per visible button; a zero result marks a hidden button, which is skipped.
    for (int i = 0; i < 3; ++i) {
      if (!k.results[i]) continue;
      // i is captured by value, and each WhenShown call replaces the previous hook.
      WhenShown([i](TfrmMsgDlg& d) {
        TButton* b[] = {d.MyButton1, d.MyButton2, d.MyButton3};
        b[i]->Click();
      });
      EXPECT_EQ(ShowMessageBox("c", "t", 1, k.kind), k.results[i]) << "button " << i + 1;
    }
    // Escape and closing the window both give mrCancel for every kind, including kinds with no
    // Cancel caption, such as kind 4 with OK alone.
    WhenShown([](TfrmMsgDlg& d) { SendKey(d, VK_ESCAPE); });
    EXPECT_EQ(ShowMessageBox("c", "t", 1, k.kind), mrCancel) << "Escape";
    WhenShown([](TfrmMsgDlg& d) { d.Close(); });
    EXPECT_EQ(ShowMessageBox("c", "t", 1, k.kind), mrCancel) << "close";
  }
  // One picture per icon kind as well.
  for (int icon : {1, 2, 3, 4, 6}) {
    // The hook captures icon by reference; it is only read during ShowMessageBox, while the loop
    // variable still holds that value.
    WhenShown([&](TfrmMsgDlg& d) {
      d.Widget()->grab().save(
          QString::fromStdString((shots / ("icon" + std::to_string(icon) + ".png")).string()));
      d.SetModalResult(mrOk);
    });
    ShowMessageBox("Icon", "Icon kind " + std::to_string(icon), icon, 4);
  }
}

TEST_F(MsgDlg, CountdownRunsOnTheClockAndAnswersForEveryKind) {
  koa::ManualClock clock;
  // Puts the manual clock in use for the test's scope, so elapsed times can be compared as exact
  // whole seconds.
  koa::ScopedClock use(clock);
  struct Case {
    int kind, seconds, result;
    std::vector<std::string> captions;  // after each tick
  };
  // Captions show the title and the seconds left after each tick; with 0 seconds, no caption comes
  // before the closing tick. Each result equals the result of a button the kind shows.
  const Case cases[] = {
      {7, 2, 6, {"C (1)", "C (0)"}}, {7, 0, 6, {}},
      {8, 1, 1, {"C (0)"}},          {5, 1, 2, {"C (0)"}},  // only Continue is shown: it answers
      {1, 1, 1, {"C (0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + " seconds " + std::to_string(c.seconds));
    std::vector<std::string> captions;
    std::vector<koa::Clock::duration> at;
    koa::Clock::time_point start;
    OnMsgDlgShown = [&](TfrmMsgDlg& d) {
      start = clock.Now();
      // The dialog's own handler is saved and called first, so the recorded caption and time are
      // those after the real tick.
      auto tick = d.tmSkip->OnTimer;
      d.tmSkip->OnTimer = [&, tick, dlg = &d](TObject* s) {
        tick(s);
        at.push_back(clock.Now() - start);
        captions.push_back(dlg->Caption());
      };
    };
    EXPECT_EQ(ShowCountdownBox(nullptr, "C", "text", 4, c.kind, c.seconds), c.result);
    // Worked: with 2 seconds, ticks at 1 s and 2 s show "C (1)" and "C (0)", and the tick at 3 s
    // ends the dialog, so 3 s have passed.
    EXPECT_EQ(clock.Now() - start, std::chrono::seconds(c.seconds + 1));
    // Every tick is recorded, including the closing one, so there is one caption more than the
    // expected entries.
    ASSERT_EQ(captions.size(), c.captions.size() + 1);  // the last tick closes
    for (std::size_t i = 0; i < c.captions.size(); ++i) {
      EXPECT_EQ(captions[i], c.captions[i]);
      EXPECT_EQ(at[i], std::chrono::seconds(i + 1));
    }
  }
  // A click before the end wins, and no tick comes after it.
  int ticks = 0;
  OnMsgDlgShown = [&](TfrmMsgDlg& d) {
    auto tick = d.tmSkip->OnTimer;
    d.tmSkip->OnTimer = [&, tick, dlg = &d](TObject* s) {
      tick(s);
      // Clicks No on the first tick of a 10-second countdown on kind 2; the result is the click's,
      // and the tick count shows the timer stops once the click is made.
      if (++ticks == 1) dlg->MyButton2->Click();
    };
  };
  EXPECT_EQ(ShowCountdownBox(nullptr, "C", "text", 4, 2, 10), mrNo);
  EXPECT_EQ(ticks, 1);
}

TEST_F(MsgDlg, LongTextGrowsTheDialogAndKeepsTheButtonsAtTheBottom) {
  // 267 px hold 38 characters of 7 px; lines are 15 px; the label is at least 85 px high.
  for (int lines : {1, 5, 6, 7, 12}) {
    SCOPED_TRACE(lines);
    std::string text;
    // Each line is 30 bytes, or 210 px. Two lines together with their space take 61 bytes, more
    // than the 38 that fit, so the text wraps into exactly the given number of lines.
    for (int i = 0; i < lines; ++i) text += (i ? " " : "") + std::string(30, 'w');
    int height = 0, label = 0;
    int gaps[3] = {};
    WhenShown([&](TfrmMsgDlg& d) {
      height = d.ClientHeight();
      label = d.Label1->Height();
      TButton* b[] = {d.MyButton1, d.MyButton2, d.MyButton3};
      for (int i = 0; i < 3; ++i) gaps[i] = d.ClientHeight() - b[i]->Top();
      d.SetModalResult(mrOk);
    });
    ShowMessageBox("c", text, 1, 3);
    // Worked: 5 lines need 75 px, so the label stays at 85. 6 lines need 90, so the dialog grows
    // by 5 to 163. 12 lines need 180, so it grows by 95 to 253.
    EXPECT_EQ(label, std::max(85, 15 * lines));
    EXPECT_EQ(height, 158 + std::max(0, 15 * lines - 85));
    // Buttons move down with the growth and stay 34 px from the bottom, the distance of row 124 in
    // the 158 px dialog.
    for (int g : gaps) EXPECT_EQ(g, 158 - 124);
  }
}

TEST_F(MsgDlg, ResultsFollowTheTranslatedCaptions) {
  // Only a German section is given, with OK and Yes both reading Ja; language 3 is the one
  // expected to show it here.
  dmCommon->siLangDispatcher1->SetTexts(koa::i18n::ParseSil(
      "[TfrmMsgDlg German]\nmsgOK=Ja\nmsgInfoYes=Ja\nmsgInfoNo=Nein\nmsgInfoCancel=Abbrechen\nmsgHelp=Hilfe\n"
      "@chInFuture.Caption=Weiter zeigen\n"));
  dmCommon->siLangDispatcher1->SetActiveLanguage(3);
  for (int kind : {1, 4, 9, 10}) {
    WhenShown([](TfrmMsgDlg& d) {
      EXPECT_EQ(d.MyButton1->Caption(), "Ja");
      d.MyButton1->Click();
    });
    // When OK carries the same caption as Yes, the first button answers mrYes for every kind shown
    // here that has OK.
    EXPECT_EQ(ShowMessageBox("c", "t", 1, kind), mrYes) << kind;
  }
  WhenShown([](TfrmMsgDlg& d) { d.MyButton2->Click(); });
  EXPECT_EQ(ShowMessageBox("c", "t", 1, 9), mrNo);  // Help gives No when OK reads like Yes
  // Choice boxes answer by position, whatever the captions say.
  struct Choice {
    bool cancel_first;
    const char* b1;
    const char* b2;
    int click;
    int result;
  };
  // cancel_first reverses the answers, so button 1 gives 2 and button 2 gives 1. An empty second
  // caption hides MyButton2 and centres MyButton1 at 126.
  const Choice choices[] = {{false, "Ja", "Nein", 1, 1},
                            {false, "Ja", "Nein", 2, 2},
                            {true, "Ja", "Nein", 1, 2},
                            {true, "Ja", "Nein", 2, 1},
                            {false, "Alone", "", 1, 1}};
  for (const auto& c : choices) {
    WhenShown([&](TfrmMsgDlg& d) {
      // An empty b2 string marks the single-button case.
      if (!*c.b2) {
        EXPECT_FALSE(d.MyButton2->Visible());
        EXPECT_EQ(d.MyButton1->Left(), 126);
      }
      EXPECT_EQ(d.Caption(), "Choose");
      (c.click == 1 ? d.MyButton1 : d.MyButton2)->Click();
    });
    const int r = c.cancel_first ? ShowChoiceBoxCancelFirst(nullptr, "Choose", "t", 3, c.b1, c.b2)
                                 : ShowChoiceBox(nullptr, "Choose", "t", 3, c.b1, c.b2);
    EXPECT_EQ(r, c.result) << c.b1 << "/" << c.b2 << " click " << c.click;
  }
  // A lone second caption shows that button alone, centred, never an empty first button.
  WhenShown([](TfrmMsgDlg& d) {
    EXPECT_FALSE(d.MyButton1->Visible());
    EXPECT_EQ(d.MyButton2->Left(), 126);
    d.MyButton2->Click();
  });
  // Position still decides: the visible MyButton2 answers 2.
  EXPECT_EQ(ShowChoiceBox(nullptr, "Choose", "t", 3, "", "Only"), 2);
}

TEST_F(MsgDlg, CheckStateAndTheOpenFlag) {
  EXPECT_FALSE(MsgBoxOpen);
  struct Case {
    std::int16_t in;
    bool shown, ticked, untick;
    std::int16_t out;
  };
  // Worked cases: 0 hides the box and comes back as 0, and 1 shows it unticked and returns 1. Both
  // 2 and 7 show it ticked and return 2, and unticking a ticked box returns 1.
  const Case cases[] = {{0, false, false, false, 0},
                        {1, true, false, false, 1},
                        {2, true, true, false, 2},
                        {7, true, true, false, 2},
                        {2, true, true, true, 1}};
  for (const auto& c : cases) {
    bool open_inside = false;
    WhenShown([&](TfrmMsgDlg& d) {
      open_inside = MsgBoxOpen;
      EXPECT_EQ(d.chInFuture->Visible(), c.shown) << c.in;
      EXPECT_EQ(d.bRequeried->Visible(), c.shown) << c.in;
      if (c.shown) {
        EXPECT_EQ(d.chInFuture->Checked(), c.ticked) << c.in;
        EXPECT_EQ(d.chInFuture->Caption(), "Ask me");
        // With the box shown, the first button moves to 143 and the client height grows from 158
        // to 171.
        EXPECT_EQ(d.MyButton1->Top(), 134 + 9);
        EXPECT_EQ(d.ClientHeight(), 158 + 13);
      }
      if (c.untick) d.chInFuture->SetChecked(false);
      d.MyButton1->Click();
    });
    std::int16_t state = c.in;
    // state goes in by reference, and the call writes the outcome from the box back into it.
    EXPECT_EQ(ShowMessageBoxWithCheck("c", "t", 1, 2, state, "Ask me"), mrYes);
    EXPECT_EQ(state, c.out) << c.in;
    // The flag is set while a dialog is up and cleared once it returns.
    EXPECT_TRUE(open_inside);
    EXPECT_FALSE(MsgBoxOpen);
  }
  // A dialog opened from inside another leaves the flag set for the outer one.
  bool after_inner = false;
  int depth = 0;
  OnMsgDlgShown = [&](TfrmMsgDlg& d) {
    TfrmMsgDlg* dlg = &d;
    // level counts shows: only the outer dialog, at level 1, opens the inner one from its deferred
    // action, and then each closes with its first button.
    const int level = ++depth;
    QTimer::singleShot(0, [&, dlg, level] {
      if (level == 1) {
        ShowMessageBox("inner", "t", 1, 4);
        // Read after the inner dialog has returned while the outer one is still shown, so the flag
        // must still be set.
        after_inner = MsgBoxOpen;
      }
      dlg->MyButton1->Click();
    });
  };
  EXPECT_EQ(ShowMessageBox("outer", "t", 1, 4), mrOk);
  EXPECT_TRUE(after_inner);
  EXPECT_FALSE(MsgBoxOpen);
}

TEST_F(MsgDlg, EscapeFromTheKeyboardCancels) {
  // A real key press on the dialog's window, through the application's input handling.
  WhenShown([](TfrmMsgDlg& d) {
    // Unlike SendKey, this press goes to the window's handle through QApplication, the path a
    // user's key takes.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(d.Widget()->windowHandle(), &press);
  });
  EXPECT_EQ(ShowMessageBox("c", "t", 1, 2), mrCancel);
}

}  // namespace
