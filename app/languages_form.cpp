#include "app/languages_form.h"

#include "app/common_data.h"

TfrmAbout* frmAbout = nullptr;

// Never shown, so it needs no window: a component that lives from start-up to shut-down.
TfrmAbout::TfrmAbout(koa::vcl::TComponent* AOwner) : koa::vcl::TComponent(AOwner) {
  SetName("frmAbout");
  siLang1 = new koa::i18n::TsiLang("TfrmAbout", LangDispatcher());
  names_ = std::make_unique<LanguageNames>(siLang1);
  frmAbout = this;
}

TfrmAbout::~TfrmAbout() {
  if (frmAbout == this) frmAbout = nullptr;
  delete siLang1;
}
