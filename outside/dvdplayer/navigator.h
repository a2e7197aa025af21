// The DVD navigation the player control plays through: libdvdnav (and libdvdread for the disc's
// tables) behind a small interface. The player runs it in a navigation server process of its own
// (koa-dvdnav-server) for the whole play, so that a disc whose damage leads libdvdnav astray (an
// abort, a fault, an endless loop) ends the preview and not the program; the fuzz target drives the
// same navigation in-process.
//
// Threads: a navigator is not safe for concurrent calls; the player calls it under its own lock.
#pragma once

#include <dvdnav/dvd_types.h>
#include <dvdnav/dvdnav_events.h>
#include <dvdread/nav_types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace koa::dvdplayer {

// A title's logical audio stream: its coding (the decoder's AudioCoding as a number) and its
// physical stream number in the packets.
struct NavAudioStream {
  int Coding = 0;
  int Physical = -1;
  bool Usable = false;
  bool operator==(const NavAudioStream&) const = default;
};

// What an open learns from the disc's tables.
struct NavDiscInfo {
  int TitleCount = 0;
  // The menus the disc has: 0x80 root, 0x40 subpicture, 0x20 audio, 0x10 angle, 0x08 chapter.
  int MenuFlags = 0;
  // Each title's audio streams, in title-table order.
  std::vector<std::vector<NavAudioStream>> AudioStreams;
};

// The navigation's state after a step or a command: what the player asks of it between blocks.
struct NavState {
  std::int32_t Title = 0;         // 1-based, 0 in a menu (or before the first block)
  std::int32_t Part = 0;          // 1-based
  std::int32_t Aspect = 0;        // libdvdnav's video aspect: 3 for 16:9
  std::int32_t AudioStream = -1;  // the active logical audio stream
  std::int32_t Button = 0;        // the highlighted menu button
  std::int32_t Reserved = 0;
  std::int64_t Time = -1;  // the current time in the title, 90 kHz
  double DurationMs = 0;   // of the current title, 0 in a menu
};

// The step of a navigation error; its Data holds the navigation's message.
constexpr int kNavError = -1;

// Whether the navigation reads on after a step without waiting for the player: not after a still, a
// wait, the end of play or an error, which the player answers (a skip, a jump) before anything else.
inline bool ReadsOnAfter(int Event) {
  return Event != DVDNAV_STILL_FRAME && Event != DVDNAV_WAIT && Event != DVDNAV_STOP && Event != kNavError;
}

// One step of the navigation: a block or an event (libdvdnav's DVDNAV_* numbers), its bytes, the
// state after it and, after a NAV packet, its presentation control information.
struct NavStep {
  int Event = 0;
  std::vector<std::uint8_t> Data;
  NavState State;
  bool HasPci = false;
  pci_t Pci{};
};

class Navigator {
 public:
  virtual ~Navigator() = default;
  // Opens a DVD-Video folder after checking its tables. False with why when the disc is refused or
  // the navigation failed.
  virtual bool Open(const std::string& Folder, NavDiscInfo* Info, std::string* Why) = 0;
  // Starts the open of Folder where the navigation runs on its own, so that the caller can do other
  // work meanwhile; Open with the same folder then takes its answer.
  virtual void StartOpen(const std::string& Folder) {}
  // Appends the next steps to Steps: at least one, more while the navigation reads on (see
  // ReadsOnAfter; a navigation error is a step too, kNavError). False, with why, when no disc is open
  // or the navigation is lost. AtMoves: Moves() when the steps were handed out; steps handed out
  // before a later move belong to the place left behind.
  virtual bool Next(std::vector<NavStep>* Steps, std::string* Why, std::uint64_t* AtMoves) = 0;
  // How many commands have moved the play (time search, part play, menu call, a pressed button).
  // Safe to call while another thread is inside Next.
  virtual std::uint64_t Moves() const = 0;
  virtual bool StillSkip() = 0;
  virtual bool WaitSkip() = 0;
  // Commands that move the play; each gives the state after it.
  virtual bool TimeSearch(std::uint64_t Time90k, NavState* State) = 0;
  virtual bool PartPlay(int Title, int Part, NavState* State) = 0;
  // A menu by libdvdnav's DVDMenuID_t; a disc without a root menu shows its title menu for it.
  virtual bool MenuCall(int Menu, NavState* State) = 0;
  // Selects a menu button of Pci, the highlight information of the VOBU the user sees (the
  // navigation may already have read past it); Activate also presses it. False when the navigation
  // takes no such button there.
  virtual bool SelectButton(const pci_t& Pci, int Button, NavState* State) = 0;
  virtual bool ActivateButton(const pci_t& Pci, int Button, NavState* State) = 0;
  // Queries and settings.
  virtual bool State(NavState* State) = 0;
  virtual std::uint16_t AudioStreamLanguage(int Stream) = 0;  // 0xFFFF when unknown
  virtual bool SelectAudioLanguage(const std::string& Code) = 0;
  // The navigation is gone for good (its process ended or stopped answering); why, for the log.
  virtual bool Lost(std::string* Why) const = 0;
  // Handler is called once when the navigation ends by itself (its server exits or its connection
  // closes), also while nobody asks it anything, so that a paused play learns of it at once. Called
  // from a thread of the navigator's own with none of its locks held, or at once when it has ended
  // already; the navigator's destructor waits for a call under way. A navigation in this process
  // never ends by itself: the default does nothing.
  virtual void OnLost(std::function<void()> Handler) {}
};

// libdvdnav in this process.
std::unique_ptr<Navigator> CreateLocalNavigator();

// libdvdnav in a navigation server process started now from Server (a path to koa-dvdnav-server;
// when empty, the one found beside this program, see FindNavigationServer). A server that cannot be
// started gives a navigator that is lost from the start.
std::unique_ptr<Navigator> StartNavigationServer(const std::string& Server = {});

// The navigation server beside the running program: its folder, its folder's ../lib/koadisctwin
// (the installed layout) or ../lib; "" when none holds it.
std::string FindNavigationServer();

// Serves one client on Fd with a local navigator until the client closes its end. The server's main.
int ServeNavigation(int Fd);

// The area and colours of a menu button in a PCI, checked against the table (a damaged NAV pack may
// name a button past it). False when there is no such button.
struct ButtonArea {
  int Sx = 0, Sy = 0, Ex = 0, Ey = 0;
  std::uint32_t Palette = 0;
};
bool ButtonAreaOf(const pci_t& Pci, int Button, bool Pressed, ButtonArea* Area);

// The menu button of a PCI under a point of the full-size picture plane, as the navigation finds it
// (of the buttons whose area holds the point, the one whose centre is nearest): its number, or 0 when
// the PCI has no buttons or none holds the point.
int ButtonAt(const pci_t& Pci, int X, int Y);

}  // namespace koa::dvdplayer
