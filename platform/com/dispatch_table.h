// IDispatch for a server's classes in one place each: the stub of a class that publishes no type
// information (or no members at all), and a member table in which each row names a member, its
// DISPID and the handler Invoke runs for it, so a reader sees name -> DISPID -> code in one line.
#pragma once

#include <array>
#include <cstddef>

#include "platform/com/dispatch.h"

// GetTypeInfoCount and GetTypeInfo of a class that publishes no type information: a caller binds
// by name through GetIDsOfNames, or calls the vtable directly.
#define KOA_DISPATCH_NO_TYPEINFO                               \
  HRESULT GetTypeInfoCount(UINT* count) override {             \
    if (!count) return E_POINTER;                              \
    *count = 0;                                                \
    return S_OK;                                               \
  }                                                            \
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override { \
    if (info) *info = nullptr;                                 \
    return E_NOTIMPL;                                          \
  }

// The whole IDispatch of a class that is driven only through its vtable: it knows no name and
// Invoke finds no member. The interface still derives from IDispatch because its callers expect a
// dual interface.
#define KOA_DISPATCH_NO_MEMBERS                                                                   \
  KOA_DISPATCH_NO_TYPEINFO                                                                        \
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {        \
    return ::koa::com::DispGetIDsOfNames({}, names, count, ids);                                  \
  }                                                                                               \
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { \
    return DISP_E_MEMBERNOTFOUND;                                                                 \
  }

namespace koa::com {

// One row of a member table. Handler is the class's own call signature (a function pointer), so
// each table passes its handlers just what its members need.
template <class Handler>
struct DispEntry {
  const char* name;
  DISPID id;
  Handler invoke;
};

// The dispatch members of a class: GetIDsOfNames answers from the rows' names, Invoke finds a
// row's handler by DISPID. Made at compile time from an array of rows:
//   static constexpr DispEntry<Handler> kRows[] = {{"Count", 11, &CountMember}, ...};
//   static constexpr DispTable kMembers(kRows);
template <class Handler, std::size_t N>
class DispTable {
 public:
  constexpr explicit DispTable(const DispEntry<Handler> (&rows)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      rows_[i] = rows[i];
      names_[i] = {rows[i].name, rows[i].id};
    }
  }

  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) const {
    return DispGetIDsOfNames(names_, names, count, ids);
  }

  // The handler of the member with this DISPID; null when the class has none.
  const Handler* Find(DISPID id) const {
    for (const DispEntry<Handler>& row : rows_)
      if (row.id == id) return &row.invoke;
    return nullptr;
  }

 private:
  std::array<DispEntry<Handler>, N> rows_{};
  std::array<DispMember, N> names_{};
};

}  // namespace koa::com
