// Entries of the source and target lists and the list operations that need no window.
//
// A drive entry carries the drive's device node; its root is the drive's current mount point. A folder
// entry's text is the folder path ending in '/'. Paths compare exactly; only the DVD names VIDEO_TS,
// VIDEO_TS.IFO and AUDIO_TS compare without case (an ISO 9660 mount shows them in lower case).
#pragma once

#include <cstdint>
#include <string>

#include "platform/vcl/classes.h"

enum SourceKind : std::int32_t { DriveEntry = 100, FolderEntry = 101, BrowseEntry = 102, CaptionEntry = 103 };

class SourceInfo : public koa::vcl::TObject {
 public:
  SourceInfo(SourceKind kind, std::string text, std::string device = {})
      : Kind(kind), Text(std::move(text)), Device(std::move(device)) {}
  SourceKind Kind;
  std::string Text;
  std::string Device;  // drive entries: "/dev/sr0"
};

// The entry at Index, or null.
SourceInfo* EntryAt(const koa::vcl::TStrings& Items, int Index);
// Appends an entry that the list owns.
int AppendEntry(koa::vcl::TStrings& Items, SourceKind Kind, const std::string& Text, const std::string& Device = {});
// Frees every entry and empties the list.
void FreeEntries(koa::vcl::TStrings& Items);

// Drops trailing '/'; a last component VIDEO_TS (any case) gives its parent. Always ends in '/'.
std::string NormaliseDvdFolder(const std::string& Path);
// The entry of the folder (after normalisation), or a new folder entry at the top of the recent group,
// with its caption when the group is new; the oldest of more than three is dropped and freed.
int AddRecentPath(koa::vcl::TStrings& Items, const std::string& Path, const std::string& RecentCaption);

// The DVD's VIDEO_TS.IFO under Folder: Folder/VIDEO_TS.IFO, else Folder/VIDEO_TS/VIDEO_TS.IFO, names
// found without case. "" when there is none.
std::string FindDvdIfo(const std::string& Folder);
// The entry name in Folder that equals Name without case ("" when none).
std::string FindNameNoCase(const std::string& Folder, const std::string& Name);

// Nearest entry that is not a caption from Index going by Step (+1/-1), Index itself excluded; -1 if none.
int NextSelectable(const koa::vcl::TStrings& Items, int Index, int Step);
