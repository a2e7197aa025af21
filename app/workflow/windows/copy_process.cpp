/*
 * This is the modal progress window of a disc or folder copy job, while job_ makes the decisions.
 * Execute stores the parameters, resets the display, attaches the engine's state callback, starts
 * the job and, unless it ended at once, shows the window modally. Timers, engine events, buttons,
 * answers and the close request are forwarded to job_, and most of them are followed by Sync. Sync
 * copies the job's outcome and flags into the form's fields. ShowStage, Ask, Hook, Ended and the
 * other Show and Watch methods change only the view, timers or hooks, and nothing in this file
 * calls them. Questions are raised by Ask and shown later from tmShowMessage.
 */
#include "app/workflow/windows/copy_process.h"

#include <chrono>
#include <cstdio>

#include "app/common_data.h"
#include "app/form_texts.h"
#include "app/koa_utils.h"
#include "app/shared_helpers.h"
#include "app/workflow/windows/form_builder.h"
#include "app/workflow/windows/main_form.h"
#include "app/workflow/writer_error_text.h"
#include "components/form_shadow.h"
#include "platform/win32/system/clock.h"

using namespace koa::vcl;
using namespace koa::skin;

// The destructor clears this pointer only while it still points at the instance being destroyed.
TfrmCopyProcess* frmCopyProcess = nullptr;

namespace {

// Fractional seconds since the clock's epoch. Only differences are used, as in NowSeconds() -
// StartTime.
double NowSeconds() {
  return std::chrono::duration<double>(koa::CurrentClock().Now().time_since_epoch()).count();
}

// Truncates to whole seconds, clamps negative values to 0, and leaves hours unwrapped. For
// example, 3725.9 becomes 3725 s, which is 1 h, 2 min and 5 s, shown as "1:02:05".
std::string Hmmss(double Seconds) {
  const long long s = Seconds < 0 ? 0 : static_cast<long long>(Seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

std::string Percent(int Value) {
  return std::to_string(Value) + "%";
}

// How often the window ticks the job: the squeeze's progress, the elapsed time, the writer's poll;
// and the pause before the burn phase and before a question.
constexpr unsigned kProgressMs = 2000, kElapsedMs = 1000, kWriterPollMs = 10, kDeferMs = 50;
// Seconds before an unanswered engine question answers itself.
constexpr int kBadSectorsSeconds = 20, kQualityWarningSeconds = 60;

}  // namespace

// Builds the whole layout in code with timers created disabled. LoadStrings must run after siLang1
// exists, because every message text comes from it.
TfrmCopyProcess::TfrmCopyProcess(TComponent* AOwner) : TForm(AOwner) {
  SetName("frmCopyProcess");
  SetCaption("Copying process");
  SetBorderStyle(bsSingle);
  // The skinned form's minimise button is the window's own here.
  SetBorderIcons({biSystemMenu, biMinimize});
  Position = poMainFormCenter;
  SetClientWidth(304);
  SetClientHeight(248);
  // This is a raw allocation, and the destructor deletes it.
  siLang1 = new koa::i18n::TsiLang("TfrmCopyProcess", LangDispatcher());
  spDynamicSkinForm1 = MakeComponent<TspDynamicSkinForm>(this, "spDynamicSkinForm1");
  spDynamicSkinForm1->SetSkinData(ProgramSkin());
  spDynamicSkinForm1->Sizeable = false;
  spDynamicSkinForm1->BorderIcons = {biMinimize};
  auto* shadow = MakeComponent<koa::components::TZUTFormShadow>(this, "ZUTFormShadow1");
  shadow->SetSkinData(ProgramSkin());

  pnlMain = MakeControl<TspSkinPanel>(this, this, "pnlMain", 10, 10, 285, 193);
  pnlMain->ShowCaption = false;
  // Labels of a fixed size: sized before their text, which would otherwise shrink them to it.
  auto label = [this](const char* name, int left, int top, int width, const char* caption, bool right) {
    auto* l = MakeControl<TspSkinStdLabel>(this, pnlMain, name, left, top, width, 16);
    l->SetAutoSize(false);
    l->SetBounds(left, top, width, 16);
    if (right) l->SetAlignment(taRightJustify);
    l->SetCaption(caption);
    return l;
  };
  // The stage label sits at the left with width 185. The progress label is optional and starts
  // hidden, so only SetStage reveals it.
  auto stageRow = [&](const char* name, const char* progress, int top, const char* caption,
                      const char* progressCaption, TspSkinStdLabel*& stage, TspSkinStdLabel** progressLabel) {
    // The progress column ends at the gauge's right edge and is wide enough for "complete" in bold.
    stage = label(name, 8, top, 185, caption, false);
    if (progressLabel) {
      *progressLabel = label(progress, 195, top, 80, progressCaption, true);
      (*progressLabel)->SetVisible(false);
    }
  };
  stageRow("lblOpen", "lblOpenProgress", 10, "Opening source DVD", "complete", lblOpen, &lblOpenProgress);
  stageRow("lblShrink", "lblShrinkProgress", 36, "Shrinking source DVD", "complete", lblShrink,
           &lblShrinkProgress);
  stageRow("lblInit", "lblInitProgress", 63, "Init destination disc", "complete", lblInit, &lblInitProgress);
  // Erase shares row 63 with Init. ResetStageLabels and SetStage keep only one of the two visible.
  stageRow("lblErase", nullptr, 63, "Erasing destination disc", nullptr, lblErase, nullptr);
  stageRow("lblBurn", "lblBurnProgress", 88, "Burning to destination disc", "0%", lblBurn, &lblBurnProgress);
  stageRow("lblClose", nullptr, 114, "Finalizing", nullptr, lblClose, nullptr);
  // ResetDisplay replaces this with "0:00:00", which matches Hmmss's unpadded hours.
  lblElapsed = label("lblElapsed", 8, 153, 120, "00:00:00", false);
  lblTotalProgress = label("lblTotalProgress", 216, 153, 59, "0%", true);
  sldProgress = MakeControl<TspSkinGauge>(this, pnlMain, "sldProgress", 9, 170, 266, 16);
  sldProgress->SetMax(100);
  // Stays hidden until ShowCanceling moves it onto the burn row.
  lblMessage = label("lblMessage", 8, 184, 266, "", false);
  lblMessage->SetVisible(false);
  btnPause = MakeControl<TspSkinButton>(this, this, "btnPause", 26, 213, 121, 25, "Pause");
  btnCancel = MakeControl<TspSkinButton>(this, this, "btnCancel", 157, 213, 121, 25, "Cancel");
  btnPause->OnClick = [this](TObject* s) { btnPauseClick(s); };
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };

  // Each timer starts disabled and calls a member handler with the sender. tmWriter is built by
  // hand below because WaitForWriter takes no sender.
  auto timer = [this](const char* name, unsigned ms, void (TfrmCopyProcess::*handler)(TObject*)) {
    auto* t = MakeComponent<TTimer>(this, name);
    t->SetEnabled(false);
    t->SetInterval(ms);
    t->OnTimer = [this, handler](TObject* s) { (this->*handler)(s); };
    return t;
  };
  Timer1 = timer("Timer1", kProgressMs, &TfrmCopyProcess::Timer1Timer);
  tmElapsed = timer("tmElapsed", kElapsedMs, &TfrmCopyProcess::tmElapsedTimer);
  tmAdd = timer("tmAdd", kDeferMs, &TfrmCopyProcess::tmAddTimer);
  tmShowMessage = timer("tmShowMessage", kDeferMs, &TfrmCopyProcess::tmShowMessageTimer);
  tmWriter = MakeComponent<TTimer>(this, "tmWriter");
  tmWriter->SetEnabled(false);
  tmWriter->SetInterval(kWriterPollMs);
  tmWriter->OnTimer = [this](TObject*) { WaitForWriter(); };
  // The system's small icons have no counterpart here; nothing draws from the list.
  m_ImageList = MakeComponent<TImageList>(this, "m_ImageList");
  // A close request goes through FormClose, which may refuse it while the job runs.
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
  TranslateForm(this, siLang1);
  LoadStrings();
}

TfrmCopyProcess::~TfrmCopyProcess() {
  if (frmCopyProcess == this) frmCopyProcess = nullptr;
  delete siLang1;
}

// Each entry pairs a string field, reached through a pointer to member, with its translation id
// and default text. The loop overwrites all of these fields on every call.
void TfrmCopyProcess::LoadStrings() {
  struct Entry {
    std::string TfrmCopyProcess::*field;
    const char* id;
    const char* def;
  };
  static const Entry kTexts[] = {
      {&TfrmCopyProcess::msgOpening, "msgOpening", "Opening source DVD"},
      {&TfrmCopyProcess::msgShrinking, "msgShrinking", "Shrinking source DVD"},
      {&TfrmCopyProcess::msgInitDisc, "msgInitDisc", "Init destination disc"},
      {&TfrmCopyProcess::msgErasing, "msgErasing", "Erasing destination disc"},
      {&TfrmCopyProcess::msgBurning, "msgBurning", "Burning to destination disc"},
      {&TfrmCopyProcess::msgFinalizing, "msgFinalizing", "Finalizing"},
      {&TfrmCopyProcess::msgComplete, "msgComplete", "complete"},
      {&TfrmCopyProcess::msgAppComplete, "msgAppComplete", "Total process"},
      {&TfrmCopyProcess::msgPause, "msgPause", "Pause"},
      {&TfrmCopyProcess::msgResume, "msgResume", "Resume"},
      {&TfrmCopyProcess::msgContinue, "msgContinue", "Continue"},
      {&TfrmCopyProcess::msgCancel, "msgCancel", "Cancel"},
      {&TfrmCopyProcess::msgCanceling, "msgCanceling", "Canceling"},
      {&TfrmCopyProcess::msgSkip, "msgSkip", "Skip"},
      {&TfrmCopyProcess::msgBadSectors, "msgBadSectors", "Bad sectors!"},
      {&TfrmCopyProcess::msgFreeSpace, "msgFreeSpace", "Free some disk space and click \"Continue\""},
      {&TfrmCopyProcess::msgWarningBadQuality, "msgWarningBadQuality",
       "Warning! If you continue the movie compression with the current settings the output quality might be "
       "low.\n\nWould you like to continue?"},
      {&TfrmCopyProcess::msgInsertDisc, "msgInsertDisc", "Insert disc and click \"Continue\""},
      {&TfrmCopyProcess::msgCDR_IsNotEmpty, "msgCDR_IsNotEmpty", "Disc is not writable ! Insert other one"},
      {&TfrmCopyProcess::msgDiscIsNotEmpty, "msgDiscIsNotEmpty", "Disc is not empty! Erase?"},
      {&TfrmCopyProcess::msgErase, "msgErase", "Erase"},
      {&TfrmCopyProcess::msgInvalidDiscType, "msgInvalidDiscType", "Invalid disc type! Insert other one"},
      {&TfrmCopyProcess::msgSmallCapacity, "msgSmallCapacity",
       "The inserted target disc has a small capacity. Insert another disc."},
      {&TfrmCopyProcess::msgDeleteTempFiles, "msgDeleteTempFiles",
       "Do you want to delete the shrinked DVD-video from the temporary folder?"},
      {&TfrmCopyProcess::msgCancelCopying, "msgCancelCopying", "Do you want to cancel the copying?"},
  };
  for (const Entry& e : kTexts) this->*e.field = TranslateText(siLang1, e.id, e.def);
}

// Returns an empty caption when there is no Application object.
std::string TfrmCopyProcess::AppCaption() const {
  return Application ? Application->Title() : std::string();
}

// Falls back to the fixed program name when frmMain is null or its title is empty.
std::string TfrmCopyProcess::ProgramCaption() const {
  return frmMain && !frmMain->AppTitleText.empty() ? frmMain->AppTitleText : std::string("KOA Disc Twin");
}

// ---- The job ------------------------------------------------------------------------------------

void TfrmCopyProcess::Execute(TCDVDCompactor3* AEngine, const std::string& AWorkFolder, TDataWriter4* AWriter,
                              const std::string& AVolumeLabel, CopyScenario AScenario, bool ADeleteTemp) {
  Engine = AEngine;
  WorkFolder = AWorkFolder;
  Writer = AWriter;
  VolumeLabel = AVolumeLabel;
  Scenario = AScenario;
  DeleteTemp = ADeleteTemp;
  // ResetStageLabels reads Scenario, set just above, to decide which disc rows are visible.
  ResetDisplay();
  ResetStageLabels();
  JobEnded = false;
  Result = crOk;
  // Unhook runs on every exit from Execute, including the early return and after ShowModal. It
  // stops all five timers, detaches the engine callback so later engine events no longer reach
  // this window, and clears modal_.
  struct Unhook {
    TfrmCopyProcess* self;
    ~Unhook() {
      for (TTimer* t : {self->Timer1, self->tmElapsed, self->tmAdd, self->tmShowMessage, self->tmWriter})
        t->SetEnabled(false);
      self->Engine->OnProcessState = nullptr;
      self->modal_ = false;
    }
  } unhook{this};
  // The callback is attached before Start, so states the engine reports while starting are already
  // seen.
  Engine->OnProcessState = [this](TObject* s, LONG state, VARIANT_BOOL* c) {
    EngineProcessState(s, state, c);
  };
  job_.Start(Engine, WorkFolder, Writer, VolumeLabel, Scenario, DeleteTemp);
  // Pulls JobEnded and the result, because Start may already have finished the job.
  Sync();
  // An engine that refused to start has ended the job already: there is nothing to show.
  if (JobEnded) return;
  // modal_ is set only now. An Ended call during Start therefore sets no modal result, and
  // EndJobForExit and CloseDuringJob return false.
  modal_ = true;
  ShowModal();
}

// Copies the job's outcome and flags into fields that the form and its callers read. It is called
// after most calls into job_ so these fields do not lag behind.
void TfrmCopyProcess::Sync() {
  const CopyOutcome& o = job_.Outcome();
  Result = o.Result;
  ErrorText = o.Reason;
  ErrorCode = o.WriterCode;
  JobEnded = job_.Ended();
  Writing = job_.Writing();
  Erasing = job_.Erasing();
  SkipAllBadSectors = job_.SkipAllBadSectors();
  DeleteTemp = job_.DeleteTemp();
  ProgressScale = job_.ProgressScale();
  BaseSectors = job_.BaseSectors();
}

// ---- What the job shows -------------------------------------------------------------------------

void TfrmCopyProcess::ShowStage(CopyStage Stage) {
  SetStage(Stage);
}

void TfrmCopyProcess::ShowOpening(int Value) {
  lblOpenProgress->SetCaption(Percent(Value));
}

// Two decimals, so 7.5 shows as "7.50%".
void TfrmCopyProcess::ShowSqueeze(double Value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", Value);
  lblShrinkProgress->SetCaption(std::string(buf) + "%");
}

void TfrmCopyProcess::ShowTotal(int Value) {
  sldProgress->SetPosition(Value);
  // Also puts the percentage in the application title, for example "42% - Total process".
  if (Application) Application->SetTitle(std::to_string(Value) + "% - " + msgAppComplete);
  lblTotalProgress->SetCaption(Percent(Value));
}

void TfrmCopyProcess::ShowBurn(int Value) {
  lblBurnProgress->SetCaption(Percent(Value));
}

void TfrmCopyProcess::ShowFinalizing() {
  if (Application) Application->SetTitle(msgFinalizing + "...");
}

// Replaces the burn row with the canceling message at the same vertical position.
void TfrmCopyProcess::ShowCanceling() {
  lblMessage->SetTop(lblBurn->Top());
  lblMessage->SetCaption(msgCanceling);
  lblBurn->SetVisible(false);
  lblBurnProgress->SetVisible(false);
  lblMessage->SetVisible(true);
}

// An empty optional leaves that button unchanged. For example, EnableButtons(false, std::nullopt)
// disables only Pause.
void TfrmCopyProcess::EnableButtons(std::optional<bool> Pause, std::optional<bool> Cancel) {
  if (Pause) btnPause->SetEnabled(*Pause);
  if (Cancel) btnCancel->SetEnabled(*Cancel);
}

void TfrmCopyProcess::RunElapsed(bool On) {
  tmElapsed->SetEnabled(On);
}
void TfrmCopyProcess::WatchProgress(bool On) {
  Timer1->SetEnabled(On);
}
void TfrmCopyProcess::WatchWriter(bool On) {
  tmWriter->SetEnabled(On);
}
void TfrmCopyProcess::ScheduleBurn() {
  tmAdd->SetEnabled(true);
}

void TfrmCopyProcess::Hook(CopyHook Which) {
  // Any value other than the first three selects OnBeforeEject. An unassigned handler is skipped.
  const TNotifyEvent* hook = Which == CopyHook::ReleaseSource ? &OnReleaseSource
                             : Which == CopyHook::BeforeWrite ? &OnBeforeWrite
                             : Which == CopyHook::AfterWrite  ? &OnAfterWrite
                                                              : &OnBeforeEject;
  if (*hook) (*hook)(this);
}

std::string TfrmCopyProcess::WriterErrorText(int Code) {
  // The global qualifier calls the free function rather than this member, which would call itself.
  return ::WriterErrorText(siLang1, Code, TWriterErrorTexts::CopyJobWindow);
}

void TfrmCopyProcess::Ended() {
  Sync();
  // A question still on the screen asks about a job that is over: it goes, and the end goes on as
  // any end does (its answer is not taken).
  if (asking_) {
    closed_by_end_ = true;
    CancelOpenMessageDialogs();
  }
  // Closes the modal loop only while ShowModal runs. After an end during Start, Execute returns on
  // JobEnded instead.
  if (modal_) SetModalResult(mrOk);
}

// The questions are shown from tmShowMessage, outside the handler that raised them.
void TfrmCopyProcess::Ask(CopyQuestion Question) {
  question_ = Question;
  // Only these two questions get a countdown and preset buttons. The other questions build their
  // text in tmShowMessageTimer, except the two disk-space questions below.
  CountdownQuestion = Question == CopyQuestion::BadSectors || Question == CopyQuestion::QualityWarning;
  if (Question == CopyQuestion::BadSectors) {
    PendingQuestion = msgBadSectors + " " + msgSkip + "?";
    CountdownSeconds = kBadSectorsSeconds;
    QuestionButtons = mbSkipSkipAllCancel;
  } else if (Question == CopyQuestion::QualityWarning) {
    PendingQuestion = msgWarningBadQuality;
    CountdownSeconds = kQualityWarningSeconds;
    QuestionButtons = mbContinueCancel;
  } else if (Question == CopyQuestion::DiskFull || Question == CopyQuestion::FreeSpace) {
    // Which disk, so the user knows where to make room.
    PendingQuestion = DiskSpaceText(WorkFolder, Question == CopyQuestion::DiskFull) + "\n\n" + msgFreeSpace;
  }
  tmShowMessage->SetEnabled(true);
}

void TfrmCopyProcess::tmShowMessageTimer(TObject*) {
  // This is a one-shot timer. If the job ended or its question was settled meanwhile, nothing is
  // shown.
  tmShowMessage->SetEnabled(false);
  if (JobEnded || !job_.QuestionOpen()) return;
  // The program is ending: nothing more is asked.
  if (job_.Terminating()) {
    job_.Answer(CopyAnswer::Cancel);
    Sync();
    return;
  }
  if (Application) Application->Restore();
  asking_ = true;
  closed_by_end_ = false;
  // Resets asking_ even if showing a box throws. The explicit reset further down covers the normal
  // path.
  struct Asked {
    bool& flag;
    ~Asked() { flag = false; }
  } asked{asking_};
  // ChoiceBox button 1 means go on. The yes mapping goes on only for mrYes, so any other result
  // cancels.
  auto choice = [](int answer) { return answer == 1 ? CopyAnswer::GoOn : CopyAnswer::Cancel; };
  auto yes = [](int answer) { return answer == mrYes ? CopyAnswer::GoOn : CopyAnswer::Cancel; };
  CopyAnswer answer = CopyAnswer::Cancel;
  switch (question_) {
    case CopyQuestion::BadSectors:
    case CopyQuestion::QualityWarning: {
      // Unanswered, the first button answers: Skip, or Continue.
      const int r = ShowCountdownBox(this, Caption(), PendingQuestion, miConfirmation, QuestionButtons,
                                     CountdownSeconds);
      // mrYesToAll stands for Skip All. Any other result except mrCancel goes on.
      answer = r == mrCancel ? CopyAnswer::Cancel : r == mrYesToAll ? CopyAnswer::SkipAll : CopyAnswer::GoOn;
      break;
    }
    case CopyQuestion::DiskFull:
      answer =
          choice(ShowChoiceBox(this, Caption(), PendingQuestion, miConfirmation, msgContinue, msgCancel));
      break;
    case CopyQuestion::FreeSpace:
      answer = choice(AskContinue(PendingQuestion, msgContinue, miWarning));
      break;
    case CopyQuestion::InsertDisc:
      answer = choice(AskContinue(msgInsertDisc, msgContinue, miWarning));
      break;
    case CopyQuestion::InvalidDiscType:
      answer = choice(AskContinue(msgInvalidDiscType, msgContinue, miWarning));
      break;
    case CopyQuestion::SmallCapacity:
      answer = choice(AskContinue(msgSmallCapacity, msgContinue, miWarning));
      break;
    case CopyQuestion::DiscNotWritable:
      answer = choice(AskContinue(msgCDR_IsNotEmpty, msgContinue, miWarning));
      break;
    case CopyQuestion::DiscNotEmpty:
      answer = choice(AskContinue(msgDiscIsNotEmpty, msgErase, miConfirmation));
      break;
    case CopyQuestion::DeleteTemp:
      answer = yes(ShowMessageBox(AppCaption(), msgDeleteTempFiles, miWarning, mbYesNo));
      break;
    case CopyQuestion::DeleteTempAfterError: {
      const std::string copyError = frmMain ? frmMain->msgCopyError : std::string("Copying error!");
      answer = yes(ShowMessageBox(AppCaption(), copyError + "\n\n" + msgDeleteTempFiles, miWarning, mbYesNo));
      break;
    }
    case CopyQuestion::CancelCopy:
      answer = yes(ShowMessageBox(ProgramCaption(), msgCancelCopying, miConfirmation, mbYesNo));
      break;
  }
  asking_ = false;
  // A box removed by Ended gives Cancel, whatever the box returned.
  if (closed_by_end_) answer = CopyAnswer::Cancel;
  job_.Answer(answer);
  Sync();
}

int TfrmCopyProcess::AskContinue(const std::string& Text, const std::string& FirstButtonCaption,
                                 TMsgIcon Icon) {
  if (Application) Application->Restore();
  // Returns 1 only for the first button. Cancel or dismissing the box gives 2.
  return ShowChoiceBox(this, Caption(), Text, Icon, FirstButtonCaption, msgCancel) == 1 ? 1 : 2;
}

// ---- Events of the job --------------------------------------------------------------------------

void TfrmCopyProcess::Timer1Timer(TObject*) {
  job_.ProgressTick();
  Sync();
}

bool TfrmCopyProcess::CheckFreeSpace() {
  return job_.FreeSpaceOk();
}

void TfrmCopyProcess::EngineProcessState(TObject*, LONG State, VARIANT_BOOL*) {
  job_.EngineState(State);
  Sync();
}

void TfrmCopyProcess::Finish(CopyResult Code) {
  job_.Finish(Code);
  Sync();
}

void TfrmCopyProcess::tmAddTimer(TObject*) {
  tmAdd->SetEnabled(false);
  job_.StartBurn();
  Sync();
}

void TfrmCopyProcess::WaitForWriter() {
  job_.WriterTick();
  Sync();
}

// The button says what pressing it does: the job's own state decides, never the caption, which a
// stage change may have drawn in between.
void TfrmCopyProcess::btnPauseClick(TObject*) {
  if (job_.Paused())
    job_.Resume();
  else
    job_.Pause();
  // Reads the state after the toggle, so a failed pause or resume still shows the correct caption.
  btnPause->SetCaption(job_.Paused() ? msgResume : msgPause);
}

void TfrmCopyProcess::btnCancelClick(TObject*) {
  job_.Cancel();
  Sync();
}

void TfrmCopyProcess::tmElapsedTimer(TObject*) {
  // Elapsed time since the StartTime set by ResetDisplay, refreshed every kElapsedMs.
  lblElapsed->SetCaption(Hmmss(NowSeconds() - StartTime));
}

// Closing the window while the job runs asks once whether to cancel it; after the job it closes
// (the job has deleted the squeezed DVD when so chosen).
void TfrmCopyProcess::FormClose(TObject*, TCloseAction& Action) {
  if (!JobEnded) {
    // The window stays open while the job runs, and the job handles the request.
    Action = caNone;
    job_.RequestClose();
  }
  // Runs whether or not the close was refused.
  if (Application) Application->Restore();
}

bool TfrmCopyProcess::EndJobForExit() {
  // Returns false when no job window is showing or the job is over. A true result tells the caller
  // a running job was terminated.
  if (!modal_ || JobEnded) return false;
  job_.Terminate();
  // A question on the screen is answered Cancel; its answer stops what it held up.
  CancelOpenMessageDialogs();
  Sync();
  return true;
}

bool TfrmCopyProcess::CloseDuringJob() {
  // Like EndJobForExit, but only asks the job to close instead of terminating it.
  if (!modal_ || JobEnded) return false;
  job_.RequestClose();
  return true;
}

void TfrmCopyProcess::ResetDisplay() {
  SkipAllBadSectors = false;
  Writing = false;
  Erasing = false;
  // -1 matches no stage, so the first SetStage call always resets the stage labels.
  CurrentStage = -1;
  // Keeps Init above Erase on their shared row.
  lblInit->BringToFront();
  lblOpen->SetCaption(msgOpening);
  lblShrink->SetCaption(msgShrinking);
  lblInit->SetCaption(msgInitDisc);
  lblErase->SetCaption(msgErasing);
  lblBurn->SetCaption(msgBurning);
  lblClose->SetCaption(msgFinalizing);
  btnCancel->SetEnabled(true);
  StartTime = NowSeconds();
  lblElapsed->SetCaption("0:00:00");
  // The elapsed clock starts here, not in Execute.
  tmElapsed->SetEnabled(true);
  sldProgress->SetPosition(0);
  if (Application) Application->SetTitle("0% - " + msgAppComplete);
  lblTotalProgress->SetCaption("0%");
}

void TfrmCopyProcess::SetBold(TspSkinStdLabel* Label, bool Bold) {
  // Bold switches the label from the skin font to its own font, which carries the bold style. Not
  // bold switches back to the skin font.
  Label->Skin.SetUseSkinFont(!Bold);
  TFontStyles style;
  if (Bold) style = {fsBold};
  Label->Font()->SetStyle(style);
  Label->Invalidate();
}

void TfrmCopyProcess::ResetStageLabels() {
  btnPause->SetEnabled(true);
  // A job paused stays paused through a change of stage.
  btnPause->SetCaption(job_.Paused() ? msgResume : msgPause);
  btnCancel->SetEnabled(true);
  for (TspSkinStdLabel* l : {lblOpenProgress, lblShrinkProgress, lblInitProgress, lblBurnProgress}) {
    l->SetVisible(false);
    SetBold(l, false);
  }
  lblOpenProgress->SetCaption("0%");
  lblShrinkProgress->SetCaption("0%");
  lblBurnProgress->SetCaption("0%");
  for (TspSkinStdLabel* l : {lblOpen, lblShrink, lblInit, lblErase, lblBurn, lblClose}) SetBold(l, false);
  lblMessage->Skin.SetUseSkinFont(false);
  lblMessage->Font()->SetStyle({fsBold});
  lblMessage->SetVisible(false);
  // Folder targets have no disc phases, so the Init, Burn and Finalizing rows stay hidden.
  const bool disc = Scenario != csDiscToFolder && Scenario != csFolderToFolder;
  lblInit->SetVisible(disc);
  lblBurn->SetVisible(disc);
  lblClose->SetVisible(disc);
  lblErase->SetVisible(false);
}

void TfrmCopyProcess::SetStage(CopyStage Stage) {
  // Labels reset only on a real change of stage, so repeating the same stage keeps its captions
  // and bold state.
  if (Stage != CurrentStage) ResetStageLabels();
  CurrentStage = Stage;
  auto complete = [this](std::initializer_list<TspSkinStdLabel*> labels) {
    for (TspSkinStdLabel* l : labels) {
      l->SetVisible(true);
      l->SetCaption(msgComplete);
    }
  };
  // Each stage marks the progress labels of earlier stages as complete. For example, stBurning
  // shows "complete" for Open, Shrink and Init, and bolds the Burn row.
  switch (Stage) {
    case stOpening:
      lblOpenProgress->SetVisible(true);
      lblOpen->SetCaption(msgOpening);
      SetBold(lblOpen, true);
      SetBold(lblOpenProgress, true);
      break;
    case stSqueezing:
      complete({lblOpenProgress});
      lblShrinkProgress->SetVisible(true);
      lblShrink->SetCaption(msgShrinking);
      SetBold(lblShrink, true);
      SetBold(lblShrinkProgress, true);
      break;
    case stPreparingDisc:
      btnPause->SetEnabled(false);
      // The Pause button shows "Continue" here but stays disabled until the next change of stage
      // resets it.
      btnPause->SetCaption(msgContinue);
      btnCancel->SetEnabled(false);
      complete({lblOpenProgress, lblShrinkProgress});
      lblErase->SetVisible(false);
      lblInit->SetVisible(true);
      lblInit->SetCaption(msgInitDisc + "...");
      SetBold(lblInit, true);
      break;
    case stErasing:
      btnPause->SetEnabled(false);
      btnCancel->SetEnabled(false);
      complete({lblOpenProgress, lblShrinkProgress});
      lblInit->SetVisible(false);
      lblErase->SetVisible(true);
      lblErase->SetCaption(msgErasing + "...");
      SetBold(lblErase, true);
      break;
    case stBurning:
      btnPause->SetEnabled(false);
      btnCancel->SetEnabled(true);
      complete({lblOpenProgress, lblShrinkProgress, lblInitProgress});
      lblBurnProgress->SetVisible(true);
      lblInit->SetCaption(msgInitDisc);
      lblBurn->SetCaption(msgBurning);
      SetBold(lblBurn, true);
      SetBold(lblBurnProgress, true);
      break;
    case stFinalizing:
      btnPause->SetEnabled(false);
      btnCancel->SetEnabled(false);
      complete({lblOpenProgress, lblShrinkProgress, lblInitProgress, lblBurnProgress});
      lblClose->SetCaption(msgFinalizing + "...");
      SetBold(lblClose, true);
      break;
    default:
      break;
  }
}

void TfrmCopyProcess::Dispatch(TMessage& Message) {
  if (Message.Msg == WM_SYSCOMMAND) {
    WMSysCommand(Message);
    return;
  }
  // The window system minimised the window: that is the system command of this platform.
  if (Message.Msg == WM_SIZE && Message.WParam == SIZE_MINIMIZED && Message.Event && Visible()) {
    TMessage command{WM_SYSCOMMAND, SC_MINIMIZE, 0, 0, nullptr};
    WMSysCommand(command);
  }
  TForm::Dispatch(Message);
}

void TfrmCopyProcess::WMSysCommand(TMessage& Message) {
  // The low four bits of a system command are used by the system, so they are masked off before
  // comparing. Minimise is handled here and not passed on.
  if ((Message.WParam & 0xFFF0) == SC_MINIMIZE) {
    if (Application) Application->Minimize();
    return;
  }
  TForm::Dispatch(Message);
}
