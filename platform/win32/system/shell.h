// The shell's "execute" call: opens a document or link, or starts a program with parameters. Links
// and documents go to the desktop's opener; programs are started from an argument vector, never
// through a shell.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace koa::sys {

constexpr int SW_SHOWNORMAL = 1;

// Returns a value greater than 32 on success, as the system's call does; 2 when nothing could be
// started. verb may be null or empty (the default verb, "open"). "The desktop's opener" is
// xdg-open, or `gio open` where only GLib's tool is installed.
//  - file a link, or a path (holding a '/') of a document or folder: the desktop's opener with it;
//    a path is never executed, whatever its mode bits say
//  - file "IExplore" or "netscape" (browsers this system does not have): the opener with params
//  - any other file: the program of that name on PATH with params as its single argument (none
//    when empty); a program that is not installed falls back to the opener with params when
//    params is a link.
int ShellExecuteA(void* owner, const char* verb, const char* file, const char* params, const char* directory,
                  int show);

// How programs are started (tests record instead). Answers whether the program started.
using ShellLauncher = std::function<bool(const std::vector<std::string>& argv)>;
void SetShellLauncher(ShellLauncher launcher);
// Whether a program name is found on PATH (tests may replace it too).
using ProgramLookup = std::function<bool(const std::string& name)>;
void SetProgramLookup(ProgramLookup lookup);

}  // namespace koa::sys
