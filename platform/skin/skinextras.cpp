#include "platform/skin/skinextras.h"

namespace koa::skin {

TspSkinSpeedButton::TspSkinSpeedButton(TComponent* AOwner) : TSpeedButton(AOwner) { Flat = true; }

void TspSkinSpeedButton::SetImages(TImageList* l) {
  if (images_) images_->RemoveFreeNotification(this);
  images_ = l;
  if (l) l->FreeNotification(this);
  Invalidate();
}

void TspSkinSpeedButton::SetImageIndex(int i) {
  image_index_ = i;
  Invalidate();
}

void TspSkinSpeedButton::Dispatch(TMessage& Message) {
  if (Message.Msg == CM_MOUSELEAVE) {
    hovered_ = false;
    Invalidate();
  }
  TSpeedButton::Dispatch(Message);
}

void TspSkinSpeedButton::MouseEnter() {
  hovered_ = true;
  Invalidate();
  TSpeedButton::MouseEnter();
}

void TspSkinSpeedButton::Paint() {
  TCanvas* c = Canvas();
  if (hovered_ && Enabled()) {
    c->Brush()->Color = clBtnHighlight;
    c->Brush()->Style = bsSolid;
    c->FillRect(ClientRect());
  }
  TSpeedButton::Paint();
  if (images_ && image_index_ >= 0 && image_index_ < images_->Count())
    images_->Draw(c, (Width() - images_->Width()) / 2, (Height() - images_->Height()) / 2, image_index_, Enabled());
}

void TspSkinSpeedButton::Notification(TComponent* AComponent, TOperation Operation) {
  TSpeedButton::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  Skin.Forget(AComponent);
  if (AComponent == images_) images_ = nullptr;
}

void TspSkinSplitter::Notification(TComponent* AComponent, TOperation Operation) {
  TSplitter::Notification(AComponent, Operation);
  if (Operation == opRemove) Skin.Forget(AComponent);
}

}  // namespace koa::skin
