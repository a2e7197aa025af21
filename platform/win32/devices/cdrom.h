// Talking to a CD/DVD drive by its device node: tray state and door, the drive's region setting
// (RPC phase II state) and the region a DVD-Video disc allows.
//
// Every command goes through a DriveDevice, opened by the current opener: the system's opens the
// node and speaks SG_IO and the CD-ROM ioctls; tests install one that checks the command blocks and
// answers with recorded replies, so they never reach a real device.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace koa::sys {

class DriveDevice {
 public:
  virtual ~DriveDevice() = default;
  // A 12-byte command; data flows from the device into data (fromDevice) or the other way. False
  // when the call fails or the device reports a check condition.
  virtual bool Command(const std::array<uint8_t, 12>& cdb, std::span<uint8_t> data, bool fromDevice,
                       int timeoutSeconds) = 0;
  virtual bool Eject() = 0;      // opens the tray
  virtual bool CloseTray() = 0;  // closes it
};

// Opens the device of node, or gives null when it cannot be opened.
using DriveDeviceOpener = std::function<std::unique_ptr<DriveDevice>(const std::string& node)>;
// Replaces the opener (an empty one restores the system's); returns the previous one.
DriveDeviceOpener SetDriveDeviceOpener(DriveDeviceOpener opener);
std::unique_ptr<DriveDevice> OpenDriveDevice(const std::string& node);

// 1 tray open, 0 closed, -1 when the device cannot be opened or does not answer.
int DriveTrayState(const std::string& node);
// Opens or closes the tray, unmounting a mounted disc first; false on failure.
bool OpenDriveTray(const std::string& node);
bool CloseDriveTray(const std::string& node);

// The drive's RPC state (REPORT KEY, key format 8).
struct DriveRpcState {
  uint8_t regionMask = 0;    // a set bit n: region n + 1 may not be played
  int userChangesLeft = 0;   // how often the user may still set the region
  int vendorResetsLeft = 0;  // how often the maker may still reset it
  int scheme = 0;            // 0 none (RPC I), 1 RPC II
};
// False when the device cannot be opened or the command fails.
bool ReadDriveRpcState(const std::string& node, DriveRpcState* state);
// The region mask of the drive; 0 when it cannot be read.
uint8_t DriveRegionMask(const std::string& node);
// Sets the drive to region (1..8) with SEND KEY (key format 6). Each change uses up one of the
// drive's user changes for good. False when refused.
bool SetDriveRegion(const std::string& node, int region);

// The regions a DVD-Video folder (or its VIDEO_TS) may not be played in: the VMG's region byte, a
// set bit n meaning region n + 1 is excluded. Empty when the folder holds no readable VIDEO_TS.IFO.
std::optional<uint8_t> DiscRegionMask(const std::string& dvdFolder);

}  // namespace koa::sys
