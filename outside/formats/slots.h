// Unused vtable positions of the outside interfaces. The interfaces keep their members at fixed
// slot numbers (0-2 IUnknown, 3-6 IDispatch); positions nobody calls are filled with these.
#pragma once

#include "platform/com/types.h"

#define KOA_SLOT(n) virtual HRESULT Slot##n() = 0;
#define KOA_SLOTS10(d)                                                                               \
  KOA_SLOT(d##0) KOA_SLOT(d##1) KOA_SLOT(d##2) KOA_SLOT(d##3) KOA_SLOT(d##4) KOA_SLOT(d##5) KOA_SLOT(d##6) \
      KOA_SLOT(d##7) KOA_SLOT(d##8) KOA_SLOT(d##9)

#define KOA_SLOT_IMPL(n) \
  HRESULT Slot##n() override { return E_NOTIMPL; }
#define KOA_SLOTS10_IMPL(d)                                                                             \
  KOA_SLOT_IMPL(d##0) KOA_SLOT_IMPL(d##1) KOA_SLOT_IMPL(d##2) KOA_SLOT_IMPL(d##3) KOA_SLOT_IMPL(d##4)   \
      KOA_SLOT_IMPL(d##5) KOA_SLOT_IMPL(d##6) KOA_SLOT_IMPL(d##7) KOA_SLOT_IMPL(d##8) KOA_SLOT_IMPL(d##9)
