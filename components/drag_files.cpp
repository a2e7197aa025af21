#include "components/drag_files.h"

using namespace koa::vcl;

// The desktop's drop admission filter of other platforms has no counterpart here: X11 and
// Wayland drops reach every window that accepts them, so the component has nothing to admit.

namespace koa::components {

TspZUTDragFiles::TspZUTDragFiles(TComponent* AOwner) : TComponent(AOwner) {}

TspZUTDragFiles::~TspZUTDragFiles() {
  // A control that outlives its drop target must not keep a window procedure that calls into a
  // destroyed component.
  Detach(true);
}

void TspZUTDragFiles::Detach(bool restore) {
  TWinControl* c = control_;
  if (!c) return;
  control_ = nullptr;
  if (restore) {
    if (!c->Destroying()) {
      DragAcceptFiles(c, false);
      c->WindowProc = saved_proc_;
    }
    c->RemoveFreeNotification(this);
  }
  saved_proc_ = nullptr;
}

void TspZUTDragFiles::SetDADComponent(TWinControl* Value) {
  if (Value == control_) return;
  Detach(true);
  if (!Value) return;
  control_ = Value;
  DragAcceptFiles(Value, true);
  saved_proc_ = Value->WindowProc;
  Value->WindowProc = [this](TMessage& m) { DADControlProc(m); };
  Value->FreeNotification(this);
}

void TspZUTDragFiles::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  // The control is going away: nothing is written back.
  if (Operation == opRemove && AComponent == control_) Detach(false);
}

void TspZUTDragFiles::DADControlProc(TMessage& m) {
  if (m.Msg != WM_DROPFILES) {
    if (saved_proc_) saved_proc_(m);
    return;
  }
  HDROP drop = DropOf(m.WParam);
  TStringList list;
  const unsigned n = DragQueryFileCount(drop);
  for (unsigned i = 0; i < n; ++i) list.Add(DragQueryFileName(drop, i));
  DragFinish(drop);
  if (OnDragFinish) OnDragFinish(this, &list);
}

}  // namespace koa::components
