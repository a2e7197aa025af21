// Skinned speed buttons (a picture from an image list), splitters and popup menus.
#pragma once

#include "platform/skin/skinctrls.h"
#include "platform/vcl/splitter.h"

namespace koa::skin {

// A flat tool button showing picture ImageIndex of Images; the hover look ends with CM_MOUSELEAVE.
class TspSkinSpeedButton : public TSpeedButton {
 public:
  explicit TspSkinSpeedButton(TComponent* AOwner);
  TspSkinControlLink Skin{this, "toolbutton"};
  TImageList* Images() const { return images_; }
  void SetImages(TImageList* l);
  int ImageIndex() const { return image_index_; }
  void SetImageIndex(int i);
  bool Hovered() const { return hovered_; }
  void Dispatch(TMessage& Message) override;

 protected:
  void Paint() override;
  void MouseEnter() override;
  void Notification(TComponent* AComponent, TOperation Operation) override;

 private:
  TImageList* images_ = nullptr;
  int image_index_ = -1;
  bool hovered_ = false;
};

class TspSkinSplitter : public TSplitter {
 public:
  explicit TspSkinSplitter(TComponent* AOwner) : TSplitter(AOwner) {}
  TspSkinControlLink Skin{this, "splitter"};

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;
};

class TspSkinPopupMenu : public TPopupMenu {
 public:
  explicit TspSkinPopupMenu(TComponent* AOwner) : TPopupMenu(AOwner) {}
  TspSkinData* SkinData = nullptr;
  enum TPopupAlignment { paLeft, paRight, paCenter };
  TPopupAlignment Alignment = paLeft;
};

}  // namespace koa::skin
