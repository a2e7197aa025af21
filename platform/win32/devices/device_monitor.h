// Media and drive events of optical drives, from udev: a disc put in or taken out, a drive plugged
// in or removed. The monitor's descriptor becomes readable when events wait; a GUI thread watches
// it (a socket notifier) and reads them there.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct udev;
struct udev_monitor;

namespace koa::sys {

enum class DeviceEventKind {
  MediaArrived,  // a disc was put into the drive
  MediaRemoved,  // the drive's disc was taken out
  DriveArrived,  // an optical drive appeared
  DriveRemoved,  // an optical drive went away
};

struct DeviceEvent {
  DeviceEventKind kind;
  std::string node;  // the drive's device node
};

// The event one uevent of the block subsystem stands for (its properties: ACTION, DEVNAME,
// ID_CDROM, DISK_MEDIA_CHANGE, ID_CDROM_MEDIA, ...); empty for events of other devices or kinds.
std::optional<DeviceEvent> ClassifyDeviceEvent(const std::map<std::string, std::string>& properties);

// Where device events come from: udev, or a test's own source. The descriptor becomes readable
// when events wait.
class DeviceEventSource {
 public:
  virtual ~DeviceEventSource() = default;
  virtual int Fd() const = 0;
  virtual std::vector<DeviceEvent> Read() = 0;  // the events waiting now; never blocks
};

// Device-change broadcasts, as a window receives them (WM_DEVICECHANGE: the event in wParam, the
// address of the record in lParam). Drives are known by their device node, so the record names the
// node where a unit mask of drive letters would be; dbcv_unitmask stays 0.
inline constexpr std::uintptr_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::uintptr_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr std::uint32_t DBT_DEVTYP_VOLUME = 2;
inline constexpr std::uint16_t DBTF_MEDIA = 1;  // the change concerns a drive's medium, not a new drive

struct DEV_BROADCAST_HDR {
  std::uint32_t dbch_size;
  std::uint32_t dbch_devicetype;
  std::uint32_t dbch_reserved;
};

struct DEV_BROADCAST_VOLUME {
  std::uint32_t dbcv_size;
  std::uint32_t dbcv_devicetype;
  std::uint32_t dbcv_reserved;
  std::uint32_t dbcv_unitmask;
  std::uint16_t dbcv_flags;
  char dbcv_device[110];  // the drive's device node, zero-terminated
};

struct DeviceBroadcast {
  std::uintptr_t event;  // DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE
  DEV_BROADCAST_VOLUME volume;
};

// The broadcast of an event: a medium put in or taken out is a volume change with DBTF_MEDIA; a
// drive plugged in or removed is a volume change without it.
DeviceBroadcast BroadcastOf(const DeviceEvent& event);

class DeviceMonitor final : public DeviceEventSource {
 public:
  DeviceMonitor() = default;
  ~DeviceMonitor() override;
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Starts listening; false where udev cannot be reached (then no events come).
  bool Start();
  int Fd() const override;  // -1 when not started
  // The events waiting now; never blocks.
  std::vector<DeviceEvent> Read() override;

 private:
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace koa::sys
