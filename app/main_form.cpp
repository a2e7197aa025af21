/*
 * Builds the main window in code: a centred 640×400 skinned form with a wrapping welcome label and
 * a Close button anchored to the bottom-right corner, then translates it and publishes it through
 * the global frmMain.
 */
#include "app/main_form.h"

#include "app/common_data.h"
#include "app/form_texts.h"

using namespace koa::vcl;
using namespace koa::skin;

TfrmMain* frmMain = nullptr;

TfrmMain::TfrmMain(TComponent* AOwner) : TForm(AOwner) {
  SetName("frmMain");
  SetCaption("KOA Disc Twin");
  Position = poScreenCenter;
  SetClientWidth(640);
  SetClientHeight(400);

  spDynamicSkinForm1 = new TspDynamicSkinForm(this);
  spDynamicSkinForm1->SetName("spDynamicSkinForm1");
  spDynamicSkinForm1->SetSkinData(ProgramSkin());

  auto* label = new TspSkinStdLabel(this);
  label->Skin.SetSkinData(ProgramSkin());
  lblWelcome = label;
  lblWelcome->SetName("lblWelcome");
  lblWelcome->SetParent(this);
  lblWelcome->SetBounds(24, 24, 592, 40);
  lblWelcome->SetCaption("Copy a DVD to a blank disc or to a folder.");
  lblWelcome->SetWordWrap(true);

  auto* button = new TspSkinButton(this);
  button->Skin.SetSkinData(ProgramSkin());
  btnClose = button;
  btnClose->SetName("btnClose");
  btnClose->SetParent(this);
  btnClose->SetBounds(516, 360, 100, 25);
  btnClose->SetAnchors({akRight, akBottom});
  btnClose->SetCaption("Close");
  btnClose->OnClick = [this](TObject*) { Close(); };

  siLang1 = new koa::i18n::TsiLang("TfrmMain", LangDispatcher());
  // Runs after every control is created and named, so each one is there to be translated.
  TranslateForm(this, siLang1);
  frmMain = this;
}

TfrmMain::~TfrmMain() {
  BeginDestruction();
  // The global is cleared only while it still points at this form.
  if (frmMain == this) frmMain = nullptr;
  delete siLang1;
}
