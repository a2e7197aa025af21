/*
 * Turns udev uevents into optical-drive events and those events into device-change broadcast
 * records. DeviceMonitor opens a netlink monitor filtered to block disks; Read polls its
 * descriptor with a zero timeout and copies each device's properties, action and node into a map
 * for ClassifyDeviceEvent. Classification keeps only CD-ROM nodes and picks the kind from the
 * action and media flags. BroadcastOf maps a kind to an arrival or removal record.
 */
#include "platform/win32/devices/device_monitor.h"

#include <libudev.h>
#include <poll.h>

#include <cstring>

namespace koa::sys {

std::optional<DeviceEvent> ClassifyDeviceEvent(const std::map<std::string, std::string>& p) {
  // An absent key reads as an empty string, so absent and empty are treated alike.
  auto get = [&](const char* key) -> std::string {
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
  };
  std::string node = get("DEVNAME");
  // Devices without a node or not marked as a CD-ROM are dropped.
  if (node.empty() || get("ID_CDROM") != "1") return std::nullopt;
  std::string action = get("ACTION");
  if (action == "add") return DeviceEvent{DeviceEventKind::DriveArrived, node};
  if (action == "remove") return DeviceEvent{DeviceEventKind::DriveRemoved, node};
  // A change without the media-change flag is dropped; with it, a missing ID_CDROM_MEDIA counts as
  // removal.
  if (action == "change" && get("DISK_MEDIA_CHANGE") == "1")
    return DeviceEvent{
        get("ID_CDROM_MEDIA") == "1" ? DeviceEventKind::MediaArrived : DeviceEventKind::MediaRemoved, node};
  return std::nullopt;
}

DeviceBroadcast BroadcastOf(const DeviceEvent& e) {
  DeviceBroadcast b{};
  const bool arrival = e.kind == DeviceEventKind::MediaArrived || e.kind == DeviceEventKind::DriveArrived;
  const bool media = e.kind == DeviceEventKind::MediaArrived || e.kind == DeviceEventKind::MediaRemoved;
  // DriveRemoved gives DBT_DEVICEREMOVECOMPLETE with flags 0; MediaArrived gives DBT_DEVICEARRIVAL
  // with DBTF_MEDIA.
  b.event = arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
  b.volume.dbcv_size = sizeof b.volume;
  b.volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  b.volume.dbcv_flags = media ? DBTF_MEDIA : 0;
  // A node too long for the record is not named at all: a cut name could be another drive's.
  if (e.node.size() < sizeof b.volume.dbcv_device)
    std::memcpy(b.volume.dbcv_device, e.node.c_str(), e.node.size() + 1);
  return b;
}

DeviceMonitor::~DeviceMonitor() {
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
}

bool DeviceMonitor::Start() {
  // A second Start keeps the existing monitor and descriptor.
  if (monitor_) return true;
  udev_ = udev_new();
  if (!udev_) return false;
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", "disk") < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    if (monitor_) udev_monitor_unref(monitor_);
    // Left null so Fd keeps reporting -1 and Read returns nothing.
    monitor_ = nullptr;
    return false;
  }
  return true;
}

int DeviceMonitor::Fd() const {
  return monitor_ ? udev_monitor_get_fd(monitor_) : -1;
}

std::vector<DeviceEvent> DeviceMonitor::Read() {
  std::vector<DeviceEvent> out;
  if (!monitor_) return out;
  for (;;) {
    pollfd pf{udev_monitor_get_fd(monitor_), POLLIN, 0};
    // The zero timeout ends the loop as soon as nothing waits, so Read never blocks; a poll error
    // ends it too.
    if (poll(&pf, 1, 0) <= 0) break;
    udev_device* dev = udev_monitor_receive_device(monitor_);
    if (!dev) break;
    std::map<std::string, std::string> props;
    for (udev_list_entry* e = udev_device_get_properties_list_entry(dev); e; e = udev_list_entry_get_next(e))
      props[udev_list_entry_get_name(e)] = udev_list_entry_get_value(e) ? udev_list_entry_get_value(e) : "";
    // Action and node come from the device accessors and replace same-named property entries.
    if (const char* action = udev_device_get_action(dev)) props["ACTION"] = action;
    if (const char* node = udev_device_get_devnode(dev)) props["DEVNAME"] = node;
    // Released after copying, so the map owns its strings.
    udev_device_unref(dev);
    if (auto ev = ClassifyDeviceEvent(props)) out.push_back(*ev);
  }
  return out;
}

}  // namespace koa::sys
