// The hidden language-name form: holds the translated names of audio languages for the whole run.
#pragma once

#include <memory>
#include <string>

#include "app/languages.h"
#include "platform/vcl/classes.h"

class TfrmAbout : public koa::vcl::TComponent {
 public:
  explicit TfrmAbout(koa::vcl::TComponent* AOwner);
  ~TfrmAbout() override;

  koa::i18n::TsiLang* siLang1;
  std::string LanguageName(const std::string& Code) const { return names_->LanguageName(Code); }

 private:
  std::unique_ptr<LanguageNames> names_;
};

extern TfrmAbout* frmAbout;
