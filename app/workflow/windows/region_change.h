// The dialog that changes a drive's region (the region mask and the change itself are the drive's:
// devices/cdromcomm.h, platform/win32/devices/cdrom.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/i18n/lang.h"
#include "platform/vcl/vcl.h"

// Lets the user set the drive's region: shows its regions and the changes it has left, asks for
// confirmation (a change is counted by the drive and cannot be undone) and sends it. True only
// when the drive took a new region.
bool ShowRegionDialog(const std::string& Drive);

// The dialog ShowRegionDialog shows.
class TfrmRegionChange : public koa::vcl::TForm {
 public:
  TfrmRegionChange(koa::vcl::TComponent* AOwner, std::uint8_t RegionMask, int ChangesLeft);
  ~TfrmRegionChange() override;
  koa::i18n::TsiLang* siLang1;
  koa::vcl::TLabel* lblCurrent;
  koa::vcl::TLabel* lblChangesLeft;
  koa::vcl::TComboBox* cmbRegion;  // regions 1 to 8
  koa::vcl::TButton* btnChange;
  koa::vcl::TButton* btnCancel;
  int Region() const { return cmbRegion->ItemIndex() + 1; }
};

// Tests drive the dialog from here once it is shown.
extern std::function<void(TfrmRegionChange&)> OnRegionChangeShown;
