/*
 * Builds the region notice, a fixed-size modal form that shows which of six DVD regions the drive
 * and the disc are set to, and computes those regions from raw masks. MatchRegions turns the
 * drive's mask and the disc's region byte into bit sets, one bit per region, and reports whether
 * they share a bit. FillRegionNotice then ticks the matching check boxes, bolds their names and
 * writes a region number beside each heading. The check boxes sit on disabled panels, so they only
 * display. Yes and No end the modal run with mrYes or mrNo, and the help link goes through
 * RegionHelpHandler.
 */
#include "app/region.h"

#include "app/common_data.h"
#include "app/control_table.h"
#include "app/form_texts.h"

using namespace koa::vcl;
using namespace koa::skin;

// Starts null. The functions here take the notice as an argument rather than reading this pointer.
TfrmRegion* frmRegion = nullptr;
// While empty, the Learn more link does nothing. When set, it receives the help topic path from
// Label9Click.
std::function<void(const std::string& Topic)> RegionHelpHandler;

namespace {

// Region n's name is at index n - 1. Both columns use it, so the drive and disc lists read the
// same.
const char* const kRegionNames[6] = {"USA, Canada",
                                     "Europe, Japan, Middle East and South Africa",
                                     "South East Asia",
                                     "Australia and South America",
                                     "Russia, Africa and Rest of Asia",
                                     "China"};

}  // namespace

// Builds every control from the table, adjusts styles and layout, translates, and only after
// translating places the two value labels.
TfrmRegion::TfrmRegion(TComponent* AOwner) : TForm(AOwner) {
  SetName("frmRegion");
  SetCaption("The Regional Code Notice");
  SetBorderStyle(bsSingle);
  SetBorderIcons({});
  Position = poMainFormCenter;
  SetClientWidth(477);
  SetClientHeight(406);
  Font()->SetName("Microsoft Sans Serif");
  Font()->SetHeight(-11);

  siLang1 = new koa::i18n::TsiLang("TfrmRegion");
  TspSkinData* skin = ProgramSkin();
  spDynamicSkinForm1 = new TspDynamicSkinForm(this);
  spDynamicSkinForm1->SetName("spDynamicSkinForm1");
  spDynamicSkinForm1->SetSkinData(skin);
  spDynamicSkinForm1->Sizeable = false;
  spDynamicSkinForm1->BorderIcons = {};
  ZUTFormShadow1 = new koa::components::TZUTFormShadow(this);
  ZUTFormShadow1->SetName("ZUTFormShadow1");
  ZUTFormShadow1->SetSkinData(skin);
  ZUTFormShadow1->SetAlpha(255);

  using Label = Kept<TspSkinStdLabel, TLabel>;
  using Bevel = Kept<TspSkinBevel, TBevel>;
  using Check = Kept<TspSkinCheckRadioBox, TCheckBox>;
  using Button = Kept<TspSkinButton, TButton>;
  using Row = ControlRow<Kept<TspSkinPanel, TPanel>, Kept<TPanel>, Kept<TImage>, Label, Bevel, Check, Button>;
  // Two columns of the six regions, drive and disc: the regions' names, and their check boxes on a
  // disabled panel.
  // clang-format off
  const Row rows[] = {
      // kept                                 name              parent            left top width height caption
      {Kept<TspSkinPanel, TPanel>{&pnlPanel}, "pnlPanel",       "",                10,  10, 457, 351},
      {Kept<TImage>{&Image1},                 "Image1",         "pnlPanel",        10,  10,  40,  40},
      {Label{&lblInfo1},                      "lblInfo1",       "pnlPanel",        60,  24,  -1,  -1, "The region codes of the DVD disc and your DVD drive do not meet !"},
      {Bevel{&spSkinBevel1},                  "spSkinBevel1",   "pnlPanel",        10,  60, 437,   2},
      {Label{&lblDriveRgn},                   "lblDriveRgn",    "pnlPanel",        20,  72,  -1,  -1, "Your drive is set to region:"},
      {Label{&lblDriveRegion},                "lblDriveRegion", "pnlPanel",         0,  72,  -1,  -1, ""},
      {Label{&lblDiscRgn},                    "lblDiscRgn",     "pnlPanel",       242,  72,  -1,  -1, "This disc is intended for region:"},
      {Label{&lblDiscRegion},                 "lblDiscRegion",  "pnlPanel",         0,  72,  -1,  -1, ""},
      {Kept<TPanel>{&pnlDriveRgn},            "pnlDriveRgn",    "pnlPanel",        13,  90, 211, 178},
      {Kept<TPanel>{&pnlChecksDrive},         "pnlChecksDrive", "pnlDriveRgn",      3,   5,  18, 168},
      {Label{},                               "lblDriveRgn1",   "pnlDriveRgn",     29,   6,  -1,  -1, kRegionNames[0]},
      {Check{},                               "chbDriveRgn1",   "pnlChecksDrive",   0,   0,  18,  18, nullptr, "checkbox"},
      {Label{},                               "lblDriveRgn2",   "pnlDriveRgn",     29,  30,  -1,  -1, kRegionNames[1]},
      {Check{},                               "chbDriveRgn2",   "pnlChecksDrive",   0,  30,  18,  18, nullptr, "checkbox"},
      {Label{},                               "lblDriveRgn3",   "pnlDriveRgn",     29,  67,  -1,  -1, kRegionNames[2]},
      {Check{},                               "chbDriveRgn3",   "pnlChecksDrive",   0,  60,  18,  18, nullptr, "checkbox"},
      {Label{},                               "lblDriveRgn4",   "pnlDriveRgn",     29,  96,  -1,  -1, kRegionNames[3]},
      {Check{},                               "chbDriveRgn4",   "pnlChecksDrive",   0,  90,  18,  18, nullptr, "checkbox"},
      {Label{},                               "lblDriveRgn5",   "pnlDriveRgn",     29, 126,  -1,  -1, kRegionNames[4]},
      {Check{},                               "chbDriveRgn5",   "pnlChecksDrive",   0, 120,  18,  18, nullptr, "checkbox"},
      {Label{},                               "lblDriveRgn6",   "pnlDriveRgn",     29, 156,  -1,  -1, kRegionNames[5]},
      {Check{},                               "chbDriveRgn6",   "pnlChecksDrive",   0, 150,  18,  18, nullptr, "checkbox"},
      {Kept<TPanel>{&pnlDiscRgn},             "pnlDiscRgn",     "pnlPanel",       236,  90, 211, 178},
      {Kept<TPanel>{&pnlChecksMedia},         "pnlChecksMedia", "pnlDiscRgn",       3,   5,  18, 168},
      {Label{},                               "lblDiscRgn1",    "pnlDiscRgn",      29,   6,  -1,  -1, kRegionNames[0]},
      {Check{},                               "chbDiscRgn1",    "pnlChecksMedia",   0,   0,  18,  18, nullptr, "checkbox"},
      {Label{},                               "lblDiscRgn2",    "pnlDiscRgn",      29,  30,  -1,  -1, kRegionNames[1]},
      {Check{},                               "chbDiscRgn2",    "pnlChecksMedia",   0,  30,  18,  18, nullptr, "checkbox"},
      {Label{},                               "lblDiscRgn3",    "pnlDiscRgn",      29,  67,  -1,  -1, kRegionNames[2]},
      {Check{},                               "chbDiscRgn3",    "pnlChecksMedia",   0,  60,  18,  18, nullptr, "checkbox"},
      {Label{},                               "lblDiscRgn4",    "pnlDiscRgn",      29,  96,  -1,  -1, kRegionNames[3]},
      {Check{},                               "chbDiscRgn4",    "pnlChecksMedia",   0,  90,  18,  18, nullptr, "checkbox"},
      {Label{},                               "lblDiscRgn5",    "pnlDiscRgn",      29, 126,  -1,  -1, kRegionNames[4]},
      {Check{},                               "chbDiscRgn5",    "pnlChecksMedia",   0, 120,  18,  18, nullptr, "checkbox"},
      {Label{},                               "lblDiscRgn6",    "pnlDiscRgn",      29, 156,  -1,  -1, kRegionNames[5]},
      {Check{},                               "chbDiscRgn6",    "pnlChecksMedia",   0, 150,  18,  18, nullptr, "checkbox"},
      {Label{&Label9},                        "Label9",         "pnlPanel",       385, 278,  -1,  -1, "Learn more..."},
      {Bevel{&spSkinBevel2},                  "spSkinBevel2",   "pnlPanel",        10, 301, 437,   2},
      {Label{&lblInfo2},                      "lblInfo2",       "pnlPanel",        10, 320,  -1,  -1, "Would you like to change the regional code of the DVD drive ?"},
      {Button{&btnYes},                       "btnYes",         "",                74, 371, 160,  25, "Yes", "button"},
      {Button{&btnNo},                        "btnNo",          "",               244, 371, 160,  25, "No", "button"},
  };
  // clang-format on
  MakeControls(this, skin, rows);

  // Anchored on all sides, the panel follows the form's client area.
  pnlPanel->SetAnchors({akLeft, akTop, akRight, akBottom});
  pnlPanel->ShowCaption = false;
  // A fixed width with centred text keeps the notice line centred over the panel, whatever its
  // length after translation.
  lblInfo1->SetAutoSize(false);
  lblInfo1->SetWidth(387);
  lblInfo1->SetAlignment(taCenter);
  for (TBevel* b : {spSkinBevel1, spSkinBevel2}) b->Shape = bsBottomLine;
  // The value labels start empty at left 0. FillRegionNotice gives them a region number, and the
  // end of the constructor gives them their final left.
  for (TLabel* value : {lblDriveRegion, lblDiscRegion}) {
    TFontStyles bold;
    bold.Include(fsBold);
    value->Font()->SetStyle(bold);
  }
  for (TPanel* p : {pnlDriveRgn, pnlChecksDrive, pnlDiscRgn, pnlChecksMedia}) {
    p->BevelOuter = bvNone;
    p->ShowCaption = false;
  }
  // Disabling the panels greys and freezes the check boxes on them: the user sees the regions but
  // cannot change them.
  pnlChecksDrive->SetEnabled(false);
  pnlChecksMedia->SetEnabled(false);
  // The regions' names wrap within their column; the second takes two lines.
  for (const char* side : {"lblDriveRgn", "lblDiscRgn"})
    for (int n = 1; n <= 6; ++n) {
      // The names come from the table rows, and each of the twelve lookups finds a label row, as
      // the static_cast assumes.
      auto* l = static_cast<TLabel*>(FindComponent(side + std::to_string(n)));
      l->SetAutoSize(false);
      l->SetWordWrap(true);
      l->SetWidth(178);
      // The second name gets 30 pixels to wrap onto two lines; the other five get one line of 17.
      l->SetHeight(n == 2 ? 30 : 17);
    }
  Label9->SetAlignment(taRightJustify);
  Label9->SetAnchors({akRight, akBottom});
  // The hand cursor, navy colour and underline make the label read as a link; its click goes to
  // Label9Click.
  Label9->SetCursor(crHandPoint);
  Label9->Font()->SetColor(clNavy);
  {
    TFontStyles underline;
    underline.Include(fsUnderline);
    Label9->Font()->SetStyle(underline);
  }
  Label9->OnClick = [this](TObject* s) { Label9Click(s); };
  lblInfo2->SetAutoSize(false);
  lblInfo2->SetWidth(437);
  lblInfo2->SetAlignment(taCenter);
  btnYes->OnClick = [this](TObject* s) { btnYesClick(s); };
  btnNo->OnClick = [this](TObject* s) { btnNoClick(s); };

  // Translation comes before the value labels are placed below, because it can change the widths
  // of the captions they follow.
  siLang1->SetDispatcher(LangDispatcher());
  TranslateForm(this, siLang1);
  // Each value stands 6 pixels right of its caption, however wide the translated caption is.
  lblDriveRegion->SetLeft(lblDriveRgn->Left() + lblDriveRgn->Width() + 6);
  // Example: the disc caption starts at 242; if it is 160 pixels wide, its value lands at 408.
  lblDiscRegion->SetLeft(lblDiscRgn->Left() + lblDiscRgn->Width() + 6);
}

TfrmRegion::~TfrmRegion() {
  BeginDestruction();
  delete siLang1;
}

void TfrmRegion::btnYesClick(TObject*) {
  SetModalResult(mrYes);
}
void TfrmRegion::btnNoClick(TObject*) {
  SetModalResult(mrNo);
}
void TfrmRegion::Label9Click(TObject*) {
  // The topic is passed as it stands; with no handler set, the click is ignored.
  if (RegionHelpHandler) RegionHelpHandler("::/TwinDisc/region.htm");
}

// Reads both inputs as inverted masks, where a cleared bit means the region is allowed. Example:
// DriveMask 0xFE OR 0xC0 stays 0xFE and inverts to 0x01, region 1. Forcing bits 6 and 7 on before
// inverting keeps them out of the drive's set, which then holds only regions 1 to 6.
TRegionMatch MatchRegions(std::uint8_t DriveMask, std::int32_t RegionEnable) {
  TRegionMatch m{};
  m.DriveRegions = static_cast<std::uint8_t>(~(DriveMask | 0xC0));
  // A drive mask with all six low bits set inverts to 0. That case is read as every region (0xFF),
  // so it matches any disc whose set is not empty.
  if (m.DriveRegions == 0) m.DriveRegions = 0xFF;
  // Only the low byte of RegionEnable counts. Example: 0xFD gives 0x02, region 2. All eight
  // inverted bits stay in the disc's set, while FillRegionNotice shows only bits 0 to 5.
  m.DiscRegions = static_cast<std::uint8_t>(~(RegionEnable & 0xFF));
  // The sets match when they share a bit. Example: drive 0x01 against disc 0x02 gives 0, so there
  // is no match.
  m.Match = (m.DriveRegions & m.DiscRegions) != 0;
  return m;
}

// For each side, marks every region whose bit is set (region n is bit n - 1): it ticks the check
// box, bolds the name and writes n into the side's value label. The value label is overwritten for
// each bit, so it ends with the highest region set: a mask of 0x05 ticks regions 1 and 3 and shows
// 3. Nothing is cleared, so marks from an earlier call on the same notice stay.
void FillRegionNotice(TfrmRegion* Notice, std::uint8_t DriveRegions, std::uint8_t DiscRegions) {
  struct Side {
    std::uint8_t mask;
    TLabel* value;
    const char* check;
    const char* label;
  };
  const Side sides[] = {{DriveRegions, Notice->lblDriveRegion, "chbDriveRgn", "lblDriveRgn"},
                        {DiscRegions, Notice->lblDiscRegion, "chbDiscRgn", "lblDiscRgn"}};
  for (const Side& side : sides) {
    for (int n = 1; n <= 6; ++n) {
      if (!(side.mask & (1u << (n - 1)))) continue;
      side.value->SetCaption(std::to_string(n));
      // The names are those the table gave; dynamic_cast skips a name that is missing or belongs
      // to another type.
      if (auto* c = dynamic_cast<TCheckBox*>(Notice->FindComponent(side.check + std::to_string(n))))
        c->SetChecked(true);
      if (auto* l = dynamic_cast<TLabel*>(Notice->FindComponent(side.label + std::to_string(n)))) {
        // The name's current style is extended rather than replaced, so any style already set on
        // it stays.
        TFontStyles style = l->Font()->Style();
        style.Include(fsBold);
        l->Font()->SetStyle(style);
      }
    }
  }
}
