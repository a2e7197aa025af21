/*
 * Tests forms, modal loops, the application object and actions on the Qt-backed VCL layer.
 * ShowModal blocks, so most tests queue their steps with Soon, and those steps then run inside the
 * modal loop. The Dialog helper supplies a form with an mrOk button and a second, plain button.
 * The timer test installs a manual clock, so tick times come out exact. Other tests follow a
 * keystroke through the message hook, short cuts, KeyPreview and the focused control, check how
 * the application title feeds captions and the display name, and check how actions keep their
 * client controls in step.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <memory>
#include <vector>

#include "platform/vcl/tests/test_env.h"
#include "platform/win32/system/clock.h"

namespace koa::vcl {
namespace {

using testing::SendKey;

// Runs f from inside the next message loop.
void Soon(std::function<void()> f) {
  // A zero-delay single shot with qApp as its context runs only once control reaches an event
  // loop, and inside ShowModal that is the modal loop itself.
  QTimer::singleShot(0, qApp, std::move(f));
}

// The form is held by value and owns both buttons. The ok button carries mrOk, so clicking it ends
// ShowModal with that result. The other button sits 40 pixels lower so the two buttons do not
// overlap.
struct Dialog {
  TForm form{nullptr};
  TButton* ok = new TButton(&form);
  TButton* other = new TButton(&form);
  Dialog() {
    form.SetBounds(0, 0, 300, 200);
    ok->SetParent(&form);
    ok->ModalResult = mrOk;
    other->SetParent(&form);
    other->SetTop(40);
  }
};

TEST(Modal, ResultsEscapeAndClosing) {
  struct Case {
    const char* what;
    std::function<void(Dialog&)> act;
    int expected;
  };
  // Escape, closing the window and Close() all end with mrCancel, while a button or a result set
  // in code gives its own value.
  const Case cases[] = {
      {"Escape on a focused button", [](Dialog& d) { d.other->SetFocus(), SendKey(&d.form, Qt::Key_Escape); },
       mrCancel},
      {"window closed", [](Dialog& d) { d.form.Widget()->close(); }, mrCancel},
      {"Close()", [](Dialog& d) { d.form.Close(); }, mrCancel},
      {"button with a modal result", [](Dialog& d) { d.ok->Click(); }, mrOk},
      {"result set in code", [](Dialog& d) { d.form.SetModalResult(mrYesToAll); }, mrYesToAll},
  };
  for (const Case& c : cases) {
    // A fresh Dialog for each case keeps one case's result and focus from leaking into the next.
    Dialog d;
    // The queued lambda takes c and d by reference; both stay alive because it runs inside
    // ShowModal on the next line.
    Soon([&] { c.act(d); });
    EXPECT_EQ(d.form.ShowModal(), c.expected) << c.what;
    // The form must be hidden both as a VCL property and as a Qt widget.
    EXPECT_FALSE(d.form.Visible()) << c.what;
    EXPECT_FALSE(d.form.Widget()->isVisible()) << c.what;
  }
}

TEST(Modal, ZeroKeepsTheDialogOpenAndOnCloseCanRefuse) {
  Dialog d;
  int closes = 0;
  std::vector<std::string> seen;
  d.form.OnClose = [&](TObject*, TCloseAction& a) {
    // Only the first close is refused; the second one passes so that the loop can end.
    if (++closes > 1) return;
    a = caNone;  // refuse once: the result goes back to 0 and the dialog stays
    Soon([&] {
      seen.push_back("after refusal: result " + std::to_string(d.form.ModalResult()) +
                     (d.form.Widget()->isVisible() ? " open" : " closed"));
      d.form.SetModalResult(mrNo);
    });
  };
  // Setting mrNone (0) must not close the dialog, and ProcessMessages lets any pending close
  // happen before visibility is checked. mrYes then starts a close that OnClose refuses: the
  // result drops back to 0, the queued check records "result 0 open", and mrNo finally ends the
  // loop on the second close.
  Soon([&] {
    d.form.SetModalResult(mrNone);
    Application->ProcessMessages();
    seen.push_back(d.form.Widget()->isVisible() ? "0: open" : "0: closed");
    d.form.SetModalResult(mrYes);
  });
  EXPECT_EQ(d.form.ShowModal(), mrNo);
  EXPECT_EQ(seen, (std::vector<std::string>{"0: open", "after refusal: result 0 open"}));
  EXPECT_EQ(closes, 2);
  d.form.Show();
  // ShowModal on a form that is already showing throws EInvalidOperation.
  EXPECT_THROW(d.form.ShowModal(), EInvalidOperation);
  d.form.Hide();
}

TEST(Modal, TimersFireInsideNestedModalLoops) {
  koa::ManualClock clock;
  koa::ScopedClock use(clock);
  const auto start = clock.Now();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
  };
  std::vector<std::string> trace;
  TForm outer(nullptr);
  TForm inner(nullptr);
  TTimer outer_timer(&outer);
  TTimer inner_timer(&inner);
  // The inner timer starts disabled, so it counts from the moment the first outer tick enables it:
  // 1300, 1600, 1900, 2200, 2500.
  inner_timer.SetEnabled(false);
  inner_timer.SetInterval(300);
  int inner_ticks = 0;
  inner_timer.OnTimer = [&](TObject*) {
    trace.push_back("inner@" + std::to_string(ms()));
    // The fifth inner tick, at 2500, stops the timer and ends the inner dialog with mrOk, which
    // the trace records as "inner=1".
    if (++inner_ticks == 5) {
      inner_timer.SetEnabled(false);
      inner.SetModalResult(mrOk);
    }
  };
  int outer_ticks = 0;
  outer_timer.SetInterval(1000);
  outer_timer.OnTimer = [&](TObject*) {
    trace.push_back("outer@" + std::to_string(ms()));
    if (++outer_ticks == 1) {
      inner_timer.SetEnabled(true);
      // This ShowModal nests the inner loop inside the outer timer's handler, so the "inner="
      // entry is added only after the inner dialog closes.
      trace.push_back("inner=" + std::to_string(inner.ShowModal()));
    } else if (outer_ticks == 3) {
      // The third outer tick, at 3000, ends the outer loop.
      outer.SetModalResult(mrCancel);
    }
  };
  EXPECT_EQ(outer.ShowModal(), mrCancel);
  // The outer timer keeps ticking inside the inner dialog's loop (at 2000).
  EXPECT_EQ(trace,
            (std::vector<std::string>{"outer@1000", "inner@1300", "inner@1600", "inner@1900", "outer@2000",
                                      "inner@2200", "inner@2500", "inner=1", "outer@3000"}));
}

TEST(Application, ProcessMessagesRunsWhatIsWaiting) {
  int ran = 0;
  // A queued call does not run until events are processed, which is why ran is still 0 on the next
  // line.
  QMetaObject::invokeMethod(
      qApp, [&] { ++ran; }, Qt::QueuedConnection);
  EXPECT_EQ(ran, 0);
  Application->ProcessMessages();
  EXPECT_EQ(ran, 1);
}

TEST(Application, MessageHookSeesEveryWindowAndCanSwallow) {
  TForm main_form(nullptr);
  TApplicationEvents events(&main_form);
  std::vector<std::pair<TWinControl*, unsigned>> seen;
  bool swallow_x = false;
  // Only key presses and pointer moves are recorded, so the order checked below is not mixed with
  // other messages.
  events.OnMessage = [&](TMsg& msg, bool& handled) {
    if (msg.message == WM_KEYDOWN || msg.message == WM_MOUSEMOVE || msg.message == WM_NCMOUSEMOVE)
      seen.emplace_back(msg.hwnd, msg.message);
    // Setting handled stops X before it reaches the edit box, which is why keys holds only Y.
    if (msg.message == WM_KEYDOWN && msg.wParam == 'X' && swallow_x) handled = true;
  };
  Dialog d;
  auto* edit = new TEdit(&d.form);
  edit->SetParent(&d.form);
  edit->SetTop(80);
  std::vector<WORD> keys;
  edit->OnKeyDown = [&](TObject*, WORD& k, TShiftState) { keys.push_back(k); };
  Soon([&] {
    edit->SetFocus();
    SendKey(&d.form, Qt::Key_Y);
    // Swallowing is switched on only after Y has passed.
    swallow_x = true;
    SendKey(&d.form, Qt::Key_X);
    // A move over the plain button is recorded as WM_MOUSEMOVE for that button, and the Leave
    // event that follows becomes the WM_NCMOUSEMOVE of the form that is checked last.
    testing::MoveMouse(d.other, QPoint(5, 6));
    QTest::mouseMove(d.form.Widget()->windowHandle(), QPoint(5, 6));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(d.form.Widget()->windowHandle(), &leave);
    Application->ProcessMessages();
    d.form.SetModalResult(mrOk);
  });
  EXPECT_EQ(d.form.ShowModal(), mrOk);
  // Both keys reached the hook (for the edit box of the modal window); only Y went on to the box.
  ASSERT_GE(seen.size(), 3u);
  // msg.hwnd holds the receiving control itself, here the focused edit box, and not a native
  // window handle.
  EXPECT_EQ(seen[0], std::make_pair(static_cast<TWinControl*>(edit), unsigned(WM_KEYDOWN)));
  EXPECT_EQ(seen[1], std::make_pair(static_cast<TWinControl*>(edit), unsigned(WM_KEYDOWN)));
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      std::make_pair(static_cast<TWinControl*>(d.other), unsigned(WM_MOUSEMOVE))),
            seen.end());
  // Leaving the client area is a non-client pointer move of the form.
  EXPECT_EQ(seen.back(), std::make_pair(static_cast<TWinControl*>(&d.form), unsigned(WM_NCMOUSEMOVE)));
  EXPECT_EQ(keys, (std::vector<WORD>{'Y'}));
  EXPECT_EQ(edit->Text(), "y");
}

TEST(Application, ExceptionsFromHandlersAreShownWithTheirMessage) {
  std::vector<std::string> shown;
  Application->MessageBoxHook = [&](const std::string&, const std::string& text) { shown.push_back(text); };
  TForm f(nullptr);
  auto* b = new TButton(&f);
  b->SetParent(&f);
  int n = 0;
  b->OnClick = [&](TObject*) {
    // A std::exception shows its what() text, and a thrown non-standard value such as 42 shows an
    // empty message.
    if (n++ == 0) throw std::runtime_error("disc not ready");
    throw 42;
  };
  testing::ShowAndWait(&f);
  testing::Click(b, QPoint(3, 3));
  testing::Click(b, QPoint(3, 3));
  // The hook is cleared so that the lambda, which refers to the local shown vector, is not called
  // after the test ends.
  Application->MessageBoxHook = nullptr;
  EXPECT_EQ(shown, (std::vector<std::string>{"disc not ready", ""}));
}

TEST(Application, TitleChangesAreObservable) {
  std::vector<std::string> titles;
  Application->OnTitleChange = [&](TObject*) { titles.push_back(Application->Title()); };
  Application->SetTitle("KOA Disc Twin");
  // Setting the same title again fires no change, so the list holds only two entries.
  Application->SetTitle("KOA Disc Twin");
  Application->SetTitle("KOA Disc Twin - Terminating...");
  Application->OnTitleChange = nullptr;
  EXPECT_EQ(titles, (std::vector<std::string>{"KOA Disc Twin", "KOA Disc Twin - Terminating..."}));
}

// The platform appends the application's display name to every caption: the program's own name
// (its first title) is not appended, a title that tells more (a job's progress) is.
TEST(Application, OnlyATitleBeyondTheProgramsNameIsAppendedToCaptions) {
  Application->SetTitle("KOA Disc Twin");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "");
  Application->SetTitle("42% - Total process");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "42% - Total process");
  // Going back to the program's name clears the display name again.
  Application->SetTitle("KOA Disc Twin");
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), "");
}

// A window captioned with a job's title (a question asked during the job) keeps showing that one
// title as the job goes on: its caption becomes the new title, which is then not appended to it
// ("5% - Total process — 97% - Total process"). Other captions stay as they are.
TEST(Application, ACaptionThatIsTheJobsTitleFollowsIt) {
  Application->SetTitle("KOA Disc Twin");
  TForm job(nullptr), question(nullptr), main(nullptr);
  job.SetCaption("Copying process");
  main.SetCaption("KOA Disc Twin");
  Application->SetTitle("5% - Total process");
  // The question's caption equals the title as it reads at 5%.
  question.SetCaption(Application->Title());
  for (TForm* f : {&job, &question, &main}) testing::ShowAndWait(f);
  // Only a caption that matches the old title follows the new one; job and main keep their
  // captions.
  Application->SetTitle("97% - Total process");
  EXPECT_EQ(question.Caption(), "97% - Total process");
  // The widget's title is the title alone, the same text as the display name, so the text is not
  // shown twice.
  EXPECT_EQ(question.Widget()->windowTitle(), QGuiApplication::applicationDisplayName());
  EXPECT_EQ(job.Caption(), "Copying process");
  EXPECT_EQ(main.Caption(), "KOA Disc Twin");
  // The job ends: the title is the program's name again, and so is the question's caption.
  Application->SetTitle("KOA Disc Twin");
  EXPECT_EQ(question.Caption(), "KOA Disc Twin");
  EXPECT_EQ(job.Caption(), "Copying process");
}

TEST(Forms, KeyPreviewAndShortCutsComeBeforeTheControl) {
  TForm f(nullptr);
  f.KeyPreview = true;
  auto* edit = new TEdit(&f);
  edit->SetParent(&f);
  std::vector<std::string> order;
  // With KeyPreview on, each key goes to the short cut handler first, then to the form's
  // OnKeyDown, and then to the focused edit box.
  f.OnShortCut = [&](TWMKey& k, bool& handled) {
    order.push_back("shortcut");
    handled = k.CharCode == VK_F1;
  };
  f.OnKeyDown = [&](TObject*, WORD& k, TShiftState) {
    order.push_back("form");
    // Zeroing Q in the form's handler stops it there, so the edit box neither sees nor types it.
    if (k == 'Q') k = 0;
  };
  edit->OnKeyDown = [&](TObject*, WORD&, TShiftState) { order.push_back("edit"); };
  testing::ShowAndWait(&f);
  edit->SetFocus();
  SendKey(&f, Qt::Key_A);
  SendKey(&f, Qt::Key_Q);
  SendKey(&f, Qt::Key_F1);
  // A passes all three stages, Q stops at the form, and F1 is taken by the short cut handler,
  // leaving "a" as the only typed text.
  EXPECT_EQ(order, (std::vector<std::string>{"shortcut", "form", "edit", "shortcut", "form", "shortcut"}));
  EXPECT_EQ(edit->Text(), "a");
}

// The short cuts of a frame's actions work on the form the frame is placed on, also from a frame
// inside a frame; a disabled action lets the key pass on.
TEST(Forms, ShortCutsOfFramesOnTheFormRunTheirActions) {
  TForm f(nullptr);
  auto* frame = new TFrame(&f);
  frame->SetParent(&f);
  auto* inner = new TFrame(frame);
  inner->SetParent(frame);
  auto* edit = new TEdit(&f);
  edit->SetParent(&f);
  std::vector<std::string> ran;
  // Each action and its list are owned by the given frame. The name is copied into the handler,
  // while ran is shared by reference.
  auto action = [&](TComponent* owner, WORD key, const char* name) {
    auto* list = new TActionList(owner);
    auto* a = new TAction(owner);
    a->SetActionList(list);
    a->SetShortCut(ShortCut(key, TShiftState{ssCtrl}));
    a->OnExecute = [&ran, name](TObject*) { ran.push_back(name); };
    return a;
  };
  action(frame, 'P', "play");
  TAction* stop = action(inner, 'S', "stop");
  testing::ShowAndWait(&f);
  // The focus sits in an edit box on the form, outside both frames, so the short cuts must be
  // found through the form.
  edit->SetFocus();
  SendKey(&f, Qt::Key_P, Qt::ControlModifier);
  SendKey(&f, Qt::Key_S, Qt::ControlModifier);
  stop->SetEnabled(false);
  // With stop disabled, Ctrl+S passes on and runs nothing, so "stop" appears once.
  SendKey(&f, Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(ran, (std::vector<std::string>{"play", "stop"}));
}

TEST(Forms, ScreenCentredOnShow) {
  TForm f(nullptr);
  f.Position = poScreenCenter;
  f.SetClientWidth(353);
  f.SetClientHeight(158);
  f.Show();
  // Centring uses the client size, so on a 1920-pixel-wide screen the left edge is (1920 - 353) /
  // 2 = 783, with integer division.
  EXPECT_EQ(f.Left(), (Screen->Width() - 353) / 2);
  EXPECT_EQ(f.Top(), (Screen->Height() - 158) / 2);
  EXPECT_EQ(f.ClientWidth(), 353);
  f.Hide();
}

}  // namespace
}  // namespace koa::vcl

namespace koa::vcl {
namespace {

TEST(Actions, ShortCutsGroupsAndClientsFollowTheAction) {
  TForm f(nullptr);
  auto* list = new TActionList(&f);
  auto* full = new TAction(list);
  auto* normal = new TAction(list);
  full->SetCaption("Fullscreen View");
  full->SetShortCut(ShortCut(VK_RETURN, TShiftState{ssAlt}));
  // Both actions share group 1, so checking full unchecks normal.
  full->GroupIndex = normal->GroupIndex = 1;
  normal->SetChecked(true);
  int runs = 0;
  full->OnExecute = [&](TObject*) {
    ++runs;
    full->SetChecked(true);
    full->SetEnabled(false);
  };
  auto* b = new TButton(&f);
  b->SetParent(&f);
  // A button linked to an action takes the action's caption and later its enabled state.
  b->SetAction(full);
  EXPECT_EQ(b->Caption(), "Fullscreen View");
  auto* menu = new TPopupMenu(&f);
  auto* item = new TMenuItem(menu);
  menu->Items()->Add(item);
  item->SetAction(full);
  testing::ShowAndWait(&f);
  testing::SendKey(&f, Qt::Key_Return, Qt::AltModifier);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(full->Checked());
  EXPECT_FALSE(normal->Checked());  // same group
  EXPECT_FALSE(b->Enabled());       // the button follows its action
  EXPECT_FALSE(item->Enabled());
  testing::SendKey(&f, Qt::Key_Return, Qt::AltModifier);  // disabled: nothing runs
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ShortCutToText(full->ShortCut()), "Alt+Enter");
  // A popup menu's choice runs the action of the item.
  full->SetEnabled(true);
  // PopupHook stands in for the user's choice by returning the item to pick, so Popup runs that
  // item's action before it returns.
  TPopupMenu::PopupHook = [&](TPopupMenu* m, int, int) { return m->Items()->Items(0); };
  menu->Popup(10, 10);
  TPopupMenu::PopupHook = nullptr;
  EXPECT_EQ(runs, 2);
  // Deleting the action clears the Action pointer of the button and of the menu item.
  delete full;  // clients forget it
  EXPECT_EQ(b->Action(), nullptr);
  EXPECT_EQ(item->Action(), nullptr);
}

TEST(Forms, LayeredWindowShowsItsPicture) {
  TForm main_form(nullptr);
  testing::ShowAndWait(&main_form);
  TForm shadow(nullptr);
  shadow.SetLayered(true);
  TBitmap pic(20, 10);
  pic.Canvas()->Brush()->Color = clRed;
  pic.Canvas()->FillRect(Rect(0, 0, 20, 10));
  // UpdateLayered sets the picture and the bounds together, and BoundsRect is then expected to
  // read (5, 6, 20, 10).
  shadow.UpdateLayered(pic, Bounds(5, 6, 20, 10));
  shadow.Show();
  shadow.StackUnder(&main_form);
  Application->ProcessMessages();
  EXPECT_EQ(shadow.BoundsRect(), Bounds(5, 6, 20, 10));
  QImage shot = shadow.Widget()->grab().toImage();
  // A pixel inside the filled picture must come out red in the grabbed window.
  EXPECT_EQ(QColor(shot.pixel(3, 3)), QColor(Qt::red));
}

}  // namespace
}  // namespace koa::vcl
