// The About box: product name, version and copyright from the program's version block; the credits
// and the licence agreement rolling in a document view over a background picture; buttons for the
// two documents, the help file, a mail to support and closing.
//
// The wheel: the document view takes the wheels over itself; every other wheel in the box reaches
// FormMouseWheel through the application's message hook, which sees a wheel at its window before
// any control does. Either way one notch is one speed step.
#pragma once

#include <string>

#include "components/document_view.h"
#include "components/form_shadow.h"
#include "platform/i18n/lang.h"
#include "platform/skin/skinctrls.h"
#include "platform/vcl/vcl.h"

class TFormAbout : public koa::vcl::TForm {
 public:
  explicit TFormAbout(koa::vcl::TComponent* AOwner);
  ~TFormAbout() override;

  koa::skin::TspSkinStdLabel* labVersion;
  koa::skin::TspSkinStdLabel* labCopyright;
  koa::skin::TspSkinPanel* Panel;
  koa::components::TZUTDocumentView* ZUTDocumentView;
  koa::skin::TspSkinBevel* Bevel;
  koa::skin::TspSkinButton* btnHelp;
  koa::skin::TspSkinButton* btnEmail;
  koa::skin::TspSkinButton* btnLicense;
  koa::skin::TspSkinButton* btnCredits;
  koa::skin::TspSkinButton* btnClose;
  koa::skin::TspDynamicSkinForm* DynamicSkinForm;
  koa::i18n::TsiLang* Lang;
  koa::components::TZUTFormShadow* ZUTFormShadow;
  koa::vcl::TApplicationEvents* WheelEvents;

  std::string CreditsPath;
  std::string LicencePath;
  // The executable whose version block the box shows (the program itself).
  std::string VersionFile;

  // Takes each path that differs from the one held and names an existing file.
  void SetDocuments(const std::string& Credits, const std::string& Licence);
  void UpdateCaptions();
  void UpdateButtons();

  void FormShow(koa::vcl::TObject* Sender);
  void FormClose(koa::vcl::TObject* Sender, koa::vcl::TCloseAction& Action);
  void FormMouseWheel(koa::vcl::TObject* Sender, koa::vcl::TShiftState Shift, int WheelDelta,
                      const koa::vcl::TPoint& MousePos, bool& Handled);
  void LangChangeLanguage(koa::vcl::TObject* Sender);
  void btnHelpClick(koa::vcl::TObject* Sender);
  void btnEmailClick(koa::vcl::TObject* Sender);
  void btnLicenseClick(koa::vcl::TObject* Sender);
  void btnCreditsClick(koa::vcl::TObject* Sender);
  void btnCloseClick(koa::vcl::TObject* Sender);

  // The support mail link the E-mail button opens.
  std::string SupportMailLink() const;

 private:
  std::string Version(const char* key) const;
  void ShowDocument(const std::string& path);
};

extern TFormAbout* FormAbout;

// Where the program's About background picture lives (a Qt resource).
const char* AboutBackgroundPath();
