// CopyJob: one copy job as a state machine with no window in it. The squeeze engine writes the
// squeezed DVD into the work folder; for a disc target the job then prepares the writer's file tree,
// prompts for the target disc until it takes one, erases a rewritable disc the user lets it erase,
// burns, and cleans up (tree emptied, tray unlocked, disc ejected, temporary folders deleted).
//
// Nothing here waits or runs the message loop. The job moves on when something happens: an engine
// state (EngineState), a tick of the squeeze's progress (ProgressTick, every 2 s), a tick of the
// writer's poll (WriterTick, every 10 ms while the job watches the writer: the writer reports its
// operations by being polled), an answer to a question it asked (Answer), or a button (Pause,
// Resume, Cancel). Its view draws what it is told and asks its questions without blocking the job;
// the copy-job window is that view in the program, a recording double in the tests.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "app/workflow/copy_outcome.h"
#include "app/workflow/copy_plan.h"
#include "platform/win32/system/output_file.h"

// The squeeze engine as a job drives it.
class CopyJobEngine {
 public:
  virtual ~CopyJobEngine() = default;
  // Starts writing the squeezed DVD into Folder; the engine then reports through its states.
  virtual HRESULT SaveToFolder(const std::string& Folder) = 0;
  // Percent done; may throw when the engine cannot tell.
  virtual double ProgressState() = 0;
  virtual void SetProcessState(LONG State) = 0;
  // Why the engine ended with an error state, in its words; empty when it gives no reason.
  virtual std::string ErrorReason() = 0;
};

// The disc writer as a job drives it (the writer's own member names).
class CopyJobWriter {
 public:
  virtual ~CopyJobWriter() = default;
  virtual int operation() const = 0;
  virtual LONG writePhase() const = 0;
  virtual int operationLastError() const = 0;
  virtual LONG discType() const = 0;
  virtual LONG cdState() const = 0;
  virtual LONG cdATIPEnabled() const = 0;
  virtual LONG cdATIPVolumeMaxSizeBytes() const = 0;
  virtual LONG sectorSizeBytes() const = 0;
  virtual LONGLONG cdUsedSpaceBytes() const = 0;
  virtual LONGLONG itemSize() const = 0;
  virtual LONG volumeImageSizeSectors() const = 0;
  virtual LONG sectorsEsitmated() const = 0;
  virtual LONG sectorsWritten() const = 0;
  virtual void Refresh() = 0;
  virtual void ItemDeleteAll() = 0;
  virtual void ItemMoveToRoot() = 0;
  virtual void ItemAdd(const std::string& Path) = 0;
  virtual void SetvolumeFileSystem(int Kind) = 0;
  virtual void SetvolumeLabel(const std::string& Label) = 0;
  virtual void SetcdWriteClosed(int Value) = 0;
  virtual void WriteStart() = 0;
  virtual void WriteCancel() = 0;
  virtual void EraseStart(int Fast) = 0;
  virtual void Eject() = 0;
  virtual void TrayClose() = 0;
  virtual void TrayUnlock() = 0;
};

// What the job asks the user.
enum class CopyQuestion {
  BadSectors,      // the engine met bad sectors: Skip, Skip all or Cancel, answering Skip after 20 s
  QualityWarning,  // the output may look poor: Continue or Cancel, answering Continue after 60 s
  DiskFull,        // the engine found the work folder's disk full: Continue or Cancel
  FreeSpace,       // less than 100 MiB left on the work folder's disk: Continue or Cancel
  InsertDisc,      // no disc in the target drive (or the source was ejected): Continue or Cancel
  InvalidDiscType,
  SmallCapacity,
  DiscNotWritable,  // the disc was ejected: Continue or Cancel
  DiscNotEmpty,     // a rewritable disc holds data: Erase or Cancel
  DeleteTemp,       // after a stopped or failed burn, or a cancelled disc prompt: Yes or No
  DeleteTempAfterError,
  CancelCopy,  // a window was closed during the job: Yes (cancel it) or No
};
enum class CopyAnswer { GoOn, SkipAll, Cancel };  // GoOn: Skip, Continue, Erase or Yes; Cancel: Cancel or No

// The window's four hooks, called at those points of the burn.
enum class CopyHook { ReleaseSource, BeforeWrite, AfterWrite, BeforeEject };

// What the job shows and asks through.
class CopyJobView {
 public:
  virtual ~CopyJobView() = default;
  virtual void ShowStage(CopyStage Stage) = 0;
  virtual void ShowOpening(int Percent) = 0;
  virtual void ShowSqueeze(double Percent) = 0;
  virtual void ShowTotal(int Percent) = 0;  // the gauge, its label and the application title
  virtual void ShowBurn(int Percent) = 0;
  virtual void ShowFinalizing() = 0;  // the application title while the disc is closed
  virtual void ShowCanceling() = 0;   // in the burn row, once a burn is told to stop
  virtual void EnableButtons(std::optional<bool> Pause, std::optional<bool> Cancel) = 0;
  virtual void RunElapsed(bool On) = 0;
  // The ticks the job wants: ProgressTick every 2 s, WriterTick every 10 ms.
  virtual void WatchProgress(bool On) = 0;
  virtual void WatchWriter(bool On) = 0;
  // The burn phase starts with StartBurn, 50 ms after the squeeze has finished.
  virtual void ScheduleBurn() = 0;
  // Shows the question when the job's caller is free to (never inside the call); the answer comes
  // back through CopyJob::Answer.
  virtual void Ask(CopyQuestion Question) = 0;
  virtual void Hook(CopyHook Hook) = 0;
  virtual std::string WriterErrorText(int Code) = 0;
  // The job is over: Outcome() says how.
  virtual void Ended() = 0;
};

// Capacity in MB the job takes for a disc type (the writer's discType), from the writer's table of
// disc kinds; -1 for a type it cannot write. Known is the writer's cdATIPEnabled, AtipMB the capacity it read
// from the disc.
int CopyJobDiscCapacityMB(int DiscType, bool Known, int AtipMB);

// Which disk a folder lies on, and how full it is, for the messages about space: "The disk of
// /data/temp (mounted at /data) is full." (Full), or "... has only 57 MB free.".
std::string DiskSpaceText(const std::string& Folder, bool Full);

// The squeeze fills the first 70 % of a disc job's total, the burn the rest.
inline constexpr int kSqueezeSharePercent = 70;
inline constexpr int kBurnSharePercent = 100 - kSqueezeSharePercent;
// Below this many bytes free on the work folder's disk the squeeze pauses and asks (100 MiB).
inline constexpr long long kLeastFreeBytes = 100LL * 1024 * 1024;
// How the job has the writer erase the disc (the writer's code).
inline constexpr int kEraseFast = 1;

class CopyJob {
 public:
  using Clock = std::chrono::steady_clock;

  CopyJob(CopyJobView& View) : view_(View) {}

  // Starts a job: the engine's save into WorkFolder. A job whose engine refuses to start has ended
  // (as a copy error) when this returns.
  void Start(CopyJobEngine* Engine, const std::string& WorkFolder, CopyJobWriter* Writer,
             const std::string& VolumeLabel, CopyScenario Scenario, bool DeleteTemp);

  void EngineState(LONG State);
  void ProgressTick();
  void StartBurn();
  void WriterTick();
  void Answer(CopyAnswer Answer);
  // The Pause button: the engine waits until Resume. The job stays paused through stage changes and
  // engine questions (an answer lets the engine go on only when the user has not paused it).
  void Pause();
  void Resume();
  bool Paused() const { return paused_ && Running(); }
  // The Cancel button: stops the engine, or the burn while writing.
  void Cancel();
  // A window was closed during the job: asks once whether to cancel, and cancels on "Yes". Refused
  // (false) when the job cannot be cancelled now. CloseRequested tells the caller afterwards that
  // the user closed a window and agreed, also when the job ended before the answer came.
  bool RequestClose();
  // The program is told to end (a signal): the job stops as with Cancel, without asking anything
  // more (every question is answered Cancel or No), and CloseRequested holds. A burn stopped so
  // leaves the disc as it was; the engine takes its partial output away before it ends.
  void Terminate();
  // Ends the job with Code: the engine is told to stop, and a cancelled job stays cancelled.
  void Finish(CopyResult Code);
  // At least kLeastFreeBytes free on the work folder's disk (true when that cannot be told).
  bool FreeSpaceOk() const;
  bool CloseRequested() const { return close_requested_; }
  bool Terminating() const { return terminating_; }
  bool CanCancel() const { return cancel_enabled_; }

  bool Ended() const { return ended_; }
  bool Running() const { return started_ && !ended_; }
  const CopyOutcome& Outcome() const { return outcome_; }
  CopyStage Stage() const { return stage_; }
  bool Writing() const { return writing_; }
  bool Erasing() const { return erasing_; }
  bool DeleteTemp() const { return delete_temp_; }
  bool SkipAllBadSectors() const { return skip_all_bad_sectors_; }
  bool QuestionOpen() const { return question_.has_value(); }
  CopyScenario Scenario() const { return scenario_; }
  const std::string& WorkFolder() const { return work_folder_; }
  double ProgressScale() const { return progress_scale_; }
  int BaseSectors() const { return base_sectors_; }

 private:
  using Step = std::function<void()>;
  bool FolderTarget() const { return scenario_ == csDiscToFolder || scenario_ == csFolderToFolder; }
  void SetStage(CopyStage Stage);
  void SetTotal(int Percent);
  void End();
  void EngineQuestion(CopyQuestion Question);
  void AskThen(CopyQuestion Question, std::function<void(CopyAnswer)> Then);
  void GoOnUnlessPaused();
  bool EngineQuestionWaits() const;
  void ShowNextQuestion();

  // The burn phase: steps run in order until one waits (for the writer, an answer or a pause).
  void Run();
  void Now(std::initializer_list<Step> Steps);  // before the steps queued
  Step Wait();
  Step Call(void (CopyJobWriter::*Member)());
  void WaitDone();
  void WriteProgress(int Phase, int Operation);
  void EraseDone();
  void PrepareWriterTree();
  void CheckDestinationDisc();
  void DiscTypeRead(int Type);
  void RefuseDisc(CopyQuestion Question, bool CheckAgain);
  void CancelAtDiscPrompt();
  void StartWriting();
  void PrepareWrite();
  void FinishWriting();

  CopyJobView& view_;
  CopyJobEngine* engine_ = nullptr;
  CopyJobWriter* writer_ = nullptr;
  std::string work_folder_, volume_label_;
  // The work folder as resolved when the job started, held: the squeezed DVD is deleted there.
  koa::sys::HeldFolder work_dir_;
  CopyScenario scenario_ = csDiscToOtherDrive;
  bool delete_temp_ = false;
  bool started_ = false, ended_ = false;
  CopyOutcome outcome_;
  CopyStage stage_ = -1;
  int shown_total_ = 0;
  bool skip_all_bad_sectors_ = false;
  bool writing_ = false, erasing_ = false;
  bool cancel_enabled_ = false;
  bool close_requested_ = false;
  bool close_question_at_end_ = false;  // the job ended while the user was asked whether to cancel
  bool paused_ = false;                 // by the user
  bool terminating_ = false;            // Terminate: nothing more is asked
  double progress_scale_ = 0;
  int base_sectors_ = 0;

  struct Pending {
    CopyQuestion question;
    std::function<void(CopyAnswer)> then;
  };
  std::optional<Pending> question_;  // shown, awaiting its answer
  std::deque<Pending> questions_;    // waiting to be shown, one at a time

  std::deque<Step> steps_;
  bool running_ = false;
  bool waiting_writer_ = false;
  bool last_wait_ok_ = true;
  Clock::time_point wait_deadline_{};
  std::optional<Clock::time_point> resume_at_;  // a pause before the next step
  int disc_retries_ = 0;
};
