// Turns one windowed control into a target for files dragged from the desktop: the control's
// window messages pass through this component first, and every drop becomes a list of full paths
// handed to OnDragFinish. The control gets its own window procedure back when it is detached,
// when another control is attached, and when this component goes away first.
#pragma once

#include <functional>

#include "platform/vcl/vcl.h"

namespace koa::components {

// The class library's names this header's declarations use.
using koa::vcl::TComponent;
using koa::vcl::TControl;
using koa::vcl::TMessage;
using koa::vcl::TObject;
using koa::vcl::TOperation;
using koa::vcl::TStrings;
using koa::vcl::TWinControl;

// str: the dropped paths in the order the desktop gave them; it belongs to the component and is
// freed when the handler returns.
using TDragFinishEvent = std::function<void(TObject* Sender, TStrings* str)>;

class TspZUTDragFiles : public TComponent {
 public:
  explicit TspZUTDragFiles(TComponent* AOwner);
  ~TspZUTDragFiles() override;

  TWinControl* DragDropComponent() const { return control_; }
  void SetDADComponent(TWinControl* Value);
  TDragFinishEvent OnDragFinish;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  void DADControlProc(TMessage& Message);
  void Detach(bool restore);
  TWinControl* control_ = nullptr;
  TControl::TWndMethod saved_proc_;
};

}  // namespace koa::components
