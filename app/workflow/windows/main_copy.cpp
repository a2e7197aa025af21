// The main window's output size, the checks before a copy, the start of a copy job and the message
// that ends it.
#include <unistd.h>

#include <QLocale>
#include <filesystem>

#include "app/common_data.h"
#include "app/koa_utils.h"
#include "app/msg_dlg.h"
#include "app/shared_helpers.h"
#include "app/workflow/copy_checks.h"
#include "app/workflow/copy_plan.h"
#include "app/workflow/windows/close_watch.h"
#include "app/workflow/windows/copy_process.h"
#include "app/workflow/windows/form_builder.h"
#include "app/workflow/windows/input_size.h"
#include "app/workflow/windows/main_form.h"
#include "platform/com/variant.h"
#include "platform/win32/system/drives.h"
#include "platform/win32/system/files.h"

using namespace koa::vcl;
using namespace koa::engine;
namespace fs = std::filesystem;

namespace {
// The pause between a job's final message and the source's re-open.
constexpr unsigned kReopenAfterCopyMs = 1000;
}  // namespace

void TfrmMain::FillOutputSizes() {
  cmbOutputSize->Items()->Clear();
  cmbOutputSize->Items()->AddObject(msgStandartDVD, reinterpret_cast<TObject*>(std::intptr_t{4370}));
  cmbOutputSize->Items()->AddObject(msgDoubleLayerDVD, reinterpret_cast<TObject*>(std::intptr_t{7900}));
  cmbOutputSize->Items()->AddObject(msgCustom, reinterpret_cast<TObject*>(std::intptr_t{4370}));
  cmbOutputSize->SetItemIndex(0);
  cmbOutputSizeClick(cmbOutputSize);
}

// Offers a double-layer disc for a large source, unless the user asked not to be asked again.
void TfrmMain::tmInputSizeTimer(TObject*) {
  tmInputSize->SetEnabled(false);
  const double size = static_cast<double>(Shrinker->InputSize()) * (1.0 / 1024) * (1.0 / 1024);
  if (!(size > 6.0) || !frmInputSize) return;
  if (!ProgramSettings().ReadBool("ShowInputSize", true)) return;
  frmInputSize->chbShow->SetChecked(true);
  frmInputSize->lblSize->SetCaption(QLocale().toString(size, 'f', 1).toStdString());
  frmInputSize->ShowModal();
  Application->ProcessMessages();
  // Setting the index runs the list's click handler.
  cmbOutputSize->SetItemIndex(frmInputSize->rbStandard->Checked() ? 0 : 1);
  ProgramSettings().WriteBool("ShowInputSize", frmInputSize->chbShow->Checked());
}

void TfrmMain::cmbOutputSizeClick(TObject*) {
  const int i = cmbOutputSize->ItemIndex();
  if (i < 0) return;
  if (i < cmbOutputSize->Items()->Count() - 1) {
    chosen_output_size_ =
        static_cast<int>(reinterpret_cast<std::intptr_t>(cmbOutputSize->Items()->Objects(i)));
    ShowOutputSize();
    spOutputSize->SetVisible(false);
    pnlOutputSize->SetVisible(true);
  } else {
    // Back on "Custom...": the size the user typed there before, also when presets were passed on
    // the way (arrow keys walk through them); before any was typed, the last preset's.
    if (typed_output_size_ > 0) {
      chosen_output_size_ = typed_output_size_;
      ShowOutputSize();
    }
    spOutputSize->SetVisible(true);
    pnlOutputSize->SetVisible(false);
  }
}

int TfrmMain::OutputSizeMB() const {
  return spOutputSize->Value();
}

// The size shown, in the spin edit and as the preset's text, is the size a copy is given: the size
// the user chose (a preset's, or the one typed), held down to the largest the target takes. A limit
// that comes down does not lose the choice: the chosen size comes back once a later disc or target
// allows it.
void TfrmMain::ShowOutputSize() {
  output_size_by_code_ = true;
  spOutputSize->SetValue(std::min(chosen_output_size_, spOutputSize->MaxValue()));
  output_size_by_code_ = false;
  lblOutputSizeText->SetCaption(std::to_string(spOutputSize->Value()) + " MB");
}

void TfrmMain::spOutputSizeChange(TObject*) {
  if (output_size_by_code_) return;
  chosen_output_size_ = spOutputSize->Value();
  typed_output_size_ = chosen_output_size_;
}

void TfrmMain::SetOutputSizeMax(int Max) {
  output_size_by_code_ = true;
  spOutputSize->SetMaxValue(std::max(1, Max));
  output_size_by_code_ = false;
  ShowOutputSize();
}

bool TfrmMain::CheckBeforeCopy(SourceInfo* SourceEntry, SourceInfo* TargetEntry) {
  CopyCheckState s;
  s.CopyMode = CurrentCopyMode;
  s.AnyTitleTicked = Selection.AnyTitleTicked();
  s.NoDvdOpened = NoDvdOpened;
  s.Source = SourceEntry;
  s.Target = TargetEntry;
  s.DvdFolderPath = DvdFolderPath;
  s.TempFolder = edTempFolder->Caption();
  s.DestinationProblem = DestinationProblem;
  s.DiscCapacity = DiscCapacity;
  s.OutputSizeMB = OutputSizeMB();
  if (TargetEntry && TargetEntry->Kind == DriveEntry && TargetEntry->Device.rfind("stdio:", 0) == 0)
    s.TargetImageFile = TargetEntry->Device.substr(6);
  try {
    s.InputSizeKB = NoDvdOpened ? 0 : Shrinker->InputSize();
  } catch (...) {
    // An engine that cannot tell the input size: the checks go on with none.
  }
  CopyCheckServices svc = SystemCopyCheckServices();
  svc.IsProtected = [this] {
    try {
      VARIANT v = Shrinker->GetAdditionalParam("DVD_PROTECTED");
      const bool on = v.vt == VT_BOOL && v.boolVal == VARIANT_TRUE;
      VariantClear(&v);
      return on;
    } catch (...) {
      return false;
    }
  };
  svc.ShowProtectedNotice = [this] { ShowProtectedContentNotice(); };
  svc.AskYesNo = [this](const std::string& q) {
    return ShowMessageBox(AppTitleText, q, miConfirmation, mbYesNo) == mrYes;
  };
  svc.Warn = [this](const std::string& m) { ShowMessageBox(AppTitleText, m, miWarning, mbOk); };
  const bool ok = ::CheckBeforeCopy(*this, s, svc);
  MadeTempFolders = s.MadeTempFolders;
  if (!ok) RemoveMadeTempFolders();
  if (DriveCount >= 0 && EntryAt(*cmbOutput->Items(), cmbOutput->ItemIndex()) == TargetEntry && TargetEntry &&
      TargetEntry->Kind == DriveEntry)
    edTempFolder->SetCaption(s.TempFolder);
  return ok;
}

void TfrmMain::RemoveMadeTempFolders() {
  // Only empty folders go: what the job left there (the squeezed DVD kept) keeps its folders.
  for (const std::string& f : MadeTempFolders)
    if (::rmdir(f.c_str()) != 0) break;
  MadeTempFolders.clear();
}

void TfrmMain::btnStartCopyClick(TObject*) {
  if (cmbInput->ItemIndex() < 0 || cmbOutput->ItemIndex() < 0) return;
  if (auto* reopen = static_cast<TTimer*>(FindComponent("tmReopenSource")); reopen && reopen->Enabled())
    reopen->OnTimer(reopen);
  frameDVDPlayer->Stop();
  SourceInfo* source = EntryAt(*cmbInput->Items(), cmbInput->ItemIndex());
  SourceInfo* target = EntryAt(*cmbOutput->Items(), cmbOutput->ItemIndex());
  if (!source || !target || !CheckBeforeCopy(source, target)) return;

  const CopyJobPlan plan =
      PlanCopyJob(*source, *target, edTempFolder->Caption(), InputStatusText, chbDelTemp->Checked());

  // The engine is told what the selection holds.
  Selection.OutputSizeMB = OutputSizeMB();
  try {
    Shrinker->SetMode(CurrentCopyMode);
    Shrinker->SetOutputSize(Selection.OutputSizeMB * 1024);
    if (Selection.EngineMode() != CurrentCopyMode) Shrinker->SetMode(Selection.EngineMode());
    Shrinker->SetLanguageRemoveMode(0);
    for (const TitleChoice& choice : Selection.EngineChoices()) {
      koa::com::ComPtr<IDVDTitle3> title = Shrinker->TitleGetAt(choice.TitleIndex);
      if (!title) continue;
      if (choice.SetUsed) {
        title->put_Used(choice.Used ? VARIANT_TRUE : VARIANT_FALSE);
        if (choice.ShrinkMode >= 0) title->put_ShrinkMode(choice.ShrinkMode);
      }
      // A title of the list: as many tracks as the engine names; of the tree: one per track node.
      LONG count = choice.TrackCount;
      for (LONG j = 0;
           (choice.TrackCount >= 0 || SUCCEEDED(title->get_audioTracksCount(&count))) && j < count; ++j) {
        title->put_audioTrackNumber(j);
        title->put_audioTrackUsed(choice.TrackUsed(static_cast<int>(j)) ? VARIANT_TRUE : VARIANT_FALSE);
      }
    }
  } catch (const EOleSysError&) {
    // The engine refused the set-up: the job itself reports what it cannot do.
  }

  SourceLostDuringCopy = false;
  {
    // The window manager's close button of this window, which the modal job window blocks, asks
    // the job whether to cancel.
    CloseRequestWatch closeDuringJob(Widget(), [] {
      if (frmCopyProcess) frmCopyProcess->CloseDuringJob();
    });
    frmCopyProcess->Execute(Shrinker, plan.WorkFolder, DataWriter, plan.VolumeLabel, plan.Scenario,
                            plan.DeleteTemp);
  }
  if (Application) Application->SetTitle(AppTitleText);
  RemoveMadeTempFolders();
  ShowCopyOutcome(frmCopyProcess->Outcome());
  // The user closed this window during the job and cancelled it: the program ends now.
  if (frmCopyProcess->CloseRequested()) {
    Close();
    return;
  }
  // The source again, a moment after the message (a same-drive copy's disc settles meanwhile).
  ReopenSourceSoon();
}

// The re-open waits on a timer; one still waiting when the user starts the next copy runs first,
// and one whose source the user changed meanwhile is dropped.
void TfrmMain::ReopenSourceSoon() {
  auto* timer = static_cast<TTimer*>(FindComponent("tmReopenSource"));
  if (!timer) {
    timer = MakeComponent<TTimer>(this, "tmReopenSource");
    timer->SetInterval(kReopenAfterCopyMs);
  }
  timer->SetEnabled(false);
  timer->OnTimer = [this, folder = DvdFolderPath, index = cmbInput->ItemIndex()](TObject* t) {
    static_cast<TTimer*>(t)->SetEnabled(false);
    if (DvdFolderPath == folder && cmbInput->ItemIndex() == index) ReopenSource();
  };
  timer->SetEnabled(true);
}

// The source after a copy: afresh when its disc went during the copy, else the DVD it was.
void TfrmMain::ReopenSource() {
  if (SourceLostDuringCopy) {
    SelectEntry(cmbInput, cmbInput->ItemIndex());
    return;
  }
  if (KOAUTILS::DirectoryExists(DvdFolderPath)) {
    HRESULT hr = E_FAIL;
    try {
      hr = Shrinker->OpenFromFolder(DvdFolderPath);
    } catch (const EOleSysError&) {
      // An engine that cannot open the DVD again: it counts as gone, as below.
    }
    if (hr == S_OK) return;
  }
  NoDvdOpened = true;
  DvdFolderPath.clear();
  DvdIfoPath.clear();
  InputStatusText = msgNoDVDToCopy;
  ClearDvdViews();
}

void TfrmMain::ShowProtectedContentNotice() {
  // "Learn more..." is the second button, which answers 1.
  if (ShowChoiceBoxCancelFirst(this, AppTitleText, msgErrDVDContentProtect, miWarning, msgCancel,
                               msgLearnMore) == 1) {
    // The page that comes with the program, else the one on the web.
    const std::string local =
        fs::path(koa::sys::ExecutablePath()).parent_path().string() + "/help/protected.html";
    OpenUrlInBrowser(KOAUTILS::IsFile(local) ? FileUrl(local) : std::string(ProtectedContentPage));
  }
}

void TfrmMain::ShowCopyResult(int Code, const std::string& ErrorText) {
  CopyOutcome outcome;
  outcome.Result = static_cast<CopyResult>(Code);
  outcome.Reason = ErrorText;
  outcome.WriterCode = frmCopyProcess ? frmCopyProcess->ErrorCode : 0;
  ShowCopyOutcome(outcome);
}

void TfrmMain::ShowCopyOutcome(const CopyOutcome& Outcome) {
  const CopyResultMessage m =
      MessageForOutcome(Outcome, {msgCopyingComplete, msgDVDStructureFailed, msgCopyError, msgOutSize,
                                  msgNotRead, msgNotOpen, msgBadQuality, msgNotReadFolder});
  if (m.What == CopyResultMessage::ProtectedNotice) {
    ShowProtectedContentNotice();
    return;
  }
  if (m.What != CopyResultMessage::Box) return;
  // "Help" (the second button) opens the troubleshooting topic of the writer's error.
  if (ShowMessageBox(AppTitleText, m.Text, m.Icon, m.Buttons) == mrRetry && m.Buttons == mbOkHelp)
    ShowTroubleshootingTopic(m.HelpTopic);
}
