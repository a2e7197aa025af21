// The main window's start and end: the constructor's stages, the first show and the start timer,
// the settings saved when the window goes, and the window's texts. Its layout, its lists and its copy
// start live in the main_*.cpp files beside this one.
#include "app/workflow/windows/main_form.h"

#include <unistd.h>

#include <filesystem>

#include "app/common_data.h"
#include "app/form_texts.h"
#include "app/koa_help.h"
#include "app/koa_utils.h"
#include "app/msg_dlg.h"
#include "app/shared_helpers.h"
#include "app/workflow/windows/copy_process.h"
#include "app/workflow/windows/input_size.h"
#include "platform/win32/system/drives.h"
#include "platform/win32/system/files.h"
#include "platform/win32/system/output_file.h"

using namespace koa::vcl;
namespace fs = std::filesystem;

TfrmMain* frmMain = nullptr;

KOARegistry& ProgramSettings() {
  static KOARegistry settings(HKEY_CURRENT_USER, ProgramKeyPath);
  return settings;
}

namespace {

struct CursorGuard {
  TCursor saved;
  CursorGuard() : saved(Screen->Cursor()) {}
  ~CursorGuard() { Screen->SetCursor(saved); }
};

}  // namespace

namespace {
// What the user reads when a setting could not be saved.
std::string SettingNotSavedText(const std::string& name, LONG error) {
  std::string why = "the settings store cannot be written";
  if (error == ERROR_LOCK_VIOLATION) why = "another program kept the settings store busy";
  if (error == ERROR_BADDB) why = "the settings store is damaged";
  return "The setting \"" + name + "\" could not be saved: " + why + ".";
}
}  // namespace

TfrmMain::TfrmMain(TComponent* AOwner) : TForm(AOwner) {
  // A setting that could not be saved is told once per run, not once per value.
  KOARegistry::SetWriteFailureHandler([this](const std::string& name, LONG error) {
    if (setting_failure_shown_) return;
    setting_failure_shown_ = true;
    ShowMessageBox(AppTitleText, SettingNotSavedText(name, error), miWarning, mbOk);
  });
  SetName("frmMain");
  SetCaption("KOA Disc Twin");
  Position = poScreenCenter;
  KeyPreview = true;
  SetClientWidth(754);
  SetClientHeight(612);
  // The least size of the window with a frame around it. Here the window manager draws the frame
  // outside the window, so the window itself may be as much smaller (else a strip of background
  // would be left under the controls).
  Constraints()->MinWidth = 762 - kWindowFrameWidth;
  Constraints()->MinHeight = 644 - kWindowFrameHeight;
  siLang1 = new koa::i18n::TsiLang("TfrmMain", LangDispatcher());
  frmMain = this;
  // 1. every component of the layout
  BuildLayout();
  BuildCommands();
  ConnectEvents();
  // 2. the preview frame drives the player control
  frameDVDPlayer->AttachPlayer(DVDPlayer);
  frameDVDPlayer->Cover = pnlBlack;
  frameDVDPlayer->OpenProgressScale = 85;
  // 3. state pictures of the lists
  lvTitles->SetStateImages(imlChecksDisabled);
  lvLang->SetStateImages(imlChecks);
  // 4. the tree's panel over the title list, ending where it ends
  pnlTitlesLang->SetTop(pnlLVTitles->Top());
  pnlTitlesLang->SetHeight(pnlLVTitles->Height() + (pnlTitlesLang->Height() - pnlTVTitlesLang->Height()));
  // 5.
  for (TPanel* p : {pnlNoDVDTitlesLang, pnlNoDVDTitles, pnlNoDVDLang}) p->BringToFront();
  CoverList(pnlNoDVDTitles, lvTitles, true);
  CoverList(pnlNoDVDLang, lvLang, true);
  CoverList(pnlNoDVDTitlesLang, tvTitlesLang, true);
  // 6.
  btnFullScreen->SetHint(acFullScreen->Hint());
  // 7. the corner pixels of the full-screen button's panel are cut away
  pnlFullScreen->SetWindowRegion({Rect(0, 0, 13, 1), Rect(0, 1, 14, 13), Rect(1, 13, 13, 14)});
  // 8. MainTitleRows exists with the window. 9.
  SetUpWriterLog();
  CheckDiscDrives();
  // Drives and discs coming and going reach the window as device-change broadcasts.
  device_broadcasts_ = std::make_unique<TDeviceBroadcasts>(this);
  // 10. the hand cursor is the system's. 11. the state fields got their values in their initialisers.
  // 12.
  InitTempFolder();
  // 13.
  if (Application) {
    frmInputSize = new TfrmInputSize(Application);
    frmCopyProcess = new TfrmCopyProcess(Application);
    frmCopyProcess->OnBeforeWrite = [this](TObject* s) { CopyBeforeWrite(s); };
    frmCopyProcess->OnAfterWrite = [this](TObject* s) { CopyAfterWrite(s); };
    frmCopyProcess->OnReleaseSource = [this](TObject* s) { ReleasePreviewDisc(s); };
    frmCopyProcess->OnBeforeEject = [this](TObject* s) { CopyBeforeEject(s); };
  }
  // 14. designed texts first: four captions are taken from the controls as they stand
  TranslateForm(this, siLang1);
  LoadStrings();
  // 15. the help file beside the program, else the one the installer named
  {
    const std::string exe = koa::sys::ExecutablePath();
    const std::string chm = fs::path(exe).replace_extension(".chm").string();
    if (!exe.empty() && KOAUTILS::IsFile(chm)) {
      KOAHelp::Initialize(chm, 0);
    } else {
      KOARegistry maker(HKEY_LOCAL_MACHINE, MakerKeyPath);
      KOAHelp::Initialize(maker.ReadStringOr("HelpPath", ""), 0);
    }
  }
  // 16. IsWinNT stays true. 17.
  PlayerLeft = frameDVDPlayer->Left();
  PlayerTop = frameDVDPlayer->Top();
  PlayerRightMargin = ClientWidth() - frameDVDPlayer->Left() - frameDVDPlayer->Width();
  PlayerBottomMargin = ClientHeight() - frameDVDPlayer->Top() - frameDVDPlayer->Height();
}

TfrmMain::~TfrmMain() {
  device_broadcasts_.reset();
  media_change_retry_.reset();
  // The shut-down steps run while every component is still there.
  try {
    ProgramSettings().WriteInteger("CopyType", CurrentCopyMode);
    ProgramSettings().WriteBool("DelTemp", chbDelTemp->Checked());
    SaveRecentPaths(cmbInput);
    SaveRecentPaths(cmbOutput);
  } catch (...) {
    // The shut-down goes on whatever the settings store does: the store reports its own write
    // failures, and a destructor must not throw.
  }
  KOARegistry::SetWriteFailureHandler(nullptr);
  FreeListEntries(cmbInput);
  FreeListEntries(cmbOutput);
  EndTroubleshootingViewer();
  TroubleshootingViewerPid = 0;
  MainTitleRows.clear();
  WaitForWriterIdle(1500, 10);
  // The frame goes before the control it drives.
  frameDVDPlayer->OnChangeCell = nullptr;
  delete frameDVDPlayer;
  frameDVDPlayer = nullptr;
  BeginDestruction();
  if (frmMain == this) frmMain = nullptr;
  delete siLang1;
}

void TfrmMain::InitTempFolder() {
  using koa::sys::SpecialFolder;
  std::string folder;
  for (SpecialFolder f : {SpecialFolder::kVideos, SpecialFolder::kDocuments, SpecialFolder::kData}) {
    const std::string p = koa::sys::SpecialFolderPath(f);
    std::string why;
    const int fd = p.empty() ? -1 : koa::sys::OpenOutputFolder(p, true, &why);
    if (fd >= 0) {
      ::close(fd);
      folder = p;
      break;
    }
  }
  if (folder.empty()) {
    // The root of the file system the current folder is on.
    std::error_code ec;
    const auto m = koa::sys::ReadMountTable().OfPath(fs::current_path(ec).string());
    folder = m ? m->mount_point : "/";
  }
  if (folder.empty() || folder.back() != '/') folder += "/";
  folder += Application ? Application->Title() : std::string("KOA Disc Twin");
  edTempFolder->SetCaption(ProgramSettings().ReadStringOr("LastPathTemp", folder));
}

void TfrmMain::SetUpWriterLog() {
  if (!ProgramSettings().ReadBoolOr("Log", true)) return;
  const std::string dir =
      koa::sys::SpecialFolderPath(koa::sys::SpecialFolder::kData) + "/KOAHUB/KoaDiscTwin/logs";
  std::string why;
  if (const int fd = koa::sys::OpenOutputFolder(dir, true, &why); fd >= 0) ::close(fd);
  DataWriter->logFileEnabled = -1;
  DataWriter->logFileName = dir + "/burncore_dw.log";
}

void TfrmMain::ReleasePreviewDisc(TObject*) {
  frameDVDPlayer->CloseDvd();
}

void TfrmMain::Dispatch(TMessage& Message) {
  if (Message.Msg == WM_DEVICECHANGE) {
    HandleDeviceChange(Message);
    return;
  }
  TForm::Dispatch(Message);
}

void TfrmMain::FormShow(TObject*) {
  if (!FirstShow) return;
  FirstShow = false;
  LoadPlayerTexts();
  SelectCopyModeItem(CurrentCopyMode);
  lblAbout->SetLeft(lblHelp->Left() + lblHelp->Width() + 12);
  lvTitles->Columns()->Items(0)->SetWidth(lvTitles->ClientWidth() - 4);
  lvLang->Columns()->Items(0)->SetWidth(lvLang->ClientWidth() - 4);
  tmrStart->SetEnabled(true);
  BringToFront();
}

void TfrmMain::tmrStartTimer(TObject*) {
  tmrStart->SetEnabled(false);
  if (Application && !Application->Terminated())
    SetCaption(AppTitleText + " " + KOAUTILS::GetVersionInfo(koa::sys::ExecutablePath(), "ProductVersion"));
  CursorGuard cursor;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{StartupSelection};
  if (StartupSelection) {
    Screen->SetCursor(crHourGlass);
    WaitForWriter();
    DriveCount = DataWriter->driveCount();
    if (DriveCount >= 1) {
      DataWriter->Refresh();
      WaitForWriter();
      std::vector<std::pair<std::string, std::string>> drives;
      for (int i = 0; i < DriveCount; ++i) {
        DataWriter->SetDriveNum(i);
        WriterDriveIndex = i;
        std::string line = DataWriter->driveLetter() + " : " + DataWriter->driveVendor() + " " +
                           DataWriter->driveModel() + " " + DataWriter->driveFirmwareVersion();
        drives.emplace_back(line, DataWriter->driveLetter());
      }
      FillDriveEntries(&drives);
    }
  }
  LoadRecentPaths(cmbInput);
  LoadRecentPaths(cmbOutput);
  AppendEntry(*cmbInput->Items(), CaptionEntry, msgFoldersCaption);
  AppendEntry(*cmbInput->Items(), BrowseEntry, msgOpenFromFolder);
  AppendEntry(*cmbOutput->Items(), CaptionEntry, msgFoldersCaption);
  AppendEntry(*cmbOutput->Items(), BrowseEntry, msgSaveToFolder);
  if (StartupSelection && DriveCount > 0) {
    SelectEntry(cmbOutput, 1);
    SelectEntry(cmbInput, 1);
    DataWriterMediaChange(DataWriter);
    DeviceChangeEnabled = true;
  } else {
    StartupSelection = true;
    SelectEntry(cmbOutput, 1);
    SelectEntry(cmbInput, 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Texts

void TfrmMain::LoadStrings() {
  AppTitleText = "KOA Disc Twin";
  LoadMainTexts(siLang1, *this);
  cptTitles = lblTitles->Caption();
  cptLanguages = lblLanguages->Caption();
  cptSize = lblSize->Caption();
  cptOutputSize = DropLastCharacter(lblOutputSize->Caption());
  for (TLabel* l : {lblNoDVDTitles, lblNoDVDLang, lblNoDVDTitlesLang}) l->SetCaption(msgNoOpenDVD);
  FillOutputSizes();
  LoadModeCaptions();
  LoadHints();
  SelectCopyModeItem(ProgramSettings().ReadIntegerOr("CopyType", CurrentCopyMode));
  chbDelTemp->SetChecked(ProgramSettings().ReadBoolOr("DelTemp", chbDelTemp->Checked()));
  if (frmCopyProcess) frmCopyProcess->LoadStrings();
  if (frmInputSize) frmInputSize->LoadStrings();
}

void TfrmMain::LoadHints() {
  const std::pair<TControl*, const std::string*> hints[] = {{cmbInput, &msgInputDVDTip},
                                                            {cmbOutput, &msgOutputDVDTip},
                                                            {lvTitles, &msgTitlesTip},
                                                            {lvLang, &msgLanguagesTip},
                                                            {tvTitlesLang, &msgTitlesLangsTip},
                                                            {edTempFolder, &msgTempFolderTip},
                                                            {cmbOutputSize, &msgSelectOutputSizeTip},
                                                            {pnlOutputSize, &msgOutputSizeTip},
                                                            {spOutputSize, &msgOutputSizeTip}};
  for (const auto& [c, t] : hints) {
    c->SetHint(" " + *t);
    c->SetShowHint(true);
  }
}

void TfrmMain::LoadPlayerTexts() {
  TframePlayer* f = frameDVDPlayer;
  f->NoVideoText = TranslateText(siLang1, "msgNoVideo", f->NoVideoText);
  f->PlayedText = TranslateText(siLang1, "msgPlayed", f->PlayedText);
  f->StoppedText = TranslateText(siLang1, "msgStopped", f->StoppedText);
  f->PausedText = TranslateText(siLang1, "msgPaused", f->PausedText);
  f->TitleText = TranslateText(siLang1, "msgTitle", f->TitleText);
  f->MenuText = TranslateText(siLang1, "msgMenu", f->MenuText);
  f->OnChangeCell = [this](TObject* s, int t, int c, int a) { PlayerFrameChangeCell(s, t, c, a); };
}
