/*
 * Drives the About form under a test TApplication. Each test makes the common data module and the
 * form, writes two small RTF documents into a per-process folder, and replaces the help viewer
 * start with a hook that records the file it was asked to show. The tests then check the labels,
 * which document the scrolling view plays, which buttons are offered, keyboard and wheel handling,
 * and the mail link handed to the shell launcher. TearDown undoes every hook and the help setup
 * before the application goes, so no state reaches the next test.
 */
#include "app/about_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <filesystem>
#include <fstream>

#include "app/common_data.h"
#include "app/koa_help.h"
#include "platform/win32/system/shell.h"

using namespace koa::vcl;

namespace {

namespace fs = std::filesystem;

class About : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<TApplication>("test");
    app_->CreateForm(dmCommon);
    // The process id keeps parallel runs of the suite in separate folders.
    dir_ = fs::temp_directory_path() / ("koa_about_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    credits_ = (dir_ / "About.rtf").string();
    licence_ = (dir_ / "License Agreement.rtf").string();
    std::ofstream(credits_) << "{\\rtf1 Credits\\par}";
    std::ofstream(licence_) << "{\\rtf1 Licence one\\par Licence two\\par}";
    started_.clear();
    // The start hook records the viewer's argument 1, the file to show, and reports a nonzero
    // process id; the second hook ignores its id.
    KOAHelp::SetViewerHooks(
        [this](const std::vector<std::string>& argv) {
          started_.push_back(argv.at(1));
          return 4242u;
        },
        [](std::uint32_t) {}, nullptr);
  }
  void TearDown() override {
    // Hooks and help state are reset before app_ is destroyed, so no later code calls a lambda
    // that captured this finished fixture.
    KOAHelp::SetViewerHooks(nullptr, nullptr, nullptr);
    KOAHelp::Initialize("", 0);
    KOAHelp::hhProcessId = 0;
    koa::sys::SetShellLauncher(nullptr);
    app_.reset();
    fs::remove_all(dir_);
  }
  TFormAbout* Make(const std::string& credits, const std::string& licence) {
    app_->CreateForm(FormAbout);
    // VersionFile names the file whose version the labels show.
    FormAbout->VersionFile = KOA_PROGRAM_PATH;
    FormAbout->SetDocuments(credits, licence);
    return FormAbout;
  }
  std::unique_ptr<TApplication> app_;
  fs::path dir_;
  std::string credits_, licence_;
  std::vector<std::string> started_;
};

TEST_F(About, OpensOnTheCreditsAndSwitchesDocuments) {
  TFormAbout* f = Make(credits_, licence_);
  f->Show();
  Application->ProcessMessages();
  EXPECT_EQ(f->Caption(), "About KOA Disc Twin");
  EXPECT_EQ(f->labVersion->Caption(), "Version  " KOA_PROGRAM_VERSION);
  EXPECT_EQ(f->labCopyright->Caption(), "Copyright (C) KOAHUB");
  // The version label is centred: its left edge is half the client width minus half its own width.
  EXPECT_EQ(f->labVersion->Left(), f->ClientWidth() / 2 - f->labVersion->Width() / 2);
  EXPECT_TRUE(f->btnCredits->Enabled());
  EXPECT_TRUE(f->btnLicense->Enabled());
  auto* view = f->ZUTDocumentView;
  EXPECT_EQ(view->FileName, credits_);
  EXPECT_TRUE(view->Running());
  // The licence has two paragraphs to the credits' one, so its height must come out greater.
  const int credits_height = view->DocumentHeight();
  f->btnLicense->Click();
  EXPECT_EQ(view->FileName, licence_);
  EXPECT_TRUE(view->Running());
  EXPECT_GT(view->DocumentHeight(), credits_height);
  EXPECT_EQ(view->ScrollPosition(), -view->Height());  // from its start
  f->btnCredits->Click();
  EXPECT_EQ(view->FileName, credits_);
  EXPECT_EQ(view->DocumentHeight(), credits_height);
  // Clicking a document's button while the view is stopped still shows it.
  view->Stop();
  f->btnLicense->Click();
  EXPECT_TRUE(view->Running());
  EXPECT_EQ(view->FileName, licence_);
}

TEST_F(About, MissingDocumentsAreNotOffered) {
  {
    TFormAbout* f = Make((dir_ / "none.rtf").string(), licence_);
    f->Show();
    EXPECT_FALSE(f->btnCredits->Enabled());
    // With the credits file absent, the view opens on the licence instead.
    EXPECT_EQ(f->ZUTDocumentView->FileName, licence_);
    EXPECT_TRUE(f->ZUTDocumentView->Running());
    delete f;
    EXPECT_EQ(Application->MainForm(), nullptr);  // the first form made was the main form
  }
  {
    TFormAbout* f = Make("", "");  // "PathToLicence" missing
    f->Show();
    EXPECT_FALSE(f->btnCredits->Enabled());
    EXPECT_FALSE(f->btnLicense->Enabled());
    EXPECT_FALSE(f->ZUTDocumentView->Enabled());
    EXPECT_FALSE(f->ZUTDocumentView->Running());
    EXPECT_FALSE(f->btnHelp->Enabled());  // no help file
    delete f;
  }
}

TEST_F(About, EscapeClosesEnterShowsTheHelp) {
  const std::string help = (dir_ / "KoaDiscTwin.chm").string();
  // The help file must exist for the help button to be offered, as the previous test shows.
  std::ofstream(help) << "ITSF";
  KOAHelp::Initialize(help, 0);
  TFormAbout* f = Make(credits_, licence_);
  // A zero-delay timer fires once the modal loop is running, so the key presses reach a form that
  // is showing.
  QTimer::singleShot(0, [f] {
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(f->btnEmail->Widget(), &enter);  // the default button takes Enter
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(f->btnEmail->Widget(), &esc);
  });
  // Escape ends the modal loop with mrCancel, after Enter has started the viewer exactly once, on
  // the help file.
  EXPECT_EQ(f->ShowModal(), mrCancel);
  EXPECT_EQ(started_, (std::vector<std::string>{help}));
  EXPECT_FALSE(f->ZUTDocumentView->Running());  // stopped on close
}

TEST_F(About, MailToSupport) {
  std::vector<std::vector<std::string>> runs;
  koa::sys::SetShellLauncher([&](const std::vector<std::string>& argv) {
    runs.push_back(argv);
    return true;
  });
  TFormAbout* f = Make(credits_, licence_);
  f->btnEmail->Click();
  ASSERT_EQ(runs.size(), 1u);
  // The desktop's opener: xdg-open, or GLib's "gio open" where only that is installed.
  const bool xdg = runs[0].size() == 2 && runs[0][0] == "xdg-open";
  const bool gio = runs[0].size() == 3 && runs[0][0] == "gio" && runs[0][1] == "open";
  ASSERT_TRUE(xdg || gio) << runs[0][0];
  const std::string& link = runs[0].back();
  // The link starts with "mailto:" and the support address, and every blank in the subject or body
  // is written as %20.
  EXPECT_EQ(link.rfind(std::string("mailto:") + SupportMailAddress, 0), 0u) << link;
  EXPECT_NE(link.find("KOA%20Disc%20Twin%20" KOA_PROGRAM_VERSION), std::string::npos) << link;
  EXPECT_NE(link.find("Please%20do%20not%20change"), std::string::npos) << link;
  EXPECT_EQ(link.find(' '), std::string::npos);
}

// One notch, one step: over the document view the view takes it, anywhere else the box does.
TEST_F(About, WheelAnywhereStepsTheSpeedOnce) {
  TFormAbout* f = Make(credits_, licence_);
  f->Show();
  Application->ProcessMessages();
  auto* view = f->ZUTDocumentView;
  ASSERT_TRUE(view->Running());
  QWindow* win = f->Widget()->windowHandle();
  ASSERT_NE(win, nullptr);
  // Sends one wheel notch, 120 units downward, at the centre of the given control, delivered to
  // the window so Qt routes it as it would a real event.
  auto wheel = [&](TControl* over) {
    const QPoint p = over->Widget()->mapTo(f->Widget(), QPoint(over->Width() / 2, over->Height() / 2));
    QWheelEvent e(QPointF(p), QPointF(f->Widget()->mapToGlobal(p)), QPoint(), QPoint(0, -120), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(win, &e);
    Application->ProcessMessages();
  };
  // Each notch lowers the speed by one, whether the pointer is over a button, the view or a label.
  view->ScrollSpeed = 16;
  wheel(f->btnClose);
  EXPECT_EQ(view->ScrollSpeed, 15);
  wheel(view);
  EXPECT_EQ(view->ScrollSpeed, 14);
  wheel(f->labCopyright);
  EXPECT_EQ(view->ScrollSpeed, 13);
}

}  // namespace
