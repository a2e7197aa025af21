#include "app/workflow/windows/main_form.h"

#include <strings.h>
#include <sys/stat.h>

#include <QLocale>
#include <QPainter>
#include <QWidget>
#include <cmath>
#include <filesystem>
#include <span>
#include <tuple>
#include <variant>

#include "app/about_form.h"
#include "app/bundled_servers.h"
#include "app/common_data.h"
#include "app/form_texts.h"
#include "app/koa_help.h"
#include "app/koa_utils.h"
#include "app/languages.h"
#include "app/languages_form.h"
#include "app/msg_dlg.h"
#include "app/shared_helpers.h"
#include "app/workflow/copy_checks.h"
#include "app/workflow/copy_plan.h"
#include "app/workflow/message_pump.h"
#include "app/workflow/windows/copy_process.h"
#include "app/workflow/windows/form_builder.h"
#include "app/workflow/windows/input_size.h"
#include "app/workflow/windows/open_progress.h"
#include "platform/com/variant.h"
#include "platform/win32/shell/browse_dialog.h"
#include "platform/win32/system/clock.h"
#include "platform/win32/system/drives.h"
#include "platform/win32/system/files.h"
#include "platform/win32/system/shell.h"

using namespace koa::vcl;
using namespace koa::skin;
using namespace koa::engine;
namespace fs = std::filesystem;

TfrmMain* frmMain = nullptr;

KOARegistry& ProgramSettings() {
  static KOARegistry settings(HKEY_CURRENT_USER, ProgramKeyPath);
  return settings;
}

namespace {

constexpr int kMaxOutputMB = 16304;

struct TitleRowData {
  int TitleIndex = -1;  // the engine's title index; -1 for the menu row
  std::uint32_t AudioTrackMask = 0;
};
struct NodeData {
  int TitleIndex = -1;  // title nodes and their tracks
  int Kind = 0;         // menu children: their MenuKind
};

std::vector<std::unique_ptr<TitleRowData>>& RowStore() {
  static std::vector<std::unique_ptr<TitleRowData>> s;
  return s;
}
std::vector<std::unique_ptr<NodeData>>& NodeStore() {
  static std::vector<std::unique_ptr<NodeData>> s;
  return s;
}
TitleRowData* RowData(TListItem* item) { return item ? static_cast<TitleRowData*>(item->Data) : nullptr; }
NodeData* DataOf(TTreeNode* n) { return n ? static_cast<NodeData*>(n->Data) : nullptr; }

bool LanguageReselect = false;

struct CursorGuard {
  TCursor saved;
  CursorGuard() : saved(Screen->Cursor()) {}
  ~CursorGuard() { Screen->SetCursor(saved); }
};

std::uint32_t MaskOf(int count) {
  if (count <= 0) return 0;
  if (count >= 32) return 0xFFFFFFFFu;  // a DVD has at most 8; the engine is outside input
  return (1u << count) - 1;
}


TImageList* MakeChecks(TComponent* owner, const char* name, bool disabled) {
  auto* l = MakeComponent<TImageList>(owner, name);
  // 0 unchecked, 1 checked, 2 unchecked greyed, 3 checked greyed
  for (int i = 0; i < 4; ++i) {
    TBitmap b(16, 16);
    QImage& img = b.Image();
    img.fill(Qt::transparent);
    QPainter p(&img);
    const bool grey = disabled || i >= 2;
    p.setPen(grey ? QColor(150, 150, 150) : QColor(40, 40, 40));
    p.setBrush(grey ? QColor(230, 230, 230) : Qt::white);
    p.drawRect(2, 2, 11, 11);
    if (i % 2 == 1) {
      p.setPen(QPen(grey ? QColor(120, 120, 120) : QColor(0, 110, 0), 2));
      p.drawLine(4, 8, 7, 11);
      p.drawLine(7, 11, 12, 4);
    }
    p.end();
    l->Add(&b);
  }
  return l;
}

TImageList* MakePictures(TComponent* owner, const char* name, int size, std::initializer_list<QColor> colours) {
  auto* l = MakeComponent<TImageList>(owner, name);
  for (QColor c : colours) {
    TBitmap b(size, size);
    QImage& img = b.Image();
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(c.darker(150));
    p.setBrush(c);
    p.drawEllipse(QRectF(1, 1, size - 2, size - 2));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(size * 0.4, size * 0.4, size * 0.2, size * 0.2));
    p.end();
    l->Add(&b);
  }
  return l;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

namespace {

// A row of the window's table of controls: the field that keeps the control (the field's type is
// the control's kind), the name the control is found by, the name of its parent, its place and size
// in the parent, and its caption.
struct LayoutRow {
  std::variant<TspSkinPanel**, TPanel**, TspSkinStdLabel**, TspSkinButton**, TButton**,
               TfrmMain::TspZUTSkinComboBox**, TspSkinComboBox**, TShape**, TImage**, TspSkinListView**,
               TspSkinTreeView**, TspSkinCheckRadioBox**, TCDVDPlayerCtrl3**, TGroupBox**, TspSkinEdit**,
               TspSkinSpinEdit**>
      field;
  const char* name;
  const char* parent;
  int left, top, width, height;
  const char* caption = "";
};

// Makes the rows' controls in the order of the table: the order the window owns them in (and
// destroys them in reverse) and the order the keyboard reaches them in. A parent is looked up when
// its row comes, so a row may name a panel that an earlier row made.
void MakeControls(TForm* form, std::span<const LayoutRow> rows) {
  for (const LayoutRow& row : rows) {
    auto* parent = dynamic_cast<TWinControl*>(form->FindComponent(row.parent));
    if (!parent) throw EInvalidOperation(std::string("The layout names no panel ") + row.parent);
    std::visit(
        [&]<class Kind>(Kind** field) {
          *field = MakeControl<Kind>(form, parent, row.name, row.left, row.top, row.width, row.height,
                                     row.caption);
        },
        row.field);
  }
}

}  // namespace

void TfrmMain::BuildLayout() {
  TspSkinData* skin = ProgramSkin();
  spDynamicSkinForm1 = MakeComponent<TspDynamicSkinForm>(this, "spDynamicSkinForm1");
  // The drop shadow around the window, from the skin's "FormShadow" record.
  ZUTFormShadow = MakeComponent<koa::components::TZUTFormShadow>(this, "ZUTFormShadow");
  ZUTFormShadow->SetSkinData(ProgramSkin());
  ZUTFormShadow->SetAlpha(255);
  spDynamicSkinForm1->SetSkinData(skin);
  spDynamicSkinForm1->SetMinWidth(764);
  spDynamicSkinForm1->SetMinHeight(644);
  aeMain = MakeComponent<TApplicationEvents>(this, "aeMain");
  ilBookmarks = MakePictures(this, "ilBookmarks", 16,
                             {QColor(90, 90, 90), QColor(0, 120, 215), QColor(200, 160, 0),
                              QColor(230, 180, 40), QColor(0, 150, 0)});
  ilModes = MakePictures(this, "ilModes", 32,
                         {QColor(0, 90, 180), QColor(0, 90, 180), QColor(0, 140, 90), QColor(0, 140, 90),
                          QColor(180, 90, 0), QColor(180, 90, 0), QColor(120, 0, 140), QColor(120, 0, 140)});
  imlChecks = MakeChecks(this, "imlChecks", false);
  imlChecksDisabled = MakeChecks(this, "imlChecksDisabled", true);

  pnlBackground = MakeControl<TspSkinPanel>(this, this, "pnlBackground", 0, 0, 754, 612);
  pnlBackground->SetAlign(alClient);
  pnlBackground->ShowCaption = false;

  // clang-format off
  // Source: the source list and the copy mode, as a list and as a strip of four pictures.
  const LayoutRow source[] = {
      // field           name                 parent          left  top  width height caption
      {&pnlInput,         "pnlInput",         "pnlBackground",   5,  10, 744, 353},
      {&Label3,           "Label3",           "pnlInput",       10,   8, 300,  16, "Select input DVD (drive or HDD folder):"},
      {&cmbInput,         "cmbInput",         "pnlInput",       10,  26, 553,  22},
      {&btnInputEject,    "btnInputEject",    "pnlInput",      568,  25,  75,  24, "Eject"},
      {&btnOpenSource,    "btnOpenSource",    "pnlInput",      650,  25,  85,  24, "Browse"},
      {&Label5,           "Label5",           "pnlInput",       10,  56, 120,  16, "Copy mode:"},
      {&cmbMode,          "cmbMode",          "pnlInput",       10,  74, 325,  44},
      {&pnlLVMode,        "pnlLVMode",        "pnlInput",       10,  74, 325,  44},
      {&pnlMode,          "pnlMode",          "pnlLVMode",       0,   0, 325,  44},
      {&shpSelect,        "shpSelect",        "pnlMode",         0,   0,  80,  44},
      {&imgEntireDVD,     "imgEntireDVD",     "pnlMode",         0,   0,  32,  32},
      {&lblEntireDVD,     "lblEntireDVD",     "pnlMode",         0,  32,  80,  12},
      {&imgWithoutExtras, "imgWithoutExtras", "pnlMode",        80,   0,  32,  32},
      {&lblWithoutExtras, "lblWithoutExtras", "pnlMode",        80,  32,  80,  12},
      {&imgOnlyMovie,     "imgOnlyMovie",     "pnlMode",       160,   0,  32,  32},
      {&lblOnlyMovie,     "lblOnlyMovie",     "pnlMode",       160,  32,  80,  12},
      {&imgUserDefined,   "imgUserDefined",   "pnlMode",       240,   0,  32,  32},
      {&lblUserDefined,   "lblUserDefined",   "pnlMode",       240,  32,  80,  12},
  };
  // clang-format on
  MakeControls(this, source);
  pnlInput->ShowCaption = false;
  pnlInput->SetAnchors({akLeft, akTop, akRight, akBottom});
  btnInputEject->SetEnabled(false);
  btnInputEject->SetHint("Open / Close DVD drive");
  btnInputEject->OnClick = [this](TObject* s) { btnEjectClick(s); };
  cmbMode->SetStyle(csOwnerDrawFixed);
  cmbMode->ItemHeight = 40;
  cmbMode->SetListBoxItemHeight(40);
  pnlLVMode->SetVisible(false);
  // A click on a mode's picture or its word selects the mode; the Tag is the mode.
  const std::pair<TImage*, TLabel*> modes[] = {{imgEntireDVD, lblEntireDVD},
                                               {imgWithoutExtras, lblWithoutExtras},
                                               {imgOnlyMovie, lblOnlyMovie},
                                               {imgUserDefined, lblUserDefined}};
  for (int m = 0; m < 4; ++m) {
    auto [img, lbl] = modes[m];
    img->Tag = m;
    lbl->Tag = m;
    auto down = [this](TObject* s, TMouseButton b, TShiftState, int, int) {
      if (b == mbLeft) SetCopyMode(static_cast<int>(static_cast<TComponent*>(s)->Tag));
    };
    img->OnMouseDown = down;
    lbl->OnMouseDown = down;
  }

  // clang-format off
  // Titles and languages: a list of titles over a list of languages, or in the user-defined mode
  // one tree of both; each with the panel that covers it while no DVD is open.
  const LayoutRow contents[] = {
      // field             name                   parent               left top  width height caption
      {&lblTitles,          "lblTitles",          "pnlInput",            10, 124, 200,  16, "Titles:"},
      {&pnlLVTitles,        "pnlLVTitles",        "pnlInput",            10, 142, 325, 100},
      {&lvTitles,           "lvTitles",           "pnlLVTitles",          0,   0, 325, 100},
      {&pnlNoDVDTitles,     "pnlNoDVDTitles",     "pnlLVTitles",          0,   0, 325, 100},
      {&lblNoDVDTitles,     "lblNoDVDTitles",     "pnlNoDVDTitles",     110,  40, 120,  16, "No opened DVD!"},
      {&lblLanguages,       "lblLanguages",       "pnlInput",            10, 246, 200,  16, "Languages:"},
      {&pnlLVLang,          "pnlLVLang",          "pnlInput",            10, 264, 325,  80},
      {&lvLang,             "lvLang",             "pnlLVLang",            0,   0, 325,  80},
      {&pnlNoDVDLang,       "pnlNoDVDLang",       "pnlLVLang",            0,   0, 325,  80},
      {&lblNoDVDLang,       "lblNoDVDLang",       "pnlNoDVDLang",       110,  30, 120,  16, "No opened DVD!"},
      {&pnlTitlesLang,      "pnlTitlesLang",      "pnlInput",            10, 142, 325, 202},
      {&pnlTVTitlesLang,    "pnlTVTitlesLang",    "pnlTitlesLang",        0,   0, 325, 180},
      {&tvTitlesLang,       "tvTitlesLang",       "pnlTVTitlesLang",      0,   0, 325, 180},
      {&pnlNoDVDTitlesLang, "pnlNoDVDTitlesLang", "pnlTVTitlesLang",      0,   0, 325, 180},
      {&lblNoDVDTitlesLang, "lblNoDVDTitlesLang", "pnlNoDVDTitlesLang", 110,  80, 120,  16, "No opened DVD!"},
      {&chbWithMenu,        "chbWithMenu",        "pnlTitlesLang",        0, 184, 200,  18, "Copy with menu"},
      {&lblSize,            "lblSize",            "pnlInput",           200, 124, 135,  16, "Input size:"},
  };
  // clang-format on
  MakeControls(this, contents);
  // The title list and the language list are alike: a list without headers, with check boxes.
  const std::tuple<TPanel*, TListView*, TPanel*> lists[] = {{pnlLVTitles, lvTitles, pnlNoDVDTitles},
                                                            {pnlLVLang, lvLang, pnlNoDVDLang}};
  for (auto [panel, list, cover] : lists) {
    panel->ShowCaption = false;
    panel->BevelOuter = bvNone;
    list->SetAlign(alClient);
    list->SetViewStyle(vsReport);
    list->SetCheckboxes(true);
    list->SetShowColumnHeaders(false);
    list->Columns()->Add()->SetWidth(300);
    cover->SetAlign(alClient);
    cover->ShowCaption = false;
    cover->SetColor(clWindow);
  }
  pnlTitlesLang->ShowCaption = false;
  pnlTitlesLang->BevelOuter = bvNone;
  pnlTitlesLang->SetVisible(false);
  pnlTVTitlesLang->ShowCaption = false;
  pnlTVTitlesLang->BevelOuter = bvNone;
  // The tree's panel follows its panel's height, "Copy with menu" its bottom.
  pnlTVTitlesLang->SetAnchors({akLeft, akTop, akRight, akBottom});
  tvTitlesLang->SetAlign(alClient);
  tvTitlesLang->SetImages(imlChecks);
  tvTitlesLang->SetMultiSelect(true);
  pnlNoDVDTitlesLang->SetAlign(alClient);
  pnlNoDVDTitlesLang->ShowCaption = false;
  pnlNoDVDTitlesLang->SetColor(clWindow);
  chbWithMenu->SetChecked(true);
  chbWithMenu->SetEnabled(false);
  chbWithMenu->SetAnchors({akLeft, akBottom});
  lblSize->SetVisible(false);
  pmTitles = MakeComponent<TPopupMenu>(this, "pmTitles");
  pmLang = MakeComponent<TPopupMenu>(this, "pmLang");
  pmPlayer = MakeComponent<TPopupMenu>(this, "pmPlayer");
  pmListView = MakeComponent<TPopupMenu>(this, "pmListView");

  // Preview: the player frame lies on the background over the source panel; the player control and
  // its black cover lie on the frame's own panel.
  const LayoutRow preview_place[] = {
      {&lblPreview, "lblPreview", "pnlInput", 340, 56, 100, 16, "Preview:"},
      {&pnlPlayer, "pnlPlayer", "pnlBackground", 345, 80, 400, 279},
  };
  MakeControls(this, preview_place);
  pnlPlayer->SetVisible(false);
  frameDVDPlayer = new TframePlayer(this);
  frameDVDPlayer->SetParent(pnlBackground);
  frameDVDPlayer->SetBounds(345, 80, 400, 279);
  frameDVDPlayer->SetAnchors({akLeft, akTop, akRight, akBottom});
  pnlDVDPlayer = MakeControl<TPanel>(this, frameDVDPlayer->pnlPlayer, "pnlDVDPlayer", 0, 0, 400, 228);
  pnlDVDPlayer->SetColor(clBlack);
  pnlDVDPlayer->ShowCaption = false;
  pnlDVDPlayer->BevelOuter = bvNone;
  pnlDVDPlayer->SetAnchors({akLeft, akTop, akRight, akBottom});
  // clang-format off
  const LayoutRow player[] = {
      // field        name             parent         left top width height
      {&pnlBlack,      "pnlBlack",      "pnlDVDPlayer",  0,  0, 400, 228},
      {&DVDPlayer,     "DVDPlayer",     "pnlDVDPlayer",  0,  0, 400, 228},
      {&pnlFullScreen, "pnlFullScreen", "pnlDVDPlayer",  0,  0,  14,  14},
      {&btnFullScreen, "btnFullScreen", "pnlFullScreen", 0,  0,  14,  14},
  };
  // clang-format on
  MakeControls(this, player);
  pnlBlack->SetAlign(alClient);
  pnlBlack->SetColor(clBlack);
  pnlBlack->ShowCaption = false;
  pnlBlack->BevelOuter = bvNone;
  DVDPlayer->SetAlign(alClient);
  pnlFullScreen->ShowCaption = false;
  pnlFullScreen->SetVisible(false);

  // clang-format off
  // Target: the target list, the temporary folder and the output size.
  const LayoutRow target[] = {
      // field             name                  parent          left  top width height caption
      {&pnlOutput,         "pnlOutput",         "pnlBackground",   5, 368, 744, 191, "Output DVD"},
      {&lblOutput,         "lblOutput",         "pnlOutput",      10,  18, 300,  16, "Select output DVD (drive or HDD folder):"},
      {&pnlCmbOutput,      "pnlCmbOutput",      "pnlOutput",      10,  36, 553,  22},
      {&cmbOutput,         "cmbOutput",         "pnlCmbOutput",    0,   0, 553,  22},
      {&btnOutputEject,    "btnOutputEject",    "pnlOutput",     568,  35,  75,  24, "Eject"},
      {&btnOpenDest,       "btnOpenDest",       "pnlOutput",     650,  35,  85,  24, "Browse"},
      {&lblTempFolder,     "lblTempFolder",     "pnlOutput",      10,  66, 300,  16, "Select folder for temporary files:"},
      {&edTempFolder,      "edTempFolder",      "pnlOutput",      10,  84, 633,  22},
      {&btnBrowseTemp,     "btnBrowseTemp",     "pnlOutput",     650,  83,  85,  24, "Browse"},
      {&chbDelTemp,        "chbDelTemp",        "pnlOutput",      10, 112, 330,  18, "Delete temporary files after burning"},
      {&lblOutputSize,     "lblOutputSize",     "pnlOutput",      10, 140, 300,  16, "Set output size (MB):"},
      {&cmbOutputSize,     "cmbOutputSize",     "pnlOutput",      10, 158, 220,  22},
      {&spOutputSize,      "spOutputSize",      "pnlOutput",     240, 158, 120,  22},
      {&pnlOutputSize,     "pnlOutputSize",     "pnlOutput",     240, 158, 120,  22},
      {&imgGrad,           "imgGrad",           "pnlOutputSize",   0,   0, 120,  22},
      {&lblOutputSizeText, "lblOutputSizeText", "pnlOutputSize",   8,   3, 100,  16, "4370 MB"},
  };
  // clang-format on
  MakeControls(this, target);
  pnlOutput->SetAnchors({akLeft, akRight, akBottom});
  pnlCmbOutput->ShowCaption = false;
  pnlCmbOutput->BevelOuter = bvNone;
  btnOutputEject->SetEnabled(false);
  btnOutputEject->OnClick = [this](TObject* s) { btnEjectClick(s); };
  chbDelTemp->SetChecked(true);
  cmbOutputSize->SetStyle(csDropDownList);
  for (const char* s : {"Standard DVD-R(W)", "Double-Layer DVD-R", "Custom..."})
    cmbOutputSize->Items()->Add(s);
  spOutputSize->SetMinValue(1);
  spOutputSize->SetMaxValue(16304);
  spOutputSize->SetIncrement(1);
  spOutputSize->SetVisible(false);
  pnlOutputSize->ShowCaption = false;
  pnlOutputSize->BevelOuter = bvNone;
  imgGrad->SetAlign(alClient);
  // The source and the target list draw their entries themselves.
  for (TspZUTSkinComboBox* c : {cmbInput, cmbOutput}) {
    c->SetDropDownCount(11);
    c->SetStyle(csOwnerDrawFixed);
  }

  // clang-format off
  // Bottom: help, about and the start button.
  const LayoutRow bottom[] = {
      // field       name            parent          left top width height caption
      {&pnlStart,     "pnlStart",     "pnlBackground",  5, 564, 744, 44},
      {&lblHelp,      "lblHelp",      "pnlStart",      10,  14,  30, 16, "Help"},
      {&lblAbout,     "lblAbout",     "pnlStart",      60,  14,  40, 16, "About"},
      {&btnStartCopy, "btnStartCopy", "pnlStart",     580,   6, 160, 32, "Start copying !"},
  };
  // clang-format on
  MakeControls(this, bottom);
  pnlStart->ShowCaption = false;
  pnlStart->BevelOuter = bvNone;
  pnlStart->SetAnchors({akLeft, akRight, akBottom});
  for (TLabel* l : {lblHelp, lblAbout}) {
    l->Font()->SetStyle({fsBold, fsUnderline});
    l->SetCursor(crHandPoint);
    l->OnMouseEnter = [l](TObject*) { l->Font()->SetColor(clHighlight); };
    l->OnMouseLeave = [this, l](TObject*) { l->Font()->SetColor(Font()->Color()); };
  }
  btnStartCopy->SetAnchors({akRight, akBottom});
  // The lists and the edit are named by the labels above them.
  const std::pair<TLabel*, TWinControl*> named[] = {{Label3, cmbInput},
                                                    {Label5, cmbMode},
                                                    {lblTitles, lvTitles},
                                                    {lblLanguages, lvLang},
                                                    {lblOutput, cmbOutput},
                                                    {lblTempFolder, edTempFolder},
                                                    {lblOutputSize, cmbOutputSize}};
  for (auto [label, control] : named) static_cast<TCustomLabel*>(label)->SetFocusControl(control);
}

// The components without a place in the window: the outside components, the actions and the popup
// menus that run them, the timers and the drop targets.
void TfrmMain::BuildCommands() {
  // Outside components
  Shrinker = MakeComponent<TCDVDShrink3>(this, "Shrinker");
  DataWriter = MakeComponent<TDataWriter4>(this, "DataWriter");
  DataWriter->OnMediaChange = [this](TObject* s) { DataWriterMediaChange(s); };

  // Actions
  ActionList1 = MakeComponent<TActionList>(this, "ActionList1");
  auto action = [&](const char* name, const char* caption) {
    auto* a = MakeComponent<TAction>(this, name);
    a->SetCaption(caption);
    a->SetActionList(ActionList1);
    return a;
  };
  acOpenTemp = action("acOpenTemp", "Open folder");
  acPlay = action("acPlay", "Play Title");
  acPlay->SetEnabled(false);
  acCheckMain = action("acCheckMain", "Check Main Title Only");
  acCheckMainLang = action("acCheckMainLang", "Check Main Languages Only");
  acCheckAll = action("acCheckAll", "Check All");
  acExpandAll = action("acExpandAll", "Expand All");
  acCollapseAll = action("acCollapseAll", "Collapse All");
  acCheckLangMain = action("acCheckLangMain", "Check Main Language Only");
  acCheckLangAll = action("acCheckLangAll", "Check All Languages");
  acFullScreen = action("acFullScreen", "Fullscreen View");
  acFullScreen->SetHint("Fullscreen view");
  acFullScreen->SetShortCut(ShortCut(VK_RETURN, {ssAlt}));
  acFullScreen->GroupIndex = 1;
  acNormalView = action("acNormalView", "Normal View");
  acNormalView->SetHint("Normal view");
  acNormalView->SetChecked(true);
  acNormalView->SetEnabled(false);
  acNormalView->GroupIndex = 1;
  acBrowseInput = action("acBrowseInput", "");
  acBrowseOutput = action("acBrowseOutput", "");
  acBrowseTemp = action("acBrowseTemp", "");

  // Popup menus: their items run the actions.
  auto item = [&](TPopupMenu* menu, const char* name, TAction* a) {
    auto* i = MakeComponent<TMenuItem>(this, name);
    i->SetAction(a);
    menu->Items()->Add(i);
    return i;
  };
  item(pmTitles, "pmiPlay", acPlay);
  item(pmTitles, "pmiCheckMain", acCheckMain);
  item(pmTitles, "pmiCheckMainLang", acCheckMainLang);
  item(pmTitles, "pmiCheckAll", acCheckAll);
  item(pmTitles, "pmiExpandAll", acExpandAll);
  item(pmTitles, "pmiCollapseAll", acCollapseAll);
  item(pmLang, "pmiCheckLangMain", acCheckLangMain);
  item(pmLang, "pmiCheckLangAll", acCheckLangAll);
  item(pmPlayer, "pmiFullScreen", acFullScreen);
  item(pmPlayer, "pmiNormalView", acNormalView);
  item(pmListView, "Openfolder1", acOpenTemp);
  lvTitles->SetPopupMenu(pmTitles);
  tvTitlesLang->SetPopupMenu(pmTitles);
  lvLang->SetPopupMenu(pmLang);
  DVDPlayer->SetPopupMenu(pmPlayer);
  pnlBlack->SetPopupMenu(pmPlayer);
  frameDVDPlayer->pnlStatus->SetPopupMenu(pmPlayer);
  // Over the tree all title actions are offered; over the title list only "Play Title".
  pmTitles->OnPopup = [this](TObject*) {
    const bool tree = pmTitles->PopupComponent == tvTitlesLang;
    for (TAction* a : {acCheckMain, acCheckMainLang, acCheckAll, acExpandAll, acCollapseAll})
      a->SetVisible(tree);
  };

  // Timers
  auto timer = [&](const char* name, unsigned ms) {
    auto* t = MakeComponent<TTimer>(this, name);
    t->SetEnabled(false);
    t->SetInterval(ms);
    return t;
  };
  tmrStart = timer("tmrStart", 50);
  tmrMediaChange = timer("tmrMediaChange", 1000);
  tmInputSize = timer("tmInputSize", 500);

  // Drop targets
  TWinControl* targets[10] = {cmbInput,       frameDVDPlayer,     lvTitles,     lvLang,   tvTitlesLang,
                              pnlNoDVDTitles, pnlNoDVDTitlesLang, pnlNoDVDLang, pnlBlack, DVDPlayer};
  for (int i = 0; i < 10; ++i) {
    const std::string name = "spZUTDragFiles" + std::to_string(i + 1);
    spZUTDragFiles[i] = new TspZUTDragFiles(this);
    spZUTDragFiles[i]->SetName(name);
    spZUTDragFiles[i]->SetDADComponent(targets[i]);
    spZUTDragFiles[i]->OnDragFinish = [this](TObject* s, TStrings* f) { ZUTDragFilesDragFinish(s, f); };
  }
}

// What the user's actions and the window's own events start.
void TfrmMain::ConnectEvents() {
  OnShow = [this](TObject* s) { FormShow(s); };
  OnClose = [](TObject*, TCloseAction&) {};
  spDynamicSkinForm1->OnMaximize = [this](TObject* s) { spDynamicSkinForm1Maximize(s); };
  spDynamicSkinForm1->OnRestore = [this](TObject* s) { spDynamicSkinForm1Restore(s); };
  aeMain->OnMessage = [this](TMsg& m, bool& h) { aeMainMessage(m, h); };
  tmrStart->OnTimer = [this](TObject* s) { tmrStartTimer(s); };
  tmrMediaChange->OnTimer = [this](TObject* s) { tmrMediaChangeTimer(s); };
  tmInputSize->OnTimer = [this](TObject* s) { tmInputSizeTimer(s); };
  cmbInput->OnClick = [this](TObject* s) { cmbInputClick(s); };
  cmbOutput->OnClick = [this](TObject* s) { cmbOutputClick(s); };
  for (TspZUTSkinComboBox* c : {cmbInput, cmbOutput}) {
    c->OnClickBeforeChange = [this](TObject* s, int i, bool& a) { cmbClickBeforeChange(s, i, a); };
    c->OnKeyDown = [this](TObject* s, WORD& k, TShiftState sh) { cmbKeyDown(s, k, sh); };
    c->OnMouseWheel = [this](TObject* s, TShiftState sh, int d, const TPoint& p, bool& h) {
      cmbMouseWheel(s, sh, d, p, h);
    };
    c->OnComboBoxDrawItem = [this, c](TCanvas* cv, int i, TRect r, TOwnerDrawState) {
      DrawSourceFace(cv, i, c, r);
    };
    c->OnListBoxDrawItem = [this, c](TCanvas* cv, int i, TRect r, TOwnerDrawState) {
      DrawSourceListItem(cv, i, c, r);
    };
  }
  btnOpenSource->OnClick = [this](TObject* s) { btnOpenSourceClick(s); };
  btnOpenDest->OnClick = [this](TObject* s) { btnOpenDestClick(s); };
  btnBrowseTemp->OnClick = [this](TObject* s) { btnBrowseTempClick(s); };
  acOpenTemp->OnExecute = [this](TObject* s) { acOpenTempExecute(s); };
  cmbMode->OnClick = [this](TObject* s) { cmbModeClick(s); };
  cmbMode->OnComboBoxDrawItem = [this](TCanvas* cv, int i, TRect r, TOwnerDrawState) {
    if (i < 0) return;
    const int g = std::max(0, (r.Height() - 32) / 2);
    ilModes->Draw(cv, r.Left + g, r.Top + g, 2 * i);
    TRect t = Rect(r.Left + 32 + g + 8, r.Top, r.Right, r.Bottom);
    cv->Brush()->Style = bsClear;
    cv->DrawText(cmbMode->Items()->Strings(i), t, DT_WORDBREAK | DT_VCENTER);
  };
  cmbMode->OnListBoxDrawItem = cmbMode->OnComboBoxDrawItem;
  cmbOutputSize->OnClick = [this](TObject* s) { cmbOutputSizeClick(s); };
  lvTitles->OnSelectItem = [this](TObject* s, TListItem* i, bool sel) { lvTitlesSelectItem(s, i, sel); };
  lvTitles->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    lvTitlesMouseDown(s, b, sh, x, y);
  };
  lvTitles->OnKeyDown = [](TObject*, WORD& k, TShiftState) {
    if (k == VK_SPACE) k = 0;
  };
  // Leaving the title list with a focused but unselected row selects it without moving the preview.
  lvTitles->OnExit = [this](TObject*) {
    if (lvTitles->Selected() || !lvTitles->ItemFocused()) return;
    TitleSelectEnabled = false;
    lvTitles->ItemFocused()->SetSelected(true);
    TitleSelectEnabled = true;
  };
  cmbMode->OnDropDown = [this](TObject*) { cmbMode->SetShowHint(false); };
  cmbMode->OnCloseUp = [this](TObject*) { cmbMode->SetShowHint(true); };
  lvLang->OnSelectItem = [this](TObject* s, TListItem* i, bool sel) { lvLangSelectItem(s, i, sel); };
  lvLang->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    lvLangMouseDown(s, b, sh, x, y);
  };
  lvLang->OnKeyDown = [this](TObject*, WORD& k, TShiftState) {
    if (k == VK_SPACE && lvLang->ItemFocused()) {
      k = 0;
      ToggleLanguageCheck(lvLang->ItemFocused()->Index());
    }
  };
  auto state_picture = [](TObject* s, TListItem* item, TItemChange change) {
    if (change == ctState && item) {
      item->StateIndex = item->Checked() ? 1 : 0;
      item->Update();
    }
  };
  lvTitles->OnChange = state_picture;
  lvLang->OnChange = state_picture;
  tvTitlesLang->OnChanging = [this](TObject*, TTreeNode*, bool& allow) { allow = TreeChangeAllowed; };
  tvTitlesLang->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    tvTitlesLangMouseDown(s, b, sh, x, y);
  };
  tvTitlesLang->OnKeyDown = [this](TObject* s, WORD& k, TShiftState sh) { tvTitlesLangKeyDown(s, k, sh); };
  acPlay->OnExecute = [this](TObject*) { frameDVDPlayer->Play(); };
  acCheckMain->OnExecute = [this](TObject* s) { acCheckMainExecute(s); };
  acCheckMainLang->OnExecute = [this](TObject* s) { acCheckMainLangExecute(s); };
  acCheckAll->OnExecute = [this](TObject* s) { acCheckAllExecute(s); };
  acExpandAll->OnExecute = [this](TObject*) {
    for (TTreeNode* n = tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling()) n->Expand(true);
  };
  acCollapseAll->OnExecute = [this](TObject*) {
    std::vector<TTreeNode*> tops;
    for (TTreeNode* n = tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling()) tops.push_back(n);
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) (*it)->Collapse(true);
  };
  acCheckLangMain->OnExecute = [this](TObject* s) { acCheckLangMainExecute(s); };
  acCheckLangAll->OnExecute = [this](TObject* s) { acCheckLangAllExecute(s); };
  acFullScreen->OnExecute = [this](TObject* s) { acFullScreenNormalViewExecute(s); };
  acNormalView->OnExecute = [this](TObject* s) { acFullScreenNormalViewExecute(s); };
  btnFullScreen->OnClick = [this](TObject* s) { btnFullScreenClick(s); };
  pnlBlack->OnDblClick = [this](TObject* s) { acFullScreenNormalViewExecute(s); };
  DVDPlayer->OnLButtonDblClk = [this](TObject* s, int, int) { acFullScreenNormalViewExecute(s); };
  lblHelp->OnClick = [this](TObject* s) { lblHelpClick(s); };
  lblAbout->OnClick = [this](TObject* s) { lblAboutClick(s); };
  btnStartCopy->OnClick = [this](TObject* s) { btnStartCopyClick(s); };
}

namespace {
// What the user reads when a setting could not be saved.
std::string SettingNotSavedText(const std::string& name, LONG error) {
  std::string why = "the settings store cannot be written";
  if (error == ERROR_LOCK_VIOLATION) why = "another program kept the settings store busy";
  if (error == ERROR_BADDB) why = "the settings store is damaged";
  return "The setting \"" + name + "\" could not be saved: " + why + ".";
}
}  // namespace

TfrmMain::TfrmMain(TComponent* AOwner) : TForm(AOwner) {
  // A setting that could not be saved is told once per run, not once per value.
  KOARegistry::SetWriteFailureHandler([this](const std::string& name, LONG error) {
    if (setting_failure_shown_) return;
    setting_failure_shown_ = true;
    ShowMessageBox(AppTitleText, SettingNotSavedText(name, error), 4, 4);
  });
  SetName("frmMain");
  SetCaption("KOA Disc Twin");
  Position = poScreenCenter;
  KeyPreview = true;
  SetClientWidth(754);
  SetClientHeight(612);
  Constraints()->MinWidth = 762;
  Constraints()->MinHeight = 644;
  siLang1 = new koa::i18n::TsiLang("TfrmMain", LangDispatcher());
  frmMain = this;
  // 1. every component of the layout
  BuildLayout();
  BuildCommands();
  ConnectEvents();
  // 2. the preview frame drives the player control
  frameDVDPlayer->AttachPlayer(DVDPlayer);
  frameDVDPlayer->Cover = pnlBlack;
  frameDVDPlayer->OpenProgressScale = 85;
  // 3. state pictures of the lists
  lvTitles->SetStateImages(imlChecksDisabled);
  lvLang->SetStateImages(imlChecks);
  // 4. the tree's panel over the title list, ending where it ends
  pnlTitlesLang->SetTop(pnlLVTitles->Top());
  pnlTitlesLang->SetHeight(pnlLVTitles->Height() + (pnlTitlesLang->Height() - pnlTVTitlesLang->Height()));
  // 5.
  for (TPanel* p : {pnlNoDVDTitlesLang, pnlNoDVDTitles, pnlNoDVDLang}) p->BringToFront();
  // 6.
  btnFullScreen->SetHint(acFullScreen->Hint());
  // 7. the corner pixels of the full-screen button's panel are cut away
  pnlFullScreen->SetWindowRegion({Rect(0, 0, 13, 1), Rect(0, 1, 14, 13), Rect(1, 13, 13, 14)});
  // 8. MainTitleRows exists with the window. 9.
  SetUpWriterLog();
  CheckDiscDrives();
  // Drives and discs coming and going reach the window as device-change broadcasts.
  device_broadcasts_ = std::make_unique<TDeviceBroadcasts>(this);
  // 10. the hand cursor is the system's. 11. the state fields got their values in their initialisers.
  // 12.
  InitTempFolder();
  // 13.
  if (Application) {
    frmInputSize = new TfrmInputSize(Application);
    frmCopyProcess = new TfrmCopyProcess(Application);
    frmCopyProcess->OnBeforeWrite = [this](TObject* s) { CopyBeforeWrite(s); };
    frmCopyProcess->OnAfterWrite = [this](TObject* s) { CopyAfterWrite(s); };
    frmCopyProcess->OnReleaseSource = [this](TObject* s) { ReleasePreviewDisc(s); };
    frmCopyProcess->OnBeforeEject = [this](TObject* s) { CopyBeforeEject(s); };
  }
  // 14. designed texts first: four captions are taken from the controls as they stand
  TranslateForm(this, siLang1);
  LoadStrings();
  // 15. the help file beside the program, else the one the installer named
  {
    const std::string exe = koa::sys::ExecutablePath();
    const std::string chm = fs::path(exe).replace_extension(".chm").string();
    if (!exe.empty() && KOAUTILS::IsFile(chm)) {
      KOAHelp::Initialize(chm, 0);
    } else {
      KOARegistry maker(HKEY_LOCAL_MACHINE, MakerKeyPath);
      KOAHelp::Initialize(maker.ReadStringOr("HelpPath", ""), 0);
    }
  }
  // 16. IsWinNT stays true. 17.
  PlayerLeft = frameDVDPlayer->Left();
  PlayerTop = frameDVDPlayer->Top();
  PlayerRightMargin = ClientWidth() - frameDVDPlayer->Left() - frameDVDPlayer->Width();
  PlayerBottomMargin = ClientHeight() - frameDVDPlayer->Top() - frameDVDPlayer->Height();
}

TfrmMain::~TfrmMain() {
  device_broadcasts_.reset();
  media_change_retry_.reset();
  // The shut-down steps run while every component is still there.
  try {
    ProgramSettings().WriteInteger("CopyType", CurrentCopyMode);
    ProgramSettings().WriteBool("DelTemp", chbDelTemp->Checked());
    SaveRecentPaths(cmbInput);
    SaveRecentPaths(cmbOutput);
  } catch (...) {
    // The shut-down goes on whatever the settings store does: the store reports its own write
    // failures, and a destructor must not throw.
  }
  KOARegistry::SetWriteFailureHandler(nullptr);
  FreeListEntries(cmbInput);
  FreeListEntries(cmbOutput);
  EndTroubleshootingViewer();
  TroubleshootingViewerPid = 0;
  MainTitleRows.clear();
  WaitForWriterIdle(1500, 10);
  // The frame goes before the control it drives.
  frameDVDPlayer->OnChangeCell = nullptr;
  delete frameDVDPlayer;
  frameDVDPlayer = nullptr;
  BeginDestruction();
  RowStore().clear();
  NodeStore().clear();
  if (frmMain == this) frmMain = nullptr;
  delete siLang1;
}

void TfrmMain::InitTempFolder() {
  using koa::sys::SpecialFolder;
  std::string folder;
  for (SpecialFolder f : {SpecialFolder::kVideos, SpecialFolder::kDocuments, SpecialFolder::kData}) {
    const std::string p = koa::sys::SpecialFolderPath(f);
    std::error_code ec;
    if (!p.empty() && (fs::is_directory(p) || fs::create_directories(p, ec))) {
      folder = p;
      break;
    }
  }
  if (folder.empty()) {
    // The root of the file system the current folder is on.
    std::error_code ec;
    const auto m = koa::sys::ReadMountTable().OfPath(fs::current_path(ec).string());
    folder = m ? m->mount_point : "/";
  }
  if (folder.empty() || folder.back() != '/') folder += "/";
  folder += Application ? Application->Title() : std::string("KOA Disc Twin");
  edTempFolder->SetCaption(ProgramSettings().ReadStringOr("LastPathTemp", folder));
}

void TfrmMain::SetUpWriterLog() {
  if (!ProgramSettings().ReadBoolOr("Log", true)) return;
  const std::string dir = koa::sys::SpecialFolderPath(koa::sys::SpecialFolder::kData) + "/KOAHUB/KoaDiscTwin/logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  DataWriter->logFileEnabled = -1;
  DataWriter->logFileName = dir + "/burncore_dw.log";
}

void TfrmMain::ReleasePreviewDisc(TObject*) { frameDVDPlayer->CloseDvd(); }

void TfrmMain::Dispatch(TMessage& Message) {
  if (Message.Msg == WM_DEVICECHANGE) {
    HandleDeviceChange(Message);
    return;
  }
  TForm::Dispatch(Message);
}

void TfrmMain::FormShow(TObject*) {
  if (!FirstShow) return;
  FirstShow = false;
  LoadPlayerTexts();
  SelectCopyModeItem(CurrentCopyMode);
  lblAbout->SetLeft(lblHelp->Left() + lblHelp->Width() + 12);
  lvTitles->Columns()->Items(0)->SetWidth(lvTitles->ClientWidth() - 4);
  lvLang->Columns()->Items(0)->SetWidth(lvLang->ClientWidth() - 4);
  tmrStart->SetEnabled(true);
  BringToFront();
}

void TfrmMain::tmrStartTimer(TObject*) {
  tmrStart->SetEnabled(false);
  if (Application && !Application->Terminated())
    SetCaption(AppTitleText + " " + KOAUTILS::GetVersionInfo(koa::sys::ExecutablePath(), "ProductVersion"));
  CursorGuard cursor;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{StartupSelection};
  if (StartupSelection) {
    Screen->SetCursor(crHourGlass);
    WaitForWriter();
    DriveCount = DataWriter->driveCount();
    if (DriveCount >= 1) {
      DataWriter->Refresh();
      WaitForWriter();
      std::vector<std::pair<std::string, std::string>> drives;
      for (int i = 0; i < DriveCount; ++i) {
        DataWriter->SetDriveNum(i);
        WriterDriveIndex = i;
        std::string line = DataWriter->driveLetter() + " : " + DataWriter->driveVendor() + " " +
                           DataWriter->driveModel() + " " + DataWriter->driveFirmwareVersion();
        drives.emplace_back(line, DataWriter->driveLetter());
      }
      FillDriveEntries(&drives);
    }
  }
  LoadRecentPaths(cmbInput);
  LoadRecentPaths(cmbOutput);
  AppendEntry(*cmbInput->Items(), CaptionEntry, msgFoldersCaption);
  AppendEntry(*cmbInput->Items(), BrowseEntry, msgOpenFromFolder);
  AppendEntry(*cmbOutput->Items(), CaptionEntry, msgFoldersCaption);
  AppendEntry(*cmbOutput->Items(), BrowseEntry, msgSaveToFolder);
  if (StartupSelection && DriveCount > 0) {
    SelectEntry(cmbOutput, 1);
    SelectEntry(cmbInput, 1);
    DataWriterMediaChange(DataWriter);
    DeviceChangeEnabled = true;
  } else {
    StartupSelection = true;
    SelectEntry(cmbOutput, 1);
    SelectEntry(cmbInput, 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Texts

void TfrmMain::LoadStrings() {
  AppTitleText = "KOA Disc Twin";
  LoadMainTexts(siLang1, *this);
  cptTitles = lblTitles->Caption();
  cptLanguages = lblLanguages->Caption();
  cptSize = lblSize->Caption();
  cptOutputSize = DropLastCharacter(lblOutputSize->Caption());
  for (TLabel* l : {lblNoDVDTitles, lblNoDVDLang, lblNoDVDTitlesLang}) l->SetCaption(msgNoOpenDVD);
  FillOutputSizes();
  LoadModeCaptions();
  LoadHints();
  SelectCopyModeItem(ProgramSettings().ReadIntegerOr("CopyType", CurrentCopyMode));
  chbDelTemp->SetChecked(ProgramSettings().ReadBoolOr("DelTemp", chbDelTemp->Checked()));
  if (frmCopyProcess) frmCopyProcess->LoadStrings();
  if (frmInputSize) frmInputSize->LoadStrings();
}

void TfrmMain::LoadHints() {
  const std::pair<TControl*, const std::string*> hints[] = {
      {cmbInput, &msgInputDVDTip},        {cmbOutput, &msgOutputDVDTip},
      {lvTitles, &msgTitlesTip},          {lvLang, &msgLanguagesTip},
      {tvTitlesLang, &msgTitlesLangsTip}, {edTempFolder, &msgTempFolderTip},
      {cmbOutputSize, &msgSelectOutputSizeTip}, {pnlOutputSize, &msgOutputSizeTip},
      {spOutputSize, &msgOutputSizeTip}};
  for (const auto& [c, t] : hints) {
    c->SetHint(" " + *t);
    c->SetShowHint(true);
  }
}

void TfrmMain::LoadPlayerTexts() {
  TframePlayer* f = frameDVDPlayer;
  f->NoVideoText = TranslateText(siLang1, "msgNoVideo", f->NoVideoText);
  f->PlayedText = TranslateText(siLang1, "msgPlayed", f->PlayedText);
  f->StoppedText = TranslateText(siLang1, "msgStopped", f->StoppedText);
  f->PausedText = TranslateText(siLang1, "msgPaused", f->PausedText);
  f->TitleText = TranslateText(siLang1, "msgTitle", f->TitleText);
  f->MenuText = TranslateText(siLang1, "msgMenu", f->MenuText);
  f->OnChangeCell = [this](TObject* s, int t, int c, int a) { PlayerFrameChangeCell(s, t, c, a); };
}

// ---------------------------------------------------------------------------------------------
// Keys, full-screen preview, help

void TfrmMain::aeMainMessage(TMsg& Msg, bool& Handled) {
  if (Msg.message == WM_NCMOUSEMOVE) {
    pnlFullScreen->SetVisible(false);
    return;
  }
  if (Msg.message == WM_KEYDOWN) {
    const WORD key = static_cast<WORD>(Msg.wParam);
    const bool ctrl = KeyIsDown(VK_CONTROL);
    auto seek = [&](double ms) {
      Handled = true;
      const auto s = frameDVDPlayer->PlayState();
      if (s == 1 || s == 2) frameDVDPlayer->SeekRelative(ms);
    };
    if (key == VK_ESCAPE && FullScreen()) {
      Handled = true;
      acFullScreenNormalViewExecute(this);
    } else if (key == VK_F1) {
      Handled = true;
      ShowHelp("");
    } else if (ctrl && key == VK_LEFT) {
      seek(-5000);
    } else if (ctrl && key == VK_RIGHT) {
      seek(5000);
    } else if (ctrl && key == VK_UP) {
      seek(-20000);
    } else if (ctrl && key == VK_DOWN) {
      seek(20000);
    } else if (ctrl && key >= '1' && key <= '4') {
      Handled = true;
      SelectCopyModeItem(key - '1');
    } else if (ctrl && key == 'F') {
      Handled = true;
      acFullScreenNormalViewExecute(this);
    }
    return;
  }
  if (Msg.message == WM_MOUSEMOVE) {
    const bool blocked = (frmCopyProcess && frmCopyProcess->Visible()) ||
                         (frmOpenProgress && frmOpenProgress->Visible()) || MsgBoxOpen;
    if (FullScreen() || blocked) {
      pnlFullScreen->SetVisible(false);
      return;
    }
    // The pointer in screen coordinates is carried by the message itself.
    const TPoint p = frameDVDPlayer->ScreenToClient(Point(Msg.ptX, Msg.ptY));
    pnlFullScreen->SetVisible(frameDVDPlayer->pnlPlayer->BoundsRect().Contains(p));
  }
}

void TfrmMain::PlaceNormalView() {
  pnlBackground->SetEnabled(true);
  frameDVDPlayer->SetBounds(PlayerLeft, PlayerTop, ClientWidth() - PlayerRightMargin - PlayerLeft,
                            ClientHeight() - PlayerBottomMargin - PlayerTop);
  pnlDVDPlayer->SetBounds(0, 0, frameDVDPlayer->Width(),
                          frameDVDPlayer->pnlPlayer->Height() - frameDVDPlayer->pnlStatus->Height());
  acFullScreen->SetEnabled(true);
  acFullScreen->SetChecked(false);
  acFullScreen->SetShortCut(ShortCut(VK_RETURN, {ssAlt}));
  acNormalView->SetEnabled(false);
  acNormalView->SetChecked(true);
  acNormalView->SetShortCut(scNone);
  btnFullScreen->SetHint(acFullScreen->Hint());
}

void TfrmMain::acFullScreenNormalViewExecute(TObject*) {
  if (!FullScreen()) {
    btnFullScreen->SetHint(acNormalView->Hint());
    pnlFullScreen->SetVisible(false);
    // The frame leaves the background panel's area for the whole window.
    frameDVDPlayer->BringToFront();
    frameDVDPlayer->SetBounds(0, 0, ClientWidth(), ClientHeight());
    pnlDVDPlayer->SetBounds(0, 0, frameDVDPlayer->Width(),
                            frameDVDPlayer->pnlPlayer->Height() - frameDVDPlayer->pnlStatus->Height());
    MaximisedBeforeFullScreen = Maximised;
    if (!Maximised) spDynamicSkinForm1->MaximizeWindow();
    acFullScreen->SetEnabled(false);
    acFullScreen->SetChecked(true);
    acFullScreen->SetShortCut(scNone);
    acNormalView->SetEnabled(true);
    acNormalView->SetChecked(false);
    acNormalView->SetShortCut(ShortCut(VK_RETURN, {ssAlt}));
    pnlBackground->SetEnabled(false);
  } else {
    const bool restore = !MaximisedBeforeFullScreen;
    if (restore) spDynamicSkinForm1->RestoreWindow();
    PlaceNormalView();
  }
}

void TfrmMain::btnFullScreenClick(TObject* Sender) {
  if (acFullScreen->Enabled())
    acFullScreen->Execute();
  else if (acNormalView->Enabled())
    acNormalView->Execute();
}

void TfrmMain::spDynamicSkinForm1Maximize(TObject*) { Maximised = true; }
void TfrmMain::spDynamicSkinForm1Restore(TObject*) {
  Maximised = false;
  PlaceNormalView();
}

void TfrmMain::ShowHelp(const std::string&) { KOAHelp::Show(""); }

// Ends the viewer started last and collects it, so that no finished process is left behind.
void TfrmMain::EndTroubleshootingViewer() {
  if (!troubleshooting_viewer_.Valid()) return;
  troubleshooting_viewer_.Terminate();
  troubleshooting_viewer_.Wait(std::chrono::seconds(2));
  troubleshooting_viewer_ = koa::sys::Process();
}

void TfrmMain::ShowTroubleshootingTopic(int Code) {
  try {
    // The code's page inside the troubleshooting help file beside the program, in the viewer the
    // main help opens in; the file numbers each page by its code too.
    const std::string file =
        fs::path(koa::sys::ExecutablePath()).parent_path().string() + "/KoaDiscTwinTS.chm";
    const std::string page = "/fixhelp/e" + std::to_string(Code) + ".htm";
    const std::vector<std::string> command =
        TroubleshootingViewer.empty() ? KOAHelp::ViewerCommand(file, page, Code)
                                      : std::vector<std::string>{TroubleshootingViewer, file + "::" + page};
    // The viewer started last is ended through its own handle, never by a stored number.
    EndTroubleshootingViewer();
    if (auto p = koa::sys::Process::Start(command, KOAHelp::ViewerEnvironment(command))) {
      troubleshooting_viewer_ = std::move(*p);
      TroubleshootingViewerPid = static_cast<std::uint32_t>(troubleshooting_viewer_.Pid());
    } else {
      TroubleshootingViewerPid = 0;
    }
  } catch (...) {
    // No viewer: the error message the user answered stays all there is to show.
  }
}

void TfrmMain::lblHelpClick(TObject*) { ShowHelp(""); }
std::string TfrmMain::LicenceAgreement() {
  KOARegistry maker(HKEY_LOCAL_MACHINE, MakerKeyPath);
  const std::string named = maker.ReadStringOr("PathToLicence", "");
  if (KOAUTILS::IsFile(named)) return named;
  return fs::path(koa::sys::ExecutablePath()).replace_filename("License Agreement.rtf").string();
}

void TfrmMain::lblAboutClick(TObject*) {
  if (!FormAbout) FormAbout = new TFormAbout(Application);
  static_cast<TFormAbout*>(FormAbout)->SetDocuments(
      fs::path(koa::sys::ExecutablePath()).parent_path().string() + "/About.rtf", LicenceAgreement());
  FormAbout->ShowModal();
  delete FormAbout;
  FormAbout = nullptr;
}

void TfrmMain::FillHorizontalGradient(TCanvas* Canvas, TColor From, const TRect& R, TColor To) {
  if (R.Width() <= 0 || R.Height() <= 0) return;
  const TColor f = ColorToRGB(From), t = ColorToRGB(To);
  double r = f & 0xFF, g = (f >> 8) & 0xFF, b = (f >> 16) & 0xFF;
  const double dr = ((t & 0xFF) - r) / R.Width(), dg = (((t >> 8) & 0xFF) - g) / R.Width(),
               db = (((t >> 16) & 0xFF) - b) / R.Width();
  const TColor saved = Canvas->Brush()->Color;
  for (int x = R.Left; x < R.Right; ++x) {
    Canvas->Brush()->Color = static_cast<TColor>(static_cast<int>(r) | static_cast<int>(g) << 8 |
                                                 static_cast<int>(b) << 16);
    Canvas->FillRect(Rect(x, R.Top, x + 1, R.Bottom));
    r += dr;
    g += dg;
    b += db;
  }
  Canvas->Brush()->Color = saved;
}

// ---------------------------------------------------------------------------------------------
// Source and target lists

void TfrmMain::SelectEntry(TspZUTSkinComboBox* List, int Index) { List->SetItemIndex(Index); }

void TfrmMain::FreeListEntries(TspZUTSkinComboBox* List) { FreeEntries(*List->Items()); }

void TfrmMain::FillDriveEntries(const std::vector<std::pair<std::string, std::string>>* Drives) {
  FreeListEntries(cmbInput);
  FreeListEntries(cmbOutput);
  if (!Drives || Drives->empty()) return;
  for (TspZUTSkinComboBox* l : {cmbInput, cmbOutput}) {
    AppendEntry(*l->Items(), CaptionEntry, msgDrivesCaption);
    for (const auto& [text, device] : *Drives) AppendEntry(*l->Items(), DriveEntry, text, device);
  }
}

bool TfrmMain::ListHasPath(const std::string& Path, TspZUTSkinComboBox* List) {
  for (int i = 0; i < List->Items()->Count(); ++i)
    if (SourceInfo* e = EntryAt(*List->Items(), i); e && e->Text == Path) return true;
  return false;
}

void TfrmMain::LoadRecentPaths(TspZUTSkinComboBox* List) {
  const bool source = List == cmbInput;
  KOARegistry store(HKEY_CURRENT_USER, std::string(ProgramKeyPath) + (source ? "PathsInput" : "PathsOutput"));
  int first = -1;
  for (int n = 0; n < 3; ++n) {
    std::string p = store.ReadStringOr("ItemPath" + std::to_string(n), "");
    if (p.empty()) continue;
    if (p.back() != '/') p += "/";
    const bool ok = source ? !FindDvdIfo(p).empty() : KOAUTILS::DirectoryExists(p);
    if (!ok || ListHasPath(p, List)) continue;
    const int i = AppendEntry(*List->Items(), FolderEntry, p);
    if (first < 0) first = i;
  }
  if (first >= 0) {
    const std::string& caption = source ? msgRecentDVDCaption : msgRecentCaption;
    List->Items()->Insert(first, caption);
    List->Items()->SetObjects(first, new SourceInfo(CaptionEntry, caption));
  }
  (source ? InputPathsLoaded : OutputPathsLoaded) = true;
}

void TfrmMain::SaveRecentPaths(TspZUTSkinComboBox* List) {
  const bool source = List == cmbInput;
  // A list whose stored folders were never loaded keeps them.
  if (!(source ? InputPathsLoaded : OutputPathsLoaded)) return;
  const std::string sub = source ? "PathsInput" : "PathsOutput";
  ProgramSettings().DeleteKey(sub);
  KOARegistry store(HKEY_CURRENT_USER, std::string(ProgramKeyPath) + sub);
  int n = 0;
  for (int i = 0; i < List->Items()->Count() && n < 3; ++i)
    if (SourceInfo* e = EntryAt(*List->Items(), i); e && e->Kind == FolderEntry)
      store.WriteString("ItemPath" + std::to_string(n++), e->Text);
}

int TfrmMain::AddRecentPath(const std::string& Path, TspZUTSkinComboBox* List) {
  return ::AddRecentPath(*List->Items(), Path, List == cmbInput ? msgRecentDVDCaption : msgRecentCaption);
}

bool TfrmMain::IsDiscDriveRoot(const std::string& Path) {
  std::string p = NormaliseDvdFolder(Path);
  if (p.size() > 1) p.pop_back();
  for (const auto& d : koa::sys::ReadOpticalDrives())
    if (!d.mount_point.empty() && koa::sys::SameFolder(d.mount_point, p)) return true;
  return false;
}

void TfrmMain::OpenSourcePath(const std::string& Path) {
  const std::string p = NormaliseDvdFolder(Path);
  const bool disc = IsDiscDriveRoot(p);
  TStrings& items = *cmbInput->Items();
  auto drive = koa::sys::OpticalDriveOfPath(p);
  for (int i = 0; i < items.Count(); ++i) {
    SourceInfo* e = EntryAt(items, i);
    if (!e) continue;
    // The drive whose mounted disc holds the path, else the listed folder.
    if ((disc && drive && e->Kind == DriveEntry && e->Device == drive->device) ||
        (!disc && e->Kind == FolderEntry && e->Text == p)) {
      SelectEntry(cmbInput, i);
      return;
    }
  }
  if (OpenDvd(p)) {
    const int i = AddRecentPath(p, cmbInput);
    if (i >= 0) {
      InputSelectionByCode = true;
      SelectEntry(cmbInput, i);
      InputSelectionByCode = false;
      // The size label follows the entry that is now selected.
      UpdateInputSizeLabel();
      lblOutputSize->SetCaption(cptOutputSize + " (" + lblSize->Caption() + "):");
    }
  } else {
    ShowOpenError();
    Pump();
    SelectFirstSourceAfterFailure(p);
  }
}

void TfrmMain::ShowOpenError() {
  if (open_failure_shown_) return;
  std::string text = msgOpenError;
  if (!open_problem_.empty()) text += "\n\n" + open_problem_;
  ShowMessageBox(AppTitleText, text, 4, 4);
}

void TfrmMain::SelectFirstSourceAfterFailure(const std::string& Failed) {
  TStrings& items = *cmbInput->Items();
  SourceInfo* first = EntryAt(items, 1);
  auto bare = [](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  };
  if (first &&
      (first->Kind == DriveEntry || (first->Kind == FolderEntry && bare(first->Text) != bare(Failed)))) {
    // Entry 1 is opened as any selection is, so the list shows what is open; should it fail as
    // well, the user has been told once already.
    const bool shown = open_failure_shown_;
    open_failure_shown_ = true;
    SelectEntry(cmbInput, 1);
    open_failure_shown_ = shown;
    return;
  }
  // Entry 1 is the folder that has just failed (or there is none to open): nothing is open, and the
  // list says so with its browse entry rather than the name of a DVD it does not hold.
  NoDvdOpened = true;
  ClearDvdViews();
  int browse = -1;
  for (int i = 0; i < items.Count(); ++i)
    if (SourceInfo* e = EntryAt(items, i); e && e->Kind == BrowseEntry) browse = i;
  InputSelectionByCode = true;
  SelectEntry(cmbInput, browse);
  InputSelectionByCode = false;
  RepaintLists(0);
}

namespace {

// The folder dialog's callbacks: each selects the start folder once the dialog is up, and judges
// every selection (the dialog enables OK by itself for each new folder). A start folder that does
// not exist yet (the default temporary folder before the first copy) opens the dialog at the
// nearest folder above it that does, not at the root.
bool SelectStartFolder(BrowseWindow* w, UINT msg, std::intptr_t data) {
  if (msg != BFFM_INITIALIZED) return false;
  const std::string& wanted = *reinterpret_cast<const std::string*>(data);
  const std::string start = wanted.empty() ? wanted : koa::sys::NearestExistingFolder(wanted);
  if (!start.empty()) w->SendMessage(BFFM_SETSELECTIONA, 1, reinterpret_cast<std::intptr_t>(start.c_str()));
  return true;
}

std::string SelectedPath(std::intptr_t lParam) {
  char path[MAX_PATH] = {};
  return SHGetPathFromIDList(reinterpret_cast<LPCITEMIDLIST>(lParam), path) ? std::string(path) : std::string();
}

int BrowseSourceCallback(BrowseWindow* w, UINT msg, std::intptr_t lParam, std::intptr_t data) {
  if (SelectStartFolder(w, msg, data) || msg != BFFM_SELCHANGED) return 0;
  const std::string path = SelectedPath(lParam);
  if (!path.empty()) w->SendMessage(BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<std::intptr_t>(path.c_str()));
  return 0;
}

// A target folder may not be the root of its file system nor lie on a removable or RAM disk.
int BrowseDestinationCallback(BrowseWindow* w, UINT msg, std::intptr_t lParam, std::intptr_t data) {
  if (SelectStartFolder(w, msg, data) || msg != BFFM_SELCHANGED) return 0;
  const std::string path = SelectedPath(lParam);
  if (path.empty()) return 0;
  const auto mount = koa::sys::ReadMountTable().OfPath(path);
  const auto t = koa::sys::DriveTypeOf(path);
  if ((mount && koa::sys::SameFolder(mount->mount_point, path)) || t == koa::sys::DriveType::kRemovable ||
      t == koa::sys::DriveType::kRam)
    w->SendMessage(BFFM_ENABLEOK, 0, 0);
  else
    w->SendMessage(BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<std::intptr_t>(path.c_str()));
  return 0;
}

// The temporary folder must be an existing folder on a fixed disk or a RAM disk.
int BrowseTempCallback(BrowseWindow* w, UINT msg, std::intptr_t lParam, std::intptr_t data) {
  if (SelectStartFolder(w, msg, data) || msg != BFFM_SELCHANGED) return 0;
  const std::string path = SelectedPath(lParam);
  std::error_code ec;
  const auto t = path.empty() ? koa::sys::DriveType::kUnknown : koa::sys::DriveTypeOf(path);
  if (path.empty() || !fs::is_directory(path, ec) || (t != koa::sys::DriveType::kFixed && t != koa::sys::DriveType::kRam))
    w->SendMessage(BFFM_ENABLEOK, 0, 0);
  else
    w->SendMessage(BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<std::intptr_t>(path.c_str()));
  return 0;
}

}  // namespace

bool TfrmMain::BrowseForFolder(const std::string& Title, std::string& Path, bool CheckDestination, bool CheckTemp) {
  char display[MAX_PATH] = {};
  BROWSEINFO bi;
  bi.hwndOwner = this;
  bi.pszDisplayName = display;
  bi.lpszTitle = Title.c_str();
  bi.ulFlags = BIF_NEWDIALOGSTYLE | BIF_STATUSTEXT | BIF_RETURNONLYFSDIRS;
  bi.lParam = reinterpret_cast<std::intptr_t>(&Path);
  bi.lpfn = CheckTemp ? BrowseTempCallback : CheckDestination ? BrowseDestinationCallback : BrowseSourceCallback;
  LPITEMIDLIST pidl = SHBrowseForFolder(&bi);
  if (!pidl) return false;
  char path[MAX_PATH] = {};
  const bool ok = SHGetPathFromIDList(pidl, path);
  CoTaskMemFree(pidl);
  if (!ok) return false;
  Path = path;
  return true;
}

void TfrmMain::EnableTempFolderControls(bool On) {
  for (TControl* c : std::initializer_list<TControl*>{lblTempFolder, edTempFolder, btnBrowseTemp, chbDelTemp})
    c->SetEnabled(On);
}

void TfrmMain::cmbInputClick(TObject*) {
  if (InputSelectionByCode || InputClickRunning || cmbInput->ItemIndex() < 0) return;
  InputClickRunning = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{InputClickRunning};
  InputStatusText.clear();
  RepaintLists(-1);
  SourceInfo* e = EntryAt(*cmbInput->Items(), cmbInput->ItemIndex());
  if (!e) return;
  btnInputEject->SetEnabled(IsWinNT && e->Kind == DriveEntry);
  if (e->Kind == DriveEntry) {
    std::string root;
    for (const auto& d : koa::sys::ReadOpticalDrives())
      if (d.device == e->Device) root = d.mount_point;
    if (auto label = koa::sys::VolumeLabel(e->Device)) {
      std::string up = *label;
      for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      InputStatusText = up;
    }
    // No disc mounted: the open fails as an empty drive does, and what was open before goes.
    if (root.empty()) {
      NoDvdOpened = true;
      ClearDvdViews();
      InputStatusText = msgNoDVDToCopy;
    } else if (!OpenDvd(root)) {
      NoDvdOpened = true;
      InputStatusText = msgNoDVDToCopy;
    }
  } else if (e->Kind == FolderEntry) {
    if (!OpenDvd(e->Text)) {
      ShowOpenError();
      Pump();
      InputClickRunning = false;
      SelectFirstSourceAfterFailure(e->Text);
    }
  }
  const bool browse = e->Kind == BrowseEntry && !StartupSelection;
  if (browse) frameDVDPlayer->CloseDvd();
  RepaintLists(-1);
  // The Browse click is posted last: posted before the repaint, the repaint's message pumping ran
  // it inside this handler, where the list ignored the selection its dialog's answer makes.
  if (browse)
    QMetaObject::invokeMethod(
        btnOpenSource->Widget(), [this] { btnOpenSource->Click(); }, Qt::QueuedConnection);
}

void TfrmMain::cmbOutputClick(TObject*) {
  if (OutputClickRunning || cmbOutput->ItemIndex() < 0) return;
  OutputClickRunning = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{OutputClickRunning};
  SourceInfo* e = EntryAt(*cmbOutput->Items(), cmbOutput->ItemIndex());
  if (!e) return;
  btnOutputEject->SetEnabled(IsWinNT && e->Kind == DriveEntry);
  if (e->Kind == BrowseEntry) {
    if (!StartupSelection)
      QMetaObject::invokeMethod(
          btnOpenDest->Widget(), [this] { btnOpenDest->Click(); }, Qt::QueuedConnection);
    return;
  }
  if (e->Kind == DriveEntry) {
    EnableTempFolderControls(true);
    ClearDiscInfo();
    RepaintLists(1);
    SelectWriterDrive(cmbOutput->ItemIndex() - 1);
  } else if (e->Kind == FolderEntry) {
    EnableTempFolderControls(false);
  }
  UpdateInputSizeLabel();
}

void TfrmMain::cmbClickBeforeChange(TObject* Sender, int ItemIndex, bool& AllowChange) {
  if (ItemIndex < 0) return;
  auto* list = static_cast<TspZUTSkinComboBox*>(Sender);
  SourceInfo* e = EntryAt(*list->Items(), ItemIndex);
  AllowChange = !(e && e->Kind == CaptionEntry) && !(list == cmbInput && InputClickRunning) &&
                !(list == cmbOutput && OutputClickRunning);
}

void TfrmMain::cmbKeyDown(TObject* Sender, WORD& Key, TShiftState) {
  auto* list = static_cast<TspZUTSkinComboBox*>(Sender);
  const bool busy = list == cmbInput ? InputClickRunning : OutputClickRunning;
  TStrings& items = *list->Items();
  auto jump = [&](int to) {
    Key = 0;
    if (!busy && to >= 0 && to != list->ItemIndex()) SelectEntry(list, to);
  };
  if (Key == VK_PRIOR) return jump(NextSelectable(items, -1, 1));
  if (Key == VK_NEXT) return jump(NextSelectable(items, items.Count(), -1));
  const int step = (Key == VK_LEFT || Key == VK_UP) ? -1 : (Key == VK_RIGHT || Key == VK_DOWN) ? 1 : 0;
  if (step == 0) return;
  if (busy) {
    Key = 0;
    return;
  }
  SourceInfo* next = EntryAt(items, list->ItemIndex() + step);
  if (next && next->Kind == CaptionEntry) jump(NextSelectable(items, list->ItemIndex(), step));
}

void TfrmMain::cmbMouseWheel(TObject* Sender, TShiftState, int WheelDelta, const TPoint&, bool& Handled) {
  auto* list = static_cast<TspZUTSkinComboBox*>(Sender);
  if (list == cmbInput ? InputClickRunning : OutputClickRunning) {
    Handled = true;
    return;
  }
  const int step = WheelDelta <= 0 ? 1 : -1;
  SourceInfo* next = EntryAt(*list->Items(), list->ItemIndex() + step);
  if (next && next->Kind == CaptionEntry) {
    Handled = true;
    const int to = NextSelectable(*list->Items(), list->ItemIndex(), step);
    if (to >= 0) SelectEntry(list, to);
  }
}

namespace {

// Entry followed by State, fitting Width pixels of Canvas: a long entry (a drive's device path and
// model) gives up characters from its middle for "...", so that the state in brackets stays whole.
std::string FitEntryAndState(TCanvas* Canvas, const std::string& Entry, const std::string& State, int Width) {
  if (Canvas->TextWidth(Entry + State) <= Width) return Entry + State;
  // Whole UTF-8 characters only.
  std::vector<std::string> chars;
  for (std::size_t i = 0; i < Entry.size();) {
    std::size_t n = 1;
    while (i + n < Entry.size() && (static_cast<unsigned char>(Entry[i + n]) & 0xC0) == 0x80) ++n;
    chars.push_back(Entry.substr(i, n));
    i += n;
  }
  for (std::size_t keep = chars.size(); keep-- > 0;) {
    const std::size_t head = (keep + 1) / 2, tail = keep - head;
    std::string text;
    for (std::size_t i = 0; i < head; ++i) text += chars[i];
    text += "...";
    for (std::size_t i = chars.size() - tail; i < chars.size(); ++i) text += chars[i];
    if (Canvas->TextWidth(text + State) <= Width) return text + State;
  }
  return "..." + State;
}

}  // namespace

void TfrmMain::DrawSourceFace(TCanvas* Canvas, int Index, TspZUTSkinComboBox* List, TRect R) {
  SourceInfo* e = EntryAt(*List->Items(), Index);
  if (!e) return;
  const int icon = e->Kind == FolderEntry ? 3 : e->Kind == BrowseEntry ? 1 : 0;
  std::string state;
  if (e->Kind == DriveEntry) {
    if (List == cmbInput && !InputStatusText.empty()) {
      state = "       [" + InputStatusText + "]";
    } else if (List == cmbOutput) {
      if (DriveCount > 0 && Index == WriterDriveIndex + 1) {
        if (cmbOutput->ItemIndex() != cmbInput->ItemIndex() && !DiscTypeName.empty() && !DiscStateName.empty())
          state = "       [" + DiscTypeName + " : " + DestinationStatus + "]";
        else if (!DiscTypeName.empty() && DiscStateName.empty())
          state = "       [" + DestinationStatus + "]";
      } else if (DiscTypeName.empty() && DiscStateName.empty()) {
        state = "       [" + msgDetectTypeDisc + "]";
      }
    }
  }
  Canvas->Brush()->Style = bsClear;
  ilBookmarks->Draw(Canvas, R.Left + 4, R.Top + (R.Height() - 16) / 2, icon);
  const std::string text =
      state.empty() ? e->Text : FitEntryAndState(Canvas, e->Text, state, R.Right - R.Left - 28 - 2);
  Canvas->TextRect(R, R.Left + 28, R.Top + (R.Height() - Canvas->TextHeight(text)) / 2, text);
}

void TfrmMain::DrawSourceListItem(TCanvas* Canvas, int Index, TspZUTSkinComboBox* List, TRect R) {
  SourceInfo* e = EntryAt(*List->Items(), Index);
  if (!e) return;
  if (e->Kind == CaptionEntry) {
    Canvas->Brush()->Style = bsSolid;
    Canvas->Brush()->Color = static_cast<TColor>(0xF7F7F7);
    Canvas->FillRect(R);
    Canvas->Font()->SetStyle({fsBold});
    Canvas->TextOut(R.Left + 4, R.Top + (R.Height() - Canvas->TextHeight(e->Text)) / 2 - 2, e->Text);
    FillHorizontalGradient(Canvas, clBlack, Rect(R.Left + 4, R.Bottom - 2, R.Right - 8, R.Bottom - 1),
                           static_cast<TColor>(0xF7F7F7));
    Canvas->Font()->SetStyle({});
    return;
  }
  const int left = R.Left + 8;
  const int icon = e->Kind == FolderEntry ? 3 : e->Kind == BrowseEntry ? 1 : 0;
  Canvas->Brush()->Style = bsClear;
  ilBookmarks->Draw(Canvas, left + 7, R.Top + (R.Height() - 16) / 2, icon);
  Canvas->TextOut(left + 30, R.Top + (R.Height() - Canvas->TextHeight(e->Text)) / 2, e->Text);
}

void TfrmMain::btnOpenSourceClick(TObject*) {
  std::string path = ProgramSettings().ReadStringOr("LastPathSource", edTempFolder->Caption());
  if (BrowseForFolder(msgSelectDVD, path, false, false)) {
    Pump();
    OpenSourcePath(path);
    return;
  }
  Pump();
  TStrings& items = *cmbInput->Items();
  if (items.Count() == 0) return;
  SourceInfo* sel = EntryAt(items, cmbInput->ItemIndex() >= 0 ? cmbInput->ItemIndex() : 1);
  SourceInfo* first = EntryAt(items, 1);
  if (sel && sel->Kind == BrowseEntry && first && first->Kind != BrowseEntry) {
    // Back off the browse entry to entry 1, which is opened: choosing the browse entry closed the
    // preview, and the list must not name a DVD other than the one the engine holds.
    SelectEntry(cmbInput, 1);
  } else if (sel && sel->Kind == BrowseEntry) {
    // Nothing to go back to: nothing is open.
    NoDvdOpened = true;
    ClearDvdViews();
  }
}

void TfrmMain::btnOpenDestClick(TObject*) {
  SourceInfo* sel = EntryAt(*cmbOutput->Items(), cmbOutput->ItemIndex());
  std::string path = sel && sel->Kind == FolderEntry ? sel->Text
                                                    : ProgramSettings().ReadStringOr("LastPathDest", edTempFolder->Caption());
  TStrings& items = *cmbOutput->Items();
  if (BrowseForFolder(msgSelectDVD, path, false, false)) {
    Pump();
    const auto drive = koa::sys::OpticalDriveOfPath(path);
    const std::string folder = NormaliseDvdFolder(path);
    for (int i = 0; i < items.Count(); ++i) {
      SourceInfo* e = EntryAt(items, i);
      if (!e) continue;
      if ((drive && e->Kind == DriveEntry && e->Device == drive->device) ||
          (e->Kind == FolderEntry && e->Text == folder)) {
        SelectEntry(cmbOutput, i);
        return;
      }
    }
    ProgramSettings().WriteString("LastPathDest", path);
    const int i = AddRecentPath(path, cmbOutput);
    if (i >= 0) SelectEntry(cmbOutput, i);
    return;
  }
  Pump();
  if (items.Count() <= 1) return;
  SourceInfo* cur = EntryAt(items, cmbOutput->ItemIndex() >= 0 ? cmbOutput->ItemIndex() : 1);
  SourceInfo* first = EntryAt(items, 1);
  if (cur && cur->Kind == BrowseEntry && first && first->Kind != BrowseEntry) SelectEntry(cmbOutput, 1);
}

void TfrmMain::btnBrowseTempClick(TObject*) {
  std::string path = ProgramSettings().ReadStringOr("LastPathTemp", edTempFolder->Caption());
  if (!path.empty()) {
    std::error_code ec;
    fs::create_directories(path, ec);
  }
  if (!BrowseForFolder(msgSelectOutput, path, false, true)) {
    Pump();
    return;
  }
  Pump();
  const auto t = koa::sys::DriveTypeOf(path);
  if (t != koa::sys::DriveType::kUnknown && t != koa::sys::DriveType::kNoRoot &&
      t != koa::sys::DriveType::kOptical && KOAUTILS::DirectoryExists(path)) {
    ProgramSettings().WriteString("LastPathTemp", path);
    edTempFolder->SetCaption(path);
  }
}

void TfrmMain::acOpenTempExecute(TObject*) {
  const std::string t = edTempFolder->Caption();
  std::error_code ec;
  if (!t.empty() && (KOAUTILS::DirectoryExists(t) || fs::create_directories(t, ec)))
    koa::sys::ShellExecuteA(nullptr, "open", t.c_str(), nullptr, nullptr, 1);
}

void TfrmMain::ZUTDragFilesDragFinish(TObject*, TStrings* Files) {
  if (!Files || Files->Count() == 0 || Files->Strings(0).empty()) return;
  std::string p = Files->Strings(0);
  const auto slash = p.rfind('/');
  if (slash != std::string::npos && strcasecmp(p.c_str() + slash + 1, "VIDEO_TS.IFO") == 0) p = p.substr(0, slash);
  OpenSourcePath(p);
}

// ---------------------------------------------------------------------------------------------
// Opening a DVD, title and language lists

int TfrmMain::RowTitleIndex(int Row) const {
  if (Row <= 0 || Row >= lvTitles->Items()->Count()) return -1;
  TitleRowData* d = RowData(lvTitles->Items()->Item(Row));
  return d ? d->TitleIndex : -1;
}

int TfrmMain::NodeTitleIndex(TTreeNode* Node) const {
  NodeData* d = DataOf(Node);
  return d ? d->TitleIndex : -1;
}

std::string TfrmMain::LanguageRowCaption(std::uint16_t Code, const std::string& Codec) const {
  const std::string code{static_cast<char>(Code >> 8), static_cast<char>(Code & 0xFF)};
  std::string name;
  if (frmAbout) {
    name = frmAbout->LanguageName(code);
  } else {
    name = LanguageNames(siLang1).LanguageName(code);
  }
  return name + " " + Codec;
}

bool TfrmMain::OpenDvd(const std::string& Path) {
  std::string p = Path;
  if (p.empty() || p.back() != '/') p += "/";
  DvdIfoPath = FindDvdIfo(p);
  if (DvdIfoPath.empty()) DvdIfoPath = p + "VIDEO_TS/VIDEO_TS.IFO";
  DvdFolderPath = DvdIfoPath.substr(0, DvdIfoPath.rfind('/'));
  try {
    if (Shrinker->OpenFromFolder(DvdFolderPath) < 0) throw std::runtime_error("not opened");
    NoDvdOpened = false;
    MainTitleRows.clear();
    const LONG movies = Shrinker->MovieTitlesCount();
    for (LONG i = 0; i < movies; ++i) MainTitleRows.push_back(Shrinker->MovieTitleIndexGetAt(i) + 1);
    RefreshDvdViews();
    if (!frameDVDPlayer->HasSource() || !RegionCheck(DvdFolderPath)) throw std::runtime_error("no preview");
    if (!IsDiscDriveRoot(DvdFolderPath)) ProgramSettings().WriteString("LastPathSource", p);
    if (frameDVDPlayer->AvailableMenus() == 0) {
      frameDVDPlayer->SetOpenProgress(100);
      SleepMs(100);
      frameDVDPlayer->CloseOpenProgress();
      Pump();
    } else {
      frameDVDPlayer->SelectTitle(0);
      Pump();
      // Every step lets pending messages run, so the menu's first pictures show while the gauge runs.
      for (int pc = 86; pc <= 100; ++pc) {
        SleepMs(100);
        frameDVDPlayer->SetOpenProgress(pc);
        Pump();
      }
      // Bounded on the clock: a preview that never reports ready is not waited for for ever.
      const auto deadline = koa::CurrentClock().Now() + std::chrono::milliseconds(PlayerInitialisedTimeoutMs);
      do {
        SleepMs(100);
        Pump();
      } while (!frameDVDPlayer->PlayerInitialised && koa::CurrentClock().Now() < deadline);
      frameDVDPlayer->CloseOpenProgress();
      Pump();
      if (frameDVDPlayer->PlayerInitialised) frameDVDPlayer->Play();
    }
    return true;
  } catch (...) {
    for (TWinControl* c : std::initializer_list<TWinControl*>{pnlInput, pnlOutput, pnlStart}) c->SetEnabled(true);
    frameDVDPlayer->CloseOpenProgress();
    open_problem_.clear();
    if (Shrinker->CreationFailed()) {
      // No DVD opens without the engine: say which component is missing, here and on stderr.
      open_problem_ = ServerLoadProblem(CLSID_DVDShrink3);
      if (open_problem_.empty()) open_problem_ = "KoaCompactor3 (the squeeze engine) cannot be created.";
      std::fprintf(stderr, "KoaDiscTwin: %s\n", open_problem_.c_str());
    }
    NoDvdOpened = true;
    DvdFolderPath.clear();
    DvdIfoPath.clear();
    InputStatusText = msgNoDVDToCopy;
    ClearDvdViews();
    return false;
  }
}

void TfrmMain::RefreshDvdViews() {
  FillTitleList();
  FillTitleTree();
  UpdateInputSizeLabel();
  lblOutputSize->SetCaption(cptOutputSize + " (" + lblSize->Caption() + "):");
  Pump();
  TWinControl* active = ActiveControl();
  for (TWinControl* c : std::initializer_list<TWinControl*>{pnlInput, pnlOutput, pnlStart}) c->SetEnabled(false);
  int result = 0;
  try {
    result = frameDVDPlayer->OpenDvdFolder(DvdIfoPath, nullptr);
  } catch (...) {
    result = 0;
  }
  acPlay->SetEnabled(result > 0);
  for (TWinControl* c : std::initializer_list<TWinControl*>{pnlInput, pnlOutput, pnlStart}) c->SetEnabled(true);
  if (active) SetActiveControl(active);
  if (result > 0) {
    frameDVDPlayer->SelectTitle(MainTitleRows.empty() ? 0 : MainTitleRows.front());
    AddMenuNodes();
  }
  if (result == 0) {
    ShowMessageBox(AppTitleText, msgOpenErrorPlay, 4, 4);
  } else if (result == -2) {
    ShowProtectedContentNotice();
  } else if (result == -3) {
    RegionCheck(DvdFolderPath);
  }
}

void TfrmMain::ClearTitleList() {
  lvTitles->Items()->Clear();
  RowStore().clear();
  pnlNoDVDTitles->SetVisible(true);
}
void TfrmMain::ClearLanguageList() {
  lvLang->Items()->Clear();
  // The list may have shown the menus of the DVD that goes.
  if (!cptLanguages.empty()) lblLanguages->SetCaption(cptLanguages);
  pnlNoDVDLang->SetVisible(true);
}
void TfrmMain::ClearTitleTree() {
  tvTitlesLang->Items()->Clear();
  NodeStore().clear();
  pnlNoDVDTitlesLang->SetVisible(true);
}

void TfrmMain::ClearDvdViews() {
  ClearTitleList();
  ClearLanguageList();
  ClearTitleTree();
  UpdateInputSizeLabel();
  lblOutputSize->SetCaption(cptOutputSize + ":");
  frameDVDPlayer->CloseDvd();
  acPlay->SetEnabled(false);
  DvdFolderPath.clear();
  DvdIfoPath.clear();
}

static std::string TitleCaption(const std::string& word, int number, double seconds) {
  const long long s = static_cast<long long>(seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, " #%i (%02lld:%02lld:%02lld)", number, s / 3600, (s % 3600) / 60, s % 60);
  return word + buf;
}

void TfrmMain::FillTitleList() {
  lvTitles->Items()->BeginUpdate();
  lvTitles->Items()->Clear();
  RowStore().clear();
  pnlNoDVDTitles->SetVisible(false);
  auto add_row = [&](const std::string& caption, bool checked, int title, std::uint32_t mask) {
    TListItem* it = lvTitles->Items()->Add();
    it->SetCaption(caption);
    RowStore().push_back(std::make_unique<TitleRowData>(TitleRowData{title, mask}));
    it->Data = RowStore().back().get();
    it->SetChecked(checked);
    it->StateIndex = checked ? 1 : 0;
    it->Update();
  };
  add_row(msgMenu, CurrentCopyMode != kCopyMovieOnly, -1, 0);
  const LONG n = Shrinker->TitlesCount();
  for (LONG i = 0; i < n; ++i) {
    auto t = Shrinker->TitleGetAt(i);
    if (!t) continue;
    double duration = 0;
    LONG tracks = 0;
    if (FAILED(t->get_Duration(&duration)) || FAILED(t->get_audioTracksCount(&tracks)))
      throw std::runtime_error("title");
    // The row number shown is the engine's title number: rows after a missing title keep theirs.
    const bool main = std::find(MainTitleRows.begin(), MainTitleRows.end(), i + 1) != MainTitleRows.end();
    add_row(TitleCaption(cptTitle, i + 1, duration),
            CurrentCopyMode == kCopyEntire || CurrentCopyMode == kCopyCustom || main, i, MaskOf(tracks));
  }
  lvTitles->Items()->EndUpdate();
  FitListColumns(lvTitles);
  if (lvTitles->Items()->Count() > 0 && !MainTitleRows.empty()) {
    // MainTitleRows holds engine title numbers; the row is found through the stored index.
    for (int r = 1; r < lvTitles->Items()->Count(); ++r)
      if (RowTitleIndex(r) + 1 == MainTitleRows.front()) {
        lvTitles->Items()->Item(r)->SetSelected(true);
        lvTitles->SetItemFocused(lvTitles->Items()->Item(r));
        break;
      }
  }
}

void TfrmMain::FillLanguageList(int Row) {
  if (NoDvdOpened) return;
  TListItem* tsel = lvTitles->Selected() ? lvTitles->Selected() : lvTitles->ItemFocused();
  const int T = tsel ? tsel->Index() : -1;
  lvLang->Items()->BeginUpdate();
  if (Row < 0) Row = (Row == -2 && lvLang->ItemFocused()) ? lvLang->ItemFocused()->Index() : 0;
  LanguageReselect = true;
  lvLang->Items()->Clear();
  LanguageReselect = false;
  pnlNoDVDLang->SetVisible(false);
  if (T != 0) {
    lvLang->SetStateImages(imlChecks);
    lblLanguages->SetCaption(cptLanguages);
    lvLang->SetShowHint(true);
    const int ti = RowTitleIndex(T);
    if (ti >= 0) {
      auto t = Shrinker->TitleGetAt(ti);
      LONG tracks = 0;
      if (t && SUCCEEDED(t->get_audioTracksCount(&tracks))) {
        const auto* d = RowData(tsel);
        for (LONG j = 0; j < tracks; ++j) {
          t->put_audioTrackNumber(j);
          SHORT code = 0;
          BSTR codec = nullptr;
          t->get_audioLanguageCode(&code);
          t->get_audioCodecName(&codec);
          const std::string codec_text = codec ? koa::com::Utf8FromBstr(codec) : "";
          SysFreeString(codec);
          TListItem* it = lvLang->Items()->Add();
          it->SetCaption(LanguageRowCaption(static_cast<std::uint16_t>(code), codec_text));
          it->SubItems()->AddObject(codec_text,
                                    reinterpret_cast<TObject*>(static_cast<std::uintptr_t>(static_cast<std::uint16_t>(code))));
          const bool on = tsel->Checked() && j < 32 && (d->AudioTrackMask >> j & 1u);
          it->SetChecked(on);
          it->StateIndex = on ? 1 : 0;
          it->Update();
        }
      }
    }
  } else {
    lvLang->SetStateImages(imlChecksDisabled);
    lblLanguages->SetCaption(msgMenu + ":");
    lvLang->SetShowHint(false);
    const int menus = frameDVDPlayer->AvailableMenus();
    const std::pair<int, const std::string*> kinds[] = {{mkRoot, &msgMenuRoot},
                                                        {mkChapter, &msgMenuChapter},
                                                        {mkAudio, &msgMenuAudio},
                                                        {mkSubPicture, &msgMenuSubtitles},
                                                        {mkAngle, &msgMenuAngle}};
    for (const auto& [kind, caption] : kinds) {
      if (!(menus & kind)) continue;
      TListItem* it = lvLang->Items()->Add();
      it->SetCaption(*caption);
      it->Data = reinterpret_cast<void*>(static_cast<std::intptr_t>(kind));
      it->SetChecked(tsel->Checked());
      it->StateIndex = tsel->Checked() ? 1 : 0;
      it->Update();
    }
  }
  if (T > 0 && Row < lvLang->Items()->Count()) {
    LanguageReselect = true;
    lvLang->Items()->Item(Row)->SetSelected(true);
    lvLang->SetItemFocused(lvLang->Items()->Item(Row));
    LanguageReselect = false;
  }
  lvLang->Items()->EndUpdate();
  FitListColumns(lvLang);
}

void TfrmMain::FillTitleTree() {
  TreeChangeAllowed = true;
  tvTitlesLang->Items()->Clear();
  TreeChangeAllowed = false;
  NodeStore().clear();
  if (NoDvdOpened) {
    pnlNoDVDTitlesLang->SetVisible(true);
    return;
  }
  auto data = [](int title, int kind) {
    NodeStore().push_back(std::make_unique<NodeData>(NodeData{title, kind}));
    return NodeStore().back().get();
  };
  tvTitlesLang->Items()->BeginUpdate();
  TTreeNode* menu = tvTitlesLang->Items()->AddObject(nullptr, msgMenu, data(-1, 0));
  menu->SetImageIndex(1);
  menu->SetSelectedIndex(1);
  const LONG n = Shrinker->TitlesCount();
  for (LONG i = 0; i < n; ++i) {
    auto t = Shrinker->TitleGetAt(i);
    if (!t) continue;
    double duration = 0;
    LONG tracks = 0;
    t->get_Duration(&duration);
    t->get_audioTracksCount(&tracks);
    TTreeNode* node = tvTitlesLang->Items()->AddObject(nullptr, TitleCaption(cptTitle, i + 1, duration), data(i, 0));
    node->SetImageIndex(1);
    node->SetSelectedIndex(1);
    for (LONG j = 0; j < tracks; ++j) {
      t->put_audioTrackNumber(j);
      SHORT code = 0;
      BSTR codec = nullptr;
      t->get_audioLanguageCode(&code);
      t->get_audioCodecName(&codec);
      const std::string codec_text = codec ? koa::com::Utf8FromBstr(codec) : "";
      SysFreeString(codec);
      TTreeNode* c = tvTitlesLang->Items()->AddChildObject(
          node, LanguageRowCaption(static_cast<std::uint16_t>(code), codec_text), data(i, 0));
      c->SetImageIndex(1);
      c->SetSelectedIndex(1);
    }
    node->SetExpanded(true);
  }
  tvTitlesLang->Items()->EndUpdate();
  if (CurrentCopyMode == kCopyCustom && !MainTitleRows.empty())
    for (TTreeNode* n2 = menu->GetNextSibling(); n2; n2 = n2->GetNextSibling())
      if (NodeTitleIndex(n2) + 1 == MainTitleRows.front()) {
        SelectTreeNode(n2);
        break;
      }
  pnlNoDVDTitlesLang->SetVisible(false);
}

void TfrmMain::AddMenuNodes() {
  TTreeNode* p = tvTitlesLang->Items()->GetFirstNode();
  if (!p) return;
  const int menus = frameDVDPlayer->AvailableMenus();
  const std::pair<int, const std::string*> kinds[] = {{mkRoot, &msgMenuRoot},
                                                      {mkChapter, &msgMenuChapter},
                                                      {mkAudio, &msgMenuAudio},
                                                      {mkSubPicture, &msgMenuSubtitles},
                                                      {mkAngle, &msgMenuAngle}};
  for (const auto& [kind, caption] : kinds) {
    if (!(menus & kind)) continue;
    NodeStore().push_back(std::make_unique<NodeData>(NodeData{-1, kind}));
    TTreeNode* c = tvTitlesLang->Items()->AddChildObject(p, *caption, NodeStore().back().get());
    c->SetImageIndex(p->ImageIndex() + 2);
    c->SetSelectedIndex(p->ImageIndex() + 2);
  }
  p->Collapse(false);
  if (!p->HasChildren()) {
    p->SetImageIndex(0);
    p->SetSelectedIndex(0);
    if (lvTitles->Items()->Count() > 0) lvTitles->Items()->Item(0)->SetChecked(false);
  }
}

void TfrmMain::UpdateInputSizeLabel() {
  int max = kMaxOutputMB;
  SourceInfo* src = EntryAt(*cmbInput->Items(), cmbInput->ItemIndex());
  SourceInfo* dst = EntryAt(*cmbOutput->Items(), cmbOutput->ItemIndex());
  if (src && dst) {
    if (NoDvdOpened || (src->Kind != DriveEntry && src->Kind != FolderEntry)) {
      lblSize->SetCaption("");
      lblSize->SetVisible(false);
    } else {
      try {
        const double mb = Shrinker->InputSize() / 1024.0;
        long r = static_cast<long>(std::floor(mb));
        if (!(std::floor(mb) + 0.5 > mb)) ++r;
        lblSize->SetCaption(cptSize + " " + std::to_string(r) + " MB");
        lblSize->SetVisible(true);
        if (dst->Kind == DriveEntry) max = static_cast<int>(r);
      } catch (...) {
        // An engine that cannot tell the input size: the label and the limit stay as they were.
      }
    }
  }
  SetOutputSizeMax(max);
}

bool TfrmMain::FitListColumns(TListView* ListView) {
  if (!ListView->Visible() || !ListView->Enabled()) return false;
  // The column takes the width of its widest row (no key strokes are sent anywhere).
  int w = ListView->ClientWidth() - 4;
  TCanvas* c = Canvas();
  for (int i = 0; i < ListView->Items()->Count(); ++i)
    w = std::max(w, c->TextWidth(ListView->Items()->Item(i)->Caption()) + 40);
  ListView->Columns()->Items(0)->SetWidth(w);
  return true;
}

void TfrmMain::PlayerFrameChangeCell(TObject*, int Title, int, int AudioStream) {
  if (Title < 0) Title = 0;
  if (CurrentCopyMode == kCopyCustom) {
    for (TTreeNode* n = tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling()) {
      const int engine_title = n->Index() == 0 ? 0 : NodeTitleIndex(n) + 1;
      if (engine_title < Title && n->Index() != 0) continue;
      if (n->Index() == 0 && Title != 0) continue;
      SelectionFromPlayer = true;
      struct Clear {
        bool& f;
        ~Clear() { f = false; }
      } clear{SelectionFromPlayer};
      if (Title == 0 || AudioStream < 0 || AudioStream >= n->Count())
        SelectTreeNode(n);
      else
        SelectTreeNode(n->Item(AudioStream));
      return;
    }
    return;
  }
  // The row of the title the player plays, through the engine index each row keeps.
  int row = Title == 0 ? 0 : -1;
  for (int r = 1; r < lvTitles->Items()->Count() && row < 0; ++r)
    if (RowTitleIndex(r) + 1 == Title) row = r;
  if (row >= 0) {
    lvTitles->Items()->Item(row)->SetSelected(true);
    lvTitles->SetItemFocused(lvTitles->Items()->Item(row));
  }
  if (Title > 0 && AudioStream >= 0 && AudioStream < lvLang->Items()->Count()) {
    lvLang->Items()->Item(AudioStream)->SetSelected(true);
    lvLang->SetItemFocused(lvLang->Items()->Item(AudioStream));
  } else if (Title == 0) {
    lvLang->ClearSelection();
    lvLang->SetItemFocused(nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Copy modes and content selection

void TfrmMain::LoadModeCaptions() {
  const std::string* names[] = {&msgEntireDVD, &msgWithoutExtras, &msgOnlyMovie, &msgUserDefined};
  const std::string* infos[] = {&msgEntireDVDInfo, &msgWithoutExtrasInfo, &msgOnlyMovieInfo, &msgUserDefinedInfo};
  const std::string* tips[] = {&msgEntireDVDTip, &msgWithoutExtrasTip, &msgOnlyMovieTip, &msgUserDefinedTip};
  TLabel* labels[] = {lblEntireDVD, lblWithoutExtras, lblOnlyMovie, lblUserDefined};
  TImage* pictures[] = {imgEntireDVD, imgWithoutExtras, imgOnlyMovie, imgUserDefined};
  const int keep = cmbMode->ItemIndex();
  cmbMode->Items()->Clear();
  for (int m = 0; m < 4; ++m) {
    labels[m]->SetCaption(UpperCase(*names[m]) + "\n" + *infos[m]);
    labels[m]->SetHint(*tips[m]);
    pictures[m]->SetHint(*tips[m]);
    cmbMode->Items()->Add(labels[m]->Caption());
  }
  // Each mode is read out by its name, not by the two lines drawn for it.
  cmbMode->SetItemAccessibleNames({msgEntireDVD, msgWithoutExtras, msgOnlyMovie, msgUserDefined});
  if (keep >= 0) cmbMode->SetItemIndex(keep);
}

void TfrmMain::SelectCopyModeItem(int N) {
  if (N >= 0 && N < cmbMode->Items()->Count()) cmbMode->SetItemIndex(N);
}

void TfrmMain::cmbModeClick(TObject*) {
  if (cmbMode->ItemIndex() >= 0) SetCopyMode(cmbMode->ItemIndex());
}

bool TfrmMain::DiscHasMenus() {
  TTreeNode* first = tvTitlesLang->Items()->GetFirstNode();
  return !first || first->HasChildren();
}

void TfrmMain::ResetTitleCheck(int Row) {
  if (Row < 0 || Row >= lvTitles->Items()->Count()) return;
  const int m = CurrentCopyMode;
  const bool main = Row >= 1 && std::find(MainTitleRows.begin(), MainTitleRows.end(), RowTitleIndex(Row) + 1) !=
                                    MainTitleRows.end();
  const bool on = (m == kCopyEntire || (m == kCopyNoExtras && Row == 0) || main) &&
                  (Row >= 1 || (m != kCopyMovieOnly && DiscHasMenus()));
  TListItem* it = lvTitles->Items()->Item(Row);
  it->SetChecked(on);
  it->StateIndex = on ? 1 : 0;
  it->Update();
}

void TfrmMain::SetCopyMode(int Mode) {
  if (Mode == CurrentCopyMode) return;
  const int old = CurrentCopyMode;
  CurrentCopyMode = Mode;
  const std::string* tips[] = {&msgEntireDVDTip, &msgWithoutExtrasTip, &msgOnlyMovieTip};
  cmbMode->SetHint(Mode >= kCopyEntire && Mode <= kCopyMovieOnly ? *tips[Mode] : msgUserDefinedTip);
  if (Mode != kCopyCustom)
    for (int r = 0; r < lvTitles->Items()->Count(); ++r) ResetTitleCheck(r);
  ShowTitleTree(Mode == kCopyCustom);
  if (Mode == kCopyCustom) {
    TListItem* f = lvTitles->ItemFocused();
    if (f) {
      for (TTreeNode* n = tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling()) {
        const bool same = f->Index() == 0 ? n->Index() == 0 : NodeTitleIndex(n) == RowTitleIndex(f->Index());
        if (!same) continue;
        TTreeNode* target = n;
        if (f->Index() != 0 && lvLang->ItemFocused() && lvLang->ItemFocused()->Index() < n->Count())
          target = n->Item(lvLang->ItemFocused()->Index());
        SelectTreeNode(target);
        break;
      }
    }
  } else if (old == 3) {
    FitListColumns(lvTitles);
    FitListColumns(lvLang);
    int lang_row = -1;
    bool title_done = false;
    for (int i = 0; i < tvTitlesLang->SelectionCount(); ++i) {
      TTreeNode* n = tvTitlesLang->Selections(i);
      if (!n->Parent() && !title_done) {
        title_done = true;
        for (int r = 0; r < lvTitles->Items()->Count(); ++r)
          if ((n->Index() == 0 && r == 0) || (r > 0 && RowTitleIndex(r) == NodeTitleIndex(n))) {
            TitleSelectEnabled = false;
            lvTitles->Items()->Item(r)->SetSelected(true);
            lvTitles->SetItemFocused(lvTitles->Items()->Item(r));
            TitleSelectEnabled = true;
          }
      } else if (n->Parent() && lang_row < 0) {
        lang_row = n->Index();
      }
    }
    FillLanguageList(lang_row);
  } else {
    FillLanguageList(-2);
  }
}

void TfrmMain::ShowTitleTree(bool On) {
  if (On) {
    lblTitles->SetCaption(cptTitleLang);
    lblLanguages->SetVisible(false);
    pnlTitlesLang->SetVisible(true);
    if (ActiveControl() == lvTitles || ActiveControl() == lvLang) SetActiveControl(tvTitlesLang);
    lvTitles->SetVisible(false);
    lvLang->SetVisible(false);
    pnlLVTitles->SetVisible(false);
    pnlLVLang->SetVisible(false);
  } else {
    lblTitles->SetCaption(cptTitles);
    lblLanguages->SetVisible(true);
    pnlLVTitles->SetVisible(true);
    pnlLVLang->SetVisible(true);
    lvTitles->SetVisible(true);
    lvLang->SetVisible(true);
    if (ActiveControl() == tvTitlesLang) SetActiveControl(lvTitles);
    pnlTitlesLang->SetVisible(false);
  }
}

void TfrmMain::lvTitlesSelectItem(TObject*, TListItem* Item, bool Selected) {
  if (!Item || !Selected || !TitleSelectEnabled) return;
  if (Item->Index() != 0 || tvTitlesLang->Items()->Count() == 0 || DiscHasMenus()) {
    const int row = Item->Index();
    LanguageReselect = true;
    lvLang->Items()->Clear();
    LanguageReselect = false;
    Pump();
    // The messages just run may have emptied or refilled the list (a drive chosen, another DVD
    // opened): the row is played only if the item is still there.
    if (row >= lvTitles->Items()->Count() || lvTitles->Items()->Item(row) != Item) return;
    frameDVDPlayer->SelectTitle(row == 0 ? 0 : RowTitleIndex(row) + 1);
    FillLanguageList(-1);
  } else {
    const int t = frameDVDPlayer->CurrentTitle();
    for (int r = 1; t > 0 && r < lvTitles->Items()->Count(); ++r)
      if (RowTitleIndex(r) + 1 == t) {
        lvTitles->Items()->Item(r)->SetSelected(true);
        lvTitles->SetItemFocused(lvTitles->Items()->Item(r));
        break;
      }
  }
}

void TfrmMain::lvTitlesMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  if (Button != mbLeft && Button != mbRight) return;
  if (!lvTitles->GetHitTestInfoAt(X, Y).Contains(htOnStateIcon)) return;
  if (TListItem* it = lvTitles->GetItemAt(X, Y)) ResetTitleCheck(it->Index());
}

void TfrmMain::ToggleLanguageCheck(int Row) {
  TListItem* t = lvTitles->ItemFocused();
  if (!t || Row < 0 || Row >= lvLang->Items()->Count()) return;
  TListItem* lang = lvLang->Items()->Item(Row);
  bool on = false;
  if (t->Index() >= 1) {
    TitleRowData* d = RowData(t);
    if (t->Checked() && Row < 32) {
      d->AudioTrackMask ^= 1u << Row;
      on = (d->AudioTrackMask >> Row) & 1u;
    }
  } else {
    on = t->Checked();
  }
  lang->SetChecked(on);
  lang->StateIndex = on ? 1 : 0;
  lang->Update();
}

void TfrmMain::lvLangMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  if (Button != mbLeft && Button != mbRight) return;
  if (!lvLang->GetHitTestInfoAt(X, Y).Contains(htOnStateIcon)) return;
  if (TListItem* it = lvLang->GetItemAt(X, Y)) ToggleLanguageCheck(it->Index());
}

void TfrmMain::lvLangSelectItem(TObject*, TListItem* Item, bool Selected) {
  if (LanguageReselect || !Item || !Selected) return;
  if (Item->SubItems()->Count() > 0) {
    const auto code = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(Item->SubItems()->Objects(0)));
    if (frameDVDPlayer->SelectAudioStreamByLanguage(code, Item->Index())) return;
    if (frameDVDPlayer->AudioStreamCount() > 0) {
      const int s = frameDVDPlayer->CurrentAudioStream();
      if (s >= 0 && s < frameDVDPlayer->AudioStreamCount()) {
        const auto scode =
            static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(frameDVDPlayer->AudioStreams.Objects(s)));
        for (int r = lvLang->Items()->Count() - 1; r >= 0; --r) {
          TListItem* it = lvLang->Items()->Item(r);
          if (it->SubItems()->Count() == 0) continue;
          if (static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(it->SubItems()->Objects(0))) == scode &&
              it->SubItems()->Strings(0) == frameDVDPlayer->AudioStreams.Strings(s)) {
            LanguageReselect = true;
            it->SetSelected(true);
            lvLang->SetItemFocused(it);
            LanguageReselect = false;
            return;
          }
        }
      }
    }
    LanguageReselect = true;
    lvLang->ClearSelection();
    lvLang->SetItemFocused(nullptr);
    LanguageReselect = false;
  } else if (const int kind = static_cast<int>(reinterpret_cast<std::intptr_t>(Item->Data)); kind != 0) {
    frameDVDPlayer->ShowMenu(kind);
  }
}

void TfrmMain::SelectTreeNode(TTreeNode* Node) {
  TreeChangeAllowed = true;
  struct Clear {
    bool& f;
    ~Clear() { f = false; }
  } clear{TreeChangeAllowed};
  if (!Node) {
    tvTitlesLang->ClearSelection();
    return;
  }
  TTreeNode* p = Node->Parent() ? Node->Parent() : Node;
  const bool title = p->Index() != 0;
  std::vector<TTreeNode*> sel;
  if (title || p->HasChildren()) sel.push_back(p);
  if (Node != p)
    sel.push_back(Node);
  else if (title && p->HasChildren())
    sel.push_back(p->GetFirstChild());
  if (sel.empty()) return;
  tvTitlesLang->Select(sel);
  sel.front()->MakeVisible();
  Pump();
  if (SelectionFromPlayer) return;
  if (title) {
    frameDVDPlayer->SelectTitle(NodeTitleIndex(p) + 1);
    if (sel.size() == 2) frameDVDPlayer->SelectAudioStream(sel[1]->Index());
  } else if (Node == p) {
    frameDVDPlayer->SelectTitle(0);
  } else if (NodeData* d = DataOf(Node)) {
    frameDVDPlayer->ShowMenu(d->Kind);
  }
}

TTreeNode* TfrmMain::NextTreeNode() {
  TTreeNodes* nodes = tvTitlesLang->Items();
  if (nodes->Count() == 0) return nullptr;
  if (tvTitlesLang->SelectionCount() == 0) return nodes->GetFirstNode();
  TTreeNode* last_top = nullptr;
  TTreeNode* highest = nullptr;
  for (int i = 0; i < tvTitlesLang->SelectionCount(); ++i) {
    TTreeNode* n = tvTitlesLang->Selections(i);
    if (!n->Parent()) last_top = n;
    if (!highest || n->AbsoluteIndex() > highest->AbsoluteIndex()) highest = n;
  }
  if (last_top && !last_top->Expanded()) return last_top->GetNextSibling() ? last_top->GetNextSibling() : last_top;
  return highest->GetNext() ? highest->GetNext() : highest;
}

TTreeNode* TfrmMain::PrevTreeNode() {
  TTreeNodes* nodes = tvTitlesLang->Items();
  if (nodes->Count() == 0) return nullptr;
  if (tvTitlesLang->SelectionCount() == 0) return nodes->Item(nodes->Count() - 1);
  TTreeNode* m = nullptr;
  for (int i = 0; i < tvTitlesLang->SelectionCount(); ++i) {
    TTreeNode* n = tvTitlesLang->Selections(i);
    if (!m || n->AbsoluteIndex() > m->AbsoluteIndex()) m = n;
  }
  if (m->Parent() && m->Index() == 0) m = m->Parent();
  if (m->AbsoluteIndex() > 0) m = nodes->Item(m->AbsoluteIndex() - 1);
  if (m->Parent() && !m->Parent()->Expanded()) m = m->Parent();
  return m;
}

void TfrmMain::ToggleTreeCheck(TTreeNode* Node) {
  if (CurrentCopyMode != kCopyCustom || !Node) return;
  auto set = [](TTreeNode* n, int i) {
    n->SetImageIndex(i);
    n->SetSelectedIndex(i);
  };
  if (!Node->Parent() && Node->Index() != 0) {
    const int v = Node->ImageIndex() == 1 ? 0 : 1;
    set(Node, v);
    for (int i = 0; i < Node->Count(); ++i) set(Node->Item(i), v);
  } else if (!Node->Parent()) {
    const int v = Node->ImageIndex() == 0 && Node->HasChildren() ? 1 : 0;
    set(Node, v);
    for (int i = 0; i < Node->Count(); ++i) set(Node->Item(i), v + 2);
  } else if (Node->Parent()->Index() != 0 && Node->Parent()->ImageIndex() != 0) {
    set(Node, Node->ImageIndex() == 1 ? 0 : 1);
  }
}

void TfrmMain::tvTitlesLangMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  if (Button != mbLeft && Button != mbRight) return;
  TTreeNode* n = tvTitlesLang->GetNodeAt(X, Y);
  if (!n) return;
  const THitTests h = tvTitlesLang->GetHitTestInfoAt(X, Y);
  if (h.Contains(htOnLabel))
    SelectTreeNode(n);
  else if (h.Contains(htOnIcon))
    ToggleTreeCheck(n);
}

void TfrmMain::tvTitlesLangKeyDown(TObject*, WORD& Key, TShiftState) {
  if (Key == VK_UP) {
    if (TTreeNode* n = PrevTreeNode()) SelectTreeNode(n);
  } else if (Key == VK_DOWN) {
    if (TTreeNode* n = NextTreeNode()) SelectTreeNode(n);
  }
  Key = 0;  // the tree handles no key itself
}

void TfrmMain::acCheckMainExecute(TObject*) {
  for (TTreeNode* n = tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling()) {
    if (n->Index() == 0) continue;
    const int v = std::find(MainTitleRows.begin(), MainTitleRows.end(), NodeTitleIndex(n) + 1) != MainTitleRows.end();
    n->SetImageIndex(v);
    n->SetSelectedIndex(v);
    for (int i = 0; i < n->Count(); ++i) {
      n->Item(i)->SetImageIndex(v);
      n->Item(i)->SetSelectedIndex(v);
    }
  }
}

void TfrmMain::acCheckMainLangExecute(TObject*) {
  for (TTreeNode* n = tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling()) {
    if (n->Index() == 0) continue;
    for (int i = 0; i < n->Count(); ++i) {
      const int v = i == 0 ? n->ImageIndex() : 0;
      n->Item(i)->SetImageIndex(v);
      n->Item(i)->SetSelectedIndex(v);
    }
  }
}

void TfrmMain::acCheckAllExecute(TObject*) {
  for (TTreeNode* n = tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling()) {
    n->SetImageIndex(1);
    n->SetSelectedIndex(1);
    for (int i = 0; i < n->Count(); ++i) {
      const int v = n->Index() == 0 ? 3 : 1;
      n->Item(i)->SetImageIndex(v);
      n->Item(i)->SetSelectedIndex(v);
    }
  }
}

void TfrmMain::acCheckLangMainExecute(TObject*) {
  for (int r = 1; r < lvTitles->Items()->Count(); ++r) RowData(lvTitles->Items()->Item(r))->AudioTrackMask = 1;
  FillLanguageList(-2);
}

void TfrmMain::acCheckLangAllExecute(TObject*) {
  for (int r = 1; r < lvTitles->Items()->Count(); ++r) RowData(lvTitles->Items()->Item(r))->AudioTrackMask = 0xFFFFFFFFu;
  FillLanguageList(-2);
}

// ---------------------------------------------------------------------------------------------
// Output size and pre-copy checks

void TfrmMain::FillOutputSizes() {
  cmbOutputSize->Items()->Clear();
  cmbOutputSize->Items()->AddObject(msgStandartDVD, reinterpret_cast<TObject*>(std::intptr_t{4370}));
  cmbOutputSize->Items()->AddObject(msgDoubleLayerDVD, reinterpret_cast<TObject*>(std::intptr_t{7900}));
  cmbOutputSize->Items()->AddObject(msgCustom, reinterpret_cast<TObject*>(std::intptr_t{4370}));
  cmbOutputSize->SetItemIndex(0);
  cmbOutputSizeClick(cmbOutputSize);
}

// Offers a double-layer disc for a large source, unless the user asked not to be asked again.
void TfrmMain::tmInputSizeTimer(TObject*) {
  tmInputSize->SetEnabled(false);
  const double size = static_cast<double>(Shrinker->InputSize()) * (1.0 / 1024) * (1.0 / 1024);
  if (!(size > 6.0) || !frmInputSize) return;
  if (!ProgramSettings().ReadBool("ShowInputSize", true)) return;
  frmInputSize->chbShow->SetChecked(true);
  frmInputSize->lblSize->SetCaption(QLocale().toString(size, 'f', 1).toStdString());
  frmInputSize->ShowModal();
  Application->ProcessMessages();
  // Setting the index runs the list's click handler.
  cmbOutputSize->SetItemIndex(frmInputSize->rbStandard->Checked() ? 0 : 1);
  ProgramSettings().WriteBool("ShowInputSize", frmInputSize->chbShow->Checked());
}

void TfrmMain::cmbOutputSizeClick(TObject*) {
  const int i = cmbOutputSize->ItemIndex();
  if (i < 0) return;
  if (i < cmbOutputSize->Items()->Count() - 1) {
    const int size = static_cast<int>(reinterpret_cast<std::intptr_t>(cmbOutputSize->Items()->Objects(i)));
    lblOutputSizeText->SetCaption(std::to_string(size) + " MB");
    spOutputSize->SetValue(size);
    spOutputSize->SetVisible(false);
    pnlOutputSize->SetVisible(true);
  } else {
    spOutputSize->SetVisible(true);
    pnlOutputSize->SetVisible(false);
  }
}

int TfrmMain::OutputSizeMB() const { return spOutputSize->Value(); }

// A size above the new maximum comes down to it.
void TfrmMain::SetOutputSizeMax(int Max) { spOutputSize->SetMaxValue(std::max(1, Max)); }

bool TfrmMain::CheckBeforeCopy(SourceInfo* SourceEntry, SourceInfo* TargetEntry) {
  CopyCheckState s;
  s.CopyMode = CurrentCopyMode;
  s.AnyTitleTicked = false;
  if (TTreeNode* first = tvTitlesLang->Items()->GetFirstNode())
    for (TTreeNode* n = first->GetNextSibling(); n; n = n->GetNextSibling())
      if (n->ImageIndex() == 1) s.AnyTitleTicked = true;
  s.NoDvdOpened = NoDvdOpened;
  s.Source = SourceEntry;
  s.Target = TargetEntry;
  s.DvdFolderPath = DvdFolderPath;
  s.TempFolder = edTempFolder->Caption();
  s.DestinationProblem = DestinationProblem;
  s.DiscCapacity = DiscCapacity;
  s.OutputSizeMB = OutputSizeMB();
  if (TargetEntry && TargetEntry->Kind == DriveEntry && TargetEntry->Device.rfind("stdio:", 0) == 0)
    s.TargetImageFile = TargetEntry->Device.substr(6);
  try {
    s.InputSizeKB = NoDvdOpened ? 0 : Shrinker->InputSize();
  } catch (...) {
    // An engine that cannot tell the input size: the checks go on with none.
  }
  CopyCheckServices svc = SystemCopyCheckServices();
  svc.IsProtected = [this] {
    try {
      VARIANT v = Shrinker->GetAdditionalParam("DVD_PROTECTED");
      const bool on = v.vt == VT_BOOL && v.boolVal == VARIANT_TRUE;
      VariantClear(&v);
      return on;
    } catch (...) {
      return false;
    }
  };
  svc.ShowProtectedNotice = [this] { ShowProtectedContentNotice(); };
  svc.AskYesNo = [this](const std::string& q) {
    const bool yes = ShowMessageBox(AppTitleText, q, 3, 2) == mrYes;
    Pump();
    return yes;
  };
  svc.Warn = [this](const std::string& m) {
    ShowMessageBox(AppTitleText, m, 4, 4);
    Pump();
  };
  const bool ok = ::CheckBeforeCopy(*this, s, svc);
  if (DriveCount >= 0 && EntryAt(*cmbOutput->Items(), cmbOutput->ItemIndex()) == TargetEntry && TargetEntry &&
      TargetEntry->Kind == DriveEntry)
    edTempFolder->SetCaption(s.TempFolder);
  return ok;
}

void TfrmMain::btnStartCopyClick(TObject*) {
  if (cmbInput->ItemIndex() < 0 || cmbOutput->ItemIndex() < 0) return;
  frameDVDPlayer->Stop();
  SourceInfo* source = EntryAt(*cmbInput->Items(), cmbInput->ItemIndex());
  SourceInfo* target = EntryAt(*cmbOutput->Items(), cmbOutput->ItemIndex());
  if (!source || !target || !CheckBeforeCopy(source, target)) return;

  const CopyJobPlan plan =
      PlanCopyJob(*source, *target, edTempFolder->Caption(), InputStatusText, chbDelTemp->Checked());

  try {
    Shrinker->SetMode(CurrentCopyMode);
    Shrinker->SetOutputSize(OutputSizeMB() * 1024);
    auto track = [](IDVDTitle3* title, LONG j, bool used) {
      title->put_audioTrackNumber(j);
      title->put_audioTrackUsed(used ? VARIANT_TRUE : VARIANT_FALSE);
    };
    if (CurrentCopyMode == kCopyCustom) {
      TTreeNode* first = tvTitlesLang->Items()->GetFirstNode();
      const bool menuKept = !first || first->ImageIndex() != 0;
      // Without the menu, the chosen titles are copied as the movie-only mode copies.
      if (!menuKept) Shrinker->SetMode(kCopyMovieOnly);
      Shrinker->SetLanguageRemoveMode(0);
      int index = 1;
      for (TTreeNode* node = first ? first->GetNextSibling() : nullptr; node; node = node->GetNextSibling(), ++index) {
        koa::com::ComPtr<IDVDTitle3> title = Shrinker->TitleGetAt(index - 1);
        if (!title) continue;
        const bool ticked = node->ImageIndex() == 1;
        if (menuKept) {
          title->put_Used(VARIANT_TRUE);
          title->put_ShrinkMode(ticked ? kShrinkNone : kShrinkStub);
        } else {
          title->put_Used(ticked ? VARIANT_TRUE : VARIANT_FALSE);
        }
        for (int j = 0; j < node->Count(); ++j) track(title.Get(), j, node->Item(j)->ImageIndex() == 1);
      }
    } else {
      Shrinker->SetLanguageRemoveMode(0);
      for (int r = 1; r < lvTitles->Items()->Count(); ++r) {
        TListItem* row = lvTitles->Items()->Item(r);
        if (!row->Checked()) continue;
        koa::com::ComPtr<IDVDTitle3> title = Shrinker->TitleGetAt(r - 1);
        if (!title) continue;
        const std::uint32_t mask = RowData(row) ? RowData(row)->AudioTrackMask : 0;
        LONG count = 0;
        for (LONG j = 0; SUCCEEDED(title->get_audioTracksCount(&count)) && j < count; ++j)
          track(title.Get(), j, j < 32 && (mask & (1u << j)) != 0);
      }
    }
  } catch (const EOleSysError&) {
    // The engine refused the set-up: the job itself reports what it cannot do.
  }

  SourceLostDuringCopy = false;
  frmCopyProcess->Execute(Shrinker, plan.WorkFolder, DataWriter, plan.VolumeLabel, plan.Scenario, plan.DeleteTemp);
  Pump();
  if (Application) Application->SetTitle(AppTitleText);
  ShowCopyResult(frmCopyProcess->Result, frmCopyProcess->ErrorText);
  Pump();
  SleepMs(1000);

  // The source again: afresh when its disc went during the copy, else the DVD it was.
  if (SourceLostDuringCopy) {
    SelectEntry(cmbInput, cmbInput->ItemIndex());
    return;
  }
  if (KOAUTILS::DirectoryExists(DvdFolderPath)) {
    HRESULT hr = E_FAIL;
    try {
      hr = Shrinker->OpenFromFolder(DvdFolderPath);
    } catch (const EOleSysError&) {
      // An engine that cannot open the DVD again: it counts as gone, as below.
    }
    if (hr == S_OK) return;
  }
  NoDvdOpened = true;
  DvdFolderPath.clear();
  DvdIfoPath.clear();
  InputStatusText = msgNoDVDToCopy;
  ClearDvdViews();
}

void TfrmMain::ShowProtectedContentNotice() {
  // "Learn more..." is the second button, which answers 1.
  if (ShowChoiceBoxCancelFirst(this, AppTitleText, msgErrDVDContentProtect, 4, msgCancel, msgLearnMore) ==
      1) {
    // The page that comes with the program, else the one on the web.
    const std::string local =
        fs::path(koa::sys::ExecutablePath()).parent_path().string() + "/help/protected.html";
    OpenUrlInBrowser(KOAUTILS::IsFile(local) ? FileUrl(local) : std::string(ProtectedContentPage));
  }
}

void TfrmMain::ShowCopyResult(int Code, const std::string& ErrorText) {
  auto show = [this](const std::string& text, TMsgIcon icon, TMsgButtons buttons) {
    return text.empty() ? 0 : ShowMessageBox(AppTitleText, text, icon, buttons);
  };
  // An engine error state comes with the engine's reason, where it gave one.
  auto withReason = [&](const std::string& text) { return ErrorText.empty() ? text : text + "\n\n" + ErrorText; };
  switch (Code) {
    case crOk:
      show(msgCopyingComplete, 6, 4);
      break;
    case crNothingToBurn:
      show(msgDVDStructureFailed, 2, 4);
      break;
    case crWriterError:
      if (show(ErrorText, 2, 9) == mrRetry) ShowTroubleshootingTopic(frmCopyProcess ? frmCopyProcess->ErrorCode : 0);
      break;
    case crCopyError:
      show(withReason(msgCopyError), 2, 4);
      break;
    case crOutputTooLarge:
      show(withReason(msgOutSize), 2, 4);
      break;
    case crSourceNotRead:
      show(withReason(msgNotRead), 2, 4);
      break;
    case crSourceNotOpened:
      show(withReason(msgNotOpen), 2, 4);
      break;
    case crQualityTooLow:
    case crQualityTooLow2:
      show(msgBadQuality, 4, 4);
      break;
    case crProtected:
      ShowProtectedContentNotice();
      break;
    default:  // cancelled jobs end without a message
      break;
  }
}
