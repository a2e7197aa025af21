// The output-size dialog: tells how large the source DVD is and lets the user pick a standard or a
// double-layer disc. The main window creates it; its opener's timer is never enabled.
#pragma once

#include "components/form_shadow.h"
#include "platform/i18n/lang.h"
#include "platform/skin/skinctrls.h"
#include "platform/vcl/vcl.h"

class TfrmInputSize : public koa::vcl::TForm {
 public:
  explicit TfrmInputSize(koa::vcl::TComponent* AOwner);
  ~TfrmInputSize() override;

  koa::skin::TspDynamicSkinForm* spDynamicSkinForm1;
  koa::components::TZUTFormShadow* ZUTFormShadow;
  koa::vcl::TPanel* pnlMain;
  koa::vcl::TImage* imgIcon;
  koa::vcl::TLabel* lblSpeed;
  koa::vcl::TLabel* lblSize;
  koa::vcl::TLabel* Label7;
  koa::vcl::TLabel* Label5;
  koa::vcl::TBevel* Bevel1;
  koa::vcl::TRadioButton* rbStandard;
  koa::vcl::TLabel* lblStandart;
  koa::vcl::TRadioButton* rbDouble;
  koa::vcl::TLabel* lblDouble;
  koa::vcl::TCheckBox* chbShow;
  koa::vcl::TLabel* Label9;
  koa::vcl::TButton* btnClose;
  koa::i18n::TsiLang* siLang1;

  void LoadStrings() {}
  void lblStandartClick(koa::vcl::TObject* Sender);
  void lblDoubleClick(koa::vcl::TObject* Sender);
  void btnCloseClick(koa::vcl::TObject* Sender);
  void Label9Click(koa::vcl::TObject* Sender);
  void FormShow(koa::vcl::TObject* Sender);
};

extern TfrmInputSize* frmInputSize;
