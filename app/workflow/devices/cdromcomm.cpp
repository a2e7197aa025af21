/*
 * Guards each tray and region call against an empty drive name, returning -1 or 0 or doing
 * nothing, before passing the name to the system layer.
 */
#include "app/workflow/devices/cdromcomm.h"

#include "platform/win32/devices/cdrom.h"

int GetTrayState(const std::string& Drive) {
  return Drive.empty() ? -1 : koa::sys::DriveTrayState(Drive);
}

void OpenTray(const std::string& Drive) {
  if (!Drive.empty()) koa::sys::OpenDriveTray(Drive);
}

void CloseTray(const std::string& Drive) {
  if (!Drive.empty()) koa::sys::CloseDriveTray(Drive);
}

std::uint8_t GetDriveRegionMask(const std::string& Drive) {
  return Drive.empty() ? 0 : koa::sys::DriveRegionMask(Drive);
}
