// The drive functions by device node through a recording drive device, and the region change with
// its dialog and confirmation.
#include "app/workflow/devices/cdromcomm.h"

#include <gtest/gtest.h>

#include <QTimer>

#include "app/common_data.h"
#include "app/msg_dlg.h"
#include "app/workflow/windows/region_change.h"
#include "platform/win32/devices/cdrom.h"

using namespace koa::vcl;

namespace {

// State shared between the fixture and every Device opened on it. It outlives each Device and
// records what the code under test sent.
struct Drive {
  // This is copied into the buffer of every read whose opcode is 0xA4.
  std::vector<uint8_t> rpc;  // REPORT KEY reply
  // One byte vector per write command, holding its data block.
  std::vector<std::vector<uint8_t>> sent;
  // This counts every open attempt, including those for nodes that get no device.
  int opens = 0;
  // When true, every write command reports failure, but its data is still recorded in sent.
  bool refuse = false;
};

// A drive device without hardware. Reads are zero-filled first, then an opcode 0xBD read gets 0x10
// in byte 1 and an opcode 0xA4 read gets rpc. Writes are recorded in the shared Drive.
class Device final : public koa::sys::DriveDevice {
 public:
  explicit Device(Drive* d) : d_(d) {}
  bool Command(const std::array<uint8_t, 12>& cdb, std::span<uint8_t> data, bool fromDevice, int) override {
    if (fromDevice) {
      std::fill(data.begin(), data.end(), 0);
      if (cdb[0] == 0xBD) data[1] = 0x10;
      // The copy is bounded by the shorter of reply and buffer, so a short buffer takes a prefix
      // and a short reply leaves the rest zero.
      if (cdb[0] == 0xA4) std::copy_n(d_->rpc.begin(), std::min(d_->rpc.size(), data.size()), data.begin());
      return true;
    }
    // The write is recorded before refuse is checked, so the refusing row still expects exactly
    // one send.
    d_->sent.emplace_back(data.begin(), data.end());
    return !d_->refuse;
  }
  bool Eject() override { return true; }
  bool CloseTray() override { return true; }

 private:
  Drive* d_;
};

class Cdromcomm : public ::testing::Test {
 protected:
  // The application and dmCommon are made first, so the dialogs can be created. The opener makes a
  // Device only for "/dev/sr0". Every other node counts as an open and gets null.
  void SetUp() override {
    app_ = std::make_unique<TApplication>("test");
    app_->CreateForm(dmCommon);
    previous_ = koa::sys::SetDriveDeviceOpener(
        [this](const std::string& node) -> std::unique_ptr<koa::sys::DriveDevice> {
          ++drive_.opens;
          return node == "/dev/sr0" ? std::make_unique<Device>(&drive_) : nullptr;
        });
  }
  void TearDown() override {
    // The opener saved in SetUp is put back, so later tests do not open this fixture's Drive.
    koa::sys::SetDriveDeviceOpener(previous_);
    // The hooks are cleared, because their lambdas capture the answers of a finished test.
    OnRegionChangeShown = nullptr;
    OnMsgDlgShown = nullptr;
    app_.reset();
  }
  // The region dialog picks region and presses button; the confirmation answers with confirm.
  void Answer(int region, bool change, bool confirm) {
    OnRegionChangeShown = [=](TfrmRegionChange& d) {
      // region is 1-based and the combo box index is 0-based, so region 2 selects item 1.
      d.cmbRegion->SetItemIndex(region - 1);
      (change ? d.btnChange : d.btnCancel)->Click();
    };
    OnMsgDlgShown = [=](TfrmMsgDlg& d) {
      TfrmMsgDlg* dlg = &d;
      // The click is queued on the event loop with a zero delay instead of being made inside the
      // hook.
      QTimer::singleShot(0, [dlg, confirm] { (confirm ? dlg->MyButton1 : dlg->MyButton2)->Click(); });
    };
  }
  Drive drive_;
  koa::sys::DriveDeviceOpener previous_;
  std::unique_ptr<TApplication> app_;
};

TEST_F(Cdromcomm, EmptyNamesAndUnknownDrives) {
  EXPECT_EQ(GetTrayState(""), -1);
  EXPECT_EQ(GetDriveRegionMask(""), 0);
  EXPECT_FALSE(ShowRegionDialog(""));
  OpenTray("");
  // None of the four calls with an empty name tried to open a device.
  EXPECT_EQ(drive_.opens, 0);  // nothing was opened
  EXPECT_EQ(GetTrayState("/dev/sr9"), -1);
  EXPECT_EQ(GetDriveRegionMask("/dev/sr9"), 0);
  EXPECT_FALSE(ShowRegionDialog("/dev/sr9"));
  // The known node opens a Device, and its zero-filled reply with byte 1 set gives tray state 1.
  EXPECT_EQ(GetTrayState("/dev/sr0"), 1);
}

TEST_F(Cdromcomm, RegionChangeOnlyWhenConfirmedAndTaken) {
  // Region 1 set, four user changes left.
  drive_.rpc = {0, 6, 0, 0, 0x04, 0xFE, 1, 0};
  // The mask is the reply's byte 5.
  EXPECT_EQ(GetDriveRegionMask("/dev/sr0"), 0xFE);
  struct Row {
    int region;
    bool change, confirm, refuse;
    bool result;
    bool sent;
  };
  const Row rows[] = {
      {2, true, true, false, true, true},     // confirmed: SEND KEY with region 2's mask
      {2, true, false, false, false, false},  // not confirmed
      {2, false, true, false, false, false},  // cancelled in the dialog
      {3, true, true, true, false, true},     // the drive refuses
  };
  for (const auto& r : rows) {
    drive_.sent.clear();
    drive_.refuse = r.refuse;
    Answer(r.region, r.change, r.confirm);
    EXPECT_EQ(ShowRegionDialog("/dev/sr0"), r.result);
    ASSERT_EQ(drive_.sent.size(), r.sent ? 1u : 0u);
    if (r.sent) {
      // The byte sent is the mask with only the chosen region's bit cleared. Region 2 gives ~0x02
      // = 0xFD, and region 3 gives 0xFB.
      EXPECT_EQ(drive_.sent[0][4], static_cast<uint8_t>(~(1u << (r.region - 1))));
    }
  }
  // No changes left: the dialog cannot change anything.
  drive_.rpc[4] = 0x18;
  drive_.sent.clear();
  bool enabled = true;
  OnRegionChangeShown = [&](TfrmRegionChange& d) {
    enabled = d.btnChange->Enabled();
    // The label must show a count of 0.
    EXPECT_NE(d.lblChangesLeft->Caption().find(" 0"), std::string::npos);
    d.btnCancel->Click();
  };
  EXPECT_FALSE(ShowRegionDialog("/dev/sr0"));
  EXPECT_FALSE(enabled);
  EXPECT_TRUE(drive_.sent.empty());
}

}  // namespace
