// The checks run before a copy starts, in their fixed order; the first failure ends them with one
// message. They also clear old VIDEO_TS/AUDIO_TS folders from the folder the copy will write into,
// after asking, and only once every other check has passed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/workflow/main_texts.h"
#include "app/workflow/source_info.h"
#include "platform/win32/system/drives.h"

struct CopyCheckState {
  int CopyMode = 0;            // a koa::engine::CopyMode
  bool AnyTitleTicked = true;  // kCopyCustom: a title node after the menu node is ticked
  bool NoDvdOpened = true;
  const SourceInfo* Source = nullptr;
  const SourceInfo* Target = nullptr;
  std::string DvdFolderPath;  // the open DVD's VIDEO_TS folder
  std::string TempFolder;     // in: the temporary folder's text; out: normalised
  std::string DestinationProblem;
  double DiscCapacity = 0;  // MB
  int OutputSizeMB = 0;
  double InputSizeKB = 0;
  // A target drive that is a file standing in for a disc ("stdio:" pseudo-drive): that file. The
  // image written into it takes space too when it lies on the work folder's file system.
  std::string TargetImageFile;
  // out: the folders the check made for a burn's temporary folder, the deepest first (none when it
  // was there already); the caller removes those left empty after the job.
  std::vector<std::string> MadeTempFolders;
};

// What a copy needs on the work folder's file system, in MB: the smaller of the output size and the
// input and a tenth (the engine writes the copy straight into its files, so its peak is the copy
// itself), or, for a burn whose image is written on that file system, the finished copy and its
// image side by side, whichever is more.
double CopySpaceNeededMB(int OutputSizeMB, double InputSizeMB, bool ImageOnWorkFileSystem);

struct CopyCheckServices {
  std::function<bool()> IsProtected;          // the engine's DVD_PROTECTED answer
  std::function<void()> ShowProtectedNotice;  // the copy result 209
  std::function<bool(const std::string& Question)> AskYesNo;
  std::function<void(const std::string& Message)> Warn;
  std::function<std::optional<std::uint64_t>(const std::string& Folder)> FreeBytes;
  std::function<koa::sys::DriveType(const std::string& Path)> DriveTypeOf;
  // Whether two paths (or their nearest existing folders) lie on one file system.
  std::function<bool(const std::string& A, const std::string& B)> SameFileSystem;
  // Deletes the content of each of the folders Names in Parent, keeping the folders; Parent is
  // resolved once for all of them, and nothing is deleted through a link.
  std::function<bool(const std::string& Parent, const std::vector<std::string>& Names)> DeleteContents;
};
// The services as the program uses them (message boxes excepted).
CopyCheckServices SystemCopyCheckServices();

// Problem + "!\n\n" + action + ".".
std::string ComposeMessage(const std::string& Problem, const std::string& Action, bool FinalStop = true);
// Makes the folder a copy writes into (and the folders on the way), by the rule every output of the
// program follows: nothing is made or written through a symbolic link another user made in a shared
// folder. False when Path is no folder after; *Why ("PATH is a symbolic link ...") when that rule
// refused it, else empty.
bool MakeOutputFolder(const std::string& Path, std::string* Why);
// "/tmp/x//" -> "/tmp/x"; "//" -> "/" (the root stays a folder).
std::string NormaliseTempFolder(const std::string& Text);

bool CheckBeforeCopy(const TMainWindowTexts& Texts, CopyCheckState& State, const CopyCheckServices& Services);
