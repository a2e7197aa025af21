// TframePlayer: the preview pane. It wraps the DVD player control into a small player (Play/Pause,
// Stop, seek bar, volume, status line), opens a DVD folder with the open-progress window, moves the
// preview to a title, an audio stream or a menu for the main window, and reports every cell change.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/workflow/windows/player_ctrl.h"
#include "platform/i18n/lang.h"
#include "platform/skin/skinctrls.h"
#include "platform/skin/skinextras.h"
#include "platform/vcl/vcl.h"

using TChangeCellEvent = std::function<void(koa::vcl::TObject* Sender, int Title, int Chapter, int AudioStream)>;

enum MenuKind : int { mkRoot = 128, mkSubPicture = 64, mkAudio = 32, mkAngle = 16, mkChapter = 8 };

// "hh:mm:ss" of a time in milliseconds (negative counts as 0).
std::string FormatTime(double Ms);
// The usable streams of an audio stream array: one language code per element whose flag is set.
std::vector<std::uint16_t> UsableAudioStreams(const std::vector<std::int32_t>& Array);

class TframePlayer : public koa::vcl::TFrame {
 public:
  explicit TframePlayer(koa::vcl::TComponent* AOwner);
  ~TframePlayer() override;

  koa::vcl::TButton* btnPlay;
  koa::vcl::TButton* btnStop;
  koa::vcl::TPanel* pnlPlayer;
  koa::vcl::TPanel* pnlStatus;
  koa::vcl::TShape* shpDelimiter;
  koa::vcl::TImage* imgStatus;
  koa::vcl::TLabel* lblStatus;
  koa::vcl::TLabel* lblTime;
  koa::vcl::TLabel* lblDuration;
  koa::vcl::TLabel* lblDelimiter;
  koa::vcl::TLabel* lblName;
  koa::vcl::TImage* imgStatusPlay;
  koa::vcl::TImage* imgStatusPause;
  koa::vcl::TImage* imgStatusStop;
  koa::skin::TspSkinTrackBar* sldPos;
  koa::skin::TspSkinTrackBar* frVolume;
  koa::vcl::TTimer* tmrTime;
  koa::vcl::TActionList* aclActions;
  koa::vcl::TAction* acPlay;
  koa::vcl::TAction* acPause;
  koa::vcl::TAction* acStop;
  koa::i18n::TsiLang* siLang;

  TCDVDPlayerCtrl3* Control = nullptr;
  koa::vcl::TLabel *StatusShadow, *TimeShadow, *DurationShadow, *DelimiterShadow, *NameShadow;
  bool Resizing = false, Seeking = false, SeekClick = false;
  bool PlayerInitialised = false;
  int OpenKind = 0;
  std::uint8_t PlayStateValue = 0;
  koa::vcl::TControl* Cover = nullptr;
  koa::vcl::TStringList AudioStreams;  // object: the stream's language code
  std::string NoVideoText = "No video", PlayedText = "Played", StoppedText = "Stopped", PausedText = "Paused",
              TitleText = "Title", MenuText = "Menu";
  TChangeCellEvent OnChangeCell;
  TChangeCellEvent OnChangeSource;
  int OpenProgressScale = 100;

  void AttachPlayer(TCDVDPlayerCtrl3* AControl);
  bool HasSource() const { return OpenKind != 0; }
  int CurrentTitle();
  void SelectTitle(int Title);
  void GoToTitle(int Title);
  void RefreshTitleInfo();
  void RefreshAudioStreams();
  int AudioStreamCount() const { return AudioStreams.Count(); }
  int CurrentAudioStream();
  void SelectAudioStream(int Index);
  bool SelectAudioStreamByLanguage(std::uint16_t LanguageCode, int Index);
  std::uint8_t PlayState() const { return PlayStateValue; }
  int AvailableMenus();
  std::int16_t OpenDvdFolder(const std::string& IfoPath, koa::vcl::TStrings* List);
  void Play() { acPlayExecute(nullptr); }
  void Pause() { acPauseExecute(nullptr); }
  void Stop() { acStopExecute(nullptr); }
  void SetOpenProgress(int Percent);
  void SeekRelative(double Milliseconds);
  void ShowMenu(int Menu);
  void CloseOpenProgress();
  void CloseDvd();
  void EnablePlayControls(bool On);

  void DVDPlayerParsingFile(koa::vcl::TObject* Sender, int Percent, std::int16_t* Cancel);
  // Shows the name and duration of the title or menu that plays.
  void ShowPlayingTitle();
  // Handler for a video-file component's progress event; no component of the frame raises it.
  void videoFileProcessVideoFile(koa::vcl::TObject* Sender, int ID, int Percent, bool& Cancel);
  void DVDPlayerPlayerInitialized(koa::vcl::TObject* Sender);
  void DVDPlayerChangeSource(koa::vcl::TObject* Sender);
  void DVDPlayerChangeCell(koa::vcl::TObject* Sender);
  void DVDPlayerPlayStop(koa::vcl::TObject* Sender);
  void tmrTimeTimer(koa::vcl::TObject* Sender);
  void sldPosChange(koa::vcl::TObject* Sender);
  void sldPosMouseDown(koa::vcl::TObject* Sender, koa::vcl::TMouseButton Button, koa::vcl::TShiftState Shift, int X,
                       int Y);
  void sldPosMouseUp(koa::vcl::TObject* Sender, koa::vcl::TMouseButton Button, koa::vcl::TShiftState Shift, int X,
                     int Y);
  void sldPosResize(koa::vcl::TObject* Sender);
  void acPlayExecute(koa::vcl::TObject* Sender);
  void acPauseExecute(koa::vcl::TObject* Sender);
  void acStopExecute(koa::vcl::TObject* Sender);
  void frVolumeChange(koa::vcl::TObject* Sender);
  void frVolumeMouseDown(koa::vcl::TObject* Sender, koa::vcl::TMouseButton Button, koa::vcl::TShiftState Shift,
                         int X, int Y);

 private:
  void ShowTime(koa::vcl::TLabel* Label, double Ms);
  void SetStatus(const std::string& Text, koa::vcl::TImage* Picture);
  void SetTitleName(const std::string& Text);
  void Shadow(koa::vcl::TLabel* Label, koa::vcl::TLabel* ShadowLabel);
  void LayOutTimes();
};

