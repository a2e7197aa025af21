// The common data module: the program's skin and its language dispatcher, created before any window
// and destroyed after all of them; and the names every unit shares.
#pragma once

#include <memory>
#include <string>

#include "platform/i18n/lang.h"
#include "platform/skin/skin.h"
#include "platform/vcl/forms.h"

extern const char* const MakerKeyPath;    // "Software\KOAHUB\"
extern const char* const ProgramKeyPath;  // "Software\KOAHUB\DiscTwin\"
extern const char* const SupportMailTemplate;
extern const char* const SupportMailAddress;
extern const char* const ProtectedContentPage;

class TdmCommon : public koa::vcl::TDataModule {
 public:
  explicit TdmCommon(koa::vcl::TComponent* AOwner);
  ~TdmCommon() override;

  koa::skin::TspSkinData* spSkinData1 = nullptr;
  koa::skin::TspCompressedStoredSkin* spCompressedStoredSkin1 = nullptr;
  koa::i18n::TsiLangDispatcher* siLangDispatcher1 = nullptr;

  // Applies the language file that belongs to the executable at exe_path: when "<exe>.sil" exists it
  // is loaded and the "CurLang" setting chooses the language (a setting of the wrong type counts as
  // missing). Returns whether the file was there.
  static bool SelectLanguage(koa::i18n::TsiLangDispatcher& dispatcher, const std::string& exe_path);

 private:
  std::unique_ptr<koa::i18n::TsiLangDispatcher> dispatcher_;
};

extern TdmCommon* dmCommon;

// The program's language dispatcher and skin (null before the data module exists).
koa::i18n::TsiLangDispatcher* LangDispatcher();
koa::skin::TspSkinData* ProgramSkin();
