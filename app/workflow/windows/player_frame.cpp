/*
 * Builds the preview frame: Play and Stop buttons, seek and volume bars, and a black status strip
 * with shadowed white labels, around a TCDVDPlayerCtrl3 given by AttachPlayer. OpenDvdFolder
 * closes any open DVD, shows the shared open-progress window, opens the folder through the control
 * and then stops. The control's events refresh title name, duration and audio streams and pass
 * one-based title and chapter numbers on through OnChangeSource and OnChangeCell. The action
 * handlers set PlayStateValue to 1 playing, 2 paused or 3 stopped, and CloseDvd sets it to 0. The
 * Seeking, SeekClick and Resizing flags keep the seek bar's handlers from acting on their own
 * replayed or programmatic changes.
 */
#include "app/workflow/windows/player_frame.h"

#include <cmath>

#include "app/common_data.h"
#include "app/shared_helpers.h"
#include "app/workflow/message_pump.h"
#include "app/workflow/windows/form_builder.h"
#include "app/workflow/windows/open_progress.h"
#include "platform/win32/system/clock.h"

using namespace koa::vcl;
using namespace koa::skin;
using namespace koa::dvdplayer;

namespace {
// Shared by every frame. It is set while ShowMenu runs, so a call made while one is already
// running returns at once.
bool MenuGuard = false;

// Sets the screen cursor for a scope and restores the previous one on every exit, early returns
// included.
struct ScopedCursor {
  TCursor saved;
  explicit ScopedCursor(TCursor c) : saved(Screen->Cursor()) { Screen->SetCursor(c); }
  ~ScopedCursor() { Screen->SetCursor(saved); }
};
}  // namespace

std::string FormatTime(double Ms) {
  // !(Ms > 0) turns NaN as well as negative values into 0.
  if (!(Ms > 0)) Ms = 0;
  const long long ms = static_cast<long long>(Ms);
  const long long hours = ms / 3600000;
  const long long s = ms / 1000 - hours * 3600;
  char buf[48];
  // Example: 3725000 ms gives hours 1 and s = 3725 - 3600 = 125, so "01:02:05". Hours do not wrap:
  // 100 hours print as "100:00:00".
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", hours, s / 60, s % 60);
  return buf;
}

std::vector<std::uint16_t> UsableAudioStreams(const std::vector<std::int32_t>& Array) {
  std::vector<std::uint16_t> out;
  for (std::int32_t e : Array) {
    const auto u = static_cast<std::uint32_t>(e);
    // Keeps an entry only when its high 16 bits are non-zero, storing its low 16 bits. For
    // example, 0x00011234 gives 0x1234 and 0x00001234 is dropped.
    if ((u >> 16) != 0) out.push_back(static_cast<std::uint16_t>(u & 0xFFFF));
  }
  return out;
}

TframePlayer::TframePlayer(TComponent* AOwner) : TFrame(AOwner) {
  TComponent::SetName("frameDVDPlayer");
  SetBounds(0, 0, 400, 279);
  siLang = new koa::i18n::TsiLang("TframePlayer", LangDispatcher());
  aclActions = MakeComponent<TActionList>(this, "aclActions");
  // Every action starts disabled; EnablePlayControls turns them on once the player reports it is
  // initialised.
  auto action = [&](const char* name, const char* caption, TShortCut sc) {
    auto* a = MakeComponent<TAction>(this, name);
    a->SetCaption(caption);
    a->SetShortCut(sc);
    a->SetActionList(aclActions);
    a->SetEnabled(false);
    return a;
  };
  acPlay = action("acPlay", "Play", ShortCut('P', {ssCtrl}));
  acPause = action("acPause", "Pause", scNone);
  acStop = action("acStop", "Stop", ShortCut('S', {ssCtrl}));
  acPlay->OnExecute = [this](TObject* s) { acPlayExecute(s); };
  acPause->OnExecute = [this](TObject* s) { acPauseExecute(s); };
  acStop->OnExecute = [this](TObject* s) { acStopExecute(s); };

  pnlPlayer = MakeControl<TPanel>(this, this, "pnlPlayer", 0, 0, 400, 251);
  pnlPlayer->SetColor(clBlack);
  pnlPlayer->ShowCaption = false;
  pnlPlayer->BevelOuter = bvNone;
  pnlPlayer->SetAnchors({akLeft, akTop, akRight, akBottom});
  pnlStatus = MakeControl<TPanel>(this, pnlPlayer, "pnlStatus", 0, 228, 400, 23);
  pnlStatus->SetAlign(alBottom);
  pnlStatus->SetColor(clBlack);
  pnlStatus->ShowCaption = false;
  pnlStatus->BevelOuter = bvNone;
  pnlStatus->DoubleBuffered = true;
  shpDelimiter = MakeControl<TShape>(this, pnlStatus, "shpDelimiter", 0, 0, 400, 1);
  shpDelimiter->SetVisible(false);
  imgStatus = MakeControl<TImage>(this, pnlStatus, "imgStatus", 4, 5, 12, 12);
  auto label = [&](const char* name, int left, const char* caption) {
    auto* l = MakeControl<TLabel>(this, pnlStatus, name, left, 5, 10, 13, caption);
    l->Font()->SetName("Tahoma");
    l->Font()->SetStyle({fsBold});
    l->Font()->SetColor(clWhite);
    l->Transparent = true;
    return l;
  };
  lblStatus = label("lblStatus", 6, "No video");
  lblName = label("lblName", 150, "");
  lblTime = label("lblTime", 250, "00:00:00");
  lblDelimiter = label("lblDelimiter", 312, "/");
  lblDuration = label("lblDuration", 330, "00:00:00");
  // Right-aligned and right-anchored, so the time group stays at the right edge as the frame
  // widens. LayOutTimes then places the others leftwards from lblDuration.
  for (TLabel* l : {lblTime, lblDuration, lblDelimiter}) {
    l->SetAlignment(taRightJustify);
    l->SetAnchors({akTop, akRight});
  }
  // Each state picture is a plain 12x12 colour square stacked where imgStatus sits, hidden;
  // SetStatus shows at most one.
  auto state_picture = [&](const char* name, TColor c) {
    auto* img = MakeControl<TImage>(this, pnlStatus, name, 4, 5, 12, 12);
    img->Picture()->Bitmap()->SetSize(12, 12);
    img->Picture()->Bitmap()->Canvas()->Brush()->Color = c;
    img->Picture()->Bitmap()->Canvas()->FillRect(Rect(0, 0, 12, 12));
    img->SetVisible(false);
    return img;
  };
  imgStatusPlay = state_picture("imgStatusPlay", clLime);
  imgStatusPause = state_picture("imgStatusPause", clYellow);
  imgStatusStop = state_picture("imgStatusStop", clRed);

  btnPlay = MakeControl<TspSkinButton>(this, this, "btnPlay", 0, 254, 50, 25);
  btnPlay->SetAction(acPlay);
  btnPlay->SetAnchors({akLeft, akBottom});
  btnStop = MakeControl<TspSkinButton>(this, this, "btnStop", 52, 254, 50, 25);
  btnStop->SetAction(acStop);
  btnStop->SetAnchors({akLeft, akBottom});
  sldPos = MakeControl<TspSkinTrackBar>(this, this, "sldPos", 106, 258, 200, 17);
  sldPos->SetParams(0, 0, 1000);
  sldPos->JumpWhenClick = true;
  sldPos->SetHint("Seek");
  sldPos->SetEnabled(false);
  sldPos->SetAnchors({akLeft, akRight, akBottom});
  // Centres the seek bar vertically on the Stop button.
  sldPos->SetTop(btnStop->Top() + (btnStop->Height() - sldPos->Height()) / 2);
  frVolume = MakeControl<TspSkinTrackBar>(this, this, "frVolume", 312, 258, 86, 17);
  // The volume runs 0 to 65535; AttachPlayer replaces the starting 50 with the player's own
  // volume.
  frVolume->SetParams(50, 0, 65535);
  frVolume->SetHint("Volume");
  frVolume->SetAnchors({akRight, akBottom});
  tmrTime = MakeComponent<TTimer>(this, "tmrTime");
  tmrTime->SetEnabled(false);
  // While enabled, moves the seek bar and time ten times a second.
  tmrTime->SetInterval(100);
  tmrTime->OnTimer = [this](TObject* s) { tmrTimeTimer(s); };
  sldPos->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    sldPosMouseDown(s, b, sh, x, y);
  };
  sldPos->OnMouseUp = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    sldPosMouseUp(s, b, sh, x, y);
  };
  sldPos->OnChange = [this](TObject* s) { sldPosChange(s); };
  sldPos->OnResize = [this](TObject* s) { sldPosResize(s); };
  frVolume->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    frVolumeMouseDown(s, b, sh, x, y);
  };
  frVolume->OnChange = [this](TObject* s) { frVolumeChange(s); };

  // Shadow() skips a null shadow, so each label works before its shadow exists.
  NameShadow = TimeShadow = DurationShadow = DelimiterShadow = StatusShadow = nullptr;
  // Each shadow is a black copy of a label, one pixel right and down; BringToFront keeps the label
  // above it. After any change to a label's caption or place, Shadow() must follow, as SetStatus,
  // SetTitleName and LayOutTimes do.
  auto shadow = [&](TLabel* of) {
    auto* s = new TLabel(this);
    s->SetParent(of->Parent());
    s->Font()->SetName("Tahoma");
    s->Font()->SetStyle({fsBold});
    s->Font()->SetColor(clBlack);
    s->Transparent = of->Transparent;
    s->SetAlignment(of->Alignment());
    s->SetAnchors(of->Anchors());
    s->SetCaption(of->Caption());
    s->SetBounds(of->Left() + 1, of->Top() + 1, of->Width(), of->Height());
    of->BringToFront();
    return s;
  };
  StatusShadow = shadow(lblStatus);
  TimeShadow = shadow(lblTime);
  DurationShadow = shadow(lblDuration);
  DelimiterShadow = shadow(lblDelimiter);
  NameShadow = shadow(lblName);
}

TframePlayer::~TframePlayer() {
  // The owner's handlers are dropped first, so nothing is reported to the owner from inside the
  // destructor.
  OnChangeCell = nullptr;
  OnChangeSource = nullptr;
  CloseDvd();
  delete siLang;
}

void TframePlayer::Shadow(TLabel* Label, TLabel* S) {
  if (!S) return;
  S->SetCaption(Label->Caption());
  S->SetBounds(Label->Left() + 1, Label->Top() + 1, Label->Width(), Label->Height());
}

void TframePlayer::SetStatus(const std::string& Text, TImage* Picture) {
  for (TImage* i : {imgStatusPlay, imgStatusPause, imgStatusStop}) i->SetVisible(i == Picture);
  lblStatus->SetCaption(Text);
  // The label sits 6 px right of the visible picture, e.g. picture left 4 and width 12 give 22;
  // with no picture it is at 6.
  lblStatus->SetLeft(Picture ? Picture->Left() + Picture->Width() + 6 : 6);
  Shadow(lblStatus, StatusShadow);
}

void TframePlayer::SetTitleName(const std::string& Text) {
  lblName->SetCaption(Text);
  Shadow(lblName, NameShadow);
}

void TframePlayer::LayOutTimes() {
  // Places the labels right to left from lblDuration with 4 px gaps, 16 before the name. For
  // example, duration at 330 and delimiter width 5 put the delimiter at 321; a 50-wide time then
  // goes at 267.
  lblDelimiter->SetLeft(lblDuration->Left() - lblDelimiter->Width() - 4);
  lblTime->SetLeft(lblDelimiter->Left() - lblTime->Width() - 4);
  lblName->SetLeft(lblTime->Left() - lblName->Width() - 16);
  Shadow(lblDuration, DurationShadow);
  Shadow(lblDelimiter, DelimiterShadow);
  Shadow(lblTime, TimeShadow);
  Shadow(lblName, NameShadow);
}

void TframePlayer::ShowTime(TLabel* Label, double Ms) {
  Label->SetCaption(FormatTime(Ms));
  LayOutTimes();
}

void TframePlayer::AttachPlayer(TCDVDPlayerCtrl3* AControl) {
  // Only the first non-null control is taken; later calls are ignored.
  if (!AControl || Control) return;
  Control = AControl;
  // Control is already set, so a change event raised by this position writes the same volume back.
  frVolume->SetPosition(static_cast<int>(Control->GetProperty(kDispIdVolume)));
  Control->OnChangeCell = [this](TObject* s) { DVDPlayerChangeCell(s); };
  Control->OnChangeSource = [this](TObject* s) { DVDPlayerChangeSource(s); };
  Control->OnParsingFile = [this](TObject* s, int p, std::int16_t* c) { DVDPlayerParsingFile(s, p, c); };
  Control->OnPlayerInitialized = [this](TObject* s) { DVDPlayerPlayerInitialized(s); };
  Control->OnPlayStop = [this](TObject* s) { DVDPlayerPlayStop(s); };
}

int TframePlayer::CurrentTitle() {
  if (!HasSource() || !Control) return -1;
  // The player's title is zero-based, with -1 for a menu. The result is one-based, so 0 means a
  // menu and -1 means no source.
  return static_cast<int>(Control->GetProperty(kDispIdTitle)) + 1;
}

void TframePlayer::SelectTitle(int Title) {
  if (HasSource() && Title != CurrentTitle()) GoToTitle(Title);
}

void TframePlayer::GoToTitle(int Title) {
  if (!Control) return;
  ScopedCursor hourglass(crHourGlass);
  const std::uint8_t was = PlayStateValue;
  const int t = Title - 1;
  // Title 0 (t == -1) asks for the menu; otherwise 1 to the title count is accepted. With 5
  // titles, Title 6 gives t = 5 and returns.
  if (t < -1 || t >= static_cast<int>(Control->GetProperty(kDispIdTitleCount))) return;
  EnablePlayControls(false);
  if (t == -1) {
    ShowMenu(0);
  } else {
    Control->ControlInterface()->SeekToTitleChapter(t, 0);
    // After the seek to the title's first chapter, state 3 calls Stop and state 2 calls Play.
    // State 1 plays again below, once the controls are back on.
    if (was == 3)
      Stop();
    else if (was == 2)
      Play();
  }
  RefreshTitleInfo();
  EnablePlayControls(true);
  if (was == 1) Play();
}

void TframePlayer::RefreshTitleInfo() {
  if (!Control) return;
  const int t = static_cast<int>(Control->GetProperty(kDispIdTitle));
  // The player's zero-based title 2 shows as TitleText + " #3"; -1 shows MenuText.
  SetTitleName(t == -1 ? MenuText : TitleText + " #" + std::to_string(t + 1));
  ShowTime(lblDuration, std::trunc(Control->GetProperty(kDispIdDuration)));
  RefreshAudioStreams();
}

void TframePlayer::RefreshAudioStreams() {
  // Cleared first, so a missing control or a failed read leaves the list empty.
  AudioStreams.Clear();
  if (!Control || !Control->ControlInterface()) return;
  std::vector<std::int32_t> array;
  if (FAILED(Control->ControlInterface()->AudioGetStreams(&array))) return;
  for (std::uint16_t code : UsableAudioStreams(array))
    AudioStreams.AddObject("", reinterpret_cast<TObject*>(static_cast<std::uintptr_t>(code)));
}

int TframePlayer::CurrentAudioStream() {
  if (AudioStreams.Count() == 0 || !Control) return -1;
  return static_cast<int>(Control->GetProperty(kDispIdAudioStream));
}

void TframePlayer::SelectAudioStream(int Index) {
  if (!Control || Index < 0 || Index >= AudioStreamCount()) return;
  // Written only when it differs from the player's current stream.
  if (Index != static_cast<int>(Control->GetProperty(kDispIdAudioStream)))
    Control->SetProperty(kDispIdAudioStream, Index);
}

bool TframePlayer::SelectAudioStreamByLanguage(std::uint16_t LanguageCode, int Index) {
  // A negative Index wraps to a large unsigned value and fails the count test.
  const auto i = static_cast<std::uint16_t>(Index);
  if (i >= AudioStreamCount()) return false;
  if (static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(AudioStreams.Objects(i))) != LanguageCode)
    return false;
  SelectAudioStream(i);
  return true;
}

int TframePlayer::AvailableMenus() {
  if (!HasSource() || !Control) return 0;
  // Keeps bits 3 to 7 of the menu flags; ShowMenu tests these against the mk constants.
  return static_cast<int>(Control->GetProperty(kDispIdMenuFlags)) & 0xF8;
}

std::int16_t TframePlayer::OpenDvdFolder(const std::string& IfoPath, TStrings* List) {
  std::int16_t result = 0;
  CloseDvd();
  // The window that showed while the engine checked the DVD goes on with the preview's open: one
  // window from the start of the open to its end.
  if (!frmOpenProgress) frmOpenProgress = new TfrmOpenProgress(Application);
  // The shared window is reset for this open, and Pump lets it paint before the blocking
  // OpenFolder.
  frmOpenProgress->Cancelled = false;
  frmOpenProgress->btnCancel->SetEnabled(true);
  frmOpenProgress->lblPercent->SetVisible(true);
  frmOpenProgress->SetPercent(0);
  frmOpenProgress->ShowFile(IfoPath);
  frmOpenProgress->Show();
  Pump();
  // hr starts as a failure, so a missing control or interface takes the error branch and returns
  // 0.
  HRESULT hr = kHrOpenException;
  if (Control && Control->ControlInterface()) {
    const auto slash = IfoPath.rfind('/');
    // The control opens the folder, so the file name is cut at the last '/'. For example,
    // "/d/VIDEO_TS/VIDEO_TS.IFO" becomes "/d/VIDEO_TS"; a path without '/' goes as it is.
    hr = Control->ControlInterface()->OpenFolder(slash == std::string::npos ? IfoPath : IfoPath.substr(0, slash));
  }
  // Messages were pumped during the open, and the window may have been freed then, so the global
  // is read again.
  TfrmOpenProgress* progress = frmOpenProgress;
  // With Cancel disabled, a close request no longer counts as cancelling (FormClose checks
  // Enabled).
  if (progress) progress->btnCancel->SetEnabled(false);
  const bool cancelled = progress && progress->Cancelled;
  if (SUCCEEDED(hr) && !cancelled) {
    OpenKind = 11;
    PlayStateValue = 1;
    Stop();
    Control->SetProperty(kDispIdOpenReset, 0);
    RefreshTitleInfo();
    if (List) List->Clear();
    result = 1;
  } else {
    // Returns 1 opened, -1 cancelled, -2 protected, -3 region mismatch, and 0 for any other
    // failure. A cancel wins even if the open itself succeeded.
    result = cancelled ? -1 : hr == kHrProtected ? -2 : hr == kHrRegionMismatch ? -3 : 0;
    if (SUCCEEDED(hr) && Control) Control->ControlInterface()->CloseFolder();  // opened after a cancel
  }
  // Waits a fixed 100 ms through the program clock before returning.
  koa::CurrentClock().Sleep(std::chrono::milliseconds(100));
  return result;
}

void TframePlayer::SetOpenProgress(int Percent) {
  if (frmOpenProgress) frmOpenProgress->SetPercent(Percent);
}

void TframePlayer::SeekRelative(double Ms) {
  if (!HasSource() || !Control) return;
  const double d = Control->GetProperty(kDispIdDuration);
  if (d < 1) return;
  double p = Control->GetProperty(kDispIdPosition) + Ms;
  // Clamps to the title. For example, duration 60000 with position 59500 + 10000 seeks to 59999; a
  // result at or below 0 seeks to 0.
  if (p >= d)
    p = d - 1;
  else if (p <= 0)
    p = 0;
  Control->ControlInterface()->Seek(p);
  // The timer is off while paused, so it is run once by hand to move the bar and time.
  if (PlayStateValue == 2) tmrTimeTimer(nullptr);
}

void TframePlayer::ShowMenu(int Menu) {
  if (!HasSource() || MenuGuard || !Control) return;
  // Clear's destructor resets the guard on every return below.
  MenuGuard = true;
  struct Clear {
    ~Clear() { MenuGuard = false; }
  } clear;
  const int menus = AvailableMenus();
  const std::uint8_t was = PlayStateValue;
  bool shown = true;
  auto* c = Control->ControlInterface();
  if (menus == 0) {
    shown = false;
  } else if (Menu == 0) {
    // Menu 0 opens the first available of root, chapter, audio and sub-picture, and otherwise
    // angle.
    if (menus & mkRoot)
      c->MenuRoot();
    else if (menus & mkChapter)
      c->MenuChapter();
    else if (menus & mkAudio)
      c->MenuAudio();
    else if (menus & mkSubPicture)
      c->MenuSubPicture();
    else
      c->MenuAngle();
  } else if (menus & Menu) {
    // A named menu opens only if its flag is among the available ones; any other value leaves
    // shown false.
    switch (Menu) {
      case mkRoot: c->MenuRoot(); break;
      case mkSubPicture: c->MenuSubPicture(); break;
      case mkAudio: c->MenuAudio(); break;
      case mkAngle: c->MenuAngle(); break;
      case mkChapter: c->MenuChapter(); break;
      default: shown = false;
    }
  } else {
    shown = false;
  }
  if (shown) {
    if (was == 3)
      Stop();
    else if (was == 2)
      Play();
    SetTitleName(MenuText);
  } else {
    // When no menu opened, the display is refreshed through the source-change path.
    DVDPlayerChangeSource(Control);
  }
}

void TframePlayer::CloseOpenProgress() {
  if (!frmOpenProgress) return;
  TfrmOpenProgress* f = frmOpenProgress;
  // The global is nulled before Hide and delete, so nothing reached during them finds a window
  // being destroyed.
  frmOpenProgress = nullptr;
  f->Hide();
  delete f;
}

void TframePlayer::CloseDvd() {
  Stop();
  PlayerInitialised = false;
  PlayStateValue = 0;
  if (HasSource()) {
    OpenKind = 0;
    // The folder is closed only when a source is open, and OpenKind is reset with it.
    if (Control && Control->ControlInterface()) Control->ControlInterface()->CloseFolder();
  }
  AudioStreams.Clear();
  SetStatus(NoVideoText, nullptr);
  SetTitleName("");
  ShowTime(lblDuration, 0);
  EnablePlayControls(false);
}

void TframePlayer::EnablePlayControls(bool On) {
  acPlay->SetEnabled(On);
  acPause->SetEnabled(On);
  acStop->SetEnabled(On);
  // The status strip is disabled along with the three actions.
  pnlStatus->SetEnabled(On);
}

void TframePlayer::DVDPlayerParsingFile(TObject*, int Percent, std::int16_t* Cancel) {
  // Pumps before and after, so a Cancel click can arrive and the new percentage can paint during
  // the engine's parse.
  Pump();
  if (frmOpenProgress) {
    if (frmOpenProgress->Cancelled) {
      // -1 in Cancel asks the engine to stop parsing.
      if (Cancel) *Cancel = -1;
    } else {
      // Percent is scaled by OpenProgressScale / 100. For example, a scale of 50 shows 80 as 40%.
      frmOpenProgress->SetPercent(Percent * OpenProgressScale / 100);
    }
  }
  Pump();
}

// Progress of a video-file component's work shown in the open-progress window: the percentage goes
// into the gauge as it is (not scaled to the gauge's range) and into the percent label.
void TframePlayer::videoFileProcessVideoFile(TObject*, int, int Percent, bool& Cancel) {
  Pump();
  if (frmOpenProgress) {
    if (frmOpenProgress->Cancelled) {
      Cancel = true;
    } else {
      frmOpenProgress->sldProgress->SetPosition(Percent);
      frmOpenProgress->lblPercent->SetCaption(IntToText(Percent) + "%");
    }
  }
  Pump();
}

void TframePlayer::DVDPlayerPlayerInitialized(TObject*) {
  // The play controls turn on only once the engine reports it is initialised.
  PlayerInitialised = true;
  EnablePlayControls(true);
}

void TframePlayer::DVDPlayerChangeSource(TObject*) {
  if (!Control || !HasSource()) return;
  // Starts at 4:3, so these values stand if GetAspect leaves them unset; the aspect read is
  // written back to the player.
  LONG x = 4, y = 3;
  Control->ControlInterface()->GetAspect(&x, &y);
  Control->ControlInterface()->SetAspect(x, y);
  const int t = static_cast<int>(Control->GetProperty(kDispIdTitle)) + 1;
  const int c = static_cast<int>(Control->GetProperty(kDispIdChapter)) + 1;
  // Seeking is allowed only inside a title, never in a menu (t == 0).
  sldPos->SetEnabled(t > 0);
  RefreshAudioStreams();
  ShowPlayingTitle();
  // Passes the one-based title (0 for a menu), the one-based chapter and the player's audio stream
  // index.
  if (OnChangeSource) OnChangeSource(this, t, c, static_cast<int>(Control->GetProperty(kDispIdAudioStream)));
}

// The name and duration of what plays now. The player also moves on without a source change (from
// its first play into a title, or to the next title of the same title set), which a new cell shows.
void TframePlayer::ShowPlayingTitle() {
  // Reads Control without a check; each caller checks it first.
  const int t = static_cast<int>(Control->GetProperty(kDispIdTitle)) + 1;
  SetTitleName(t >= 1 ? TitleText + " #" + std::to_string(t) : MenuText);
  ShowTime(lblDuration, std::trunc(Control->GetProperty(kDispIdDuration)));
}

void TframePlayer::DVDPlayerChangeCell(TObject*) {
  if (!Control || !HasSource()) return;
  RefreshAudioStreams();
  ShowPlayingTitle();
  if (OnChangeCell)
    OnChangeCell(this, static_cast<int>(Control->GetProperty(kDispIdTitle)) + 1,
                 static_cast<int>(Control->GetProperty(kDispIdChapter)) + 1,
                 static_cast<int>(Control->GetProperty(kDispIdAudioStream)));
}

void TframePlayer::DVDPlayerPlayStop(TObject*) {
  if (!HasSource()) return;
  // At the end of play it goes to a menu, then plays on if it was playing.
  ShowMenu(0);
  if (PlayStateValue == 1) Play();
}

void TframePlayer::acPlayExecute(TObject*) {
  if (Seeking || !HasSource() || !Control) return;
  // The Ctrl+P shortcut moves to Pause and btnPlay now carries acPause, so one button and one key
  // toggle between the two.
  acPlay->SetShortCut(scNone);
  acPause->SetShortCut(ShortCut('P', {ssCtrl}));
  btnPlay->SetAction(acPause);
  Control->ControlInterface()->Play();
  PlayStateValue = 1;
  ShowPlayingTitle();  // a change while stopped was not shown
  if (Cover) Cover->SendToBack();
  // The seek bar is enabled only for a title; the player reports -1 for a menu.
  sldPos->SetEnabled(Control->GetProperty(kDispIdTitle) >= 0);
  SetStatus(PlayedText, imgStatusPlay);
  tmrTime->SetEnabled(true);
}

void TframePlayer::acPauseExecute(TObject*) {
  if (!HasSource() || !Control) return;
  tmrTime->SetEnabled(false);
  Control->ControlInterface()->Pause();
  PlayStateValue = 2;
  // A pause made by a seek-bar press leaves the button and status at Play; sldPosMouseUp uses that
  // to play on.
  if (Seeking) return;
  acPause->SetShortCut(scNone);
  acPlay->SetShortCut(ShortCut('P', {ssCtrl}));
  btnPlay->SetAction(acPlay);
  SetStatus(PausedText, imgStatusPause);
}

void TframePlayer::acStopExecute(TObject*) {
  if (!HasSource() || !Control) return;
  tmrTime->SetEnabled(false);
  sldPos->SetEnabled(false);
  // Stop in a menu reopens the menu; in a title it seeks to the start. Either way it then pauses.
  if (static_cast<int>(Control->GetProperty(kDispIdTitle)) == -1)
    ShowMenu(0);
  else
    Control->ControlInterface()->Seek(0);
  Control->ControlInterface()->Pause();
  PlayStateValue = 3;
  Control->SendToBack();
  sldPos->SetPosition(sldPos->Min());
  ShowTime(lblTime, 0);
  acPause->SetShortCut(scNone);
  acPlay->SetShortCut(ShortCut('P', {ssCtrl}));
  btnPlay->SetAction(acPlay);
  SetStatus(StoppedText, imgStatusStop);
}

void TframePlayer::tmrTimeTimer(TObject*) {
  if (Seeking || !Control) return;
  const double d = Control->GetProperty(kDispIdDuration);
  // A zero duration (a menu, or nothing loaded) shows the start.
  if (d == 0) {
    sldPos->SetPosition(sldPos->Min());
    ShowTime(lblTime, 0);
    return;
  }
  const double p = Control->GetProperty(kDispIdPosition);
  // A position past the duration is handled as the end of play.
  if (p > d) {
    DVDPlayerPlayStop(Control);
    return;
  }
  // Example: Max 194 with position 30000 of duration 60000 puts the thumb at 97.
  sldPos->SetPosition(static_cast<int>(p * sldPos->Max() / d));
  ShowTime(lblTime, std::trunc(p));
}

// The seek bar: a press anywhere pauses the preview and moves the thumb to the pointer (a release
// replayed at the press point makes the bar jump there), then a replayed press lets the bar go on
// dragging from there; every change while seeking moves the preview, and the release plays on
// when it was playing.
void TframePlayer::sldPosMouseDown(TObject*, TMouseButton, TShiftState Shift, int X, int Y) {
  // Ignores a press made without the left button, or one that arrives while a seek is already
  // running.
  if (Seeking || !Shift.Contains(ssLeft)) return;
  Seeking = true;
  Pause();
  SeekClick = true;
  // The bar reports the jump through OnChange, which seeks (Seeking is set).
  sldPos->Perform(WM_LBUTTONUP, 0, MakeLParam(X, Y));
  // SeekClick is set only around the replayed release, so sldPosMouseUp ignores that release and
  // Seeking stays on.
  SeekClick = false;
  // The replayed press starts the bar's own drag from the new thumb place.
  sldPos->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MakeLParam(X, Y));
}

void TframePlayer::sldPosMouseUp(TObject*, TMouseButton, TShiftState, int, int) {
  if (SeekClick || !Seeking) return;
  Seeking = false;
  // Plays on only if Play was active before; a seeking pause leaves acPause on btnPlay.
  if (btnPlay->Action() == acPause) Play();
}

void TframePlayer::sldPosChange(TObject*) {
  // Resizing skips the change raised when sldPosResize sets a new Max.
  if (Resizing || !Seeking || !Control || !HasSource()) return;
  const int max = std::max(1, sldPos->Max());
  // Example: duration 60000 with Max 194 and Position 97 seeks to 60000 / 194 * 97 = 30000.
  Control->ControlInterface()->Seek(Control->GetProperty(kDispIdDuration) / max * sldPos->Position());
  ShowTime(lblTime, std::trunc(Control->GetProperty(kDispIdPosition)));
}

void TframePlayer::sldPosResize(TObject*) {
  Resizing = true;
  // One value per pixel of the thumb's way.
  sldPos->SetMax(std::max(1, sldPos->TrackWidth() - sldPos->ThumbWidth()));
  // While playing or paused, re-places the thumb for the new range.
  if (PlayStateValue == 1 || PlayStateValue == 2) tmrTimeTimer(nullptr);
  Resizing = false;
}

void TframePlayer::frVolumeChange(TObject*) {
  if (Control) Control->SetProperty(kDispIdVolume, frVolume->Position());
}

// A press on the volume bar sets the volume under the pointer, then a replayed press lets the bar
// follow the mouse from there.
void TframePlayer::frVolumeMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  if (Button != mbLeft || frVolume->Width() <= 0) return;
  // Example: range 0 to 65535 and width 86, with X = 43, gives 65535 * 43 / 86 = 32767. The
  // product is taken in long long.
  const int v = frVolume->Min() + static_cast<int>((long long)(frVolume->Max() - frVolume->Min()) * X / frVolume->Width());
  // A press on the current value returns without setting it or replaying the press.
  if (v == frVolume->Position()) return;
  frVolume->SetPosition(v);
  frVolume->Perform(WM_LBUTTONDOWN, MK_LBUTTON, MakeLParam(X, Y));
}
