/*
 * Shows a progress window for a long open. The constructor builds a fixed-size, stay-on-top
 * skinned form with a file label, a gauge running 0 to 1000, a bold percent label and a Cancel
 * button, then translates it. Callers fill in the file with ShowFile and the progress with
 * SetPercent, and they poll Cancelled, which only the button or a close request sets. The form
 * never closes itself. The global frmOpenProgress is cleared when the form it points to is
 * destroyed.
 */
#include "app/workflow/windows/open_progress.h"

#include "app/form_texts.h"
#include "app/workflow/windows/form_builder.h"

using namespace koa::vcl;
using namespace koa::skin;

// The one shared instance, created and deleted by its users; null while no progress window exists.
TfrmOpenProgress* frmOpenProgress = nullptr;

TfrmOpenProgress::TfrmOpenProgress(TComponent* AOwner) : TForm(AOwner) {
  SetName("frmOpenProgress");
  SetCaption("Opening DVD movie, please wait...");
  SetBorderStyle(bsSingle);
  SetBorderIcons({});
  SetFormStyle(fsStayOnTop);  // stays above the main window while it waits
  Position = poMainFormCenter;
  SetClientWidth(444);
  SetClientHeight(94);
  siLang1 = new koa::i18n::TsiLang("TfrmOpenProgress", LangDispatcher());
  spDynamicSkinForm1 = MakeComponent<TspDynamicSkinForm>(this, "spDynamicSkinForm1");
  // The drop shadow around the window, from the skin's "FormShadow" record.
  ZUTFormShadow = MakeComponent<koa::components::TZUTFormShadow>(this, "ZUTFormShadow");
  ZUTFormShadow->SetSkinData(ProgramSkin());
  ZUTFormShadow->SetAlpha(255);
  spDynamicSkinForm1->SetSkinData(ProgramSkin());
  spDynamicSkinForm1->Sizeable = false;
  spDynamicSkinForm1->BorderIcons = {};
  lblFile = MakeControl<TspSkinStdLabel>(this, this, "lblFile", 10, 8, 428, 16, "File");
  // The label keeps its designed width whatever it shows (auto-size fitted it to "File").
  lblFile->SetAutoSize(false);
  lblFile->SetBounds(10, 8, 428, 16);
  lblFile->SetAnchors({akLeft, akTop, akRight});
  sldProgress = MakeControl<TspSkinGauge>(this, this, "sldProgress", 10, 29, 424, 20);
  // A 0 to 1000 range gives the gauge tenths of a percent: SetPercent scales each percentage by
  // Max() / 100.
  sldProgress->SetMax(1000);
  lblPercent = MakeControl<TspSkinStdLabel>(this, this, "lblPercent", 10, 65, 40, 16, "0%");
  lblPercent->Font()->SetName("Tahoma");
  lblPercent->Font()->SetStyle({fsBold});
  lblPercent->Font()->SetColor(clBlack);
  btnCancel = MakeControl<TspSkinButton>(this, this, "btnCancel", 353, 59, 81, 25, "Cancel");
  auto* b = static_cast<TButton*>(btnCancel);
  // As a cancel button it is pressed by Escape as well as by a click.
  b->Cancel = true;
  b->ModalResult = mrCancel;
  btnCancel->OnClick = [this](TObject* s) { btnCancelClick(s); };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
  TranslateForm(this, siLang1);
}

TfrmOpenProgress::~TfrmOpenProgress() {
  // The global is cleared only if it still refers to this form, so deleting some other instance
  // leaves the current one reachable.
  if (frmOpenProgress == this) frmOpenProgress = nullptr;
  delete siLang1;
}

void TfrmOpenProgress::SetPercent(int Percent) {
  // Example: 37 sets position 37 * 1000 / 100 = 370 and label "37%". 150 clamps to 100, giving
  // 1000; -5 clamps to 0.
  Percent = std::clamp(Percent, 0, 100);
  sldProgress->SetPosition(Percent * sldProgress->Max() / 100);
  lblPercent->SetCaption(std::to_string(Percent) + "%");
  // Repaint paints now, so the gauge and label move even while a long open keeps the GUI thread
  // busy between message pumps.
  sldProgress->Repaint();
  lblPercent->Repaint();
}

void TfrmOpenProgress::ShowFile(const std::string& Path) {
  TCanvas* canvas = lblFile->Canvas();
  // MinimizeName measures with this canvas, so it must carry the label's font first; otherwise the
  // shortening is fitted to the wrong text width.
  canvas->Font()->Assign(*lblFile->Font());
  lblFile->SetCaption(MinimizeName(Path, canvas, lblFile->Width()));
}

void TfrmOpenProgress::btnCancelClick(TObject*) { Cancelled = true; }

void TfrmOpenProgress::FormClose(TObject*, TCloseAction& Action) {
  // Any close request counts as cancelling, but only while Cancel is enabled; after the caller
  // disables it, a close request does nothing.
  if (btnCancel->Enabled()) Cancelled = true;
  Action = caNone;  // closed only by being freed
}
