/*
 * Adds two things to the skin pack's combo box: a veto on clicks in its open list, and wheel
 * events that can claim a wheel message before the base class handles it.
 */
#include "components/skin_combo_box.h"

#include <algorithm>
#include <cstdint>

using namespace koa::vcl;

namespace koa::components {

TspZUTSkinComboBox::TspZUTSkinComboBox(TComponent* AOwner) : TspSkinCustomComboBox(AOwner) {
  OnClickBeforeChange = nullptr;
}

TspZUTSkinComboBox::~TspZUTSkinComboBox() = default;

// Out-of-range values are clamped, not wrapped: 300 stores 255 and -5 stores 0.
void TspZUTSkinComboBox::SetListBoxAlphaBlendValue(int Value) {
  SetListBoxAlphaBlendValueByte(static_cast<std::uint8_t>(std::clamp(Value, 0, 255)));
}

void TspZUTSkinComboBox::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
  // Only the left release ends tracking in the base; a right release while the left button is
  // still down takes nothing, so it asks nothing either.
  if (Button == mbLeft && Tracking() && OverList() && OnClickBeforeChange) {
    // allow starts true, since the condition already checked OverList. A false from the handler
    // clears OverList, so the base's release takes no entry.
    bool allow = OverList();
    OnClickBeforeChange(this, ListBoxItemIndex(), allow);
    SetOverList(allow);
  }
  TspSkinCustomComboBox::MouseUp(Button, Shift, X, Y);
}

void TspZUTSkinComboBox::Dispatch(TMessage& m) {
  if (m.Msg != WM_MOUSEWHEEL) {
    TspSkinCustomComboBox::Dispatch(m);
    return;
  }
  const auto wp = static_cast<std::uintptr_t>(m.WParam);
  const auto lp = static_cast<std::uintptr_t>(m.LParam);
  bool handled = false;
  const TShiftState shift = KeysToShiftState(static_cast<WORD>(wp & 0xFFFF));
  // The key state is the low word of wParam, the wheel delta its signed high word, and the pointer
  // position the signed halves of lParam.
  const int delta = HiSigned(wp);
  const TPoint pos{LoSigned(lp), HiSigned(lp)};
  if (OnMouseWheel) OnMouseWheel(this, shift, delta, pos, handled);
  if (!handled) {
    // A zero delta counts as a turn down.
    if (delta <= 0) {
      if (OnMouseWheelDown) OnMouseWheelDown(this, shift, pos, handled);
    } else if (OnMouseWheelUp) {
      OnMouseWheelUp(this, shift, pos, handled);
    }
  }
  // A handled wheel message is answered with 0 and never reaches the base's wheel handling.
  if (handled) {
    m.Result = 0;
    return;
  }
  TspSkinCustomComboBox::Dispatch(m);
}

}  // namespace koa::components
