/*
 * Builds the region dialog in code from the drive's region mask and change count, then runs the
 * change. ShowRegionDialog reads the drive's state and shows the dialog modally. While the dialog
 * still exists, it builds the confirmation question from the dialog's translations. Only after a
 * Yes in the message box does it send the chosen region to the drive. When OnRegionChangeShown is
 * set, it is called once the modal loop runs, so it can operate the shown dialog. An empty drive
 * name, a failed read, a cancel or a No each return false.
 */
#include "app/workflow/windows/region_change.h"

#include <QTimer>

#include "app/common_data.h"
#include "app/form_texts.h"
#include "app/msg_dlg.h"
#include "app/shared_helpers.h"
#include "platform/win32/devices/cdrom.h"

using namespace koa::vcl;

std::function<void(TfrmRegionChange&)> OnRegionChangeShown;

TfrmRegionChange::TfrmRegionChange(TComponent* AOwner, std::uint8_t RegionMask, int ChangesLeft)
    : TForm(AOwner) {
  SetName("frmRegionChange");
  SetCaption("DVD Region");
  SetBorderStyle(bsDialog);
  Position = poMainFormCenter;
  SetClientWidth(360);
  SetClientHeight(150);
  siLang1 = new koa::i18n::TsiLang("TfrmRegionChange");
  siLang1->SetDispatcher(LangDispatcher());

  // Lists the regions whose mask bit is clear, comma-separated. For example, mask 0xFE leaves only
  // bit 0 clear and gives "1". A full mask 0xFF gives an empty string, which is shown as the "none
  // set" text.
  std::string regions;
  for (int n = 1; n <= 8; ++n)
    if (!(RegionMask & (1u << (n - 1)))) regions += (regions.empty() ? "" : ", ") + std::to_string(n);
  auto label = [&](const char* name, int top, const std::string& caption) {
    auto* l = new TLabel(this);
    l->SetName(name);
    l->SetParent(this);
    l->SetBounds(12, top, 336, 17);
    l->SetCaption(caption);
    return l;
  };
  lblCurrent = label("lblCurrent", 12,
                     TranslateText(siLang1, "msgDriveRegions", "Regions the drive plays:") + " " +
                         (regions.empty() ? TranslateText(siLang1, "msgNoRegion", "none set") : regions));
  lblChangesLeft = label(
      "lblChangesLeft", 34,
      TranslateText(siLang1, "msgChangesLeft", "Region changes left:") + " " + std::to_string(ChangesLeft));
  cmbRegion = new TComboBox(this);
  cmbRegion->SetName("cmbRegion");
  cmbRegion->SetParent(this);
  cmbRegion->SetStyle(csDropDownList);
  cmbRegion->SetBounds(12, 64, 336, 22);
  for (int n = 1; n <= 8; ++n)
    cmbRegion->Items()->Add(TranslateText(siLang1, "msgRegion", "Region") + " " + std::to_string(n));
  // Preselects the first region whose bit is clear; with every bit set it falls back to index 0,
  // region 1.
  int first = 0;
  while (first < 8 && (RegionMask & (1u << first))) ++first;
  cmbRegion->SetItemIndex(first < 8 ? first : 0);
  auto button = [&](const char* name, int left, const std::string& caption, TModalResult result) {
    auto* b = new TButton(this);
    b->SetName(name);
    b->SetParent(this);
    b->SetBounds(left, 112, 110, 25);
    b->SetCaption(caption);
    b->ModalResult = result;
    return b;
  };
  btnChange = button("btnChange", 120, TranslateText(siLang1, "msgChange", "Change"), mrOk);
  btnCancel = button("btnCancel", 238, TranslateText(siLang1, "msgCancel", "Cancel"), mrCancel);
  btnChange->SetEnabled(ChangesLeft > 0);
  TranslateForm(this, siLang1);
}

TfrmRegionChange::~TfrmRegionChange() {
  BeginDestruction();
  delete siLang1;
}

bool ShowRegionDialog(const std::string& Drive) {
  if (Drive.empty()) return false;
  koa::sys::DriveRpcState state;
  if (!koa::sys::ReadDriveRpcState(Drive, &state)) return false;
  int region = 0;
  std::string question;
  {
    TfrmRegionChange dlg(Application ? Application->MainForm() : nullptr, state.regionMask,
                         state.userChangesLeft);
    // A zero-delay timer fires only once ShowModal's event loop is running, so the hook sees the
    // dialog already shown.
    if (OnRegionChangeShown) QTimer::singleShot(0, [&dlg] { OnRegionChangeShown(dlg); });
    // The Change button is already disabled without changes left, but the count is checked here as
    // well, so no question is asked.
    if (dlg.ShowModal() != mrOk || state.userChangesLeft <= 0) return false;
    region = dlg.Region();
    // Counted by the drive for good: asked once more before it is sent.
    question = TranslateText(dlg.siLang1, "msgConfirmRegion", "Set the drive to region") + " " +
               std::to_string(region) + "? " +
               TranslateText(dlg.siLang1, "msgChangesAfter", "Region changes left after this:") + " " +
               std::to_string(state.userChangesLeft - 1) + ". " +
               TranslateText(dlg.siLang1, "msgNoUndo", "The change cannot be undone.");
  }
  if (ShowMessageBox(Application ? Application->Title() : std::string(), question, 3, 2) != mrYes)
    return false;
  return koa::sys::SetDriveRegion(Drive, region);
}
