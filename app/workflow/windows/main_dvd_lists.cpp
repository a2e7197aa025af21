// Opening a DVD and the main window's views of it: the title list, the language list and the tree of
// titles and languages, the input size, and the preview's title and audio changes shown in the lists.
#include <QWidget>
#include <atomic>
#include <cmath>
#include <thread>

#include "app/bundled_servers.h"
#include "app/languages.h"
#include "app/languages_form.h"
#include "app/msg_dlg.h"
#include "app/workflow/message_pump.h"
#include "app/workflow/windows/main_form.h"
#include "app/workflow/windows/open_progress.h"
#include "platform/win32/system/clock.h"

using namespace koa::vcl;
using namespace koa::engine;

namespace {

constexpr int kMaxOutputMB = 16304;

// A title's audio tracks as the engine names them: language code and codec name, in track order.
struct AudioTrackText {
  std::uint16_t code;
  std::string codec;
};
std::vector<AudioTrackText> AudioTracksOf(IDVDTitle3* t, LONG tracks) {
  std::vector<AudioTrackText> out;
  for (LONG j = 0; j < tracks; ++j) {
    t->put_audioTrackNumber(j);
    SHORT code = 0;
    BSTR codec = nullptr;
    t->get_audioLanguageCode(&code);
    t->get_audioCodecName(&codec);
    out.push_back({static_cast<std::uint16_t>(code), codec ? koa::com::Utf8FromBstr(codec) : ""});
    SysFreeString(codec);
  }
  return out;
}

}  // namespace

int TfrmMain::RowTitleIndex(int Row) const {
  if (Row <= 0 || Row >= lvTitles->Items()->Count() || Row > static_cast<int>(Selection.Titles.size()))
    return -1;
  return Selection.Titles[static_cast<size_t>(Row - 1)].TitleIndex;
}

int TfrmMain::NodeTitleIndex(TTreeNode* Node) const {
  if (!Node) return -1;
  // A track node belongs to its title node; top node n (from 1) is the selection's title n.
  const int n = (Node->Parent() ? Node->Parent() : Node)->Index();
  return n >= 1 && n <= static_cast<int>(Selection.Titles.size())
             ? Selection.Titles[static_cast<size_t>(n - 1)].TitleIndex
             : -1;
}

std::array<std::pair<int, const std::string*>, 5> TfrmMain::MenuCaptions() const {
  return {{{mkRoot, &msgMenuRoot},
           {mkChapter, &msgMenuChapter},
           {mkAudio, &msgMenuAudio},
           {mkSubPicture, &msgMenuSubtitles},
           {mkAngle, &msgMenuAngle}}};
}

void TfrmMain::ShowRowCheck(int Row) {
  if (Row < 0 || Row >= lvTitles->Items()->Count()) return;
  TListItem* it = lvTitles->Items()->Item(Row);
  const bool on = Selection.RowChecked(Row);
  it->SetChecked(on);
  it->StateIndex = on ? 1 : 0;
  it->Update();
}

void TfrmMain::ShowNodeTicks(TTreeNode* Top) {
  if (!Top) return;
  auto set = [](TTreeNode* n, int i) {
    n->SetImageIndex(i);
    n->SetSelectedIndex(i);
  };
  const int n = Top->Index();
  set(Top, Selection.NodePicture(n));
  for (int j = 0; j < Top->Count(); ++j)
    set(Top->Item(j), n == 0 ? Selection.MenuChildPicture() : Selection.TrackPicture(n, j));
}

void TfrmMain::ShowTreeTicks() {
  for (TTreeNode* n = tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling()) ShowNodeTicks(n);
}

std::string TfrmMain::LanguageRowCaption(std::uint16_t Code, const std::string& Codec) const {
  const std::string code{static_cast<char>(Code >> 8), static_cast<char>(Code & 0xFF)};
  std::string name;
  if (frmAbout) {
    name = frmAbout->LanguageName(code);
  } else {
    name = LanguageNames(siLang1).LanguageName(code);
  }
  return name + " " + Codec;
}

bool TfrmMain::OpenDvd(const std::string& Path) {
  // A DVD that comes while another is checked (a disc put in meanwhile) waits for the user.
  if (engine_opening_) return false;
  std::string p = Path;
  if (p.empty() || p.back() != '/') p += "/";
  DvdIfoPath = FindDvdIfo(p);
  if (DvdIfoPath.empty()) DvdIfoPath = p + "VIDEO_TS/VIDEO_TS.IFO";
  DvdFolderPath = DvdIfoPath.substr(0, DvdIfoPath.rfind('/'));
  try {
    if (OpenInEngine(DvdFolderPath) < 0) throw std::runtime_error("not opened");
    NoDvdOpened = false;
    MainTitleRows.clear();
    const LONG movies = Shrinker->MovieTitlesCount();
    for (LONG i = 0; i < movies; ++i) MainTitleRows.push_back(Shrinker->MovieTitleIndexGetAt(i) + 1);
    RefreshDvdViews();
    if (!frameDVDPlayer->HasSource() || !RegionCheck(DvdFolderPath)) throw std::runtime_error("no preview");
    if (!IsDiscDriveRoot(DvdFolderPath)) ProgramSettings().WriteString("LastPathSource", p);
    if (frameDVDPlayer->AvailableMenus() == 0) {
      frameDVDPlayer->SetOpenProgress(100);
      SleepMs(100);
      frameDVDPlayer->CloseOpenProgress();
      Pump();
    } else {
      frameDVDPlayer->SelectTitle(0);
      Pump();
      // Every step lets pending messages run, so the menu's first pictures show while the gauge runs.
      for (int pc = 86; pc <= 100; ++pc) {
        SleepMs(100);
        frameDVDPlayer->SetOpenProgress(pc);
        Pump();
      }
      // Bounded on the clock: a preview that never reports ready is not waited for for ever.
      const auto deadline = koa::CurrentClock().Now() + std::chrono::milliseconds(PlayerInitialisedTimeoutMs);
      do {
        SleepMs(100);
        Pump();
      } while (!frameDVDPlayer->PlayerInitialised && koa::CurrentClock().Now() < deadline);
      frameDVDPlayer->CloseOpenProgress();
      Pump();
      if (frameDVDPlayer->PlayerInitialised) frameDVDPlayer->Play();
    }
    ShowDvdNotes();
    return true;
  } catch (...) {
    for (TWinControl* c : std::initializer_list<TWinControl*>{pnlInput, pnlOutput, pnlStart})
      c->SetEnabled(true);
    frameDVDPlayer->CloseOpenProgress();
    open_problem_.clear();
    if (Shrinker->CreationFailed()) {
      // No DVD opens without the engine: say which component is missing, here and on stderr.
      open_problem_ = ServerLoadProblem(CLSID_DVDCompactor3);
      if (open_problem_.empty()) open_problem_ = "KoaCompactor3 (the squeeze engine) cannot be created.";
      std::fprintf(stderr, "KoaDiscTwin: %s\n", open_problem_.c_str());
    } else if (!Shrinker->OpenErrorText().empty()) {
      // The engine's reason (a damaged table by file and place, a folder that holds no DVD): in the
      // message, and on stderr with the folder.
      open_problem_ = Shrinker->OpenErrorText();
      std::fprintf(stderr, "KoaDiscTwin: %s: %s\n", DvdFolderPath.c_str(), open_problem_.c_str());
    }
    NoDvdOpened = true;
    DvdFolderPath.clear();
    DvdIfoPath.clear();
    InputStatusText = msgNoDVDToCopy;
    ClearDvdViews();
    return false;
  }
}

// What the engine tells of the DVD it opened (an IFO read from its backup, and why): said with the
// open, in a message and on stderr.
void TfrmMain::ShowDvdNotes() {
  std::string notes;
  try {
    VARIANT v = Shrinker->GetAdditionalParam("DVD_NOTES");
    if (v.vt == VT_BSTR && v.bstrVal) notes = koa::com::Utf8FromBstr(v.bstrVal);
    VariantClear(&v);
  } catch (...) {
    // An engine that cannot say: nothing to tell.
  }
  if (notes.empty()) return;
  std::fprintf(stderr, "KoaDiscTwin: %s: %s\n", DvdFolderPath.c_str(), notes.c_str());
  ShowMessageBox(AppTitleText, notes, miWarning, mbOk);
}

HRESULT TfrmMain::OpenInEngine(const std::string& Folder) {
  Shrinker->DefaultInterface();  // the engine is made on this thread, as every other call expects
  // The preview of the DVD before would report its cells into lists that ask the engine.
  frameDVDPlayer->CloseDvd();
  frameDVDPlayer->CloseOpenProgress();
  frmOpenProgress = new TfrmOpenProgress(Application);
  frmOpenProgress->lblFile->SetCaption(msgCheckingDvd);
  frmOpenProgress->btnCancel->SetEnabled(false);   // a check cannot be cancelled
  frmOpenProgress->lblPercent->SetVisible(false);  // nor tell how far it is
  // Modal: the main window takes no input while the engine is busy, but paints.
  frmOpenProgress->Widget()->setWindowModality(Qt::ApplicationModal);
  frmOpenProgress->Show();
  engine_opening_ = true;
  std::atomic<bool> done{false};
  HRESULT hr = E_FAIL;
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      hr = Shrinker->OpenFromFolder(Folder);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  });
  while (!done) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker.join();
  engine_opening_ = false;
  if (error) std::rethrow_exception(error);
  return hr;
}

void TfrmMain::RefreshDvdViews() {
  FillTitleList();
  FillTitleTree();
  UpdateInputSizeLabel();
  lblOutputSize->SetCaption(cptOutputSize + " (" + lblSize->Caption() + "):");
  Pump();
  TWinControl* active = ActiveControl();
  for (TWinControl* c : std::initializer_list<TWinControl*>{pnlInput, pnlOutput, pnlStart})
    c->SetEnabled(false);
  int result = 0;
  try {
    result = frameDVDPlayer->OpenDvdFolder(DvdIfoPath, nullptr);
  } catch (...) {
    result = 0;
  }
  acPlay->SetEnabled(result > 0);
  for (TWinControl* c : std::initializer_list<TWinControl*>{pnlInput, pnlOutput, pnlStart})
    c->SetEnabled(true);
  if (active) SetActiveControl(active);
  if (result > 0) {
    frameDVDPlayer->SelectTitle(MainTitleRows.empty() ? 0 : MainTitleRows.front());
    AddMenuNodes();
  }
  if (result == 0) {
    ShowMessageBox(AppTitleText, msgOpenErrorPlay, miWarning, mbOk);
  } else if (result == -2) {
    ShowProtectedContentNotice();
  } else if (result == -3) {
    RegionCheck(DvdFolderPath);
  }
}

// A list under its "No opened DVD!" cover takes no keyboard focus: Tab would stop where nothing
// shows it.
void TfrmMain::CoverList(TPanel* Cover, TWinControl* List, bool Covered) {
  Cover->SetVisible(Covered);
  List->Widget()->setFocusPolicy(Covered ? Qt::NoFocus : Qt::StrongFocus);
}

void TfrmMain::ClearTitleList() {
  lvTitles->Items()->Clear();
  Selection.Clear();
  CoverList(pnlNoDVDTitles, lvTitles, true);
}
void TfrmMain::ClearLanguageList() {
  lvLang->Items()->Clear();
  // The list may have shown the menus of the DVD that goes.
  if (!cptLanguages.empty()) lblLanguages->SetCaption(cptLanguages);
  CoverList(pnlNoDVDLang, lvLang, true);
}
void TfrmMain::ClearTitleTree() {
  tvTitlesLang->Items()->Clear();
  Selection.ClearTree();
  CoverList(pnlNoDVDTitlesLang, tvTitlesLang, true);
}

void TfrmMain::ClearDvdViews() {
  ClearTitleList();
  ClearLanguageList();
  ClearTitleTree();
  UpdateInputSizeLabel();
  lblOutputSize->SetCaption(cptOutputSize + ":");
  frameDVDPlayer->CloseDvd();
  acPlay->SetEnabled(false);
  DvdFolderPath.clear();
  DvdIfoPath.clear();
}

static std::string TitleCaption(const std::string& word, int number, double seconds) {
  const long long s = static_cast<long long>(seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, " #%i (%02lld:%02lld:%02lld)", number, s / 3600, (s % 3600) / 60, s % 60);
  return word + buf;
}

void TfrmMain::FillTitleList() {
  lvTitles->Items()->BeginUpdate();
  lvTitles->Items()->Clear();
  CoverList(pnlNoDVDTitles, lvTitles, false);
  // The titles the engine returns; the selection ticks them as the mode has them.
  std::vector<std::pair<int, int>> titles;
  title_captions_.clear();
  const LONG n = Shrinker->TitlesCount();
  for (LONG i = 0; i < n; ++i) {
    auto t = Shrinker->TitleGetAt(i);
    if (!t) continue;
    double duration = 0;
    LONG tracks = 0;
    if (FAILED(t->get_Duration(&duration)) || FAILED(t->get_audioTracksCount(&tracks)))
      throw std::runtime_error("title");
    // The row number shown is the engine's title number: rows after a missing title keep theirs.
    titles.emplace_back(static_cast<int>(i), static_cast<int>(tracks));
    title_captions_.push_back(TitleCaption(cptTitle, i + 1, duration));
  }
  Selection.Fill(titles);
  lvTitles->Items()->Add()->SetCaption(msgMenu);
  for (const std::string& caption : title_captions_) lvTitles->Items()->Add()->SetCaption(caption);
  for (int r = 0; r < lvTitles->Items()->Count(); ++r) ShowRowCheck(r);
  lvTitles->Items()->EndUpdate();
  FitListColumns(lvTitles);
  if (lvTitles->Items()->Count() > 0 && !MainTitleRows.empty()) {
    // MainTitleRows holds engine title numbers; the row is found through the title it shows.
    for (int r = 1; r < lvTitles->Items()->Count(); ++r)
      if (RowTitleIndex(r) + 1 == MainTitleRows.front()) {
        lvTitles->Items()->Item(r)->SetSelected(true);
        lvTitles->SetItemFocused(lvTitles->Items()->Item(r));
        break;
      }
  }
}

void TfrmMain::FillLanguageList(int Row) {
  if (NoDvdOpened) return;
  TListItem* tsel = lvTitles->Selected() ? lvTitles->Selected() : lvTitles->ItemFocused();
  const int T = tsel ? tsel->Index() : -1;
  lvLang->Items()->BeginUpdate();
  if (Row < 0) Row = (Row == -2 && lvLang->ItemFocused()) ? lvLang->ItemFocused()->Index() : 0;
  LanguageReselect = true;
  lvLang->Items()->Clear();
  LanguageReselect = false;
  CoverList(pnlNoDVDLang, lvLang, false);
  if (T != 0) {
    lvLang->SetStateImages(imlChecks);
    lblLanguages->SetCaption(cptLanguages);
    lvLang->SetShowHint(true);
    const int ti = RowTitleIndex(T);
    if (ti >= 0) {
      auto t = Shrinker->TitleGetAt(ti);
      LONG tracks = 0;
      if (t && SUCCEEDED(t->get_audioTracksCount(&tracks))) {
        const std::vector<AudioTrackText> audio = AudioTracksOf(t.Get(), tracks);
        for (LONG j = 0; j < tracks; ++j) {
          const AudioTrackText& a = audio[static_cast<size_t>(j)];
          TListItem* it = lvLang->Items()->Add();
          it->SetCaption(LanguageRowCaption(a.code, a.codec));
          it->SubItems()->AddObject(a.codec, reinterpret_cast<TObject*>(static_cast<std::uintptr_t>(a.code)));
          const bool on = Selection.LanguageChecked(T, static_cast<int>(j));
          it->SetChecked(on);
          it->StateIndex = on ? 1 : 0;
          it->Update();
        }
      }
    }
  } else {
    lvLang->SetStateImages(imlChecksDisabled);
    lblLanguages->SetCaption(msgMenu + ":");
    lvLang->SetShowHint(false);
    // The menus the preview reported when the DVD opened: a preview that has lost its navigation
    // since (its server gave up under load, during a copy) reports none, and the DVD still has them.
    const int menus = Selection.MenuKinds;
    for (const auto& [kind, caption] : MenuCaptions()) {
      if (!(menus & kind)) continue;
      TListItem* it = lvLang->Items()->Add();
      it->SetCaption(*caption);
      it->Data = reinterpret_cast<void*>(static_cast<std::intptr_t>(kind));
      const bool on = Selection.LanguageChecked(0, 0);
      it->SetChecked(on);
      it->StateIndex = on ? 1 : 0;
      it->Update();
    }
  }
  if (T > 0 && Row < lvLang->Items()->Count()) {
    LanguageReselect = true;
    lvLang->Items()->Item(Row)->SetSelected(true);
    lvLang->SetItemFocused(lvLang->Items()->Item(Row));
    LanguageReselect = false;
  }
  lvLang->Items()->EndUpdate();
  FitListColumns(lvLang);
}

void TfrmMain::FillTitleTree() {
  TreeChangeAllowed = true;
  tvTitlesLang->Items()->Clear();
  TreeChangeAllowed = false;
  if (NoDvdOpened) {
    Selection.ClearTree();
    CoverList(pnlNoDVDTitlesLang, tvTitlesLang, true);
    return;
  }
  Selection.FillTree();
  tvTitlesLang->Items()->BeginUpdate();
  TTreeNode* menu = tvTitlesLang->Items()->AddObject(nullptr, msgMenu, nullptr);
  // One node per title of the selection, with a node per audio track as the engine names them.
  for (size_t k = 0; k < Selection.Titles.size(); ++k) {
    const SelectionTitle& title = Selection.Titles[k];
    TTreeNode* node = tvTitlesLang->Items()->AddObject(nullptr, title_captions_[k], nullptr);
    if (auto t = Shrinker->TitleGetAt(title.TitleIndex)) {
      LONG tracks = 0;
      t->get_audioTracksCount(&tracks);
      for (const AudioTrackText& a : AudioTracksOf(t.Get(), tracks))
        tvTitlesLang->Items()->AddChildObject(node, LanguageRowCaption(a.code, a.codec), nullptr);
    }
    node->SetExpanded(true);
  }
  ShowTreeTicks();
  tvTitlesLang->Items()->EndUpdate();
  if (CurrentCopyMode == kCopyCustom && !MainTitleRows.empty())
    for (TTreeNode* n2 = menu->GetNextSibling(); n2; n2 = n2->GetNextSibling())
      if (NodeTitleIndex(n2) + 1 == MainTitleRows.front()) {
        SelectTreeNode(n2);
        break;
      }
  CoverList(pnlNoDVDTitlesLang, tvTitlesLang, false);
}

void TfrmMain::AddMenuNodes() {
  TTreeNode* p = tvTitlesLang->Items()->GetFirstNode();
  if (!p) return;
  const int menus = frameDVDPlayer->AvailableMenus();
  Selection.SetMenus(menus);
  // A menu node carries its MenuKind.
  for (const auto& [kind, caption] : MenuCaptions())
    if (menus & kind)
      tvTitlesLang->Items()->AddChildObject(p, *caption,
                                            reinterpret_cast<void*>(static_cast<std::intptr_t>(kind)));
  ShowNodeTicks(p);
  p->Collapse(false);
  // A disc without menus: the selection has unticked them.
  if (!p->HasChildren()) ShowRowCheck(0);
}

void TfrmMain::UpdateInputSizeLabel() {
  int max = kMaxOutputMB;
  SourceInfo* src = EntryAt(*cmbInput->Items(), cmbInput->ItemIndex());
  SourceInfo* dst = EntryAt(*cmbOutput->Items(), cmbOutput->ItemIndex());
  if (src && dst) {
    if (NoDvdOpened || (src->Kind != DriveEntry && src->Kind != FolderEntry)) {
      lblSize->SetCaption("");
      lblSize->SetVisible(false);
    } else {
      try {
        const double mb = Shrinker->InputSize() / 1024.0;
        long r = static_cast<long>(std::floor(mb));
        if (!(std::floor(mb) + 0.5 > mb)) ++r;
        lblSize->SetCaption(cptSize + " " + std::to_string(r) + " MB");
        lblSize->SetVisible(true);
        // A disc target takes no more than the whole input, to the next whole MB: a size rounded
        // down would fall short of the DVD itself and squeeze a DVD that fits as it is.
        if (dst->Kind == DriveEntry) max = static_cast<int>(std::ceil(mb));
      } catch (...) {
        // An engine that cannot tell the input size: the label and the limit stay as they were.
      }
    }
  }
  SetOutputSizeMax(max);
}

bool TfrmMain::FitListColumns(TListView* ListView) {
  if (!ListView->Visible() || !ListView->Enabled()) return false;
  // The column takes the width of its widest row (no key strokes are sent anywhere).
  int w = ListView->ClientWidth() - 4;
  TCanvas* c = Canvas();
  for (int i = 0; i < ListView->Items()->Count(); ++i)
    w = std::max(w, c->TextWidth(ListView->Items()->Item(i)->Caption()) + 40);
  ListView->Columns()->Items(0)->SetWidth(w);
  return true;
}

void TfrmMain::PlayerFrameChangeCell(TObject*, int Title, int, int AudioStream) {
  if (Title < 0) Title = 0;
  if (CurrentCopyMode == kCopyCustom) {
    for (TTreeNode* n = tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling()) {
      const int engine_title = n->Index() == 0 ? 0 : NodeTitleIndex(n) + 1;
      if (engine_title < Title && n->Index() != 0) continue;
      if (n->Index() == 0 && Title != 0) continue;
      SelectionFromPlayer = true;
      struct Clear {
        bool& f;
        ~Clear() { f = false; }
      } clear{SelectionFromPlayer};
      if (Title == 0 || AudioStream < 0 || AudioStream >= n->Count())
        SelectTreeNode(n);
      else
        SelectTreeNode(n->Item(AudioStream));
      return;
    }
    return;
  }
  // The row of the title the player plays, through the engine index each row keeps.
  int row = Title == 0 ? 0 : -1;
  for (int r = 1; r < lvTitles->Items()->Count() && row < 0; ++r)
    if (RowTitleIndex(r) + 1 == Title) row = r;
  if (row >= 0) {
    lvTitles->Items()->Item(row)->SetSelected(true);
    lvTitles->SetItemFocused(lvTitles->Items()->Item(row));
  }
  if (Title > 0 && AudioStream >= 0 && AudioStream < lvLang->Items()->Count()) {
    lvLang->Items()->Item(AudioStream)->SetSelected(true);
    lvLang->SetItemFocused(lvLang->Items()->Item(AudioStream));
  } else if (Title == 0) {
    lvLang->ClearSelection();
    lvLang->SetItemFocused(nullptr);
  }
}
