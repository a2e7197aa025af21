// Connection points: how an object offers outgoing (event) interfaces to its callers.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "platform/com/unknown.h"

// As filled by the enumerator here, pUnk carries a reference the receiver must release.
struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
  KOA_INTERFACE_ID("B196B287-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT Next(ULONG count, CONNECTDATA* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** out) = 0;

 protected:
  // Destructors are protected so that objects are destroyed through Release, never by deleting an
  // interface pointer.
  ~IEnumConnections() = default;
};

struct IConnectionPoint;
struct IConnectionPointContainer;

// Enumerates a container's points; each returned pointer carries an added reference.
struct IEnumConnectionPoints : IUnknown {
  KOA_INTERFACE_ID("B196B285-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** out) = 0;

 protected:
  ~IEnumConnectionPoints() = default;
};

// FindConnectionPoint looks up a point by its outgoing interface identifier.
struct IConnectionPointContainer : IUnknown {
  KOA_INTERFACE_ID("B196B284-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** out) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

struct IConnectionPoint : IUnknown {
  KOA_INTERFACE_ID("B196B286-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** out) = 0;

 protected:
  ~IConnectionPoint() = default;
};

inline constexpr const IID& IID_IConnectionPointContainer = IConnectionPointContainer::iid;
inline constexpr const IID& IID_IConnectionPoint = IConnectionPoint::iid;

namespace koa::com {

// A connection point embedded in its container object: it lives as long as the container and
// counts its references on the container's controlling unknown.
class ConnectionPoint final : public IConnectionPoint {
 public:
  // The container is not AddRef'd: it must outlive the point, as it does when the point is
  // embedded in it.
  ConnectionPoint(IConnectionPointContainer* container, const IID& iid) : container_(container), iid_(iid) {}
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  HRESULT QueryInterface(REFIID iid, void** ppv) override;
  // Has no count of its own. Every reference, including those taken inside QueryInterface and
  // GetConnectionPointContainer, lands on the container.
  ULONG AddRef() override { return container_->AddRef(); }
  ULONG Release() override { return container_->Release(); }
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** out) override;

  const IID& Iid() const { return iid_; }
  // The connected sinks, each queried for the outgoing interface.
  const std::vector<std::pair<DWORD, IUnknown*>>& Sinks() const { return sinks_; }

 private:
  IConnectionPointContainer* container_;
  IID iid_;
  // Cookies restart at 1 for each point, so a cookie identifies a connection only within its own
  // point.
  DWORD nextCookie_ = 1;
  // Kept in Advise order. Each pointer owns one reference, released by Unadvise or the destructor.
  std::vector<std::pair<DWORD, IUnknown*>> sinks_;
};

// EnumConnectionPoints over a container's points.
HRESULT EnumerateConnectionPoints(std::vector<IConnectionPoint*> points, IEnumConnectionPoints** out);

}  // namespace koa::com
