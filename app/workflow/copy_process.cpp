/*
 * Builds the copy-job window with its name, caption and language object, and clears the global
 * pointer when that window is destroyed.
 */
#include "app/workflow/copy_process.h"

#include "app/common_data.h"

TfrmCopyProcess* frmCopyProcess = nullptr;

TfrmCopyProcess::TfrmCopyProcess(koa::vcl::TComponent* AOwner) : koa::vcl::TForm(AOwner) {
  SetName("frmCopyProcess");
  SetCaption("KOA Disc Twin");
  siLang1 = new koa::i18n::TsiLang("TfrmCopyProcess", LangDispatcher());
}

TfrmCopyProcess::~TfrmCopyProcess() {
  if (frmCopyProcess == this) frmCopyProcess = nullptr;
  delete siLang1;
}
