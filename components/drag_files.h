// Turns one windowed control into a target for files dragged from the desktop: the control's
// window messages pass through this component first, and every drop becomes a list of full paths
// handed to OnDragFinish. The control gets its own window procedure back when it is detached,
// when another control is attached, and when this component goes away first.
#pragma once

#include <functional>

#include "platform/vcl/vcl.h"

namespace koa::components {

// str: the dropped paths in the order the desktop gave them; it belongs to the component and is
// freed when the handler returns.
using TDragFinishEvent = std::function<void(vcl::TObject* Sender, vcl::TStrings* str)>;

class TspZUTDragFiles : public vcl::TComponent {
 public:
  explicit TspZUTDragFiles(vcl::TComponent* AOwner);
  ~TspZUTDragFiles() override;

  vcl::TWinControl* DragDropComponent() const { return control_; }
  void SetDADComponent(vcl::TWinControl* Value);
  TDragFinishEvent OnDragFinish;

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;

 private:
  void DADControlProc(vcl::TMessage& Message);
  void Detach(bool restore);
  vcl::TWinControl* control_ = nullptr;
  vcl::TControl::TWndMethod saved_proc_;
};

}  // namespace koa::components
