// Media and drive events of optical drives, from udev: a disc put in or taken out, a drive plugged
// in or removed. The monitor's descriptor becomes readable when events wait; a GUI thread watches
// it (a socket notifier) and reads them there.
#pragma once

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

class DeviceMonitor {
 public:
  DeviceMonitor() = default;
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Starts listening; false where udev cannot be reached (then no events come).
  bool Start();
  int Fd() const;  // -1 when not started
  // The events waiting now; never blocks.
  std::vector<DeviceEvent> Read();

 private:
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
};

}  // namespace koa::sys
