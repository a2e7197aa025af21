// Cdromcomm: the drive functions that bypass the disc writer, for a drive named by its device node:
// tray state and door, the drive's region mask, and the dialog that changes the drive's region.
#pragma once

#include <cstdint>
#include <string>

#include "platform/i18n/lang.h"
#include "platform/vcl/vcl.h"

// 1 door open, 0 closed, -1 when the drive cannot be asked (an empty name among them).
int GetTrayState(const std::string& Drive);
void OpenTray(const std::string& Drive);
void CloseTray(const std::string& Drive);
// The drive's RPC region mask (a set bit forbids the region); 0 when it cannot be read.
std::uint8_t GetDriveRegionMask(const std::string& Drive);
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
