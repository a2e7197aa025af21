// The shell namespace: the desktop at the root; under it Home, Computer (one item per drive),
// Network (the network drives), Trash, Settings (an empty folder; nothing on this system
// corresponds to it) and the entries of the user's desktop folder; under drives and file-system
// folders their entries. Folders are reached as IShellFolder objects from the desktop folder.
//
// Names are raw bytes. The in-folder name of a file-system entry is exactly its file name, so callers
// may build paths from it. Parsing names: absolute paths for drives and entries, the home folder's
// path for Home, "computer:///", "network:///", "trash:///" and "settings:///" for the virtual
// folders, the desktop folder's path for the desktop. Parsing a path always goes through Computer and
// the drive holding it.
#pragma once

#include <climits>
#include <optional>
#include <string>

#include "platform/win32/shell/idlist.h"
#include "platform/win32/shell/shell_drives.h"

// Enumeration flags.
constexpr DWORD SHCONTF_FOLDERS = 0x20;
constexpr DWORD SHCONTF_NONFOLDERS = 0x40;
constexpr DWORD SHCONTF_INCLUDEHIDDEN = 0x80;
// Display-name kinds.
constexpr DWORD SHGDN_NORMAL = 0x0000;
constexpr DWORD SHGDN_INFOLDER = 0x0001;
constexpr DWORD SHGDN_FORPARSING = 0x8000;
// Attributes.
constexpr ULONG SFGAO_LINK = 0x00010000;
constexpr ULONG SFGAO_READONLY = 0x00040000;
constexpr ULONG SFGAO_FOLDER = 0x20000000;
constexpr ULONG SFGAO_FILESYSTEM = 0x40000000;
constexpr ULONG SFGAO_HASSUBFOLDER = 0x80000000;
// Special folders.
constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_CONTROLS = 0x0003;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_BITBUCKET = 0x000A;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_DRIVES = 0x0011;
constexpr int CSIDL_NETWORK = 0x0012;

constexpr UINT STRRET_WSTR = 0;
constexpr UINT STRRET_OFFSET = 1;
constexpr UINT STRRET_CSTR = 2;
// The 8-bit buffer of a STRRET: a longer name comes as a wide string.
constexpr size_t STRRET_CSTR_CHARS = 260;
// The longest path the system takes, with its terminating zero: the size of every path buffer the
// shell hands out or fills.
constexpr size_t MAX_PATH = PATH_MAX;

struct STRRET {
  UINT uType;
  union {
    char16_t* pOleStr;  // from the shell allocator; the receiver frees it
    UINT uOffset;       // of 8-bit text inside the item list the name was asked for
    char cStr[STRRET_CSTR_CHARS];
  };
};

struct IEnumIDList : IUnknown {
  KOA_INTERFACE_ID("000214F2-0000-0000-C000-000000000046");
  // Hands out up to celt relative lists (the caller frees them); S_FALSE when fewer remain.
  virtual HRESULT Next(ULONG celt, LPITEMIDLIST* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;

 protected:
  ~IEnumIDList() = default;
};

struct IShellFolder : IUnknown {
  KOA_INTERFACE_ID("000214E6-0000-0000-C000-000000000046");
  // A display name (relative to this folder) to a list relative to this folder.
  virtual HRESULT ParseDisplayName(void* hwnd, const char* name, LPITEMIDLIST* ppidl) = 0;
  virtual HRESULT EnumObjects(void* hwnd, DWORD flags, IEnumIDList** ppenum) = 0;
  virtual HRESULT BindToObject(LPCITEMIDLIST pidl, REFIID riid, void** ppv) = 0;
  // The signed 16-bit order code in the low word of a success result: negative, 0 (the very same
  // item) or positive.
  virtual HRESULT CompareIDs(std::intptr_t lParam, LPCITEMIDLIST pidl1, LPCITEMIDLIST pidl2) = 0;
  // Attributes common to the items; *inout names the ones asked for and receives the answer.
  virtual HRESULT GetAttributesOf(UINT count, LPCITEMIDLIST* apidl, ULONG* inout) = 0;
  virtual HRESULT GetDisplayNameOf(LPCITEMIDLIST pidl, DWORD flags, STRRET* name) = 0;

 protected:
  ~IShellFolder() = default;
};
inline constexpr const IID& IID_IShellFolder = IShellFolder::iid;

HRESULT SHGetDesktopFolder(IShellFolder** ppshf);
HRESULT SHGetSpecialFolderLocation(void* hwnd, int csidl, LPITEMIDLIST* ppidl);
// The file-system path of an absolute list into a buffer of MAX_PATH; false for virtual items and
// paths that do not fit.
bool SHGetPathFromIDList(LPCITEMIDLIST pidl, char* path);

constexpr UINT SHGFI_SMALLICON = 0x0001;
constexpr UINT SHGFI_OPENICON = 0x0002;
constexpr UINT SHGFI_PIDL = 0x0008;
constexpr UINT SHGFI_TYPENAME = 0x0400;
constexpr UINT SHGFI_ATTRIBUTES = 0x0800;
constexpr UINT SHGFI_SYSICONINDEX = 0x4000;

struct SHFILEINFO {
  int iIcon;
  DWORD dwAttributes;
  char szDisplayName[MAX_PATH];
  char szTypeName[80];
};
// path is an absolute path, or with SHGFI_PIDL an absolute list. Answers 0 on failure; with
// SHGFI_SYSICONINDEX the (non-zero) system image list token; else non-zero.
uintptr_t SHGetFileInfo(const void* path, DWORD fileAttributes, SHFILEINFO* info, UINT size, UINT flags);

namespace koa::shell {

// The system image list: one index per icon name (a themed icon name), the same in the small and
// the large list. Windows attach pictures by name.
int SystemIconIndex(const std::string& icon_name);
std::string SystemIconName(int index);

// The file-system path of an absolute list; none for virtual folders and lists not of this namespace.
std::optional<std::string> PathOfIDList(LPCITEMIDLIST pidl);
// The parsing name of an absolute list (see the header comment); empty for a list not of this namespace.
std::string ParsingNameOf(LPCITEMIDLIST pidl);
// An absolute list from a parsing name; null when the name does not name an existing item.
LPITEMIDLIST ParseAbsolute(const std::string& name);
// Text of a STRRET (frees a wide string); "0"-free: the caller decides what a failure reads. An
// offset is checked against the size of pidl before it is read.
bool StrRetToString(STRRET& name, LPCITEMIDLIST pidl, std::string& out);
// The order code of a CompareIDs result.
inline short CompareCode(HRESULT hr) {
  return static_cast<short>(static_cast<std::uint32_t>(hr) & 0xFFFF);
}

// The places the namespace stands on, read from the XDG configuration each time.
std::string DesktopPath();
std::string HomePath();
std::string TrashPath();

}  // namespace koa::shell
