// The copy-job window against a scripted engine and the real disc writer on file-backed pseudo-drives:
// the engine's event orders, questions, pause and cancel, closing, and the burn phase with every
// disc the target drive can hold, on a manual clock.
#include "app/workflow/windows/copy_process.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QWidget>
#include <filesystem>
#include <fstream>

#include "app/common_data.h"
#include "app/msg_dlg.h"
#include "app/workflow/tests/engine_double.h"
#include "common/testing/missing_tool.h"
#include "engine/tests/fixtures/dvd_fixture.h"
#include "platform/win32/system/clock.h"
#include "platform/win32/system/drives.h"
#include "platform/win32/system/folder_handoff.h"

using namespace koa::vcl;
namespace fs = std::filesystem;

namespace {

std::string BuildDir() {
  const char* b = std::getenv("KOA_BUILD_DIR");
  return b ? b : ".";
}

// Runs the steps one after the other from the message loop, each after what the one before queued
// (an engine state fired by a step is delivered before the next step runs).
void RunSteps(std::vector<std::function<void()>> steps, size_t i = 0) {
  if (i >= steps.size()) return;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [steps = std::move(steps), i]() mutable {
        steps[i]();
        RunSteps(std::move(steps), i + 1);
      },
      Qt::QueuedConnection);
}

class CopyProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("koa-copyjob-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "registry");
    setenv("KOA_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    const auto r =
        koa::engine::test::RunProgram({BuildDir() + "/bin/koa-regsvr", BuildDir() + "/lib/KoaOutside.so"});
    registered_ = r.status == 0;
    if (!registered_)
      register_failure_ =
          "koa-regsvr KoaOutside.so: exit status " + std::to_string(r.status) + "\n" + r.out + r.err;
    fixture_ = koa::engine::test::DvdFixture("ntsc", &why_);
    app_ = new TApplication("test");
    app_->SetTitle("KOA Disc Twin");
    app_->CreateForm(dmCommon);
    app_->CreateForm(frmCopyProcess);
  }
  static void TearDownTestSuite() {
    delete frmCopyProcess;
    delete dmCommon;
    delete app_;
    fs::remove_all(dir_);
  }

  void SetUp() override {
    clock_ = std::make_unique<koa::ManualClock>();
    scoped_ = std::make_unique<koa::ScopedClock>(*clock_);
    // Made in place: a copy of the registration would revoke it when the original goes.
    reg_.reset(new ScriptedCompactor3::Registration(ScriptedCompactor3::Register()));
    engine_ = std::make_unique<TCDVDCompactor3>(nullptr);
    engine_->DefaultInterface();
    ASSERT_NE(reg_->Last(), nullptr);
    work_ = dir_ / ("work-" + std::to_string(++case_));
    fs::create_directories(work_);
    frmCopyProcess->OnBeforeWrite = frmCopyProcess->OnAfterWrite = frmCopyProcess->OnReleaseSource =
        frmCopyProcess->OnBeforeEject = nullptr;
  }
  void TearDown() override {
    if (!locked_.empty()) std::system(("chattr -i '" + locked_.string() + "' 2>/dev/null").c_str());
    locked_.clear();
    OnMsgDlgShown = nullptr;
    writer_.reset();
    engine_.reset();
    reg_.reset();
    scoped_.reset();
    clock_.reset();
  }

  ScriptedCompactor3* Engine() { return reg_->Last(); }

  // The squeezed DVD in the work folder, as the engine would leave it.
  void Squeezed() {
    ASSERT_FALSE(fixture_.empty()) << why_;
    koa::engine::test::CopyTree(fixture_ + "/VIDEO_TS", (work_ / "VIDEO_TS").string());
    fs::create_directories(work_ / "AUDIO_TS");
  }

  // A pseudo-drive with the media description given, made the writer's current drive.
  // Locked: the image holds data and cannot be changed, not even by root (an immutable file), so
  // erasing the disc fails; false when the file system cannot lock it.
  bool Drive(const std::string& media, bool locked = false) {
    image_ = dir_ / ("disc-" + std::to_string(case_) + ".iso");
    if (locked) {
      std::ofstream(image_) << std::string(2048, 'x');
      if (std::system(("chattr +i '" + image_.string() + "' 2>/dev/null").c_str()) != 0) return false;
      locked_ = image_;
    }
    if (!media.empty()) std::ofstream(image_.string() + ".media") << media;
    setenv("KOA_WRITER_DRIVES", ("stdio:" + image_.string()).c_str(), 1);
    writer_ = std::make_unique<TDataWriter4>(nullptr);
    writer_->logFileEnabled = -1;
    writer_->logFileName = (dir_ / "writer.log").string();
    writer_->DetectDrives();
    for (int i = 0; i < writer_->driveCount(); ++i) {
      writer_->SetDriveNum(i);
      if (writer_->driveLetter() == "stdio:" + image_.string()) return true;
    }
    ADD_FAILURE() << "the pseudo-drive was not found";
    return false;
  }

  // Answers every dialog with Answer(text) (the button's result), recording the texts.
  void Answer(std::function<int(const std::string&)> answer) {
    OnMsgDlgShown = [this, answer](TfrmMsgDlg& d) {
      const std::string text = d.Label1->Caption();
      asked_.push_back(text);
      const int result = answer(text);
      if (result >= 0) d.SetModalResult(result);
    };
  }

  // A squeeze that ends at once with 200, then the burn phase.
  void Run(CopyScenario scenario, bool deleteTemp, const std::string& label = "FIXTURE") {
    Engine()->onSave = [](ScriptedCompactor3* e) {
      e->progress = 100;
      e->Fire(200);
    };
    frmCopyProcess->Execute(engine_.get(), work_.string(), writer_.get(), label, scenario, deleteTemp);
  }

  int ImageTitles(std::string* label = nullptr) {
    dvd_reader_t* dvd = DVDOpen(image_.c_str());
    if (!dvd) return -1;
    int n = -1;
    if (label) {
      char volid[33] = {};
      unsigned char setid[128];
      DVDUDFVolumeInfo(dvd, volid, sizeof volid, setid, sizeof setid);
      *label = volid;
    }
    if (ifo_handle_t* vmg = ifoOpen(dvd, 0)) {
      n = vmg->tt_srpt->nr_of_srpts;
      ifoClose(vmg);
    }
    DVDClose(dvd);
    return n;
  }

  static inline fs::path dir_;
  static inline bool registered_ = false;
  static inline std::string register_failure_;  // what koa-regsvr said when it failed
  static inline std::string fixture_, why_;
  static inline TApplication* app_ = nullptr;
  static inline int case_ = 0;
  std::unique_ptr<koa::ManualClock> clock_;
  std::unique_ptr<koa::ScopedClock> scoped_;
  std::unique_ptr<ScriptedCompactor3::Registration> reg_;
  std::unique_ptr<TCDVDCompactor3> engine_;
  std::unique_ptr<TDataWriter4> writer_;
  fs::path work_, image_, locked_;
  std::vector<std::string> asked_;
};

// ---- Squeeze phase -------------------------------------------------------------------------------

TEST_F(CopyProcess, EngineEventOrdersEndTheJobAsTheyShould) {
  struct Case {
    const char* name;
    CopyScenario scenario;
    std::vector<LONG> states;  // fired one by one; -1 presses Cancel, -2 sets progress 99.5
    CopyResult result;
    bool burnStarted;
  };
  const Case cases[] = {
      {"folder target finished", csFolderToFolder, {200}, 0, false},
      {"copy error", csDiscToFolder, {201}, 201, false},
      {"output too large at 98%", csFolderToDisc, {203}, 203, false},
      {"output too large at 99.5% counts as finished", csFolderToFolder, {-2, 203}, 0, false},
      {"source not read", csDiscToOtherDrive, {204}, 204, false},
      {"protected", csDiscToFolder, {209}, 209, false},
      {"quality too low", csFolderToFolder, {207}, 207, false},
      {"cancel then copy error", csFolderToFolder, {-1, 201}, crCancelled, false},
      {"cancel then finished, folder", csFolderToFolder, {-1, 200}, crCancelled, false},
      // Finished after Cancel never starts the burn.
      {"cancel then finished, disc", csFolderToDisc, {-1, 200}, crCancelled, false},
      {"unknown states change nothing", csFolderToFolder, {0x10010, 77, 200}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine()->processStates.clear();
    Engine()->progress = 98;
    Engine()->onSave = [&c](ScriptedCompactor3* e) {
      std::vector<std::function<void()>> steps;
      for (LONG s : c.states)
        steps.push_back([e, s] {
          if (s == -1)
            frmCopyProcess->btnCancel->Click();
          else if (s == -2)
            e->progress = 99.5;
          else
            e->Fire(s);
        });
      RunSteps(std::move(steps));
    };
    bool tmAddRan = false;
    frmCopyProcess->OnReleaseSource = [&](TObject*) { tmAddRan = true; };
    frmCopyProcess->Execute(engine_.get(), work_.string(), nullptr, "", c.scenario, false);
    EXPECT_EQ(frmCopyProcess->Result, c.result);
    EXPECT_TRUE(frmCopyProcess->JobEnded);
    EXPECT_FALSE(frmCopyProcess->Visible());
    EXPECT_LT(frmCopyProcess->CurrentStage, stPreparingDisc);
    EXPECT_FALSE(frmCopyProcess->tmAdd->Enabled());
    EXPECT_EQ(Engine()->handedFolder, work_.string());  // the work folder as the job holds it
    if (c.result == crCancelled) {
      ASSERT_FALSE(Engine()->processStates.empty());
      EXPECT_EQ(Engine()->processStates.front(), 1);  // Cancel stops the engine
    }
  }
}

TEST_F(CopyProcess, AFailingSaveEndsTheJobAsACopyError) {
  Engine()->saveResult = E_FAIL;
  frmCopyProcess->Execute(engine_.get(), work_.string(), nullptr, "", csFolderToFolder, false);
  EXPECT_EQ(frmCopyProcess->Result, crCopyError);
  EXPECT_TRUE(frmCopyProcess->JobEnded);
  // A later job is not ended by anything of the failed one.
  Engine()->saveResult = S_OK;
  Engine()->onSave = [](ScriptedCompactor3* e) { RunSteps({[e] { e->Fire(200); }}); };
  frmCopyProcess->Execute(engine_.get(), work_.string(), nullptr, "", csFolderToFolder, false);
  EXPECT_EQ(frmCopyProcess->Result, 0);
}

TEST_F(CopyProcess, ProgressStagesGaugeAndTitle) {
  struct Seen {
    std::string open, shrink, total, title;
    int gauge, stage;
  };
  for (CopyScenario scenario : {csFolderToFolder, csFolderToDisc}) {
    SCOPED_TRACE(int(scenario));
    std::vector<Seen> seen;
    auto look = [&] {
      auto* f = frmCopyProcess;
      seen.push_back({f->lblOpenProgress->Caption(), f->lblShrinkProgress->Caption(),
                      f->lblTotalProgress->Caption(), Application->Title(), f->sldProgress->Position(),
                      f->CurrentStage});
    };
    // The states go to the handler directly: it processes pending messages, so a queued look would
    // run inside it.
    Engine()->onSave = [&](ScriptedCompactor3* e) {
      RunSteps({[&, e] {
        auto* f = frmCopyProcess;
        f->EngineProcessState(nullptr, 0x10032, nullptr);
        look();
        e->progress = 50;
        f->Timer1Timer(nullptr);
        look();
        f->EngineProcessState(nullptr, 200, nullptr);
        if (f->tmAdd->Enabled()) {
          look();
          f->tmAdd->SetEnabled(false);
          f->Finish(0);
        }
      }});
    };
    frmCopyProcess->Execute(engine_.get(), work_.string(), nullptr, "", scenario, false);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].stage, stOpening);
    EXPECT_EQ(seen[0].open, "50%");
    EXPECT_EQ(seen[1].stage, stSqueezing);
    EXPECT_EQ(seen[1].open, "complete");
    EXPECT_EQ(seen[1].shrink, "50.00%");
    const int total = scenario == csFolderToFolder ? 50 : 35;
    EXPECT_EQ(seen[1].gauge, total);
    EXPECT_EQ(seen[1].total, std::to_string(total) + "%");
    EXPECT_EQ(seen[1].title, std::to_string(total) + "% - Total process");
    // The progress labels keep their width whatever they show, and a stage's "complete" in bold fits
    // its column whole.
    EXPECT_EQ(frmCopyProcess->lblTotalProgress->Width(), 59);
    for (TLabel* l : {frmCopyProcess->lblOpenProgress, frmCopyProcess->lblBurnProgress}) {
      EXPECT_EQ(l->Width(), 80) << l->Name();
      TCanvas* c = l->Canvas();
      c->Font()->Assign(*l->Font());
      c->Font()->SetStyle({fsBold});
      EXPECT_LE(c->TextWidth("complete"), l->Width()) << l->Name();
    }
    if (scenario == csFolderToDisc) {
      // The squeeze fills 70% of the whole; the burn phase would start from there.
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen[2].gauge, 70);
      EXPECT_EQ(seen[2].title, "70% - Total process");
    }
  }
}

TEST_F(CopyProcess, QuestionsPauseTheEngineAndTakeTheAnswer) {
  struct Case {
    const char* name;
    LONG state;
    int answer;                // -1: let the countdown run out
    std::vector<LONG> after;   // fired once the question is answered
    std::vector<LONG> engine;  // what the engine was told, in order
    CopyResult result;
    size_t questions;
    int minSeconds;  // time that passed before the answer
  };
  const Case cases[] = {
      // Unanswered, the bad-sector question answers Skip after 20 s and the squeeze goes on; a later
      // bad sector is asked about again.
      {"bad sectors, countdown", 0x1000, -1, {0x1000}, {2, 0, 2, 0}, 0, 2, 40},
      // "Skip all": later bad sectors are not asked about.
      {"bad sectors, skip all", 0x1000, mrYesToAll, {0x1000, 200}, {2, 0}, 0, 1, 0},
      {"bad sectors, cancel", 0x1000, mrCancel, {}, {2, 1}, crCancelled, 1, 0},
      {"quality warning, countdown", 208, -1, {}, {2, 0}, 0, 1, 60},
      {"quality warning, cancel", 208, 2, {}, {2, 1}, crCancelled, 1, 0},
      {"disk full, continue", 202, 1, {}, {2, 0}, 0, 1, 0},
      {"disk full, cancel", 202, 2, {}, {2, 1}, crCancelled, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine()->processStates.clear();
    asked_.clear();
    const auto start = clock_->Now();
    OnMsgDlgShown = [&](TfrmMsgDlg& d) {
      asked_.push_back(d.Label1->Caption());
      // The question is shown from the timer, with the engine paused already.
      EXPECT_EQ(Engine()->processStates.back(), 2);
      if (c.answer >= 0) d.SetModalResult(c.answer);
    };
    Engine()->onSave = [&](ScriptedCompactor3* e) { RunSteps({[&c, e] { e->Fire(c.state); }}); };
    // Once the first question is answered, the later states (or the end when there are none); once
    // a later one is, the end.
    bool afterFired = false;
    frmCopyProcess->tmShowMessage->OnTimer = [&](TObject* s) {
      frmCopyProcess->tmShowMessageTimer(s);
      if (frmCopyProcess->JobEnded) return;
      std::vector<LONG> next =
          std::exchange(afterFired, true) || c.after.empty() ? std::vector<LONG>{200} : c.after;
      RunSteps({[this, next] {
        for (LONG a : next) Engine()->Fire(a);
      }});
    };
    frmCopyProcess->Execute(engine_.get(), work_.string(), nullptr, "", csFolderToFolder, false);
    frmCopyProcess->tmShowMessage->OnTimer = [](TObject* s) { frmCopyProcess->tmShowMessageTimer(s); };
    EXPECT_EQ(frmCopyProcess->Result, c.result);
    EXPECT_EQ(asked_.size(), c.questions);
    ASSERT_FALSE(asked_.empty());
    if (c.state == 0x1000) {
      EXPECT_EQ(asked_[0], "Bad sectors! Skip?");
    }
    if (c.state == 202) {
      // The disk is named by the folder and where it is mounted.
      const auto mount = koa::sys::ReadMountTable().OfPath(work_.string());
      ASSERT_TRUE(mount);
      EXPECT_EQ(asked_[0], "The disk of " + work_.string() + " (mounted at " + mount->mount_point +
                               ") is full.\n\nFree some disk space and click \"Continue\"");
    }
    EXPECT_GE(clock_->Now() - start, std::chrono::seconds(c.minSeconds));
    EXPECT_EQ(Engine()->processStates, c.engine);
  }
}

TEST_F(CopyProcess, PauseResumeAndClosingAsksOnceThenCancels) {
  std::vector<std::string> captions;
  bool closedWhileRunning = false;
  Answer([](const std::string&) { return int(mrYes); });
  Engine()->onSave = [&](ScriptedCompactor3*) {
    RunSteps({[] { frmCopyProcess->btnPause->Click(); },
              [&] { captions.push_back(frmCopyProcess->btnPause->Caption()); },
              [] { frmCopyProcess->btnPause->Click(); },
              [&] { captions.push_back(frmCopyProcess->btnPause->Caption()); },
              // Alt+F4 while squeezing, twice: the window stays and asks once.
              [] { frmCopyProcess->Close(); }, [] { frmCopyProcess->Close(); },
              [&] { closedWhileRunning = frmCopyProcess->Visible(); }});
  };
  // Once "Yes" is answered, the engine ends as a stopped engine does.
  frmCopyProcess->tmShowMessage->OnTimer = [this](TObject* s) {
    frmCopyProcess->tmShowMessageTimer(s);
    RunSteps({[this] { Engine()->Fire(201); }});
  };
  frmCopyProcess->Execute(engine_.get(), work_.string(), nullptr, "", csFolderToFolder, false);
  frmCopyProcess->tmShowMessage->OnTimer = [](TObject* s) { frmCopyProcess->tmShowMessageTimer(s); };
  EXPECT_EQ(captions, (std::vector<std::string>{"Resume", "Pause"}));
  EXPECT_TRUE(closedWhileRunning);
  EXPECT_EQ(asked_, std::vector<std::string>{"Do you want to cancel the copying?"});
  EXPECT_EQ(Engine()->processStates, (std::vector<LONG>{2, 0, 1, 1}));
  EXPECT_EQ(frmCopyProcess->Result, crCancelled);
  EXPECT_TRUE(frmCopyProcess->CloseRequested());
}

// The window closed as the squeeze ends: the copy finishes while the question is on the screen.
// The question goes with the end of the copy (an answer to it would ask about a job that is over)
// and the copy ends as it does without one; it is captioned with the program's name, not with the
// job's progress.
TEST_F(CopyProcess, TheCancelQuestionGoesWhenTheCopyEnds) {
  bool closedByTheEnd = false;
  std::string caption;
  OnMsgDlgShown = [&](TfrmMsgDlg& d) {
    asked_.push_back(d.Label1->Caption());
    caption = d.Caption();
    Engine()->progress = 100;
    Engine()->Fire(200);
    for (int i = 0; i < 100 && !frmCopyProcess->JobEnded; ++i) Application->ProcessMessages();
    EXPECT_TRUE(frmCopyProcess->JobEnded);
    closedByTheEnd = d.ModalResult() != 0;
    // Left up, the user would answer "Yes" to a question about a copy that is over.
    if (!closedByTheEnd) d.SetModalResult(mrYes);
  };
  Engine()->onSave = [](ScriptedCompactor3*) { RunSteps({[] { frmCopyProcess->Close(); }}); };
  frmCopyProcess->Execute(engine_.get(), work_.string(), nullptr, "", csFolderToFolder, false);
  EXPECT_EQ(asked_, std::vector<std::string>{"Do you want to cancel the copying?"});
  EXPECT_EQ(caption, "KOA Disc Twin");
  EXPECT_TRUE(closedByTheEnd);
  EXPECT_EQ(frmCopyProcess->Result, 0);
  EXPECT_FALSE(frmCopyProcess->CloseRequested());
}

// Pause pressed just before each change of stage the squeeze phase has: the job stays paused, the
// button says "Resume" after the change, and its next press resumes the engine.
TEST_F(CopyProcess, PauseHoldsThroughEveryStageChange) {
  struct Case {
    const char* name;
    std::vector<LONG> before;  // fired before Pause is pressed
    std::function<void(ScriptedCompactor3*)> change;
    CopyStage stage;           // after the change
    std::vector<LONG> engine;  // what the engine was told up to the press that resumes
  };
  auto fire = [](LONG s) {
    return [s](ScriptedCompactor3*) { frmCopyProcess->EngineProcessState(nullptr, s, nullptr); };
  };
  // An engine question answered "Continue" (or "Skip") while the user has paused the job.
  auto question = [](LONG s) {
    return [s](ScriptedCompactor3*) {
      frmCopyProcess->EngineProcessState(nullptr, s, nullptr);
      frmCopyProcess->tmShowMessage->SetEnabled(false);
      frmCopyProcess->tmShowMessageTimer(nullptr);
    };
  };
  const Case cases[] = {
      {"none to opening", {}, fire(0x10005), stOpening, {2, 0}},
      {"opening to squeezing, by the progress",
       {0x10005},
       [](ScriptedCompactor3* e) {
         e->progress = 12;
         frmCopyProcess->Timer1Timer(nullptr);
       },
       stSqueezing,
       {2, 0}},
      // The answer lets the engine go on only once the user resumes.
      {"opening to squeezing, by a quality warning", {0x10005}, question(208), stSqueezing, {2, 2, 0}},
      {"opening to squeezing, by bad sectors", {0x10005}, question(0x1000), stSqueezing, {2, 2, 0}},
      {"opening, disk full", {0x10005, 0x10064}, question(202), stSqueezing, {2, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine()->processStates.clear();
    Engine()->progress = 0;
    Answer([](const std::string&) { return 1; });  // Continue, Skip
    std::string afterChange, afterPress;
    int stage = -2;
    std::vector<LONG> engine;
    Engine()->onSave = [&](ScriptedCompactor3* e) {
      RunSteps({[&, e] {
        auto* f = frmCopyProcess;
        for (LONG s : c.before) f->EngineProcessState(nullptr, s, nullptr);
        f->btnPause->Click();
        c.change(e);
        stage = f->CurrentStage;
        afterChange = f->btnPause->Caption();
        f->btnPause->Click();
        afterPress = f->btnPause->Caption();
        engine = e->processStates;
        e->progress = 100;
        f->EngineProcessState(nullptr, 200, nullptr);
      }});
    };
    frmCopyProcess->Execute(engine_.get(), work_.string(), nullptr, "", csFolderToFolder, false);
    EXPECT_EQ(stage, c.stage);
    EXPECT_EQ(afterChange, "Resume");
    EXPECT_EQ(afterPress, "Pause");
    EXPECT_EQ(engine, c.engine);
    EXPECT_EQ(frmCopyProcess->Result, 0);
  }
}

TEST_F(CopyProcess, MinimisingMinimisesTheApplicationAndAQuestionRestoresIt) {
  bool minimised = false, restoredForTheQuestion = false;
  OnMsgDlgShown = [&](TfrmMsgDlg& d) {
    restoredForTheQuestion = !frmCopyProcess->Widget()->isMinimized();
    d.SetModalResult(2);
  };
  Engine()->onSave = [&](ScriptedCompactor3* e) {
    RunSteps({[] { frmCopyProcess->Perform(WM_SYSCOMMAND, SC_MINIMIZE); },
              [&] { minimised = frmCopyProcess->Widget()->isMinimized(); }, [e] { e->Fire(202); }});
  };
  frmCopyProcess->Execute(engine_.get(), work_.string(), nullptr, "", csFolderToFolder, false);
  EXPECT_TRUE(minimised);
  EXPECT_TRUE(restoredForTheQuestion);
  EXPECT_EQ(frmCopyProcess->Result, crCancelled);
}

TEST_F(CopyProcess, TheEndDeletesOnlyTheSqueezedFoldersOfAnAbsoluteWorkFolder) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "file") << "x";
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "VIDEO_TS is a link" : "plain folders");
    fs::create_directories(work_ / "AUDIO_TS");
    std::ofstream(work_ / "other.txt") << "mine";
    if (linked)
      fs::create_symlink(outside / "keep", work_ / "VIDEO_TS");
    else
      fs::create_directories(work_ / "VIDEO_TS"), std::ofstream(work_ / "VIDEO_TS" / "VTS_01_1.VOB") << "v";
    Engine()->onSave = [](ScriptedCompactor3* e) { RunSteps({[e] { e->Fire(201); }}); };
    frmCopyProcess->Execute(engine_.get(), work_.string(), nullptr, "", csFolderToDisc, true);
    EXPECT_FALSE(fs::exists(work_ / "AUDIO_TS"));
    EXPECT_TRUE(fs::exists(work_ / "other.txt"));
    EXPECT_TRUE(fs::exists(outside / "keep" / "file"));  // a link is never followed
    if (!linked) {
      EXPECT_FALSE(fs::exists(work_ / "VIDEO_TS"));
    }
    fs::remove(work_ / "VIDEO_TS");
  }
  // A relative work folder names nothing the window may delete.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  fs::create_directories(dir_ / "VIDEO_TS");
  Engine()->onSave = [](ScriptedCompactor3* e) { RunSteps({[e] { e->Fire(201); }}); };
  frmCopyProcess->Execute(engine_.get(), "", nullptr, "", csFolderToDisc, true);
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir_ / "VIDEO_TS"));
}

// ---- Burn phase ----------------------------------------------------------------------------------

TEST_F(CopyProcess, BurnsToABlankDiscWithHooksInOrder) {
  ASSERT_TRUE(registered_) << register_failure_;
  Squeezed();
  Drive("profile=0x11\nstate=blank\ncapacity=2298496\n");
  std::vector<std::string> calls;
  frmCopyProcess->OnBeforeWrite = [&](TObject* s) {
    EXPECT_EQ(s, frmCopyProcess);
    calls.push_back("before write");
  };
  frmCopyProcess->OnAfterWrite = [&](TObject*) { calls.push_back("after write"); };
  frmCopyProcess->OnBeforeEject = [&](TObject*) { calls.push_back("before eject"); };
  Answer([](const std::string&) { return -1; });
  Run(csFolderToDisc, true);
  EXPECT_EQ(frmCopyProcess->Result, 0) << frmCopyProcess->ErrorText;
  EXPECT_EQ(frmCopyProcess->ErrorCode, 0);
  EXPECT_TRUE(asked_.empty());  // a successful burn asks nothing
  EXPECT_EQ(calls, (std::vector<std::string>{"before write", "after write", "before eject"}));
  std::string label;
  EXPECT_EQ(ImageTitles(&label), 2);
  EXPECT_EQ(label, "FIXTURE");
  // Deleted after the burn without a question, as the box was ticked.
  EXPECT_FALSE(fs::exists(work_ / "VIDEO_TS"));
}

// The burnt image holds the squeezed DVD and nothing else of the work folder: the user's own files
// beside VIDEO_TS stay off the disc, and what no disc can hold there (a FIFO, as the device nodes
// of a work folder "/") is not looked at.
TEST_F(CopyProcess, TheDiscHoldsOnlyTheSqueezedDvdOfTheWorkFolder) {
  ASSERT_TRUE(registered_) << register_failure_;
  if (std::system("command -v isoinfo >/dev/null 2>&1") != 0) KOA_MISSING_TOOL("isoinfo is not installed");
  Squeezed();
  std::ofstream(work_ / "my-notes.txt") << "private notes";
  fs::create_directories(work_ / "photos");
  std::ofstream(work_ / "photos" / "holiday.jpg") << "a picture";
  ASSERT_EQ(mkfifo((work_ / "pipe").c_str(), 0600), 0);
  Drive("profile=0x11\nstate=blank\ncapacity=2298496\n");
  Answer([](const std::string&) { return -1; });
  Run(csFolderToDisc, false);
  ASSERT_EQ(frmCopyProcess->Result, 0) << frmCopyProcess->ErrorText;
  EXPECT_EQ(ImageTitles(), 2);
  const auto list = koa::engine::test::RunProgram({"isoinfo", "-f", "-i", image_.string()});
  ASSERT_EQ(list.status, 0);
  std::istringstream lines(list.out);
  std::vector<std::string> top;
  for (std::string line; std::getline(lines, line);) {
    const std::string first = line.substr(0, line.find('/', 1));
    if (std::find(top.begin(), top.end(), first) == top.end()) top.push_back(first);
  }
  EXPECT_EQ(top, (std::vector<std::string>{"/AUDIO_TS", "/VIDEO_TS"})) << list.out;
  EXPECT_TRUE(fs::exists(work_ / "my-notes.txt"));
}

// The work folder is held once, when the job starts, and handed to the engine as held: a name
// swapped between the hold and the engine's start moves neither the squeeze's writes, nor what the
// disc is made of, nor what the clean-up deletes. The engine here works as the real one does: in
// the folder handed over, or else in whatever the name leads to when it starts.
TEST_F(CopyProcess, AWorkFolderSwappedBeforeTheEngineStartsMovesNoWriteNorDeletion) {
  if (!registered_) GTEST_SKIP() << "KoaOutside could not be registered";
  ASSERT_FALSE(fixture_.empty()) << why_;
  const fs::path theirs = dir_ / ("theirs-" + std::to_string(case_)),
                 held = dir_ / ("held-" + std::to_string(case_));
  fs::create_directories(theirs / "VIDEO_TS");
  std::ofstream(theirs / "VIDEO_TS" / "keep") << "theirs";
  Drive("profile=0x11\nstate=blank\ncapacity=2298496\n");
  Answer([](const std::string&) { return -1; });
  Engine()->onSave = [&](ScriptedCompactor3* e) {
    fs::rename(work_, held);
    fs::rename(theirs, work_);
    std::string shown;
    const int handed = koa::sys::TakeHandedFolder(e->savedFolder, &shown);
    const int fd = handed >= 0 ? handed : open(e->savedFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string into = "/proc/self/fd/" + std::to_string(fd);
    koa::engine::test::CopyTree(fixture_ + "/VIDEO_TS", into + "/VIDEO_TS");
    fs::create_directories(into + "/AUDIO_TS");
    close(fd);
    e->progress = 100;
    e->Fire(200);
  };
  frmCopyProcess->Execute(engine_.get(), work_.string(), writer_.get(), "FIXTURE", csFolderToDisc, true);
  EXPECT_EQ(frmCopyProcess->Result, 0) << frmCopyProcess->ErrorText;
  EXPECT_EQ(ImageTitles(), 2);
  // The squeezed folders went with the job, from the folder held; the folder now at the name lost
  // nothing and gained nothing.
  EXPECT_FALSE(fs::exists(held / "VIDEO_TS"));
  EXPECT_FALSE(fs::exists(held / "AUDIO_TS"));
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(work_))
    left.push_back(fs::relative(e.path(), work_).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"VIDEO_TS", "VIDEO_TS/keep"}));
  fs::remove_all(work_);
  fs::rename(held, work_);
}

TEST_F(CopyProcess, DiscsTheTargetDriveMayHold) {
  ASSERT_TRUE(registered_) << register_failure_;
  struct Case {
    const char* name;
    std::string media;
    bool imageLocked;
    std::string firstQuestion;  // "" when none is asked
    int answer;                 // to the first question; later ones are cancelled
    CopyResult result;
    int errorCode;
    bool written;
  };
  const std::string kDeleteQ = "Do you want to delete the shrinked DVD-video from the temporary folder?";
  const Case cases[] = {
      {"no disc", "profile=0x11\nstate=none\n", false, "Insert disc and click \"Continue\"", 2,
       crDiscPromptCancelled, 0, false},
      {"closed DVD-R", "profile=0x11\nstate=full\ncapacity=2298496\n", false,
       "Disc is not writable ! Insert other one", 2, crDiscPromptCancelled, 0, false},
      {"too small", "profile=0x11\nstate=blank\ncapacity=1000\n", false,
       "The inserted target disc has a small capacity. Insert another disc.", 2, crDiscPromptCancelled, 0,
       false},
      {"not a disc type the job writes", "profile=0x08\nstate=blank\ncapacity=300000\n", false,
       "Invalid disc type! Insert other one", 2, crDiscPromptCancelled, 0, false},
      // The writer's table: DVD+RW DL is a kind libburn does not write.
      {"DVD+RW DL", "profile=0x2a\nstate=blank\ncapacity=4173824\n", false,
       "Invalid disc type! Insert other one", 2, crDiscPromptCancelled, 0, false},
      {"rewritable with data, not erased", "profile=0x1a\nstate=full\ncapacity=2295104\n", false,
       "Disc is not empty! Erase?", 2, crDiscPromptCancelled, 0, false},
      {"rewritable with data, erased and written", "profile=0x1a\nstate=full\ncapacity=2295104\n", false,
       "Disc is not empty! Erase?", 1, 0, 0, true},
      // The erase fails: the job ends with the writer's error and never writes.
      {"erase fails", "profile=0x1a\nstate=full\ncapacity=2295104\n", true, "Disc is not empty! Erase?", 1,
       crWriterError, 61, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      TearDown();
      SetUp();
    }
    Squeezed();
    if (!Drive(c.media, c.imageLocked)) {
      // Locking a file needs root and a file system that can (ext2/3/4, xfs, btrfs).
      if (c.imageLocked && locked_.empty())
        std::printf("skipped '%s': the image cannot be locked here\n", c.name);
      continue;
    }
    asked_.clear();
    std::vector<int> stages;
    Answer([&](const std::string& text) {
      stages.push_back(frmCopyProcess->CurrentStage);
      if (text == kDeleteQ) return int(mrNo);
      return asked_.size() == 1 ? c.answer : 2;
    });
    bool wrote = false;
    frmCopyProcess->OnBeforeWrite = [&](TObject*) { wrote = true; };
    const auto start = clock_->Now();
    Run(csFolderToDisc, true);
    EXPECT_EQ(frmCopyProcess->Result, c.result);
    EXPECT_EQ(frmCopyProcess->ErrorCode, c.errorCode);
    if (c.result == crWriterError) {
      EXPECT_FALSE(frmCopyProcess->ErrorText.empty());
      EXPECT_EQ(asked_.back(), "Copying error!\n\n" + kDeleteQ);
    }
    EXPECT_EQ(wrote, c.written);
    ASSERT_FALSE(asked_.empty());
    EXPECT_EQ(asked_[0], c.firstQuestion);
    if (c.result == crDiscPromptCancelled) {
      EXPECT_EQ(asked_.back(), kDeleteQ);
      // Answered "No": the squeezed DVD stays.
      EXPECT_TRUE(fs::exists(work_ / "VIDEO_TS"));
    }
    if (c.media.find("none") != std::string::npos) {
      // Four pauses of 3 s before a missing disc is reported.
      EXPECT_GE(clock_->Now() - start, std::chrono::seconds(12));
    }
    if (c.written) {
      EXPECT_EQ(ImageTitles(), 2);
      EXPECT_NE(std::find(stages.begin(), stages.end(), stPreparingDisc), stages.end());
    }
  }
}

TEST_F(CopyProcess, SameDriveEjectsTheSourceAndWaitsForTheBlankDisc) {
  ASSERT_TRUE(registered_) << register_failure_;
  Squeezed();
  Drive("profile=0x11\nstate=blank\ncapacity=2298496\n");
  bool released = false;
  frmCopyProcess->OnReleaseSource = [&](TObject*) { released = true; };
  // The tray opens for the source to go; the user puts the blank disc into the open tray and
  // answers Continue, which closes the tray: one prompt, and the disc is taken.
  Answer([&](const std::string& text) {
    EXPECT_EQ(text, "Insert disc and click \"Continue\"");
    return 1;
  });
  Run(csDiscToSameDrive, false, "");
  EXPECT_TRUE(released);
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(frmCopyProcess->Result, 0) << frmCopyProcess->ErrorText;
  // Without a volume label the disc is named after the work folder.
  std::string label;
  EXPECT_EQ(ImageTitles(&label), 2);
  EXPECT_EQ(label, "WORK_" + std::to_string(case_));
}

TEST_F(CopyProcess, CancelWhileBurningStopsTheWriteAndAsksAboutTheTemporaryFiles) {
  ASSERT_TRUE(registered_) << register_failure_;
  Squeezed();
  Drive("profile=0x11\nstate=blank\ncapacity=2298496\nrate=400\n");
  std::string message;
  bool burnLabelHidden = false;
  // Cancel as soon as the burn shows progress.
  frmCopyProcess->OnBeforeWrite = [&](TObject*) {
    frmCopyProcess->tmElapsed->OnTimer = [&](TObject*) {
      if (frmCopyProcess->CurrentStage == stBurning && frmCopyProcess->btnCancel->Enabled() &&
          frmCopyProcess->Writing) {
        frmCopyProcess->tmElapsed->OnTimer = nullptr;
        frmCopyProcess->btnCancel->Click();
      }
    };
  };
  Answer([&](const std::string& text) {
    message = frmCopyProcess->lblMessage->Caption();
    burnLabelHidden = !frmCopyProcess->lblBurn->Visible();
    return text.find("delete the shrinked") != std::string::npos ? int(mrYes) : 2;
  });
  Run(csFolderToDisc, true);
  frmCopyProcess->tmElapsed->OnTimer = [](TObject* s) { frmCopyProcess->tmElapsedTimer(s); };
  EXPECT_EQ(frmCopyProcess->Result, crWriteStopped) << frmCopyProcess->ErrorText;
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(message, "Canceling");
  EXPECT_TRUE(burnLabelHidden);
  // Nothing partial is left: the target is empty, and "Yes" took the squeezed DVD away.
  EXPECT_EQ(fs::file_size(image_), 0u);
  EXPECT_FALSE(fs::exists(work_ / "VIDEO_TS"));
}

TEST_F(CopyProcess, AnEmptyWorkFolderBurnsNothing) {
  ASSERT_TRUE(registered_) << register_failure_;
  Drive("profile=0x11\nstate=blank\ncapacity=2298496\n");
  Answer([](const std::string&) { return 2; });
  Run(csFolderToDisc, false);
  EXPECT_EQ(frmCopyProcess->Result, crNothingToBurn);
  EXPECT_TRUE(asked_.empty());
}

}  // namespace
