/*
 * Implements the shell namespace over the POSIX file system. Resolve walks an absolute item list
 * from the desktop root and turns it into a place (desktop, one of the virtual folders, or a
 * file-system path), and almost every query goes through it. Folder is the IShellFolder for one
 * absolute list: it resolves its list once at construction and resolves its children by joining
 * their relative lists onto it. EnumList hands enumerated items to the caller one time only.
 * ParseAbsolute turns a path into a list through the desktop folder, Computer and the drive
 * holding the path, then lets the drive folder check each component on disk. The icon table is
 * shared process-wide under a mutex.
 */
#include "platform/win32/shell/shell_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/utf.h"
#include "platform/win32/shell/desktop_link.h"
#include "platform/win32/system/files.h"

namespace koa::shell {
namespace {

// The one order of the virtual folders: it sets their rank when sorting, the order the desktop
// lists them in, and the URIs ParseAbsolute accepts.
constexpr std::string_view kVirtualOrder[] = {kVirtualHome, kVirtualComputer, kVirtualNetwork, kVirtualTrash,
                                              kVirtualSettings};

// Index of a virtual key in kVirtualOrder; an unknown key ranks after all five (5), so it sorts
// last.
int VirtualRank(std::string_view key) {
  for (size_t i = 0; i < std::size(kVirtualOrder); ++i)
    if (kVirtualOrder[i] == key) return static_cast<int>(i);
  return static_cast<int>(std::size(kVirtualOrder));
}

// Shown name of a virtual folder; a key not in the list is shown as it stands.
std::string VirtualLabel(std::string_view key) {
  if (key == kVirtualHome) return "Home";
  if (key == kVirtualComputer) return "Computer";
  if (key == kVirtualNetwork) return "Network";
  if (key == kVirtualTrash) return "Trash";
  if (key == kVirtualSettings) return "Settings";
  return std::string(key);
}

std::string VirtualUri(std::string_view key) {
  return std::string(key) + ":///";
}

// Folds ASCII letters only; bytes outside 'A'..'Z', including those of multi-byte UTF-8, are
// compared unchanged.
char Fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-folded byte order first, then the shorter name first, then the exact bytes. For example
// "abc" against "ABC" folds equal with equal lengths, and exact comparison puts "ABC" first
// because 'A' (0x41) is below 'a' (0x61). Bytes compare as unsigned, so names with bytes of 0x80
// or above sort after ASCII ones.
int CompareNames(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Names differing only in letter case are different items: the exact bytes decide.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// One decoded item. name is a string_view, not a copy of the text.
struct Item {
  ItemKind kind;
  std::uint8_t flags;
  std::string_view name;
};

// Reads an item of this namespace for comparing or showing it (see ReadItemFast).
bool Read(LPCITEMIDLIST p, Item& it) {
  // A null list reads as false, so comparisons refuse it.
  return p && ReadItemFast(&p->mkid, it.kind, it.flags, it.name);
}

// Order of two items of one folder: virtual folders first in their fixed order, then drives, then
// folders before files, then names ignoring case, then the exact bytes.
int CompareItems(const Item& a, const Item& b) {
  // The numeric order of ItemKind gives the group order; only virtual items are then ranked by
  // key.
  if (a.kind != b.kind) return static_cast<int>(a.kind) < static_cast<int>(b.kind) ? -1 : 1;
  if (a.kind == ItemKind::kVirtual) {
    const int ra = VirtualRank(a.name), rb = VirtualRank(b.name);
    if (ra != rb) return ra < rb ? -1 : 1;
  }
  // Directory and symlink-to-directory entries both carry kFlagDirectory, so both sort with
  // folders.
  const bool da = a.flags & kFlagDirectory, db = b.flags & kFlagDirectory;
  if (da != db) return da ? -1 : 1;
  return CompareNames(a.name, b.name);
}

// Where an absolute list leads.
// kNoMedium: an optical drive without a disc (its path is the device node): a folder with nothing in
// it until a disc is mounted, when the drive is known by the disc's mount point.
enum class Place { kDesktop, kComputer, kNetwork, kSettings, kFileSystem, kNoMedium, kInvalid };
// The result of walking a list. path is built step by step, and last and trash_root describe only
// the final item.
struct Resolved {
  Place place = Place::kInvalid;
  std::string path;  // for kFileSystem (and for an entry that is a file)
  Item last{};       // the last item, when there is one
  bool has_last = false;
  bool trash_root = false;
};

// Walks the items from the desktop. Each item must fit the place reached so far, and any mismatch
// gives kInvalid. For example [Computer, Drive "/", Entry "etc"] goes desktop, then kComputer,
// then kFileSystem with "/", then "/etc" with no doubled slash. A null list is kInvalid, and an
// empty list stays kDesktop with has_last false.
Resolved Resolve(LPCITEMIDLIST pidl) {
  Resolved r;
  if (!pidl) return r;
  r.place = Place::kDesktop;
  int depth = 0;
  for (LPCITEMIDLIST p = pidl; p->mkid.cb; p = NextItem(p), ++depth) {
    Item it;
    // A name that becomes a path is read whole: a zero byte inside it would cut the path short.
    if (!ReadItem(&p->mkid, it.kind, it.flags, it.name)) return Resolved{};
    r.last = it;
    r.has_last = true;
    // Cleared on every item so that an entry under Trash is no longer the Trash root.
    r.trash_root = false;
    switch (r.place) {
      case Place::kDesktop:
        if (it.kind == ItemKind::kVirtual) {
          if (it.name == kVirtualHome) {
            r.place = Place::kFileSystem;
            r.path = HomePath();
          } else if (it.name == kVirtualTrash) {
            r.place = Place::kFileSystem;
            r.path = TrashPath();
            r.trash_root = true;
          } else if (it.name == kVirtualComputer) {
            r.place = Place::kComputer;
          } else if (it.name == kVirtualNetwork) {
            r.place = Place::kNetwork;
          } else if (it.name == kVirtualSettings) {
            r.place = Place::kSettings;
          } else {
            return Resolved{};
          }
        } else if (it.kind == ItemKind::kEntry) {
          r.place = Place::kFileSystem;
          r.path = DesktopPath() + "/" + std::string(it.name);
        } else {
          return Resolved{};
        }
        break;
      case Place::kComputer:
      case Place::kNetwork:
        // Drives must be absolute roots. Under Network the same rule applies; which drives are
        // listed is decided in EnumObjects.
        if (it.kind != ItemKind::kDrive || it.name.empty() || it.name[0] != '/') return Resolved{};
        r.path = std::string(it.name);
        r.place = IsEmptyDriveRoot(r.path) ? Place::kNoMedium : Place::kFileSystem;
        break;
      case Place::kFileSystem:
        if (it.kind != ItemKind::kEntry) return Resolved{};
        if (r.path != "/") r.path += '/';
        r.path.append(it.name);
        break;
      // Settings and a drive without a disc have no children, so any item below them makes the
      // list invalid.
      default:
        return Resolved{};
    }
  }
  return r;
}

// "/" reads "File System", an empty optical drive reads "CD/DVD Drive (<last component>)", and any
// other root reads as its last component, e.g. "/media/usb" gives "usb".
std::string DriveLabel(std::string_view root) {
  if (root == "/") return "File System";
  if (IsEmptyDriveRoot(std::string(root)))
    return "CD/DVD Drive (" + std::string(root.substr(root.rfind('/') + 1)) + ")";
  const size_t slash = root.rfind('/');
  return std::string(root.substr(slash + 1));
}

// The item for a directory entry; false when it is gone.
bool EntryItem(int dirfd, const char* name, unsigned char d_type, std::uint8_t& flags) {
  // A known d_type other than a link is taken as is with no system call: DT_DIR sets
  // kFlagDirectory, and every other type leaves no flags. Unknown types and links are stat'ed.
  flags = 0;
  struct stat st;
  if (d_type == DT_UNKNOWN || d_type == DT_LNK) {
    // lstat first so a symlink is seen as one; failure means the entry vanished since readdir,
    // which is the only false result.
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      flags |= kFlagSymlink;
      // The target is then followed; a broken link or one to a non-directory stays a file that
      // carries kFlagSymlink.
      if (fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode)) flags |= kFlagDirectory;
    } else if (S_ISDIR(st.st_mode)) {
      flags |= kFlagDirectory;
    }
  } else if (d_type == DT_DIR) {
    flags |= kFlagDirectory;
  }
  return true;
}

// Stops at the first subdirectory found; an unreadable folder counts as having none.
bool HasSubfolder(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    std::uint8_t flags;
    if (EntryItem(dirfd(d), e->d_name, e->d_type, flags) && (flags & kFlagDirectory)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// Whether a .desktop file is a link: "[Desktop Entry]" with "Type=Link".
bool IsDesktopLink(const std::string& path) {
  return ReadDesktopLink(path).is_link;
}

// A path on no known drive is not read-only.
bool OnReadOnlyDrive(const std::string& path) {
  const auto d = DriveOfPath(path);
  return d && d->read_only;
}

// The attributes of an item; only those asked for are worked out where that takes system calls.
ULONG AttributesOf(const Resolved& r, ULONG asked = ~0u) {
  // The default ~0u works out every attribute, as SHGetFileInfo does. Callers pass *inout so that
  // costly checks (directory scans, stat, .desktop reads) run only for bits they asked for.
  ULONG a = 0;
  // The desktop root, reached only through an empty list.
  if (!r.has_last) return SFGAO_FOLDER | SFGAO_HASSUBFOLDER | SFGAO_FILESYSTEM;  // the desktop
  const Item& it = r.last;
  if (it.kind == ItemKind::kVirtual) {
    a |= SFGAO_FOLDER;
    // Settings lists nothing, so only it lacks the subfolder bit; only Home and Trash stand on a
    // real path.
    if (it.name != kVirtualSettings) a |= SFGAO_HASSUBFOLDER;
    if (it.name == kVirtualHome || it.name == kVirtualTrash) a |= SFGAO_FILESYSTEM;
    return a;
  }
  a |= SFGAO_FILESYSTEM;
  if (it.kind == ItemKind::kDrive) {
    // Drives are not scanned: touching a network or automounted file system can hang or mount it.
    a |= SFGAO_FOLDER | SFGAO_HASSUBFOLDER;
    if ((asked & SFGAO_READONLY) && OnReadOnlyDrive(r.path)) a |= SFGAO_READONLY;
    return a;
  }
  if (it.flags & kFlagDirectory) {
    a |= SFGAO_FOLDER;
    if ((asked & SFGAO_HASSUBFOLDER) && HasSubfolder(r.path)) a |= SFGAO_HASSUBFOLDER;
  }
  // A symlink is a link without reading it; a regular file is one only if it is a .desktop link
  // file.
  if (it.flags & kFlagSymlink)
    a |= SFGAO_LINK;
  else if ((asked & SFGAO_LINK) && !(it.flags & kFlagDirectory) && IsDesktopLink(r.path))
    a |= SFGAO_LINK;
  if (asked & SFGAO_READONLY) {
    struct stat st;
    // Read-only when the owner's write bit is clear or the drive is mounted read-only; stat
    // follows symlinks, so a link reports its target.
    if (stat(r.path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) a |= SFGAO_READONLY;
    if (OnReadOnlyDrive(r.path)) a |= SFGAO_READONLY;
  }
  return a;
}

HRESULT SetStrRet(STRRET* out, const std::string& s) {
  // A name shorter than the buffer fits with its terminator, e.g. 259 bytes plus the zero fill all
  // 260.
  if (s.size() < STRRET_CSTR_CHARS) {
    out->uType = STRRET_CSTR;
    std::memcpy(out->cStr, s.c_str(), s.size() + 1);
    return S_OK;
  }
  // Too long for the 8-bit buffer: UTF-16, where a byte that is not UTF-8 is kept as U+DC00 + the
  // byte, so a name taken back to 8-bit text is the file's name again, as a short one is.
  const std::u16string w = com::Utf16FromPath(s);
  // Allocated with the shell allocator because the receiver frees it, as StrRetToString does with
  // CoTaskMemFree.
  auto* p = static_cast<char16_t*>(CoTaskMemAlloc((w.size() + 1) * sizeof(char16_t)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(char16_t));
  out->uType = STRRET_WSTR;
  out->pOleStr = p;
  return S_OK;
}

// Enumerator over lists gathered in advance by EnumObjects. It starts with one reference owned by
// the caller of EnumObjects, and deletes itself when the count reaches zero.
class EnumList final : public IEnumIDList {
 public:
  explicit EnumList(std::vector<IDListPtr> items) : items_(std::move(items)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IEnumIDList::iid) {
      *ppv = static_cast<IEnumIDList*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT Next(ULONG celt, LPITEMIDLIST* rgelt, ULONG* fetched) override {
    if (!rgelt) return E_POINTER;
    ULONG n = 0;
    // Each list is handed over, not copied: an enumeration is read once.
    while (n < celt && pos_ < items_.size()) rgelt[n++] = items_[pos_++].release();
    if (fetched) *fetched = n;
    // S_FALSE when fewer than celt remained; *fetched tells how many were written.
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    // Skipped lists stay owned by items_ and are freed with the enumerator.
    pos_ = std::min(items_.size(), pos_ + celt);
    return pos_ < items_.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    if (pos_ != 0) return E_NOTIMPL;  // handed-over lists are not kept
    return S_OK;
  }

 private:
  ~EnumList() = default;
  std::vector<IDListPtr> items_;
  size_t pos_ = 0;
  std::atomic<ULONG> refs_{1};
};

// IShellFolder for one absolute list. where_ is resolved once in the constructor from abs_, which
// must be initialised first, as the member order ensures. A folder whose list did not resolve has
// Valid() false.
class Folder final : public IShellFolder {
 public:
  explicit Folder(IDListPtr abs) : abs_(std::move(abs)), where_(Resolve(abs_.get())) {}
  bool Valid() const { return where_.place != Place::kInvalid; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IShellFolder::iid) {
      *ppv = static_cast<IShellFolder*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // On the desktop a name is an absolute parsing name. In a file-system folder it is a relative
  // path whose components are checked one by one, and every other place refuses names.
  HRESULT ParseDisplayName(void*, const char* name, LPITEMIDLIST* ppidl) override {
    if (!ppidl) return E_POINTER;
    *ppidl = nullptr;
    if (!name) return E_INVALIDARG;
    if (where_.place == Place::kDesktop) {
      *ppidl = ParseAbsolute(name);
      return *ppidl ? S_OK : E_INVALIDARG;
    }
    if (where_.place != Place::kFileSystem) return E_INVALIDARG;
    // A name relative to this folder: its components, each checked on disk.
    std::string_view rest(name);
    std::string path = where_.path;
    IDListPtr out(AllocIDList(2));
    // A null out (failed allocation or concatenation) ends the loop, and the check after it turns
    // that into E_INVALIDARG.
    while (!rest.empty() && out) {
      const size_t slash = rest.find('/');
      const std::string_view comp = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      // Empty components from "a//b" or a trailing '/' are skipped; "." and ".." are refused so a
      // list never climbs out of its folder.
      if (comp.empty()) continue;
      if (comp == "." || comp == "..") return E_INVALIDARG;
      std::string parent = path;
      path += (path == "/" ? "" : "/");
      path.append(comp);
      // Each component is looked up inside its parent's directory descriptor; DT_UNKNOWN makes
      // EntryItem stat it, so a missing name fails and a symlink gets its flags.
      const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return E_INVALIDARG;
      std::uint8_t flags;
      const std::string c(comp);
      const bool ok = EntryItem(fd, c.c_str(), DT_UNKNOWN, flags);
      close(fd);
      if (!ok) return E_INVALIDARG;
      IDListPtr item(MakeItem(ItemKind::kEntry, flags, comp));
      if (!item) return E_INVALIDARG;
      out.reset(ConcatIDList(out.get(), item.get()));
    }
    // A name of slashes only adds no item and is refused.
    if (!out || IDListCount(out.get()) == 0) return E_INVALIDARG;
    *ppidl = out.release();
    return S_OK;
  }

  HRESULT EnumObjects(void*, DWORD flags, IEnumIDList** ppenum) override {
    if (!ppenum) return E_POINTER;
    *ppenum = nullptr;
    std::vector<IDListPtr> items;
    // Each flag only filters; with neither SHCONTF_FOLDERS nor SHCONTF_NONFOLDERS nothing is
    // listed.
    const bool folders = flags & SHCONTF_FOLDERS, files = flags & SHCONTF_NONFOLDERS,
               hidden = flags & SHCONTF_INCLUDEHIDDEN;
    switch (where_.place) {
      case Place::kDesktop: {
        if (folders)
          for (auto key : kVirtualOrder) items.emplace_back(MakeItem(ItemKind::kVirtual, 0, key));
        const std::string desk = DesktopPath();
        // When the desktop folder is the home folder its entries are not repeated on the desktop;
        // they stay reachable through Home.
        if (desk != HomePath() && !ListEntries(desk, folders, files, hidden, items)) {
          // A missing desktop folder lists the virtual folders alone.
        }
        break;
      }
      case Place::kComputer:
      case Place::kNetwork:
        if (folders)
          for (const auto& d : Drives())
            if (where_.place == Place::kComputer || d.type == DRIVE_REMOTE)
              items.emplace_back(MakeItem(ItemKind::kDrive, kFlagDirectory, d.root));
        break;
      case Place::kSettings:
      case Place::kNoMedium:
        break;
      case Place::kFileSystem:
        if (!ListEntries(where_.path, folders, files, hidden, items)) return E_FAIL;
        break;
      default:
        return E_FAIL;
    }
    // MakeItem may give null; such items are dropped so the enumerator never hands out a null
    // list.
    items.erase(std::remove_if(items.begin(), items.end(), [](const IDListPtr& p) { return !p; }),
                items.end());
    *ppenum = new EnumList(std::move(items));
    return S_OK;
  }

  // Joins the relative list onto this folder's list and binds a new Folder to the result. The new
  // folder's own reference is dropped after QueryInterface, so on success the caller holds the
  // only one, and on failure the folder is deleted.
  HRESULT BindToObject(LPCITEMIDLIST pidl, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!pidl) return E_INVALIDARG;
    IDListPtr abs(ConcatIDList(abs_.get(), pidl));
    if (!abs) return E_OUTOFMEMORY;
    auto* f = new Folder(std::move(abs));
    HRESULT hr = E_FAIL;
    if (f->Valid() && f->IsFolderPlace()) hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
  }

  // Compares level by level with CompareItems; at the first difference the sign goes in the low
  // word, e.g. -1 becomes 0xFFFF, which CompareCode reads back as -1. When all shared levels are
  // equal, the shorter list comes first.
  HRESULT CompareIDs(std::intptr_t, LPCITEMIDLIST a, LPCITEMIDLIST b) override {
    if (!a || !b) return E_INVALIDARG;
    while (a->mkid.cb && b->mkid.cb) {
      Item x, y;
      if (!Read(a, x) || !Read(b, y)) return E_INVALIDARG;
      if (const int c = CompareItems(x, y)) return static_cast<HRESULT>(static_cast<std::uint16_t>(c));
      a = NextItem(a);
      b = NextItem(b);
    }
    if (!a->mkid.cb && !b->mkid.cb) return S_OK;
    return static_cast<HRESULT>(static_cast<std::uint16_t>(a->mkid.cb ? 1 : -1));
  }

  HRESULT GetAttributesOf(UINT count, LPCITEMIDLIST* apidl, ULONG* inout) override {
    if (!inout) return E_POINTER;
    // Whether an entry is a folder is in its item: no path is worked out for that alone.
    Item it;
    // Fast path: only SFGAO_FOLDER asked, one single-level entry of a file-system folder; the
    // item's own flag answers it without building a path.
    if (count == 1 && apidl && (*inout & ~SFGAO_FOLDER) == 0 && Read(apidl[0], it) &&
        IDListCount(apidl[0]) == 1 && it.kind == ItemKind::kEntry && where_.place == Place::kFileSystem) {
      *inout &= (it.flags & kFlagDirectory) ? SFGAO_FOLDER : 0;
      return S_OK;
    }
    // Starts from all bits and keeps only those every item has. With count 0 the folder itself is
    // described.
    ULONG common = ~0u;
    for (UINT i = 0; i < count; ++i) {
      IDListPtr abs(ConcatIDList(abs_.get(), apidl ? apidl[i] : nullptr));
      const Resolved r = Resolve(abs.get());
      if (r.place == Place::kInvalid) return E_INVALIDARG;
      common &= AttributesOf(r, *inout);
    }
    *inout &= (count ? common : AttributesOf(where_, *inout));
    return S_OK;
  }

  HRESULT GetDisplayNameOf(LPCITEMIDLIST pidl, DWORD flags, STRRET* out) override {
    if (!pidl || !out) return E_POINTER;
    Item first;
    // A display name for a single-level entry of a file-system folder or the desktop is its file
    // name, read straight from the item by offset.
    if (!(flags & SHGDN_FORPARSING) && Read(pidl, first) && first.kind == ItemKind::kEntry &&
        IDListCount(pidl) == 1 && (where_.place == Place::kFileSystem || where_.place == Place::kDesktop)) {
      // An entry's name in its folder is the file name itself, where it lies in the item.
      out->uType = STRRET_OFFSET;
      out->uOffset = kItemNameOffset;
      return S_OK;
    }
    IDListPtr abs(ConcatIDList(abs_.get(), pidl));
    const Resolved r = Resolve(abs.get());
    if (r.place == Place::kInvalid) return E_INVALIDARG;
    const bool parsing = flags & SHGDN_FORPARSING;
    // A full parsing name is asked for the whole absolute list, not the relative one.
    if (parsing && !(flags & SHGDN_INFOLDER)) return SetStrRet(out, ParsingNameOf(abs.get()));
    if (!r.has_last) return SetStrRet(out, parsing ? DesktopPath() : "Desktop");
    const Item& it = r.last;
    // Reached for a single-level entry when the in-folder parsing name is asked; the name is read
    // from the item by offset, since the relative list is what the receiver holds.
    if (it.kind == ItemKind::kEntry && IDListCount(pidl) == 1) {
      // The file name itself, handed out where it lies in the item.
      out->uType = STRRET_OFFSET;
      out->uOffset = kItemNameOffset;
      return S_OK;
    }
    // A deeper entry gives its last name as text, since the offset is only valid for the first
    // item.
    if (it.kind == ItemKind::kEntry) return SetStrRet(out, std::string(it.name));
    if (it.kind == ItemKind::kDrive)
      return SetStrRet(out, parsing ? std::string(it.name) : DriveLabel(it.name));
    return SetStrRet(out, parsing ? VirtualUri(it.name) : VirtualLabel(it.name));
  }

 private:
  ~Folder() = default;
  // Non-file-system places are always folders; a path must exist as a directory, following
  // symlinks, so a file or a dangling entry cannot be bound.
  bool IsFolderPlace() const {
    if (where_.place != Place::kFileSystem) return true;
    struct stat st;
    return stat(where_.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // Appends the entries of path that pass the filters and returns false only when the directory
  // cannot be opened. Names starting with '.' count as hidden; entries that vanish during the scan
  // are skipped.
  static bool ListEntries(const std::string& path, bool folders, bool files, bool hidden,
                          std::vector<IDListPtr>& items) {
    DIR* d = opendir(path.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
      const char* n = e->d_name;
      if (!std::strcmp(n, ".") || !std::strcmp(n, "..")) continue;
      if (n[0] == '.' && !hidden) continue;
      std::uint8_t flags;
      if (!EntryItem(dirfd(d), n, e->d_type, flags)) continue;
      if ((flags & kFlagDirectory) ? !folders : !files) continue;
      items.emplace_back(MakeItem(ItemKind::kEntry, flags, n));
    }
    closedir(d);
    return true;
  }

  IDListPtr abs_;
  Resolved where_;
  std::atomic<ULONG> refs_{1};
};

// names and index are kept in step: names[i] is the icon whose index entry is i. Index 0 is preset
// to the plain document.
struct IconTable {
  std::mutex mutex;
  std::vector<std::string> names{"text-x-generic"};  // index 0: the plain document
  std::map<std::string, int> index{{"text-x-generic", 0}};
};
IconTable& Icons() {
  static IconTable t;
  return t;
}

std::string IconNameOf(const Resolved& r, bool open) {
  if (!r.has_last) return "user-desktop";
  const Item& it = r.last;
  if (it.kind == ItemKind::kVirtual) {
    if (it.name == kVirtualHome) return "user-home";
    if (it.name == kVirtualComputer) return "computer";
    if (it.name == kVirtualNetwork) return "network-workgroup";
    if (it.name == kVirtualTrash) return "user-trash";
    return "preferences-system";
  }
  if (it.kind == ItemKind::kDrive) {
    const unsigned t = GetDriveType(std::string(it.name));
    if (t == DRIVE_CDROM) return "drive-optical";
    if (t == DRIVE_REMOVABLE) return "drive-removable-media";
    if (t == DRIVE_REMOTE) return "folder-remote";
    return "drive-harddisk";
  }
  if (it.flags & kFlagDirectory) return open ? "folder-open" : "folder";
  return "text-x-generic";
}

}  // namespace

std::string DesktopPath() {
  return sys::SpecialFolderPath(sys::SpecialFolder::kDesktop);
}
std::string HomePath() {
  return sys::SpecialFolderPath(sys::SpecialFolder::kHome);
}
std::string TrashPath() {
  return sys::SpecialFolderPath(sys::SpecialFolder::kData) + "/Trash/files";
}

// A known name keeps its index; a new one takes the next free index, e.g. the first new name after
// the preset one gets 1. The mutex makes lookup and insertion one step.
int SystemIconIndex(const std::string& icon_name) {
  auto& t = Icons();
  std::lock_guard lock(t.mutex);
  const auto [it, added] = t.index.emplace(icon_name, static_cast<int>(t.names.size()));
  if (added) t.names.push_back(icon_name);
  return it->second;
}

// An index outside the table gives the empty name.
std::string SystemIconName(int index) {
  auto& t = Icons();
  std::lock_guard lock(t.mutex);
  return index >= 0 && index < static_cast<int>(t.names.size()) ? t.names[static_cast<size_t>(index)]
                                                                : std::string();
}

// Only kFileSystem places have a path; an empty optical drive does not, though its parsing name is
// its device path.
std::optional<std::string> PathOfIDList(LPCITEMIDLIST pidl) {
  const Resolved r = Resolve(pidl);
  if (r.place == Place::kFileSystem) return r.path;
  return std::nullopt;
}

// Trash is named by its URI at its root only; Home is named by its real path, since it resolves to
// kFileSystem.
std::string ParsingNameOf(LPCITEMIDLIST pidl) {
  const Resolved r = Resolve(pidl);
  switch (r.place) {
    case Place::kDesktop:
      return DesktopPath();
    case Place::kComputer:
      return VirtualUri(kVirtualComputer);
    case Place::kNetwork:
      return VirtualUri(kVirtualNetwork);
    case Place::kSettings:
      return VirtualUri(kVirtualSettings);
    case Place::kFileSystem:
      return r.trash_root ? VirtualUri(kVirtualTrash) : r.path;
    case Place::kNoMedium:
      return r.path;
    default:
      return std::string();
  }
}

LPITEMIDLIST ParseAbsolute(const std::string& name) {
  for (auto key : kVirtualOrder) {
    if (name == VirtualUri(key)) return key == kVirtualHome ? nullptr : MakeItem(ItemKind::kVirtual, 0, key);
  }
  if (name.empty() || name[0] != '/') return nullptr;
  // Normalise: runs of '/' collapse and a trailing '/' goes; "." and ".." are refused.
  std::string path;
  // Splits at each '/', e.g. "//a//b/" gives the components "", "a", "", "b" and "" in turn, and
  // path becomes "/a/b".
  for (size_t i = 0; i < name.size();) {
    const size_t next = name.find('/', i + 1);
    std::string_view comp(name.data() + i + 1, (next == std::string::npos ? name.size() : next) - i - 1);
    if (comp == "." || comp == "..") return nullptr;
    if (!comp.empty()) (path += '/').append(comp);
    i = next == std::string::npos ? name.size() : next;
  }
  if (path.empty()) path = "/";
  // The path is attached to the drive that DriveOfPath finds for it; with no drive the name gives
  // no list.
  const auto drive = DriveOfPath(path);
  if (!drive) return nullptr;
  IDListPtr out(MakeItem(ItemKind::kVirtual, 0, kVirtualComputer));
  IDListPtr d(MakeItem(ItemKind::kDrive, kFlagDirectory, drive->root));
  if (!out || !d) return nullptr;
  out.reset(ConcatIDList(out.get(), d.get()));
  // The path is the drive root itself, so [Computer, Drive] is the whole answer.
  if (path.size() == drive->root.size()) return out.release();
  // The rest after the root, e.g. root "/media/usb" with path "/media/usb/a/b" gives "a/b"; for
  // root "/" only the leading slash goes.
  const std::string rest = path.substr(drive->root == "/" ? 1 : drive->root.size() + 1);
  IShellFolder* desktop = nullptr;
  if (FAILED(SHGetDesktopFolder(&desktop))) return nullptr;
  IShellFolder* root = nullptr;
  // Binding through the desktop folder makes the drive folder resolve and check the drive; its
  // ParseDisplayName then checks each component on disk.
  HRESULT hr = desktop->BindToObject(out.get(), IID_IShellFolder, reinterpret_cast<void**>(&root));
  desktop->Release();
  if (FAILED(hr)) return nullptr;
  LPITEMIDLIST relative = nullptr;
  hr = root->ParseDisplayName(nullptr, rest.c_str(), &relative);
  root->Release();
  if (FAILED(hr)) return nullptr;
  IDListPtr rel(relative);
  return ConcatIDList(out.get(), rel.get());
}

// Gives the text of any of the three kinds; false for a null wide string, an offset outside pidl,
// or an unknown kind.
bool StrRetToString(STRRET& name, LPCITEMIDLIST pidl, std::string& out) {
  switch (name.uType) {
    case STRRET_WSTR: {
      if (!name.pOleStr) return false;
      out = com::Utf8FromUtf16(name.pOleStr);
      CoTaskMemFree(name.pOleStr);
      // The wide string is freed once and the pointer cleared, so a second call on the same STRRET
      // returns false.
      name.pOleStr = nullptr;
      return true;
    }
    case STRRET_OFFSET: {
      // The text must lie, with its terminator, inside the list.
      const size_t size = IDListSize(pidl);
      if (!pidl || name.uOffset >= size) return false;
      const char* base = reinterpret_cast<const char*>(pidl);
      const void* nul = std::memchr(base + name.uOffset, 0, size - name.uOffset);
      if (!nul) return false;
      out.assign(base + name.uOffset, static_cast<const char*>(nul));
      return true;
    }
    case STRRET_CSTR: {
      const void* nul = std::memchr(name.cStr, 0, sizeof name.cStr);
      const char* begin = name.cStr;
      // A buffer with no zero byte is taken whole, all 260 bytes.
      out.assign(begin, nul ? static_cast<const char*>(nul) : begin + sizeof name.cStr);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace koa::shell

using namespace koa::shell;

// The desktop folder is a Folder over an empty list, which resolves to kDesktop; the caller
// receives the one reference it starts with.
HRESULT SHGetDesktopFolder(IShellFolder** ppshf) {
  if (!ppshf) return E_POINTER;
  IDListPtr empty(AllocIDList(2));
  if (!empty) return E_OUTOFMEMORY;
  *ppshf = new Folder(std::move(empty));
  return S_OK;
}

HRESULT SHGetSpecialFolderLocation(void*, int csidl, LPITEMIDLIST* ppidl) {
  if (!ppidl) return E_POINTER;
  *ppidl = nullptr;
  std::string_view key;
  switch (csidl) {
    case CSIDL_DESKTOP:
      *ppidl = AllocIDList(2);
      return *ppidl ? S_OK : E_OUTOFMEMORY;
    case CSIDL_DESKTOPDIRECTORY:
      *ppidl = ParseAbsolute(DesktopPath());
      return *ppidl ? S_OK : E_FAIL;
    case CSIDL_PERSONAL:
      key = kVirtualHome;
      break;
    case CSIDL_DRIVES:
      key = kVirtualComputer;
      break;
    case CSIDL_NETWORK:
      key = kVirtualNetwork;
      break;
    case CSIDL_CONTROLS:
      key = kVirtualSettings;
      break;
    case CSIDL_BITBUCKET:
      key = kVirtualTrash;
      break;
    default:
      return E_INVALIDARG;
  }
  *ppidl = MakeItem(ItemKind::kVirtual, 0, key);
  return *ppidl ? S_OK : E_OUTOFMEMORY;
}

bool SHGetPathFromIDList(LPCITEMIDLIST pidl, char* path) {
  if (!path) return false;
  path[0] = 0;
  const auto p = PathOfIDList(pidl);
  // The path must fit MAX_PATH with its terminator, e.g. a path of MAX_PATH - 1 bytes is the
  // longest accepted.
  if (!p || p->size() >= MAX_PATH || !Resolve(pidl).has_last) return false;
  std::memcpy(path, p->c_str(), p->size() + 1);
  return true;
}

// path is either an absolute list (SHGFI_PIDL) or a path that is parsed first; a path that does
// not parse resolves as invalid and gives 0. parsed owns the parsed list until the function
// returns.
uintptr_t SHGetFileInfo(const void* path, DWORD, SHFILEINFO* info, UINT size, UINT flags) {
  if (!path) return 0;
  IDListPtr parsed;
  LPCITEMIDLIST pidl;
  if (flags & SHGFI_PIDL) {
    pidl = static_cast<LPCITEMIDLIST>(path);
  } else {
    parsed.reset(ParseAbsolute(static_cast<const char*>(path)));
    pidl = parsed.get();
  }
  const Resolved r = Resolve(pidl);
  if (r.place == Place::kInvalid) return 0;
  // info is written only when its declared size covers the whole struct; the result does not
  // depend on that.
  if (info && size >= sizeof(SHFILEINFO)) {
    if (flags & SHGFI_ATTRIBUTES) info->dwAttributes = AttributesOf(r);
    if (flags & SHGFI_SYSICONINDEX) info->iIcon = SystemIconIndex(IconNameOf(r, flags & SHGFI_OPENICON));
    if (flags & SHGFI_TYPENAME) {
      std::string type;
      if (!r.has_last || r.last.kind == ItemKind::kVirtual)
        type = "System Folder";
      else if (r.last.kind == ItemKind::kDrive)
        type = "Drive";
      else if (r.last.flags & kFlagDirectory)
        type = "Folder";
      else {
        const size_t dot = r.last.name.rfind('.');
        // A name with no dot, or whose only dot is its first byte such as ".bashrc", is "File";
        // otherwise the text after the last dot plus " file".
        type = dot == std::string_view::npos || dot == 0 ? "File"
                                                         : std::string(r.last.name.substr(dot + 1)) + " file";
        // Upper-cases every letter before the final five characters, " file", e.g. "txt file"
        // becomes "TXT file"; "File" is too short to be touched.
        for (size_t i = 0; i + 5 < type.size(); ++i)
          if (type[i] >= 'a' && type[i] <= 'z') type[i] = static_cast<char>(type[i] - 'a' + 'A');
      }
      // snprintf cuts a long type name to fit the 80-byte field, always with a terminator.
      std::snprintf(info->szTypeName, sizeof info->szTypeName, "%s", type.c_str());
    }
  }
  return (flags & SHGFI_SYSICONINDEX) ? 1 : 1;
}
