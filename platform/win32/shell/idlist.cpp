/*
 * Backs the item-list helpers with a process-wide shell allocator over the COM task allocator;
 * every list made here comes from it and is freed with CoTaskMemFree. A walk reads each item's
 * 16-bit count with memcpy and steps by it until a zero count. The copy, concatenation and prefix
 * routines size their blocks from such walks and write a terminator. MakeItem and ReadItem fix the
 * item layout: count, kind, flags, name, then a zero byte.
 */
#include "platform/win32/shell/idlist.h"

#include <cstring>

#include "platform/com/activation.h"

namespace {

// The shell allocator: a process-wide object over the task allocator.
struct ShellMalloc final : IMalloc {
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IMalloc::iid) {
      *ppv = static_cast<IMalloc*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // g_malloc is a static object that is never freed, so AddRef and Release keep no count.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  void* Alloc(size_t cb) override { return CoTaskMemAlloc(cb); }
  void* Realloc(void* pv, size_t cb) override { return CoTaskMemRealloc(pv, cb); }
  void Free(void* pv) override { CoTaskMemFree(pv); }
  size_t GetSize(void*) override { return static_cast<size_t>(-1); }
  int DidAlloc(void*) override { return -1; }
  void HeapMinimize() override {}
};

ShellMalloc g_malloc;

// Lists longer than this are not ours: a walk stops there rather than run through memory.
constexpr size_t kMaxListBytes = 1u << 20;

std::uint16_t CountAt(const void* p) {
  std::uint16_t cb;
  // Items are packed and can start at odd addresses, so the count is copied out rather than read
  // through a uint16_t pointer.
  std::memcpy(&cb, p, sizeof cb);
  return cb;
}

}  // namespace

HRESULT SHGetMalloc(IMalloc** ppMalloc) {
  if (!ppMalloc) return E_POINTER;
  *ppMalloc = &g_malloc;
  return S_OK;
}

namespace koa::shell {

size_t IDListSize(LPCITEMIDLIST pidl) {
  if (!pidl) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(pidl);
  size_t size = 0;
  // Sums the item counts until a zero count or until kMaxListBytes is reached; one item of count
  // 10 gives 10 + 2 = 12.
  for (std::uint16_t cb; (cb = CountAt(p + size)) != 0 && size < kMaxListBytes;) size += cb;
  return size + 2;
}

int IDListCount(LPCITEMIDLIST pidl) {
  int n = 0;
  for (LPCITEMIDLIST p = pidl; p && p->mkid.cb; p = NextItem(p)) ++n;
  return n;
}

LPCITEMIDLIST NextItem(LPCITEMIDLIST pidl) {
  if (!pidl || pidl->mkid.cb == 0) return nullptr;
  return reinterpret_cast<LPCITEMIDLIST>(reinterpret_cast<const std::uint8_t*>(pidl) + pidl->mkid.cb);
}

LPCITEMIDLIST LastItem(LPCITEMIDLIST pidl) {
  if (!pidl) return nullptr;
  LPCITEMIDLIST last = pidl;
  // For an empty list the loop never runs, and the list itself is returned.
  for (LPCITEMIDLIST p = pidl; p && p->mkid.cb; p = NextItem(p)) last = p;
  return last;
}

LPITEMIDLIST AllocIDList(size_t size) {
  IMalloc* m = nullptr;
  if (FAILED(SHGetMalloc(&m)) || !m || size == 0) return nullptr;
  void* p = m->Alloc(size);
  m->Release();
  // Zeroing the first bytes makes a fresh block read as an empty list until it is filled.
  if (p) std::memset(p, 0, size < 4 ? size : 4);
  return static_cast<LPITEMIDLIST>(p);
}

LPITEMIDLIST CopyIDList(LPCITEMIDLIST pidl) {
  if (!pidl) return nullptr;
  const size_t size = IDListSize(pidl);
  LPITEMIDLIST p = AllocIDList(size);
  if (p) std::memcpy(p, pidl, size);
  return p;
}

LPITEMIDLIST ConcatIDList(LPCITEMIDLIST first, LPCITEMIDLIST second) {
  if (!second) return nullptr;
  // The first list's terminator is dropped so the second list's items follow directly, and the
  // second list's own terminator ends the result.
  const size_t a = first ? IDListSize(first) - 2 : 0;
  const size_t b = IDListSize(second);
  LPITEMIDLIST p = AllocIDList(a + b);
  if (!p) return nullptr;
  if (a) std::memcpy(p, first, a);
  std::memcpy(reinterpret_cast<std::uint8_t*>(p) + a, second, b);
  return p;
}

LPITEMIDLIST CopyIDListPrefix(LPCITEMIDLIST pidl, int count) {
  if (!pidl) return nullptr;
  size_t bytes = 0;
  LPCITEMIDLIST p = pidl;
  // The walk stops at the terminator, so a count larger than the list copies the whole list.
  for (int i = 0; i < count && p && p->mkid.cb; ++i, p = NextItem(p)) bytes += p->mkid.cb;
  LPITEMIDLIST out = AllocIDList(bytes + 2);
  if (!out) return nullptr;
  std::memcpy(out, pidl, bytes);
  std::memset(reinterpret_cast<std::uint8_t*>(out) + bytes, 0, 2);
  return out;
}

void FreeIDList(LPCITEMIDLIST pidl) {
  if (pidl) CoTaskMemFree(const_cast<ITEMIDLIST*>(pidl));
}

LPITEMIDLIST MakeItem(ItemKind kind, std::uint8_t flags, std::string_view name) {
  const size_t cb = kItemNameOffset + name.size() + 1;
  // A name holding NUL is refused because ReadItem would not read it back.
  if (cb > 0xFFFF || name.find('\0') != std::string_view::npos) return nullptr;
  // For "ab": cb = 4 + 2 + 1 = 7 and the block is 9 bytes: count 7, kind, flags, 'a', 'b', 0, then
  // two zero bytes ending the list.
  LPITEMIDLIST p = AllocIDList(cb + 2);
  if (!p) return nullptr;
  auto* b = reinterpret_cast<std::uint8_t*>(p);
  const auto count = static_cast<std::uint16_t>(cb);
  std::memcpy(b, &count, 2);
  b[2] = static_cast<std::uint8_t>(kind);
  b[3] = flags;
  std::memcpy(b + kItemNameOffset, name.data(), name.size());
  b[cb - 1] = 0;
  b[cb] = b[cb + 1] = 0;
  return p;
}

bool ReadItemFast(const SHITEMID* item, ItemKind& kind, std::uint8_t& flags, std::string_view& name) {
  if (!item) return false;
  const auto* b = reinterpret_cast<const std::uint8_t*>(item);
  std::uint16_t cb;
  std::memcpy(&cb, b, 2);
  // Requires a count of at least 5, a zero last byte and a kind from 1 to 3. The name is cb - 5
  // bytes long, so an "ab" item of count 7 gives a 2-byte name.
  if (cb < kItemNameOffset + 1 || b[cb - 1] != 0 || b[2] < 1 || b[2] > 3) return false;
  kind = static_cast<ItemKind>(b[2]);
  flags = b[3];
  name = std::string_view(reinterpret_cast<const char*>(b + kItemNameOffset), cb - kItemNameOffset - 1);
  return true;
}

bool ReadItem(const SHITEMID* item, ItemKind& kind, std::uint8_t& flags, std::string_view& name) {
  return ReadItemFast(item, kind, flags, name) && name.find('\0') == std::string_view::npos;
}

}  // namespace koa::shell
