#include "app/about_form.h"

#include "app/common_data.h"
#include "app/control_table.h"
#include "app/form_texts.h"
#include "app/koa_help.h"
#include "app/koa_strings.h"
#include "app/koa_utils.h"
#include "app/shared_helpers.h"
#include "platform/win32/system/files.h"
#include "platform/win32/system/shell.h"

using namespace koa::vcl;
using koa::components::TZUTDocumentView;
using koa::components::TZUTFormShadow;
using koa::skin::TspDynamicSkinForm;
using koa::skin::TspSkinBevel;
using koa::skin::TspSkinButton;
using koa::skin::TspSkinPanel;
using koa::skin::TspSkinStdLabel;

// Set at the end of the constructor; the destructor clears it only while it still points at that
// form.
TFormAbout* FormAbout = nullptr;

const char* AboutBackgroundPath() {
  return ":/koa/about/background.jpg";
}

TFormAbout::TFormAbout(TComponent* AOwner) : TForm(AOwner) {
  SetName("FormAbout");
  SetCaption("About");
  SetBorderStyle(bsDialog);
  SetBorderIcons({});
  Position = poMainFormCenter;
  SetClientWidth(448);
  SetClientHeight(255);
  Font()->SetName("Tahoma");
  Font()->SetHeight(-11);
  KeyPreview = false;
  // Version() reads every version string from this file, so the box always describes the running
  // executable.
  VersionFile = koa::sys::ExecutablePath();
  koa::skin::TspSkinData* skin = ProgramSkin();

  using Row = ControlRow<Kept<TspSkinStdLabel>, Kept<TspSkinPanel>, Kept<TspSkinBevel>, Kept<TspSkinButton>>;
  // The version and copyright lines and the panel the documents roll in.
  // clang-format off
  const Row texts[] = {
      // kept                            name            parent left top width height caption
      {Kept<TspSkinStdLabel>{&labVersion},   "labVersion",   "",  193, 173,  45,  13, "Version "},
      {Kept<TspSkinStdLabel>{&labCopyright}, "labCopyright", "",  189, 189,  50,  13, "Copyright"},
      {Kept<TspSkinPanel>{&Panel},           "Panel",        "",    5,   5, 438, 164},
  };
  // clang-format on
  MakeControls(this, skin, texts);
  // AutoSize makes each label's width follow its caption, which UpdateCaptions needs for centring.
  // Anchoring to the bottom alone keeps the labels at a fixed distance from the bottom edge.
  for (TspSkinStdLabel* l : {labVersion, labCopyright}) {
    l->SetAutoSize(true);
    l->SetAnchors({akBottom});
  }
  Panel->SetAnchors({akLeft, akTop, akRight, akBottom});
  Panel->BevelOuter = bvNone;
  Panel->ShowCaption = false;

  // The view fills Panel, so Panel's four anchors decide its size.
  ZUTDocumentView = new TZUTDocumentView(this);
  ZUTDocumentView->SetName("ZUTDocumentView");
  ZUTDocumentView->SetParent(Panel);
  ZUTDocumentView->SetAlign(alClient);
  ZUTDocumentView->SetMaxStep(30);
  ZUTDocumentView->ScrollSpeed = 16;
  ZUTDocumentView->Font()->SetName("Arial");
  ZUTDocumentView->Font()->SetHeight(-12);
  {
    // The picture exists only until the closing brace, after SetPictureBack has been given its
    // address.
    TPicture back;
    try {
      back.Bitmap()->LoadFromFile(AboutBackgroundPath());
    } catch (const EInvalidGraphic&) {
      // Without its picture the text rolls over white.
    }
    ZUTDocumentView->SetPictureBack(&back);
  }

  // The line over the buttons, and the buttons.
  // clang-format off
  const Row buttons[] = {
      // kept                            name          parent left top width height caption
      {Kept<TspSkinBevel>{&Bevel},       "Bevel",      "",      0, 209, 448,   2},
      {Kept<TspSkinButton>{&btnHelp},    "btnHelp",    "",     10, 222,  80,  23, "Help",    "resizebutton"},
      {Kept<TspSkinButton>{&btnEmail},   "btnEmail",   "",     97, 222,  80,  23, "E-mail",  "resizebutton"},
      {Kept<TspSkinButton>{&btnLicense}, "btnLicense", "",    184, 222,  80,  23, "License", "resizebutton"},
      {Kept<TspSkinButton>{&btnCredits}, "btnCredits", "",    271, 222,  80,  23, "Credits", "resizebutton"},
      {Kept<TspSkinButton>{&btnClose},   "btnClose",   "",    358, 222,  80,  23, "Close",   "resizebutton"},
  };
  // clang-format on
  MakeControls(this, skin, buttons);
  Bevel->Shape = bsBottomLine;
  Bevel->SetAnchors({akLeft, akRight, akBottom});
  for (TspSkinButton* b : {btnHelp, btnEmail, btnLicense, btnCredits, btnClose})
    b->SetAnchors({akRight, akBottom});
  // Enter presses Help and Esc presses Close.
  btnHelp->Default = true;
  btnClose->Cancel = true;
  btnHelp->OnClick = [this](TObject* s) { btnHelpClick(s); };
  btnEmail->OnClick = [this](TObject* s) { btnEmailClick(s); };
  btnLicense->OnClick = [this](TObject* s) { btnLicenseClick(s); };
  btnCredits->OnClick = [this](TObject* s) { btnCreditsClick(s); };
  btnClose->OnClick = [this](TObject* s) { btnCloseClick(s); };

  DynamicSkinForm = new TspDynamicSkinForm(this);
  DynamicSkinForm->SetName("DynamicSkinForm");
  DynamicSkinForm->SetSkinData(skin);
  DynamicSkinForm->Sizeable = false;
  DynamicSkinForm->BorderIcons = {};

  ZUTFormShadow = new TZUTFormShadow(this);
  ZUTFormShadow->SetName("ZUTFormShadow");
  ZUTFormShadow->SetSkinData(skin);
  ZUTFormShadow->SetSkinDataName("FormShadow");
  ZUTFormShadow->SetAlpha(255);

  // Every wheel in the box, seen at its window: those over the document view are the view's own.
  WheelEvents = new TApplicationEvents(this);
  WheelEvents->SetName("WheelEvents");
  WheelEvents->OnMessage = [this](TMsg& m, bool&) {
    // Only wheel messages aimed at a window of this form pass. The parent walk then drops any
    // wheel whose target is the view or lies inside it, because the view handles those itself.
    if (m.message != WM_MOUSEWHEEL || !m.hwnd || m.hwnd->GetParentForm() != this) return;
    for (TControl* c = m.hwnd; c; c = c->Parent())
      if (c == ZUTDocumentView) return;
    // The handled flag is discarded and the hook's own flag is never set, so the message still
    // reaches its target.
    bool handled = false;
    // The low word of wParam holds the key state and the high word holds the signed delta. For
    // example, a high word of 120 gives WheelDelta 120, and a high word of 0xFF88 gives -120.
    FormMouseWheel(this, KeysToShiftState(static_cast<WORD>(m.wParam & 0xFFFF)), HiSigned(m.wParam),
                   TPoint{m.ptX, m.ptY}, handled);
  };

  OnShow = [this](TObject* s) { FormShow(s); };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };

  Lang = new koa::i18n::TsiLang("TFormAbout");
  // These are the fallback texts that UpdateCaptions and SupportMailLink ask for by the same keys.
  Lang->AddString("IDS_7", "Version ");
  Lang->AddString("IDS_12", "About ");
  Lang->AddString("IDS_13", "Help");
  Lang->AddString("IDS_14", "E-mail");
  Lang->AddString(
      "IDS_8",
      "Please do not change the subject of your e-mail, as it was generated automatically to help our "
      "support staff categorize your letter according to the subject used in order to answer it as "
      "soon as possible.");
  // These components are excluded from translation.
  for (const char* c : {"Bevel", "DynamicSkinForm", "Panel", "ZUTDocumentView"}) Lang->AddNotTranslated(c);
  Lang->OnChangeLanguage = [this] { LangChangeLanguage(this); };
  Lang->SetDispatcher(LangDispatcher());
  TranslateForm(this, Lang);
  FormAbout = this;
}

TFormAbout::~TFormAbout() {
  // This runs before the global is cleared and Lang is deleted; the form owns Lang.
  BeginDestruction();
  if (FormAbout == this) FormAbout = nullptr;
  delete Lang;
}

std::string TFormAbout::Version(const char* key) const {
  const std::string v = KOAUTILS::GetVersionInfo(VersionFile, key);
  return v == "0.0.0.0" ? std::string() : v;  // no version block: empty parts
}

void TFormAbout::SetDocuments(const std::string& Credits, const std::string& Licence) {
  // A path is taken only when FileExists returns exactly 1. A new path to a missing file leaves
  // the old path in place.
  if (Credits != CreditsPath && KOAUTILS::FileExists(Credits) == 1) CreditsPath = Credits;
  if (Licence != LicencePath && KOAUTILS::FileExists(Licence) == 1) LicencePath = Licence;
}

void TFormAbout::UpdateCaptions() {
  labCopyright->SetCaption(Version("LegalCopyright"));
  labVersion->SetCaption(TranslateText(Lang, "IDS_7", "Version ") + " " + Version("FileVersion"));
  for (TControl* l : {static_cast<TControl*>(labVersion), static_cast<TControl*>(labCopyright)})
    l->SetLeft(ClientWidth() / 2 - l->Width() / 2);
  // With no version block the caption is just the translated "About ".
  SetCaption(TranslateText(Lang, "IDS_12", "About ") + Version("ProductName"));
  btnHelp->SetCaption(TranslateText(Lang, "IDS_13", "Help"));
  btnEmail->SetCaption(TranslateText(Lang, "IDS_14", "E-mail"));
}

void TFormAbout::UpdateButtons() {
  // Each button depends on its file existing at show time. E-mail is the only button enabled
  // unconditionally.
  btnCredits->SetEnabled(KOAUTILS::FileExists(CreditsPath) == 1);
  btnLicense->SetEnabled(KOAUTILS::FileExists(LicencePath) == 1);
  btnHelp->SetEnabled(KOAUTILS::FileExists(KOAHelp::GetPath()) == 1);
  btnEmail->SetEnabled(true);
}

void TFormAbout::FormShow(TObject*) {
  UpdateCaptions();
  UpdateButtons();
  // Credits wins over Licence. When neither file exists the view is disabled, nothing rolls and
  // Execute is skipped.
  if (btnCredits->Enabled()) {
    ZUTDocumentView->FileName = CreditsPath;
  } else if (btnLicense->Enabled()) {
    ZUTDocumentView->FileName = LicencePath;
  } else {
    ZUTDocumentView->SetEnabled(false);
    return;
  }
  ZUTDocumentView->Execute();
}

// A document from its start. (Stop, not the toggling Pause: on a view that is not rolling a toggle
// would start it, and the Execute that follows would then skip the new document.)
void TFormAbout::ShowDocument(const std::string& path) {
  ZUTDocumentView->Stop();
  ZUTDocumentView->FileName = path;
  ZUTDocumentView->Execute();
}

void TFormAbout::btnCreditsClick(TObject*) {
  ShowDocument(CreditsPath);
}

void TFormAbout::btnLicenseClick(TObject*) {
  ShowDocument(LicencePath);
}

void TFormAbout::FormClose(TObject*, TCloseAction&) {
  // Rolling stops when the box closes; the next FormShow starts the view again.
  ZUTDocumentView->Stop();
}

void TFormAbout::FormMouseWheel(TObject*, TShiftState, int WheelDelta, const TPoint&, bool&) {
  // The raw delta goes straight to the view, so the hook path and the view's own wheel handling
  // step the speed alike.
  ZUTDocumentView->UpdateScrollSpeedOnMouseWheel(WheelDelta);
}

void TFormAbout::LangChangeLanguage(TObject*) {
  // Only the captions follow a new language. Button states change only on the next show.
  UpdateCaptions();
}

void TFormAbout::btnHelpClick(TObject*) {
  // An empty topic opens the help file's start page.
  KOAHelp::Show("");
}

std::string TFormAbout::SupportMailLink() const {
  const std::string sender =
      "[" + Version("ProductName") + " " + Version("FileVersion") + "] support request";
  // The template's %1, %2 and %3 take the address, the subject and the translated IDS_8 note as
  // the body.
  std::string link = KOAUTILS::FormatString(SupportMailTemplate, SupportMailAddress, sender,
                                            TranslateText(Lang, "IDS_8", ""));
  // The conversion runs over the finished link, template included.
  return KOAUTILS::ConvertToInternetSafe(link);
}

void TFormAbout::btnEmailClick(TObject*) {
  // A failed start is not reported.
  koa::sys::ShellExecuteA(this, "open", SupportMailLink().c_str(), nullptr, nullptr, 5 /* SW_SHOW */);
}

void TFormAbout::btnCloseClick(TObject*) {
  // Close runs FormClose through OnClose, which stops the view.
  Close();
}
