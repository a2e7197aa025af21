// TfrmCopyProcess: the copy-job window. The main window creates it once at start-up, has it load its
// texts and hands it four hooks; the squeeze and burn phases come with the copy job itself.
#pragma once

#include "platform/i18n/lang.h"
#include "platform/vcl/vcl.h"

class TfrmCopyProcess : public koa::vcl::TForm {
 public:
  explicit TfrmCopyProcess(koa::vcl::TComponent* AOwner);
  ~TfrmCopyProcess() override;
  void LoadStrings() {}
  koa::vcl::TNotifyEvent OnBeforeWrite, OnAfterWrite, OnReleaseSource, OnBeforeEject;
  koa::i18n::TsiLang* siLang1;
};

extern TfrmCopyProcess* frmCopyProcess;
