// The copy job without a window: its moves through the squeeze, the disc prompts, the erase, the
// burn and the clean-up, driven by scripted engine states, a scripted writer polled tick by tick and
// answers given to its questions, on a manual clock.
#include "app/workflow/copy_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "outside/writer/disc_writer.h"
#include "platform/win32/system/clock.h"

using namespace koa::engine;
namespace fs = std::filesystem;

namespace {

struct FakeEngine : CopyJobEngine {
  std::vector<LONG> told;  // SetProcessState, in order
  double progress = 0;
  HRESULT save = S_OK;
  std::string reason;
  HRESULT SaveToFolder(const std::string&) override { return save; }
  double ProgressState() override { return progress; }
  void SetProcessState(LONG s) override { told.push_back(s); }
  std::string ErrorReason() override { return reason; }
};

// A writer whose every operation keeps it busy for two polls; a write for `writePolls` polls.
struct FakeWriter : CopyJobWriter {
  std::vector<std::string> calls;
  int op = 0, busy = 0, phase = 0, lastError = 0, eraseError = 0;
  LONG type = koa::writer::kDiscDvdR, state = koa::writer::kStateBlank, imageSectors = 100000, written = 0;
  LONGLONG size = 1;
  int writePolls = 5;
  bool refreshFindsDisc = false;  // a missing disc appears on the next Refresh

  void Busy(const std::string& call, int operation, int polls) {
    calls.push_back(call);
    op = operation;
    busy = polls;
  }
  int operation() const override {
    auto* self = const_cast<FakeWriter*>(this);
    if (self->busy > 0 && --self->busy == 0) {
      if (self->op == koa::writer::kOpErase) self->lastError = eraseError;
      self->op = 0;
    } else if (self->op == koa::writer::kOpWrite) {
      self->written += 20000;
    }
    return self->busy > 0 ? self->op : 0;
  }
  LONG writePhase() const override { return phase; }
  int operationLastError() const override { return lastError; }
  LONG discType() const override { return type; }
  LONG cdState() const override { return state; }
  LONG cdATIPEnabled() const override { return 0; }
  LONG cdATIPVolumeMaxSizeBytes() const override { return 0; }
  LONG sectorSizeBytes() const override { return 2048; }
  LONGLONG cdUsedSpaceBytes() const override { return 0; }
  LONGLONG itemSize() const override { return size; }
  LONG volumeImageSizeSectors() const override { return imageSectors; }
  LONG sectorsEsitmated() const override { return 100000; }
  LONG sectorsWritten() const override { return written; }
  void Refresh() override {
    if (refreshFindsDisc) type = koa::writer::kDiscDvdR;
    Busy("Refresh", 1, 2);
  }
  void ItemDeleteAll() override { Busy("ItemDeleteAll", 1, 2); }
  void ItemMoveToRoot() override { Busy("ItemMoveToRoot", 1, 2); }
  std::vector<std::string> added;    // ItemAdd's paths
  std::vector<std::string> reached;  // the folders they reached when added (links resolved)
  void ItemAdd(const std::string& path) override {
    added.push_back(path);
    std::error_code ec;
    reached.push_back(fs::weakly_canonical(path, ec).string());
    Busy("ItemAdd", 1, 2);
  }
  void SetvolumeFileSystem(int k) override { calls.push_back("FileSystem " + std::to_string(k)); }
  void SetvolumeLabel(const std::string& l) override { calls.push_back("Label " + l); }
  void SetcdWriteClosed(int) override {}
  void WriteStart() override {
    phase = koa::writer::kPhaseWriting;
    Busy("WriteStart", koa::writer::kOpWrite, writePolls);
  }
  void WriteCancel() override {
    calls.push_back("WriteCancel");
    phase = koa::writer::kPhaseStopped;
    busy = 1;
  }
  void EraseStart(int fast) override { Busy("EraseStart " + std::to_string(fast), koa::writer::kOpErase, 3); }
  void Eject() override { Busy("Eject", 2, 2); }
  void TrayClose() override { Busy("TrayClose", 3, 2); }
  void TrayUnlock() override { Busy("TrayUnlock", 4, 2); }
};

// Records what the job shows and asks; answers nothing by itself.
struct RecordingView : CopyJobView {
  std::vector<CopyStage> stages;
  std::vector<int> totals, burns;
  std::vector<CopyQuestion> asked;
  std::vector<CopyHook> hooks;
  bool progress = false, writer = false, elapsed = false, burnScheduled = false, ended = false,
       canceling = false;
  void ShowStage(CopyStage s) override { stages.push_back(s); }
  void ShowOpening(int) override {}
  void ShowSqueeze(double) override {}
  void ShowTotal(int p) override { totals.push_back(p); }
  void ShowBurn(int p) override { burns.push_back(p); }
  void ShowFinalizing() override {}
  void ShowCanceling() override { canceling = true; }
  void EnableButtons(std::optional<bool>, std::optional<bool>) override {}
  void RunElapsed(bool on) override { elapsed = on; }
  void WatchProgress(bool on) override { progress = on; }
  void WatchWriter(bool on) override { writer = on; }
  void ScheduleBurn() override { burnScheduled = true; }
  void Ask(CopyQuestion q) override { asked.push_back(q); }
  void Hook(CopyHook h) override { hooks.push_back(h); }
  std::string WriterErrorText(int code) override {
    return code == 61 ? "Error on format DVD Rewritable disc." : "";
  }
  void Ended() override { ended = true; }
};

class CopyJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("koa-copyjob-unit-" + std::to_string(::getpid()));
    fs::create_directories(work_ / "VIDEO_TS");
    fs::create_directories(work_ / "AUDIO_TS");
  }
  void TearDown() override { fs::remove_all(work_); }

  void Start(CopyScenario scenario, bool deleteTemp = false) {
    job_.Start(&engine_, work_.string(), &writer_, "LABEL", scenario, deleteTemp);
  }
  // Squeeze done, burn started: the writer is polled until the job asks something or ends.
  void ToBurn(CopyScenario scenario = csFolderToDisc, bool deleteTemp = false) {
    Start(scenario, deleteTemp);
    job_.EngineState(kStateDone);
    ASSERT_TRUE(view_.burnScheduled);
    job_.StartBurn();
    Poll();
  }
  // Ticks of the writer's poll, 10 ms of the clock apart, until the job ends or asks (at most n).
  void Poll(int n = 5000) {
    for (int i = 0; i < n && !job_.Ended() && !job_.QuestionOpen(); ++i) {
      clock_.Advance(std::chrono::milliseconds(10));
      job_.WriterTick();
    }
  }

  koa::ManualClock clock_;
  koa::ScopedClock scoped_{clock_};
  fs::path work_;
  FakeEngine engine_;
  FakeWriter writer_;
  RecordingView view_;
  CopyJob job_{view_};
};

TEST_F(CopyJobTest, TheSqueezeEndsAsTheEngineSays) {
  struct Case {
    const char* name;
    CopyScenario scenario;
    std::vector<LONG> states;  // -1 presses Cancel, -2 sets progress 99.5
    CopyResult result;
    bool burn;
  };
  const Case cases[] = {
      {"folder target finished", csFolderToFolder, {kStateDone}, crOk, false},
      {"disc target finished: the burn follows", csFolderToDisc, {kStateDone}, crOk, true},
      {"copy error", csDiscToFolder, {kStateCopyError}, crCopyError, false},
      {"too large at 98%", csFolderToDisc, {kStateTooLarge}, crOutputTooLarge, false},
      {"too large at 99.5% is done", csFolderToFolder, {-2, kStateTooLarge}, crOk, false},
      {"source not read", csDiscToOtherDrive, {kStateReadError}, crSourceNotRead, false},
      {"source folder not read", csFolderToDisc, {kStateReadError}, crSourceNotRead, false},
      {"cancel, then a copy error", csFolderToFolder, {-1, kStateCopyError}, crCancelled, false},
      {"cancel, then done: no burn", csFolderToDisc, {-1, kStateDone}, crCancelled, false},
      {"unknown states change nothing", csFolderToFolder, {0x10010, 77, kStateDone}, crOk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_ = FakeEngine{};
    engine_.progress = 98;
    engine_.reason = "title set 1: no NAV pack at sector 95";
    view_ = RecordingView{};
    Start(c.scenario);
    for (LONG s : c.states) {
      if (s == -1)
        job_.Cancel();
      else if (s == -2)
        engine_.progress = 99.5;
      else
        job_.EngineState(s);
    }
    EXPECT_EQ(job_.Outcome().Result, c.result);
    // What was read: a folder on a disk (its message tells of no scratches) or a disc.
    EXPECT_EQ(job_.Outcome().FolderSource, c.scenario == csFolderToDisc || c.scenario == csFolderToFolder);
    EXPECT_EQ(view_.burnScheduled, c.burn);
    EXPECT_EQ(job_.Ended(), !c.burn);
    EXPECT_EQ(view_.ended, !c.burn);
    // An engine end state brings the engine's reason with it.
    if (c.result > crWriterError) {
      EXPECT_EQ(job_.Outcome().Reason, engine_.reason);
    }
    if (c.result == crCancelled) {
      EXPECT_EQ(engine_.told.front(), kProcessStop);
    }
  }
  // An engine that refuses to start has ended the job when Start returns.
  engine_ = FakeEngine{};
  engine_.save = E_FAIL;
  Start(csFolderToFolder);
  EXPECT_TRUE(job_.Ended());
  EXPECT_EQ(job_.Outcome().Result, crCopyError);
}

TEST_F(CopyJobTest, EngineQuestionsPauseTheEngineOneAtATime) {
  Start(csFolderToFolder);
  job_.EngineState(kStateBadSectors | 3);
  job_.EngineState(kStateQualityWarning);  // while the first is open: it waits its turn
  EXPECT_EQ(view_.asked, (std::vector<CopyQuestion>{CopyQuestion::BadSectors}));
  EXPECT_EQ(engine_.told, (std::vector<LONG>{kProcessPause, kProcessPause}));
  job_.Answer(CopyAnswer::SkipAll);
  EXPECT_EQ(view_.asked, (std::vector<CopyQuestion>{CopyQuestion::BadSectors, CopyQuestion::QualityWarning}));
  job_.Answer(CopyAnswer::GoOn);
  // "Skip all": later bad sectors are not asked about.
  job_.EngineState(kStateBadSectors | 1);
  EXPECT_EQ(view_.asked.size(), 2u);
  job_.EngineState(kStateDiskFull);
  job_.Answer(CopyAnswer::Cancel);
  EXPECT_EQ(engine_.told, (std::vector<LONG>{kProcessPause, kProcessPause, kProcessGoOn, kProcessGoOn,
                                             kProcessPause, kProcessStop}));
  EXPECT_TRUE(job_.Ended());
  EXPECT_EQ(job_.Outcome().Result, crCancelled);
}

TEST_F(CopyJobTest, ABlankDiscIsBurnedWithTheHooksInOrderAndTheProgressFromSeventyPercent) {
  ToBurn(csFolderToDisc, true);
  EXPECT_TRUE(job_.Ended());
  EXPECT_EQ(job_.Outcome().Result, crOk);
  EXPECT_TRUE(view_.asked.empty());
  EXPECT_EQ(view_.hooks,
            (std::vector<CopyHook>{CopyHook::BeforeWrite, CopyHook::AfterWrite, CopyHook::BeforeEject}));
  const std::vector<std::string> want = {"ItemDeleteAll", "ItemMoveToRoot", "FileSystem 3",  "ItemAdd",
                                         "ItemAdd",       "ItemMoveToRoot", "Refresh",       "ItemMoveToRoot",
                                         "Label LABEL",   "WriteStart",     "ItemDeleteAll", "TrayUnlock",
                                         "Eject"};
  EXPECT_EQ(writer_.calls, want);
  EXPECT_EQ(view_.stages, (std::vector<CopyStage>{stPreparingDisc, stBurning}));
  ASSERT_FALSE(view_.totals.empty());
  EXPECT_EQ(view_.totals.front(), kSqueezeSharePercent);
  EXPECT_TRUE(std::is_sorted(view_.totals.begin(), view_.totals.end()));
  EXPECT_GT(view_.totals.back(), kSqueezeSharePercent);
  EXPECT_FALSE(view_.writer);
  // Deleted after the burn without a question, as chosen.
  EXPECT_FALSE(fs::exists(work_ / "VIDEO_TS"));
}

// The disc gets the squeezed folders of the work folder and nothing else it holds: not the user's
// files beside them, nor the whole file system when the work folder is the root.
TEST_F(CopyJobTest, TheBurnAddsOnlyTheSqueezedFoldersOfTheWorkFolder) {
  std::ofstream(work_ / "my-notes.txt") << "private";
  fs::create_directories(work_ / "photos");
  ToBurn();
  EXPECT_EQ(job_.Outcome().Result, crOk);
  // Each through the work folder the job holds: they are the squeezed folders.
  for (const std::string& a : writer_.added) EXPECT_EQ(a.rfind("/proc/", 0), 0u) << a;
  EXPECT_EQ(writer_.reached, (std::vector<std::string>{fs::canonical(work_ / "VIDEO_TS").string(),
                                                       fs::canonical(work_ / "AUDIO_TS").string()}));
  const fs::path root = fs::canonical("/");
  for (const auto& [folder, added] :
       {std::pair<std::string, std::vector<std::string>>{"/", {(root / "VIDEO_TS").string()}},
        {work_.string() + "/",
         {fs::canonical(work_ / "VIDEO_TS").string(), fs::canonical(work_ / "AUDIO_TS").string()}}}) {
    FakeWriter writer;
    RecordingView view;
    CopyJob job{view};
    job.Start(&engine_, folder, &writer, "LABEL", csFolderToDisc, false);
    job.EngineState(kStateDone);
    job.StartBurn();
    for (int i = 0; i < 5000 && !job.Ended() && !job.QuestionOpen(); ++i) {
      clock_.Advance(std::chrono::milliseconds(10));
      job.WriterTick();
    }
    EXPECT_EQ(writer.reached, added) << folder;
  }
}

// The work folder is held from the start of the job: one put in its place by name meanwhile (as
// whoever owns a folder on the way can do) gives the image nothing; the squeezed folders the job
// began with are burnt.
TEST_F(CopyJobTest, TheImageIsMadeFromTheWorkFolderTheJobBeganWith) {
  FakeWriter writer;
  RecordingView view;
  CopyJob job{view};
  job.Start(&engine_, work_.string(), &writer, "LABEL", csFolderToDisc, false);
  const fs::path began = work_.string() + ".began";
  fs::rename(work_, began);
  fs::create_directories(work_ / "VIDEO_TS");
  fs::create_directories(work_ / "AUDIO_TS");
  job.EngineState(kStateDone);
  job.StartBurn();
  for (int i = 0; i < 5000 && !job.Ended() && !job.QuestionOpen(); ++i) {
    clock_.Advance(std::chrono::milliseconds(10));
    job.WriterTick();
  }
  EXPECT_EQ(writer.reached, (std::vector<std::string>{fs::canonical(began / "VIDEO_TS").string(),
                                                      fs::canonical(began / "AUDIO_TS").string()}));
  fs::remove_all(work_);
  fs::rename(began, work_);
}

TEST_F(CopyJobTest, AMissingDiscIsLookedForOnTheClockWithoutSleeping) {
  writer_.type = koa::writer::kDiscNone;
  const auto start = clock_.Now();
  ToBurn();
  // Four looks 3 s apart, then the prompt; the job never slept for them.
  ASSERT_EQ(view_.asked, (std::vector<CopyQuestion>{CopyQuestion::InsertDisc}));
  EXPECT_GE(clock_.Now() - start, std::chrono::seconds(12));
  EXPECT_LT(clock_.Now() - start, std::chrono::seconds(13));
  EXPECT_EQ(clock_.Slept(), std::chrono::nanoseconds(0));
  EXPECT_EQ(std::count(writer_.calls.begin(), writer_.calls.end(), "Refresh"), 5);
  // Continue closes the tray and looks again; the disc is there now and is written.
  writer_.type = koa::writer::kDiscDvdR;
  job_.Answer(CopyAnswer::GoOn);
  Poll();
  EXPECT_EQ(job_.Outcome().Result, crOk);
  EXPECT_NE(std::find(writer_.calls.begin(), writer_.calls.end(), "TrayClose"), writer_.calls.end());
}

TEST_F(CopyJobTest, DiscsRefusedOrErasedOrCancelledAtThePrompt) {
  struct Case {
    const char* name;
    LONG type, state, imageSectors;
    int eraseError;
    CopyQuestion question;
    CopyAnswer answer;
    CopyResult result;
    bool ejected, written;
  };
  const Case cases[] = {
      {"closed DVD-R", koa::writer::kDiscDvdR, koa::writer::kStateFull, 1000, 0,
       CopyQuestion::DiscNotWritable, CopyAnswer::Cancel, crDiscPromptCancelled, true, false},
      {"too small", koa::writer::kDiscCdR, koa::writer::kStateBlank, 2236000, 0, CopyQuestion::SmallCapacity,
       CopyAnswer::Cancel, crDiscPromptCancelled, true, false},
      // The writer's table: DVD+RW DL is a kind libburn does not write.
      {"not a type the job writes", koa::writer::kDiscDvdPlusRwDl, koa::writer::kStateBlank, 1000, 0,
       CopyQuestion::InvalidDiscType, CopyAnswer::Cancel, crDiscPromptCancelled, true, false},
      {"rewritable with data, not erased", koa::writer::kDiscDvdPlusRw, koa::writer::kStateFull, 1000, 0,
       CopyQuestion::DiscNotEmpty, CopyAnswer::Cancel, crDiscPromptCancelled, false, false},
      {"rewritable with data, erased and written", koa::writer::kDiscDvdPlusRw, koa::writer::kStateFull, 1000,
       0, CopyQuestion::DiscNotEmpty, CopyAnswer::GoOn, crOk, false, true},
      {"the erase fails", koa::writer::kDiscDvdPlusRw, koa::writer::kStateFull, 1000, 61,
       CopyQuestion::DiscNotEmpty, CopyAnswer::GoOn, crWriterError, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writer_ = FakeWriter{};
    view_ = RecordingView{};
    writer_.type = c.type;
    writer_.state = c.state;
    writer_.imageSectors = c.imageSectors;
    writer_.eraseError = c.eraseError;
    fs::create_directories(work_ / "VIDEO_TS");
    ToBurn(csFolderToDisc, true);
    ASSERT_EQ(view_.asked.size(), 1u);
    EXPECT_EQ(view_.asked[0], c.question);
    EXPECT_EQ(std::find(writer_.calls.begin(), writer_.calls.end(), "Eject") != writer_.calls.end(),
              c.ejected);
    job_.Answer(c.answer);
    Poll();
    // After a cancelled prompt or a failed erase: may the squeezed DVD go? "No" keeps it.
    if (c.result != crOk) {
      ASSERT_EQ(view_.asked.size(), 2u);
      EXPECT_EQ(view_.asked[1],
                c.result == crWriterError ? CopyQuestion::DeleteTempAfterError : CopyQuestion::DeleteTemp);
      job_.Answer(CopyAnswer::Cancel);
      Poll();
      EXPECT_TRUE(fs::exists(work_ / "VIDEO_TS"));
    }
    EXPECT_TRUE(job_.Ended());
    EXPECT_EQ(job_.Outcome().Result, c.result);
    EXPECT_EQ(std::find(writer_.calls.begin(), writer_.calls.end(), "WriteStart") != writer_.calls.end(),
              c.written);
    if (c.result == crWriterError) {
      EXPECT_EQ(job_.Outcome().WriterCode, 61);
      EXPECT_EQ(job_.Outcome().Reason, "Error on format DVD Rewritable disc.");
    }
    if (c.eraseError == 0 && c.written) {
      EXPECT_NE(
          std::find(writer_.calls.begin(), writer_.calls.end(), "EraseStart " + std::to_string(kEraseFast)),
          writer_.calls.end());
      EXPECT_NE(std::find(view_.stages.begin(), view_.stages.end(), stErasing), view_.stages.end());
    }
  }
}

TEST_F(CopyJobTest, SameDriveEjectsTheSourceFirst) {
  ToBurn(csDiscToSameDrive);
  EXPECT_EQ(view_.hooks, std::vector<CopyHook>{CopyHook::ReleaseSource});
  ASSERT_EQ(view_.asked, std::vector<CopyQuestion>{CopyQuestion::InsertDisc});
  job_.Answer(CopyAnswer::GoOn);
  Poll();
  EXPECT_EQ(job_.Outcome().Result, crOk);
  EXPECT_EQ(view_.asked.size(), 1u);  // the disc put in is taken without a second prompt
}

TEST_F(CopyJobTest, CancelWhileWritingStopsTheWriteAndAsksAboutTheTemporaryFiles) {
  writer_.writePolls = 1000;
  Start(csFolderToDisc, true);
  job_.EngineState(kStateDone);
  job_.StartBurn();
  for (int i = 0; i < 100 && !job_.Writing(); ++i) job_.WriterTick();
  ASSERT_TRUE(job_.Writing());
  job_.WriterTick();
  job_.Cancel();
  EXPECT_TRUE(view_.canceling);
  Poll();
  ASSERT_EQ(view_.asked, std::vector<CopyQuestion>{CopyQuestion::DeleteTemp});
  job_.Answer(CopyAnswer::GoOn);
  Poll();
  EXPECT_EQ(job_.Outcome().Result, crWriteStopped);
  EXPECT_TRUE(job_.Outcome().Cancelled());
  EXPECT_FALSE(fs::exists(work_ / "VIDEO_TS"));
  EXPECT_EQ(writer_.calls.back(), "Eject");
}

TEST_F(CopyJobTest, ClosingAWindowAsksOnceAndThenCancels) {
  Start(csFolderToFolder);
  EXPECT_TRUE(job_.RequestClose());
  EXPECT_TRUE(job_.RequestClose());  // a second close while asked: no second question
  ASSERT_EQ(view_.asked, std::vector<CopyQuestion>{CopyQuestion::CancelCopy});
  // "No": the copy goes on.
  job_.Answer(CopyAnswer::Cancel);
  EXPECT_TRUE(engine_.told.empty());
  EXPECT_FALSE(job_.CloseRequested());
  // Asked again on the next close; "Yes" stops the engine and the job ends with its end state.
  EXPECT_TRUE(job_.RequestClose());
  job_.Answer(CopyAnswer::GoOn);
  EXPECT_EQ(engine_.told, std::vector<LONG>{kProcessStop});
  EXPECT_TRUE(job_.CloseRequested());
  EXPECT_FALSE(job_.Ended());
  job_.EngineState(kStateCopyError);
  EXPECT_TRUE(job_.Ended());
  EXPECT_EQ(job_.Outcome().Result, crCancelled);
  EXPECT_FALSE(job_.RequestClose());  // nothing to cancel any more
  // Where the job cannot be cancelled (while it prepares the disc), a close is refused.
  view_ = RecordingView{};
  writer_.type = koa::writer::kDiscNone;
  Start(csFolderToDisc);
  job_.EngineState(kStateDone);
  job_.StartBurn();
  EXPECT_FALSE(job_.RequestClose());
  EXPECT_TRUE(view_.asked.empty());
}

// A window closed near the end of the job: the copy finishes while the user is asked whether to
// cancel it. "Yes" still closes (the program ends after the result is shown); "No" does not.
TEST_F(CopyJobTest, AYesToCancelAfterTheCopyFinishedStillCloses) {
  for (const auto answer : {CopyAnswer::GoOn, CopyAnswer::Cancel}) {
    view_ = RecordingView{};
    Start(csFolderToFolder);
    ASSERT_TRUE(job_.RequestClose());
    job_.EngineState(kStateDone);
    ASSERT_TRUE(job_.Ended());
    EXPECT_EQ(job_.Outcome().Result, crOk);
    job_.Answer(answer);
    EXPECT_EQ(job_.CloseRequested(), answer == CopyAnswer::GoOn);
    EXPECT_EQ(job_.Outcome().Result, crOk);
  }
}

// The program told to end (a signal) at each point of a job: the job stops without a question
// being shown. A squeezed DVD that is complete stays (the questions about it are answered No); a
// squeeze stopped goes, as with Cancel.
TEST_F(CopyJobTest, EndingTheProgramStopsTheJobWithoutAsking) {
  struct Case {
    const char* name;
    std::function<void()> to;  // brings the job to the point
    CopyResult result;
    bool wrote;  // the write was started
    bool kept;   // the squeezed DVD stays
  };
  const Case cases[] = {
      {"squeezing", [this] { Start(csFolderToDisc, true); }, crCancelled, false, false},
      {"an engine question waits",
       [this] {
         Start(csFolderToDisc, true);
         job_.EngineState(kStateQualityWarning);
       },
       crCancelled, false, false},
      {"prompted for a disc",
       [this] {
         writer_.type = koa::writer::kDiscNone;
         ToBurn(csFolderToDisc, true);
       },
       crDiscPromptCancelled, false, true},
      {"erasing",
       [this] {
         writer_.state = koa::writer::kStateFull;
         writer_.type = koa::writer::kDiscDvdRw;
         ToBurn(csFolderToDisc, true);
         job_.Answer(CopyAnswer::GoOn);  // Erase
         job_.WriterTick();
       },
       crCancelled, false, true},
      {"writing",
       [this] {
         writer_.writePolls = 1000;
         Start(csFolderToDisc, true);
         job_.EngineState(kStateDone);
         job_.StartBurn();
         for (int i = 0; i < 100 && !job_.Writing(); ++i) job_.WriterTick();
       },
       crWriteStopped, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    writer_ = FakeWriter{};
    engine_ = FakeEngine{};
    view_ = RecordingView{};
    c.to();
    const size_t asked = view_.asked.size();
    const bool questionOpen = job_.QuestionOpen();
    job_.Terminate();
    // The window cancels a question on the screen; the job answers any that would follow.
    if (questionOpen) job_.Answer(CopyAnswer::Cancel);
    Poll();
    if (!job_.Ended()) job_.EngineState(kStateCopyError);  // the engine stopped
    Poll();
    EXPECT_TRUE(job_.Ended());
    EXPECT_EQ(job_.Outcome().Result, c.result);
    EXPECT_EQ(view_.asked.size(), asked) << "asked after the end was told";
    EXPECT_TRUE(job_.CloseRequested());
    EXPECT_EQ(std::count(writer_.calls.begin(), writer_.calls.end(), "WriteStart"), c.wrote ? 1 : 0);
    EXPECT_EQ(fs::exists(work_ / "VIDEO_TS"), c.kept);
  }
}

TEST(CopyOutcomeMessage, OneMessagePerOutcome) {
  const CopyResultTexts texts{"done",     "structure",  "Copying error!", "too large",
                              "not read", "not opened", "quality",        "folder not read"};
  struct Row {
    CopyResult result;
    std::string reason;
    CopyResultMessage::Kind kind;
    std::string text;
    TMsgIcon icon;
    TMsgButtons buttons;
    bool folderSource = false;
  };
  const Row rows[] = {
      {crOk, "", CopyResultMessage::Box, "done", miSuccess, mbOk},
      // A folder's damage is no scratch on a disc.
      {crSourceNotRead, "the source DVD is damaged: VOBU 3", CopyResultMessage::Box,
       "folder not read\n\nthe source DVD is damaged: VOBU 3", miError, mbOk, true},
      {crCopyError, "", CopyResultMessage::Box, "Copying error!", miError, mbOk, true},
      {crNothingToBurn, "", CopyResultMessage::Box, "structure", miError, mbOk},
      {crWriterError, "Drive busy.", CopyResultMessage::Box, "Drive busy.", miError, mbOkHelp},
      {crWriterError, "", CopyResultMessage::None, "", miInformation, mbOk},
      {crCopyError, "", CopyResultMessage::Box, "Copying error!", miError, mbOk},
      {crSourceNotRead, "the source DVD is damaged: VOBU 3", CopyResultMessage::Box,
       "not read\n\nthe source DVD is damaged: VOBU 3", miError, mbOk},
      {crSourceNotOpened, "", CopyResultMessage::Box, "not opened", miError, mbOk},
      {crOutputTooLarge, "", CopyResultMessage::Box, "too large", miError, mbOk},
      {crQualityTooLow, "", CopyResultMessage::Box, "quality", miWarning, mbOk},
      {crQualityTooLow2, "", CopyResultMessage::Box, "quality", miWarning, mbOk},
      {crProtected, "", CopyResultMessage::ProtectedNotice, "", miInformation, mbOk},
      {crCancelled, "", CopyResultMessage::None, "", miInformation, mbOk},
      {crDiscPromptCancelled, "", CopyResultMessage::None, "", miInformation, mbOk},
      {crWriteStopped, "", CopyResultMessage::None, "", miInformation, mbOk},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.result);
    CopyOutcome o;
    o.Result = r.result;
    o.Reason = r.reason;
    o.WriterCode = 18;
    o.FolderSource = r.folderSource;
    const CopyResultMessage m = MessageForOutcome(o, texts);
    EXPECT_EQ(m.What, r.kind);
    EXPECT_EQ(m.Text, r.text);
    if (m.What != CopyResultMessage::Box) continue;
    EXPECT_EQ(m.Icon, r.icon);
    EXPECT_EQ(m.Buttons, r.buttons);
    if (r.buttons == mbOkHelp) {
      EXPECT_EQ(m.HelpTopic, 18);
    }
  }
}

TEST(CopyJobCapacity, TableOfDiscTypes) {
  struct Row {
    int type;
    bool known;
    int atip;
    int expected;
  };
  const Row rows[] = {
      {4, true, 1000, 702},  {4, true, 700, 700},   {8, false, 0, 702},     {256, true, 4489, 4489},
      {256, false, 0, 4482}, {128, false, 0, 4482}, {1024, false, 0, 8148}, {65536, true, 8152, -1},
      {2, false, 0, -1},     {99, true, 100, -1},   {0, false, 0, -1},
  };
  for (const Row& r : rows) EXPECT_EQ(CopyJobDiscCapacityMB(r.type, r.known, r.atip), r.expected) << r.type;
  // Without the disc's own figure, a copy the main window let through (up to 4474.88 MB for a DVD,
  // 8089.6 MB for a double-layer one) is never refused here.
  EXPECT_GE(CopyJobDiscCapacityMB(256, false, 0), 4475);
  EXPECT_GE(CopyJobDiscCapacityMB(1024, false, 0), 8090);
}

}  // namespace
