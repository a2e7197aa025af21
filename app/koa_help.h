// Help launching: one help file shown in the help viewer, started as a separate process without
// waiting. At most one viewer of this namespace runs: each new request ends the one it started
// before. The viewer is a compiled-HTML-help viewer found on PATH (xchm, kchmviewer), else the
// desktop's program for the file (xdg-open, which cannot be ended later).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace KOAHelp {

// 0: the file always opens at its start page (topics are ignored); 1: a non-empty topic is opened;
// 2: as 1, but when the online help cannot be reached the page "::/NoConnection.htm" opens instead.
using KOAHelpType = std::uint8_t;

extern KOAHelpType helpType;
extern std::string filePath;
// The viewer that Show started last, 0 when there is none to end.
extern std::uint32_t hhProcessId;

// Where the online help lives (help type 2 checks that it can be reached).
extern const char* const OnlineHelpAddress;

// The viewer program that help files open in: xchm or kchmviewer when one is on PATH, else xdg-open.
std::string ViewerProgram();
// The command that shows page Page (such as "/fixhelp/e55.htm"; empty: the start page) of help file
// File in that viewer. xchm is given the page's context number ContextId when the file has one for
// it (0 or more), else the page in a URL of the file ("file:/FILE#xchm:/PAGE"); kchmviewer takes the
// page by its path beside the file; xdg-open opens the file at its start page.
std::vector<std::string> ViewerCommand(const std::string& File, const std::string& Page, int ContextId = -1);
// What a viewer's process needs in its environment ("NAME=value" entries) to show the help's pages
// as pages: the argument vector's program names the viewer.
std::vector<std::string> ViewerEnvironment(const std::vector<std::string>& Command);

void Initialize(const std::string& FilePath, KOAHelpType HelpType);
void Show(const std::string& Topic);
void Deinitialize();
std::string GetPath();

// Seams for tests: how the viewer starts (answers the new process id, 0 when it did not start),
// how it is ended, and whether the online help can be reached. Null restores the system's.
using ViewerStarter = std::function<std::uint32_t(const std::vector<std::string>& argv)>;
using ViewerEnder = std::function<void(std::uint32_t pid)>;
using ConnectionCheck = std::function<bool(const std::string& address)>;
void SetViewerHooks(ViewerStarter start, ViewerEnder end, ConnectionCheck connected);

}  // namespace KOAHelp
