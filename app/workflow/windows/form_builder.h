// Small helpers that lay out a window in code: a control of a kind, named, placed and captioned.
#pragma once

#include <string>

#include "app/common_data.h"
#include "platform/skin/skinctrls.h"
#include "platform/vcl/vcl.h"

template <class T>
T* MakeControl(koa::vcl::TComponent* Owner, koa::vcl::TWinControl* Parent, const char* Name, int Left, int Top,
               int Width, int Height, const std::string& Caption = {}) {
  auto* c = new T(Owner);
  c->SetName(Name);
  if constexpr (requires { c->Skin.SetSkinData(ProgramSkin()); }) c->Skin.SetSkinData(ProgramSkin());
  if (Parent) c->SetParent(Parent);
  c->SetBounds(Left, Top, Width, Height);
  if (!Caption.empty()) c->SetCaption(Caption);
  return c;
}

template <class T>
T* MakeComponent(koa::vcl::TComponent* Owner, const char* Name) {
  auto* c = new T(Owner);
  c->SetName(Name);
  return c;
}
