// The main window's layout: its controls from a table of controls per panel, its components without
// a place in the window (outside components, actions, popup menus, timers, drop targets) and the
// events that connect them to the window.
#include <QPainter>
#include <span>
#include <tuple>
#include <variant>

#include "app/common_data.h"
#include "app/workflow/windows/form_builder.h"
#include "app/workflow/windows/main_form.h"

using namespace koa::vcl;
using namespace koa::skin;

namespace {

// Builds an image list of four 16 by 16 check box pictures in the order the comment inside gives.
// With disabled set, every picture takes the grey colours, so pictures 0 and 2 look alike, as do 1
// and 3. For example, i = 3 is grey because i >= 2, and it gets a tick because i % 2 == 1.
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
      // The tick is two 2-pixel strokes, from (4,8) down to (7,11) and then up to (12,4), inside
      // the box drawn from (2,2).
      p.drawLine(4, 8, 7, 11);
      p.drawLine(7, 11, 12, 4);
    }
    // Ends the painter before the bitmap goes to the list, so all drawing into the image is
    // finished when Add takes it.
    p.end();
    l->Add(&b);
  }
  return l;
}

// Builds one size by size picture for each colour, in the order given, so a picture's index is its
// colour's place in the list. Each picture is a filled disc with an outline of the same colour
// made darker by a factor of 1.5, plus a white dot in the middle. For size 32, the disc is drawn
// in a 30 by 30 box at (1,1) and the dot in a 6.4 by 6.4 box at (12.8,12.8).
TImageList* MakePictures(TComponent* owner, const char* name, int size,
                         std::initializer_list<QColor> colours) {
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

// A row of the window's table of controls: the field that keeps the control (the field's type is
// the control's kind), the name the control is found by, the name of its parent, its place and size
// in the parent, and its caption.
struct LayoutRow {
  // The pointer to a window field sets the control's kind: MakeControls picks the control class
  // from whichever alternative holds the pointer, and stores the new control through it. A field
  // of a type not listed here will not compile in a row. TfrmMain::TspZUTSkinComboBox and
  // TspSkinComboBox are separate alternatives.
  std::variant<TspSkinPanel**, TPanel**, TspSkinStdLabel**, TspSkinButton**, TButton**,
               TfrmMain::TspZUTSkinComboBox**, TspSkinComboBox**, TShape**, TImage**, TspSkinListView**,
               TspSkinTreeView**, TspSkinCheckRadioBox**, TCDVDPlayerCtrl3**, TGroupBox**, TspSkinEdit**,
               TspSkinSpinEdit**>
      field;
  // The component name that later rows use in their parent column, and that FindComponent looks
  // up.
  const char* name;
  // This must name a windowed control that the form already owns when the row comes up. It can
  // come from an earlier row, an earlier table, or BuildLayout itself, as with pnlBackground.
  const char* parent;
  int left, top, width, height;
  // Rows without a caption get the empty string.
  const char* caption = "";
};

// Makes the rows' controls in the order of the table: the order the window owns them in (and
// destroys them in reverse) and the order the keyboard reaches them in. A parent is looked up when
// its row comes, so a row may name a panel that an earlier row made.
void MakeControls(TForm* form, std::span<const LayoutRow> rows) {
  for (const LayoutRow& row : rows) {
    // The cast fails, and the next line throws, both when no component has that name and when the
    // named component is not a TWinControl, for example a label.
    auto* parent = dynamic_cast<TWinControl*>(form->FindComponent(row.parent));
    // Throws at the first bad row. Controls from the rows before it have already been made and
    // stay owned by the form.
    if (!parent) throw EInvalidOperation(std::string("The layout names no panel ") + row.parent);
    // The generic lambda deduces Kind from the pointer held in the variant. The form becomes the
    // owner and the looked-up control the parent.
    std::visit(
        [&]<class Kind>(Kind** field) {
          *field = MakeControl<Kind>(form, parent, row.name, row.left, row.top, row.width, row.height,
                                     row.caption);
        },
        row.field);
  }
}

}  // namespace

// The order of steps matters. pnlBackground must exist before any table names it. imlChecks must
// exist before LayOutContentLists gives it to the tree. The source panel must come before the
// content lists and the preview, because their rows name pnlInput. The labels' focus links can
// only be set once every panel is laid out.
void TfrmMain::BuildLayout() {
  TspSkinData* skin = ProgramSkin();
  spDynamicSkinForm1 = MakeComponent<TspDynamicSkinForm>(this, "spDynamicSkinForm1");
  // The drop shadow around the window, from the skin's "FormShadow" record.
  ZUTFormShadow = MakeComponent<koa::components::TZUTFormShadow>(this, "ZUTFormShadow");
  ZUTFormShadow->SetSkinData(ProgramSkin());
  ZUTFormShadow->SetAlpha(255);
  spDynamicSkinForm1->SetSkinData(skin);
  // The minimum is set as an outer size of 764 by 644 less the frame's width and height constants.
  spDynamicSkinForm1->SetMinWidth(764 - kWindowFrameWidth);
  spDynamicSkinForm1->SetMinHeight(644 - kWindowFrameHeight);
  aeMain = MakeComponent<TApplicationEvents>(this, "aeMain");
  // Five 16-pixel pictures, indexes 0 to 4 in the order of these colours.
  ilBookmarks = MakePictures(this, "ilBookmarks", 16,
                             {QColor(90, 90, 90), QColor(0, 120, 215), QColor(200, 160, 0),
                              QColor(230, 180, 40), QColor(0, 150, 0)});
  // Eight 32-pixel pictures in pairs of one colour. cmbMode's draw handler in ConnectEvents uses
  // picture 2 * i for item i, so item 2 draws picture 4, the first of the orange pair.
  ilModes = MakePictures(this, "ilModes", 32,
                         {QColor(0, 90, 180), QColor(0, 90, 180), QColor(0, 140, 90), QColor(0, 140, 90),
                          QColor(180, 90, 0), QColor(180, 90, 0), QColor(120, 0, 140), QColor(120, 0, 140)});
  imlChecks = MakeChecks(this, "imlChecks", false);
  imlChecksDisabled = MakeChecks(this, "imlChecksDisabled", true);

  // The form is both the owner and the parent. Because of alClient, 754 by 612 is only the
  // starting size; the panel then fills the window.
  pnlBackground = MakeControl<TspSkinPanel>(this, this, "pnlBackground", 0, 0, 754, 612);
  pnlBackground->SetAlign(alClient);
  pnlBackground->ShowCaption = false;
  LayOutSourcePanel();
  LayOutContentLists();
  LayOutPreview();
  LayOutTargetPanel();
  LayOutBottomPanel();
  // The lists and the edit are named by the labels above them.
  const std::pair<TLabel*, TWinControl*> named[] = {{Label3, cmbInput},
                                                    {Label5, cmbMode},
                                                    {lblTitles, lvTitles},
                                                    {lblLanguages, lvLang},
                                                    {lblOutput, cmbOutput},
                                                    {lblTempFolder, edTempFolder},
                                                    {lblOutputSize, cmbOutputSize}};
  // The fields are declared as TLabel, and the call goes through TCustomLabel. Each label then
  // passes focus to the control paired with it.
  for (auto [label, control] : named) static_cast<TCustomLabel*>(label)->SetFocusControl(control);
}

// The source list and the copy mode, as a list and as a strip of four pictures.
void TfrmMain::LayOutSourcePanel() {
  // clang-format off
  const LayoutRow source[] = {
      // field            name                parent            left top width height caption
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
  // All four anchors let the source panel grow in width and height with the window. The output and
  // start panels below it are anchored to the bottom instead. For example, pnlOutput's top of 368
  // is 10 + 353 + 5.
  pnlInput->ShowCaption = false;
  pnlInput->SetAnchors({akLeft, akTop, akRight, akBottom});
  // Starts disabled; nothing in this file enables it.
  btnInputEject->SetEnabled(false);
  btnInputEject->SetHint("Open / Close DVD drive");
  // Both eject buttons share one handler. btnEjectClick tells them apart by comparing Sender with
  // btnInputEject and picks cmbInput or cmbOutput from that.
  btnInputEject->OnClick = [this](TObject* s) { btnEjectClick(s); };
  // Items are owner-drawn at 40 pixels, both in the box and in its drop-down list. The draw
  // handler in ConnectEvents centres a 32-pixel picture in each, leaving a gap of (40 - 32) / 2 =
  // 4.
  cmbMode->SetStyle(csOwnerDrawFixed);
  cmbMode->ItemHeight = 40;
  cmbMode->SetListBoxItemHeight(40);
  // pnlLVMode has the same bounds as cmbMode, 10, 74, 325, 44. It is hidden, so the combo box
  // shows at start. Its pnlMode holds four 80-pixel slots, each with a picture on top and a word
  // at top 32.
  pnlLVMode->SetVisible(false);
  // A click on a mode's picture or its word selects the mode; the Tag is the mode.
  const std::pair<TImage*, TLabel*> modes[] = {{imgEntireDVD, lblEntireDVD},
                                               {imgWithoutExtras, lblWithoutExtras},
                                               {imgOnlyMovie, lblOnlyMovie},
                                               {imgUserDefined, lblUserDefined}};
  // m runs 0 to 3 in the order entire DVD, without extras, only movie, user-defined. That number
  // is both the Tag and the mode passed to SetCopyMode.
  for (int m = 0; m < 4; ++m) {
    auto [img, lbl] = modes[m];
    img->Tag = m;
    lbl->Tag = m;
    // One handler serves both the picture and the word. It reads the mode from the sender's Tag
    // and reacts only to the left button.
    auto down = [this](TObject* s, TMouseButton b, TShiftState, int, int) {
      if (b == mbLeft) SetCopyMode(static_cast<int>(static_cast<TComponent*>(s)->Tag));
    };
    img->OnMouseDown = down;
    lbl->OnMouseDown = down;
  }
}

// A list of titles over a list of languages, or in the user-defined mode one tree of both; each with
// the panel that covers it while no DVD is open.
void TfrmMain::LayOutContentLists() {
  // clang-format off
  const LayoutRow contents[] = {
      // field              name                  parent                 left top width height caption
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
  // Sets up both lists in the same way. Each list and its cover fill the same borderless panel,
  // and the cover takes the window colour.
  for (auto [panel, list, cover] : lists) {
    panel->ShowCaption = false;
    panel->BevelOuter = bvNone;
    list->SetAlign(alClient);
    list->SetViewStyle(vsReport);
    list->SetCheckboxes(true);
    list->SetShowColumnHeaders(false);
    // A single 300-pixel column inside a 325-pixel list carries each row's text and check box.
    list->Columns()->Add()->SetWidth(300);
    cover->SetAlign(alClient);
    cover->ShowCaption = false;
    cover->SetColor(clWindow);
  }
  pnlTitlesLang->ShowCaption = false;
  pnlTitlesLang->BevelOuter = bvNone;
  // The tree's panel covers the same area as both lists: top 142, height 202, so it ends at 344.
  // That equals the language panel's 264 + 80. It starts hidden, so the two lists show.
  pnlTitlesLang->SetVisible(false);
  pnlTVTitlesLang->ShowCaption = false;
  pnlTVTitlesLang->BevelOuter = bvNone;
  // The tree's panel follows its panel's height, "Copy with menu" its bottom.
  pnlTVTitlesLang->SetAnchors({akLeft, akTop, akRight, akBottom});
  tvTitlesLang->SetAlign(alClient);
  // This uses imlChecks, so BuildLayout must make the image lists before it calls this method.
  tvTitlesLang->SetImages(imlChecks);
  tvTitlesLang->SetMultiSelect(true);
  pnlNoDVDTitlesLang->SetAlign(alClient);
  pnlNoDVDTitlesLang->ShowCaption = false;
  pnlNoDVDTitlesLang->SetColor(clWindow);
  // Starts checked and disabled.
  chbWithMenu->SetChecked(true);
  chbWithMenu->SetEnabled(false);
  chbWithMenu->SetAnchors({akLeft, akBottom});
  lblSize->SetVisible(false);
  // The four popup menus are empty here. BuildCommands adds their items and attaches them to
  // controls, so it has to run after BuildLayout.
  pmTitles = MakeComponent<TPopupMenu>(this, "pmTitles");
  pmLang = MakeComponent<TPopupMenu>(this, "pmLang");
  pmPlayer = MakeComponent<TPopupMenu>(this, "pmPlayer");
  pmListView = MakeComponent<TPopupMenu>(this, "pmListView");
}

// The preview: the player frame lies on the background over the source panel; the player control and
// its black cover lie on the frame's own panel.
void TfrmMain::LayOutPreview() {
  // The window's pnlPlayer gets the same bounds as the frame placed below, and it is hidden right
  // away.
  const LayoutRow preview_place[] = {
      {&lblPreview, "lblPreview", "pnlInput", 340, 56, 100, 16, "Preview:"},
      {&pnlPlayer, "pnlPlayer", "pnlBackground", 345, 80, 400, 279},
  };
  MakeControls(this, preview_place);
  pnlPlayer->SetVisible(false);
  // The frame is made with new, with the window as owner, and placed on pnlBackground at the
  // bounds of the hidden pnlPlayer. Its anchors let it grow with the window.
  frameDVDPlayer = new TframePlayer(this);
  frameDVDPlayer->SetParent(pnlBackground);
  frameDVDPlayer->SetBounds(345, 80, 400, 279);
  frameDVDPlayer->SetAnchors({akLeft, akTop, akRight, akBottom});
  // The parent is the frame's own pnlPlayer, not the window's field of the same name. The window
  // owns pnlDVDPlayer, so the rows below can find it by name even though its parent sits inside
  // the frame.
  pnlDVDPlayer = MakeControl<TPanel>(this, frameDVDPlayer->pnlPlayer, "pnlDVDPlayer", 0, 0, 400, 228);
  pnlDVDPlayer->SetColor(clBlack);
  pnlDVDPlayer->ShowCaption = false;
  pnlDVDPlayer->BevelOuter = bvNone;
  pnlDVDPlayer->SetAnchors({akLeft, akTop, akRight, akBottom});
  // clang-format off
  const LayoutRow player[] = {
      // field         name             parent           left top width height
      {&pnlBlack,      "pnlBlack",      "pnlDVDPlayer",  0,  0, 400, 228},
      {&DVDPlayer,     "DVDPlayer",     "pnlDVDPlayer",  0,  0, 400, 228},
      {&pnlFullScreen, "pnlFullScreen", "pnlDVDPlayer",  0,  0,  14,  14},
      {&btnFullScreen, "btnFullScreen", "pnlFullScreen", 0,  0,  14,  14},
  };
  // clang-format on
  MakeControls(this, player);
  // pnlBlack and DVDPlayer both fill pnlDVDPlayer. The 14-pixel full-screen panel sits at its top
  // left corner and starts hidden.
  pnlBlack->SetAlign(alClient);
  pnlBlack->SetColor(clBlack);
  pnlBlack->ShowCaption = false;
  pnlBlack->BevelOuter = bvNone;
  DVDPlayer->SetAlign(alClient);
  pnlFullScreen->ShowCaption = false;
  pnlFullScreen->SetVisible(false);
  // The small button's only words are its hint, which says what it does.
  btnFullScreen->SetShowHint(true);
}

// The target list, the temporary folder and the output size.
void TfrmMain::LayOutTargetPanel() {
  // clang-format off
  const LayoutRow target[] = {
      // field             name                 parent             left top width height caption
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
  // Anchored left, right and bottom, the output panel keeps its height, moves with the window's
  // bottom edge and follows its width.
  pnlOutput->SetAnchors({akLeft, akRight, akBottom});
  pnlCmbOutput->ShowCaption = false;
  pnlCmbOutput->BevelOuter = bvNone;
  // Starts disabled and shares btnEjectClick with the input eject button.
  btnOutputEject->SetEnabled(false);
  btnOutputEject->OnClick = [this](TObject* s) { btnEjectClick(s); };
  chbDelTemp->SetChecked(true);
  // As a drop-down list, the box offers only the three entries added below and takes no typed
  // text.
  cmbOutputSize->SetStyle(csDropDownList);
  for (const char* s : {"Standard DVD-R(W)", "Double-Layer DVD-R", "Custom..."})
    cmbOutputSize->Items()->Add(s);
  // The spin edit takes 1 to 16304 MB in steps of 1. It shares its place, 240, 158, 120, 22, with
  // pnlOutputSize and starts hidden, so the panel with the "4370 MB" label shows there.
  spOutputSize->SetMinValue(1);
  spOutputSize->SetMaxValue(16304);
  spOutputSize->SetIncrement(1);
  spOutputSize->SetVisible(false);
  pnlOutputSize->ShowCaption = false;
  pnlOutputSize->BevelOuter = bvNone;
  imgGrad->SetAlign(alClient);
  // The source and the target list draw their entries themselves.
  for (TspZUTSkinComboBox* c : {cmbInput, cmbOutput}) {
    // Each list shows 11 entries at a time when dropped down.
    c->SetDropDownCount(11);
    c->SetStyle(csOwnerDrawFixed);
  }
}

// Help, About and the start button.
void TfrmMain::LayOutBottomPanel() {
  // clang-format off
  const LayoutRow bottom[] = {
      // field        name            parent           left top width height caption
      {&pnlStart,     "pnlStart",     "pnlBackground",  5, 564, 744, 44},
      {&lblHelp,      "lblHelp",      "pnlStart",      10,  14,  30, 16, "Help"},
      {&lblAbout,     "lblAbout",     "pnlStart",      60,  14,  40, 16, "About"},
      {&btnStartCopy, "btnStartCopy", "pnlStart",     580,   6, 160, 32, "Start copying !"},
  };
  // clang-format on
  MakeControls(this, bottom);
  pnlStart->ShowCaption = false;
  pnlStart->BevelOuter = bvNone;
  // Like pnlOutput, the start panel follows the window's bottom and width. Its top of 564 is 368 +
  // 191 + 5.
  pnlStart->SetAnchors({akLeft, akRight, akBottom});
  // Help and About look like links: bold, underlined, with a hand cursor. The highlight colour
  // appears on enter, and on leave the colour of the form's font at that moment comes back.
  for (TLabel* l : {lblHelp, lblAbout}) {
    l->Font()->SetStyle({fsBold, fsUnderline});
    l->SetCursor(crHandPoint);
    l->OnMouseEnter = [l](TObject*) { l->Font()->SetColor(clHighlight); };
    l->OnMouseLeave = [this, l](TObject*) { l->Font()->SetColor(Font()->Color()); };
  }
  // Anchored right and bottom, the button keeps its place at the panel's bottom right corner,
  // ending at 580 + 160 = 740 of the starting 744.
  btnStartCopy->SetAnchors({akRight, akBottom});
}

// The components without a place in the window: the outside components, the actions and the popup
// menus that run them, the timers and the drop targets.
void TfrmMain::BuildCommands() {
  // Outside components
  Shrinker = MakeComponent<TCDVDCompactor3>(this, "Shrinker");
  DataWriter = MakeComponent<TDataWriter4>(this, "DataWriter");
  // DataWriterMediaChange is called when the data writer reports a change of medium.
  DataWriter->OnMediaChange = [this](TObject* s) { DataWriterMediaChange(s); };

  // Actions
  ActionList1 = MakeComponent<TActionList>(this, "ActionList1");
  // Every action is owned by the window and put in ActionList1. Menu items later show the action's
  // caption.
  auto action = [&](const char* name, const char* caption) {
    auto* a = MakeComponent<TAction>(this, name);
    a->SetCaption(caption);
    a->SetActionList(ActionList1);
    return a;
  };
  acOpenTemp = action("acOpenTemp", "Open folder");
  acPlay = action("acPlay", "Play Title");
  // Play Title starts disabled.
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
  // Alt+Enter is the full-screen action's shortcut.
  acFullScreen->SetShortCut(ShortCut(VK_RETURN, {ssAlt}));
  // Full screen and normal view share GroupIndex 1. Normal view starts checked and disabled.
  acFullScreen->GroupIndex = 1;
  acNormalView = action("acNormalView", "Normal View");
  acNormalView->SetHint("Normal view");
  acNormalView->SetChecked(true);
  acNormalView->SetEnabled(false);
  acNormalView->GroupIndex = 1;
  // The three browse actions have no caption.
  acBrowseInput = action("acBrowseInput", "");
  acBrowseOutput = action("acBrowseOutput", "");
  acBrowseTemp = action("acBrowseTemp", "");

  // Popup menus: their items run the actions.
  auto item = [&](TPopupMenu* menu, const char* name, TAction* a) {
    // Each item is owned by the window, linked to its action and appended to the end of the menu.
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
  // One title menu serves both the title list and the tree. The player menu is attached to three
  // controls.
  lvTitles->SetPopupMenu(pmTitles);
  tvTitlesLang->SetPopupMenu(pmTitles);
  lvLang->SetPopupMenu(pmLang);
  DVDPlayer->SetPopupMenu(pmPlayer);
  pnlBlack->SetPopupMenu(pmPlayer);
  frameDVDPlayer->pnlStatus->SetPopupMenu(pmPlayer);
  // Over the tree all title actions are offered; over the title list only "Play Title".
  pmTitles->OnPopup = [this](TObject*) {
    // PopupComponent is the control the menu was opened over. acPlay is not in the list below, so
    // it stays visible over both controls.
    const bool tree = pmTitles->PopupComponent == tvTitlesLang;
    for (TAction* a : {acCheckMain, acCheckMainLang, acCheckAll, acExpandAll, acCollapseAll})
      a->SetVisible(tree);
  };

  // Timers
  auto timer = [&](const char* name, unsigned ms) {
    // Every timer starts disabled with its interval in milliseconds. Nothing in this file enables
    // one.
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
  // Makes ten drop targets named spZUTDragFiles1 to spZUTDragFiles10 (i + 1 gives the number).
  // Each one watches the control at the same index in targets.
  for (int i = 0; i < 10; ++i) {
    const std::string name = "spZUTDragFiles" + std::to_string(i + 1);
    spZUTDragFiles[i] = new TspZUTDragFiles(this);
    spZUTDragFiles[i]->SetName(name);
    spZUTDragFiles[i]->SetDADComponent(targets[i]);
    // All ten drop targets report to the same handler with the sender and the list of dropped
    // files.
    spZUTDragFiles[i]->OnDragFinish = [this](TObject* s, TStrings* f) { ZUTDragFilesDragFinish(s, f); };
  }
}

// What the user's actions and the window's own events start.
void TfrmMain::ConnectEvents() {
  OnShow = [this](TObject* s) { FormShow(s); };
  // The close handler does nothing, so the close action it receives is left as it is.
  OnClose = [](TObject*, TCloseAction&) {};
  spDynamicSkinForm1->OnMaximize = [this](TObject* s) { spDynamicSkinForm1Maximize(s); };
  spDynamicSkinForm1->OnRestore = [this](TObject* s) { spDynamicSkinForm1Restore(s); };
  aeMain->OnMessage = [this](TMsg& m, bool& h) { aeMainMessage(m, h); };
  tmrStart->OnTimer = [this](TObject* s) { tmrStartTimer(s); };
  tmrMediaChange->OnTimer = [this](TObject* s) { tmrMediaChangeTimer(s); };
  tmInputSize->OnTimer = [this](TObject* s) { tmInputSizeTimer(s); };
  cmbInput->OnClick = [this](TObject* s) { cmbInputClick(s); };
  cmbOutput->OnClick = [this](TObject* s) { cmbOutputClick(s); };
  // Both combo boxes share these handlers. The draw handlers capture the box, so DrawSourceFace
  // and DrawSourceListItem get told which list to draw.
  for (TspZUTSkinComboBox* c : {cmbInput, cmbOutput}) {
    c->OnClickBeforeChange = [this](TObject* s, int i, bool& a) { cmbClickBeforeChange(s, i, a); };
    c->OnKeyDown = [this](TObject* s, WORD& k, TShiftState sh) { cmbKeyDown(s, k, sh); };
    c->OnMouseWheel = [this](TObject* s, TShiftState sh, int d, const TPoint& p, bool& h) {
      cmbMouseWheel(s, sh, d, p, h);
    };
    // The face handler draws the box's closed face; the list handler below draws the rows of its
    // drop-down list.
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
    // A negative index means there is no item to draw, so nothing is drawn.
    if (i < 0) return;
    // g centres the 32-pixel picture vertically and is never below 0. With the 40-pixel item
    // height, g = 4: the picture goes at (Left + 4, Top + 4) and the text starts at Left + 44.
    const int g = std::max(0, (r.Height() - 32) / 2);
    ilModes->Draw(cv, r.Left + g, r.Top + g, 2 * i);
    TRect t = Rect(r.Left + 32 + g + 8, r.Top, r.Right, r.Bottom);
    // A clear brush lets the text be drawn without painting a background over the picture.
    cv->Brush()->Style = bsClear;
    cv->DrawText(cmbMode->Items()->Strings(i), t, DT_WORDBREAK | DT_VCENTER);
  };
  // The drop-down list rows use a copy of the same handler, so they are drawn like the face.
  cmbMode->OnListBoxDrawItem = cmbMode->OnComboBoxDrawItem;
  cmbOutputSize->OnClick = [this](TObject* s) { cmbOutputSizeClick(s); };
  spOutputSize->OnChange = [this](TObject* s) { spOutputSizeChange(s); };
  lvTitles->OnSelectItem = [this](TObject* s, TListItem* i, bool sel) { lvTitlesSelectItem(s, i, sel); };
  lvTitles->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    lvTitlesMouseDown(s, b, sh, x, y);
  };
  lvTitles->OnKeyDown = [](TObject*, WORD& k, TShiftState) {
    // Space is swallowed in the title list, so the key does not toggle a row's check box there.
    if (k == VK_SPACE) k = 0;
  };
  // Leaving the title list with a focused but unselected row selects it without moving the preview.
  lvTitles->OnExit = [this](TObject*) {
    // Nothing is done when a row is already selected or no row has focus.
    if (lvTitles->Selected() || !lvTitles->ItemFocused()) return;
    // The flag is lowered only around this one SetSelected call and raised again right after it.
    TitleSelectEnabled = false;
    lvTitles->ItemFocused()->SetSelected(true);
    TitleSelectEnabled = true;
  };
  // The mode box's hint is hidden while its list is dropped down and shown again when it closes.
  cmbMode->OnDropDown = [this](TObject*) { cmbMode->SetShowHint(false); };
  cmbMode->OnCloseUp = [this](TObject*) { cmbMode->SetShowHint(true); };
  lvLang->OnSelectItem = [this](TObject* s, TListItem* i, bool sel) { lvLangSelectItem(s, i, sel); };
  lvLang->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    lvLangMouseDown(s, b, sh, x, y);
  };
  lvLang->OnKeyDown = [this](TObject*, WORD& k, TShiftState) {
    // In the language list, Space on the focused row is consumed and ToggleLanguageCheck is called
    // with that row's index.
    if (k == VK_SPACE && lvLang->ItemFocused()) {
      k = 0;
      ToggleLanguageCheck(lvLang->ItemFocused()->Index());
    }
  };
  // Used by both lists. On a state change it sets the row's state picture to 1 when the row is
  // checked and 0 when it is not, then redraws the row. A null item is ignored.
  auto state_picture = [](TObject* s, TListItem* item, TItemChange change) {
    if (change == ctState && item) {
      item->StateIndex = item->Checked() ? 1 : 0;
      item->Update();
    }
  };
  lvTitles->OnChange = state_picture;
  lvLang->OnChange = state_picture;
  // The tree's selection may change only while TreeChangeAllowed is set.
  tvTitlesLang->OnChanging = [this](TObject*, TTreeNode*, bool& allow) { allow = TreeChangeAllowed; };
  tvTitlesLang->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    tvTitlesLangMouseDown(s, b, sh, x, y);
  };
  tvTitlesLang->OnDblClick = [this](TObject* s) { tvTitlesLangDblClick(s); };
  tvTitlesLang->OnKeyDown = [this](TObject* s, WORD& k, TShiftState sh) { tvTitlesLangKeyDown(s, k, sh); };
  // Play Title plays straight through the player frame.
  acPlay->OnExecute = [this](TObject*) { frameDVDPlayer->Play(); };
  acCheckMain->OnExecute = [this](TObject* s) { acCheckMainExecute(s); };
  acCheckMainLang->OnExecute = [this](TObject* s) { acCheckMainLangExecute(s); };
  acCheckAll->OnExecute = [this](TObject* s) { acCheckAllExecute(s); };
  // Walks only the top-level nodes. Expand(true) expands each one together with the nodes below
  // it.
  acExpandAll->OnExecute = [this](TObject*) {
    for (TTreeNode* n = tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling()) n->Expand(true);
  };
  acCollapseAll->OnExecute = [this](TObject*) {
    // Collects the top-level nodes first, then collapses them with everything below them, from the
    // last to the first.
    std::vector<TTreeNode*> tops;
    for (TTreeNode* n = tvTitlesLang->Items()->GetFirstNode(); n; n = n->GetNextSibling()) tops.push_back(n);
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) (*it)->Collapse(true);
  };
  acCheckLangMain->OnExecute = [this](TObject* s) { acCheckLangMainExecute(s); };
  acCheckLangAll->OnExecute = [this](TObject* s) { acCheckLangAllExecute(s); };
  // Both view actions, a double click on the black cover and a left double click on the player all
  // go to acFullScreenNormalViewExecute with their own sender.
  acFullScreen->OnExecute = [this](TObject* s) { acFullScreenNormalViewExecute(s); };
  acNormalView->OnExecute = [this](TObject* s) { acFullScreenNormalViewExecute(s); };
  btnFullScreen->OnClick = [this](TObject* s) { btnFullScreenClick(s); };
  pnlBlack->OnDblClick = [this](TObject* s) { acFullScreenNormalViewExecute(s); };
  DVDPlayer->OnLButtonDblClk = [this](TObject* s, int, int) { acFullScreenNormalViewExecute(s); };
  lblHelp->OnClick = [this](TObject* s) { lblHelpClick(s); };
  lblAbout->OnClick = [this](TObject* s) { lblAboutClick(s); };
  btnStartCopy->OnClick = [this](TObject* s) { btnStartCopyClick(s); };
}
