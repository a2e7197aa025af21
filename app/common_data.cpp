/*
 * Holds the names shared across the program and the data module that owns the program's single
 * skin and language dispatcher. The constructor registers the skin record kinds and loads the
 * stored skin into the skin data. It then makes the dispatcher and applies the executable's
 * language file. It publishes itself through dmCommon last, so LangDispatcher and ProgramSkin
 * return null until construction has finished.
 */
#include "app/common_data.h"

#include "app/koa_registry.h"
#include "components/skin_records.h"
#include "platform/i18n/sil_file.h"
#include "platform/skin/skinctrls.h"
#include "platform/win32/system/files.h"

const char* const MakerKeyPath = "Software\\KOAHUB\\";
const char* const ProgramKeyPath = "Software\\KOAHUB\\DiscTwin\\";
const char* const SupportMailTemplate = "mailto:%1?subject=%2&body=%3";
const char* const SupportMailAddress = "support@koahub.example";
const char* const ProtectedContentPage = "https://www.koahub.example/disctwin/protected.html";

TdmCommon* dmCommon = nullptr;

koa::i18n::TsiLangDispatcher* LangDispatcher() {
  // Forms built before the data module exists get a null dispatcher here.
  return dmCommon ? dmCommon->siLangDispatcher1 : nullptr;
}
koa::skin::TspSkinData* ProgramSkin() {
  return dmCommon ? dmCommon->spSkinData1 : nullptr;
}

TdmCommon::TdmCommon(koa::vcl::TComponent* AOwner) : koa::vcl::TDataModule(AOwner) {
  SetName("dmCommon");
  // The program's own record kinds must be known before the skin is read.
  koa::components::RegisterSkinRecordTypes();
  // The program's one skin, stored inside it.
  spSkinData1 = new koa::skin::TspSkinData(this);
  spSkinData1->SetName("spSkinData1");
  spSkinData1->SkinnableForm = true;
  spSkinData1->EnableSkinEffects = true;
  spSkinData1->SkinIndex = 0;
  // The stored skin is read from its default path and only then attached to the skin data.
  spCompressedStoredSkin1 = new koa::skin::TspCompressedStoredSkin(this);
  spCompressedStoredSkin1->SetName("spCompressedStoredSkin1");
  spCompressedStoredSkin1->FileName = "skin.ini";
  spCompressedStoredSkin1->LoadFromCompressedFile(koa::skin::DefaultStoredSkinPath());
  spSkinData1->SetCompressedStoredSkin(spCompressedStoredSkin1);
  // The unique_ptr owns the dispatcher; siLangDispatcher1 is an alias to it that is cleared before
  // the reset.
  dispatcher_ = std::make_unique<koa::i18n::TsiLangDispatcher>();
  siLangDispatcher1 = dispatcher_.get();
  SelectLanguage(*siLangDispatcher1, koa::sys::ExecutablePath());
  dmCommon = this;
}

TdmCommon::~TdmCommon() {
  // The global is cleared first, so no caller reaches a module that is being torn down.
  if (dmCommon == this) dmCommon = nullptr;
  // The dispatcher first, then the stored skin, then the skin data.
  siLangDispatcher1 = nullptr;
  dispatcher_.reset();
  delete spCompressedStoredSkin1;
  spCompressedStoredSkin1 = nullptr;
  delete spSkinData1;
  spSkinData1 = nullptr;
}

bool TdmCommon::SelectLanguage(koa::i18n::TsiLangDispatcher& dispatcher, const std::string& exe_path) {
  const std::string file = koa::i18n::LanguageFileFor(exe_path);
  // The file must be a regular file; a directory with that name is rejected.
  if (exe_path.empty() || koa::sys::KindOf(file) != koa::sys::PathKind::kFile) return false;
  dispatcher.SetFileName(file);
  KOARegistry settings(HKEY_CURRENT_USER, ProgramKeyPath);
  // A "CurLang" of another type is treated as missing: the program still starts, in English.
  dispatcher.SetActiveLanguage(settings.ReadIntegerOr("CurLang", 0) + 1);
  return true;
}
