// The folder-browse dialog: a modal dialog with a folder tree, a status line, a "Make New Folder"
// button and OK/Cancel. The caller's callback hears BFFM_INITIALIZED once the dialog is up and
// BFFM_SELCHANGED for every selected folder, and talks back by sending BFFM_ENABLEOK,
// BFFM_SETSELECTIONA and BFFM_SETSTATUSTEXTA to the dialog window it was given. Tests replace the
// dialog with a hook that plays the user's part.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/win32/shell/shell_folder.h"

// The dialog window a browse callback talks to.
class BrowseWindow {
 public:
  virtual std::intptr_t SendMessage(UINT msg, std::uintptr_t wParam, std::intptr_t lParam) = 0;
  // Keeps the window above other windows, without moving or sizing it.
  virtual void MakeTopMost() = 0;

 protected:
  ~BrowseWindow() = default;
};

constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
constexpr UINT BIF_STATUSTEXT = 0x0004;
constexpr UINT BIF_NEWDIALOGSTYLE = 0x0040;
constexpr UINT BFFM_INITIALIZED = 1;
constexpr UINT BFFM_SELCHANGED = 2;
constexpr UINT BFFM_SETSTATUSTEXTA = 0x0400 + 100;
constexpr UINT BFFM_ENABLEOK = 0x0400 + 101;
constexpr UINT BFFM_SETSELECTIONA = 0x0400 + 102;

// lParam of BFFM_SELCHANGED is the selected folder's absolute list; lpData is BROWSEINFO::lParam.
using BFFCALLBACK = int (*)(BrowseWindow* hwnd, UINT uMsg, std::intptr_t lParam, std::intptr_t lpData);

struct BROWSEINFO {
  void* hwndOwner = nullptr;
  LPCITEMIDLIST pidlRoot = nullptr;  // null: the desktop
  char* pszDisplayName = nullptr;    // MAX_PATH bytes: receives the chosen folder's name
  const char* lpszTitle = nullptr;
  UINT ulFlags = 0;
  BFFCALLBACK lpfn = nullptr;
  std::intptr_t lParam = 0;
  int iImage = 0;
};

// Shows the dialog; the chosen folder's absolute list (the caller frees it), or null on cancel.
LPITEMIDLIST SHBrowseForFolder(BROWSEINFO* bi);

namespace koa::shell {
// Replaces the dialog (tests); an empty function brings the dialog back.
using BrowseForFolderHook = std::function<LPITEMIDLIST(BROWSEINFO& bi)>;
void SetBrowseForFolderHook(BrowseForFolderHook hook);
}  // namespace koa::shell
