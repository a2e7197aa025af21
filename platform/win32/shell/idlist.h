// Item identifier lists: the shell's path form of a folder or file. A list is a run of items, each
// starting with its 16-bit byte count (the count included), ended by a zero count. An absolute list
// starts at the desktop (whose own list is only the terminator); a relative one at some folder.
//
// The items this system's namespace makes carry: the count, a kind byte, a flags byte and the raw
// name bytes followed by a zero byte (so a name can be handed out as an offset into the item).
// Lists are allocated with the shell allocator (SHGetMalloc, over CoTaskMemAlloc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/unknown.h"

#pragma pack(push, 1)
struct SHITEMID {
  std::uint16_t cb;
  std::uint8_t abID[1];
};
struct ITEMIDLIST {
  SHITEMID mkid;
};
#pragma pack(pop)
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using PIDLIST_ABSOLUTE = ITEMIDLIST*;

struct IMalloc : IUnknown {
  KOA_INTERFACE_ID("00000002-0000-0000-C000-000000000046");
  virtual void* Alloc(size_t cb) = 0;
  virtual void* Realloc(void* pv, size_t cb) = 0;
  virtual void Free(void* pv) = 0;
  virtual size_t GetSize(void* pv) = 0;
  virtual int DidAlloc(void* pv) = 0;
  virtual void HeapMinimize() = 0;

 protected:
  ~IMalloc() = default;
};

// The process's shell allocator (one reference for the caller).
HRESULT SHGetMalloc(IMalloc** ppMalloc);

namespace koa::shell {

// Kinds of item this namespace makes.
enum class ItemKind : std::uint8_t {
  kVirtual = 1,  // a folder with no file-system place of its own (name: its key)
  kDrive = 2,    // a mounted file system (name: its mount point)
  kEntry = 3,    // a file-system entry (name: the file name)
};
// Item flags, recorded when the item is made so that sorting needs no system call.
enum ItemFlags : std::uint8_t {
  kFlagDirectory = 1,  // a directory, or a symbolic link to one
  kFlagSymlink = 2,
};

// The virtual folders: their keys, in the order they are listed and sorted.
inline constexpr std::string_view kVirtualHome = "home";
inline constexpr std::string_view kVirtualComputer = "computer";
inline constexpr std::string_view kVirtualNetwork = "network";
inline constexpr std::string_view kVirtualTrash = "trash";
inline constexpr std::string_view kVirtualSettings = "settings";

// Byte size of a list including its 2-byte terminator; 0 for null.
size_t IDListSize(LPCITEMIDLIST pidl);
// Number of items (terminator excluded).
int IDListCount(LPCITEMIDLIST pidl);
// The item after the first one.
LPCITEMIDLIST NextItem(LPCITEMIDLIST pidl);
// The last item (the list itself when it is empty; null for null).
LPCITEMIDLIST LastItem(LPCITEMIDLIST pidl);
// A block of size bytes from the shell allocator, its first min(size, 4) bytes zeroed; null when
// the allocator is missing or fails.
LPITEMIDLIST AllocIDList(size_t size);
LPITEMIDLIST CopyIDList(LPCITEMIDLIST pidl);
// The first list without its terminator followed by the whole second list; a null first list counts
// as empty. Null when the second is null or memory runs out.
LPITEMIDLIST ConcatIDList(LPCITEMIDLIST first, LPCITEMIDLIST second);
// A copy of the first count items (count at most the list's items).
LPITEMIDLIST CopyIDListPrefix(LPCITEMIDLIST pidl, int count);
void FreeIDList(LPCITEMIDLIST pidl);

// One item of this namespace as a one-item list; null when the name does not fit an item.
LPITEMIDLIST MakeItem(ItemKind kind, std::uint8_t flags, std::string_view name);
// Reads an item made by MakeItem; false for an item of another shape (too short, no zero byte).
bool ReadItem(const SHITEMID* item, ItemKind& kind, std::uint8_t& flags, std::string_view& name);
// As ReadItem, without searching the name for a zero byte (which only shortens what a reader of the
// name sees): for comparing and showing items, not for making paths of them.
bool ReadItemFast(const SHITEMID* item, ItemKind& kind, std::uint8_t& flags, std::string_view& name);
// Offset of an item's name inside its item (for handing a name out by offset).
inline constexpr unsigned kItemNameOffset = 4;

// Owns a list (freed with the shell allocator).
class IDListPtr {
 public:
  IDListPtr() = default;
  explicit IDListPtr(LPITEMIDLIST p) : p_(p) {}
  IDListPtr(const IDListPtr&) = delete;
  IDListPtr& operator=(const IDListPtr&) = delete;
  IDListPtr(IDListPtr&& o) noexcept : p_(o.release()) {}
  IDListPtr& operator=(IDListPtr&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~IDListPtr() { reset(); }
  LPITEMIDLIST get() const { return p_; }
  LPITEMIDLIST release() {
    LPITEMIDLIST p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(LPITEMIDLIST p = nullptr) {
    if (p_ && p_ != p) FreeIDList(p_);
    p_ = p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  LPITEMIDLIST p_ = nullptr;
};

}  // namespace koa::shell
