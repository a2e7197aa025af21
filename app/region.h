// The region notice: the DVD's regions and the source drive's do not meet; shall the drive's region
// be changed? The filler finds the numbered check boxes and labels by name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "components/form_shadow.h"
#include "platform/i18n/lang.h"
#include "platform/skin/skinctrls.h"
#include "platform/vcl/vcl.h"

class TfrmRegion : public koa::vcl::TForm {
 public:
  explicit TfrmRegion(koa::vcl::TComponent* AOwner);
  ~TfrmRegion() override;

  koa::skin::TspDynamicSkinForm* spDynamicSkinForm1;
  koa::components::TZUTFormShadow* ZUTFormShadow1;
  koa::i18n::TsiLang* siLang1;
  koa::vcl::TPanel* pnlPanel;
  koa::vcl::TImage* Image1;
  koa::vcl::TLabel* lblInfo1;
  koa::vcl::TBevel* spSkinBevel1;
  koa::vcl::TLabel* lblDriveRgn;
  koa::vcl::TLabel* lblDriveRegion;
  koa::vcl::TLabel* lblDiscRgn;
  koa::vcl::TLabel* lblDiscRegion;
  koa::vcl::TPanel* pnlDriveRgn;
  koa::vcl::TPanel* pnlChecksDrive;
  koa::vcl::TPanel* pnlDiscRgn;
  koa::vcl::TPanel* pnlChecksMedia;
  koa::vcl::TLabel* Label9;
  koa::vcl::TBevel* spSkinBevel2;
  koa::vcl::TLabel* lblInfo2;
  koa::vcl::TButton* btnYes;
  koa::vcl::TButton* btnNo;

  void LoadStrings() {}
  void btnYesClick(koa::vcl::TObject* Sender);
  void btnNoClick(koa::vcl::TObject* Sender);
  void Label9Click(koa::vcl::TObject* Sender);
};

extern TfrmRegion* frmRegion;

// The regions the drive and the disc allow (bit n: region n + 1), as the region check compares them.
// DriveMask is the drive's RPC mask (a set bit forbids the region; 0 when it could not be read), and
// RegionEnable the engine's disc mask (its low byte, a set bit forbids). A drive that allows none of
// regions 1 to 6 (no region set yet) counts as allowing every region.
struct TRegionMatch {
  std::uint8_t DriveRegions;
  std::uint8_t DiscRegions;
  bool Match;  // some region is allowed by both
};
TRegionMatch MatchRegions(std::uint8_t DriveMask, std::int32_t RegionEnable);
// Ticks and emboldens the regions 1 to 6 of each mask on the notice, found by name, and puts the
// highest of each into its value label.
void FillRegionNotice(TfrmRegion* Notice, std::uint8_t DriveRegions, std::uint8_t DiscRegions);
// What "Learn more..." opens: the main window's help with the region topic. Set by the main window.
extern std::function<void(const std::string& Topic)> RegionHelpHandler;
