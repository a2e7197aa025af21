// The main window's drive tray and region: the eject buttons, and the region check of the source
// drive's region setting against the regions the opened disc allows, with the region notice and
// the drive's region change.
#include "app/msg_dlg.h"
#include "app/region.h"
#include "app/workflow/devices/cdromcomm.h"
#include "app/workflow/source_info.h"
#include "app/workflow/windows/main_form.h"
#include "app/workflow/windows/region_change.h"

using namespace koa::vcl;

bool TfrmMain::RegionCheck(const std::string& DvdFolder) {
  SourceInfo* entry = EntryAt(*cmbInput->Items(), cmbInput->ItemIndex());
  if (!IsDiscDriveRoot(DvdFolder) || !entry || entry->Kind != DriveEntry) return true;
  const std::string drive = entry->Device;
  const TRegionMatch m = MatchRegions(GetDriveRegionMask(drive), Shrinker->RegionEnable());
  if (m.Match) return true;
  if (!frmRegion) {
    frmRegion = new TfrmRegion(Application);
    frmRegion->LoadStrings();
  }
  RegionHelpHandler = [this](const std::string& Topic) { ShowHelp(Topic); };
  FillRegionNotice(m.DriveRegions, m.DiscRegions);
  const int answer = frmRegion->ShowModal();
  delete frmRegion;
  frmRegion = nullptr;
  if (Application) Application->ProcessMessages();
  return answer == mrYes ? ChangeDriveRegion(drive) : false;
}

void TfrmMain::FillRegionNotice(std::uint8_t DriveRegions, std::uint8_t DiscRegions) {
  ::FillRegionNotice(frmRegion, DriveRegions, DiscRegions);
}

bool TfrmMain::ChangeDriveRegion(const std::string& Drive) {
  const bool changed = ShowRegionDialog(Drive);
  if (!changed) {
    ShowMessageBox(AppTitleText, msgRegionNoChange, miWarning, mbOk);
    if (Application) Application->ProcessMessages();
  }
  return changed;
}

void TfrmMain::btnEjectClick(TObject* Sender) {
  if (!IsWinNT) return;
  TspZUTSkinComboBox* list = Sender == btnInputEject ? cmbInput : cmbOutput;
  SourceInfo* entry = EntryAt(*list->Items(), list->ItemIndex());
  if (!entry || entry->Kind != DriveEntry) return;
  if (entry->Device.rfind("stdio:", 0) == 0) {
    // A file-backed pseudo-drive has no door to ask: its tray is the disc writer's, and only the
    // writer's current drive can be moved.
    if (list->ItemIndex() - 1 != WriterDriveIndex) return;
    if (list == cmbInput || list->ItemIndex() == cmbInput->ItemIndex()) frameDVDPlayer->CloseDvd();
    WaitForWriter();
    if (DiscType == 0) {
      DataWriter->TrayClose();
    } else {
      DataWriter->Eject();
    }
    WaitForWriter();
    return;
  }
  switch (GetTrayState(entry->Device)) {
    case 0:
      // Both lists hold the drives in the same order: the same index is the source drive.
      if (list == cmbInput || list->ItemIndex() == cmbInput->ItemIndex()) frameDVDPlayer->CloseDvd();
      OpenTray(entry->Device);
      break;
    case 1:
      CloseTray(entry->Device);
      break;
    default:
      break;
  }
}
