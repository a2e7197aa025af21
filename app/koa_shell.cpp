/*
 * Shows the shell's folder-browse dialog and filters what it lets the user pick. SelectDirectory
 * fills a TKOABrowseRecord with the start folder and the caller's options and hands the record's
 * address to the dialog, which passes it to BrowseCallback on each event. The callback preselects
 * the start folder and, on each selection change, turns OK off for folders the options rule out.
 * The remaining functions wrap item identifier lists: names and attributes asked of a shell
 * folder, and copying, joining and freeing lists with the shell's allocator.
 */
#include "app/koa_shell.h"

#include <cstring>

#include "platform/win32/shell/shell_drives.h"

namespace KOAUTILS {

using koa::shell::IDListPtr;

namespace {

// A path without its trailing '/' ("/" stays "/").
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Sending 0 as the enable flag turns the dialog's OK button off.
void DisableOk(BrowseWindow* wnd) { wnd->SendMessage(BFFM_ENABLEOK, 0, 0); }

}  // namespace

int BrowseCallback(BrowseWindow* Wnd, UINT uMsg, std::intptr_t lParam, std::intptr_t lpData) {
  if (!Wnd) return 0;
  // lpData is the record address that SelectDirectory put in the dialog's lParam.
  auto* record = reinterpret_cast<TKOABrowseRecord*>(lpData);
  try {
    if (uMsg == BFFM_INITIALIZED) {
      Wnd->MakeTopMost();
      // A wParam of 1 says that lParam is a path text rather than an item list; an empty start
      // path leaves the dialog's own selection.
      if (record && record->Path[0])
        Wnd->SendMessage(BFFM_SETSELECTIONA, 1, reinterpret_cast<std::intptr_t>(record->Path));
    } else if (uMsg == BFFM_SELCHANGED) {
      char path[MAX_PATH];
      // A selection that has no file-system path, or a call without a record, disables OK.
      if (!record || !SHGetPathFromIDList(reinterpret_cast<LPCITEMIDLIST>(lParam), path)) {
        DisableOk(Wnd);
        return 0;
      }
      // When no options are given, none apply.
      const KOASelDirParams options = record->Options ? *record->Options : KOASelDirParams{};
      const auto drive = koa::shell::DriveOfPath(path);
      // A path on no listed drive takes DRIVE_NO_ROOT_DIR and is treated like a network drive
      // under NoNetwork. For example, the options {NoCdRom} set bit 1<<1 = 2, so any folder on a
      // CD drive turns OK off.
      const unsigned type = drive ? drive->type : koa::shell::DRIVE_NO_ROOT_DIR;
      bool disable = (type == koa::shell::DRIVE_REMOVABLE && options.Contains(NoRemovable)) ||
                     (type == koa::shell::DRIVE_CDROM && options.Contains(NoCdRom)) ||
                     (type == koa::shell::DRIVE_RAMDISK && options.Contains(NoRamDisk)) ||
                     ((type == koa::shell::DRIVE_REMOTE || type == koa::shell::DRIVE_NO_ROOT_DIR) &&
                      options.Contains(NoNetwork));
      // With the drive root "/mnt/usb", a selected "/mnt/usb/" trims to "/mnt/usb" and counts as
      // the root.
      if (!disable && options.Contains(NoDriveRoot) && drive && WithoutTrailingSlash(path) == drive->root)
        disable = true;
      if (!disable && (options.Contains(NoShortcut) || options.Contains(NoReadOnly))) {
        SHFILEINFO info{};
        // Attributes are asked for only when one of these two options is set, and a failed lookup
        // leaves the folder allowed.
        if (SHGetFileInfo(path, 0, &info, sizeof info, SHGFI_ATTRIBUTES)) {
          disable = (options.Contains(NoShortcut) && (info.dwAttributes & SFGAO_LINK)) ||
                    (options.Contains(NoReadOnly) && (info.dwAttributes & SFGAO_READONLY));
        }
      }
      // Only an allowed folder shows its path in the status line, which BIF_STATUSTEXT gives the
      // dialog.
      if (disable) DisableOk(Wnd);
      else Wnd->SendMessage(BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<std::intptr_t>(path));
    }
  } catch (...) {
    // Nothing may escape into the dialog that called us: a folder that cannot be examined leaves
    // OK and the status line as they were.
  }
  return 0;
}

bool SelectDirectory(const std::string& Caption, std::string& Directory, KOASelDirParams Options, void* Owner) {
  try {
    TKOABrowseRecord record;
    // A start folder cut short would name another folder: it is then not preselected.
    if (Directory.size() < MAX_PATH) std::memcpy(record.Path, Directory.c_str(), Directory.size() + 1);
    // Points at the by-value parameter, which lives until the modal SHBrowseForFolder returns.
    record.Options = &Options;
    IMalloc* allocator = nullptr;
    // The same allocator frees the chosen list below, so it is fetched before the dialog opens and
    // released on every later path.
    if (FAILED(SHGetMalloc(&allocator)) || !allocator) return false;
    char display_name[MAX_PATH] = {};
    BROWSEINFO bi;
    bi.hwndOwner = Owner;
    bi.pszDisplayName = display_name;
    bi.lpszTitle = Caption.c_str();
    bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT | BIF_NEWDIALOGSTYLE;
    bi.lpfn = &BrowseCallback;
    bi.lParam = reinterpret_cast<std::intptr_t>(&record);
    // Null on cancel, in which case Directory stays as given and the answer is false.
    LPITEMIDLIST chosen = SHBrowseForFolder(&bi);
    bool ok = false;
    if (chosen) {
      char path[MAX_PATH];
      // A chosen item without a file-system path also leaves Directory unchanged.
      if (SHGetPathFromIDList(chosen, path)) {
        Directory = path;
        ok = true;
      }
      allocator->Free(chosen);
    }
    allocator->Release();
    return ok;
  } catch (...) {
    return false;
  }
}

// Open asks for the icon of an opened folder, and Large false asks for the small one. The answer
// indexes the system image list, and -1 comes only from a thrown exception.
int ImageIndex(LPCITEMIDLIST List, bool Large, bool Open) {
  try {
    SHFILEINFO info{};
    UINT flags = SHGFI_SYSICONINDEX | SHGFI_PIDL;
    if (Open) flags |= SHGFI_OPENICON;
    if (!Large) flags |= SHGFI_SMALLICON;
    SHGetFileInfo(List, 0, &info, sizeof info, flags);
    return info.iIcon;
  } catch (...) {
    return -1;
  }
}

static bool HasAttribute(IShellFolder* Folder, LPCITEMIDLIST List, ULONG attribute) {
  if (!Folder || !List) return false;
  // attrs goes in holding the attribute asked about and comes back holding those that apply, so
  // the mask test reads just that bit.
  ULONG attrs = attribute;
  return SUCCEEDED(Folder->GetAttributesOf(1, &List, &attrs)) && (attrs & attribute);
}

bool IsFolder(IShellFolder* Folder, LPCITEMIDLIST List) { return HasAttribute(Folder, List, SFGAO_FOLDER); }

bool HasChildrenFolders(IShellFolder* Folder, LPCITEMIDLIST List) {
  return HasAttribute(Folder, List, SFGAO_HASSUBFOLDER);
}

std::string DisplayName(IShellFolder* Folder, LPCITEMIDLIST List, bool ForParsing) {
  // "0" stands for an unknown name, whether there is no folder, no list or a failed lookup.
  if (!Folder || !List) return "0";
  STRRET name;
  std::memset(&name, 0, sizeof name);
  if (FAILED(Folder->GetDisplayNameOf(List, ForParsing ? SHGDN_FORPARSING : SHGDN_NORMAL, &name))) return "0";
  std::string out;
  // An offset is checked against the list's size before the text is read.
  return koa::shell::StrRetToString(name, List, out) ? out : "0";
}

std::string DisplayNameABS(IShellFolder* Folder, LPCITEMIDLIST List, bool ForParsing) {
  LPCITEMIDLIST last = StripLastID(List);
  if (last && Folder) {
    // The parent as a copy: the caller's list is never cut, not even for a moment.
    IDListPtr parent(koa::shell::CopyIDListPrefix(List, koa::shell::IDListCount(List) - 1));
    IShellFolder* parent_folder = nullptr;
    if (parent &&
        SUCCEEDED(Folder->BindToObject(parent.get(), IID_IShellFolder, reinterpret_cast<void**>(&parent_folder))) &&
        parent_folder) {
      std::string name = DisplayName(parent_folder, last, ForParsing);
      // The bound parent is released once its name has been read.
      parent_folder->Release();
      return name;
    }
  }
  return DisplayName(Folder, List, ForParsing);
}

LPITEMIDLIST CreatePIDL(int Size) {
  // A size of 0 or below gives null rather than an empty block.
  if (Size <= 0) return nullptr;
  return koa::shell::AllocIDList(static_cast<size_t>(Size));
}

void DisposePIDL(LPCITEMIDLIST List) {
  if (!List) return;
  IMalloc* m = nullptr;
  // The list must come from the shell allocator, which frees it here; null is ignored.
  if (SUCCEEDED(SHGetMalloc(&m)) && m) {
    m->Free(const_cast<ITEMIDLIST*>(List));
    m->Release();
  }
}

LPCITEMIDLIST NextPIDL(LPCITEMIDLIST List) { return koa::shell::NextItem(List); }

int PIDLSize(LPCITEMIDLIST List) { return static_cast<int>(koa::shell::IDListSize(List)); }

LPITEMIDLIST CopyPIDL(LPCITEMIDLIST List) { return koa::shell::CopyIDList(List); }

LPITEMIDLIST CopyITEMID(IMalloc* Allocator, LPCITEMIDLIST Item) {
  if (!Allocator || !Item) return nullptr;
  // cb counts the item's bytes including its own size field, and two more bytes hold the zero size
  // that ends the list. For example, cb 10 allocates 12 bytes, with bytes 10 and 11 set to zero.
  const size_t cb = Item->mkid.cb;
  auto* p = static_cast<std::uint8_t*>(Allocator->Alloc(cb + 2));
  if (!p) return nullptr;
  std::memcpy(p, Item, cb);
  p[cb] = p[cb + 1] = 0;  // a terminator, never the bytes that follow the item
  return reinterpret_cast<LPITEMIDLIST>(p);
}

LPCITEMIDLIST StripLastID(LPCITEMIDLIST List) { return koa::shell::LastItem(List); }

LPITEMIDLIST ConcatPIDLs(LPCITEMIDLIST First, LPCITEMIDLIST Second) {
  // Even with no Second the result is a new list for the caller to free: a copy of First, or null
  // when both lists are null.
  if (!Second) return First ? CopyPIDL(First) : nullptr;
  return koa::shell::ConcatIDList(First, Second);
}

}  // namespace KOAUTILS
