/*
 * Builds, fills and runs the program's modal message dialog. Each Show function creates a
 * TfrmMsgDlg and, where it needs them, loads the translated button texts. It then sets the
 * caption, text, icon and optional check row, and picks the button captions through ApplyKind or
 * SetButtons. SetButtons also decides what the first two buttons return, by comparing the first
 * caption with the loaded texts. RunModal wraps every ShowModal: it keeps MsgBoxOpen set and holds
 * the dialog on the stack that CancelOpenMessageDialogs walks. When the dialog is shown it fits
 * its height to the text, starts the one-second countdown when asked, and calls the OnMsgDlgShown
 * hook.
 */
#include "app/msg_dlg.h"

#include <QImage>
#include <QPainter>
#include <vector>

#include "app/common_data.h"
#include "app/control_table.h"
#include "app/form_texts.h"
#include "app/shared_helpers.h"

using namespace koa::vcl;
using namespace koa::skin;

// Set by MsgBoxOpenScope for each RunModal and given back its earlier value when that run ends.
bool MsgBoxOpen = false;
// Empty unless a caller sets it. FormShow calls it last, after the height fit and the timer start,
// so a handler sees the dialog as the user does.
std::function<void(TfrmMsgDlg&)> OnMsgDlgShown;

namespace {

// The 48 x 48 pictures of the five icon kinds: a disc in the kind's colour with its sign.
void AddIcon(TImageList* list, const char* name, QColor colour, const char* sign) {
  // The disc is inset 3 pixels on each side (42 of 48), so its 2-pixel outline, a darker shade of
  // the fill, is not cut at the edges. The sign is drawn white, bold and 28 pixels high, centred
  // in the same square.
  TBitmap bmp(48, 48);
  QImage& img = bmp.Image();
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour.darker(140), 2));
  p.setBrush(colour);
  p.drawEllipse(QRectF(3, 3, 42, 42));
  QFont f("DejaVu Sans");
  f.setPixelSize(28);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRectF(3, 3, 42, 42), Qt::AlignCenter, QString::fromUtf8(sign));
  // Painting ends before the bitmap goes to the list, so the list receives the finished picture.
  p.end();
  list->AddNamed(name, &bmp);
}

// Keeps MsgBoxOpen true for the modal run; a nested dialog gives back the value it found.
class MsgBoxOpenScope {
 public:
  MsgBoxOpenScope() : previous_(MsgBoxOpen) { MsgBoxOpen = true; }
  ~MsgBoxOpenScope() { MsgBoxOpen = previous_; }

 private:
  // The value MsgBoxOpen had when this run began: false for the outermost dialog, true for one
  // opened from inside another.
  bool previous_;
};

// The dialogs running modally, innermost last.
std::vector<TfrmMsgDlg*>& OpenDialogs() {
  // A function-local static, built on first use, so the stack exists whenever a dialog runs,
  // however early.
  static std::vector<TfrmMsgDlg*> open;
  return open;
}

int RunModal(TfrmMsgDlg& dlg) {
  // Locals are destroyed in reverse order, so the dialog leaves the stack before MsgBoxOpen is
  // restored. Both steps happen even if ShowModal throws.
  MsgBoxOpenScope open;
  OpenDialogs().push_back(&dlg);
  struct Pop {
    ~Pop() { OpenDialogs().pop_back(); }
  } pop;
  return dlg.ShowModal();
}

// Captions of MyButton1..3 for each button kind.
bool KindCaptions(const TfrmMsgDlg& d, TMsgButtons kind, std::string& b1, std::string& b2, std::string& b3) {
  // The cases are the mb kinds of msg_kinds.h. An empty caption hides its button in SetButtons, so
  // mbContinue ends with only the third button, centred. Any other value returns false, which
  // leaves the designed Yes/No/Cancel captions and both results at 0.
  switch (kind) {
    case 1:
      b1 = d.TextOK, b2 = d.TextCancel, b3 = "";
      return true;
    case 2:
      b1 = d.TextYes, b2 = d.TextNo, b3 = "";
      return true;
    case 3:
      b1 = d.TextYes, b2 = d.TextNo, b3 = d.TextCancel;
      return true;
    case 4:
      b1 = d.TextOK, b2 = "", b3 = "";
      return true;
    case 5:
      b1 = "", b2 = "", b3 = d.TextContinue;
      return true;
    case 6:
      b1 = d.TextRetry, b2 = d.TextCancel, b3 = "";
      return true;
    case 7:
      b1 = d.TextSkip, b2 = d.TextSkipAll, b3 = d.TextCancel;
      return true;
    case 8:
      b1 = d.TextContinue, b2 = d.TextCancel, b3 = "";
      return true;
    case 9:
      b1 = d.TextOK, b2 = d.TextHelp, b3 = "";
      return true;
    case 10:
      b1 = d.TextOK, b2 = d.TextSkipAll, b3 = "";
      return true;
    default:
      return false;
  }
}

void ApplyKind(TfrmMsgDlg& d, TMsgButtons kind) {
  std::string b1, b2, b3;
  // Every caption comes from the Text fields, so LoadStrings must run first; otherwise every
  // caption is empty.
  if (KindCaptions(d, kind, b1, b2, b3)) d.SetButtons(b1, b2, b3);
}

}  // namespace

// Builds the whole dialog in code: skin form and shadow, the control table, the handlers, the
// countdown timer, the five icons and the language texts. The Show functions fill it afterwards.
TfrmMsgDlg::TfrmMsgDlg(TComponent* AOwner) : TForm(AOwner) {
  SetName("frmMsgDlg");
  SetCaption("Information");
  SetBorderStyle(bsSingle);
  SetBorderIcons({});
  Position = poScreenCenter;
  SetClientWidth(353);
  SetClientHeight(158);
  KeyPreview = true;

  // Created with new rather than handed to an owner component, so the destructor deletes it.
  siLang1 = new koa::i18n::TsiLang("TfrmMsgDlg");
  TspSkinData* skin = ProgramSkin();

  // The skinned form: fixed size, no border icons, Escape through its shortcut event. (Its minimum
  // height of 190 counts a skin-drawn caption bar, which the window system draws here, outside the
  // client area; the client area keeps its designed 158.)
  spDynamicSkinForm1 = new TspDynamicSkinForm(this);
  spDynamicSkinForm1->SetName("spDynamicSkinForm1");
  spDynamicSkinForm1->SetSkinData(skin);
  spDynamicSkinForm1->Sizeable = false;
  spDynamicSkinForm1->BorderIcons = {};
  ZUTFormShadow1 = new koa::components::TZUTFormShadow(this);
  ZUTFormShadow1->SetName("ZUTFormShadow1");
  ZUTFormShadow1->SetSkinData(skin);
  ZUTFormShadow1->SetAlpha(255);

  using Bevel = Kept<TspSkinBevel, TBevel>;
  using Button = Kept<TspSkinButton, TButton>;
  using Row = ControlRow<Kept<TPanel>, Kept<TspSkinStdLabel, TLabel>, Kept<TImage>, Bevel, Button,
                         Kept<TspSkinCheckRadioBox, TCheckBox>>;
  // clang-format off
  const Row rows[] = {
      // kept                                           name           parent    left top width height caption
      {Kept<TPanel>{&pnlTop},                           "pnlTop",      "",          0,   0, 353, 113},
      {Kept<TspSkinStdLabel, TLabel>{&Label1},          "Label1",      "pnlTop",   78,  13, 267,  85},
      {Kept<TImage>{&imgIcon},                          "imgIcon",     "pnlTop",   16,  32,  48,  48},
      {Bevel{&spSkinBevel1},                            "spSkinBevel1", "pnlTop",   0, 111, 353,   2},
      {Button{&MyButton1},                              "MyButton1",   "",         20, 124, 100,  25, "Yes", "button"},
      {Button{&MyButton2},                              "MyButton2",   "",        127, 124, 100,  25, "No", "button"},
      {Button{&MyButton3},                              "MyButton3",   "",        235, 124, 100,  25, "Cancel", "button"},
      {Kept<TspSkinCheckRadioBox, TCheckBox>{&chInFuture}, "chInFuture", "",      8, 117, 321,  15, "Show this dialog in future", "checkbox"},
      {Bevel{&bRequeried},                              "bRequeried",  "",          0, 134, 337,   2},
  };
  // clang-format on
  MakeControls(this, skin, rows);

  pnlTop->SetBorderWidth(3);
  pnlTop->BevelOuter = bvNone;
  pnlTop->SetColor(clWindow);
  pnlTop->ShowCaption = false;
  pnlTop->SetAnchors({akLeft, akTop, akRight, akBottom});
  // The text sits in the middle of the space beside the icon and grows the dialog when it needs more.
  Label1->Constraints()->MinWidth = 267;
  Label1->Constraints()->MinHeight = 85;
  Label1->SetWordWrap(true);
  // A path longer than the line (a DVD deep in folders) wraps onto the next lines, whole.
  Label1->SetBreakLongWords(true);
  Label1->SetLayout(tlCenter);
  imgIcon->Transparent = true;
  spSkinBevel1->Shape = bsBottomLine;
  spSkinBevel1->SetAnchors({akLeft, akRight, akBottom});
  // Anchored only at the bottom, the buttons keep their distance from the bottom edge when
  // FormShow or SetButtons changes the height.
  for (TButton* b : {MyButton1, MyButton2, MyButton3}) b->SetAnchors({akBottom});
  MyButton1->OnClick = [this](TObject* s) { MyButton1Click(s); };
  MyButton2->OnClick = [this](TObject* s) { MyButton2Click(s); };
  MyButton3->OnClick = [this](TObject* s) { MyButton3Click(s); };
  chInFuture->SetAnchors({akLeft, akRight, akBottom});
  // Ticked by default. ShowMessageBoxWithCheck overrides this from State, and ShowChoice unticks
  // it.
  chInFuture->SetChecked(true);
  // The check box and its line both start hidden. SetButtons makes room above the buttons only
  // when the line is visible.
  chInFuture->SetVisible(false);
  bRequeried->Shape = bsBottomLine;
  bRequeried->SetAnchors({akLeft, akRight, akBottom});
  bRequeried->SetVisible(false);

  tmSkip = new TTimer(this);
  tmSkip->SetName("tmSkip");
  // Off until FormShow enables it for a countdown dialog. It then fires once a second until
  // tmSkipTimer or FormClose stops it.
  tmSkip->SetEnabled(false);
  tmSkip->SetInterval(1000);
  tmSkip->OnTimer = [this](TObject* s) { tmSkipTimer(s); };

  ilIcons = new TImageList(this);
  ilIcons->SetName("ilIcons");
  ilIcons->SetSize(48, 48);
  // These names are the keys SetIcon looks up with IndexOf. Information and confirmation share a
  // colour and differ only in the sign.
  AddIcon(ilIcons, "imgInformation", QColor(0x2F, 0x6E, 0xBA), "i");
  AddIcon(ilIcons, "imgError", QColor(0xC6, 0x28, 0x28), "\u00D7");
  AddIcon(ilIcons, "imgConfirmation", QColor(0x2F, 0x6E, 0xBA), "?");
  AddIcon(ilIcons, "imgWarning", QColor(0xE0, 0x9A, 0x12), "!");
  AddIcon(ilIcons, "imgOk", QColor(0x2E, 0x8B, 0x3E), "\u2713");

  OnShow = [this](TObject* s) { FormShow(s); };
  OnClose = [this](TObject* s, TCloseAction& a) { FormClose(s, a); };
  spDynamicSkinForm1->OnShortCut = [this](TWMKey& m, bool& h) { FormShortCut(m, h); };

  // Built-in texts, then the language's captions of the designed controls.
  siLang1->AddString("msgInfoCancel", "Cancel");
  siLang1->AddString("msgInfoNo", "No");
  siLang1->AddString("msgInfoContinue", "Continue");
  siLang1->AddString("msgInfoRetry", "Retry");
  siLang1->AddString("msgOK", "OK");
  siLang1->AddString("msgInfoYes", "Yes");
  siLang1->AddString("msgSkip", "Skip");
  siLang1->AddString("msgSkipAll", "Skip all");
  siLang1->AddString("msgHelp", "Help");
  siLang1->SetDispatcher(LangDispatcher());
  // Translation runs once every control exists, so the language's captions replace the table's
  // wherever the language has them.
  TranslateForm(this, siLang1);
}

TfrmMsgDlg::~TfrmMsgDlg() {
  BeginDestruction();
  // siLang1 was created with new and has no owner component, so the form deletes it here.
  delete siLang1;
}

// Fills the Text fields from the language, falling back to the English text when the language has
// none. SetButtons uses them twice: as captions, and to choose the results by comparing the first
// caption with them.
void TfrmMsgDlg::LoadStrings() {
  TextCancel = TranslateText(siLang1, "msgInfoCancel", "Cancel");
  TextNo = TranslateText(siLang1, "msgInfoNo", "No");
  TextContinue = TranslateText(siLang1, "msgInfoContinue", "Continue");
  TextRetry = TranslateText(siLang1, "msgInfoRetry", "Retry");
  TextOK = TranslateText(siLang1, "msgOK", "OK");
  TextYes = TranslateText(siLang1, "msgInfoYes", "Yes");
  TextSkip = TranslateText(siLang1, "msgSkip", "Skip");
  TextSkipAll = TranslateText(siLang1, "msgSkipAll", "Skip all");
  TextHelp = TranslateText(siLang1, "msgHelp", "Help");
}

void TfrmMsgDlg::SetButtons(const std::string& B1, const std::string& B2, const std::string& B3) {
  if (bRequeried->Visible()) {
    // The check row goes above the buttons: the dialog grows by 13 and the buttons move below the
    // row's line, while the text panel, the check box and the line stay where they are.
    const int panel = pnlTop->Height(), check = chInFuture->Top(), line = bRequeried->Top();
    // Example: 158 becomes 171. The panel, check box and line are anchored to the bottom and would
    // move or stretch, so their saved values are put back. With the line at its designed 134, the
    // buttons go to 143.
    SetClientHeight(ClientHeight() + 13);
    pnlTop->SetHeight(panel);
    chInFuture->SetTop(check);
    bRequeried->SetTop(line);
    for (TButton* b : {MyButton1, MyButton2, MyButton3}) b->SetTop(bRequeried->Top() + 9);
  }
  MyButton1->SetCaption(B1);
  MyButton2->SetCaption(B2);
  MyButton3->SetCaption(B3);
  // The results follow the first caption, compared with the loaded texts.
  if (B1 == TextYes) {
    // Order matters. Yes wins whatever follows, and OK with Skip all or Help is tested before
    // plain OK. Example: mbSkipSkipAllCancel puts Skip first, so button 1 returns mrYes and button
    // 2 mrYesToAll. With no match, both results keep their earlier values.
    Button1Result = mrYes, Button2Result = mrNo;
  } else if (B1 == TextOK && B2 == TextSkipAll) {
    Button1Result = mrOk, Button2Result = mrIgnore;
  } else if (B1 == TextOK && B2 == TextHelp) {
    Button1Result = mrOk, Button2Result = mrRetry;
  } else if (B1 == TextOK || B1 == TextRetry || B1 == TextContinue) {
    Button1Result = mrOk, Button2Result = mrCancel;
  } else if (B1 == TextSkip) {
    Button1Result = mrYes, Button2Result = mrYesToAll;
  }
  // The width is not changed here, so the centring uses the designed 353 and 100. A caption in B1
  // alone: button 1 at (353 - 100) / 2 = 126. None in B1 or B2: button 3 alone, as for mbContinue.
  // Two captions: the pair sits 3 pixels either side of the centre, at lefts 73 and 179. Three
  // captions keep the designed lefts 20, 127 and 235.
  const int W = ClientWidth();
  if (B2.empty() && !B1.empty()) {
    MyButton2->SetVisible(false);
    MyButton3->SetVisible(false);
    MyButton1->SetLeft((W - MyButton1->Width()) / 2);
  } else if (B2.empty()) {
    MyButton1->SetVisible(false);
    MyButton2->SetVisible(false);
    MyButton3->SetLeft((W - MyButton3->Width()) / 2);
  } else if (B1.empty() && B3.empty()) {
    // Only the second button has a caption: it alone shows, centred (never an empty button).
    MyButton1->SetVisible(false);
    MyButton3->SetVisible(false);
    MyButton2->SetLeft((W - MyButton2->Width()) / 2);
  } else if (B3.empty()) {
    MyButton3->SetVisible(false);
    MyButton1->SetLeft(W / 2 - MyButton1->Width() - 3);
    MyButton2->SetLeft(W / 2 + 3);
  }
}

void TfrmMsgDlg::SetIcon(TMsgIcon Icon) {
  // Information is the default: kinds 1 and 5, and any value without a case, show it.
  const char* name = "imgInformation";
  switch (Icon) {
    case 2:
      name = "imgError";
      break;
    case 3:
      name = "imgConfirmation";
      break;
    case 4:
      name = "imgWarning";
      break;
    case 6:
      name = "imgOk";
      break;
    default:
      break;
  }
  TBitmap bmp;
  // If the name is not found or no bitmap comes back, imgIcon keeps the picture it had.
  if (ilIcons->GetBitmap(ilIcons->IndexOf(name), &bmp)) imgIcon->Picture()->Assign(&bmp);
}

void TfrmMsgDlg::MyButton1Click(TObject*) {
  SetModalResult(Button1Result);
}
void TfrmMsgDlg::MyButton2Click(TObject*) {
  SetModalResult(Button2Result);
}
void TfrmMsgDlg::MyButton3Click(TObject*) {
  // The third button always answers Cancel, whatever its caption.
  SetModalResult(mrCancel);
}

void TfrmMsgDlg::FormShortCut(TWMKey& Msg, bool& Handled) {
  // Escape answers Cancel in any dialog, even one whose buttons give other results. Other keys
  // pass on unhandled.
  if (Msg.CharCode == 27) {
    SetModalResult(mrCancel);
    Handled = true;
  }
}

void TfrmMsgDlg::FormShow(TObject*) {
  // Fits the height to the label by replacing the panel's height with the label, an equal margin
  // above and below, and the line. Designed: 158 - 113 + 85 + 2 × 13 + 2 = 158. A label grown to
  // 120 gives 193, and the panel, anchored on all sides, follows.
  SetClientHeight(ClientHeight() - pnlTop->Height() + spSkinBevel1->Height() + Label1->Height() +
                  2 * Label1->Top());
  // The countdown starts only once the dialog is shown, so its first second is counted from the
  // moment the user can see it.
  if (CountdownActive) tmSkip->SetEnabled(true);
  if (OnMsgDlgShown) OnMsgDlgShown(*this);
}

void TfrmMsgDlg::FormClose(TObject*, TCloseAction&) {
  // Stops the countdown whatever closed the dialog, so no later tick sets a result on a closed
  // form.
  tmSkip->SetEnabled(false);
}

// Button 3 is listed with mrCancel, the result its click gives. Example: for mbContinue, buttons 1
// and 2 are hidden, so the countdown ends with button 3's Cancel. If no listed button qualifies,
// the result is Cancel too.
int TfrmMsgDlg::CountdownResult() const {
  const std::pair<const TButton*, int> buttons[] = {
      {MyButton1, Button1Result}, {MyButton2, Button2Result}, {MyButton3, mrCancel}};
  for (const auto& [b, r] : buttons) {
    if (b->Visible() && r != mrNone) return r;
  }
  return mrCancel;
}

void TfrmMsgDlg::tmSkipTimer(TObject*) {
  // Example with Seconds 3: the ticks at 1, 2 and 3 s show (2), (1) and (0) after the base
  // caption, and the tick at 4 s finds 0 and closes the dialog. Seconds of 0 or less close it on
  // the first tick.
  if (CountdownRemaining <= 0) {
    tmSkip->SetEnabled(false);
    SetModalResult(CountdownResult());
    return;
  }
  --CountdownRemaining;
  // BaseCaption is kept apart from the window caption, so each tick rebuilds the title instead of
  // appending to it.
  SetCaption(BaseCaption + " (" + IntToText(CountdownRemaining) + ")");
}

int ShowMessageBoxWithCheck(const std::string& Caption, const std::string& Text, TMsgIcon Icon,
                            TMsgButtons Buttons, std::int16_t& State, const std::string& CheckCaption) {
  // Owned by the main form when the application exists; the unique_ptr still destroys the dialog
  // when the function returns.
  std::unique_ptr<TfrmMsgDlg> dlg(new TfrmMsgDlg(Application ? Application->MainForm() : nullptr));
  dlg->LoadStrings();
  dlg->BaseCaption = Caption;
  dlg->SetCaption(Caption);
  dlg->Label1->SetCaption(Text);
  dlg->SetIcon(Icon);
  // State 0 hides the row, 1 shows it unticked, and any other value shows it ticked. The line must
  // be made visible before ApplyKind, because SetButtons reads its visibility to make room.
  dlg->chInFuture->SetVisible(State != 0);
  dlg->chInFuture->SetChecked(State != 1);
  dlg->chInFuture->SetCaption(CheckCaption);
  dlg->bRequeried->SetVisible(State != 0);
  ApplyKind(*dlg, Buttons);
  const int result = RunModal(*dlg);
  // Only a non-zero State is written back: 2 when the box ends ticked, 1 when not, whichever
  // button closed the dialog.
  if (State != 0) State = static_cast<std::int16_t>(1 + (dlg->chInFuture->Checked() ? 1 : 0));
  return result;
}

int ShowMessageBox(const std::string& Caption, const std::string& Text, TMsgIcon Icon, TMsgButtons Buttons) {
  std::int16_t state = 0;
  // State 0 keeps the check row hidden and is never written back.
  return ShowMessageBoxWithCheck(Caption, Text, Icon, Buttons, state, "");
}

int ShowCountdownBox(TComponent* Owner, const std::string& Caption, const std::string& Text, TMsgIcon Icon,
                     TMsgButtons Buttons, int Seconds) {
  std::unique_ptr<TfrmMsgDlg> dlg(new TfrmMsgDlg(Owner));
  dlg->LoadStrings();
  // FormShow starts the timer only when CountdownActive is set, so these fields must be set before
  // RunModal.
  dlg->CountdownActive = true;
  dlg->CountdownRemaining = Seconds;
  dlg->BaseCaption = Caption;
  dlg->SetCaption(Caption);
  dlg->Label1->SetCaption(Text);
  dlg->SetIcon(Icon);
  dlg->chInFuture->SetVisible(false);
  dlg->bRequeried->SetVisible(false);
  // Only kinds 1 to 8 are applied. For 9, 10 or any other value the dialog keeps its designed
  // Yes/No/Cancel captions.
  if (Buttons >= 1 && Buttons <= 8) ApplyKind(*dlg, Buttons);
  return RunModal(*dlg);
}

namespace {
int ShowChoice(TComponent* Owner, const std::string& Caption, const std::string& Text, TMsgIcon Icon,
               const std::string& B1, const std::string& B2, int r1, int r2) {
  // LoadStrings is not called, so the Text fields stay empty. Whatever results SetButtons picks
  // are overwritten by r1 and r2 right after, so only the captions and layout come from it.
  std::unique_ptr<TfrmMsgDlg> dlg(new TfrmMsgDlg(Owner));
  dlg->SetCaption(Caption);
  dlg->Label1->SetCaption(Text);
  dlg->SetIcon(Icon);
  dlg->chInFuture->SetVisible(false);
  dlg->chInFuture->SetChecked(false);
  dlg->bRequeried->SetVisible(false);
  // With no third caption, two captions give a centred pair, an empty B2 leaves button 1 alone,
  // and an empty B1 leaves button 2 alone.
  dlg->SetButtons(B1, B2, "");
  dlg->Button1Result = r1;
  dlg->Button2Result = r2;
  return RunModal(*dlg);
}
}  // namespace

int ShowChoiceBox(TComponent* Owner, const std::string& Caption, const std::string& Text, TMsgIcon Icon,
                  const std::string& Button1Caption, const std::string& Button2Caption) {
  return ShowChoice(Owner, Caption, Text, Icon, Button1Caption, Button2Caption, 1, 2);
}

int ShowChoiceBoxCancelFirst(TComponent* Owner, const std::string& Caption, const std::string& Text,
                             TMsgIcon Icon, const std::string& Button1Caption,
                             const std::string& Button2Caption) {
  // The results are swapped, so button 1 returns 2 and button 2 returns 1.
  return ShowChoice(Owner, Caption, Text, Icon, Button1Caption, Button2Caption, 2, 1);
}

void CancelOpenMessageDialogs() {
  // Sets Cancel on every dialog on the stack, including outer ones waiting beneath a nested
  // dialog, so each one's ShowModal can end with that result.
  for (TfrmMsgDlg* d : OpenDialogs()) d->SetModalResult(mrCancel);
}
