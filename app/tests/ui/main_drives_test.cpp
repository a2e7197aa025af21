// The main window's drives and target disc offscreen, over the real disc writer with two file-backed
// pseudo-drives: disc types, states and capacities from their media descriptions, media changes
// through the message loop, and device-change broadcasts from an injected event source.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <deque>
#include <filesystem>
#include <fstream>

#include "app/common_data.h"
#include "app/koa_registry.h"
#include "app/msg_dlg.h"
#include "app/tests/ui/program_env.h"
#include "app/workflow/disc_kinds.h"
#include "app/workflow/windows/copy_process.h"
#include "app/workflow/windows/main_form.h"
#include "engine/tests/engine_test_support.h"
#include "engine/tests/fixtures/dvd_fixture.h"
#include "platform/vcl/forms.h"
#include "platform/win32/system/clock.h"

using namespace koa::vcl;
namespace fs = std::filesystem;
using koa::sys::DeviceEvent;
using koa::sys::DeviceEventKind;

namespace {

// Events a test sends, readable on an eventfd as udev's would be.
class TestEventSource final : public koa::sys::DeviceEventSource {
 public:
  TestEventSource() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~TestEventSource() override { close(fd_); }
  int Fd() const override { return fd_; }
  std::vector<DeviceEvent> Read() override {
    std::uint64_t n;
    (void)!read(fd_, &n, sizeof n);
    std::vector<DeviceEvent> out(pending.begin(), pending.end());
    pending.clear();
    return out;
  }
  void Send(DeviceEvent e) {
    pending.push_back(std::move(e));
    std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
  std::deque<DeviceEvent> pending;

 private:
  int fd_;
};
TestEventSource* events = nullptr;

struct Env : ::testing::Environment {
  void SetUp() override {
    home = UseOwnRegistryAndHome("drives-home");
    discs = koa::engine::test::ScratchDir("discs");
    first = discs + "/first.iso";
    second = discs + "/second.iso";
    setenv("KOA_WRITER_DRIVES", ("stdio:" + first + ";stdio:" + second).c_str(), 1);
    TDeviceBroadcasts::SetSource([] {
      auto s = std::make_unique<TestEventSource>();
      events = s.get();
      return s;
    });
  }
  static inline std::string home, discs, first, second;
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

void Describe(const std::string& image, const std::string& text) {
  std::ofstream(image + ".media.tmp") << text;
  fs::rename(image + ".media.tmp", image + ".media");
}

template <class Pred>
bool RunUntil(Pred pred, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!pred() && t.elapsed() < ms) Application->ProcessMessages();
  return pred();
}

void RunFor(int ms) {
  RunUntil([] { return false; }, ms);
}

struct App {
  TApplication app{"test"};
  App() {
    KOARegistry(HKEY_CURRENT_USER, MakerKeyPath).DeleteKey("DiscTwin");
    app.SetTitle("KOA Disc Twin");
    app.CreateForm(dmCommon);
    app.CreateForm(frmMain);
    frmMain->Show();
    // The start timer lists both pseudo-drives and selects the first in both lists.
    EXPECT_TRUE(RunUntil([] { return frmMain->DeviceChangeEnabled; }));
  }
};

TEST(MainDrives, TargetDiscFieldsFollowTheDiscInTheDrive) {
  Describe(Env::first, "profile=0x11\nstate=blank\n");
  Describe(Env::second, "profile=0x11\nstate=blank\n");
  App a;
  ASSERT_EQ(frmMain->DriveCount, 2);
  struct Case {
    const char* media;
    const char* type;
    const char* state;
    const char* status;
    const char* problem;
    bool usable;
    double capacity;  // checked while usable
  } cases[] = {
      // A blank DVD-R without a known capacity: the DVD default.
      {"profile=0x11\nstate=blank\n", "DVD-R", "Disc Empty", "Disc is ready for burning", "", true, 4474.88},
      {"profile=0x11\nstate=full\n", "DVD-R", "Disc Closed", "Disc is not writable", "Disc is not writable",
       false, 0},
      {"profile=0x14\nstate=appendable\ncapacity=2295104\n", "DVD-RW", "Disc Open", "Erase needed", "", true,
       4483},
      {"profile=0x1a\nstate=full\n", "DVD+RW", "Disc Closed", "Erase needed", "", true, 4474.88},
      {"profile=0x1a\nstate=unformatted\n", "DVD+RW", "DVDBD Formattable", "Disc is ready for burning", "",
       true, 4474.88},
      {"profile=0x2b\nstate=blank\n", "DVD Double Layer", "Disc Empty", "Disc is ready for burning", "", true,
       8089.6},
      {"profile=0x41\nstate=blank\ncapacity=12219392\n", "BD-R", "Disc Empty", "Disc is ready for burning",
       "", true, 23866},
      {"profile=0x09\nstate=blank\n", "CD-R", "Disc Empty", "Disc is ready for burning", "", true, 702},
      // Named by the writer's table, and not writable: libburn does not write DVD+RW DL.
      {"profile=0x2a\nstate=blank\n", "DVD+RW Double Layer", "Disc Empty", "Disc is not writable",
       "Disc is not writable", false, 0},
      {"profile=0x10\nstate=full\n", "DVD-ROM", "Disc Closed", "Disc is not writable", "Disc is not writable",
       false, 0},
      {"profile=0x50\nstate=full\n", "Unknown", "Disc Closed", "Disc is not writable", "Disc is not writable",
       false, 0},
      {"state=none\n", "No Disc", "", "No disc", "No disc", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media);
    Describe(Env::second, c.media);
    // Picking the second drive in the target list reads its disc at once.
    frmMain->SelectEntry(frmMain->cmbOutput, 2);
    EXPECT_EQ(frmMain->WriterDriveIndex, 1);
    EXPECT_FALSE(frmMain->WaitingForMedia);
    EXPECT_TRUE(frmMain->pnlCmbOutput->Enabled());
    EXPECT_EQ(frmMain->DiscTypeName, c.type);
    EXPECT_EQ(frmMain->DiscStateName, c.state);
    EXPECT_EQ(frmMain->DestinationStatus, c.status);
    EXPECT_EQ(frmMain->DestinationProblem, c.problem);
    EXPECT_EQ(frmMain->DestinationUsable, c.usable);
    if (c.usable) {
      EXPECT_DOUBLE_EQ(frmMain->DiscCapacity, c.capacity);
    }
  }
  // Another disc put into the target drive: the writer's event reaches the window through the
  // message loop, and the fields follow.
  Describe(Env::second, "profile=0x11\nstate=blank\ncapacity=2298496\n");
  EXPECT_TRUE(RunUntil([] { return frmMain->DiscTypeName == "DVD-R"; }));
  EXPECT_EQ(frmMain->DestinationStatus, "Disc is ready for burning");
  EXPECT_DOUBLE_EQ(frmMain->DiscCapacity, 4489);
  // A disc changing in a drive that is not the writer's current one goes unnoticed.
  Describe(Env::first, "state=none\n");
  RunFor(700);
  EXPECT_EQ(frmMain->DiscTypeName, "DVD-R");

  // A writer error after a wait is shown once, as an error with help; Help opens the code's
  // troubleshooting page. No error, no message.
  std::vector<std::string> shown;
  OnMsgDlgShown = [&](TfrmMsgDlg& d) {
    shown.push_back(d.Label1->Caption());
    d.SetModalResult(d.Button2Result);  // "Help"
  };
  frmMain->TroubleshootingViewer = "true";
  EXPECT_TRUE(frmMain->WaitForWriter());
  EXPECT_TRUE(shown.empty());
  frmMain->DataWriter->SetDriveNum(7);  // no such drive
  EXPECT_TRUE(frmMain->WaitForWriter());
  EXPECT_EQ(shown, std::vector<std::string>{"Invalid parameter(argument)."});
  EXPECT_NE(frmMain->TroubleshootingViewerPid, 0u);
  OnMsgDlgShown = nullptr;
}

TEST(MainDrives, DeviceBroadcastsReachTheListsAndTheTargetWaitsForItsDisc) {
  Describe(Env::first, "profile=0x11\nstate=blank\n");
  Describe(Env::second, "state=none\n");
  App a;
  ASSERT_NE(events, nullptr);
  const std::string first = "stdio:" + Env::first, second = "stdio:" + Env::second;
  frmMain->SelectEntry(frmMain->cmbOutput, 2);
  ASSERT_EQ(frmMain->DiscType, 0);
  ASSERT_EQ(frmMain->DestinationProblem, "No disc");

  // Which broadcasts name a drive: only media changes of a volume.
  {
    koa::sys::DeviceBroadcast media = koa::sys::BroadcastOf({DeviceEventKind::MediaArrived, "/dev/sr3"});
    koa::sys::DeviceBroadcast drive = koa::sys::BroadcastOf({DeviceEventKind::DriveArrived, "/dev/sr3"});
    koa::sys::DeviceBroadcast other = media;
    other.volume.dbcv_devicetype = 5;
    auto letter = [](koa::sys::DeviceBroadcast& b) {
      TMessage m;
      m.Msg = WM_DEVICECHANGE;
      m.WParam = b.event;
      m.LParam = reinterpret_cast<LPARAM>(&b.volume);
      return TfrmMain::VolumeLetter(m);
    };
    EXPECT_EQ(letter(media), "/dev/sr3");
    EXPECT_EQ(letter(drive), "");
    EXPECT_EQ(letter(other), "");
  }

  koa::ManualClock clock;
  koa::ScopedClock use(clock);
  auto deliver = [&](DeviceEventKind kind, const std::string& node) {
    const auto slept = clock.Slept();
    events->Send({kind, node});
    // Handled once the window has waited its second for the system.
    return RunUntil(
        [&] { return events->pending.empty() && clock.Slept() - slept >= std::chrono::seconds(1); });
  };

  // Broadcasts before the start timer enabled them are ignored.
  frmMain->DeviceChangeEnabled = false;
  events->Send({DeviceEventKind::MediaArrived, second});
  RunFor(100);
  EXPECT_TRUE(events->pending.empty());
  EXPECT_FALSE(frmMain->WaitingForMedia);
  EXPECT_EQ(clock.Slept(), std::chrono::nanoseconds(0));
  frmMain->DeviceChangeEnabled = true;

  // A disc put into the empty target drive: the panel waits for it. This writer raises nothing
  // (its tray stays open), so the fallback timer reads the drive a second later.
  Describe(Env::second, "profile=0x11\nstate=blank\n");
  EXPECT_TRUE(RunUntil([] { return frmMain->DiscTypeName == "DVD-R"; }));
  frmMain->DataWriter->Eject();
  EXPECT_TRUE(RunUntil([] { return frmMain->DiscTypeName == "No Disc"; }));
  ASSERT_TRUE(deliver(DeviceEventKind::MediaArrived, second));
  EXPECT_TRUE(frmMain->WaitingForMedia);
  EXPECT_FALSE(frmMain->pnlCmbOutput->Enabled());
  EXPECT_TRUE(frmMain->tmrMediaChange->Enabled());
  EXPECT_EQ(frmMain->DiscTypeName, "");
  RunFor(600);
  EXPECT_TRUE(frmMain->WaitingForMedia);
  clock.Advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(RunUntil([] { return !frmMain->WaitingForMedia; }));
  EXPECT_TRUE(frmMain->pnlCmbOutput->Enabled());
  EXPECT_FALSE(frmMain->tmrMediaChange->Enabled());
  EXPECT_EQ(frmMain->DiscTypeName, "No Disc");
  // The tray closed: the writer's own event brings the disc.
  frmMain->DataWriter->TrayClose();
  EXPECT_TRUE(RunUntil([] { return frmMain->DiscTypeName == "DVD-R"; }));
  EXPECT_TRUE(frmMain->DestinationUsable);

  // An arrival while a disc is known changes nothing on the target side.
  ASSERT_TRUE(deliver(DeviceEventKind::MediaArrived, second));
  EXPECT_FALSE(frmMain->WaitingForMedia);
  EXPECT_FALSE(frmMain->tmrMediaChange->Enabled());
  // A new drive, or a drive the lists do not have selected, is no concern of theirs: neither list
  // reads its drive again.
  frmMain->InputStatusText = "stale";
  ASSERT_TRUE(deliver(DeviceEventKind::DriveArrived, first));
  ASSERT_TRUE(deliver(DeviceEventKind::DriveRemoved, second));
  ASSERT_TRUE(deliver(DeviceEventKind::MediaRemoved, "/dev/sr9"));
  EXPECT_EQ(frmMain->InputStatusText, "stale");
  EXPECT_EQ(frmMain->DiscTypeName, "DVD-R");

  // The target disc taken out: the disc is read again at once.
  Describe(Env::second, "state=none\n");
  ASSERT_TRUE(deliver(DeviceEventKind::MediaRemoved, second));
  EXPECT_EQ(frmMain->DiscTypeName, "No Disc");
  EXPECT_EQ(frmMain->DestinationProblem, "No disc");

  // The source disc taken out: the source entry is selected again, which reads the drive anew.
  ASSERT_EQ(EntryAt(*frmMain->cmbInput->Items(), frmMain->cmbInput->ItemIndex())->Device, first);
  frmMain->InputStatusText = "stale";
  ASSERT_TRUE(deliver(DeviceEventKind::MediaRemoved, first));
  EXPECT_EQ(frmMain->InputStatusText, "No DVD to copy");
  EXPECT_FALSE(frmMain->SourceLostDuringCopy);

  // ... and while a copy runs: the copy learns of it, the preview stops, the list waits.
  frmCopyProcess->Show();
  frmMain->InputStatusText = "stale";
  frmMain->acPlay->SetEnabled(true);
  ASSERT_TRUE(deliver(DeviceEventKind::MediaRemoved, first));
  EXPECT_TRUE(frmMain->SourceLostDuringCopy);
  EXPECT_FALSE(frmMain->acPlay->Enabled());
  EXPECT_EQ(frmMain->InputStatusText, "stale");
  frmCopyProcess->Hide();
}

}  // namespace
