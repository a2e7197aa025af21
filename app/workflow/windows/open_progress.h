// The small window that shows while the preview opens a DVD folder: the file, a gauge, the percentage
// and Cancel. It reports only the user's wish to cancel.
#pragma once

#include <string>

#include "components/form_shadow.h"
#include "platform/i18n/lang.h"
#include "platform/skin/skinctrls.h"
#include "platform/vcl/vcl.h"

class TfrmOpenProgress : public koa::vcl::TForm {
 public:
  explicit TfrmOpenProgress(koa::vcl::TComponent* AOwner);
  ~TfrmOpenProgress() override;

  koa::skin::TspDynamicSkinForm* spDynamicSkinForm1;
  koa::components::TZUTFormShadow* ZUTFormShadow;
  koa::vcl::TLabel* lblFile;
  koa::vcl::TProgressBar* sldProgress;
  koa::vcl::TLabel* lblPercent;
  koa::vcl::TButton* btnCancel;
  koa::i18n::TsiLang* siLang1;

  bool Cancelled = false;

  void SetPercent(int Percent);
  // Shows Path in the file label, shortened with ".../" to the label's width.
  void ShowFile(const std::string& Path);
  void btnCancelClick(koa::vcl::TObject* Sender);
  void FormClose(koa::vcl::TObject* Sender, koa::vcl::TCloseAction& Action);
};

extern TfrmOpenProgress* frmOpenProgress;
