// The main window's region check on a drive of a fake drive table: the drive's RPC state through the
// drive-device seam, the disc's regions from a scripted engine, the notice and the answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QLocale>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "app/common_data.h"
#include "app/msg_dlg.h"
#include "app/region.h"
#include "app/workflow/devices/cdromcomm.h"
#include "app/workflow/source_info.h"
#include "app/workflow/tests/engine_double.h"
#include "app/workflow/windows/input_size.h"
#include "app/workflow/windows/main_form.h"
#include "app/workflow/windows/region_change.h"
#include "platform/win32/devices/cdrom.h"
#include "platform/win32/system/drives.h"

using namespace koa::vcl;
namespace fs = std::filesystem;

namespace {

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The fake drive: its RPC mask, its tray (1 open, 0 closed, -1 not answering) and what it was told.
struct DriveState {
  std::uint8_t mask = 0xFE;
  int tray = 0;
  int sends = 0, ejects = 0, closes = 0;
};

struct Rpc final : koa::sys::DriveDevice {
  explicit Rpc(DriveState* d) : d_(d) {}
  bool Command(const std::array<uint8_t, 12>& cdb, std::span<uint8_t> data, bool fromDevice, int) override {
    if (!fromDevice) return ++d_->sends, true;
    std::fill(data.begin(), data.end(), 0);
    if (cdb[0] == 0xA4) data[4] = 0x04, data[5] = d_->mask;
    if (cdb[0] == 0xBD) {
      if (d_->tray < 0) return false;
      data[1] = d_->tray ? 0x10 : 0;
    }
    return true;
  }
  bool Eject() override { return ++d_->ejects, true; }
  bool CloseTray() override { return ++d_->closes, true; }
  DriveState* d_;
};

TEST(RegionCheck, NoticeOnAMismatchOnlyAndTheAnswers) {
  const fs::path dir = fs::temp_directory_path() / ("koa-regioncheck-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "media");
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  struct stat st {};
  stat((dir / "media").c_str(), &st);
  const std::string mm = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  Write(dir / "sys" / "class" / "block" / "sr0" / "dev", mm + "\n");
  Write(dir / "sys" / "class" / "block" / "sr0" / "device" / "type", "5\n");
  Write(dir / "mountinfo", "1 0 " + mm + " / " + (dir / "media").string() + " ro - udf /dev/sr0 ro\n");
  koa::sys::ScopedDriveSources sources({(dir / "mountinfo").string(), (dir / "sys").string(), "/dev"});

  DriveState drive;  // region 1, tray closed
  auto previous =
      koa::sys::SetDriveDeviceOpener([&](const std::string&) -> std::unique_ptr<koa::sys::DriveDevice> {
        return std::make_unique<Rpc>(&drive);
      });
  auto reg = ScriptedCompactor3::Register();
  {
    TApplication app("test");
    app.SetTitle("KOA Disc Twin");
    app.CreateForm(dmCommon);
    app.CreateForm(frmMain);
    frmMain->InputSelectionByCode = true;
    AppendEntry(*frmMain->cmbInput->Items(), DriveEntry, "/dev/sr0 : X", "/dev/sr0");
    frmMain->cmbInput->SetItemIndex(frmMain->cmbInput->Items()->Count() - 1);
    frmMain->InputSelectionByCode = false;
    frmMain->Shrinker->DefaultInterface();
    ASSERT_NE(reg.Last(), nullptr);

    struct Row {
      std::uint8_t drive;
      LONG disc;
      int answer;  // 0: no notice expected; else the notice's button (mrYes / mrNo)
      bool changeConfirmed;
      bool result;
      const char* driveCaption;
      const char* discCaption;
    };
    const Row rows[] = {
        {0xFD, 0xFD, 0, false, true, "", ""},         // both region 2: no notice
        {0xFE, 0xFD, mrNo, false, false, "1", "2"},   // mismatch, "No"
        {0xFE, 0xF5, mrYes, true, true, "1", "4"},    // "Yes", the change confirmed and taken
        {0xFE, 0xFD, mrYes, false, false, "1", "2"},  // "Yes", the change cancelled: the warning
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(int(r.drive) * 1000 + r.disc);
      drive.mask = r.drive;
      reg.Last()->regionEnable = r.disc;
      drive.sends = 0;
      bool noticeShown = false, warned = false;
      std::string driveCaption, discCaption;
      QTimer::singleShot(0, [&] {
        if (!frmRegion) return;
        noticeShown = true;
        driveCaption = frmRegion->lblDriveRegion->Caption();
        discCaption = frmRegion->lblDiscRegion->Caption();
        (r.answer == mrYes ? frmRegion->btnYes : frmRegion->btnNo)->Click();
      });
      OnRegionChangeShown = [&](TfrmRegionChange& d) {
        (r.changeConfirmed ? d.btnChange : d.btnCancel)->Click();
      };
      OnMsgDlgShown = [&](TfrmMsgDlg& d) {
        TfrmMsgDlg* dlg = &d;
        if (d.Label1->Caption() == frmMain->msgRegionNoChange) warned = true;
        QTimer::singleShot(0, [dlg] { dlg->MyButton1->Click(); });
      };
      EXPECT_EQ(frmMain->RegionCheck((dir / "media").string()), r.result);
      EXPECT_EQ(noticeShown, r.answer != 0);
      if (r.answer) {
        EXPECT_EQ(driveCaption, r.driveCaption);
        EXPECT_EQ(discCaption, r.discCaption);
      }
      EXPECT_EQ(drive.sends, r.changeConfirmed ? 1 : 0);
      EXPECT_EQ(warned, r.answer == mrYes && !r.changeConfirmed);
      EXPECT_EQ(frmRegion, nullptr);
    }
    // A folder that is not a drive's root is never checked.
    drive.mask = 0xFE;
    reg.Last()->regionEnable = 0xFD;
    EXPECT_TRUE(frmMain->RegionCheck(dir.string()));

    // The eject button: a closed tray opens, an open one closes, a silent drive is left alone.
    for (auto [tray, ejects, closes] : {std::tuple{0, 1, 0}, std::tuple{1, 0, 1}, std::tuple{-1, 0, 0}}) {
      drive = DriveState{};
      drive.tray = tray;
      frmMain->btnEjectClick(frmMain->btnInputEject);
      EXPECT_EQ(drive.ejects, ejects) << tray;
      EXPECT_EQ(drive.closes, closes) << tray;
    }
    // Not on a drive entry of the output list: nothing.
    drive = DriveState{};
    frmMain->btnEjectClick(frmMain->btnOutputEject);
    EXPECT_EQ(drive.ejects + drive.closes, 0);
    OnRegionChangeShown = nullptr;
    OnMsgDlgShown = nullptr;
  }
  koa::sys::SetDriveDeviceOpener(previous);
  fs::remove_all(dir);
}

// After a large DVD was opened the output-size dialog offers a double-layer disc: the answer picks the
// output size and "Show this dialog in future" is kept; a source of 6 GB or less, or the user's "not
// again", shows nothing.
TEST(InputSizeDialog, OffersTheDoubleLayerDiscForALargeSourceUntilToldNotTo) {
  const fs::path dir = fs::temp_directory_path() / ("koa-inputsize-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("KOA_REGISTRY_DIR", (dir / "registry").c_str(), 1);
  auto reg = ScriptedCompactor3::Register();
  {
    TApplication app("test");
    app.SetTitle("KOA Disc Twin");
    app.CreateForm(dmCommon);
    app.CreateForm(frmMain);
    frmMain->Shrinker->DefaultInterface();
    ASSERT_NE(reg.Last(), nullptr);
    ASSERT_NE(frmInputSize, nullptr);
    const struct {
      LONG kb;
      bool shown;  // the dialog shows; the user then takes the double-layer disc and unticks the box
      const char* size;
      int outputSize;
      bool showSetting;
    } rows[] = {
        {6 * 1024 * 1024, false, "", 0, true},  // 6.0 GB: not larger than 6
        {7654321, true, "7,3", 1, false},       // 7.3 GB: the dialog, answered
        {7654321, false, "", 0, false},         // the user said not again
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(r.kb);
      reg.Last()->inputSize = r.kb;
      frmMain->cmbOutputSize->SetItemIndex(0);
      bool shown = false;
      std::string size;
      QTimer::singleShot(0, [&] {
        if (!frmInputSize || !frmInputSize->Visible()) return;
        shown = true;
        size = frmInputSize->lblSize->Caption();
        EXPECT_TRUE(frmInputSize->chbShow->Checked());
        frmInputSize->lblDoubleClick(frmInputSize->lblDouble);  // the double-layer disc's description
        frmInputSize->chbShow->SetChecked(false);
        frmInputSize->btnClose->Click();
      });
      frmMain->tmInputSize->SetEnabled(true);
      frmMain->tmInputSize->OnTimer(frmMain->tmInputSize);
      app.ProcessMessages();  // the answer above has run, whether the dialog showed or not
      EXPECT_FALSE(frmMain->tmInputSize->Enabled());
      EXPECT_EQ(shown, r.shown);
      // The number in the user's locale (the comma stands for its decimal separator).
      EXPECT_EQ(QString::fromStdString(size), QString(r.size).replace(',', QLocale().decimalPoint()));
      EXPECT_EQ(frmMain->cmbOutputSize->ItemIndex(), r.outputSize);
      EXPECT_EQ(ProgramSettings().ReadBool("ShowInputSize", true), r.showSetting);
    }
  }
  unsetenv("KOA_REGISTRY_DIR");
  fs::remove_all(dir);
}

}  // namespace
