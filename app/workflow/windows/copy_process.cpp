#include "app/workflow/windows/copy_process.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/common_data.h"
#include "app/form_texts.h"
#include "app/koa_utils.h"
#include "app/shared_helpers.h"
#include "app/workflow/disc_kinds.h"
#include "app/workflow/message_pump.h"
#include "app/workflow/windows/form_builder.h"
#include "app/workflow/windows/main_form.h"
#include "app/workflow/writer_error_text.h"
#include "components/form_shadow.h"
#include "outside/writer/disc_writer.h"
#include "platform/win32/system/clock.h"

using namespace koa::vcl;
using namespace koa::skin;
using namespace koa::engine;

TfrmCopyProcess* frmCopyProcess = nullptr;

namespace {

double NowSeconds() {
  return std::chrono::duration<double>(koa::CurrentClock().Now().time_since_epoch()).count();
}

std::string WithDelimiter(const std::string& Path) {
  return Path.empty() || Path.back() == '/' ? Path : Path + "/";
}

// The folder part of a path, ending in a delimiter ("" when there is none).
std::string ExtractFilePath(const std::string& Path) {
  const auto slash = Path.rfind('/');
  return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

// The last element of a folder path, a trailing delimiter left out.
std::string LastElement(std::string Path) {
  while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  const auto slash = Path.rfind('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

std::string Hmmss(double Seconds) {
  const long long s = Seconds < 0 ? 0 : static_cast<long long>(Seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

std::string Percent(int Value) { return std::to_string(Value) + "%"; }

// Why the engine ended its job with an error state ("title set 1: no NAV pack at sector 15695"),
// or empty when it gives no reason.
std::string EngineReason(TCDVDShrink3* Engine) {
  std::string text;
  try {
    VARIANT v = Engine->GetAdditionalParam("ERROR_TEXT");
    if (v.vt == VT_BSTR && v.bstrVal) text = koa::com::Utf8FromBstr(v.bstrVal);
    VariantClear(&v);
  } catch (...) {
    // An engine that cannot say why: the message goes without a reason.
  }
  return text;
}

// The writer's polls: one every 10 ms, for at most as long as 30,000,000 of them take.
constexpr auto kWriterPollLimit = std::chrono::milliseconds(10) * 30'000'000LL;

}  // namespace

int CopyJobDiscCapacityMB(int DiscType, bool Known, int AtipMB) {
  return CopyDiscCapacityMB(DiscType, Known, AtipMB);
}

TfrmCopyProcess::TfrmCopyProcess(TComponent* AOwner) : TForm(AOwner) {
  SetName("frmCopyProcess");
  SetCaption("Copying process");
  SetBorderStyle(bsSingle);
  // The skinned form's minimise button is the window's own here.
  SetBorderIcons({biSystemMenu, biMinimize});
  Position = poMainFormCenter;
  SetClientWidth(304);
  SetClientHeight(248);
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
  stageRow("lblShrink", "lblShrinkProgress", 36, "Shrinking source DVD", "complete", lblShrink, &lblShrinkProgress);
  stageRow("lblInit", "lblInitProgress", 63, "Init destination disc", "complete", lblInit, &lblInitProgress);
  stageRow("lblErase", nullptr, 63, "Erasing destination disc", nullptr, lblErase, nullptr);
  stageRow("lblBurn", "lblBurnProgress", 88, "Burning to destination disc", "0%", lblBurn, &lblBurnProgress);
  stageRow("lblClose", nullptr, 114, "Finalizing", nullptr, lblClose, nullptr);
  lblElapsed = label("lblElapsed", 8, 153, 120, "00:00:00", false);
  lblTotalProgress = label("lblTotalProgress", 216, 153, 59, "0%", true);
  sldProgress = MakeControl<TspSkinGauge>(this, pnlMain, "sldProgress", 9, 170, 266, 16);
  sldProgress->SetMax(100);
  lblMessage = label("lblMessage", 8, 184, 266, "", false);
  lblMessage->SetVisible(false);
  btnPause = MakeControl<TspSkinButton>(this, this, "btnPause", 26, 213, 121, 25, "Pause");
  btnCancel = MakeControl<TspSkinButton>(this, this, "btnCancel", 157, 213, 121, 25, "Cancel");
  btnPause->OnClick = [this](TObject* s) { btnPauseClick(s); };
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };

  auto timer = [this](const char* name, unsigned ms, void (TfrmCopyProcess::*handler)(TObject*)) {
    auto* t = MakeComponent<TTimer>(this, name);
    t->SetEnabled(false);
    t->SetInterval(ms);
    t->OnTimer = [this, handler](TObject* s) { (this->*handler)(s); };
    return t;
  };
  Timer1 = timer("Timer1", 2000, &TfrmCopyProcess::Timer1Timer);
  tmElapsed = timer("tmElapsed", 1000, &TfrmCopyProcess::tmElapsedTimer);
  tmAdd = timer("tmAdd", 50, &TfrmCopyProcess::tmAddTimer);
  tmShowMessage = timer("tmShowMessage", 50, &TfrmCopyProcess::tmShowMessageTimer);
  // The system's small icons have no counterpart here; nothing draws from the list.
  m_ImageList = MakeComponent<TImageList>(this, "m_ImageList");
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
  TranslateForm(this, siLang1);
  LoadStrings();
}

TfrmCopyProcess::~TfrmCopyProcess() {
  if (frmCopyProcess == this) frmCopyProcess = nullptr;
  delete siLang1;
}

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
  };
  for (const Entry& e : kTexts) this->*e.field = TranslateText(siLang1, e.id, e.def);
}

std::string TfrmCopyProcess::AppCaption() const { return Application ? Application->Title() : std::string(); }

// ---- The job and the squeeze phase ---------------------------------------------------------------

void TfrmCopyProcess::Execute(TCDVDShrink3* AEngine, const std::string& AWorkFolder, TDataWriter4* AWriter,
                              const std::string& AVolumeLabel, CopyScenario AScenario, bool ADeleteTemp) {
  Engine = AEngine;
  WorkFolder = AWorkFolder;
  Writer = AWriter;
  VolumeLabel = AVolumeLabel;
  Scenario = AScenario;
  DeleteTemp = ADeleteTemp;
  ResetDisplay();
  ResetStageLabels();
  JobEnded = false;
  Result = 0;
  question_open_ = false;
  const unsigned job = ++job_;
  Engine->OnProcessState = [this](TObject* s, LONG state, VARIANT_BOOL* c) { EngineProcessState(s, state, c); };
  HRESULT hr = E_FAIL;
  try {
    hr = Engine->SaveToFolder(WorkFolder);
  } catch (...) {
    // A throwing engine is one that refused to start: hr stays a failure, handled below.
  }
  if (FAILED(hr)) {
    // The engine refused to start: nothing will report an end, so the job ends as a copy error once
    // the window's loop runs (a result set before ShowModal would be reset by it).
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, job] {
          if (job == job_ && !JobEnded) Finish(crCopyError);
        },
        Qt::QueuedConnection);
  }
  Timer1->SetEnabled(true);
  struct Unhook {
    TfrmCopyProcess* self;
    ~Unhook() {
      for (TTimer* t : {self->Timer1, self->tmElapsed, self->tmAdd, self->tmShowMessage}) t->SetEnabled(false);
      self->Engine->OnProcessState = nullptr;
    }
  } unhook{this};
  ShowModal();
}

void TfrmCopyProcess::ResetDisplay() {
  SkipAllBadSectors = false;
  Writing = false;
  Erasing = false;
  CurrentStage = -1;
  lblInit->BringToFront();
  lblOpen->SetCaption(msgOpening);
  lblShrink->SetCaption(msgShrinking);
  lblInit->SetCaption(msgInitDisc);
  lblErase->SetCaption(msgErasing);
  lblBurn->SetCaption(msgBurning);
  lblClose->SetCaption(msgFinalizing);
  btnCancel->SetEnabled(true);
  Pump();
  StartTime = NowSeconds();
  lblElapsed->SetCaption("0:00:00");
  tmElapsed->SetEnabled(true);
  sldProgress->SetPosition(0);
  if (Application) Application->SetTitle("0% - " + msgAppComplete);
  lblTotalProgress->SetCaption("0%");
}

void TfrmCopyProcess::SetBold(TspSkinStdLabel* Label, bool Bold) {
  Label->Skin.SetUseSkinFont(!Bold);
  TFontStyles style;
  if (Bold) style = {fsBold};
  Label->Font()->SetStyle(style);
  Label->Invalidate();
}

void TfrmCopyProcess::ResetStageLabels() {
  btnPause->SetEnabled(true);
  btnPause->SetCaption(msgPause);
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
  const bool disc = Scenario != csDiscToFolder && Scenario != csFolderToFolder;
  lblInit->SetVisible(disc);
  lblBurn->SetVisible(disc);
  lblClose->SetVisible(disc);
  lblErase->SetVisible(false);
  Pump();
}

void TfrmCopyProcess::SetStage(CopyStage Stage) {
  if (Stage != CurrentStage) ResetStageLabels();
  CurrentStage = Stage;
  auto complete = [this](std::initializer_list<TspSkinStdLabel*> labels) {
    for (TspSkinStdLabel* l : labels) {
      l->SetVisible(true);
      l->SetCaption(msgComplete);
    }
  };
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
  Pump();
}

void TfrmCopyProcess::SetTotal(int Value) {
  sldProgress->SetPosition(Value);
  const std::string title = std::to_string(Value) + "% - " + msgAppComplete;
  if (Application) Application->SetTitle(title);
  lblTotalProgress->SetCaption(Percent(Value));
}

bool TfrmCopyProcess::QuestionPending() const { return tmShowMessage->Enabled() || question_open_; }

void TfrmCopyProcess::Timer1Timer(TObject*) {
  double progress = 0;
  try {
    progress = Engine->ProgressState();
  } catch (...) {
    return;
  }
  if (!(progress > 0)) return;
  SetStage(stSqueezing);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", progress);
  lblShrinkProgress->SetCaption(std::string(buf) + "%");
  const bool folder = Scenario == csDiscToFolder || Scenario == csFolderToFolder;
  const double total = folder ? progress : progress * 7 * 0.1;
  const int gauge = static_cast<int>(total);
  sldProgress->SetPosition(gauge);
  const std::string title = std::to_string(gauge) + "% - " + msgAppComplete;
  if (!Application || Application->Title() == title) return;
  Application->SetTitle(title);
  lblTotalProgress->SetCaption(Percent(gauge));
  // While an engine question waits or is open the engine is paused already; a second question on
  // top of it would resume the engine from the inner box while the outer one is still open.
  if (QuestionPending() || CheckFreeSpace()) return;
  Timer1->SetEnabled(false);
  SetStage(stSqueezing);
  tmElapsed->SetEnabled(false);
  Engine->SetProcessState(kProcessPause);
  if (AskContinue(msgFreeSpace, msgContinue, 4) != 1) {
    Pump();
    Finish(crCancelled);
    return;
  }
  Pump();
  Engine->SetProcessState(kProcessGoOn);
  tmElapsed->SetEnabled(true);
  Timer1->SetEnabled(true);
}

bool TfrmCopyProcess::CheckFreeSpace() {
  std::int64_t free = 0;
  if (!KOAUTILS::GetDiskFreeSpaceA(ExtractFilePath(WorkFolder), free)) return true;
  return free >= 104857600;
}

void TfrmCopyProcess::EngineProcessState(TObject*, LONG State, VARIANT_BOOL*) {
  if (JobEnded) return;
  if ((State & kStateBadSectors) && !SkipAllBadSectors) {
    SetStage(stSqueezing);
    CountdownQuestion = true;
    CountdownSeconds = 20;
    PendingQuestion = msgBadSectors + " " + msgSkip + "?";
    QuestionButtons = 7;
    Ask();
    return;
  }
  const LONG code = State & ~0xF0000;
  if ((State & 0xF0000) == kStateOpening) {
    SetStage(stOpening);
    lblOpenProgress->SetCaption(Percent(code));
    return;
  }
  double progress = 0;
  if (code == kStateTooLarge) {
    try {
      progress = Engine->ProgressState();
    } catch (...) {
      // An engine that cannot tell its progress: the output counts as too large (progress 0).
    }
  }
  if (code == kStateDone || (code == kStateTooLarge && progress >= 99)) {
    Timer1->SetEnabled(false);
    tmElapsed->SetEnabled(false);
    btnPause->SetEnabled(false);
    btnCancel->SetEnabled(false);
    if (Scenario == csDiscToFolder || Scenario == csFolderToFolder) {
      JobEnded = true;
      SetModalResult(mrOk);
    } else if (Result == crCancelled) {
      // Cancelled before the engine finished: the job ends there, the disc is not touched.
      Finish(crCancelled);
    } else {
      SetTotal(70);
      tmAdd->SetEnabled(true);
    }
    return;
  }
  switch (code) {
    case kStateCopyError:
    case kStateTooLarge:
    case kStateReadError:
    case kStateOpenError:
    case kStateQualityTooLow:
    case kStateCannotReach:
    case kStateProtected:
      // The engine's reason goes with its end state into the final message.
      ErrorText = EngineReason(Engine);
      Finish(static_cast<CopyResult>(code));
      break;
    case kStateDiskFull:
      SetStage(stSqueezing);
      CountdownQuestion = false;
      PendingQuestion = msgFreeSpace;
      Ask();
      break;
    case kStateQualityWarning:
      SetStage(stSqueezing);
      CountdownQuestion = true;
      CountdownSeconds = 60;
      PendingQuestion = msgWarningBadQuality;
      QuestionButtons = 8;
      Ask();
      break;
    default:
      break;
  }
}

void TfrmCopyProcess::Ask() {
  tmElapsed->SetEnabled(false);
  Engine->SetProcessState(kProcessPause);
  tmShowMessage->SetEnabled(true);
}

void TfrmCopyProcess::tmShowMessageTimer(TObject*) {
  tmShowMessage->SetEnabled(false);
  if (JobEnded) return;
  if (Application) Application->Restore();
  int answer;
  question_open_ = true;
  if (CountdownQuestion)
    answer = ShowCountdownBox(this, Caption(), PendingQuestion, 3, QuestionButtons, CountdownSeconds);
  else
    answer = ShowChoiceBox(this, Caption(), PendingQuestion, 3, msgContinue, msgCancel);
  question_open_ = false;
  if (JobEnded) return;
  if (answer == mrCancel) {
    Pump();
    Engine->SetProcessState(kProcessStop);
    Result = crCancelled;
    JobEnded = true;
    SetModalResult(mrOk);
    return;
  }
  if (answer == mrYesToAll) SkipAllBadSectors = true;
  Pump();
  Engine->SetProcessState(kProcessGoOn);
  tmElapsed->SetEnabled(true);
}

void TfrmCopyProcess::Finish(CopyResult Code) {
  Timer1->SetEnabled(false);
  tmElapsed->SetEnabled(false);
  Engine->SetProcessState(kProcessStop);
  if (Result != crCancelled) Result = Code;
  JobEnded = true;
  SetModalResult(mrOk);
}

int TfrmCopyProcess::AskContinue(const std::string& Text, const std::string& FirstButtonCaption, TMsgIcon Icon) {
  if (Application) Application->Restore();
  question_open_ = true;
  const int answer = ShowChoiceBox(this, Caption(), Text, Icon, FirstButtonCaption, msgCancel);
  question_open_ = false;
  Pump();
  return answer == 1 ? 1 : 2;
}

void TfrmCopyProcess::btnPauseClick(TObject*) {
  if (btnPause->Caption() == msgPause) {
    btnPause->SetCaption(msgResume);
    tmElapsed->SetEnabled(false);
    Engine->SetProcessState(kProcessPause);
  } else {
    btnPause->SetCaption(msgPause);
    Engine->SetProcessState(kProcessGoOn);
    tmElapsed->SetEnabled(true);
  }
}

void TfrmCopyProcess::btnCancelClick(TObject*) {
  if (Writing) {
    btnCancel->SetEnabled(false);
    Pump();
    lblMessage->SetTop(lblBurn->Top());
    lblMessage->SetCaption(msgCanceling);
    lblBurn->SetVisible(false);
    lblBurnProgress->SetVisible(false);
    lblMessage->SetVisible(true);
    Pump();
    Writer->WriteCancel();
    WaitForWriter();
    Pump();
    return;
  }
  Result = crCancelled;
  Engine->SetProcessState(kProcessStop);
}

void TfrmCopyProcess::tmElapsedTimer(TObject*) {
  lblElapsed->SetCaption(Hmmss(NowSeconds() - StartTime));
  Pump();
}

void TfrmCopyProcess::FormClose(TObject*, TCloseAction& Action) {
  if (!JobEnded) {
    Action = caNone;
    if (btnCancel->Enabled()) btnCancelClick(btnCancel);
  } else if (DeleteTemp) {
    // Only below an absolute work folder: a relative one would name folders of the current directory.
    const std::string folder = WithDelimiter(WorkFolder);
    if (folder.size() > 1 && folder.front() == '/') {
      KOAUTILS::DeleteDirectory(folder + "VIDEO_TS", false);
      KOAUTILS::DeleteDirectory(folder + "AUDIO_TS", false);
    }
  }
  if (Application) Application->Restore();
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
  if ((Message.WParam & 0xFFF0) == SC_MINIMIZE) {
    if (Application) Application->Minimize();
    return;
  }
  TForm::Dispatch(Message);
}

// ---- The burn phase ------------------------------------------------------------------------------

bool TfrmCopyProcess::WaitForWriter() {
  const auto deadline = koa::CurrentClock().Now() + kWriterPollLimit;
  while (true) {
    SleepMs(10);
    Pump();
    const int operation = Writer->operation();
    const int phase = Writer->writePhase();
    if (Writing || Erasing) ShowWriteProgress(phase, operation);
    if (operation == koa::writer::kOpIdle) break;
    if (koa::CurrentClock().Now() >= deadline) return false;
  }
  const int code = Writer->operationLastError();
  std::string text = WriterErrorText(siLang1, code, TWriterErrorTexts::CopyJobWindow);
  if (!text.empty()) {
    Result = crWriterError;
    ErrorText = text;
    ErrorCode = code;
  } else if (Result != crWriterError) {
    // A writer error stays with its text: the waits of the clean-up after it must not blank it.
    ErrorText.clear();
    ErrorCode = 0;
  }
  if (Writing) FinishWriting();
  return true;
}

void TfrmCopyProcess::WriterStep(void (TDataWriter4::*Call)()) {
  WaitForWriter();
  (Writer->*Call)();
  WaitForWriter();
}

void TfrmCopyProcess::tmAddTimer(TObject*) {
  tmAdd->SetEnabled(false);
  SetStage(stPreparingDisc);
  if (!PrepareWriterTree()) {
    Result = crNothingToBurn;
    JobEnded = true;
    SetModalResult(mrOk);
    return;
  }
  if (Scenario == csDiscToSameDrive) {
    if (OnReleaseSource) OnReleaseSource(this);
    WaitForWriter();
    Writer->Eject();
    WaitForWriter();
    const int answer = RefuseDisc(msgInsertDisc);
    Pump();
    if (answer != 1) {
      CancelAtDiscPrompt();
      return;
    }
  }
  while (true) {
    const int check = CheckDestinationDisc();
    Pump();
    if (check == 2) {
      CancelAtDiscPrompt();
      return;
    }
    if (check == 0) break;
  }
  Pump();
  tmElapsed->SetEnabled(true);
  StartWriting();
}

void TfrmCopyProcess::CancelAtDiscPrompt() {
  if (DeleteTemp) DeleteTemp = ShowMessageBox(AppCaption(), msgDeleteTempFiles, 4, 2) == mrYes;
  Result = crDiscPromptCancelled;
  JobEnded = true;
  SetModalResult(mrOk);
  WriterStep(&TDataWriter4::ItemDeleteAll);
}

bool TfrmCopyProcess::PrepareWriterTree() {
  WriterStep(&TDataWriter4::ItemDeleteAll);
  Writer->ItemMoveToRoot();
  WaitForWriter();
  Writer->SetvolumeFileSystem(koa::writer::kFileSystemIsoUdf);
  WaitForWriter();
  Writer->ItemAdd(WithDelimiter(WorkFolder));
  WaitForWriter();
  if (Writer->operationLastError() == koa::writer::kErrNothingAdded) {
    Writer->ItemDeleteAll();
    WaitForWriter();
    return false;
  }
  Writer->ItemMoveToRoot();
  WaitForWriter();
  return Writer->itemSize() != 0;
}

int TfrmCopyProcess::RefuseDisc(const std::string& Text) {
  const int answer = AskContinue(Text, msgContinue, 4);
  if (answer == 1) WriterStep(&TDataWriter4::TrayClose);
  return answer;
}

int TfrmCopyProcess::CheckDestinationDisc() {
  WriterStep(&TDataWriter4::Refresh);
  int type = Writer->discType();
  for (int retry = 0; type == 0 && retry < 4; ++retry) {
    SleepMs(3000);
    Writer->Refresh();
    if (!WaitForWriter()) break;
    Pump();
    type = Writer->discType();
  }
  // The disc goes in with the tray: Continue closes it, or a drive whose tray the job opened (a
  // same-drive copy, an earlier job's eject) would be found empty again and again.
  if (type == 0) return RefuseDisc(msgInsertDisc);
  const bool known = Writer->cdATIPEnabled() != 0;
  const long long bytes = static_cast<long long>(Writer->cdATIPVolumeMaxSizeBytes()) * Writer->sectorSizeBytes();
  const int atipMB = static_cast<int>((bytes + 524288) / 1048576);
  const int capacity = CopyJobDiscCapacityMB(type, known, atipMB);
  if (capacity < 0) {
    WriterStep(&TDataWriter4::Eject);
    return RefuseDisc(msgInvalidDiscType);
  }
  WriterStep(&TDataWriter4::ItemMoveToRoot);
  const long long needed = (static_cast<long long>(Writer->volumeImageSizeSectors()) * 2 + 1023) / 1024;
  if (capacity < needed) {
    WriterStep(&TDataWriter4::Eject);
    return RefuseDisc(msgSmallCapacity);
  }
  const int state = Writer->cdState();
  if (state == koa::writer::kStateBlank || state == koa::writer::kStateUnformatted) return 0;
  if (koa::writer::DiscKindOf(type)->writeOnce) {
    WriterStep(&TDataWriter4::Eject);
    return RefuseDisc(msgCDR_IsNotEmpty);
  }
  return AskContinue(msgDiscIsNotEmpty, msgErase, 3) == 1 ? 0 : 2;
}

void TfrmCopyProcess::StartWriting() {
  if (Writing) return;
  const int state = Writer->cdState();
  if (state == koa::writer::kStateBlank || state == koa::writer::kStateUnformatted || Erasing) {
    Erasing = false;
    PrepareWrite();
    WaitForWriter();
    Writing = true;
    ErrorText.clear();
    if (OnBeforeWrite) OnBeforeWrite(this);
    Writer->WriteStart();
  } else {
    btnCancel->SetEnabled(false);
    Pump();
    WaitForWriter();
    Erasing = true;
    Writer->EraseStart(1);
  }
  WaitForWriter();
}

void TfrmCopyProcess::PrepareWrite() {
  btnCancel->SetEnabled(true);
  Pump();
  const LONG estimated = Writer->sectorsEsitmated();
  // No estimate yet: the write's own is taken once it runs (ShowWriteProgress).
  ProgressScale = estimated > 0 ? 100.0 / estimated : 0;
  Writer->SetvolumeLabel(!VolumeLabel.empty() ? VolumeLabel : LastElement(WorkFolder));
  BaseSectors = static_cast<int>(Writer->cdUsedSpaceBytes() / 2);
  Writer->SetcdWriteClosed(0);
}

void TfrmCopyProcess::ShowWriteProgress(int Phase, int Operation) {
  if (Operation == koa::writer::kOpErase) SetStage(stErasing);
  if (Operation == koa::writer::kOpWrite) {
    const long long written = std::max<long long>(0, static_cast<long long>(Writer->sectorsWritten()) - BaseSectors);
    if (CurrentStage != stFinalizing) {
      SetStage(stBurning);
      if (ProgressScale <= 0) {
        // No estimate before the write: the running write's own.
        const LONG estimated = Writer->sectorsEsitmated();
        if (estimated > 0) ProgressScale = 100.0 / estimated;
      }
      const double scaled = written * ProgressScale;
      const int percent = std::isfinite(scaled) ? static_cast<int>(std::min(100.0, scaled)) : 0;
      lblBurnProgress->SetCaption(Percent(percent));
      SetTotal(percent * 3 / 10 + 70);
      Pump();
    }
  }
  if (Operation == koa::writer::kOpIdle && Erasing) {
    // The erase is over: its result decides, never a write onto a disc that failed to erase.
    const int code = Writer->operationLastError();
    if (code != 0) {
      Erasing = false;
      ErrorText = WriterErrorText(siLang1, code, TWriterErrorTexts::CopyJobWindow);
      if (ErrorText.empty()) ErrorText = msgErasing + ": " + std::to_string(code);
      Result = crWriterError;
      ErrorCode = code;
      Writing = true;  // ends the job the way a failed write does
      FinishWriting();
      return;
    }
    StartWriting();
  }
  // The phase belongs to the last write; before this job's write starts it may be an older one's.
  if (!Writing) return;
  switch (Phase) {
    case koa::writer::kPhaseWriting:
    case koa::writer::kPhaseWritingOn:
      SetStage(stBurning);
      Pump();
      break;
    case koa::writer::kPhaseLastSector:
      btnCancel->SetEnabled(false);
      Pump();
      break;
    case koa::writer::kPhaseClosing:
      if (Application) Application->SetTitle(msgFinalizing + "...");
      btnCancel->SetEnabled(false);
      Pump();
      SetStage(stFinalizing);
      break;
    case koa::writer::kPhaseStopped:
      Result = crWriteStopped;
      break;
    default:
      break;
  }
}

void TfrmCopyProcess::FinishWriting() {
  tmElapsed->SetEnabled(false);
  Writing = false;
  if (OnAfterWrite) OnAfterWrite(this);
  WriterStep(&TDataWriter4::ItemDeleteAll);
  Writer->TrayUnlock();
  WaitForWriter();
  if (OnBeforeEject) OnBeforeEject(this);
  Writer->Eject();
  WaitForWriter();
  Pump();
  JobEnded = true;
  SetModalResult(mrOk);
  if (Result == crWriteStopped) {
    if (DeleteTemp) DeleteTemp = ShowMessageBox(AppCaption(), msgDeleteTempFiles, 4, 2) == mrYes;
  } else if (Result == crWriterError) {
    const std::string copyError = frmMain ? frmMain->msgCopyError : std::string("Copying error!");
    if (DeleteTemp)
      DeleteTemp = ShowMessageBox(AppCaption(), copyError + "\n\n" + msgDeleteTempFiles, 4, 2) == mrYes;
  }
  Pump();
}
