// The skinned combo box of the main window's source and target selectors: the skin pack's combo
// box plus a before-change event on clicks in the open list, the wheel events with a "handled"
// protocol ahead of the pack's own wheel handling, and the list's alpha as a clamped integer.
#pragma once

#include <functional>

#include "platform/skin/skinctrls.h"

namespace koa::components {

// Raised before a click in the open list takes its entry; AllowChange = false refuses it (the
// list stays open and nothing changes).
using TClickBeforeChangeEvent = std::function<void(vcl::TObject* Sender, int ItemIndex, bool& AllowChange)>;

class TspZUTSkinComboBox : public koa::skin::TspSkinCustomComboBox {
 public:
  explicit TspZUTSkinComboBox(vcl::TComponent* AOwner);
  ~TspZUTSkinComboBox() override;

  TClickBeforeChangeEvent OnClickBeforeChange;

  // Alpha of the drop-down list: reads 0..255, writes clamped to 0..255 (200 for a new one).
  int ListBoxAlphaBlendValue() const { return ListBoxAlphaBlendValueByte(); }
  void SetListBoxAlphaBlendValue(int Value);

  void Dispatch(vcl::TMessage& Message) override;

 protected:
  void MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
};

}  // namespace koa::components
