// The main window. For now it carries the program's title and lets the program start and stop.
#pragma once

#include "platform/i18n/lang.h"
#include "platform/skin/skinctrls.h"
#include "platform/vcl/vcl.h"

class TfrmMain : public koa::vcl::TForm {
 public:
  explicit TfrmMain(koa::vcl::TComponent* AOwner);
  ~TfrmMain() override;

  koa::skin::TspDynamicSkinForm* spDynamicSkinForm1;
  koa::vcl::TLabel* lblWelcome;
  koa::vcl::TButton* btnClose;
  koa::i18n::TsiLang* siLang1;
};

extern TfrmMain* frmMain;
