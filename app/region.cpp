#include "app/region.h"

#include "app/common_data.h"
#include "app/form_texts.h"

using namespace koa::vcl;
using namespace koa::skin;

TfrmRegion* frmRegion = nullptr;
std::function<void(const std::string& Topic)> RegionHelpHandler;

namespace {

const char* const kRegionNames[6] = {"USA, Canada",
                                     "Europe, Japan, Middle East and South Africa",
                                     "South East Asia",
                                     "Australia and South America",
                                     "Russia, Africa and Rest of Asia",
                                     "China"};

}  // namespace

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

  auto* panel = new TspSkinPanel(this);
  panel->Skin.SetSkinData(skin);
  pnlPanel = panel;
  pnlPanel->SetName("pnlPanel");
  pnlPanel->SetParent(this);
  pnlPanel->SetBounds(10, 10, 457, 351);
  pnlPanel->SetAnchors({akLeft, akTop, akRight, akBottom});
  pnlPanel->ShowCaption = false;

  Image1 = new TImage(this);
  Image1->SetName("Image1");
  Image1->SetParent(pnlPanel);
  Image1->SetBounds(10, 10, 40, 40);

  auto label = [&](TWinControl* parent, const char* name, int left, int top, const char* caption) {
    auto* l = new TspSkinStdLabel(this);
    l->Skin.SetSkinData(skin);
    l->SetName(name);
    l->SetParent(parent);
    l->SetLeft(left);
    l->SetTop(top);
    l->SetCaption(caption);
    return static_cast<TLabel*>(l);
  };
  auto bevel = [&](const char* name, int top) {
    auto* b = new TspSkinBevel(this);
    b->Skin.SetSkinData(skin);
    b->SetName(name);
    b->SetParent(pnlPanel);
    b->Shape = bsBottomLine;
    b->SetBounds(10, top, 437, 2);
    return static_cast<TBevel*>(b);
  };

  lblInfo1 = label(pnlPanel, "lblInfo1", 60, 24,
                   "The region codes of the DVD disc and your DVD drive do not meet !");
  lblInfo1->SetAutoSize(false);
  lblInfo1->SetWidth(387);
  lblInfo1->SetAlignment(taCenter);
  spSkinBevel1 = bevel("spSkinBevel1", 60);
  lblDriveRgn = label(pnlPanel, "lblDriveRgn", 20, 72, "Your drive is set to region:");
  lblDriveRegion = label(pnlPanel, "lblDriveRegion", 0, 72, "");
  lblDiscRgn = label(pnlPanel, "lblDiscRgn", 242, 72, "This disc is intended for region:");
  lblDiscRegion = label(pnlPanel, "lblDiscRegion", 0, 72, "");
  for (TLabel* value : {lblDriveRegion, lblDiscRegion}) {
    TFontStyles bold;
    bold.Include(fsBold);
    value->Font()->SetStyle(bold);
  }

  // Two columns of the six regions: labels, and check boxes on a disabled panel.
  auto column = [&](const char* panelName, int left, const char* checksName, const char* labelPrefix,
                    const char* checkPrefix, TPanel** outPanel, TPanel** outChecks) {
    auto* p = new TPanel(this);
    p->SetName(panelName);
    p->SetParent(pnlPanel);
    p->SetBounds(left, 90, 211, 178);
    p->BevelOuter = bvNone;
    p->ShowCaption = false;
    auto* checks = new TPanel(this);
    checks->SetName(checksName);
    checks->SetParent(p);
    checks->SetBounds(3, 5, 18, 168);
    checks->BevelOuter = bvNone;
    checks->ShowCaption = false;
    checks->SetEnabled(false);
    const int labelTops[6] = {6, 30, 67, 96, 126, 156};
    for (int n = 1; n <= 6; ++n) {
      TLabel* l =
          label(p, (labelPrefix + std::to_string(n)).c_str(), 29, labelTops[n - 1], kRegionNames[n - 1]);
      l->SetAutoSize(false);
      l->SetWordWrap(true);
      l->SetWidth(178);
      l->SetHeight(labelTops[n - 1] == 30 ? 30 : 17);
      auto* c = new TspSkinCheckRadioBox(this);
      c->Skin.SetSkinData(skin);
      c->Skin.SetSkinDataName("checkbox");
      c->SetName(checkPrefix + std::to_string(n));
      c->SetParent(checks);
      c->SetBounds(0, (n - 1) * 30, 18, 18);
      c->SetChecked(false);
    }
    *outPanel = p;
    *outChecks = checks;
  };
  column("pnlDriveRgn", 13, "pnlChecksDrive", "lblDriveRgn", "chbDriveRgn", &pnlDriveRgn, &pnlChecksDrive);
  column("pnlDiscRgn", 236, "pnlChecksMedia", "lblDiscRgn", "chbDiscRgn", &pnlDiscRgn, &pnlChecksMedia);

  Label9 = label(pnlPanel, "Label9", 385, 278, "Learn more...");
  Label9->SetAlignment(taRightJustify);
  Label9->SetAnchors({akRight, akBottom});
  Label9->SetCursor(crHandPoint);
  Label9->Font()->SetColor(clNavy);
  {
    TFontStyles underline;
    underline.Include(fsUnderline);
    Label9->Font()->SetStyle(underline);
  }
  Label9->OnClick = [this](TObject* s) { Label9Click(s); };
  spSkinBevel2 = bevel("spSkinBevel2", 301);
  lblInfo2 =
      label(pnlPanel, "lblInfo2", 10, 320, "Would you like to change the regional code of the DVD drive ?");
  lblInfo2->SetAutoSize(false);
  lblInfo2->SetWidth(437);
  lblInfo2->SetAlignment(taCenter);

  auto button = [&](const char* name, int left, const char* caption) {
    auto* b = new TspSkinButton(this);
    b->Skin.SetSkinData(skin);
    b->Skin.SetSkinDataName("button");
    b->SetName(name);
    b->SetParent(this);
    b->SetBounds(left, 371, 160, 25);
    b->SetCaption(caption);
    return static_cast<TButton*>(b);
  };
  btnYes = button("btnYes", 74, "Yes");
  btnNo = button("btnNo", 244, "No");
  btnYes->OnClick = [this](TObject* s) { btnYesClick(s); };
  btnNo->OnClick = [this](TObject* s) { btnNoClick(s); };

  siLang1->SetDispatcher(LangDispatcher());
  TranslateForm(this, siLang1);
  // Each value stands 6 pixels right of its caption, however wide the translated caption is.
  lblDriveRegion->SetLeft(lblDriveRgn->Left() + lblDriveRgn->Width() + 6);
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
  if (RegionHelpHandler) RegionHelpHandler("::/TwinDisc/region.htm");
}

TRegionMatch MatchRegions(std::uint8_t DriveMask, std::int32_t RegionEnable) {
  TRegionMatch m{};
  m.DriveRegions = static_cast<std::uint8_t>(~(DriveMask | 0xC0));
  if (m.DriveRegions == 0) m.DriveRegions = 0xFF;
  m.DiscRegions = static_cast<std::uint8_t>(~(RegionEnable & 0xFF));
  m.Match = (m.DriveRegions & m.DiscRegions) != 0;
  return m;
}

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
      if (auto* c = dynamic_cast<TCheckBox*>(Notice->FindComponent(side.check + std::to_string(n))))
        c->SetChecked(true);
      if (auto* l = dynamic_cast<TLabel*>(Notice->FindComponent(side.label + std::to_string(n)))) {
        TFontStyles style = l->Font()->Style();
        style.Include(fsBold);
        l->Font()->SetStyle(style);
      }
    }
  }
}
