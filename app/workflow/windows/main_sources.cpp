// The main window's source and target lists: their drive and folder entries, the recent folders,
// the folder dialogs, a source picked, browsed to or dropped and opened, and how an entry is drawn.
#include <strings.h>

#include <QWidget>
#include <filesystem>
#include <vector>

#include "app/common_data.h"
#include "app/koa_utils.h"
#include "app/msg_dlg.h"
#include "app/workflow/copy_checks.h"
#include "app/workflow/message_pump.h"
#include "app/workflow/windows/main_form.h"
#include "platform/win32/shell/browse_dialog.h"
#include "platform/win32/system/drives.h"
#include "platform/win32/system/shell.h"

using namespace koa::vcl;
namespace fs = std::filesystem;

void TfrmMain::SelectEntry(TspZUTSkinComboBox* List, int Index) {
  List->SetItemIndex(Index);
}

void TfrmMain::FreeListEntries(TspZUTSkinComboBox* List) {
  FreeEntries(*List->Items());
}

void TfrmMain::FillDriveEntries(const std::vector<std::pair<std::string, std::string>>* Drives) {
  FreeListEntries(cmbInput);
  FreeListEntries(cmbOutput);
  if (!Drives || Drives->empty()) return;
  for (TspZUTSkinComboBox* l : {cmbInput, cmbOutput}) {
    AppendEntry(*l->Items(), CaptionEntry, msgDrivesCaption);
    for (const auto& [text, device] : *Drives) AppendEntry(*l->Items(), DriveEntry, text, device);
  }
}

bool TfrmMain::ListHasPath(const std::string& Path, TspZUTSkinComboBox* List) {
  for (int i = 0; i < List->Items()->Count(); ++i)
    if (SourceInfo* e = EntryAt(*List->Items(), i); e && e->Text == Path) return true;
  return false;
}

void TfrmMain::LoadRecentPaths(TspZUTSkinComboBox* List) {
  const bool source = List == cmbInput;
  KOARegistry store(HKEY_CURRENT_USER, std::string(ProgramKeyPath) + (source ? "PathsInput" : "PathsOutput"));
  int first = -1;
  for (int n = 0; n < 3; ++n) {
    std::string p = store.ReadStringOr("ItemPath" + std::to_string(n), "");
    if (p.empty()) continue;
    if (p.back() != '/') p += "/";
    const bool ok = source ? !FindDvdIfo(p).empty() : KOAUTILS::DirectoryExists(p);
    if (!ok || ListHasPath(p, List)) continue;
    const int i = AppendEntry(*List->Items(), FolderEntry, p);
    if (first < 0) first = i;
  }
  if (first >= 0) {
    const std::string& caption = source ? msgRecentDVDCaption : msgRecentCaption;
    List->Items()->Insert(first, caption);
    List->Items()->SetObjects(first, new SourceInfo(CaptionEntry, caption));
  }
  (source ? InputPathsLoaded : OutputPathsLoaded) = true;
}

void TfrmMain::SaveRecentPaths(TspZUTSkinComboBox* List) {
  const bool source = List == cmbInput;
  // A list whose stored folders were never loaded keeps them.
  if (!(source ? InputPathsLoaded : OutputPathsLoaded)) return;
  const std::string sub = source ? "PathsInput" : "PathsOutput";
  ProgramSettings().DeleteKey(sub);
  KOARegistry store(HKEY_CURRENT_USER, std::string(ProgramKeyPath) + sub);
  int n = 0;
  for (int i = 0; i < List->Items()->Count() && n < 3; ++i)
    if (SourceInfo* e = EntryAt(*List->Items(), i); e && e->Kind == FolderEntry)
      store.WriteString("ItemPath" + std::to_string(n++), e->Text);
}

int TfrmMain::AddRecentPath(const std::string& Path, TspZUTSkinComboBox* List) {
  return ::AddRecentPath(*List->Items(), Path, List == cmbInput ? msgRecentDVDCaption : msgRecentCaption);
}

bool TfrmMain::IsDiscDriveRoot(const std::string& Path) {
  std::string p = NormaliseDvdFolder(Path);
  if (p.size() > 1) p.pop_back();
  for (const auto& d : koa::sys::ReadOpticalDrives())
    if (!d.mount_point.empty() && koa::sys::SameFolder(d.mount_point, p)) return true;
  return false;
}

void TfrmMain::OpenSourcePath(const std::string& Path) {
  if (engine_opening_) return;  // one DVD is checked at a time
  const std::string p = NormaliseDvdFolder(Path);
  const bool disc = IsDiscDriveRoot(p);
  TStrings& items = *cmbInput->Items();
  auto drive = koa::sys::OpticalDriveOfPath(p);
  for (int i = 0; i < items.Count(); ++i) {
    SourceInfo* e = EntryAt(items, i);
    if (!e) continue;
    // The drive whose mounted disc holds the path, else the listed folder.
    if ((disc && drive && e->Kind == DriveEntry && e->Device == drive->device) ||
        (!disc && e->Kind == FolderEntry && e->Text == p)) {
      SelectEntry(cmbInput, i);
      return;
    }
  }
  if (OpenDvd(p)) {
    const int i = AddRecentPath(p, cmbInput);
    if (i >= 0) {
      InputSelectionByCode = true;
      SelectEntry(cmbInput, i);
      InputSelectionByCode = false;
      // The size label follows the entry that is now selected.
      UpdateInputSizeLabel();
      lblOutputSize->SetCaption(cptOutputSize + " (" + lblSize->Caption() + "):");
    }
  } else {
    ShowOpenError();
    Pump();
    SelectFirstSourceAfterFailure(p);
  }
}

void TfrmMain::ShowOpenError() {
  if (open_failure_shown_) return;
  std::string text = msgOpenError;
  if (!open_problem_.empty()) text += "\n\n" + open_problem_;
  ShowMessageBox(AppTitleText, text, miWarning, mbOk);
}

void TfrmMain::SelectFirstSourceAfterFailure(const std::string& Failed) {
  TStrings& items = *cmbInput->Items();
  SourceInfo* first = EntryAt(items, 1);
  auto bare = [](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  };
  if (first &&
      (first->Kind == DriveEntry || (first->Kind == FolderEntry && bare(first->Text) != bare(Failed)))) {
    // Entry 1 is opened as any selection is, so the list shows what is open; should it fail as
    // well, the user has been told once already.
    const bool shown = open_failure_shown_;
    open_failure_shown_ = true;
    SelectEntry(cmbInput, 1);
    open_failure_shown_ = shown;
    return;
  }
  // Entry 1 is the folder that has just failed (or there is none to open): nothing is open, and the
  // list says so with its browse entry rather than the name of a DVD it does not hold.
  NoDvdOpened = true;
  ClearDvdViews();
  int browse = -1;
  for (int i = 0; i < items.Count(); ++i)
    if (SourceInfo* e = EntryAt(items, i); e && e->Kind == BrowseEntry) browse = i;
  InputSelectionByCode = true;
  SelectEntry(cmbInput, browse);
  InputSelectionByCode = false;
  RepaintLists(rlSource);
}

namespace {

// The folder dialog's callbacks: each selects the start folder once the dialog is up, and judges
// every selection (the dialog enables OK by itself for each new folder). A start folder that does
// not exist yet (the default temporary folder before the first copy) opens the dialog at the
// nearest folder above it that does, not at the root.
bool SelectStartFolder(BrowseWindow* w, UINT msg, std::intptr_t data) {
  if (msg != BFFM_INITIALIZED) return false;
  const std::string& wanted = *reinterpret_cast<const std::string*>(data);
  const std::string start = wanted.empty() ? wanted : koa::sys::NearestExistingFolder(wanted);
  if (!start.empty()) w->SendMessage(BFFM_SETSELECTIONA, 1, reinterpret_cast<std::intptr_t>(start.c_str()));
  return true;
}

// The selected folder's path, of any length the system takes; empty for a virtual folder and for a
// path too long to be opened.
std::string SelectedPath(std::intptr_t lParam) {
  const auto path = koa::shell::PathOfIDList(reinterpret_cast<LPCITEMIDLIST>(lParam));
  return path && path->size() < MAX_PATH ? *path : std::string();
}

int BrowseSourceCallback(BrowseWindow* w, UINT msg, std::intptr_t lParam, std::intptr_t data) {
  if (SelectStartFolder(w, msg, data) || msg != BFFM_SELCHANGED) return 0;
  const std::string path = SelectedPath(lParam);
  if (!path.empty()) w->SendMessage(BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<std::intptr_t>(path.c_str()));
  return 0;
}

// A target folder may not be the root of its file system nor lie on a removable or RAM disk.
int BrowseDestinationCallback(BrowseWindow* w, UINT msg, std::intptr_t lParam, std::intptr_t data) {
  if (SelectStartFolder(w, msg, data) || msg != BFFM_SELCHANGED) return 0;
  const std::string path = SelectedPath(lParam);
  if (path.empty()) return 0;
  const auto mount = koa::sys::ReadMountTable().OfPath(path);
  const auto t = koa::sys::DriveTypeOf(path);
  if ((mount && koa::sys::SameFolder(mount->mount_point, path)) || t == koa::sys::DriveType::kRemovable ||
      t == koa::sys::DriveType::kRam)
    w->SendMessage(BFFM_ENABLEOK, 0, 0);
  else
    w->SendMessage(BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<std::intptr_t>(path.c_str()));
  return 0;
}

// The temporary folder must be an existing folder on a fixed disk or a RAM disk.
int BrowseTempCallback(BrowseWindow* w, UINT msg, std::intptr_t lParam, std::intptr_t data) {
  if (SelectStartFolder(w, msg, data) || msg != BFFM_SELCHANGED) return 0;
  const std::string path = SelectedPath(lParam);
  std::error_code ec;
  const auto t = path.empty() ? koa::sys::DriveType::kUnknown : koa::sys::DriveTypeOf(path);
  if (path.empty() || !fs::is_directory(path, ec) ||
      (t != koa::sys::DriveType::kFixed && t != koa::sys::DriveType::kRam))
    w->SendMessage(BFFM_ENABLEOK, 0, 0);
  else
    w->SendMessage(BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<std::intptr_t>(path.c_str()));
  return 0;
}

}  // namespace

bool TfrmMain::BrowseForFolder(const std::string& Title, std::string& Path, bool CheckDestination,
                               bool CheckTemp) {
  std::vector<char> display(MAX_PATH);
  BROWSEINFO bi;
  bi.hwndOwner = this;
  bi.pszDisplayName = display.data();
  bi.lpszTitle = Title.c_str();
  bi.ulFlags = BIF_NEWDIALOGSTYLE | BIF_STATUSTEXT | BIF_RETURNONLYFSDIRS;
  bi.lParam = reinterpret_cast<std::intptr_t>(&Path);
  bi.lpfn = CheckTemp          ? BrowseTempCallback
            : CheckDestination ? BrowseDestinationCallback
                               : BrowseSourceCallback;
  LPITEMIDLIST pidl = SHBrowseForFolder(&bi);
  if (!pidl) return false;
  const auto chosen = koa::shell::PathOfIDList(pidl);
  CoTaskMemFree(pidl);
  if (!chosen) return false;
  // A folder reached through names that together outrun what the system opens by path: said, not
  // dropped in silence.
  if (chosen->size() >= MAX_PATH) {
    ShowMessageBox(AppTitleText,
                   "This folder cannot be used: its path is " + std::to_string(chosen->size()) +
                       " bytes long, and the system opens paths of at most " + std::to_string(MAX_PATH - 1) +
                       " bytes.\n\n" + *chosen,
                   miWarning, mbOk);
    return false;
  }
  Path = *chosen;
  return true;
}

void TfrmMain::EnableTempFolderControls(bool On) {
  for (TControl* c : std::initializer_list<TControl*>{lblTempFolder, edTempFolder, btnBrowseTemp, chbDelTemp})
    c->SetEnabled(On);
}

void TfrmMain::cmbInputClick(TObject*) {
  if (InputSelectionByCode || InputClickRunning || cmbInput->ItemIndex() < 0) return;
  InputClickRunning = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{InputClickRunning};
  InputStatusText.clear();
  RepaintLists(rlBoth);
  SourceInfo* e = EntryAt(*cmbInput->Items(), cmbInput->ItemIndex());
  if (!e) return;
  btnInputEject->SetEnabled(IsWinNT && e->Kind == DriveEntry);
  if (e->Kind == DriveEntry) {
    std::string root;
    for (const auto& d : koa::sys::ReadOpticalDrives())
      if (d.device == e->Device) root = d.mount_point;
    if (auto label = koa::sys::VolumeLabel(e->Device)) {
      std::string up = *label;
      for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      InputStatusText = up;
    }
    // No disc mounted: the open fails as an empty drive does, and what was open before goes.
    if (root.empty()) {
      NoDvdOpened = true;
      ClearDvdViews();
      InputStatusText = msgNoDVDToCopy;
    } else if (!OpenDvd(root)) {
      NoDvdOpened = true;
      InputStatusText = msgNoDVDToCopy;
    }
  } else if (e->Kind == FolderEntry) {
    if (!OpenDvd(e->Text)) {
      ShowOpenError();
      Pump();
      InputClickRunning = false;
      SelectFirstSourceAfterFailure(e->Text);
    }
  }
  const bool browse = e->Kind == BrowseEntry && !StartupSelection;
  if (browse) frameDVDPlayer->CloseDvd();
  RepaintLists(rlBoth);
  // The Browse click is posted last: posted before the repaint, the repaint's message pumping ran
  // it inside this handler, where the list ignored the selection its dialog's answer makes.
  if (browse)
    QMetaObject::invokeMethod(
        btnOpenSource->Widget(), [this] { btnOpenSource->Click(); }, Qt::QueuedConnection);
}

void TfrmMain::cmbOutputClick(TObject*) {
  if (OutputClickRunning || cmbOutput->ItemIndex() < 0) return;
  OutputClickRunning = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{OutputClickRunning};
  SourceInfo* e = EntryAt(*cmbOutput->Items(), cmbOutput->ItemIndex());
  if (!e) return;
  btnOutputEject->SetEnabled(IsWinNT && e->Kind == DriveEntry);
  if (e->Kind == BrowseEntry) {
    if (!StartupSelection)
      QMetaObject::invokeMethod(
          btnOpenDest->Widget(), [this] { btnOpenDest->Click(); }, Qt::QueuedConnection);
    return;
  }
  if (e->Kind == DriveEntry) {
    EnableTempFolderControls(true);
    ClearDiscInfo();
    RepaintLists(rlTarget);
    SelectWriterDrive(cmbOutput->ItemIndex() - 1);
  } else if (e->Kind == FolderEntry) {
    EnableTempFolderControls(false);
  }
  UpdateInputSizeLabel();
}

void TfrmMain::cmbClickBeforeChange(TObject* Sender, int ItemIndex, bool& AllowChange) {
  if (ItemIndex < 0) return;
  auto* list = static_cast<TspZUTSkinComboBox*>(Sender);
  SourceInfo* e = EntryAt(*list->Items(), ItemIndex);
  AllowChange = !(e && e->Kind == CaptionEntry) && !(list == cmbInput && InputClickRunning) &&
                !(list == cmbOutput && OutputClickRunning);
}

void TfrmMain::cmbKeyDown(TObject* Sender, WORD& Key, TShiftState) {
  auto* list = static_cast<TspZUTSkinComboBox*>(Sender);
  const bool busy = list == cmbInput ? InputClickRunning : OutputClickRunning;
  TStrings& items = *list->Items();
  auto jump = [&](int to) {
    Key = 0;
    if (!busy && to >= 0 && to != list->ItemIndex()) SelectEntry(list, to);
  };
  if (Key == VK_PRIOR) return jump(NextSelectable(items, -1, 1));
  if (Key == VK_NEXT) return jump(NextSelectable(items, items.Count(), -1));
  const int step = (Key == VK_LEFT || Key == VK_UP) ? -1 : (Key == VK_RIGHT || Key == VK_DOWN) ? 1 : 0;
  if (step == 0) return;
  if (busy) {
    Key = 0;
    return;
  }
  SourceInfo* next = EntryAt(items, list->ItemIndex() + step);
  if (next && next->Kind == CaptionEntry) jump(NextSelectable(items, list->ItemIndex(), step));
}

void TfrmMain::cmbMouseWheel(TObject* Sender, TShiftState, int WheelDelta, const TPoint&, bool& Handled) {
  auto* list = static_cast<TspZUTSkinComboBox*>(Sender);
  if (list == cmbInput ? InputClickRunning : OutputClickRunning) {
    Handled = true;
    return;
  }
  const int step = WheelDelta <= 0 ? 1 : -1;
  SourceInfo* next = EntryAt(*list->Items(), list->ItemIndex() + step);
  if (next && next->Kind == CaptionEntry) {
    Handled = true;
    const int to = NextSelectable(*list->Items(), list->ItemIndex(), step);
    if (to >= 0) SelectEntry(list, to);
  }
}

namespace {

// Entry followed by State, fitting Width pixels of Canvas: a long entry (a drive's device path and
// model) gives up characters from its middle for "...", so that the state in brackets stays whole.
std::string FitEntryAndState(TCanvas* Canvas, const std::string& Entry, const std::string& State, int Width) {
  if (Canvas->TextWidth(Entry + State) <= Width) return Entry + State;
  // Whole UTF-8 characters only.
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < Entry.size();) {
    std::size_t n = 1;
    while (i + n < Entry.size() && (static_cast<unsigned char>(Entry[i + n]) & 0xC0) == 0x80) ++n;
    chars.push_back(Entry.substr(i, n));
    i += n;
  }
  for (std::size_t keep = chars.size(); keep-- > 0;) {
    const std::size_t head = (keep + 1) / 2, tail = keep - head;
    std::string text;
    for (std::size_t i = 0; i < head; ++i) text += chars[i];
    text += "...";
    for (std::size_t i = chars.size() - tail; i < chars.size(); ++i) text += chars[i];
    if (Canvas->TextWidth(text + State) <= Width) return text + State;
  }
  return "..." + State;
}

}  // namespace

void TfrmMain::DrawSourceFace(TCanvas* Canvas, int Index, TspZUTSkinComboBox* List, TRect R) {
  SourceInfo* e = EntryAt(*List->Items(), Index);
  if (!e) return;
  const int icon = e->Kind == FolderEntry ? 3 : e->Kind == BrowseEntry ? 1 : 0;
  std::string state;
  if (e->Kind == DriveEntry) {
    if (List == cmbInput && !InputStatusText.empty()) {
      state = "       [" + InputStatusText + "]";
    } else if (List == cmbOutput) {
      if (DriveCount > 0 && Index == WriterDriveIndex + 1) {
        if (cmbOutput->ItemIndex() != cmbInput->ItemIndex() && !DiscTypeName.empty() &&
            !DiscStateName.empty())
          state = "       [" + DiscTypeName + " : " + DestinationStatus + "]";
        else if (!DiscTypeName.empty() && DiscStateName.empty())
          state = "       [" + DestinationStatus + "]";
      } else if (DiscTypeName.empty() && DiscStateName.empty()) {
        state = "       [" + msgDetectTypeDisc + "]";
      }
    }
  }
  Canvas->Brush()->Style = bsClear;
  ilBookmarks->Draw(Canvas, R.Left + 4, R.Top + (R.Height() - 16) / 2, icon);
  const std::string text =
      state.empty() ? e->Text : FitEntryAndState(Canvas, e->Text, state, R.Right - R.Left - 28 - 2);
  Canvas->TextRect(R, R.Left + 28, R.Top + (R.Height() - Canvas->TextHeight(text)) / 2, text);
}

void TfrmMain::DrawSourceListItem(TCanvas* Canvas, int Index, TspZUTSkinComboBox* List, TRect R) {
  SourceInfo* e = EntryAt(*List->Items(), Index);
  if (!e) return;
  if (e->Kind == CaptionEntry) {
    Canvas->Brush()->Style = bsSolid;
    Canvas->Brush()->Color = static_cast<TColor>(0xF7F7F7);
    Canvas->FillRect(R);
    Canvas->Font()->SetStyle({fsBold});
    Canvas->TextOut(R.Left + 4, R.Top + (R.Height() - Canvas->TextHeight(e->Text)) / 2 - 2, e->Text);
    FillHorizontalGradient(Canvas, clBlack, Rect(R.Left + 4, R.Bottom - 2, R.Right - 8, R.Bottom - 1),
                           static_cast<TColor>(0xF7F7F7));
    Canvas->Font()->SetStyle({});
    return;
  }
  const int left = R.Left + 8;
  const int icon = e->Kind == FolderEntry ? 3 : e->Kind == BrowseEntry ? 1 : 0;
  Canvas->Brush()->Style = bsClear;
  ilBookmarks->Draw(Canvas, left + 7, R.Top + (R.Height() - 16) / 2, icon);
  Canvas->TextOut(left + 30, R.Top + (R.Height() - Canvas->TextHeight(e->Text)) / 2, e->Text);
}

void TfrmMain::btnOpenSourceClick(TObject*) {
  std::string path = ProgramSettings().ReadStringOr("LastPathSource", edTempFolder->Caption());
  if (BrowseForFolder(msgSelectDVD, path, false, false)) {
    Pump();
    OpenSourcePath(path);
    return;
  }
  Pump();
  TStrings& items = *cmbInput->Items();
  if (items.Count() == 0) return;
  SourceInfo* sel = EntryAt(items, cmbInput->ItemIndex() >= 0 ? cmbInput->ItemIndex() : 1);
  SourceInfo* first = EntryAt(items, 1);
  if (sel && sel->Kind == BrowseEntry && first && first->Kind != BrowseEntry) {
    // Back off the browse entry to entry 1, which is opened: choosing the browse entry closed the
    // preview, and the list must not name a DVD other than the one the engine holds.
    SelectEntry(cmbInput, 1);
  } else if (sel && sel->Kind == BrowseEntry) {
    // Nothing to go back to: nothing is open.
    NoDvdOpened = true;
    ClearDvdViews();
  }
}

void TfrmMain::btnOpenDestClick(TObject*) {
  SourceInfo* sel = EntryAt(*cmbOutput->Items(), cmbOutput->ItemIndex());
  std::string path = sel && sel->Kind == FolderEntry
                         ? sel->Text
                         : ProgramSettings().ReadStringOr("LastPathDest", edTempFolder->Caption());
  TStrings& items = *cmbOutput->Items();
  if (BrowseForFolder(msgSelectOutput, path, false, false)) {
    Pump();
    const auto drive = koa::sys::OpticalDriveOfPath(path);
    const std::string folder = NormaliseDvdFolder(path);
    for (int i = 0; i < items.Count(); ++i) {
      SourceInfo* e = EntryAt(items, i);
      if (!e) continue;
      if ((drive && e->Kind == DriveEntry && e->Device == drive->device) ||
          (e->Kind == FolderEntry && e->Text == folder)) {
        SelectEntry(cmbOutput, i);
        return;
      }
    }
    ProgramSettings().WriteString("LastPathDest", path);
    const int i = AddRecentPath(path, cmbOutput);
    if (i >= 0) SelectEntry(cmbOutput, i);
    return;
  }
  Pump();
  if (items.Count() <= 1) return;
  SourceInfo* cur = EntryAt(items, cmbOutput->ItemIndex() >= 0 ? cmbOutput->ItemIndex() : 1);
  SourceInfo* first = EntryAt(items, 1);
  if (cur && cur->Kind == BrowseEntry && first && first->Kind != BrowseEntry) SelectEntry(cmbOutput, 1);
}

void TfrmMain::btnBrowseTempClick(TObject*) {
  std::string path = ProgramSettings().ReadStringOr("LastPathTemp", edTempFolder->Caption());
  if (!path.empty()) MakeOutputFolder(path, nullptr);
  if (!BrowseForFolder(msgSelectOutput, path, false, true)) {
    Pump();
    return;
  }
  Pump();
  const auto t = koa::sys::DriveTypeOf(path);
  if (t != koa::sys::DriveType::kUnknown && t != koa::sys::DriveType::kNoRoot &&
      t != koa::sys::DriveType::kOptical && KOAUTILS::DirectoryExists(path)) {
    ProgramSettings().WriteString("LastPathTemp", path);
    edTempFolder->SetCaption(path);
  }
}

void TfrmMain::acOpenTempExecute(TObject*) {
  const std::string t = edTempFolder->Caption();
  if (!t.empty() && (KOAUTILS::DirectoryExists(t) || MakeOutputFolder(t, nullptr)))
    koa::sys::ShellExecuteA(nullptr, "open", t.c_str(), nullptr, nullptr, 1);
}

void TfrmMain::ZUTDragFilesDragFinish(TObject*, TStrings* Files) {
  if (!Files || Files->Count() == 0 || Files->Strings(0).empty()) return;
  std::string p = Files->Strings(0);
  const auto slash = p.rfind('/');
  if (slash != std::string::npos && strcasecmp(p.c_str() + slash + 1, "VIDEO_TS.IFO") == 0)
    p = p.substr(0, slash);
  OpenSourcePath(p);
}
