// Drive commands through a recording device: the command blocks sent and the replies read; the
// disc's region byte; udev events classified.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/win32/devices/cdrom.h"
#include "platform/win32/devices/device_monitor.h"

namespace {

namespace fs = std::filesystem;
using namespace koa::sys;

// What FakeDevice saw and how it answers; ok decides command results and tray results alike.
struct Script {
  std::vector<std::array<uint8_t, 12>> cdbs;
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint8_t> reply;
  bool ok = true;
  int ejects = 0, closes = 0;
  int opens = 0;
};

class FakeDevice final : public DriveDevice {
 public:
  explicit FakeDevice(Script* s) : s_(s) {}
  // A read copies at most the smaller of reply and buffer, leaving the rest as the caller set it;
  // a write records the bytes sent.
  bool Command(const std::array<uint8_t, 12>& cdb, std::span<uint8_t> data, bool fromDevice, int) override {
    s_->cdbs.push_back(cdb);
    if (fromDevice)
      std::copy_n(s_->reply.begin(), std::min(s_->reply.size(), data.size()), data.begin());
    else
      s_->sent.emplace_back(data.begin(), data.end());
    return s_->ok;
  }
  // The comma expression counts the call, then returns ok.
  bool Eject() override { return ++s_->ejects, s_->ok; }
  bool CloseTray() override { return ++s_->closes, s_->ok; }

 private:
  Script* s_;
};

class Drive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only /dev/sr0 opens; any other node gives null, as a device that cannot be opened. Every
    // call is counted.
    previous_ = SetDriveDeviceOpener([this](const std::string& node) -> std::unique_ptr<DriveDevice> {
      ++script_.opens;
      if (node != "/dev/sr0") return nullptr;
      return std::make_unique<FakeDevice>(&script_);
    });
  }
  // Restored because the installed opener points at this fixture's script_, which goes with the
  // fixture.
  void TearDown() override { SetDriveDeviceOpener(previous_); }
  Script script_;
  DriveDeviceOpener previous_;
};

using Cdb = std::array<uint8_t, 12>;

TEST_F(Drive, TrayState) {
  const Cdb mechanismStatus{0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0};
  struct Row {
    const char* node;
    std::vector<uint8_t> reply;
    bool ok;
    int expected;
  };
  // 0xEF has every bit but 0x10 and must read closed; a failed command gives -1 even with the open
  // bit; /dev/sr9 gets no device; an empty node never reaches the opener.
  const Row rows[] = {{"/dev/sr0", {0, 0x00}, true, 0}, {"/dev/sr0", {0, 0x10}, true, 1},
                      {"/dev/sr0", {0, 0xEF}, true, 0}, {"/dev/sr0", {0, 0x10}, false, -1},
                      {"/dev/sr9", {}, true, -1},       {"", {}, true, -1}};
  for (const auto& r : rows) {
    // Reset per row, so each row's check sees only its own command.
    script_ = {};
    script_.reply = r.reply;
    script_.ok = r.ok;
    EXPECT_EQ(DriveTrayState(r.node), r.expected)
        << r.node << " " << int(r.reply.size() > 1 ? r.reply[1] : 0);
    if (std::string(r.node) == "/dev/sr0") {
      EXPECT_EQ(script_.cdbs, std::vector<Cdb>{mechanismStatus});
    }
  }
  // script_ was reset for the last row, the empty node, so a count of 0 shows it opened nothing.
  EXPECT_EQ(script_.opens, 0);  // an empty node opens nothing
  EXPECT_TRUE(OpenDriveTray("/dev/sr0"));
  EXPECT_TRUE(CloseDriveTray("/dev/sr0"));
  // The opener gives null, so Eject is never reached and ejects stays 1.
  EXPECT_FALSE(OpenDriveTray("/dev/sr9"));
  EXPECT_EQ(script_.ejects, 1);
  EXPECT_EQ(script_.closes, 1);
}

TEST_F(Drive, RegionStateAndChange) {
  const Cdb reportKey{0xA4, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x08, 0};
  // Byte 4: vendor resets 3 (bits 5-3), user changes 5 (bits 2-0); byte 5 the mask; byte 6 RPC II.
  script_.reply = {0, 6, 0, 0, 0x1D, 0xFD, 1, 0};
  DriveRpcState st;
  ASSERT_TRUE(ReadDriveRpcState("/dev/sr0", &st));
  EXPECT_EQ(st.regionMask, 0xFD);
  EXPECT_EQ(st.userChangesLeft, 5);
  EXPECT_EQ(st.vendorResetsLeft, 3);
  EXPECT_EQ(st.scheme, 1);
  EXPECT_EQ(script_.cdbs, std::vector<Cdb>{reportKey});
  EXPECT_EQ(DriveRegionMask("/dev/sr0"), 0xFD);
  script_.ok = false;
  // A failed command reads as mask 0.
  EXPECT_EQ(DriveRegionMask("/dev/sr0"), 0);
  EXPECT_EQ(DriveRegionMask("/dev/sr9"), 0);

  // Reset so cdbs and sent hold only the region change.
  script_ = {};
  EXPECT_TRUE(SetDriveRegion("/dev/sr0", 2));
  const Cdb sendKey{0xA3, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x06, 0};
  EXPECT_EQ(script_.cdbs, std::vector<Cdb>{sendKey});
  // Region 2 gives byte 4 = ~(1 << 1) = 0xFD.
  EXPECT_EQ(script_.sent, (std::vector<std::vector<uint8_t>>{{0, 6, 0, 0, 0xFD, 0, 0, 0}}));
  // Out of range: nothing is sent; a refusal by the drive is a failure.
  EXPECT_FALSE(SetDriveRegion("/dev/sr0", 0));
  EXPECT_FALSE(SetDriveRegion("/dev/sr0", 9));
  // Still one command: the out-of-range regions were refused before any device was opened.
  EXPECT_EQ(script_.cdbs.size(), 1u);
  script_.ok = false;
  // The drive refusing the command makes SetDriveRegion false.
  EXPECT_FALSE(SetDriveRegion("/dev/sr0", 1));
}

TEST(DiscRegion, FromTheVmgHeader) {
  // The process id keeps runs in parallel from sharing the folder.
  fs::path dir = fs::temp_directory_path() / ("koa-region-" + std::to_string(getpid()));
  // Lower-case folder and mixed-case file names exercise the case-insensitive search.
  fs::create_directories(dir / "video_ts");
  auto write = [&](const fs::path& p, const std::string& magic, uint8_t region) {
    // A 0x100-byte header with the magic at its start and the region byte at 0x23.
    std::string head(0x100, '\0');
    head.replace(0, magic.size(), magic);
    head[0x23] = static_cast<char>(region);
    std::ofstream(p, std::ios::binary) << head;
  };
  write(dir / "video_ts" / "Video_TS.ifo", "DVDVIDEO-VMG", 0xFD);
  EXPECT_EQ(DiscRegionMask(dir.string()), 0xFD);                 // the DVD folder
  EXPECT_EQ(DiscRegionMask((dir / "video_ts").string()), 0xFD);  // or its VIDEO_TS
  // The same file with a title-set magic is rejected.
  write(dir / "video_ts" / "Video_TS.ifo", "DVDVIDEO-VTS", 0xFD);
  EXPECT_EQ(DiscRegionMask(dir.string()), std::nullopt);
  // A missing folder gives no mask instead of throwing.
  EXPECT_EQ(DiscRegionMask((dir / "missing").string()), std::nullopt);
  fs::remove_all(dir);
}

TEST(DeviceEvents, Classified) {
  using K = DeviceEventKind;
  struct Row {
    std::map<std::string, std::string> props;
    std::optional<K> kind;
  };
  const Row rows[] = {
      {{{"ACTION", "change"},
        {"DEVNAME", "/dev/sr0"},
        {"ID_CDROM", "1"},
        {"DISK_MEDIA_CHANGE", "1"},
        {"ID_CDROM_MEDIA", "1"}},
       K::MediaArrived},
      {{{"ACTION", "change"}, {"DEVNAME", "/dev/sr0"}, {"ID_CDROM", "1"}, {"DISK_MEDIA_CHANGE", "1"}},
       K::MediaRemoved},
      {{{"ACTION", "change"}, {"DEVNAME", "/dev/sr0"}, {"ID_CDROM", "1"}}, std::nullopt},  // no media change
      {{{"ACTION", "add"}, {"DEVNAME", "/dev/sr1"}, {"ID_CDROM", "1"}}, K::DriveArrived},
      {{{"ACTION", "remove"}, {"DEVNAME", "/dev/sr1"}, {"ID_CDROM", "1"}}, K::DriveRemoved},
      {{{"ACTION", "change"}, {"DEVNAME", "/dev/sda"}, {"DISK_MEDIA_CHANGE", "1"}},
       std::nullopt},                                          // no drive
      {{{"ACTION", "add"}, {"ID_CDROM", "1"}}, std::nullopt},  // no node
  };
  for (const auto& r : rows) {
    auto ev = ClassifyDeviceEvent(r.props);
    // ASSERT stops the test at a mismatch, so *r.kind below is only read when set.
    ASSERT_EQ(ev.has_value(), r.kind.has_value());
    if (ev) {
      EXPECT_EQ(ev->kind, *r.kind);
      EXPECT_EQ(ev->node, r.props.at("DEVNAME"));
    }
  }
  // The monitor never blocks, reached or not (a container may have no udev).
  // Its descriptor is there exactly when it started, and a second start keeps it.
  DeviceMonitor m;
  // Before Start there is no descriptor.
  EXPECT_EQ(m.Fd(), -1);
  const bool started = m.Start();
  EXPECT_EQ(m.Fd() >= 0, started) << "descriptor " << m.Fd();
  if (started) {
    const int fd = m.Fd();
    // A second Start succeeds and keeps the same descriptor.
    EXPECT_TRUE(m.Start());
    EXPECT_EQ(m.Fd(), fd);
  }
  const auto before = std::chrono::steady_clock::now();
  const std::vector<DeviceEvent> events = m.Read();
  // The 10-second bound only catches a Read that blocks.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  if (!started) {
    // A monitor that never started returns no events.
    EXPECT_TRUE(events.empty());
  }
}

TEST(DeviceEvents, BroadcastsNameTheDriveAndFlagMediaChanges) {
  using K = DeviceEventKind;
  struct Row {
    K kind;
    std::uintptr_t event;
    std::uint16_t flags;
  } rows[] = {
      {K::MediaArrived, DBT_DEVICEARRIVAL, DBTF_MEDIA},
      {K::MediaRemoved, DBT_DEVICEREMOVECOMPLETE, DBTF_MEDIA},
      {K::DriveArrived, DBT_DEVICEARRIVAL, 0},
      {K::DriveRemoved, DBT_DEVICEREMOVECOMPLETE, 0},
  };
  for (const auto& r : rows) {
    DeviceBroadcast b = BroadcastOf({r.kind, "/dev/sr1"});
    EXPECT_EQ(b.event, r.event);
    EXPECT_EQ(b.volume.dbcv_devicetype, DBT_DEVTYP_VOLUME);
    EXPECT_EQ(b.volume.dbcv_flags, r.flags);
    EXPECT_EQ(b.volume.dbcv_unitmask, 0u);
    EXPECT_STREQ(b.volume.dbcv_device, "/dev/sr1");
  }
  // A node that does not fit is not cut to another drive's name.
  EXPECT_STREQ(BroadcastOf({K::MediaArrived, "/dev/" + std::string(200, 'x')}).volume.dbcv_device, "");
}

}  // namespace
