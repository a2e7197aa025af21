#include "app/workflow/copy_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/koa_utils.h"
#include "app/workflow/disc_kinds.h"
#include "outside/writer/disc_writer.h"
#include "platform/win32/system/clock.h"
#include "platform/win32/system/drives.h"
#include "platform/win32/system/files.h"
#include "platform/win32/system/folder_handoff.h"

using namespace koa::engine;

namespace {

// The writer is polled every 10 ms; a wait gives up after as long as 30,000,000 polls take.
constexpr auto kWriterWaitLimit = std::chrono::milliseconds(10) * 30'000'000LL;
// A missing disc is looked for again after 3 s, four times, before the user is asked for one.
constexpr auto kDiscRetryPause = std::chrono::seconds(3);
constexpr int kDiscRetries = 4;

CopyJob::Clock::time_point ClockNow() {
  return koa::CurrentClock().Now();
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

bool Blank(int State) {
  return State == koa::writer::kStateBlank || State == koa::writer::kStateUnformatted;
}

}  // namespace

std::string DiskSpaceText(const std::string& Folder, bool Full) {
  const std::string existing = koa::sys::NearestExistingFolder(Folder);
  std::string text = "The disk of " + Folder;
  if (const auto mount = koa::sys::ReadMountTable().OfPath(existing))
    text += " (mounted at " + mount->mount_point + ")";
  const auto free = koa::sys::FreeBytes(existing);
  if (Full || !free) return text + " is full.";
  return text + " has only " + std::to_string(*free / (1024 * 1024)) + " MB free.";
}

int CopyJobDiscCapacityMB(int DiscType, bool Known, int AtipMB) {
  return CopyDiscCapacityMB(DiscType, Known, AtipMB);
}

// ---- The squeeze ---------------------------------------------------------------------------------

void CopyJob::Start(CopyJobEngine* Engine, const std::string& WorkFolder, CopyJobWriter* Writer,
                    const std::string& VolumeLabel, CopyScenario Scenario, bool DeleteTemp) {
  engine_ = Engine;
  writer_ = Writer;
  work_folder_ = WorkFolder;
  // Resolved once, now, by the rule of every output; only an absolute work folder, as a relative
  // one would name folders of the current directory.
  std::string why;
  work_dir_.Release();
  if (!WorkFolder.empty() && WorkFolder.front() == '/') work_dir_.Open(WorkFolder, false, &why);
  volume_label_ = VolumeLabel;
  scenario_ = Scenario;
  delete_temp_ = DeleteTemp;
  started_ = true;
  ended_ = false;
  outcome_ = CopyOutcome{};
  outcome_.FolderSource = Scenario == csFolderToDisc || Scenario == csFolderToFolder;
  stage_ = -1;
  shown_total_ = 0;
  skip_all_bad_sectors_ = writing_ = erasing_ = close_requested_ = paused_ = terminating_ = false;
  close_question_at_end_ = false;
  cancel_enabled_ = true;
  question_.reset();
  questions_.clear();
  steps_.clear();
  waiting_writer_ = false;
  resume_at_.reset();
  HRESULT hr = E_FAIL;
  try {
    // The engine is handed the folder held, so that the squeeze, the burn and the clean-up all act
    // on it.
    hr = engine_->SaveToFolder(work_dir_.Fd() >= 0 ? koa::sys::HandOffName(work_dir_.Fd()) : work_folder_);
  } catch (...) {
    // A throwing engine is one that refused to start: handled below.
  }
  // The engine refused to start: nothing will report an end.
  if (FAILED(hr)) {
    Finish(crCopyError);
    return;
  }
  view_.WatchProgress(true);
}

void CopyJob::SetStage(CopyStage Stage) {
  if (Stage == stage_) return;
  stage_ = Stage;
  // Each stage enables the buttons it offers (the view draws them with the stage).
  cancel_enabled_ = Stage == stOpening || Stage == stSqueezing || Stage == stBurning;
  view_.ShowStage(Stage);
}

void CopyJob::SetTotal(int Percent) {
  shown_total_ = Percent;
  view_.ShowTotal(Percent);
}

void CopyJob::ProgressTick() {
  if (ended_) return;
  double progress = 0;
  try {
    progress = engine_->ProgressState();
  } catch (...) {
    return;
  }
  if (!(progress > 0)) return;
  SetStage(stSqueezing);
  view_.ShowSqueeze(progress);
  // A disc job's squeeze fills its share of the total (the arithmetic is the window's of old:
  // progress * 7 * 0.1, which rounds as the users have seen it).
  const double total = FolderTarget() ? progress : progress * (kSqueezeSharePercent / 10) * 0.1;
  const int gauge = static_cast<int>(total);
  if (gauge == shown_total_) return;
  SetTotal(gauge);
  // While an engine question waits or is open the engine is paused already; a second question
  // would resume it from the first answer while the other is still open.
  if (question_ || !questions_.empty() || FreeSpaceOk()) return;
  view_.WatchProgress(false);
  view_.RunElapsed(false);
  engine_->SetProcessState(kProcessPause);
  AskThen(CopyQuestion::FreeSpace, [this](CopyAnswer a) {
    if (a == CopyAnswer::Cancel) {
      Finish(crCancelled);
      return;
    }
    GoOnUnlessPaused();
    view_.WatchProgress(true);
  });
}

bool CopyJob::FreeSpaceOk() const {
  std::int64_t free = 0;
  if (!KOAUTILS::GetDiskFreeSpaceA(ExtractFilePath(work_folder_), free)) return true;
  return free >= kLeastFreeBytes;
}

void CopyJob::EngineState(LONG State) {
  if (ended_ || !started_) return;
  if ((State & kStateBadSectors) && !skip_all_bad_sectors_) {
    EngineQuestion(CopyQuestion::BadSectors);
    return;
  }
  const LONG code = State & ~0xF0000;
  if ((State & 0xF0000) == kStateOpening) {
    SetStage(stOpening);
    view_.ShowOpening(code);
    return;
  }
  double progress = 0;
  if (code == kStateTooLarge) {
    try {
      progress = engine_->ProgressState();
    } catch (...) {
      // An engine that cannot tell its progress: the output counts as too large (progress 0).
    }
  }
  // Too large at 99 % or more is as good as done.
  if (code == kStateDone || (code == kStateTooLarge && progress >= 99)) {
    view_.WatchProgress(false);
    view_.RunElapsed(false);
    cancel_enabled_ = false;
    paused_ = false;  // nothing is left to resume
    view_.EnableButtons(false, false);
    if (FolderTarget()) {
      End();
    } else if (outcome_.Result == crCancelled) {
      // Cancelled before the engine finished: the job ends there, the disc is not touched.
      Finish(crCancelled);
    } else {
      SetTotal(kSqueezeSharePercent);
      view_.ScheduleBurn();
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
      try {
        outcome_.Reason = engine_->ErrorReason();
      } catch (...) {
        outcome_.Reason.clear();
      }
      // A copy that failed on a disk with next to no room left: the message says which disk.
      if (code == kStateCopyError && outcome_.Result != crCancelled && !FreeSpaceOk())
        outcome_.Reason += (outcome_.Reason.empty() ? "" : "\n\n") + DiskSpaceText(work_folder_, false);
      Finish(static_cast<CopyResult>(code));
      break;
    case kStateDiskFull:
      EngineQuestion(CopyQuestion::DiskFull);
      break;
    case kStateQualityWarning:
      EngineQuestion(CopyQuestion::QualityWarning);
      break;
    default:
      break;
  }
}

// An engine question pauses the engine until it is answered.
void CopyJob::EngineQuestion(CopyQuestion Question) {
  SetStage(stSqueezing);
  view_.RunElapsed(false);
  engine_->SetProcessState(kProcessPause);
  AskThen(Question, [this](CopyAnswer a) {
    if (a == CopyAnswer::Cancel) {
      engine_->SetProcessState(kProcessStop);
      outcome_.Result = crCancelled;
      End();
      return;
    }
    if (a == CopyAnswer::SkipAll) skip_all_bad_sectors_ = true;
    GoOnUnlessPaused();
  });
}

bool CopyJob::EngineQuestionWaits() const {
  auto pauses = [](const Pending& p) {
    return p.question == CopyQuestion::BadSectors || p.question == CopyQuestion::QualityWarning ||
           p.question == CopyQuestion::DiskFull || p.question == CopyQuestion::FreeSpace;
  };
  return (question_ && pauses(*question_)) || std::any_of(questions_.begin(), questions_.end(), pauses);
}

// An answered question lets the engine go on, unless the user paused the job: it then waits for
// Resume, as the Pause button says.
void CopyJob::GoOnUnlessPaused() {
  if (paused_) return;
  engine_->SetProcessState(kProcessGoOn);
  view_.RunElapsed(true);
}

void CopyJob::Finish(CopyResult Code) {
  view_.WatchProgress(false);
  view_.RunElapsed(false);
  try {
    if (engine_) engine_->SetProcessState(kProcessStop);
  } catch (...) {
    // An engine that cannot be told to stop has stopped already.
  }
  if (outcome_.Result != crCancelled) outcome_.Result = Code;
  End();
}

void CopyJob::End() {
  if (ended_) return;
  ended_ = true;
  outcome_.Stage = stage_;
  // The user is being asked whether to cancel because a window was closed: the job is over, but
  // the close still stands on "Yes".
  close_question_at_end_ = question_ && question_->question == CopyQuestion::CancelCopy;
  steps_.clear();
  questions_.clear();
  question_.reset();
  waiting_writer_ = false;
  resume_at_.reset();
  cancel_enabled_ = false;
  view_.WatchProgress(false);
  view_.WatchWriter(false);
  // The squeezed DVD goes with the job when so chosen, from the work folder as it was held when
  // the job started.
  if (delete_temp_ && work_dir_.Fd() >= 0) {
    KOAUTILS::DeleteDirectoryAt(work_dir_.Fd(), "VIDEO_TS", false);
    KOAUTILS::DeleteDirectoryAt(work_dir_.Fd(), "AUDIO_TS", false);
  }
  work_dir_.Release();
  view_.Ended();
}

void CopyJob::Pause() {
  if (!Running() || paused_) return;
  paused_ = true;
  view_.RunElapsed(false);
  engine_->SetProcessState(kProcessPause);
}

void CopyJob::Resume() {
  if (!Running() || !paused_) return;
  paused_ = false;
  // A question that paused the engine keeps it waiting for its answer.
  if (EngineQuestionWaits()) return;
  engine_->SetProcessState(kProcessGoOn);
  view_.RunElapsed(true);
}

void CopyJob::Cancel() {
  if (ended_) return;
  if (writing_) {
    cancel_enabled_ = false;
    view_.EnableButtons(std::nullopt, false);
    view_.ShowCanceling();
    // The running wait sees the writer stop (phase 110) and ends the write.
    writer_->WriteCancel();
    return;
  }
  outcome_.Result = crCancelled;
  engine_->SetProcessState(kProcessStop);
  // The job ends when the engine reports its end state.
}

bool CopyJob::RequestClose() {
  if (ended_ || !started_) return false;
  if (close_requested_) return true;  // asked once already, and cancelled then
  if (question_) return question_->question == CopyQuestion::CancelCopy;  // being asked
  if (!cancel_enabled_) return false;
  AskThen(CopyQuestion::CancelCopy, [this](CopyAnswer a) {
    if (a != CopyAnswer::GoOn || !cancel_enabled_) return;
    close_requested_ = true;
    Cancel();
  });
  return true;
}

void CopyJob::Terminate() {
  if (!Running() || terminating_) return;
  terminating_ = true;
  close_requested_ = true;
  // A question waiting to be shown is answered here; one on the screen is cancelled by its window.
  if (!question_) ShowNextQuestion();
  if (ended_) return;
  Cancel();
  Run();
}

// ---- Questions -----------------------------------------------------------------------------------

void CopyJob::AskThen(CopyQuestion Question, std::function<void(CopyAnswer)> Then) {
  questions_.push_back({Question, std::move(Then)});
  ShowNextQuestion();
}

void CopyJob::ShowNextQuestion() {
  // Ending: each question is answered as its Cancel button would, without being shown.
  while (terminating_ && !question_ && !questions_.empty() && !ended_) {
    Pending p = std::move(questions_.front());
    questions_.pop_front();
    p.then(CopyAnswer::Cancel);
  }
  if (question_ || questions_.empty() || ended_) return;
  question_ = std::move(questions_.front());
  questions_.pop_front();
  view_.Ask(question_->question);
}

void CopyJob::Answer(CopyAnswer A) {
  if (ended_ && close_question_at_end_) {
    close_question_at_end_ = false;
    if (A == CopyAnswer::GoOn) close_requested_ = true;
    return;
  }
  if (!question_ || ended_) return;
  auto then = std::move(question_->then);
  question_.reset();
  then(A);
  ShowNextQuestion();
  Run();
}

// ---- The burn ------------------------------------------------------------------------------------
//
// Each writer operation is followed, and most are preceded, by a wait until the writer is idle
// again; each wait reads the writer's last error, which may end the job as a writer error. The
// steps of the phase are queued and run in order; a step that must wait leaves the rest for the
// tick, the answer or the time that lets it go on.

void CopyJob::Now(std::initializer_list<Step> Steps) {
  steps_.insert(steps_.begin(), Steps.begin(), Steps.end());
}

CopyJob::Step CopyJob::Wait() {
  return [this] {
    waiting_writer_ = true;
    wait_deadline_ = ClockNow() + kWriterWaitLimit;
  };
}

CopyJob::Step CopyJob::Call(void (CopyJobWriter::*Member)()) {
  return [this, Member] { (writer_->*Member)(); };
}

void CopyJob::Run() {
  if (running_) return;  // the outer run goes on with what a step queued
  running_ = true;
  while (!ended_ && !waiting_writer_ && !question_ && !resume_at_ && !steps_.empty()) {
    Step s = std::move(steps_.front());
    steps_.pop_front();
    s();
  }
  running_ = false;
}

void CopyJob::WriterTick() {
  if (ended_ || !writer_) return;
  if (resume_at_) {
    if (ClockNow() < *resume_at_) return;
    resume_at_.reset();
    Run();
    return;
  }
  if (!waiting_writer_) return;
  const int operation = writer_->operation();
  const int phase = writer_->writePhase();
  if (writing_ || erasing_) WriteProgress(phase, operation);
  if (ended_) return;
  if (operation != koa::writer::kOpIdle) {
    if (ClockNow() < wait_deadline_) return;
    // A writer that never becomes idle: the job goes on without reading an error.
    waiting_writer_ = false;
    last_wait_ok_ = false;
    Run();
    return;
  }
  waiting_writer_ = false;
  last_wait_ok_ = true;
  WaitDone();
  if (erasing_) EraseDone();
  Run();
}

void CopyJob::WaitDone() {
  const int code = writer_->operationLastError();
  std::string text = view_.WriterErrorText(code);
  if (!text.empty()) {
    outcome_.Result = crWriterError;
    outcome_.Reason = text;
    outcome_.WriterCode = code;
  } else if (outcome_.Result != crWriterError) {
    // A writer error stays with its text: the waits of the clean-up after it must not blank it.
    outcome_.Reason.clear();
    outcome_.WriterCode = 0;
  }
  if (writing_) FinishWriting();
}

void CopyJob::StartBurn() {
  if (ended_ || !writer_) return;
  SetStage(stPreparingDisc);
  view_.WatchWriter(true);
  PrepareWriterTree();
  if (scenario_ == csDiscToSameDrive) {
    steps_.push_back([this] {
      view_.Hook(CopyHook::ReleaseSource);
      Now({Wait(), Call(&CopyJobWriter::Eject), Wait(),
           [this] { RefuseDisc(CopyQuestion::InsertDisc, false); }});
    });
  }
  steps_.push_back([this] { CheckDestinationDisc(); });
  steps_.push_back([this] {
    view_.RunElapsed(true);
    StartWriting();
  });
  Run();
}

// Only the squeezed DVD goes on the disc: the work folder's VIDEO_TS and AUDIO_TS, each added as a
// folder of the disc's root. Whatever else the work folder holds (the user's own files, or the whole
// file system when the temporary folder is "/") stays off the disc.
void CopyJob::PrepareWriterTree() {
  // Through the work folder held since the job started (as this process's descriptor), so that the
  // image is made from what the squeeze wrote there, not from whatever takes the folder's name.
  const std::string folder = work_dir_.Fd() >= 0 ? "/proc/" + std::to_string(::getpid()) + "/fd/" +
                                                       std::to_string(work_dir_.Fd()) + "/"
                                                 : WithDelimiter(work_folder_);
  for (Step s : {Wait(), Call(&CopyJobWriter::ItemDeleteAll), Wait(), Call(&CopyJobWriter::ItemMoveToRoot),
                 Wait(), Step([this] { writer_->SetvolumeFileSystem(koa::writer::kFileSystemIsoUdf); }),
                 Wait(), Step([this, folder] { writer_->ItemAdd(folder + "VIDEO_TS"); }), Wait()})
    steps_.push_back(std::move(s));
  auto nothing = [this] {
    outcome_.Result = crNothingToBurn;
    End();
  };
  steps_.push_back([this, folder, nothing] {
    if (writer_->operationLastError() == koa::writer::kErrNothingAdded) {
      Now({Call(&CopyJobWriter::ItemDeleteAll), Wait(), nothing});
      return;
    }
    // AUDIO_TS is empty on a DVD-Video disc; one the work folder lacks is left out.
    struct stat st;
    if (::lstat((folder + "AUDIO_TS").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    Now({Step([this, folder] { writer_->ItemAdd(folder + "AUDIO_TS"); }), Wait()});
  });
  steps_.push_back([this, nothing] {
    if (writer_->operationLastError() == koa::writer::kErrNothingAdded) {
      Now({Call(&CopyJobWriter::ItemDeleteAll), Wait(), nothing});
      return;
    }
    Now({Call(&CopyJobWriter::ItemMoveToRoot), Wait(), [this, nothing] {
           if (writer_->itemSize() == 0) nothing();
         }});
  });
}

// The disc in the target drive: written when it fits and is blank (or erased); else ejected and
// the user asked for another one, until the user cancels.
void CopyJob::CheckDestinationDisc() {
  disc_retries_ = 0;
  Now({Wait(), Call(&CopyJobWriter::Refresh), Wait(), [this] { DiscTypeRead(writer_->discType()); }});
}

void CopyJob::DiscTypeRead(int Type) {
  if (Type == koa::writer::kDiscNone && disc_retries_ < kDiscRetries) {
    // No disc yet: look again a little later (a disc just inserted takes a while to be read).
    ++disc_retries_;
    Now({[this] { resume_at_ = ClockNow() + kDiscRetryPause; }, Call(&CopyJobWriter::Refresh), Wait(),
         [this] {
           // A writer that stays busy: no more looking, the user is asked for a disc.
           if (!last_wait_ok_) disc_retries_ = kDiscRetries;
           DiscTypeRead(last_wait_ok_ ? writer_->discType() : LONG(koa::writer::kDiscNone));
         }});
    return;
  }
  // The disc goes in with the tray: Continue closes it, or a drive whose tray the job opened (a
  // same-drive copy, an earlier job's eject) would be found empty again and again.
  if (Type == koa::writer::kDiscNone) {
    RefuseDisc(CopyQuestion::InsertDisc, true);
    return;
  }
  const bool known = writer_->cdATIPEnabled() != 0;
  const long long bytes =
      static_cast<long long>(writer_->cdATIPVolumeMaxSizeBytes()) * writer_->sectorSizeBytes();
  const int atipMB = static_cast<int>((bytes + 524288) / 1048576);
  const int capacity = CopyJobDiscCapacityMB(Type, known, atipMB);
  auto ejectAndRefuse = [this](CopyQuestion q) {
    Now({Wait(), Call(&CopyJobWriter::Eject), Wait(), [this, q] { RefuseDisc(q, true); }});
  };
  if (capacity < 0) {
    ejectAndRefuse(CopyQuestion::InvalidDiscType);
    return;
  }
  Now({Wait(), Call(&CopyJobWriter::ItemMoveToRoot), Wait(), [this, capacity, Type, ejectAndRefuse] {
         const long long needed =
             (static_cast<long long>(writer_->volumeImageSizeSectors()) * 2 + 1023) / 1024;
         if (capacity < needed) {
           ejectAndRefuse(CopyQuestion::SmallCapacity);
           return;
         }
         if (Blank(writer_->cdState())) return;  // written next
         if (koa::writer::DiscKindOf(Type)->writeOnce) {
           ejectAndRefuse(CopyQuestion::DiscNotWritable);
           return;
         }
         // "Erase" goes on to the write, which erases first.
         AskThen(CopyQuestion::DiscNotEmpty, [this](CopyAnswer a) {
           if (a != CopyAnswer::GoOn) CancelAtDiscPrompt();
         });
       }});
}

// The disc was refused (or is missing): Continue closes the tray and, with CheckAgain, looks at the
// disc again (else the steps queued go on, which look at it).
void CopyJob::RefuseDisc(CopyQuestion Question, bool CheckAgain) {
  AskThen(Question, [this, CheckAgain](CopyAnswer a) {
    if (a != CopyAnswer::GoOn) {
      CancelAtDiscPrompt();
      return;
    }
    Now({Wait(), Call(&CopyJobWriter::TrayClose), Wait(), [this, CheckAgain] {
           if (CheckAgain) CheckDestinationDisc();
         }});
  });
}

void CopyJob::CancelAtDiscPrompt() {
  steps_.clear();
  auto end = [this] {
    outcome_.Result = crDiscPromptCancelled;
    steps_.assign({Wait(), Call(&CopyJobWriter::ItemDeleteAll), Wait(), [this] { End(); }});
  };
  if (!delete_temp_) {
    end();
    return;
  }
  AskThen(CopyQuestion::DeleteTemp, [this, end](CopyAnswer a) {
    delete_temp_ = a == CopyAnswer::GoOn;
    end();
  });
}

void CopyJob::StartWriting() {
  if (writing_) return;
  // Ending: an erase that could not be stopped is not followed by a write; the squeezed DVD stays.
  if (terminating_) {
    erasing_ = false;
    delete_temp_ = false;
    outcome_.Result = crCancelled;
    End();
    return;
  }
  if (Blank(writer_->cdState()) || erasing_) {
    erasing_ = false;
    PrepareWrite();
    Now({Wait(),
         [this] {
           writing_ = true;
           view_.Hook(CopyHook::BeforeWrite);
           writer_->WriteStart();
         },
         Wait()});
    return;
  }
  // The user chose "Erase": the write follows once the erase is over (EraseDone).
  cancel_enabled_ = false;
  view_.EnableButtons(std::nullopt, false);
  Now({Wait(),
       [this] {
         erasing_ = true;
         writer_->EraseStart(kEraseFast);
       },
       Wait()});
}

void CopyJob::PrepareWrite() {
  cancel_enabled_ = true;
  view_.EnableButtons(std::nullopt, true);
  const LONG estimated = writer_->sectorsEsitmated();
  // No estimate yet: the write's own is taken once it runs (WriteProgress).
  progress_scale_ = estimated > 0 ? 100.0 / estimated : 0;
  writer_->SetvolumeLabel(!volume_label_.empty() ? volume_label_ : LastElement(work_folder_));
  base_sectors_ = static_cast<int>(writer_->cdUsedSpaceBytes() / 2);
  writer_->SetcdWriteClosed(0);
}

// The erase is over: its result decides, never a write onto a disc that failed to erase.
void CopyJob::EraseDone() {
  const int code = writer_->operationLastError();
  if (code != 0) {
    erasing_ = false;
    outcome_.Reason = view_.WriterErrorText(code);
    outcome_.Result = crWriterError;
    outcome_.WriterCode = code;
    FinishWriting();
    return;
  }
  StartWriting();
}

void CopyJob::WriteProgress(int Phase, int Operation) {
  if (Operation == koa::writer::kOpErase) SetStage(stErasing);
  if (Operation == koa::writer::kOpWrite && stage_ != stFinalizing) {
    const long long written =
        std::max<long long>(0, static_cast<long long>(writer_->sectorsWritten()) - base_sectors_);
    SetStage(stBurning);
    if (progress_scale_ <= 0) {
      // No estimate before the write: the running write's own.
      const LONG estimated = writer_->sectorsEsitmated();
      if (estimated > 0) progress_scale_ = 100.0 / estimated;
    }
    const double scaled = written * progress_scale_;
    const int percent = std::isfinite(scaled) ? static_cast<int>(std::min(100.0, scaled)) : 0;
    view_.ShowBurn(percent);
    SetTotal(percent * kBurnSharePercent / 100 + kSqueezeSharePercent);
  }
  // The phase belongs to the last write; before this job's write starts it may be an older one's.
  if (!writing_) return;
  switch (Phase) {
    case koa::writer::kPhaseWriting:
    case koa::writer::kPhaseWritingOn:
      SetStage(stBurning);
      break;
    case koa::writer::kPhaseLastSector:
      cancel_enabled_ = false;
      view_.EnableButtons(std::nullopt, false);
      break;
    case koa::writer::kPhaseClosing:
      view_.ShowFinalizing();
      SetStage(stFinalizing);
      break;
    case koa::writer::kPhaseStopped:
      outcome_.Result = crWriteStopped;
      break;
    default:
      break;
  }
}

// The write has ended (done, stopped or failed): the tree is emptied, the tray unlocked and the
// disc ejected; after a stopped or failed write the user decides whether the squeezed DVD stays.
void CopyJob::FinishWriting() {
  view_.RunElapsed(false);
  writing_ = false;
  cancel_enabled_ = false;
  view_.Hook(CopyHook::AfterWrite);
  Now({Wait(), Call(&CopyJobWriter::ItemDeleteAll), Wait(), Call(&CopyJobWriter::TrayUnlock), Wait(),
       [this] {
         view_.Hook(CopyHook::BeforeEject);
         writer_->Eject();
       },
       Wait(),
       [this] {
         const bool ask =
             delete_temp_ && (outcome_.Result == crWriteStopped || outcome_.Result == crWriterError);
         if (!ask) {
           End();
           return;
         }
         AskThen(
             outcome_.Result == crWriterError ? CopyQuestion::DeleteTempAfterError : CopyQuestion::DeleteTemp,
             [this](CopyAnswer a) {
               delete_temp_ = a == CopyAnswer::GoOn;
               End();
             });
       }});
}
