// The message dialog: every notice and question of the program, behind five functions. Each call
// creates a dialog, fills it, runs it modally and destroys it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/msg_kinds.h"
#include "components/form_shadow.h"
#include "platform/i18n/lang.h"
#include "platform/skin/skinctrls.h"
#include "platform/vcl/vcl.h"

// True while one of the functions below runs its dialog modally.
extern bool MsgBoxOpen;

class TfrmMsgDlg : public koa::vcl::TForm {
 public:
  explicit TfrmMsgDlg(koa::vcl::TComponent* AOwner);
  ~TfrmMsgDlg() override;

  koa::skin::TspDynamicSkinForm* spDynamicSkinForm1;
  koa::components::TZUTFormShadow* ZUTFormShadow1;
  koa::vcl::TPanel* pnlTop;
  koa::vcl::TLabel* Label1;
  koa::vcl::TImage* imgIcon;
  koa::vcl::TBevel* spSkinBevel1;
  koa::vcl::TButton* MyButton1;
  koa::vcl::TButton* MyButton2;
  koa::vcl::TButton* MyButton3;
  koa::vcl::TCheckBox* chInFuture;
  koa::vcl::TBevel* bRequeried;
  koa::vcl::TTimer* tmSkip;
  koa::vcl::TImageList* ilIcons;
  koa::i18n::TsiLang* siLang1;

  std::int32_t Button1Result = 0;
  std::int32_t Button2Result = 0;
  bool CountdownActive = false;
  std::int32_t CountdownRemaining = 20;
  std::string BaseCaption;
  std::string TextCancel, TextNo, TextContinue, TextRetry, TextOK, TextYes, TextSkip, TextSkipAll, TextHelp;

  void LoadStrings();
  void SetButtons(const std::string& Button1Caption, const std::string& Button2Caption,
                  const std::string& Button3Caption);
  void SetIcon(TMsgIcon Icon);

  void FormCreate(koa::vcl::TObject* Sender) {}
  void MyButton1Click(koa::vcl::TObject* Sender);
  void MyButton2Click(koa::vcl::TObject* Sender);
  void MyButton3Click(koa::vcl::TObject* Sender);
  void FormShortCut(koa::vcl::TWMKey& Msg, bool& Handled);
  void FormShow(koa::vcl::TObject* Sender);
  void FormClose(koa::vcl::TObject* Sender, koa::vcl::TCloseAction& Action);
  void tmSkipTimer(koa::vcl::TObject* Sender);

  // The result an unanswered countdown ends with: that of the first visible button that gives one.
  int CountdownResult() const;
};

int ShowMessageBox(const std::string& Caption, const std::string& Text, TMsgIcon Icon, TMsgButtons Buttons);
// State 0: no check box, State unchanged. 1: shown unticked; any other value: shown ticked. After the
// dialog a non-zero State is 1 (unticked) or 2 (ticked).
int ShowMessageBoxWithCheck(const std::string& Caption, const std::string& Text, TMsgIcon Icon,
                            TMsgButtons Buttons, std::int16_t& State, const std::string& CheckCaption);
// Presses the first button by itself when Seconds have run out (the dialog closes Seconds + 1 s
// after it opened).
int ShowCountdownBox(koa::vcl::TComponent* Owner, const std::string& Caption, const std::string& Text,
                     TMsgIcon Icon, TMsgButtons Buttons, int Seconds);
// Button 1 gives 1, button 2 gives 2.
int ShowChoiceBox(koa::vcl::TComponent* Owner, const std::string& Caption, const std::string& Text,
                  TMsgIcon Icon, const std::string& Button1Caption, const std::string& Button2Caption);
// Button 1 gives 2, button 2 gives 1.
int ShowChoiceBoxCancelFirst(koa::vcl::TComponent* Owner, const std::string& Caption, const std::string& Text,
                             TMsgIcon Icon, const std::string& Button1Caption,
                             const std::string& Button2Caption);

// Called when a dialog has been shown (tests drive the dialog from here).
extern std::function<void(TfrmMsgDlg&)> OnMsgDlgShown;

// Answers every dialog open at the moment as Cancel (or No, or closing it): the program is ending.
void CancelOpenMessageDialogs();
