// The DVD player control: plays a DVD-Video folder with its menus over libdvdnav, decoding the MPEG-2
// picture with libavcodec on a worker thread. The preview frame drives it through the members below;
// properties that have no member are read and written by their dispatch identifiers.
//
// Threads: every member is called on the GUI thread. OnParsingFile is raised synchronously inside
// OpenFolder; every other event and each decoded picture comes from the worker thread, and the
// program-side wrapper carries them over to the GUI thread.
//
// Inside, a reader thread reads and decodes the disc (libdvdnav in a server process, libavcodec), a presenter
// thread shows each picture when the clock reaches it, with the subpicture and the highlighted menu button
// drawn over it, and a sound thread plays the chosen audio stream; while sound plays, the clock follows it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "outside/dvdplayer/audio_output.h"
#include "platform/com/types.h"

namespace koa::dvdplayer {

// Dispatch identifiers of the control's properties.
enum PlayerDispId : int {
  kDispIdPosition = 170,     // double, ms
  kDispIdDuration = 180,     // double, ms, of the current title
  kDispIdOpenReset = 220,    // integer
  kDispIdVolume = 350,       // 0..65535
  kDispIdTitleCount = 500,   // integer
  kDispIdTitle = 503,        // 0-based, -1 in a menu
  kDispIdChapter = 521,      // 0-based
  kDispIdAudioStream = 531,  // index into the available streams
  kDispIdMenuFlags = 656,    // 0x80 root, 0x40 subpicture, 0x20 audio, 0x10 angle, 0x08 chapter
};

// HRESULTs of OpenFolder beside S_OK and E_FAIL.
constexpr HRESULT kHrProtected = static_cast<HRESULT>(0x80040601);
constexpr HRESULT kHrRegionMismatch = static_cast<HRESULT>(0x80040602);
constexpr HRESULT kHrOpenException = static_cast<HRESULT>(0x80040300);

struct PlayerEvents {
  std::function<void(int Percent, std::int16_t* Cancel)> OnParsingFile;  // GUI thread, inside OpenFolder
  std::function<void()> OnPlayerInitialized;                             // once per open
  std::function<void()> OnChangeSource;                                  // domain or title change
  std::function<void()> OnChangeCell;                                    // each cell
  std::function<void()> OnPlayStop;                                      // end of play
  // A decoded picture: 32-bit xRGB rows, and the display aspect (4:3 or 16:9).
  std::function<void(const std::uint8_t* Rgb, int Width, int Height, int Stride, int AspectX, int AspectY)>
      OnFrame;
};

class IDVDPlayerCtrl3 {
 public:
  virtual HRESULT OpenFolder(const std::string& Folder) = 0;
  virtual HRESULT CloseFolder() = 0;
  virtual HRESULT Play() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Seek(double Milliseconds) = 0;
  virtual HRESULT SeekToTitleChapter(LONG Title, LONG Chapter) = 0;
  // One element per stream: language code in the low 16 bits, flag (1 usable) in the high 16 bits.
  virtual HRESULT AudioGetStreams(std::vector<std::int32_t>* Streams) = 0;
  virtual HRESULT GetAspect(LONG* X, LONG* Y) = 0;
  virtual HRESULT SetAspect(LONG X, LONG Y) = 0;
  virtual HRESULT MenuRoot() = 0;
  virtual HRESULT MenuChapter() = 0;
  virtual HRESULT MenuAudio() = 0;
  virtual HRESULT MenuSubPicture() = 0;
  virtual HRESULT MenuAngle() = 0;
  // Activates the menu button under a point of the picture (picture pixels).
  virtual HRESULT MouseActivate(LONG X, LONG Y) = 0;
  // Highlights the menu button under a point of the picture (the mouse moving over it).
  virtual HRESULT MouseSelect(LONG X, LONG Y) = 0;
  virtual HRESULT GetProperty(int DispId, double* Value) = 0;
  virtual HRESULT PutProperty(int DispId, double Value) = 0;
  virtual void SetEvents(PlayerEvents Events) = 0;
  virtual ~IDVDPlayerCtrl3() = default;
};

class Navigator;

struct PlayerOptions {
  // Makes the sound output, once per open; the system's output when empty. No output, or one that
  // cannot be opened, plays the pictures on the wall clock without sound (and says so in the log).
  std::function<std::unique_ptr<AudioSink>()> MakeAudioSink = CreateSystemAudioSink;
  // Where the control's few messages go (standard error when empty).
  std::function<void(const std::string& Line)> Log;
  // Starts the navigation for one disc; empty: a navigation server process (StartNavigationServer),
  // so that a disc that leads the navigation astray ends the preview ("cannot preview") and not the
  // program. The player starts one ahead of each open.
  std::function<std::unique_ptr<Navigator>()> MakeNavigator;
};

// The real control.
std::unique_ptr<IDVDPlayerCtrl3> CreateDvdNavPlayer(PlayerOptions Options = {});

// The menu flags of a DVD folder from its IFOs (the first title set's menus, as the control reports
// them right after an open); 0 when it cannot be read.
int ReadMenuFlags(const std::string& VideoTsFolder);

}  // namespace koa::dvdplayer
