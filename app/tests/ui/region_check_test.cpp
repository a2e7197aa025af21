// The main window's region check on a drive of a fake drive table: the drive's RPC state through the
// drive-device seam, the disc's regions from a scripted engine, the notice and the answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QTimer>
#include <filesystem>
#include <fstream>

#include "app/common_data.h"
#include "app/msg_dlg.h"
#include "app/region.h"
#include "app/workflow/cdromcomm.h"
#include "app/workflow/main_form.h"
#include "app/workflow/source_info.h"
#include "app/workflow/tests/engine_double.h"
#include "platform/win32/devices/cdrom.h"
#include "platform/win32/system/drives.h"

using namespace koa::vcl;
namespace fs = std::filesystem;

namespace {

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Rpc final : koa::sys::DriveDevice {
  explicit Rpc(std::uint8_t* mask, int* sends) : mask_(mask), sends_(sends) {}
  bool Command(const std::array<uint8_t, 12>& cdb, std::span<uint8_t> data, bool fromDevice, int) override {
    if (!fromDevice) return ++*sends_, true;
    std::fill(data.begin(), data.end(), 0);
    if (cdb[0] == 0xA4) data[4] = 0x04, data[5] = *mask_;
    return true;
  }
  bool Eject() override { return true; }
  bool CloseTray() override { return true; }
  std::uint8_t* mask_;
  int* sends_;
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

  std::uint8_t driveMask = 0xFE;  // region 1
  int sends = 0;
  auto previous =
      koa::sys::SetDriveDeviceOpener([&](const std::string&) -> std::unique_ptr<koa::sys::DriveDevice> {
        return std::make_unique<Rpc>(&driveMask, &sends);
      });
  auto reg = ScriptedShrink3::Register();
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
      driveMask = r.drive;
      reg.Last()->regionEnable = r.disc;
      sends = 0;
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
      EXPECT_EQ(sends, r.changeConfirmed ? 1 : 0);
      EXPECT_EQ(warned, r.answer == mrYes && !r.changeConfirmed);
      EXPECT_EQ(frmRegion, nullptr);
    }
    // A folder that is not a drive's root is never checked.
    driveMask = 0xFE;
    reg.Last()->regionEnable = 0xFD;
    EXPECT_TRUE(frmMain->RegionCheck(dir.string()));
    OnRegionChangeShown = nullptr;
    OnMsgDlgShown = nullptr;
  }
  koa::sys::SetDriveDeviceOpener(previous);
  fs::remove_all(dir);
}

}  // namespace
