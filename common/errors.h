// The error kinds shared by the servers: each kind has an HRESULT and a fixed English text, and is
// reported through the thread's COM error information.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/com/types.h"

namespace koa {

struct ErrorKind {
  HRESULT hr;
  std::u16string_view text;  // empty for kind 0
};

// Any kind outside the table is 0x80040300 "Unexpected error.".
ErrorKind LookupErrorKind(uint32_t kind);

// Carries the identity errors are reported under: the object's class and the interface named in
// the error information.
class CKOAATLError {
 public:
  CKOAATLError(const CLSID& clsid, const IID& iid) : clsid_(clsid), iid_(iid) {}
  // Kind 0 returns S_OK and leaves the error information alone; any other kind stores error info
  // (source: the ProgID registered for the class, when there is one) and returns its HRESULT.
  HRESULT ReportError(uint32_t kind) const;
  const CLSID& ErrorClsid() const { return clsid_; }
  const IID& ErrorIid() const { return iid_; }

 private:
  CLSID clsid_;
  IID iid_;
};

}  // namespace koa
