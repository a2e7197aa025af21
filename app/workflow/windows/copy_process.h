// TfrmCopyProcess: the modal window that runs one copy job. The main window creates it once at
// start-up, has it load its texts, hands it four hooks and reuses it for every job through Execute.
//
// A job has up to three phases: the squeeze, in which the engine writes the squeezed VIDEO_TS and
// AUDIO_TS into the work folder while the window shows its progress and relays its questions; the
// burn, when the target is a disc, in which the disc writer writes the work folder to the disc; and
// the clean-up when the job ends. The job itself (CopyJob) has no window: this window feeds it the
// engine's states, its timers' ticks, the buttons and the answers to its questions, and draws what
// it shows. Nothing waits on the GUI thread; the window's only loop is its modal one.
#pragma once

#include <cstdint>
#include <string>

#include "app/msg_dlg.h"
#include "app/workflow/clients/compactor_client.h"
#include "app/workflow/clients/disc_writer_client.h"
#include "app/workflow/copy_job.h"
#include "app/workflow/copy_plan.h"
#include "platform/i18n/lang.h"
#include "platform/skin/skinctrls.h"
#include "platform/vcl/vcl.h"

inline constexpr unsigned WM_SYSCOMMAND = 0x0112;
inline constexpr unsigned SC_MINIMIZE = 0xF020;

class TfrmCopyProcess : public koa::vcl::TForm, private CopyJobView {
 public:
  explicit TfrmCopyProcess(koa::vcl::TComponent* AOwner);
  ~TfrmCopyProcess() override;

  // Layout
  koa::skin::TspDynamicSkinForm* spDynamicSkinForm1;
  koa::vcl::TPanel* pnlMain;
  koa::skin::TspSkinStdLabel *lblOpen, *lblShrink, *lblInit, *lblErase, *lblBurn, *lblClose;
  koa::skin::TspSkinStdLabel *lblOpenProgress, *lblShrinkProgress, *lblInitProgress, *lblBurnProgress;
  koa::skin::TspSkinStdLabel *lblElapsed, *lblTotalProgress, *lblMessage;
  koa::vcl::TProgressBar* sldProgress;
  koa::vcl::TButton *btnPause, *btnCancel;
  koa::vcl::TTimer *Timer1, *tmElapsed, *tmAdd, *tmShowMessage;
  koa::vcl::TTimer* tmWriter;  // the job's poll of the writer, every 10 ms while it watches the writer
  koa::vcl::TImageList* m_ImageList;
  koa::i18n::TsiLang* siLang1;

  // State, as the job last left it (the job holds it; the window keeps these for its readers)
  double StartTime = 0;
  CopyScenario Scenario = 0;
  std::string PendingQuestion;
  std::string WorkFolder;
  std::string VolumeLabel;
  bool DeleteTemp = false;
  bool Writing = false;
  bool Erasing = false;
  bool JobEnded = false;
  bool SkipAllBadSectors = false;
  bool CountdownQuestion = false;
  double ProgressScale = 0;
  int BaseSectors = 0;
  int CountdownSeconds = 20;
  int QuestionButtons = 7;
  TCDVDCompactor3* Engine = nullptr;
  TDataWriter4* Writer = nullptr;
  CopyResult Result = 0;
  CopyStage CurrentStage = -1;
  std::string ErrorText;
  int ErrorCode = 0;
  koa::vcl::TNotifyEvent OnBeforeWrite, OnAfterWrite, OnReleaseSource, OnBeforeEject;

  // Texts
  std::string msgOpening, msgShrinking, msgInitDisc, msgErasing, msgBurning, msgFinalizing, msgComplete,
      msgAppComplete, msgPause, msgResume, msgContinue, msgCancel, msgCanceling, msgSkip, msgBadSectors,
      msgFreeSpace, msgWarningBadQuality, msgInsertDisc, msgCDR_IsNotEmpty, msgDiscIsNotEmpty, msgErase,
      msgInvalidDiscType, msgSmallCapacity, msgDeleteTempFiles, msgCancelCopying;
  void LoadStrings();

  // Runs one job; returns when the window has closed. The caller then reads Result, ErrorText and
  // ErrorCode.
  void Execute(TCDVDCompactor3* AEngine, const std::string& AWorkFolder, TDataWriter4* AWriter,
               const std::string& AVolumeLabel, CopyScenario AScenario, bool ADeleteTemp);
  // Called by the main window after it redrew its copy-mode pictures; nothing to do here.
  void ModePicturesChanged() {}

  // Squeeze phase
  void ResetDisplay();
  void ResetStageLabels();
  void SetStage(CopyStage Stage);
  void Timer1Timer(koa::vcl::TObject* Sender);
  bool CheckFreeSpace();
  void EngineProcessState(koa::vcl::TObject* Sender, LONG State, VARIANT_BOOL* Cancel);
  void tmShowMessageTimer(koa::vcl::TObject* Sender);
  // Ends the job with Code (the engine told to stop; a cancelled job stays cancelled).
  void Finish(CopyResult Code);
  int AskContinue(const std::string& Text, const std::string& FirstButtonCaption, TMsgIcon Icon);
  void btnPauseClick(koa::vcl::TObject* Sender);
  void btnCancelClick(koa::vcl::TObject* Sender);
  void tmElapsedTimer(koa::vcl::TObject* Sender);
  void FormClose(koa::vcl::TObject* Sender, koa::vcl::TCloseAction& Action);
  void Dispatch(koa::vcl::TMessage& Message) override;
  void WMSysCommand(koa::vcl::TMessage& Message);
  // Closing the main window while a job runs: the same question as closing this window, and the
  // main window closes once the job is over when the user cancelled it so. False when no job runs.
  bool CloseDuringJob();
  // The program is ending (a signal): the job stops without asking, and the main window closes once
  // it has. False when no job runs.
  bool EndJobForExit();
  bool CloseRequested() const { return job_.CloseRequested(); }
  const CopyOutcome& Outcome() const { return job_.Outcome(); }

  // Burn phase: its steps are the job's (CopyJob); the window starts it and polls the writer for it.
  void tmAddTimer(koa::vcl::TObject* Sender);
  void WaitForWriter();

 private:
  // What the job shows and asks.
  void ShowStage(CopyStage Stage) override;
  void ShowOpening(int Percent) override;
  void ShowSqueeze(double Percent) override;
  void ShowTotal(int Percent) override;
  void ShowBurn(int Percent) override;
  void ShowFinalizing() override;
  void ShowCanceling() override;
  void EnableButtons(std::optional<bool> Pause, std::optional<bool> Cancel) override;
  void RunElapsed(bool On) override;
  void WatchProgress(bool On) override;
  void WatchWriter(bool On) override;
  void ScheduleBurn() override;
  void Ask(CopyQuestion Question) override;
  void Hook(CopyHook Hook) override;
  std::string WriterErrorText(int Code) override;
  void Ended() override;

  // The job's state into the fields above.
  void Sync();
  void SetBold(koa::skin::TspSkinStdLabel* Label, bool Bold);
  std::string AppCaption() const;
  // The program's own name, for a question whose caption must not be the job's progress.
  std::string ProgramCaption() const;

  CopyJob job_{*this};
  CopyQuestion question_ = CopyQuestion::InsertDisc;  // the one waiting for tmShowMessage
  bool modal_ = false;                                // ShowModal runs
  bool asking_ = false;                               // tmShowMessage's question is on the screen
  bool closed_by_end_ = false;                        // ... and the job's end has closed it
};

extern TfrmCopyProcess* frmCopyProcess;
