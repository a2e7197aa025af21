// TfrmCopyProcess: the modal window that runs one copy job. The main window creates it once at
// start-up, has it load its texts, hands it four hooks and reuses it for every job through Execute.
//
// A job has up to three phases: the squeeze, in which the engine writes the squeezed VIDEO_TS and
// AUDIO_TS into the work folder while the window shows its progress and relays its questions; the
// burn, when the target is a disc, in which the disc writer writes the work folder to the disc; and
// the clean-up when the window closes. Everything runs on the GUI thread: the engine's states arrive
// through the message loop, and every wait for the writer polls it on the process clock while the
// window's timers and buttons stay alive.
#pragma once

#include <cstdint>
#include <string>

#include "app/msg_dlg.h"
#include "app/workflow/clients/compactor_client.h"
#include "app/workflow/clients/disc_writer_client.h"
#include "app/workflow/copy_plan.h"
#include "platform/i18n/lang.h"
#include "platform/skin/skinctrls.h"
#include "platform/vcl/vcl.h"

// How a job ended (Result). The engine's end states are passed through as they are.
using CopyResult = std::uint16_t;
enum : CopyResult {
  crOk = 0,
  crCancelled = 4,          // cancelled while opening or squeezing
  crDiscPromptCancelled = 10,
  crNothingToBurn = 11,     // the writer's file tree stayed empty
  crWriteStopped = 12,      // writing stopped (write phase 110)
  crWriterError = 13,       // ErrorText and ErrorCode tell which
  crCopyError = koa::engine::kStateCopyError,
  crOutputTooLarge = koa::engine::kStateTooLarge,
  crSourceNotRead = koa::engine::kStateReadError,
  crSourceNotOpened = koa::engine::kStateOpenError,
  crQualityTooLow = koa::engine::kStateQualityTooLow,
  crQualityTooLow2 = koa::engine::kStateCannotReach,
  crProtected = koa::engine::kStateProtected,
};

// The stage the window shows.
using CopyStage = int;
enum : CopyStage { stOpening = 0, stSqueezing = 1, stPreparingDisc = 2, stErasing = 3, stBurning = 4, stFinalizing = 5 };

inline constexpr unsigned WM_SYSCOMMAND = 0x0112;
inline constexpr unsigned SC_MINIMIZE = 0xF020;

// Capacity in MB the job takes for a disc type (the writer's discType), from the writer's table of
// disc kinds; -1 for a type it cannot write. Known is the writer's cdATIPEnabled, AtipMB the
// capacity it read from the disc.
int CopyJobDiscCapacityMB(int DiscType, bool Known, int AtipMB);

class TfrmCopyProcess : public koa::vcl::TForm {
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
  koa::vcl::TImageList* m_ImageList;
  koa::i18n::TsiLang* siLang1;

  // State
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
  TCDVDShrink3* Engine = nullptr;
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
      msgInvalidDiscType, msgSmallCapacity, msgDeleteTempFiles;
  void LoadStrings();

  // Runs one job; returns when the window has closed. The caller then reads Result, ErrorText and
  // ErrorCode.
  void Execute(TCDVDShrink3* AEngine, const std::string& AWorkFolder, TDataWriter4* AWriter,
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
  void Finish(CopyResult Code);
  int AskContinue(const std::string& Text, const std::string& FirstButtonCaption, TMsgIcon Icon);
  void btnPauseClick(koa::vcl::TObject* Sender);
  void btnCancelClick(koa::vcl::TObject* Sender);
  void tmElapsedTimer(koa::vcl::TObject* Sender);
  void FormClose(koa::vcl::TObject* Sender, koa::vcl::TCloseAction& Action);
  void Dispatch(koa::vcl::TMessage& Message) override;
  void WMSysCommand(koa::vcl::TMessage& Message);

  // Burn phase
  void tmAddTimer(koa::vcl::TObject* Sender);
  bool WaitForWriter();
  bool PrepareWriterTree();
  int CheckDestinationDisc();
  int RefuseDisc(const std::string& Text);
  void CancelAtDiscPrompt();
  void StartWriting();
  void PrepareWrite();
  void ShowWriteProgress(int Phase, int Operation);
  void FinishWriting();

 private:
  void SetBold(koa::skin::TspSkinStdLabel* Label, bool Bold);
  void SetTotal(int Percent);
  void Ask();
  bool QuestionPending() const;
  void WriterStep(void (TDataWriter4::*Call)());
  std::string AppCaption() const;
  unsigned job_ = 0;
  bool question_open_ = false;
};

extern TfrmCopyProcess* frmCopyProcess;
