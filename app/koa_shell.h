// The shell unit of the program's utilities: a folder-selection dialog whose options keep the user
// from choosing folders on some kinds of drive, and helpers for item identifier lists.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/shell/browse_dialog.h"
#include "platform/win32/shell/shell_folder.h"

namespace KOAUTILS {

// The OK button is disabled when the selected folder ...
enum KOASelDirParam : std::uint8_t {
  NoRemovable = 0,  // lies on a removable drive
  NoCdRom = 1,      // lies on a CD/DVD drive
  NoRamDisk = 2,    // lies on a RAM disk (tmpfs, ramfs)
  NoNetwork = 3,    // lies on a network drive, or on no listed drive at all
  NoDriveRoot = 4,  // is the root (mount point) of its drive
  NoShortcut = 5,   // is a symbolic link or a .desktop link
  NoReadOnly = 6,   // is read-only (owner write bit clear, or a read-only drive)
};

// A set of KOASelDirParam values, one bit each (one byte).
struct KOASelDirParams {
  std::uint8_t bits = 0;
  KOASelDirParams() = default;
  KOASelDirParams(std::initializer_list<KOASelDirParam> values) {
    for (auto v : values) bits |= static_cast<std::uint8_t>(1u << v);
  }
  bool Contains(KOASelDirParam v) const { return bits & (1u << v); }
};

// What the dialog's callback receives: the path (the start folder on entry) and the caller's options.
struct TKOABrowseRecord {
  char Path[MAX_PATH] = {};
  const KOASelDirParams* Options = nullptr;
};

// Shows the folder dialog starting at Directory; on OK Directory becomes the chosen folder. A start
// folder too long for the record opens the dialog without a preselection.
bool SelectDirectory(const std::string& Caption, std::string& Directory, KOASelDirParams Options, void* Owner);
int BrowseCallback(BrowseWindow* Wnd, UINT uMsg, std::intptr_t lParam, std::intptr_t lpData);

int ImageIndex(LPCITEMIDLIST List, bool Large, bool Open);
bool IsFolder(IShellFolder* Folder, LPCITEMIDLIST List);
bool HasChildrenFolders(IShellFolder* Folder, LPCITEMIDLIST List);
// The item's name ("0" when the folder cannot tell it).
std::string DisplayName(IShellFolder* Folder, LPCITEMIDLIST List, bool ForParsing);
// The name of the last item of an absolute list, asked of its parent folder.
std::string DisplayNameABS(IShellFolder* Folder, LPCITEMIDLIST List, bool ForParsing);

LPITEMIDLIST CreatePIDL(int Size);
void DisposePIDL(LPCITEMIDLIST List);
LPCITEMIDLIST NextPIDL(LPCITEMIDLIST List);
int PIDLSize(LPCITEMIDLIST List);
LPITEMIDLIST CopyPIDL(LPCITEMIDLIST List);
// A one-item list holding a copy of Item and a terminator, from Allocator.
LPITEMIDLIST CopyITEMID(IMalloc* Allocator, LPCITEMIDLIST Item);
LPCITEMIDLIST StripLastID(LPCITEMIDLIST List);
LPITEMIDLIST ConcatPIDLs(LPCITEMIDLIST First, LPCITEMIDLIST Second);

}  // namespace KOAUTILS
