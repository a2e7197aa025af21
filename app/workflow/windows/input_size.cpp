/*
 * Builds the output-size dialog in code and handles its few events. The constructor lays out a
 * skinned panel with the size line, two radio choices with clickable explanation labels, a "show
 * again" box and an OK button, then wires the handlers and translates the texts. Clicking an
 * explanation label ticks its radio button, OK ends the modal run with mrOk, and the help label
 * opens a topic through the main window. After ShowModal returns, the opener reads rbStandard and
 * chbShow.
 */
#include "app/workflow/windows/input_size.h"

#include "app/form_texts.h"
#include "app/workflow/windows/form_builder.h"
#include "app/workflow/windows/main_form.h"

using namespace koa::vcl;
using namespace koa::skin;

// The single instance the rest of the program reaches.
TfrmInputSize* frmInputSize = nullptr;

TfrmInputSize::TfrmInputSize(TComponent* AOwner) : TForm(AOwner) {
  SetName("frmInputSize");
  SetCaption("Output DVD size");
  SetBorderStyle(bsSingle);
  SetBorderIcons({});
  Position = poMainFormCenter;
  SetClientWidth(380);
  SetClientHeight(268);
  Font()->SetName("Microsoft Sans Serif");
  siLang1 = new koa::i18n::TsiLang("TfrmInputSize", LangDispatcher());
  spDynamicSkinForm1 = MakeComponent<TspDynamicSkinForm>(this, "spDynamicSkinForm1");
  // The drop shadow around the window, from the skin's "FormShadow" record.
  ZUTFormShadow = MakeComponent<koa::components::TZUTFormShadow>(this, "ZUTFormShadow");
  ZUTFormShadow->SetSkinData(ProgramSkin());
  ZUTFormShadow->SetAlpha(255);
  spDynamicSkinForm1->SetSkinData(ProgramSkin());
  spDynamicSkinForm1->Sizeable = false;
  spDynamicSkinForm1->BorderIcons = {};
  pnlMain = MakeControl<TspSkinPanel>(this, this, "pnlMain", 10, 10, 360, 213);
  pnlMain->SetAnchors({akLeft, akTop, akRight, akBottom});
  pnlMain->ShowCaption = false;
  imgIcon = MakeControl<TImage>(this, pnlMain, "imgIcon", 10, 12, 40, 40);
  lblSpeed = MakeControl<TspSkinStdLabel>(this, pnlMain, "lblSpeed", 130, 10, 107, 13, "The source disc size is");
  lblSpeed->SetAlignment(taRightJustify);
  lblSize = MakeControl<TspSkinStdLabel>(this, pnlMain, "lblSize", 242, 10, 19, 13, "7,3");
  lblSize->Font()->SetStyle({fsBold});
  Label7 = MakeControl<TspSkinStdLabel>(this, pnlMain, "Label7", 266, 10, 14, 13, "Gb");
  Label5 = MakeControl<TspSkinStdLabel>(
      this, pnlMain, "Label5", 60, 28, 290, 26,
      "It is recommended that you use a double-layer DVD to copy this disc with the best available quality.");
  Label5->SetAutoSize(false);
  Label5->SetWordWrap(true);
  Label5->SetAlignment(taCenter);
  Label5->Constraints()->MinWidth = 290;
  Bevel1 = MakeControl<TspSkinBevel>(this, pnlMain, "Bevel1", 10, 64, 340, 2);
  Bevel1->Shape = bsBottomLine;
  rbStandard = MakeControl<TRadioButton>(this, pnlMain, "rbStandard", 15, 72, 150, 25, "Use a standard DVD");
  rbStandard->SetChecked(true);
  lblStandart = MakeControl<TspSkinStdLabel>(this, pnlMain, "lblStandart", 37, 94, 250, 13,
                                            "to copy the video shrinking it to fit the disc size");
  lblStandart->SetCursor(crHandPoint);
  rbDouble = MakeControl<TRadioButton>(this, pnlMain, "rbDouble", 15, 126, 150, 25, "Use a double-layer DVD");
  lblDouble = MakeControl<TspSkinStdLabel>(this, pnlMain, "lblDouble", 37, 147, 250, 13,
                                          "to quickly copy the disc without any quality loss");
  lblDouble->SetCursor(crHandPoint);
  chbShow = MakeControl<TspSkinCheckRadioBox>(this, pnlMain, "chbShow", 15, 188, 227, 18, "Show this dialog in future");
  // The opener ticks this again before each showing and saves its state as whether to offer the
  // dialog next time.
  chbShow->SetChecked(true);
  Label9 = MakeControl<TspSkinStdLabel>(this, pnlMain, "Label9", 284, 188, 66, 13, "Learn more...");
  Label9->SetCursor(crHandPoint);
  Label9->Font()->SetColor(clNavy);
  Label9->Font()->SetStyle({fsUnderline});
  Label9->SetAnchors({akRight, akBottom});
  btnClose = MakeControl<TspSkinButton>(this, this, "btnClose", 128, 233, 131, 25, "OK");
  lblStandart->OnClick = [this](TObject* s) { lblStandartClick(s); };
  lblDouble->OnClick = [this](TObject* s) { lblDoubleClick(s); };
  btnClose->OnClick = [this](TObject* s) { btnCloseClick(s); };
  Label9->OnClick = [this](TObject* s) { Label9Click(s); };
  OnShow = [this](TObject* s) { FormShow(s); };
  // Runs after every control and caption exists, so it finds all of them to translate.
  TranslateForm(this, siLang1);
}

TfrmInputSize::~TfrmInputSize() {
  // Cleared only while it still points here, so a global that names another instance is left
  // alone.
  if (frmInputSize == this) frmInputSize = nullptr;
  // siLang1 is made with new and not given this form as owner, so the destructor frees it.
  delete siLang1;
}

void TfrmInputSize::lblStandartClick(TObject*) { rbStandard->SetChecked(true); }
void TfrmInputSize::lblDoubleClick(TObject*) { rbDouble->SetChecked(true); }
// Setting the modal result ends ShowModal.
void TfrmInputSize::btnCloseClick(TObject*) { SetModalResult(mrOk); }
void TfrmInputSize::Label9Click(TObject*) {
  // Without a main window the click does nothing.
  if (frmMain) frmMain->ShowHelp("::/TwinDisc/dvdnine.htm");
}
void TfrmInputSize::FormShow(TObject*) {
  // Moves only lblSpeed; lblSize and Label7 keep their lefts. Example at the designed sizes (panel
  // 360, Label5 at 60, widths 107, 19 and 14, icon at 10): 360 - 60 - 107 - 5 - 19 - 5 - 14 - 10 =
  // 140, and 60 + 140 / 2 = 130, the designed left. The division is an integer one, so an odd
  // remainder is dropped.
  lblSpeed->SetLeft(Label5->Left() + (pnlMain->Width() - Label5->Left() - lblSpeed->Width() - 5 - lblSize->Width() -
                                      5 - Label7->Width() - imgIcon->Left()) /
                                         2);
}
