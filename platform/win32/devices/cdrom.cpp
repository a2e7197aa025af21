/*
 * Issues drive commands through DriveDevice objects made by a replaceable opener. Each public
 * function opens a fresh device for its call, sends one 12-byte command block or tray ioctl, and
 * decodes fixed bytes of the reply. The system device sends command blocks with SG_IO and works
 * the tray with CD-ROM ioctls. OpenDriveDevice reads the opener under a mutex, falling back to the
 * system device when it is empty. DiscRegionMask reads a header file from a folder and touches no
 * device.
 */
#include "platform/win32/devices/cdrom.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "platform/win32/system/process.h"

namespace koa::sys {
namespace {

namespace fs = std::filesystem;

// Owns fd_ and closes it in the destructor; node_ is kept for the unmount before an eject.
class SystemDriveDevice final : public DriveDevice {
 public:
  SystemDriveDevice(int fd, std::string node) : fd_(fd), node_(std::move(node)) {}
  ~SystemDriveDevice() override { close(fd_); }

  bool Command(const std::array<uint8_t, 12>& cdb, std::span<uint8_t> data, bool fromDevice,
               int timeoutSeconds) override {
    uint8_t sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    // An empty span sends no data, whatever fromDevice says.
    io.dxfer_direction = data.empty() ? SG_DXFER_NONE : fromDevice ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    io.cmd_len = static_cast<unsigned char>(cdb.size());
    io.cmdp = const_cast<uint8_t*>(cdb.data());
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.dxfer_len = static_cast<unsigned>(data.size());
    io.dxferp = data.data();
    // SG_IO counts milliseconds: 5 seconds becomes 5000.
    io.timeout = static_cast<unsigned>(timeoutSeconds) * 1000;
    if (ioctl(fd_, SG_IO, &io) < 0) return false;
    // True only when the ioctl succeeded and the driver reports no error status.
    return (io.info & SG_INFO_OK_MASK) == SG_INFO_OK;
  }

  bool Eject() override {
    // A mounted disc keeps the door locked: unmount it first; a failure only means there was none.
    if (auto p = Process::Start({"udisksctl", "unmount", "--no-user-interaction", "-b", node_}))
      p->Wait(std::chrono::seconds(10));
    // Unlocks the door first; its result is ignored and only the eject decides.
    ioctl(fd_, CDROM_LOCKDOOR, 0);
    return ioctl(fd_, CDROMEJECT, 0) == 0;
  }
  bool CloseTray() override { return ioctl(fd_, CDROMCLOSETRAY, 0) == 0; }

 private:
  int fd_;
  std::string node_;
};

std::unique_ptr<DriveDevice> OpenSystemDevice(const std::string& node) {
  // Non-blocking, so a drive without a disc opens too; read-write where allowed (SEND KEY needs it).
  int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // Read-only as a fallback: tray and report commands may still work, SEND KEY then may not.
  if (fd < 0) fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<SystemDriveDevice>(fd, node);
}

// Function-local statics are made on first use; Opener is only touched under this mutex.
std::mutex& OpenerMutex() {
  static std::mutex m;
  return m;
}
DriveDeviceOpener& Opener() {
  static DriveDeviceOpener opener;
  return opener;
}

}  // namespace

DriveDeviceOpener SetDriveDeviceOpener(DriveDeviceOpener opener) {
  std::lock_guard lock(OpenerMutex());
  // Gives back the previous opener; an empty one makes OpenDriveDevice use the system device.
  return std::exchange(Opener(), std::move(opener));
}

std::unique_ptr<DriveDevice> OpenDriveDevice(const std::string& node) {
  // An empty node never reaches an opener.
  if (node.empty()) return nullptr;
  DriveDeviceOpener opener;
  {
    std::lock_guard lock(OpenerMutex());
    // Copied under the lock and called after it, so a slow opener does not hold the mutex.
    opener = Opener();
  }
  return opener ? opener(node) : OpenSystemDevice(node);
}

int DriveTrayState(const std::string& node) {
  auto dev = OpenDriveDevice(node);
  if (!dev) return -1;
  // MECHANISM STATUS, 8 bytes: byte 1 bit 4 is the open door.
  std::array<uint8_t, 12> cdb{0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0};
  std::array<uint8_t, 8> data{};
  if (!dev->Command(cdb, data, true, 5)) return -1;
  // Byte 1 0x10 gives 1; 0xEF has every bit but that one and gives 0.
  return (data[1] & 0x10) ? 1 : 0;
}

bool OpenDriveTray(const std::string& node) {
  auto dev = OpenDriveDevice(node);
  return dev && dev->Eject();
}

bool CloseDriveTray(const std::string& node) {
  auto dev = OpenDriveDevice(node);
  return dev && dev->CloseTray();
}

bool ReadDriveRpcState(const std::string& node, DriveRpcState* state) {
  auto dev = OpenDriveDevice(node);
  if (!dev) return false;
  // REPORT KEY, key format 8 (RPC state), grant id 0, 8 bytes.
  std::array<uint8_t, 12> cdb{0xA4, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x08, 0};
  std::array<uint8_t, 8> data{};
  if (!dev->Command(cdb, data, true, 6)) return false;
  // For 0x1D, 0x1D & 7 gives 5 user changes and (0x1D >> 3) & 7 gives 3 vendor resets.
  state->userChangesLeft = data[4] & 0x07;
  state->vendorResetsLeft = (data[4] >> 3) & 0x07;
  state->regionMask = data[5];
  state->scheme = data[6];
  return true;
}

uint8_t DriveRegionMask(const std::string& node) {
  DriveRpcState st;
  return ReadDriveRpcState(node, &st) ? st.regionMask : 0;
}

bool SetDriveRegion(const std::string& node, int region) {
  // Checked before opening, so an out-of-range region sends nothing.
  if (region < 1 || region > 8) return false;
  auto dev = OpenDriveDevice(node);
  if (!dev) return false;
  // SEND KEY, key format 6 (set RPC state): the preferred region mask allows only region.
  std::array<uint8_t, 12> cdb{0xA3, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x06, 0};
  // Byte 4 has every bit set but the region's: region 2 gives ~(1 << 1), kept as 0xFD.
  std::array<uint8_t, 8> data{0, 6, 0, 0, static_cast<uint8_t>(~(1u << (region - 1))), 0, 0, 0};
  return dev->Command(cdb, data, false, 6);
}

std::optional<uint8_t> DiscRegionMask(const std::string& dvdFolder) {
  // VIDEO_TS.IFO (any case) in the folder or in its VIDEO_TS.
  auto findIn = [](const fs::path& dir, const char* name) -> fs::path {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (n.size() != std::strlen(name)) continue;
      bool same = true;
      for (size_t i = 0; i < n.size() && same; ++i)
        same = std::toupper(static_cast<unsigned char>(n[i])) == name[i];
      if (same) return it->path();
    }
    return {};
  };
  // The folder itself is searched first, then a VIDEO_TS subfolder in any case.
  fs::path ifo = findIn(dvdFolder, "VIDEO_TS.IFO");
  if (ifo.empty()) {
    fs::path sub = findIn(dvdFolder, "VIDEO_TS");
    if (!sub.empty()) ifo = findIn(sub, "VIDEO_TS.IFO");
  }
  if (ifo.empty()) return std::nullopt;
  std::ifstream in(ifo, std::ios::binary);
  char head[0x24] = {};
  // A file shorter than 0x24 bytes or with another 12-byte magic gives no mask.
  if (!in.read(head, sizeof head) || std::string_view(head, 12) != "DVDVIDEO-VMG") return std::nullopt;
  // Offset 0x23 is the last byte read.
  return static_cast<uint8_t>(head[0x23]);
}

}  // namespace koa::sys
