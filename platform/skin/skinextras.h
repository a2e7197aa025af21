// Skinned speed buttons (a picture from an image list), splitters, popup menus, the track bar and
// the spin edit.
#pragma once

#include "platform/skin/skinctrls.h"
#include "platform/vcl/splitter.h"

namespace koa::skin {

// A flat tool button showing picture ImageIndex of Images; the hover look ends with CM_MOUSELEAVE.
class TspSkinSpeedButton : public vcl::TSpeedButton {
 public:
  explicit TspSkinSpeedButton(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "toolbutton"};
  vcl::TImageList* Images() const { return images_; }
  void SetImages(vcl::TImageList* l);
  int ImageIndex() const { return image_index_; }
  void SetImageIndex(int i);
  bool Hovered() const { return hovered_; }
  void Dispatch(vcl::TMessage& Message) override;

 protected:
  void Paint() override;
  void MouseEnter() override;
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;

 private:
  vcl::TImageList* images_ = nullptr;
  int image_index_ = -1;
  bool hovered_ = false;
};

// A horizontal track bar: a thumb on a track, values Min..Max. The thumb follows the mouse while it
// is dragged; with JumpWhenClick a click on the track (press and release without a drag) moves it
// to the click. The bar answers mouse messages sent to it with Perform as it answers the mouse,
// so a handler may replay a release or a press at a point. OnChange follows every change of the
// position, by code or by the user. The skin record "trackbar" gives the track (TrackArea, else
// the skin rectangle) and the thumb (ButtonRect, ActiveButtonRect while dragged,
// DisableButtonRect when disabled).
class TspSkinTrackBar : public vcl::TCustomControl {
 public:
  explicit TspSkinTrackBar(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "trackbar"};
  int Min() const { return min_; }
  int Max() const { return max_; }
  int Position() const { return position_; }
  // Sets all three at once (the position kept inside the range); OnChange when it moved.
  void SetParams(int Position, int Min, int Max);
  void SetPosition(int p) { SetParams(p, min_, max_); }
  void SetMin(int v) { SetParams(position_, v, max_); }
  void SetMax(int v) { SetParams(position_, min_, v); }
  bool JumpWhenClick = false;
  // Width of the thumb and of the area its left edge can take: with Max - Min equal to
  // TrackWidth() - ThumbWidth() every pixel is one value.
  int ThumbWidth() const;
  int TrackWidth() const { return ClientWidth(); }
  vcl::TRect ThumbRect() const;
  // The value whose thumb lies centred on X.
  int ValueAt(int X) const;
  bool Dragging() const { return dragging_; }
  vcl::TNotifyEvent OnChange;

 protected:
  void Paint() override;
  void MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
  void MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
  void MouseMove(vcl::TShiftState Shift, int X, int Y) override;
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;

 private:
  int ValueAtLeft(int Left) const;
  int min_ = 0, max_ = 10, position_ = 0;
  bool pressed_ = false, dragging_ = false;
  int grab_ = 0;  // pointer position inside the thumb while dragging
};

// An integer spin edit: digits typed or stepped by Increment with its buttons and the Up and Down
// keys, kept inside MinValue..MaxValue. OnChange follows every change of the value.
class TspSkinSpinEdit : public vcl::TWinControl {
 public:
  explicit TspSkinSpinEdit(vcl::TComponent* AOwner);
  TspSkinControlLink Skin{this, "spinedit"};
  int Value() const;
  void SetValue(int v);
  int MinValue() const;
  int MaxValue() const;
  // A value outside a new range is moved inside it (OnChange then follows).
  void SetMinValue(int v);
  void SetMaxValue(int v);
  int Increment() const;
  void SetIncrement(int v);
  // The text is the value: a number sets it (kept inside the range), other text is ignored.
  void SetCaption(const std::string& s) override;
  vcl::TNotifyEvent OnChange;

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

class TspSkinSplitter : public vcl::TSplitter {
 public:
  explicit TspSkinSplitter(vcl::TComponent* AOwner) : vcl::TSplitter(AOwner) {}
  TspSkinControlLink Skin{this, "splitter"};

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
};

class TspSkinPopupMenu : public vcl::TPopupMenu {
 public:
  explicit TspSkinPopupMenu(vcl::TComponent* AOwner) : vcl::TPopupMenu(AOwner) {}
  TspSkinData* SkinData = nullptr;
  enum TPopupAlignment { paLeft, paRight, paCenter };
  TPopupAlignment Alignment = paLeft;
};

}  // namespace koa::skin
