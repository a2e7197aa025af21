/*
 * Lets an object offer outgoing interfaces. Each ConnectionPoint keeps (cookie, sink) pairs, where
 * the sink is the pointer the advised object returned for the point's interface. EnumConnections
 * and EnumerateConnectionPoints copy the current items, with references held through ComPtr, into
 * a fresh Enumerator, so later Advise and Unadvise calls do not disturb an enumeration in
 * progress. One Enumerator template serves both enumerator interfaces, and Convert turns a stored
 * item into a returned one with an added reference.
 */
#include "platform/com/connection.h"

#include <algorithm>

#include "platform/com/object.h"

namespace koa::com {

namespace {
template <class Enum, class Item, class Stored, auto Convert>
class Enumerator final : public ObjectRoot, public Enum {
 public:
  KOA_IUNKNOWN_IMPL
  std::vector<Stored> items;
  size_t pos = 0;

  // The fetched pointer may be omitted only when asking for one item. Each returned item carries a
  // reference the caller releases. For example, with 3 items, pos 2 and count 2, one item is
  // returned, fetched is 1, and the result is S_FALSE.
  HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count && pos < items.size()) out[n++] = Convert(items[pos++]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // Skip clamps at the end, so pos never exceeds items.size().
    size_t left = items.size() - pos;
    pos += std::min<size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    pos = 0;
    return S_OK;
  }
  // The clone copies items and position, then advances independently of the original.
  HRESULT Clone(Enum** out) override {
    if (!out) return E_POINTER;
    ComPtr<Enum> copy;
    HRESULT hr = Create<Enumerator>(nullptr, IidOf<Enum>, copy.PutVoid());
    if (FAILED(hr)) return hr;
    auto* e = static_cast<Enumerator*>(copy.Get());
    e->items = items;
    e->pos = pos;
    *out = copy.Detach();
    return S_OK;
  }

 protected:
  void* QueryInternal(REFIID iid) override { return iid == IidOf<Enum> ? static_cast<Enum*>(this) : nullptr; }
};

CONNECTDATA ToConnectData(const std::pair<DWORD, ComPtr<IUnknown>>& s) {
  IUnknown* p = s.second.Get();
  if (p) p->AddRef();
  return CONNECTDATA{p, s.first};
}
IConnectionPoint* ToPoint(const ComPtr<IConnectionPoint>& p) {
  IConnectionPoint* r = p.Get();
  if (r) r->AddRef();
  return r;
}
using ConnectionEnum = Enumerator<IEnumConnections, CONNECTDATA, std::pair<DWORD, ComPtr<IUnknown>>, ToConnectData>;
using PointEnum = Enumerator<IEnumConnectionPoints, IConnectionPoint*, ComPtr<IConnectionPoint>, ToPoint>;
}  // namespace

// Drops the reference each remaining sink gained from QueryInterface in Advise.
ConnectionPoint::~ConnectionPoint() {
  for (auto& s : sinks_) s.second->Release();
}

HRESULT ConnectionPoint::QueryInterface(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    // AddRef forwards to the container, so a handed-out point keeps its container alive.
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  container_->AddRef();
  *out = container_;
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  IUnknown* events = nullptr;
  // The reference from QueryInterface becomes the one sinks_ holds. A sink lacking the interface
  // is refused, and its cookie stays 0.
  if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&events))) || !events)
    return CONNECT_E_CANNOTCONNECT;
  *cookie = nextCookie_++;
  sinks_.emplace_back(*cookie, events);
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](auto& s) { return s.first == cookie; });
  if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
  IUnknown* p = it->second;
  // The sink is erased before Release runs, so a re-entrant call during its destruction no longer
  // sees it.
  sinks_.erase(it);
  p->Release();
  return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** out) {
  if (!out) return E_POINTER;
  ComPtr<IEnumConnections> e;
  HRESULT hr = Create<ConnectionEnum>(nullptr, IidOf<IEnumConnections>, e.PutVoid());
  if (FAILED(hr)) return hr;
  auto* impl = static_cast<ConnectionEnum*>(e.Get());
  // ComPtr copies take their own references, so the snapshot stays valid after an Unadvise.
  for (auto& s : sinks_) impl->items.emplace_back(s.first, ComPtr<IUnknown>(s.second));
  *out = e.Detach();
  return S_OK;
}

HRESULT EnumerateConnectionPoints(std::vector<IConnectionPoint*> points, IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  ComPtr<IEnumConnectionPoints> e;
  HRESULT hr = Create<PointEnum>(nullptr, IidOf<IEnumConnectionPoints>, e.PutVoid());
  if (FAILED(hr)) return hr;
  auto* impl = static_cast<PointEnum*>(e.Get());
  for (auto* p : points) impl->items.emplace_back(p);
  *out = e.Detach();
  return S_OK;
}

}  // namespace koa::com
